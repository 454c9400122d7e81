// Copyright 2026 The Vellamor Authors.

#include "py_verify_digests.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docstrings.h"
#include "exceptions.h"
#include "keys.h"
#include "messages.h"
#include "py_store.h"
#include "values.h"
#include "vellamor/verify_digests.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace {

// Milliseconds between two calls of the progress callback.
constexpr uint32_t kProgressIntervalMs = 200;

// The (key, (size, sha256)) pairs of `expected`, converted: TypeError for an
// item of another shape, ValueError for a digest that is not 32 bytes or a
// negative size.
std::vector<ExpectedDigest> ExpectedFrom(const py::iterable& expected) {
  std::vector<ExpectedDigest> out;
  for (const py::handle item : expected) {
    // Unpacks from the outside in: the item gives the key and an inner pair, and that pair gives
    // the size and the digest. A wrong shape at either level raises with the same message, so
    // callers see one error for every malformed item.
    const auto pair = PairFrom(item, msg::kVerifyItemNotAPair);
    const auto digest = PairFrom(pair.second, msg::kVerifyItemNotAPair);
    py::detail::make_caster<Key> key;
    // The raw type checks here are what allow the unchecked PyBytes macros below. A bool passes as
    // a size, being a Python int, while a bytearray digest is refused.
    if (!key.load(pair.first, /*convert=*/true) ||
        !PyLong_Check(digest.first.ptr()) ||
        !PyBytes_Check(digest.second.ptr())) {
      throw py::type_error(msg::kVerifyItemNotAPair);
    }
    const long long size = PyLong_AsLongLong(digest.first.ptr());
    // PyLong_AsLongLong returns -1 both for a real -1 and for a failure, so only a pending error
    // tells them apart. An int of 2**63 or more leaves here as OverflowError; a plain -1 goes on
    // to the negative check.
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (size < 0) throw py::value_error(msg::kVerifySizeNegative);
    ExpectedDigest entry;
    // The length must match before the memcpy below, which copies the full array size whatever the
    // bytes object holds.
    if (PyBytes_GET_SIZE(digest.second.ptr()) !=
        static_cast<Py_ssize_t>(entry.sha256.size())) {
      throw py::value_error(msg::kVerifyDigestNot32Bytes);
    }
    entry.key = py::detail::cast_op<Key&&>(std::move(key)).bytes;
    entry.size = static_cast<uint64_t>(size);
    std::memcpy(entry.sha256.data(), PyBytes_AS_STRING(digest.second.ptr()),
                entry.sha256.size());
    out.push_back(std::move(entry));
  }
  return out;
}

// Converts everything to C++ values first, since the engine call runs with the interpreter lock
// released and must not touch the caller's Python objects.
py::dict VerifyDigestsOf(PyStore& store, const py::iterable& expected, int jobs,
                         size_t batch_keys, const py::object& progress) {
  // Both argument checks come before `expected` is iterated, so a refused call does not consume a
  // generator.
  EngineCallback::RequireCallableOrNone(progress);
  if (jobs < 1) throw py::value_error(msg::kJobsBelowOne);
  const std::vector<ExpectedDigest> converted = ExpectedFrom(expected);
  VerifyOptions options;
  options.jobs = jobs;
  options.batch_keys = batch_keys;
  options.progress_interval_ms = kProgressIntervalMs;
  EngineCallback callback(&store, msg::kVerifyCalledFromProgress);
  // A false return, once a callback has raised, tells the engine to stop. Capturing by reference
  // works because the engine call finishes before this function returns.
  options.progress = [&](const VerifyProgress& step) {
    return callback.RunProgress(progress, step.keys_done, step.bytes_read,
                                step.keys_total);
  };
  VerifyReport report;
  const Status status = store.RunEngineCall([&](Store& engine) {
    return VerifyDigests(&engine, converted, options, &report);
  });
  // Comes before CheckStatus so that the callback's own exception, or a KeyboardInterrupt, reaches
  // the caller instead of the status of the call it stopped.
  callback.RethrowIfRaised();
  CheckStatus(status);
  py::dict out;
  out["keys_matched"] = report.keys_matched;
  out["bytes_read"] = report.bytes_read;
  out["missing"] = py::cast(report.missing);
  out["differing"] = py::cast(report.differing);
  return out;
}

}  // namespace

void RegisterVerifyDigests(py::module_& m) {
  // Borrows the class already registered under this name, because pybind11 refuses to register the
  // same C++ type twice. The template arguments repeat its holder type, std::shared_ptr.
  auto cls =
      py::reinterpret_borrow<py::class_<PyStore, std::shared_ptr<PyStore>>>(
          m.attr("Store"));
  cls.def("verify_digests", &VerifyDigestsOf, py::arg("expected"),
          py::kw_only(), py::arg("jobs") = 1, py::arg("batch_keys") = 64,
          py::arg("progress") = py::none(), doc::kVerifyDigests);
}

}  // namespace python
}  // namespace vellamor
