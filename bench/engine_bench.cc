// Copyright 2026 The Vellamor Authors.
//
// The engine side by side with raw RocksDB doing the same transaction shape,
// and the cost of opening a large store.
//
// The raw side is what a careful program would write by hand on the same
// TransactionDB, with the same database and family options, to get the same
// records: for a put, one pessimistic transaction (reused per thread) that
// locks the user key and the content hash with GetForUpdate, stages the five
// records of a new object (value, metadata, LRU entry, dedup entry, count 0)
// or reuses the object the hash names, points the key at it, locks and bumps
// the reference count, and commits; for a get, the key's object id, the
// value and the metadata (for the access-time test) as three point reads.
// Both sides hash the value with SHA-256 and draw 16 random bytes per new
// object. What remains between the two is the engine's own cost: its retry
// loop, its metrics and tracing hooks, its status handling.
//
// Every figure is the median of several rounds; within a round the two sides
// run one after the other, in alternating order, so that both see the same
// machine. Every phase stops at its operation count or its time cap,
// whichever comes first.
//
// Usage: engine_bench [--rounds N] [--scale F] [--open-objects N]
//                     [--phase-cap-seconds S] [--dir PATH]
//                     [--sections shape,open,batch]

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_stats.h"
#include "rocksdb/cache.h"
#include "rocksdb/db.h"
#include "rocksdb/filter_policy.h"
#include "rocksdb/statistics.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction_db.h"
#include "vellamor/store.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Median;
using bench::SecondsSince;
using vellamor::Status;

struct Config {
  int rounds = 3;
  double scale = 1.0;
  uint64_t open_objects = 1000000;
  double phase_cap_seconds = 2.5;
  fs::path dir;
  bool shape = true;
  bool open = true;
  bool batch = true;
};

// A directory under the benchmark root, emptied on creation and removed with
// this object.
class ScratchDir {
 public:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

[[noreturn]] void Die(const char* what, const Status& s) {
  std::fprintf(stderr, "engine_bench: %s: %s\n", what, s.ToString().c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Workload data, made before any clock runs.

std::string MakeKey(uint64_t i) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "key/%012" PRIu64, i);
  return buffer;
}

// `count` distinct incompressible values of `bytes` bytes each.
std::vector<std::string> MakeValues(size_t count, size_t bytes, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::string> values(count);
  for (std::string& value : values) {
    value.resize(bytes);
    for (size_t at = 0; at < bytes; at += 8) {
      const uint64_t word = generator();
      std::memcpy(&value[at], &word, std::min<size_t>(8, bytes - at));
    }
  }
  return values;
}

std::vector<std::string> MakeKeys(uint64_t first, size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back(MakeKey(first + i));
  return keys;
}

// ---------------------------------------------------------------------------
// Running a phase on several threads.

struct PhaseResult {
  uint64_t ops = 0;
  uint64_t failures = 0;
  double seconds = 0;
  double OpsPerSecond() const { return seconds > 0 ? ops / seconds : 0; }
};

// Runs `op(thread, i)` for i in [0, count), each thread on its own slice,
// until done or `cap_seconds` passed. `op` returns false on failure.
PhaseResult RunPhase(int threads, size_t count, double cap_seconds,
                     const std::function<bool(int, size_t)>& op) {
  std::atomic<bool> go{false};
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> workers;
  Clock::time_point start;
  const auto cap = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(cap_seconds));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const size_t n = static_cast<size_t>(threads);
      const size_t begin = count * static_cast<size_t>(t) / n;
      const size_t end = count * (static_cast<size_t>(t) + 1) / n;
      uint64_t done = 0;
      uint64_t failed = 0;
      for (size_t i = begin; i < end; ++i) {
        if (!op(t, i)) ++failed;
        ++done;
        if ((done & 31) == 0 && Clock::now() - start > cap) break;
      }
      ops.fetch_add(done);
      failures.fetch_add(failed);
    });
  }
  start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  PhaseResult result;
  result.seconds = SecondsSince(start);
  result.ops = ops.load();
  result.failures = failures.load();
  return result;
}

