// Copyright 2026 The Vellamor Authors.
//
// The PostgreSQL backend from 1, 8 and 16 processes beside the embedded store
// on one thread, in one run, and the bytes each keeps per object.
//
// Rates: every worker is a process of its own (forked before it opens
// anything) that opens its own store through the public API, the PostgreSQL
// ones one shared store, the embedded one a directory. After a barrier all
// workers run a phase for the same fixed time and report their operations;
// a side's rate is the sum of its workers' rates. Phases, in order: put of
// new content (a new key, a value no one stored before), put of duplicate
// content (a new key, a value this worker stored in the first phase) and
// get (a random key of the first phase). Each (value size, side) case gets a
// fresh store, dropped after it. Every figure is the median of several
// rounds; within a round the sides of one value size run one after the
// other, their order rotated from round to round, so that all of them see
// the same machine.
//
// Bytes: a fixed number of new objects put from 8 processes (the embedded
// store from one), then, for PostgreSQL, VACUUM and CHECKPOINT and the
// pg_total_relation_size of the store's tables (their indexes and TOAST
// tables included); for the embedded store, the size of its directory after
// the close (which writes every memtable out) and a full compaction.
//
// The server is whatever --uri names; bench/run.sh starts a throw-away one
// (scripts/pg-cluster.sh: synchronous_commit on, fsync on) and removes it.
//
// Usage: pg_bench --uri URI [--rounds N] [--phase-seconds S]
//                 [--bytes-objects N] [--dir PATH] [--sections rates,bytes]
//                 [--sizes 100,1024,65536] [--processes 1,8,16] [--quick]

#include <libpq-fe.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.h"
#include "pg_bench_workers.h"
#include "rocksdb/db.h"
#include "rocksdb/options.h"
#include "vellamor/store.h"

namespace {

using pg_bench::Command;
using pg_bench::PhaseReport;
using pg_bench::SumOfRates;
using pg_bench::WorkerGroup;

namespace fs = std::filesystem;
using bench::Clock;
using bench::Median;
using bench::SecondsSince;
using vellamor::Status;

struct Config {
  std::string uri;
  int rounds = 3;
  double phase_seconds = 1.5;
  uint64_t bytes_objects = 20000;
  fs::path dir;
  bool rates = true;
  bool bytes = true;
  // The rates' value sizes and PostgreSQL process counts.
  std::vector<size_t> sizes = {100, 1024, 65536};
  std::vector<int> processes = {1, 8, 16};
};

std::string SizeLabel(size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + " B";
}

void PrintRule() { std::printf("%s\n", std::string(92, '-').c_str()); }

// ---------------------------------------------------------------------------
// The server, through a short-lived libpq connection of the parent (never
// held across a fork).

class Admin {
 public:
  explicit Admin(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::fprintf(stderr, "pg_bench: cannot connect to the server: %s",
                   PQerrorMessage(conn_));
      std::exit(1);
    }
    // The server's notices (what a DROP ... CASCADE took with it) are not
    // the benchmark's output.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  ~Admin() { PQfinish(conn_); }

  // Runs `sql` with text parameters; the first field of the first row, or
  // "" for a statement that returns none.
  std::string Query(const std::string& sql,
                    const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* result =
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                     nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "pg_bench: %s: %s", sql.c_str(),
                   PQerrorMessage(conn_));
      PQclear(result);
      std::exit(1);
    }
    std::string out;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      out = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
    return out;
  }

 private:
  PGconn* conn_;
};

// The store's name is the name of its schema.
void DropStore(const Config& config, const std::string& store) {
  Admin(config.uri).Query("DROP SCHEMA IF EXISTS \"" + store + "\" CASCADE");
}

std::string StoreUri(const std::string& uri, const std::string& store) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") +
         "store=" + store;
}

// ---------------------------------------------------------------------------
// Section 1: rates.

constexpr int kPhases = 3;
constexpr Command kPhaseCommands[kPhases] = {pg_bench::kNewPut,
                                             pg_bench::kDupPut, pg_bench::kGet};
constexpr const char* kPhaseNames[kPhases] = {"put (new object)",
                                              "put (duplicate)", "get"};
// Side 0 is the embedded store on one thread; side 1 + i is PostgreSQL from
// config.processes[i] processes.
int SideCount(const Config& config) {
  return 1 + static_cast<int>(config.processes.size());
}
int ProcessesOf(const Config& config, int side) {
  return side == 0 ? 1 : config.processes[static_cast<size_t>(side - 1)];
}
// The PostgreSQL side of `processes` processes; -1 when not measured.
int SideOf(const Config& config, int processes) {
  for (size_t i = 0; i < config.processes.size(); ++i) {
    if (config.processes[i] == processes) return static_cast<int>(i) + 1;
  }
  return -1;
}

