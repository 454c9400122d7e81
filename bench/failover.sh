#!/usr/bin/env bash
# Runs failover_bench from the build tree: put and get from 8 processes
# against a PostgreSQL primary alone, with an asynchronous and with a
# synchronous standby, and the time a failover takes (about two minutes;
# FAILOVER_BENCH_ARGS=--quick, under half a minute). Its servers live under
# $BENCH_DIR/failover and go however the run ends, as do any an interrupted
# run left.
#
# Environment: BUILD_DIR (configured engine build tree, default build),
# BENCH_DIR (default build-bench), JOBS, FAILOVER_BENCH_ARGS.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
BENCH_DIR="${BENCH_DIR:-build-bench}"
JOBS="${JOBS:-4}"
read -r -a bench_args <<<"${FAILOVER_BENCH_ARGS:-}"

servers="$BENCH_DIR/failover"
# Every server set-up under $servers: the alone cluster and the pairs.
cleanup() {
  local d
  [[ -d "$servers" ]] || return 0
  for d in "$servers"/*/; do
    [[ -d "$d" ]] || continue
    if [[ -e "$d/.vellamor-pg-cluster" ]]; then
      bash scripts/pg-cluster.sh stop "$d"
    elif [[ -e "$d/.vellamor-pg-pair" ]]; then
      bash scripts/pg-pair.sh stop "$d"
    fi
  done
  rm -rf "$servers"
}

cmake --build "$BUILD_DIR" -j "$JOBS" --target failover_bench
cleanup
trap cleanup EXIT
mkdir -p "$servers"
"$BUILD_DIR/failover_bench" --scripts scripts --dir "$servers" \
  "${bench_args[@]}"