// ---------------------------------------------------------------------------
// The two sides.

class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  virtual void Open(const fs::path& dir, int threads) = 0;
  virtual bool Put(int thread, std::string_view key,
                   std::string_view value) = 0;
  virtual bool Get(int thread, std::string_view key, std::string* value) = 0;
  virtual void Close() = 0;
};

class EngineSide : public Side {
 public:
  const char* name() const override { return "engine"; }
  void Open(const fs::path& dir, int) override {
    const Status s =
        vellamor::Store::Open(dir.string(), &store_, vellamor::Options());
    if (!s.ok()) Die("engine open", s);
  }
  bool Put(int, std::string_view key, std::string_view value) override {
    return store_->Put(key, value).ok();
  }
  bool Get(int, std::string_view key, std::string* value) override {
    return store_->Get(key, value).ok();
  }
  void Close() override { store_.reset(); }
  vellamor::Store* store() { return store_.get(); }

 private:
  std::unique_ptr<vellamor::Store> store_;
};

// Whether the engine has the batch calls PutMany and GetMany; the benchmark
// builds either way and skips what needs them.
using PairViews = std::vector<std::pair<std::string_view, std::string_view>>;
template <typename S, typename = void>
struct HasBatches : std::false_type {};
template <typename S>
struct HasBatches<
    S, std::void_t<decltype(std::declval<S&>().PutMany(
                       std::declval<const PairViews&>())),
                   decltype(std::declval<const S&>().GetMany(
                       std::declval<const std::vector<std::string_view>&>(),
                       std::declval<std::vector<std::string>*>(),
                       std::declval<std::vector<Status>*>()))>>
    : std::true_type {};
constexpr bool kHasBatches = HasBatches<vellamor::Store>::value;

// Stores `pairs` with one PutMany, or one Put each without batches.
template <typename S>
bool PutBatch(S* store, const PairViews& pairs) {
  if constexpr (HasBatches<S>::value) {
    return store->PutMany(pairs).ok();
  } else {
    for (const auto& [key, value] : pairs) {
      if (!store->Put(key, value).ok()) return false;
    }
    return true;
  }
}

// Reads `keys` with one GetMany (or one Get each); true when every key was
// found.
template <typename S>
bool GetBatch(const S* store, const std::vector<std::string_view>& keys,
              std::vector<std::string>* values) {
  if constexpr (HasBatches<S>::value) {
    std::vector<Status> statuses;
    if (!store->GetMany(keys, values, &statuses).ok()) return false;
    return std::all_of(statuses.begin(), statuses.end(),
                       [](const Status& s) { return s.ok(); });
  } else {
    values->resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!store->Get(keys[i], &(*values)[i]).ok()) return false;
    }
    return true;
  }
}

// The engine's families, in its order, after the database's default one.
constexpr std::array<const char*, 6> kFamilies = {
    "vellamor_user_kv",  "vellamor_object_store", "vellamor_dedup_index",
    "vellamor_refcount", "vellamor_object_meta",  "vellamor_lru_index",
};

