// Copyright 2026 The Vellamor Authors.
//
// Recovery from the database's background errors, driven by the store's own
// calls.
//
// When a write of the database fails for a reason outside it (a full disk, a
// failing device), the database records a background error and refuses
// further writes until it is resumed. RocksDB would resume by itself from a
// thread of its own, polling; for a full disk only once a whole write buffer
// (64 MiB) is free, so on a small file system never. The store turns that off
// and resumes from the caller's thread instead: a write that fails while the
// database is stopped asks for one resume (which writes the memtables out and
// starts a new log) and, if that succeeds, is tried once more; Flush resumes
// before it syncs the log, since syncing a log whose writer failed only fails
// again.

#ifndef VELLAMOR_SRC_BACKGROUND_ERRORS_H_
#define VELLAMOR_SRC_BACKGROUND_ERRORS_H_

#include <memory>

#include "rocksdb/listener.h"
#include "rocksdb/options.h"
#include "rocksdb/utilities/transaction_db.h"

namespace vellamor {
namespace internal {

// Sets up `db_options` so that the database reports its background errors to
// the store and does not resume by itself.
void ResumeOnlyWhenAsked(rocksdb::DBOptions* db_options);

// True when the database has reported a background error that no resume has
// cleared since. Thread safe.
bool HasBackgroundError(rocksdb::DB* db);

// Resumes the database after a background error: OK when it needed none or
// the resume succeeded (then HasBackgroundError turns false), else the
// resume's failure (the error persists). One attempt, no waiting. Thread
// safe.
rocksdb::Status ResumeFromBackgroundError(rocksdb::DB* db);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_BACKGROUND_ERRORS_H_
