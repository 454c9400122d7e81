// Copyright 2026 The Vellamor Authors.
//
// The store's six column families: one enumeration, and one table of the
// names they carry on disk (and in the check's problem descriptions), in the
// order the store opens them.

#ifndef VELLAMOR_SRC_FAMILIES_H_
#define VELLAMOR_SRC_FAMILIES_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vellamor {
namespace internal {

// A family by role. The values index kFamilyNames and StoreFamilies.
enum class Family {
  kUserKv,       // key -> object id
  kObjectStore,  // object id -> value bytes
  kDedupIndex,   // content hash -> object id
  kRefcount,     // object id -> reference count
  kObjectMeta,   // object id -> metadata
  kLruIndex,     // access time and object id -> ""
};

inline constexpr size_t kFamilyCount = 6;

// Every family, in the order the store opens them (after the database's
// default family, which holds no store data).
inline constexpr std::array<Family, kFamilyCount> kAllFamilies = {
    Family::kUserKv,   Family::kObjectStore, Family::kDedupIndex,
    Family::kRefcount, Family::kObjectMeta,  Family::kLruIndex,
};

// The on-disk names, indexed by Family. Stores written by every earlier
// version carry exactly these names.
inline constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "vellamor_user_kv",  "vellamor_object_store", "vellamor_dedup_index",
    "vellamor_refcount", "vellamor_object_meta",  "vellamor_lru_index",
};

constexpr size_t FamilyIndex(Family family) {
  return static_cast<size_t>(family);
}

constexpr bool ListedInIndexOrder() {
  for (size_t i = 0; i < kFamilyCount; ++i) {
    if (FamilyIndex(kAllFamilies[i]) != i) return false;
  }
  return true;
}
static_assert(ListedInIndexOrder(), "kAllFamilies must follow Family's order");

constexpr std::string_view FamilyName(Family family) {
  return kFamilyNames[FamilyIndex(family)];
}

// The family that carries `name` on disk; none for any other name (the
// default family's among them).
constexpr std::optional<Family> FamilyNamed(std::string_view name) {
  for (const Family family : kAllFamilies) {
    if (FamilyName(family) == name) return family;
  }
  return std::nullopt;
}

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_FAMILIES_H_