// A TransactionDB opened with the engine's default database, family and
// transaction options (see the store's open), closed by the destructor as the
// store closes.
class RawDb {
 public:
  explicit RawDb(const fs::path& dir) {
    rocksdb::DBOptions db_options;
    db_options.create_if_missing = true;
    db_options.create_missing_column_families = true;
    db_options.statistics = rocksdb::CreateDBStatistics();
    // The store's bound of the live log, its background jobs and its
    // pipelined writes.
    db_options.max_total_wal_size = 128ull << 20;
    db_options.max_background_jobs = 12;
    db_options.enable_pipelined_write = true;
    cache_ = rocksdb::NewLRUCache(
        256u << 20, /*num_shard_bits=*/-1, /*strict_capacity_limit=*/false,
        /*high_pri_pool_ratio=*/0.5, /*memory_allocator=*/nullptr,
        rocksdb::kDefaultToAdaptiveMutex, rocksdb::kFullChargeCacheMetadata);
    rocksdb::BlockBasedTableOptions table_options;
    table_options.block_cache = cache_;
    table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
    rocksdb::ColumnFamilyOptions family_options;
    family_options.table_factory.reset(
        rocksdb::NewBlockBasedTableFactory(table_options));
    // The store's four memtables a family and its memtable history.
    family_options.max_write_buffer_number = 4;
    family_options.max_write_buffer_size_to_maintain = int64_t{128} << 20;
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName, family_options);
    for (const char* family : kFamilies) {
      descriptors.emplace_back(family, family_options);
    }
    rocksdb::TransactionDB* db = nullptr;
    const Status s = rocksdb::TransactionDB::Open(
        db_options, rocksdb::TransactionDBOptions(), dir.string(), descriptors,
        &handles_, &db);
    if (!s.ok()) Die("raw open", s);
    db_.reset(db);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() {
    // Closed as the store closes: the log synced, every memtable written.
    db_->FlushWAL(/*sync=*/true).PermitUncheckedError();
    rocksdb::FlushOptions flush_options;
    flush_options.allow_write_stall = true;
    db_->Flush(flush_options, handles_).PermitUncheckedError();
    for (rocksdb::ColumnFamilyHandle* handle : handles_) {
      db_->DestroyColumnFamilyHandle(handle);
    }
    db_.reset();
  }
  rocksdb::TransactionDB* db() const { return db_.get(); }
  rocksdb::ColumnFamilyHandle* family(size_t i) const {
    return handles_[i + 1];
  }

 private:
  std::shared_ptr<rocksdb::Cache> cache_;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::unique_ptr<rocksdb::TransactionDB> db_;
};

void AppendUint64LE(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

uint64_t LoadUint64LE(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  }
  return value;
}

uint64_t WallMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

bool Sha256(std::string_view bytes, std::string* digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(),
                 nullptr) != 1) {
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(out), length);
  return true;
}

class RawSide : public Side {
 public:
  const char* name() const override { return "raw"; }

  void Open(const fs::path& dir, int threads) override {
    db_ = std::make_unique<RawDb>(dir);
    threads_.clear();
    threads_.resize(static_cast<size_t>(threads));
    txn_options_.lock_timeout = 2000;
    txn_options_.deadlock_detect = true;
  }

