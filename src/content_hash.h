// Copyright 2026 The Vellamor Authors.
//
// The content hash that deduplication matches values by, computed the same
// way by the writers and by the ingest's worker threads.

#ifndef VELLAMOR_SRC_CONTENT_HASH_H_
#define VELLAMOR_SRC_CONTENT_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "reporting.h"
#include "vellamor/options.h"

namespace vellamor {
namespace internal {

// Whether `options` normalize a value of `size` bytes before hashing it.
bool NormalizesValueOf(const Options& options, uint64_t size);

// Computes into `*content_hash` the SHA-256 of the canonical form of
// `value`: the value itself unless NormalizesValueOf, else its normalized
// form. Records the normalization and hashing times on `metrics` under the
// histograms of `names`; `*normalized_size` (when not null) receives the
// normalized size, or -1 when the value was hashed as it is. Returns false
// when the digest cannot be computed.
bool ComputeContentHash(const Options& options, std::string_view value,
                        const Metrics& metrics,
                        const OperationNames::Pairs& names,
                        std::string* content_hash,
                        int64_t* normalized_size = nullptr);

// Computes the content hash of `value` into `*content_hash` by
// ComputeContentHash: the SHA-256 of its canonical form,
// which is the value itself unless the options normalize values of its size.
// Reports the normalization and hashing times on `op`, and the normalized
// size on a Put's span. Returns false when the digest cannot be computed.
bool ContentHash(const Options& options, std::string_view value,
                 const TracedOp* op, std::string* content_hash);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_CONTENT_HASH_H_
