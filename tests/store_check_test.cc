// Copyright 2026 The Vellamor Authors.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/coding.h"
#include "internal/lru_key.h"
#include "internal/normalize.h"
#include "internal/object_meta.h"
#include "refcount.h"
#include "rocksdb_access.h"
#include "testing/invariant_checker.h"
#include "testing/test_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"

namespace vellamor {
namespace testing {
namespace {

using internal::EncodeUint64LE;
using internal::MakeLRUKey;
using internal::ObjectMeta;
using Kind = CheckProblemKind;
using KindCounts = std::map<Kind, uint64_t>;

// Exercises Store::Check, which walks the keys, objects and indexes, reports what disagrees and
// repairs it when asked. CheckTest fills a small store with known objects and gives access to raw
// records and to the running byte total returned here. A table of planted damage then drives one
// test that checks, repairs and checks again. Further tests cover normalization modes, progress
// and unreadable tables, and run checks beside writers and maintenance. Damage is planted behind
// the store's back, so a case must adjust each related record itself, or expect the further
// problems that follow from it.
std::atomic<uint64_t>& RunningTotal(Store& store) {
  return internal::RocksDbAccess::state(store).total_store_bytes;
}

// Keeps only the kinds with a nonzero count, so a sound report gives an empty map and a case lists
// just what it expects. The index into found is the numeric value of the kind.
KindCounts FoundKinds(const CheckReport& report) {
  KindCounts out;
  for (size_t i = 0; i < kCheckProblemKindCount; ++i) {
    if (report.found[i] != 0) out[static_cast<Kind>(i)] = report.found[i];
  }
  return out;
}

// Text for failure messages: one line per listed problem, which can be fewer than were found when
// max_examples cuts the list.
std::string Describe(const CheckReport& report) {
  std::string out;
  for (const CheckProblem& problem : report.problems) {
    out += std::string(CheckProblemKindName(problem.kind)) + ": " +
           problem.detail + (problem.repaired ? " (repaired)\n" : "\n");
  }
  return out;
}

// A store holding four keys: "a" and "b" share the object of "alpha", "c"
// names "gamma" and "d" "delta", all written at the clock's start time.
class CheckTest : public StoreTest {
 protected:
  void SetUp() override {
    Open();
    start_ = clock_.now();
    // The first pair is spelled out so that the element type of the list can be deduced; the
    // braced ones after it convert to that type.
    for (auto [key, value] : {std::pair{"a", "alpha"},
                              {"b", "alpha"},
                              {"c", "gamma"},
                              {"d", "delta"}}) {
      ASSERT_TRUE(store().Put(key, value).ok());
    }
    // The ids are taken while the store is sound, since a case may later delete the very records
    // that lead to them.
    alpha_ = ObjectIdOf("a");
    gamma_ = ObjectIdOf("c");
    delta_ = ObjectIdOf("d");
    // Separates start_ from the present, so a date that a repair took from an old record can be
    // told from the time of the repair. The three objects hold 5 bytes each, 15 in total.
    clock_.AdvanceSeconds(100);
  }

  // For the planting functions of the table below.
 public:
  Store& TheStore() { return store(); }
  const std::string& alpha() const { return alpha_; }
  const std::string& gamma() const { return gamma_; }
  const std::string& delta() const { return delta_; }
  uint64_t start() const { return start_; }
  FakeClock& clock() { return clock_; }

  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. The
  // planted cases find at most 4 problems, well under the default of 20 examples.
  CheckReport Check(bool repair, uint64_t max_examples = 20) {
    CheckOptions options;
    options.repair = repair;
    options.max_examples = max_examples;
    CheckReport report;
    const Status s = store().Check(options, &report);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return report;
  }

  ObjectMeta MetaOf(std::string_view id) {
    ObjectMeta meta;
    // value() throws if the object has no metadata record, so call this only where the record must
    // exist.
    ObjectMeta::Deserialize(RawGet(store(), Family::kObjectMeta, id).value(),
                            &meta);
    return meta;
  }
  void PutMeta(std::string_view id, const ObjectMeta& meta) {
    RawPut(store(), Family::kObjectMeta, id, meta.Serialize());
  }
  uint64_t CountOf(std::string_view id) {
    uint64_t count = 0;
    // An absent record is read as an empty string, which is no eight-byte count, so it fails the
    // test like a malformed one.
    EXPECT_TRUE(internal::DecodeUint64LE(
        RawGet(store(), Family::kRefcount, id).value_or(""), &count));
    return count;
  }
  // The value under `key`, or nothing when Get fails.
  std::optional<std::string> Read(std::string_view key) {
    std::string value;
    if (!store().Get(key, &value).ok()) return std::nullopt;
    return value;
  }

