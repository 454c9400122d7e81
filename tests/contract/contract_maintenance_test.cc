// Copyright 2026 The Vellamor Authors.
//
// Time to live, access order and the three removals (sweep, prune,
// eviction) on the settable clock; the health figures; and a store that
// random churn leaves as a plain model says, with a clean check.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "contract/contract_testing.h"

namespace vellamor {
namespace testing {
namespace {

// Checks what a store removes and when, moving time by hand through clock_ so that ages are exact
// to the microsecond. A test changes options_ before it calls Open, puts values, advances the
// clock, then compares the counts returned by Sweep, Prune and EvictLRU with what reads, key
// counts and byte totals show. Those counts are of stored objects, not keys: keys with equal
// content share one object and lose it together. The last test leaves the clock alone and compares
// the store with a std::map after random operations.
constexpr const char* kGone = "NotFound: ";
// An expired object that is still stored reads as this; once a sweep has removed it, its key reads
// as kGone. The two strings let a test tell the stages apart.
constexpr const char* kExpired = "NotFound: Object expired";

class ContractMaintenanceTest : public ContractTest {
 protected:
  uint64_t Sweep() {
    // No test expects 99, so a call that returns OK without setting its count still fails the
    // caller's comparison.
    uint64_t n = 99;
    const Status s = store().Sweep(&n);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return n;
  }
  uint64_t Prune(uint64_t max_age, uint64_t max_idle) {
    uint64_t n = 99;
    const Status s = store().Prune(max_age, max_idle, &n);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return n;
  }
  uint64_t Evict(uint64_t target) {
    uint64_t n = 99;
    const Status s = store().EvictLRU(target, &n);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return n;
  }
  HealthStats Health() {
    HealthStats stats;
    const Status s = store().GetHealth(&stats);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return stats;
  }
};

TEST_P(ContractMaintenanceTest, ObjectsExpireAfterTheirTimeToLive) {
  options_.default_ttl_seconds = 10;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("old", "value one"));
  // The puts are at 0 s and 4 s. At 10 s "old" has reached the limit but not passed it; one
  // microsecond later it has, while "young" is only just over 6 s old.
  clock_.AdvanceSeconds(4);
  CONTRACT_ASSERT_OK(store().Put("young", "value two"));
  clock_.AdvanceSeconds(6);
  EXPECT_EQ(Read("old"), "value one");  // exactly the time to live
  EXPECT_EQ(Sweep(), 0u);

  clock_.AdvanceMicros(1);
  EXPECT_EQ(Read("old"), kExpired);
  EXPECT_EQ(Read("young"), "value two");
  // This has to come before the sweep, which removes the object being counted. It also shows that
  // the failed read just above left the expired object in place.
  EXPECT_EQ(Health().expired_objects, 1u);
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_EQ(Read("old"), kGone);
  EXPECT_EQ(Keys(), 1u) << "the expired object's key went with it";
  EXPECT_EQ(store().GetTotalStoreBytes(), 9u);
  EXPECT_EQ(Sweep(), 0u);
  ExpectCheckClean();
}

// A put of the content of an expired object renews it.
TEST_P(ContractMaintenanceTest, APutRenewsAnExpiredObject) {
  options_.default_ttl_seconds = 10;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("a", "content"));
  clock_.AdvanceSeconds(11);
  EXPECT_EQ(Read("a"), kExpired);
  // The put comes at 11 s, past the limit of 10, and finds the same content stored under "a". Both
  // keys share that object, so renewing it makes "a" readable again and leaves the sweep nothing
  // to take.
  CONTRACT_ASSERT_OK(store().Put("b", "content"));
  EXPECT_EQ(Read("a"), "content");
  EXPECT_EQ(Read("b"), "content");
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(UniqueValues(), 1u);
  ExpectCheckClean();
}

TEST_P(ContractMaintenanceTest, SweepRemovesOrphansOnce) {
  // With collection off, deleting the last key of a value leaves the object stored, which gives
  // the sweep something to find.
  options_.enable_gc = false;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("a", "x1"));
  CONTRACT_ASSERT_OK(store().Put("c", "x1"));
  CONTRACT_ASSERT_OK(store().Put("b", "x2"));
  CONTRACT_ASSERT_OK(store().Delete("b"));
  // "x1" keeps its other key "c", so only "x2" is an orphan. The byte total still includes it (2 +
  // 2 = 4), but the count of unique values does not.
  CONTRACT_ASSERT_OK(store().Delete("a"));
  EXPECT_EQ(store().GetTotalStoreBytes(), 4u);
  EXPECT_EQ(UniqueValues(), 1u);
  EXPECT_EQ(Health().orphaned_objects, 1u);

  EXPECT_EQ(Sweep(), 1u);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 2u);
  EXPECT_EQ(Read("c"), "x1");
  EXPECT_EQ(Health().total_objects, 1u);
  ExpectCheckClean();
}

