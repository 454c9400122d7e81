// Copyright 2026 The Vellamor Authors.

#include "table_files.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/crc32c.h"
#include "log_scan.h"
#include "messages.h"

namespace vellamor {
namespace internal {
namespace {

constexpr size_t kHeaderBytes = 7;  // checksum, length, type

// Record types of the framing; a manifest uses no recyclable ones.
constexpr uint8_t kZeroType = 0;
constexpr uint8_t kFullType = 1;
constexpr uint8_t kFirstType = 2;
constexpr uint8_t kMiddleType = 3;
constexpr uint8_t kLastType = 4;

// The tags of an edit's fields.
enum Tag : uint32_t {
  kComparator = 1,
  kLogNumber = 2,
  kNextFileNumber = 3,
  kLastSequence = 4,
  kCompactCursor = 5,
  kDeletedFile = 6,
  kNewFile = 7,
  kPrevLogNumber = 9,
  kMinLogNumberToKeep = 10,
  kNewFile2 = 100,
  kNewFile3 = 102,
  kNewFile4 = 103,
  kColumnFamily = 200,
  kColumnFamilyAdd = 201,
  kColumnFamilyDrop = 202,
  kMaxColumnFamily = 203,
  kInAtomicGroup = 300,
};
// A field whose tag has this bit is a length-prefixed value that a reader
// that does not know it may skip.
constexpr uint32_t kSkippableTag = 1u << 13;

// The custom fields of a kNewFile4 addition: the end mark, the one that
// places the file on another path, and the bit of fields a reader that does
// not know them must not skip.
constexpr uint32_t kNewFileEnd = 1;
constexpr uint32_t kNewFilePathId = 65;
constexpr uint32_t kNewFileMustKnow = 1u << 6;

// Bounded tries at a manifest that the owner replaces (writing a new one,
// pointing CURRENT at it and deleting the old) between two looks.
constexpr int kManifestTries = 8;

// Reads varints and length-prefixed values off the front of an edit.
class FieldReader {
 public:
  explicit FieldReader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  bool Varint64(uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift <= 63 && !in_.empty(); shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(in_.front());
      in_.remove_prefix(1);
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  bool Varint32(uint32_t* value) {
    uint64_t wide = 0;
    if (!Varint64(&wide) || wide > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
  }

  bool Bytes(std::string_view* value) {
    uint32_t length = 0;
    if (!Varint32(&length) || length > in_.size()) return false;
    *value = in_.substr(0, length);
    in_.remove_prefix(length);
    return true;
  }

  bool Skip64(int count) {
    uint64_t ignored = 0;
    for (int i = 0; i < count; ++i) {
      if (!Varint64(&ignored)) return false;
    }
    return true;
  }

  bool SkipBytes(int count) {
    std::string_view ignored;
    for (int i = 0; i < count; ++i) {
      if (!Bytes(&ignored)) return false;
    }
    return true;
  }

 private:
  std::string_view in_;
};

// One added table file of an edit.
struct Addition {
  uint64_t number = 0;
  uint64_t size = 0;
};

// Reads an addition of the form `tag` (past the tag). False for a form this
// reader does not know, or a file on another path than the store's.
bool ReadAddition(uint32_t tag, FieldReader* in, Addition* out) {
  uint32_t level = 0;
  if (!in->Varint32(&level) || !in->Varint64(&out->number)) return false;
  if (tag == kNewFile3) {
    uint32_t path_id = 0;
    if (!in->Varint32(&path_id) || path_id != 0) return false;
  }
  if (!in->Varint64(&out->size) || !in->SkipBytes(2)) return false;
  if (tag == kNewFile) return true;
  if (!in->Skip64(2)) return false;  // smallest and largest sequence numbers
  if (tag != kNewFile4) return true;
  for (;;) {
    uint32_t custom = 0;
    std::string_view field;
    if (!in->Varint32(&custom)) return false;
    if (custom == kNewFileEnd) return true;
    if (!in->Bytes(&field)) return false;
    if (custom == kNewFilePathId) {
      FieldReader path(field);
      uint32_t path_id = 0;
      if (!path.Varint32(&path_id) || path_id != 0) return false;
    } else if ((custom & kNewFileMustKnow) != 0) {
      return false;
    }
  }
}

// Applies one edit to `*tables`. False for an edit this reader does not
// know; `*tables` then tells nothing.
bool ApplyEdit(std::string_view edit,
               std::map<uint64_t, RecordedTable>* tables) {
  FieldReader in(edit);
  uint32_t family = 0;
  bool dropped = false;
  std::vector<uint64_t> deleted;
  std::vector<Addition> added;
  while (!in.empty()) {
    uint32_t tag = 0;
    if (!in.Varint32(&tag)) return false;
    bool read = true;
    switch (tag) {
      case kComparator:
      case kColumnFamilyAdd:
        read = in.SkipBytes(1);
        break;
      case kLogNumber:
      case kNextFileNumber:
      case kLastSequence:
      case kPrevLogNumber:
      case kMinLogNumberToKeep:
      case kMaxColumnFamily:
      case kInAtomicGroup:
        read = in.Skip64(1);
        break;
      case kCompactCursor:
        read = in.Skip64(1) && in.SkipBytes(1);
        break;
      case kDeletedFile: {
        uint64_t number = 0;
        read = in.Skip64(1) && in.Varint64(&number);
        deleted.push_back(number);
        break;
      }
      case kNewFile:
      case kNewFile2:
      case kNewFile3:
      case kNewFile4: {
        Addition addition;
        read = ReadAddition(tag, &in, &addition);
        added.push_back(addition);
        break;
      }
      case kColumnFamily:
        read = in.Varint32(&family);
        break;
      case kColumnFamilyDrop:
        dropped = true;
        break;
      default:
        read = (tag & kSkippableTag) != 0 && in.SkipBytes(1);
        break;
    }
    if (!read) return false;
  }
  if (dropped) {
    for (auto it = tables->begin(); it != tables->end();) {
      it = it->second.family == family ? tables->erase(it) : std::next(it);
    }
  }
  // Removals first: a file moved to another level is removed from its old
  // one and added to the new one by the same edit.
  for (const uint64_t number : deleted) tables->erase(number);
  for (const Addition& addition : added) {
    (*tables)[addition.number] = RecordedTable{family, addition.size};
  }
  return true;
}

// Reads the edits of the opened manifest `file` into `*out`. A record that
// the file's end cuts (the owner is writing it) ends the manifest.
rocksdb::Status ReadEdits(rocksdb::SequentialFile* file, ManifestTables* out) {
  std::string scratch(kLogBlockBytes, '\0');
  std::string record;
  bool in_record = false;
  for (;;) {
    // The next block, whole unless it is the file's last.
    std::string block;
    while (block.size() < kLogBlockBytes) {
      rocksdb::Slice got;
      const rocksdb::Status s =
          file->Read(kLogBlockBytes - block.size(), &got, scratch.data());
      if (!s.ok()) return s;
      if (got.empty()) break;
      block.append(got.data(), got.size());
    }
    const bool last = block.size() < kLogBlockBytes;
    for (size_t pos = 0; block.size() - pos >= kHeaderBytes;) {
      const char* h = block.data() + pos;
      const size_t length =
          static_cast<size_t>(static_cast<unsigned char>(h[4])) |
          (static_cast<size_t>(static_cast<unsigned char>(h[5])) << 8);
      const uint8_t type = static_cast<uint8_t>(h[6]);
      // Zeros where the file was made longer ahead of its records.
      if (type == kZeroType && length == 0) return rocksdb::Status::OK();
      if (kHeaderBytes + length > block.size() - pos) {
        if (!last) out->understood = false;
        return rocksdb::Status::OK();
      }
      if (UnmaskCrc32c(LoadUint32LE(h)) != Crc32c(h + 6, 1 + length) ||
          type > kLastType) {
        out->understood = false;
        return rocksdb::Status::OK();
      }
      const std::string_view payload(h + kHeaderBytes, length);
      pos += kHeaderBytes + length;
      if (type == kFullType || type == kFirstType) {
        if (in_record) out->understood = false;
        record.assign(payload.data(), payload.size());
        in_record = type == kFirstType;
      } else if (!in_record) {
        out->understood = false;
      } else {
        record.append(payload.data(), payload.size());
        in_record = type == kMiddleType;
      }
      if (!out->understood) return rocksdb::Status::OK();
      if (!in_record && !ApplyEdit(record, &out->tables)) {
        out->understood = false;
        return rocksdb::Status::OK();
      }
    }
    if (last) return rocksdb::Status::OK();
  }
}

bool IsMissing(const rocksdb::Status& s) {
  return s.IsNotFound() || s.IsPathNotFound();
}

std::string TableFileName(const std::string& path, uint64_t number,
                          const char* extension) {
  char name[32];
  std::snprintf(name, sizeof(name), "/%06" PRIu64 "%s", number, extension);
  return path + name;
}

// A live table file found missing or of another size than recorded.
struct Suspect {
  uint64_t number;
  uint64_t size;  // its size, when present
  bool missing;
};

// The live files of `manifest` that are not there as recorded. Returns OK,
// or the failure to read a file's size.
rocksdb::Status FindSuspects(rocksdb::Env* env, const std::string& path,
                             const ManifestTables& manifest,
                             std::vector<Suspect>* out) {
  for (const auto& [number, table] : manifest.tables) {
    uint64_t size = 0;
    rocksdb::Status s =
        env->GetFileSize(TableFileName(path, number, ".sst"), &size);
    // The database also takes a table file under the name of its ancestor.
    if (IsMissing(s)) {
      s = env->GetFileSize(TableFileName(path, number, ".ldb"), &size);
    }
    if (IsMissing(s)) {
      out->push_back(Suspect{number, 0, true});
    } else if (!s.ok()) {
      return s;
    } else if (size != table.size) {
      out->push_back(Suspect{number, size, false});
    }
  }
  return rocksdb::Status::OK();
}

}  // namespace

rocksdb::Status ReadManifestTables(rocksdb::Env* env, const std::string& path,
                                   ManifestTables* out) {
  for (int attempt = 1;; ++attempt) {
    std::string current;
    rocksdb::Status s =
        rocksdb::ReadFileToString(env, path + "/CURRENT", &current);
    if (!s.ok()) return s;
    if (current.empty() || current.back() != '\n' ||
        current.find('/') != std::string::npos) {
      *out = ManifestTables();
      out->understood = false;
      return rocksdb::Status::OK();
    }
    current.pop_back();
    *out = ManifestTables();
    out->manifest = path + "/" + current;
    std::unique_ptr<rocksdb::SequentialFile> file;
    s = env->NewSequentialFile(out->manifest, &file, rocksdb::EnvOptions());
    if (IsMissing(s) && attempt < kManifestTries) continue;
    if (!s.ok()) return s;
    return ReadEdits(file.get(), out);
  }
}

rocksdb::Status VerifyTableFiles(rocksdb::Env* env, const std::string& path) {
  ManifestTables first;
  rocksdb::Status s = ReadManifestTables(env, path, &first);
  if (!s.ok() || !first.understood) return s;
  std::vector<Suspect> suspects;
  s = FindSuspects(env, path, first, &suspects);
  if (!s.ok() || suspects.empty()) return s;
  // Files that an owner's compaction removed since the first reading are
  // no longer named by the second.
  ManifestTables second;
  s = ReadManifestTables(env, path, &second);
  if (!s.ok() || !second.understood) return s;
  std::string damage;
  for (const Suspect& suspect : suspects) {
    const auto it = second.tables.find(suspect.number);
    if (it == second.tables.end()) continue;
    damage += damage.empty() ? msg::kTheTableFile : msg::kAndTheTableFile;
    damage += TableFileName(path, suspect.number, ".sst");
    damage += msg::kTableFileThat;
    damage += second.manifest;
    if (suspect.missing) {
      damage += msg::kTableFileIsMissing;
    } else {
      damage += msg::kTableFileHolds;
      damage += std::to_string(suspect.size);
      damage += msg::kTableFileBytesNotThe;
      damage += std::to_string(it->second.size);
      damage += msg::kTableFileRecorded;
    }
  }
  if (damage.empty()) return rocksdb::Status::OK();
  return rocksdb::Status::Corruption(damage);
}

}  // namespace internal
}  // namespace vellamor
