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
#include "process_guard.h"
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

Status Store::Check(const CheckOptions& options, CheckReport* report) {
  internal::StoreState& state = *state_;
  if (state.db == nullptr) {
    return internal::ClosedStatus(*state_);
  }
  if (report == nullptr) {
    return Status::InvalidArgument(internal::msg::kReportNull);
  }
  if (options.repair && state.reader != nullptr) {
    return internal::ReadOnlyStatus();
  }
  // A read-only store's byte total is summed afresh when it is stale, so
  // that the check compares it with the state it walks.
  const internal::ReadView view(state, /*fresh_total=*/true);
  const internal::CheckTarget target{
      this,      state.db.get(),      state.families, &state.total_store_bytes,
      &options_, &state.recount_turn, &state.counts};
  internal::Checker checker(target, options, report);
  return checker.Run();
}

}  // namespace vellamor