  // Writes every record of an object by hand, as Put would, and counts it in
  // the running total.
  void PlantObject(std::string_view id, std::string_view key,
                   std::string_view value, std::string_view content_hash,
                   bool index_hash) {
    RawPut(store(), Family::kObjectStore, id, value);
    ObjectMeta meta;
    meta.content_hash = std::string(content_hash);
    // Both dates are the present; the LRU row below has to carry the same time, or the check would
    // call that row stray.
    meta.created_at_us = meta.last_access_us = clock_.now();
    meta.size_bytes = value.size();
    PutMeta(id, meta);
    // A count of 1 for the one key written below.
    RawPut(store(), Family::kRefcount, id, EncodeUint64LE(1));
    RawPut(store(), Family::kLruIndex, MakeLRUKey(clock_.now(), id), "");
    // Left out when another object already owns the hash: the index holds one id per hash, and
    // writing here would point it away from that object.
    if (index_hash) RawPut(store(), Family::kDedupIndex, content_hash, id);
    RawPut(store(), Family::kUserKv, key, id);
    // The total lives in memory and raw writes do not move it; without this the planted object
    // would also show up as a byte total mismatch.
    RunningTotal(store()).fetch_add(value.size());
  }

 protected:
  uint64_t start_ = 0;
  std::string alpha_;
  std::string gamma_;
  std::string delta_;
};

TEST_F(CheckTest, SoundStoreHasNoProblemsAndCountsWhatItChecked) {
  // Beside the four keys: an empty key and an empty value, a binary key, an
  // overwrite that reclaimed its old object and an orphan that garbage
  // collection left (count 0, no key), which is sound.
  ASSERT_TRUE(store().Put("", "").ok());
  // The length is given because the key holds a zero byte, at which a plain literal would end.
  ASSERT_TRUE(store().Put(std::string("\xff\x00k", 3), "binary").ok());
  ASSERT_TRUE(store().Put("d", "delta2").ok());
  // Collection is turned off only now, after "d" was overwritten, so the old "delta" is reclaimed
  // while the deleted "orphan" keeps its object.
  options_.enable_gc = false;
  Reopen();
  ASSERT_TRUE(store().Put("orphan", "left behind").ok());
  ASSERT_TRUE(store().Delete("orphan").ok());

  const CheckReport report = Check(/*repair=*/false);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  EXPECT_EQ(report.ProblemsFound(), 0u);
  EXPECT_TRUE(report.problems.empty());
  // "a" to "d", the empty key and the binary one; "orphan" was deleted.
  EXPECT_EQ(report.keys_checked, 6u);
  EXPECT_EQ(report.objects_checked, 6u);  // alpha gamma "" binary delta2 orphan
  EXPECT_EQ(report.dedup_entries_checked, 6u);
  EXPECT_EQ(report.lru_entries_checked, 6u);
  // In the order of the objects: alpha, gamma, the empty value, binary, delta2 and "left behind",
  // 33 bytes. The value that "a" and "b" share counts once.
  EXPECT_EQ(report.bytes_checked, 5u + 5 + 0 + 6 + 6 + 11);
  EXPECT_EQ(report.objects_other_mode, 0u);
  EXPECT_TRUE(report.byte_total_checked);
  EXPECT_EQ(report.byte_total_expected, report.bytes_checked);
  EXPECT_EQ(report.byte_total_running, store().GetTotalStoreBytes());
  EXPECT_FALSE(report.repair_ran);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, RepairOfASoundStoreChangesNothing) {
  const auto before = RawScanAll(store());
  const CheckReport report = Check(/*repair=*/true);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  // Set even when there was nothing to fix: it says that the repair step was reached, not that
  // something changed.
  EXPECT_TRUE(report.repair_ran);
  EXPECT_EQ(report.ProblemsRepaired(), 0u);
  EXPECT_EQ(RawScanAll(store()), before);
}

TEST_F(CheckTest, ClosedStoreAndNullReportAreRefused) {
  CheckOptions options;
  // Tested while the store is open, so the refusal can only come from the null report.
  Status s = store().Check(options, nullptr);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.ToString(), "Invalid argument: report is null");
  store().Close();
  CheckReport report;
  s = store().Check(options, &report);
  EXPECT_TRUE(s.IsInvalidArgument());
  EXPECT_EQ(s.ToString(), "Invalid argument: db is closed");
}

// One kind of damage, planted by hand: what a check finds, what stays after
// a repair, and what the keys read afterwards.
struct PlantCase {
  // Used as the test's name suffix, so it has to be unique and of letters and digits.
  const char* name;
  // Runs on the open fixture before the first check and may touch raw records as well as the
  // running total.
  std::function<void(CheckTest&)> plant;
  // Expected both from the check alone and from the repairing run, as a repairing run reports what
  // it found and not what is left.
  KindCounts found;
  // Problems a repair cannot fix; empty when it fixes everything.
  KindCounts remaining;
  // Keys and what they read after the repair (nullopt: the key is gone).
  std::vector<std::pair<std::string, std::optional<std::string>>> after;
  // Further expectations on the repaired store.
  std::function<void(CheckTest&)> verify = nullptr;
};

class PlantedProblemTest : public CheckTest,
                           public ::testing::WithParamInterface<PlantCase> {};

const std::vector<std::pair<std::string, std::optional<std::string>>>
    kAllKeysIntact = {
        {"a", "alpha"}, {"b", "alpha"}, {"c", "gamma"}, {"d", "delta"}};

std::vector<PlantCase> PlantCases() {
  // As long as the other ids used here, so it passes for a well-formed id and fails only because
  // nothing is stored under it. The lambdas capture it by value because they outlive this
  // function.
  const std::string nowhere = "no-such-object!!";  // 16 bytes
  return {
      {"KeyNamingNothing",
       [=](CheckTest& t) {
         RawPut(t.TheStore(), Family::kUserKv, "ghost", nowhere);
       },
       {{Kind::kDanglingKey, 1}},
       {},
       {{"a", "alpha"}, {"c", "gamma"}, {"ghost", std::nullopt}}},
      {"KeyOfAnObjectMaintenanceRemoved",
       [](CheckTest& t) {
         CheckTest& p = t;
         // Removes the object's records and leaves the key "c", which is the state between the two
         // steps of maintenance.
         RemoveObjectRecords(p.TheStore(), p.gamma(), Sha256("gamma"),
                             p.start());
         // The 5 bytes of "gamma" leave the total together with the object; otherwise a byte total
         // mismatch would be found as well.
         internal::SubtractClamped(&RunningTotal(p.TheStore()), 5);
       },
       {{Kind::kDanglingKey, 1}},
       {},
       {{"a", "alpha"}, {"c", std::nullopt}, {"d", "delta"}}},
      {"ValueLost",
       [](CheckTest& t) {
         // One lost row shows up four times: the object is incomplete, its key leads nowhere, and
         // its dedup and LRU entries belong to nothing. The byte total still matches at this
         // point, as the metadata goes on recording 5 bytes; the repair then takes them off, 15 -
         // 5 = 10.
         RawDelete(t.TheStore(), Family::kObjectStore, t.gamma());
       },
       {{Kind::kIncompleteObject, 1},
        {Kind::kDanglingKey, 1},
        {Kind::kStrayDedupEntry, 1},
        {Kind::kStrayLruEntry, 1}},
       {},
       {{"a", "alpha"}, {"c", std::nullopt}, {"d", "delta"}},
       [](CheckTest& t) { EXPECT_EQ(t.TheStore().GetTotalStoreBytes(), 10u); }},
      {"MetadataLost",
       [](CheckTest& t) {
         // Without metadata the hash and access time are unknown, so both index entries count as
         // stray, and the recorded sizes add up to 10 against a running total of 15. The value
         // survives, so the repair can rebuild the rest.
         RawDelete(t.TheStore(), Family::kObjectMeta, t.delta());
       },
       {{Kind::kIncompleteObject, 1},
        {Kind::kStrayDedupEntry, 1},
        {Kind::kStrayLruEntry, 1},
        {Kind::kByteTotalMismatch, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         // Rebuilt from the value, dated by the object's LRU entry.
         const ObjectMeta meta = t.MetaOf(t.delta());
         EXPECT_EQ(meta.content_hash, Sha256("delta"));
         EXPECT_EQ(meta.size_bytes, 5u);
         EXPECT_EQ(meta.created_at_us, t.start());
         // The fixture's clock is 100 seconds past start, so this date can only come from an older
         // record.
         EXPECT_EQ(meta.last_access_us, t.start());
         EXPECT_EQ(t.TheStore().GetTotalStoreBytes(), 15u);
       }},
      {"CountLost",
       [](CheckTest& t) {
         // The count can be worked out again from the keys: "a" and "b" both name this object,
         // which gives 2.
         RawDelete(t.TheStore(), Family::kRefcount, t.alpha());
       },
       {{Kind::kIncompleteObject, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) { EXPECT_EQ(t.CountOf(t.alpha()), 2u); }},
      {"CountNotEightBytes",
       [](CheckTest& t) {
         // One byte where eight are needed: the record is there but cannot be decoded, which is a
         // kind of its own, apart from a lost count.
         RawPut(t.TheStore(), Family::kRefcount, t.alpha(), "\x02");
       },
       {{Kind::kBadCount, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) { EXPECT_EQ(t.CountOf(t.alpha()), 2u); }},
      {"CountsTooHighAndTooLow",
       [](CheckTest& t) {
         // The true counts are 2, 1 and 1. The planted 1, 7 and 0 cover too low, too high and a
         // referenced object that looks like an orphan.
         RawPut(t.TheStore(), Family::kRefcount, t.alpha(), EncodeUint64LE(1));
         RawPut(t.TheStore(), Family::kRefcount, t.gamma(), EncodeUint64LE(7));
         RawPut(t.TheStore(), Family::kRefcount, t.delta(), EncodeUint64LE(0));
       },
       {{Kind::kCountMismatch, 3}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         EXPECT_EQ(t.CountOf(t.alpha()), 2u);
         EXPECT_EQ(t.CountOf(t.gamma()), 1u);
         EXPECT_EQ(t.CountOf(t.delta()), 1u);
       }},
      {"MetadataNotFramed",
       [](CheckTest& t) {
         // Has the same side effects as lost metadata, since a record that cannot be parsed yields
         // no hash, date or size.
         RawPut(t.TheStore(), Family::kObjectMeta, t.gamma(), "junk");
       },
       {{Kind::kBadMetadata, 1},
        {Kind::kStrayDedupEntry, 1},
        {Kind::kStrayLruEntry, 1},
        {Kind::kByteTotalMismatch, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         const ObjectMeta meta = t.MetaOf(t.gamma());
         EXPECT_EQ(meta.content_hash, Sha256("gamma"));
         EXPECT_EQ(meta.last_access_us, t.start());
       }},
      {"MetadataHashOfWrongLength",
       [](CheckTest& t) {
         ObjectMeta meta = t.MetaOf(t.gamma());
         // A SHA-256 digest has 32 bytes, so 20 cannot be one. The record still parses and its
         // size is still counted, which is why no byte total mismatch is expected, unlike in the
         // case before.
         meta.content_hash.resize(20);
         t.PutMeta(t.gamma(), meta);
       },
       {{Kind::kBadMetadata, 1},
        {Kind::kStrayDedupEntry, 1},
        {Kind::kStrayLruEntry, 1}},
       {},
       kAllKeysIntact},
      {"SizeWrong",
       [](CheckTest& t) {
         ObjectMeta meta = t.MetaOf(t.gamma());
         // The value has 5 bytes. The recorded 9 disagrees with it and lifts the expected total to
         // 19 against a running 15, hence two problems.
         meta.size_bytes = 9;
         t.PutMeta(t.gamma(), meta);
       },
       {{Kind::kSizeMismatch, 1}, {Kind::kByteTotalMismatch, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         EXPECT_EQ(t.MetaOf(t.gamma()).size_bytes, 5u);
         EXPECT_EQ(t.TheStore().GetTotalStoreBytes(), 15u);
       }},
      {"RecordedHashDamaged",
       [](CheckTest& t) {
         ObjectMeta meta = t.MetaOf(t.gamma());
         // Value and dedup entry still agree here and the metadata is the odd one out, so the
         // repair rewrites the metadata. The dedup entry counts as stray because its hash is not
         // the recorded one.
         meta.content_hash = Sha256("something else");
         t.PutMeta(t.gamma(), meta);
       },
       {{Kind::kHashMismatch, 1}, {Kind::kStrayDedupEntry, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         EXPECT_EQ(t.MetaOf(t.gamma()).content_hash, Sha256("gamma"));
       }},
      {"ValueDamagedIsLeftAlone",
       [](CheckTest& t) {
         // The same length as "gamma", so only the hash disagrees. Metadata and dedup entry agree
         // against the value, and the original bytes cannot be recovered, so the problem remains
         // and the key reads the damaged value.
         RawPut(t.TheStore(), Family::kObjectStore, t.gamma(), "gamme");
       },
       {{Kind::kHashMismatch, 1}},
       {{Kind::kHashMismatch, 1}},
       {{"a", "alpha"}, {"c", "gamme"}, {"d", "delta"}}},
      {"ValueDamagedAndResizedIsLeftAlone",
       [](CheckTest& t) {
         // Three bytes against the recorded 5 add a size mismatch, which also stays. The byte
         // total is summed from the recorded sizes and so still matches.
         RawPut(t.TheStore(), Family::kObjectStore, t.gamma(), "gam");
       },
       {{Kind::kHashMismatch, 1}, {Kind::kSizeMismatch, 1}},
       {{Kind::kHashMismatch, 1}, {Kind::kSizeMismatch, 1}},
       {{"a", "alpha"}, {"c", "gam"}, {"d", "delta"}}},
      {"DedupEntryLost",
       [](CheckTest& t) {
         RawDelete(t.TheStore(), Family::kDedupIndex, Sha256("gamma"));
       },
       {{Kind::kMissingDedupEntry, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         EXPECT_EQ(RawGet(t.TheStore(), Family::kDedupIndex, Sha256("gamma")),
                   t.gamma());
       }},
      {"DedupEntryNamesAnObjectThatIsGone",
       [=](CheckTest& t) {
         // Reported once, as a stray entry, and not a second time as an entry missing for gamma.
         RawPut(t.TheStore(), Family::kDedupIndex, Sha256("gamma"), nowhere);
       },
       {{Kind::kStrayDedupEntry, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         // Pointed back at the object that has the hash.
         EXPECT_EQ(RawGet(t.TheStore(), Family::kDedupIndex, Sha256("gamma")),
                   t.gamma());
       }},
      {"DedupEntryOfAHashNoObjectHas",
       [](CheckTest& t) {
         // The object exists but has another hash. Its proper entry is untouched, so the repair
         // only has to delete this one.
         RawPut(t.TheStore(), Family::kDedupIndex, Sha256("zeta"), t.gamma());
       },
       {{Kind::kStrayDedupEntry, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         EXPECT_EQ(RawGet(t.TheStore(), Family::kDedupIndex, Sha256("zeta")),
                   std::nullopt);
       }},
      {"DuplicateObjectIsLeftAlone",
       [](CheckTest& t) {
         // A second object with the same content, complete except for the index, which can name
         // just one of them. The key "c2" depends on it, and the repair leaves both objects in
         // place.
         t.PlantObject("duplicate-gamma!", "c2", "gamma", Sha256("gamma"),
                       /*index_hash=*/false);
       },
       {{Kind::kDuplicateObject, 1}},
       {{Kind::kDuplicateObject, 1}},
       {{"c", "gamma"}, {"c2", "gamma"}}},
      {"LruEntryLost",
       [](CheckTest& t) {
         RawDelete(t.TheStore(), Family::kLruIndex,
                   MakeLRUKey(t.start(), t.gamma()));
       },
       {{Kind::kMissingLruEntry, 1}},
       {},
       kAllKeysIntact},
      {"LruEntriesStray",
       [=](CheckTest& t) {
         Store& s = t.TheStore();
         // Three ways to be stray: a real object under a time that is not its last access, a key
         // too short to hold an id, and a well-formed key for an object that does not exist.
         RawPut(s, Family::kLruIndex, MakeLRUKey(t.start() + 7, t.gamma()), "");
         RawPut(s, Family::kLruIndex, "short", "");
         RawPut(s, Family::kLruIndex, MakeLRUKey(t.start(), nowhere), "");
       },
       {{Kind::kStrayLruEntry, 3}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) {
         // One row for each of alpha, gamma and delta: the proper row of gamma must survive the
         // removal of its stray one.
         EXPECT_EQ(RawScan(t.TheStore(), Family::kLruIndex).size(), 3u);
       }},
      {"RunningTotalWrong",
       [](CheckTest& t) { RunningTotal(t.TheStore()).fetch_add(1000); },
       {{Kind::kByteTotalMismatch, 1}},
       {},
       kAllKeysIntact,
       [](CheckTest& t) { EXPECT_EQ(t.TheStore().GetTotalStoreBytes(), 15u); }},
      {"ValueWithoutAnyRecordIsCompletedNotRemoved",
       [](CheckTest& t) {
         // Only the value is stored, under two ids; a key is added for the second. The records
         // each object lacks are reported together, one problem per object, so 2 in all.
         RawPut(t.TheStore(), Family::kObjectStore, "lonely-object-id",
                "lonely");
         RawPut(t.TheStore(), Family::kObjectStore, "keyed-object-id!",
                "keyed");
         RawPut(t.TheStore(), Family::kUserKv, "e", "keyed-object-id!");
       },
       {{Kind::kIncompleteObject, 2}},
       {},
       {{"a", "alpha"}, {"e", "keyed"}},
       [](CheckTest& t) {
         CheckTest& p = t;
         EXPECT_EQ(p.CountOf("lonely-object-id"), 0u);  // an orphan now
         EXPECT_EQ(p.CountOf("keyed-object-id!"), 1u);
         // No LRU entry exists to date the object by, so it gets the time of the repair.
         EXPECT_EQ(p.MetaOf("lonely-object-id").created_at_us, p.clock().now());
         // The two completed values, 6 and 5 bytes, join the fixture's 15 and make 26.
         EXPECT_EQ(p.TheStore().GetTotalStoreBytes(), 15u + 6 + 5);
         // Maintenance takes the orphan from here.
         uint64_t deleted = 0;
         // With a count of 0 the completed object is an ordinary orphan, and the one Sweep
         // deletes; the keyed one has a count of 1 and stays.
         ASSERT_TRUE(p.TheStore().Sweep(&deleted).ok());
         EXPECT_EQ(deleted, 1u);
       }},
  };
}

TEST_P(PlantedProblemTest, IsFoundAndRepairedWherePossible) {
  const PlantCase& c = GetParam();
  c.plant(*this);

  // A check alone finds the damage and writes nothing.
  const auto planted = RawScanAll(store());
  // The plain check has to come first: after the repair there would be little left for it to find.
  const CheckReport found = Check(/*repair=*/false);
  EXPECT_EQ(FoundKinds(found), c.found) << Describe(found);
  EXPECT_FALSE(found.Ok());
  EXPECT_EQ(found.ProblemsRepaired(), 0u);
  // Holds as long as a case finds no more problems than the 20 examples Check asks for.
  EXPECT_EQ(found.problems.size(), found.ProblemsFound());
  for (const CheckProblem& problem : found.problems) {
    EXPECT_FALSE(problem.detail.empty());
    EXPECT_FALSE(problem.repaired);
  }
  EXPECT_EQ(RawScanAll(store()), planted);

  // A repair finds the same and fixes all but what must stay.
  const CheckReport repaired = Check(/*repair=*/true);
  EXPECT_EQ(FoundKinds(repaired), c.found) << Describe(repaired);
  EXPECT_TRUE(repaired.repair_ran);
  for (const auto& [kind, n] : c.found) {
    const auto left = c.remaining.find(kind);
    // What was found less what has to stay. For the value cut to "gam" that is 1 - 1 = 0 for both
    // kinds; for a case without leftovers it is the full count.
    EXPECT_EQ(repaired.Repaired(kind),
              n - (left == c.remaining.end() ? 0 : left->second))
        << CheckProblemKindName(kind) << "\n"
        << Describe(repaired);
  }
  // After a repairing run Ok() speaks of what is left, so it is true although problems were found.
  EXPECT_EQ(repaired.Ok(), c.remaining.empty());
  for (const CheckProblem& problem : repaired.problems) {
    // Works by kind: a case cannot have one problem of a kind repaired and another of the same
    // kind left.
    EXPECT_EQ(problem.repaired, c.remaining.count(problem.kind) == 0)
        << problem.detail;
  }

  // Afterwards only what cannot be repaired is left.
  const CheckReport again = Check(/*repair=*/false);
  EXPECT_EQ(FoundKinds(again), c.remaining) << Describe(again);
  for (const auto& [key, value] : c.after) {
    EXPECT_EQ(Read(key), value) << key;
  }
  if (c.verify) c.verify(*this);
  // The invariants hold for sound stores alone, so cases that leave damage behind have to skip
  // them.
  if (c.remaining.empty()) EXPECT_STORE_INVARIANTS(store());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedProblemTest,
                         ::testing::ValuesIn(PlantCases()),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CheckTest, ValueHashedUnderAnotherModeIsCountedNotAProblem) {
  // Written while the store collapsed whitespace: the recorded hash is that
  // of the collapsed text, which the store's own mode (none) does not give.
  PlantObject(
      "written-with-ws!", "w", "two  spaces",
      Sha256(internal::Normalize("two  spaces", NormalizationMode::WHITESPACE)),
      /*index_hash=*/true);
  const CheckReport report = Check(/*repair=*/false);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  EXPECT_EQ(report.objects_other_mode, 1u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, NormalizedStoreChecksUnderItsOwnMode) {
  // A store made with the mode: the fixture's store records NONE, which a
  // reopen with another mode is refused for.
  store().Close();
  // The recorded mode goes with the directory, so the next Open creates a new store under the
  // options set here, without the fixture's four keys.
  std::filesystem::remove_all(path());
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.normalization_max_bytes = 8;
  Open();
  // "a  b" has 4 bytes, within the limit of 8, and collapses to "a b", so "x" and "y" share an
  // object. "long  text" has 10 bytes, over the limit.
  ASSERT_TRUE(store().Put("x", "a  b").ok());
  ASSERT_TRUE(store().Put("y", "a b").ok());         // the same object
  ASSERT_TRUE(store().Put("z", "long  text").ok());  // hashed as it is
  ASSERT_EQ(ObjectIdOf("x"), ObjectIdOf("y"));
  const CheckReport report = Check(/*repair=*/false);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  EXPECT_EQ(report.objects_other_mode, 0u);
  // One object shared by "x" and "y" and one for "z".
  EXPECT_EQ(report.objects_checked, 2u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, ExamplesAreBoundedAndEveryProblemIsCounted) {
  for (int i = 0; i < 30; ++i) {
    RawPut(store(), Family::kUserKv, "ghost" + std::to_string(i),
           "no-such-object!!");
  }
  CheckReport report = Check(/*repair=*/false, /*max_examples=*/5);
  EXPECT_EQ(report.Found(Kind::kDanglingKey), 30u);
  EXPECT_EQ(report.problems.size(), 5u);
  report = Check(/*repair=*/true, /*max_examples=*/5);
  // The limit of 5 cuts the list of examples and not the repair: the 30 ghosts are removed though
  // 5 are described.
  EXPECT_EQ(report.Repaired(Kind::kDanglingKey), 30u);
  EXPECT_TRUE(report.Ok());
  EXPECT_EQ(Check(/*repair=*/false).ProblemsFound(), 0u);
  uint64_t keys = 0;
  ASSERT_TRUE(store().CountKeys(&keys).ok());
  EXPECT_EQ(keys, 4u);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, DescriptionsNameTheRecords) {
  // The length is not strictly needed here, but it shows that the key has four bytes: g, 0xff, h
  // and a backslash.
  RawPut(store(), Family::kUserKv, std::string("g\xffh\\", 4),
         "no-such-object!!");
  const CheckReport report = Check(/*repair=*/false);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].kind, Kind::kDanglingKey);
  // The byte outside printable ASCII comes out as \xff and the backslash doubled, so the two
  // cannot be confused. The object id is given as 32 hex digits for its 16 bytes.
  EXPECT_EQ(report.problems[0].detail,
            "key 'g\\xffh\\\\' names object "
            "6e6f2d737563682d6f626a6563742121, which does not exist");
  EXPECT_EQ(CheckProblemKindName(Kind::kDanglingKey), "dangling_key");
  EXPECT_EQ(CheckProblemKindName(Kind::kByteTotalMismatch),
            "byte_total_mismatch");
  // One past the last kind, to test the fallback for a value outside the enumeration.
  EXPECT_EQ(CheckProblemKindName(static_cast<Kind>(kCheckProblemKindCount)),
            "unknown");
}

TEST_F(CheckTest, ProgressGoesThroughEveryStepAndCanStopTheCheck) {
  RawPut(store(), Family::kUserKv, "ghost", "no-such-object!!");
  std::vector<std::string> phases;
  std::map<std::string, uint64_t> last_done;
  CheckOptions options;
  options.repair = true;
  options.progress = [&](const CheckProgress& progress) {
    const std::string phase(progress.phase);
    // Adds a phase when the name changes, so a phase that came back later would appear twice and
    // fail the comparison below.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    // The map starts a new phase at 0; within a phase done may stand still but not go back.
    EXPECT_GE(progress.done, last_done[phase]);
    EXPECT_LE(progress.done, progress.total);
    last_done[phase] = progress.done;
    // Returning true lets the check go on; false stops it, as the second half of the test does.
    return true;
  };
  CheckReport report;
  ASSERT_TRUE(store().Check(options, &report).ok());
  EXPECT_EQ(phases,
            (std::vector<std::string>{"keys", "objects", "dedup_index",
                                      "lru_index", "dangling_keys", "repair"}));
  // The four keys of the fixture and the ghost; the 3 objects and the 1 repair follow from the
  // same setup.
  EXPECT_EQ(last_done["keys"], 5u);
  EXPECT_EQ(last_done["objects"], 3u);
  EXPECT_EQ(last_done["repair"], 1u);

  // Stopping before the repairs leaves the store as it was.
  RawPut(store(), Family::kUserKv, "ghost", "no-such-object!!");
  options.progress = [](const CheckProgress& progress) {
    return progress.phase != "repair";
  };
  const Status s = store().Check(options, &report);
  EXPECT_TRUE(s.IsAborted()) << s.ToString();
  EXPECT_EQ(s.ToString(),
            "Operation aborted: Check stopped by the progress "
            "callback");
  // The callback stopped the run as the repair phase began, so the key must still be there.
  EXPECT_TRUE(RawGet(store(), Family::kUserKv, "ghost").has_value());
}

TEST_F(CheckTest, WritersRunningMeanwhileCauseNoProblemReports) {
  // Every committed state is consistent and the check reads one snapshot;
  // the running total, which is not in the snapshot, is compared only while
  // it holds still. Reads move LRU entries too.
  options_.lru_update_interval_seconds = 1;
  Reopen();
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  // Thread 0 checks and ends the run; the other four write, delete and read until it is done.
  RunConcurrently(5, [&](int thread) {
    if (thread == 0) {
      for (int i = 0; i < 20; ++i) {
        // Odd rounds ask for a repair: with nothing to fix, it must not touch what the writers are
        // changing.
        const CheckReport report = Check(/*repair=*/i % 2 == 1);
        EXPECT_EQ(report.ProblemsFound(), 0u) << Describe(report);
        EXPECT_EQ(report.ProblemsRepaired(), 0u);
        ++checks;
      }
      // Has to be reached, or the other threads would run forever; the expectations before it are
      // therefore ones that do not return early.
      stop = true;
      return;
    }
    for (int i = 0; !stop; ++i) {
      // 7 and 40 share no factor, so each thread walks through all 40 keys, thread 1 for example
      // by way of 1, 8, 15 and 22.
      const std::string key = "k" + std::to_string((i * 7 + thread) % 40);
      // Nine values for 40 keys, so objects are shared, and a reference is often added to or
      // dropped from an object other keys use.
      const std::string value = "v" + std::to_string((i + thread) % 9);
      std::string read;
      switch (i % 4) {
        case 0:
        case 1:
          // A conflict with another thread may fail the call, which is fine here: only the state
          // of the store counts. The same goes for the deletes and reads below.
          store().Put(key, value).PermitUncheckedError();
          break;
        case 2:
          store().Delete(key).PermitUncheckedError();
          break;
        default:
          store().Get(key, &read).PermitUncheckedError();
          // Moves time on so that later reads pass the interval of 1 second and write new LRU
          // entries.
          clock_.AdvanceSeconds(1);
      }
    }
  });
  EXPECT_EQ(checks.load(), 20);
  const CheckReport report = Check(/*repair=*/false);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  // The writers have stopped, so the total holds still and the comparison has to take place.
  EXPECT_TRUE(report.byte_total_checked);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, MaintenanceMeanwhileLeavesOnlyKeysItIsAboutToRemove) {
  // Maintenance removes an object, then its keys, each in a transaction of
  // its own: a snapshot taken in between holds keys naming nothing, and
  // nothing else is ever out of place.
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  RunConcurrently(4, [&](int thread) {
    if (thread == 0) {
      for (int i = 0; i < 15; ++i) {
        const CheckReport report = Check(/*repair=*/false);
        for (size_t kind = 0; kind < kCheckProblemKindCount; ++kind) {
          // A key whose object has just been removed may fall into the snapshot; the other kinds
          // must be at zero in each report.
          if (static_cast<Kind>(kind) == Kind::kDanglingKey) continue;
          EXPECT_EQ(report.found[kind], 0u) << Describe(report);
        }
        ++checks;
      }
      stop = true;
      return;
    }
    for (int i = 0; !stop; ++i) {
      // Thread 1 runs maintenance and threads 2 and 3 write, so evictions and sweeps meet objects
      // that are being referenced again.
      if (thread == 1) {
        uint64_t removed = 0;
        store().EvictLRU(i % 2 == 0 ? 0 : 40, &removed).PermitUncheckedError();
        store().Sweep(&removed).PermitUncheckedError();
        continue;
      }
      const std::string key = "m" + std::to_string((i * 5 + thread) % 30);
      store().Put(key, "v" + std::to_string(i % 6)).PermitUncheckedError();
      if (i % 4 == 0) store().Delete(key).PermitUncheckedError();
    }
  });
  EXPECT_EQ(checks.load(), 15);
  const CheckReport report = Check(/*repair=*/false);
  // Maintenance has finished by now, so the allowance for dangling keys no longer applies.
  EXPECT_TRUE(report.Ok()) << Describe(report);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, RecountUnderWritersCountsTheirCommittedKeys) {
  // Counts planted too high on objects that writers keep referencing and
  // releasing: the recount, made under the count locks, must end at the
  // true figure whatever the writers did since the check's snapshot.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(store().Put("w" + std::to_string(i), "shared").ok());
  }
  const std::string shared = ObjectIdOf("w0");
  // The true count is 8 here and 2 for alpha, both exceeded by far, so the mismatch remains
  // whatever the writers add or release before the snapshot.
  RawPut(store(), Family::kRefcount, shared, EncodeUint64LE(1000));
  RawPut(store(), Family::kRefcount, alpha_, EncodeUint64LE(1000));
  std::atomic<bool> stop{false};
  RunConcurrently(4, [&](int thread) {
    if (thread == 0) {
      const CheckReport report = Check(/*repair=*/true);
      // The two planted mismatches must be found, and the next line asks that as many be repaired
      // as were found.
      EXPECT_GE(report.Found(Kind::kCountMismatch), 2u) << Describe(report);
      EXPECT_EQ(report.Repaired(Kind::kCountMismatch),
                report.Found(Kind::kCountMismatch));
      stop = true;
      return;
    }
    // Writers go on for at least 50 rounds even if the check ends first, so the repaired counts
    // are used again before the final check.
    for (int i = 0; !stop || i < 50; ++i) {
      // Each thread has five keys of its own, such as "w1-0" to "w1-4", and contends with the
      // others only through the two shared objects.
      const std::string key =
          "w" + std::to_string(thread) + "-" + std::to_string(i % 5);
      if (i % 3 == 2) {
        store().Delete(key).PermitUncheckedError();
      } else {
        // Alternates between the two objects with the planted counts, so overwriting a key can
        // release one and reference the other.
        store()
            .Put(key, i % 2 == 0 ? "shared" : "alpha")
            .PermitUncheckedError();
      }
    }
  });
  const CheckReport report = Check(/*repair=*/false);
  EXPECT_TRUE(report.Ok()) << Describe(report);
  EXPECT_STORE_INVARIANTS(store());
}

TEST_F(CheckTest, AnUnreadableValueTableIsOneReadErrorNotAMissingValueEach) {
  // Every object's value in one table file, whose first data block is then
  // damaged: the object walk fails at its first object. It reports that
  // once, with the objects it could not examine, and none of them as
  // lacking its value.
  constexpr int kObjects = 40;
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_TRUE(
        store().Put("k" + std::to_string(i), "v" + std::to_string(i)).ok());
  }
  rocksdb::DB* db = internal::RocksDbAccess::db(store());
  // Puts the values into a table file; the assertion on value_tables below makes sure that it is a
  // single one.
  ASSERT_TRUE(db->Flush(rocksdb::FlushOptions(),
                        internal::RocksDbAccess::state(store()).handles)
                  .ok());
  std::vector<rocksdb::LiveFileMetaData> files;
  db->GetLiveFilesMetaData(&files);
  std::vector<std::string> value_tables;
  for (const rocksdb::LiveFileMetaData& file : files) {
    if (file.column_family_name == "vellamor_object_store") {
      // RocksDB gives the file name with a leading slash, so plain joining makes a valid path.
      value_tables.push_back(file.db_path + file.name);
    }
  }
  ASSERT_EQ(value_tables.size(), 1u);
  // Closed before the file is changed, so that the reopened store reads the damaged bytes and not
  // blocks it had cached.
  store().Close();
  InvertHead(value_tables[0]);
  Open();
  const CheckReport report = Check(/*repair=*/false);
  EXPECT_EQ(FoundKinds(report), (KindCounts{{Kind::kReadError, 1}}))
      << Describe(report);
  ASSERT_EQ(report.problems.size(), 1u);
  const std::string& detail = report.problems[0].detail;
  // rfind with position 0 can match only at the start, so this tests for a prefix. The middle of
  // the message comes from RocksDB and is left open.
  EXPECT_EQ(detail.rfind("the vellamor_object_store family could not be "
                         "read: Corruption: ",
                         0),
            0u)
      << detail;
  // The fixture's three objects and the 40 above.
  const std::string tail = "; 43 objects from there on were not examined";
  ASSERT_GE(detail.size(), tail.size());
  // The end of the text is compared on its own: 3 + 40 = 43 objects, the one that failed included.
  EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
  // The walk failed at its first object, so none counts as checked.
  EXPECT_EQ(report.objects_checked, 0u);
}

TEST_F(CheckTest, UnreadableTablesAreAReadErrorAndNothingIsRepaired) {
  // Close moves every record into table files; damaging their first data
  // block makes the families unreadable while the store still opens.
  store().Close();
  const int damaged = InvertTableHeads(path());
  // Keeps the test from passing on an undamaged store if no table file was found.
  ASSERT_GT(damaged, 0);
  Open();
  CheckReport report = Check(/*repair=*/true);
  EXPECT_EQ(FoundKinds(report), (KindCounts{{Kind::kReadError, 1}}))
      << Describe(report);
  EXPECT_FALSE(report.Ok());
  // Repair was asked for but must not start: with a family unreadable, sound records could look
  // stray or dangling.
  EXPECT_FALSE(report.repair_ran);
  // The check ends at the first family it cannot read, the keys, so the other damaged tables add
  // no reports of their own.
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].detail.rfind("the vellamor_user_kv family could "
                                            "not be read: Corruption: ",
                                            0),
            0u)
      << report.problems[0].detail;
}

}  // namespace
}  // namespace testing
}  // namespace vellamor
