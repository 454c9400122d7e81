// Copyright 2026 The Vellamor Authors.

#include "postgres/schema.h"

#include <unistd.h>

#include <random>
#include <string>

#include "internal/sha256.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// The tables, indexes and first rows of a new store; `S` stands for the
// schema. One transaction makes them all.
constexpr std::string_view kCreateStatements[] = {
    "CREATE SCHEMA S",
    "CREATE TABLE S.store_record ("
    " singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),"
    " schema_version bigint NOT NULL,"
    " settings bytea)",
    "CREATE TABLE S.objects ("
    " id bigint PRIMARY KEY,"
    " hash bytea NOT NULL UNIQUE,"
    " value bytea NOT NULL,"
    " refcount bigint NOT NULL CHECK (refcount >= 0),"
    " created bigint NOT NULL,"
    " accessed bigint NOT NULL,"
    " size bigint NOT NULL)"
    " WITH (fillfactor = 90)",
    "CREATE INDEX objects_lru ON S.objects (accessed, id)",
    "CREATE TABLE S.keys ("
    " key_head bytea NOT NULL,"
    " key_tail_digest bytea NOT NULL,"
    " key_tail bytea NOT NULL,"
    " object_id bigint,"
    " PRIMARY KEY (key_head, key_tail_digest))",
    // The keys of an object: maintenance removes them with the object, and
    // the check joins on it.
    "CREATE INDEX keys_object ON S.keys (object_id)",
    "CREATE TABLE S.counters ("
    " stripe bigint PRIMARY KEY,"
    " keys bigint NOT NULL,"
    " objects bigint NOT NULL,"
    " bytes bigint NOT NULL)",
};

