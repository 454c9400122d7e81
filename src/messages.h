// Copyright 2026 The Vellamor Authors.
//
// The message of every status the engine creates itself.

#ifndef VELLAMOR_SRC_MESSAGES_H_
#define VELLAMOR_SRC_MESSAGES_H_

#include <string_view>

namespace vellamor {
namespace internal {
namespace msg {

inline constexpr std::string_view kDbClosed = "db is closed";
// "store was opened by process P and cannot be used in process C, ...".
inline constexpr std::string_view kOpenedByProcess =
    "store was opened by process ";
inline constexpr std::string_view kUsedInProcess =
    " and cannot be used in process ";
inline constexpr std::string_view kForkedChildMustOpen =
    ", a fork of it: a forked child must open the store itself";
inline constexpr std::string_view kValueBytesOutNull =
    "value_bytes_out is null";
inline constexpr std::string_view kOutKeyCountNull = "out_key_count is null";
inline constexpr std::string_view kOutUniqueValueCountNull =
    "out_unique_value_count is null";
inline constexpr std::string_view kOutBytesNull = "out_bytes is null";
inline constexpr std::string_view kOutKeysNull = "out_keys is null";
inline constexpr std::string_view kOutObjectIdNull = "out_object_id is null";
inline constexpr std::string_view kDeletedCountNull = "deleted_count is null";
inline constexpr std::string_view kEvictedCountNull = "evicted_count is null";
inline constexpr std::string_view kStatsNull = "stats is null";
inline constexpr std::string_view kOutNull = "out is null";
inline constexpr std::string_view kOutSettingsNull = "out_settings is null";
inline constexpr std::string_view kPathHasNul = "path contains a NUL byte";
inline constexpr std::string_view kSemanticNotEnabled =
    "Semantic dedup not enabled. Rebuild with VELLAMOR_ENABLE_SEMANTIC=ON";
// "normalization_mode 99 is not a known NormalizationMode", and the same
// for the dedup mode.
inline constexpr std::string_view kNormalizationModePrefix =
    "normalization_mode ";
inline constexpr std::string_view kNotKnownNormalizationMode =
    " is not a known NormalizationMode";
inline constexpr std::string_view kDedupModePrefix = "dedup_mode ";
inline constexpr std::string_view kNotKnownDedupMode =
    " is not a known DedupMode";
// "the store records normalization mode WHITESPACE and cannot be opened
// with ASCII: ...".
inline constexpr std::string_view kStoreRecordsMode =
    "the store records normalization mode ";
inline constexpr std::string_view kCannotBeOpenedWith =
    " and cannot be opened with ";
inline constexpr std::string_view kModesNeverMeet =
    ": values stored under one mode would never be found as duplicates "
    "under another (open it with its own mode, or with "
    "use_recorded_settings)";
inline constexpr std::string_view kTxnNull = "txn is null";
inline constexpr std::string_view kRefcountNotUint64 =
    "refcount value is not uint64_le";
inline constexpr std::string_view kContentEntryTaken =
    "hash entry held by another writer";
inline constexpr std::string_view kRefcountUnderflow = "refcount underflow";
inline constexpr std::string_view kObjectMetaMissing =
    "object_meta missing; best-effort cleanup done";
inline constexpr std::string_view kMetaParseFailed =
    "Failed to parse object metadata";
inline constexpr std::string_view kEstimateNumKeysUnavailable =
    "estimate-num-keys not available";
inline constexpr std::string_view kPutExceededRetries =
    "Put exceeded max_retries";
inline constexpr std::string_view kDeleteExceededRetries =
    "Delete exceeded max_retries";
inline constexpr std::string_view kBeginTransactionNull =
    "BeginTransaction returned null";
inline constexpr std::string_view kObjectExpired = "Object expired";
// A second open of a store: "the store at <path>" followed by one of the
// two endings, then the database's own text.
inline constexpr std::string_view kStoreAtPrefix = "the store at ";
inline constexpr std::string_view kAlreadyOpenInThisProcess =
    " is already open in this process";
inline constexpr std::string_view kLockedByAnotherProcess =
    " is locked by another process";
// "the store at <path> is held by process P, which this process was forked
// from: ...".
inline constexpr std::string_view kHeldByProcess = " is held by process ";
inline constexpr std::string_view kWhichThisWasForkedFrom =
    ", which this process was forked from: a forked child cannot open a store "
    "its parent holds (open it read-only, or close it in the parent before "
    "the fork)";
inline constexpr std::string_view kCannotCreateStoreAt =
    "cannot create the store at ";
inline constexpr std::string_view kParentDirectory = ": the parent directory ";
inline constexpr std::string_view kDoesNotExist = " does not exist";
inline constexpr std::string_view kDigestFailed =
    "SHA-256 digest could not be computed";
inline constexpr std::string_view kPutManyExceededRetries =
    "PutMany exceeded max_retries";
inline constexpr std::string_view kValuesOutNull = "values_out is null";
inline constexpr std::string_view kStatusesOutNull = "statuses_out is null";
inline constexpr std::string_view kDeleteManyExceededRetries =
    "DeleteMany exceeded max_retries";
inline constexpr std::string_view kExistedCountNull = "existed_count is null";
inline constexpr std::string_view kWriteExceededRetries =
    "Write exceeded max_retries";
// Store::Backup: "backup destination <dest> ..." and one of the endings.
inline constexpr std::string_view kBackupDestination = "backup destination ";
inline constexpr std::string_view kIsNotEmpty =
    " exists and is not empty: a backup goes into a new or empty directory";
inline constexpr std::string_view kIsNotADirectory =
    " exists and is not a directory";
inline constexpr std::string_view kCouldNotBeRemoved =
    " is empty but could not be replaced: ";
// Every write, repair and maintenance call of a store opened read-only.
inline constexpr std::string_view kStoreIsReadOnly =
    "the store is open read-only (Options.read_only): writes, repairs and "
    "maintenance need a read-write open";
// The private directory of a read-only open, in the directory for temporary
// files: the prefix, the opening process's id, a dash, and six characters
// that mkdtemp chooses.
inline constexpr std::string_view kReaderDirPrefix = "vellamor-reader-";
inline constexpr std::string_view kReaderDirUnique = "-XXXXXX";
inline constexpr std::string_view kReaderDirFailed =
    "cannot make the working directory of a read-only open: ";
// A read-only open whose follower could not be opened on a still state of
// the store's files, the owner flushing all the while.
inline constexpr std::string_view kReaderCannotSettle =
    "the read-only open could not catch up with a store that its owner keeps "
    "flushing; try again later";

// A read-only open of a store whose live table files are not all there:
// "the table file <file> that <manifest> names is missing", or "... names
// holds <n> bytes, not the <m> recorded", each further file after "; ".
inline constexpr std::string_view kTheTableFile = "the table file ";
inline constexpr std::string_view kAndTheTableFile = "; the table file ";
inline constexpr std::string_view kTableFileThat = " that ";
inline constexpr std::string_view kTableFileIsMissing = " names is missing";
inline constexpr std::string_view kTableFileHolds = " names holds ";
inline constexpr std::string_view kTableFileBytesNotThe = " bytes, not the ";
inline constexpr std::string_view kTableFileRecorded = " recorded";

// A damaged write-ahead log: "the write-ahead log <file> is damaged at
// offset <n> (<reason>), before its end; ..." for the refused open, and
// "<file> at offset <n>: <reason>" for each damaged file of a salvage.
inline constexpr std::string_view kTheLog = "the write-ahead log ";
inline constexpr std::string_view kIsDamagedAtOffset = " is damaged at offset ";
inline constexpr std::string_view kBeforeItsEnd =
    "), before its end; the store was not opened, so that no record after "
    "the damage is dropped: salvage_damaged_log opens it and recovers every "
    "record that can be read";
inline constexpr std::string_view kAtOffset = " at offset ";
namespace log {
inline constexpr std::string_view kChecksumMismatch = "checksum mismatch";
inline constexpr std::string_view kBadRecordLength =
    "record length past the end of its block";
inline constexpr std::string_view kZeroedBytes = "zeroed bytes";
inline constexpr std::string_view kRecordWithoutEnd =
    "record without its last fragment";
inline constexpr std::string_view kFragmentWithoutStart =
    "fragment without the start of its record";
inline constexpr std::string_view kUnknownRecordType = "unknown record type";
}  // namespace log

// Ingest: its statuses, and the texts of the per-file failures it makes
// itself (the others are the system's own).
inline constexpr std::string_view kStoreNull = "store is null";
inline constexpr std::string_view kIngestStopped =
    "Ingest stopped by the progress callback";
inline constexpr std::string_view kNotARegularFile = "not a regular file";
inline constexpr std::string_view kSymlinkNotFollowed =
    "a symbolic link, not followed";
inline constexpr std::string_view kUnknownError = "unknown error";

// VerifyDigests: its statuses.
inline constexpr std::string_view kVerifyStopped =
    "Verification stopped by the progress callback";

// Store::Check: its statuses, and the pieces of its problem descriptions.
inline constexpr std::string_view kReportNull = "report is null";
inline constexpr std::string_view kCheckStopped =
    "Check stopped by the progress callback";
namespace check {
inline constexpr std::string_view kKey = "key ";
inline constexpr std::string_view kObject = "object ";
inline constexpr std::string_view kNamesObject = " names object ";
inline constexpr std::string_view kWhichDoesNotExist = ", which does not exist";
inline constexpr std::string_view kWhichHasNoValue = ", which has no value";
inline constexpr std::string_view kWhichHasNoMetadata =
    ", which has no metadata";
inline constexpr std::string_view kLacksIts = " lacks its ";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kAnd = " and ";
inline constexpr std::string_view kHasCountOf = " has a count of ";
inline constexpr std::string_view kBytes = " bytes";
inline constexpr std::string_view kHasCount = " has count ";
inline constexpr std::string_view kBut = " but ";
inline constexpr std::string_view kKeysNameIt = " keys name it";
inline constexpr std::string_view kHasMetadataOf = " has a metadata record of ";
inline constexpr std::string_view kNotFramed =
    " bytes that is not in the framed form";
inline constexpr std::string_view kRecordsHashOf =
    " records a content hash of ";
inline constexpr std::string_view kRecordsSize = " records size ";
inline constexpr std::string_view kButHolds = " but holds ";
inline constexpr std::string_view kValueDoesNotHash =
    ": its value does not hash to its recorded content hash ";
inline constexpr std::string_view kUnderAnyMode =
    " under any normalization mode";
inline constexpr std::string_view kContentHash = "content hash ";
inline constexpr std::string_view kOfObject = " of object ";
inline constexpr std::string_view kHasNoDedupEntry = " has no dedup entry";
inline constexpr std::string_view kHasContentHash = " has content hash ";
inline constexpr std::string_view kWhichDedupMapsTo =
    ", which the dedup index maps to object ";
inline constexpr std::string_view kWithTheSameHash = " with the same hash";
inline constexpr std::string_view kDedupEntry = "dedup entry ";
inline constexpr std::string_view kWhichHasContentHash =
    ", which has content hash ";
inline constexpr std::string_view kWhoseMetadataIsMalformed =
    ", whose metadata is malformed";
inline constexpr std::string_view kHasNoLruEntryAt =
    " has no LRU entry at its last access time ";
inline constexpr std::string_view kLruEntry = "LRU entry ";
inline constexpr std::string_view kIsShorterThanTime =
    " is shorter than its 8-byte time";
inline constexpr std::string_view kLruEntryAtTime = "LRU entry at time ";
inline constexpr std::string_view kWhoseLastAccessIs =
    ", whose last access time is ";
inline constexpr std::string_view kWhichRecordsNoAccess =
    ", which records no access time";
inline constexpr std::string_view kRunningTotalIs = "running byte total is ";
inline constexpr std::string_view kButMetadataRecords =
    " but the objects' metadata records ";
inline constexpr std::string_view kTheFamily = "the ";
inline constexpr std::string_view kCouldNotBeRead =
    " family could not be read: ";
// After a read error in the object walk: how many objects it did not reach.
inline constexpr std::string_view kNotExaminedBefore = "; ";
inline constexpr std::string_view kNotExaminedAfter =
    " objects from there on were not examined";
inline constexpr std::string_view kEllipsis = "...";
// The PostgreSQL backend's running totals (its counter stripes) and tables:
// "running key count is 3 but the store holds 4 keys", "the objects table
// could not be read: ...".
inline constexpr std::string_view kRunningKeyCountIs = "running key count is ";
inline constexpr std::string_view kRunningObjectCountIs =
    "running object count is ";
inline constexpr std::string_view kButTheStoreHolds = " but the store holds ";
inline constexpr std::string_view kKeys = " keys";
inline constexpr std::string_view kObjects = " objects";
inline constexpr std::string_view kTableCouldNotBeRead =
    " table could not be read: ";
}  // namespace check

}  // namespace msg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_MESSAGES_H_
