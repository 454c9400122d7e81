// Copyright 2026 The Vellamor Authors.
//
// Check: the integrity check of the rules that tie the six column families
// together, and its repairs (see check/checker.h).

#include <iterator>
#include <string_view>

#include "check/check_target.h"
#include "check/checker.h"
#include "messages.h"
#include "names.h"
#include "rocksdb_backend.h"
#include "store_state.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"
#include "vellamor/store.h"

namespace vellamor {

static_assert(std::size(internal::check::kKindNames) == kCheckProblemKindCount,
              "every problem kind has a name");

std::string_view CheckProblemKindName(CheckProblemKind kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kCheckProblemKindCount) return internal::check::kUnknownKind;
  return internal::check::kKindNames[index];
}

namespace internal {

Status RocksDbBackend::Check(const CheckOptions& options, CheckReport* report) {
  StoreState& state = state_;
  // A read-only store's byte total is summed afresh when it is stale, so
  // that the check compares it with the state it walks.
  const ReadView view(state, /*fresh_total=*/true);
  const CheckTarget target{state.db.get(),           state.families,
                           &state.total_store_bytes, &options_,
                           &state.recount_turn,      &state.counts};
  Checker checker(target, options, report);
  return checker.Run();
}

}  // namespace internal
}  // namespace vellamor
