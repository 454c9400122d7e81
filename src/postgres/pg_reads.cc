// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend's readers: get, get-many and the object id.

#include <string>
#include <string_view>
#include <vector>

#include "blocking_hook.h"
#include "names.h"
#include "postgres/pg_backend.h"
#include "postgres/pg_messages.h"
#include "postgres/statements.h"
#include "reporting.h"

namespace vellamor {
namespace internal {

Status PgBackend::Get(std::string_view key, std::string* value_bytes_out,
                      BlockingHook* hook, TracedOp* op) const {
  // Every read waits on the server.
  if (hook != nullptr) hook->BeforeBlocking();
  pg::ReadOutcome outcome;
  const Status s = WithConnection([&](pg::Connection* conn) {
    return pg::Get(conn, *sql_, options_, key, NowMicros(), value_bytes_out,
                   &outcome);
  });
  if (outcome.expired) op->metrics().Counter(metric::kGetExpiredTotal, 1);
  if (s.ok()) {
    op->metrics().Histogram(metric::kGetValueBytes,
                            static_cast<int64_t>(value_bytes_out->size()));
  }
  return op->Finish(s);
}

Status PgBackend::GetMany(const std::vector<std::string_view>& /*keys*/,
                          std::vector<std::string>* /*values_out*/,
                          std::vector<Status>* /*statuses_out*/,
                          BlockingHook* /*hook*/, TracedOp* op) const {
  return op->Finish(Status::NotSupported(pg::msg::kNotYet));
}

Status PgBackend::GetObjectId(std::string_view /*key*/,
                              std::string* /*out_object_id*/,
                              BlockingHook* /*hook*/) const {
  return Status::NotSupported(pg::msg::kNotYet);
}

}  // namespace internal
}  // namespace vellamor
