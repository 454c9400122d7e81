// Copyright 2026 The Vellamor Authors.
//
// Little-endian encodings: the 8 bytes of a reference count, and the 4- and
// 8-byte fields of the store's own records.

#ifndef VELLAMOR_SRC_INTERNAL_CODING_H_
#define VELLAMOR_SRC_INTERNAL_CODING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vellamor {
namespace internal {

// Length in bytes of an encoded reference count.
inline constexpr size_t kUint64Bytes = 8;

// Returns `value` as exactly 8 bytes, least significant first.
std::string EncodeUint64LE(uint64_t value);

// Decodes 8 little-endian bytes into `*value`. Returns false, leaving
// `*value` untouched, when `bytes` is not exactly 8 bytes long.
bool DecodeUint64LE(std::string_view bytes, uint64_t* value);

// Appends `value` as 8 little-endian bytes to `*dst`.
void AppendUint64LE(std::string* dst, uint64_t value);

// Reads 8 little-endian bytes at `p`.
uint64_t LoadUint64LE(const char* p);

// Appends `value` as 4 little-endian bytes to `*dst`.
void AppendUint32LE(std::string* dst, uint32_t value);

// Reads 4 little-endian bytes at `p`.
uint32_t LoadUint32LE(const char* p);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_CODING_H_
