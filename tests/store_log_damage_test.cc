// Copyright 2026 The Vellamor Authors.
//
// A damaged write-ahead log is reported, never silently cut. A writer child
// is killed with SIGKILL; copies of what it left get their log cut short or
// damaged. A log cut short (what a crash leaves) opens with every write that
// is still wholly in it; a log damaged before its end refuses the open,
// naming the file and the offset and changing no file; the salvage then
// opens it with every record outside the damaged block, says what it
// skipped, and the check's repair leaves a clean store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/crc32c.h"
#include "testing/child_process.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 32768;

// Writes acknowledged before the writer is killed (it goes on writing until
// the signal comes).
constexpr uint32_t kAcksBeforeKill = 400;

std::string Key(uint32_t i) { return "key" + std::to_string(i); }

// Values of varied sizes, so that records fall differently on the log's
// blocks; every seventh repeats an earlier value (a shorter record).
std::string Value(uint32_t i) {
  if (i % 7 == 6) return Value(i - 3);
  return PseudoRandomBytes(i, 100 + (i * 389) % 1900);
}

// The newest write-ahead log file of `dir`.
std::string NewestLog(const std::string& dir) {
  std::string newest;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".log") continue;
    const std::string name = entry.path().string();
    if (newest.empty() || name > newest) newest = name;
  }
  return newest;
}

// One acknowledged put: its index, and the log's size once it returned,
// which is where its record ends.
struct Ack {
  uint32_t index;
  uint64_t log_end;
};

// Forks a child that opens a new store at `path` and puts Key(i) = Value(i)
// for i = 0, 1, ... reporting each acknowledged put, and that kills itself
// with SIGKILL once it has reported kAcksBeforeKill of them: between two
// puts, so that the log ends where the last acknowledged record ends. (A
// kill from outside could land inside the write of the next record, and
// the kernel may then leave part of it: a torn tail of unknown length.)
// Returns every acknowledgement it made.
std::vector<Ack> RunWriterUntilKilled(const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = StartChild([&] {
    close(pipe_fds[0]);
    std::unique_ptr<Store> store;
    if (!Store::Open(path, &store, Options()).ok()) return 2;
    const std::string log = NewestLog(path);
    for (uint32_t i = 0;; ++i) {
      if (!store->Put(Key(i), Value(i)).ok()) return 3;
      struct stat st {};
      if (stat(log.c_str(), &st) != 0) return 4;
      const Ack ack{i, static_cast<uint64_t>(st.st_size)};
      if (write(pipe_fds[1], &ack, sizeof(ack)) != sizeof(ack)) return 5;
      if (i + 1 == kAcksBeforeKill) raise(SIGKILL);
    }
  });
  close(pipe_fds[1]);
  std::vector<Ack> acks;
  Ack ack{};
  // The pipe ends when the child is gone; what it wrote before stays.
  while (read(pipe_fds[0], &ack, sizeof(ack)) == sizeof(ack)) {
    acks.push_back(ack);
  }
  close(pipe_fds[0]);
  const int status = WaitForChild(child);
  EXPECT_EQ(status, 128 + SIGKILL) << "the writer ended otherwise";
  return acks;
}

// Every file of a directory with its contents.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return files;
}

// Where the record of the put with ack number `k` begins: where the one
// before it ended, or the next block when fewer bytes than a header were
// left there.
uint64_t RecordStart(const std::vector<Ack>& acks, size_t k) {
  const uint64_t end = k == 0 ? 0 : acks[k - 1].log_end;
  return kBlock - end % kBlock < 7 ? (end / kBlock + 1) * kBlock : end;
}

// The physical record that holds the byte at `offset`: the last record
// start at or before it, or the start of its block when the record that
// holds it began in an earlier block.
uint64_t PhysicalRecordAt(const std::vector<Ack>& acks, uint64_t offset) {
  uint64_t start = 0;
  for (size_t k = 0; k < acks.size(); ++k) {
    if (RecordStart(acks, k) <= offset) start = RecordStart(acks, k);
  }
  return std::max(start, offset / kBlock * kBlock);
}

enum class Change { kNone, kTruncate, kInvert, kZero, kAppendZeros };

// Where a variant changes the log, from the writes' records.
enum class Place {
  kEnd,            // the log's size
  kRecordEnd,      // where the record of ack `k` ends
  kInRecordBody,   // the middle of the record of ack `k`
  kRecordHeader,   // the header of the record of ack `k`
  kBlockBoundary,  // the start of block `k`
  kNowhere,        // offset 0
};

struct Variant {
  const char* name;
  Change change;
  Place place;
  size_t k;
  int64_t delta;  // added to the place
  size_t length;  // bytes inverted or zeroed
  bool damaged;   // refused, then salvaged; else a torn tail
  bool exact_skip_count;
};

