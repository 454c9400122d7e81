// Copyright 2026 The Vellamor Authors.

#include "backend_factory.h"

#include <memory>
#include <string>

#include "messages.h"
#include "postgres/pg_backend.h"
#include "postgres/uri.h"
#include "rocksdb_backend.h"
#include "store_open.h"
#include "store_settings.h"

namespace vellamor {
namespace internal {

std::unique_ptr<Backend> NewClosedBackend(const Options& options) {
  return std::make_unique<RocksDbBackend>(options);
}

Status CheckOpenRequest(const std::string& location,
                        const std::unique_ptr<Store>* out,
                        const Options& options) {
  if (out == nullptr) return Status::InvalidArgument(msg::kOutNull);
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return Status::InvalidArgument(msg::kSemanticNotEnabled);
  }
  if (Status s = CheckKnownModes(options); !s.ok()) return s;
  // A file system would see the path cut at its first NUL and open or
  // create another directory than the one named.
  if (location.find('\0') != std::string::npos) {
    return Status::InvalidArgument(msg::kPathHasNul);
  }
  return Status::OK();
}

Status OpenBackendStore(const std::string& location,
                        std::unique_ptr<Store>* out, const Options& options) {
  // A connection URI (postgresql://..., postgres://...) names a store in a
  // PostgreSQL database; anything else is a directory path, an embedded
  // RocksDB database.
  if (pg::IsPostgresUri(location)) return OpenPgStore(location, out, options);
  return OpenRocksDbStore(location, out, options);
}

}  // namespace internal
}  // namespace vellamor
