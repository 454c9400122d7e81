// Copyright 2026 The Vellamor Authors.

#include "testing/invariant_checker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/object_meta.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

// Writes two digits per byte, high half first: 0x2f gives "2f". The loop variable is unsigned
// because a negative char would index outside kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

using Table = std::map<std::string, std::string>;

// Reads one family through `snapshot`.
Table ScanAt(const Store& store, Family family,
             const rocksdb::Snapshot* snapshot) {
  rocksdb::ReadOptions read_options;
  read_options.snapshot = snapshot;
  std::unique_ptr<rocksdb::Iterator> it(
      internal::RocksDbAccess::db(store)->NewIterator(read_options,
                                                      Handle(store, family)));
  Table out;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out.emplace(it->key().ToString(), it->value().ToString());
  }
  // Valid() turns false at the end and on a read error alike, so without this check a failed scan
  // would pass for a shorter table. The rows read so far are still returned.
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return out;
}

}  // namespace

InvariantReport CheckInvariants(const Store& store,
                                const InvariantOptions& options) {
  InvariantReport report;
  rocksdb::TransactionDB* db = internal::RocksDbAccess::db(store);
  if (db == nullptr) {
    report.violations.push_back("store is closed");
    return report;
  }
  // All six scans share this snapshot; with separate ones, a transaction committed between two
  // scans could show up as a broken invariant. The tables are copies, so the snapshot can be
  // released once they are filled.
  const rocksdb::Snapshot* snapshot = db->GetSnapshot();
  const Table user_kv = ScanAt(store, Family::kUserKv, snapshot);
  const Table values = ScanAt(store, Family::kObjectStore, snapshot);
  const Table dedup = ScanAt(store, Family::kDedupIndex, snapshot);
  const Table counts = ScanAt(store, Family::kRefcount, snapshot);
  const Table metas = ScanAt(store, Family::kObjectMeta, snapshot);
  const Table lru = ScanAt(store, Family::kLruIndex, snapshot);
  db->ReleaseSnapshot(snapshot);

  auto violation = [&report](const std::string& text) {
    report.violations.push_back(text);
  };

  // The set of object ids: anything with a value, a count or metadata.
  std::set<std::string> ids;
  for (const Table* table : {&values, &counts, &metas}) {
    for (const auto& entry : *table) ids.insert(entry.first);
  }
  std::map<std::string, uint64_t> references;
  report.keys = user_kv.size();
  for (const auto& [key, id] : user_kv) {
    // An id with even one of its three records counts as present here; the loop over `ids` reports
    // it as incomplete.
    if (ids.count(id) == 0) {
      if (options.allow_reclaimed_keys) {
        ++report.reclaimed_keys;
      } else {
        violation("key " + Hex(key) + " names missing object " + Hex(id));
      }
      continue;
    }
    ++references[id];
  }

  std::set<std::string> expected_lru;
  for (const std::string& id : ids) {
    const auto value = values.find(id);
    const auto count = counts.find(id);
    const auto meta_bytes = metas.find(id);
    // An incomplete object is left out of the totals and of the checks below, which dereference
    // all three iterators. Its LRU entry, if it has one, then matches nothing expected and is
    // counted as stale too.
    if (value == values.end() || count == counts.end() ||
        meta_bytes == metas.end()) {
      violation("object " + Hex(id) + " is incomplete (value " +
                std::to_string(value != values.end()) + ", count " +
                std::to_string(count != counts.end()) + ", metadata " +
                std::to_string(meta_bytes != metas.end()) + ")");
      continue;
    }
    ++report.objects;
    report.live_bytes += value->second.size();
    uint64_t refcount = 0;
    if (!internal::DecodeUint64LE(count->second, &refcount)) {
      violation("object " + Hex(id) + " has a count of " +
                std::to_string(count->second.size()) + " bytes");
    } else {
      if (refcount == 0) ++report.orphans;
      // For an id that no key names, operator[] yields 0, so a stored count of 0 agrees: an orphan
      // is counted but is no violation.
      if (refcount != references[id]) {
        violation("object " + Hex(id) + " has count " +
                  std::to_string(refcount) + " but " +
                  std::to_string(references[id]) + " keys");
      }
    }
    internal::ObjectMeta meta;
    internal::ObjectMeta::Deserialize(meta_bytes->second, &meta);
    // The index holds one id per hash, so if two objects share a hash, at most one of them can
    // match and the other is reported.
    const auto hash_entry = dedup.find(meta.content_hash);
    if (hash_entry == dedup.end() || hash_entry->second != id) {
      violation("hash of object " + Hex(id) + " does not map back to it");
    }
    if (meta.size_bytes != value->second.size()) {
      violation("object " + Hex(id) + " records size " +
                std::to_string(meta.size_bytes) + " but holds " +
                std::to_string(value->second.size()) + " bytes");
    }
    if (meta.IsSet()) {
      // Only the key for the recorded time is expected. With entries at 100 and 250 and metadata
      // saying 250, the entry at 100 finds no match in the last loop and is stale.
      const std::string lru_key = internal::MakeLRUKey(meta.last_access_us, id);
      expected_lru.insert(lru_key);
      if (lru.count(lru_key) == 0) {
        violation("object " + Hex(id) + " has no LRU entry at its last access");
      }
    }
  }

  // The reverse direction finds entries left by an object that is gone, which the loop over `ids`
  // cannot see. The order of the conditions matters: `meta_bytes` may be dereferenced only after
  // the end() test.
  for (const auto& [hash, id] : dedup) {
    const auto meta_bytes = metas.find(id);
    internal::ObjectMeta meta;
    if (meta_bytes == metas.end() ||
        !internal::ObjectMeta::Deserialize(meta_bytes->second, &meta) ||
        meta.content_hash != hash) {
      violation("dedup entry " + Hex(hash) + " names object " + Hex(id) +
                " that does not have that hash");
    }
  }

  for (const auto& entry : lru) {
    if (expected_lru.count(entry.first) != 0) continue;
    // Counted even when allowed, so a test that tolerates stale entries can still check their
    // number.
    ++report.stale_lru_entries;
    if (!options.allow_stale_lru) {
      violation("stale LRU entry " + Hex(entry.first));
    }
  }
  return report;
}

}  // namespace testing
}  // namespace vellamor