TEST_P(ContractMaintenanceTest, PruneByAgeAndByIdleTime) {
  options_.lru_update_interval_seconds = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("old", "created first"));
  CONTRACT_ASSERT_OK(store().Put("read", "read later"));
  CONTRACT_ASSERT_OK(store().Put("also old", "created first"));
  clock_.AdvanceSeconds(10);
  CONTRACT_ASSERT_OK(store().Put("young", "created later"));
  // This read at 10 s resets the idle time of "read later" but not its age. At 15 s it is idle for
  // 5 s and 15 s old, so the idle limit of 12 spares it and the age limit of 12 takes it.
  ASSERT_EQ(Read("read"), "read later");
  clock_.AdvanceSeconds(5);

  // A limit of 0 switches that test off; it does not mean "older than zero", which would remove
  // everything here.
  EXPECT_EQ(Prune(0, 0), 0u);
  // The result is 1 although two keys go, because "old" and "also old" share one object.
  EXPECT_EQ(Prune(0, 12), 1u);  // "created first": idle for 15 s
  EXPECT_EQ(Read("old"), kGone);
  EXPECT_EQ(Read("also old"), kGone);
  EXPECT_EQ(Read("read"), "read later");
  EXPECT_EQ(Prune(12, 0), 1u);  // "read later": 15 s old
  EXPECT_EQ(Read("read"), kGone);
  EXPECT_EQ(Prune(5, 0), 0u);  // exactly the limit is not older than it
  clock_.AdvanceMicros(1);
  EXPECT_EQ(Prune(5, 0), 1u);
  EXPECT_EQ(Keys(), 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  ExpectCheckClean();
}

TEST_P(ContractMaintenanceTest, EvictsLeastRecentlyAccessedFirst) {
  options_.lru_update_interval_seconds = 0;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("a", "0123456789"));
  clock_.AdvanceSeconds(1);
  CONTRACT_ASSERT_OK(store().Put("b", "abcdefghij"));
  CONTRACT_ASSERT_OK(store().Put("b2", "abcdefghij"));
  clock_.AdvanceSeconds(1);
  CONTRACT_ASSERT_OK(store().Put("c", "ABCDEFGHIJ"));
  clock_.AdvanceSeconds(1);
  // Access times are now b = 1 s, c = 2 s and a = 3 s, so the object created first is the last in
  // line for eviction.
  ASSERT_EQ(Read("a"), "0123456789");  // now the most recent access
  ASSERT_EQ(store().GetTotalStoreBytes(), 30u);

  EXPECT_EQ(Evict(1000), 0u);
  // Eviction stops as soon as the total is at or below the target: 30 bytes, 20 after "b" and "b2"
  // lose their shared object, 10 after "c". Since 10 is within 15, "a" stays.
  EXPECT_EQ(Evict(15), 2u);
  EXPECT_EQ(Read("b"), kGone);
  EXPECT_EQ(Read("b2"), kGone);
  EXPECT_EQ(Read("c"), kGone);
  EXPECT_EQ(Read("a"), "0123456789");
  EXPECT_EQ(store().GetTotalStoreBytes(), 10u);
  EXPECT_EQ(Evict(10), 0u);
  EXPECT_EQ(Evict(9), 1u);
  EXPECT_EQ(Keys(), 0u);
  ExpectCheckClean();
}

// Without access tracking a read moves nothing: the order is creation's.
TEST_P(ContractMaintenanceTest, WithoutAccessTrackingReadsMoveNothing) {
  options_.track_access_time = false;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("first", "aaaa"));
  clock_.AdvanceSeconds(1);
  CONTRACT_ASSERT_OK(store().Put("second", "bbbb"));
  clock_.AdvanceSeconds(1);
  ASSERT_EQ(Read("first"), "aaaa");
  // The store holds 8 bytes, so one object has to go to reach 4. Had the read counted as an
  // access, "second" would have been evicted instead.
  EXPECT_EQ(Evict(4), 1u);
  EXPECT_EQ(Read("first"), kGone);
  EXPECT_EQ(Read("second"), "bbbb");
}

TEST_P(ContractMaintenanceTest, HealthFillsEveryField) {
  options_.lru_update_interval_seconds = 0;
  options_.enable_gc = false;
  options_.default_ttl_seconds = 100;
  ASSERT_NO_FATAL_FAILURE(Open());
  {
    const HealthStats stats = Health();
    EXPECT_EQ(stats.total_keys, 0u);
    EXPECT_EQ(stats.total_objects, 0u);
    // With no objects the ratio is reported as 0, not as the result of dividing by zero.
    EXPECT_EQ(stats.dedup_ratio, 0.0);
  }
  CONTRACT_ASSERT_OK(store().Put("expiring", "oldest"));
  clock_.AdvanceSeconds(60);
  for (int i = 0; i < 6; ++i) {
    CONTRACT_ASSERT_OK(
        store().Put("key" + std::to_string(i), i % 2 ? "odd" : "even!"));
  }
  CONTRACT_ASSERT_OK(store().Put("gone", "orphan"));
  CONTRACT_ASSERT_OK(store().Delete("gone"));
  clock_.AdvanceSeconds(30);
  ASSERT_EQ(Read("key1"), "odd");
  // The clock now stands at 60 + 30 + 11.9 = 101.9 s. Only "expiring" is past 100 s; its age is
  // cut to 101, and the read of "key1" is 11.9 s back, cut to 11.
  clock_.AdvanceMicros(11900000);  // 11.9 s: ages are whole seconds

  const HealthStats stats = Health();
  EXPECT_EQ(stats.total_keys, 7u);
  EXPECT_EQ(stats.total_objects, 4u);
  // "oldest" 6, "even!" 5, "odd" 3 and the orphan 6 make 20. The orphan also counts among the 4
  // objects that divide the 7 keys in the ratio below.
  EXPECT_EQ(stats.total_bytes, 20u);
  EXPECT_EQ(stats.expired_objects, 1u);
  EXPECT_EQ(stats.orphaned_objects, 1u);
  EXPECT_EQ(stats.oldest_object_age_s, 101u);
  EXPECT_EQ(stats.newest_access_age_s, 11u);
  EXPECT_EQ(stats.dedup_ratio, 7.0 / 4.0);
}

