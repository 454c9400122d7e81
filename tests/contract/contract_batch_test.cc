// Copyright 2026 The Vellamor Authors.
//
// The batch calls: a batch ends where the same calls one by one end
// (PutMany, Write and DeleteMany against Put and Delete on a second store of
// the same backend), one commit makes a batch visible whole, and GetMany
// answers per key from one snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "contract/contract_testing.h"

namespace vellamor {
namespace testing {
namespace {

constexpr const char* kGone = "NotFound: ";

// One call of a case: 'P'ut key value, or 'D'elete key.
struct Op {
  char type;
  std::string key;
  std::string value;
};
using Ops = std::vector<Op>;

struct EquivalenceCase {
  const char* name;
  Ops before;  // applied one by one first, on both stores
  Ops batch;
  bool gc = true;
};

// Applies `ops` one call at a time.
void OneByOne(Store& store, const Ops& ops) {
  for (const Op& op : ops) {
    const Status s =
        op.type == 'P' ? store.Put(op.key, op.value) : store.Delete(op.key);
    ASSERT_TRUE(s.ok() || (op.type == 'D' && s.IsNotFound())) << s.ToString();
  }
}

bool PutsOnly(const Ops& ops) {
  for (const Op& op : ops) {
    if (op.type != 'P') return false;
  }
  return true;
}

const EquivalenceCase kCases[] = {
    {"LaterPairOfAKeyWins", {}, {{'P', "k", "a"}, {'P', "k", "b"}}},
    {"KeyBackToItsFirstValue",
     {},
     {{'P', "k", "a"}, {'P', "k", "b"}, {'P', "k", "a"}}},
    {"EqualValuesShareOneObject",
     {},
     {{'P', "a", "v"}, {'P', "b", "v"}, {'P', "c", "v"}}},
    {"SameKeyAndValueTwice", {}, {{'P', "k", "v"}, {'P', "k", "v"}}},
    {"OverwritesReleaseStoredObjects",
     {{'P', "a", "old"}, {'P', "b", "old"}, {'P', "c", "other"}},
     {{'P', "a", "new"}, {'P', "b", "new"}, {'P', "c", "old"}}},
    {"NoOpOverwrites",
     {{'P', "a", "v"}, {'P', "b", "w"}},
     {{'P', "a", "v"}, {'P', "b", "w"}}},
    {"SwappedValues",
     {{'P', "a", "x"}, {'P', "b", "y"}},
     {{'P', "a", "y"}, {'P', "b", "x"}}},
    {"WithoutGcOrphansStay",
     {{'P', "k", "old"}},
     {{'P', "k", "a"}, {'P', "k", "b"}},
     /*gc=*/false},
    {"EmptyKeyAndValue", {}, {{'P', "", ""}, {'P', "e", ""}, {'P', "", "x"}}},
    {"KeysInReverseOrder",
     {{'P', "a", "1"}},
     {{'P', "z", "1"}, {'P', "m", "2"}, {'P', "a", "2"}}},
    // With deletes: Write only.
    {"PutThenDeleteOfOneKey", {}, {{'P', "k", "v"}, {'D', "k", ""}}},
    {"DeleteThenPutOfOneKey",
     {{'P', "k", "old"}},
     {{'D', "k", ""}, {'P', "k", "new"}}},
    {"DeleteOfAMissingKeyDoesNothing",
     {{'P', "a", "v"}},
     {{'D', "missing", ""}, {'P', "b", "v"}}},
    {"DeleteTheLastReferenceAndPutItBack",
     {{'P', "a", "v"}},
     {{'D', "a", ""}, {'P', "b", "v"}}},
    {"DeletesWithoutGcLeaveOrphans",
     {{'P', "a", "v"}, {'P', "b", "w"}},
     {{'D', "a", ""}, {'D', "b", ""}, {'P', "c", "w"}},
     /*gc=*/false},
};

class ContractBatchTest : public ContractTest {
 protected:
  // Opens the fixture's store and a second one of the same backend with
  // the case's collection setting, and applies the case's `before` to both.
  void OpenBoth(const EquivalenceCase& c, std::unique_ptr<Store>* fixture,
                std::unique_ptr<Store>* one_by_one) {
    options_.enable_gc = c.gc;
    CONTRACT_ASSERT_OK(OpenAt(NewLocation(), options_, fixture));
    CONTRACT_ASSERT_OK(OpenAt(NewLocation(), options_, one_by_one));
    ASSERT_NO_FATAL_FAILURE(OneByOne(**fixture, c.before));
    ASSERT_NO_FATAL_FAILURE(OneByOne(**one_by_one, c.before));
  }
};

TEST_P(ContractBatchTest, PutManyEndsAsThePutsOneByOne) {
  for (const EquivalenceCase& c : kCases) {
    if (!PutsOnly(c.batch)) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> batched, one_by_one;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(c, &batched, &one_by_one));
    std::vector<KeyValueView> pairs;
    for (const Op& op : c.batch) pairs.emplace_back(op.key, op.value);
    CONTRACT_ASSERT_OK(batched->PutMany(pairs));
    ASSERT_NO_FATAL_FAILURE(OneByOne(*one_by_one, c.batch));
    EXPECT_EQ(ApiContentsOf(*batched), ApiContentsOf(*one_by_one));
    ExpectCheckClean(batched.get());
  }
}

TEST_P(ContractBatchTest, WriteEndsAsTheCallsOneByOne) {
  for (const EquivalenceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> batched, one_by_one;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(c, &batched, &one_by_one));
    WriteBatch batch;
    for (const Op& op : c.batch) {
      if (op.type == 'P') {
        batch.Put(op.key, op.value);
      } else {
        batch.Delete(op.key);
      }
    }
    CONTRACT_ASSERT_OK(batched->Write(batch));
    ASSERT_NO_FATAL_FAILURE(OneByOne(*one_by_one, c.batch));
    EXPECT_EQ(ApiContentsOf(*batched), ApiContentsOf(*one_by_one));
    ExpectCheckClean(batched.get());
  }
}

TEST_P(ContractBatchTest, DeleteManyEndsAsTheDeletesOneByOne) {
  struct DeleteCase {
    const char* name;
    bool gc;
    std::vector<std::string> keys;
    uint64_t existed;
  };
  const Ops before = {{'P', "a", "shared"},
                      {'P', "b", "shared"},
                      {'P', "c", "own"},
                      {'P', "", "empty key"},
                      {'P', "d", ""}};
  const DeleteCase cases[] = {
      {"OneReferenceOfTwo", true, {"a"}, 1},
      {"BothReferences", true, {"b", "a"}, 2},
      {"MissingKeysAreSkipped", true, {"x", "c", "y"}, 1},
      {"AKeyTwiceIsRemovedOnce", true, {"c", "c", "a", "c"}, 2},
      {"EmptyKeyAndEmptyValue", true, {"", "d"}, 2},
      {"Everything", true, {"a", "b", "c", "", "d"}, 5},
      {"WithoutGcOrphansStay", false, {"a", "b", "c"}, 3},
      {"Nothing", true, {}, 0},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EquivalenceCase setup{c.name, before, {}, c.gc};
    std::unique_ptr<Store> batched, one_by_one;
    ASSERT_NO_FATAL_FAILURE(OpenBoth(setup, &batched, &one_by_one));
    std::vector<std::string_view> views(c.keys.begin(), c.keys.end());
    uint64_t existed = 99;
    CONTRACT_ASSERT_OK(batched->DeleteMany(views, &existed));
    EXPECT_EQ(existed, c.existed);
    for (const std::string& key : c.keys) {
      const Status s = one_by_one->Delete(key);
      ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    }
    EXPECT_EQ(ApiContentsOf(*batched), ApiContentsOf(*one_by_one));
    ExpectCheckClean(batched.get());
  }
}

TEST_P(ContractBatchTest, EmptyBatchesWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("k", "v"));
  CONTRACT_ASSERT_OK(store().PutMany({}));
  CONTRACT_ASSERT_OK(store().Write(WriteBatch()));
  uint64_t existed = 99;
  CONTRACT_ASSERT_OK(store().DeleteMany({}, &existed));
  EXPECT_EQ(existed, 0u);
  std::vector<std::string> values = {"stale"};
  std::vector<Status> statuses = {Status::Corruption("stale")};
  CONTRACT_ASSERT_OK(store().GetMany({}, &values, &statuses));
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(Keys(), 1u);
}

