// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's lifecycle: the open (the schema, the recorded
// settings), the process rule, the close, and the calls that have nothing
// to do on a server-held store.

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "backend_factory.h"
#include "messages.h"
#include "postgres/pg_backend.h"
#include "postgres/pg_messages.h"
#include "settings_rule.h"
#include "store_access.h"
#include "store_settings.h"

namespace vellamor {
namespace internal {
namespace {

// Whether the store holds any object, into `*any`.
Status HoldsObjects(pg::Connection* conn, const pg::StoreSql& sql, bool* any) {
  pg::Result result;
  const std::string select =
      "SELECT EXISTS (SELECT 1 FROM " + sql.schema + ".objects)";
  Status s = conn->Exec(select.c_str(), {}, &result);
  if (!s.ok()) return s;
  *any = result.Bool(0, 0);
  return Status::OK();
}

// The recorded settings and `*options` brought together by the rule of
// settings_rule.h: the embedded store's record bytes, in the store record's
// settings column.
Status ReconcileSettings(pg::Connection* conn, const pg::StoreSql& sql,
                         const pg::StoreRecord& record, bool may_write,
                         Options* options, StoreSettings* settings) {
  SettingsRecordAccess access;
  access.holds_objects = [&](bool* any) {
    return HoldsObjects(conn, sql, any);
  };
  access.write = [&](const std::string& bytes) {
    return pg::WriteRecordedSettings(conn, sql, bytes);
  };
  const bool present = record.settings.has_value();
  return ReconcileRecordedSettings(present,
                                   present ? &*record.settings : nullptr,
                                   may_write, access, options, settings);
}

}  // namespace

Status OpenPgStore(const std::string& uri, std::unique_ptr<Store>* out,
                   const Options& options) {
  Status s = CheckOpenRequest(uri, out, options);
  if (!s.ok()) return s;
  pg::StoreUri parsed;
  s = pg::ParseStoreUri(uri, &parsed);
  if (!s.ok()) return s;
  if (options.connection_pool_size == 0) {
    return Status::InvalidArgument(pg::msg::kPoolSizeZero);
  }
  auto store = std::make_unique<Store>(options);
  Options& store_options = StoreAccess::mutable_options(*store);
  auto backend = std::make_unique<PgBackend>(store_options);
  s = backend->Open(parsed, &store_options);
  if (!s.ok()) return s;
  StoreAccess::set_backend(*store, std::move(backend));
  *out = std::move(store);
  return Status::OK();
}

Status PgBackend::Open(const pg::StoreUri& uri, Options* options) {
  // A read-only store writes nothing, access times included.
  if (options->read_only) options->track_access_time = false;
  pg::SessionSettings session;
  session.lock_timeout_ms =
      options->lock_timeout_ms > 0
          ? static_cast<uint64_t>(options->lock_timeout_ms)
          : 0;
  session.connect_timeout_seconds = options->connect_timeout_seconds;
  session.read_only = options->read_only;
  auto pool = std::make_unique<pg::ConnectionPool>(
      uri.conninfo, uri.redacted, options->connection_pool_size, session);
  pg::StoreSql sql(uri.store);

  pg::Lease lease;
  Status s = pool->Acquire(&lease);
  if (!s.ok()) return s;
  pg::StoreRecord record;
  // A read-only session cannot create anything: the store must exist.
  s = pg::OpenSchema(lease.get(), sql,
                     options->create_if_missing && !options->read_only,
                     &record);
  if (!s.ok()) return s;
  StoreSettings settings;
  s = ReconcileSettings(lease.get(), sql, record,
                        /*may_write=*/!options->read_only, options, &settings);
  if (!s.ok()) return s;
  if (options->read_only) options->track_access_time = false;
  pg::StoreTotals totals;
  if (pg::ReadTotals(lease.get(), sql, &totals).ok() && totals.bytes > 0) {
    last_total_bytes_.store(static_cast<uint64_t>(totals.bytes),
                            std::memory_order_relaxed);
  }
  lease = pg::Lease();

  pool_ = std::move(pool);
  sql_.emplace(std::move(sql));
  redacted_ = uri.redacted;
  read_only_ = options->read_only;
  settings_ = settings;
  opened_by_ = getpid();
  return Status::OK();
}

bool PgBackend::is_open() const {
  return pool_ != nullptr && opened_by_ == getpid();
}

Status PgBackend::ClosedStatus() const {
  if (pool_ == nullptr) return Status::InvalidArgument(msg::kDbClosed);
  std::string message(msg::kOpenedByProcess);
  message += std::to_string(opened_by_);
  message += msg::kUsedInProcess;
  message += std::to_string(getpid());
  message += msg::kForkedChildMustOpen;
  return Status::InvalidArgument(message);
}

void PgBackend::Close() {
  if (pool_ == nullptr) return;
  if (opened_by_ != getpid()) {
    // The connections are the parent's: closing them here would end the
    // parent's sessions. They are left, unused, to the child's exit.
    static_cast<void>(pool_.release());
    return;
  }
  // The byte total a closed store answers with: the last value, read once
  // more now (a server that cannot be asked leaves the one read before).
  {
    pg::Lease lease;
    pg::StoreTotals totals;
    if (pool_->Acquire(&lease).ok() &&
        pg::ReadTotals(lease.get(), *sql_, &totals).ok()) {
      last_total_bytes_.store(
          totals.bytes > 0 ? static_cast<uint64_t>(totals.bytes) : 0,
          std::memory_order_relaxed);
    }
  }
  pool_.reset();
}

Status PgBackend::GetSettings(StoreSettings* out_settings) const {
  *out_settings = settings_;
  return Status::OK();
}

Status PgBackend::Backup(const std::string& /*dest_dir*/) {
  return Status::NotSupported(pg::msg::kBackupNotSupported);
}

}  // namespace internal
}  // namespace vellamor
