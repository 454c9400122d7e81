// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock_util.h"
#include "rocksdb/cache.h"
#include "rocksdb/db.h"
#include "rocksdb/table.h"
#include "rocksdb/utilities/transaction_db.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::RocksDbAccess;
using Kind = RecordingMetricsSink::Kind;
using Call = RecordingMetricsSink::Call;

// Pins down the edges of a store's life: what an open creates, refuses or leaves alone, what flush
// and close report, and what a reopen finds again. A test sets options_ before it opens, because
// an open store works from its own copy. It then compares the calls recorded by sink_ with the
// expected lists below, or looks at the database underneath through RocksDbAccess. A refused open
// is judged by its status text, by the out pointer and by what is left on disk. Release of the
// database lock is proved by opening the same path again. The option, health record and clock
// arithmetic tests need no store.
const std::vector<std::string> kStoreFamilies = {
    "vellamor_user_kv",  "vellamor_object_store", "vellamor_dedup_index",
    "vellamor_refcount", "vellamor_object_meta",  "vellamor_lru_index",
};

// Compared with the whole status text after the "Invalid argument: " prefix, so any change of
// wording fails the test.
constexpr char kSemanticMessage[] =
    "Semantic dedup not enabled. Rebuild with VELLAMOR_ENABLE_SEMANTIC=ON";

// Compared for equality with CallsWithoutDurations(), so order and number of entries both count.
// The latency entry holds -1 because a measured time could not be fixed here.
const std::vector<Call> kFlushCalls = {
    {Kind::kCounter, "vellamor.flush.calls", 1},
    {Kind::kHistogram, "vellamor.flush.latency_us", -1},
    {Kind::kCounter, "vellamor.flush.ok_total", 1},
};

// A close reports a complete flush and then its own counter. Building on kFlushCalls keeps the two
// in step: a call added to flush is expected from close as well.
std::vector<Call> CloseCalls() {
  std::vector<Call> calls = kFlushCalls;
  calls.push_back({Kind::kCounter, "vellamor.close.ok_total", 1});
  return calls;
}

// Asks the library for the names on disk, without opening a database, so it works both while a
// store has the path open and after it has closed. A failure is recorded but does not stop the
// caller, which then compares whatever names were filled in.
std::vector<std::string> ListFamilies(const std::string& path) {
  std::vector<std::string> names;
  rocksdb::Status s =
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return names;
}

// Works on its own copy, so the caller's list keeps its order. Used where only the set of names
// matters.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The order matters: the default family comes first and the rest follow kStoreFamilies, and the
// handles of an open store are compared with this list index by index.
std::vector<std::string> AllFamilies() {
  std::vector<std::string> names = {rocksdb::kDefaultColumnFamilyName};
  names.insert(names.end(), kStoreFamilies.begin(), kStoreFamilies.end());
  return names;
}

// The literals are written out in full so that a changed default fails here. The two byte limits
// are 256 * 1024 * 1024 = 268435456 and 1024 * 1024 = 1048576.
TEST(OptionsTest, DefaultsAreTheDocumentedValues) {
  const Options options;
  EXPECT_EQ(options.block_cache_bytes, 268435456u);
  EXPECT_EQ(options.bloom_bits_per_key, 10);
  EXPECT_EQ(options.lock_timeout_ms, 2000);
  EXPECT_EQ(options.max_retries, 16);
  EXPECT_EQ(options.retry_base_delay_us, 1000u);
  EXPECT_EQ(options.retry_max_delay_us, 100000u);
  EXPECT_EQ(options.retry_jitter_factor, 0.5);
  EXPECT_TRUE(options.enable_gc);
  EXPECT_EQ(options.default_ttl_seconds, 0u);
  EXPECT_EQ(options.max_store_bytes, 0u);
  EXPECT_EQ(options.eviction_target_ratio, 0.8);
  EXPECT_TRUE(options.track_access_time);
  EXPECT_EQ(options.lru_update_interval_seconds, 3600u);
  EXPECT_EQ(options.metrics_sink, nullptr);
  EXPECT_EQ(options.tracer, nullptr);
  EXPECT_EQ(options.dedup_mode, DedupMode::EXACT);
  EXPECT_EQ(options.normalization_mode, NormalizationMode::NONE);
  EXPECT_EQ(options.normalization_max_bytes, 1048576u);
  EXPECT_EQ(options.clock, nullptr);
}