uint64_t OffsetOf(const Variant& v, const std::vector<Ack>& acks,
                  uint64_t log_size) {
  uint64_t base = 0;
  switch (v.place) {
    case Place::kEnd:
      base = log_size;
      break;
    case Place::kRecordEnd:
      base = acks[v.k].log_end;
      break;
    case Place::kInRecordBody:
      base = (RecordStart(acks, v.k) + acks[v.k].log_end) / 2;
      break;
    case Place::kRecordHeader:
      base = RecordStart(acks, v.k);
      break;
    case Place::kBlockBoundary:
      base = v.k * kBlock;
      break;
    case Place::kNowhere:
      break;
  }
  return static_cast<uint64_t>(static_cast<int64_t>(base) + v.delta);
}

class LogDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string image = dir_->Child("image");
    acks_ = new std::vector<Ack>(RunWriterUntilKilled(image));
  }
  static void TearDownTestSuite() {
    delete acks_;
    delete dir_;
  }

  // Opens `path` and expects exactly the puts for which `present(k)` holds
  // among the acknowledged ones, with their values, and no later key.
  template <typename Present>
  void ExpectWrites(Store& store, Present present) {
    for (size_t k = 0; k < acks_->size(); ++k) {
      std::string value;
      const Status s = store.Get(Key((*acks_)[k].index), &value);
      if (present(k)) {
        ASSERT_TRUE(s.ok())
            << "acknowledged put " << k << " lost: " << s.ToString();
        ASSERT_EQ(value, Value((*acks_)[k].index)) << k;
      } else {
        ASSERT_TRUE(s.IsNotFound()) << "put " << k << ": " << s.ToString();
      }
    }
  }

  static TempDir* dir_;
  static std::vector<Ack>* acks_;
};

TempDir* LogDamageTest::dir_ = nullptr;
std::vector<Ack>* LogDamageTest::acks_ = nullptr;

