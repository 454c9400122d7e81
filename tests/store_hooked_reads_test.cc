// Copyright 2026 The Vellamor Authors.
//
// Reads that first try memory alone: the hook runs once, exactly when a read
// needs a table file or an access-time transaction, and never for data in the
// memtables; results, statuses, metrics and spans are those of the ordinary
// call.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "blocking_hook.h"
#include "testing/test_store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::BlockingHook;
using internal::HookedReads;

class CountingHook final : public BlockingHook {
 public:
  void BeforeBlocking() override { ++calls; }
  int calls = 0;
};

// Values of a table block each, so that a reopened store reads every one of
// them from its file.
std::string Value(int i) {
  return std::string(64 << 10, static_cast<char>('a' + i));
}

// What a read returned, as one comparable text: its status and outputs.
using Read = std::function<std::string(const Store&, BlockingHook*)>;

std::string Outcome(const Status& s, const std::vector<std::string>& outputs) {
  std::string out = s.ToString();
  for (const std::string& output : outputs) {
    out += "|" + std::to_string(output.size()) + ":" + output.substr(0, 4);
  }
  return out;
}

struct ReadCase {
  const char* name;
  Read read;
  // The outcome, and whether a reopened store needs the files for it.
  std::string expected;
  bool needs_files;
};

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"Get",
       [](const Store& store, BlockingHook* hook) {
         std::string value;
         const Status s = HookedReads::Get(store, "k1", &value, hook);
         return Outcome(s, {value});
       },
       "OK|65536:bbbb", true},
      {"Get of a missing key",
       [](const Store& store, BlockingHook* hook) {
         std::string value;
         return Outcome(HookedReads::Get(store, "nope", &value, hook), {});
       },
       "NotFound: ", false},
      {"GetObjectId",
       [](const Store& store, BlockingHook* hook) {
         std::string id;
         const Status s = HookedReads::GetObjectId(store, "k2", &id, hook);
         return Outcome(s, {std::to_string(id.size())});
       },
       "OK|2:16", true},
      {"GetMany",
       [](const Store& store, BlockingHook* hook) {
         std::vector<std::string> values;
         std::vector<Status> statuses;
         const Status s = HookedReads::GetMany(
             store, {"k0", "nope", "k2", "k0"}, &values, &statuses, hook);
         std::string out = Outcome(s, values);
         for (const Status& each : statuses) out += "|" + each.ToString();
         return out;
       },
       "OK|65536:aaaa|0:|65536:cccc|65536:aaaa|OK|NotFound: |OK|OK", true},
      {"ScanKeys",
       [](const Store& store, BlockingHook* hook) {
         std::vector<std::string> keys;
         const Status s =
             HookedReads::ScanKeys(store, "k", nullptr, 2, &keys, hook);
         return Outcome(s, keys);
       },
       "OK|2:k0|2:k1", true},
  };
  return cases;
}

class HookedReadsTest : public StoreTest {
 protected:
  void SetUp() override {
    Open();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(store().Put("k" + std::to_string(i), Value(i)).ok());
    }
  }
};

TEST_F(HookedReadsTest, MemtableDataNeverCallsTheHook) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    CountingHook hook;
    EXPECT_EQ(c.read(store(), &hook), c.expected);
    EXPECT_EQ(hook.calls, 0);
  }
}

// On a reopened store, each read once with the hook and once without, each
// time on a store opened afresh, so that both meet the same cold cache.
TEST_F(HookedReadsTest, TableFilesCallTheHookOnceAndReportAsTheOrdinaryCall) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    Reopen();
    ClearRecordings();
    CountingHook hook;
    EXPECT_EQ(c.read(store(), &hook), c.expected);
    EXPECT_EQ(hook.calls, c.needs_files ? 1 : 0);
    const auto hooked_metrics = sink_->CallsWithoutDurations();
    const auto hooked_spans = tracer_->spans();

    Reopen();
    ClearRecordings();
    EXPECT_EQ(c.read(store(), nullptr), c.expected);
    EXPECT_EQ(sink_->CallsWithoutDurations(), hooked_metrics);
    const auto spans = tracer_->spans();
    ASSERT_EQ(spans.size(), hooked_spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].name, hooked_spans[i].name);
      EXPECT_EQ(spans[i].AttributeKeys(), hooked_spans[i].AttributeKeys());
      EXPECT_EQ(spans[i].events, hooked_spans[i].events);
      EXPECT_EQ(spans[i].string_attributes, hooked_spans[i].string_attributes);
    }
  }
}

// A batch whose first keys memory serves and whose later ones need a file:
// the hook runs once, and every key comes back whole and in its place.
TEST_F(HookedReadsTest, BatchesPartlyInMemoryReadTheRestFromTheFiles) {
  Reopen();
  ASSERT_TRUE(store().Put("k3", Value(3)).ok());
  CountingHook hook;
  std::vector<std::string> values;
  std::vector<Status> statuses;
  const Status s = HookedReads::GetMany(store(), {"k3", "k1", "nope", "k3"},
                                        &values, &statuses, &hook);
  std::string out = Outcome(s, values);
  for (const Status& each : statuses) out += "|" + each.ToString();
  EXPECT_EQ(out, "OK|65536:dddd|65536:bbbb|0:|65536:dddd|OK|OK|NotFound: |OK");
  EXPECT_EQ(hook.calls, 1);
}

// A scan that memory serves in part: the keys of the cached first block of
// a table file, then the rest from the file. Every key comes once, in order.
TEST_F(HookedReadsTest, ScansPartlyInMemoryGoOnFromTheFiles) {
  std::vector<std::string> written;
  for (int i = 0; i < 300; ++i) {
    char key[8];
    std::snprintf(key, sizeof(key), "s%03d", i);
    written.emplace_back(key);
    ASSERT_TRUE(store().Put(key, "v").ok());
  }
  Reopen();
  std::string id;
  ASSERT_TRUE(store().GetObjectId(written.front(), &id).ok());
  CountingHook hook;
  std::vector<std::string> keys;
  ASSERT_TRUE(
      HookedReads::ScanKeys(store(), "s", nullptr, 0, &keys, &hook).ok());
  EXPECT_EQ(keys, written);
  EXPECT_EQ(hook.calls, 1);
}

// The update of an access time is a transaction, which may wait for a row
// lock: the hook runs before it, also for data in the memtables, and the
// update is made and reported as without the hook.
TEST_F(HookedReadsTest, AccessTimeUpdatesCallTheHookFirst) {
  options_.lru_update_interval_seconds = 0;
  Reopen();
  for (const char* call : {"Get", "GetMany"}) {
    SCOPED_TRACE(call);
    ClearRecordings();
    CountingHook hook;
    std::string value;
    std::vector<std::string> values;
    std::vector<Status> statuses;
    const Status s =
        std::string(call) == "Get"
            ? HookedReads::Get(store(), "k1", &value, &hook)
            : HookedReads::GetMany(store(), {"k1"}, &values, &statuses, &hook);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(sink_->CounterTotal("vellamor.lru.update_total"), 1);
  }
}

// Expiry is decided from the metadata a cold read fetches from its file.
TEST_F(HookedReadsTest, ExpiredObjectsAreExpiredFromTheFilesToo) {
  options_.default_ttl_seconds = 10;
  Reopen();
  clock_.AdvanceSeconds(11);
  Reopen();
  CountingHook hook;
  std::string value;
  EXPECT_EQ(HookedReads::Get(store(), "k0", &value, &hook).ToString(),
            "NotFound: Object expired");
  EXPECT_EQ(hook.calls, 1);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
