// Copyright 2026 The Vellamor Authors.
//
// The texts of the errors that the binding raises itself.

#ifndef VELLAMOR_PYTHON_MESSAGES_H_
#define VELLAMOR_PYTHON_MESSAGES_H_

namespace vellamor {
namespace python {
namespace msg {

// Being inline, each text is one shared definition across all sources that include this header.
inline constexpr char kStoreIsClosed[] = "Store is closed";
inline constexpr char kReleaseProbeNoOutcome[] =
    "release probe: the armed thread neither released the interpreter lock "
    "nor returned";
inline constexpr char kValueMustBeBytesOrStr[] = "value must be bytes or str";
inline constexpr char kValueNotValidText[] =
    "value str is not valid text (it holds a lone surrogate); give binary "
    "data as bytes";
// RaiseKeyNotFound appends the decoded key directly, so the trailing space is the separator.
inline constexpr char kKeyNotFoundPrefix[] = "Key not found: ";
inline constexpr char kItemNotAPair[] =
    "put_many items must be (key, value) pairs";
// Names the same three types that the Key converter in keys.h accepts.
inline constexpr char kKeyMustBeBytesOrStr[] =
    "key must be bytes, bytearray or str";
inline constexpr char kProgressNotCallable[] =
    "progress must be callable or None";
// PyBatch::EnsureUsable raises this as ValueError for put, delete, commit and re-entering the
// block. A batch is finished even when the commit at the end of its block failed; clear and len do
// not check.
inline constexpr char kBatchIsFinished[] =
    "Batch is finished: the with block that used it has ended";
// A str is itself iterable in Python: "abc" would otherwise pass as the three keys "a", "b" and
// "c".
inline constexpr char kKeysNotASingleKey[] =
    "delete_many takes an iterable of keys, not a single str or bytes key";
// Iterating bytes yields integers, so b"ab" would give 97 and 98, which are not keys.
inline constexpr char kGetManyKeysNotASingleKey[] =
    "get_many takes an iterable of keys, not a single str or bytes key";
inline constexpr char kCalledFromProgress[] =
    "a check's progress callback cannot call the store being checked";

inline constexpr char kIngestItemNotAPair[] =
    "ingest files must be (key, path) pairs";
inline constexpr char kJobsBelowOne[] = "jobs must be at least 1";
inline constexpr char kIngestCalledFromProgress[] =
    "an ingest's progress callback cannot call the store being ingested into";
inline constexpr char kVerifyItemNotAPair[] =
    "verify_digests takes (key, (size, sha256)) pairs";
inline constexpr char kVerifySizeNegative[] =
    "an expected size must not be negative";
// This is the raw digest length (256 bits); the usual hexadecimal form has 64 characters.
inline constexpr char kVerifyDigestNot32Bytes[] =
    "an expected SHA-256 must be 32 bytes";
inline constexpr char kVerifyCalledFromProgress[] =
    "a verification's progress callback cannot call the store being read";

}  // namespace msg
}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_MESSAGES_H_
