// Copyright 2026 The Vellamor Authors.
//
// Text normalization on arbitrary bytes: it never fails or reads out of
// bounds, NONE copies, every other mode leaves no leading or trailing space
// and grows the text by at most half. On valid UTF-8 the result is valid
// UTF-8 without runs of whitespace, without upper-case ASCII in the folding
// modes, and normalizing it again changes nothing, so stored values keep
// hashing to the object they were stored as.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto mode = static_cast<NormalizationMode>(data[0] % 4);
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  const std::string out = vellamor::internal::Normalize(input, mode);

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
