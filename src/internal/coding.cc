// Copyright 2026 The Vellamor Authors.

#include "internal/coding.h"

namespace vellamor {
namespace internal {

// Packs and unpacks unsigned integers by shifting, so the bytes do not depend on the host's byte
// order: 0x0102 as 4 bytes is 02 01 00 00. The Load functions check no length, so their caller
// must have 8 or 4 readable bytes, as DecodeUint64LE makes sure of.
void AppendUint64LE(std::string* dst, uint64_t value) {
  char buf[kUint64Bytes];
  for (size_t i = 0; i < kUint64Bytes; ++i) {
    buf[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  dst->append(buf, kUint64Bytes);
}

uint64_t LoadUint64LE(const char* p) {
  uint64_t value = 0;
  for (size_t i = 0; i < kUint64Bytes; ++i) {
    // The unsigned char cast stops a byte such as 0xff from sign-extending over higher bytes, and
    // widening comes before shifts of up to 56.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return value;
}

void AppendUint32LE(std::string* dst, uint32_t value) {
  char buf[4];
  for (size_t i = 0; i < 4; ++i) {
    buf[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  dst->append(buf, 4);
}

uint32_t LoadUint32LE(const char* p) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return value;
}

std::string EncodeUint64LE(uint64_t value) {
  std::string out;
  out.reserve(kUint64Bytes);
  AppendUint64LE(&out, value);
  return out;
}

bool DecodeUint64LE(std::string_view bytes, uint64_t* value) {
  if (bytes.size() != kUint64Bytes) return false;
  *value = LoadUint64LE(bytes.data());
  return true;
}

}  // namespace internal
}  // namespace vellamor
