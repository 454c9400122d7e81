#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS seconds each, one
# after another, over the committed seed corpus (fuzz/corpus/TARGET, read
# only) and a working corpus kept in the build directory. A crash, a failed
# property check or a sanitizer report stops the run with the failing input
# saved in BUILD_DIR/fuzz-artifacts/; turn it into a regression test.
#
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir=$1
seconds=$2

# The one list of targets, shared with fuzz/CMakeLists.txt.
mapfile -t targets < <(grep -E '^[a-z0-9_]+$' fuzz/targets.txt)

mkdir -p "$build_dir/fuzz-artifacts"

# The operation fuzzer's stores live until the process ends, so it cannot
# remove their directories itself: they go in a directory of this run's,
# removed when the run ends.
scratch_base=/dev/shm
[[ -d $scratch_base && -w $scratch_base ]] || scratch_base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_base/vellamor-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export VELLAMOR_FUZZ_SCRATCH_DIR=$scratch

for target in "${targets[@]}"; do
  corpus="$build_dir/fuzz-corpus/$target"
  seeds="fuzz/corpus/$target"
  mkdir -p "$corpus"
  flags=()
  if [[ $target == store_ops_fuzzer ]]; then
    # Sequences of operations need length from the start. The store and
    # RocksDB keep memory for the life of the process on purpose, and a leak
    # check at every new input would cost more than the fuzzing itself.
    flags=(-max_len=512 -len_control=0 -detect_leaks=0)
  elif [[ $target == log_scan_fuzzer ]]; then
    # A log's blocks are 32 KiB: room for inputs of a few blocks, whose
    # records and faults cross from one block to the next.
    flags=(-max_len=100000)
  fi
  echo "fuzz: $target for ${seconds}s"
  log="$build_dir/fuzz-artifacts/$target.log"
  status=0
  "$build_dir/fuzz/$target" "${flags[@]}" -max_total_time="$seconds" \
    -timeout=20 -artifact_prefix="$build_dir/fuzz-artifacts/$target-" \
    "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  grep -E '^Done [0-9]+ runs' "$log" || true
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target failed; the input is in $build_dir/fuzz-artifacts/" >&2
    exit "$status"
  fi
done
