// Copyright 2026 The Vellamor Authors.

#include "records.h"

#include <string>

#include "docstrings.h"
#include "instance_guard.h"
#include "vellamor/health_stats.h"
#include "vellamor/options.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// Shows just two of the settings, so two Options that differ elsewhere print alike; compare the
// attributes themselves to tell them apart.
std::string OptionsRepr(const Options& options) {
  return "<vellamor.Options block_cache_bytes=" +
         std::to_string(options.block_cache_bytes) +
         " default_ttl_seconds=" + std::to_string(options.default_ttl_seconds) +
         ">";
}

// std::to_string of a double prints it as "%f" does.
std::string HealthStatsRepr(const HealthStats& stats) {
  // The ratio comes out with six decimals, so 1.5 prints as 1.500000, while the integer counts
  // print as they are.
  return "<vellamor.HealthStats keys=" + std::to_string(stats.total_keys) +
         " objects=" + std::to_string(stats.total_objects) +
         " bytes=" + std::to_string(stats.total_bytes) +
         " dedup_ratio=" + std::to_string(stats.dedup_ratio) + ">";
}

}  // namespace

// Run this before RegisterRecords: pybind11 writes the signature of the normalization_mode
// property when it is defined, and an enum not yet registered would appear there under its C++
// name. An enumerator added in C++ needs its own value() line here, or Python has no member for it
// and its repr shows question marks.
void RegisterEnums(py::module_& m) {
  // Without export_values() the members are reached through the type, as in DedupMode.EXACT, and
  // do not become names of the module itself.
  py::enum_<DedupMode>(m, "DedupMode", "Deduplication mode")
      .value("EXACT", DedupMode::EXACT, "SHA-256 content hash (default)")
      .value("SEMANTIC", DedupMode::SEMANTIC, "Embedding similarity");

  // Options.normalization_mode takes members of this type. pybind11 converts no plain int to an
  // enum implicitly, so assigning 1 raises TypeError, while NormalizationMode(1) builds a member
  // explicitly.
  py::enum_<NormalizationMode>(m, "NormalizationMode",
                               "Text normalization for dedup")
      .value("NONE", NormalizationMode::NONE, "Exact byte match (default)")
      .value("WHITESPACE", NormalizationMode::WHITESPACE, "Collapse whitespace")
      .value("ASCII", NormalizationMode::ASCII,
             "Whitespace + ASCII case folding")
      .value("UNICODE", NormalizationMode::UNICODE,
             "Whitespace + Unicode normalization");
}

