// Copyright 2026 The Vellamor Authors.
//
// What ties an open store to the process that opened it.
//
// A forked child gets a copy of its parent's memory but only the thread that
// called fork. A store the parent had open is, in the child, a copy of a live
// database whose files the parent goes on writing: any write, sync or close
// from the child corrupts what the parent wrote. And the background threads
// that flush and compact (RocksDB's thread pools) do not exist in the child,
// while the pools' bookkeeping says they do: the child would wait for them
// for ever, in a write stall, a close, or the pools' teardown at exit.
//
// So the stores run their background work on thread pools of their own
// (NewStoreEnv), which a forked child drops and makes afresh, and a fork
// handler takes every store open at the fork away from the child: in the
// child its database is left untouched (never closed, never freed) and every
// call on it returns the status of ClosedStatus. A child that wants a store
// opens it itself.

#ifndef VELLAMOR_SRC_PROCESS_GUARD_H_
#define VELLAMOR_SRC_PROCESS_GUARD_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "rocksdb/env.h"
#include "rocksdb/file_system.h"
#include "rocksdb/status.h"
#include "rocksdb/system_clock.h"
#include "store_state.h"

namespace vellamor {
namespace internal {

// An environment that does its file work through `fs` and the system clock,
// and its background work on the process's store thread pools. Installs the
// fork handlers on first use. Thread safe.
// `clock`, when not null, replaces the system clock (tests use one whose
// sleeps are short).
std::unique_ptr<rocksdb::Env> NewStoreEnv(
    const std::shared_ptr<rocksdb::FileSystem>& fs,
    const std::shared_ptr<rocksdb::SystemClock>& clock = nullptr);

// Records `state`, whose database was just opened by this process, so that a
// fork takes it away from the child. Thread safe.
void RegisterOpenStore(StoreState* state);

// Forgets `state`; called before its database is closed. Thread safe.
void UnregisterOpenStore(StoreState* state);

// The process that held the store at `path` (as its open was given it) when
// this process was forked from it, or 0 when no such process did.
pid_t ParentHolding(const std::string& path);

// The status of a call on a store whose database is null: InvalidArgument
// "db is closed", or, in a forked child for a store its parent had open,
// InvalidArgument naming both processes and telling the child to open the
// store itself.
rocksdb::Status ClosedStatus(const StoreState& state);

}  // namespace internal
}  // namespace vellamor

#endif  // VELLAMOR_SRC_PROCESS_GUARD_H_
