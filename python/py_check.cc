// Copyright 2026 The Vellamor Authors.
//
// Store.check: the engine's integrity check from Python, and its report as a
// dict.

#include <array>
#include <cstdint>
#include <string_view>

#include "exceptions.h"
#include "messages.h"
#include "py_store.h"
#include "vellamor/check_options.h"
#include "vellamor/check_report.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// The counts that are not 0, by the name of their kind.
py::dict KindCounts(
    const std::array<uint64_t, kCheckProblemKindCount>& counts) {
  py::dict out;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    const std::string_view name =
        CheckProblemKindName(static_cast<CheckProblemKind>(i));
    out[py::str(name.data(), name.size())] = counts[i];
  }
  return out;
}

// The report as a dict; the repair figures are there whenever a repair was
// asked for, also when a read failure kept it from running.
py::dict ReportToDict(const CheckReport& report, bool repair) {
  py::dict out;
  out["ok"] = report.Ok();
  out["keys_checked"] = report.keys_checked;
  out["objects_checked"] = report.objects_checked;
  out["dedup_entries_checked"] = report.dedup_entries_checked;
  out["lru_entries_checked"] = report.lru_entries_checked;
  out["bytes_checked"] = report.bytes_checked;
  out["objects_other_mode"] = report.objects_other_mode;
  out["byte_total_checked"] = report.byte_total_checked;
  out["byte_total_expected"] = report.byte_total_expected;
  out["byte_total_running"] = report.byte_total_running;
  out["problem_counts"] = KindCounts(report.found);
  py::list problems;
  for (const CheckProblem& problem : report.problems) {
    py::dict entry;
    const std::string_view kind = CheckProblemKindName(problem.kind);
    entry["kind"] = py::str(kind.data(), kind.size());
    entry["detail"] = py::str(problem.detail);
    entry["repaired"] = problem.repaired;
    problems.append(entry);
  }
  out["problems"] = problems;
  out["problems_omitted"] = report.ProblemsFound() - report.problems.size();
  if (repair) {
    out["repaired"] = report.ProblemsRepaired();
    out["repaired_counts"] = KindCounts(report.repaired);
  }
  return out;
}

}  // namespace

py::dict PyStore::Check(bool repair, const py::object& progress) {
  EnsureOpen();
  EngineCallback::RequireCallableOrNone(progress);
  CheckOptions options;
  options.repair = repair;
  EngineCallback callback(this, msg::kCalledFromProgress);
  if (!progress.is_none()) {
    options.progress = [&](const CheckProgress& step) {
      return callback.Run([&] {
        progress(py::str(step.phase.data(), step.phase.size()), step.done,
                 step.total);
      });
    };
  }
  CheckReport report;
  const Status status = RunEngineCall(
      [&](Store& store) { return store.Check(options, &report); });
  callback.RethrowIfRaised();
  CheckStatus(status);
  return ReportToDict(report, repair);
}

}  // namespace python
}  // namespace vellamor
