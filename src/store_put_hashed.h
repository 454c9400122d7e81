// Copyright 2026 The Vellamor Authors.
//
// The batch put for callers of the engine that hashed the values already
// (the ingest hashes in its worker threads).

#ifndef VELLAMOR_SRC_STORE_PUT_HASHED_H_
#define VELLAMOR_SRC_STORE_PUT_HASHED_H_

#include <string>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {
namespace internal {

// Store::PutMany of `pairs` with `content_hashes[i]` taken as the content
// hash of `pairs[i].second` instead of computing it: the caller computed it
// with ComputeContentHash under the store's options (content_hash.h), so
// that deduplication matches exactly as PutMany's. Same statuses, metrics
// and span as PutMany, minus the hashing step's ("SHA-256 digest could not
// be computed" is the caller's to report). `content_hashes` has one entry
// per pair.
Status PutManyWithHashes(Store* store, const std::vector<KeyValueView>& pairs,
                         const std::vector<std::string>& content_hashes);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_STORE_PUT_HASHED_H_