  bool Put(int thread, std::string_view key, std::string_view value) override {
    PerThread& self = threads_[static_cast<size_t>(thread)];
    std::string hash;
    if (!Sha256(value, &hash)) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
      self.txn.reset(db_->db()->BeginTransaction(
          rocksdb::WriteOptions(), txn_options_, self.txn.release()));
      const Status s = PutAttempt(self, key, value, hash);
      if (s.ok()) return true;
      if (!s.IsBusy() && !s.IsTimedOut() && !s.IsTryAgain()) return false;
    }
    return false;
  }

  bool Get(int, std::string_view key, std::string* value) override {
    const rocksdb::ReadOptions read_options;
    std::string id;
    if (!db_->db()->Get(read_options, db_->family(kUserKv), key, &id).ok()) {
      return false;
    }
    if (!db_->db()
             ->Get(read_options, db_->family(kObjectStore), id, value)
             .ok()) {
      return false;
    }
    std::string meta;
    if (db_->db()
            ->Get(read_options, db_->family(kObjectMeta), id, &meta)
            .ok() &&
        meta.size() >= 28) {
      const uint64_t last_access = LoadUint64LE(meta.data() + meta.size() - 16);
      // The access interval of an hour never passes within the benchmark.
      if (WallMicros() - last_access >= 3600ull * 1000000) return false;
    }
    return true;
  }

  void Close() override {
    threads_.clear();
    db_.reset();
  }

 private:
  enum Family : size_t {
    kUserKv,
    kObjectStore,
    kDedupIndex,
    kRefcount,
    kObjectMeta,
    kLruIndex
  };

  struct PerThread {
    std::unique_ptr<rocksdb::Transaction> txn;
    std::mt19937_64 ids{std::random_device()()};
  };

  Status PutAttempt(PerThread& self, std::string_view key,
                    std::string_view value, const std::string& hash) {
    rocksdb::Transaction* txn = self.txn.get();
    const rocksdb::ReadOptions read_options;
    std::string old_id;
    Status s = txn->GetForUpdate(read_options, db_->family(kUserKv), key,
                                 &old_id, /*exclusive=*/true);
    const bool had_old = s.ok();
    if (!s.ok() && !s.IsNotFound()) return s;
    std::string target;
    s = txn->GetForUpdate(read_options, db_->family(kDedupIndex), hash, &target,
                          /*exclusive=*/true);
    if (s.IsNotFound()) {
      target.resize(16);
      const uint64_t a = self.ids();
      const uint64_t b = self.ids();
      std::memcpy(&target[0], &a, 8);
      std::memcpy(&target[8], &b, 8);
      const uint64_t now = WallMicros();
      std::string meta;
      for (int i = 0; i < 4; ++i) {
        meta.push_back(static_cast<char>((hash.size() >> (8 * i)) & 0xff));
      }
      meta.append(hash);
      AppendUint64LE(&meta, now);
      AppendUint64LE(&meta, now);
      AppendUint64LE(&meta, value.size());
      std::string lru_key;
      for (int i = 7; i >= 0; --i) {
        lru_key.push_back(static_cast<char>((now >> (8 * i)) & 0xff));
      }
      lru_key.append(target);
      std::string zero;
      AppendUint64LE(&zero, 0);
      if (!(s = txn->Put(db_->family(kObjectStore), target, value)).ok() ||
          !(s = txn->Put(db_->family(kObjectMeta), target, meta)).ok() ||
          !(s = txn->Put(db_->family(kLruIndex), lru_key, "")).ok() ||
          !(s = txn->Put(db_->family(kDedupIndex), hash, target)).ok() ||
          !(s = txn->Put(db_->family(kRefcount), target, zero)).ok()) {
        return s;
      }
    } else if (!s.ok()) {
      return s;
    }
    if (had_old && old_id == target) return txn->Rollback();
    s = txn->Put(db_->family(kUserKv), key, target);
    if (!s.ok()) return s;
    // The count, locked and bumped; the phases never overwrite a key, so
    // no old object is released here.
    std::string count_bytes;
    s = txn->GetForUpdate(read_options, db_->family(kRefcount), target,
                          &count_bytes, /*exclusive=*/true);
    uint64_t count = 0;
    if (s.ok() && count_bytes.size() == 8) {
      count = LoadUint64LE(count_bytes.data());
    } else if (!s.ok() && !s.IsNotFound()) {
      return s;
    }
    std::string new_count;
    AppendUint64LE(&new_count, count + 1);
    s = txn->Put(db_->family(kRefcount), target, new_count);
    if (!s.ok()) return s;
    return txn->Commit();
  }

  std::unique_ptr<RawDb> db_;
  std::vector<PerThread> threads_;
  rocksdb::TransactionOptions txn_options_;
};

// ---------------------------------------------------------------------------
// Tables.

void PrintRule(int width) {
  std::printf("%s\n", std::string(static_cast<size_t>(width), '-').c_str());
}

std::string SizeLabel(size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + " B";
}

// ---------------------------------------------------------------------------
// Section 1: the same transaction shape.

struct ShapeCase {
  size_t value_bytes;
  size_t ops;
};