struct SizeRates {
  // rates[side][phase] over the rounds.
  std::vector<std::array<std::vector<double>, kPhases>> rates;
  uint64_t failures = 0;
  double Of(int side, int phase) const {
    return side < 0 ? 0.0 : Median(rates[static_cast<size_t>(side)][phase]);
  }
};

void RunSide(const Config& config, int side, size_t value_bytes, int round,
             SizeRates* out) {
  const int processes = ProcessesOf(config, side);
  const std::string name =
      "bench_" + std::to_string(::getpid()) + "_r" + std::to_string(round) +
      "_" + std::to_string(value_bytes) + "_p" + std::to_string(processes);
  const fs::path dir = config.dir / name;
  const std::string target =
      side == 0 ? dir.string() : StoreUri(config.uri, name);
  {
    WorkerGroup group(target, processes, value_bytes, config.phase_seconds);
    for (int phase = 0; phase < kPhases; ++phase) {
      out->rates[static_cast<size_t>(side)][phase].push_back(
          SumOfRates(group.Run(kPhaseCommands[phase]), &out->failures));
    }
  }
  if (side == 0) {
    fs::remove_all(dir);
  } else {
    DropStore(config, name);
  }
}

std::string Verdict(double value, double target) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%6.2fx (target >= %.1fx: %s)", value,
                target, value >= target ? "met" : "MISSED");
  return buffer;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// Prints "LABEL  RATIOx (target >= T: met)" when both sides were measured.
void PrintTarget(const std::string& label, double numerator, double denominator,
                 double target) {
  if (numerator <= 0 || denominator <= 0) return;
  std::printf("  %-50s %s\n", label.c_str(),
              Verdict(numerator / denominator, target).c_str());
}

void PrintTargets(const Config& config, const std::vector<SizeRates>& by_size) {
  constexpr int kPut = 0;
  constexpr int kGet = 2;
  const int one = SideOf(config, 1);
  const int sixteen = SideOf(config, 16);
  if (sixteen < 0) return;
  std::printf("\nTargets (PostgreSQL from 16 processes):\n");
  for (size_t s = 0; s < config.sizes.size(); ++s) {
    const SizeRates& r = by_size[s];
    const std::string size = SizeLabel(config.sizes[s]);
    if (config.sizes[s] == 100) {
      PrintTarget("get 100 B against embedded 1 thread", r.Of(sixteen, kGet),
                  r.Of(0, kGet), 1.5);
      PrintTarget("new put 100 B against embedded 1 thread",
                  r.Of(sixteen, kPut), r.Of(0, kPut), 0.3);
    }
    PrintTarget("get " + size + " against 1 process", r.Of(sixteen, kGet),
                r.Of(one, kGet), 8);
    PrintTarget("new put " + size + " against 1 process", r.Of(sixteen, kPut),
                r.Of(one, kPut), 6);
  }
}

void PrintRates(const Config& config, const std::vector<SizeRates>& by_size) {
  PrintRule();
  std::printf("%-18s %7s %11s %6s %12s %10s %8s %8s\n", "operation", "value",
              "side", "procs", "op/s", "us/op/proc", "x emb", "x 1p");
  PrintRule();
  const int one = SideOf(config, 1);
  for (size_t s = 0; s < config.sizes.size(); ++s) {
    const SizeRates& r = by_size[s];
    for (int phase = 0; phase < kPhases; ++phase) {
      for (int side = 0; side < SideCount(config); ++side) {
        const double rate = r.Of(side, phase);
        const int processes = ProcessesOf(config, side);
        std::printf("%-18s %7s %11s %6d %12.0f %10.1f %7.2fx",
                    kPhaseNames[phase], SizeLabel(config.sizes[s]).c_str(),
                    side == 0 ? "embedded" : "postgresql", processes, rate,
                    Ratio(1e6 * processes, rate), Ratio(rate, r.Of(0, phase)));
        if (side == 0 || one < 0) {
          std::printf(" %8s\n", "");
        } else {
          std::printf(" %7.2fx\n", Ratio(rate, r.Of(one, phase)));
        }
      }
    }
    if (r.failures != 0) {
      std::printf("  (%" PRIu64 " operations failed)\n", r.failures);
    }
  }
  PrintRule();
}

