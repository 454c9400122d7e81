// Copyright 2026 The Vellamor Authors.
//
// Whether the table files that a store's manifest names are all there.
//
// A read-write open refuses a store whose live table files are missing or
// cut short. A read-only open does not: its follower recovers the last state
// of the manifest whose files are all present and reads that, so a store
// whose table files were deleted opens read-only as an older store, or an
// empty one. The read-only open asks this check instead.
//
// The manifest (the file that CURRENT names) is a log of edits in the
// write-ahead log's framing (see log_scan.h); each edit adds table files to
// a column family with their sizes, removes others, or adds or drops a
// family. Replaying the adds and removals gives the live files.

#ifndef VELLAMOR_SRC_TABLE_FILES_H_
#define VELLAMOR_SRC_TABLE_FILES_H_

#include <cstdint>
#include <map>
#include <string>

#include "rocksdb/env.h"
#include "rocksdb/status.h"

namespace vellamor {
namespace internal {

// A live table file of the manifest: its family and its recorded size.
struct RecordedTable {
  uint32_t family = 0;
  uint64_t size = 0;
};

struct ManifestTables {
  std::string manifest;  // the manifest file read, under the store's path
  // The live table files by number.
  std::map<uint64_t, RecordedTable> tables;
  // False when the manifest holds an edit or record this reader does not
  // know (a format from a later release, or a damaged record); `tables`
  // then tells nothing.
  bool understood = true;
};

// Reads the live table files that the current manifest of the database at
// `path` names into `*out`, through `env`. Returns OK (see `understood`), or
// the failure to read CURRENT or the manifest.
rocksdb::Status ReadManifestTables(rocksdb::Env* env, const std::string& path,
                                   ManifestTables* out);

// Checks that every live table file of the database at `path` exists with
// its recorded size. Returns:
//   OK — they all do, or the manifest holds what this check cannot read
//     (the follower's own open then stands);
//   Corruption — a file is missing or of another size: the message names
//     each such file and the manifest;
//   an I/O error — CURRENT, the manifest or a file's size could not be read.
// Beside an owner that compacts: a file found missing is only reported when
// a second reading of the manifest, after the look, still names it, since
// the owner records a file's removal before it deletes the file.
// Cost: one reading of the manifest and a stat of each live table file.
rocksdb::Status VerifyTableFiles(rocksdb::Env* env, const std::string& path);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_TABLE_FILES_H_
