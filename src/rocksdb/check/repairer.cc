// Copyright 2026 The Vellamor Authors.
//
// The repairs but the recount (recount.cc). Each runs in a transaction of
// its own, locks the records it changes, looks at the problem again under
// those locks (a writer may have changed things since the check's snapshot)
// and does nothing when it is gone.

#include "check/repairer.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <variant>

#include "check/record_shape.h"
#include "clock_util.h"
#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "messages.h"
#include "object_records.h"
#include "refcount.h"
#include "txn_retry.h"

namespace vellamor {
namespace internal {
namespace check {

// Run hands each planned repair to the Do overload for its payload. Apart from the byte total and
// the recount, these share one course: begin a transaction, read the records under lock, test
// whether the damage is still there, stage the writes and commit. True means that the damage is
// mended or no longer stands; false means that an operation failed or the records do not allow the
// repair. The transactional repairs here change the in-memory totals and counts only after a
// successful commit, so an abandoned one leaves them alone.
Repairer::Repairer(
    const CheckTarget& target, const ValueHasher& hasher,
    const std::unordered_map<std::string, uint64_t>& rebuild_times)
    : t_(target),
      hasher_(hasher),
      rebuild_times_(rebuild_times),
      txn_options_(StoreTransactionOptions(*target.options)) {}

// The lock is taken even when the key is absent, so a NotFound holds against other locking writers
// until the transaction ends. The repairs that add an entry, or that act because a value is gone,
// depend on this.
Status LockedGet(rocksdb::Transaction* txn, rocksdb::ColumnFamilyHandle* family,
                 std::string_view key, std::string* value) {
  return txn->GetForUpdate(rocksdb::ReadOptions(), family, key, value,
                           /*exclusive=*/true);
}

Status LockedMeta(rocksdb::Transaction* txn, const StoreFamilies& families,
                  std::string_view id, ObjectMeta* meta, std::string* raw) {
  std::string bytes;
  const Status s =
      ReadObjectMeta(txn, families, id, MetaLock::kExclusive, meta, &bytes);
  if (!s.ok()) return s;
  // The bytes are handed out before the shape test, so a caller that gets Corruption can still
  // look into the malformed record, as RebuildMeta does for its old size.
  if (raw != nullptr) *raw = bytes;
  if (!IsWellFormedMeta(bytes)) {
    return Status::Corruption(msg::check::kMetadata);
  }
  return Status::OK();
}

bool Repairer::Run(const Repair& repair) {
  // The overload is picked at compile time for each alternative, so a new RepairPayload type
  // without its own Do does not compile.
  return std::visit([this](const auto& payload) { return Do(payload); },
                    repair.payload);
}

bool Repairer::Do(const Recount& r) { return RecountBatch({r.object_id}); }

bool Repairer::Do(const SetByteTotal& r) {
  uint64_t from = r.from_total;
  // The total is replaced only if it still equals the figure that was compared. If that was 900
  // and a Put has since made it 950, nothing is written and the repair returns false. The exchange
  // overwrites its first argument on failure, hence the local copy.
  return t_.total_store_bytes->compare_exchange_strong(
      from, r.to_total, std::memory_order_acq_rel);
}

void Repairer::AdjustTotal(uint64_t old_size, uint64_t new_size) const {
  // The sizes are unsigned, so the smaller is always taken from the larger: 40 to 100 adds 60, and
  // 100 to 40 subtracts 60.
  if (new_size > old_size) {
    t_.total_store_bytes->fetch_add(new_size - old_size,
                                    std::memory_order_acq_rel);
  } else {
    SubtractClamped(t_.total_store_bytes, old_size - new_size);
  }
}

bool Repairer::Do(const DropRemnants& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  std::string value;
  // Only NotFound lets the repair go on. If a value exists after all, the count and metadata
  // belong to it and must stay.
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.object_id,
                 &value)
           .IsNotFound()) {
    return false;
  }
  ObjectMeta meta;
  // This reads without LockedMeta's shape test, so that a malformed record is deleted too instead
  // of stopping the repair.
  Status s = ReadObjectMeta(txn.get(), t_.families, r.object_id,
                            MetaLock::kExclusive, &meta);
  uint64_t recorded = 0;
  if (s.ok()) {
    recorded = meta.size_bytes;
    if (!txn->Delete(t_.families[Family::kObjectMeta], r.object_id).ok()) {
      return false;
    }
  } else if (!s.IsNotFound()) {
    return false;
  }
  std::string bytes;
  s = LockedGet(txn.get(), t_.families[Family::kRefcount], r.object_id, &bytes);
  uint64_t references = 0;
  // A count that is zero or does not decode was not among the referenced objects, so only a
  // nonzero one lowers that figure after the commit.
  const bool referenced =
      s.ok() && DecodeUint64LE(bytes, &references) && references != 0;
  if (s.ok()) {
    if (!txn->Delete(t_.families[Family::kRefcount], r.object_id).ok()) {
      return false;
    }
  } else if (!s.IsNotFound()) {
    return false;
  }
  if (!txn->Commit().ok()) return false;
  AdjustTotal(recorded, 0);
  if (referenced) t_.counts->Add(0, -1);
  return true;
}

bool Repairer::Do(const RebuildMeta& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  std::string raw;
  Status s = LockedMeta(txn.get(), t_.families, r.object_id, &meta, &raw);
  if (s.ok()) return true;  // rebuilt, or mended, since the snapshot
  // Missing and malformed metadata are the two cases to rebuild; any other status is a failed
  // read.
  if (!s.IsNotFound() && !s.IsCorruption()) return false;
  uint64_t old_size = 0;
  if (s.IsCorruption()) {
    ObjectMeta old;
    ObjectMeta::Deserialize(raw, &old);
    // The total moves by the difference between the old record and the new one. A malformed record
    // that reads as 70 for a value of 100 bytes adds 30; a missing one, or one in the unframed
    // form, adds the full 100.
    old_size = old.size_bytes;
  }
  std::string value;
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.object_id,
                 &value)
           .ok()) {
    return false;
  }
  std::string hash;
  if (!hasher_.StoreHash(value, &hash)) return false;
  // The latest LRU entry of the object keeps its access time; without one
  // the object counts from now.
  const auto rebuilt = rebuild_times_.find(r.object_id);
  uint64_t when = rebuilt == rebuild_times_.end() ? 0 : rebuilt->second;
  if (when == 0) when = WallClockMicros(*t_.options);
  const ObjectMeta fresh = FreshObjectMeta(hash, value.size(), when);
  std::string mapped;
  // The dedup entry is staged only when the hash has none. An existing entry may name another
  // object with the same content, and writing over it would take the hash away from that object.
  s = LockedGet(txn.get(), t_.families[Family::kDedupIndex], hash, &mapped);
  if (!s.ok() && !s.IsNotFound()) return false;
  StagedWrites writes(txn.get());
  if (!StageObjectMeta(&writes, t_.families, r.object_id, fresh,
                       /*with_dedup=*/s.IsNotFound())
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  AdjustTotal(old_size, fresh.size_bytes);
  return true;
}