// Binds one record that Python fills in and one that it can just read. Each attribute name is a
// string tied to a member pointer, so renaming a C++ member leaves the Python name as it was, and
// a field added to either struct stays invisible to Python until it gets a line here.
void RegisterRecords(py::module_& m) {
  // Kept in a variable, not written as one chained expression, because the finished class object
  // is passed on again after its attributes are defined.
  auto options =
      py::class_<Options>(m, "Options", "Store configuration options");
  // The constructor takes no arguments, so Python code creates an Options with the C++ defaults
  // and then assigns attributes. The defaults quoted in the doc strings are plain text that
  // nothing here ties to the struct, so a default changed in C++ has to be changed here too.
  // Assignment converts the value to the member's C++ type and raises TypeError when that fails;
  // it checks no range, such as the 0-1 given for retry_jitter_factor.
  options.def(py::init<>())
      .def_readwrite("block_cache_bytes", &Options::block_cache_bytes,
                     "Block cache size in bytes (default: 256MB)")
      .def_readwrite("bloom_bits_per_key", &Options::bloom_bits_per_key,
                     "Bloom filter bits per key (default: 10)")
      .def_readwrite("lock_timeout_ms", &Options::lock_timeout_ms,
                     "Transaction lock timeout (default: 2000ms)")
      .def_readwrite("max_retries", &Options::max_retries,
                     "Maximum transaction retries (default: 16)")
      .def_readwrite("retry_base_delay_us", &Options::retry_base_delay_us,
                     "Retry base delay in microseconds (default: 1000)")
      .def_readwrite("retry_max_delay_us", &Options::retry_max_delay_us,
                     "Maximum retry delay (default: 100000)")
      .def_readwrite("retry_jitter_factor", &Options::retry_jitter_factor,
                     "Retry jitter factor 0-1 (default: 0.5)")
      .def_readwrite("enable_gc", &Options::enable_gc,
                     "Enable garbage collection (default: True)")
      .def_readwrite("default_ttl_seconds", &Options::default_ttl_seconds,
                     "Default TTL in seconds, 0=no expiration (default: 0)")
      .def_readwrite("max_store_bytes", &Options::max_store_bytes,
                     "Maximum store size, 0=unlimited (default: 0)")
      .def_readwrite("eviction_target_ratio", &Options::eviction_target_ratio,
                     "Target fill ratio for eviction (default: 0.8)")
      .def_readwrite("track_access_time", &Options::track_access_time,
                     "Enable LRU tracking (default: True)")
      .def_readwrite("lru_update_interval_seconds",
                     &Options::lru_update_interval_seconds,
                     "Minimum seconds between LRU updates (default: 3600)")
      .def_readwrite("normalization_mode", &Options::normalization_mode,
                     "Text normalization mode (default: NONE). Values that "
                     "are equal after normalization share one object, and "
                     "get returns the bytes of the first of them stored")
      .def_readwrite("normalization_max_bytes",
                     &Options::normalization_max_bytes,
                     "Max bytes to normalize (default: 1MB)")
      .def_readwrite("salvage_damaged_log", &Options::salvage_damaged_log,
                     "Open a store whose write-ahead log is damaged before "
                     "its end, skipping what cannot be read; else the open "
                     "raises CorruptionError (default: False)")
      .def_readwrite("read_only", &Options::read_only,
                     "Open for reading only, beside the store's owner "
                     "(default: False)")
      .def_readwrite("refresh_interval_ms", &Options::refresh_interval_ms,
                     "Read-only: ms between automatic catch-ups (default: 100)")
      .def_readwrite("use_recorded_settings", &Options::use_recorded_settings,
                     doc::kUseRecordedSettings)
      .def_readwrite("create_if_missing", &Options::create_if_missing,
                     doc::kCreateIfMissing)
      .def_readwrite("connection_pool_size", &Options::connection_pool_size,
                     doc::kConnectionPoolSize)
      .def_readwrite("connect_timeout_seconds",
                     &Options::connect_timeout_seconds,
                     doc::kConnectTimeoutSeconds)
      .def_readwrite("failover_wait_ms", &Options::failover_wait_ms,
                     doc::kFailoverWaitMs)
      .def("__repr__", &OptionsRepr);
  RefuseInstancesWithoutConstructor(options);

  // No py::init is defined for this class, so calling HealthStats() from Python raises TypeError;
  // an instance can come only from a C++ value that the binding converts.
  auto health =
      py::class_<HealthStats>(m, "HealthStats", "Store health statistics");
  // def_readonly defines no setter, so assigning to one of these attributes raises AttributeError.
  // Each read converts the member's current value afresh. The repr shows four of the eight fields,
  // leaving out the expired and orphaned counts and both ages.
  health
      .def_readonly("total_keys", &HealthStats::total_keys,
                    "Total number of keys")
      .def_readonly("total_objects", &HealthStats::total_objects,
                    "Total number of unique objects")
      .def_readonly("total_bytes", &HealthStats::total_bytes,
                    "Total storage size in bytes")
      .def_readonly("expired_objects", &HealthStats::expired_objects,
                    "Number of expired objects")
      .def_readonly("orphaned_objects", &HealthStats::orphaned_objects,
                    "Number of orphaned objects (refcount=0)")
      .def_readonly("oldest_object_age_s", &HealthStats::oldest_object_age_s,
                    "Age of oldest object in seconds")
      .def_readonly("newest_access_age_s", &HealthStats::newest_access_age_s,
                    "Time since most recent access in seconds")
      .def_readonly("dedup_ratio", &HealthStats::dedup_ratio,
                    "Deduplication ratio (keys / objects)")
      .def("__repr__", &HealthStatsRepr);
  RefuseInstancesWithoutConstructor(health);
}

}  // namespace python
}  // namespace vellamor
