// Copyright 2026 The Vellamor Authors.
//
// PyStore is the native object behind the Python class `Store`: it owns one
// engine store, remembers the path it was opened with and whether it has been
// closed.
//
// Every member that reaches the engine refuses a closed store with ValueError
// "Store is closed", converts its arguments, makes exactly one engine call,
// and turns a failed status into the module's exception. Engine calls on
// several threads may run at once; each holds `engine_mutex_` shared for its
// duration, and Close holds it exclusively, so a close waits for the calls in
// flight and calls that arrive after it raise ValueError.
//
// The interpreter lock: every engine call runs with it released, except the
// reads that memory may serve: get (with or without a default), [], in,
// get_object_id, and get_many and iteration pages of a few keys. Those begin
// with the lock held and let go of it only at their first step that may
// block (a read of a table file, or the transaction of an access-time
// update), doing the rest without it; a read served from the memtables and
// the block cache keeps it throughout, since it takes less time than handing
// the lock to another thread and back. While most of a store's recent such
// reads needed files, its reads release the lock from the start, save one in
// a few that tries memory again (ReadPolicy). Threads wait for
// `engine_mutex_` only with the interpreter lock released (a read holding it
// only tries the engine lock, and goes the released way when a close holds
// it), and no engine step that holds one of the engine's own locks waits for
// the interpreter lock, so the locks cannot deadlock. Right after each
// release (and inside the shared lock, for an engine call) the thread passes
// the test-only gate of release_probe.h. A callback that an engine call makes
// into Python (the progress of check and of ingest) takes the interpreter
// lock back for its run through EngineCallback, so that a call it makes on
// the same store raises instead of waiting for itself.

#ifndef VELLAMOR_PYTHON_PY_STORE_H_
#define VELLAMOR_PYTHON_PY_STORE_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
#include "path_arg.h"
#include "read_policy.h"
#include "vellamor/options.h"
#include "vellamor/store.h"

namespace vellamor {
namespace python {

class PyStore;

// The callbacks into Python that one engine call on `store` makes (the
// progress of check and of ingest), run as the lock protocol wants them:
// each takes the interpreter lock back, and while it runs a call it makes on
// that store raises RuntimeError `message` (which must outlive this object)
// instead of waiting for the engine lock its own thread holds. The first
// exception a callback raises stops the engine call (Run returns false, then
// and for every later callback, which is not run) and is raised again by
// RethrowIfRaised once the engine call has returned.
class EngineCallback {
 public:
  EngineCallback(const PyStore* store, const char* message)
      : store_(store), message_(message) {}
  EngineCallback(const EngineCallback&) = delete;
  EngineCallback& operator=(const EngineCallback&) = delete;

  // Raises TypeError "progress must be callable or None" unless `progress`
  // is one of them.
  static void RequireCallableOrNone(const pybind11::object& progress);

  // Runs `callback` with the interpreter lock, from a thread that holds it
  // released; true unless this or an earlier callback raised.
  bool Run(const std::function<void()>& callback);

  // Runs one progress step of a long engine call, as Run does: the handlers
  // of pending signals run first, so that what they raise (KeyboardInterrupt,
  // say) stops the call as the callable's own exception does, also without
  // a callable; then `progress(figures...)` unless `progress` is None.
  template <typename... Figures>
  bool RunProgress(const pybind11::object& progress, Figures... figures) {
    return Run([&] {
      if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
      if (!progress.is_none()) progress(figures...);
    });
  }

  // Raises what a callback raised, if one did. Requires the interpreter lock.
  void RethrowIfRaised() const;

 private:
  const PyStore* const store_;
  const char* const message_;
  std::exception_ptr raised_;
};

class PyStore : public std::enable_shared_from_this<PyStore> {
 public:
  // Batch reads of at most this many keys, the first page of an iteration
  // among them, first try memory alone with the interpreter lock held (see
  // CallEngineFromMemory); larger ones release it from the start, their
  // engine work outweighing the hand-off of the lock.
  static constexpr size_t kMemoryFirstKeys = 32;

  // Creates a closed wrapper with no engine store; Open is the way to get an
  // open one.
  PyStore() = default;

  PyStore(const PyStore&) = delete;
  PyStore& operator=(const PyStore&) = delete;

  // Opens the engine store at `path` (str, bytes, bytearray or os.PathLike)
  // with `options`. Raises through CheckStatus when the engine open fails;
  // nothing is left behind then.
  static std::shared_ptr<PyStore> Open(const PathArg& path,
                                       const Options& options);