// Pins the numbers behind the names: an enumerator inserted or moved would still compile
// everywhere, but fails here.
TEST(OptionsTest, EnumerationValues) {
  EXPECT_EQ(static_cast<int32_t>(DedupMode::EXACT), 0);
  EXPECT_EQ(static_cast<int32_t>(DedupMode::SEMANTIC), 1);
  EXPECT_EQ(static_cast<int32_t>(NormalizationMode::NONE), 0);
  EXPECT_EQ(static_cast<int32_t>(NormalizationMode::WHITESPACE), 1);
  EXPECT_EQ(static_cast<int32_t>(NormalizationMode::ASCII), 2);
  EXPECT_EQ(static_cast<int32_t>(NormalizationMode::UNICODE), 3);
}

TEST(HealthStatsTest, ValueInitializedRecordIsZero) {
  // The empty braces value-initialize the record. A plain local declaration would leave members
  // without an initializer of their own indeterminate.
  const HealthStats stats{};
  EXPECT_EQ(stats.total_keys, 0u);
  EXPECT_EQ(stats.total_objects, 0u);
  EXPECT_EQ(stats.total_bytes, 0u);
  EXPECT_EQ(stats.expired_objects, 0u);
  EXPECT_EQ(stats.orphaned_objects, 0u);
  EXPECT_EQ(stats.oldest_object_age_s, 0u);
  EXPECT_EQ(stats.newest_access_age_s, 0u);
  EXPECT_EQ(stats.dedup_ratio, 0.0);
}

// Adds no SetUp that opens a store, so a test can change options_ first and then call Open() or
// OpenAt().
class LifecycleTest : public StoreTest {
 protected:
  // Opens a store at `path` with the fixture's options; fails the test when
  // the open fails.
  std::unique_ptr<Store> OpenAt(const std::string& path) {
    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(path, &store, options_);
    // ASSERT macros return void and cannot be used in a function that returns a value, so the test
    // goes on after a failed open. Callers check the result against nullptr before they use it.
    EXPECT_TRUE(s.ok()) << s.ToString();
    return store;
  }
};

TEST_F(LifecycleTest, FreshDirectoryGetsTheDefaultAndSixStoreFamilies) {
  const std::string path = dir_.Child("fresh");
  // The path must not exist yet, or the families found below could come from something other than
  // this open.
  ASSERT_FALSE(std::filesystem::exists(path));
  std::unique_ptr<Store> store = OpenAt(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Sorted(ListFamilies(path)), Sorted(AllFamilies()));

  // The handles follow the descriptor order, and each role member names its
  // own family.
  const auto& handles = RocksDbAccess::state(*store).handles;
  // Fatal on a mismatch, because the loop indexes AllFamilies() by handle position: one default
  // family plus six store families.
  ASSERT_EQ(handles.size(), 7u);
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(handles[i]->GetName(), AllFamilies()[i]);
  }
  // The position check above does not show which handle each role uses. Two roles with swapped
  // handles would pass it and fail here.
  const internal::StoreFamilies f = RocksDbAccess::families(*store);
  const std::pair<Family, std::string_view> roles[] = {
      {Family::kUserKv, "vellamor_user_kv"},
      {Family::kObjectStore, "vellamor_object_store"},
      {Family::kDedupIndex, "vellamor_dedup_index"},
      {Family::kRefcount, "vellamor_refcount"},
      {Family::kObjectMeta, "vellamor_object_meta"},
      {Family::kLruIndex, "vellamor_lru_index"},
  };
  for (const auto& [family, name] : roles) {
    ASSERT_NE(f[family], nullptr) << name;
    EXPECT_EQ(f[family]->GetName(), name);
  }
}

