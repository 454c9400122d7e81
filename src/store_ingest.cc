// Copyright 2026 The Vellamor Authors.
//
// Ingest: worker threads that read files, hash them and store them in
// batches through the batch put that takes the hashes they computed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "content_hash.h"
#include "internal/sha256.h"
#include "messages.h"
#include "process_guard.h"
#include "reporting.h"
#include "store_access.h"
#include "store_put_hashed.h"
#include "vellamor/ingest.h"
#include "worker_run.h"

namespace vellamor {
namespace {

namespace msg = internal::msg;

// The text of `error_number`, from either form of strerror_r (only one of
// the two overloads is used by a given C library).
[[maybe_unused]] std::string_view ErrorTextFrom(const char* result,
                                                const char* /*buffer*/) {
  return result;
}
[[maybe_unused]] std::string_view ErrorTextFrom(int result,
                                                const char* buffer) {
  return result == 0 ? std::string_view(buffer) : msg::kUnknownError;
}
std::string ErrorText(int error_number) {
  char buffer[256] = {};
  return std::string(
      ErrorTextFrom(strerror_r(error_number, buffer, sizeof buffer), buffer));
}

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Bytes a file is read into, reused from file to file; unlike a string it
// is not zeroed when it grows.
class ReadBuffer {
 public:
  std::string_view view() const { return std::string_view(data_.get(), size_); }
  size_t capacity() const { return capacity_; }
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }

  // Makes room for at least `capacity` bytes, keeping the ones held.
  void Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }

