// Copyright 2026 The Vellamor Authors.
//
// A gate on the binding's releases of the interpreter lock, for tests: it
// tells, without timing anything, whether a call lets go of the lock. A
// thread arms the probe and makes the call; the first release of the lock on
// that thread stops at the gate (the lock released, an engine call's shared
// store lock held) until the probing thread, which needs the interpreter
// lock to run, has seen it and lets it go on. A call that never releases the
// lock reaches the end instead. Threads that did not arm it pass freely, and
// an unarmed gate costs one relaxed atomic load.

#ifndef VELLAMOR_PYTHON_RELEASE_PROBE_H_
#define VELLAMOR_PYTHON_RELEASE_PROBE_H_

#include <pybind11/pybind11.h>

namespace vellamor {
namespace python {
namespace release_probe {

// Called by the binding right after it released the interpreter lock.
void Pass();

// Adds the submodule `_testing` to `m`, with the probe's calls: arm(),
// returned(), outcome(ident, answer=True) and answer(ident) (see the
// docstrings).
void Register(pybind11::module_& m);

}  // namespace release_probe
}  // namespace python
}  // namespace vellamor

#endif  // VELLAMOR_PYTHON_RELEASE_PROBE_H_
