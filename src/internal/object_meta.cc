// Copyright 2026 The Vellamor Authors.

#include "internal/object_meta.h"

#include "internal/coding.h"

namespace vellamor {
namespace internal {

// Turns object metadata into its stored bytes and back. Serialize writes the layout that IsFramed
// later recognizes purely by its length, and both SizeBytesOf and Deserialize rely on that check,
// so they agree on which records carry numbers. A change to the layout must reach the writer, the
// check and both readers together.
std::string ObjectMeta::Serialize() const {
  std::string out;
  out.reserve(kFixedBytes + content_hash.size());
  const auto n = static_cast<uint32_t>(content_hash.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out.append(content_hash);
  AppendUint64LE(&out, created_at_us);
  AppendUint64LE(&out, last_access_us);
  AppendUint64LE(&out, size_bytes);
  return out;
}

namespace {

// True when `bytes` is a record in the framed form; `*hash_bytes` then
// receives the length of its hash.
bool IsFramed(std::string_view bytes, uint32_t* hash_bytes) {
  if (bytes.size() < ObjectMeta::kFixedBytes) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  *hash_bytes = n;
  // Added in 64 bits because a large length word would wrap in 32: 0xFFFFFFF0 + 28 would become
  // 12. A 32-byte hash needs exactly 60 bytes.
  return static_cast<uint64_t>(n) + ObjectMeta::kFixedBytes == bytes.size();
}

}  // namespace

uint64_t ObjectMeta::SizeBytesOf(std::string_view bytes) {
  uint32_t n = 0;
  if (!IsFramed(bytes, &n)) return 0;
  // size_bytes is the last field, so it is found from the end whatever the hash length.
  return LoadUint64LE(bytes.data() + bytes.size() - kUint64Bytes);
}

bool ObjectMeta::Deserialize(std::string_view bytes, ObjectMeta* out) {
  if (out == nullptr) return false;
  uint32_t n = 0;
  if (IsFramed(bytes, &n)) {
    const char* p = bytes.data() + 4;
    out->content_hash.assign(p, n);
    p += n;
    out->created_at_us = LoadUint64LE(p);
    out->last_access_us = LoadUint64LE(p + 8);
    out->size_bytes = LoadUint64LE(p + 16);
    return true;
  }
  out->content_hash.assign(bytes.data(), bytes.size());
  out->created_at_us = 0;
  out->last_access_us = 0;
  out->size_bytes = 0;
  return true;
}

}  // namespace internal
}  // namespace vellamor
