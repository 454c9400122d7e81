// Copyright 2026 The Vellamor Authors.
//
// The read-only open, its catch-up with the owner's writes, and the views
// that read calls hold meanwhile.

#include "store_open_secondary.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "messages.h"
#include "process_guard.h"
#include "rocksdb_backend.h"
#include "store_open.h"
#include "table_files.h"
#include "vellamor/store.h"

namespace vellamor {
namespace internal {
namespace {

using rocksdb::TransactionDB;

// A secondary instance behind the transaction database interface. Reads go
// to the instance; it begins no transaction (the store refuses every write
// call of a read-only store before it would begin one) and holds no locks.
// Its snapshots are null: the instance's iterators refuse real ones, and a
// read call's view already keeps its state still (see reader_state.h).
class SecondaryTransactionDB final : public TransactionDB {
 public:
  explicit SecondaryTransactionDB(rocksdb::DB* secondary)
      : TransactionDB(secondary) {}

  // Puts `fresh` in place of the secondary instance and returns the old one,
  // which the caller then owns. Callers hold the follower's lock
  // exclusively, so that no read goes through this object meanwhile; the
  // object itself stays, so that the store's pointer to it never changes.
  rocksdb::DB* Replace(rocksdb::DB* fresh) {
    rocksdb::DB* old = db_;
    db_ = fresh;
    return old;
  }

  const rocksdb::Snapshot* GetSnapshot() override { return nullptr; }
  void ReleaseSnapshot(const rocksdb::Snapshot* snapshot) override {
    if (snapshot != nullptr) GetBaseDB()->ReleaseSnapshot(snapshot);
  }

  rocksdb::Transaction* BeginTransaction(const rocksdb::WriteOptions&,
                                         const rocksdb::TransactionOptions&,
                                         rocksdb::Transaction*) override {
    return nullptr;
  }
  rocksdb::Transaction* GetTransactionByName(
      const rocksdb::TransactionName&) override {
    return nullptr;
  }
  void GetAllPreparedTransactions(
      std::vector<rocksdb::Transaction*>* transactions) override {
    transactions->clear();
  }
  std::unordered_multimap<uint32_t, rocksdb::KeyLockInfo> GetLockStatusData()
      override {
    return {};
  }
  std::vector<rocksdb::DeadlockPath> GetDeadlockInfoBuffer() override {
    return {};
  }
  void SetDeadlockInfoBufferSize(uint32_t) override {}
  std::pair<rocksdb::Status, std::shared_ptr<const rocksdb::Snapshot>>
  CreateTimestampedSnapshot(rocksdb::TxnTimestamp) override {
    return {ReadOnlyStatus(), nullptr};
  }
  std::shared_ptr<const rocksdb::Snapshot> GetTimestampedSnapshot(
      rocksdb::TxnTimestamp) const override {
    return nullptr;
  }
  void ReleaseTimestampedSnapshotsOlderThan(rocksdb::TxnTimestamp) override {}
  rocksdb::Status GetTimestampedSnapshots(
      rocksdb::TxnTimestamp, rocksdb::TxnTimestamp,
      std::vector<std::shared_ptr<const rocksdb::Snapshot>>& snapshots)
      const override {
    snapshots.clear();
    return rocksdb::Status::OK();
  }
};

// The process id in the name of a working directory, or 0 for a name of
// another form.
pid_t OwnerOf(std::string_view name) {
  if (name.substr(0, msg::kReaderDirPrefix.size()) != msg::kReaderDirPrefix) {
    return 0;
  }
  const std::string_view rest = name.substr(msg::kReaderDirPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos ||
      rest.size() - dash != msg::kReaderDirUnique.size()) {
    return 0;
  }
  pid_t pid = 0;
  const char* end = rest.data() + dash;
  const auto [stop, error] = std::from_chars(rest.data(), end, pid);
  return error == std::errc() && stop == end ? pid : 0;
}

// Removes the working directories in `base` whose process has gone (killed
// before its close could remove them), so that they do not pile up.
void RemoveOrphanedWorkingDirs(const std::filesystem::path& base) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
       it.increment(ec)) {
    const pid_t pid = OwnerOf(it->path().filename().string());
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

// Makes the private working directory of a secondary instance, in the
// system's directory for temporary files ($TMPDIR, else /tmp); empty on
// failure, with the error in `*error`.
std::string MakeWorkingDir(std::string* error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  RemoveOrphanedWorkingDirs(base);
  std::string pattern =
      (base / (std::string(msg::kReaderDirPrefix) + std::to_string(getpid()) +
               std::string(msg::kReaderDirUnique)))
          .string();
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = std::string(msg::kReaderDirFailed) + pattern;
    return std::string();
  }
  return pattern;
}

// The table file numbers of each of `handles`' families, sorted.
std::vector<std::vector<uint64_t>> FamilyFiles(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& handles) {
  std::vector<std::vector<uint64_t>> files(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    rocksdb::ColumnFamilyMetaData meta;
    db->GetColumnFamilyMetaData(handles[i], &meta);
    for (const rocksdb::LevelMetaData& level : meta.levels) {
      for (const rocksdb::SstFileMetaData& file : level.files) {
        files[i].push_back(file.file_number);
      }
    }
    std::sort(files[i].begin(), files[i].end());
  }
  return files;
}

// Whether a family whose table files differ from `before` still has entries
// in the follower's active memtable, which may then shadow newer ones.
bool MemtableMayBeStale(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
    const std::vector<std::vector<uint64_t>>& before,
    const std::vector<std::vector<uint64_t>>& after) {
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i < before.size() && before[i] == after[i]) continue;
    uint64_t entries = 0;
    if (!db->GetIntProperty(handles[i],
                            rocksdb::DB::Properties::kNumEntriesActiveMemTable,
                            &entries) ||
        entries != 0) {
      return true;
    }
  }
  return false;
}