bool Repairer::Do(const RewriteHash& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  if (!LockedMeta(txn.get(), t_.families, r.object_id, &meta).ok()) {
    return false;
  }
  if (meta.content_hash == r.value_hash) return true;
  std::string value;
  std::string hash;
  std::string mapped;
  // The evidence behind the plan is gathered again under lock: the value must still give the
  // planned hash, and the index must still map that hash to this object. Without both, the
  // recorded hash could not be called the damaged part.
  if (!LockedGet(txn.get(), t_.families[Family::kObjectStore], r.object_id,
                 &value)
           .ok() ||
      !hasher_.StoreHash(value, &hash) || hash != r.value_hash ||
      !LockedGet(txn.get(), t_.families[Family::kDedupIndex], hash, &mapped)
           .ok() ||
      mapped != r.object_id) {
    return false;
  }
  // The entry of the damaged hash, if it names this object, goes with it.
  const Status s = LockedGet(txn.get(), t_.families[Family::kDedupIndex],
                             meta.content_hash, &mapped);
  // An entry of the old hash that names another object is left as it is.
  if (s.ok() && mapped == r.object_id) {
    if (!txn->Delete(t_.families[Family::kDedupIndex], meta.content_hash)
             .ok()) {
      return false;
    }
  } else if (!s.ok() && !s.IsNotFound()) {
    return false;
  }
  // Only the hash changes. The size and access time stay, so neither the byte total nor the LRU
  // entry needs to follow.
  meta.content_hash = hash;
  return txn->Put(t_.families[Family::kObjectMeta], r.object_id,
                  meta.Serialize())
             .ok() &&
         txn->Commit().ok();
}