// Copies `text`, putting `schema` in for each lone `S`. In "CREATE SCHEMA S" the S of SCHEMA
// starts a word but is followed by 'C', so it stays, while the last one is replaced. A new
// statement must write the schema as `S.` or end with it.
std::string WithSchema(std::string_view text, std::string_view schema) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // `S` alone, as a word: before '.' or at the end.
    const bool word_start = i == 0 || text[i - 1] == ' ' || text[i - 1] == '(';
    const bool word_end = i + 1 == text.size() || text[i + 1] == '.';
    if (text[i] == 'S' && word_start && word_end) {
      out.append(schema);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Adds no separators: the message constants must bring their own spaces.
std::string StoreMessage(std::string_view store, std::string_view rest) {
  std::string text(msg::kStorePrefix);
  text.append(store);
  text.append(rest);
  return text;
}

// True for the refusals of a CREATE SCHEMA that lost a race to another
// creator of the same store.
bool LostCreateRace(const Connection& conn) {
  // 42P06 is a schema that exists already. 23505 comes when both creators passed that check and
  // the unique index on pg_namespace refused the second.
  return conn.last_sqlstate() == "42P06" || conn.last_sqlstate() == "23505";
}

// Asks the catalog first, so a store that does not exist is OK with `*exists` false and `*out`
// untouched, not an error. `*exists` is set only once that first statement has succeeded.
rocksdb::Status ReadRecord(Connection* conn, const StoreSql& sql, bool* exists,
                           StoreRecord* out) {
  // The names go as parameters, the qualified one built from the validated
  // identifier.
  Result result;
  // to_regclass gives null for a missing table where a plain SELECT from it would fail. The first
  // name is compared raw, the second is parsed as an identifier and so needs its quotes.
  rocksdb::Status status = conn->Exec(
      "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = "
      "convert_from($1, 'UTF8')), to_regclass(convert_from($2, 'UTF8')) IS "
      "NOT NULL",
      {Param::Bytes(sql.store), Param::Bytes(sql.schema + ".store_record")},
      &result);
  if (!status.ok()) return status;
  // A boolean arrives in binary form, as one byte that is 1 for true.
  const bool has_schema = result.Bytes(0, 0) == std::string_view("\1", 1);
  const bool has_record = result.Bytes(0, 1) == std::string_view("\1", 1);
  *exists = has_schema;
  if (!has_schema) return rocksdb::Status::OK();
  // CreateSchema commits the schema and its tables together, so a schema without its record table
  // is reported, never filled in.
  if (!has_record) {
    return rocksdb::Status::Corruption(
        StoreMessage(sql.store, msg::kStoreSchemaDamaged));
  }
  const std::string select =
      "SELECT schema_version, settings FROM " + sql.schema + ".store_record";
  status = conn->Exec(select.c_str(), {}, &result);
  if (!status.ok()) return status;
  // The `singleton` primary key and its CHECK allow one row at most, so any other count here means
  // the row is gone.
  if (result.rows() != 1) {
    return rocksdb::Status::Corruption(
        StoreMessage(sql.store, msg::kStoreSchemaDamaged));
  }
  out->schema_version = result.Int64(0, 0);
  // Clears what the caller's record held, so that NULL (no settings recorded yet) stays distinct
  // from settings that are present but empty.
  out->settings.reset();
  if (!result.IsNull(0, 1)) out->settings = std::string(result.Bytes(0, 1));
  return rocksdb::Status::OK();
}

// `*lost_race`: the schema was there already, made by a concurrent creator.
rocksdb::Status CreateSchema(Connection* conn, const StoreSql& sql,
                             bool* lost_race) {
  // Every early return below leaves the transaction uncommitted, and it rolls back: no half-made
  // store remains.
  Transaction txn(conn);
  txn.Begin();
  rocksdb::Status status;
  // CREATE SCHEMA runs first, so a second creator is refused there, before it makes any table.
  for (std::string_view statement : kCreateStatements) {
    // Tested before the next statement runs, so `*lost_race` keeps the verdict on the one that
    // failed. A failure of the last statement is caught after the loop.
    if (!status.ok()) return status;
    status = conn->ExecText(WithSchema(statement, sql.schema).c_str());
    *lost_race = LostCreateRace(*conn);
  }
  if (!status.ok()) return status;
  // generate_series includes both ends: 4 stripes would give rows 0 to 3. All must exist
  // beforehand, because add_counts is an UPDATE and creates no row.
  const std::string stripes = "INSERT INTO " + sql.schema +
                              ".counters SELECT s, 0, 0, 0 FROM "
                              "generate_series(0, $1 - 1) AS s";
  status = conn->Exec(stripes.c_str(), {Param::Int64(kCounterStripes)});
  if (!status.ok()) return status;
  const std::string record = "INSERT INTO " + sql.schema +
                             ".store_record (schema_version) VALUES ($1)";
  status = conn->Exec(record.c_str(), {Param::Int64(kSchemaVersion)});
  if (!status.ok()) return status;
  // Nothing here reads the transaction's id, so 0 goes where Put passes the id that lock_key
  // returned.
  return txn.Commit(0).status;
}

}  // namespace

// The table's primary key is the head and the digest of the tail. A key no longer than
// kKeyHeadBytes has an empty tail and an empty digest, which differs from the 32-byte digest of
// any real tail. False only when hashing fails.
bool SplitKey(std::string_view key, KeyParts* out) {
  out->head = key.substr(0, kKeyHeadBytes);
  out->tail = key.size() > kKeyHeadBytes ? key.substr(kKeyHeadBytes)
                                         : std::string_view();
  out->tail_digest.clear();
  return out->tail.empty() || Sha256(out->tail, &out->tail_digest);
}

