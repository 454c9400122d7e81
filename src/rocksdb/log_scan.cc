// Copyright 2026 The Vellamor Authors.

#include "log_scan.h"

#include <algorithm>
#include <memory>

#include "internal/coding.h"
#include "internal/crc32c.h"
#include "messages.h"

namespace vellamor {
namespace internal {
namespace {

// Walks a log's blocks in order, classifying each physical record and counting the logical records
// read and lost. ScanLogFile feeds AddBlock, which has Parse judge each position: intact records
// advance the record being assembled, and faults become events, mostly through DropRestOfBlock. An
// event is damage only once Confirm has seen an intact record at a later offset; Finish, called
// after the last block, turns the others into a torn tail. Blocks must arrive in file order, since
// offsets are summed from their sizes.
constexpr size_t kHeaderBytes = 7;             // checksum, length, type
constexpr size_t kRecyclableHeaderBytes = 11;  // and the log number
constexpr size_t kNone = static_cast<size_t>(-1);

// Record types.
constexpr uint8_t kZeroType = 0;
constexpr uint8_t kFullType = 1;
constexpr uint8_t kFirstType = 2;
constexpr uint8_t kMiddleType = 3;
constexpr uint8_t kLastType = 4;
constexpr uint8_t kRecyclableFullType = 5;
constexpr uint8_t kRecyclableFirstType = 6;
constexpr uint8_t kRecyclableMiddleType = 7;
constexpr uint8_t kRecyclableLastType = 8;
constexpr uint8_t kSetCompressionType = 9;

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == '\0'; });
}

bool BeginsRecord(uint8_t type) {
  return type == kFullType || type == kFirstType ||
         type == kRecyclableFullType || type == kRecyclableFirstType;
}

bool ContinuesRecord(uint8_t type) {
  return type == kMiddleType || type == kLastType ||
         type == kRecyclableMiddleType || type == kRecyclableLastType;
}

}  // namespace

struct LogScanner::Physical {
  enum Kind {
    kIntact,
    kShort,      // too few bytes left in the block for a header
    kOld,        // a recyclable record of the file's earlier use
    kBadLength,  // its length runs past the end of the block
    kTruncated,  // its length runs past the end of the file
    kZeroed,     // an all-zero header
    kBadChecksum,
  };
  Kind kind = kShort;
  uint8_t type = kZeroType;
  size_t header = 0;
  size_t length = 0;
};

LogScanner::Physical LogScanner::Parse(std::string_view block,
                                       size_t pos) const {
  Physical p;
  // `pos` may equal the block's size, which leaves 0 bytes and yields kShort, but must not exceed
  // it, because the subtraction is unsigned.
  const size_t left = block.size() - pos;
  if (left < kHeaderBytes) return p;
  const char* h = block.data() + pos;
  p.type = static_cast<uint8_t>(h[6]);
  const bool recyclable =
      p.type >= kRecyclableFullType && p.type <= kRecyclableLastType;
  p.header = recyclable ? kRecyclableHeaderBytes : kHeaderBytes;
  if (left < p.header) return p;
  // Little-endian: bytes 0x2C and 0x01 give 0x012C, a payload of 300 bytes.
  p.length = static_cast<size_t>(static_cast<unsigned char>(h[4])) |
             (static_cast<size_t>(static_cast<unsigned char>(h[5])) << 8);
  // Tested before length and checksum, so a leftover of the file's earlier use ends the log and is
  // not taken for damage.
  if (recyclable && LoadUint32LE(h + kHeaderBytes) != log_number_) {
    p.kind = Physical::kOld;
  } else if (pos + p.header + p.length > kLogBlockBytes) {
    p.kind = Physical::kBadLength;
  } else if (p.header + p.length > left) {
    // Reached only in a block shorter than 32768 bytes. In a last block of 1000 bytes, a record at
    // 900 with header 7 and length 200 would end at 1107: within a full block, but past the 100
    // bytes left.
    p.kind = Physical::kTruncated;
  } else if (p.type == kZeroType && p.length == 0) {
    // The checksum starts at the type byte, offset 6, so it covers 1 byte plus the payload for a
    // plain header and 5 plus the payload for a recyclable one, log number included.
    p.kind = Physical::kZeroed;
  } else if (UnmaskCrc32c(LoadUint32LE(h)) !=
             Crc32c(h + 6, p.header - 6 + p.length)) {
    p.kind = Physical::kBadChecksum;
  } else {
    p.kind = Physical::kIntact;
  }
  return p;
}