TEST_F(LifecycleTest, ReopenFindsTheFamiliesAndTheirData) {
  Open();
  RawPut(store(), Family::kRefcount, "id", "count");
  RawPut(store(), Family::kLruIndex, "lru", "");
  // Closed before listing, so the names are also checked for a database that no store has open.
  store_->Close();
  EXPECT_EQ(Sorted(ListFamilies(path())), Sorted(AllFamilies()));

  Reopen();
  EXPECT_EQ(Sorted(ListFamilies(path())), Sorted(AllFamilies()));
  EXPECT_EQ(RawGet(store(), Family::kRefcount, "id"), "count");
  // A key stored with an empty value must read back as "", while a missing key gives nullopt. The
  // last check also shows that "id" stayed in the family it was written to.
  EXPECT_EQ(RawGet(store(), Family::kLruIndex, "lru"), "");
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "id"), std::nullopt);
}

TEST_F(LifecycleTest, EveryFamilyUsesTheOneBlockCacheAndABloomFilter) {
  // Differs from the default size, so a cache built without looking at the option would be
  // noticed.
  options_.block_cache_bytes = 12345678;
  Open();
  rocksdb::TransactionDB* db = RocksDbAccess::db(store());
  ASSERT_NE(db->GetDBOptions().statistics, nullptr);
  std::shared_ptr<rocksdb::Cache> first_cache;
  for (rocksdb::ColumnFamilyHandle* handle :
       RocksDbAccess::state(store()).handles) {
    SCOPED_TRACE(handle->GetName());
    const rocksdb::ColumnFamilyOptions cf_options = db->GetOptions(handle);
    ASSERT_NE(cf_options.table_factory, nullptr);
    const auto* table =
        cf_options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->block_cache, nullptr);
    EXPECT_EQ(table->block_cache->GetCapacity(), 12345678u);
    // The first family's cache becomes the reference and the others must be the same object. Equal
    // capacities alone would not show this: seven separate caches of 12345678 bytes each would
    // pass that check and use seven times the memory.
    if (first_cache == nullptr) first_cache = table->block_cache;
    EXPECT_EQ(table->block_cache, first_cache);
    EXPECT_NE(table->filter_policy, nullptr);
  }
}

// Numbers out of their useful range are taken as they are. (A mode that the
// enumerations do not declare is refused: see store_settings_test; it used
// to be read as exact deduplication.)
TEST_F(LifecycleTest, OptionsAreNotValidatedBeyondTheModes) {
  options_.bloom_bits_per_key = 0;
  options_.lock_timeout_ms = -1;
  options_.max_retries = -5;
  options_.retry_jitter_factor = 7.5;
  options_.eviction_target_ratio = -1;
  Open();
  // Shows that a store opened with these numbers can also be used, not only opened.
  EXPECT_TRUE(store().Flush().ok());
}

