// Copyright 2026 The Vellamor Authors.

#include "py_store.h"

#include <pybind11/stl.h>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "blocking_hook.h"
#include "docstrings.h"
#include "exceptions.h"
#include "instance_guard.h"
#include "messages.h"
#include "postgres/uri.h"
#include "release_probe.h"
#include "values.h"
#include "vellamor/health_stats.h"
#include "vellamor/store_settings.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// The bytes of a key given to a batch call, by the same rule as a key
// argument; raises TypeError for anything that is not a key.
Key KeyFrom(const py::handle& key) {
  py::detail::make_caster<Key> caster;
  if (!caster.load(key, /*convert=*/true)) {
    throw py::type_error(msg::kKeyMustBeBytesOrStr);
  }
  return py::detail::cast_op<Key&&>(std::move(caster));
}

// The hook of a read that first tries memory alone: lets go of the
// interpreter lock when the read is about to block, and takes it back when
// destroyed.
class ReleaseBeforeBlocking final : public internal::BlockingHook {
 public:
  void BeforeBlocking() override {
    released_.emplace();
    release_probe::Pass();
  }

  // Whether the read let go of the interpreter lock.
  bool released() const { return released_.has_value(); }

 private:
  std::optional<py::gil_scoped_release> released_;
};

// The store whose engine call is running a callback on this thread (a
// check's or an ingest's progress), if any, and the message a call on it
// raises meanwhile. That thread holds the store's engine lock shared: a call
// on the same store would take it again (or, for close, wait for it for ever).
thread_local const PyStore* calling_back_store = nullptr;
thread_local const char* calling_back_message = nullptr;

void RefuseCallFromProgress(const PyStore* store) {
  if (calling_back_store == store) {
    throw std::runtime_error(calling_back_message);
  }
}

// Marks, for the life of the scope, that this thread runs a callback from
// inside an engine call on `store`, whose calls then raise `message`. Scopes
// nest.
class CallingBackScope {
 public:
  CallingBackScope(const PyStore* store, const char* message)
      : saved_store_(calling_back_store), saved_message_(calling_back_message) {
    calling_back_store = store;
    calling_back_message = message;
  }
  ~CallingBackScope() {
    calling_back_store = saved_store_;
    calling_back_message = saved_message_;
  }
  CallingBackScope(const CallingBackScope&) = delete;
  CallingBackScope& operator=(const CallingBackScope&) = delete;

 private:
  const PyStore* const saved_store_;
  const char* const saved_message_;
};

// How a store opened at `location` names itself: a directory path as
// given; a PostgreSQL connection URI by the engine's redacted form (user,
// hosts, ports, database and store name: never a password or another
// connection option), or by its scheme alone should the URI not parse (it
// did for the open that succeeded, so that is not expected).
std::string ShownLocation(const std::string& location) {
  if (!internal::pg::IsPostgresUri(location)) return location;
  internal::pg::StoreUri parsed;
  if (internal::pg::ParseStoreUri(location, &parsed).ok()) {
    return parsed.redacted;
  }
  return location.substr(0, location.find("://") + 3);
}

}  // namespace

void EngineCallback::RequireCallableOrNone(const py::object& progress) {
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    throw py::type_error(msg::kProgressNotCallable);
  }
}

bool EngineCallback::Run(const std::function<void()>& callback) {
  py::gil_scoped_acquire acquire;
  if (raised_) return false;
  const CallingBackScope scope(store_, message_);
  try {
    callback();
    return true;
  } catch (...) {
    raised_ = std::current_exception();
    return false;
  }
}

void EngineCallback::RethrowIfRaised() const {
  if (raised_) std::rethrow_exception(raised_);
}

Status PyStore::RunEngineCall(const std::function<Status(Store&)>& call) {
  return CallEngine(call);
}

template <typename Call>
Status PyStore::CallEngine(Call&& call) {
  RefuseCallFromProgress(this);
  // Destroyed in reverse order: the shared lock goes before the interpreter
  // lock is taken back, also when this throws.
  py::gil_scoped_release release;
  std::shared_lock<std::shared_mutex> lock(engine_mutex_);
  if (IsClosed()) throw py::value_error(msg::kStoreIsClosed);
  release_probe::Pass();
  return std::forward<Call>(call)(*store_);
}

