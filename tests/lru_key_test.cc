// Copyright 2026 The Vellamor Authors.

#include "internal/lru_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rocksdb/comparator.h"

namespace vellamor {
namespace internal {
namespace {

// The order in which the database iterates keys.
int DatabaseOrder(const std::string& a, const std::string& b) {
  return rocksdb::BytewiseComparator()->Compare(a, b);
}

// Ids made of the smallest and the largest bytes. Pairing the older time with the high id makes
// the id pull against the time, so a key that let the id decide first would sort wrongly.
const std::string kLowId(16, '\0');
const std::string kHighId(16, '\xff');

TEST(LRUKeyTest, BeginsWithTheTimeMostSignificantByteFirst) {
  const std::string id = "0123456789abcdef";
  const std::string key = MakeLRUKey(0x0102030405060708ULL, id);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + id);
}

TEST(LRUKeyTest, EncodesExtremeTimes) {
  EXPECT_EQ(MakeLRUKey(0, "id"), std::string(8, '\0') + "id");
  EXPECT_EQ(MakeLRUKey(UINT64_MAX, "id"), std::string(8, '\xff') + "id");
  // Only the last time byte is set here, and the empty id leaves a key of exactly 8 bytes.
  EXPECT_EQ(MakeLRUKey(0x80, ""), std::string("\0\0\0\0\0\0\0\x80", 8));
}

TEST(LRUKeyTest, AppendsTheIdUnchanged) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  const std::string id("\0\xff\x7f\x80 id with bytes", 19);
  const std::string key = MakeLRUKey(42, id);
  EXPECT_EQ(key.size(), kLRUTimeBytes + id.size());
  EXPECT_EQ(key.substr(kLRUTimeBytes), id);
}

// Pairs of access times, older first, chosen across byte boundaries where a
// little-endian or sign-confused encoding would sort them the other way.
TEST(LRUKeyTest, OlderAccessSortsFirstWhateverTheIds) {
  // For 255 and 256, a little-endian key would start with ff against 00 and put the newer one
  // first. For 0x7f and 0x80, comparing bytes as signed would do the same.
  const std::vector<std::pair<uint64_t, uint64_t>> times = {
      {0, 1},
      {1, 2},
      {255, 256},
      {0x7f, 0x80},
      {0xff00, 0x10000},
      {0x7fffffffffffffffULL, 0x8000000000000000ULL},
      {1700000000000000ULL, 1700000000000001ULL},
      {0, UINT64_MAX},
  };
  for (const auto& [older, newer] : times) {
    SCOPED_TRACE(std::to_string(older) + " < " + std::to_string(newer));
    EXPECT_LT(
        DatabaseOrder(MakeLRUKey(older, kHighId), MakeLRUKey(newer, kLowId)),
        0);
    EXPECT_LT(
        DatabaseOrder(MakeLRUKey(older, kLowId), MakeLRUKey(newer, kHighId)),
        0);
  }
}

TEST(LRUKeyTest, SameTimeSortsByObjectId) {
  const uint64_t t = 1700000000000000ULL;
  EXPECT_LT(DatabaseOrder(MakeLRUKey(t, kLowId), MakeLRUKey(t, kHighId)), 0);
  // Bytes 0x7f and 0x80 show that ids too are compared as unsigned, since a signed 0x80 is
  // negative and would come first.
  EXPECT_LT(DatabaseOrder(MakeLRUKey(t, std::string(16, '\x7f')),
                          MakeLRUKey(t, std::string(16, '\x80'))),
            0);
  EXPECT_EQ(DatabaseOrder(MakeLRUKey(t, kLowId), MakeLRUKey(t, kLowId)), 0);
}

// Parsing gives back the time and id of every key MakeLRUKey builds, and
// refuses exactly the keys too short to hold a time.
TEST(LRUKeyTest, ParseReturnsTheTimeAndIdOfEveryBuiltKey) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, ""},
      {1, kLowId},
      {0x0102030405060708ULL, "0123456789abcdef"},
      {UINT64_MAX, kHighId},
      {0x80, std::string("\0\xff", 2)},
  };
  for (const auto& [micros, id] : cases) {
    const std::string key = MakeLRUKey(micros, id);
    uint64_t parsed_micros = 0;
    std::string_view parsed_id;
    // The view owns no bytes, so the key stays in a named local until the id has been compared.
    ASSERT_TRUE(ParseLRUKey(key, &parsed_micros, &parsed_id));
    EXPECT_EQ(parsed_micros, micros);
    EXPECT_EQ(parsed_id, id);
  }
}

TEST(LRUKeyTest, ParseRefusesKeysShorterThanTheTime) {
  for (size_t length = 0; length < kLRUTimeBytes; ++length) {
    // These starting values are markers: a refused key must leave both outputs as they were.
    // Lengths 0 to 7 are refused, and the empty id above covers the shortest accepted key, 8
    // bytes.
    uint64_t micros = 7;
    std::string_view id = "untouched";
    EXPECT_FALSE(ParseLRUKey(std::string(length, '\x01'), &micros, &id));
    EXPECT_EQ(micros, 7u);
    EXPECT_EQ(id, "untouched");
  }
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
