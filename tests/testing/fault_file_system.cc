// Copyright 2026 The Vellamor Authors.

#include "testing/fault_file_system.h"

#include <utility>

namespace vellamor {
namespace testing {
namespace {

using rocksdb::IODebugContext;
using rocksdb::IOOptions;
using rocksdb::IOStatus;
using rocksdb::Slice;

// A file being written whose appends and syncs ask the file system first.
class FaultWritableFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  // Takes ownership of `file` but only borrows `fs`, so the file system must outlive the files it
  // hands out. Calls not overridden here, such as Flush and Close, go straight to the wrapped file
  // and are neither counted nor failed.
  FaultWritableFile(std::unique_ptr<rocksdb::FSWritableFile> file,
                    FaultFileSystem* fs)
      : FSWritableFileOwnerWrapper(std::move(file)), fs_(fs) {}

  IOStatus Append(const Slice& data, const IOOptions& options,
                  IODebugContext* dbg) override {
    // Asked before the data is passed on, so a failed append leaves the wrapped file as it was,
    // without even a partial write.
    IOStatus s = fs_->Next(FaultFileSystem::kWrite);
    return s.ok() ? target()->Append(data, options, dbg) : s;
  }
  // Needs its own override, as do the positioned forms below: the base wrapper would forward the
  // call directly, and such appends would escape both the count and the fault.
  IOStatus Append(const Slice& data, const IOOptions& options,
                  const rocksdb::DataVerificationInfo& info,
                  IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kWrite);
    return s.ok() ? target()->Append(data, options, info, dbg) : s;
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset,
                            const IOOptions& options,
                            IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kWrite);
    return s.ok() ? target()->PositionedAppend(data, offset, options, dbg) : s;
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset,
                            const IOOptions& options,
                            const rocksdb::DataVerificationInfo& info,
                            IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kWrite);
    return s.ok() ? target()->PositionedAppend(data, offset, options, info, dbg)
                  : s;
  }
  IOStatus Sync(const IOOptions& options, IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kSync);
    return s.ok() ? target()->Sync(options, dbg) : s;
  }
  IOStatus Fsync(const IOOptions& options, IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kSync);
    return s.ok() ? target()->Fsync(options, dbg) : s;
  }
  IOStatus RangeSync(uint64_t offset, uint64_t nbytes, const IOOptions& options,
                     IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kSync);
    return s.ok() ? target()->RangeSync(offset, nbytes, options, dbg) : s;
  }

 private:
  FaultFileSystem* fs_;
};

// A directory whose syncs ask the file system first.
class FaultDirectory : public rocksdb::FSDirectoryWrapper {
 public:
  FaultDirectory(std::unique_ptr<rocksdb::FSDirectory> dir, FaultFileSystem* fs)
      : FSDirectoryWrapper(std::move(dir)), fs_(fs) {}

  IOStatus Fsync(const IOOptions& options, IODebugContext* dbg) override {
    IOStatus s = fs_->Next(FaultFileSystem::kSync);
    return s.ok() ? FSDirectoryWrapper::Fsync(options, dbg) : s;
  }
  IOStatus FsyncWithDirOptions(
      const IOOptions& options, IODebugContext* dbg,
      const rocksdb::DirFsyncOptions& dir_fsync_options) override {
    IOStatus s = fs_->Next(FaultFileSystem::kSync);
    return s.ok() ? FSDirectoryWrapper::FsyncWithDirOptions(options, dbg,
                                                            dir_fsync_options)
                  : s;
  }

 private:
  FaultFileSystem* fs_;
};

// Puts the fault layer around a file the target has just opened. The target's call is evaluated as
// the argument `s`, so by the time this body runs *result already holds the new file. On failure
// *result stays as the target left it.
IOStatus Wrap(IOStatus s, std::unique_ptr<rocksdb::FSWritableFile>* result,
              FaultFileSystem* fs) {
  if (s.ok())
    *result = std::make_unique<FaultWritableFile>(std::move(*result), fs);
  return s;
}

}  // namespace

FaultFileSystem::FaultFileSystem()
    : FileSystemWrapper(rocksdb::FileSystem::Default()) {}

void FaultFileSystem::FailNth(uint32_t kinds, uint64_t n) {
  // Disarms first: a Next call that starts during the reset finds no kind set and returns without
  // counting. `kinds_` is stored last so that a thread that sees the new mask also sees the
  // cleared count and the new `n`.
  kinds_ = 0;
  counted_ = 0;
  fired_ = false;
  fail_at_ = n;
  kinds_ = kinds;
}

// After FailNth(kWrite | kSync, 3) the mask is 3. An append and a sync get indexes 1 and 2, a
// rename passes uncounted (4 & 3 is 0), the next append gets 3 and fails, and the one after it
// gets 4 and passes.
IOStatus FaultFileSystem::Next(Kind kind) {
  // Tested before the mask, so appends refused for lack of space do not use up places in the armed
  // count.
  if (no_space_ && kind == kWrite) {
    return IOStatus::NoSpace("No space left on device");
  }
  if ((kinds_ & kind) == 0) return IOStatus::OK();
  // The atomic increment gives concurrent callers distinct indexes, so just one of them can match.
  // The first index is 1, which is why n = 0 counts without failing.
  const uint64_t index = ++counted_;
  if (index == fail_at_) {
    fired_ = true;
    return IOStatus::IOError("injected fault");
  }
  return IOStatus::OK();
}

IOStatus FaultFileSystem::NewWritableFile(
    const std::string& fname, const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result, IODebugContext* dbg) {
  // Asked before the target, so a refused creation leaves no new file behind and *result
  // untouched.
  IOStatus s = Next(kCreate);
  if (!s.ok()) return s;
  return Wrap(target()->NewWritableFile(fname, options, result, dbg), result,
              this);
}

IOStatus FaultFileSystem::ReopenWritableFile(
    const std::string& fname, const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result, IODebugContext* dbg) {
  IOStatus s = Next(kCreate);
  if (!s.ok()) return s;
  return Wrap(target()->ReopenWritableFile(fname, options, result, dbg), result,
              this);
}

IOStatus FaultFileSystem::ReuseWritableFile(
    const std::string& fname, const std::string& old_fname,
    const rocksdb::FileOptions& options,
    std::unique_ptr<rocksdb::FSWritableFile>* result, IODebugContext* dbg) {
  IOStatus s = Next(kCreate);
  if (!s.ok()) return s;
  return Wrap(
      target()->ReuseWritableFile(fname, old_fname, options, result, dbg),
      result, this);
}

IOStatus FaultFileSystem::NewDirectory(
    const std::string& name, const IOOptions& options,
    std::unique_ptr<rocksdb::FSDirectory>* result, IODebugContext* dbg) {
  // Next is not asked: opening a directory is neither counted nor failed, and the wrapper is there
  // for the syncs that follow.
  IOStatus s = target()->NewDirectory(name, options, result, dbg);
  if (s.ok())
    *result = std::make_unique<FaultDirectory>(std::move(*result), this);
  return s;
}

// The name `target_name` keeps the parameter from hiding the target() method called below.
IOStatus FaultFileSystem::RenameFile(const std::string& src,
                                     const std::string& target_name,
                                     const IOOptions& options,
                                     IODebugContext* dbg) {
  IOStatus s = Next(kCreate);
  if (!s.ok()) return s;
  return target()->RenameFile(src, target_name, options, dbg);
}

}  // namespace testing
}  // namespace vellamor
