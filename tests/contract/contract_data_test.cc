// Copyright 2026 The Vellamor Authors.
//
// Put, get, delete and overwrite; one object per content and the counts
// that follow from it; empty, long and large keys and values; the statuses
// of a closed store and of null outputs; flush and close.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/contract_testing.h"

namespace vellamor {
namespace testing {
namespace {

// Drives the store through its public calls and compares what a caller gets back: values, status
// texts, key and object counts, and the byte total. Most tests work on the store that SetUp opens;
// the counts test opens one of its own for each case, at a new location. Read gives the status
// text where there is no value, so a missing key is checked by comparing with this constant. The
// text must match whole, so a NotFound that carries a message does not pass for it.
constexpr const char* kGone = "NotFound: ";

class ContractDataTest : public ContractTest {
 protected:
  // A store that cannot be opened is a fatal failure here, and GoogleTest then skips the test
  // body, so no body runs without its store.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
};

TEST_P(ContractDataTest, PutGetOverwriteDelete) {
  EXPECT_EQ(Read("k"), kGone);
  CONTRACT_ASSERT_OK(store().Put("k", "first"));
  EXPECT_EQ(Read("k"), "first");
  CONTRACT_ASSERT_OK(store().Put("k", "second value"));
  EXPECT_EQ(Read("k"), "second value");
  EXPECT_EQ(Keys(), 1u);
  EXPECT_EQ(UniqueValues(), 1u);
  // "second value" has 12 bytes. A total of 17 would mean that the 5 bytes of "first" were still
  // counted after the overwrite dropped their last reference.
  EXPECT_EQ(store().GetTotalStoreBytes(), 12u);

  CONTRACT_ASSERT_OK(store().Delete("k"));
  EXPECT_EQ(Read("k"), kGone);
  // Deleting a key that is already gone reports NotFound rather than OK, and the zero counts below
  // show that it takes nothing off a second time.
  EXPECT_EQ(store().Delete("k").ToString(), kGone);
  EXPECT_EQ(Keys(), 0u);
  EXPECT_EQ(UniqueValues(), 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  ExpectCheckClean();
}

TEST_P(ContractDataTest, EqualContentIsOneObject) {
  CONTRACT_ASSERT_OK(store().Put("a", "shared"));
  CONTRACT_ASSERT_OK(store().Put("b", "shared"));
  std::string id_a, id_b;
  CONTRACT_ASSERT_OK(store().GetObjectId("a", &id_a));
  CONTRACT_ASSERT_OK(store().GetObjectId("b", &id_b));
  EXPECT_EQ(id_a, id_b);
  EXPECT_FALSE(id_a.empty());
  // Set to a known text, so that a failed lookup that clears or fills its output is noticed.
  std::string untouched = "untouched";
  EXPECT_EQ(store().GetObjectId("missing", &untouched).ToString(), kGone);
  EXPECT_EQ(untouched, "untouched");

  // Moves only "a" to a new object. The reference from "b" must keep the shared one alive, so
  // `id_b`, fetched before this put, still names the content that "b" reads.
  CONTRACT_ASSERT_OK(store().Put("a", "other"));
  CONTRACT_ASSERT_OK(store().GetObjectId("a", &id_a));
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(Read("b"), "shared");
  ExpectCheckClean();
}

// A sequence of puts and deletes, and the counts it leaves.
struct Op {
  char type;  // 'P'ut or 'D'elete
  std::string key;
  // Empty for deletes, which pass only the key.
  std::string value;
};

struct CountsCase {
  const char* name;
  std::vector<Op> ops;
  // Becomes `enable_gc`. When false, an object that loses its last reference stays stored: it
  // leaves `unique_values` but still counts in `total_bytes`.
  bool gc;
  uint64_t keys;
  uint64_t unique_values;  // objects with a reference
  uint64_t total_bytes;    // every object's size once, orphans too
};

// The figures follow from the operations. In WithoutGcOrphansKeepTheirBytes, "x" is orphaned by
// the overwrite and "zzz" by the delete, so one key and one referenced object remain, but the
// bytes are 1 + 2 + 3 = 6. In EmptyKeyAndEmptyValue the two empty values share one object of 0
// bytes, which with "1" makes 2 objects and 1 byte.
const CountsCase kCountsCases[] = {
    {"ThreeKeysOneValue",
     {{'P', "a", "same"}, {'P', "b", "same"}, {'P', "c", "same"}},
     true,
     3,
     1,
     4},
    {"SamePutTwice", {{'P', "a", "v"}, {'P', "a", "v"}}, true, 1, 1, 1},
    {"OverwriteKeepsASharedObject",
     {{'P', "a", "x"}, {'P', "b", "x"}, {'P', "a", "yy"}},
     true,
     2,
     2,
     3},
    {"OverwriteReclaimsTheLastReference",
     {{'P', "a", "x"}, {'P', "a", "yy"}},
     true,
     1,
     1,
     2},
    {"DeleteOneOfTwoReferences",
     {{'P', "a", "x"}, {'P', "b", "x"}, {'D', "a", ""}},
     true,
     1,
     1,
     1},
    {"DeleteOfAMissingKeyChangesNothing",
     {{'P', "a", "x"}, {'D', "b", ""}},
     true,
     1,
     1,
     1},
    {"WithoutGcOrphansKeepTheirBytes",
     {{'P', "a", "x"}, {'P', "a", "yy"}, {'P', "b", "zzz"}, {'D', "b", ""}},
     false,
     1,
     1,
     6},
    {"EmptyKeyAndEmptyValue",
     {{'P', "", ""}, {'P', "e", ""}, {'P', "f", "1"}},
     true,
     3,
     2,
     1},
    {"BackToTheFirstValue",
     {{'P', "a", "one"}, {'P', "a", "two"}, {'P', "a", "one"}},
     true,
     1,
     1,
     3},
};

// Every count, exact and constant-time, agrees after the writes and after a
// reopen, which starts the running figures afresh.
TEST_P(ContractDataTest, CountsFollowTheTable) {
  for (const CountsCase& c : kCountsCases) {
    SCOPED_TRACE(c.name);
    options_.enable_gc = c.gc;
    // A new location for each case, since keys left by an earlier case would add to the counts.
    const std::string location = NewLocation();
    std::unique_ptr<Store> s;
    CONTRACT_ASSERT_OK(OpenAt(location, options_, &s));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "written" : "reopened");
      if (round == 0) {
        for (const Op& op : c.ops) {
          const Status st =
              op.type == 'P' ? s->Put(op.key, op.value) : s->Delete(op.key);
          // NotFound is let through for the case that deletes a key it never put.
          ASSERT_TRUE(st.ok() || st.IsNotFound()) << st.ToString();
        }
      } else {
        // Lets go of the first store before its location is opened again, so that the second
        // round's figures come from what was stored and not from the old object's memory.
        s.reset();
        CONTRACT_ASSERT_OK(OpenAt(location, options_, &s));
      }
      uint64_t keys = 0, keys_approx = 0, unique = 0, unique_approx = 0;
      CONTRACT_ASSERT_OK(s->CountKeys(&keys));
      CONTRACT_ASSERT_OK(s->CountKeysApprox(&keys_approx));
      CONTRACT_ASSERT_OK(s->CountUniqueValues(&unique));
      CONTRACT_ASSERT_OK(s->CountUniqueValuesApprox(&unique_approx));
      EXPECT_EQ(keys, c.keys);
      EXPECT_EQ(keys_approx, c.keys);
      EXPECT_EQ(unique, c.unique_values);
      EXPECT_EQ(unique_approx, c.unique_values);
      EXPECT_EQ(s->GetTotalStoreBytes(), c.total_bytes);
      uint64_t approx_bytes = 0;
      CONTRACT_ASSERT_OK(s->GetTotalStoreBytesApprox(&approx_bytes));
      ExpectCheckClean(s.get());
    }
  }
}

// Keys and values of many sizes, each read back byte for byte, listed,
// overwritten and deleted. Long keys that share everything but their last
// byte stay apart.
TEST_P(ContractDataTest, LongKeysAndLargeValues) {
  // Each key size meets each value size, 16 pairs in all, up to a key of 1 MiB with a value of 16
  // MiB.
  const size_t kKeySizes[] = {1, 255, 4096, 1 << 20};
  const size_t kValueSizes[] = {0, 1, 65536, 16 << 20};
  // Raised before each draw, so the key, value and replacement of the first pair use seeds 1, 2
  // and 3, those of the second 4, 5 and 6, and no seed comes twice.
  int seed = 0;
  for (size_t key_size : kKeySizes) {
    for (size_t value_size : kValueSizes) {
      SCOPED_TRACE("key " + std::to_string(key_size) + " B, value " +
                   std::to_string(value_size) + " B");
      const std::string key = PseudoRandomBytes(++seed, key_size);
      const std::string value = PseudoRandomBytes(++seed, value_size);
      CONTRACT_ASSERT_OK(store().Put(key, value));
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on a mismatch,
      // here up to megabytes of binary data.
      EXPECT_TRUE(Read(key) == value);
      // One byte longer than `value`, so the two differ whatever the bytes are, even when `value`
      // is empty.
      const std::string other = PseudoRandomBytes(++seed, value_size + 1);
      CONTRACT_ASSERT_OK(store().Put(key, other));
      EXPECT_TRUE(Read(key) == other);
      // Exact only because each pass deletes its key at the end: the replacement is then the one
      // object stored, and a leftover of an earlier pass or of `value` would raise the total.
      EXPECT_EQ(store().GetTotalStoreBytes(), value_size + 1);
      std::vector<std::string> keys;
      CONTRACT_ASSERT_OK(store().ListKeys(&keys, 0, ""));
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_TRUE(keys[0] == key);
      CONTRACT_ASSERT_OK(store().Delete(key));
      EXPECT_EQ(Read(key), kGone);
    }
  }
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    // The two keys differ in nothing but their last byte, so a store that cut long keys or
    // compared only their beginning would take them for one.
    std::string low(size, 'k'), high(size, 'k');
    low.back() = 'a';
    high.back() = 'b';
    CONTRACT_ASSERT_OK(store().Put(high, "high"));
    CONTRACT_ASSERT_OK(store().Put(low, "low"));
    EXPECT_EQ(Read(low), "low");
    EXPECT_EQ(Read(high), "high");
    std::vector<std::string> keys;
    // The prefix is the `size - 1` bytes that both keys share, so both must be listed. `high` was
    // put first, yet `low` is expected first: the order is that of the key bytes, not of the
    // writes.
    CONTRACT_ASSERT_OK(store().ListKeys(&keys, 0, std::string(size - 1, 'k')));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0] == low);
    EXPECT_TRUE(keys[1] == high);
    CONTRACT_ASSERT_OK(store().Delete(low));
    // `high` must outlive the delete of its neighbour, which a delete matching less than the whole
    // key could take along.
    EXPECT_EQ(Read(high), "high");
    CONTRACT_ASSERT_OK(store().Delete(high));
  }
  EXPECT_EQ(Keys(), 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
  ExpectCheckClean();
}

