// Copyright 2026 The Vellamor Authors.
//
// How an open treats the write-ahead logs it finds, decided before the
// database is opened. The database's own default replays a log up to its
// first fault and silently drops the rest, so a log damaged in its middle
// would lose acknowledged writes without a word; its stricter modes refuse
// the torn last record that every crash leaves. So each log is first read
// here (only read: nothing is written, renamed or deleted), and a damaged
// one refuses the open unless salvage was asked for.

#ifndef VELLAMOR_SRC_LOG_RECOVERY_H_
#define VELLAMOR_SRC_LOG_RECOVERY_H_

#include <string>

#include "rocksdb/file_system.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "vellamor/log_salvage.h"

namespace vellamor {
namespace internal {

// Reads every write-ahead log file of the database directory `path` through
// `fs`. Sound logs, and logs whose only fault is a torn last record, leave
// `*db_options` and `*salvage` as they are.
// Returns:
//   OK when no log is damaged, and when some are and `salvage` is set: then
//     `db_options->wal_recovery_mode` skips what cannot be read, and
//     `*salvage` says what that costs.
//   Corruption "the write-ahead log <file> is damaged at offset <n>
//     (<reason>), before its end; ..." for the first damaged file, without
//     `salvage`.
//   The failure to read a log file. A directory that cannot be listed (one
//   that does not exist yet among them) holds no log: the open reports it.
rocksdb::Status ChooseLogRecovery(rocksdb::FileSystem* fs,
                                  const std::string& path, bool salvage,
                                  rocksdb::DBOptions* db_options,
                                  LogSalvage* out);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_LOG_RECOVERY_H_
