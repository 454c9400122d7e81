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
inline constexpr std::string_view kPathHasNul = "path contains a NUL byte";
inline constexpr std::string_view kSemanticNotEnabled =
    "Semantic dedup not enabled. Rebuild with VELLAMOR_ENABLE_SEMANTIC=ON";
inline constexpr std::string_view kTxnNull = "txn is null";
inline constexpr std::string_view kRefcountNotUint64 =
    "refcount value is not uint64_le";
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
inline constexpr std::string_view kDigestFailed =
    "SHA-256 digest could not be computed";
inline constexpr std::string_view kPutManyExceededRetries =
    "PutMany exceeded max_retries";
inline constexpr std::string_view kValuesOutNull = "values_out is null";
inline constexpr std::string_view kStatusesOutNull = "statuses_out is null";

}  // namespace msg
}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_MESSAGES_H_
