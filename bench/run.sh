#!/usr/bin/env bash
# Runs the benchmarks and prints their tables: engine_bench from the build
# tree (the engine against raw RocksDB, the open of a large store, batches),
# pg_bench from the build tree against a throw-away PostgreSQL cluster (the
# PostgreSQL backend from 1, 8 and 16 processes beside the embedded store,
# bytes per object; about three minutes, `--quick` under half a minute), then
# python_bench in an environment of its own under $BENCH_DIR with the
# pinned peers of bench/requirements.txt and the project built into it.
#
# Environment: BUILD_DIR (configured engine build tree, default build),
# BENCH_DIR (default build-bench), PYTHON (creates the environment), JOBS,
# ENGINE_BENCH_ARGS, PG_BENCH_ARGS and PYTHON_BENCH_ARGS (passed to each
# program; PG_BENCH=0 skips pg_bench and its cluster),
# INGEST_BASELINE_REV (the commit whose command line the ingest section runs
# beside this one: by default the last one whose ingest ran in Python
# threads; empty skips that run).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
BENCH_DIR="${BENCH_DIR:-build-bench}"
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-4}"
read -r -a engine_args <<<"${ENGINE_BENCH_ARGS:-}"
read -r -a python_args <<<"${PYTHON_BENCH_ARGS:-}"
read -r -a pg_args <<<"${PG_BENCH_ARGS:-}"

cmake --build "$BUILD_DIR" -j "$JOBS" --target engine_bench
"$BUILD_DIR/engine_bench" "${engine_args[@]}"

if [[ "${PG_BENCH:-1}" != 0 ]]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target pg_bench
  # The cluster is this run's alone: one left by an interrupted run goes
  # first, and this one goes however the run ends.
  pg_cluster="$BENCH_DIR/pg-cluster"
  mkdir -p "$BENCH_DIR"
  bash scripts/pg-cluster.sh stop "$pg_cluster"
  trap 'bash scripts/pg-cluster.sh stop "$pg_cluster"' EXIT
  pg_uri="$(bash scripts/pg-cluster.sh start "$pg_cluster")"
  "$BUILD_DIR/pg_bench" --uri "$pg_uri" --dir "$BENCH_DIR/pg-bench-stores" \
    "${pg_args[@]}"
  bash scripts/pg-cluster.sh stop "$pg_cluster"
  trap - EXIT
fi

venv="$BENCH_DIR/venv"
if [[ ! -x "$venv/bin/python" ]]; then
  "$PYTHON" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --quiet --disable-pip-version-check)
"${pip[@]}" install -r bench/requirements.txt
# The project's own dependencies, then the project, rebuilt incrementally in
# a tree of its own.
"$venv/bin/python" - >"$BENCH_DIR/dependencies.txt" <<'PY'
import re
try:
    import tomllib
    with open("pyproject.toml", "rb") as f:
        found = tomllib.load(f)["project"].get("dependencies", [])
except ImportError:  # before Python 3.11: the one-line list the file holds
    with open("pyproject.toml") as f:
        line = re.search(r"^dependencies\s*=\s*\[(.*)\]", f.read(), re.M)
    found = re.findall(r'"([^"]+)"', line.group(1)) if line else []
print("\n".join(found))
PY
"${pip[@]}" install -r "$BENCH_DIR/dependencies.txt"
CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "${pip[@]}" install --no-build-isolation \
  --no-deps --force-reinstall \
  --config-settings=build-dir="$BENCH_DIR/python" .
baseline_rev="${INGEST_BASELINE_REV-2a2f0cf}"
baseline_args=()
if [[ -n "$baseline_rev" ]]; then
  if git show "$baseline_rev:python/vellamor/cli.py" \
    >"$BENCH_DIR/baseline_cli.py" 2>/dev/null; then
    baseline_args=(--ingest-baseline "$BENCH_DIR/baseline_cli.py")
  else
    # A checkout without that commit (a shallow clone, say): the section
    # runs, and this says why its comparison with the previous one is missing.
    echo "run.sh: no python/vellamor/cli.py at $baseline_rev in this" \
      "checkout: the ingest runs without the previous command line" >&2
  fi
fi
"$venv/bin/python" bench/python_bench.py --jobs "$(nproc)" \
  "${baseline_args[@]}" "${python_args[@]}"
