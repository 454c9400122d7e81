// Copyright 2026 The Vellamor Authors.

#include "check/check_text.h"

#include "messages.h"

namespace vellamor {
namespace internal {
namespace check {
namespace {

// Turns raw ids, hashes and keys into printable text and joins the pieces into one description;
// the functions keep no state, and both byte renderers share one hex helper.
constexpr char kHexDigits[] = "0123456789abcdef";

// Unsigned, so the shift yields an index of 0 to 15: 0xe9 gives 'e', then '9'.
void AppendHexByte(unsigned char c, std::string* out) {
  out->push_back(kHexDigits[c >> 4]);
  out->push_back(kHexDigits[c & 0xf]);
}

}  // namespace

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHexByte(c, &out);
  return out;
}

std::string ShowKey(std::string_view key) {
  std::string out;
  out.push_back('\'');
  // The limit counts key bytes, not output: 64 unprintable bytes become 256 characters.
  for (size_t i = 0; i < key.size() && i < kShownKeyBytes; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    // Escaping the backslash too keeps a literal \x41 in a key distinct from an escaped byte.
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      AppendHexByte(c, &out);
    }
  }
  out.push_back('\'');
  // Outside the quotes, so it can't pass for key bytes; a key of exactly 64 bytes gets none.
  if (key.size() > kShownKeyBytes) out.append(msg::check::kEllipsis);
  return out;
}

}  // namespace check
}  // namespace internal
}  // namespace vellamor
