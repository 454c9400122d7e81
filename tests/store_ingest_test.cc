// Copyright 2026 The Vellamor Authors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/gate_sink.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/ingest.h"

namespace vellamor {
namespace testing {
namespace {

std::string DigestOf(const IngestedFile& entry) {
  return std::string(entry.sha256.begin(), entry.sha256.end());
}

// Each key's stored value, read back through Get.
std::map<std::string, std::string> ValuesOf(const Store& store) {
  std::map<std::string, std::string> out;
  for (const auto& [key, id] : RawScan(store, Family::kUserKv)) {
    std::string value;
    const Status s = store.Get(key, &value);
    EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
    out[key] = value;
  }
  return out;
}

class IngestTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // A file of `bytes` in a scratch directory of its own (not the store's).
  std::string File(const std::string& name, std::string_view bytes) {
    const std::string path = files_.Child(name);
    WriteFile(path, bytes);
    return path;
  }

  Status Run(const std::vector<IngestFile>& files, const IngestOptions& options,
             IngestReport* report) {
    return Ingest(&store(), files, options, report);
  }

  TempDir files_;
};

// Every kind of path an ingest may meet, one row each: what its entry of the
// report says, and whether the other files of the same batch are stored.
TEST_F(IngestTest, RecordsWhatHappenedToEachFile) {
  const std::string good = File("good", "content");
  const std::string empty = File("empty", "");
  const std::string link = files_.Child("link");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = files_.Child("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = files_.Child("dir");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string path;
    bool follow_symlinks;
    bool stored;
    int error_number;
    std::string error;
    std::string value;  // stored value, when stored
  };
  const Case cases[] = {
      {"regular file", good, false, true, 0, "", "content"},
      {"empty file", empty, false, true, 0, "", ""},
      {"missing file", files_.Child("missing"), false, false, ENOENT,
       "No such file or directory", ""},
      {"symbolic link, not followed", link, false, false, ELOOP,
       "a symbolic link, not followed", ""},
      {"symbolic link, followed", link, true, true, 0, "", "content"},
      // Opened without blocking, then refused.
      {"FIFO", fifo, false, false, EINVAL, "not a regular file", ""},
      {"directory", directory, false, false, EISDIR, "Is a directory", ""},
      {"path with a NUL byte", good + std::string(1, '\0') + "x", false, false,
       EINVAL, "path contains a NUL byte", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k/") + c.name;
    IngestOptions options;
    options.follow_symlinks = c.follow_symlinks;
    IngestReport report;
    // Between two good files, in one batch.
    const Status s = Run({{"before", good}, {key, c.path}, {"after", empty}},
                         options, &report);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(report.files.size(), 3u);
    const IngestedFile& entry = report.files[1];
    EXPECT_EQ(entry.stored, c.stored);
    EXPECT_EQ(entry.error_number, c.error_number);
    EXPECT_EQ(entry.error, c.error);
    EXPECT_TRUE(report.files[0].stored);
    EXPECT_TRUE(report.files[2].stored);
    EXPECT_EQ(report.files_stored, c.stored ? 3u : 2u);
    EXPECT_EQ(report.files_failed, c.stored ? 0u : 1u);
    EXPECT_EQ(report.bytes_stored, 7u + c.value.size());
    std::string value;
    const Status got = store().Get(key, &value);
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << got.ToString();
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(entry.size, c.value.size());
      EXPECT_EQ(DigestOf(entry), Sha256(c.value));
    } else {
      EXPECT_TRUE(got.IsNotFound()) << got.ToString();
      EXPECT_EQ(entry.size, 0u);
    }
  }
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(IngestTest, AFileWithoutReadPermissionIsRecorded) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string secret = File("secret", "x");
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  IngestReport report;
  ASSERT_TRUE(Run({{"secret", secret}}, IngestOptions(), &report).ok());
  EXPECT_FALSE(report.files[0].stored);
  EXPECT_EQ(report.files[0].error_number, EACCES);
  EXPECT_EQ(report.files[0].error, "Permission denied");
}

TEST_F(IngestTest, DuplicatesWithinOneBatch) {
  const std::string one = File("one", "same bytes");
  const std::string two = File("two", "same bytes");
  const std::string other = File("other", "other bytes");
  IngestReport report;
  // One worker, one batch: the later file of a repeated key wins, and equal
  // contents share one object counted once per key.
  const Status s = Run({{"a", one}, {"b", two}, {"c", other}, {"c", one}},
                       IngestOptions(), &report);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(report.files_stored, 4u);
  EXPECT_EQ(report.bytes_stored, 10u + 10u + 11u + 10u);
  EXPECT_EQ(
      ValuesOf(store()),
      (std::map<std::string, std::string>{
          {"a", "same bytes"}, {"b", "same bytes"}, {"c", "same bytes"}}));
  EXPECT_EQ(ObjectIdOf("a"), ObjectIdOf("c"));
  uint64_t unique = 0;
  ASSERT_TRUE(store().CountUniqueValues(&unique).ok());
  EXPECT_EQ(unique, 1u);
  // "other bytes" was released by the later "c" and reclaimed.
  EXPECT_EQ(store().GetTotalStoreBytes(), 10u);
  EXPECT_STORE_INVARIANTS(store());
}

// With normalization, the hash that deduplicates is that of the normalized
// form, as for Put, while the digest reported is that of the bytes read.
TEST_F(IngestTest, NormalizesAsPutDoes) {
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.normalization_max_bytes = 16;
  Reopen();
  const std::string spaced = "a   b\n";
  const std::string tight = "a b";
  const std::string long_spaced = "long   value, over the limit";
  const std::string long_tight = "long value, over the limit";
  IngestReport report;
  const Status s = Run({{"tight", File("tight", tight)},
                        {"spaced", File("spaced", spaced)},
                        {"long tight", File("long tight", long_tight)},
                        {"long spaced", File("long spaced", long_spaced)}},
                       IngestOptions(), &report);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(DigestOf(report.files[1]), Sha256(spaced));
  EXPECT_EQ(DigestOf(report.files[3]), Sha256(long_spaced));
  // Within the limit the two share the object of the first stored; past it
  // each is its own.
  EXPECT_EQ(ObjectIdOf("tight"), ObjectIdOf("spaced"));
  EXPECT_NE(ObjectIdOf("long tight"), ObjectIdOf("long spaced"));
  EXPECT_EQ(ValuesOf(store()),
            (std::map<std::string, std::string>{{"long spaced", long_spaced},
                                                {"long tight", long_tight},
                                                {"spaced", tight},
                                                {"tight", tight}}));
  EXPECT_STORE_INVARIANTS(store());
}

// Many files with shared contents and repeated keys over several workers and
// batches end where the same pairs stored by PutMany end (keys repeat only
// within a worker's order here: each repeated key's files are equal).
TEST_F(IngestTest, ManyWorkersStoreWhatPutManyStores) {
  std::mt19937 random(7);
  std::vector<IngestFile> files;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 300; ++i) {
    const std::string content =
        std::string(random() % 3000, 'x') + std::to_string(random() % 40);
    const std::string key = "key" + std::to_string(random() % 250);
    const std::string path = File("f" + std::to_string(i), content);
    // A repeated key gets the content its first file had.
    bool repeated = false;
    for (const auto& [k, v] : pairs) repeated = repeated || k == key;
    if (repeated) continue;
    files.push_back({key, path});
    pairs.emplace_back(key, content);
  }
  TempDir other;
  std::unique_ptr<Store> reference_store;
  ASSERT_TRUE(Store::Open(other.path(), &reference_store, Options()).ok());
  Store* reference = reference_store.get();
  std::vector<KeyValueView> views;
  for (const auto& [k, v] : pairs) views.emplace_back(k, v);
  ASSERT_TRUE(reference->PutMany(views).ok());

