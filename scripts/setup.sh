#!/usr/bin/env bash
# Installs everything Vellamor needs to build and test on Debian 12: the
# toolchain and libraries from Debian, and the pinned Python tools from PyPI.
# Quiet and idempotent: packages already present are not installed again.
set -euo pipefail

cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  cmake
  g++
  libgtest-dev
  librocksdb-dev
  libssl-dev
  ninja-build
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install --quiet --disable-pip-version-check \
  -r scripts/requirements-dev.txt
