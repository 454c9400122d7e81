// Copyright 2026 The Vellamor Authors.

#include "internal/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vellamor {
namespace internal {
namespace {

// Checks the little-endian integer codecs against byte strings written out by hand, so that an
// encoder and a decoder sharing one mistake cannot pass together. The parameterized tests encode,
// decode, load and append each 8-byte case. The plain tests cover the 4-byte forms and the lengths
// a decode refuses.
struct CodingCase {
  uint64_t value;
  std::string bytes;  // least significant byte first
};

class CodingTableTest : public ::testing::TestWithParam<CodingCase> {};

TEST_P(CodingTableTest, EncodesLittleEndianEightBytes) {
  EXPECT_EQ(EncodeUint64LE(GetParam().value), GetParam().bytes);
}

TEST_P(CodingTableTest, DecodesItsOwnEncoding) {
  uint64_t decoded = 0;
  ASSERT_TRUE(DecodeUint64LE(GetParam().bytes, &decoded));
  EXPECT_EQ(decoded, GetParam().value);
  EXPECT_EQ(LoadUint64LE(GetParam().bytes.data()), GetParam().value);
}

TEST_P(CodingTableTest, AppendsAfterExistingBytes) {
  // A non-empty start tells appending from overwriting: for value 1 the result is the 6 prefix
  // bytes, then 01 and seven zeros, 14 bytes in all.
  std::string dst = "prefix";
  AppendUint64LE(&dst, GetParam().value);
  EXPECT_EQ(dst, "prefix" + GetParam().bytes);
}

// Bytes at or above 0x80 catch decoders that sign-extend `char`.
INSTANTIATE_TEST_SUITE_P(
    Values, CodingTableTest,
    ::testing::Values(
        CodingCase{0, std::string(8, '\0')},
        CodingCase{1, std::string("\x01\0\0\0\0\0\0\0", 8)},
        CodingCase{0x80, std::string("\x80\0\0\0\0\0\0\0", 8)},
        CodingCase{0x0102030405060708ULL,
                   std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        CodingCase{0x8000000000000000ULL, std::string("\0\0\0\0\0\0\0\x80", 8)},
        CodingCase{0xfedcba9876543210ULL,
                   std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8)},
        CodingCase{UINT64_MAX, std::string(8, '\xff')}));

// The 4-byte fields of the store's records, on the same edges.
TEST(CodingTest, FourByteFieldsAreLittleEndian) {
  const CodingCase cases[] = {
      {0, std::string(4, '\0')},
      {0x80, std::string("\x80\0\0\0", 4)},
      {0x01020304u, "\x04\x03\x02\x01"},
      {0x80000000u, std::string("\0\0\0\x80", 4)},
      {UINT32_MAX, std::string(4, '\xff')},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.value);
    std::string dst = "prefix";
    // The case type holds 64 bits, but the values of this table fit in 32, so the cast loses
    // nothing.
    AppendUint32LE(&dst, static_cast<uint32_t>(c.value));
    EXPECT_EQ(dst, "prefix" + c.bytes);
    EXPECT_EQ(LoadUint32LE(c.bytes.data()), c.value);
  }
}

TEST(CodingTest, DecodeRefusesAnyLengthButEight) {
  // 7 and 9 lie on either side of the accepted length, and 16 catches a check that takes multiples
  // of 8.
  for (size_t length : {0u, 1u, 7u, 9u, 16u}) {
    SCOPED_TRACE(length);
    uint64_t value = 42;
    EXPECT_FALSE(DecodeUint64LE(std::string(length, '\x01'), &value));
    EXPECT_EQ(value, 42u) << "a refused decode must leave the output alone";
  }
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
