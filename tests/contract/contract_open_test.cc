// Copyright 2026 The Vellamor Authors.
//
// Opens: a read-only store beside its writer, what it refuses, a read-only
// open of a store that does not exist, and the settings a store records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "contract/contract_testing.h"

namespace vellamor {
namespace testing {
namespace {

// Opens one location repeatedly with different Options and checks what each open may do, what it
// leaves behind and which settings win. The fixture's options_ describe the read-write store made
// by Open; readers and refused opens work on changed copies, so those changes stay out of later
// opens. Refusals are mostly compared as whole messages, and a repeated or later open then shows
// whether a refused one left a store behind. Where a test replaces options_, it must do so before
// Open or Reopen.
constexpr const char* kReadOnly =
    "Not implemented: the store is open read-only (Options.read_only): "
    "writes, repairs and maintenance need a read-write open";

class ContractOpenTest : public ContractTest {
 protected:
  std::unique_ptr<Store> OpenReader() {
    // The copy keeps options_ read-write for the fixture's own store, which stays open beside the
    // reader. A failed open is recorded here but still returns null, so callers assert on the
    // pointer before using it.
    Options options = options_;
    options.read_only = true;
    options.refresh_interval_ms = 0;
    std::unique_ptr<Store> reader;
    const Status s = OpenAt(location(), options, &reader);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return reader;
  }

  StoreSettings Settings(const Store& s) {
    StoreSettings settings;
    const Status st = s.GetSettings(&settings);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return settings;
  }
};

TEST_P(ContractOpenTest, AReaderSeesTheWritersWrites) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("a", "1"));
  CONTRACT_ASSERT_OK(store().Put("b", "shared"));
  const std::unique_ptr<Store> reader = OpenReader();
  ASSERT_NE(reader, nullptr);
  std::string value;
  CONTRACT_ASSERT_OK(reader->Get("a", &value));
  EXPECT_EQ(value, "1");

  CONTRACT_ASSERT_OK(store().PutMany({{"c", "shared"}, {"a", "2"}}));
  // "b" goes while "c" holds the same content, so the shared value must survive the delete.
  CONTRACT_ASSERT_OK(store().Delete("b"));
  CONTRACT_ASSERT_OK(store().Flush());
  // The order matters: the writer flushes first, then the reader refreshes, and only after that
  // does the test expect the reader to show the changes.
  CONTRACT_ASSERT_OK(reader->Refresh());
  CONTRACT_ASSERT_OK(reader->Get("a", &value));
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(reader->Get("b", &value).IsNotFound());
  CONTRACT_ASSERT_OK(reader->Get("c", &value));
  EXPECT_EQ(value, "shared");
  std::vector<std::string> keys;
  CONTRACT_ASSERT_OK(reader->ListKeys(&keys, 0, ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  uint64_t n = 0;
  CONTRACT_ASSERT_OK(reader->CountKeys(&n));
  EXPECT_EQ(n, 2u);
  CONTRACT_ASSERT_OK(reader->CountUniqueValuesApprox(&n));
  EXPECT_EQ(n, 2u);
  // "2" and "shared" make 1 + 6 = 7 bytes. The overwritten "1" is no longer counted, and "shared"
  // is counted once.
  EXPECT_EQ(reader->GetTotalStoreBytes(), 7u);
  CheckReport report;
  CONTRACT_ASSERT_OK(reader->Check(CheckOptions(), &report));
  EXPECT_EQ(report.ProblemsFound(), 0u);
  // Flush succeeds on a reader, so it is not one of the calls that a read-only open refuses.
  CONTRACT_ASSERT_OK(reader->Flush());
}

TEST_P(ContractOpenTest, AReaderRefusesEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("k", "v"));
  const std::unique_ptr<Store> reader = OpenReader();
  ASSERT_NE(reader, nullptr);
  uint64_t removed = 0;
  CheckReport report;
  CheckOptions repair;
  // The repair flag is what makes Check a refused call; the same call with default options
  // succeeds on a reader.
  repair.repair = true;
  WriteBatch batch;
  batch.Put("x", "y");
  // The calls are held as functions so that one loop can compare each with the same full message.
  // A new operation that changes the store needs an entry here to be covered.
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"Put", [&] { return reader->Put("k", "w"); }},
      {"PutMany",
       [&] {
         return reader->PutMany({{"x", "y"}});
       }},
      {"Delete", [&] { return reader->Delete("k"); }},
      {"DeleteMany", [&] { return reader->DeleteMany({"k"}, &removed); }},
      {"Write", [&] { return reader->Write(batch); }},
      {"Sweep", [&] { return reader->Sweep(&removed); }},
      {"Prune", [&] { return reader->Prune(1, 0, &removed); }},
      {"EvictLRU", [&] { return reader->EvictLRU(0, &removed); }},
      {"repairing Check", [&] { return reader->Check(repair, &report); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call().ToString(), kReadOnly) << name;
  }
  // Read back through the writer: "k" still has its first value, and a count of 1 shows that no
  // refused call added "x".
  EXPECT_EQ(Read("k"), "v");
  EXPECT_EQ(Keys(), 1u);
}

// A read-only open creates nothing: the store it names stays missing.
TEST_P(ContractOpenTest, AReadOnlyOpenOfAMissingStoreFailsAndCreatesNothing) {
  const std::string missing =
      postgresql() ? NewLocation() : NewLocation() + "/store";
  Options options = options_;
  // Apart from this flag the options equal those that create the store at the end of the test, so
  // it is read_only that stops the creation.
  options.read_only = true;
  // The second attempt is the check on the first: had that one created a store, this one would
  // open it and succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Store> reader;
    const Status s = OpenAt(missing, options, &reader);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(reader, nullptr);
  }
  // A read-write open then makes an empty store.
  std::unique_ptr<Store> writer;
  CONTRACT_ASSERT_OK(OpenAt(missing, options_, &writer));
  uint64_t n = 99;
  CONTRACT_ASSERT_OK(writer->CountKeys(&n));
  EXPECT_EQ(n, 0u);
}

