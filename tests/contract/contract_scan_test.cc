// Copyright 2026 The Vellamor Authors.
//
// Listing and paging through keys: bytewise order, prefixes (long ones and
// ones of bytes past 0x7f included), limits, and pages from a given key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/contract_testing.h"

namespace vellamor {
namespace testing {
namespace {

// Checks key listing and paging over a fixed set of keys chosen for awkward ordering: empty, with
// a zero byte, with bytes past 0x7f, and 3000 bytes long. SetUp opens the store and fills it
// before each test, so changes to options_ inside a test body come too late. List makes one
// ListKeys call, while Pages follows ScanKeys from page to page, and the two must agree.
class ContractScanTest : public ContractTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const std::string& key : kKeys()) {
      CONTRACT_ASSERT_OK(store().Put(key, "v"));
    }
  }

  // The 14 keys are deliberately not in sorted order here, so a listing in insertion order would
  // fail. The key with a zero byte needs the length given, or the string would end at "a".
  static std::vector<std::string> kKeys() {
    return {"",
            "a",
            "ab",
            std::string("a\0", 2),
            "abc",
            "b",
            "b\x7f",
            "b\x80",
            "b\xff",
            "\xff",
            "\xff\xff",
            std::string(3000, 'p') + "1",
            std::string(3000, 'p') + "2",
            std::string(3000, 'p')};
  }

  std::vector<std::string> List(std::string_view prefix, uint64_t limit = 0) {
    // Filling the vector first shows that the call replaces its contents, even when nothing
    // matches, and does not append to them. A limit of 0 means no limit.
    std::vector<std::string> keys = {"stale"};
    const Status s = store().ListKeys(&keys, limit, prefix);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return keys;
  }

  // Every page of a scan with `prefix` and `limit`, joined; `pages` gets
  // how many pages there were.
  std::vector<std::string> Pages(std::string_view prefix, uint64_t limit,
                                 int* pages) {
    std::vector<std::string> all;
    std::string after;
    bool first = true;
    *pages = 0;
    while (true) {
      std::vector<std::string> page = {"stale"};
      const Status s =
          store().ScanKeys(prefix, first ? nullptr : &after, limit, &page);
      EXPECT_TRUE(s.ok()) << s.ToString();
      ++*pages;
      all.insert(all.end(), page.begin(), page.end());
      // A page shorter than the limit is the last one. A full page may also be the last, which
      // only a further, empty page reveals. The cap of 100 ends the loop if the scan fails to move
      // forward, and leaving on an empty page keeps back() valid.
      if (!s.ok() || page.size() < limit || page.empty() || *pages > 100) break;
      after = page.back();
      first = false;
    }
    return all;
  }
};

const std::string kP(3000, 'p');

