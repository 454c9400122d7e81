// Copyright 2026 The Vellamor Authors.
//
// Text normalization on arbitrary bytes: it never fails or reads out of
// bounds, NONE copies, every other mode leaves no leading or trailing space
// and grows the text by at most half. On valid UTF-8 the result is valid
// UTF-8 without runs of whitespace, without upper-case ASCII in the folding
// modes, and normalizing it again changes nothing, so stored values keep
// hashing to the object they were stored as. And on every input the result
// equals that of a plain second implementation of the documented rules,
// written separately below for this comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "internal/normalize.h"

namespace {

using vellamor::NormalizationMode;

// Structural UTF-8 check: each lead byte is followed by as many continuation
// bytes as it announces.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t length = 1;
    if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
      } else {
        return false;
      }
    }
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool IsWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Utf8(uint32_t code_point) {
  std::string out;
  if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (code_point & 0x3F));
  return out;
}

// The compatibility fold of mode UNICODE: source code point, replacement.
std::vector<std::pair<std::string, std::string>> FoldTable() {
  std::vector<std::pair<uint32_t, std::string>> entries = {
      {0xB2, "2"},    {0xB3, "3"},     {0xB9, "1"},     {0xBC, "1/4"},
      {0xBD, "1/2"},  {0xBE, "3/4"},   {0x2070, "0"},   {0x207A, "+"},
      {0x207B, "-"},  {0x207C, "="},   {0x207D, "("},   {0x207E, ")"},
      {0x207F, "n"},  {0x208A, "+"},   {0x208B, "-"},   {0x208C, "="},
      {0x208D, "("},  {0x208E, ")"},   {0xFB00, "ff"},  {0xFB01, "fi"},
      {0xFB02, "fl"}, {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "st"},
      {0xFB06, "st"},
  };
  for (uint32_t d = 4; d <= 9; ++d) {
    entries.push_back({0x2070 + d, std::string(1, static_cast<char>('0' + d))});
  }
  for (uint32_t d = 0; d <= 9; ++d) {
    entries.push_back({0x2080 + d, std::string(1, static_cast<char>('0' + d))});
  }
  for (uint32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) {
    char ascii = static_cast<char>(cp - 0xFEE0);
    if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii + 32);
    entries.push_back({cp, std::string(1, ascii)});
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& [cp, replacement] : entries) {
    table.emplace_back(Utf8(cp), replacement);
  }
  return table;
}

// The documented rules, step by step.
std::string Reference(std::string_view in, NormalizationMode mode) {
  if (mode == NormalizationMode::NONE) return std::string(in);
  static const std::vector<std::pair<std::string, std::string>> table =
      FoldTable();
  std::string out;
  bool after_space = true;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (IsWhitespace(static_cast<char>(c))) {
      if (!after_space) out += ' ';
      after_space = true;
      ++i;
      continue;
    }
    after_space = false;
    if (c < 0x80) {
      char ascii = static_cast<char>(c);
      if (mode != NormalizationMode::WHITESPACE && ascii >= 'A' &&
          ascii <= 'Z') {
        ascii = static_cast<char>(ascii + 32);
      }
      out += ascii;
      ++i;
      continue;
    }
    if (mode == NormalizationMode::UNICODE) {
      bool matched = false;
      for (const auto& [source, replacement] : table) {
        if (in.substr(i, source.size()) == source) {
          out += replacement;
          i += source.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (c == 0xC3 && i + 1 < in.size()) {
        const auto next = static_cast<unsigned char>(in[i + 1]);
        if (next >= 0x80 && next <= 0x9E && next != 0x97) {
          out += static_cast<char>(0xC3);
          out += static_cast<char>(next + 0x20);
          i += 2;
          continue;
        }
      }
    }
    size_t length = 1;
    if (c >= 0xC0 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF7) {
      length = 4;
    }
    out += in.substr(i, length);
    i += std::min(length, in.size() - i);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto mode = static_cast<NormalizationMode>(data[0] % 4);
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  const std::string out = vellamor::internal::Normalize(input, mode);
  FUZZ_CHECK(out == Reference(input, mode));

  if (mode == NormalizationMode::NONE) {
    FUZZ_CHECK(out == input);
    return 0;
  }
  FUZZ_CHECK(out.size() <= input.size() + input.size() / 2);
  FUZZ_CHECK(out.empty() || (out.front() != ' ' && out.back() != ' '));
  if (!IsUtf8(input)) return 0;

  FUZZ_CHECK(IsUtf8(out));
  for (size_t i = 0; i < out.size(); ++i) {
    if (IsWhitespace(out[i])) {
      FUZZ_CHECK(out[i] == ' ');
      FUZZ_CHECK(i + 1 < out.size() && out[i + 1] != ' ');
    }
    if (mode != NormalizationMode::WHITESPACE) {
      FUZZ_CHECK(!(out[i] >= 'A' && out[i] <= 'Z'));
    }
  }
  FUZZ_CHECK(vellamor::internal::Normalize(out, mode) == out);
  return 0;
}