// Without create_if_missing a store in PostgreSQL must exist already, and
// the refused open creates nothing; an embedded store's directory is always
// made.
TEST_P(ContractOpenTest, CreateIfMissingRefusesAMissingStoreInADatabase) {
  const std::string name = FreshPgStoreName();
  const std::string location =
      postgresql() ? PgStoreUri(name) : NewLocation() + "/store";
  Options options = options_;
  options.create_if_missing = false;
  std::unique_ptr<Store> s;
  // For an embedded store the flag does not block the open, so there is no refusal to test and the
  // case ends once a put works.
  if (!postgresql()) {
    CONTRACT_ASSERT_OK(OpenAt(location, options, &s));
    CONTRACT_ASSERT_OK(s->Put("k", "v"));
    return;
  }
  const std::string missing = "Invalid argument: store '" + name +
                              "' does not exist in the database (open it "
                              "with create_if_missing to create it)";
  EXPECT_EQ(OpenAt(location, options, &s).ToString(), missing);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(OpenAt(location, options, &s).ToString(), missing)
      << "the refused open created the store";
  // A read-only open of the missing store gives the same message, so callers see one error for
  // both kinds of open.
  options.read_only = true;
  EXPECT_EQ(OpenAt(location, options, &s).ToString(), missing);
  // Once made, it opens without the flag too.
  CONTRACT_ASSERT_OK(OpenAt(location, options_, &s));
  CONTRACT_ASSERT_OK(s->Put("k", "v"));
  // The first handle is released before the location is opened again. The flag create_if_missing
  // is still false in options, so the next open succeeds only because the store now exists.
  s.reset();
  options.read_only = false;
  CONTRACT_ASSERT_OK(OpenAt(location, options, &s));
  std::string value;
  CONTRACT_ASSERT_OK(s->Get("k", &value));
  EXPECT_EQ(value, "v");
}

TEST_P(ContractOpenTest, OpenRefusesBadOptionsBeforeCreatingAnything) {
  // All the refused opens share this location, so the read-only open at the end tests them
  // together: it would succeed if any of them had made a store.
  const std::string location =
      postgresql() ? NewLocation() : NewLocation() + "/store";
  struct Case {
    const char* name;
    std::function<void(Options*)> change;
    const char* message;
  };
  const Case cases[] = {
      {"semantic dedup",
       [](Options* o) { o->dedup_mode = DedupMode::SEMANTIC; },
       "Invalid argument: Semantic dedup not enabled. Rebuild with "
       "VELLAMOR_ENABLE_SEMANTIC=ON"},
      {"unknown normalization",
       [](Options* o) {
         // The cast forms a value outside the known modes, as a caller converting a raw number
         // could. The open must name it in an error and not fall back to some mode.
         o->normalization_mode = static_cast<NormalizationMode>(99);
       },
       "Invalid argument: normalization_mode 99 is not a known "
       "NormalizationMode"},
  };
  for (const Case& c : cases) {
    Options options = options_;
    c.change(&options);
    std::unique_ptr<Store> refused;
    EXPECT_EQ(OpenAt(location, options, &refused).ToString(), c.message)
        << c.name;
    EXPECT_EQ(refused, nullptr);
  }
  // This calls Store::Open directly to pass a null result pointer, which must come back as a
  // status and not be written through.
  EXPECT_EQ(Store::Open(location, nullptr, options_).ToString(),
            "Invalid argument: out is null");
  Options options = options_;
  options.read_only = true;
  std::unique_ptr<Store> reader;
  EXPECT_FALSE(OpenAt(location, options, &reader).ok())
      << "the refused opens created the store";
}

