// Copyright 2026 The Vellamor Authors.
//
// The LRU-key decoder on arbitrary stored keys: keys shorter than the time
// prefix are refused, every other key parses and is rebuilt byte for byte;
// and for two keys built from the input, the database's byte order is the
// order of (access time, object id), so that eviction walks oldest first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz_check.h"
#include "internal/lru_key.h"

namespace lru = vellamor::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  uint64_t micros = 0;
  std::string_view id;
  const bool parsed = lru::ParseLRUKey(key, &micros, &id);
  FUZZ_CHECK(parsed == (size >= lru::kLRUTimeBytes));
  if (!parsed) return 0;
  FUZZ_CHECK(lru::MakeLRUKey(micros, id) == key);

  // Two (time, id) pairs: the first time and id from this key, the second
  // time from its last eight bytes with the id shortened by one byte.
  uint64_t other_micros = 0;
  std::string_view unused;
  FUZZ_CHECK(lru::ParseLRUKey(key.substr(size - lru::kLRUTimeBytes),
                              &other_micros, &unused));
  const std::string_view other_id = id.substr(0, id.size() / 2);
  const std::string a = lru::MakeLRUKey(micros, id);
  const std::string b = lru::MakeLRUKey(other_micros, other_id);
  const int by_bytes = a.compare(b);
  const auto ta = std::make_tuple(micros, id);
  const auto tb = std::make_tuple(other_micros, other_id);
  FUZZ_CHECK((by_bytes < 0) == (ta < tb));
  FUZZ_CHECK((by_bytes == 0) == (ta == tb));
  return 0;
}