// The name goes between the quotes unescaped, so it must be validated before and hold no double
// quote.
StoreSql::StoreSql(std::string_view name)
    : store(name), schema("\"" + std::string(name) + "\"") {
  const std::string& s = schema;
  // Takes $1 and $2, so a statement that appends it numbers its own parameters from $3, as set_key
  // does.
  const std::string key_match = " WHERE key_head = $1 AND key_tail_digest = $2";
  insert_key_placeholder = "INSERT INTO " + s +
                           ".keys (key_head, key_tail_digest, key_tail, "
                           "object_id) VALUES ($1, $2, $3, NULL) ON CONFLICT "
                           "DO NOTHING";
  // The transaction id type has no direct cast to bigint, hence the step through text. StagePut
  // and Put read the columns by position.
  lock_key = "SELECT object_id, pg_current_xact_id()::text::bigint FROM " + s +
             ".keys" + key_match + " FOR UPDATE";
  // With NOWAIT a held lock fails the statement at once with 55P03, which StagePut turns into
  // TryAgain.
  lock_key_nowait = lock_key + " NOWAIT";
  // The key's present object and the new content's, locked in id order.
  lock_objects = "SELECT id, hash, refcount, created, size FROM " + s +
                 ".objects WHERE id = $1 OR hash = $2 ORDER BY id FOR UPDATE";
  lock_objects_nowait = lock_objects + " NOWAIT";
  // The same with the key's object read by the server, in a statement of
  // its own after the key's locking read (whose lock keeps it unchanged).
  lock_objects_of_key = "SELECT id, hash, refcount, created, size FROM " + s +
                        ".objects WHERE id = (SELECT object_id FROM " + s +
                        ".keys" + key_match +
                        ") OR hash = $3 ORDER BY id FOR UPDATE";
  // The hash is unique, so at most one row comes back and no ORDER BY is needed. The column order
  // must stay that of the other object reads, since RowAt serves them all.
  lock_object_by_hash = "SELECT id, hash, refcount, created, size FROM " + s +
                        ".objects WHERE hash = $1 FOR UPDATE";
  lock_object_by_hash_nowait = lock_object_by_hash + " NOWAIT";
  // The count starts at 1 for the key that set_key points here in the same transaction. A conflict
  // on either id or hash affects 0 rows, so StagePut looks the hash up to learn which it was.
  insert_object = "INSERT INTO " + s +
                  ".objects (id, hash, value, refcount, created, accessed, "
                  "size) VALUES ($1, $2, $3, 1, $4, $4, $5) ON CONFLICT DO "
                  "NOTHING";
  // A new object whose insert fails on a content (or id) stored already.
  insert_new_object = "INSERT INTO " + s +
                      ".objects (id, hash, value, refcount, created, "
                      "accessed, size) VALUES ($1, $2, $3, 1, $4, $4, $5)";
  add_reference =
      "UPDATE " + s + ".objects SET refcount = refcount + 1 WHERE id = $1";
  renew_and_add_reference = "UPDATE " + s +
                            ".objects SET refcount = refcount + 1, created = "
                            "$2, accessed = $2 WHERE id = $1";
  renew_object =
      "UPDATE " + s + ".objects SET created = $2, accessed = $2 WHERE id = $1";
  set_key = "UPDATE " + s + ".keys SET object_id = $3" + key_match;
  // Unguarded: a drop below 0 breaks the table's CHECK and fails the statement. release_reference
  // instead matches no row at 0.
  drop_reference =
      "UPDATE " + s + ".objects SET refcount = refcount - 1 WHERE id = $1";
  // Does not test the count itself; Retarget sends it only when the locked row showed a single
  // reference.
  delete_object = "DELETE FROM " + s + ".objects WHERE id = $1";
  // The lock time-out of the rest of the transaction, in milliseconds.
  set_local_lock_timeout = "SELECT set_config('lock_timeout', $1::text, true)";
  add_counts = "UPDATE " + s +
               ".counters SET keys = keys + $2, objects = objects + $3, "
               "bytes = bytes + $4 WHERE stripe = $1";
  // A placeholder's object_id is NULL and joins nothing, so such a key reads as absent.
  read_value = "SELECT o.id, o.value, o.created, o.accessed FROM " + s +
               ".keys k JOIN " + s +
               ".objects o ON o.id = k.object_id WHERE k.key_head = $1 AND "
               "k.key_tail_digest = $2";
  read_object_id = "SELECT object_id FROM " + s + ".keys" + key_match +
                   " AND object_id IS NOT NULL";
  // Moved only from the time it was read at: of two readers racing to
  // record an access, one writes.
  touch_object = "UPDATE " + s +
                 ".objects SET accessed = $2 WHERE id = $1 AND accessed = $3";
  delete_key = "DELETE FROM " + s + ".keys" + key_match;
  release_reference = "UPDATE " + s +
                      ".objects SET refcount = refcount - 1 WHERE id = $1 AND "
                      "refcount > 0 RETURNING refcount, size";
  // sum() over bigint yields numeric, hence the casts, and NULL over no rows, hence coalesce.
  read_totals =
      "SELECT coalesce(sum(keys), 0)::bigint, "
      "coalesce(sum(objects), 0)::bigint, "
      "coalesce(sum(bytes), 0)::bigint FROM " +
      s + ".counters";
}