template <typename Call>
Status PyStore::CallEngineFromMemory(Call&& call, bool few_keys) {
  RefuseCallFromProgress(this);
  if (few_keys && read_policy_.TryMemoryFirst()) {
    // Destroyed in reverse order: the shared lock goes before the
    // interpreter lock is taken back, when the hook let go of it.
    ReleaseBeforeBlocking hook;
    std::shared_lock<std::shared_mutex> lock(engine_mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (IsClosed()) throw py::value_error(msg::kStoreIsClosed);
      const Status status = call(*store_, &hook);
      read_policy_.Record(hook.released());
      return status;
    }
  }
  // Released from the start: a read of many keys, the policy's choice, or a
  // close holds the engine lock, waited for as every call waits for it.
  return CallEngine([&](Store& store) { return call(store, nullptr); });
}

void PyStore::EnsureOpen() const {
  if (IsClosed()) throw py::value_error(msg::kStoreIsClosed);
}

std::shared_ptr<PyStore> PyStore::Open(const PathArg& path_arg,
                                       const Options& options) {
  const std::string& path = path_arg.bytes;
  auto py_store = std::make_shared<PyStore>();
  // The engine reads its own copy, so another thread assigning to the Python
  // Options object while the lock is released cannot race with the open.
  const Options options_copy = options;
  Status status;
  {
    py::gil_scoped_release release;
    release_probe::Pass();
    status = Store::Open(path, &py_store->store_, options_copy);
  }
  CheckStatus(status);
  py_store->shown_ = ShownLocation(path);
  py_store->read_only_ = options_copy.read_only;
  py_store->closed_ = false;
  return py_store;
}

void PyStore::Put(const Key& key, const py::object& value) {
  EnsureOpen();
  // A view: `value` is held by the caller for the whole call.
  const std::string_view value_bytes = ValueView(value);
  CheckStatus(CallEngine(
      [&](Store& store) { return store.Put(key.bytes, value_bytes); }));
}

Status PyStore::ReadValue(const Key& key, std::string* value) {
  EnsureOpen();
  return CallEngineFromMemory([&](Store& store, internal::BlockingHook* hook) {
    return internal::HookedReads::Get(store, key.bytes, value, hook);
  });
}

py::object PyStore::Get(const Key& key, bool decode) {
  std::string value;
  CheckKeyStatus(ReadValue(key, &value), key.bytes);
  return ValueToPython(value, decode);
}

py::object PyStore::GetOr(const Key& key, const py::object& default_value,
                          bool decode) {
  std::string value;
  const Status status = ReadValue(key, &value);
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  return ValueToPython(value, decode);
}

void PyStore::Delete(const Key& key) {
  EnsureOpen();
  CheckKeyStatus(
      CallEngine([&](Store& store) { return store.Delete(key.bytes); }),
      key.bytes);
}

uint64_t PyStore::CountKeys(bool approximate) {
  EnsureOpen();
  uint64_t count = 0;
  CheckStatus(CallEngine([&](Store& store) {
    return approximate ? store.CountKeysApprox(&count)
                       : store.CountKeys(&count);
  }));
  return count;
}

uint64_t PyStore::CountUniqueValues(bool approximate) {
  EnsureOpen();
  uint64_t count = 0;
  CheckStatus(CallEngine([&](Store& store) {
    return approximate ? store.CountUniqueValuesApprox(&count)
                       : store.CountUniqueValues(&count);
  }));
  return count;
}

std::vector<Key> PyStore::ListKeys(uint64_t limit, const Key& prefix) {
  EnsureOpen();
  std::vector<std::string> keys;
  CheckStatus(CallEngine([&](Store& store) {
    return store.ListKeys(&keys, limit, prefix.bytes);
  }));
  std::vector<Key> out;
  out.reserve(keys.size());
  for (std::string& key : keys) out.push_back(Key{std::move(key)});
  return out;
}

uint64_t PyStore::Sweep() {
  EnsureOpen();
  uint64_t deleted = 0;
  CheckStatus(CallEngine([&](Store& store) { return store.Sweep(&deleted); }));
  return deleted;
}

uint64_t PyStore::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds) {
  EnsureOpen();
  uint64_t deleted = 0;
  CheckStatus(CallEngine([&](Store& store) {
    return store.Prune(max_age_seconds, max_idle_seconds, &deleted);
  }));
  return deleted;
}

uint64_t PyStore::EvictLru(uint64_t target_bytes) {
  EnsureOpen();
  uint64_t evicted = 0;
  CheckStatus(CallEngine(
      [&](Store& store) { return store.EvictLRU(target_bytes, &evicted); }));
  return evicted;
}

