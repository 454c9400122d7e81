#!/usr/bin/env bash
# Builds RocksDB 7.8.3 from Debian's own source package (with Debian's
# patches) as a release static library, once per machine, and prints the
# install prefix (include/ and lib/librocksdb.a) on standard output.
#
# The prefix lives in a per-user cache outside any checkout,
#   ${VELLAMOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vellamor}/rocksdb-7.8.3-<key>
# where <key> is a hash of this script (which holds every build flag) and the
# compiler's identity, so a change of either builds afresh. Concurrent runs
# (several checkouts, pip's isolated builds) serialise on a lock file and the
# finished tree is renamed into place in one step, so a reader never sees a
# half-built library.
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

readonly ROCKSDB_VERSION=7.8.3
readonly SCRIPT="${BASH_SOURCE[0]}"
readonly CC="${CC:-cc}"
readonly CXX="${CXX:-c++}"

log() { echo "build-rocksdb: $*" >&2; }

cache_dir="${VELLAMOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vellamor}"
# The compilers' identity without the name they were called by, so that
# c++ and g++ (the same GCC) share one build.
compiler_identity() { "$1" --version | head -n 1 | sed 's/^[^ ]* //'; }
key="$( { cat "$SCRIPT"; compiler_identity "$CXX"; compiler_identity "$CC"; } |
  sha256sum | cut -c1-16)"
prefix="$cache_dir/rocksdb-$ROCKSDB_VERSION-$key"

if [[ -f "$prefix/lib/librocksdb.a" ]]; then
  echo "$prefix"
  exit 0
fi

# Debian packages the build needs: the tools to unpack a source package and
# build it, and Snappy's headers and static library.
NEEDED_PACKAGES=(cmake dpkg-dev g++ libsnappy-dev make)
missing=()
for package in "${NEEDED_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$cache_dir"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  log "waiting for another build of $prefix"
  flock 9
fi
if [[ -f "$prefix/lib/librocksdb.a" ]]; then
  echo "$prefix"
  exit 0
fi

work="$(mktemp -d "$cache_dir/.rocksdb-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# A private apt configuration whose only entries are source ('deb-src')
# twins of the machine's configured Debian entries, so that `apt-get source`
# works without touching the system's apt configuration or its lists.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [[ -z "$codename" ]]; then
  log "no VERSION_CODENAME in /etc/os-release"
  exit 1
fi
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
  "$apt_dir/cache/archives/partial"

# One-line entries ("deb [options] URI SUITE COMPONENT...").
one_line_sources=()
[[ -f /etc/apt/sources.list ]] && one_line_sources+=(/etc/apt/sources.list)
for file in /etc/apt/sources.list.d/*.list; do
  [[ -f "$file" ]] && one_line_sources+=("$file")
done
if ((${#one_line_sources[@]} > 0)); then
  awk -v codename="$codename" '
    /^[[:space:]]*deb[[:space:]]/ {
      sub(/^[[:space:]]*deb[[:space:]]+/, "")
      options = ""
      if ($0 ~ /^\[/) {
        options = substr($0, 1, index($0, "]"))
        $0 = substr($0, index($0, "]") + 1)
      }
      split($0, f, /[[:space:]]+/)
      n = 0
      for (i in f) if (f[i] != "") w[++n] = f[i]
      if (n >= 3 && (w[2] == codename || index(w[2], codename "-") == 1)) {
        line = "deb-src " options
        for (i = 1; i <= n; i++) line = line " " w[i]
        print line
      }
      delete w
    }' "${one_line_sources[@]}" >"$apt_dir/sources.list.d/mirror.list"
fi

# deb822 stanzas (Types/URIs/Suites/Components/Signed-By...).
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$file" ]] || continue
  awk -v codename="$codename" '
    function flush(   i, n, s, out, keep) {
      if (nfields == 0) return
      keep = (types ~ /(^|[[:space:]])deb([[:space:]]|$)/) && tolower(enabled) != "no"
      n = split(suites, s, /[[:space:]]+/)
      out = ""
      for (i = 1; i <= n; i++)
        if (s[i] == codename || index(s[i], codename "-") == 1) out = out " " s[i]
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
    /^[[:space:]]/ { if (current != "") field[nfields] = field[nfields] "\n" $0; next }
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
    END { flush() }' "$file" >>"$apt_dir/sources.list.d/mirror.sources"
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
log "fetching Debian's rocksdb source package"
apt-get "${apt_options[@]}" -qq update >&2
(cd "$work" && apt-get "${apt_options[@]}" -qq source rocksdb >&2)
source_dir="$work/rocksdb-$ROCKSDB_VERSION"
if [[ ! -f "$source_dir/CMakeLists.txt" ]]; then
  log "Debian's rocksdb source package is not version $ROCKSDB_VERSION:"
  ls "$work" >&2
  exit 1
fi
debian_version="$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)"

jobs="${VELLAMOR_ROCKSDB_JOBS:-$(nproc)}"
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
log "building RocksDB $debian_version (release, static) with $jobs jobs"
release_flags="-O2 -DNDEBUG"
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
cmake --build "$work/build" --target rocksdb -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -n 100 "$work/build.log" >&2; exit 1; }

stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"
cp -R "$source_dir/include/rocksdb" "$stage/include/"
cp "$work/build/librocksdb.a" "$stage/lib/"
# Snappy's static library beside RocksDB's, so that the prefix holds all a
# program linking this RocksDB needs.
snappy_library="$(dpkg -L libsnappy-dev | grep '/libsnappy\.a$' | head -n 1)"
cp "$snappy_library" "$stage/lib/libsnappy.a"
cat >"$stage/BUILDINFO" <<EOF
rocksdb $debian_version (Debian source package, Debian patches applied)
compiler: $("$CXX" --version | head -n 1)
flags: $release_flags, PORTABLE=ON FORCE_SSE42=ON USE_RTTI=ON, PIC
compression: snappy ($(dpkg-query -W -f='${Version}' libsnappy-dev), lib/libsnappy.a)
built in: $((SECONDS - start)) s with $jobs jobs
EOF
mv -T "$stage" "$prefix"
log "built $prefix in $((SECONDS - start)) s"
echo "$prefix"