void RunShape(const Config& config) {
  const ShapeCase cases[] = {{100, 10000}, {1024, 10000}, {65536, 1500}};
  const int thread_counts[] = {1, 8};
  const char* phase_names[] = {"put (new object)", "put (duplicate)", "get"};
  std::printf(
      "\nEngine against raw RocksDB doing the same transaction shape\n"
      "(operations per second, median of %d interleaved rounds; ratio = "
      "engine / raw)\n",
      config.rounds);
  PrintRule(84);
  std::printf("%-18s %7s %7s %12s %12s %8s %9s %9s\n", "operation", "value",
              "threads", "engine op/s", "raw op/s", "ratio", "engine us",
              "raw us");
  PrintRule(84);
  for (const ShapeCase& c : cases) {
    const size_t ops = std::max<size_t>(
        64, static_cast<size_t>(static_cast<double>(c.ops) * config.scale));
    const std::vector<std::string> values = MakeValues(ops, c.value_bytes, 7);
    const std::vector<std::string> keys = MakeKeys(0, ops);
    const std::vector<std::string> dup_keys = MakeKeys(ops, ops);
    for (int threads : thread_counts) {
      // rates[side][phase] over the rounds.
      std::vector<double> rates[2][3];
      uint64_t failures = 0;
      for (int round = 0; round < config.rounds; ++round) {
        EngineSide engine;
        RawSide raw;
        Side* sides[2] = {&engine, &raw};
        const int first = round % 2;
        for (int k = 0; k < 2; ++k) {
          const int which = (first + k) % 2;
          Side* side = sides[which];
          ScratchDir dir(config.dir / (std::string("shape-") + side->name()));
          side->Open(dir.path(), threads);
          const PhaseResult put_new = RunPhase(
              threads, ops, config.phase_cap_seconds, [&](int t, size_t i) {
                return side->Put(t, keys[i], values[i]);
              });
          const PhaseResult put_dup = RunPhase(
              threads, ops, config.phase_cap_seconds, [&](int t, size_t i) {
                return side->Put(t, dup_keys[i], values[i]);
              });
          std::vector<std::string> out(static_cast<size_t>(threads));
          const PhaseResult get = RunPhase(
              threads, put_new.ops, config.phase_cap_seconds,
              [&](int t, size_t i) {
                return side->Get(t, keys[i], &out[static_cast<size_t>(t)]);
              });
          side->Close();
          rates[which][0].push_back(put_new.OpsPerSecond());
          rates[which][1].push_back(put_dup.OpsPerSecond());
          rates[which][2].push_back(get.OpsPerSecond());
          failures += put_new.failures + put_dup.failures + get.failures;
        }
      }
      for (int phase = 0; phase < 3; ++phase) {
        const double engine_rate = Median(rates[0][phase]);
        const double raw_rate = Median(rates[1][phase]);
        std::printf("%-18s %7s %7d %12.0f %12.0f %7.2fx %9.2f %9.2f\n",
                    phase_names[phase], SizeLabel(c.value_bytes).c_str(),
                    threads, engine_rate, raw_rate,
                    raw_rate > 0 ? engine_rate / raw_rate : 0.0,
                    engine_rate > 0 ? 1e6 / engine_rate : 0.0,
                    raw_rate > 0 ? 1e6 / raw_rate : 0.0);
      }
      if (failures != 0) {
        std::printf("  (%" PRIu64 " operations failed)\n", failures);
      }
    }
  }
  PrintRule(84);
}

// ---------------------------------------------------------------------------
// Section 2: opening a large store.

// Sum of the value sizes recorded in the metadata family: what the store's
// open adds up for its exact byte total.
uint64_t ScanMetaBytes(const RawDb& raw, uint64_t* objects) {
  // Read as the store's open reads it: once, past the block cache.
  rocksdb::ReadOptions read_options;
  read_options.fill_cache = false;
  read_options.readahead_size = 2 << 20;
  std::unique_ptr<rocksdb::Iterator> it(
      raw.db()->NewIterator(read_options, raw.family(4)));
  uint64_t total = 0;
  *objects = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const rocksdb::Slice meta = it->value();
    if (meta.size() >= 28) total += LoadUint64LE(meta.data() + meta.size() - 8);
    ++*objects;
  }
  return total;
}

