#!/usr/bin/env bash
# Checks that the repaired wheel in DIR (default dist) is self-contained: its
# extension needs nothing from the system but the C and C++ runtime, and the
# wheel, installed into a fresh virtual environment, stores and reads values
# with the build trees, the checkout and an LD_LIBRARY_PATH out of reach.
#
# Then, in a second fresh environment that already holds the oldest tqdm the
# package allows, the wheel installs offline with its dependencies resolved,
# leaves that tqdm as it is, and the command line draws its bar with it.
#
# Usage: scripts/test-wheel.sh [DIR]   (VENV_PYTHON: the Python whose base
# interpreter makes the fresh environments and whose auditwheel checks it;
# OLDEST_WHEELS: the wheels of scripts/requirements-oldest.txt, default the
# oldest-wheels/ directory that scripts/setup.sh fills beside VENV_PYTHON's
# environment)
set -euo pipefail

cd "$(dirname "$0")/.."
wheel_dir="$(realpath "${1:-dist}")"
VENV_PYTHON="$(realpath -s "${VENV_PYTHON:-.venv/bin/python}")"
oldest_wheels="$(realpath "${OLDEST_WHEELS:-$(dirname "$(dirname "$VENV_PYTHON")")/oldest-wheels}")"
oldest_tqdm="$(sed -n 's/^tqdm==//p' scripts/requirements-oldest.txt)"

fail() { echo "test-wheel: FAIL: $*" >&2; exit 1; }
[[ -n "$oldest_tqdm" ]] || fail "scripts/requirements-oldest.txt names no tqdm"

shopt -s nullglob
wheels=("$wheel_dir"/vellamor-*.whl)
((${#wheels[@]} == 1)) || fail "expected one wheel in $wheel_dir, found ${#wheels[@]}"
wheel="${wheels[0]}"
echo "test-wheel: $(basename "$wheel")"
[[ "$(basename "$wheel")" == *-manylinux_*_x86_64.whl ]] ||
  fail "the wheel has no manylinux platform tag"

# auditwheel grafts any shared library the extension needs beyond the
# platform's policy into vellamor.libs/; a self-contained extension needs
# none, so the wheel holds no such directory.
"$VENV_PYTHON" - "$wheel" <<'EOF' || fail "the wheel carries grafted libraries or lacks a licence"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
grafted = [n for n in names if ".libs/" in n]
print("test-wheel: grafted libraries:", grafted or "none")
# The licences of the libraries linked into the extension travel with it.
for library in ("rocksdb", "snappy", "openssl"):
    if not any(f"/licenses/third_party/licenses/{library}/" in n for n in names):
        print("test-wheel: no licence of", library)
        sys.exit(1)
sys.exit(1 if grafted else 0)
EOF
"$VENV_PYTHON" -m auditwheel show "$wheel"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
base="$("$VENV_PYTHON" -c 'import os, sys
print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))')"
"$base" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --disable-pip-version-check \
  --no-index --no-deps "$wheel"

extension="$(ls "$scratch"/venv/lib/python*/site-packages/_vellamor*.so)"
# The libraries the extension needs, as the dynamic loader resolves them.
ldd "$extension"
allowed='^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|(/lib64/)?ld-linux-x86-64\.so\.2)$'
needed="$(objdump -p "$extension" | awk '$1 == "NEEDED" { print $2 }')"
for library in $needed; do
  [[ "$library" =~ $allowed ]] || fail "the extension needs $library"
done
ldd_names="$(ldd "$extension" | awk '{ print $1 }')"
for library in $ldd_names; do
  [[ "$library" =~ $allowed ]] || fail "ldd resolves $library for the extension"
done

# Used from a directory with no sources in it, with an empty library path
# and an environment of nothing but PATH and HOME.
cd "$scratch"
env -i PATH=/usr/bin:/bin HOME="$scratch" LD_LIBRARY_PATH= \
  "$scratch/venv/bin/python" -I - <<'EOF' || fail "the installed wheel does not work"
import os
import re

import vellamor

assert vellamor.__file__.startswith(os.getcwd()), vellamor.__file__
with vellamor.open(os.path.join(os.getcwd(), "db")) as store:
    store.put("a", b"same bytes")
    store.put("b", b"same bytes")
    assert store.get("a") == b"same bytes"
    assert store.get("b", decode=True) == "same bytes"
    counts = (store.count_keys(), store.count_unique_values())
    assert counts == (2, 1), counts

# Nothing of RocksDB, OpenSSL or a compression library was loaded from the
# system: the extension carries its own.
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "/" in line}
foreign = [p for p in loaded
           if re.search(r"lib(rocksdb|crypto|ssl|snappy|lz4|zstd|bz2|z)\.so", p)]
assert not foreign, foreign
print("test-wheel: open, put, get and counts work from the installed wheel")
EOF

# Beside a tqdm the user already has: the oldest release the range allows,
# installed first; nothing comes from an index.
"$base" -m venv "$scratch/beside"
beside="$scratch/beside/bin/python"
"$beside" -m pip install --quiet --disable-pip-version-check --no-index \
  --find-links "$oldest_wheels" "tqdm==$oldest_tqdm" ||
  fail "cannot install tqdm $oldest_tqdm from $oldest_wheels (run scripts/setup.sh)"
"$beside" -m pip install --quiet --disable-pip-version-check --no-index \
  "$wheel" || fail "the wheel does not install offline beside tqdm $oldest_tqdm"
"$beside" -m pip check || fail "pip check fails beside tqdm $oldest_tqdm"
found="$("$beside" -c 'import importlib.metadata as m; print(m.version("tqdm"))')"
[[ "$found" == "$oldest_tqdm" ]] ||
  fail "installing the wheel replaced tqdm $oldest_tqdm by $found"
mkdir "$scratch/tree"
printf 'same bytes' >"$scratch/tree/a"
printf 'same bytes' >"$scratch/tree/b"
"$scratch/beside/bin/vellamor" ingest "$scratch/tree" --store "$scratch/bar-db" \
  --progress bar >/dev/null 2>"$scratch/bar.txt" ||
  fail "vellamor ingest fails beside tqdm $oldest_tqdm: $(cat "$scratch/bar.txt")"
grep -q '100%' "$scratch/bar.txt" ||
  fail "no progress bar beside tqdm $oldest_tqdm: $(cat "$scratch/bar.txt")"
echo "test-wheel: installed offline beside tqdm $oldest_tqdm, which stays; its bar draws"
echo "test-wheel: OK"
