// Copyright 2026 The Vellamor Authors.
//
// ObjectMeta is the per-object metadata record of the object_meta family.

#ifndef VELLAMOR_SRC_INTERNAL_OBJECT_META_H_
#define VELLAMOR_SRC_INTERNAL_OBJECT_META_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vellamor {
namespace internal {

// On disk: u32 n (hash length), n hash bytes, then created_at_us,
// last_access_us and size_bytes as u64; all little-endian, 28 + n bytes.
struct ObjectMeta {
  // Fixed part of the serialized record: the length word and three numbers.
  static constexpr size_t kFixedBytes = 28;

  std::string content_hash;     // raw SHA-256 of the canonical bytes
  uint64_t created_at_us = 0;   // wall-clock creation time
  uint64_t last_access_us = 0;  // last recorded access; the LRU key's time
  uint64_t size_bytes = 0;      // length of the stored value

  // Returns the serialized record.
  std::string Serialize() const;

  // Fills `*out` from a stored record. A record that is not in the framed
  // form (too short, or a length word that does not match) is read as a hash
  // of all its bytes with every number 0. Returns false only if `out` is
  // null.
  static bool Deserialize(std::string_view bytes, ObjectMeta* out);

  // The size_bytes that Deserialize would give for `bytes`, without copying
  // the hash: 0 for a record that is not in the framed form.
  static uint64_t SizeBytesOf(std::string_view bytes);

  // True when at least one of the three numbers is not 0. Records read in the
  // unframed form are not set: they have no LRU entry, no age and no expiry.
  bool IsSet() const {
    return created_at_us != 0 || last_access_us != 0 || size_bytes != 0;
  }
};

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_INTERNAL_OBJECT_META_H_
