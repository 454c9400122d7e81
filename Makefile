# Vellamor build and test entry points. `make test` does all set-up on a
# fresh Debian 12 machine and runs every test; `make ingest` stores a tree
# with the command line; `make docs` builds the API reference.
#
# Python: every target runs the interpreter of the checkout's virtual
# environment, $(VENV) (default .venv), which `make setup` makes from
# $(PYTHON) (default python3 on PATH: Debian's /usr/bin/python3, a pyenv one,
# or any CPython >= 3.9 with venv and its C headers). Give PYTHON to pick
# that base interpreter: `make test PYTHON=/usr/bin/python3`; the environment
# is made afresh when it was made from another interpreter. A PYTHON that is
# itself a virtual environment's interpreter stands for that environment's
# base interpreter.
#
# RocksDB: a release static build of Debian's 7.8.3 sources, made once per
# machine by scripts/build-rocksdb.sh into ~/.cache/vellamor (the first run
# of any target takes several minutes for it).

PYTHON ?= python3
VENV ?= $(CURDIR)/.venv
VENV_PYTHON := $(VENV)/bin/python
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
PYTHON_BUILD_DIR ?= build-python
DOCS_DIR ?= build-docs
WHEEL_DIR ?= dist

# The C++ sources the format check covers: every .cc and .h file of the
# checkout that git tracks or would track.
CXX_SOURCES = $(shell git ls-files --cached --others --exclude-standard \
                -- '*.cc' '*.h' 2>/dev/null)
ARGS ?=
CYCLES ?= 1000
FUZZ_BUILD_DIR ?= build-fuzz
TSAN_BUILD_DIR ?= build-tsan
# Seconds per fuzz target: short in `make test`, long in `make fuzz`.
TEST_FUZZ_SECONDS ?= 12
FUZZ_SECONDS ?= 300
TSAN_OPTIONS_RUN = ignore_noninstrumented_modules=1:detect_deadlocks=0:$\
  halt_on_error=1:suppressions=$(CURDIR)/tests/tsan_suppressions.txt
JOBS ?= $(shell nproc)

.PHONY: all setup build test test-engine test-engine-asan test-python \
        install-python wheel test-wheel test-install test-setup \
        check-format lint format ingest docs crash-loop test-engine-tsan \
        fuzz-build test-fuzz fuzz bench bench-failover contention \
        contention-postgres clean

all: build

setup:
	@PYTHON="$(PYTHON)" VENV="$(VENV)" VELLAMOR_ROCKSDB_JOBS="$(JOBS)" \
	  bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLAMOR_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-engine: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The engine tests again, under AddressSanitizer and UBSan; any report fails.
test-engine-asan: setup
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVELLAMOR_SANITIZE=ON -DVELLAMOR_WERROR=ON
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# The engine tests again, under ThreadSanitizer; any report fails. RocksDB is
# not instrumented: see tests/tsan_suppressions.txt for what that means. The
# fork tests are left out: ThreadSanitizer cannot run a child that starts
# threads after a fork of a process that has several, and those tests make
# exactly such children (they run in the other builds).
test-engine-tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLAMOR_TSAN=ON -DVELLAMOR_WERROR=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	TSAN_OPTIONS=$(TSAN_OPTIONS_RUN) \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS) \
	  --exclude-regex '^store_fork_test$$'

# The libFuzzer targets (fuzz/), built by clang with AddressSanitizer and
# UBSan.
fuzz-build: setup
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DVELLAMOR_FUZZ=ON \
	  -DVELLAMOR_BUILD_TESTS=OFF -DVELLAMOR_WERROR=ON
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Every fuzz target for TEST_FUZZ_SECONDS (12 s each, one minute in all).
test-fuzz: fuzz-build
	bash scripts/fuzz.sh $(FUZZ_BUILD_DIR) $(TEST_FUZZ_SECONDS)