void RunOpen(const Config& config) {
  const size_t objects = static_cast<size_t>(config.open_objects);
  constexpr size_t value_bytes = 100;
  ScratchDir dir(config.dir / "open-large");
  ScratchDir empty_dir(config.dir / "open-empty");
  std::printf("\nOpening a store of %zu objects of %zu B (%zu keys)\n", objects,
              value_bytes, objects);

  // Build it with the engine's own batches (single puts without them) on 8
  // threads, in a capped time.
  const double build_cap = 120.0;
  constexpr size_t kBuildBatch = 1000;
  uint64_t built = 0;
  {
    EngineSide engine;
    engine.Open(dir.path(), 8);
    const auto start = Clock::now();
    const size_t batches = (objects + kBuildBatch - 1) / kBuildBatch;
    PhaseResult result = RunPhase(8, batches, build_cap, [&](int t, size_t b) {
      thread_local std::mt19937_64 generator(static_cast<uint64_t>(t) * 7919 +
                                             1);
      std::vector<std::string> keys;
      std::string values(kBuildBatch * value_bytes, '\0');
      PairViews pairs;
      for (size_t i = b * kBuildBatch;
           i < std::min(objects, (b + 1) * kBuildBatch); ++i) {
        keys.push_back(MakeKey(i));
      }
      for (size_t j = 0; j < keys.size(); ++j) {
        for (size_t at = 0; at < value_bytes; at += 8) {
          const uint64_t word = generator();
          std::memcpy(&values[j * value_bytes + at], &word,
                      std::min<size_t>(8, value_bytes - at));
        }
        pairs.emplace_back(keys[j], std::string_view(values).substr(
                                        j * value_bytes, value_bytes));
      }
      return PutBatch(engine.store(), pairs);
    });
    result.ops = std::min<uint64_t>(objects, result.ops * kBuildBatch);
    result.failures *= kBuildBatch;
    built = result.ops - result.failures;
    std::printf("  built in %.1f s (%.0f pairs/s on 8 threads, %s)%s\n",
                SecondsSince(start), result.OpsPerSecond(),
                kHasBatches ? "PutMany of 1000" : "single puts",
                result.ops < objects ? ", stopped at the time cap" : "");
    engine.Close();
  }
  {
    // The first open after the build may replay the log; the figures below
    // are the steady state of a store that was closed cleanly.
    std::unique_ptr<vellamor::Store> store;
    const Status s =
        vellamor::Store::Open(dir.path().string(), &store, vellamor::Options());
    if (!s.ok()) Die("open large", s);
  }

  std::vector<double> engine_open, engine_empty_open, raw_open, meta_scan;
  uint64_t total_after_open = 0;
  uint64_t scanned_bytes = 0;
  uint64_t scanned_objects = 0;
  for (int round = 0; round < config.rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: {
          std::unique_ptr<vellamor::Store> store;
          const auto start = Clock::now();
          const Status s = vellamor::Store::Open(dir.path().string(), &store,
                                                 vellamor::Options());
          engine_open.push_back(SecondsSince(start));
          if (!s.ok()) Die("open large", s);
          total_after_open = store->GetTotalStoreBytes();
          break;
        }
        case 1: {
          std::unique_ptr<vellamor::Store> store;
          const auto start = Clock::now();
          const Status s = vellamor::Store::Open(empty_dir.path().string(),
                                                 &store, vellamor::Options());
          engine_empty_open.push_back(SecondsSince(start));
          if (!s.ok()) Die("open empty", s);
          break;
        }
        default: {
          auto start = Clock::now();
          RawDb raw(dir.path());
          raw_open.push_back(SecondsSince(start));
          start = Clock::now();
          scanned_bytes = ScanMetaBytes(raw, &scanned_objects);
          meta_scan.push_back(SecondsSince(start));
          break;
        }
      }
    }
  }
  PrintRule(84);
  std::printf("  %-56s %10.1f ms\n", "engine Open of an empty store",
              Median(engine_empty_open) * 1e3);
  std::printf("  %-56s %10.1f ms\n", "engine Open of the large store",
              Median(engine_open) * 1e3);
  std::printf("  %-56s %10.1f ms\n",
              "raw TransactionDB open of the large store (same options)",
              Median(raw_open) * 1e3);
  std::printf("  %-56s %10.1f ms\n",
              "  difference: what the engine adds to the open",
              (Median(engine_open) - Median(raw_open)) * 1e3);
  std::printf("  %-56s %10.1f ms\n",
              "raw scan of every object's metadata (sum of sizes)",
              Median(meta_scan) * 1e3);
  std::printf("  byte total right after Open: %" PRIu64
              " (stored objects: %" PRIu64 ", their bytes: %" PRIu64
              ", puts done: %" PRIu64 ")\n",
              total_after_open, scanned_objects, scanned_bytes, built);
  std::printf("  the total is %s\n",
              total_after_open == scanned_bytes
                  ? "exact from the moment Open returns"
                  : "NOT the stored bytes (the open does not compute it)");
  PrintRule(84);
}

