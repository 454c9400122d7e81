// Copyright 2026 The Vellamor Authors.
//
// Object ids: 16 random bytes from a per-thread generator.

#ifndef VELLAMOR_SRC_INTERNAL_OBJECT_ID_H_
#define VELLAMOR_SRC_INTERNAL_OBJECT_ID_H_

#include <string>

namespace vellamor {
namespace internal {

// Length of an object id.
inline constexpr size_t kObjectIdBytes = 16;

// Returns a new 16-byte object id: two draws of the calling thread's own
// mt19937_64, each as 8 little-endian bytes. Thread-safe without locking.
std::string RandomObjectId128();

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_OBJECT_ID_H_