bool Repairer::Do(const RewriteSize& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  std::string value;
  if (!LockedMeta(txn.get(), t_.families, r.object_id, &meta).ok() ||
      !LockedGet(txn.get(), t_.families[Family::kObjectStore], r.object_id,
                 &value)
           .ok()) {
    return false;
  }
  if (meta.size_bytes == value.size()) return true;
  // The value may have changed since the check, so its soundness is tested again before its length
  // is recorded. The size comparison comes first and spares the hashing when nothing is left to
  // mend.
  if (!hasher_.Sound(value, meta.content_hash)) return false;
  // The old size is kept before it is overwritten, because the total is adjusted by the difference
  // once the commit succeeds.
  const uint64_t old_size = meta.size_bytes;
  meta.size_bytes = value.size();
  if (!txn->Put(t_.families[Family::kObjectMeta], r.object_id, meta.Serialize())
           .ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  AdjustTotal(old_size, meta.size_bytes);
  return true;
}

bool Repairer::Do(const DropKey& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  std::string id;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kUserKv], r.user_key, &id);
  if (s.IsNotFound() || (s.ok() && id != r.object_id))
    return true;  // rewritten
  if (!s.ok()) return false;
  std::string ignored;
  // The key goes only if its object has no count, no value and no metadata. A leftover count or
  // metadata record blocks the removal, which is why DropRemnants comes before DropKey in the
  // repair order. The locks on the absent records also keep a writer from creating the object
  // before the commit.
  for (rocksdb::ColumnFamilyHandle* family :
       {t_.families[Family::kRefcount], t_.families[Family::kObjectStore],
        t_.families[Family::kObjectMeta]}) {
    if (!LockedGet(txn.get(), family, r.object_id, &ignored).IsNotFound()) {
      return false;
    }
  }
  if (!txn->Delete(t_.families[Family::kUserKv], r.user_key).ok() ||
      !txn->Commit().ok()) {
    return false;
  }
  // One key fewer, while the number of referenced objects stays the same: the object had no count
  // left, so it was not among them.
  t_.counts->Add(-1, 0);
  return true;
}

bool Repairer::Do(const FixDedup& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // The entry first, then the metadata: the writers' order (refcount.h).
  std::string mapped;
  const Status entry = LockedGet(txn.get(), t_.families[Family::kDedupIndex],
                                 r.content_hash, &mapped);
  if (!entry.ok() && !entry.IsNotFound()) return false;
  ObjectMeta meta;
  Status s = LockedMeta(txn.get(), t_.families, r.named_id, &meta);
  std::string ignored;
  // The named object keeps its entry only with well-formed metadata, the same hash and a value
  // that is present. Missing or malformed metadata simply means that it does not hold the hash.
  const bool named_holds =
      s.ok() && meta.content_hash == r.content_hash &&
      LockedGet(txn.get(), t_.families[Family::kObjectStore], r.named_id,
                &ignored)
          .ok();
  if (!s.ok() && !s.IsNotFound() && !s.IsCorruption()) return false;
  std::string claimant = r.claimant_id;
  if (!claimant.empty()) {
    ObjectMeta claimant_meta;
    if (!LockedMeta(txn.get(), t_.families, claimant, &claimant_meta).ok() ||
        claimant_meta.content_hash != r.content_hash) {
      // A claimant that cannot be confirmed does not fail the repair; it is dropped, and the entry
      // is then removed instead of redirected.
      claimant.clear();
    }
  }
  // If the entry has already gone, there is still work when a claimant holds the hash: it gets a
  // new entry.
  if (entry.IsNotFound()) {
    if (claimant.empty()) return true;
  } else if (mapped != r.named_id || named_holds) {
    return true;  // changed since the snapshot, or sound again
  }
  // With an entry naming A, which no longer holds the hash, and a confirmed claimant B, the entry
  // is rewritten to name B. Without B it is deleted.
  s = claimant.empty()
          ? txn->Delete(t_.families[Family::kDedupIndex], r.content_hash)
          : txn->Put(t_.families[Family::kDedupIndex], r.content_hash,
                     claimant);
  return s.ok() && txn->Commit().ok();
}