// ---------------------------------------------------------------------------
// Section 3: batches against single calls.

struct BatchCase {
  size_t value_bytes;
  size_t keys;
  size_t batch;
};

void RunBatch(const Config& config) {
  if (!kHasBatches) {
    std::printf(
        "\nBatch operations: PutMany/GetMany are not part of this build's "
        "engine; skipped.\n");
    return;
  }
  const BatchCase cases[] = {
      {100, 32000, 1000}, {1024, 16000, 1000}, {65536, 1600, 100}};
  const int thread_counts[] = {1, 8};
  std::printf(
      "\nEngine batches against single calls (pairs or keys per second, "
      "median of %d interleaved rounds; ratio = batch / single)\n",
      config.rounds);
  PrintRule(84);
  std::printf("%-22s %7s %7s %6s %12s %12s %8s\n", "operation", "value",
              "threads", "batch", "single /s", "batch /s", "ratio");
  PrintRule(84);
  for (const BatchCase& c : cases) {
    const size_t n = std::max<size_t>(
        c.batch * 8,
        static_cast<size_t>(static_cast<double>(c.keys) * config.scale));
    const size_t batches = n / c.batch;
    const size_t count = batches * c.batch;
    const std::vector<std::string> single_keys = MakeKeys(0, count);
    const std::vector<std::string> batch_keys = MakeKeys(count, count);
    const std::vector<std::string> single_values =
        MakeValues(count, c.value_bytes, 11);
    const std::vector<std::string> batch_values =
        MakeValues(count, c.value_bytes, 13);
    std::vector<PairViews> put_batches(batches);
    std::vector<std::vector<std::string_view>> get_batches(batches);
    for (size_t i = 0; i < count; ++i) {
      put_batches[i / c.batch].emplace_back(batch_keys[i], batch_values[i]);
      get_batches[i / c.batch].emplace_back(single_keys[i]);
    }
    for (int threads : thread_counts) {
      // rates[phase]: single put, batch put, single get, batch get.
      std::vector<double> rates[4];
      uint64_t failures = 0;
      for (int round = 0; round < config.rounds; ++round) {
        EngineSide engine;
        ScratchDir dir(config.dir / "batch");
        engine.Open(dir.path(), threads);
        vellamor::Store* store = engine.store();
        const bool batch_first = round % 2 == 1;
        auto single_puts = [&] {
          const PhaseResult r = RunPhase(
              threads, count, config.phase_cap_seconds, [&](int, size_t i) {
                return store->Put(single_keys[i], single_values[i]).ok();
              });
          rates[0].push_back(r.OpsPerSecond());
          failures += r.failures;
        };
        auto batch_puts = [&] {
          const PhaseResult r = RunPhase(
              threads, batches, config.phase_cap_seconds,
              [&](int, size_t b) { return PutBatch(store, put_batches[b]); });
          rates[1].push_back(r.OpsPerSecond() * static_cast<double>(c.batch));
          failures += r.failures;
        };
        if (batch_first) batch_puts();
        single_puts();
        if (!batch_first) batch_puts();
        std::vector<std::string> out(static_cast<size_t>(threads));
        std::vector<std::vector<std::string>> outs(
            static_cast<size_t>(threads));
        auto single_gets = [&] {
          const PhaseResult r = RunPhase(
              threads, count, config.phase_cap_seconds, [&](int t, size_t i) {
                return store->Get(single_keys[i], &out[static_cast<size_t>(t)])
                    .ok();
              });
          rates[2].push_back(r.OpsPerSecond());
          failures += r.failures;
        };
        auto batch_gets = [&] {
          const PhaseResult r = RunPhase(
              threads, batches, config.phase_cap_seconds, [&](int t, size_t b) {
                return GetBatch(static_cast<const vellamor::Store*>(store),
                                get_batches[b], &outs[static_cast<size_t>(t)]);
              });
          rates[3].push_back(r.OpsPerSecond() * static_cast<double>(c.batch));
          failures += r.failures;
        };
        if (batch_first) batch_gets();
        single_gets();
        if (!batch_first) batch_gets();
        engine.Close();
      }
      const char* names[] = {"PutMany vs Put", "GetMany vs Get"};
      for (int op = 0; op < 2; ++op) {
        const double single = Median(rates[2 * op]);
        const double batch = Median(rates[2 * op + 1]);
        std::printf("%-22s %7s %7d %6zu %12.0f %12.0f %7.2fx\n", names[op],
                    SizeLabel(c.value_bytes).c_str(), threads, c.batch, single,
                    batch, single > 0 ? batch / single : 0.0);
      }
      if (failures != 0) {
        std::printf("  (%" PRIu64 " operations failed)\n", failures);
      }
    }
  }
  PrintRule(84);
}

