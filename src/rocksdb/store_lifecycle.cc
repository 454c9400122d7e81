// Copyright 2026 The Vellamor Authors.
//
// The RocksDB backend's lifecycle: open, flush, close, and the cache
// report.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend_factory.h"
#include "background_errors.h"
#include "clock_util.h"
#include "families.h"
#include "internal/coding.h"
#include "internal/object_meta.h"
#include "log_recovery.h"
#include "messages.h"
#include "names.h"
#include "process_guard.h"
#include "reporting.h"
#include "rocksdb/cache.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "store_files.h"
#include "store_open.h"
#include "store_open_secondary.h"
#include "store_settings.h"
#include "store_state.h"
#include "vellamor/store.h"

namespace vellamor {
namespace {

// The write-ahead log is bounded to this many bytes while the store runs:
// once the live log grows past it, the families whose entries hold the oldest
// log file are flushed, so that the log can go. Without a bound the small
// families, which never fill a memtable, would keep every log file (and so a
// second copy of every value) alive until the store is closed.
//
// The bound is two of the value family's memtables (64 MiB each): the log of
// a full memtable whose flush is still running, and the log of the one being
// filled. At one memtable, writers of large values cross the bound as soon as
// the first memtable is switched, while its flush runs; the database then
// flushes every family that still has data in the oldest log, the value
// family's new, partly filled memtable among them, so that recent values are
// read back from small table files instead of the memtable, and every
// memtable of values costs two flushes.
constexpr uint64_t kMaxTotalWalBytes = 128ull << 20;

// Threads for flushes and compactions, shared by every family; the database
// gives a quarter of them, here three, to flushes. Large values fill the
// value family's memtables faster than one thread can compress and write
// them out, so its full memtables are flushed side by side (the database
// installs the results in order), and the close finds fewer left to write.
constexpr int kBackgroundJobs = 12;

// Memtables a family may hold, the one being written included. A value of
// tens of kilobytes fills the value family's 64 MiB memtable in a fraction of
// a second, faster than one flush writes it out; with the database's two,
// writers stop while the full one waits for its flush, so that writes of
// large values run at flush speed whatever the number of threads. Four let
// writers go on while flushes catch up.
constexpr int kWriteBuffersPerFamily = 4;

// A transaction database keeps flushed memtables in memory as history, by
// default as many bytes as a family's memtables may hold. The store never
// validates a transaction against a snapshot, which is what the history is
// for, so it stays what it was with two memtables of the default 64 MiB,
// rather than growing with the number of memtables.
constexpr int64_t kMemtableHistoryBytes = int64_t{128} << 20;

// Writes the memtables of every family (the default one included) to table
// files and waits for it; a family whose memtable is empty is skipped. After
// it no family needs any log file written so far, and the database deletes
// them.
Status FlushAllFamilies(rocksdb::DB* db,
                        const std::vector<rocksdb::ColumnFamilyHandle*>& all) {
  rocksdb::FlushOptions flush_options;
  flush_options.wait = true;
  flush_options.allow_write_stall = true;
  return db->Flush(flush_options, all);
}

// The number of write-ahead log files in the database directory, the current
// one included; 0 when the directory cannot be listed.
size_t CountLogFiles(rocksdb::DB* db) {
  std::vector<std::string> children;
  if (!db->GetEnv()->GetChildren(db->GetName(), &children).ok()) return 0;
  constexpr std::string_view kLogSuffix = ".log";
  size_t count = 0;
  for (const std::string& name : children) {
    if (name.size() > kLogSuffix.size() &&
        name.compare(name.size() - kLogSuffix.size(), kLogSuffix.size(),
                     kLogSuffix) == 0) {
      ++count;
    }
  }
  return count;
}

// A key that no family holds; its deletion is the one write of the open.
constexpr std::string_view kLogReleaseMarker = "vellamor.log_release";

// Lets go of the log files that an open found from before a crash.
//
// A transaction database runs in two-phase-commit mode. In that mode the
// flushes that recovery makes do not advance the oldest log file the database
// must keep (nor does the database skip the replay of older logs); only a
// regular flush does. A store that is never flushed while it runs (small
// families never fill a memtable) and is not closed cleanly would therefore
// keep, and replay at every open, every log file it ever wrote. When more
// than the current log is present, this stages one deletion of a key that no
// family holds in the default family, which the store does not use otherwise,
// and flushes it: a regular flush, after which every older log can go. Should
// any step fail, the store works all the same and the logs stay until a later
// flush.
void ReleaseRecoveredLogs(
    rocksdb::DB* db, const std::vector<rocksdb::ColumnFamilyHandle*>& all) {
  if (CountLogFiles(db) <= 1) return;
  if (!db->Delete(
             rocksdb::WriteOptions(), all[0],
             rocksdb::Slice(kLogReleaseMarker.data(), kLogReleaseMarker.size()))
           .ok()) {
    return;
  }
  if (!FlushAllFamilies(db, all).ok()) return;
  // The database deletes the logs it no longer needs as it goes only among
  // those written since the open; the logs that recovery read are found by a
  // full scan of the directory, which re-enabling file deletions makes now.
  if (db->DisableFileDeletions().ok()) {
    db->EnableFileDeletions(/*force=*/true).PermitUncheckedError();
  }
}

}  // namespace

namespace internal {

namespace {

// The sum of `weight(value)` over the records of `family`, from one
// sequential scan that reads each record once and so leaves the cache to the
// data. A record that cannot be read (a damaged table file) is left out: the
// open still succeeds, so that the store can be inspected and repaired.
template <typename Weight>
uint64_t SumOverRecords(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* family,
                        Weight weight) {
  rocksdb::ReadOptions read_options;
  read_options.fill_cache = false;
  read_options.readahead_size = 2 << 20;
  const std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(read_options, family));
  uint64_t total = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    total += weight(it->value().ToStringView());
  }
  it->status().PermitUncheckedError();
  return total;
}

}  // namespace