// Catches the follower `db` up with the owner's writes. `*files` holds the
// table files of each family as of the previous catch-up (or of the open);
// `*stale` tells whether this one brought new ones into a family that the
// follower still holds a memtable of (see reader_state.h). `*files` takes
// the new lists only when it did not, so that a stale follower that could
// not be replaced is found stale again by the next catch-up. Returns the
// catch-up's status; `*stale` is false when it failed.
rocksdb::Status CatchUpFollower(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
    std::vector<std::vector<uint64_t>>* files, bool* stale) {
  *stale = false;
  const rocksdb::Status s = db->TryCatchUpWithPrimary();
  if (!s.ok()) return s;
  std::vector<std::vector<uint64_t>> now = FamilyFiles(db, handles);
  *stale = MemtableMayBeStale(db, handles, *files, now);
  if (!*stale) *files = std::move(now);
  return s;
}

// How long fresh followers are opened before the open gives up on a store
// whose owner flushes faster than the follower can open, and the longest
// pause between two tries. The owner flushes its families one after the
// other, so a try that falls among those flushes is followed by a pause
// that grows, letting the run of flushes end.
constexpr auto kOpenPatience = std::chrono::seconds(10);
constexpr int kMaxOpenPauseMs = 10;

// Opens the secondary instance of `reader` on a state of the store's files
// that holds every write it shows, with the table files of each family in
// `*files`.
//
// An open reads the manifest first and lists the owner's logs afterwards.
// Should the owner finish a flush in between and delete the log that the
// flush made obsolete, the new instance has neither the flushed table file
// (its manifest is older) nor the log: the flushed writes are missing, and
// a key reads as never written. So the new instance catches up at once;
// when that brings table files into a family that it holds entries of in
// memory (which the flush may have made obsolete, as in CatchUpNow), the
// instance is thrown away and opened again.
//
// Returns Corruption, naming them, when live table files of the store are
// missing or of another size than recorded (see table_files.h); this costs a
// reading of the manifest and a stat of each table file per open.
rocksdb::Status OpenFollower(const ReaderState& reader,
                             std::vector<rocksdb::ColumnFamilyHandle*>* handles,
                             rocksdb::DB** db,
                             std::vector<std::vector<uint64_t>>* files) {
  const auto give_up = std::chrono::steady_clock::now() + kOpenPatience;
  for (int attempt = 0;
       attempt == 0 || std::chrono::steady_clock::now() < give_up; ++attempt) {
    std::vector<rocksdb::ColumnFamilyHandle*> fresh_handles;
    rocksdb::DB* fresh = nullptr;
    rocksdb::Status s = rocksdb::DB::OpenAsSecondary(
        reader.db_options, reader.path, reader.working_dir, reader.descriptors,
        &fresh_handles, &fresh);
    if (!s.ok()) return s;
    std::vector<std::vector<uint64_t>> fresh_files =
        FamilyFiles(fresh, fresh_handles);
    bool stale = false;
    s = CatchUpFollower(fresh, fresh_handles, &fresh_files, &stale);
    // The follower shows the last state whose table files are all there, an
    // older store or an empty one when some are gone: such a store is
    // refused, as a read-write open refuses it.
    if (s.ok() && !stale) {
      s = VerifyTableFiles(reader.db_options.env, reader.path);
    }
    if (s.ok() && !stale) {
      *handles = std::move(fresh_handles);
      *db = fresh;
      *files = std::move(fresh_files);
      return s;
    }
    for (rocksdb::ColumnFamilyHandle* handle : fresh_handles) {
      fresh->DestroyColumnFamilyHandle(handle);
    }
    delete fresh;
    if (!s.ok()) return s;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min(attempt + 1, kMaxOpenPauseMs)));
  }
  return rocksdb::Status::TryAgain(msg::kReaderCannotSettle);
}