TEST_F(LifecycleTest, SemanticModeIsRefusedAndCreatesNothing) {
  options_.dedup_mode = DedupMode::SEMANTIC;
  const std::string path = dir_.Child("semantic");
  std::unique_ptr<Store> store;
  rocksdb::Status s = Store::Open(path, &store, options_);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_EQ(s.ToString(), std::string("Invalid argument: ") + kSemanticMessage);
  EXPECT_EQ(store, nullptr);
  // The refusal has to come before the database is touched: no directory is left behind and, as
  // checked next, no metric is emitted.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(LifecycleTest, NullOutIsRefusedFirstAndCreatesNothing) {
  const std::string path = dir_.Child("null_out");
  // With SEMANTIC both arguments are bad, and the message must still be the one about out. That
  // fixes the order of the two checks.
  for (DedupMode mode : {DedupMode::EXACT, DedupMode::SEMANTIC}) {
    options_.dedup_mode = mode;
    rocksdb::Status s = Store::Open(path, nullptr, options_);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_EQ(s.ToString(), "Invalid argument: out is null");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A path is handed to the file system as a C string, which would end at the
// first NUL: such a path is refused before anything exists, neither the named
// directory nor the one the cut path names.
TEST_F(LifecycleTest, PathWithANulByteIsRefusedAndCreatesNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::string cut_at_nul;
  };
  const std::string base = dir_.Child("a");
  // The explicit lengths are needed: built from the literal alone, each string would end at its
  // leading NUL and add nothing to base. The pieces are 2, 1 and 4 bytes long. A path cut at the
  // NUL would be base in all three cases, so base is what must not exist afterwards.
  const std::vector<Case> cases = {
      {"inside", base + std::string("\0b", 2), base},
      {"at the end", base + std::string("\0", 1), base},
      {"a directory level", base + std::string("\0/db", 4), base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(c.path, &store, options_);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_EQ(s.ToString(), "Invalid argument: path contains a NUL byte");
    EXPECT_EQ(store, nullptr);
    EXPECT_FALSE(std::filesystem::exists(c.cut_at_nul));
  }
  EXPECT_TRUE(sink_->calls().empty());
}

// The database makes the store's own directory but not its parents: a
// missing parent is named in the status, and nothing is created on the way.
TEST_F(LifecycleTest, MissingParentDirectoryIsNamedAndCreatesNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::string parent;
  };
  const std::string missing = dir_.Child("missing");
  // The parent is worked out after extra slashes are dropped: "missing/db//" and "missing//db"
  // both give "missing". With two missing levels the direct parent, "missing/deeper", is named and
  // not the topmost one.
  const std::vector<Case> cases = {
      {"one level", missing + "/db", missing},
      {"trailing slashes", missing + "/db//", missing},
      {"doubled slash", missing + "//db", missing},
      {"two levels", missing + "/deeper/db", missing + "/deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Store> store;
    rocksdb::Status s = Store::Open(c.path, &store, options_);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    // The path appears as the caller wrote it, extra slashes included; only the parent is tidied.
    EXPECT_EQ(s.ToString(), "IO error: cannot create the store at " + c.path +
                                ": the parent directory " + c.parent +
                                " does not exist");
    EXPECT_EQ(store, nullptr);
    // Checks the topmost missing directory, which covers the deeper level too.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  EXPECT_TRUE(sink_->calls().empty());
}

// Opens `failing_path` into an `out` that already holds an open store, and
// checks that the library's failure comes back while that store survives.
class FailedOpenTest : public LifecycleTest {
 protected:
  // Hands the status back through a pointer because the ASSERT below needs a void function. That
  // ASSERT leaves only this helper, in which case *status is still the caller's initial OK and the
  // caller's own checks fail as well.
  void ExpectFailedOpenKeepsOut(const std::string& failing_path,
                                rocksdb::Status* status) {
    std::unique_ptr<Store> out = OpenAt(dir_.Child("held"));
    ASSERT_NE(out, nullptr);
    Store* const held = out.get();
    sink_->Clear();

    *status = Store::Open(failing_path, &out, options_);
    // The order of these checks matters: the sink must be found empty before the Flush at the end,
    // which records calls of its own. That Flush shows that the held store still works, beyond its
    // pointer being unchanged.
    EXPECT_FALSE(status->ok());
    EXPECT_EQ(out.get(), held) << "a failed open must leave *out alone";
    EXPECT_TRUE(sink_->calls().empty()) << "the held store was closed";
    EXPECT_TRUE(out->Flush().ok());
  }
};

TEST_F(FailedOpenTest, PathThatIsARegularFile) {
  const std::string file = dir_.Child("plain_file");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // anything tries to open the path.
  std::ofstream(file) << "not a database";

  // What the library itself says about this path.
  rocksdb::Options plain;
  // Lets the library try to create a database here, as Store::Open does for a new path, so that
  // both meet the same obstacle.
  plain.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status expected = rocksdb::DB::Open(plain, file, &raw);
  ASSERT_FALSE(expected.ok());
  ASSERT_EQ(raw, nullptr);

  rocksdb::Status s;
  ExpectFailedOpenKeepsOut(file, &s);
  // Code, subcode and text are compared one by one, so the library's failure must come through
  // without being reworded or reclassified.
  EXPECT_EQ(s.code(), expected.code());
  EXPECT_EQ(s.subcode(), expected.subcode());
  EXPECT_EQ(s.ToString(), expected.ToString());
}

TEST_F(FailedOpenTest, SecondOpenOfALockedDatabase) {
  Open();
  rocksdb::Status s;
  ExpectFailedOpenKeepsOut(path(), &s);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // Plain words first, then the database's own text.
  const std::string expected_start =
      "IO error: the store at " + path() + " is already open in this process: ";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(s.ToString().rfind(expected_start, 0), 0u) << s.ToString();
  // This wording belongs to the library, so a library upgrade that rephrases it would fail here.
  EXPECT_NE(s.ToString().find("lock hold by current process"),
            std::string::npos)
      << s.ToString();
  // The first store is unaffected.
  RawPut(store(), Family::kUserKv, "k", "v");
  EXPECT_EQ(RawGet(store(), Family::kUserKv, "k"), "v");
}

TEST_F(FailedOpenTest, DatabaseWithAFamilyTheStoreDoesNotOpen) {
  const std::string path = dir_.Child("extra_family");
  {
    rocksdb::Options plain;
    plain.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(plain, path, &raw).ok());
    // Owns the raw pointer so that the database closes at the end of this block. Left open, its
    // lock would make the open below fail for the wrong reason.
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::ColumnFamilyHandle* extra = nullptr;
    ASSERT_TRUE(
        db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), "extra", &extra)
            .ok());
    // The handle has to be given back before its database is destroyed.
    ASSERT_TRUE(db->DestroyColumnFamilyHandle(extra).ok());
  }
  rocksdb::Status s;
  ExpectFailedOpenKeepsOut(path, &s);
  // The library refuses a read-write open that does not name every family in the database, and
  // "extra" is not among those the store names.
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
}

