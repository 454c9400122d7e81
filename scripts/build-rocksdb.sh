#!/usr/bin/env bash
# Builds RocksDB 7.8.3 from Debian's own source package (with Debian's
# patches) as a release static library, once per machine, and prints the
# install prefix (include/ and lib/librocksdb.a) on standard output.
#
# Usage:
#   build-rocksdb.sh             builds the library unless it is cached, and
#                                prints its prefix
#   build-rocksdb.sh --prefix    prints the prefix the build has (or would
#                                have) and builds nothing
#   build-rocksdb.sh --packages  prints the Debian packages the build needs,
#                                one a line (scripts/setup.sh installs them)
#
# The script installs nothing: it runs from CMake's configure step, where a
# package install (and the root rights it needs) has no place. When a
# package it needs is missing it fails with their list.
#
# The prefix lives in a per-user cache outside any checkout,
#   ${VELLAMOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vellamor}/rocksdb-7.8.3-<key>
# where <key> is a hash of the build's inputs (see key_inputs): this script
# without its comment lines and blank lines (it holds every build flag), the
# Debian source revision, the compilers' identity and the version of the
# Snappy package it links. A change of any of them builds afresh; a change
# of a comment does not. Concurrent runs (several checkouts, pip's isolated
# builds) serialise on a lock file and the finished tree is renamed into
# place in one step, so a reader never sees a half-built library.
#
# Environment:
#   VELLAMOR_CACHE_DIR      cache directory (see above)
#   VELLAMOR_ROCKSDB_JOBS   parallel compile jobs (default: the CPUs this
#                           process may run on)
#   CC, CXX                 compilers (default: cc, c++)
#
# Build flags: -O2 -DNDEBUG without debug information; portable code with
# SSE4.2 and PCLMUL for the hardware CRC32C; RTTI kept (the engine and its
# tests derive from RocksDB classes); Snappy as the only compression library,
# because the store's column families use RocksDB's default compression,
# which is Snappy, and stores already written hold Snappy blocks; no tools,
# tests, benchmarks or gflags.
set -euo pipefail

# The Debian source package built, with its Debian revision: a new revision
# is a new library, so it is pinned here, and the build fails when the
# archive no longer offers it.
readonly ROCKSDB_DEBIAN_VERSION=7.8.3-2
readonly ROCKSDB_VERSION="${ROCKSDB_DEBIAN_VERSION%-*}"
readonly SCRIPT="${BASH_SOURCE[0]}"
readonly CC="${CC:-cc}"
readonly CXX="${CXX:-c++}"

# Debian packages the build needs: the tools to unpack a source package and
# build it, and Snappy's headers and static library.
readonly NEEDED_PACKAGES=(cmake dpkg-dev g++ libsnappy-dev make)

log() { echo "build-rocksdb: $*" >&2; }

# The installed version of a Debian package; empty when it is not installed.
package_version() {
  dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null |
    sed -n 's/^installed //p'
}

# The compilers' identity without the name they were called by, so that
# c++ and g++ (the same GCC) share one build.
compiler_identity() {
  "$1" --version 2>/dev/null | head -n 1 | sed 's/^[^ ]* //'
}

# What the cache key is a hash of. Lines whose first character other than
# blanks is '#' are comments here, and they are left out with the blank lines.
key_inputs() {
  echo "script:"
  grep -v -E '^[[:space:]]*(#|$)' "$SCRIPT"
  echo "source: rocksdb $ROCKSDB_DEBIAN_VERSION"
  echo "c++: $(compiler_identity "$CXX")"
  echo "cc: $(compiler_identity "$CC")"
  echo "snappy: $(package_version libsnappy-dev)"
}