void LogScanner::AddBlock(std::string_view block) {
  const uint64_t block_offset = block_offset_;
  // Once the log has ended, later blocks only move the offset on.
  if (ended_) {
    block_offset_ += block.size();
    return;
  }
  const bool last = block.size() < kLogBlockBytes;
  size_t pos = 0;
  bool block_done = false;
  while (!block_done) {
    const Physical p = Parse(block, pos);
    const uint64_t at = block_offset + pos;
    switch (p.kind) {
      case Physical::kShort:
        // Padding at a block's end; at the file's end, a header cut short.
        if (last && !AllZero(block.substr(pos))) torn_ = true;
        block_done = true;
        // Goes back to the loop condition, past the accounting below, which is for intact records
        // only.
        continue;
      case Physical::kOld:
        ended_ = true;
        block_done = true;
        continue;
      case Physical::kTruncated:
        torn_ = true;
        ended_ = true;
        block_done = true;
        continue;
      case Physical::kBadLength:
      case Physical::kZeroed:
      case Physical::kBadChecksum:
        DropRestOfBlock(block, pos, p);
        block_done = true;
        continue;
      case Physical::kIntact:
        break;
    }
    const uint64_t bytes = p.header + p.length;
    if (BeginsRecord(p.type)) {
      // A record whose last fragment never came (an empty first fragment
      // is left by old writers at a block's end, and is no loss).
      if (in_record_ && record_payload_ > 0) {
        // The event carries the offset where the lost record began, which lies before `at`, so the
        // Confirm below confirms it at once.
        AddEvent(record_offset_, msg::log::kRecordWithoutEnd, 1, record_bytes_);
      }
      in_record_ = p.type == kFirstType || p.type == kRecyclableFirstType;
      if (in_record_) {
        record_offset_ = at;
        record_bytes_ = bytes;
        record_payload_ = p.length;
      } else {
        ++records_read_;
      }
    } else if (ContinuesRecord(p.type)) {
      if (!in_record_) {
        // Counts bytes but no record: a fragment alone does not show that another logical record
        // was lost, and its start may have been counted already.
        AddEvent(at, msg::log::kFragmentWithoutStart, 0, bytes);
      } else if (p.type == kMiddleType || p.type == kRecyclableMiddleType) {
        record_bytes_ += bytes;
        record_payload_ += p.length;
      } else {
        in_record_ = false;
        ++records_read_;
      }
    } else if (p.type != kSetCompressionType) {
      // The unknown record's own bytes, to which those of a record in progress are added.
      uint64_t lost_bytes = bytes;
      const uint64_t lost = LoseRecordInProgress(&lost_bytes);
      AddEvent(at, msg::log::kUnknownRecordType, lost, lost_bytes);
    }
    Confirm(at);
    pos += bytes;
  }
  block_offset_ += block.size();
}

