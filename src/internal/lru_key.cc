// Copyright 2026 The Vellamor Authors.

#include "internal/lru_key.h"

namespace vellamor {
namespace internal {

// Builds and splits keys made of a time and an object id. The time goes most significant byte
// first, so bytewise order is time order: 255 ends in 00 ff and sorts before 256, which ends in 01
// 00.
std::string MakeLRUKey(uint64_t micros, std::string_view object_id) {
  std::string key;
  key.reserve(kLRUTimeBytes + object_id.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((micros >> shift) & 0xff));
  }
  key.append(object_id);
  return key;
}

bool ParseLRUKey(std::string_view key, uint64_t* micros,
                 std::string_view* object_id) {
  // A key holding just the time passes and gives an empty id.
  if (key.size() < kLRUTimeBytes) return false;
  uint64_t time = 0;
  for (size_t i = 0; i < kLRUTimeBytes; ++i) {
    time = (time << 8) | static_cast<unsigned char>(key[i]);
  }
  *micros = time;
  *object_id = key.substr(kLRUTimeBytes);
  return true;
}

}  // namespace internal
}  // namespace vellamor
