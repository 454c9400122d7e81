// Copyright 2026 The Vellamor Authors.

#include "release_probe.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "docstrings.h"
#include "messages.h"

namespace py = pybind11;

namespace vellamor {
namespace python {
namespace release_probe {
namespace {

// How long either side waits for the other before it gives up: only a test
// that forgot a step ever waits that long.
constexpr std::chrono::seconds kGiveUp(120);

// One armed thread's progress.
struct Probe {
  bool entered = false;   // stopped at the gate
  bool returned = false;  // its call returned without stopping
  bool answered = false;  // let go on by the probing thread
};

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, Probe> probes;  // by thread ident
  std::atomic<int> armed{0};
};

Gate& TheGate() {
  static Gate* gate = new Gate();  // never destroyed: threads may outlive exit
  return *gate;
}

// The ident Python's threading.get_ident() gives for the calling thread.
uint64_t ThisThread() { return static_cast<uint64_t>(pthread_self()); }

void Arm() {
  Gate& gate = TheGate();
  const std::lock_guard<std::mutex> lock(gate.mutex);
  if (gate.probes.insert_or_assign(ThisThread(), Probe()).second) {
    gate.armed.fetch_add(1);
  }
}

void Returned() {
  Gate& gate = TheGate();
  const std::lock_guard<std::mutex> lock(gate.mutex);
  const auto it = gate.probes.find(ThisThread());
  if (it == gate.probes.end()) return;
  it->second.returned = true;
  gate.changed.notify_all();
}

// Drops the probe of `ident`; the caller holds the gate's mutex.
void Disarm(Gate& gate, uint64_t ident) {
  if (gate.probes.erase(ident) != 0) gate.armed.fetch_sub(1);
}

void Answer(uint64_t ident) {
  Gate& gate = TheGate();
  const std::lock_guard<std::mutex> lock(gate.mutex);
  const auto it = gate.probes.find(ident);
  if (it == gate.probes.end()) return;
  it->second.answered = true;
  gate.changed.notify_all();
}

bool Outcome(uint64_t ident, bool answer) {
  Gate& gate = TheGate();
  bool entered = false;
  {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(gate.mutex);
    const bool seen = gate.changed.wait_for(lock, kGiveUp, [&] {
      const auto it = gate.probes.find(ident);
      return it != gate.probes.end() &&
             (it->second.entered || it->second.returned);
    });
    if (!seen) {
      lock.unlock();
      py::gil_scoped_acquire acquire;
      throw py::value_error(msg::kReleaseProbeNoOutcome);
    }
    entered = gate.probes[ident].entered;
    if (!entered) Disarm(gate, ident);
  }
  // The interpreter lock is held again here: the gate's thread let go of it.
  if (entered && answer) Answer(ident);
  return entered;
}

}  // namespace

void Pass() {
  Gate& gate = TheGate();
  if (gate.armed.load(std::memory_order_relaxed) == 0) return;
  const uint64_t ident = ThisThread();
  std::unique_lock<std::mutex> lock(gate.mutex);
  const auto it = gate.probes.find(ident);
  if (it == gate.probes.end() || it->second.entered) return;
  it->second.entered = true;
  gate.changed.notify_all();
  gate.changed.wait_for(lock, kGiveUp, [&] {
    const auto found = gate.probes.find(ident);
    return found == gate.probes.end() || found->second.answered;
  });
  Disarm(gate, ident);
}

void Register(py::module_& m) {
  py::module_ testing = m.def_submodule("_testing", doc::kTestingModule);
  testing.def("arm", &Arm, doc::kProbeArm);
  testing.def("returned", &Returned, doc::kProbeReturned);
  testing.def("outcome", &Outcome, py::arg("ident"), py::arg("answer") = true,
              doc::kProbeOutcome);
  testing.def("answer", &Answer, py::arg("ident"), doc::kProbeAnswer);
}

}  // namespace release_probe
}  // namespace python
}  // namespace vellamor
