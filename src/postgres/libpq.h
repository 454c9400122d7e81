// Copyright 2026 The Vellamor Authors.
//
// libpq, loaded when the first PostgreSQL store is opened rather than linked.
//
// The engine library, the command line's module and the wheel need nothing
// from the system for embedded stores; a PostgreSQL store needs the system's
// libpq (libpq.so.5, version 14 or newer for its pipeline mode), which is
// loaded then, privately (RTLD_LOCAL), with the OpenSSL it links. The
// engine's own static libcrypto never meets that OpenSSL: the library's
// symbols stay out of any program's export table (the engine's link option
// --exclude-libs), and nothing in a link names libssl.
//
// Every libpq call of the backend goes through Libpq(), a table of the
// library's functions under their own names.

#ifndef VELLAMOR_SRC_POSTGRES_LIBPQ_H_
#define VELLAMOR_SRC_POSTGRES_LIBPQ_H_

#include <libpq-fe.h>

#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

#define VELLAMOR_LIBPQ_FUNCTIONS(X) \
  X(PQbackendPID)                   \
  X(PQclear)                        \
  X(PQcmdTuples)                    \
  X(PQconnectdbParams)              \
  X(PQconninfoFree)                 \
  X(PQconninfoParse)                \
  X(PQenterPipelineMode)            \
  X(PQerrorMessage)                 \
  X(PQexec)                         \
  X(PQexecParams)                   \
  X(PQexecPrepared)                 \
  X(PQexitPipelineMode)             \
  X(PQfinish)                       \
  X(PQfreemem)                      \
  X(PQgetResult)                    \
  X(PQgetisnull)                    \
  X(PQgetlength)                    \
  X(PQgetvalue)                     \
  X(PQntuples)                      \
  X(PQpipelineSync)                 \
  X(PQprepare)                      \
  X(PQresultErrorField)             \
  X(PQresultStatus)                 \
  X(PQsendQueryParams)              \
  X(PQsendQueryPrepared)            \
  X(PQsetNoticeProcessor)           \
  X(PQsocket)                       \
  X(PQstatus)                       \
  X(PQtransactionStatus)

struct LibpqApi {
#define VELLAMOR_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  VELLAMOR_LIBPQ_FUNCTIONS(VELLAMOR_LIBPQ_MEMBER)
#undef VELLAMOR_LIBPQ_MEMBER
};

// Loads libpq once per process (later calls return the first outcome).
// Returns OK, or IOError "PostgreSQL stores need libpq ...: <the loader's
// reason>" when the library or one of its functions is missing. Thread
// safe.
rocksdb::Status LoadLibpq();

// The functions; only after LoadLibpq returned OK.
const LibpqApi& Libpq();

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_LIBPQ_H_
