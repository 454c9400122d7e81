// Copyright 2026 The Vellamor Authors.

#include "clock_util.h"
#include "messages.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Draws for a new object id before giving up: a collision of random 64-bit
// ids is already rare past belief, so running out means a broken generator.
constexpr int kIdDraws = 8;

int64_t RandomObjectId() {
  int64_t id = 0;
  while (id == 0) id = static_cast<int64_t>(RandomDraw());
  return id;
}

struct ObjectRow {
  int64_t id = 0;
  int64_t refcount = 0;
  uint64_t created = 0;
  int64_t size = 0;
};

ObjectRow RowAt(const Result& result, int row) {
  ObjectRow out;
  out.id = result.Int64(row, 0);
  out.refcount = result.Int64(row, 2);
  out.created = static_cast<uint64_t>(result.Int64(row, 3));
  out.size = result.Int64(row, 4);
  return out;
}

// The statement that adds the key's reference to the existing object
// `target` (locked), first renewing it when it has expired: a put of its
// content is a fresh write. It decides nothing, so it goes with the COMMIT.
Statement Reference(const StoreSql& sql, const Options& options,
                    const ObjectRow& target, uint64_t now_us,
                    WriteOutcome* out) {
  out->dedup_hit = true;
  if (IsExpired(now_us, target.created, options.default_ttl_seconds)) {
    out->renewed = true;
    return {
        sql.renew_and_add_reference.c_str(),
        {Param::Int64(target.id), Param::Int64(static_cast<int64_t>(now_us))}};
  }
  return {sql.add_reference.c_str(), {Param::Int64(target.id)}};
}

// The statements that make the key (`head`, `digest`, locked) name
// `out->object_id`, and take its reference from the old object `old_row`
// (locked) when `had_old`: at 0 the old one goes, when garbage collection is
// on. None of them decides anything.
void Retarget(const StoreSql& sql, const Options& options, const Param& head,
              const Param& digest, bool had_old, const ObjectRow& old_row,
              WriteOutcome* out, std::vector<Statement>* tail,
              CountsDelta* delta) {
  tail->push_back(
      {sql.set_key.c_str(), {head, digest, Param::Int64(out->object_id)}});
  if (!had_old) return;
  if (old_row.refcount == 1 && options.enable_gc) {
    tail->push_back({sql.delete_object.c_str(), {Param::Int64(old_row.id)}});
    out->reclaimed = true;
    out->reclaimed_bytes = old_row.size;
    delta->objects -= 1;
    delta->bytes -= old_row.size;
  } else {
    tail->push_back({sql.drop_reference.c_str(), {Param::Int64(old_row.id)}});
  }
}

}  // namespace