  // Gives the memory back.
  void Release() {
    data_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Records a failure to read `entry`'s file.
bool ReadFailed(IngestedFile* entry, int error_number, std::string_view text) {
  entry->error_number = error_number;
  entry->error = std::string(text);
  return false;
}

// Reads the whole file at `path` into `*buffer`. Returns true, or false with
// the failure recorded in `*entry`.
bool ReadFile(const std::string& path, bool follow_symlinks, ReadBuffer* buffer,
              IngestedFile* entry) {
  buffer->set_size(0);
  if (path.find('\0') != std::string::npos) {
    return ReadFailed(entry, EINVAL, msg::kPathHasNul);
  }
  // Non-blocking, so that a FIFO or device put in the file's place cannot
  // hold the worker at the open; it is then refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follow_symlinks) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == ELOOP && !follow_symlinks) {
      return ReadFailed(entry, ELOOP, msg::kSymlinkNotFollowed);
    }
    return ReadFailed(entry, error_number, ErrorText(error_number));
  }
  const FileDescriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) {
    return ReadFailed(entry, errno, ErrorText(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return ReadFailed(entry, EISDIR, ErrorText(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    return ReadFailed(entry, EINVAL, msg::kNotARegularFile);
  }
  // One byte more than the size, so that the end of a file that did not
  // grow is found without a second allocation.
  buffer->Reserve(static_cast<size_t>(info.st_size) + 1);
  size_t size = 0;
  while (true) {
    if (size == buffer->capacity()) {
      buffer->set_size(size);
      buffer->Reserve(buffer->capacity() * 2);
    }
    const ssize_t n =
        ::read(file.get(), buffer->data() + size, buffer->capacity() - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailed(entry, errno, ErrorText(errno));
    }
    size += static_cast<size_t>(n);
  }
  buffer->set_size(size);
  return true;
}

// One call of Ingest: the files, the workers' shared position and figures,
// and the first failure.
class IngestRun {
 public:
  IngestRun(Store* store, const std::vector<IngestFile>& files,
            const IngestOptions& options, IngestReport* report)
      : store_(store),
        store_options_(internal::StoreAccess::options(*store)),
        files_(files),
        options_(options),
        batch_files_(std::max<size_t>(options.batch_files, 1)),
        report_(report) {}

  // Runs the workers to the end, calling the progress callback meanwhile,
  // and returns the call's status.
  Status Run();

 private:
  // One worker: takes files until none are left or the run stops.
  void Work();
  // Reads, hashes and stores one batch; false when the worker should stop.
  bool WorkOneBatch(std::vector<ReadBuffer>* buffers);
  // Stops the run with `status` unless it already failed.
  void Fail(const Status& status);
  IngestProgress Snapshot() const;
  // Calls the progress callback, and stops the run when it says so.
  void ReportProgress();

  Store* const store_;
  const Options& store_options_;
  const std::vector<IngestFile>& files_;
  const IngestOptions& options_;
  const size_t batch_files_;
  IngestReport* const report_;

  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> files_done_{0};
  std::atomic<uint64_t> bytes_done_{0};

  std::mutex mutex_;
  Status failure_;          // the first failure; under mutex_
  bool cancelled_ = false;  // stopped by the callback; under mutex_
};

void IngestRun::Fail(const Status& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.ok()) failure_ = status;
  stop_ = true;
}

IngestProgress IngestRun::Snapshot() const {
  IngestProgress progress;
  progress.files_done = files_done_.load();
  progress.bytes_done = bytes_done_.load();
  progress.files_total = files_.size();
  return progress;
}

bool IngestRun::WorkOneBatch(std::vector<ReadBuffer>* buffers) {
  const internal::Metrics metrics(store_options_.metrics_sink.get());
  const internal::OperationNames::Pairs& names =
      internal::NamesOf(internal::TracedOpKind::kPutMany).pairs;
  std::vector<size_t> indices;
  std::vector<KeyValueView> pairs;
  std::vector<std::string> hashes;
  uint64_t batch_bytes = 0;
  while (indices.size() < batch_files_ && batch_bytes < options_.batch_bytes &&
         !stop_) {
    const size_t i = next_.fetch_add(1);
    if (i >= files_.size()) break;
    IngestedFile& entry = report_->files[i];
    if (indices.size() == buffers->size()) buffers->emplace_back();
    ReadBuffer& buffer = (*buffers)[indices.size()];
    if (!ReadFile(files_[i].path, options_.follow_symlinks, &buffer, &entry)) {
      ++files_done_;
      continue;
    }
    const std::string_view value = buffer.view();
    std::string hash;
    if (!internal::ComputeContentHash(store_options_, value, metrics, names,
                                      &hash)) {
      Fail(Status::Aborted(msg::kDigestFailed));
      return false;
    }
    // The content hash is the digest of the bytes read unless they were
    // normalized first.
    std::string raw_digest;
    if (internal::NormalizesValueOf(store_options_, value.size()) &&
        !internal::Sha256(value, &raw_digest)) {
      Fail(Status::Aborted(msg::kDigestFailed));
      return false;
    }
    const std::string& digest = raw_digest.empty() ? hash : raw_digest;
    std::copy(digest.begin(), digest.end(), entry.sha256.begin());
    entry.size = value.size();
    indices.push_back(i);
    pairs.emplace_back(files_[i].key, value);
    hashes.push_back(std::move(hash));
    batch_bytes += value.size();
  }
  if (indices.empty()) return false;

  const Status s = internal::PutManyWithHashes(store_, pairs, hashes);
  if (!s.ok()) {
    Fail(s);
    return false;
  }
  for (const size_t i : indices) report_->files[i].stored = true;
  bytes_done_ += batch_bytes;
  files_done_ += indices.size();
  // A buffer that one large file made large goes back after its batch.
  for (ReadBuffer& buffer : *buffers) {
    if (buffer.capacity() > options_.batch_bytes + 1) buffer.Release();
  }
  return true;
}

void IngestRun::Work() {
  std::vector<ReadBuffer> buffers;
  while (!stop_ && WorkOneBatch(&buffers)) {
  }
}

void IngestRun::ReportProgress() {
  if (!options_.progress || options_.progress(Snapshot())) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!stop_) {
    stop_ = true;
    cancelled_ = true;
  }
}

Status IngestRun::Run() {
  if (!files_.empty()) {
    const size_t workers = std::min<size_t>(
        static_cast<size_t>(std::max(options_.jobs, 1)), files_.size());
    internal::RunWorkers(
        workers, [this] { Work(); },
        std::chrono::milliseconds(options_.progress_interval_ms),
        [this] { ReportProgress(); });
  }
  if (options_.progress) options_.progress(Snapshot());

  for (const IngestedFile& entry : report_->files) {
    if (entry.stored) {
      ++report_->files_stored;
      report_->bytes_stored += entry.size;
    } else if (entry.error_number != 0) {
      ++report_->files_failed;
    }
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_.ok()) return failure_;
  if (cancelled_) return Status::Aborted(msg::kIngestStopped);
  return Status::OK();
}

}  // namespace

Status Ingest(Store* store, const std::vector<IngestFile>& files,
              const IngestOptions& options, IngestReport* report) {
  if (store == nullptr) return Status::InvalidArgument(msg::kStoreNull);
  if (report == nullptr) return Status::InvalidArgument(msg::kReportNull);
  *report = IngestReport();
  report->files.resize(files.size());
  const internal::Backend& backend = internal::StoreAccess::backend(*store);
  if (!backend.is_open()) return backend.ClosedStatus();
  if (backend.read_only()) return internal::ReadOnlyStatus();
  IngestRun run(store, files, options, report);
  return run.Run();
}

}  // namespace vellamor