  // Stores `value` (bytes, or str as UTF-8) under `key`. Raises TypeError
  // "value must be bytes or str" for any other value type.
  void Put(const Key& key, const pybind11::object& value);

  // Returns the value of `key` as bytes, or as str when `decode`. A missing
  // or expired key raises NotFoundError "Key not found: <key>".
  pybind11::object Get(const Key& key, bool decode);

  // As Get, but a missing or expired key returns `default_value` itself.
  pybind11::object GetOr(const Key& key, const pybind11::object& default_value,
                         bool decode);

  void Delete(const Key& key);

  // Exact counts by a scan, or in constant time from the running counts the
  // engine keeps when `approximate` (a read-only store scans either way).
  uint64_t CountKeys(bool approximate);
  uint64_t CountUniqueValues(bool approximate);

  // Keys beginning with `prefix`, at most `limit` of them (0 = no limit).
  std::vector<Key> ListKeys(uint64_t limit, const Key& prefix);

  // Maintenance; each returns the number of objects removed.
  uint64_t Sweep();
  uint64_t Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds);
  uint64_t EvictLru(uint64_t target_bytes);

  // The health record as a dict of its eight fields, in declaration order.
  pybind11::dict GetHealth();

  // The engine's running byte total. Called with the interpreter lock held;
  // released for a read-only store, which may sum it afresh.
  uint64_t TotalBytes();

  // Catches a read-only store up with its owner's writes (nothing to do for
  // a read-write one).
  void Refresh();

  // Whether the store was opened read-only. Works on a closed store.
  bool read_only() const { return read_only_; }

  // What the open skipped of damaged write-ahead logs, as a dict (see
  // vellamor.reports.LogSalvageReport), or None when it skipped nothing.
  // Called with the interpreter lock held.
  pybind11::object GetLogSalvage() const;

  // The store's recorded settings (Store::GetSettings) as a dict, the modes
  // as their enumeration members.
  pybind11::dict Settings();

  // The location as `shown_` holds it, decoded as os.fsdecode does (bytes
  // that are not valid in the file-system encoding become lone surrogates),
  // so that any path that opened reads back. Works on a closed store.
  pybind11::str path() const;

  // Whether Close has completed (not merely begun).
  bool closed() const { return closed_.load(); }

  void Flush();

  // The 16 raw bytes of the id of the object `key` refers to.
  pybind11::bytes GetObjectId(const Key& key);

  // Stops the engine store after the calls in flight have finished. Never
  // raises; closing again does nothing.
  void Close();

  // Context manager: Enter refuses a closed store and returns this object;
  // Exit closes it and ignores its arguments.
  PyStore& Enter();
  void Exit(const pybind11::object& exc_type, const pybind11::object& exc_value,
            const pybind11::object& traceback);

  // Mapping protocol. Contains is true exactly when a Get succeeds.
  bool Contains(const Key& key);
  pybind11::object GetItem(const Key& key);
  uint64_t Len();

  // Names the store by `shown_`, decoded as `path` is.
  pybind11::str Repr() const;

  // True exactly when the store holds at least one key (one seek).
  bool Bool();

  // Stores every (key, value) pair of `items` (a mapping, or an iterable of
  // pairs) in one engine call: all or nothing. Every pair is converted first;
  // TypeError for an item that is not a pair, a key that is not a key or a
  // value that is not bytes or str, with nothing written.
  void PutMany(const pybind11::object& items);

  // The values of `keys` (an iterable of keys) in one engine call, from one
  // snapshot, as a list in the order of `keys`: bytes, or str when `decode`,
  // and `default_value` itself for a key that is missing or expired. Another
  // failure of any key raises its exception.
  pybind11::list GetMany(const pybind11::object& keys,
                         const pybind11::object& default_value, bool decode);

  // What an iteration yields for each key.
  enum class Yield { kKeys, kValues, kItems };

  // A new iterator over the keys that begin with `prefix`, in bytewise order,
  // yielding keys (as listings give them), values (bytes, or str when
  // `decode`) or (key, value) tuples. Keys are read in pages of a bounded
  // number from the engine, each page from one snapshot, and values a page at
  // a time; a key removed, or whose value went or expired, before its page is
  // read is left out, and one added meanwhile may or may not come: changes
  // made during the iteration never make it fail. The iterator keeps this
  // store alive; it raises ValueError "Store is closed" once the store is
  // closed, and the exception of any other engine failure.
  pybind11::iterator Iterate(Yield yield, const Key& prefix, bool decode);