// Arbitrary bytes: NULs, 0xff, and bytes that are not UTF-8, in keys and
// values alike.
TEST_P(ContractDataTest, BinaryKeysAndValues) {
  // Keys that contain NULs are built with explicit lengths, since a string made from a plain
  // literal ends at the first NUL. The keys of one and of two NULs differ only in length, and the
  // count of 5 below shows that they stay apart.
  const std::string keys[] = {std::string("\0", 1), std::string("a\0b", 3),
                              "\xff\xfe", "\x80", std::string("\0\0", 2)};
  for (const std::string& key : keys) {
    // Each value starts with its own key, so no two are equal and a read answered from another
    // key's entry would show.
    CONTRACT_ASSERT_OK(store().Put(key, key + std::string("\0\xff", 2)));
  }
  for (const std::string& key : keys) {
    EXPECT_TRUE(Read(key) == key + std::string("\0\xff", 2));
  }
  EXPECT_EQ(Keys(), 5u);
  ExpectCheckClean();
}

TEST_P(ContractDataTest, FlushAndCloseKeepEveryWrite) {
  CONTRACT_ASSERT_OK(store().Put("a", "1"));
  CONTRACT_ASSERT_OK(store().Put("b", "22"));
  // A delete among the writes, so that the reopen shows that removals last as well as puts: "a"
  // must not come back, and the total must be the 2 bytes of "22".
  CONTRACT_ASSERT_OK(store().Delete("a"));
  CONTRACT_ASSERT_OK(store().Flush());
  store().Close();
  store().Close();  // twice is harmless
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_EQ(Read("a"), kGone);
  EXPECT_EQ(Read("b"), "22");
  EXPECT_EQ(store().GetTotalStoreBytes(), 2u);
}