  for (const int jobs : {1, 8}) {
    SCOPED_TRACE(jobs);
    IngestOptions options;
    options.jobs = jobs;
    options.batch_files = 7;
    options.batch_bytes = 10000;
    TempDir dir;
    std::unique_ptr<Store> target;
    ASSERT_TRUE(Store::Open(dir.path(), &target, options_).ok());
    IngestReport report;
    const Status s = Ingest(target.get(), files, options, &report);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(report.files_stored, files.size());
    EXPECT_EQ(ValuesOf(*target), ValuesOf(*reference));
    uint64_t mine = 0;
    uint64_t theirs = 0;
    ASSERT_TRUE(target->CountUniqueValues(&mine).ok());
    ASSERT_TRUE(reference->CountUniqueValues(&theirs).ok());
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(target->GetTotalStoreBytes(), reference->GetTotalStoreBytes());
    EXPECT_STORE_INVARIANTS(*target);
  }
}

TEST_F(IngestTest, BatchesAreBoundedByFilesAndBytes) {
  std::vector<IngestFile> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back({"k" + std::to_string(i),
                     File("f" + std::to_string(i), std::string(100, 'a' + i))});
  }
  struct Case {
    size_t batch_files;
    uint64_t batch_bytes;
    int64_t put_many_calls;
  };
  const Case cases[] = {
      {4, 1 << 20, 3},   // 4 + 4 + 2 files
      {64, 250, 4},      // 300 + 300 + 300 + 100 bytes
      {0, 1 << 20, 10},  // below 1 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_files);
    Reopen();
    ClearRecordings();
    IngestOptions options;
    options.batch_files = c.batch_files;
    options.batch_bytes = c.batch_bytes;
    IngestReport report;
    ASSERT_TRUE(Run(files, options, &report).ok());
    EXPECT_EQ(report.files_stored, 10u);
    EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.calls"), c.put_many_calls);
    // Hashed in the workers, reported under the batch put's names.
    EXPECT_EQ(sink_->HistogramValues("vellamor.put_many.sha256_us").size(),
              10u);
    EXPECT_EQ(sink_->HistogramValues("vellamor.put.sha256_us").size(), 0u);
  }
}

