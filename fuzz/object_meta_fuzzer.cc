// Copyright 2026 The Vellamor Authors.
//
// The object metadata decoder on arbitrary stored bytes: every record
// parses; a framed record (length word matching the size) gives back its
// fields and serializes to the same bytes; anything else reads as a hash of
// all its bytes with every number 0; and whatever was parsed survives a
// serialize and parse round trip.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/coding.h"
#include "internal/object_meta.h"

using vellamor::internal::ObjectMeta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ObjectMeta meta;
  meta.created_at_us = 1;  // overwritten by every parse
  FUZZ_CHECK(ObjectMeta::Deserialize(bytes, &meta));
  FUZZ_CHECK(!ObjectMeta::Deserialize(bytes, nullptr));

  const bool framed =
      size >= ObjectMeta::kFixedBytes &&
      (static_cast<uint64_t>(data[0]) | static_cast<uint64_t>(data[1]) << 8 |
       static_cast<uint64_t>(data[2]) << 16 |
       static_cast<uint64_t>(data[3]) << 24) +
              ObjectMeta::kFixedBytes ==
          size;
  if (framed) {
    const size_t n = size - ObjectMeta::kFixedBytes;
    FUZZ_CHECK(meta.content_hash == bytes.substr(4, n));
    FUZZ_CHECK(meta.created_at_us ==
               vellamor::internal::LoadUint64LE(bytes.data() + 4 + n));
    FUZZ_CHECK(meta.last_access_us ==
               vellamor::internal::LoadUint64LE(bytes.data() + 12 + n));
    FUZZ_CHECK(meta.size_bytes ==
               vellamor::internal::LoadUint64LE(bytes.data() + 20 + n));
    FUZZ_CHECK(meta.Serialize() == bytes);
  } else {
    FUZZ_CHECK(meta.content_hash == bytes);
    FUZZ_CHECK(meta.created_at_us == 0 && meta.last_access_us == 0 &&
               meta.size_bytes == 0 && !meta.IsSet());
  }

  ObjectMeta again;
  FUZZ_CHECK(ObjectMeta::Deserialize(meta.Serialize(), &again));
  FUZZ_CHECK(again.content_hash == meta.content_hash &&
             again.created_at_us == meta.created_at_us &&
             again.last_access_us == meta.last_access_us &&
             again.size_bytes == meta.size_bytes);
  return 0;
}
