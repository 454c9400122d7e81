// Copyright 2026 The Vellamor Authors.
//
// Options configures a store; DedupMode and NormalizationMode are its two
// enumerations.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_OPTIONS_H_
#define VELLAMOR_INCLUDE_VELLAMOR_OPTIONS_H_

#include <cstdint>
#include <memory>

#include "vellamor/clock.h"
#include "vellamor/metrics_sink.h"
#include "vellamor/tracer.h"

namespace vellamor {

// How values are matched for deduplication.
enum class DedupMode : int32_t {
  // SHA-256 of the (possibly normalized) value bytes. The only supported mode.
  EXACT = 0,
  // Embedding similarity. Not supported: Store::Open refuses it.
  SEMANTIC = 1,
};

// Text normalization applied to a value before it is hashed. The stored bytes
// are always the caller's own.
enum class NormalizationMode : int32_t {
  NONE = 0,        // exact byte match
  WHITESPACE = 1,  // collapse whitespace
  ASCII = 2,       // whitespace collapsing plus ASCII case folding
  UNICODE = 3,     // whitespace collapsing plus a fixed compatibility fold
};

// Configuration handed to Store::Open. The store copies the whole record when
// it is opened, so changing it afterwards has no effect on an open store.
// Copying the record shares the metrics sink and the tracer.
struct Options {
  // Capacity of the one LRU block cache shared by all column families.
  uint64_t block_cache_bytes = 268435456;
  // Bloom filter bits per key of every column family's tables.
  int32_t bloom_bits_per_key = 10;
  // Row-lock wait limit of every transaction the store begins.
  int32_t lock_timeout_ms = 2000;
  // Transaction attempts Put and Delete make; 0 or less means none.
  int32_t max_retries = 16;
  // Backoff before the first retry.
  uint64_t retry_base_delay_us = 1000;
  // Upper bound of the backoff before jitter.
  uint64_t retry_max_delay_us = 100000;
  // Relative width of the random jitter applied to each backoff (0 to 1).
  double retry_jitter_factor = 0.5;
  // Reclaim an object in the same transaction when its last reference goes;
  // when false it stays as an orphan until Sweep removes it.
  bool enable_gc = true;
  // Time to live of every object, counted from creation; 0 = never expires.
  uint64_t default_ttl_seconds = 0;
  // Maximum store size, 0 = unlimited. A setting only: nothing reads it.
  uint64_t max_store_bytes = 0;
  // Target fill ratio for eviction. A setting only: nothing reads it.
  double eviction_target_ratio = 0.8;
  // Whether reads record access times in the LRU index.
  bool track_access_time = true;
  // Minimum age of an object's recorded access before a read records another.
  uint64_t lru_update_interval_seconds = 3600;
  // Receiver of metrics; null means none are emitted.
  std::shared_ptr<MetricsSink> metrics_sink;
  // Opens a span per Put, Get and Delete; null means no tracing.
  std::shared_ptr<Tracer> tracer;
  // Deduplication mode; SEMANTIC makes Store::Open fail.
  DedupMode dedup_mode = DedupMode::EXACT;
  // Normalization applied before hashing. It decides only which values count
  // as equal: values equal after normalization share one object, whose bytes
  // are those of the first of them stored, and Get returns those bytes for
  // every key naming it.
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  // Values longer than this are hashed without normalization; 0 = no limit.
  uint64_t normalization_max_bytes = 1048576;
  // Source of wall-clock time; null means the system clock. Not owned: it
  // must outlive every store opened with it.
  Clock* clock = nullptr;
  // What Open does with a write-ahead log damaged before its end (not the
  // torn last record a crash leaves, which is always tolerated). False: the
  // open fails with Corruption naming the log file and the offset, and
  // changes nothing on disk. True: the log is replayed skipping what cannot
  // be read (Store::GetLogSalvage says what), and the store opens. Writes
  // that depended on a skipped one may then leave records that disagree;
  // Store::Check with repair mends them.
  bool salvage_damaged_log = false;
  // Opens the store for reading only, as a follower of its files: the open
  // takes no lock and writes nothing in the store's directory, so it works
  // while another process (or this one) holds the store read-write, and on a
  // directory the caller may only read. The store must exist. Reads see the
  // writes of the store's owner up to the last catch-up (Store::Refresh, or
  // the one reads make by themselves, see refresh_interval_ms) and record no
  // access times; every write, repair and maintenance call returns
  // NotSupported. The follower's info log and working files are kept in a
  // private directory under $TMPDIR (else /tmp), removed at the close (or,
  // for a process killed before it, by the next read-only open).
  bool read_only = false;
  // For a read-only store: a read call first catches up with the owner's
  // writes when this many milliseconds have passed since the last catch-up;
  // 0 catches up before every read call. Unused by a read-write store.
  uint64_t refresh_interval_ms = 100;

  // When set, and the store already records its settings (see
  // StoreSettings), Open takes the normalization mode and limit and the
  // policies (default_ttl_seconds, enable_gc, track_access_time,
  // lru_update_interval_seconds) from that record instead of from these
  // fields, which then serve only a store that records nothing yet (a new
  // one, or one written before stores recorded their settings), and are
  // recorded for it. When clear, these fields are used as given and
  // recorded, and a normalization mode other than the recorded one is
  // refused.
  bool use_recorded_settings = false;

  // For a store named by a PostgreSQL connection URI: whether Open creates
  // the store's tables when the store does not exist in the database
  // (false: Open returns InvalidArgument "store 'NAME' does not exist in the
  // database ..."). An embedded store's directory is always created; a
  // read-only open never creates.
  bool create_if_missing = true;
  // For a PostgreSQL store: the most connections to the server the store
  // holds at once (libpq connections serve one thread at a time, so this
  // many of the store's calls run side by side; the others wait for a free
  // connection). Made on demand, kept while they work; at least 1 (Open
  // refuses 0 with InvalidArgument).
  uint32_t connection_pool_size = 4;
  // For a PostgreSQL store: how long making one connection may take before
  // it fails, in whole seconds (libpq's connect_timeout, which a URI's own
  // connect_timeout overrides); 0 = no limit.
  uint64_t connect_timeout_seconds = 10;
  // For a store named by a PostgreSQL connection URI: how long, in
  // milliseconds, a call goes on trying while it reaches no server that
  // takes it (the server is down or restarting, or, with several servers
  // in the URI, none accepts writes while a standby is promoted), past
  // max_retries; counted from the call's first attempt that reached none,
  // with the retry backoff (at most retry_max_delay_us) between attempts.
  // When it runs out the call returns the IOError of its last attempt.
  // 0: only max_retries attempts.
  uint64_t failover_wait_ms = 30000;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_OPTIONS_H_