// The counterpart of the helper above, which covers only an out that already holds a store.
TEST_F(FailedOpenTest, FailedOpenIntoAnEmptyOutLeavesItEmpty) {
  Open();
  std::unique_ptr<Store> out;
  EXPECT_FALSE(Store::Open(path(), &out, options_).ok());
  EXPECT_EQ(out, nullptr);
}

TEST_F(LifecycleTest, SuccessfulOpenReplacesAndClosesTheStoreOutHeld) {
  std::unique_ptr<Store> out = OpenAt(dir_.Child("first"));
  ASSERT_NE(out, nullptr);
  Store* const first = out.get();
  sink_->Clear();

  ASSERT_TRUE(Store::Open(dir_.Child("second"), &out, options_).ok());
  EXPECT_NE(out.get(), first);
  // Exactly one close sequence may appear: the replaced store was closed once, and opening the
  // second added no calls of its own.
  EXPECT_EQ(sink_->CallsWithoutDurations(), CloseCalls());
  // The first store's lock is gone with it: its database opens again.
  EXPECT_NE(OpenAt(dir_.Child("first")), nullptr);
}

TEST_F(LifecycleTest, OpenEmitsNothingAndStartsEmpty) {
  Open();
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(tracer_->size(), 0u);
  EXPECT_EQ(store().GetTotalStoreBytes(), 0u);
}