class IngestProgressTest : public IngestTest {
 protected:
  void SetUp() override {
    options_.metrics_sink = gate_;
    Open();
    for (int i = 0; i < 40; ++i) {
      files.push_back({"k" + std::to_string(i),
                       File("f" + std::to_string(i), std::to_string(i))});
    }
  }
  void TearDown() override { gate_->Open(); }

  // Holds every worker at its first hash until opened.
  std::shared_ptr<GateSink> gate_ =
      std::make_shared<GateSink>("vellamor.put_many.sha256_us");
  std::vector<IngestFile> files;
};

TEST_F(IngestProgressTest, CalledOnTheCallingThreadAtMostOncePerInterval) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<IngestProgress> seen;
  bool other_thread = false;
  IngestOptions options;
  options.jobs = 4;
  options.batch_files = 3;
  options.progress_interval_ms = 20;
  options.progress = [&](const IngestProgress& progress) {
    other_thread = other_thread || std::this_thread::get_id() != caller;
    seen.push_back(progress);
    // The workers are held until three calls have come while they run.
    if (seen.size() == 3) gate_->Open();
    return true;
  };
  IngestReport report;
  const auto start = std::chrono::steady_clock::now();
  const Status s = Run(files, options, &report);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_FALSE(other_thread);
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].files_total, 40u);
    EXPECT_EQ(seen[i].files_done, 0u);
  }
  // The last call has the final figures; the figures never go back.
  EXPECT_EQ(seen.back().files_done, 40u);
  EXPECT_EQ(seen.back().bytes_done, report.bytes_stored);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].files_done, seen[i - 1].files_done);
  }
  // One call per interval at most while running, plus the final one.
  const auto intervals =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
      20;
  EXPECT_LE(static_cast<int64_t>(seen.size()), intervals + 1);
}

