// Copyright 2026 The Vellamor Authors.
//
// The constant-time counts (CountKeysApprox, CountUniqueValuesApprox) agree
// with the exact scans from the open on, through every kind of write and
// under concurrent writers (after a crash: see store_fork_test, since a test
// that forks cannot run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

struct Counts {
  uint64_t keys = 0;
  uint64_t unique = 0;
  bool operator==(const Counts& o) const {
    return keys == o.keys && unique == o.unique;
  }
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{keys " << c.keys << ", unique " << c.unique << "}";
}

Counts Fast(const Store& store) {
  Counts c;
  EXPECT_TRUE(store.CountKeysApprox(&c.keys).ok());
  EXPECT_TRUE(store.CountUniqueValuesApprox(&c.unique).ok());
  return c;
}

Counts Exact(const Store& store) {
  Counts c;
  EXPECT_TRUE(store.CountKeys(&c.keys).ok());
  EXPECT_TRUE(store.CountUniqueValues(&c.unique).ok());
  return c;
}

std::string Key(int i) { return "key" + std::to_string(i); }
std::string Value(int i) { return "value" + std::to_string(i); }

// 2,000 puts, 1,000 deletes, 500 overwrites with new values, leaving 1,000
// keys that name 1,000 distinct values. Returns the first failure.
Status RunReproducer(Store& store) {
  Status s;
  for (int i = 0; i < 2000 && s.ok(); ++i) s = store.Put(Key(i), Value(i));
  for (int i = 0; i < 1000 && s.ok(); ++i) s = store.Delete(Key(i));
  for (int i = 1000; i < 1500 && s.ok(); ++i) {
    s = store.Put(Key(i), Value(i + 10000));
  }
  return s;
}

class CountsTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }
};

TEST_F(CountsTest, ReproducerBeforeAndAfterAReopen) {
  EXPECT_EQ(Fast(store()), (Counts{0, 0}));
  const Status s = RunReproducer(store());
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(Fast(store()), (Counts{1000, 1000}));
  EXPECT_EQ(Exact(store()), (Counts{1000, 1000}));
  Reopen();
  EXPECT_EQ(Fast(store()), (Counts{1000, 1000}));
}

// One row a kind of write; after each the fast counts are the exact ones,
// and those are the literal figures of the row.
TEST_F(CountsTest, EveryKindOfWriteMovesTheCountsAsTheScansSeeThem) {
  options_.enable_gc = false;
  options_.default_ttl_seconds = 60;
  Reopen();
  auto put = [this](const char* k, const char* v) {
    return [this, k, v] { ASSERT_TRUE(store().Put(k, v).ok()); };
  };
  auto del = [this](const char* k) {
    return [this, k] { ASSERT_TRUE(store().Delete(k).ok()); };
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    Counts after;
  };
  const std::vector<Step> steps = {
      {"new key, new value", put("a", "x"), {1, 1}},
      {"new key, same value", put("b", "x"), {2, 1}},
      {"overwrite with the same value", put("b", "x"), {2, 1}},
      {"overwrite with a new value", put("b", "y"), {2, 2}},
      {"delete leaves an orphan", del("b"), {1, 1}},
      {"a put of the orphan's value references it again",
       put("c", "y"),
       {2, 2}},
      {"delete of a missing key",
       [this] { EXPECT_TRUE(store().Delete("none").IsNotFound()); },
       {2, 2}},
      {"batch: a key put twice and a shared value",
       [this] {
         ASSERT_TRUE(
             store().PutMany({{"d", "z"}, {"d", "w"}, {"e", "w"}}).ok());
       },
       {4, 3}},
      {"delete many, one missing",
       [this] {
         uint64_t existed = 0;
         ASSERT_TRUE(store().DeleteMany({"d", "e", "none"}, &existed).ok());
         EXPECT_EQ(existed, 2u);
       },
       {2, 2}},
      {"sweep removes orphans, which were not counted",
       [this] {
         uint64_t removed = 0;
         ASSERT_TRUE(store().Sweep(&removed).ok());
         EXPECT_EQ(removed, 2u);  // "z" and "w"
       },
       {2, 2}},
      {"expired objects are counted until a sweep removes them",
       [this] {
         clock_.AdvanceSeconds(61);
         uint64_t removed = 0;
         ASSERT_TRUE(store().Sweep(&removed).ok());
         EXPECT_EQ(removed, 2u);
       },
       {0, 0}},
      {"new values", put("f", "p"), {1, 1}},
      {"and another", put("g", "q"), {2, 2}},
      {"eviction removes objects and their keys",
       [this] {
         uint64_t evicted = 0;
         ASSERT_TRUE(store().EvictLRU(0, &evicted).ok());
         EXPECT_EQ(evicted, 2u);
       },
       {0, 0}},
      {"prune removes them too",
       [this] {
         ASSERT_TRUE(store().Put("h", "r").ok());
         clock_.AdvanceSeconds(10);
         uint64_t removed = 0;
         ASSERT_TRUE(store().Prune(5, 0, &removed).ok());
         EXPECT_EQ(removed, 1u);
       },
       {0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(Exact(store()), step.after);
    EXPECT_EQ(Fast(store()), step.after);
  }
}

// A repair that drops dangling keys and recounts references moves the
// counts as the scans then see them.
TEST_F(CountsTest, RepairsMoveTheCounts) {
  ASSERT_TRUE(store().Put("a", "x").ok());
  ASSERT_TRUE(store().Put("b", "y").ok());
  RawPut(store(), Family::kUserKv, "ghost", "no-such-object!!");
  const std::string y = ObjectIdOf("b");
  RawPut(store(), Family::kRefcount, y, std::string(8, '\0'));  // count 0
  Reopen();
  EXPECT_EQ(Fast(store()), (Counts{3, 1}));
  EXPECT_EQ(Exact(store()), (Counts{3, 1}));
  CheckOptions options;
  options.repair = true;
  CheckReport report;
  ASSERT_TRUE(store().Check(options, &report).ok());
  EXPECT_TRUE(report.Ok());
  EXPECT_EQ(Exact(store()), (Counts{2, 2}));
  EXPECT_EQ(Fast(store()), (Counts{2, 2}));
}

TEST_F(CountsTest, ConcurrentWritersLeaveExactCounts) {
  constexpr int kThreads = 4;
  constexpr int kOps = 400;
  RunConcurrently(kThreads, [this](int t) {
    for (int i = 0; i < kOps; ++i) {
      // Shared keys and shared values, so that writers meet.
      const std::string key = Key((i * 7 + t) % 50);
      if (i % 3 == 2) {
        const Status s = store().Delete(key);
        ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      } else {
        ASSERT_TRUE(store().Put(key, Value((i + t) % 20)).ok());
      }
    }
  });
  const Counts exact = Exact(store());
  EXPECT_EQ(Fast(store()), exact);
  EXPECT_GT(exact.keys, 0u);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
