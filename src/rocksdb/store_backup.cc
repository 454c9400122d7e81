// Copyright 2026 The Vellamor Authors.
//
// Backup: a consistent copy of an open store, by a RocksDB checkpoint.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "messages.h"
#include "process_guard.h"
#include "rocksdb/utilities/checkpoint.h"
#include "rocksdb_backend.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

std::string DestinationText(const std::string& dest_dir,
                            std::string_view ending) {
  return std::string(internal::msg::kBackupDestination) + dest_dir +
         std::string(ending);
}

// Makes room for the checkpoint, which creates `dest_dir` itself: refuses a
// destination that holds anything, and removes an empty directory.
Status ClearDestination(const std::string& dest_dir) {
  struct stat info;
  if (lstat(dest_dir.c_str(), &info) != 0) {
    return Status::OK();  // Missing (or unreachable: the checkpoint says).
  }
  if (!S_ISDIR(info.st_mode)) {
    return Status::InvalidArgument(
        DestinationText(dest_dir, internal::msg::kIsNotADirectory));
  }
  std::error_code unreadable;
  if (!std::filesystem::is_empty(dest_dir, unreadable) || unreadable) {
    return Status::InvalidArgument(
        DestinationText(dest_dir, internal::msg::kIsNotEmpty));
  }
  if (rmdir(dest_dir.c_str()) != 0) {
    return Status::IOError(
        DestinationText(dest_dir, internal::msg::kCouldNotBeRemoved) +
        std::strerror(errno));
  }
  return Status::OK();
}

}  // namespace

namespace internal {

Status RocksDbBackend::Backup(const std::string& dest_dir) {
  Status s = ClearDestination(dest_dir);
  if (!s.ok()) return s;
  rocksdb::Checkpoint* raw_checkpoint = nullptr;
  s = rocksdb::Checkpoint::Create(state_.db.get(), &raw_checkpoint);
  if (!s.ok()) return s;
  const std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw_checkpoint);
  // Flushes the memtables first (a log size threshold of 0), so that the
  // copy's log is short; the log of the writes committed meanwhile is copied
  // up to one point, and opening the copy replays it.
  return checkpoint->CreateCheckpoint(dest_dir, /*log_size_for_flush=*/0);
}

}  // namespace internal
}  // namespace vellamor