# deb_src_twins CODENAME FILE prints the source ('deb-src') twins of the
# binary ('deb') entries of the apt source file FILE whose suite is Debian
# CODENAME or one of its own (CODENAME-updates, CODENAME-security...), in
# FILE's format: one-line entries for a sources.list or .list file, deb822
# stanzas for a .sources file. Source entries, comments, disabled stanzas and
# other suites are left out. For example, with CODENAME bookworm, the lines
#   deb [arch=amd64] http://deb.example.org/debian bookworm main contrib
#   deb http://deb.example.org/debian trixie main
# become
#   deb-src [arch=amd64] http://deb.example.org/debian bookworm main contrib
# and the stanza
#   Types: deb
#   URIs: http://deb.example.org/debian
#   Suites: bookworm bookworm-updates sid
#   Components: main
#   Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
# becomes
#   Types: deb-src
#   Suites: bookworm bookworm-updates
#   URIs: http://deb.example.org/debian
#   Components: main
#   Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
deb_src_twins() {
  local codename="$1" file="$2"
  if [[ "$file" == *.sources ]]; then
    awk -v codename="$codename" '
      function flush(   i, n, s, out, keep) {
        if (nfields == 0) return
        keep = (types ~ /(^|[[:space:]])deb([[:space:]]|$)/) &&
               tolower(enabled) != "no"
        n = split(suites, s, /[[:space:]]+/)
        out = ""
        for (i = 1; i <= n; i++)
          if (s[i] == codename || index(s[i], codename "-") == 1)
            out = out " " s[i]
        if (keep && out != "") {
          print "Types: deb-src"
          print "Suites:" out
          for (i = 1; i <= nfields; i++) print field[i]
          print ""
        }
        nfields = 0; types = ""; suites = ""; enabled = ""; current = ""
      }
      /^#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ {
        if (current != "") field[nfields] = field[nfields] "\n" $0
        next
      }
      {
        name = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
        sub(/^[[:space:]]+/, "", value)
        current = ""
        if (name == "types") types = value
        else if (name == "suites") suites = value
        else if (name == "enabled") enabled = value
        else { field[++nfields] = $0; current = name }
      }
      END { flush() }' "$file"
  else
    # "deb [options] URI SUITE COMPONENT...", a '#' starting a comment.
    awk -v codename="$codename" '
      {
        sub(/#.*/, "")
        if ($0 !~ /^[[:space:]]*deb[[:space:]]/) next
        sub(/^[[:space:]]*deb[[:space:]]+/, "")
        options = ""
        if ($0 ~ /^\[/) {
          options = " " substr($0, 1, index($0, "]"))
          $0 = substr($0, index($0, "]") + 1)
        }
        n = split($0, w)
        if (n >= 3 && (w[2] == codename || index(w[2], codename "-") == 1)) {
          line = "deb-src" options
          for (i = 1; i <= n; i++) line = line " " w[i]
          print line
        }
      }' "$file"
  fi
}

# Fails unless every package the build needs is installed.
require_packages() {
  local missing=() package
  for package in "${NEEDED_PACKAGES[@]}"; do
    [[ -n "$(package_version "$package")" ]] || missing+=("$package")
  done
  if ((${#missing[@]} > 0)); then
    log "missing Debian packages: ${missing[*]}"
    log "install them with scripts/setup.sh, or apt-get install ${missing[*]}"
    exit 1
  fi
  local compiler
  for compiler in "$CC" "$CXX"; do
    if ! command -v "$compiler" >/dev/null; then
      log "no compiler '$compiler'"
      exit 1
    fi
  done
}

# Fills "$1" with a private apt configuration whose only entries are source
# twins of the machine's configured Debian entries, so that `apt-get source`
# works without touching the system's apt configuration or its lists, and
# sets apt_options to use it.
private_apt_config() {
  local apt_dir="$1" codename file
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  if [[ -z "$codename" ]]; then
    log "no VERSION_CODENAME in /etc/os-release"
    exit 1
  fi
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
    "$apt_dir/cache/archives/partial"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    deb_src_twins "$codename" "$file" >>"$apt_dir/sources.list.d/mirror.list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    deb_src_twins "$codename" "$file" >>"$apt_dir/sources.list.d/mirror.sources"
  done
  if ! grep -qs . "$apt_dir"/sources.list.d/*; then
    log "no Debian '$codename' entries in the apt sources to mirror"
    exit 1
  fi
  apt_options=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
  )
  if [[ $(id -u) -ne 0 ]]; then apt_options+=(-o "Debug::NoLocking=1"); fi
}

# Unpacks Debian's rocksdb source package of the pinned revision into "$1".
fetch_source() {
  local work="$1" offered
  private_apt_config "$work/apt"
  log "fetching Debian's rocksdb $ROCKSDB_DEBIAN_VERSION source package"
  apt-get "${apt_options[@]}" -qq update >&2
  offered="$(apt-cache "${apt_options[@]}" showsrc rocksdb 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u | paste -s -d ' ')"
  if [[ " $offered " != *" $ROCKSDB_DEBIAN_VERSION "* ]]; then
    log "the apt sources offer rocksdb ${offered:-in no version}, not" \
      "$ROCKSDB_DEBIAN_VERSION (ROCKSDB_DEBIAN_VERSION in $SCRIPT)"
    exit 1
  fi
  (cd "$work" &&
    apt-get "${apt_options[@]}" -qq source "rocksdb=$ROCKSDB_DEBIAN_VERSION" >&2)
  source_dir="$work/rocksdb-$ROCKSDB_VERSION"
  if [[ ! -f "$source_dir/CMakeLists.txt" ]] ||
     [[ "$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)" \
        != "$ROCKSDB_DEBIAN_VERSION" ]]; then
    log "Debian's rocksdb source package is not version $ROCKSDB_DEBIAN_VERSION:"
    ls "$work" >&2
    exit 1
  fi
}

main() {
  case "${1:-}" in
    "" | --prefix) ;;
    --packages) printf '%s\n' "${NEEDED_PACKAGES[@]}"; return 0 ;;
    *) log "unknown argument '$1' (see the comment at the top)"; exit 2 ;;
  esac
  local cache_dir key prefix
  cache_dir="${VELLAMOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vellamor}"
  key="$(key_inputs | sha256sum | cut -c1-16)"
  prefix="$cache_dir/rocksdb-$ROCKSDB_VERSION-$key"
  if [[ "${1:-}" == --prefix ]]; then
    echo "$prefix"
    return 0
  fi

  if [[ -f "$prefix/lib/librocksdb.a" ]]; then
    echo "$prefix"
    return 0
  fi
  require_packages

  mkdir -p "$cache_dir"
  exec 9>"$prefix.lock"
  if ! flock -n 9; then
    log "waiting for another build of $prefix"
    flock 9
  fi
  if [[ -f "$prefix/lib/librocksdb.a" ]]; then
    echo "$prefix"
    return 0
  fi

  work="$(mktemp -d "$cache_dir/.rocksdb-build.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  local start=$SECONDS
  fetch_source "$work"

  local jobs="${VELLAMOR_ROCKSDB_JOBS:-$(nproc)}"
  local generator=()
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
  log "building RocksDB $ROCKSDB_DEBIAN_VERSION (release, static) with $jobs jobs"
  local release_flags="-O2 -DNDEBUG"
  cmake -S "$source_dir" -B "$work/build" "${generator[@]}" \
    -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$release_flags" \
    -DCMAKE_CXX_FLAGS_RELEASE="$release_flags" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DPORTABLE=ON \
    -DFORCE_SSE42=ON \
    -DUSE_RTTI=ON \
    -DFAIL_ON_WARNINGS=OFF \
    -DROCKSDB_BUILD_SHARED=OFF \
    -DWITH_SNAPPY=ON \
    -DWITH_LZ4=OFF \
    -DWITH_ZLIB=OFF \
    -DWITH_ZSTD=OFF \
    -DWITH_BZ2=OFF \
    -DWITH_GFLAGS=OFF \
    -DWITH_LIBURING=OFF \
    -DWITH_JEMALLOC=OFF \
    -DWITH_NUMA=OFF \
    -DWITH_TBB=OFF \
    -DWITH_TESTS=OFF \
    -DWITH_TOOLS=OFF \
    -DWITH_CORE_TOOLS=OFF \
    -DWITH_BENCHMARK_TOOLS=OFF \
    -DWITH_TRACE_TOOLS=OFF \
    -DWITH_EXAMPLES=OFF \
    -DWITH_BENCHMARK=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" --target rocksdb -j "$jobs" \
    >"$work/build.log" 2>&1 || { tail -n 100 "$work/build.log" >&2; exit 1; }

  local stage="$work/prefix" snappy_library
  mkdir -p "$stage/include" "$stage/lib"
  cp -R "$source_dir/include/rocksdb" "$stage/include/"
  cp "$work/build/librocksdb.a" "$stage/lib/"
  # Snappy's static library beside RocksDB's, so that the prefix holds all a
  # program linking this RocksDB needs.
  snappy_library="$(dpkg -L libsnappy-dev | grep '/libsnappy\.a$' | head -n 1)"
  cp "$snappy_library" "$stage/lib/libsnappy.a"
  cat >"$stage/BUILDINFO" <<EOF
rocksdb $ROCKSDB_DEBIAN_VERSION (Debian source package, Debian patches applied)
compiler: $("$CXX" --version | head -n 1)
flags: $release_flags, PORTABLE=ON FORCE_SSE42=ON USE_RTTI=ON, PIC
compression: snappy ($(package_version libsnappy-dev), lib/libsnappy.a)
built in: $((SECONDS - start)) s with $jobs jobs
EOF
  mv -T "$stage" "$prefix"
  log "built $prefix in $((SECONDS - start)) s"
  echo "$prefix"
}

# Sourced (by the tests of its functions), the script defines them only.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main "$@"
fi