// The total used to start at 0 after every reopen, so that EvictLRU did
// nothing until the reopened store had written more than its target. It now
// starts at the recorded size of every stored object, orphans included.
TEST_F(LifecycleTest, RunningTotalStartsFromTheStoredObjectsOnReopen) {
  // Without collection a deleted key leaves its object behind, and the total goes on counting it.
  // "hello" is stored once for two keys, 5 bytes, and the orphan "123456" adds 6, which makes 11.
  // Adding "abc" after the reopen gives 14.
  options_.enable_gc = false;
  Open();
  ASSERT_TRUE(store().Put("k", "hello").ok());
  ASSERT_TRUE(store().Put("same", "hello").ok());
  ASSERT_TRUE(store().Put("orphan", "123456").ok());
  ASSERT_TRUE(store().Delete("orphan").ok());
  EXPECT_EQ(store().GetTotalStoreBytes(), 11u);
  Reopen();
  EXPECT_EQ(store().GetTotalStoreBytes(), 11u);
  ASSERT_TRUE(store().Put("other", "abc").ok());
  EXPECT_EQ(store().GetTotalStoreBytes(), 14u);
  // A record that is not in the framed form counts with size 0.
  RawPut(store(), Family::kObjectMeta, "unframed-object.", "unframed");
  Reopen();
  EXPECT_EQ(store().GetTotalStoreBytes(), 14u);
  // Removed so that the invariant check sees only records that the store itself wrote.
  RawDelete(store(), Family::kObjectMeta, "unframed-object.");
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(LifecycleTest, FlushReportsCallsLatencyAndOk) {
  Open();
  ASSERT_TRUE(store().Flush().ok());
  EXPECT_EQ(sink_->CallsWithoutDurations(), kFlushCalls);
  EXPECT_EQ(tracer_->size(), 0u) << "flush opens no span";
}

TEST_F(LifecycleTest, FlushSyncsTheLogWithoutFlushingMemtables) {
  Open();
  // Something has to be in a memtable, or the absence of table files below would prove nothing.
  RawPut(store(), Family::kUserKv, "k", "v");
  ASSERT_TRUE(store().Flush().ok());
  std::vector<rocksdb::LiveFileMetaData> files;
  // Lists the table files on disk. An empty list means the record is still in its memtable, so
  // Flush did not write it out as a table.
  RocksDbAccess::db(store())->GetLiveFilesMetaData(&files);
  EXPECT_TRUE(files.empty()) << "Flush wrote " << files.size() << " tables";
}

TEST_F(LifecycleTest, CloseTwiceIsHarmlessAndReportsOnce) {
  Open();
  store().Close();
  store().Close();
  // One sequence for two calls: the second Close finds nothing open and neither flushes nor counts
  // again.
  EXPECT_EQ(sink_->CallsWithoutDurations(), CloseCalls());

  // The Store object outlives its database, so its internals can still be read. The database, the
  // handle list and every role must be empty, with no stale pointer left to a destroyed handle.
  EXPECT_EQ(RocksDbAccess::db(store()), nullptr);
  EXPECT_TRUE(RocksDbAccess::state(store()).handles.empty());
  const internal::StoreFamilies f = RocksDbAccess::families(store());
  for (const Family family : internal::kAllFamilies) {
    EXPECT_EQ(f[family], nullptr);
  }
  // The database is released: it can be opened again.
  EXPECT_NE(OpenAt(path()), nullptr);
}

TEST_F(LifecycleTest, FlushAfterCloseIsRefusedSilently) {
  Open();
  store().Close();
  // Drops the reports of Close, so that an empty sink below speaks for the refused Flush alone:
  // even the call counter stays untouched.
  ClearRecordings();
  rocksdb::Status s = store().Flush();
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_EQ(s.ToString(), "Invalid argument: db is closed");
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(LifecycleTest, DestroyingAnOpenStoreClosesIt) {
  Open();
  store_.reset();
  // The destructor reports the same sequence as an explicit Close. The sink is read after the
  // store is gone, which works because the fixture holds it too.
  EXPECT_EQ(sink_->CallsWithoutDurations(), CloseCalls());
  EXPECT_EQ(tracer_->size(), 0u);
  EXPECT_NE(OpenAt(path()), nullptr) << "the database is still locked";
}

TEST_F(LifecycleTest, DestroyingAClosedStoreReportsNothingMore) {
  Open();
  store().Close();
  // Leaves only what the destructor reports, which after an explicit Close must be nothing.
  sink_->Clear();
  store_.reset();
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(LifecycleTest, ConstructedStoreIsClosed) {
  {
    // Constructed but never opened, it behaves like a closed store. The block ends before the sink
    // is checked, so the destructor is covered along with Flush and Close.
    Store store(options_);
    EXPECT_EQ(RocksDbAccess::db(store), nullptr);
    EXPECT_EQ(store.Flush().ToString(), "Invalid argument: db is closed");
    store.Close();
    EXPECT_EQ(store.GetTotalStoreBytes(), 0u);
  }
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(LifecycleTest, StoreKeepsItsOwnCopyOfTheOptions) {
  Open();
  const uint64_t opened_clock_time = clock_.now();
  FakeClock other_clock(5);
  auto other_sink = std::make_shared<RecordingMetricsSink>();
  options_.clock = &other_clock;
  options_.metrics_sink = other_sink;
  // This mode would be refused by an open, so the successful Flush below shows that later changes
  // to the caller's options do not reach the running store.
  options_.dedup_mode = DedupMode::SEMANTIC;

  EXPECT_EQ(store().GetWallClockMicros(), opened_clock_time);
  ASSERT_TRUE(store().Flush().ok());
  EXPECT_EQ(sink_->CallsWithoutDurations(), kFlushCalls);
  EXPECT_TRUE(other_sink->calls().empty());
  // Stronger than comparing times: the replacement clock was not asked even once, by the time
  // query or by the flush.
  EXPECT_EQ(other_clock.calls(), 0u);
}

TEST_F(LifecycleTest, WallClockComesFromTheConfiguredClock) {
  Open();
  clock_.SetMicros(123456789);
  EXPECT_EQ(store().GetWallClockMicros(), 123456789u);
  clock_.AdvanceMicros(1);
  EXPECT_EQ(store().GetWallClockMicros(), 123456790u);
  // A clock is free to go backwards; the store reports what it says.
  clock_.SetMicros(7);
  EXPECT_EQ(store().GetWallClockMicros(), 7u);
}

TEST_F(LifecycleTest, WallClockWithoutAClockIsTheSystemClock) {
  options_.clock = nullptr;
  Open();
  const auto system_micros = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // Taking the system time on both sides brackets the store's answer, so no tolerance is needed.
  // This relies on the system clock not being set back during the test.
  const uint64_t before = system_micros();
  const uint64_t now = store().GetWallClockMicros();
  const uint64_t after = system_micros();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The arguments are the current time and the stored time. A clock may go backwards, and a plain
// unsigned 3 - 10 would wrap to an enormous age, so a stored time in the future gives 0 instead.
// The extremes show that neither end of the range wraps.
TEST(ClockUtilTest, AgeOfAStoredTimeIsNeverNegative) {
  EXPECT_EQ(internal::AgeMicros(10, 3), 7u);
  EXPECT_EQ(internal::AgeMicros(10, 10), 0u);
  EXPECT_EQ(internal::AgeMicros(3, 10), 0u);
  EXPECT_EQ(internal::AgeMicros(UINT64_MAX, 0), UINT64_MAX);
  EXPECT_EQ(internal::AgeMicros(0, UINT64_MAX), 0u);
}

TEST(ClockUtilTest, SecondsToMicrosSaturates) {
  EXPECT_EQ(internal::SecondsToMicros(0), 0u);
  EXPECT_EQ(internal::SecondsToMicros(3600), 3600000000u);
  // The last whole second that fits: 18446744073709 seconds are 18446744073709000000 microseconds,
  // only 551615 below the maximum. One second more would wrap to a small number, so the result
  // stays at UINT64_MAX from there on.
  const uint64_t largest = UINT64_MAX / 1000000;
  EXPECT_EQ(internal::SecondsToMicros(largest), largest * 1000000);
  EXPECT_EQ(internal::SecondsToMicros(largest + 1), UINT64_MAX);
  EXPECT_EQ(internal::SecondsToMicros(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
