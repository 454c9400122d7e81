// Copyright 2026 The Vellamor Authors.

#include "py_ingest.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docstrings.h"
#include "exceptions.h"
#include "keys.h"
#include "messages.h"
#include "path_arg.h"
#include "py_store.h"
#include "values.h"
#include "vellamor/ingest.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// Milliseconds between two calls of the progress callback.
constexpr uint32_t kProgressIntervalMs = 200;

// The (key, path) pairs of `files`, converted; TypeError for an item that is
// not such a pair.
std::vector<IngestFile> FilesFrom(const py::iterable& files) {
  std::vector<IngestFile> out;
  for (const py::handle item : files) {
    const auto pair = PairFrom(item, msg::kIngestItemNotAPair);
    // The casters apply the conversion rules of bound arguments, so a key or path is accepted here
    // just as it would be as a method's own argument.
    py::detail::make_caster<Key> key;
    py::detail::make_caster<PathArg> path;
    if (!key.load(pair.first, /*convert=*/true) ||
        !path.load(pair.second, /*convert=*/true)) {
      throw py::type_error(msg::kIngestItemNotAPair);
    }
    // The bytes are moved out of the casters, so the result refers to no Python object and can be
    // read with the interpreter lock released.
    out.push_back(
        IngestFile{py::detail::cast_op<Key&&>(std::move(key)).bytes,
                   py::detail::cast_op<PathArg&&>(std::move(path)).bytes});
  }
  return out;
}

// The report as the dict the stub describes.
py::dict ReportToDict(const IngestReport& report,
                      const std::vector<IngestFile>& files) {
  py::dict out;
  out["files_stored"] = report.files_stored;
  out["bytes_stored"] = report.bytes_stored;
  out["files_failed"] = report.files_failed;
  py::list errors;
  // A list made with a size starts with empty slots, so the loop has to fill each one, with a
  // tuple or None. Position i belongs to files[i]: if the second of three files is missing,
  // `stored` is [(size, digest), None, (size, digest)] and `errors` is [(1, FileNotFoundError)].
  py::list stored(report.files.size());
  for (size_t i = 0; i < report.files.size(); ++i) {
    const IngestedFile& entry = report.files[i];
    if (entry.stored) {
      stored[i] = py::make_tuple(
          entry.size,
          py::bytes(reinterpret_cast<const char*>(entry.sha256.data()),
                    entry.sha256.size()));
    } else {
      stored[i] = py::none();
    }
    if (entry.error_number == 0) continue;
    // OSError(errno, strerror, filename) gives the subclass of the errno
    // (FileNotFoundError, PermissionError, ...), as open() raises it.
    errors.append(py::make_tuple(
        i, py::handle(PyExc_OSError)(entry.error_number, py::str(entry.error),
                                     DecodePath(files[i].path))));
  }
  out["errors"] = errors;
  out["stored"] = stored;
  return out;
}

// Checks the cheap arguments first, since converting `files` runs its iterator and may use up a
// generator. A bad item raises before the engine is called, so nothing is stored then. A closed
// store is noticed only in RunEngineCall, after the conversion.
py::dict IngestFiles(PyStore& store, const py::iterable& files, int jobs,
                     size_t batch_files, uint64_t batch_bytes,
                     bool follow_symlinks, const py::object& progress) {
  EngineCallback::RequireCallableOrNone(progress);
  if (jobs < 1) throw py::value_error(msg::kJobsBelowOne);
  const std::vector<IngestFile> converted = FilesFrom(files);
  IngestOptions options;
  options.jobs = jobs;
  options.batch_files = batch_files;
  options.batch_bytes = batch_bytes;
  options.follow_symlinks = follow_symlinks;
  options.progress_interval_ms = kProgressIntervalMs;
  EngineCallback callback(&store, msg::kIngestCalledFromProgress);
  options.progress = [&](const IngestProgress& step) {
    return callback.RunProgress(progress, step.files_done, step.bytes_done,
                                step.files_total);
  };
  IngestReport report;
  // Runs without the interpreter lock and with the engine lock held shared, so this lambda must
  // not touch Python objects; `progress` is reached through `callback` alone.
  const Status status = store.RunEngineCall([&](Store& engine) {
    return Ingest(&engine, converted, options, &report);
  });
  // Comes before the status check, so that an exception from the progress callback reaches the
  // caller instead of the status of the ingest it stopped.
  callback.RethrowIfRaised();
  CheckStatus(status);
  return ReportToDict(report, converted);
}

}  // namespace

void RegisterIngest(py::module_& m) {
  // Borrows the class already registered, to add a method without registering the type twice.
  auto cls =
      py::reinterpret_borrow<py::class_<PyStore, std::shared_ptr<PyStore>>>(
          m.attr("Store"));
  // The default of batch_bytes is 8 * 1048576 = 8388608 bytes.
  cls.def("ingest", &IngestFiles, py::arg("files"), py::kw_only(),
          py::arg("jobs") = 1, py::arg("batch_files") = 64,
          py::arg("batch_bytes") = uint64_t{8} << 20,
          py::arg("follow_symlinks") = false, py::arg("progress") = py::none(),
          doc::kIngest);
}

}  // namespace python
}  // namespace vellamor
