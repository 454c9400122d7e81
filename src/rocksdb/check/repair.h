// Copyright 2026 The Vellamor Authors.
//
// The repairs the check plans, each with what it needs to know. The walks
// plan them; the Repairer (repairer.h) runs them once the walks are done.

#ifndef VELLAMOR_SRC_CHECK_REPAIR_H_
#define VELLAMOR_SRC_CHECK_REPAIR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace vellamor {
namespace internal {
namespace check {

// Sets the running byte total to what the metadata records, if it still
// holds the figure the check compared.
struct SetByteTotal {
  uint64_t from_total = 0;
  uint64_t to_total = 0;
};

// Removes the count and metadata of an object that has no value.
struct DropRemnants {
  std::string object_id;
};

// Writes fresh metadata (and the dedup and LRU entries it implies) for an
// object whose value exists but whose metadata is missing or malformed.
struct RebuildMeta {
  std::string object_id;
};

// Records `value_hash`, the value's own hash that the dedup index maps to
// the object, in place of a damaged recorded hash.
struct RewriteHash {
  std::string object_id;
  std::string value_hash;
};

// Records the size the object's sound value has.
struct RewriteSize {
  std::string object_id;
};

// Sets the object's count to the number of keys that name it.
struct Recount {
  std::string object_id;
};

// Removes `user_key`, which names `object_id`, an object with no value.
struct DropKey {
  std::string user_key;
  std::string object_id;
};

// Mends the dedup entry of `content_hash`, which names `named_id`, an
// object that does not hold that hash: it goes to `claimant_id` (a sound
// object holding the hash) when there is one, and is removed otherwise.
struct FixDedup {
  std::string content_hash;
  std::string named_id;
  std::string claimant_id;
};

// Adds the missing dedup entry of the object's `content_hash`.
struct AddDedup {
  std::string object_id;
  std::string content_hash;
};

// Adds the missing LRU entry at the object's recorded access time.
struct AddLru {
  std::string object_id;
};

// Removes an LRU entry that names no object at its access time.
struct DropLru {
  std::string lru_key;
};

// The alternatives are listed in the order the repairs run: first what
// makes objects whole (so that later steps see complete objects), then the
// counts, the keys and the two indexes.
using RepairPayload = std::variant<SetByteTotal, DropRemnants, RebuildMeta,
                                   RewriteHash, RewriteSize, Recount, DropKey,
                                   FixDedup, AddDedup, AddLru, DropLru>;

struct Repair {
  size_t problem;  // the index of the problem it mends, in planning order
  RepairPayload payload;
};

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_REPAIR_H_