// A reader never sees half of a batch: each batch gives both keys one new
// value, and every GetMany finds the two equal.
TEST_P(ContractBatchTest, ABatchIsSeenWholeOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().PutMany({{"a", "0"}, {"b", "0"}}));
  constexpr int kBatches = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    std::vector<std::string> values;
    std::vector<Status> statuses;
    while (!done.load()) {
      if (!store().GetMany({"a", "b", "a"}, &values, &statuses).ok()) {
        ++torn;
        continue;
      }
      ++reads;
      if (!statuses[0].ok() || !statuses[1].ok() || values[0] != values[1] ||
          values[0] != values[2]) {
        ++torn;
      }
    }
  });
  for (int i = 1; i <= kBatches; ++i) {
    const std::string v = std::to_string(i);
    const Status s = i % 2 == 0 ? store().PutMany({{"b", v}, {"a", v}}) : [&] {
      WriteBatch batch;
      batch.Put("a", v);
      batch.Put("b", v);
      return store().Write(batch);
    }();
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Read("a"), std::to_string(kBatches));
  EXPECT_EQ(UniqueValues(), 1u);
  ExpectCheckClean();
}

TEST_P(ContractBatchTest, GetManyAnswersPerKeyInOrder) {
  options_.default_ttl_seconds = 10;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("old", "expires"));
  clock_.AdvanceSeconds(6);
  CONTRACT_ASSERT_OK(store().Put("a", "1"));
  CONTRACT_ASSERT_OK(store().Put("b", ""));
  CONTRACT_ASSERT_OK(store().Put("c", "1"));
  clock_.AdvanceSeconds(5);

  std::vector<std::string> values = {"stale", "stale"};
  std::vector<Status> statuses;
  CONTRACT_ASSERT_OK(store().GetMany({"c", "missing", "a", "old", "b", "c"},
                                     &values, &statuses));
  const std::vector<std::string> expected_values = {"1", "", "1", "", "", "1"};
  EXPECT_EQ(values, expected_values);
  std::vector<std::string> texts;
  for (const Status& s : statuses) texts.push_back(s.ToString());
  const std::vector<std::string> expected_statuses = {
      "OK", kGone, "OK", "NotFound: Object expired", "OK", "OK"};
  EXPECT_EQ(texts, expected_statuses);
}

VELLAMOR_CONTRACT_SUITE(ContractBatchTest);

}  // namespace
}  // namespace testing
}  // namespace vellamor