py::dict PyStore::GetHealth() {
  EnsureOpen();
  HealthStats stats;
  CheckStatus(
      CallEngine([&](Store& store) { return store.GetHealth(&stats); }));
  py::dict health;
  health["total_keys"] = stats.total_keys;
  health["total_objects"] = stats.total_objects;
  health["total_bytes"] = stats.total_bytes;
  health["expired_objects"] = stats.expired_objects;
  health["orphaned_objects"] = stats.orphaned_objects;
  health["oldest_object_age_s"] = stats.oldest_object_age_s;
  health["newest_access_age_s"] = stats.newest_access_age_s;
  health["dedup_ratio"] = stats.dedup_ratio;
  return health;
}

py::dict PyStore::Settings() {
  EnsureOpen();
  StoreSettings settings;
  CheckStatus(
      CallEngine([&](Store& store) { return store.GetSettings(&settings); }));
  py::dict out;
  out["normalization_mode"] = settings.normalization_mode;
  out["dedup_mode"] = settings.dedup_mode;
  out["normalization_max_bytes"] = settings.normalization_max_bytes;
  out["default_ttl_seconds"] = settings.default_ttl_seconds;
  out["enable_gc"] = settings.enable_gc;
  out["track_access_time"] = settings.track_access_time;
  out["lru_update_interval_seconds"] = settings.lru_update_interval_seconds;
  out["recorded"] = settings.recorded;
  out["record_version"] = settings.record_version;
  return out;
}

uint64_t PyStore::TotalBytes() {
  EnsureOpen();
  if (read_only_) {
    // A read-only store may sum the total afresh, reading the database.
    uint64_t total = 0;
    CheckStatus(CallEngine([&](Store& store) {
      total = store.GetTotalStoreBytes();
      return Status::OK();
    }));
    return total;
  }
  // A read of the engine's atomic running total; the engine object outlives
  // every close, so no engine lock is needed.
  return store_->GetTotalStoreBytes();
}

py::object PyStore::GetLogSalvage() const {
  EnsureOpen();
  // Written by the open alone, so no engine lock is needed.
  const LogSalvage salvage = store_->GetLogSalvage();
  if (salvage.damage.empty()) return py::none();
  py::dict report;
  py::list damage;
  for (const std::string& text : salvage.damage) {
    damage.append(DecodePath(text));
  }
  report["damage"] = damage;
  report["records_recovered"] = salvage.records_recovered;
  report["records_skipped"] = salvage.records_skipped;
  report["bytes_skipped"] = salvage.bytes_skipped;
  return std::move(report);
}

void PyStore::Refresh() {
  EnsureOpen();
  CheckStatus(CallEngine([](Store& store) { return store.Refresh(); }));
}

void PyStore::Flush() {
  EnsureOpen();
  CheckStatus(CallEngine([](Store& store) { return store.Flush(); }));
}

py::bytes PyStore::GetObjectId(const Key& key) {
  EnsureOpen();
  std::string object_id;
  CheckKeyStatus(
      CallEngineFromMemory([&](Store& store, internal::BlockingHook* hook) {
        return internal::HookedReads::GetObjectId(store, key.bytes, &object_id,
                                                  hook);
      }),
      key.bytes);
  return py::bytes(object_id);
}

void PyStore::Close() {
  RefuseCallFromProgress(this);
  if (!closed_ && store_) {
    // From here on new calls are refused; the exclusive lock then waits for
    // the calls already inside the engine.
    closing_ = true;
    py::gil_scoped_release release;
    release_probe::Pass();
    std::unique_lock<std::shared_mutex> lock(engine_mutex_);
    if (!closed_) store_->Close();
    closed_ = true;
  }
  closed_ = true;
}

PyStore& PyStore::Enter() {
  EnsureOpen();
  return *this;
}

void PyStore::Exit(const py::object& /*exc_type*/,
                   const py::object& /*exc_value*/,
                   const py::object& /*traceback*/) {
  Close();
}

bool PyStore::Contains(const Key& key) {
  std::string value;
  return ReadValue(key, &value).ok();
}

py::object PyStore::GetItem(const Key& key) { return Get(key, false); }

uint64_t PyStore::Len() { return CountKeys(/*approximate=*/true); }

bool PyStore::Bool() {
  EnsureOpen();
  std::vector<std::string> first;
  CheckStatus(CallEngine(
      [&](Store& store) { return store.ListKeys(&first, /*limit=*/1, ""); }));
  return !first.empty();
}

py::str PyStore::path() const { return DecodePath(shown_); }

