// Copyright 2026 The Vellamor Authors.
//
// The write-ahead log scanner on arbitrary files: it reads within its blocks
// whatever their bytes say (the build's sanitizers watch every access), and
// what it reports stays within the file: damage in increasing offsets inside
// it, each with a known reason, no more records than headers fit in it and
// no more bytes skipped than it holds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "log_scan.h"
#include "messages.h"

namespace internal = vellamor::internal;
namespace reason = vellamor::internal::msg::log;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  // The first byte picks the log number that recyclable records must carry.
  internal::LogScanner scanner(size > 0 ? data[0] % 4 : 0);
  for (size_t at = 0; at < size; at += internal::kLogBlockBytes) {
    scanner.AddBlock(file.substr(at, internal::kLogBlockBytes));
  }
  const internal::LogFileScan scan = scanner.Finish();

  uint64_t previous = 0;
  for (size_t i = 0; i < scan.damage.size(); ++i) {
    const internal::LogDamage& damage = scan.damage[i];
    FUZZ_CHECK(damage.offset < size);
    FUZZ_CHECK(i == 0 || damage.offset > previous);
    previous = damage.offset;
    FUZZ_CHECK(damage.reason == reason::kChecksumMismatch ||
               damage.reason == reason::kBadRecordLength ||
               damage.reason == reason::kZeroedBytes ||
               damage.reason == reason::kRecordWithoutEnd ||
               damage.reason == reason::kFragmentWithoutStart ||
               damage.reason == reason::kUnknownRecordType);
  }
  // Every record, read or skipped, has a header of 7 bytes of its own.
  FUZZ_CHECK(scan.records_read + scan.records_skipped <= size / 7);
  FUZZ_CHECK(scan.bytes_skipped <= size);
  FUZZ_CHECK(!scan.damage.empty() ||
             (scan.bytes_skipped == 0 && scan.records_skipped == 0));
  return 0;
}
