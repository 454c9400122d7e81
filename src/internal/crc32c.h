// Copyright 2026 The Vellamor Authors.
//
// CRC-32C (Castagnoli), the checksum of the database's write-ahead log
// records, and the masking the log applies to a stored checksum.

#ifndef VELLAMOR_SRC_INTERNAL_CRC32C_H_
#define VELLAMOR_SRC_INTERNAL_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace vellamor {
namespace internal {

// The CRC-32C of `size` bytes at `data` following bytes whose CRC-32C was
// `crc` (0 to start). With the processor's CRC instruction where it has one.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t size);

inline uint32_t Crc32c(const char* data, size_t size) {
  return Crc32cExtend(0, data, size);
}

// The log stores a checksum rotated and offset, so that the checksum of a
// record that embeds checksums is not itself a checksum of them.
inline uint32_t UnmaskCrc32c(uint32_t masked) {
  const uint32_t rotated = masked - 0xa282ead8u;
  return (rotated >> 17) | (rotated << 15);
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_CRC32C_H_