void PyStore::PutMany(const py::object& items) {
  EnsureOpen();
  // Every pair is converted before the engine is called, so that a pair that
  // does not convert raises with nothing written. The batch holds views: of
  // the converted keys, which a deque keeps in place as it grows, and into
  // the value objects, which `values` keeps alive for the call.
  const py::object pairs =
      PyDict_Check(items.ptr()) ||
              (PyMapping_Check(items.ptr()) && py::hasattr(items, "items"))
          ? items.attr("items")()
          : items;
  std::deque<Key> keys;
  std::vector<py::object> values;
  std::vector<KeyValueView> batch;
  for (const py::handle item : pairs) {
    auto [key, value] = PairFrom(item, msg::kItemNotAPair);
    keys.push_back(KeyFrom(key));
    values.push_back(std::move(value));
    batch.emplace_back(keys.back().bytes, ValueView(values.back()));
  }
  CheckStatus(CallEngine([&](Store& store) { return store.PutMany(batch); }));
}

namespace {

// The keys of `keys`, an iterable of keys, each converted by KeyFrom before
// anything is read or written. A str, bytes or bytearray is one key, whose
// iteration would give its letters: it raises TypeError `single_key_message`.
std::vector<Key> KeysFrom(const py::object& keys,
                          const char* single_key_message) {
  if (PyUnicode_Check(keys.ptr()) || PyBytes_Check(keys.ptr()) ||
      PyByteArray_Check(keys.ptr())) {
    throw py::type_error(single_key_message);
  }
  std::vector<Key> converted;
  for (const py::handle key : keys) converted.push_back(KeyFrom(key));
  return converted;
}

// Views of the bytes of `keys`, valid while `keys` is.
std::vector<std::string_view> KeyViews(const std::vector<Key>& keys) {
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (const Key& key : keys) views.push_back(key.bytes);
  return views;
}

}  // namespace

py::list PyStore::GetMany(const py::object& keys,
                          const py::object& default_value, bool decode) {
  EnsureOpen();
  const std::vector<Key> converted =
      KeysFrom(keys, msg::kGetManyKeysNotASingleKey);
  std::vector<std::string> values;
  std::vector<Status> statuses;
  CheckStatus(ReadMany(KeyViews(converted), &values, &statuses));
  py::list out(converted.size());
  for (size_t i = 0; i < converted.size(); ++i) {
    if (statuses[i].IsNotFound()) {
      out[i] = default_value;
      continue;
    }
    CheckStatus(statuses[i]);
    out[i] = ValueToPython(values[i], decode);
  }
  return out;
}

uint64_t PyStore::DeleteMany(const py::object& keys) {
  EnsureOpen();
  const std::vector<Key> converted = KeysFrom(keys, msg::kKeysNotASingleKey);
  const std::vector<std::string_view> views = KeyViews(converted);
  uint64_t existed = 0;
  CheckStatus(CallEngine(
      [&](Store& store) { return store.DeleteMany(views, &existed); }));
  return existed;
}

void PyStore::Write(const WriteBatch& batch) {
  EnsureOpen();
  CheckStatus(CallEngine([&](Store& store) { return store.Write(batch); }));
}

void PyStore::Backup(const PathArg& dest) {
  EnsureOpen();
  CheckStatus(
      CallEngine([&](Store& store) { return store.Backup(dest.bytes); }));
}

py::str PyStore::Repr() const {
  return DecodePath("<vellamor.Store path='" + shown_ +
                    "' closed=" + (closed_ ? "True" : "False") + ">");
}

std::vector<std::string> PyStore::ScanPage(const std::string& prefix,
                                           const std::string* after,
                                           uint64_t limit) {
  EnsureOpen();
  std::vector<std::string> keys;
  CheckStatus(CallEngineFromMemory(
      [&](Store& store, internal::BlockingHook* hook) {
        return internal::HookedReads::ScanKeys(store, prefix, after, limit,
                                               &keys, hook);
      },
      limit != 0 && limit <= kMemoryFirstKeys));
  return keys;
}

void PyStore::ReadPage(const std::vector<std::string>& keys,
                       std::vector<std::string>* values,
                       std::vector<Status>* statuses) {
  EnsureOpen();
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  CheckStatus(ReadMany(views, values, statuses));
}

Status PyStore::ReadMany(const std::vector<std::string_view>& keys,
                         std::vector<std::string>* values,
                         std::vector<Status>* statuses) {
  return CallEngineFromMemory(
      [&](Store& store, internal::BlockingHook* hook) {
        return internal::HookedReads::GetMany(store, keys, values, statuses,
                                              hook);
      },
      keys.size() <= kMemoryFirstKeys);
}