TEST_F(IngestProgressTest, ACallbackThatReturnsFalseStopsTheIngest) {
  IngestOptions options;
  options.jobs = 2;
  options.batch_files = 1;
  options.progress_interval_ms = 1;
  int calls = 0;
  options.progress = [&](const IngestProgress&) {
    // The first call stops the run once a worker is held with a file (the
    // other may hold one too, or none yet); the next lets them go.
    if (++calls == 1) gate_->AwaitAWorker();
    if (calls == 2) gate_->Open();
    return calls != 1;
  };
  IngestReport report;
  const Status s = Run(files, options, &report);
  EXPECT_TRUE(s.IsAborted()) << s.ToString();
  EXPECT_EQ(s.ToString(),
            "Operation aborted: Ingest stopped by the progress callback");
  // The files in flight are finished; no other is started.
  EXPECT_LE(report.files_stored, 2u);
  EXPECT_GE(report.files_stored, 1u);
  uint64_t keys = 0;
  ASSERT_TRUE(store().CountKeys(&keys).ok());
  EXPECT_EQ(keys, report.files_stored);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string value;
    EXPECT_EQ(store().Get(files[i].key, &value).ok(), report.files[i].stored)
        << i;
  }
  EXPECT_EQ(report.files_failed, 0u);
}

TEST_F(IngestTest, AFailedBatchStopsTheIngest) {
  options_.lock_timeout_ms = 5;
  options_.max_retries = 1;
  Reopen();
  const std::string path = File("f", "v");
  IngestOptions options;
  options.batch_files = 1;
  IngestReport report;
  Status s;
  {
    // The second key is locked by another transaction: its batch times out.
    RowLock lock(store(), Family::kUserKv, "b");
    s = Run({{"a", path}, {"b", path}, {"c", path}}, options, &report);
  }
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_EQ(s.ToString(), "Operation timed out: PutMany exceeded max_retries");
  EXPECT_TRUE(report.files[0].stored);
  EXPECT_FALSE(report.files[1].stored);
  EXPECT_FALSE(report.files[2].stored);
  EXPECT_EQ(report.files_stored, 1u);
  EXPECT_EQ(ValuesOf(store()),
            (std::map<std::string, std::string>{{"a", "v"}}));
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(IngestTest, RefusesBadArguments) {
  const std::vector<IngestFile> files = {{"k", File("f", "v")}};
  IngestReport report;
  EXPECT_EQ(Ingest(nullptr, files, IngestOptions(), &report).ToString(),
            "Invalid argument: store is null");
  EXPECT_EQ(Ingest(&store(), files, IngestOptions(), nullptr).ToString(),
            "Invalid argument: report is null");
  {
    Options read_only = options_;
    read_only.read_only = true;
    std::unique_ptr<Store> reader;
    ASSERT_TRUE(Store::Open(path(), &reader, read_only).ok());
    const Status s = Ingest(reader.get(), files, IngestOptions(), &report);
    EXPECT_EQ(s.ToString(),
              "Not implemented: the store is open read-only "
              "(Options.read_only): writes, repairs and maintenance need a "
              "read-write open");
    EXPECT_FALSE(report.files[0].stored);
  }
  store().Close();
  report.files_stored = 9;
  EXPECT_EQ(Ingest(&store(), files, IngestOptions(), &report).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(report.files_stored, 0u);
  ASSERT_EQ(report.files.size(), 1u);
  EXPECT_FALSE(report.files[0].stored);
}

TEST_F(IngestTest, AnEmptyListStoresNothing) {
  int calls = 0;
  IngestOptions options;
  options.jobs = 8;
  options.progress = [&](const IngestProgress& progress) {
    ++calls;
    EXPECT_EQ(progress.files_total, 0u);
    return true;
  };
  IngestReport report;
  ASSERT_TRUE(Run({}, options, &report).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(report.files.empty());
  EXPECT_EQ(sink_->CounterTotal("vellamor.put_many.calls"), 0);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
