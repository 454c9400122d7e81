// Copyright 2026 The Vellamor Authors.
//
// A store's tables in PostgreSQL, all in one schema named by the store:
//
//   store_record  one row: the schema version and the recorded settings.
//   keys          one row per key: (key_head, key_tail_digest) is the
//                 primary key, key_tail the rest of the key, object_id the
//                 object it names (null only in a placeholder that a put
//                 inserts to lock a new key, never committed).
//   objects       one row per object: id (random 64-bit, see below), hash
//                 (unique: one object per content), value, refcount (the
//                 keys naming it), created and accessed (the store's clock,
//                 microseconds), size (of the value, in bytes); indexed in
//                 LRU order by (accessed, id).
//   counters      kCounterStripes rows of key, object and byte totals.
//
// Long keys: a B-tree entry may not exceed about 2.7 KB, so a key is split
// into its first kKeyHeadBytes bytes (key_head) and the rest (key_tail); the
// index holds the head and the SHA-256 of the tail (empty for a key that
// fits in the head, so a short key costs no digest). Ordering by (key_head,
// key_tail) is the keys' byte order.
//
// Counts without a hot row: a writer adds its changes to one of the counter
// stripes, drawn at random for each transaction, as the last statement of
// its transaction; a total is the sum over the stripes. Two writers meet on
// a stripe only when their draws coincide, never for more than the
// transaction at hand, and then only for the moment between that last
// statement and the commit.
//
// Object ids: random 64-bit numbers, drawn again on the rare collision (the
// insert of a new object does nothing, and the content is not there). No
// sequence: a sequence is one hot row of its own, and on a sharded engine a
// range-partitioned id would send every new object to one shard; a random
// id spreads them. Ids are not derived from the content hash so that an id
// says nothing about the content and a crafted collision of a truncated
// hash cannot arise.

#ifndef VELLAMOR_SRC_POSTGRES_SCHEMA_H_
#define VELLAMOR_SRC_POSTGRES_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "postgres/connection.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

// The schema version this code writes, and the newest it reads.
inline constexpr int64_t kSchemaVersion = 1;
inline constexpr int64_t kCounterStripes = 64;
inline constexpr size_t kKeyHeadBytes = 1024;

// A key as the keys table holds it.
struct KeyParts {
  std::string_view head;
  std::string_view tail;
  std::string tail_digest;  // empty when the tail is
};
// Splits `key` (a view into it stays in `out`); false when the digest
// cannot be computed.
bool SplitKey(std::string_view key, KeyParts* out);

// The statements of one store, with its schema's name written in (the only
// text ever written into a statement: a store name validated as an
// identifier, quoted besides).
struct StoreSql {
  explicit StoreSql(std::string_view store);

  std::string store;
  std::string schema;  // the quoted identifier
  // put
  std::string insert_key_placeholder;
  std::string lock_key;
  std::string lock_key_nowait;
  std::string lock_objects;
  std::string lock_objects_nowait;
  std::string lock_objects_of_key;
  std::string lock_object_by_hash;
  std::string lock_object_by_hash_nowait;
  std::string insert_object;
  std::string insert_new_object;
  std::string add_reference;
  std::string renew_and_add_reference;
  std::string renew_object;
  std::string set_key;
  std::string drop_reference;
  std::string delete_object;
  std::string add_counts;
  std::string set_local_lock_timeout;
  // get
  std::string read_value;
  std::string read_object_id;
  std::string touch_object;
  // delete
  std::string delete_key;
  std::string release_reference;
  // totals
  std::string read_totals;
};

// What the store record holds.
struct StoreRecord {
  int64_t schema_version = 0;
  std::optional<std::string> settings;  // none recorded yet
};

// Opens the store `sql.store` through `conn`: reads its record, or, when
// the store does not exist and `create_if_missing` is set, creates its
// schema, tables and record in one transaction (a concurrent creator of the
// same store is waited for and its store opened). Returns: OK with the
// record; InvalidArgument "store 'NAME' does not exist in the database ..."
// (missing, without create_if_missing); NotSupported "store 'NAME' has
// schema version V; this version reads 1 and older"; Corruption for a
// schema without its record; the statement's status otherwise.
rocksdb::Status OpenSchema(Connection* conn, const StoreSql& sql,
                           bool create_if_missing, StoreRecord* out);

// Writes the recorded settings (opaque bytes) into the store record.
rocksdb::Status WriteRecordedSettings(Connection* conn, const StoreSql& sql,
                                      std::string_view settings);

// The totals of the counter stripes, read in one statement.
struct StoreTotals {
  int64_t keys = 0;
  int64_t objects = 0;
  int64_t bytes = 0;
};
rocksdb::Status ReadTotals(Connection* conn, const StoreSql& sql,
                           StoreTotals* out);

// A random 64-bit number, from a generator of the calling thread's own,
// seeded afresh in each process: a forked child that kept its parent's
// generator would draw what its parent and its siblings draw.
uint64_t RandomDraw();

// The counter stripe of one transaction, drawn anew for each.
inline int64_t DrawStripe() {
  return static_cast<int64_t>(RandomDraw() %
                              static_cast<uint64_t>(kCounterStripes));
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_SCHEMA_H_
