// Copyright 2026 The Vellamor Authors.
//
// The check's rules of one object, whose value, count and metadata the
// object walk brings together: one function per rule.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "check/check_text.h"
#include "check/checker.h"
#include "check/record_shape.h"
#include "check/repairer.h"
#include "check/rule_names.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "names.h"

namespace vellamor {
namespace internal {

using namespace check_rules;  // NOLINT: the rules' short names

// Holds one object's value, count and metadata against each other and against the two indexes,
// recording each deviation as a problem and planning a repair where the evidence allows one. The
// rules run from completeness through count, metadata form, hash and size to the index entries,
// and stop early when the later ones would have nothing to rest on. The hash rule's verdict,
// passed on as sound, steers the size and dedup rules. A false return reports a failed digest or
// snapshot read, not a damaged object.
bool Checker::CheckObject(const std::string& id,
                          const std::optional<rocksdb::Slice>& value,
                          const std::optional<rocksdb::Slice>& count,
                          const std::optional<rocksdb::Slice>& meta_bytes,
                          uint64_t refs) {
  if (value.has_value()) report_->bytes_checked += value->size();
  ObjectMeta meta;
  if (meta_bytes.has_value()) {
    // A record in the unframed form reads with size 0.
    ObjectMeta::Deserialize(meta_bytes->ToStringView(), &meta);
    // The recorded size is added before any rule runs, so metadata without a value or in a
    // malformed record counts too. That keeps the sum in step with SumRecordedSizes, which also
    // goes by the metadata and not by the values.
    expected_total_ += meta.size_bytes;
  }
  // False means that the value is missing. Past this line the value can be dereferenced without
  // another test.
  if (!CheckComplete(id, value, count, meta_bytes)) return true;
  if (count.has_value()) CheckCount(id, *count, refs);
  if (!meta_bytes.has_value()) return true;
  // The remaining rules read the record's fields, so a malformed record ends the object here, with
  // its rebuild already planned.
  if (!CheckFramedMeta(id, *meta_bytes, meta)) return true;
  bool sound = false;
  if (!CheckHash(id, *value, meta, &sound)) return false;
  CheckSize(id, *value, meta, sound);
  // The LRU rule takes no soundness flag: its key is made of the access time and the id, which a
  // wrong hash does not touch.
  return CheckDedupEntry(id, meta, sound) && CheckLruEntry(id, meta);
}

bool Checker::CheckComplete(const std::string& id,
                            const std::optional<rocksdb::Slice>& value,
                            const std::optional<rocksdb::Slice>& count,
                            const std::optional<rocksdb::Slice>& meta) {
  if (value.has_value() && count.has_value() && meta.has_value()) return true;
  std::string missing;
  // All missing parts go into one problem. An object with only a value yields one problem naming
  // the count and the metadata, with both RebuildMeta and Recount planned against the same index
  // p.
  for (auto [present, name] :
       {std::pair<bool, std::string_view>{value.has_value(), cmsg::kValue},
        {count.has_value(), cmsg::kCount},
        {meta.has_value(), cmsg::kMetadata}}) {
    if (present) continue;
    if (!missing.empty()) missing.append(cmsg::kAnd);
    missing.append(name);
  }
  const size_t p =
      AddProblem(Kind::kIncompleteObject,
                 Concat({cmsg::kObject, Hex(id), cmsg::kLacksIts, missing}));
  if (!value.has_value()) {
    // Only remnants are left: they go, and the keys naming the object are
    // dangling.
    valueless_ids_.insert(id);
    // No Recount is planned here even if the count is missing as well, because a count is only
    // written for an object that has a value.
    Plan(p, check::DropRemnants{id});
    return false;
  }
  if (!meta.has_value()) {
    // Zero stands for no known access time; if it is still there when the repair runs, RebuildMeta
    // takes the clock's time instead.
    rebuild_times_.emplace(id, 0);
    Plan(p, check::RebuildMeta{id});
  }
  if (!count.has_value()) Plan(p, check::Recount{id});
  return true;
}

void Checker::CheckCount(const std::string& id, const rocksdb::Slice& count,
                         uint64_t refs) {
  uint64_t stored = 0;
  // A count that does not decode has no number to compare, so the message gives its length in
  // bytes. Both branches plan the same repair: a stored 3 with 2 keys naming the object is
  // recounted just as an undecodable count is.
  if (!DecodeUint64LE(count.ToStringView(), &stored)) {
    const size_t p = AddProblem(
        Kind::kBadCount, Concat({cmsg::kObject, Hex(id), cmsg::kHasCountOf,
                                 std::to_string(count.size()), cmsg::kBytes}));
    Plan(p, check::Recount{id});
  } else if (stored != refs) {
    const size_t p = AddProblem(
        Kind::kCountMismatch,
        Concat({cmsg::kObject, Hex(id), cmsg::kHasCount, std::to_string(stored),
                cmsg::kBut, std::to_string(refs), cmsg::kKeysNameIt}));
    Plan(p, check::Recount{id});
  }
}

bool Checker::CheckFramedMeta(const std::string& id,
                              const rocksdb::Slice& meta_bytes,
                              const ObjectMeta& meta) {
  if (IsWellFormedMeta(meta_bytes.ToStringView())) return true;
  // The detail tells two kinds of damage apart. If the fixed part plus the hash read from the
  // record add up to its whole length, the frame holds and only the hash length is wrong: a
  // 20-byte hash in a record of kFixedBytes + 20 is reported as a hash of 20 bytes. Anything else
  // is reported by its total size as not framed.
  const std::string detail =
      meta_bytes.size() >= ObjectMeta::kFixedBytes &&
              meta.content_hash.size() + ObjectMeta::kFixedBytes ==
                  meta_bytes.size()
          ? Concat({cmsg::kObject, Hex(id), cmsg::kRecordsHashOf,
                    std::to_string(meta.content_hash.size()), cmsg::kBytes})
          : Concat({cmsg::kObject, Hex(id), cmsg::kHasMetadataOf,
                    std::to_string(meta_bytes.size()), cmsg::kNotFramed});
  const size_t p = AddProblem(Kind::kBadMetadata, detail);
  rebuild_times_.emplace(id, 0);
  Plan(p, check::RebuildMeta{id});
  return false;
}

bool Checker::CheckHash(const std::string& id, const rocksdb::Slice& value,
                        const ObjectMeta& meta, bool* sound) {
  const HashVerdict verdict =
      hasher_.Verify(value.ToStringView(), meta.content_hash);
  // A failed digest says nothing about the value, so no problem is recorded. The flag keeps this
  // case apart from a failed snapshot read, which also returns false.
  if (verdict.digest_failed) {
    digest_failed_ = true;
    return false;
  }
  *sound = verdict.matches || verdict.matches_other_setting;
  // A match under the other setting is still sound; it is tallied, not reported as a problem.
  if (verdict.matches_other_setting) ++report_->objects_other_mode;
  if (*sound) return true;
  const size_t p =
      AddProblem(Kind::kHashMismatch,
                 Concat({cmsg::kObject, Hex(id), cmsg::kValueDoesNotHash,
                         Hex(meta.content_hash), cmsg::kUnderAnyMode}));
  // When the dedup index maps the value's actual hash to this object, the
  // recorded hash is the damaged part.
  std::string mapped;
  bool found = false;
  if (!SnapshotGet(Family::kDedupIndex, verdict.store_hash, &mapped, &found)) {
    return false;
  }
  // Otherwise the problem stays without a repair, since nothing shows whether the value or the
  // recorded hash is the damaged part.
  if (found && mapped == id) {
    Plan(p, check::RewriteHash{id, verdict.store_hash});
  }
  return true;
}

void Checker::CheckSize(const std::string& id, const rocksdb::Slice& value,
                        const ObjectMeta& meta, bool sound) {
  if (meta.size_bytes == value.size()) return;
  const size_t p =
      AddProblem(Kind::kSizeMismatch,
                 Concat({cmsg::kObject, Hex(id), cmsg::kRecordsSize,
                         std::to_string(meta.size_bytes), cmsg::kButHolds,
                         std::to_string(value.size()), cmsg::kBytes}));
  // The value's length is only taken as right when its hash bears it out. A record of 100 for a
  // sound value of 90 bytes is rewritten to 90; with a failed hash the value itself may have been
  // cut short, so the problem is only reported.
  if (sound) Plan(p, check::RewriteSize{id});
}

bool Checker::CheckDedupEntry(const std::string& id, const ObjectMeta& meta,
                              bool sound) {
  // The dedup entry of a recorded hash that the value does not bear out is
  // not looked for: that hash is itself in doubt.
  if (!sound) return true;
  std::string mapped;
  bool found = false;
  if (!SnapshotGet(Family::kDedupIndex, meta.content_hash, &mapped, &found)) {
    return false;
  }
  // One hash maps to one id, so of several objects recording the same hash at most one is counted
  // here; the others go to conflicts_.
  if (found && mapped == id) ++indexed_objects_;
  if (!found) {
    const size_t p =
        AddProblem(Kind::kMissingDedupEntry,
                   Concat({cmsg::kContentHash, Hex(meta.content_hash),
                           cmsg::kOfObject, Hex(id), cmsg::kHasNoDedupEntry}));
    Plan(p, check::AddDedup{id, meta.content_hash});
  } else if (mapped != id) {
    // Decided once every object is known: a duplicate when the other object
    // holds the hash too, a stray entry otherwise.
    conflicts_.push_back(DedupConflict{id, meta.content_hash, mapped});
  }
  return true;
}

bool Checker::CheckLruEntry(const std::string& id, const ObjectMeta& meta) {
  // A record that is not set is expected to have no LRU entry; AddLru refuses such a record by the
  // same test.
  if (!meta.IsSet()) return true;
  std::string ignored;
  bool found = false;
  // The key holds the time as well as the id, so an entry for this object at another time does not
  // count: one at 500 does not satisfy a record that says 700.
  if (!SnapshotGet(Family::kLruIndex, MakeLRUKey(meta.last_access_us, id),
                   &ignored, &found)) {
    return false;
  }
  if (found) {
    ++listed_objects_;
    return true;
  }
  const size_t p =
      AddProblem(Kind::kMissingLruEntry,
                 Concat({cmsg::kObject, Hex(id), cmsg::kHasNoLruEntryAt,
                         std::to_string(meta.last_access_us)}));
  Plan(p, check::AddLru{id});
  return true;
}

}  // namespace internal
}  // namespace vellamor