rocksdb::Status StagePut(Connection* conn, const StoreSql& sql,
                         const Options& options, const KeyParts& parts,
                         std::string_view value, std::string_view hash,
                         uint64_t now_us, bool holds_locks, WriteOutcome* out,
                         std::vector<Statement>* tail, CountsDelta* delta) {
  *out = WriteOutcome();
  const Param head = Param::Bytes(parts.head);
  const Param digest = Param::Bytes(parts.tail_digest);
  const auto now = static_cast<int64_t>(now_us);

  // 1. The key's row: a new key is locked by inserting its placeholder,
  //    an existing one by the locking read, which also reads what it names
  //    (nothing, for the placeholder). Both in one round trip.
  //    With other locks held, nothing is waited for (see StagePut in
  //    statements.h).
  std::vector<Result> results;
  rocksdb::Status s = conn->ExecAll(
      {{sql.insert_key_placeholder.c_str(),
        {head, digest, Param::Bytes(parts.tail)}},
       {holds_locks ? sql.lock_key_nowait.c_str() : sql.lock_key.c_str(),
        {head, digest}}},
      &results);
  if (holds_locks && conn->last_sqlstate() == "55P03") {
    return rocksdb::Status::TryAgain(msg::kBatchLockHeld);
  }
  if (!s.ok()) return s;
  Result r = std::move(results[1]);
  // Deleted between the two statements: the next attempt inserts it.
  if (r.rows() != 1) return rocksdb::Status::TryAgain(msg::kKeyVanished);
  const bool had_old = !r.IsNull(0, 0);
  const int64_t old_id = r.Int64(0, 0);
  out->xid = static_cast<uint64_t>(r.Int64(0, 1));
  out->had_old = had_old;

  // 2. The objects that exist, in id order: the key's present one and the
  //    one holding this content.
  s = conn->Exec(
      holds_locks ? sql.lock_objects_nowait.c_str() : sql.lock_objects.c_str(),
      {had_old ? Param::Int64(old_id) : Param::NullInt64(), Param::Bytes(hash)},
      &r);
  if (holds_locks && conn->last_sqlstate() == "55P03") {
    return rocksdb::Status::TryAgain(msg::kBatchLockHeld);
  }
  if (!s.ok()) return s;
  bool have_old_row = false, have_target = false;
  ObjectRow old_row, target;
  for (int i = 0; i < r.rows(); ++i) {
    const ObjectRow row = RowAt(r, i);
    if (had_old && row.id == old_id) {
      old_row = row;
      have_old_row = true;
    }
    if (r.Bytes(i, 1) == hash) {
      target = row;
      have_target = true;
    }
  }
  if (had_old && (!have_old_row || old_row.refcount <= 0)) {
    return rocksdb::Status::Corruption(internal::msg::kRefcountUnderflow);
  }

  if (have_old_row && have_target && old_row.id == target.id) {
    // The key names this content already: nothing changes, unless the
    // object has expired, when the put renews it.
    out->noop_overwrite = true;
    out->dedup_hit = true;
    out->object_id = target.id;
    if (IsExpired(now_us, target.created, options.default_ttl_seconds)) {
      out->renewed = true;
      tail->push_back({sql.renew_object.c_str(),
                       {Param::Int64(target.id), Param::Int64(now)}});
    }
    return rocksdb::Status::OK();
  }

  // 3. The content: referenced when it exists, otherwise a new object
  //    (locked last), with a second look when a concurrent put stored the
  //    same content first.
  if (!had_old) delta->keys += 1;
  if (have_target) {
    tail->push_back(Reference(sql, options, target, now_us, out));
    out->object_id = target.id;
  } else {
    const auto size = static_cast<int64_t>(value.size());
    bool placed = false;
    for (int draw = 0; draw < kIdDraws && !placed; ++draw) {
      const int64_t id = RandomObjectId();
      s = conn->Exec(sql.insert_object.c_str(),
                     {Param::Int64(id), Param::Bytes(hash), Param::Bytes(value),
                      Param::Int64(now), Param::Int64(size)},
                     &r);
      if (!s.ok()) return s;
      if (r.affected() == 1) {
        out->object_id = id;
        delta->objects += 1;
        delta->bytes += size;
        placed = true;
        break;
      }
      // The content was stored meanwhile, under an id that may sort before
      // the objects whose locks this writer holds: waiting for it would
      // break the id order. With nothing held but the key the wait is
      // safe; otherwise a held content ends the attempt, and the next one
      // locks both in order.
      const bool nowait = had_old || holds_locks;
      s = conn->Exec(nowait ? sql.lock_object_by_hash_nowait.c_str()
                            : sql.lock_object_by_hash.c_str(),
                     {Param::Bytes(hash)}, &r);
      if (nowait && conn->last_sqlstate() == "55P03") {
        return rocksdb::Status::TryAgain(msg::kContentLockedOutOfOrder);
      }
      if (!s.ok()) return s;
      if (r.rows() == 1) {
        target = RowAt(r, 0);
        tail->push_back(Reference(sql, options, target, now_us, out));
        out->object_id = target.id;
        placed = true;
      }
      // Otherwise the id was taken: draw another.
    }
    if (!placed) return rocksdb::Status::IOError(msg::kObjectIdsExhausted);
  }

  // 4. The key names its new object, and the old one loses its reference.
  Retarget(sql, options, head, digest, had_old, old_row, out, tail, delta);
  return rocksdb::Status::OK();
}

