// Copyright 2026 The Vellamor Authors.
//
// The reference-count decoder on arbitrary stored bytes: exactly the 8-byte
// values decode, a refused value leaves the output alone, and a decoded count
// encodes back to the same bytes, also when appended after other bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/coding.h"

namespace coding = vellamor::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  uint64_t count = 0x5a5a5a5a5a5a5a5aULL;
  const bool decoded = coding::DecodeUint64LE(bytes, &count);
  FUZZ_CHECK(decoded == (size == coding::kUint64Bytes));
  if (!decoded) {
    FUZZ_CHECK(count == 0x5a5a5a5a5a5a5a5aULL);
    return 0;
  }
  FUZZ_CHECK(coding::EncodeUint64LE(count) == bytes);
  FUZZ_CHECK(coding::LoadUint64LE(bytes.data()) == count);
  std::string appended = "prefix";
  coding::AppendUint64LE(&appended, count);
  FUZZ_CHECK(appended == "prefix" + std::string(bytes));
  return 0;
}
