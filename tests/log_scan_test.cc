// Copyright 2026 The Vellamor Authors.
//
// The log scanner on logs laid out here record by record, for the faults a
// crash of the store's own writer cannot make: fragments out of order, record
// types it does not write, records of a recycled file, zeroed stretches.

#include "log_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crc32c.h"
#include "messages.h"

namespace vellamor {
namespace internal {
namespace {

constexpr uint32_t kLogNumber = 12;
constexpr uint8_t kFull = 1;
constexpr uint8_t kFirst = 2;
constexpr uint8_t kMiddle = 3;
constexpr uint8_t kRecyclableFull = 5;

// A log as the database's writer lays it out.
struct LogBuilder {
  std::string bytes;

  // Pads the block when fewer bytes than a header are left in it.
  void PadBlock(size_t header = 7) {
    const size_t left = kLogBlockBytes - bytes.size() % kLogBlockBytes;
    if (left < header) bytes.append(left, '\0');
  }

  // One physical record, as it is; a recyclable one carries `log_number`.
  void AddPhysical(uint8_t type, std::string_view payload,
                   uint32_t log_number = kLogNumber) {
    const bool recyclable = type >= 5 && type <= 8;
    PadBlock(recyclable ? 11 : 7);
    std::string covered(1, static_cast<char>(type));
    if (recyclable) {
      for (int i = 0; i < 4; ++i) {
        covered.push_back(static_cast<char>(log_number >> (8 * i)));
      }
    }
    covered.append(payload);
    const uint32_t crc = Crc32c(covered.data(), covered.size());
    const uint32_t masked = ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<char>(masked >> (8 * i)));
    bytes.push_back(static_cast<char>(payload.size() & 0xff));
    bytes.push_back(static_cast<char>(payload.size() >> 8));
    bytes.append(covered);
  }

  // One logical record, split into fragments at the blocks' ends.
  void AddRecord(size_t size, char fill = 'r') {
    const std::string payload(size, fill);
    size_t done = 0;
    do {
      PadBlock();
      const size_t room = kLogBlockBytes - bytes.size() % kLogBlockBytes - 7;
      const size_t n = std::min(room, size - done);
      const bool first = done == 0;
      const bool last = done + n == size;
      const uint8_t type = first && last ? kFull
                           : first       ? kFirst
                           : last        ? 4
                                         : kMiddle;
      AddPhysical(type, std::string_view(payload).substr(done, n));
      done += n;
    } while (done < size);
  }

  void AddRecords(int count) {
    for (int i = 0; i < count; ++i) AddRecord(1000);
  }
};

LogFileScan Scan(const std::string& bytes) {
  LogScanner scanner(kLogNumber);
  for (size_t at = 0; at < bytes.size(); at += kLogBlockBytes) {
    scanner.AddBlock(std::string_view(bytes).substr(at, kLogBlockBytes));
  }
  return scanner.Finish();
}

struct Case {
  const char* name;
  std::function<void(LogBuilder&)> build;
  std::vector<uint64_t> damage_offsets;
  std::string_view reason;  // of the first damage
  uint64_t records_read;
  uint64_t records_skipped;
  bool torn_tail;
};

// Records of 1,000 bytes take 1,007: record i starts at 1007 * i in the
// first block, which holds 32 of them and the first fragment of the 33rd,
// whose last fragment opens the second block. Damage drops the rest of its
// block, and with it the start of that record: its last fragment is then
// damage too. A zeroed header hides its record, which is not counted.
TEST(LogScanTest, FaultsAndWhatTheyCost) {
  const Case cases[] = {
      {"sound, over three blocks",
       [](LogBuilder& b) { b.AddRecords(90); },
       {},
       {},
       90,
       0,
       false},
      {"an empty first fragment before a full record, as old writers left",
       [](LogBuilder& b) {
         b.AddRecords(3);
         b.AddPhysical(kFirst, "");
         b.AddRecords(3);
       },
       {},
       {},
       6,
       0,
       false},
      {"zeros after the last record",
       [](LogBuilder& b) {
         b.AddRecords(40);
         b.bytes.append(50000, '\0');
       },
       {},
       {},
       40,
       0,
       true},
      {"the last record's checksum fails",
       [](LogBuilder& b) {
         b.AddRecords(40);
         b.bytes[b.bytes.size() - 10] ^= 1;
       },
       {},
       {},
       39,
       0,
       true},
      {"cut inside the last record",
       [](LogBuilder& b) {
         b.AddRecords(40);
         b.bytes.resize(b.bytes.size() - 500);
       },
       {},
       {},
       39,
       0,
       true},
      {"a checksum fails between records: the rest of the block goes",
       [](LogBuilder& b) {
         b.AddRecords(40);
         b.bytes[1007 * 3 + 100] ^= 1;
       },
       {3021, 32768},
       msg::log::kChecksumMismatch,
       10,
       30,
       false},
      {"a length past its block's end",
       [](LogBuilder& b) {
         b.AddRecords(40);
         b.bytes[1007 * 30 + 5] = '\x7f';
       },
       {30210, 32768},
       msg::log::kBadRecordLength,
       37,
       3,
       false},
      {"a zeroed header between records",
       [](LogBuilder& b) {
         b.AddRecords(40);
         std::fill_n(b.bytes.begin() + 1007 * 2, 7, '\0');
       },
       {2014, 32768},
       msg::log::kZeroedBytes,
       9,
       30,
       false},
      {"a fragment without its start",
       [](LogBuilder& b) {
         b.AddPhysical(kMiddle, "orphan");
         b.AddRecords(2);
       },
       {0},
       msg::log::kFragmentWithoutStart,
       2,
       0,
       false},
      {"a first fragment followed by a full record",
       [](LogBuilder& b) {
         b.AddPhysical(kFirst, "start");
         b.AddRecords(2);
       },
       {0},
       msg::log::kRecordWithoutEnd,
       2,
       1,
       false},
      {"a record type the writer never writes",
       [](LogBuilder& b) {
         b.AddRecords(2);
         b.AddPhysical(20, "what");
         b.AddRecords(2);
       },
       {2014},
       msg::log::kUnknownRecordType,
       4,
       0,
       false},
      {"recyclable records of this log are read",
       [](LogBuilder& b) {
         b.AddRecords(2);
         b.AddPhysical(kRecyclableFull, "recycled", kLogNumber);
         b.AddRecords(2);
       },
       {},
       {},
       5,
       0,
       false},
      {"a record of the file's earlier use ends the log",
       [](LogBuilder& b) {
         b.AddRecords(2);
         b.AddPhysical(kRecyclableFull, "old", kLogNumber - 1);
         b.AddRecords(2);
       },
       {},
       {},
       2,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder builder;
    c.build(builder);
    const LogFileScan scan = Scan(builder.bytes);
    std::vector<uint64_t> offsets;
    for (const LogDamage& damage : scan.damage)
      offsets.push_back(damage.offset);
    EXPECT_EQ(offsets, c.damage_offsets);
    if (!scan.damage.empty()) {
      EXPECT_EQ(scan.damage[0].reason, c.reason);
    }
    EXPECT_EQ(scan.records_read, c.records_read);
    EXPECT_EQ(scan.records_skipped, c.records_skipped);
    EXPECT_EQ(scan.torn_tail, c.torn_tail);
  }
}

}  // namespace
}  // namespace internal
}  // namespace vellamor
