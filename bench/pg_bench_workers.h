// Copyright 2026 The Vellamor Authors.
//
// pg_bench's worker processes. Each is forked by the parent before it has
// opened anything, opens its own store through the public API (a PostgreSQL
// URI, which many workers share, or an embedded store's directory, which
// one worker owns) and then runs the phases the parent sends it, one at a
// time, answering each with a PhaseReport.
//
// The workload of a worker: keys of its own ("n/W/I" for new content,
// "d/W/J" for duplicates) and values made as they are used, each a function
// of the worker and its index, so that the duplicate phase makes again a
// value the worker stored before.

#ifndef VELLAMOR_BENCH_PG_BENCH_WORKERS_H_
#define VELLAMOR_BENCH_PG_BENCH_WORKERS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pg_bench {

enum Command : char {
  kNewPut = 'n',  // a new key and content no one stored before, for a time
  kDupPut = 'd',  // a new key and content this worker stored, for a time
  kGet = 'g',     // a random key of this worker's new puts, for a time
  kFill = 'f',    // a count of new puts, as fast as they go
  kQuit = 'q',
};

struct PhaseReport {
  uint64_t ops = 0;
  uint64_t failures = 0;  // the first one's status goes to stderr
  double seconds = 0;
  double Rate() const { return seconds > 0 ? ops / seconds : 0; }
};

// The sum of the workers' rates; adds their failures to `*failures`.
double SumOfRates(const std::vector<PhaseReport>& reports, uint64_t* failures);

// `workers` processes on the store `target`, forked and opened in the
// constructor (the first alone, so that it creates the store; then the
// others), asked to quit and waited for in the destructor. A timed phase
// runs `phase_seconds`. Any failure to start, open or answer ends the
// program with a message.
class WorkerGroup {
 public:
  WorkerGroup(const std::string& target, int workers, size_t value_bytes,
              double phase_seconds);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();

  // Starts `command` on every worker at once (a fill shares `fill_total`
  // puts between them) and returns their reports, one a worker.
  std::vector<PhaseReport> Run(Command command, uint64_t fill_total = 0);

 private:
  struct Child {
    pid_t pid;
    int to;
    int from;
  };

  void Spawn(const std::string& target, int worker, size_t value_bytes,
             double phase_seconds);
  void WaitReady();

  std::vector<Child> children_;
  size_t ready_ = 0;
};

}  // namespace pg_bench

#endif  // VELLAMOR_BENCH_PG_BENCH_WORKERS_H_
