// Copyright 2026 The Vellamor Authors.
//
// Ingest: stores many files, each under a key of the caller's choosing, with
// worker threads that read, hash and store them in batches. The call does the
// work of a loop of file reads and PutMany calls, with the reading and the
// hashing spread over the workers, and reports per file what happened.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_INGEST_H_
#define VELLAMOR_INCLUDE_VELLAMOR_INGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellamor/store.h"

namespace vellamor {

// One file to store: the key it goes under and the path it is read from.
// Both are arbitrary bytes (the path must not hold a NUL byte).
struct IngestFile {
  std::string key;
  std::string path;
};

// How far an ingest has come, as its progress callback sees it.
struct IngestProgress {
  // Files finished: stored, or failed to be read.
  uint64_t files_done = 0;
  // Bytes of the files stored so far.
  uint64_t bytes_done = 0;
  // Number of files the call was given.
  uint64_t files_total = 0;
};

struct IngestOptions {
  // Worker threads that read, hash and store files; values below 1 count as
  // 1, and no more workers start than there are files. With one worker the
  // files are stored in the order given.
  int jobs = 1;
  // A worker stores what it has read in one PutMany once it holds this many
  // files (values below 1 count as 1) or at least `batch_bytes` bytes, so
  // that memory stays below about jobs x (batch_bytes + the largest file).
  size_t batch_files = 64;
  uint64_t batch_bytes = 8 << 20;
  // Whether a path whose last component is a symbolic link is followed;
  // when false such a file fails with ELOOP and nothing is read through the
  // link (links in the directories of a path are always followed).
  bool follow_symlinks = false;
  // Called on the thread that called Ingest, at most once per
  // `progress_interval_ms` while the workers run, and once more with the
  // final figures when they have stopped. Returning false stops the ingest:
  // no worker takes another file, the batches being read or stored are
  // finished, and Ingest returns Aborted "Ingest stopped by the progress
  // callback". Calls after that one, made while those batches finish, and
  // the final call report as before; what they return is ignored. Not called
  // from the workers, so it need not be thread-safe.
  std::function<bool(const IngestProgress&)> progress;
  uint32_t progress_interval_ms = 200;
};

// What happened to one file of an ingest.
struct IngestedFile {
  // True once the batch holding the file was committed.
  bool stored = false;
  // Set when the file could not be opened or read (then it was not stored):
  // the errno of the failure (ENOENT, EACCES, ELOOP for a symbolic link not
  // followed, EISDIR for a directory, EINVAL for anything else that is not a
  // regular file, EIO and the like for a failed read) and its text.
  int error_number = 0;
  std::string error;
  // Of a stored file: the number of bytes read, and the SHA-256 of those
  // bytes exactly as read (not of a normalized form), so that a caller can
  // compare what it reads back.
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
};

struct IngestReport {
  // One entry per file given, in the same order.
  std::vector<IngestedFile> files;
  // Totals over `files`: files stored and their bytes, and files that could
  // not be read.
  uint64_t files_stored = 0;
  uint64_t bytes_stored = 0;
  uint64_t files_failed = 0;
};

// Stores the contents of every file of `files` under its key, as Put would
// store it (deduplication, normalization, renewal and release as in
// PutMany). Each worker reads files into buffers of its own that the batch
// put takes as they are, computes their content hashes, and stores them in
// batches, each batch all or nothing in one PutMany; batches of different
// workers commit independently. A file that cannot be read is recorded in
// its entry of `*report` and skipped; the other files are still stored. A
// key given more than once ends with the content of one of its files (the
// last one when they share a batch, or when `jobs` is 1). Files are opened
// read-only, close-on-exec and non-blocking (a FIFO or device put in place
// of a file neither blocks nor is read). `*report` is replaced and owned by
// the caller, and is filled also when a status other than OK is returned:
// it then tells which files were stored before the stop.
// Thread safety: as the data operations of Store; `store` must stay open
// for the call.
// Returns:
//   OK when every file was stored or recorded as unreadable.
//   InvalidArgument "store is null" or "report is null"; nothing is read.
//   InvalidArgument "db is closed" on a closed store.
//   NotSupported "the store is open read-only ..." on a store opened
//     read-only, as for every write; nothing is read.
//   Aborted "Ingest stopped by the progress callback".
//   Aborted "SHA-256 digest could not be computed".
//   The first failed PutMany's status (TimedOut "PutMany exceeded
//     max_retries", IOError, Corruption, ...): the workers stop taking
//     files, and the files of the failed batch are not stored.
Status Ingest(Store* store, const std::vector<IngestFile>& files,
              const IngestOptions& options, IngestReport* report);

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_INGEST_H_
