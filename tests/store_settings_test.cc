// Copyright 2026 The Vellamor Authors.
//
// A store records the settings it was written with: the record's bytes, what
// the open records and refuses, and what an open that asks for the recorded
// settings gets.

#include "vellamor/store_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/settings_record.h"
#include "rocksdb_access.h"
#include "testing/test_store.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace testing {
namespace {

using internal::RocksDbAccess;

// Follows a store's settings from the options of an open to the record on disk and back, first as
// bytes through EncodeSettings() and DecodeSettings(), then through stores opened again under
// other options. kSampleRecord, SampleSettings() and UseSampleOptions() state the same settings as
// hex, as a struct and as options, so a change to one needs the same change in the other two. The
// fixture reads and replaces the raw record directly in the database, which lets a test stage a
// missing, damaged or later record and then reopen the store to see what the open makes of it. It
// does not open the store by itself, because the first open already writes the record and the
// options must be set before that.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and the shift
    // would give a negative index into kDigits.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes whole pairs and drops an odd last digit. Writing i + 1 < size() instead of i < size() -
  // 1 matters for an empty string, where the subtraction would wrap round to a huge number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// WHITESPACE, EXACT, limit 4096, TTL 60 s, no GC, access tracking on, every
// 5 s.
constexpr char kSampleRecord[] =
    "01000000"           // version 1
    "01000000"           // normalization mode WHITESPACE
    "00000000"           // dedup mode EXACT
    "0010000000000000"   // normalization limit 4096
    "3c00000000000000"   // time to live 60
    "00"                 // enable_gc false
    "01"                 // track_access_time true
    "0500000000000000";  // lru_update_interval_seconds 5

// Leaves recorded and record_version at their defaults. SameSettings() passes over both: the tests
// expect this struct to equal what is read from a version 1 record and from a version 2 record.
StoreSettings SampleSettings() {
  StoreSettings s;
  s.normalization_mode = NormalizationMode::WHITESPACE;
  s.dedup_mode = DedupMode::EXACT;
  s.normalization_max_bytes = 4096;
  s.default_ttl_seconds = 60;
  s.enable_gc = false;
  s.track_access_time = true;
  s.lru_update_interval_seconds = 5;
  return s;
}

TEST(SettingsRecordTest, EncodesEveryFieldLittleEndian) {
  const std::string bytes = internal::EncodeSettings(SampleSettings());
  // Three 4-byte numbers, three 8-byte numbers and two 1-byte flags, without padding: 12 + 24 + 2
  // = 38.
  EXPECT_EQ(bytes.size(), 38u);
  EXPECT_EQ(Hex(bytes), kSampleRecord);

  StoreSettings read;
  ASSERT_TRUE(internal::DecodeSettings(bytes, &read));
  EXPECT_TRUE(read.recorded);
  EXPECT_EQ(read.record_version, 1u);
  EXPECT_TRUE(internal::SameSettings(read, SampleSettings()));
}

TEST(SettingsRecordTest, DecodeRefusesWhatNoFieldTakes) {
  const std::string good = Unhex(kSampleRecord);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Apart from the two short ones, each row spoils one field at its offset: the version at 0, the
  // normalization mode at 4, the dedup mode at 8, the flags at 28 and 29. The numbers are
  // little-endian, so mode 99 takes a change to the low byte alone (0x63), while -1 needs all four
  // bytes to be 0xFF.
  std::vector<Case> cases = {
      {"empty", ""},
      {"one byte short", good.substr(0, 37)},
      {"version 0", std::string(4, '\0') + good.substr(4)},
      {"normalization mode 99", good.substr(0, 4) + "\x63" + good.substr(5)},
      {"normalization mode -1",
       good.substr(0, 4) + std::string(4, '\xff') + good.substr(8)},
      {"dedup mode 2", good.substr(0, 8) + "\x02" + good.substr(9)},
      {"enable_gc 2", good.substr(0, 28) + "\x02" + good.substr(29)},
      {"track_access_time 255", good.substr(0, 29) + "\xff" + good.substr(30)},
  };
  for (const Case& c : cases) {
    StoreSettings out;
    // A mark to show that a refused record writes nothing. The flags come after the time to live,
    // so a decoder that filled in the output as it went would already have put 60 here before it
    // met a bad flag.
    out.default_ttl_seconds = 777;
    EXPECT_FALSE(internal::DecodeSettings(c.bytes, &out)) << c.name;
    EXPECT_EQ(out.default_ttl_seconds, 777u) << c.name << ": untouched";
    EXPECT_FALSE(out.recorded) << c.name;
  }
}

TEST(SettingsRecordTest, LaterVersionsAppendFieldsThatAreSkipped) {
  std::string later = Unhex(kSampleRecord);
  // The low byte of the version; the three bytes above it are zero, so the record now says version
  // 2.
  later[0] = 2;
  // The known fields keep their places and new ones follow them, which is what lets a reader of
  // version 1 take the first 38 bytes and pass over the rest.
  later += "extra fields of a later version";
  StoreSettings read;
  ASSERT_TRUE(internal::DecodeSettings(later, &read));
  EXPECT_EQ(read.record_version, 2u);
  EXPECT_TRUE(internal::SameSettings(read, SampleSettings()));
}

TEST(SettingsRecordTest, ModeNames) {
  EXPECT_EQ(internal::NormalizationModeName(NormalizationMode::NONE), "NONE");
  EXPECT_EQ(internal::NormalizationModeName(NormalizationMode::WHITESPACE),
            "WHITESPACE");
  EXPECT_EQ(internal::NormalizationModeName(NormalizationMode::ASCII), "ASCII");
  EXPECT_EQ(internal::NormalizationModeName(NormalizationMode::UNICODE),
            "UNICODE");
  // A value outside the enum has no name and comes out as its number, so a message can still say
  // which mode was asked for.
  EXPECT_EQ(internal::NormalizationModeName(static_cast<NormalizationMode>(99)),
            "99");
}

class SettingsTest : public StoreTest {
 protected:
  // The record lives in the default family, whose handle comes first in the list.
  rocksdb::ColumnFamilyHandle* DefaultFamily() {
    return RocksDbAccess::state(store()).handles[0];
  }

