// Copyright 2026 The Vellamor Authors.
//
// Reads a write-ahead log file of the database without the database, to tell
// a log that a crash cut short from one that is damaged before its end.
//
// The log is a sequence of 32 KiB blocks. Each block holds physical records,
// each a header (masked CRC-32C, 2-byte length, type; a recyclable record
// adds its log number) and a payload that never crosses the block's end; a
// block's last bytes, too few for a header, are padding. A logical record
// (one write batch) is one full record, or a first, middles and a last.
//
// A crash or power loss leaves at most the last record torn: the file ends
// inside it, or its checksum fails and nothing readable follows it. That is
// the end of the log, and costs no acknowledged write that reached the file.
// Any fault followed by an intact record is damage: a replay that stops
// there drops writes that are still in the log, and one that skips it drops
// what the fault destroyed. The scanner reads blocks as the database's own
// reader does when it skips damage (the rest of the block that holds a fault
// is dropped), and counts what that replay loses.

#ifndef VELLAMOR_SRC_LOG_SCAN_H_
#define VELLAMOR_SRC_LOG_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rocksdb/file_system.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {

inline constexpr size_t kLogBlockBytes = 32768;

// One damaged place of a log file: the offset of the physical record (or of
// the bytes) found damaged, and what is wrong there (a text of messages.h).
struct LogDamage {
  uint64_t offset = 0;
  std::string_view reason;
};

struct LogFileScan {
  // The damage before the file's end, in file order; empty for a sound log
  // and for one whose only fault is a torn last record.
  std::vector<LogDamage> damage;
  // Logical records a replay that skips damage reads back.
  uint64_t records_read = 0;
  // Logical records that replay loses to the damage: each damaged one, and
  // every intact one dropped with the rest of its block. Records whose
  // headers the damage destroyed cannot be told apart, and count as one.
  uint64_t records_skipped = 0;
  // Bytes of the file that replay drops because of the damage.
  uint64_t bytes_skipped = 0;
  // The file ends with a torn record (or damage that nothing follows).
  bool torn_tail = false;
};

// Scans one log file, fed block by block.
class LogScanner {
 public:
  // `log_number` is the number in the file's name, which recyclable records
  // carry: one of another number is left from the file's earlier use and
  // ends the log.
  explicit LogScanner(uint32_t log_number) : log_number_(log_number) {}

  // The file's next block: kLogBlockBytes bytes, fewer for its last one.
  void AddBlock(std::string_view block);

  // What the blocks added so far hold, as the whole file.
  LogFileScan Finish() const;

 private:
  struct Physical;
  struct Event {
    uint64_t offset;
    std::string_view reason;
    uint64_t records_lost;
    uint64_t bytes_lost;
    bool confirmed;  // an intact record follows it
  };

  Physical Parse(std::string_view block, size_t pos) const;
  // Drops the rest of `block` from `pos`, where the record `bad` is at
  // fault, as the replay does.
  void DropRestOfBlock(std::string_view block, size_t pos, const Physical& bad);
  void AddEvent(uint64_t offset, std::string_view reason, uint64_t records,
                uint64_t bytes);
  // Intact records from `pos` on in `block`, until the first that is not:
  // each confirms the faults before it, and each that begins a logical
  // record adds one to the records of the last event.
  void CountIntactFrom(std::string_view block, size_t pos);
  // The logical record being assembled is lost: the records and bytes that
  // costs.
  uint64_t LoseRecordInProgress(uint64_t* bytes);
  void Confirm(uint64_t offset);

  const uint32_t log_number_;
  uint64_t block_offset_ = 0;  // file offset of the next block
  bool ended_ = false;         // later blocks are not read
  bool torn_ = false;          // the file ends inside a record
  bool in_record_ = false;     // fragments of a logical record read so far
  uint64_t record_offset_ = 0;
  uint64_t record_bytes_ = 0;    // their physical bytes
  uint64_t record_payload_ = 0;  // their payload bytes
  uint64_t records_read_ = 0;
  std::vector<Event> events_;
  size_t unconfirmed_ = 0;  // events_[unconfirmed_...] await an intact record
};

// Scans the log file `file` (numbered `log_number`) through `fs` into
// `*out`. Returns OK, or the failure to open or read it.
rocksdb::Status ScanLogFile(rocksdb::FileSystem* fs, const std::string& file,
                            uint32_t log_number, LogFileScan* out);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_LOG_SCAN_H_