bool Repairer::Do(const AddDedup& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // The entry first, then the metadata: the writers' order (refcount.h).
  std::string mapped;
  const Status s = LockedGet(txn.get(), t_.families[Family::kDedupIndex],
                             r.content_hash, &mapped);
  if (!s.ok() && !s.IsNotFound()) return false;
  ObjectMeta meta;
  // The object must still record the planned hash; otherwise the new entry would point at an
  // object that does not hold it.
  if (!LockedMeta(txn.get(), t_.families, r.object_id, &meta).ok() ||
      meta.content_hash != r.content_hash) {
    return false;
  }
  // An entry that has appeared since counts as mended only if it names this object. One that names
  // another is left alone, and the repair returns false.
  if (s.ok()) return mapped == r.object_id;
  if (!s.IsNotFound()) return false;
  return txn->Put(t_.families[Family::kDedupIndex], r.content_hash, r.object_id)
             .ok() &&
         txn->Commit().ok();
}

bool Repairer::Do(const AddLru& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  ObjectMeta meta;
  if (!LockedMeta(txn.get(), t_.families, r.object_id, &meta).ok() ||
      !meta.IsSet()) {
    return false;
  }
  // The key is built from the access time read under lock, not from the one the check saw, so the
  // entry fits the record even if the object was used in between.
  const std::string lru_key = MakeLRUKey(meta.last_access_us, r.object_id);
  std::string ignored;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kLruIndex], lru_key, &ignored);
  if (s.ok()) return true;
  if (!s.IsNotFound()) return false;
  // The value is empty because the key already carries both the time and the id.
  return txn->Put(t_.families[Family::kLruIndex], lru_key, rocksdb::Slice())
             .ok() &&
         txn->Commit().ok();
}

bool Repairer::Do(const DropLru& r) {
  const auto txn = Begin();
  if (txn == nullptr) return false;
  // A shorter key has no complete time part, so it can neither be split nor belong to an object,
  // and goes straight to deletion.
  if (r.lru_key.size() >= kLRUTimeBytes) {
    const std::string id = r.lru_key.substr(kLRUTimeBytes);
    ObjectMeta meta;
    const Status s = LockedMeta(txn.get(), t_.families, id, &meta);
    // The entry stays only if its time equals the recorded one. For an object last used at 700, an
    // entry at 500 is removed and the one at 700 is kept.
    if (s.ok() && meta.IsSet() &&
        meta.last_access_us == LruKeyTime(r.lru_key)) {
      return true;  // the entry of the object's access time after all
    }
    // Missing or malformed metadata cannot vouch for the entry, so in both cases the removal goes
    // ahead.
    if (!s.ok() && !s.IsNotFound() && !s.IsCorruption()) return false;
  }
  std::string ignored;
  const Status s =
      LockedGet(txn.get(), t_.families[Family::kLruIndex], r.lru_key, &ignored);
  if (s.IsNotFound()) return true;
  if (!s.ok()) return false;
  return txn->Delete(t_.families[Family::kLruIndex], r.lru_key).ok() &&
         txn->Commit().ok();
}
}  // namespace check
}  // namespace internal
}  // namespace vellamor
