// Copyright 2026 The Vellamor Authors.
//
// LogSalvage: what an open with Options::salvage_damaged_log gave up of
// write-ahead logs that were damaged before their end.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_LOG_SALVAGE_H_
#define VELLAMOR_INCLUDE_VELLAMOR_LOG_SALVAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vellamor {

// The log holds the writes not yet in the tables, one record (a write batch)
// per committed Put, PutMany, Delete or removal. A damaged log is replayed
// skipping what cannot be read: the damaged record and the rest of the 32 KiB
// block that holds it, whose record boundaries can no longer be trusted, and
// any record whose start was there.
struct LogSalvage {
  // One entry per damaged log file, for its first damage: "<file> at offset
  // <n>: <what is wrong>". Empty when the open found no damage (a torn last
  // record, which a crash leaves, is no damage).
  std::vector<std::string> damage;
  // Records of the damaged files that were replayed.
  uint64_t records_recovered = 0;
  // Records of the damaged files that were skipped: each damaged one, and
  // each intact one dropped with the rest of a damaged block. Records whose
  // headers the damage destroyed cannot be told apart and count as one.
  uint64_t records_skipped = 0;
  // Bytes of the damaged files that were skipped.
  uint64_t bytes_skipped = 0;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_LOG_SALVAGE_H_
