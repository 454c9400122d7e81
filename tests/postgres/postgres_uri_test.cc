// Copyright 2026 The Vellamor Authors.
//
// Store URIs: the store name taken out of the query, the URI libpq gets, the
// refusals, and the redacted form, which never holds a password.

#include <gtest/gtest.h>

#include <string>

#include "postgres/pg_messages.h"
#include "postgres/uri.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

// Every password of the table below: none may reach a message or a
// redacted URI.
// With the parts of two passwords that an unencoded '@' or '/' would put in
// the host or the database name.
constexpr const char* kPasswords[] = {"hunter2", "s3cr3t", "p@ss?w", "zz9",
                                      "x1@q7w",  "q7w",    "y2/k8v", "k8v"};

struct UriCase {
  const char* uri;
  const char* store;     // null: refused
  const char* conninfo;  // what libpq gets
  const char* redacted;  // or the refusal's message (a part of it)
};

const UriCase kCases[] = {
    {"postgresql://app@db.example/cache", "vellamor",
     "postgresql://app@db.example/cache",
     "postgresql://app@db.example/cache?store=vellamor"},
    {"postgres://app:hunter2@db.example:5433/cache?store=thumbs", "thumbs",
     "postgres://app:hunter2@db.example:5433/cache",
     "postgresql://app@db.example:5433/cache?store=thumbs"},
    // Percent-encoded password; other parameters stay for libpq.
    {"postgresql://app:p%40ss%3Fw@db/cache?sslmode=disable&store=a_1&"
     "connect_timeout=5",
     "a_1",
     "postgresql://app:p%40ss%3Fw@db/cache?sslmode=disable&"
     "connect_timeout=5",
     "postgresql://app@db/cache?store=a_1"},
    // A unix-socket directory as the host, encoded or as a parameter.
    {"postgresql://%2Fvar%2Frun%2Fpg/cache?store=s", "s",
     "postgresql://%2Fvar%2Frun%2Fpg/cache",
     "postgresql:///cache?host=/var/run/pg&store=s"},
    {"postgresql:///cache?host=/tmp/pg%20dir&port=5544&password=s3cr3t&"
     "store=s",
     "s", "postgresql:///cache?host=/tmp/pg%20dir&port=5544&password=s3cr3t",
     "postgresql:///cache?host=/tmp/pg%20dir&port=5544&store=s"},
    // Several hosts; the store name percent-encoded.
    {"postgresql://u:zz9@h1:5432,h2:5433/db?store=my%5Fstore", "my_store",
     "postgresql://u:zz9@h1:5432,h2:5433/db",
     "postgresql://u@h1:5432,h2:5433/db?store=my_store"},
    // One port for several hosts: libpq gives it to each.
    {"postgresql://h1,h2/db?port=6000&store=s", "s",
     "postgresql://h1,h2/db?port=6000",
     "postgresql://h1,h2/db?port=6000&store=s"},
    // A primary and its standby on sockets of their own: the lists reach
    // libpq as they are, and the redacted form keeps which server is meant.
    {"postgresql://postgres@/postgres?host=/tmp/pair/primary,/tmp/pair/"
     "standby&port=5432,5433&target_session_attrs=read-write&store=s&"
     "password=hunter2",
     "s",
     "postgresql://postgres@/postgres?host=/tmp/pair/primary,/tmp/pair/"
     "standby&port=5432,5433&target_session_attrs=read-write&"
     "password=hunter2",
     "postgresql://postgres@/postgres?host=/tmp/pair/primary,/tmp/pair/"
     "standby&port=5432,5433&target_session_attrs=read-write&store=s"},
    {"postgresql://%2Fs%20a,%2Fs%20b/db?store=r&port=1,2&"
     "target_session_attrs=prefer-standby&connect_timeout=3",
     "r",
     "postgresql://%2Fs%20a,%2Fs%20b/db?port=1,2&"
     "target_session_attrs=prefer-standby&connect_timeout=3",
     "postgresql:///db?host=/s%20a,/s%20b&port=1,2&"
     "target_session_attrs=prefer-standby&store=r"},
    {"postgresql://u:s3cr3t@h1:5432,h2:5433/db?target_session_attrs=any&"
     "store=s",
     "s", "postgresql://u:s3cr3t@h1:5432,h2:5433/db?target_session_attrs=any",
     "postgresql://u@h1:5432,h2:5433/db?target_session_attrs=any&store=s"},
    // The longest name, 63 characters.
    {"postgresql://h/db?store=abcdefghijklmnopqrstuvwxyz_abcdefghijklmnopqrstu"
     "vwxyz_012345678",
     "abcdefghijklmnopqrstuvwxyz_abcdefghijklmnopqrstuvwxyz_012345678", "", ""},
    {"postgresql://h/db?store=_x9", "_x9", "postgresql://h/db",
     "postgresql://h/db?store=_x9"},

    // Refusals.
    {"mysql://h/db", nullptr, nullptr, "not a PostgreSQL connection URI"},
    {"/var/lib/store", nullptr, nullptr, "not a PostgreSQL connection URI"},
    {"postgresql://h/db?store=a;drop", nullptr, nullptr,
     "invalid store name 'a;drop'"},
    {"postgresql://h/db?store=A%22b", nullptr, nullptr,
     "invalid store name 'A\"b'"},
    {"postgresql://h/db?store=", nullptr, nullptr, "invalid store name ''"},
    {"postgresql://h/db?store=Thumbs", nullptr, nullptr,
     "invalid store name 'Thumbs'"},
    {"postgresql://h/db?store=9lives", nullptr, nullptr,
     "invalid store name '9lives'"},
    {"postgresql://h/db?store=pg_catalog", nullptr, nullptr,
     "invalid store name 'pg_catalog'"},
    {"postgresql://h/db?store=a%00b", nullptr, nullptr, "invalid store name"},
    {"postgresql://h/db?store=abcdefghijklmnopqrstuvwxyz_abcdefghijklmnopqrst"
     "uvwxyz_0123456789",
     nullptr, nullptr, "invalid store name"},
    {"postgresql://h/db?store=a&store=b", nullptr, nullptr,
     "the store parameter is given more than once"},
    {"postgresql://h/db?store=a%zz", nullptr, nullptr,
     "invalid PostgreSQL connection URI"},
    // libpq's refusals, whose own text could quote the password.
    {"postgresql://u:hunter2@h/db?bogus=1&store=a", nullptr, nullptr,
     "invalid PostgreSQL connection URI"},
    {"postgresql://u:s3cr%zzet@h/db", nullptr, nullptr,
     "invalid PostgreSQL connection URI"},
    // A password whose '@' or '/' is not percent-encoded: libpq cuts the
    // URI at the wrong place and would take a part of the password for the
    // host or the database's name, which every message shows.
    {"postgresql://u:x1@q7w@db/cache?store=a", nullptr, nullptr,
     "percent-encode"},
    {"postgresql://u:y2/k8v@db/cache?store=a", nullptr, nullptr,
     "percent-encode"},
};

