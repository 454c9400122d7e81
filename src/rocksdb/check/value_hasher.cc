// Copyright 2026 The Vellamor Authors.

#include "check/value_hasher.h"

#include "internal/normalize.h"
#include "internal/sha256.h"

namespace vellamor {
namespace internal {
namespace check {

// Checks a value against a recorded hash by recomputing its SHA-256, first under the mode
// StoreMode picks from the options and the value's length, then under the remaining modes.
// StoreHash and Verify share StoreMode and HashUnder, so both get the same hash for the same
// value. Sound reduces Verify's verdict to yes or no.
NormalizationMode ValueHasher::StoreMode(size_t size) const {
  // A limit of 0 means no limit, and the limit itself still normalizes: with 100, a value of 100
  // bytes is normalized and one of 101 is hashed as it is.
  if (options_.normalization_mode != NormalizationMode::NONE &&
      (options_.normalization_max_bytes == 0 ||
       size <= options_.normalization_max_bytes)) {
    return options_.normalization_mode;
  }
  return NormalizationMode::NONE;
}

bool ValueHasher::HashUnder(std::string_view value, NormalizationMode mode,
                            std::string* digest) {
  if (mode == NormalizationMode::NONE) return Sha256(value, digest);
  return Sha256(Normalize(value, mode), digest);
}

bool ValueHasher::StoreHash(std::string_view value, std::string* digest) const {
  return HashUnder(value, StoreMode(value.size()), digest);
}

HashVerdict ValueHasher::Verify(std::string_view value,
                                std::string_view recorded) const {
  HashVerdict verdict;
  const NormalizationMode own = StoreMode(value.size());
  if (!HashUnder(value, own, &verdict.store_hash)) {
    verdict.digest_failed = true;
    return verdict;
  }
  verdict.matches = verdict.store_hash == recorded;
  if (verdict.matches) return verdict;
  std::string digest;
  for (NormalizationMode mode :
       {NormalizationMode::NONE, NormalizationMode::WHITESPACE,
        NormalizationMode::ASCII, NormalizationMode::UNICODE}) {
    if (mode == own) continue;
    // An uncomputed digest leaves the question open, so it is flagged apart from a mismatch.
    if (!HashUnder(value, mode, &digest)) {
      verdict.digest_failed = true;
      return verdict;
    }
    if (digest == recorded) {
      verdict.matches_other_setting = true;
      break;
    }
  }
  return verdict;
}

bool ValueHasher::Sound(std::string_view value,
                        std::string_view recorded) const {
  const HashVerdict verdict = Verify(value, recorded);
  return verdict.matches || verdict.matches_other_setting;
}

}  // namespace check
}  // namespace internal
}  // namespace vellamor