TEST_F(LogDamageTest, TornTailsOpenAndDamageIsRefusedThenSalvaged) {
  const std::vector<Ack>& acks = *acks_;
  ASSERT_EQ(acks.size(), kAcksBeforeKill);
  const size_t n = acks.size();
  const uint64_t log_size = fs::file_size(NewestLog(dir_->Child("image")));
  ASSERT_GT(log_size, 10 * kBlock) << "the log should span many blocks";
  ASSERT_EQ(log_size, acks.back().log_end)
      << "the writer is killed between two puts";

  // Fixed record numbers below kAcksBeforeKill: the log's layout up to any
  // record is the same in every run.
  const Variant variants[] = {
      {"as the crash left it", Change::kNone, Place::kEnd, 0, 0, 0, false,
       false},
      {"cut to nothing", Change::kTruncate, Place::kNowhere, 0, 0, 0, false,
       false},
      {"cut at a record's end", Change::kTruncate, Place::kRecordEnd, 200, 0, 0,
       false, false},
      {"cut inside a header", Change::kTruncate, Place::kRecordEnd, 133, 3, 0,
       false, false},
      {"cut inside a body", Change::kTruncate, Place::kRecordEnd, 100, 300, 0,
       false, false},
      {"cut at a block boundary", Change::kTruncate, Place::kBlockBoundary, 5,
       0, 0, false, false},
      {"cut just after a block boundary", Change::kTruncate,
       Place::kBlockBoundary, 7, 5, 0, false, false},
      // A power loss can leave a file longer than what reached it.
      {"zeros after the end", Change::kAppendZeros, Place::kEnd, 0, 0, 40000,
       false, false},
      // What a torn write leaves, and no different from one.
      {"last bytes inverted", Change::kInvert, Place::kEnd, 0, -8, 8, false,
       false},
      {"body inverted near the start", Change::kInvert, Place::kInRecordBody, 2,
       0, 8, true, true},
      {"body inverted at a tenth", Change::kInvert, Place::kInRecordBody, 40, 0,
       8, true, true},
      {"body inverted in the middle", Change::kInvert, Place::kInRecordBody,
       200, 0, 8, true, true},
      {"body inverted at nine tenths", Change::kInvert, Place::kInRecordBody,
       360, 0, 8, true, true},
      {"header inverted", Change::kInvert, Place::kRecordHeader, 133, 0, 8,
       true, true},
      {"a block's first header inverted", Change::kInvert,
       Place::kBlockBoundary, 6, 0, 8, true, false},
      {"a page zeroed", Change::kZero, Place::kBlockBoundary, 4, 8192, 4096,
       true, false},
  };

  int case_number = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string path =
        dir_->Child("case" + std::to_string(case_number++));
    fs::copy(dir_->Child("image"), path);
    const std::string log = NewestLog(path);
    std::string bytes = ReadFile(log);
    const uint64_t at = OffsetOf(v, acks, log_size);
    switch (v.change) {
      case Change::kNone:
        break;
      case Change::kAppendZeros:
        bytes.append(v.length, '\0');
        break;
      case Change::kTruncate:
        bytes.resize(at);
        break;
      case Change::kInvert:
        ASSERT_LE(at + v.length, bytes.size());
        for (size_t i = 0; i < v.length; ++i) bytes[at + i] = ~bytes[at + i];
        break;
      case Change::kZero:
        ASSERT_LE(at + v.length, bytes.size());
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), v.length,
                    '\0');
        break;
    }
    WriteFile(log, bytes);

    if (!v.damaged) {
      // A torn tail: every put whose record is wholly in the log is there.
      const uint64_t kept = v.change == Change::kTruncate ? at : log_size;
      const uint64_t lost_from = v.change == Change::kInvert ? at : kept;
      std::unique_ptr<Store> store;
      const Status s = Store::Open(path, &store, Options());
      ASSERT_TRUE(s.ok()) << s.ToString();
      ExpectWrites(*store, [&](size_t k) {
        return acks[k].log_end <= std::min(kept, lost_from);
      });
      EXPECT_TRUE(store->GetLogSalvage().damage.empty());
      EXPECT_STORE_INVARIANTS(*store);
      continue;
    }

    // Refused, naming the file and the physical record at fault, and not a
    // byte of the directory changed.
    const uint64_t damaged = PhysicalRecordAt(acks, at);
    const std::map<std::string, std::string> before = Files(path);
    std::unique_ptr<Store> store;
    Status s = Store::Open(path, &store, Options());
    ASSERT_TRUE(s.IsCorruption()) << s.ToString();
    const std::string named = "the write-ahead log " + log +
                              " is damaged at offset " +
                              std::to_string(damaged) + " (";
    EXPECT_EQ(s.ToString().find(named), std::string("Corruption: ").size())
        << s.ToString();
    EXPECT_EQ(store, nullptr);
    // A read-only open, which would follow the log, is refused the same.
    Options read_only;
    read_only.read_only = true;
    s = Store::Open(path, &store, read_only);
    EXPECT_EQ(s.ToString().find(named), std::string("Corruption: ").size())
        << s.ToString();
    EXPECT_TRUE(Files(path) == before) << "the refused open changed files";

    // The salvage keeps every put outside the damaged block's records: those
    // that ended before the damaged record, and those that begin in a later
    // block.
    const uint64_t next_block = (at + v.length - 1) / kBlock * kBlock + kBlock;
    const auto replayed = [&](size_t k) {
      return acks[k].log_end <= damaged || RecordStart(acks, k) >= next_block;
    };
    uint64_t lost = 0;
    for (size_t k = 0; k < n; ++k) lost += replayed(k) ? 0 : 1;
    // A put of a value stored before only names the object: its value is
    // lost with the put that stored it.
    const auto kept = [&](size_t k) {
      return replayed(k) && (acks[k].index % 7 != 6 || replayed(k - 3));
    };
    Options salvage;
    salvage.salvage_damaged_log = true;
    s = Store::Open(path, &store, salvage);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ExpectWrites(*store, kept);
    const LogSalvage report = store->GetLogSalvage();
    ASSERT_EQ(report.damage.size(), 1u);
    EXPECT_EQ(report.damage[0].find(log + " at offset " +
                                    std::to_string(damaged) + ": "),
              0u)
        << report.damage[0];
    if (v.exact_skip_count) {
      EXPECT_EQ(report.records_skipped, lost);
    } else {
      EXPECT_GE(report.records_skipped, 1u);
      EXPECT_LE(report.records_skipped, lost);
    }
    // Besides the puts, the log holds one record from the writer's open,
    // before its first put: the store's settings.
    constexpr uint64_t kSettingsRecords = 1;
    EXPECT_EQ(report.records_recovered, n + kSettingsRecords - lost);
    EXPECT_GT(report.bytes_skipped, 0u);
    EXPECT_LE(report.bytes_skipped, next_block - damaged + 2 * kBlock);

    // The check's repair mends what the skipped records leave behind.
    CheckOptions repair;
    repair.repair = true;
    CheckReport check;
    ASSERT_TRUE(store->Check(repair, &check).ok());
    EXPECT_TRUE(check.Ok());
    ASSERT_TRUE(store->Check(CheckOptions(), &check).ok());
    EXPECT_EQ(check.ProblemsFound(), 0u);
    EXPECT_STORE_INVARIANTS(*store);
    store.reset();

    // The damaged log is gone: a plain open works and keeps it all.
    s = Store::Open(path, &store, Options());
    ASSERT_TRUE(s.ok()) << s.ToString();
    ExpectWrites(*store, kept);
    EXPECT_TRUE(store->GetLogSalvage().damage.empty());
  }
}

// The checksum of the log's records, against published values.
TEST(Crc32cTest, KnownValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xe3069283u},
      {std::string(32, '\0'), 0x8a9136aau},
      {std::string(32, '\xff'), 0x62a8ab43u},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Crc32c(c.bytes.data(), c.bytes.size()), c.crc)
        << c.bytes.size() << " bytes";
    // In pieces, as the log's header and payload are.
    if (c.bytes.size() > 3) {
      const uint32_t head = internal::Crc32c(c.bytes.data(), 3);
      EXPECT_EQ(
          internal::Crc32cExtend(head, c.bytes.data() + 3, c.bytes.size() - 3),
          c.crc);
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
