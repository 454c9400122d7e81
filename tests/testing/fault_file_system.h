// Copyright 2026 The Vellamor Authors.
//
// A file system over the default one that fails chosen writes, syncs and file
// creations, as a full or failing disk does, for tests of how the store
// behaves when its files cannot be written.

#ifndef VELLAMOR_TESTS_TESTING_FAULT_FILE_SYSTEM_H_
#define VELLAMOR_TESTS_TESTING_FAULT_FILE_SYSTEM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rocksdb/file_system.h"

namespace vellamor {
namespace testing {

class FaultFileSystem : public rocksdb::FileSystemWrapper {
 public:
  // The kinds of operation that can be failed, combined as a bit set.
  enum Kind : uint32_t {
    kWrite = 1,   // appends to a file being written
    kSync = 2,    // syncs of files and directories
    kCreate = 4,  // creating, reopening or renaming a file
    kAnyKind = kWrite | kSync | kCreate,
  };

  FaultFileSystem();

  static const char* kClassName() { return "VellamorFaultFileSystem"; }
  const char* Name() const override { return kClassName(); }

  // While set, every append fails with IOError NoSpace "No space left on
  // device", as on a full disk (where creating a file, which takes no data
  // block, and syncing what was written still work).
  void SetNoSpace(bool no_space) { no_space_ = no_space; }

  // Counts the operations of the kinds in `kinds` from now on and fails the
  // `n`-th of them (1 for the next one) with IOError "injected fault", once;
  // n = 0 only counts.
  void FailNth(uint32_t kinds, uint64_t n);

  // Operations of the armed kinds seen since FailNth.
  uint64_t counted() const { return counted_; }
  // Whether the armed failure has happened.
  bool fired() const { return fired_; }

  // The status the next operation of `kind` gets: OK, or a fault.
  rocksdb::IOStatus Next(Kind kind);

  rocksdb::IOStatus NewWritableFile(
      const std::string& fname, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReopenWritableFile(
      const std::string& fname, const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReuseWritableFile(
      const std::string& fname, const std::string& old_fname,
      const rocksdb::FileOptions& options,
      std::unique_ptr<rocksdb::FSWritableFile>* result,
      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus NewDirectory(const std::string& name,
                                 const rocksdb::IOOptions& options,
                                 std::unique_ptr<rocksdb::FSDirectory>* result,
                                 rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus RenameFile(const std::string& src,
                               const std::string& target,
                               const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;

 private:
  std::atomic<bool> no_space_{false};
  std::atomic<uint32_t> kinds_{0};
  std::atomic<uint64_t> fail_at_{0};
  std::atomic<uint64_t> counted_{0};
  std::atomic<bool> fired_{false};
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_FAULT_FILE_SYSTEM_H_