TEST_P(ContractScanTest, ListsInBytewiseOrderByPrefix) {
  // Bytes compare as unsigned: "b\x80" follows "b\x7f", where signed characters would put it
  // first. A key sorts before its own extensions, and the zero byte puts "a\0" ahead of "ab".
  const std::vector<std::string> all = {
      "",      "a",       std::string("a\0", 2),
      "ab",    "abc",     "b",
      "b\x7f", "b\x80",   "b\xff",
      kP,      kP + "1",  kP + "2",
      "\xff",  "\xff\xff"};
  EXPECT_EQ(List(""), all);
  EXPECT_EQ(List("a"), (std::vector<std::string>{"a", std::string("a\0", 2),
                                                 "ab", "abc"}));
  EXPECT_EQ(List("ab"), (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(List(std::string("a\0", 2)),
            std::vector<std::string>{std::string("a\0", 2)});
  EXPECT_EQ(List("b\x80"), std::vector<std::string>{"b\x80"});
  EXPECT_EQ(List("b"),
            (std::vector<std::string>{"b", "b\x7f", "b\x80", "b\xff"}));
  // No byte is greater than 0xff, so this prefix has no successor to serve as an upper bound; the
  // listing has to run to the end of the keys.
  EXPECT_EQ(List("\xff"), (std::vector<std::string>{"\xff", "\xff\xff"}));
  EXPECT_EQ(List(kP), (std::vector<std::string>{kP, kP + "1", kP + "2"}));
  EXPECT_EQ(List(kP + "2"), std::vector<std::string>{kP + "2"});
  EXPECT_EQ(List("c"), std::vector<std::string>{});
  EXPECT_EQ(List("abcd"), std::vector<std::string>{});
  EXPECT_EQ(List("", 3),
            (std::vector<std::string>{"", "a", std::string("a\0", 2)}));
  EXPECT_EQ(List("b", 2), (std::vector<std::string>{"b", "b\x7f"}));
  EXPECT_EQ(List(kP, 1), std::vector<std::string>{kP});
}

TEST_P(ContractScanTest, PagesJoinToTheWholeList) {
  for (const std::string& prefix :
       {std::string(), std::string("a"), std::string("b"), kP}) {
    for (uint64_t limit : {1, 2, 3, 5, 100}) {
      SCOPED_TRACE("prefix of " + std::to_string(prefix.size()) + " B, limit " +
                   std::to_string(limit));
      int pages = 0;
      const std::vector<std::string> expected = List(prefix);
      EXPECT_EQ(Pages(prefix, limit, &pages), expected);
      // For 14 keys, a limit of 5 gives pages of 5, 5 and 4, and 14 / 5 + 1 = 3. A limit of 2
      // gives seven full pages and an empty one, and 14 / 2 + 1 = 8.
      EXPECT_EQ(pages, static_cast<int>(expected.size() / limit + 1));
    }
  }
}

TEST_P(ContractScanTest, APageStartsAfterTheGivenKey) {
  std::vector<std::string> page;
  const std::string after_a = "a";
  // The given key is excluded, so the page opens with its nearest extension, "a" plus a zero byte.
  CONTRACT_ASSERT_OK(store().ScanKeys("a", &after_a, 2, &page));
  EXPECT_EQ(page, (std::vector<std::string>{std::string("a\0", 2), "ab"}));
  // A key that is not stored: the page starts at the next one.
  const std::string between = "aa";
  CONTRACT_ASSERT_OK(store().ScanKeys("", &between, 2, &page));
  EXPECT_EQ(page, (std::vector<std::string>{"ab", "abc"}));
  // Before the prefix: from its first key; past it: nothing.
  const std::string before = "0";
  CONTRACT_ASSERT_OK(store().ScanKeys("b", &before, 0, &page));
  EXPECT_EQ(page.size(), 4u);
  const std::string past = "c";
  CONTRACT_ASSERT_OK(store().ScanKeys("b", &past, 0, &page));
  EXPECT_EQ(page, std::vector<std::string>{});
  const std::string after_long = kP + "1";
  CONTRACT_ASSERT_OK(store().ScanKeys(kP, &after_long, 0, &page));
  EXPECT_EQ(page, std::vector<std::string>{kP + "2"});
  const std::string last = "\xff\xff";
  CONTRACT_ASSERT_OK(store().ScanKeys("", &last, 0, &page));
  EXPECT_EQ(page, std::vector<std::string>{});
}

TEST_P(ContractScanTest, DeletedKeysLeaveTheList) {
  // Deleting "ab" must leave "abc", which only begins with it; likewise the bare 3000-byte key
  // outlives its extension. Two of the 14 keys go, hence the 12 below.
  CONTRACT_ASSERT_OK(store().Delete("ab"));
  CONTRACT_ASSERT_OK(store().Delete(kP + "1"));
  EXPECT_EQ(List("a"),
            (std::vector<std::string>{"a", std::string("a\0", 2), "abc"}));
  EXPECT_EQ(List(kP), (std::vector<std::string>{kP, kP + "2"}));
  EXPECT_EQ(Keys(), 12u);
}

VELLAMOR_CONTRACT_SUITE(ContractScanTest);

}  // namespace
}  // namespace testing
}  // namespace vellamor
