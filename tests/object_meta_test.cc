// Copyright 2026 The Vellamor Authors.

#include "internal/object_meta.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/coding.h"

namespace vellamor {
namespace internal {
namespace {

// A 32-byte stand-in for a SHA-256 digest, with bytes on both sides of 0x80.
std::string Hash32() {
  std::string hash;
  // The bytes run from 0xe0 at i = 0 to 0xff at i = 31, so they are all different and a shifted or
  // shortened hash does not compare equal.
  for (int i = 0; i < 32; ++i) hash.push_back(static_cast<char>(0xe0 + i));
  return hash;
}

// The length word of a record: `n` as 4 little-endian bytes.
std::string LengthWord(uint32_t n) {
  std::string out;
  // The cast keeps the low 8 bits of each shift, lowest byte first: n = 40 gives 28 00 00 00 and n
  // = 0xfffffff0 gives f0 ff ff ff.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out;
}

ObjectMeta Meta(std::string hash, uint64_t created, uint64_t accessed,
                uint64_t size) {
  ObjectMeta meta;
  meta.content_hash = std::move(hash);
  meta.created_at_us = created;
  meta.last_access_us = accessed;
  meta.size_bytes = size;
  return meta;
}

// A target already holding a framed record's values, so that a parse that
// forgets to reset a field shows.
ObjectMeta Prefilled() { return Meta("stale", 7, 8, 9); }

// Expects the unframed reading: the parse succeeds, the whole input, length word included, becomes
// the hash, and the three numbers are reset to 0. A failed ASSERT_TRUE leaves only this helper,
// not the test that called it.
void ExpectUnframed(const std::string& bytes) {
  ObjectMeta meta = Prefilled();
  ASSERT_TRUE(ObjectMeta::Deserialize(bytes, &meta));
  EXPECT_EQ(meta.content_hash, bytes);
  EXPECT_EQ(meta.created_at_us, 0u);
  EXPECT_EQ(meta.last_access_us, 0u);
  EXPECT_EQ(meta.size_bytes, 0u);
  EXPECT_FALSE(meta.IsSet());
}

TEST(ObjectMetaTest, SerializesTheSixtyByteRecord) {
  // The lengths are passed explicitly because a plain C string would end at its first zero byte.
  // The sum is 4 + 32 + 3 * 8 = 60.
  const std::string expected = std::string("\x20\0\0\0", 4) + Hash32() +
                               std::string("\x01\0\0\0\0\0\0\0", 8) +
                               std::string("\x02\0\0\0\0\0\0\0", 8) +
                               std::string("\x03\0\0\0\0\0\0\0", 8);
  const std::string bytes = Meta(Hash32(), 1, 2, 3).Serialize();
  EXPECT_EQ(bytes.size(), 60u);
  EXPECT_EQ(bytes, expected);
}

TEST(ObjectMetaTest, SerializesEveryNumberLittleEndian) {
  const std::string bytes =
      Meta("ab", 0x0102030405060708ULL, UINT64_MAX, 0x8000000000000000ULL)
          .Serialize();
  // The expected numbers come from EncodeUint64LE, so this test alone would not notice a change of
  // byte order made in that helper too; the literal bytes of the sixty-byte test would. UINT64_MAX
  // and the lone top bit show any narrowing to fewer bits.
  EXPECT_EQ(bytes, LengthWord(2) + "ab" +
                       EncodeUint64LE(0x0102030405060708ULL) +
                       EncodeUint64LE(UINT64_MAX) +
                       EncodeUint64LE(0x8000000000000000ULL));
}

TEST(ObjectMetaTest, SerializesAnEmptyHashAsTheFixedPartOnly) {
  const std::string bytes = Meta("", 5, 6, 7).Serialize();
  // The fixed part is the length word and three 8-byte numbers: 4 + 3 * 8 = 28 bytes.
  EXPECT_EQ(bytes.size(), ObjectMeta::kFixedBytes);
  EXPECT_EQ(bytes.substr(0, 4), LengthWord(0));
}

TEST(ObjectMetaTest, RoundTripsFramedRecords) {
  // A 200-byte hash has the length word c8 00 00 00, whose first byte is above 0x7f: a reader that
  // sign-extends chars would get a wrong length. The record of zeros with an empty hash has to
  // parse as well, although IsSet() is false for it.
  for (const ObjectMeta& original :
       {Meta(Hash32(), 1, 2, 3), Meta("", 0, 0, 0), Meta("x", 0, 0, 1),
        Meta(std::string(200, '\x80'), UINT64_MAX, 1, UINT64_MAX)}) {
    SCOPED_TRACE(original.content_hash.size());
    ObjectMeta parsed = Prefilled();
    ASSERT_TRUE(ObjectMeta::Deserialize(original.Serialize(), &parsed));
    EXPECT_EQ(parsed.content_hash, original.content_hash);
    EXPECT_EQ(parsed.created_at_us, original.created_at_us);
    EXPECT_EQ(parsed.last_access_us, original.last_access_us);
    EXPECT_EQ(parsed.size_bytes, original.size_bytes);
  }
}

TEST(ObjectMetaTest, ReadsShortRecordsAsAHashWithZeros) {
  // 27 is the longest input shorter than the 28-byte fixed part. At 4 bytes there is a length word
  // and nothing after it; at 0 there is nothing to read, and the parse must still succeed with an
  // empty hash.
  for (size_t length : {0u, 1u, 4u, 27u}) {
    SCOPED_TRACE(length);
    std::string bytes;
    for (size_t i = 0; i < length; ++i) {
      bytes.push_back(static_cast<char>(0x90 + i));
    }
    ExpectUnframed(bytes);
  }
}

TEST(ObjectMetaTest, ReadsTwentySevenBytesOfAFramedRecordAsUnframed) {
  // The first 27 bytes of a record with an empty hash: the length word says
  // 0, but the record is one byte too short to be framed.
  ExpectUnframed(Meta("", 1, 2, 3).Serialize().substr(0, 27));
}

TEST(ObjectMetaTest, ReadsARecordWhoseLengthWordDoesNotMatchAsUnframed) {
  // 40 bytes frame a 12-byte hash; any other length word is not framed.
  for (uint32_t n : {0u, 11u, 13u, 32u, 40u, 0xffffffffu, 0xfffffff0u}) {
    SCOPED_TRACE(n);
    // The record is 4 + 36 = 40 bytes, and 40 - 28 leaves 12 for the hash; 11 and 13 are the
    // nearest misses. The two largest words guard against overflow: in 32 bits, 0xfffffff0 + 28
    // wraps to 12 and 0xffffffff + 28 to 27, both small enough to pass a careless bounds check.
    ExpectUnframed(LengthWord(n) + std::string(36, '\xab'));
  }
}

TEST(ObjectMetaTest, ReadsAFortyByteRecordWithLengthTwelveAsFramed) {
  const ObjectMeta original = Meta("twelve bytes", 10, 20, 30);
  const std::string bytes = original.Serialize();
  // 4 + 12 + 24 = 40, the same size as the mismatched records above, so only the length word makes
  // this one framed.
  ASSERT_EQ(bytes.size(), 40u);
  ObjectMeta parsed = Prefilled();
  ASSERT_TRUE(ObjectMeta::Deserialize(bytes, &parsed));
  EXPECT_EQ(parsed.content_hash, "twelve bytes");
  EXPECT_EQ(parsed.created_at_us, 10u);
  EXPECT_EQ(parsed.last_access_us, 20u);
  EXPECT_EQ(parsed.size_bytes, 30u);
}

TEST(ObjectMetaTest, ReadsARecordWithTrailingBytesAsUnframed) {
  // The length word 32 calls for exactly 60 bytes and the input has 61. A framed record must match
  // its length exactly, not merely be long enough.
  ExpectUnframed(Meta(Hash32(), 1, 2, 3).Serialize() + "x");
}

TEST(ObjectMetaTest, DeserializeFailsOnlyForANullTarget) {
  EXPECT_FALSE(
      ObjectMeta::Deserialize(Meta(Hash32(), 1, 2, 3).Serialize(), nullptr));
  // The empty input is a valid unframed record when there is a target, so the failure here comes
  // from the null pointer alone.
  EXPECT_FALSE(ObjectMeta::Deserialize("", nullptr));
}

TEST(ObjectMetaTest, IsSetWhenAnyNumberIsNotZero) {
  // The hash does not count towards IsSet(), which is why an unframed record, all hash and no
  // numbers, reads as not set.
  EXPECT_FALSE(Meta(Hash32(), 0, 0, 0).IsSet());
  EXPECT_TRUE(Meta("", 1, 0, 0).IsSet());
  EXPECT_TRUE(Meta("", 0, 1, 0).IsSet());
  EXPECT_TRUE(Meta("", 0, 0, 1).IsSet());
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
