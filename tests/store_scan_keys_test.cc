// Copyright 2026 The Vellamor Authors.
//
// ScanKeys: pages of keys after a given key, by prefix.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

using Keys = std::vector<std::string>;

// In bytewise order.
const Keys kStored = {std::string(), "a",  std::string("a\0", 2), "ab", "a\xff",
                      "b",           "ba", std::string("\xff")};

// Walks the fixed key set page by page. Page makes one ScanKeys call, and AllPages chains such
// calls by handing the last key of each page to the next as the exclusive start. The keys cover
// the empty key, an embedded zero byte and 0xff bytes.
class ScanKeysTest : public StoreTest {
 protected:
  void SetUp() override {
    Open();
    for (const std::string& key : kStored) {
      ASSERT_TRUE(store().Put(key, "v").ok());
    }
  }

  Keys Page(std::string_view prefix, std::optional<std::string> after,
            uint64_t limit) {
    // The stale entry shows that a scan replaces the vector's contents: if results were appended,
    // it would turn up in every comparison.
    Keys keys = {"left over"};
    // A null pointer means from the start, which differs from a pointer to an empty string: that
    // one skips the stored empty key.
    const Status s = store().ScanKeys(
        prefix, after.has_value() ? &*after : nullptr, limit, &keys);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return keys;
  }

  // Every page of `page_size` keys from the start, joined.
  Keys AllPages(std::string_view prefix, uint64_t page_size) {
    // Needs a page_size of at least 1, since a limit of 0 means no limit and no page could then
    // count as short.
    Keys all;
    std::optional<std::string> after;
    // The bound turns a scan that never advances into a failure instead of a hang; eight keys at
    // one per page need only nine calls.
    for (int pages = 0; pages < 100; ++pages) {
      const Keys page = Page(prefix, after, page_size);
      all.insert(all.end(), page.begin(), page.end());
      // Only a short page ends the scan. With eight keys and pages of eight, the first page is
      // full, so a second, empty one is fetched.
      if (page.size() < page_size) return all;
      after = page.back();
    }
    ADD_FAILURE() << "the scan did not end";
    return all;
  }
};

TEST_F(ScanKeysTest, PagesStartAfterTheGivenKey) {
  struct Case {
    const char* name;
    std::string prefix;
    std::optional<std::string> after;
    uint64_t limit;
    Keys expected;
  };
  // The order is bytewise and the start key need not exist: after "aa" comes "ab". A start before
  // the prefix begins at the prefix's first key, one past it yields nothing.
  const Case cases[] = {
      {"everything", "", std::nullopt, 0, kStored},
      {"first two", "", std::nullopt, 2, {"", "a"}},
      {"after the empty key", "", "", 2, {"a", std::string("a\0", 2)}},
      {"after a key that does not exist", "", "aa", 2, {"ab", "a\xff"}},
      {"prefix",
       "a",
       std::nullopt,
       0,
       {"a", std::string("a\0", 2), "ab", "a\xff"}},
      {"prefix after a key", "a", std::string("a\0", 2), 0, {"ab", "a\xff"}},
      {"after a key before the prefix", "b", "a", 0, {"b", "ba"}},
      {"after every key of the prefix", "a", "a\xff", 0, {}},
      {"after a key past the prefix", "a", "b", 0, {}},
      {"prefix that matches nothing", "c", std::nullopt, 0, {}},
      {"after the last key", "", "\xff", 0, {}},
      {"binary prefix", "\xff", std::nullopt, 5, {"\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Page(c.prefix, c.after, c.limit), c.expected);
  }
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(ScanKeysTest, PagesJoinIntoTheWholeListing) {
  // Sizes 7, 8 and 9 lie around the eight stored keys, so the last page is short, exactly full or
  // the only one.
  for (uint64_t page_size : {1u, 2u, 3u, 7u, 8u, 9u}) {
    SCOPED_TRACE(page_size);
    EXPECT_EQ(AllPages("", page_size), kStored);
    EXPECT_EQ(AllPages("a", page_size),
              (Keys{"a", std::string("a\0", 2), "ab", "a\xff"}));
  }
}

TEST_F(ScanKeysTest, RefusesClosedStoreAndNullOutput) {
  EXPECT_EQ(store().ScanKeys("", nullptr, 1, nullptr).ToString(),
            "Invalid argument: out_keys is null");
  store().Close();
  // A refused call must leave the output as it was.
  Keys keys = {"kept"};
  EXPECT_EQ(store().ScanKeys("", nullptr, 1, &keys).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(keys, Keys{"kept"});
}

// Keys that exist throughout come once each and in order, whatever writers
// add and remove between the pages.
TEST_F(ScanKeysTest, WritersBetweenPagesNeverRepeatOrLoseStableKeys) {
  options_.metrics_sink = nullptr;
  options_.tracer = nullptr;
  Reopen();
  std::set<std::string> stable;
  for (int i = 0; i < 300; ++i) {
    // Counting from 1000 keeps every number four digits long, so bytewise order is numeric order.
    const std::string key = "stable" + std::to_string(1000 + i);
    ASSERT_TRUE(store().Put(key, "v").ok());
    stable.insert(key);
  }
  std::atomic<bool> done{false};
  RunConcurrently(2, [&](int t) {
    if (t == 1) {
      for (int round = 0; !done.load(); ++round) {
        // Round 301 writes "stable1001~301", which sorts between stable1001 and stable1002, so the
        // passing keys land amid the pages being read.
        const std::string key = "stable" + std::to_string(1000 + round % 300) +
                                "~" + std::to_string(round);
        EXPECT_TRUE(store().Put(key, "w").ok());
        EXPECT_TRUE(store().Delete(key).ok());
      }
      return;
    }
    for (int pass = 0; pass < 20; ++pass) {
      std::set<std::string> seen_stable;
      std::string previous;
      bool first = true;
      std::optional<std::string> after;
      while (true) {
        Keys page;
        ASSERT_TRUE(store()
                        .ScanKeys("stable", after ? &*after : nullptr, 7, &page)
                        .ok());
        for (const std::string& key : page) {
          // The previous key is carried over from page to page, so order is checked across page
          // borders too.
          EXPECT_TRUE(first || previous < key) << previous << " " << key;
          first = false;
          previous = key;
          if (stable.count(key) != 0) {
            EXPECT_TRUE(seen_stable.insert(key).second) << key;
          }
        }
        if (page.size() < 7) break;
        // This may be a passing key that the writer has since deleted; the next page must still go
        // on from its place.
        after = page.back();
      }
      EXPECT_EQ(seen_stable, stable);
    }
    // The writer's loop has no other end.
    done.store(true);
  });
  EXPECT_STORE_INVARIANTS(store());
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