TEST(PostgresUriTest, SplitsRefusesAndRedacts) {
  for (const UriCase& c : kCases) {
    SCOPED_TRACE(c.uri);
    StoreUri parsed;
    const rocksdb::Status s = ParseStoreUri(c.uri, &parsed);
    for (const char* password : kPasswords) {
      EXPECT_EQ(s.ToString().find(password), std::string::npos);
      EXPECT_EQ(parsed.redacted.find(password), std::string::npos);
    }
    if (c.store == nullptr) {
      EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
      EXPECT_NE(s.ToString().find(c.redacted), std::string::npos)
          << s.ToString();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(parsed.store, c.store);
    if (*c.conninfo != '\0') {
      EXPECT_EQ(parsed.conninfo, c.conninfo);
    }
    if (*c.redacted != '\0') {
      EXPECT_EQ(parsed.redacted, c.redacted);
    }
    // The redacted form names the same store and parses again.
    StoreUri again;
    ASSERT_TRUE(ParseStoreUri(parsed.redacted, &again).ok()) << parsed.redacted;
    EXPECT_EQ(again.store, parsed.store);
    EXPECT_EQ(again.redacted, parsed.redacted);
  }
}

TEST(PostgresUriTest, RecognizesBothSchemes) {
  EXPECT_TRUE(IsPostgresUri("postgresql://h/db"));
  EXPECT_TRUE(IsPostgresUri("postgres://h/db"));
  EXPECT_TRUE(IsPostgresUri("postgresql://"));
  EXPECT_FALSE(IsPostgresUri("postgresql:/h/db"));
  EXPECT_FALSE(IsPostgresUri("PostgreSQL://h/db"));
  EXPECT_FALSE(IsPostgresUri("./postgres://h"));
  EXPECT_FALSE(IsPostgresUri(""));
}

}  // namespace
}  // namespace pg
}  // namespace internal
}  // namespace vellamor
