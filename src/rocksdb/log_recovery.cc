// Copyright 2026 The Vellamor Authors.

#include "log_recovery.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "log_scan.h"
#include "messages.h"

namespace vellamor {
namespace internal {
namespace {

// The number of a log file's name ("000012.log"); false for other files.
bool LogNumber(std::string_view name, uint64_t* number) {
  constexpr std::string_view kSuffix = ".log";
  // A bare ".log" is refused here as well, so the number below has at least one character to
  // parse.
  if (name.size() <= kSuffix.size() ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const char* end = name.data() + name.size() - kSuffix.size();
  const auto [stop, error] = std::from_chars(name.data(), end, *number);
  // The digits must fill the whole stem: "000012" gives 12, "12a" stops before the end, and a
  // number too large for 64 bits sets the error.
  return error == std::errc() && stop == end;
}

std::string Describe(const std::string& file, const LogDamage& damage) {
  std::string text = file;
  text.append(msg::kAtOffset)
      .append(std::to_string(damage.offset))
      .append(": ")
      .append(damage.reason);
  return text;
}

}  // namespace

rocksdb::Status ChooseLogRecovery(rocksdb::FileSystem* fs,
                                  const std::string& path, bool salvage,
                                  rocksdb::DBOptions* db_options,
                                  LogSalvage* out) {
  std::vector<std::string> children;
  if (!fs->GetChildren(path, rocksdb::IOOptions(), &children, nullptr).ok()) {
    return rocksdb::Status::OK();
  }
  std::vector<std::pair<uint64_t, std::string>> logs;
  for (const std::string& name : children) {
    uint64_t number = 0;
    if (LogNumber(name, &number)) logs.emplace_back(number, name);
  }
  // Pairs sort by number first, so 9 comes before 10 whatever the padding of the names. Without
  // salvage, the damaged log that gets reported is therefore the lowest-numbered one.
  std::sort(logs.begin(), logs.end());

  // Results gather in a local, so an early return leaves both `*out` and the options untouched.
  LogSalvage found;
  for (const auto& [number, name] : logs) {
    const std::string file =
        (!path.empty() && path.back() == '/' ? path : path + "/") + name;
    LogFileScan scan;
    // Recyclable records carry their log number in 32 bits, so the number is narrowed to the width
    // the scanner compares.
    const rocksdb::Status s =
        ScanLogFile(fs, file, static_cast<uint32_t>(number), &scan);
    // A log that went between the listing and the read (another process
    // holds the store and let it go) holds nothing to replay.
    if (s.IsNotFound() || s.IsPathNotFound()) continue;
    if (!s.ok()) return s;
    if (scan.damage.empty()) continue;
    if (!salvage) {
      std::string message(msg::kTheLog);
      message.append(file)
          .append(msg::kIsDamagedAtOffset)
          .append(std::to_string(scan.damage.front().offset))
          .append(" (")
          .append(scan.damage.front().reason)
          .append(msg::kBeforeItsEnd);
      return rocksdb::Status::Corruption(message);
    }
    // Only the first damaged place of each file is described, while the counts cover the whole
    // file. Logs without damage were passed over above, so records_recovered does not include
    // theirs.
    found.damage.push_back(Describe(file, scan.damage.front()));
    found.records_recovered += scan.records_read;
    found.records_skipped += scan.records_skipped;
    found.bytes_skipped += scan.bytes_skipped;
  }
  if (!found.damage.empty()) {
    // The mode changes only once damage was found; any other open keeps the recovery mode already
    // in the options.
    db_options->wal_recovery_mode =
        rocksdb::WALRecoveryMode::kSkipAnyCorruptedRecords;
    *out = std::move(found);
  }
  return rocksdb::Status::OK();
}

}  // namespace internal
}  // namespace vellamor