rocksdb::Status Put(Connection* conn, const StoreSql& sql,
                    const Options& options, std::string_view key,
                    std::string_view value, std::string_view hash,
                    uint64_t now_us, WriteOutcome* out) {
  *out = WriteOutcome();
  KeyParts parts;
  if (!SplitKey(key, &parts)) {
    return rocksdb::Status::IOError(internal::msg::kDigestFailed);
  }
  const Param head = Param::Bytes(parts.head);
  const Param digest = Param::Bytes(parts.tail_digest);
  const auto now = static_cast<int64_t>(now_us);
  Transaction txn(conn);
  txn.Begin();

  // First round trip, with the BEGIN: the key locked (by its placeholder
  // when new, then by the locking read, which reads what it names), then
  // the objects that exist, in id order: the one the key names (read by
  // the server under the key's lock, so it is the one the locking read
  // returned) and the one holding this content.
  std::vector<Result> results;
  rocksdb::Status s = conn->ExecAll(
      {{sql.insert_key_placeholder.c_str(),
        {head, digest, Param::Bytes(parts.tail)}},
       {sql.lock_key.c_str(), {head, digest}},
       {sql.lock_objects_of_key.c_str(), {head, digest, Param::Bytes(hash)}}},
      &results);
  if (!s.ok()) return s;
  const Result& key_row = results[1];
  // Deleted between the two statements: the next attempt inserts it.
  if (key_row.rows() != 1) return rocksdb::Status::TryAgain(msg::kKeyVanished);
  const bool had_old = !key_row.IsNull(0, 0);
  const int64_t old_id = key_row.Int64(0, 0);
  out->xid = static_cast<uint64_t>(key_row.Int64(0, 1));
  out->had_old = had_old;
  const Result& objects = results[2];
  bool have_old_row = false, have_target = false;
  ObjectRow old_row, target;
  for (int i = 0; i < objects.rows(); ++i) {
    const ObjectRow row = RowAt(objects, i);
    if (had_old && row.id == old_id) {
      old_row = row;
      have_old_row = true;
    }
    if (objects.Bytes(i, 1) == hash) {
      target = row;
      have_target = true;
    }
  }
  if (had_old && (!have_old_row || old_row.refcount <= 0)) {
    return rocksdb::Status::Corruption(internal::msg::kRefcountUnderflow);
  }

  // Second round trip: the writes, the totals on a stripe drawn for this
  // transaction, and the COMMIT.
  std::vector<Statement> tail;
  CountsDelta delta;
  const auto size = static_cast<int64_t>(value.size());
  if (have_old_row && have_target && old_row.id == target.id) {
    // The key names this content already: nothing changes, unless the
    // object has expired, when the put renews it.
    out->noop_overwrite = true;
    out->dedup_hit = true;
    out->object_id = target.id;
    if (!IsExpired(now_us, target.created, options.default_ttl_seconds)) {
      // Nothing to write: the transaction rolls back, and the put is done.
      out->commit.outcome = CommitOutcome::kCommitted;
      return rocksdb::Status::OK();
    }
    out->renewed = true;
    tail.push_back({sql.renew_object.c_str(),
                    {Param::Int64(target.id), Param::Int64(now)}});
  } else {
    if (!had_old) delta.keys += 1;
    if (have_target) {
      tail.push_back(Reference(sql, options, target, now_us, out));
      out->object_id = target.id;
    } else {
      // A new object, locked last. Its insert fails when a concurrent
      // writer stored the same content since the look-up (or, past belief,
      // drew the same id): the pipeline stops there, the transaction rolls
      // back, and the next attempt finds that object in its look-up and
      // locks it in order.
      out->object_id = RandomObjectId();
      tail.push_back(
          {sql.insert_new_object.c_str(),
           {Param::Int64(out->object_id), Param::Bytes(hash),
            Param::Bytes(value), Param::Int64(now), Param::Int64(size)}});
      delta.objects += 1;
      delta.bytes += size;
    }
    Retarget(sql, options, head, digest, had_old, old_row, out, &tail, &delta);
  }
  AddCounts(sql, delta, &tail);
  out->commit = txn.Commit(out->xid, tail);
  if (out->commit.outcome == CommitOutcome::kRolledBack &&
      conn->last_sqlstate() == "23505") {
    return rocksdb::Status::TryAgain(msg::kContentStoredMeanwhile);
  }
  return out->commit.status;
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
