#!/usr/bin/env bash
# Installs everything Vellamor needs to build and test on Debian 12 and makes
# the checkout's Python virtual environment:
#  - the toolchain and libraries from Debian (and, for Debian's own Python,
#    python3-venv, python3-dev and python3-pip);
#  - the virtual environment $VENV (default: .venv in the checkout), made
#    from the interpreter $PYTHON (default: python3 on PATH; Debian's
#    /usr/bin/python3 and a pyenv one both work), with the pinned Python
#    tools of scripts/requirements-dev.txt from PyPI;
#  - the release static RocksDB (scripts/build-rocksdb.sh; cached per machine).
# Quiet and idempotent: what is present is not installed again. A virtual
# environment made from another interpreter than $PYTHON is made afresh.
set -euo pipefail

cd "$(dirname "$0")/.."
checkout="$PWD"

PYTHON="${PYTHON:-python3}"
VENV="${VENV:-$checkout/.venv}"

log() { echo "setup: $*" >&2; }

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
apt_updated=0
apt_install() {
  local missing=() package
  for package in "$@"; do
    [[ " ${missing[*]} " != *" $package "* ]] || continue
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} > 0)) || return 0
  log "installing ${missing[*]}"
  if ((apt_updated == 0)); then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

DEBIAN_PACKAGES=(
  clang            # the libFuzzer targets (make test-fuzz)
  clang-format     # the C++ format check
  cmake
  g++
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes of clang
  libgtest-dev
  libpq-dev        # the PostgreSQL backend's client library
  libssl-dev       # libcrypto.a
  make
  ninja-build
  pkgconf          # the installed-package test uses pkg-config
  postgresql-15    # the server of the PostgreSQL suites' throw-away cluster
)
# And those the RocksDB build needs, which it names itself: it runs from
# CMake's configure step too, where it installs nothing.
mapfile -t ROCKSDB_PACKAGES < <(bash scripts/build-rocksdb.sh --packages)
apt_install "${DEBIAN_PACKAGES[@]}" "${ROCKSDB_PACKAGES[@]}"

# Debian's own Python ships venv, pip and the C headers in separate packages.
if [[ "$PYTHON" == /usr/bin/python3* && ! -x "$PYTHON" ]]; then
  apt_install python3
fi
if ! command -v "$PYTHON" >/dev/null; then
  log "no Python interpreter '$PYTHON'"
  exit 1
fi
# The interpreter behind $PYTHON: through a pyenv shim, or the base of a
# virtual environment's interpreter.
base="$("$PYTHON" -c 'import os, sys
print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))')"
if [[ "$base" == /usr/bin/python3* ]]; then
  # The test package too: the mapping view's tests run CPython's own
  # mapping-protocol suites (test.mapping_tests).
  version="$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  apt_install python3-venv python3-dev python3-pip "libpython$version-testsuite"
fi
if ! "$base" -c 'import ensurepip, venv' 2>/dev/null; then
  log "$base has no venv or ensurepip module"
  exit 1
fi
include_dir="$("$base" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
if [[ ! -f "$include_dir/Python.h" ]]; then
  log "$base has no C headers ($include_dir/Python.h)"
  exit 1
fi

# The environment records the interpreter it was made from; one made from
# another interpreter (or broken) is made afresh.
marker="$VENV/.vellamor-base"
venv_base() {
  "$VENV/bin/python" -c 'import os, sys
print(os.path.realpath(getattr(sys, "_base_executable", sys.executable)))' \
    2>/dev/null || true
}
if [[ -x "$VENV/bin/python" && "$(venv_base)" == "$base" ]]; then
  [[ -f "$marker" ]] || echo "$base" >"$marker"
else
  if [[ -e "$VENV" ]]; then log "making $VENV afresh from $base"; fi
  rm -rf "$VENV"
  "$base" -m venv "$VENV"
  echo "$base" >"$marker"
fi

# The pinned tools, installed again only when the requirements change.
requirements="scripts/requirements-dev.txt"
stamp="$VENV/.vellamor-requirements"
wanted="$(sha256sum "$requirements" | cut -d' ' -f1)"
if [[ "$(cat "$stamp" 2>/dev/null || true)" != "$wanted" ]]; then
  "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
    -r "$requirements"
  echo "$wanted" >"$stamp"
fi

# The oldest allowed run-time dependencies, as wheels for the offline
# install of `make test-wheel`; downloaded again only when the list changes.
oldest="scripts/requirements-oldest.txt"
oldest_stamp="$VENV/oldest-wheels/.vellamor-requirements"
wanted="$(sha256sum "$oldest" | cut -d' ' -f1)"
if [[ "$(cat "$oldest_stamp" 2>/dev/null || true)" != "$wanted" ]]; then
  rm -rf "$VENV/oldest-wheels"
  "$VENV/bin/python" -m pip download --quiet --disable-pip-version-check \
    --no-deps --only-binary=:all: --dest "$VENV/oldest-wheels" -r "$oldest"
  echo "$wanted" >"$oldest_stamp"
fi

# The release static RocksDB every build links (a no-op once cached).
bash scripts/build-rocksdb.sh >/dev/null
