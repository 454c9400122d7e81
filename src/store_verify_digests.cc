// Copyright 2026 The Vellamor Authors.
//
// VerifyDigests: worker threads that read keys back in batches through
// GetMany and compare each value's length and SHA-256 with the expected ones.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sha256.h"
#include "messages.h"
#include "store_access.h"
#include "vellamor/verify_digests.h"
#include "worker_run.h"

namespace vellamor {
namespace {

namespace msg = internal::msg;

// What one worker found, merged into the report when it returns.
struct WorkerFindings {
  uint64_t keys_matched = 0;
  std::vector<size_t> missing;
  std::vector<size_t> differing;
};

// One call of VerifyDigests: the keys, the workers' shared position and
// figures, and the first failure.
class VerifyRun {
 public:
  VerifyRun(const Store* store, const std::vector<ExpectedDigest>& expected,
            const VerifyOptions& options, VerifyReport* report)
      : store_(store),
        expected_(expected),
        options_(options),
        batch_keys_(std::max<size_t>(options.batch_keys, 1)),
        report_(report) {}

  // Runs the workers to the end, calling the progress callback meanwhile,
  // and returns the call's status.
  Status Run();

 private:
  // One worker: takes batches until none are left or the run stops.
  void Work();
  // Reads and compares the keys [begin, end); false when the run must stop.
  bool CheckBatch(size_t begin, size_t end, WorkerFindings* findings);
  // Stops the run with `status` unless it already failed.
  void Fail(const Status& status);
  VerifyProgress Snapshot() const;
  // Calls the progress callback, and stops the run when it says so.
  void ReportProgress();

  const Store* const store_;
  const std::vector<ExpectedDigest>& expected_;
  const VerifyOptions& options_;
  const size_t batch_keys_;
  VerifyReport* const report_;

  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> keys_done_{0};
  std::atomic<uint64_t> bytes_read_{0};

  std::mutex mutex_;
  Status failure_;          // the first failure; under mutex_
  bool cancelled_ = false;  // stopped by the callback; under mutex_
  // The workers' findings, merged as each returns; under mutex_.
  WorkerFindings merged_;
};

void VerifyRun::Fail(const Status& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.ok()) failure_ = status;
  stop_ = true;
}

VerifyProgress VerifyRun::Snapshot() const {
  VerifyProgress progress;
  progress.keys_done = keys_done_.load();
  progress.bytes_read = bytes_read_.load();
  progress.keys_total = expected_.size();
  return progress;
}

bool VerifyRun::CheckBatch(size_t begin, size_t end, WorkerFindings* findings) {
  std::vector<std::string_view> keys;
  keys.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) keys.emplace_back(expected_[i].key);
  std::vector<std::string> values;
  std::vector<Status> statuses;
  Status s = store_->GetMany(keys, &values, &statuses);
  if (!s.ok()) {
    Fail(s);
    return false;
  }
  uint64_t bytes = 0;
  std::string digest;
  for (size_t k = 0; k < keys.size(); ++k) {
    const size_t i = begin + k;
    if (statuses[k].IsNotFound()) {
      findings->missing.push_back(i);
      continue;
    }
    if (!statuses[k].ok()) {
      Fail(statuses[k]);
      return false;
    }
    const std::string& value = values[k];
    bytes += value.size();
    const ExpectedDigest& want = expected_[i];
    bool same = value.size() == want.size;
    if (same) {
      if (!internal::Sha256(value, &digest)) {
        Fail(Status::Aborted(msg::kDigestFailed));
        return false;
      }
      same = std::equal(want.sha256.begin(), want.sha256.end(),
                        reinterpret_cast<const unsigned char*>(digest.data()));
    }
    if (same) {
      ++findings->keys_matched;
    } else {
      findings->differing.push_back(i);
    }
  }
  bytes_read_ += bytes;
  keys_done_ += keys.size();
  return true;
}

void VerifyRun::Work() {
  WorkerFindings findings;
  while (!stop_) {
    const size_t begin = next_.fetch_add(batch_keys_);
    if (begin >= expected_.size()) break;
    const size_t end = std::min(begin + batch_keys_, expected_.size());
    if (!CheckBatch(begin, end, &findings)) break;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  merged_.keys_matched += findings.keys_matched;
  merged_.missing.insert(merged_.missing.end(), findings.missing.begin(),
                         findings.missing.end());
  merged_.differing.insert(merged_.differing.end(), findings.differing.begin(),
                           findings.differing.end());
}

void VerifyRun::ReportProgress() {
  if (!options_.progress || options_.progress(Snapshot())) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!stop_) {
    stop_ = true;
    cancelled_ = true;
  }
}

Status VerifyRun::Run() {
  if (!expected_.empty()) {
    const size_t batches = (expected_.size() + batch_keys_ - 1) / batch_keys_;
    const size_t workers = std::min<size_t>(
        static_cast<size_t>(std::max(options_.jobs, 1)), batches);
    internal::RunWorkers(
        workers, [this] { Work(); },
        std::chrono::milliseconds(options_.progress_interval_ms),
        [this] { ReportProgress(); });
  }
  if (options_.progress) options_.progress(Snapshot());

  const std::lock_guard<std::mutex> lock(mutex_);
  report_->keys_matched = merged_.keys_matched;
  report_->bytes_read = bytes_read_.load();
  report_->missing = std::move(merged_.missing);
  report_->differing = std::move(merged_.differing);
  std::sort(report_->missing.begin(), report_->missing.end());
  std::sort(report_->differing.begin(), report_->differing.end());
  if (!failure_.ok()) return failure_;
  if (cancelled_) return Status::Aborted(msg::kVerifyStopped);
  return Status::OK();
}

}  // namespace

Status VerifyDigests(const Store* store,
                     const std::vector<ExpectedDigest>& expected,
                     const VerifyOptions& options, VerifyReport* report) {
  if (store == nullptr) return Status::InvalidArgument(msg::kStoreNull);
  if (report == nullptr) return Status::InvalidArgument(msg::kReportNull);
  *report = VerifyReport();
  const internal::Backend& backend = internal::StoreAccess::backend(*store);
  if (!backend.is_open()) return backend.ClosedStatus();
  VerifyRun run(store, expected, options, report);
  return run.Run();
}

}  // namespace vellamor