# Every fuzz target for FUZZ_SECONDS (300 s each by default); the working
# corpora stay in $(FUZZ_BUILD_DIR)/fuzz-corpus between runs.
fuzz: fuzz-build
	bash scripts/fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

# Builds the extension module and the vellamor package with the pinned build
# tools that setup installed (no build isolation, so the build is the same on
# every machine) and installs them into the virtual environment. The CMake
# build tree is kept in $(PYTHON_BUILD_DIR) so that a rebuild is incremental.
PIP_BUILD_OPTIONS = --no-build-isolation --no-deps \
  --config-settings=build-dir=$(PYTHON_BUILD_DIR) \
  --config-settings=cmake.define.VELLAMOR_WERROR=ON

install-python: setup
	$(VENV_PYTHON) -m pip install --quiet --disable-pip-version-check \
	  --force-reinstall $(PIP_BUILD_OPTIONS) .

test-python: install-python
	$(VENV_PYTHON) -m pytest

# A wheel that needs nothing from the system but the C and C++ runtime:
# `pip wheel` (the same build as install-python), then auditwheel checks the
# extension's dependencies and gives the wheel its manylinux tag.
wheel: setup
	rm -rf $(WHEEL_DIR) $(PYTHON_BUILD_DIR)/wheel-raw
	$(VENV_PYTHON) -m pip wheel --quiet --disable-pip-version-check \
	  $(PIP_BUILD_OPTIONS) --wheel-dir $(PYTHON_BUILD_DIR)/wheel-raw .
	PATH="$(VENV)/bin:$$PATH" $(VENV_PYTHON) -m auditwheel repair \
	  --wheel-dir $(WHEEL_DIR) \
	  $(PYTHON_BUILD_DIR)/wheel-raw/*.whl

# Installs the repaired wheel into a fresh virtual environment and uses it
# with the build trees and every system library but the C/C++ runtime out of
# reach (bounded: under a minute once the wheel is built).
test-wheel: wheel
	VENV_PYTHON="$(VENV_PYTHON)" bash scripts/test-wheel.sh $(WHEEL_DIR)

# Installs the C++ library into a fresh prefix and builds and runs
# examples/cpp against it, through find_package and through pkg-config
# (bounded: seconds once the engine is built).
test-install: build
	bash scripts/test-install.sh $(BUILD_DIR)

# The set-up with Debian's own Python into a scratch virtual environment,
# then `pip install .` there as a user runs it (build isolation on), and the
# module imported and used (bounded: one Release build of the engine).
test-setup:
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/test-setup.sh /usr/bin/python3

# Formatting (clang-format, Google style from .clang-format) and lint (ruff,
# configured in pyproject.toml); `make format` rewrites what they flag.
check-format: setup
	clang-format --dry-run -Werror $(CXX_SOURCES)

# The type check of the package's sources, read from the checkout (no build
# needed): the extension module's types are its stub, found through
# MYPYPATH. Checked as the oldest Python the package supports
# (requires-python), so that a newer interpreter's names and syntax show up.
# The options stay on this command line rather than in pyproject.toml, where
# they would also apply to the tests' mypy runs over the installed package.
MYPY_SOURCES = python/vellamor python/_vellamor.pyi
MYPY_PYTHON_VERSION = 3.9

lint: check-format
	$(VENV_PYTHON) -m ruff check .
	MYPYPATH=$(CURDIR)/python $(VENV_PYTHON) -m mypy --strict \
	  --python-version $(MYPY_PYTHON_VERSION) \
	  --cache-dir $(BUILD_DIR)/mypy-cache $(MYPY_SOURCES)

format: setup
	clang-format -i $(CXX_SOURCES)
	$(VENV_PYTHON) -m ruff check --fix .

# Stores a directory tree with `vellamor ingest`, showing progress and then
# the dedup figures: by default this Python's standard library (without its
# third-party packages) into a scratch store that is removed afterwards.
# Arguments go in ARGS instead, for example
# ARGS="DIR --store PATH --normalization WHITESPACE --jobs 4".
ingest: setup install-python
	@if [ -n "$(ARGS)" ]; then $(VENV_PYTHON) -m vellamor ingest $(ARGS); else \
	  store=$$(mktemp -d) && trap 'rm -rf "$$store"' EXIT && \
	  $(VENV_PYTHON) -m vellamor ingest \
	    "$$($(VENV_PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')" \
	    --store "$$store" --exclude site-packages --exclude dist-packages; fi

# The API reference, from the docstrings and the type stub, into $(DOCS_DIR)
# (not committed): the package's overview page and the command line's page,
# built with pdoc by docs/build_reference.py; the user guide is docs/guide.md.
docs: install-python
	$(VENV_PYTHON) -m pip install --quiet --disable-pip-version-check \
	  -r docs/requirements.txt
	rm -rf $(DOCS_DIR)
	$(VENV_PYTHON) docs/build_reference.py $(DOCS_DIR)
	@echo "API reference: $(DOCS_DIR)/index.html; user guide: docs/guide.md"

# Kills a writing child process with SIGKILL CYCLES times, checking after
# every reopen that no acknowledged operation was lost and that the store is
# sound; prints the totals and the reopen times. `make test` runs 30 cycles.
crash-loop: install-python
	$(VENV_PYTHON) python/tests/crash_loop.py --cycles $(CYCLES)

test: lint test-engine test-engine-asan test-engine-tsan test-fuzz \
      test-python test-install test-wheel test-setup

# The engine against raw RocksDB, the PostgreSQL backend from several
# processes beside the embedded store (against a throw-away cluster, always
# removed), then the Python module against the stores users pick instead (in
# an environment of its own under build-bench/). Bounded: a few minutes,
# every phase capped.
bench: build
	BUILD_DIR=$(BUILD_DIR) PYTHON=$(PYTHON) JOBS=$(JOBS) bash bench/run.sh

# Put and get from 8 processes against a PostgreSQL primary alone, with an
# asynchronous and with a synchronous standby (throw-away servers, always
# removed), and the time from a crash of the primary to the first write the
# promoted standby acknowledges. Bounded: about two minutes.
bench-failover: build
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) bash bench/failover.sh

# Writers over a handful of shared values beside repeated checks and sweeps,
# on two processors (CONTENTION_CPUS), 3, 8 and 16 writers for 30 s each,
# with and without reclamation by the writers: failed writes, unclean checks
# and the retry figures. Bounded: about three minutes.
CONTENTION_CPUS ?= 0,1
CONTENTION_ARGS ?=
contention: build
	taskset -c $(CONTENTION_CPUS) $(BUILD_DIR)/contention_bench $(CONTENTION_ARGS)

# Sixteen writer processes on one store in PostgreSQL: alone, across an
# immediate restart of the server, and with writers killed, for
# CONTENTION_SECONDS each (the test suite runs 6 s), on a throw-away cluster
# of their own that is removed afterwards, also when a run fails.
CONTENTION_SECONDS ?= 30
CONTENTION_CLUSTER ?= $(BUILD_DIR)/contention-cluster
contention-postgres: build
	bash scripts/pg-cluster.sh stop $(CONTENTION_CLUSTER)
	bash scripts/pg-cluster.sh start $(CONTENTION_CLUSTER) >/dev/null && \
	VELLAMOR_TEST_PG_DIR=$(CONTENTION_CLUSTER) \
	VELLAMOR_TEST_PG_SCRIPT=$(CURDIR)/scripts/pg-cluster.sh \
	VELLAMOR_CONTENTION_SECONDS=$(CONTENTION_SECONDS) \
	  $(BUILD_DIR)/tests/contract/store_contention_test; \
	status=$$?; bash scripts/pg-cluster.sh stop $(CONTENTION_CLUSTER); \
	exit $$status

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(PYTHON_BUILD_DIR) $(DOCS_DIR) \
	  $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR) $(WHEEL_DIR)