void RunRates(const Config& config) {
  std::string counts;
  for (size_t i = 0; i < config.processes.size(); ++i) {
    if (i > 0) counts += i + 1 == config.processes.size() ? " and " : ", ";
    counts += std::to_string(config.processes[i]);
  }
  std::printf(
      "\nPostgreSQL from %s processes beside the embedded store on one "
      "thread\n(operations per second, sum over the processes, median of "
      "%d rounds of %.1f s a phase;\nus/op/proc = the mean time of one "
      "operation in one process; x emb = against the embedded store,\nx 1p "
      "= against PostgreSQL from one process)\n",
      counts.c_str(), config.rounds, config.phase_seconds);
  const int sides = SideCount(config);
  std::vector<SizeRates> by_size(config.sizes.size());
  for (SizeRates& r : by_size) r.rates.resize(static_cast<size_t>(sides));
  for (int round = 0; round < config.rounds; ++round) {
    for (size_t s = 0; s < config.sizes.size(); ++s) {
      for (int k = 0; k < sides; ++k) {
        RunSide(config, (round + k) % sides, config.sizes[s], round,
                &by_size[s]);
      }
    }
  }
  PrintRates(config, by_size);
  PrintTargets(config, by_size);
}

// ---------------------------------------------------------------------------
// Section 2: bytes on disk per object.

uint64_t DirectoryBytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Every family of the closed store at `dir` compacted to its last level.
void CompactIn(const fs::path& dir) {
  std::vector<std::string> names;
  const rocksdb::DBOptions db_options;
  Status s = rocksdb::DB::ListColumnFamilies(db_options, dir.string(), &names);
  if (!s.ok()) {
    std::fprintf(stderr, "pg_bench: families: %s\n", s.ToString().c_str());
    std::_Exit(1);
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const std::string& name : names) {
    descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  s = rocksdb::DB::Open(db_options, dir.string(), descriptors, &handles, &db);
  rocksdb::CompactRangeOptions compact;
  compact.bottommost_level_compaction =
      rocksdb::BottommostLevelCompaction::kForce;
  for (size_t i = 0; s.ok() && i < handles.size(); ++i) {
    s = db->CompactRange(compact, handles[i], nullptr, nullptr);
  }
  for (rocksdb::ColumnFamilyHandle* handle : handles) {
    db->DestroyColumnFamilyHandle(handle);
  }
  delete db;
  if (!s.ok()) {
    std::fprintf(stderr, "pg_bench: compaction: %s\n", s.ToString().c_str());
    std::_Exit(1);
  }
}

// CompactIn in a child: the database's background threads, which every
// process keeps once it has opened one, stay out of the parent that forks
// the workers.
void CompactStore(const fs::path& dir) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    CompactIn(dir);
    std::fflush(stderr);
    std::_Exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pg_bench: the compaction of %s failed\n",
                 dir.c_str());
    std::exit(1);
  }
}

struct PgBytes {
  uint64_t total = 0;
  uint64_t objects = 0;  // the objects table, its indexes and TOAST
  uint64_t keys = 0;     // the keys table and its indexes
};

// The store's tables after `vacuum` ("VACUUM (ANALYZE)" or "VACUUM FULL")
// and a checkpoint.
PgBytes MeasurePg(const Config& config, const std::string& store,
                  const std::string& vacuum) {
  Admin admin(config.uri);
  for (const char* table : {"objects", "keys", "counters", "store_record"}) {
    admin.Query(vacuum + " \"" + store + "\"." + table);
  }
  admin.Query("CHECKPOINT");
  const std::string sum =
      "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class c"
      " JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = $1 AND c.relkind = 'r'";
  PgBytes out;
  out.total = std::stoull(admin.Query(sum, {store}));
  out.objects =
      std::stoull(admin.Query(sum + " AND c.relname = 'objects'", {store}));
  out.keys = std::stoull(admin.Query(sum + " AND c.relname = 'keys'", {store}));
  return out;
}

// The embedded store's bytes per object at `value_bytes`, after a fill of
// `n` from one process and a compaction.
double EmbeddedBytes(const Config& config, const std::string& name,
                     size_t value_bytes, uint64_t* failures) {
  const fs::path dir = config.dir / name;
  {
    WorkerGroup group(dir.string(), 1, value_bytes, 0);
    SumOfRates(group.Run(pg_bench::kFill, config.bytes_objects), failures);
  }
  CompactStore(dir);
  const uint64_t bytes = DirectoryBytes(dir);
  fs::remove_all(dir);
  return static_cast<double>(bytes) / static_cast<double>(config.bytes_objects);
}