  // The raw record, or nothing.
  std::optional<std::string> RawRecord() {
    std::string bytes;
    const Status s = RocksDbAccess::db(store())->Get(
        rocksdb::ReadOptions(), DefaultFamily(),
        std::string(internal::kSettingsKey), &bytes);
    // A missing record is a result that tests ask about, so it is kept apart from read errors,
    // which fail the test.
    if (s.IsNotFound()) return std::nullopt;
    EXPECT_TRUE(s.ok()) << s.ToString();
    return bytes;
  }

  // Goes past the store: bytes replace the record and nullopt deletes it. The store is not told,
  // so tests close or reopen it before they look at the effect.
  void SetRawRecord(std::optional<std::string> bytes) {
    rocksdb::WriteOptions write_options;
    const std::string key(internal::kSettingsKey);
    const Status s = bytes ? RocksDbAccess::db(store())->Put(
                                 write_options, DefaultFamily(), key, *bytes)
                           : RocksDbAccess::db(store())->Delete(
                                 write_options, DefaultFamily(), key);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  StoreSettings Settings() {
    StoreSettings settings;
    const Status s = store().GetSettings(&settings);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return settings;
  }

  // Options whose recorded fields are those of SampleSettings().
  void UseSampleOptions() {
    options_.normalization_mode = NormalizationMode::WHITESPACE;
    options_.normalization_max_bytes = 4096;
    options_.default_ttl_seconds = 60;
    options_.enable_gc = false;
    options_.track_access_time = true;
    options_.lru_update_interval_seconds = 5;
  }
};

TEST_F(SettingsTest, FirstOpenRecordsTheOptions) {
  UseSampleOptions();
  Open();
  // value() throws if the open wrote no record, which also fails the test.
  EXPECT_EQ(Hex(RawRecord().value()), kSampleRecord);
  const StoreSettings settings = Settings();
  EXPECT_TRUE(settings.recorded);
  EXPECT_EQ(settings.record_version, 1u);
  EXPECT_TRUE(internal::SameSettings(settings, SampleSettings()));
}

TEST_F(SettingsTest, PoliciesFollowTheLatestOpen) {
  UseSampleOptions();
  Open();
  // Each of these five differs from what the first open recorded. The normalization mode is left
  // as it was, since a store that holds objects refuses to change it.
  options_.default_ttl_seconds = 0;
  options_.enable_gc = true;
  options_.track_access_time = false;
  options_.lru_update_interval_seconds = 3600;
  options_.normalization_max_bytes = 0;
  Reopen();
  StoreSettings expected = SampleSettings();
  expected.default_ttl_seconds = 0;
  expected.enable_gc = true;
  expected.track_access_time = false;
  expected.lru_update_interval_seconds = 3600;
  expected.normalization_max_bytes = 0;
  EXPECT_TRUE(internal::SameSettings(Settings(), expected));
  store().Close();
  // What the record holds after a reopen that asks for it.
  options_ = Options();
  options_.use_recorded_settings = true;
  Open();
  EXPECT_TRUE(internal::SameSettings(Settings(), expected));
}

TEST_F(SettingsTest, AnotherNormalizationModeIsRefusedNamingBoth) {
  struct Case {
    NormalizationMode recorded;
    NormalizationMode opened_with;
    const char* message;
  };
  const Case cases[] = {
      {NormalizationMode::WHITESPACE, NormalizationMode::NONE,
       "Invalid argument: the store records normalization mode WHITESPACE and "
       "cannot be opened with NONE: values stored under one mode would never "
       "be found as duplicates under another (open it with its own mode, or "
       "with use_recorded_settings)"},
      {NormalizationMode::NONE, NormalizationMode::UNICODE,
       "Invalid argument: the store records normalization mode NONE and "
       "cannot be opened with UNICODE: values stored under one mode would "
       "never be found as duplicates under another (open it with its own "
       "mode, or with use_recorded_settings)"},
  };
  for (const Case& c : cases) {
    // Each row gets its own directory, so that its first open finds no earlier record.
    TempDir dir;
    Options options;
    options.normalization_mode = c.recorded;
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(dir.path(), &store, options).ok());
    // A stored object is what binds the store to its mode; without one the second open would be
    // accepted.
    ASSERT_TRUE(store->Put("k", "v").ok());
    // The first store has to be gone before the next open, because RocksDB locks its directory
    // against a second writer.
    store.reset();

    options.normalization_mode = c.opened_with;
    // Differs from the recorded 0. If the refused open had written its settings all the same, the
    // later open, which takes them from the record, would report 99.
    options.default_ttl_seconds = 99;
    std::unique_ptr<Store> refused;
    const Status s = Store::Open(dir.path(), &refused, options);
    EXPECT_TRUE(s.IsInvalidArgument());
    EXPECT_EQ(s.ToString(), c.message);
    EXPECT_EQ(refused, nullptr);

    // The record is as it was, and the store opens with its own mode.
    options.normalization_mode = c.recorded;
    options.default_ttl_seconds = 0;
    options.use_recorded_settings = true;
    ASSERT_TRUE(Store::Open(dir.path(), &store, options).ok());
    StoreSettings settings;
    ASSERT_TRUE(store->GetSettings(&settings).ok());
    EXPECT_EQ(settings.normalization_mode, c.recorded);
    EXPECT_EQ(settings.default_ttl_seconds, 0u);
    std::string value;
    EXPECT_TRUE(store->Get("k", &value).ok());
  }
}

// Without a stored object no value can be split from its duplicates: the new
// mode is recorded instead.
TEST_F(SettingsTest, AStoreWithoutObjectsTakesAnotherMode) {
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  ASSERT_TRUE(store().Delete("k").ok());  // reclaimed at once
  options_.normalization_mode = NormalizationMode::ASCII;
  Reopen();
  EXPECT_EQ(Settings().normalization_mode, NormalizationMode::ASCII);
  // This object is stored under ASCII and binds the store to that mode, so the open with NONE is
  // refused where the earlier change was taken.
  ASSERT_TRUE(store().Put("k", "v").ok());
  options_.normalization_mode = NormalizationMode::NONE;
  // Closed first, so that the refusal below comes from the mode and not from the lock on the
  // directory.
  store().Close();
  std::unique_ptr<Store> refused;
  EXPECT_TRUE(Store::Open(path(), &refused, options_).IsInvalidArgument());
}

TEST_F(SettingsTest, RecordedSettingsGovernAnOpenThatAsksForThem) {
  UseSampleOptions();
  Open();
  // Two spaces here and one in the value of k2 below. They become one object only if the recorded
  // WHITESPACE mode is in force.
  ASSERT_TRUE(store().Put("k", "some  text").ok());
  store().Close();

  // Default options but for the flag: the store works by its record.
  options_ = Options();
  // The clock is not part of the record, and the new Options has lost the fixture's one. Without
  // it AdvanceSeconds() would not move this store's time.
  options_.clock = &clock_;
  options_.use_recorded_settings = true;
  Open();
  EXPECT_TRUE(internal::SameSettings(Settings(), SampleSettings()));
  // Normalization: the same text with other whitespace shares the object.
  ASSERT_TRUE(store().Put("k2", "some text").ok());
  uint64_t unique = 0;
  ASSERT_TRUE(store().CountUniqueValues(&unique).ok());
  EXPECT_EQ(unique, 1u);
  // The time to live of 60 s.
  clock_.AdvanceSeconds(61);
  std::string value;
  const Status s = store().Get("k", &value);
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.ToString(), "NotFound: Object expired");
  // No collection: the released object stays, as an orphan.
  ASSERT_TRUE(store().Delete("k").ok());
  ASSERT_TRUE(store().Delete("k2").ok());
  HealthStats health;
  ASSERT_TRUE(store().GetHealth(&health).ok());
  // Both keys referred to the same object, so two deletes leave one orphan and not two.
  EXPECT_EQ(health.orphaned_objects, 1u);
}

