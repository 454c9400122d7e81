// Copyright 2026 The Vellamor Authors.
//
// The check's description text: hex digits of ids and hashes, and how a user
// key is shown, escaped and cut.

#include "check/check_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vellamor {
namespace internal {
namespace check {
namespace {

TEST(CheckTextTest, ConcatJoinsEveryPartInOrder) {
  EXPECT_EQ(Concat({}), "");
  EXPECT_EQ(Concat({"object ", "", "ab", " lacks its value"}),
            "object ab lacks its value");
}

TEST(CheckTextTest, HexShowsEveryByteAsTwoLowercaseDigits) {
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(Hex(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
}

TEST(CheckTextTest, ShowKeyQuotesEscapesAndCuts) {
  const struct {
    const char* name;
    std::string key;
    std::string shown;
  } cases[] = {
      {"empty", "", "''"},
      {"printable", "user:42 ~", "'user:42 ~'"},
      {"backslash and quote", "a\\b'c", "'a\\\\b\\'c'"},
      {"control and high bytes", std::string("\x00\x1f\x7f\x80\xff", 5),
       "'\\x00\\x1f\\x7f\\x80\\xff'"},
      {"64 bytes whole", std::string(64, 'k'),
       "'" + std::string(64, 'k') + "'"},
      {"65 bytes cut", std::string(64, 'k') + "z",
       "'" + std::string(64, 'k') + "'..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowKey(c.key), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace check
}  // namespace internal
}  // namespace vellamor
