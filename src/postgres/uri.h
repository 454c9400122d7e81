// Copyright 2026 The Vellamor Authors.
//
// PostgreSQL connection URIs as store locations.
//
// A store in PostgreSQL is named by a libpq connection URI plus the store's
// name within the database, given as the query parameter `store`:
//
//   postgresql://app@db.example:5432/cache?store=thumbnails&sslmode=require
//
// The parameter is taken out before libpq sees the URI (libpq refuses
// parameters it does not know); without it the store is named "vellamor".
// The name becomes the schema that holds the store's tables, so it must be
// an identifier that needs no quoting: 1 to 63 characters of a-z, 0-9 and _,
// not starting with a digit and not with "pg_" (the server's own prefix).
// Everything else of the URI is libpq's: its parameters, its environment
// variables and its password file all apply. A URI may name several servers
// (`host=a,b` and a port for each, or one for all): libpq connects to the
// first that answers and suits `target_session_attrs` (`read-write` for the
// primary of a pair, `prefer-standby` or `any` for a reader), and so does
// every new connection after a lost one: a failover reaches the new primary.

#ifndef VELLAMOR_SRC_POSTGRES_URI_H_
#define VELLAMOR_SRC_POSTGRES_URI_H_

#include <string>
#include <string_view>

#include "rocksdb/status.h"

namespace vellamor {
namespace internal {
namespace pg {

inline constexpr std::string_view kDefaultStoreName = "vellamor";

// True when `location` starts with "postgresql://" or "postgres://".
bool IsPostgresUri(std::string_view location);

// True when `name` is a valid store name (see above).
bool IsValidStoreName(std::string_view name);

struct StoreUri {
  // What libpq connects with: the URI without the store parameter.
  std::string conninfo;
  // The store's name (its schema).
  std::string store;
  // The URI for messages, logs and repr: user, hosts, ports, database and
  // target_session_attrs only, never a password or any other option of the
  // connection.
  std::string redacted;
};

// Splits a store URI. Errors (InvalidArgument): not a PostgreSQL URI; a URI
// libpq cannot parse ("invalid PostgreSQL connection URI", which never
// quotes the URI, since it may hold a password); the store parameter given
// twice; an invalid store name.
rocksdb::Status ParseStoreUri(std::string_view uri, StoreUri* out);

}  // namespace pg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_POSTGRES_URI_H_