uint64_t SumRecordedObjectBytes(rocksdb::DB* db,
                                rocksdb::ColumnFamilyHandle* object_meta) {
  return SumOverRecords(db, object_meta, [](std::string_view meta) {
    return ObjectMeta::SizeBytesOf(meta);
  });
}

uint64_t CountRecords(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* family) {
  return SumOverRecords(db, family,
                        [](std::string_view) { return uint64_t{1}; });
}

uint64_t CountReferencedObjects(rocksdb::DB* db,
                                rocksdb::ColumnFamilyHandle* refcount) {
  return SumOverRecords(db, refcount, [](std::string_view count) {
    uint64_t references = 0;
    return DecodeUint64LE(count, &references) && references != 0 ? uint64_t{1}
                                                                 : uint64_t{0};
  });
}

}  // namespace internal

namespace {

// The status of an open that failed because another store holds the
// database's lock: the same code, with a message that first says so in
// plain words, then the database's own text. Other failures come back
// unchanged. The lock is taken without waiting, so a second open fails at
// once.
Status DescribeLockFailure(const std::string& path, const Status& status) {
  if (!status.IsIOError() || status.getState() == nullptr) return status;
  const std::string_view text = status.getState();
  std::string ending;
  if (text.find("lock hold by current process") != std::string_view::npos) {
    // The database keeps a list of the lock files this process holds; a
    // forked child inherits its parent's.
    if (const pid_t parent = internal::ParentHolding(path); parent != 0) {
      ending.append(internal::msg::kHeldByProcess)
          .append(std::to_string(parent))
          .append(internal::msg::kWhichThisWasForkedFrom);
    } else {
      ending = internal::msg::kAlreadyOpenInThisProcess;
    }
  } else if (text.find("While lock file") != std::string_view::npos) {
    // The operating system refused the lock: another process holds it.
    ending = internal::msg::kLockedByAnotherProcess;
  } else {
    return status;
  }
  std::string message(internal::msg::kStoreAtPrefix);
  message.append(path).append(ending);
  return Status::IOError(message, text);
}

// The directory that holds `path`: what precedes its last name, trailing
// slashes ignored ("." for a bare name, "/" for a name under the root).
std::string ParentOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// The database creates the store's own directory but not its parents; a
// missing parent is named here instead of in the database's "While mkdir if
// missing" text. Nothing is created on disk for it, as sqlite3 and RocksDB
// do not create it either: a mistyped path fails rather than growing a tree.
Status CheckParentExists(const std::string& path, rocksdb::FileSystem& fs) {
  const rocksdb::IOOptions io;
  if (!fs.FileExists(path, io, nullptr).IsNotFound()) return Status::OK();
  const std::string parent = ParentOf(path);
  bool is_directory = false;
  const rocksdb::IOStatus s =
      fs.IsDirectory(parent, io, &is_directory, nullptr);
  if (!s.IsNotFound() && !s.IsPathNotFound()) return Status::OK();
  std::string message(internal::msg::kCannotCreateStoreAt);
  message.append(path)
      .append(internal::msg::kParentDirectory)
      .append(parent)
      .append(internal::msg::kDoesNotExist);
  return Status::IOError(message);
}

rocksdb::ColumnFamilyOptions FamilyOptions(
    const Options& options, const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::BlockBasedTableOptions table_options;
  table_options.block_cache = cache;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key),
      /*use_block_based_builder=*/false));
  rocksdb::ColumnFamilyOptions family_options;
  family_options.table_factory.reset(
      rocksdb::NewBlockBasedTableFactory(table_options));
  family_options.max_write_buffer_number = kWriteBuffersPerFamily;
  family_options.max_write_buffer_size_to_maintain = kMemtableHistoryBytes;
  return family_options;
}

}  // namespace