void Usage() {
  std::fprintf(stderr,
               "usage: engine_bench [--rounds N] [--scale F] "
               "[--open-objects N] [--phase-cap-seconds S] [--dir PATH] "
               "[--sections shape,open,batch]\n");
  std::exit(2);
}

Config ParseArgs(int argc, char** argv) {
  Config config;
  config.dir = fs::temp_directory_path() /
               ("vellamor-engine-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--rounds") {
      config.rounds = std::max(1, std::atoi(value));
    } else if (arg == "--scale") {
      config.scale = std::atof(value);
    } else if (arg == "--open-objects") {
      config.open_objects = std::strtoull(value, nullptr, 10);
    } else if (arg == "--phase-cap-seconds") {
      config.phase_cap_seconds = std::atof(value);
    } else if (arg == "--dir") {
      config.dir = value;
    } else if (arg == "--sections") {
      const std::string sections = value;
      config.shape = sections.find("shape") != std::string::npos;
      config.open = sections.find("open") != std::string::npos;
      config.batch = sections.find("batch") != std::string::npos;
    } else {
      Usage();
    }
  }
  if (config.scale <= 0) Usage();
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = ParseArgs(argc, argv);
  // Tables appear as they are made, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ScratchDir root(config.dir);
  const auto start = Clock::now();
  std::printf("engine_bench: %u hardware threads, scale %.2f\n",
              std::thread::hardware_concurrency(), config.scale);
  if (config.shape) RunShape(config);
  if (config.open) RunOpen(config);
  if (config.batch) RunBatch(config);
  std::printf("\nengine_bench: done in %.0f s\n", SecondsSince(start));
  return 0;
}
