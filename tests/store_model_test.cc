// Copyright 2026 The Vellamor Authors.
//
// Randomized operation test: long random sequences of puts (with shared and
// normalization-equivalent values), gets, deletes, batches of puts and
// deletes, DeleteMany calls, clock steps, sweeps,
// prunes, evictions and reopens run against the store and against a plain
// model of what it must hold. The settable clock makes expiry, idle times and
// access-time updates part of every sequence. After each operation the
// store's keys, objects, counts, recorded times and running total must equal
// the model's, and the integrity check must find nothing. Seeds are fixed; a
// failure names the seed, the configuration and the last operations.
//
// Maintenance removes the keys of the objects it removes, in the same call;
// a put that lands on an expired object renews it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/normalize.h"
#include "internal/object_meta.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/write_batch.h"

namespace vellamor {
namespace testing {
namespace {

constexpr uint64_t kSecond = FakeClock::kMicrosPerSecond;

struct ModelConfig {
  const char* name;
  bool enable_gc;
  uint64_t ttl_seconds;
  bool track_access_time;
  uint64_t lru_update_interval_seconds;
  NormalizationMode normalization;
};

const ModelConfig kConfigs[] = {
    {"Defaults", true, 0, true, 0, NormalizationMode::NONE},
    {"OrphansAndTtl", false, 30, true, 5, NormalizationMode::NONE},
    {"TtlAndWhitespace", true, 20, true, 0, NormalizationMode::WHITESPACE},
    {"UntrackedAscii", false, 0, false, 0, NormalizationMode::ASCII},
    {"UnicodeLongInterval", true, 60, true, 10, NormalizationMode::UNICODE},
};

// Values that deduplicate with each other under some normalization mode and
// not under others, of several sizes.
const char* const kSharedValues[] = {
    "alpha",       "alpha ",      " alpha", "ALPHA",        "beta gamma",
    "beta  gamma", "beta\tgamma", "",       "\xef\xbc\xa1", "a",
    "\xc3\x80",    "\xc3\xa0",    "1/2",    "\xc2\xbd",     "omega omega omega",
};

const uint64_t kClockSteps[] = {0,
                                1,
                                kSecond - 1,
                                kSecond,
                                5 * kSecond,
                                11 * kSecond,
                                21 * kSecond,
                                31 * kSecond,
                                61 * kSecond};

const uint64_t kPruneLimits[] = {0, 1, 10, 25, 45, 100};

struct ModelObject {
  std::string id;
  std::string bytes;  // the value of the put that created it
  uint64_t created_us = 0;
  uint64_t accessed_us = 0;
  uint64_t references = 0;
};

class StoreModelTest
    : public StoreTest,
      public ::testing::WithParamInterface<std::tuple<ModelConfig, int>> {
 protected:
  void SetUp() override {
    config_ = std::get<0>(GetParam());
    rng_.seed(static_cast<uint64_t>(std::get<1>(GetParam())));
    options_.enable_gc = config_.enable_gc;
    options_.default_ttl_seconds = config_.ttl_seconds;
    options_.track_access_time = config_.track_access_time;
    options_.lru_update_interval_seconds = config_.lru_update_interval_seconds;
    options_.normalization_mode = config_.normalization;
    options_.metrics_sink = nullptr;
    options_.tracer = nullptr;
    Open();
  }

  // -- the model ------------------------------------------------------------

  std::string Canonical(const std::string& value) const {
    if (config_.normalization == NormalizationMode::NONE) return value;
    return internal::Normalize(value, config_.normalization);
  }

  bool Expired(const ModelObject& object) const {
    return config_.ttl_seconds != 0 &&
           clock_.now() - object.created_us > config_.ttl_seconds * kSecond;
  }

  uint64_t TotalBytes() const {
    uint64_t total = 0;
    for (const auto& entry : objects_) total += entry.second.bytes.size();
    return total;
  }

  void Release(const std::string& canonical) {
    ModelObject& object = objects_.at(canonical);
    if (--object.references == 0 && config_.enable_gc) {
      objects_.erase(canonical);
    }
  }

  // Removes the objects `doomed` selects, and the keys that name them.
  template <typename Doomed>
  uint64_t RemoveObjects(Doomed doomed) {
    uint64_t removed = 0;
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (doomed(it->second)) {
        it = objects_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    DropKeysOfRemovedObjects();
    return removed;
  }

  // The keys of removed objects go with them.
  void DropKeysOfRemovedObjects() {
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (objects_.count(it->second) == 0) {
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // -- operations: each runs on the store and on the model ------------------

  std::string PickKey() { return "key" + std::to_string(Uniform(12)); }

  std::string PickValue() {
    if (Uniform(5) == 0) return "unique " + std::to_string(step_);
    if (Uniform(10) == 0) return std::string(200 + Uniform(3) * 100, 'x');
    return kSharedValues[Uniform(std::size(kSharedValues))];
  }

  // The model's side of a put of `value` under `key` at the clock's time. A
  // new object's id is left empty for FillNewIds.
  void ModelPut(const std::string& key, const std::string& value) {
    const std::string canonical = Canonical(value);
    const auto old = keys_.find(key);
    const uint64_t now = clock_.now();
    // A put that lands on an expired object (a dedup hit or a no-op
    // overwrite) renews it: created and accessed now, readable again.
    auto renew_if_expired = [&](ModelObject& object) {
      if (Expired(object)) object.created_us = object.accessed_us = now;
    };
    if (old != keys_.end() && old->second == canonical) {
      renew_if_expired(objects_.at(canonical));
      return;
    }
    const auto found = objects_.find(canonical);
    if (found != objects_.end()) {
      ++found->second.references;
      renew_if_expired(found->second);
    } else {
      ModelObject object;
      object.bytes = value;
      object.created_us = object.accessed_us = now;
      object.references = 1;
      objects_.emplace(canonical, object);
    }
    std::optional<std::string> released;
    if (old != keys_.end()) released = old->second;
    keys_[key] = canonical;
    if (released) Release(*released);
  }

  // The model's side of a delete; returns whether the key existed.
  bool ModelDelete(const std::string& key) {
    const auto entry = keys_.find(key);
    if (entry == keys_.end()) return false;
    const std::string canonical = entry->second;
    keys_.erase(entry);
    Release(canonical);
    return true;
  }

  // Takes the ids of the objects the last call created from the store's
  // dedup index, which maps each content hash to its object.
  void FillNewIds() {
    for (auto& [canonical, object] : objects_) {
      if (object.id.empty()) {
        object.id = RawGet(store(), Family::kDedupIndex, Sha256(canonical))
                        .value_or("");
      }
    }
  }

  void DoPut() {
    const std::string key = PickKey();
    const std::string value = PickValue();
    Note("Put(" + key + ", \"" + value.substr(0, 20) + "\")");
    ASSERT_TRUE(store().Put(key, value).ok());
    ModelPut(key, value);
    FillNewIds();
  }

  // A batch of puts and deletes, some of them on the same keys.
  void DoWrite() {
    WriteBatch batch;
    std::vector<std::pair<std::string, std::optional<std::string>>> ops;
    std::string note = "Write(";
    for (uint64_t n = 1 + Uniform(6); n > 0; --n) {
      const std::string key = PickKey();
      if (Uniform(3) == 0) {
        batch.Delete(key);
        ops.emplace_back(key, std::nullopt);
        note += " del " + key;
      } else {
        const std::string value = PickValue();
        batch.Put(key, value);
        ops.emplace_back(key, value);
        note += " put " + key + "=\"" + value.substr(0, 12) + "\"";
      }
    }
    Note(note + " )");
    const Status s = store().Write(batch);
    ASSERT_TRUE(s.ok()) << s.ToString();
    for (const auto& [key, value] : ops) {
      if (value) {
        ModelPut(key, *value);
      } else {
        ModelDelete(key);
      }
    }
    FillNewIds();
  }

  void DoDeleteMany() {
    std::vector<std::string> keys;
    for (uint64_t n = Uniform(5); n > 0; --n) keys.push_back(PickKey());
    std::string note = "DeleteMany(";
    for (const std::string& key : keys) note += " " + key;
    Note(note + " )");
    uint64_t existed = 0;
    const Status s = store().DeleteMany(
        std::vector<std::string_view>(keys.begin(), keys.end()), &existed);
    ASSERT_TRUE(s.ok()) << s.ToString();
    uint64_t expected = 0;
    for (const std::string& key : keys) expected += ModelDelete(key) ? 1 : 0;
    ASSERT_EQ(existed, expected);
  }

  void DoGet() {
    const std::string key = PickKey();
    Note("Get(" + key + ")");
    std::string value;
    const Status s = store().Get(key, &value);
    const auto entry = keys_.find(key);
    if (entry == keys_.end()) {
      ASSERT_TRUE(s.IsNotFound()) << s.ToString();
      return;
    }
    ModelObject& object = objects_.at(entry->second);
    if (Expired(object)) {
      ASSERT_TRUE(s.IsNotFound()) << s.ToString();
      ASSERT_NE(s.ToString().find("Object expired"), std::string::npos)
          << s.ToString();
      return;
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(value, object.bytes);
    const uint64_t now = clock_.now();
    if (config_.track_access_time &&
        now - object.accessed_us >=
            config_.lru_update_interval_seconds * kSecond) {
      object.accessed_us = now;
    }
  }

  void DoDelete() {
    const std::string key = PickKey();
    Note("Delete(" + key + ")");
    const Status s = store().Delete(key);
    const bool existed = keys_.count(key) != 0;
    ASSERT_TRUE(existed ? s.ok() : s.IsNotFound()) << s.ToString();
    ModelDelete(key);
  }

  void DoAdvanceClock() {
    const uint64_t step = kClockSteps[Uniform(std::size(kClockSteps))];
    Note("Advance(" + std::to_string(step) + " us)");
    clock_.AdvanceMicros(step);
  }

  void DoSweep() {
    Note("Sweep()");
    uint64_t deleted = 0;
    ASSERT_TRUE(store().Sweep(&deleted).ok());
    const uint64_t expected = RemoveObjects([this](const ModelObject& o) {
      return o.references == 0 || Expired(o);
    });
    ASSERT_EQ(deleted, expected);
  }

  void DoPrune() {
    const uint64_t max_age = kPruneLimits[Uniform(std::size(kPruneLimits))];
    const uint64_t max_idle = kPruneLimits[Uniform(std::size(kPruneLimits))];
    Note("Prune(" + std::to_string(max_age) + ", " + std::to_string(max_idle) +
         ")");
    uint64_t deleted = 0;
    ASSERT_TRUE(store().Prune(max_age, max_idle, &deleted).ok());
    const uint64_t now = clock_.now();
    const uint64_t expected = RemoveObjects([&](const ModelObject& o) {
      return (max_age != 0 && now - o.created_us > max_age * kSecond) ||
             (max_idle != 0 && now - o.accessed_us > max_idle * kSecond);
    });
    ASSERT_EQ(deleted, expected);
  }

  void DoEvict() {
    const uint64_t total = TotalBytes();
    const uint64_t targets[] = {0, total / 3, total / 2, total, total * 2};
    const uint64_t target = targets[Uniform(std::size(targets))];
    Note("EvictLRU(" + std::to_string(target) + ")");
    uint64_t evicted = 0;
    ASSERT_TRUE(store().EvictLRU(target, &evicted).ok());

    // Least recently accessed first; equal times in object-id order.
    std::vector<const ModelObject*> order;
    for (const auto& entry : objects_) order.push_back(&entry.second);
    std::sort(order.begin(), order.end(),
              [](const ModelObject* a, const ModelObject* b) {
                return std::tie(a->accessed_us, a->id) <
                       std::tie(b->accessed_us, b->id);
              });
    std::vector<std::string> doomed;
    uint64_t remaining = total;
    for (const ModelObject* object : order) {
      if (remaining <= target) break;
      if (object->references == 0) continue;  // orphans are Sweep's
      doomed.push_back(object->id);
      remaining -= object->bytes.size();
    }
    RemoveObjects([&](const ModelObject& o) {
      return std::find(doomed.begin(), doomed.end(), o.id) != doomed.end();
    });
    ASSERT_EQ(evicted, doomed.size());
  }

  void DoReopen() {
    Note("Reopen()");
    Reopen();
  }

  // -- comparison -------------------------------------------------------------

  ::testing::AssertionResult AgreesWithModel() {
    std::vector<std::string> listed;
    if (!store().ListKeys(&listed, 0, "").ok()) {
      return ::testing::AssertionFailure() << "ListKeys failed";
    }
    std::vector<std::string> expected_keys;
    for (const auto& entry : keys_) expected_keys.push_back(entry.first);
    if (listed != expected_keys) {
      return ::testing::AssertionFailure()
             << "keys: store lists " << listed.size() << ", model has "
             << expected_keys.size();
    }
    for (const auto& [key, canonical] : keys_) {
      std::string id;
      if (!store().GetObjectId(key, &id).ok() ||
          id != objects_.at(canonical).id) {
        return ::testing::AssertionFailure()
               << "key " << key << " names another object";
      }
    }
    if (RawScan(store(), Family::kRefcount).size() != objects_.size()) {
      return ::testing::AssertionFailure()
             << "objects: store has "
             << RawScan(store(), Family::kRefcount).size() << ", model "
             << objects_.size();
    }
    for (const auto& entry : objects_) {
      const ModelObject& object = entry.second;
      const std::optional<std::string> meta_bytes =
          RawGet(store(), Family::kObjectMeta, object.id);
      const std::optional<std::string> count_bytes =
          RawGet(store(), Family::kRefcount, object.id);
      internal::ObjectMeta meta;
      uint64_t count = 0;
      if (!meta_bytes || !count_bytes ||
          !internal::ObjectMeta::Deserialize(*meta_bytes, &meta) ||
          !internal::DecodeUint64LE(*count_bytes, &count)) {
        return ::testing::AssertionFailure()
               << "object of \"" << object.bytes << "\" is incomplete";
      }
      if (meta.created_at_us != object.created_us ||
          meta.last_access_us != object.accessed_us ||
          count != object.references) {
        return ::testing::AssertionFailure()
               << "object of \"" << object.bytes << "\": created "
               << meta.created_at_us << " (model " << object.created_us
               << "), accessed " << meta.last_access_us << " (model "
               << object.accessed_us << "), count " << count << " (model "
               << object.references << ")";
      }
    }
    if (store().GetTotalStoreBytes() != TotalBytes()) {
      return ::testing::AssertionFailure()
             << "running total " << store().GetTotalStoreBytes() << ", model "
             << TotalBytes();
    }
    return ::testing::AssertionSuccess();
  }

  // The store's own integrity check finds nothing.
  ::testing::AssertionResult PassesTheIntegrityCheck() {
    CheckReport report;
    const Status s = store().Check(CheckOptions(), &report);
    if (!s.ok()) return ::testing::AssertionFailure() << s.ToString();
    if (!report.problems.empty()) {
      const CheckProblem& problem = report.problems.front();
      return ::testing::AssertionFailure()
             << CheckProblemKindName(problem.kind) << ": " << problem.detail;
    }
    if (report.keys_checked != keys_.size() ||
        report.objects_checked != objects_.size()) {
      return ::testing::AssertionFailure()
             << "checked " << report.keys_checked << " keys and "
             << report.objects_checked << " objects";
    }
    return ::testing::AssertionSuccess();
  }

  uint64_t Uniform(uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
  }

  // Keeps the last operations for the failure message.
  void Note(std::string op) {
    recent_.push_back(std::to_string(step_) + ": " + op);
    if (recent_.size() > 12) recent_.pop_front();
  }

  std::string Recent() const {
    std::ostringstream out;
    out << config_.name << ", seed " << std::get<1>(GetParam())
        << ", last operations:";
    for (const std::string& op : recent_) out << "\n  " << op;
    return out.str();
  }

  ModelConfig config_{};
  std::mt19937_64 rng_;
  std::map<std::string, std::string> keys_;     // key -> canonical value
  std::map<std::string, ModelObject> objects_;  // canonical value -> object
  uint64_t step_ = 0;
  std::deque<std::string> recent_;
};

TEST_P(StoreModelTest, RandomOperationsAgreeWithTheModel) {
  constexpr int kSteps = 400;
  for (step_ = 0; step_ < kSteps; ++step_) {
    // Per mille. A reopen flushes every family, which costs as much as
    // hundreds of other operations: two or three per sequence.
    const uint64_t roll = Uniform(1000);
    if (roll < 300) {
      DoPut();
    } else if (roll < 530) {
      DoGet();
    } else if (roll < 630) {
      DoDelete();
    } else if (roll < 700) {
      DoWrite();
    } else if (roll < 730) {
      DoDeleteMany();
    } else if (roll < 840) {
      DoAdvanceClock();
    } else if (roll < 890) {
      DoSweep();
    } else if (roll < 940) {
      DoPrune();
    } else if (roll < 994) {
      DoEvict();
    } else {
      DoReopen();
    }
    if (HasFatalFailure() || HasFailure()) {
      FAIL() << Recent();
    }
    ASSERT_TRUE(AgreesWithModel()) << Recent();
    // The full check reads and hashes every value: every few steps, and at
    // the end.
    if (step_ % 8 == 7 || step_ + 1 == kSteps) {
      ASSERT_TRUE(PassesTheIntegrityCheck()) << Recent();
    }
  }
  EXPECT_STORE_INVARIANTS(store());
}

std::string ConfigAndSeedName(
    const ::testing::TestParamInfo<std::tuple<ModelConfig, int>>& info) {
  return std::string(std::get<0>(info.param).name) + "Seed" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Configs, StoreModelTest,
                         ::testing::Combine(::testing::ValuesIn(kConfigs),
                                            ::testing::Range(1, 5)),
                         ConfigAndSeedName);

}  // namespace
}  // namespace testing
}  // namespace vellamor
