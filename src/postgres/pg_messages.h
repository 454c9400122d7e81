// Copyright 2026 The Vellamor Authors.
//
// The message of every status the PostgreSQL backend creates itself. None of
// them ever holds a connection string: a store is named in messages by its
// redacted URI (RedactedUri), which has no password.

#ifndef VELLAMOR_SRC_POSTGRES_PG_MESSAGES_H_
#define VELLAMOR_SRC_POSTGRES_PG_MESSAGES_H_

#include <string_view>

namespace vellamor {
namespace internal {
namespace pg {
namespace msg {

// Connection URIs and store names.
inline constexpr std::string_view kNotPostgresUri =
    "not a PostgreSQL connection URI (postgresql:// or postgres://)";
inline constexpr std::string_view kInvalidUri =
    "invalid PostgreSQL connection URI";
inline constexpr std::string_view kStrayAtSign =
    "invalid PostgreSQL connection URI: an '@' outside the user and password "
    "(percent-encode '@' as %40 and '/' as %2F in a user name or password)";
inline constexpr std::string_view kStoreParameterTwice =
    "the store parameter is given more than once";
// "invalid store name 'A\"b': a store name is 1 to 63 characters ...".
inline constexpr std::string_view kInvalidStoreNamePrefix =
    "invalid store name '";
inline constexpr std::string_view kInvalidStoreNameRule =
    "': a store name is 1 to 63 characters of a-z, 0-9 and _, starts with a "
    "letter or _, and does not start with pg_";

// The client library.
// "PostgreSQL stores need libpq (libpq.so.5, version 14 or newer): <why>".
inline constexpr std::string_view kLibpqMissing =
    "PostgreSQL stores need libpq (libpq.so.5, version 14 or newer): ";
inline constexpr std::string_view kLibpqLacks = "libpq has no function ";

// Connections and statements.
inline constexpr std::string_view kConnectFailed =
    "cannot connect to PostgreSQL at ";
inline constexpr std::string_view kConnectionLost =
    "connection to PostgreSQL lost";
inline constexpr std::string_view kOutOfMemory =
    "out of memory making a PostgreSQL statement";
// "postgres: <server message> (SQLSTATE 40P01)".
inline constexpr std::string_view kServerPrefix = "postgres: ";
inline constexpr std::string_view kSqlStatePrefix = " (SQLSTATE ";
inline constexpr std::string_view kSqlStateSuffix = ")";
inline constexpr std::string_view kUnexpectedResult =
    "unexpected result shape from PostgreSQL";
inline constexpr std::string_view kCommitOutcomeUnknown =
    "connection to PostgreSQL lost during COMMIT: the outcome of the "
    "transaction is unknown";
inline constexpr std::string_view kPoolSizeZero =
    "connection pool size must be at least 1";

// Calls that a server-held store answers otherwise.
inline constexpr std::string_view kBackupNotSupported =
    "Backup copies an embedded store's files; a PostgreSQL store is backed "
    "up with the server's own tools (pg_dump of its schema, or "
    "pg_basebackup), or copied to a directory with `vellamor copy`";

// Schemas.
// "store 'name' does not exist in the database (open with
// create_if_missing to create it)".
inline constexpr std::string_view kStorePrefix = "store '";
inline constexpr std::string_view kStoreMissing =
    "' does not exist in the database (open it with create_if_missing to "
    "create it)";
// "store 'name' has schema version 9; this version reads 1 and older".
inline constexpr std::string_view kStoreSchemaVersion = "' has schema version ";
inline constexpr std::string_view kReadsVersion = "; this version reads ";
inline constexpr std::string_view kAndOlder = " and older";
inline constexpr std::string_view kStoreSchemaDamaged =
    "' has a schema without its version record";

// Statements of the data path.
inline constexpr std::string_view kObjectIdsExhausted =
    "no free object id found";
inline constexpr std::string_view kContentLockedOutOfOrder =
    "the content was stored by a concurrent writer that holds it";
inline constexpr std::string_view kContentStoredMeanwhile =
    "the content was stored by a concurrent writer meanwhile";
inline constexpr std::string_view kBatchLockHeld =
    "a row the batch needs is locked by a concurrent writer";
inline constexpr std::string_view kKeyVanished =
    "the key was removed while it was being locked";

// Maintenance and the check's repairs.
inline constexpr std::string_view kKeysMovedDuringRemoval =
    "a key came to name the object while its keys were being locked";

}  // namespace msg
}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_PG_MESSAGES_H_