// Every call of a closed store, and what it answers.
TEST_P(ContractDataTest, ClosedStoreRefusesEveryCall) {
  CONTRACT_ASSERT_OK(store().Put("k", "value"));
  store().Close();
  const std::string closed = "Invalid argument: db is closed";
  // The outputs and arguments below are real objects, so that a refusal comes from the closed
  // store and not from the check for null outputs.
  std::string value;
  uint64_t n = 0;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<Status> statuses;
  HealthStats health;
  CheckReport report;
  StoreSettings settings;
  WriteBatch batch;
  batch.Put("x", "y");
  const std::string after = "a";
  // The lambdas capture by reference and run only in the loop below, so the locals they use must
  // stay alive until it ends. A name serves only to tell which call failed.
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"Put", [&] { return store().Put("k", "v"); }},
      {"Get", [&] { return store().Get("k", &value); }},
      {"Delete", [&] { return store().Delete("k"); }},
      {"Flush", [&] { return store().Flush(); }},
      {"CountKeys", [&] { return store().CountKeys(&n); }},
      {"CountUniqueValues", [&] { return store().CountUniqueValues(&n); }},
      {"CountKeysApprox", [&] { return store().CountKeysApprox(&n); }},
      {"CountUniqueValuesApprox",
       [&] { return store().CountUniqueValuesApprox(&n); }},
      {"GetTotalStoreBytesApprox",
       [&] { return store().GetTotalStoreBytesApprox(&n); }},
      {"GetObjectId", [&] { return store().GetObjectId("k", &value); }},
      {"ListKeys", [&] { return store().ListKeys(&keys, 0, ""); }},
      {"ScanKeys", [&] { return store().ScanKeys("", &after, 0, &keys); }},
      {"Sweep", [&] { return store().Sweep(&n); }},
      {"Prune", [&] { return store().Prune(1, 1, &n); }},
      {"EvictLRU", [&] { return store().EvictLRU(0, &n); }},
      {"GetHealth", [&] { return store().GetHealth(&health); }},
      {"PutMany",
       [&] {
         return store().PutMany({{"k", "v"}});
       }},
      {"GetMany", [&] { return store().GetMany({"k"}, &values, &statuses); }},
      {"DeleteMany", [&] { return store().DeleteMany({"k"}, &n); }},
      {"Write", [&] { return store().Write(batch); }},
      {"Check", [&] { return store().Check(CheckOptions(), &report); }},
      {"Refresh", [&] { return store().Refresh(); }},
      {"GetSettings", [&] { return store().GetSettings(&settings); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call().ToString(), closed) << name;
  }
  // The byte total answers with the last value reached.
  EXPECT_EQ(store().GetTotalStoreBytes(), 5u);
}

