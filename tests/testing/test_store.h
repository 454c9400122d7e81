// Copyright 2026 The Vellamor Authors.
//
// Test support: temporary directories, a store fixture with a recording sink,
// tracer and settable clock, raw access to the store's column families, and
// the files of a store's directory.

#ifndef VELLAMOR_TESTS_TESTING_TEST_STORE_H_
#define VELLAMOR_TESTS_TESTING_TEST_STORE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "families.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/fake_clock.h"
#include "testing/recording_metrics_sink.h"
#include "testing/recording_tracer.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {

// A fresh directory under the system temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the directory that does not exist yet.
  std::string Child(std::string_view name) const;

 private:
  std::string path_;
};

// Points the system directory for temporary files ($TMPDIR) at `dir` while
// it lives, and back to what it was (set or unset) afterwards.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir);
  ~ScopedTmpDir();
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

 private:
  std::optional<std::string> old_;
};

// The whole contents of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces the contents of the file at `path` with `bytes`.
void WriteFile(const std::string& path, std::string_view bytes);
// Inverts the first 16 bytes of the file at `path`; a table file starts with
// a data block, whose checksum then fails.
void InvertHead(const std::string& path);
// InvertHead on every table file (*.sst) of the directory `dir`; returns how
// many there were.
int InvertTableHeads(const std::string& dir);

// `size` bytes that look random, the same for the same `seed` and different
// for every seed.
std::string PseudoRandomBytes(uint64_t seed, size_t size);

// The column families of a store, by role: the engine's own enumeration.
using internal::Family;

rocksdb::ColumnFamilyHandle* Handle(const Store& store, Family family);

// Direct reads and writes of one family, outside any transaction.
std::optional<std::string> RawGet(const Store& store, Family family,
                                  std::string_view key);
void RawPut(const Store& store, Family family, std::string_view key,
            std::string_view value);
void RawDelete(const Store& store, Family family, std::string_view key);
// Every (key, value) pair of a family, in key order.
std::vector<std::pair<std::string, std::string>> RawScan(const Store& store,
                                                         Family family);
// RawScan of every family, in the order of Family: every record of the
// store, object ids included.
std::vector<std::vector<std::pair<std::string, std::string>>> RawScanAll(
    const Store& store);

// Fails the test unless the integrity check finds nothing wrong.
void ExpectCheckPasses(Store& store);

// Holds an exclusive row lock on one key of a family, through a transaction
// of its own, for as long as it lives; the transaction is never committed.
class RowLock {
 public:
  RowLock(const Store& store, Family family, std::string_view key);
  ~RowLock();
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;

 private:
  std::unique_ptr<rocksdb::Transaction> txn_;
};

// True when a new transaction can lock `key` of `family` without waiting.
bool CanLock(const Store& store, Family family, std::string_view key);

// A transaction on `store`'s database, begun as the store's writers begin
// theirs (with `options`' lock time-out and deadlock detection).
std::unique_ptr<rocksdb::Transaction> BeginStoreTransaction(
    const Store& store, const Options& options);

// Commits `txn`, failing the test when the commit does not succeed.
void CommitOrFail(std::unique_ptr<rocksdb::Transaction> txn);

// Removes every record of the object `object_id` (value, count, metadata,
// its hash entry for `content_hash` and its LRU entry at `access_us`), as
// maintenance does, leaving the keys that name it.
void RemoveObjectRecords(const Store& store, std::string_view object_id,
                         std::string_view content_hash, uint64_t access_us);

// Runs `body(thread_index)` on `threads` threads released together, and
// waits for all of them.
template <typename Body>
void RunConcurrently(int threads, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&go, &body, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  for (std::thread& thread : running) thread.join();
}

// SHA-256 of `bytes`, raw.
std::string Sha256(std::string_view bytes);

// Fixture: a store in a temporary directory whose options carry a recording
// sink, a recording tracer and a settable clock. Tests adjust `options_`
// before calling Open (or Reopen).
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();

  // Opens (or reopens, closing the current store first) the store at path().
  void Open();
  void Reopen() { Open(); }
  const std::string& path() const { return dir_.path(); }
  Store& store() { return *store_; }

  // The object id that `key` names; fails the test when there is none.
  std::string ObjectIdOf(std::string_view key);

  // Clears everything recorded by the sink and the tracer.
  void ClearRecordings() {
    sink_->Clear();
    tracer_->Clear();
  }

  TempDir dir_;
  std::shared_ptr<RecordingMetricsSink> sink_;
  std::shared_ptr<RecordingTracer> tracer_;
  FakeClock clock_;
  Options options_;
  std::unique_ptr<Store> store_;
};

}  // namespace testing
}  // namespace vellamor

#endif  // VELLAMOR_TESTS_TESTING_TEST_STORE_H_