  // Removes every key of `keys` (an iterable of keys, not a str or bytes) in
  // one engine call: all or nothing. Every key is converted first; TypeError
  // for a key that is not a key, with nothing removed. Returns the number of
  // keys that existed.
  uint64_t DeleteMany(const pybind11::object& keys);

  // Commits `batch` in one engine call (Store::Write): all or nothing.
  void Write(const WriteBatch& batch);

  // Writes a consistent copy of the store into `dest`, which must not exist
  // or be an empty directory (Store::Backup).
  void Backup(const PathArg& dest);

  // Raises ValueError "Store is closed" when the store is closed or closing.
  void EnsureOpen() const;

  // One page of the key scan behind Iterate: at most `limit` keys that begin
  // with `prefix`, after `*after` (from the first when null).
  std::vector<std::string> ScanPage(const std::string& prefix,
                                    const std::string* after, uint64_t limit);

  // The values of `keys` from one snapshot, with each key's status.
  void ReadPage(const std::vector<std::string>& keys,
                std::vector<std::string>* values,
                std::vector<Status>* statuses);

  // Runs the engine's integrity check (with `repair`, its repairs too) and
  // returns the report as a dict. `progress`, when not None, is called as
  // progress(phase, done, total) with the interpreter lock taken back for
  // each call; an exception it raises stops the check and is raised here.
  // Raises TypeError "progress must be callable or None" for anything else.
  // A callback that calls a member of this store that reaches the engine
  // (or closes it) gets RuntimeError "a check's progress callback cannot call
  // the store being checked" from that call.
  pybind11::dict Check(bool repair, const pybind11::object& progress);

  // Runs `call` on the engine store as the members above make their engine
  // call: for the members that other files of the binding define.
  Status RunEngineCall(const std::function<Status(Store&)>& call);

 private:
  // True when Close has begun or completed, or no engine store exists.
  bool IsClosed() const { return closing_.load() || closed_.load() || !store_; }

  // Runs `call` on the engine store with the interpreter lock released and
  // `engine_mutex_` held shared; raises ValueError "Store is closed" instead
  // when a close began after the caller's EnsureOpen.
  template <typename Call>
  Status CallEngine(Call&& call);

  // As CallEngine, for a read that first tries memory alone: runs
  // `call(store, hook)` with the interpreter lock held and `engine_mutex_`
  // tried shared, the hook letting go of the interpreter lock if the read is
  // about to block. When the read is not of `few_keys` (a batch or a page of
  // more than a few), `read_policy_` says most recent reads needed files, or
  // the engine lock is not free at once (a close holds it), runs
  // `call(store, nullptr)` through CallEngine instead.
  template <typename Call>
  Status CallEngineFromMemory(Call&& call, bool few_keys = true);

  // The value of `key` and its status, in one engine call that first tries
  // memory alone: the read of get, get with a default, [] and in. Raises
  // ValueError "Store is closed" for a closed store.
  Status ReadValue(const Key& key, std::string* value);

  // The values of `keys` from one snapshot, with each key's status, in one
  // engine call: first from memory alone for a batch of a few keys.
  Status ReadMany(const std::vector<std::string_view>& keys,
                  std::vector<std::string>* values,
                  std::vector<Status>* statuses);

  // The engine store; set by Open before the wrapper is visible to Python and
  // never replaced.
  std::unique_ptr<Store> store_;
  // The location as the store shows it (path, repr): a path given to Open
  // byte for byte; for a PostgreSQL connection URI, which may hold a
  // password, its redacted form (see ShownLocation). The engine alone sees
  // the URI as given.
  std::string shown_;
  // Options::read_only of the open.
  bool read_only_ = false;
  // Set once Store::Close has returned. Atomic because Close writes it with
  // the interpreter lock released.
  std::atomic<bool> closed_{true};
  // Set when Close begins, before it waits for the calls in flight.
  std::atomic<bool> closing_{false};
  // Held shared by every engine call, exclusively by Close.
  std::shared_mutex engine_mutex_;
  // Whether reads try memory first (see CallEngineFromMemory).
  ReadPolicy read_policy_;
};

// Registers the class `Store` on `m`. Needs Options to be registered.
void RegisterStore(pybind11::module_& m);

}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_PY_STORE_H_
