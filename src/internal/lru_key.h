// Copyright 2026 The Vellamor Authors.
//
// Keys of the LRU index: the access time big-endian, then the object id, so
// that bytewise order is access order, oldest first.

#ifndef VELLAMOR_SRC_INTERNAL_LRU_KEY_H_
#define VELLAMOR_SRC_INTERNAL_LRU_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vellamor {
namespace internal {

// Length of the time prefix of an LRU key.
inline constexpr size_t kLRUTimeBytes = 8;

// Returns the 8 bytes of `micros`, most significant first, followed by
// `object_id`.
std::string MakeLRUKey(uint64_t micros, std::string_view object_id);

// Splits an LRU key into its access time and object id (a view into `key`).
// Returns false, writing nothing, when the key is shorter than the time
// prefix; every longer key parses, the empty id included.
bool ParseLRUKey(std::string_view key, uint64_t* micros,
                 std::string_view* object_id);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_LRU_KEY_H_
