// Copyright 2026 The Vellamor Authors.

#include "process_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "messages.h"
#include "rocksdb/threadpool.h"

namespace vellamor {
namespace internal {
namespace {

using Priority = rocksdb::Env::Priority;

// The process's store thread pools, one per priority, and the stores open in
// it. Made once and never destroyed: its pools' threads are never joined by
// a static destructor, which in a forked child would wait for threads that
// are not there.
class ProcessState {
 public:
  static ProcessState& Get() {
    static ProcessState* const state = new ProcessState();
    return *state;
  }

  rocksdb::ThreadPool& pool(Priority priority) {
    return *pools_[static_cast<size_t>(priority)];
  }

  // Serialises resizing the pools. Taken by the fork handlers, so that the
  // child gets it unlocked.
  std::mutex& mutex() { return mutex_; }

  void Register(StoreState* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_stores_.insert(state);
  }
  void Unregister(StoreState* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_stores_.erase(state);
  }

  // See ParentHolding below.
  pid_t HeldByParent(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [held, pid] : held_by_parent_) {
      if (held == path) return pid;
    }
    return 0;
  }

 private:
  ProcessState() {
    MakePools();
    pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  }

  // Replaces the pools; pools replaced before are kept, unused, in
  // `retired_` (their threads are gone and their locks may be held by them).
  void MakePools() {
    for (auto& pool : pools_) {
      if (pool != nullptr) retired_.push_back(pool);
      pool = rocksdb::NewThreadPool(0);
    }
  }

  static void BeforeFork() { Get().mutex_.lock(); }
  static void AfterForkInParent() { Get().mutex_.unlock(); }

  // Runs in the child, alone.
  static void AfterForkInChild() {
    ProcessState& self = Get();
    self.MakePools();
    if (!self.open_stores_.empty()) {
      // While a database is open RocksDB runs a timer thread of its own for
      // periodic chores, in a static object whose destructor, at exit, waits
      // for that thread. In the child it is gone, so the exit handlers that
      // were registered before the fork (that destructor among them) are
      // skipped: the child's exit flushes the C streams and ends the process
      // with its exit status. Handlers the child registers itself still run,
      // as they run first.
      on_exit(&LeaveWithoutInheritedTeardown, nullptr);
    }
    for (StoreState* state : self.open_stores_) {
      // Remembered so that an open of the same store in the child can say
      // who holds it.
      if (state->db != nullptr) {
        self.held_by_parent_.emplace_back(state->db->GetName(),
                                          state->opened_by);
      }
      // The child must not close, flush or free the parent's database.
      static_cast<void>(state->db.release());
      static_cast<void>(state->env.release());
      state->handles.clear();
      state->families = StoreFamilies();
      state->left_to_parent = true;
    }
    self.open_stores_.clear();
    self.mutex_.unlock();
  }

  static void LeaveWithoutInheritedTeardown(int status, void* /*arg*/) {
    std::fflush(nullptr);
    _exit(status);
  }

  std::mutex mutex_;
  std::array<rocksdb::ThreadPool*, Priority::TOTAL> pools_{};
  std::vector<rocksdb::ThreadPool*> retired_;
  std::unordered_set<StoreState*> open_stores_;
  // The paths of the stores that the processes this one was forked from
  // held at the fork, and the process that held each.
  std::vector<std::pair<std::string, pid_t>> held_by_parent_;
};

// Runs background work on the process's store pools and does everything
// else (files, clock) through the wrapped environment. A pool job cannot be
// taken back once scheduled: UnSchedule reports 0, and the database then
// waits for the job, which sees the shutdown and returns.
class StoreEnv : public rocksdb::EnvWrapper {
 public:
  StoreEnv(const std::shared_ptr<rocksdb::FileSystem>& fs,
           const std::shared_ptr<rocksdb::SystemClock>& clock)
      : rocksdb::EnvWrapper(rocksdb::NewCompositeEnv(fs)) {
    // The database reads the file system and the clock from the environment
    // directly; hand it the given ones rather than the wrapper's adapters.
    file_system_ = fs;
    system_clock_ = clock != nullptr ? clock : target()->GetSystemClock();
  }

  static const char* kClassName() { return "VellamorStoreEnv"; }
  const char* Name() const override { return kClassName(); }

  void Schedule(void (*function)(void* arg), void* arg, Priority pri,
                void* /*tag*/, void (* /*unschedule*/)(void* arg)) override {
    ProcessState::Get().pool(pri).SubmitJob([function, arg] { function(arg); });
  }
  int UnSchedule(void* /*tag*/, Priority /*pri*/) override { return 0; }
  unsigned int GetThreadPoolQueueLen(Priority pri) const override {
    return ProcessState::Get().pool(pri).GetQueueLen();
  }
  int ReserveThreads(int threads, Priority pri) override {
    return ProcessState::Get().pool(pri).ReserveThreads(threads);
  }
  int ReleaseThreads(int threads, Priority pri) override {
    return ProcessState::Get().pool(pri).ReleaseThreads(threads);
  }
  void SetBackgroundThreads(int number, Priority pri) override {
    ProcessState& process = ProcessState::Get();
    std::lock_guard<std::mutex> lock(process.mutex());
    process.pool(pri).SetBackgroundThreads(number);
  }
  int GetBackgroundThreads(Priority pri) override {
    return ProcessState::Get().pool(pri).GetBackgroundThreads();
  }
  void IncBackgroundThreadsIfNeeded(int number, Priority pri) override {
    ProcessState& process = ProcessState::Get();
    std::lock_guard<std::mutex> lock(process.mutex());
    rocksdb::ThreadPool& pool = process.pool(pri);
    if (pool.GetBackgroundThreads() < number) {
      pool.SetBackgroundThreads(number);
    }
  }
  // The pools' threads run at the priority they were made with.
  void LowerThreadPoolIOPriority(Priority /*pool*/) override {}
  void LowerThreadPoolCPUPriority(Priority /*pool*/) override {}
  rocksdb::Status LowerThreadPoolCPUPriority(Priority /*pool*/,
                                             rocksdb::CpuPriority) override {
    return rocksdb::Status::OK();
  }
};

}  // namespace

std::unique_ptr<rocksdb::Env> NewStoreEnv(
    const std::shared_ptr<rocksdb::FileSystem>& fs,
    const std::shared_ptr<rocksdb::SystemClock>& clock) {
  ProcessState::Get();
  return std::make_unique<StoreEnv>(fs, clock);
}

void RegisterOpenStore(StoreState* state) {
  state->opened_by = getpid();
  ProcessState::Get().Register(state);
}

void UnregisterOpenStore(StoreState* state) {
  ProcessState::Get().Unregister(state);
}

pid_t ParentHolding(const std::string& path) {
  return ProcessState::Get().HeldByParent(path);
}

rocksdb::Status ClosedStatus(const StoreState& state) {
  if (!state.left_to_parent) {
    return rocksdb::Status::InvalidArgument(msg::kDbClosed);
  }
  std::string message(msg::kOpenedByProcess);
  message += std::to_string(state.opened_by);
  message += msg::kUsedInProcess;
  message += std::to_string(getpid());
  message += msg::kForkedChildMustOpen;
  return rocksdb::Status::InvalidArgument(message);
}

}  // namespace internal
}  // namespace vellamor
