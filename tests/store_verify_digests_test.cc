// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/gate_sink.h"
#include "testing/test_store.h"
#include "vellamor/verify_digests.h"

namespace vellamor {
namespace testing {
namespace {

// What a caller expects of `key`: the length and SHA-256 of `value`.
ExpectedDigest Expect(const std::string& key, const std::string& value) {
  ExpectedDigest expected;
  expected.key = key;
  expected.size = value.size();
  const std::string digest = Sha256(value);
  // Copies as many bytes as the string holds, with no check against the size of the array.
  // Sha256() must therefore return the raw digest; hex text would be twice as long.
  std::copy(digest.begin(), digest.end(), expected.sha256.begin());
  return expected;
}

class VerifyDigestsTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }
};

// One row per way a key can come back; every row sits among many keys that
// match, over several workers and batch sizes, so that the report's indices
// are those of the rows wherever their batches fell.
TEST_F(VerifyDigestsTest, ReportsEachKeyThatDidNotComeBackAsExpected) {
  std::vector<ExpectedDigest> expected;
  uint64_t matched_bytes = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string key = "k" + std::to_string(i);
    // Up to 16 letters and one digit, so 1 to 17 bytes. There are 17 * 9 = 153 different values
    // for 200 keys, so some keys share an object: k0 and k153 have the same value.
    const std::string value = std::string(i % 17, 'v') + std::to_string(i % 9);
    ASSERT_TRUE(store().Put(key, value).ok());
    expected.push_back(Expect(key, value));
    // Added once per key, shared values included, because the report counts the bytes read for
    // each key.
    matched_bytes += value.size();
  }
  ASSERT_TRUE(store().Put("same size", "abc").ok());
  ASSERT_TRUE(store().Put("other size", "abcd").ok());
  ASSERT_TRUE(store().Put("empty", "").ok());
  struct Row {
    const char* name;
    ExpectedDigest digest;
    size_t position;      // where it goes among the matching keys
    bool missing;         // else differing
    uint64_t bytes_read;  // of its value
  };
  ExpectedDigest wrong_size = Expect("empty", "");
  // The digest is right and only the size is wrong, which must be enough for the key to be
  // reported as differing.
  wrong_size.size = 1;
  // bytes_read goes by the stored value and not by the expected one: the second row expects 3
  // bytes, but the 4 of abcd are read and counted.
  const Row rows[] = {
      {"same size, other bytes", Expect("same size", "abd"), 0, false, 3},
      {"other size", Expect("other size", "abc"), 70, false, 4},
      {"missing key", Expect("never stored", "x"), 71, true, 0},
      {"the expected size is wrong", wrong_size, 130, false, 0},
      {"last key missing", Expect("also never stored", ""), 200, true, 0},
  };
  // Inserted from the last position on, so that each lands where it says.
  std::vector<ExpectedDigest> all = expected;
  std::vector<size_t> missing;
  std::vector<size_t> differing;
  uint64_t row_bytes = 0;
  // The condition compares r and then lowers it, so the body sees 4 down to 0. With an unsigned
  // index, a test for r >= 0 would hold forever.
  for (size_t r = std::size(rows); r-- > 0;) {
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(rows[r].position),
               rows[r].digest);
  }
  // Each row ahead of this one moves it up by one place, hence position + r: the second row goes
  // in at 70 and ends at 71, the last one ends at 200 + 4 = 204. The rows are sorted by position,
  // so both lists are ascending, and the report must give them in that order.
  for (size_t r = 0; r < std::size(rows); ++r) {
    (rows[r].missing ? missing : differing).push_back(rows[r].position + r);
    row_bytes += rows[r].bytes_read;
  }
  // There are 205 keys in all, so batches of 7 and of 64 end with a short one (205 = 29 * 7 + 2).
  // The report must be the same for all six combinations.
  for (const int jobs : {1, 4}) {
    for (const size_t batch_keys : {size_t{1}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, batches of " +
                   std::to_string(batch_keys));
      VerifyOptions options;
      options.jobs = jobs;
      options.batch_keys = batch_keys;
      VerifyReport report;
      const Status s = VerifyDigests(&store(), all, options, &report);
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(report.keys_matched, 200u);
      EXPECT_EQ(report.bytes_read, matched_bytes + row_bytes);
      EXPECT_EQ(report.missing, missing);
      EXPECT_EQ(report.differing, differing);
    }
  }
}

TEST_F(VerifyDigestsTest, AnExpiredValueIsMissing) {
  options_.default_ttl_seconds = 10;
  Reopen();
  ASSERT_TRUE(store().Put("old", "value").ok());
  // Takes old past its 10 seconds. The other key is written after the clock has moved and is still
  // valid.
  clock_.AdvanceSeconds(11);
  ASSERT_TRUE(store().Put("new", "value 2").ok());
  VerifyReport report;
  ASSERT_TRUE(VerifyDigests(&store(),
                            {Expect("old", "value"), Expect("new", "value 2")},
                            VerifyOptions(), &report)
                  .ok());
  EXPECT_EQ(report.missing, std::vector<size_t>{0});
  EXPECT_TRUE(report.differing.empty());
  EXPECT_EQ(report.keys_matched, 1u);
}

