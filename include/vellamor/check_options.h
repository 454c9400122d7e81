// Copyright 2026 The Vellamor Authors.
//
// CheckOptions: how Store::Check runs, whether it repairs what it finds, and
// where it reports its progress.

#ifndef VELLAMOR_INCLUDE_VELLAMOR_CHECK_OPTIONS_H_
#define VELLAMOR_INCLUDE_VELLAMOR_CHECK_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string_view>

namespace vellamor {

// How far a check has come, handed to CheckOptions::progress.
struct CheckProgress {
  // The step under way, one of "keys", "objects", "dedup_index",
  // "lru_index", "dangling_keys" and "repair", in that order; steps with
  // nothing to do are left out. The view lives for the whole program.
  std::string_view phase;
  // Records (or, in "repair", repairs) of this step handled so far.
  uint64_t done = 0;
  // How many the step expects: the database's estimate for a walk over a
  // family (raised to `done` when the estimate falls short), the number
  // planned for "repair"; 0 when unknown.
  uint64_t total = 0;
};

struct CheckOptions {
  // Also fix what can be fixed, each fix in a transaction of its own that
  // locks the records it changes and checks the problem again under those
  // locks. An object whose value is sound is never removed.
  bool repair = false;

  // At most this many example problems of each kind are kept in the report
  // (every problem is counted).
  uint64_t max_examples = 20;

  // Called from the checking thread at the start and end of every step and
  // every few thousand records within one; none when empty. Returning false
  // stops the check, which then returns Aborted. The callback must not call
  // the store.
  std::function<bool(const CheckProgress&)> progress;
};

}  // namespace vellamor

#endif  // VELLAMOR_INCLUDE_VELLAMOR_CHECK_OPTIONS_H_