namespace internal {
namespace {

// Gives the running byte total and counts their starting values, each from
// one sequential scan of its family, side by side. Called before any other
// call can write, so that every later adjustment applies to an exact figure.
// A read-only store starts its byte total alone: its counts would never be
// read, since the owner's writes do not move them and it counts by scans.
void StartRunningFigures(StoreState& state) {
  rocksdb::DB* db = state.db.get();
  const StoreFamilies& families = state.families;
  if (state.reader != nullptr) {
    state.total_store_bytes.store(
        SumRecordedObjectBytes(db, families[Family::kObjectMeta]),
        std::memory_order_release);
    return;
  }
  uint64_t keys = 0;
  uint64_t referenced_objects = 0;
  std::thread key_scan(
      [&] { keys = CountRecords(db, families[Family::kUserKv]); });
  std::thread count_scan([&] {
    referenced_objects =
        CountReferencedObjects(db, families[Family::kRefcount]);
  });
  state.total_store_bytes.store(
      SumRecordedObjectBytes(db, families[Family::kObjectMeta]),
      std::memory_order_release);
  key_scan.join();
  count_scan.join();
  state.counts.Set(keys, referenced_objects);
}

}  // namespace

Status OpenStore(const std::string& path, std::unique_ptr<Store>* out,
                 const Options& options,
                 const std::shared_ptr<rocksdb::FileSystem>& fs,
                 const std::shared_ptr<rocksdb::SystemClock>& clock) {
  Status s = CheckOpenRequest(path, out, options);
  if (!s.ok()) return s;
  if (Status s = CheckParentExists(path, *fs); !s.ok()) return s;
  // A read-only store writes nothing, access times included.
  Options store_options = options;
  if (options.read_only) store_options.track_access_time = false;
  auto store = std::make_unique<Store>(store_options);

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  db_options.statistics = rocksdb::CreateDBStatistics();
  db_options.max_total_wal_size = kMaxTotalWalBytes;
  db_options.max_background_jobs = kBackgroundJobs;
  // Writers queue for the log and for the memtables separately: a
  // transaction's commit appends to the log while the batch before it is
  // still being inserted into the memtables, instead of waiting for it.
  // Compatible with what the store uses: a WRITE_COMMITTED transaction
  // database (one write queue, no sequence number per batch, no unordered
  // writes) without atomic flush.
  db_options.enable_pipelined_write = true;
  ResumeOnlyWhenAsked(&db_options);
  LimitInfoLogs(&db_options);

  std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(
      static_cast<size_t>(options.block_cache_bytes), /*num_shard_bits=*/-1,
      /*strict_capacity_limit=*/false, /*high_pri_pool_ratio=*/0.5,
      /*memory_allocator=*/nullptr, rocksdb::kDefaultToAdaptiveMutex,
      rocksdb::kFullChargeCacheMetadata);
  StoreState& state = RocksDbAccess::state(*store);
  state.env = NewStoreEnv(fs, clock);
  db_options.env = state.env.get();
  state.block_cache = cache;
  state.statistics = db_options.statistics;

  // The database's default family first, which holds no store data (see
  // ReleaseRecoveredLogs for the one write it may receive), then the store's
  // own families.
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName,
                           FamilyOptions(options, cache));
  for (const std::string_view name : kFamilyNames) {
    descriptors.emplace_back(std::string(name), FamilyOptions(options, cache));
  }