// Null outputs are refused with their names, before anything is read.
TEST_P(ContractDataTest, NullOutputsAreRefused) {
  // Real vectors for GetMany, so that each of its two calls has just one null output and the
  // message can name only that one.
  std::vector<std::string> values;
  std::vector<Status> statuses;
  // A list of pairs and not a map, because calls that share an output name repeat the message. The
  // key "k" is never put here, so a Get or GetObjectId that looked it up before checking its
  // output would answer NotFound instead.
  const std::vector<std::pair<std::string, std::function<Status()>>> calls = {
      {"value_bytes_out is null", [&] { return store().Get("k", nullptr); }},
      {"out_key_count is null", [&] { return store().CountKeys(nullptr); }},
      {"out_key_count is null",
       [&] { return store().CountKeysApprox(nullptr); }},
      {"out_unique_value_count is null",
       [&] { return store().CountUniqueValues(nullptr); }},
      {"out_unique_value_count is null",
       [&] { return store().CountUniqueValuesApprox(nullptr); }},
      {"out_bytes is null",
       [&] { return store().GetTotalStoreBytesApprox(nullptr); }},
      {"out_object_id is null",
       [&] { return store().GetObjectId("k", nullptr); }},
      {"out_keys is null", [&] { return store().ListKeys(nullptr, 0, ""); }},
      {"out_keys is null",
       [&] { return store().ScanKeys("", nullptr, 0, nullptr); }},
      {"deleted_count is null", [&] { return store().Sweep(nullptr); }},
      {"deleted_count is null", [&] { return store().Prune(1, 1, nullptr); }},
      {"evicted_count is null", [&] { return store().EvictLRU(0, nullptr); }},
      {"stats is null", [&] { return store().GetHealth(nullptr); }},
      {"values_out is null",
       [&] { return store().GetMany({"k"}, nullptr, &statuses); }},
      {"statuses_out is null",
       [&] { return store().GetMany({"k"}, &values, nullptr); }},
      {"existed_count is null",
       [&] { return store().DeleteMany({"k"}, nullptr); }},
      {"report is null",
       [&] { return store().Check(CheckOptions(), nullptr); }},
      {"out_settings is null", [&] { return store().GetSettings(nullptr); }},
  };
  for (const auto& [message, call] : calls) {
    EXPECT_EQ(call().ToString(), "Invalid argument: " + message);
  }
}

VELLAMOR_CONTRACT_SUITE(ContractDataTest);

}  // namespace
}  // namespace testing
}  // namespace vellamor
