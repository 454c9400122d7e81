// Copyright 2026 The Vellamor Authors.
//
// ValueHasher: whether a stored value bears out the content hash its
// metadata records. The metadata does not record the normalization mode the
// value was hashed under, so a value that hashes to its recorded hash under
// the store's own setting proves the value, the hash and the mode at once;
// one that matches only under another setting (another mode, or hashed as it
// is because it was longer than normalization_max_bytes, or the reverse) was
// written while the store was opened with other options; one that matches
// under no setting has a damaged value or a damaged recorded hash.

#ifndef VELLAMOR_SRC_CHECK_VALUE_HASHER_H_
#define VELLAMOR_SRC_CHECK_VALUE_HASHER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "vellamor/options.h"

namespace vellamor {
namespace internal {
namespace check {

// What the hashing settings make of a value and a recorded content hash:
// the store's own setting first, then every other normalization setting.
struct HashVerdict {
  bool digest_failed = false;
  // The value's hash under the store's own settings.
  std::string store_hash;
  // The value matches the recorded hash under the store's settings.
  bool matches = false;
  // ...or only under another setting.
  bool matches_other_setting = false;
};

class ValueHasher {
 public:
  // `options` must outlive the hasher.
  explicit ValueHasher(const Options& options) : options_(options) {}

  // The mode the store hashes `size` bytes under.
  NormalizationMode StoreMode(size_t size) const;

  // Hash of `value` under `mode`; false when the digest failed.
  static bool HashUnder(std::string_view value, NormalizationMode mode,
                        std::string* digest);

  // Hash of `value` under the store's own settings; false when the digest
  // failed.
  bool StoreHash(std::string_view value, std::string* digest) const;

  HashVerdict Verify(std::string_view value, std::string_view recorded) const;

  // True when `value` matches `recorded` under some setting.
  bool Sound(std::string_view value, std::string_view recorded) const;

 private:
  const Options& options_;
};

}  // namespace check
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CHECK_VALUE_HASHER_H_