  LogSalvage salvage;
  s = ChooseLogRecovery(fs.get(), path, options.salvage_damaged_log,
                        &db_options, &salvage);
  if (!s.ok()) return s;

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* db = nullptr;
  s = options.read_only ? OpenSecondary(path, options, db_options, descriptors,
                                        &state, &handles, &db)
                        : rocksdb::TransactionDB::Open(
                              db_options, rocksdb::TransactionDBOptions(), path,
                              descriptors, &handles, &db);
  if (!s.ok()) {
    // A failed open has destroyed the handles it made and the database
    // itself; when the transactional layer failed after the database opened,
    // the vector still holds the destroyed handles, which must not be
    // deleted again.
    return DescribeLockFailure(path, s);
  }
  state.db.reset(db);
  state.handles = std::move(handles);
  state.families = FamiliesOf(state.handles);
  state.log_salvage = std::move(salvage);
  RegisterOpenStore(&state);
  // Before any call can write, so that every write follows the recorded
  // settings; a refusal closes the database again with the store.
  s = ReconcileSettings(state.db.get(), state.handles[0],
                        state.families[Family::kObjectStore],
                        /*may_write=*/!options.read_only,
                        &StoreAccess::mutable_options(*store), &state.settings);
  if (!s.ok()) return s;
  if (options.read_only) {
    StoreAccess::mutable_options(*store).track_access_time = false;
  } else {
    RemoveLeftoverTempFiles(state.env.get(), path);
    ReleaseRecoveredLogs(state.db.get(), state.handles);
  }
  StartRunningFigures(state);
  *out = std::move(store);
  return Status::OK();
}

Status OpenRocksDbStore(const std::string& path, std::unique_ptr<Store>* out,
                        const Options& options) {
  return OpenStore(path, out, options, rocksdb::FileSystem::Default());
}

Status RocksDbBackend::ClosedStatus() const {
  return internal::ClosedStatus(state_);
}

Status RocksDbBackend::Flush() {
  const Metrics metrics(options_.metrics_sink.get());
  metrics.Counter(metric::kFlushCalls, 1);
  const uint64_t start = SteadyMicros();
  // After a failed write the log's writer keeps failing; a resume (which
  // starts a new log) comes first, and while it fails there is nothing to
  // sync.
  Status s = ResumeFromBackgroundError(state_.db.get());
  if (s.ok()) s = state_.db->SyncWAL();
  if (!s.ok()) {
    metrics.Counter(metric::kFlushSyncErrorTotal, 1);
    return s;
  }
  metrics.Histogram(metric::kFlushLatencyUs,
                    static_cast<int64_t>(SteadyMicros() - start));
  metrics.Counter(metric::kFlushOkTotal, 1);
  return Status::OK();
}

void RocksDbBackend::Close() {
  StoreState& state = state_;
  if (state.db == nullptr) return;
  UnregisterOpenStore(&state);
  const Metrics metrics(options_.metrics_sink.get());
  // Writing every memtable out lets the database delete the log files, so
  // that a closed store holds each value once and a reopen replays nothing.
  if (state.reader == nullptr &&
      (!Flush().ok() ||
       !FlushAllFamilies(state.db.get(), state.handles).ok())) {
    metrics.Counter(metric::kCloseFlushErrorTotal, 1);
  }
  // No pooled transaction may outlive the database.
  state.txn_pool.Clear();
  for (rocksdb::ColumnFamilyHandle* handle : state.handles) {
    if (handle != nullptr) state.db->DestroyColumnFamilyHandle(handle);
  }
  state.handles.clear();
  state.families = StoreFamilies();
  state.db.reset();
  RemoveReaderFiles(&state);
  metrics.Counter(metric::kCloseOkTotal, 1);
}

void RocksDbBackend::EmitCacheMetrics() {
  if (options_.metrics_sink == nullptr || state_.statistics == nullptr) return;
  const Metrics metrics(options_.metrics_sink.get());
  const uint64_t hits =
      state_.statistics->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const uint64_t misses =
      state_.statistics->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  if (hits >= state_.last_cache_hits) {
    metrics.Counter(metric::kCacheHitTotal,
                    static_cast<int64_t>(hits - state_.last_cache_hits));
  }
  if (misses >= state_.last_cache_misses) {
    metrics.Counter(metric::kCacheMissTotal,
                    static_cast<int64_t>(misses - state_.last_cache_misses));
  }
  state_.last_cache_hits = hits;
  state_.last_cache_misses = misses;
  const uint64_t useful =
      state_.statistics->getTickerCount(rocksdb::BLOOM_FILTER_USEFUL);
  const uint64_t checked =
      state_.statistics->getTickerCount(rocksdb::BLOOM_FILTER_PREFIX_CHECKED);
  metrics.Gauge(metric::kBloomUsefulTotal, static_cast<double>(useful));
  metrics.Gauge(metric::kBloomCheckedTotal, static_cast<double>(checked));
}

}  // namespace internal
}  // namespace vellamor