// Random puts, overwrites, deletes and batches over a few values, then
// maintenance: the store reads as the plain model of it, every count is
// exact, and the check finds nothing.
TEST_P(ContractMaintenanceTest, ChurnEndsAsTheModelWithACleanCheck) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc" : "no gc");
    options_.enable_gc = gc;
    std::unique_ptr<Store> s;
    CONTRACT_ASSERT_OK(OpenAt(NewLocation(), options_, &s));
    std::map<std::string, std::string> model;
    // Fixed seeds repeat the same operations on each run, so a failure can be reproduced. Drawing
    // from 40 keys and 12 values makes overwrites, shared values and deletes of absent keys
    // frequent.
    std::mt19937 random(gc ? 17 : 23);
    const auto key = [&] { return "key" + std::to_string(random() % 40); };
    const auto value = [&] { return "value " + std::to_string(random() % 12); };
    for (int i = 0; i < 600; ++i) {
      const unsigned what = random() % 10;
      if (what < 5) {
        const std::string k = key(), v = value();
        CONTRACT_ASSERT_OK(s->Put(k, v));
        model[k] = v;
      } else if (what < 7) {
        const std::string k = key();
        const Status st = s->Delete(k);
        // Delete must fail for a key that is not stored, so its status has to agree with whether
        // the model held the key.
        EXPECT_EQ(st.ok(), model.erase(k) == 1) << st.ToString();
      } else if (what < 9) {
        WriteBatch batch;
        for (int j = 0; j < 4; ++j) {
          const std::string k = key();
          if (random() % 3 == 0) {
            batch.Delete(k);
            // Unlike a single Delete, a batch may delete an absent key and still succeed. The
            // model follows the batch's order, so the last operation on a repeated key wins in
            // both.
            model.erase(k);
          } else {
            const std::string v = value();
            batch.Put(k, v);
            model[k] = v;
          }
        }
        CONTRACT_ASSERT_OK(s->Write(batch));
      } else {
        std::vector<std::string> keys = {key(), key(), key()};
        uint64_t existed = 0;
        CONTRACT_ASSERT_OK(
            s->DeleteMany({keys[0], keys[1], keys[2]}, &existed));
        uint64_t expected = 0;
        // A key drawn twice counts once: for key3, key3 and key7, all stored, the expected number
        // is 2. The set drops the repeat before the model is asked.
        for (const std::string& k :
             std::set<std::string>(keys.begin(), keys.end())) {
          expected += model.erase(k);
        }
        EXPECT_EQ(existed, expected);
      }
    }
    ExpectCheckClean(s.get());
    uint64_t swept = 0;
    // The sweep must precede the byte comparison: without collection, orphans are still in the
    // store and would be counted, whereas the model only knows values that have a key.
    CONTRACT_ASSERT_OK(s->Sweep(&swept));
    if (gc) {
      EXPECT_EQ(swept, 0u);
    }
    ExpectCheckClean(s.get());

    std::set<std::string> distinct;
    uint64_t bytes = 0;
    for (const auto& [k, v] : model) {
      // Each distinct value adds its size once, however many keys hold it, as the store keeps one
      // object for it.
      if (distinct.insert(v).second) bytes += v.size();
    }
    const ApiContents contents = ApiContentsOf(*s);
    EXPECT_EQ(contents.values, model);
    EXPECT_EQ(contents.keys, model.size());
    EXPECT_EQ(contents.unique_values, distinct.size());
    EXPECT_EQ(contents.sharing.size(), distinct.size());
    EXPECT_EQ(contents.total_bytes, bytes);
    uint64_t approx = 0;
    CONTRACT_ASSERT_OK(s->CountKeysApprox(&approx));
    EXPECT_EQ(approx, model.size());
    CONTRACT_ASSERT_OK(s->CountUniqueValuesApprox(&approx));
    EXPECT_EQ(approx, distinct.size());
  }
}

VELLAMOR_CONTRACT_SUITE(ContractMaintenanceTest);

}  // namespace
}  // namespace testing
}  // namespace vellamor
