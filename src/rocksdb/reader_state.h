// Copyright 2026 The Vellamor Authors.
//
// A store opened read-only (Options::read_only) is a follower of the store's
// files: a RocksDB secondary instance, which takes no lock, writes nothing in
// the store's directory, and sees the writes of the process that holds the
// store (if any) only when it catches up with them, by replaying that
// process's log and manifest.
//
// Catching up changes what the follower's reads return, and the follower's
// reads take no snapshots (a secondary instance's iterators refuse them). So
// every read call of the store holds a ReadView for its whole duration: the
// view holds the follower's lock shared, and a catch-up holds it
// exclusively. A call thus reads one state, as a snapshot would give it, and
// a batch of the owner's is seen whole or not at all. The lock prefers the
// catch-up, so a steady stream of readers cannot hold it off; views never
// nest, which that preference needs.
//
// A secondary instance replays the owner's log into memtables of its own,
// and drops a family's memtable only when it replays a later log that has a
// record of that family. When the owner flushes a family and then writes no
// more to it, the follower's memtable, which it reads before the family's
// table files, keeps returning what the flush has since made obsolete: a key
// overwritten, then flushed, would read back its old value for ever. So a
// catch-up after which a family's table files have changed while the
// follower still holds a memtable of it opens the follower afresh (the
// owner's live logs are replayed once more) and puts the new instance in
// place of the old one, before any read sees the mixed state.

#ifndef VELLAMOR_SRC_READER_STATE_H_
#define VELLAMOR_SRC_READER_STATE_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mutex.h"
#include "rocksdb/db.h"
#include "rocksdb/options.h"
#include "rocksdb/status.h"
#include "store_rules.h"
#include "thread_annotations.h"

namespace vellamor {
namespace internal {

struct StoreState;

// A reader-writer lock that makes new readers wait while a writer waits.
class CAPABILITY("shared mutex") CatchUpLock {
 public:
  CatchUpLock();
  ~CatchUpLock();
  CatchUpLock(const CatchUpLock&) = delete;
  CatchUpLock& operator=(const CatchUpLock&) = delete;

  void LockShared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void UnlockShared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }
  void Lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// What a read-only open keeps besides the database.
struct ReaderState {
  // The private directory of the secondary instance (its info log); made at
  // the open, outside the store's directory, and removed at the close. Its
  // name holds the process id, so that a later read-only open removes the
  // directories of processes killed before their close.
  std::string working_dir;
  // What the open used, for opening the follower afresh.
  std::string path;
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  // The table file numbers of each family, in handle order, as of the last
  // catch-up.
  std::vector<std::vector<uint64_t>> family_files;
  // Times the follower was opened afresh (see above).
  std::atomic<uint64_t> reopens{0};
  // Minimum time between two catch-ups that reads make by themselves.
  uint64_t refresh_interval_us = 0;
  // Steady-clock time of the last catch-up (or of the open).
  std::atomic<uint64_t> last_catch_up_us{0};
  // Held by the thread that catches up, so that one catch-up runs at a time.
  Mutex catch_up_mutex;
  // Set while a read call catches up, so that the others read on (after it,
  // as the lock makes them wait for it) instead of queueing a catch-up each.
  std::atomic<bool> read_catching_up{false};
  CatchUpLock lock;
  // Set when a catch-up brought new writes, so that the running byte total
  // (which no writer of this process keeps up to date) is summed afresh
  // before it is next read.
  std::atomic<bool> total_stale{false};
  Mutex total_mutex;
};

// Catches the read-only store `state` up with the writes of the store's
// owner now, waiting for the reads in flight; OK at once for a read-write
// store. Returns the catch-up's failure, after which the store keeps the
// state it had.
rocksdb::Status CatchUpNow(StoreState& state);

// Held by every read call for its duration (see above); does nothing on a
// read-write or closed store. On a read-only one, it first catches up when
// the refresh interval has passed since the last catch-up (a failure leaves
// the older state, tried again at a later read), and, with `fresh_total`,
// brings the running byte total up to date with what the view shows.
class ReadView {
 public:
  explicit ReadView(StoreState& state,
                    bool fresh_total = false) NO_THREAD_SAFETY_ANALYSIS;
  ~ReadView() NO_THREAD_SAFETY_ANALYSIS;
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

 private:
  ReaderState* reader_ = nullptr;
};

// Removes the read-only store's private directory; called by Close after
// the database is gone. Does nothing for a read-write store.
void RemoveReaderFiles(StoreState* state);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_READER_STATE_H_
