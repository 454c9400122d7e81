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

// Serves single reads, batched reads and object id lookups, each by handing one statement function
// to WithConnection. The caller's hook, if there is one, is told first, since the wait for the
// server starts there. The lambdas may run more than once, so they write to variables declared
// outside them, and the reporting after WithConnection happens once per call. Get and GetMany end
// the traced operation through Finish on each path; GetObjectId has none and reports nothing.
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

Status PgBackend::GetMany(const std::vector<std::string_view>& keys,
                          std::vector<std::string>* values_out,
                          std::vector<Status>* statuses_out, BlockingHook* hook,
                          TracedOp* op) const {
  // No keys means no wait: the outputs are emptied, and neither the hook nor the server is
  // involved.
  if (keys.empty()) {
    values_out->clear();
    statuses_out->clear();
    return op->Finish(Status::OK());
  }
  if (hook != nullptr) hook->BeforeBlocking();
  // Filled locally and moved out at the end, so a failed call leaves the caller's vectors as they
  // were.
  std::vector<std::string> values;
  std::vector<Status> statuses;
  int64_t expired = 0;
  const Status s = WithConnection([&](pg::Connection* conn) {
    return pg::GetMany(conn, *sql_, options_, keys, NowMicros(), &values,
                       &statuses, &expired);
  });
  if (!s.ok()) return op->Finish(s);
  // Reported as the embedded store's GetMany reports; expired keys are
  // missing keys too.
  const Metrics& metrics = op->metrics();
  // Statuses OK (3 bytes), NotFound, OK (5 bytes) give found 2, missing 1 and value_bytes 8. A
  // status of another kind enters none of the three.
  int64_t found = 0, missing = 0, value_bytes = 0;
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i].ok()) {
      ++found;
      value_bytes += static_cast<int64_t>(values[i].size());
    } else if (statuses[i].IsNotFound()) {
      ++missing;
    }
  }
  if (found != 0) metrics.Counter(metric::kGetManyFoundTotal, found);
  if (missing != 0) metrics.Counter(metric::kGetManyMissingTotal, missing);
  if (expired != 0) metrics.Counter(metric::kGetManyExpiredTotal, expired);
  metrics.Histogram(metric::kGetManyValueBytes, value_bytes);
  *values_out = std::move(values);
  *statuses_out = std::move(statuses);
  return op->Finish(Status::OK());
}

Status PgBackend::GetObjectId(std::string_view key, std::string* out_object_id,
                              BlockingHook* hook) const {
  if (hook != nullptr) hook->BeforeBlocking();
  // Kept apart from the caller's string, which changes only on success.
  std::string id;
  const Status s = WithConnection([&](pg::Connection* conn) {
    return pg::GetObjectId(conn, *sql_, key, &id);
  });
  if (s.ok()) *out_object_id = std::move(id);
  return s;
}

}  // namespace internal
}  // namespace vellamor