TEST_F(SettingsTest, AStoreWithoutARecordRecordsItsFirstOpen) {
  // A store as the previous version left it: data, no record.
  Open();
  ASSERT_TRUE(store().Put("k", "v").ok());
  SetRawRecord(std::nullopt);
  // Closed before the directory is copied, so that its files are no longer being written.
  store().Close();

  for (const bool use_recorded : {false, true}) {
    SCOPED_TRACE(use_recorded ? "asking for the record" : "plain open");
    // Each round needs its own copy: the open writes a record, after which the store is no longer
    // one without.
    TempDir copy;
    std::filesystem::copy(
        path(), copy.path(),
        std::filesystem::copy_options::recursive |
            std::filesystem::copy_options::overwrite_existing);
    Options options;
    options.normalization_mode = NormalizationMode::WHITESPACE;
    options.default_ttl_seconds = 60;
    options.clock = &clock_;
    options.use_recorded_settings = use_recorded;
    std::unique_ptr<Store> store;
    // With no record to compare with, the open takes the mode it is given although the store holds
    // an object. Asked for the recorded settings, it falls back on the options in the same way.
    ASSERT_TRUE(Store::Open(copy.path(), &store, options).ok());
    StoreSettings settings;
    ASSERT_TRUE(store->GetSettings(&settings).ok());
    EXPECT_TRUE(settings.recorded);
    EXPECT_EQ(settings.normalization_mode, NormalizationMode::WHITESPACE);
    EXPECT_EQ(settings.default_ttl_seconds, 60u);
    std::string value;
    EXPECT_TRUE(store->Get("k", &value).ok());
    EXPECT_EQ(value, "v");
    store.reset();

    // From now on the store knows its mode.
    options.normalization_mode = NormalizationMode::NONE;
    options.use_recorded_settings = false;
    EXPECT_TRUE(Store::Open(copy.path(), &store, options).IsInvalidArgument());
  }
}

