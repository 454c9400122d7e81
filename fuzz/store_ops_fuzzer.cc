// Copyright 2026 The Vellamor Authors.
//
// A sequence of store operations decoded from the input, on a store that
// starts empty, with a settable clock: puts of short values under
// a few keys, gets, deletes, clock steps, sweeps, prunes, evictions, counts,
// listings, health and reopens, with options (garbage collection, time to
// live, normalization) taken from the input too. Every call
// must return a status its contract allows; a get must return the value of
// the key's last put (up to normalization) unless maintenance or expiry may
// have removed it, and never a deleted key's; and after the sequence every
// invariant that ties the column families together must hold, by the
// store's integrity check and by the tests' invariant checker.
//
// Opening a database costs far more than a whole sequence, so each set of
// options has one store that serves every input with those options: it is
// emptied record by record (and its clock set back) before each input, and
// reopened only when the input asks for a reopen.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "families.h"
#include "fuzz_check.h"
#include "internal/normalize.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb/write_batch.h"
#include "rocksdb_access.h"
#include "testing/fake_clock.h"
#include "testing/invariant_checker.h"
#include "vellamor/store.h"
#include "vellamor/write_batch.h"

namespace {

using vellamor::NormalizationMode;
using vellamor::Options;
using vellamor::Status;
using vellamor::Store;

// The directory of a store, made in $VELLAMOR_FUZZ_SCRATCH_DIR when that is
// set (scripts/fuzz.sh sets it and removes it after the run), else in
// /dev/shm or the temporary directory. The shared stores below live as long
// as the process, so their directories are not removed by the fuzzer itself.
class ScratchDir {
 public:
  ScratchDir() {
    const char* scratch = std::getenv("VELLAMOR_FUZZ_SCRATCH_DIR");
    const std::filesystem::path base =
        scratch != nullptr && *scratch != '\0' ? std::filesystem::path(scratch)
        : std::filesystem::exists("/dev/shm")
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vellamor-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A store that inputs with the same options share.
struct Shared {
  ScratchDir dir;
  vellamor::testing::FakeClock clock;
  Options options;
  std::unique_ptr<Store> store;

  void Open() {
    store.reset();
    FUZZ_CHECK(Store::Open(dir.path(), &store, options).ok());
  }

  // Deletes every record of every family, so that the store is empty again.
  void Empty() {
    rocksdb::TransactionDB* db = vellamor::internal::RocksDbAccess::db(*store);
    const vellamor::internal::StoreFamilies& f =
        vellamor::internal::RocksDbAccess::families(*store);
    rocksdb::WriteBatch batch;
    for (const vellamor::internal::Family role :
         vellamor::internal::kAllFamilies) {
      rocksdb::ColumnFamilyHandle* family = f[role];
      std::unique_ptr<rocksdb::Iterator> it(
          db->NewIterator(rocksdb::ReadOptions(), family));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        FUZZ_CHECK(batch.Delete(family, it->key()).ok());
      }
      FUZZ_CHECK(it->status().ok());
    }
    FUZZ_CHECK(db->Write(rocksdb::WriteOptions(), &batch).ok());
    vellamor::internal::RocksDbAccess::state(*store).total_store_bytes.store(0);
  }
};

// The options come from one byte of the input: 16 combinations of garbage
// collection, a time to live and the normalization mode, each with its own
// store, opened when first needed.
constexpr int kOptionSets = 16;

Shared& StoreFor(int option_set) {
  static Shared* shared[kOptionSets] = {};
  Shared*& s = shared[option_set];
  if (s == nullptr) {
    s = new Shared;
    s->options.clock = &s->clock;
    s->options.block_cache_bytes = 1 << 20;
    s->options.enable_gc = (option_set & 1) != 0;
    s->options.default_ttl_seconds = (option_set & 2) != 0 ? 3 : 0;
    s->options.normalization_mode =
        static_cast<NormalizationMode>(option_set >> 2);
    // Values longer than this are hashed raw: both paths are taken.
    s->options.normalization_max_bytes = 8;
    s->options.lru_update_interval_seconds = 1;
    s->Open();
  }
  return *s;
}

// What a key must read as: the canonical form of its last put value, or
// absent. `may_be_gone` is set once maintenance or expiry may have removed
// its object.
struct Expected {
  std::string canonical;
  bool may_be_gone = false;
};

// Statuses any data operation may return on an open store under these
// conditions; anything else is a fault.
bool Acceptable(const Status& s) { return s.ok() || s.IsNotFound(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Shared& shared = StoreFor(in.ConsumeIntegralInRange<int>(0, kOptionSets - 1));
  shared.Empty();
  vellamor::testing::FakeClock& clock = shared.clock;
  clock.SetMicros(vellamor::testing::FakeClock().now());
  const Options& options = shared.options;
  auto canonical = [&options](const std::string& value) {
    const bool normalized =
        options.normalization_mode != NormalizationMode::NONE &&
        (options.normalization_max_bytes == 0 ||
         value.size() <= options.normalization_max_bytes);
    return normalized ? vellamor::internal::Normalize(
                            value, options.normalization_mode)
                      : value;
  };
  std::unique_ptr<Store>& store = shared.store;
  bool reopened = false;
  std::map<std::string, Expected> keys;
  auto removals_possible = [&keys] {
    for (auto& entry : keys) entry.second.may_be_gone = true;
  };

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const std::string key(
        1, static_cast<char>('a' + in.ConsumeIntegralInRange<int>(0, 5)));
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
      case 0:
      case 1:
      case 2: {
        const std::string value = in.ConsumeRandomLengthString(24);
        const Status s = store->Put(key, value);
        FUZZ_CHECK(s.ok());
        keys[key] = Expected{canonical(value), false};
        break;
      }
      case 3:
      case 4: {
        std::string value;
        const Status s = store->Get(key, &value);
        FUZZ_CHECK(Acceptable(s));
        const auto entry = keys.find(key);
        if (entry == keys.end()) {
          FUZZ_CHECK(s.IsNotFound());
        } else if (s.ok()) {
          FUZZ_CHECK(canonical(value) == entry->second.canonical);
        } else {
          FUZZ_CHECK(entry->second.may_be_gone ||
                     options.default_ttl_seconds != 0);
        }
        break;
      }
      case 5: {
        const Status s = store->Delete(key);
        FUZZ_CHECK(Acceptable(s));
        const auto entry = keys.find(key);
        if (entry == keys.end()) FUZZ_CHECK(s.IsNotFound());
        if (s.IsNotFound() && entry != keys.end()) {
          FUZZ_CHECK(entry->second.may_be_gone);
        }
        keys.erase(key);
        break;
      }
      case 6:
        clock.AdvanceMicros(in.ConsumeIntegralInRange<uint64_t>(0, 4) *
                            vellamor::testing::FakeClock::kMicrosPerSecond / 2);
        break;
      case 7: {
        uint64_t removed = 0;
        FUZZ_CHECK(store->Sweep(&removed).ok());
        if (options.default_ttl_seconds != 0) removals_possible();
        break;
      }
      case 8: {
        uint64_t removed = 0;
        const uint64_t max_age = in.ConsumeIntegralInRange<uint64_t>(0, 3);
        const uint64_t max_idle = in.ConsumeIntegralInRange<uint64_t>(0, 3);
        FUZZ_CHECK(store->Prune(max_age, max_idle, &removed).ok());
        if (removed != 0) removals_possible();
        break;
      }
      case 9: {
        uint64_t evicted = 0;
        FUZZ_CHECK(
            store
                ->EvictLRU(in.ConsumeIntegralInRange<uint64_t>(0, 64), &evicted)
                .ok());
        if (evicted != 0) removals_possible();
        break;
      }
      case 10:
      case 11: {
        uint64_t count = 0;
        FUZZ_CHECK(store->CountKeys(&count).ok());
        FUZZ_CHECK(store->CountUniqueValues(&count).ok());
        std::vector<std::string> listed;
        FUZZ_CHECK(store->ListKeys(&listed, 0, "").ok());
        for (const auto& entry : keys) {
          if (!entry.second.may_be_gone) {
            FUZZ_CHECK(std::find(listed.begin(), listed.end(), entry.first) !=
                       listed.end());
          }
        }
        vellamor::HealthStats health;
        FUZZ_CHECK(store->GetHealth(&health).ok());
        FUZZ_CHECK(health.orphaned_objects <= health.total_objects);
        break;
      }
      case 12: {
        // Puts and deletes in one batch: the expectations follow them in
        // order, so the later operation on a key wins.
        vellamor::WriteBatch batch;
        std::vector<std::pair<std::string, std::optional<std::string>>> ops;
        for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
          std::string op_key(
              1, static_cast<char>('a' + in.ConsumeIntegralInRange<int>(0, 5)));
          if (in.ConsumeBool()) {
            std::string value = in.ConsumeRandomLengthString(24);
            batch.Put(op_key, value);
            ops.emplace_back(std::move(op_key), std::move(value));
          } else {
            batch.Delete(op_key);
            ops.emplace_back(std::move(op_key), std::nullopt);
          }
        }
        FUZZ_CHECK(store->Write(batch).ok());
        for (const auto& [op_key, value] : ops) {
          if (value) {
            keys[op_key] = Expected{canonical(*value), false};
          } else {
            keys.erase(op_key);
          }
        }
        break;
      }
      default:
        // A reopen costs as much as many inputs: at most one per input, and
        // only when a second byte asks for it too.
        if (!reopened && in.ConsumeIntegral<uint8_t>() == 0xa5) {
          reopened = true;
          shared.Open();
        }
        break;
    }
  }

  // Every rule that ties the families together holds, by the store's own
  // check and by the tests' independent one.
  vellamor::CheckReport check;
  FUZZ_CHECK(store->Check(vellamor::CheckOptions(), &check).ok());
  for (const vellamor::CheckProblem& problem : check.problems) {
    std::fprintf(
        stderr, "check found %s: %s\n",
        std::string(vellamor::CheckProblemKindName(problem.kind)).c_str(),
        problem.detail.c_str());
  }
  FUZZ_CHECK(check.problems.empty());
  const vellamor::testing::InvariantReport report =
      vellamor::testing::CheckInvariants(*store);
  for (const std::string& violation : report.violations) {
    std::fprintf(stderr, "invariant violated: %s\n", violation.c_str());
  }
  FUZZ_CHECK(report.violations.empty());
  return 0;
}
