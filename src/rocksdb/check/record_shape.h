// Copyright 2026 The Vellamor Authors.
//
// The shape of the records the check reads: what the walks and the repairs
// both need to know of a metadata record or an LRU key before they trust
// its fields.

#ifndef VELLAMOR_SRC_CHECK_RECORD_SHAPE_H_
#define VELLAMOR_SRC_CHECK_RECORD_SHAPE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "internal/sha256.h"

namespace vellamor {
namespace internal {
namespace check {

// True when `bytes` is a metadata record in the framed form with a hash of
// SHA-256 length. Records that fail this parse, but with made-up numbers.
inline bool IsWellFormedMeta(std::string_view bytes) {
  if (bytes.size() != ObjectMeta::kFixedBytes + kSha256Bytes) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return n == kSha256Bytes;
}

// The time part of an LRU key of at least kLRUTimeBytes bytes.
inline uint64_t LruKeyTime(std::string_view lru_key) {
  uint64_t micros = 0;
  for (size_t i = 0; i < kLRUTimeBytes; ++i) {
    micros = (micros << 8) | static_cast<unsigned char>(lru_key[i]);
  }
  return micros;
}

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_RECORD_SHAPE_H_