TEST_F(SettingsTest, ADamagedRecordIsLeftAsItIs) {
  Open();
  const std::string damaged = "\x01\x00\x00";
  SetRawRecord(damaged);
  options_.default_ttl_seconds = 5;
  Reopen();
  // A record that cannot be decoded does not stop the open. The settings reported are those of
  // this open, marked as not recorded and with version 0.
  const StoreSettings settings = Settings();
  EXPECT_FALSE(settings.recorded);
  EXPECT_EQ(settings.record_version, 0u);
  EXPECT_EQ(settings.default_ttl_seconds, 5u);
  EXPECT_EQ(RawRecord(), damaged);
}

TEST_F(SettingsTest, ARecordOfALaterVersionIsNotCutShort) {
  Open();
  // Starts from the settings this store was opened with, raised to version 2 and given a tail that
  // version 1 does not know.
  std::string later = internal::EncodeSettings(internal::SettingsOf(options_));
  later[0] = 2;
  later += "later";
  SetRawRecord(later);
  options_.default_ttl_seconds = 7;
  Reopen();
  // Writing the settings back in the known 38 bytes would lose the tail, so the record stays as it
  // is even though this open has another time to live.
  EXPECT_EQ(RawRecord(), later);
  const StoreSettings settings = Settings();
  EXPECT_TRUE(settings.recorded);
  EXPECT_EQ(settings.record_version, 2u);
  EXPECT_EQ(settings.default_ttl_seconds, 0u);  // as recorded
  // The store works by this open's policy all the same.
  ASSERT_TRUE(store().Put("k", "v").ok());
  // Eight seconds is past the 7 that this open asked for, so the expiry below shows that the store
  // goes by options_ and not by the recorded 0.
  clock_.AdvanceSeconds(8);
  std::string value;
  EXPECT_EQ(store().Get("k", &value).ToString(), "NotFound: Object expired");
}

