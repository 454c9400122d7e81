// Copyright 2026 The Vellamor Authors.
//
// CheckReport: what Store::Check found about the rules that tie a store's
// column families together, and what it repaired.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_CHECK_REPORT_H_
#define VELLAMOR_INCLUDE_VELLAMOR_CHECK_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

// The kinds of problem a check tells apart. Each has a stable lower-case name
// (CheckProblemKindName) for programs that read reports.
enum class CheckProblemKind : int32_t {
  // "read_error": a family could not be read (the database reported an
  // error); the check stopped there and repaired nothing. Not repairable.
  kReadError = 0,
  // "dangling_key": a key names an object that has no value (gone entirely,
  // or only remnants of it are left). Repair removes the key.
  kDanglingKey,
  // "incomplete_object": an object lacks its value, its count or its
  // metadata. Repair rebuilds the count and metadata of an object that has a
  // value, and removes the remnants of one that has none.
  kIncompleteObject,
  // "bad_count": a reference count that is not 8 bytes. Repair recounts.
  kBadCount,
  // "count_mismatch": a count that differs from the number of keys naming
  // the object. Repair recounts.
  kCountMismatch,
  // "bad_metadata": a metadata record that is not in the framed form, or
  // whose content hash is not 32 bytes. Repair rebuilds it from the value.
  kBadMetadata,
  // "size_mismatch": the recorded size differs from the value's length.
  // Repair rewrites the size when the value matches its content hash.
  kSizeMismatch,
  // "hash_mismatch": the value does not hash to its recorded content hash
  // under any normalization mode. Repairable only when the dedup index maps
  // the value's actual hash to this object (the record was wrong, not the
  // value); a value that matches neither is left as it is.
  kHashMismatch,
  // "missing_dedup_entry": nothing in the dedup index maps the object's
  // content hash. Repair adds the entry.
  kMissingDedupEntry,
  // "duplicate_object": the object's content hash is mapped to another
  // object that has the same hash. Both values are sound and every key reads
  // correctly; not repairable (the check removes no sound value).
  kDuplicateObject,
  // "stray_dedup_entry": a dedup entry that names an object without a value
  // or metadata, or one with another content hash. Repair points it at the
  // object that has that hash, or removes it when none has.
  kStrayDedupEntry,
  // "missing_lru_entry": an object has no LRU entry at its last access time.
  // Repair adds it.
  kMissingLruEntry,
  // "stray_lru_entry": an LRU entry that is malformed or matches no object's
  // last access time. Repair removes it.
  kStrayLruEntry,
  // "byte_total_mismatch": the running byte total (GetTotalStoreBytes)
  // differs from the sizes the objects record. Repair sets the total.
  kByteTotalMismatch,
};

// Number of CheckProblemKind values; they run from 0 to this minus 1.
inline constexpr size_t kCheckProblemKindCount = 14;

// The stable name of `kind`, such as "dangling_key"; "unknown" for a value
// outside the enumeration. The view lives for the whole program.
std::string_view CheckProblemKindName(CheckProblemKind kind);

// One problem found, as an example of its kind.
struct CheckProblem {
  CheckProblemKind kind = CheckProblemKind::kReadError;
  // What is wrong, naming the records by their keys (printable bytes as they
  // are, others as \xNN) and ids (hexadecimal).
  std::string detail;
  // Whether a repair fixed it (or found it gone when it looked again under
  // lock).
  bool repaired = false;
};

struct CheckReport {
  // Records walked in the snapshot: user keys, objects (every id that has a
  // value, a count or metadata), dedup entries and LRU entries.
  uint64_t keys_checked = 0;
  uint64_t objects_checked = 0;
  uint64_t dedup_entries_checked = 0;
  uint64_t lru_entries_checked = 0;
  // Value bytes read and hashed.
  uint64_t bytes_checked = 0;

  // Objects whose value matches its content hash only under another
  // normalization setting than the store's (another mode, or hashed as it is
  // beyond normalization_max_bytes): written while the store was opened with
  // other options. Sound, and not a problem.
  uint64_t objects_other_mode = 0;

  // The running byte total is compared only when it did not move while the
  // check read the snapshot (no write in flight); then `byte_total_running`
  // is the value compared and `byte_total_expected` the sum of the sizes
  // recorded in the objects' metadata.
  bool byte_total_checked = false;
  uint64_t byte_total_expected = 0;
  uint64_t byte_total_running = 0;

  // Whether repairs were attempted.
  bool repair_ran = false;

  // Problems found and repaired, by kind (indexed by the kind's value).
  std::array<uint64_t, kCheckProblemKindCount> found{};
  std::array<uint64_t, kCheckProblemKindCount> repaired{};

  // Examples, in the order found: at most CheckOptions::max_examples of each
  // kind.
  std::vector<CheckProblem> problems;

  uint64_t Found(CheckProblemKind kind) const {
    return found[static_cast<size_t>(kind)];
  }
  uint64_t Repaired(CheckProblemKind kind) const {
    return repaired[static_cast<size_t>(kind)];
  }
  uint64_t ProblemsFound() const {
    uint64_t sum = 0;
    for (uint64_t n : found) sum += n;
    return sum;
  }
  uint64_t ProblemsRepaired() const {
    uint64_t sum = 0;
    for (uint64_t n : repaired) sum += n;
    return sum;
  }
  // True when no problem was found, or every one found was repaired.
  bool Ok() const { return ProblemsFound() == ProblemsRepaired(); }
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_CHECK_REPORT_H_