void RegisterStore(py::module_& m) {
  auto cls =
      py::class_<PyStore, std::shared_ptr<PyStore>>(m, "Store", doc::kStore);
  cls.def_static("open", &PyStore::Open, py::arg("path"),
                 py::arg("options") = Options(), doc::kOpen)
      .def("put", &PyStore::Put, py::arg("key"), py::arg("value"), doc::kPut)
      .def("get", &PyStore::Get, py::arg("key"), py::arg("decode") = false,
           doc::kGet)
      .def("get", &PyStore::GetOr, py::arg("key"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           doc::kGetWithDefault)
      .def("delete", &PyStore::Delete, py::arg("key"), doc::kDelete)
      .def("count_keys", &PyStore::CountKeys, py::arg("approximate") = false,
           doc::kCountKeys)
      .def("count_unique_values", &PyStore::CountUniqueValues,
           py::arg("approximate") = false, doc::kCountUniqueValues)
      .def("list_keys", &PyStore::ListKeys, py::arg("limit") = 0,
           py::arg("prefix") = "", doc::kListKeys)
      .def("sweep", &PyStore::Sweep, doc::kSweep)
      .def("prune", &PyStore::Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, doc::kPrune)
      .def("evict_lru", &PyStore::EvictLru, py::arg("target_bytes"),
           doc::kEvictLru)
      .def("get_health", &PyStore::GetHealth, doc::kGetHealth)
      .def_property_readonly("total_bytes", &PyStore::TotalBytes,
                             doc::kTotalBytes)
      .def_property_readonly("path", &PyStore::path, doc::kPath)
      .def_property_readonly("closed", &PyStore::closed, doc::kClosed)
      .def("flush", &PyStore::Flush, doc::kFlush)
      .def("get_object_id", &PyStore::GetObjectId, py::arg("key"),
           doc::kGetObjectId)
      .def("close", &PyStore::Close, doc::kClose)
      .def("__enter__", &PyStore::Enter, py::return_value_policy::reference)
      .def("__exit__", &PyStore::Exit)
      .def("__contains__", &PyStore::Contains)
      .def("__setitem__", &PyStore::Put)
      .def("__getitem__", &PyStore::GetItem)
      .def("__delitem__", &PyStore::Delete)
      .def("__len__", &PyStore::Len)
      .def("__repr__", &PyStore::Repr)
      .def("__bool__", &PyStore::Bool)
      .def("put_many", &PyStore::PutMany, py::arg("items"), doc::kPutMany)
      .def("get_many", &PyStore::GetMany, py::arg("keys"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           doc::kGetMany)
      .def("__iter__",
           [](PyStore& self) {
             return self.Iterate(PyStore::Yield::kKeys, Key{}, false);
           })
      .def(
          "keys",
          [](PyStore& self, const Key& prefix) {
            return self.Iterate(PyStore::Yield::kKeys, prefix, false);
          },
          py::arg("prefix") = "", doc::kKeys)
      .def(
          "items",
          [](PyStore& self, const Key& prefix, bool decode) {
            return self.Iterate(PyStore::Yield::kItems, prefix, decode);
          },
          py::arg("prefix") = "", py::arg("decode") = false, doc::kItems)
      .def(
          "values",
          [](PyStore& self, const Key& prefix, bool decode) {
            return self.Iterate(PyStore::Yield::kValues, prefix, decode);
          },
          py::arg("prefix") = "", py::arg("decode") = false, doc::kValues)
      .def("check", &PyStore::Check, py::arg("repair") = false,
           py::arg("progress") = py::none(), doc::kCheck)
      .def(
          "mapping",
          [](py::object self, bool decode) {
            // The view is plain Python, in the package beside this module.
            return py::module_::import("vellamor.mapping")
                .attr("StoreMapping")(std::move(self), decode);
          },
          py::arg("decode") = false, doc::kMapping)
      .def("delete_many", &PyStore::DeleteMany, py::arg("keys"),
           doc::kDeleteMany)
      .def("backup", &PyStore::Backup, py::arg("dest"), doc::kBackup)
      .def_property_readonly("log_salvage", &PyStore::GetLogSalvage,
                             doc::kLogSalvage)
      .def_property_readonly("read_only", &PyStore::read_only, doc::kReadOnly)
      .def("refresh", &PyStore::Refresh, doc::kRefresh)
      .def_property_readonly("settings", &PyStore::Settings, doc::kSettings);
  RefuseInstancesWithoutConstructor(cls);
}

}  // namespace python
}  // namespace vellamor