TEST_F(SettingsTest, UnknownModesAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    NormalizationMode normalization;
    DedupMode dedup;
    const char* message;
  };
  // The row with -1 covers the lower end: a check that only looked for values above the last known
  // mode would let it through.
  const Case cases[] = {
      {"normalization 99", static_cast<NormalizationMode>(99), DedupMode::EXACT,
       "Invalid argument: normalization_mode 99 is not a known "
       "NormalizationMode"},
      {"normalization -1", static_cast<NormalizationMode>(-1), DedupMode::EXACT,
       "Invalid argument: normalization_mode -1 is not a known "
       "NormalizationMode"},
      {"dedup 99", NormalizationMode::NONE, static_cast<DedupMode>(99),
       "Invalid argument: dedup_mode 99 is not a known DedupMode"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A child path that does not exist yet, so that finding it afterwards would mean the refused
    // open had created something.
    const std::string path = dir.Child("store");
    Options options;
    options.normalization_mode = c.normalization;
    options.dedup_mode = c.dedup;
    std::unique_ptr<Store> store;
    const Status s = Store::Open(path, &store, options);
    EXPECT_EQ(s.ToString(), c.message) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
}

TEST_F(SettingsTest, GetSettingsRefusesAClosedStoreAndANullOutput) {
  Open();
  // Asked while the store is open, so that the null output is the only thing there is to refuse.
  EXPECT_EQ(store().GetSettings(nullptr).ToString(),
            "Invalid argument: out_settings is null");
  store().Close();
  StoreSettings settings;
  EXPECT_EQ(store().GetSettings(&settings).ToString(),
            "Invalid argument: db is closed");
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
