// Copyright 2026 The Vellamor Authors.

#include "testing/test_store.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/lru_key.h"
#include "rocksdb/utilities/transaction_db.h"
#include "txn_retry.h"

namespace vellamor {
namespace testing {

// Supplies the plumbing that store tests stand on: scratch directories, damaged files, direct
// record access, row locks and a fixture. The Raw functions reach RocksDB through RocksDbAccess
// and Handle, going around the store's own write path, so a test can plant, remove or inspect
// single records. Functions that return a value report trouble with EXPECT and carry on, while
// void ones may use ASSERT, which leaves just that helper and not the calling test. StoreTest ties
// its sink, tracer and clock to options_ on construction; the store receives them when Open runs.
TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vellamor-test-XXXXXX")
          .string();
  // mkdtemp replaces the X characters inside pattern itself, so the buffer must be writable and
  // path_ is taken from it afterwards.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Child(std::string_view name) const {
  return (std::filesystem::path(path_) / std::string(name)).string();
}

ScopedTmpDir::ScopedTmpDir(const std::string& dir) {
  const char* old = getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned. old_
  // stays empty when the variable was unset, which is not the same as set to an empty string.
  if (old != nullptr) old_ = old;
  setenv("TMPDIR", dir.c_str(), 1);
}

ScopedTmpDir::~ScopedTmpDir() {
  if (old_) {
    setenv("TMPDIR", old_->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void InvertHead(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char head[16];
  file.read(head, sizeof(head));
  for (char& c : head) c = static_cast<char>(~c);
  // A file stream needs a reposition between reading and writing, and this one also brings the
  // write back to the bytes just read.
  file.seekp(0);
  file.write(head, sizeof(head));
}

int InvertTableHeads(const std::string& dir) {
  int inverted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".sst") continue;
    InvertHead(entry.path().string());
    ++inverted;
  }
  return inverted;
}

std::string PseudoRandomBytes(uint64_t seed, size_t size) {
  std::string bytes(size, '\0');
  // The + 1 keeps seed 0 from starting at state 0, where xorshift would yield nothing but zero
  // bytes. With seed 0 the state starts at 1, becomes 0x2001, 0x2041 and then 0x40822041 in the
  // first round, so the first byte is 0x41.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

rocksdb::ColumnFamilyHandle* Handle(const Store& store, Family family) {
  return internal::RocksDbAccess::families(store)[family];
}

std::optional<std::string> RawGet(const Store& store, Family family,
                                  std::string_view key) {
  std::string value;
  rocksdb::Status s = internal::RocksDbAccess::db(store)->Get(
      rocksdb::ReadOptions(), Handle(store, family), key, &value);
  if (s.IsNotFound()) return std::nullopt;
  EXPECT_TRUE(s.ok()) << s.ToString();
  return value;
}

void RawPut(const Store& store, Family family, std::string_view key,
            std::string_view value) {
  rocksdb::Status s = internal::RocksDbAccess::db(store)->Put(
      rocksdb::WriteOptions(), Handle(store, family), key, value);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void RawDelete(const Store& store, Family family, std::string_view key) {
  rocksdb::Status s = internal::RocksDbAccess::db(store)->Delete(
      rocksdb::WriteOptions(), Handle(store, family), key);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

std::vector<std::pair<std::string, std::string>> RawScan(const Store& store,
                                                         Family family) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<rocksdb::Iterator> it(
      internal::RocksDbAccess::db(store)->NewIterator(rocksdb::ReadOptions(),
                                                      Handle(store, family)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out.emplace_back(it->key().ToString(), it->value().ToString());
  }
  // Valid() turns false on a read error as well as at the end, so without this check a broken scan
  // would pass for a short family.
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return out;
}

std::vector<std::vector<std::pair<std::string, std::string>>> RawScanAll(
    const Store& store) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const Family family : internal::kAllFamilies) {
    out.push_back(RawScan(store, family));
  }
  return out;
}

void ExpectCheckPasses(Store& store) {
  CheckReport report;
  const Status s = store.Check(CheckOptions(), &report);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(report.ProblemsFound(), 0u);
  for (const CheckProblem& problem : report.problems) {
    ADD_FAILURE() << "check: " << problem.detail;
  }
}

// GetForUpdate locks the key even when no record exists, which is why NotFound counts as success
// here and in CanLock.
RowLock::RowLock(const Store& store, Family family, std::string_view key)
    : txn_(internal::RocksDbAccess::db(store)->BeginTransaction(
          rocksdb::WriteOptions())) {
  std::string ignored;
  rocksdb::Status s = txn_->GetForUpdate(rocksdb::ReadOptions(),
                                         Handle(store, family), key, &ignored,
                                         /*exclusive=*/true);
  EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
}

RowLock::~RowLock() { txn_->Rollback().PermitUncheckedError(); }

bool CanLock(const Store& store, Family family, std::string_view key) {
  rocksdb::TransactionOptions txn_options;
  // A time-out of 0 makes a held lock fail at once. A lock that is obtained goes away again with
  // txn when the function returns.
  txn_options.lock_timeout = 0;
  std::unique_ptr<rocksdb::Transaction> txn(
      internal::RocksDbAccess::db(store)->BeginTransaction(
          rocksdb::WriteOptions(), txn_options));
  std::string ignored;
  const rocksdb::Status s =
      txn->GetForUpdate(rocksdb::ReadOptions(), Handle(store, family), key,
                        &ignored, /*exclusive=*/true);
  return s.ok() || s.IsNotFound();
}

std::unique_ptr<rocksdb::Transaction> BeginStoreTransaction(
    const Store& store, const Options& options) {
  return std::unique_ptr<rocksdb::Transaction>(
      internal::RocksDbAccess::db(store)->BeginTransaction(
          rocksdb::WriteOptions(), internal::StoreTransactionOptions(options)));
}

void CommitOrFail(std::unique_ptr<rocksdb::Transaction> txn) {
  const Status s = txn->Commit();
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void RemoveObjectRecords(const Store& store, std::string_view object_id,
                         std::string_view content_hash, uint64_t access_us) {
  for (Family family :
       {Family::kObjectStore, Family::kRefcount, Family::kObjectMeta}) {
    RawDelete(store, family, object_id);
  }
  RawDelete(store, Family::kDedupIndex, content_hash);
  // The LRU key is built from the access time and the id, so access_us must be the time in the
  // existing entry. RocksDB reports success for deleting an absent key, so a wrong time would
  // leave the entry behind without failing the test.
  RawDelete(store, Family::kLruIndex,
            internal::MakeLRUKey(access_us, object_id));
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
             nullptr);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

StoreTest::StoreTest()
    : sink_(std::make_shared<RecordingMetricsSink>()),
      tracer_(std::make_shared<RecordingTracer>()) {
  options_.metrics_sink = sink_;
  options_.tracer = tracer_;
  // The store gets a bare pointer to clock_. Members are destroyed in reverse order, so store_,
  // declared last, goes before the clock, and dir_, declared first, removes the files after the
  // store is gone.
  options_.clock = &clock_;
}

void StoreTest::Open() {
  // RocksDB locks its directory while open, so the old store has to go before the same path is
  // opened again.
  store_.reset();
  rocksdb::Status s = Store::Open(dir_.path(), &store_, options_);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

std::string StoreTest::ObjectIdOf(std::string_view key) {
  std::optional<std::string> id = RawGet(*store_, Family::kUserKv, key);
  EXPECT_TRUE(id.has_value()) << "no user key " << key;
  return id.value_or("");
}

}  // namespace testing
}  // namespace vellamor
