// Copyright 2026 The Vellamor Authors.

#include "internal/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vellamor {
namespace internal {
namespace {

// The reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82f63b78u;

// Entry i is what the register becomes once the eight bits of byte i have been shifted out, so
// ExtendPortable can take a whole byte per lookup.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      // Bits leave at the low end. For i = 128, seven shifts only bring the 1 down, and the eighth
      // drops it, leaving kPolynomial itself.
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// `crc` here is the running register, complemented at both ends by the
// caller.
uint32_t ExtendPortable(uint32_t crc, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    crc = kTable[(crc ^ static_cast<unsigned char>(data[i])) & 0xffu] ^
          (crc >> 8);
  }
  return crc;
}

#if defined(__x86_64__)
// The target attribute allows SSE4.2 instructions in this function alone, so it may run only after
// HaveHardware has returned true.
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc,
                                                          const char* data,
                                                          size_t size) {
  uint64_t wide = crc;
  while (size >= 8) {
    uint64_t word;
    // Copied because `data` may not be aligned for a uint64_t.
    std::memcpy(&word, data, sizeof(word));
    wide = _mm_crc32_u64(wide, word);
    data += 8;
    size -= 8;
  }
  crc = static_cast<uint32_t>(wide);
  while (size > 0) {
    crc = _mm_crc32_u8(crc, static_cast<unsigned char>(*data));
    ++data;
    --size;
  }
  return crc;
}

bool HaveHardware() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}
#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t size) {
  // Undoes the final complement of the previous call, so chained calls give the checksum of the
  // joined bytes.
  const uint32_t reg = ~crc;
#if defined(__x86_64__)
  if (HaveHardware()) return ~ExtendHardware(reg, data, size);
#endif
  return ~ExtendPortable(reg, data, size);
}

}  // namespace internal
}  // namespace vellamor