void RunBytes(const Config& config) {
  const uint64_t n = config.bytes_objects;
  std::printf(
      "\nBytes on disk per object (%" PRIu64
      " new objects, one key each; PostgreSQL: the store's tables, indexes\n"
      "and TOAST after VACUUM and CHECKPOINT, then after VACUUM FULL, which "
      "rewrites them without\nthe room the fill's dead row versions took; "
      "embedded: its directory after a compaction)\n",
      n);
  PrintRule();
  std::printf("%7s %10s %10s %10s %10s %10s %10s\n", "value", "embedded",
              "postgres", "objects", "keys", "ratio", "after FULL");
  PrintRule();
  for (size_t value_bytes : {size_t{100}, size_t{1024}}) {
    const std::string name = "bench_" + std::to_string(::getpid()) + "_bytes_" +
                             std::to_string(value_bytes);
    uint64_t failures = 0;
    const double embedded = EmbeddedBytes(config, name, value_bytes, &failures);
    {
      WorkerGroup group(StoreUri(config.uri, name), 8, value_bytes, 0);
      SumOfRates(group.Run(pg_bench::kFill, n), &failures);
    }
    const PgBytes pg = MeasurePg(config, name, "VACUUM (ANALYZE)");
    const PgBytes full = MeasurePg(config, name, "VACUUM FULL");
    DropStore(config, name);
    const double per = static_cast<double>(n);
    std::printf("%7s %10.0f %10.0f %10.0f %10.0f %9.2fx %10.0f\n",
                SizeLabel(value_bytes).c_str(), embedded, pg.total / per,
                pg.objects / per, pg.keys / per,
                Ratio(pg.total / per, embedded), full.total / per);
    if (failures != 0) {
      std::printf("  (%" PRIu64 " puts failed)\n", failures);
    }
  }
  PrintRule();
}

// ---------------------------------------------------------------------------

void PrintServer(const Config& config) {
  Admin admin(config.uri);
  std::printf(
      "server: PostgreSQL %s, synchronous_commit %s, fsync %s, "
      "shared_buffers %s\n",
      admin.Query("SHOW server_version").c_str(),
      admin.Query("SHOW synchronous_commit").c_str(),
      admin.Query("SHOW fsync").c_str(),
      admin.Query("SHOW shared_buffers").c_str());
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1],
                load[2]);
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: pg_bench --uri URI [--rounds N] [--phase-seconds S] "
               "[--bytes-objects N] [--dir PATH] [--sections rates,bytes] "
               "[--sizes 100,1024,65536] [--processes 1,8,16] [--quick]\n");
  std::exit(2);
}

// "1,8,16": positive numbers, at least one.
template <typename T>
std::vector<T> ParseList(const std::string& text) {
  std::vector<T> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const long long n = std::atoll(text.substr(at, comma - at).c_str());
    if (n <= 0) Usage();
    out.push_back(static_cast<T>(n));
    at = comma + 1;
  }
  return out;
}

Config ParseArgs(int argc, char** argv) {
  Config config;
  config.dir = fs::temp_directory_path() /
               ("vellamor-pg-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      config.rounds = 1;
      config.phase_seconds = 0.5;
      config.bytes_objects = 4000;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--uri") {
      config.uri = value;
    } else if (arg == "--rounds") {
      config.rounds = std::max(1, std::atoi(value));
    } else if (arg == "--phase-seconds") {
      config.phase_seconds = std::atof(value);
    } else if (arg == "--bytes-objects") {
      config.bytes_objects = std::strtoull(value, nullptr, 10);
    } else if (arg == "--dir") {
      config.dir = value;
    } else if (arg == "--sizes") {
      config.sizes = ParseList<size_t>(value);
    } else if (arg == "--processes") {
      config.processes = ParseList<int>(value);
    } else if (arg == "--sections") {
      const std::string sections = value;
      config.rates = sections.find("rates") != std::string::npos;
      config.bytes = sections.find("bytes") != std::string::npos;
    } else {
      Usage();
    }
  }
  if (config.uri.empty() || config.phase_seconds <= 0 ||
      config.bytes_objects == 0) {
    Usage();
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = ParseArgs(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::remove_all(config.dir);
  fs::create_directories(config.dir);
  const auto start = Clock::now();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable =
      sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("\npg_bench: %d of %ld processors usable\n", usable,
              sysconf(_SC_NPROCESSORS_ONLN));
  PrintServer(config);
  PrintLoad("at the start");
  if (config.rates) RunRates(config);
  if (config.bytes) RunBytes(config);
  PrintLoad("at the end");
  std::printf("\npg_bench: done in %.0f s\n", SecondsSince(start));
  fs::remove_all(config.dir);
  return 0;
}