// Replaces the secondary instance of `state` by a fresh one. Called with the
// lock held exclusively. On failure the old one stays.
rocksdb::Status Reopen(StoreState& state) {
  ReaderState& reader = *state.reader;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* fresh = nullptr;
  std::vector<std::vector<uint64_t>> files;
  const rocksdb::Status s = OpenFollower(reader, &handles, &fresh, &files);
  if (!s.ok()) return s;
  const std::unique_ptr<rocksdb::DB> old(
      static_cast<SecondaryTransactionDB*>(state.db.get())->Replace(fresh));
  for (rocksdb::ColumnFamilyHandle* handle : state.handles) {
    old->DestroyColumnFamilyHandle(handle);
  }
  state.handles = std::move(handles);
  state.families = FamiliesOf(state.handles);
  reader.family_files = std::move(files);
  reader.reopens.fetch_add(1, std::memory_order_relaxed);
  return s;
}

}  // namespace

CatchUpLock::CatchUpLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

CatchUpLock::~CatchUpLock() { pthread_rwlock_destroy(&lock_); }

rocksdb::Status OpenSecondary(
    const std::string& path, const Options& options,
    rocksdb::DBOptions db_options,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& descriptors,
    StoreState* state, std::vector<rocksdb::ColumnFamilyHandle*>* handles,
    TransactionDB** db) {
  auto reader = std::make_unique<ReaderState>();
  std::string error;
  reader->working_dir = MakeWorkingDir(&error);
  if (reader->working_dir.empty()) return rocksdb::Status::IOError(error);
  // Saturated: an interval too long to count in microseconds is "never".
  reader->refresh_interval_us = options.refresh_interval_ms > UINT64_MAX / 1000
                                    ? UINT64_MAX
                                    : options.refresh_interval_ms * 1000;

  db_options.create_if_missing = false;
  db_options.create_missing_column_families = false;
  // A secondary instance keeps every table file it uses open, so that the
  // owner's compactions may delete them under it.
  db_options.max_open_files = -1;
  reader->path = path;
  reader->db_options = db_options;
  reader->descriptors = descriptors;
  rocksdb::DB* secondary = nullptr;
  std::vector<std::vector<uint64_t>> files;
  const rocksdb::Status s = OpenFollower(*reader, handles, &secondary, &files);
  if (!s.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(reader->working_dir, ec);
    return s;
  }
  *db = new SecondaryTransactionDB(secondary);
  reader->family_files = std::move(files);
  reader->last_catch_up_us.store(SteadyMicros(), std::memory_order_relaxed);
  state->reader = std::move(reader);
  return rocksdb::Status::OK();
}

rocksdb::Status CatchUpNow(StoreState& state) {
  ReaderState* reader = state.reader.get();
  if (reader == nullptr) return rocksdb::Status::OK();
  const MutexLock one_at_a_time(&reader->catch_up_mutex);
  reader->lock.Lock();
  const rocksdb::SequenceNumber before = state.db->GetLatestSequenceNumber();
  bool stale = false;
  rocksdb::Status s = CatchUpFollower(state.db.get(), state.handles,
                                      &reader->family_files, &stale);
  if (stale) s = Reopen(state);
  if (state.db->GetLatestSequenceNumber() != before) {
    reader->total_stale.store(true, std::memory_order_release);
  }
  reader->last_catch_up_us.store(SteadyMicros(), std::memory_order_release);
  reader->lock.Unlock();
  return s;
}

ReadView::ReadView(StoreState& state, bool fresh_total) {
  ReaderState* reader = state.reader.get();
  if (reader == nullptr || state.db == nullptr) return;
  const uint64_t now = SteadyMicros();
  if (now - reader->last_catch_up_us.load(std::memory_order_acquire) >=
      reader->refresh_interval_us) {
    if (!reader->read_catching_up.exchange(true, std::memory_order_acq_rel)) {
      // Another thread may have caught up since `now`.
      if (SteadyMicros() -
              reader->last_catch_up_us.load(std::memory_order_acquire) >=
          reader->refresh_interval_us) {
        CatchUpNow(state).PermitUncheckedError();
      }
      reader->read_catching_up.store(false, std::memory_order_release);
    }
  }
  reader->lock.LockShared();
  reader_ = reader;
  if (fresh_total && reader->total_stale.load(std::memory_order_acquire)) {
    const MutexLock one_sum(&reader->total_mutex);
    if (reader->total_stale.load(std::memory_order_acquire)) {
      state.total_store_bytes.store(
          SumRecordedObjectBytes(state.db.get(),
                                 state.families[Family::kObjectMeta]),
          std::memory_order_release);
      reader->total_stale.store(false, std::memory_order_release);
    }
  }
}

ReadView::~ReadView() {
  if (reader_ != nullptr) reader_->lock.UnlockShared();
}

void RemoveReaderFiles(StoreState* state) {
  if (state->reader == nullptr || state->reader->working_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(state->reader->working_dir, ec);
  state->reader->working_dir.clear();
}

}  // namespace internal

namespace internal {

Status RocksDbBackend::Refresh() { return CatchUpNow(state_); }

}  // namespace internal

}  // namespace vellamor