TEST_F(VerifyDigestsTest, ReadsAStoreOpenedReadOnly) {
  ASSERT_TRUE(store().Put("k", "v").ok());
  Options read_only = options_;
  // The fixture's store stays open meanwhile. A read-only open can work beside it, where a second
  // writer would be stopped by the lock on the directory.
  read_only.read_only = true;
  std::unique_ptr<Store> reader;
  ASSERT_TRUE(Store::Open(path(), &reader, read_only).ok());
  VerifyReport report;
  ASSERT_TRUE(
      VerifyDigests(reader.get(), {Expect("k", "v")}, VerifyOptions(), &report)
          .ok());
  EXPECT_EQ(report.keys_matched, 1u);
}

class VerifyProgressTest : public VerifyDigestsTest {
 protected:
  // Opens the store itself instead of calling the base SetUp(), because the gate has to be in
  // options_ before the open.
  void SetUp() override {
    options_.metrics_sink = gate_;
    Open();
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(store().Put(key, std::to_string(i)).ok());
      expected_.push_back(Expect(key, std::to_string(i)));
    }
  }
  // Opens the gate even if a test ended early, so that no worker is left held while the fixture is
  // taken down.
  void TearDown() override { gate_->Open(); }

  // Holds every worker at its first batch read until opened.
  std::shared_ptr<GateSink> gate_ =
      std::make_shared<GateSink>("vellamor.get_many.latency_us");
  std::vector<ExpectedDigest> expected_;
};

TEST_F(VerifyProgressTest, CalledOnTheCallingThreadWithTheFinalFigures) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<VerifyProgress> seen;
  bool other_thread = false;
  VerifyOptions options;
  options.jobs = 4;
  options.batch_keys = 3;
  options.progress_interval_ms = 5;
  // The callback changes seen and other_thread without a lock, which relies on it running on the
  // calling thread, the very thing checked below.
  options.progress = [&](const VerifyProgress& progress) {
    other_thread = other_thread || std::this_thread::get_id() != caller;
    seen.push_back(progress);
    // The workers are held until a call has come while they run.
    gate_->Open();
    return true;
  };
  VerifyReport report;
  const Status s = VerifyDigests(&store(), expected_, options, &report);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_FALSE(other_thread);
  ASSERT_GE(seen.size(), 2u);
  // No key can be done at the first call, since the workers are held until that call opens the
  // gate.
  EXPECT_EQ(seen.front().keys_done, 0u);
  EXPECT_EQ(seen.front().keys_total, 40u);
  EXPECT_EQ(seen.back().keys_done, 40u);
  EXPECT_EQ(seen.back().bytes_read, report.bytes_read);
  // The values 0 to 9 have one byte and 10 to 39 have two: 10 + 60 = 70.
  EXPECT_EQ(report.bytes_read, 10u + 30u * 2u);
  EXPECT_EQ(report.keys_matched, 40u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].keys_done, seen[i - 1].keys_done);
  }
}

TEST_F(VerifyProgressTest, ACallbackThatReturnsFalseStopsTheCall) {
  VerifyOptions options;
  options.jobs = 2;
  options.batch_keys = 1;
  options.progress_interval_ms = 1;
  int calls = 0;
  options.progress = [&](const VerifyProgress&) {
    // The first call stops the run once a worker is held with a batch; the
    // next lets the workers go.
    if (++calls == 1) gate_->AwaitAWorker();
    if (calls == 2) gate_->Open();
    // Only the first call asks to stop, and the true of later calls does not take that back. The
    // callback has to be called again after the refusal, since the second call is what opens the
    // gate for the workers still held.
    return calls != 1;
  };
  VerifyReport report;
  const Status s = VerifyDigests(&store(), expected_, options, &report);
  EXPECT_EQ(s.ToString(),
            "Operation aborted: Verification stopped by the progress callback");
  // The batches in flight are finished; no other is started.
  EXPECT_GE(report.keys_matched, 1u);
  // Two workers with batches of one key can have at most two keys in flight when the run is
  // stopped.
  EXPECT_LE(report.keys_matched, 2u);
}

TEST_F(VerifyDigestsTest, RefusesBadArguments) {
  const std::vector<ExpectedDigest> expected = {Expect("k", "v")};
  VerifyReport report;
  EXPECT_EQ(
      VerifyDigests(nullptr, expected, VerifyOptions(), &report).ToString(),
      "Invalid argument: store is null");
  EXPECT_EQ(
      VerifyDigests(&store(), expected, VerifyOptions(), nullptr).ToString(),
      "Invalid argument: report is null");
  store().Close();
  // A leftover figure: even a refused call must reset the report, so that old numbers are not
  // taken for its result.
  report.keys_matched = 9;
  EXPECT_EQ(
      VerifyDigests(&store(), expected, VerifyOptions(), &report).ToString(),
      "Invalid argument: db is closed");
  EXPECT_EQ(report.keys_matched, 0u);
}

TEST_F(VerifyDigestsTest, NoKeysReadsNothing) {
  int calls = 0;
  VerifyOptions options;
  options.jobs = 8;
  options.progress = [&](const VerifyProgress& progress) {
    ++calls;
    EXPECT_EQ(progress.keys_total, 0u);
    return true;
  };
  VerifyReport report;
  ASSERT_TRUE(VerifyDigests(&store(), {}, options, &report).ok());
  // The final call to progress is made even when there is nothing to do, and just once despite the
  // eight jobs.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sink_->CounterTotal("vellamor.get_many.calls"), 0);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