TEST_P(ContractOpenTest, TheFirstOpenRecordsItsSettings) {
  // These must be set before Open, because the first open is what records them. Settings left
  // alone, such as access tracking and the dedup mode, are recorded with their defaults, as
  // checked below.
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.normalization_max_bytes = 4096;
  options_.default_ttl_seconds = 60;
  options_.enable_gc = false;
  options_.lru_update_interval_seconds = 5;
  ASSERT_NO_FATAL_FAILURE(Open());
  const StoreSettings s = Settings(store());
  EXPECT_TRUE(s.recorded);
  EXPECT_EQ(s.record_version, 1u);
  EXPECT_EQ(s.normalization_mode, NormalizationMode::WHITESPACE);
  EXPECT_EQ(s.dedup_mode, DedupMode::EXACT);
  EXPECT_EQ(s.normalization_max_bytes, 4096u);
  EXPECT_EQ(s.default_ttl_seconds, 60u);
  EXPECT_FALSE(s.enable_gc);
  EXPECT_TRUE(s.track_access_time);
  EXPECT_EQ(s.lru_update_interval_seconds, 5u);
}

// An open that asks for the recorded settings works by them, whatever its
// own options say; one that does not records its own policies.
TEST_P(ContractOpenTest, RecordedSettingsGovernAnOpenThatAsksForThem) {
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.default_ttl_seconds = 60;
  options_.enable_gc = false;
  ASSERT_NO_FATAL_FAILURE(Open());
  CONTRACT_ASSERT_OK(store().Put("k", "some  text"));

  // Starting from default options means that a match with the first open can only come from the
  // store's record. The clock has to be set again, since the new Options drops it and the test
  // still moves time by hand.
  options_ = Options();
  options_.clock = &clock_;
  options_.use_recorded_settings = true;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  StoreSettings s = Settings(store());
  EXPECT_EQ(s.normalization_mode, NormalizationMode::WHITESPACE);
  EXPECT_EQ(s.default_ttl_seconds, 60u);
  EXPECT_FALSE(s.enable_gc);
  // One space here and two in "k" normalize to the same content, so no second object is stored.
  // The text kept is the one put first, which is why "k2" reads back with two spaces.
  CONTRACT_ASSERT_OK(store().Put("k2", "some text"));
  EXPECT_EQ(UniqueValues(), 1u) << "normalized as recorded";
  EXPECT_EQ(Read("k2"), "some  text");
  clock_.AdvanceSeconds(61);
  EXPECT_EQ(Read("k"), "NotFound: Object expired");
  CONTRACT_ASSERT_OK(store().Delete("k"));
  // The two keys share one object, so it is orphaned only when the second one goes, and the count
  // is 1.
  CONTRACT_ASSERT_OK(store().Delete("k2"));
  HealthStats health;
  CONTRACT_ASSERT_OK(store().GetHealth(&health));
  EXPECT_EQ(health.orphaned_objects, 1u) << "no collection, as recorded";

  // Without the flag: its own policies are recorded, but another
  // normalization mode is refused while objects are stored.
  options_ = Options();
  options_.clock = &clock_;
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.default_ttl_seconds = 7;
  ASSERT_NO_FATAL_FAILURE(Reopen());
  s = Settings(store());
  EXPECT_EQ(s.default_ttl_seconds, 7u);
  EXPECT_TRUE(s.enable_gc);
  // This gives the store a live value under WHITESPACE, so the attempt below to change the mode
  // has stored content to conflict with.
  CONTRACT_ASSERT_OK(store().Put("k3", "kept"));
  store().Close();
  // Only the mode differs from the options that opened the store a moment ago, so the refusal can
  // have no other cause. The store is closed first so that this open does not meet a second
  // writer.
  Options other = options_;
  other.normalization_mode = NormalizationMode::ASCII;
  std::unique_ptr<Store> refused;
  EXPECT_EQ(OpenAt(location(), other, &refused).ToString(),
            "Invalid argument: the store records normalization mode "
            "WHITESPACE and cannot be opened with ASCII: values stored under "
            "one mode would never be found as duplicates under another (open "
            "it with its own mode, or with use_recorded_settings)");
  EXPECT_EQ(refused, nullptr);
}

VELLAMOR_CONTRACT_SUITE(ContractOpenTest);

}  // namespace
}  // namespace testing
}  // namespace vellamor
