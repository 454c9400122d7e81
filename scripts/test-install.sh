#!/usr/bin/env bash
# Installs the C++ library from the configured build tree BUILD_DIR into a
# fresh prefix, then builds examples/cpp against that prefix twice, through
# find_package(vellamor CONFIG) and through pkg-config, and runs both
# programs. Nothing but the prefix is on the include or library path, so a
# missing header or library of the install shows here.
#
# Usage: scripts/test-install.sh [BUILD_DIR]
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir="${1:-build}"

fail() { echo "test-install: FAIL: $*" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
echo "test-install: installed into a fresh prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')
for library in rocksdb snappy openssl; do
  [[ -n "$(find "$prefix/share/doc/vellamor/third_party/$library" -type f)" ]] ||
    fail "no licence of $library in the install"
done

expect() {
  local program="$1" output
  output="$("$program" "$scratch/db-$(basename "$program")")" ||
    fail "$program failed"
  [[ "$output" == $'hello, world\nkeys 2, unique values 1' ]] ||
    fail "$program printed: $output"
}

# CMake package: the consumer names the prefix and links vellamor::vellamor.
cmake -S examples/cpp -B "$scratch/find-package" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/find-package" >/dev/null
expect "$scratch/find-package/vellamor_example"
echo "test-install: find_package build runs"

# pkg-config: compile and link flags from vellamor.pc alone.
pc_dir="$(dirname "$(find "$prefix" -name vellamor.pc)")"
read -r -a flags <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vellamor)"
"${CXX:-c++}" -std=c++17 -O1 -o "$scratch/pkg-config-example" \
  -MD -MF "$scratch/pkg-config-example.d" examples/cpp/main.cc "${flags[@]}"
# Every Vellamor and RocksDB header the program includes came from the prefix
# (not from a RocksDB the system may have in /usr/include).
outside="$(tr ' \\' '\n\n' <"$scratch/pkg-config-example.d" |
  grep -E '/(vellamor|rocksdb)/' | grep -v "^$prefix/" || true)"
[[ -z "$outside" ]] || fail "headers from outside the prefix: $outside"
expect "$scratch/pkg-config-example"
echo "test-install: pkg-config build runs"

# add_subdirectory: the checkout as a subproject of a parent that links
# vellamor::vellamor, with the warning, -Werror and sanitizer options on.
# Configured only (seconds): none of those flags may reach the parent's
# program, and the tests and Python module are not part of the build.
parent="$scratch/parent"
mkdir -p "$parent"
cp examples/cpp/main.cc "$parent/"
cat >"$parent/CMakeLists.txt" <<EOF2
cmake_minimum_required(VERSION 3.18)
project(parent LANGUAGES CXX)
add_subdirectory("$PWD" vellamor)
add_executable(app main.cc)
target_link_libraries(app PRIVATE vellamor::vellamor)
EOF2
cmake -S "$parent" -B "$parent/build" -G Ninja -DVELLAMOR_WERROR=ON \
  -DVELLAMOR_SANITIZE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
app_flags="$(ninja -C "$parent/build" -t commands app | grep -E 'main\.cc|-o app')"
for flag in -Werror -Wall -Wextra -fsanitize; do
  [[ "$app_flags" != *"$flag"* ]] || fail "the parent's program gets $flag"
done
if ninja -C "$parent/build" -t targets all | grep -qE '(^|/)[a-z_]+_test: |(^|/)_vellamor[.:]'; then
  fail "a subproject build has tests or the Python module"
fi
echo "test-install: add_subdirectory keeps its flags and tests to itself"
echo "test-install: OK"
