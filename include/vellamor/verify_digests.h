// Copyright 2026 The Vellamor Authors.
//
// VerifyDigests: reads many keys back with worker threads and compares each
// value with the size and SHA-256 the caller expects, as Ingest reports them
// for the files it stored. The call does the work of a loop of GetMany
// calls and hashes, with the reading and the hashing spread over the
// workers, and reports which keys did not come back as expected.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_VERIFY_DIGESTS_H_
#define VELLAMOR_INCLUDE_VELLAMOR_VERIFY_DIGESTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {

// One key to read back, and what its value should be: its length in bytes
// and the SHA-256 of its bytes.
struct ExpectedDigest {
  std::string key;
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
};

// How far a verification has come, as its progress callback sees it.
struct VerifyProgress {
  // Keys read back and compared.
  uint64_t keys_done = 0;
  // Bytes of the values read so far.
  uint64_t bytes_read = 0;
  // Number of keys the call was given.
  uint64_t keys_total = 0;
};

struct VerifyOptions {
  // Worker threads that read and hash values; values below 1 count as 1,
  // and no more workers start than there are batches.
  int jobs = 1;
  // Keys a worker reads in one GetMany (values below 1 count as 1).
  size_t batch_keys = 64;
  // Called on the thread that called VerifyDigests, at most once per
  // `progress_interval_ms` while the workers run, and once more with the
  // final figures when they have stopped. Returning false stops the call: no
  // worker takes another batch, the batches being read are finished, and
  // VerifyDigests returns Aborted "Verification stopped by the progress
  // callback". Not called from the workers, so it need not be thread-safe.
  std::function<bool(const VerifyProgress&)> progress;
  uint32_t progress_interval_ms = 200;
};

struct VerifyReport {
  // Keys whose value came back with the expected size and SHA-256.
  uint64_t keys_matched = 0;
  // Bytes of every value read back, matched or not.
  uint64_t bytes_read = 0;
  // Indices into the keys given, in increasing order: the keys that hold no
  // value (missing, or their object gone or expired, as GetMany reports
  // NotFound), and the keys whose value differs from what was expected.
  std::vector<size_t> missing;
  std::vector<size_t> differing;
};

// Reads the value of every key of `expected` as GetMany reads it (access
// times recorded as Get records them) and compares its length and SHA-256
// with the expected ones. Each worker reads its batch of keys from one
// snapshot and hashes the values itself; batches of different workers read
// independently, so a key written meanwhile may be read before or after the
// write. `*report` is replaced and owned by the caller; it is complete only
// when OK is returned.
// Thread safety: as the other data operations of Store; `store` must stay
// open for the call. Works on a store opened read-only.
// Returns:
//   OK when every key was read back, whatever the comparison found (see
//     `missing` and `differing`).
//   InvalidArgument "store is null" or "report is null"; nothing is read.
//   InvalidArgument "db is closed" on a closed store.
//   Aborted "Verification stopped by the progress callback".
//   Aborted "SHA-256 digest could not be computed".
//   The status of the first read that failed other than by NotFound
//     (IOError, Corruption, ...): the workers stop taking keys.
Status VerifyDigests(const Store* store,
                     const std::vector<ExpectedDigest>& expected,
                     const VerifyOptions& options, VerifyReport* report);

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_VERIFY_DIGESTS_H_
