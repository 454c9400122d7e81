// Copyright 2026 The Vellamor Authors.
//
// The batch calls: a batch ends where the same calls one by one end
// (PutMany, Write and DeleteMany against Put and Delete on a second store of
// the same backend), one commit makes a batch visible whole, and GetMany
// answers per key from one snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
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

// The keys of case number `index`: its number before each key but the empty
// one, so that each case starts on keys no other case wrote.
std::string CaseKey(size_t index, const std::string& key) {
  return key.empty() ? key : "case" + std::to_string(index) + "/" + key;
}

Ops CaseOps(size_t index, Ops ops) {
  for (Op& op : ops) op.key = CaseKey(index, op.key);
  return ops;
}

class ContractBatchTest : public ContractTest {
 protected:
  // Two stores of the row's backend, one written by batches and one by the
  // same calls one by one. The cases of a test share them (one pair per
  // collection setting, opened once): both receive the same calls, so they
  // stay equal after every case, and each case has keys of its own.
  struct Pair {
    std::unique_ptr<Store> batched;
    std::unique_ptr<Store> one_by_one;
  };

  // The pair for `gc`, with `before` applied one by one to both.
  Pair* PairWith(bool gc, const Ops& before) {
    Pair& pair = pairs_[gc];
    if (pair.batched == nullptr) {
      Options options = options_;
      options.enable_gc = gc;
      Status s = OpenAt(NewLocation(), options, &pair.batched);
      EXPECT_TRUE(s.ok()) << s.ToString();
      s = OpenAt(NewLocation(), options, &pair.one_by_one);
      EXPECT_TRUE(s.ok()) << s.ToString();
      if (pair.one_by_one == nullptr) pair.batched.reset();
      if (pair.batched == nullptr) return nullptr;
    }
    OneByOne(*pair.batched, before);
    OneByOne(*pair.one_by_one, before);
    return &pair;
  }

  // Both stores read alike, and the batched one is sound.
  void ExpectSame(Pair* pair) {
    EXPECT_EQ(ApiContentsOf(*pair->batched), ApiContentsOf(*pair->one_by_one));
    ExpectCheckClean(pair->batched.get());
  }

 private:
  std::map<bool, Pair> pairs_;
};

TEST_P(ContractBatchTest, PutManyEndsAsThePutsOneByOne) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const EquivalenceCase& c = kCases[i];
    if (!PutsOnly(c.batch)) continue;
    SCOPED_TRACE(c.name);
    Pair* pair = PairWith(c.gc, CaseOps(i, c.before));
    ASSERT_NE(pair, nullptr);
    const Ops ops = CaseOps(i, c.batch);
    std::vector<KeyValueView> pairs;
    for (const Op& op : ops) pairs.emplace_back(op.key, op.value);
    CONTRACT_ASSERT_OK(pair->batched->PutMany(pairs));
    ASSERT_NO_FATAL_FAILURE(OneByOne(*pair->one_by_one, ops));
    ExpectSame(pair);
  }
}

TEST_P(ContractBatchTest, WriteEndsAsTheCallsOneByOne) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const EquivalenceCase& c = kCases[i];
    SCOPED_TRACE(c.name);
    Pair* pair = PairWith(c.gc, CaseOps(i, c.before));
    ASSERT_NE(pair, nullptr);
    const Ops ops = CaseOps(i, c.batch);
    WriteBatch batch;
    for (const Op& op : ops) {
      if (op.type == 'P') {
        batch.Put(op.key, op.value);
      } else {
        batch.Delete(op.key);
      }
    }
    CONTRACT_ASSERT_OK(pair->batched->Write(batch));
    ASSERT_NO_FATAL_FAILURE(OneByOne(*pair->one_by_one, ops));
    ExpectSame(pair);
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
  for (size_t i = 0; i < std::size(cases); ++i) {
    const DeleteCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Pair* pair = PairWith(c.gc, CaseOps(i, before));
    ASSERT_NE(pair, nullptr);
    std::vector<std::string> keys;
    for (const std::string& key : c.keys) keys.push_back(CaseKey(i, key));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    uint64_t existed = 99;
    CONTRACT_ASSERT_OK(pair->batched->DeleteMany(views, &existed));
    EXPECT_EQ(existed, c.existed);
    for (const std::string& key : keys) {
      const Status s = pair->one_by_one->Delete(key);
      ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    }
    ExpectSame(pair);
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
