// Copyright 2026 The Vellamor Authors.

#include "store_files.h"

#include <string_view>
#include <vector>

namespace vellamor {
namespace internal {

// Caps the info logs through the database options, and clears leftover temporary files by listing
// a directory and matching name endings.
void LimitInfoLogs(rocksdb::DBOptions* db_options) {
  db_options->keep_log_file_num = kKeptInfoLogs;
  db_options->max_log_file_size = kMaxInfoLogBytes;
}

void RemoveLeftoverTempFiles(rocksdb::Env* env, const std::string& path) {
  std::vector<std::string> children;
  if (!env->GetChildren(path, &children).ok()) return;
  constexpr std::string_view kTempSuffix = ".dbtmp";
  for (const std::string& name : children) {
    // The length test comes first so that the subtraction cannot wrap; a file named just ".dbtmp"
    // is kept.
    if (name.size() > kTempSuffix.size() &&
        std::string_view(name).substr(name.size() - kTempSuffix.size()) ==
            kTempSuffix) {
      env->DeleteFile(path + "/" + name).PermitUncheckedError();
    }
  }
}

}  // namespace internal
}  // namespace vellamor