// Reads the record, creates the store if it is missing and allowed, then reads again, so creator
// and loser of a race both return what the database holds.
rocksdb::Status OpenSchema(Connection* conn, const StoreSql& sql,
                           bool create_if_missing, StoreRecord* out) {
  bool exists = false;
  rocksdb::Status status = ReadRecord(conn, sql, &exists, out);
  if (status.ok() && !exists) {
    if (!create_if_missing) {
      return rocksdb::Status::InvalidArgument(
          StoreMessage(sql.store, msg::kStoreMissing));
    }
    bool lost_race = false;
    status = CreateSchema(conn, sql, &lost_race);
    // A creator that lost the race opens the winner's store.
    if (status.ok() || lost_race) {
      // Replaces the loser's failed status. PostgreSQL refuses the loser only after the winner has
      // committed, so the record is there to read.
      status = ReadRecord(conn, sql, &exists, out);
    }
  }
  if (!status.ok()) return status;
  if (out->schema_version < 1) {
    return rocksdb::Status::Corruption(
        StoreMessage(sql.store, msg::kStoreSchemaDamaged));
  }
  // Versions from 1 up to kSchemaVersion open as they are; only a newer layout is refused.
  if (out->schema_version > kSchemaVersion) {
    std::string text = StoreMessage(sql.store, msg::kStoreSchemaVersion);
    text.append(std::to_string(out->schema_version));
    text.append(msg::kReadsVersion);
    text.append(std::to_string(kSchemaVersion));
    text.append(msg::kAndOlder);
    return rocksdb::Status::NotSupported(text);
  }
  return rocksdb::Status::OK();
}

rocksdb::Status WriteRecordedSettings(Connection* conn, const StoreSql& sql,
                                      std::string_view settings) {
  const std::string update =
      "UPDATE " + sql.schema + ".store_record SET settings = $1";
  return conn->Exec(update.c_str(), {Param::Bytes(settings)});
}

// Each thread has its own engine, so no lock is needed. A forked child inherits a copy of the
// engine and would repeat its parent's ids, so a changed pid seeds it anew; the initial 0 matches
// no process and forces the first seeding.
uint64_t RandomDraw() {
  struct Generator {
    pid_t pid = 0;
    std::mt19937_64 engine;
  };
  thread_local Generator generator;
  if (generator.pid != getpid()) {
    std::random_device device("default");
    // Two 32-bit draws fill the seed: 1 and 2 would give 0x100000002. The cast must come before
    // the shift, which would otherwise overflow 32 bits.
    generator.engine.seed((static_cast<uint64_t>(device()) << 32) ^ device());
    generator.pid = getpid();
  }
  return generator.engine();
}

// Only queues the update, which Put sends with its COMMIT. One stripe may go below zero, when an
// object is added on one and removed on another; only the sum over all stripes has meaning.
void AddCounts(const StoreSql& sql, const CountsDelta& delta,
               std::vector<Statement>* tail) {
  // A put that swaps a 100-byte object for another of 100 bytes and reclaims the old one nets to
  // zero, and touches no stripe.
  if (delta.keys == 0 && delta.objects == 0 && delta.bytes == 0) return;
  tail->push_back({sql.add_counts.c_str(),
                   {Param::Int64(DrawStripe()), Param::Int64(delta.keys),
                    Param::Int64(delta.objects), Param::Int64(delta.bytes)}});
}

rocksdb::Status ReadTotals(Connection* conn, const StoreSql& sql,
                           StoreTotals* out) {
  Result result;
  rocksdb::Status status = conn->Exec(sql.read_totals.c_str(), {}, &result);
  if (!status.ok()) return status;
  // An aggregate without GROUP BY returns exactly one row, even over an empty table.
  if (result.rows() != 1) {
    return rocksdb::Status::Corruption(msg::kUnexpectedResult);
  }
  out->keys = result.Int64(0, 0);
  out->objects = result.Int64(0, 1);
  out->bytes = result.Int64(0, 2);
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
