// Copyright 2026 The Vellamor Authors.

#include "background_errors.h"

#include <atomic>
#include <cstdint>

namespace vellamor {
namespace internal {
namespace {

// Counts the database's background errors and keeps it from resuming by
// itself. The count of errors that a successful resume has cleared is kept
// beside it, so that an error reported while a resume runs is not lost.
class BackgroundErrorListener : public rocksdb::EventListener {
 public:
  static const char* kClassName() { return "VellamorBackgroundErrors"; }
  const char* Name() const override { return kClassName(); }

  void OnBackgroundError(rocksdb::BackgroundErrorReason /*reason*/,
                         rocksdb::Status* /*bg_error*/) override {
    reported_.fetch_add(1);
  }

  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason /*reason*/,
                            rocksdb::Status /*bg_error*/,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }

  bool Pending() const { return cleared_.load() < reported_.load(); }

  rocksdb::Status Resume(rocksdb::DB* db) {
    const uint64_t reported = reported_.load();
    if (cleared_.load() >= reported) return rocksdb::Status::OK();
    // A transactional database forwards no Resume to the database below it.
    rocksdb::Status s = db->GetRootDB()->Resume();
    if (s.ok()) {
      uint64_t cleared = cleared_.load();
      while (cleared < reported &&
             !cleared_.compare_exchange_weak(cleared, reported)) {
      }
    }
    return s;
  }

 private:
  std::atomic<uint64_t> reported_{0};
  std::atomic<uint64_t> cleared_{0};
};

// The store's listener among the database's; null for a database that the
// store did not open.
std::shared_ptr<BackgroundErrorListener> ListenerOf(rocksdb::DB* db) {
  for (const auto& listener : db->GetDBOptions().listeners) {
    if (auto ours =
            std::dynamic_pointer_cast<BackgroundErrorListener>(listener)) {
      return ours;
    }
  }
  return nullptr;
}

}  // namespace

void ResumeOnlyWhenAsked(rocksdb::DBOptions* db_options) {
  db_options->listeners.push_back(std::make_shared<BackgroundErrorListener>());
  // Retryable errors would otherwise be resumed from a thread of RocksDB.
  db_options->max_bgerror_resume_count = 0;
}

bool HasBackgroundError(rocksdb::DB* db) {
  const auto listener = ListenerOf(db);
  return listener != nullptr && listener->Pending();
}

rocksdb::Status ResumeFromBackgroundError(rocksdb::DB* db) {
  const auto listener = ListenerOf(db);
  if (listener == nullptr) return rocksdb::Status::OK();
  return listener->Resume(db);
}

}  // namespace internal
}  // namespace vellamor
