// Copyright 2026 The Vellamor Authors.
//
// What keeps a store's directory bounded across opens: the database's info
// logs and the temporary files that an interrupted open leaves.

#ifndef VELLAMOR_SRC_STORE_FILES_H_
#define VELLAMOR_SRC_STORE_FILES_H_

#include <string>

#include "rocksdb/env.h"
#include "rocksdb/options.h"

namespace vellamor {
namespace internal {

// Info logs a store keeps, the current one included.
inline constexpr size_t kKeptInfoLogs = 4;
// Size past which the database starts a new info log.
inline constexpr size_t kMaxInfoLogBytes = size_t{1} << 20;

// Sets the limits above on `db_options`: every open starts a new info log
// and keeps the previous ones as LOG.old.*, of which the oldest go.
void LimitInfoLogs(rocksdb::DBOptions* db_options);

// Removes the files ending in ".dbtmp" from the database directory `path`:
// the options file and the CURRENT pointer are written under such a name and
// then renamed into place, so a process killed in between leaves one behind,
// which nothing would ever remove. Called only by a read-write open once it
// holds the database's lock and has written its own, so that no open in
// progress can lose its file. Failures are ignored: a file left over is
// harmless.
void RemoveLeftoverTempFiles(rocksdb::Env* env, const std::string& path);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_FILES_H_