void LogScanner::DropRestOfBlock(std::string_view block, size_t pos,
                                 const Physical& bad) {
  // Saved first, because LoseRecordInProgress clears the flag that the count below depends on.
  const bool was_in_record = in_record_;
  uint64_t bytes = block.size() - pos;
  uint64_t records = LoseRecordInProgress(&bytes);
  // The damaged record itself, unless it continues the one just lost or one
  // lost before.
  if (bad.kind != Physical::kZeroed &&
      (BeginsRecord(bad.type) ||
       (!ContinuesRecord(bad.type) && !was_in_record))) {
    // With a record in progress, a bad middle fragment costs 1 record in total and a bad first
    // fragment 2. With none in progress, a bad middle fragment adds 0 and an unknown type 1.
    ++records;
  }
  std::string_view reason = msg::log::kChecksumMismatch;
  if (bad.kind == Physical::kBadLength) reason = msg::log::kBadRecordLength;
  if (bad.kind == Physical::kZeroed) reason = msg::log::kZeroedBytes;
  // Must precede CountIntactFrom, which adds its losses to the last event.
  AddEvent(block_offset_ + pos, reason, records, bytes);

  // Where the damaged record's length says the next one begins, when an
  // intact record is there; else the first intact record after the fault.
  size_t next = kNone;
  if (bad.kind == Physical::kBadChecksum) {
    // Stays within the block, since a record that fails its checksum has already passed both
    // length tests.
    next = pos + bad.header + bad.length;
    if (Parse(block, next).kind != Physical::kIntact) next = kNone;
  }
  // Tries every byte offset, as a damaged length gives no clue to the next boundary. Parse accepts
  // only a position whose length fits and whose checksum agrees.
  for (size_t p = pos + 1; next == kNone && p + kHeaderBytes <= block.size();
       ++p) {
    if (Parse(block, p).kind == Physical::kIntact) next = p;
  }
  if (next != kNone) CountIntactFrom(block, next);
}

void LogScanner::CountIntactFrom(std::string_view block, size_t pos) {
  while (true) {
    const Physical p = Parse(block, pos);
    if (p.kind != Physical::kIntact) return;
    Confirm(block_offset_ + pos);
    // Middle and last fragments add nothing, as they belong to a record counted at its start.
    if (BeginsRecord(p.type)) ++events_.back().records_lost;
    pos += p.header + p.length;
  }
}

// Adds to `*bytes` and does not set it, so the caller must pass an initialized count.
uint64_t LogScanner::LoseRecordInProgress(uint64_t* bytes) {
  if (!in_record_) return 0;
  in_record_ = false;
  *bytes += record_bytes_;
  return 1;
}

void LogScanner::AddEvent(uint64_t offset, std::string_view reason,
                          uint64_t records, uint64_t bytes) {
  events_.push_back(Event{offset, reason, records, bytes, false});
}

void LogScanner::Confirm(uint64_t offset) {
  // Relies on events_ being in offset order, so the index only moves forward. The comparison is
  // strict: an event at 100 is not confirmed by a record at 100, but is by one at 150.
  while (unconfirmed_ < events_.size() &&
         events_[unconfirmed_].offset < offset) {
    events_[unconfirmed_++].confirmed = true;
  }
}

LogFileScan LogScanner::Finish() const {
  LogFileScan scan;
  scan.records_read = records_read_;
  // A record still in progress here never got its last fragment.
  scan.torn_tail = torn_ || in_record_;
  for (const Event& event : events_) {
    // Nothing intact follows this fault, so its losses stay out of the skipped counts.
    if (!event.confirmed) {
      scan.torn_tail = true;
      continue;
    }
    scan.damage.push_back(LogDamage{event.offset, event.reason});
    scan.records_skipped += event.records_lost;
    scan.bytes_skipped += event.bytes_lost;
  }
  return scan;
}

rocksdb::Status ScanLogFile(rocksdb::FileSystem* fs, const std::string& file,
                            uint32_t log_number, LogFileScan* out) {
  std::unique_ptr<rocksdb::FSSequentialFile> reader;
  rocksdb::IOStatus s =
      fs->NewSequentialFile(file, rocksdb::FileOptions(), &reader, nullptr);
  if (!s.ok()) return std::move(s);
  LogScanner scanner(log_number);
  std::string scratch(kLogBlockBytes, '\0');
  while (true) {
    rocksdb::Slice block;
    s = reader->Read(kLogBlockBytes, rocksdb::IOOptions(), &block,
                     scratch.data(), nullptr);
    if (!s.ok()) return std::move(s);
    if (block.empty()) break;
    // The view is valid only during this call, as the next read may reuse the buffer; the scanner
    // keeps no part of it.
    scanner.AddBlock(std::string_view(block.data(), block.size()));
    if (block.size() < kLogBlockBytes) break;
  }
  *out = scanner.Finish();
  return rocksdb::Status::OK();
}

}  // namespace internal
}  // namespace vellamor
