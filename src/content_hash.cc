// Copyright 2026 The Vellamor Authors.

#include "content_hash.h"

#include "clock_util.h"
#include "internal/normalize.h"
#include "internal/sha256.h"
#include "names.h"

namespace vellamor {
namespace internal {

// Hashes a value with SHA-256, normalizing it first when the mode and the size limit call for it.
// ContentHash runs ComputeContentHash with the metrics and names of a traced operation. The limit
// is inclusive and 0 lifts it: at 100, a value of 100 bytes is normalized and one of 101 is hashed
// as it is.
bool NormalizesValueOf(const Options& options, uint64_t size) {
  return options.normalization_mode != NormalizationMode::NONE &&
         (options.normalization_max_bytes == 0 ||
          size <= options.normalization_max_bytes);
}

bool ComputeContentHash(const Options& options, std::string_view value,
                        const Metrics& metrics,
                        const OperationNames::Pairs& names,
                        std::string* content_hash, int64_t* normalized_size) {
  // Taken before normalization, so the sha256_us time includes the normalize_us time.
  const uint64_t hash_start = SteadyMicros();
  // Lives to the end of the function because `canonical` may point into it while the digest is
  // computed.
  std::string normalized;
  std::string_view canonical = value;
  if (normalized_size != nullptr) *normalized_size = -1;
  if (NormalizesValueOf(options, value.size())) {
    const uint64_t normalize_start = SteadyMicros();
    normalized = Normalize(value, options.normalization_mode);
    metrics.Histogram(names.normalize_us,
                      static_cast<int64_t>(SteadyMicros() - normalize_start));
    if (normalized_size != nullptr) {
      *normalized_size = static_cast<int64_t>(normalized.size());
    }
    canonical = normalized;
  }
  if (!Sha256(canonical, content_hash)) return false;
  metrics.Histogram(names.sha256_us,
                    static_cast<int64_t>(SteadyMicros() - hash_start));
  return true;
}

bool ContentHash(const Options& options, std::string_view value,
                 const TracedOp* op, std::string* content_hash) {
  int64_t normalized_size = -1;
  if (!ComputeContentHash(options, value, op->metrics(), op->names().pairs,
                          content_hash, &normalized_size)) {
    return false;
  }
  // An empty normalized form has size 0 and is still reported; only -1 means that no normalization
  // ran.
  if (normalized_size >= 0 && op->kind() == TracedOpKind::kPut) {
    op->SetIntAttribute(attr::kNormalizedBytes, normalized_size);
  }
  return true;
}

}  // namespace internal
}  // namespace vellamor
