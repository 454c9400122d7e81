// Copyright 2026 The Vellamor Authors.

#include "postgres/uri.h"

#include <memory>
#include <optional>
#include <vector>

#include "postgres/libpq.h"
#include "postgres/pg_messages.h"

namespace vellamor {
namespace internal {
namespace pg {
namespace {

constexpr std::string_view kStoreParameter = "store";
constexpr size_t kMaxStoreNameBytes = 63;
// How much of a refused name a message repeats.
constexpr size_t kShownNameBytes = 80;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

// Percent-encodes all but the unreserved characters and those of `keep`.
std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    }
  }
  return encoded;
}

// True when every character of `text` is one of `allowed` or alphanumeric.
bool PlainIn(std::string_view text, std::string_view allowed) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The items of a libpq comma-separated list ("h1,h2"); none for "".
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> items;
  if (list.empty()) return items;
  while (true) {
    const size_t comma = list.find(',');
    items.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

struct FreeOptions {
  void operator()(PQconninfoOption* options) const {
    Libpq().PQconninfoFree(options);
  }
};

// The URI of `options` with only what names the server and the database:
// user, hosts, ports, database, and which server of a list is meant
// (target_session_attrs: a writer's primary or a reader's standby).
std::string Redact(const PQconninfoOption* options, std::string_view store) {
  std::string user, host, hostaddr, port, dbname, session_attrs;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    if (keyword == "user") user = o->val;
    if (keyword == "host") host = o->val;
    if (keyword == "hostaddr") hostaddr = o->val;
    if (keyword == "port") port = o->val;
    if (keyword == "dbname") dbname = o->val;
    if (keyword == "target_session_attrs") session_attrs = o->val;
  }
  std::string uri = "postgresql://";
  std::vector<std::string> query;
  if (!user.empty()) uri += PercentEncode(user, "") + "@";
  // Names and addresses go in the authority, each with its port when
  // there is one port per host; socket directories, anything else unusual
  // and a port list of another length go in the query.
  const std::vector<std::string_view> hosts = SplitList(host);
  const std::vector<std::string_view> ports = SplitList(port);
  const bool plain_hosts = PlainIn(host, ".-,");
  const bool paired = plain_hosts && PlainIn(port, ",") &&
                      (port.empty() || ports.size() == hosts.size());
  if (plain_hosts) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) uri += ",";
      uri += hosts[i];
      if (paired && !port.empty() && !ports[i].empty()) {
        uri += ":";
        uri += ports[i];
      }
    }
  } else {
    query.push_back("host=" + PercentEncode(host, "/,"));
  }
  if (!port.empty() && !paired) {
    query.push_back("port=" + PercentEncode(port, ","));
  }
  if (!hostaddr.empty())
    query.push_back("hostaddr=" + PercentEncode(hostaddr, ":"));
  uri += "/" + PercentEncode(dbname, "");
  if (!session_attrs.empty()) {
    query.push_back("target_session_attrs=" + PercentEncode(session_attrs, ""));
  }
  query.push_back(std::string(kStoreParameter) + "=" + std::string(store));
  for (size_t i = 0; i < query.size(); ++i) {
    uri += (i == 0 ? "?" : "&") + query[i];
  }
  return uri;
}

// True when a host, address, port or database name holds an '@': libpq
// takes the first '@' for the end of the user and password, so a password
// with an '@' or a '/' that is not percent-encoded leaves its rest (and the
// '@' that ended it) in those, which the redacted form would show. No host
// name, address or port holds an '@'; a database name that does is refused
// too, being far more likely such a password.
bool HasStrayAtSign(const PQconninfoOption* options) {
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view keyword = o->keyword;
    if ((keyword == "host" || keyword == "hostaddr" || keyword == "port" ||
         keyword == "dbname") &&
        std::string_view(o->val).find('@') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsPostgresUri(std::string_view location) {
  return location.substr(0, 13) == "postgresql://" ||
         location.substr(0, 11) == "postgres://";
}

bool IsValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoreNameBytes) return false;
  if (name.substr(0, 3) == "pg_") return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

rocksdb::Status ParseStoreUri(std::string_view uri, StoreUri* out) {
  if (!IsPostgresUri(uri)) {
    return rocksdb::Status::InvalidArgument(msg::kNotPostgresUri);
  }
  if (uri.find('\0') != std::string_view::npos) {
    return rocksdb::Status::InvalidArgument(msg::kInvalidUri);
  }
  // The query starts at the first '?': a URI's user, password and host
  // cannot hold a bare one (they percent-encode it).
  std::string conninfo(uri);
  std::optional<std::string> store;
  const size_t question = uri.find('?');
  if (question != std::string_view::npos) {
    conninfo = std::string(uri.substr(0, question));
    std::string_view query = uri.substr(question + 1);
    std::string kept;
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::string_view name = pair.substr(0, pair.find('='));
      if (name == kStoreParameter) {
        if (store.has_value()) {
          return rocksdb::Status::InvalidArgument(msg::kStoreParameterTwice);
        }
        const std::string_view value = name.size() < pair.size()
                                           ? pair.substr(name.size() + 1)
                                           : std::string_view();
        store = PercentDecode(value);
        if (!store.has_value()) {
          return rocksdb::Status::InvalidArgument(msg::kInvalidUri);
        }
      } else if (!pair.empty()) {
        kept += kept.empty() ? "?" : "&";
        kept += pair;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    conninfo += kept;
  }
  const std::string name = store.value_or(std::string(kDefaultStoreName));
  if (!IsValidStoreName(name)) {
    std::string text(msg::kInvalidStoreNamePrefix);
    text.append(name.substr(0, kShownNameBytes));
    if (name.size() > kShownNameBytes) text.append("...");
    text.append(msg::kInvalidStoreNameRule);
    return rocksdb::Status::InvalidArgument(text);
  }
  if (rocksdb::Status loaded = LoadLibpq(); !loaded.ok()) return loaded;
  // libpq's own error text may quote a fragment of the URI, the password
  // included: it is dropped.
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> options(
      Libpq().PQconninfoParse(conninfo.c_str(), &error));
  Libpq().PQfreemem(error);
  if (options == nullptr) {
    return rocksdb::Status::InvalidArgument(msg::kInvalidUri);
  }
  if (HasStrayAtSign(options.get())) {
    return rocksdb::Status::InvalidArgument(msg::kStrayAtSign);
  }
  out->redacted = Redact(options.get(), name);
  out->conninfo = std::move(conninfo);
  out->store = name;
  return rocksdb::Status::OK();
}

}  // namespace pg
}  // namespace internal
}  // namespace vellamor
