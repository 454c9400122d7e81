"""scripts/build-rocksdb.sh short of a build: the source twins it makes of the
machine's apt entries, its cache key, and a run (or CMake's configure step)
on a machine that misses Debian packages, which fails with their list and
installs nothing."""

import os
import re
import shutil
import subprocess
import textwrap

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "build-rocksdb.sh")

pytestmark = pytest.mark.skipif(shutil.which("dpkg-query") is None,
                                reason="not a Debian machine")


def twins(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    result = subprocess.run(
        ["bash", "-c", 'source "$1" && deb_src_twins bookworm "$2"', "bash",
         SCRIPT, str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


ONE_LINE_CASES = [
    pytest.param(
        "deb http://deb.example.org/debian bookworm main\n",
        "deb-src http://deb.example.org/debian bookworm main\n",
        id="plain"),
    pytest.param(
        "deb [arch=amd64 signed-by=/k.gpg] http://deb.example.org/debian "
        "bookworm main contrib non-free non-free-firmware\n",
        "deb-src [arch=amd64 signed-by=/k.gpg] http://deb.example.org/debian "
        "bookworm main contrib non-free non-free-firmware\n",
        id="options and components, in their order"),
    pytest.param(
        "deb http://deb.example.org/debian bookworm-updates main\n"
        "deb http://deb.example.org/debian-security bookworm-security main\n",
        "deb-src http://deb.example.org/debian bookworm-updates main\n"
        "deb-src http://deb.example.org/debian-security bookworm-security main\n",
        id="the codename's own suites"),
    pytest.param(
        "deb http://deb.example.org/debian trixie main\n"
        "deb http://deb.example.org/debian bookwormish main\n"
        "deb http://apt.example.org/apt cloud-sdk-bookworm main\n",
        "",
        id="other suites"),
    pytest.param(
        "deb-src http://deb.example.org/debian bookworm main\n"
        "# deb http://deb.example.org/debian bookworm main\n"
        "\n",
        "",
        id="source entries and comments"),
    pytest.param(
        "  deb\thttp://deb.example.org/debian   bookworm  main # the mirror\n",
        "deb-src http://deb.example.org/debian bookworm main\n",
        id="blanks and a trailing comment"),
]


@pytest.mark.parametrize("entries, expected", ONE_LINE_CASES)
@pytest.mark.parametrize("name", ["sources.list", "mirror.list"])
def test_one_line_entries(tmp_path, name, entries, expected):
    assert twins(tmp_path, name, entries) == expected


STANZA_CASES = [
    pytest.param(
        """\
        Types: deb
        URIs: http://deb.example.org/debian
        Suites: bookworm bookworm-updates sid
        Components: main contrib
        Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
        """,
        """\
        Types: deb-src
        Suites: bookworm bookworm-updates
        URIs: http://deb.example.org/debian
        Components: main contrib
        Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

        """,
        id="the codename's suites of a stanza"),
    pytest.param(
        """\
        types: deb deb-src
        # the archive's own mirror
        uris: http://deb.example.org/debian
        suites: bookworm-security
        components: main
        signed-by:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
         -----END PGP PUBLIC KEY BLOCK-----
        """,
        """\
        Types: deb-src
        Suites: bookworm-security
        uris: http://deb.example.org/debian
        components: main
        signed-by:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
         -----END PGP PUBLIC KEY BLOCK-----

        """,
        id="lower-case names, a comment and a key block"),
    pytest.param(
        """\
        Types: deb
        URIs: http://deb.example.org/debian
        Suites: bookworm
        Components: main

        Types: deb
        URIs: http://deb.example.org/debian-security
        Suites: bookworm-security
        Components: main
        """,
        """\
        Types: deb-src
        Suites: bookworm
        URIs: http://deb.example.org/debian
        Components: main

        Types: deb-src
        Suites: bookworm-security
        URIs: http://deb.example.org/debian-security
        Components: main

        """,
        id="two stanzas"),
    pytest.param(
        """\
        Types: deb-src
        URIs: http://deb.example.org/debian
        Suites: bookworm
        Components: main

        Types: deb
        URIs: http://deb.example.org/debian
        Suites: bookworm
        Components: main
        Enabled: no

        Types: deb
        URIs: http://apt.example.org/node
        Suites: nodistro
        Components: main
        """,
        "",
        id="source, disabled and other stanzas"),
]


@pytest.mark.parametrize("stanzas, expected", STANZA_CASES)
def test_deb822_stanzas(tmp_path, stanzas, expected):
    assert (twins(tmp_path, "debian.sources", textwrap.dedent(stanzas)) ==
            textwrap.dedent(expected))


def prefix_of(script, cache, **env):
    result = subprocess.run(
        ["bash", str(script), "--prefix"], capture_output=True, text=True,
        timeout=60, env={**os.environ, "VELLAMOR_CACHE_DIR": str(cache), **env})
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def edited(script_text, old, new):
    assert old in script_text
    return script_text.replace(old, new, 1)


KEY_EDITS = [
    pytest.param("set -euo pipefail\n", "set -euo pipefail\n# A new comment.\n",
                 True, id="a new comment line"),
    pytest.param("# Build flags: -O2", "# The build flags: -O2", True,
                 id="a changed comment"),
    pytest.param("  local jobs=", "  # How many compile jobs.\n  local jobs=",
                 True, id="an indented comment"),
    pytest.param("\nmain() {", "\n\n\nmain() {", True, id="blank lines"),
    pytest.param('release_flags="-O2 -DNDEBUG"', 'release_flags="-O3 -DNDEBUG"',
                 False, id="a build flag"),
    pytest.param("-DWITH_LZ4=OFF", "-DWITH_LZ4=ON", False,
                 id="a CMake option"),
    pytest.param("ROCKSDB_DEBIAN_VERSION=7.8.3-2", "ROCKSDB_DEBIAN_VERSION=7.8.3-3",
                 False, id="the Debian revision"),
]


@pytest.mark.parametrize("old, new, same_key", KEY_EDITS)
def test_the_cache_key_follows_the_build_not_the_comments(tmp_path, old, new,
                                                          same_key):
    with open(SCRIPT) as f:
        text = f.read()
    (tmp_path / "a.sh").write_text(text)
    (tmp_path / "b.sh").write_text(edited(text, old, new))
    before = prefix_of(tmp_path / "a.sh", tmp_path / "cache")
    assert re.fullmatch(re.escape(str(tmp_path / "cache")) +
                        r"/rocksdb-7\.8\.3-[0-9a-f]{16}", before)
    after = prefix_of(tmp_path / "b.sh", tmp_path / "cache")
    assert (after == before) == same_key


@pytest.mark.parametrize("compilers, same_key", [
    pytest.param({"CC": "gcc", "CXX": "g++"}, True, id="the same GCC"),
    pytest.param({"CC": "clang", "CXX": "clang++"}, False, id="clang"),
])
def test_the_cache_key_follows_the_compilers(tmp_path, compilers, same_key):
    for compiler in compilers.values():
        if shutil.which(compiler) is None:
            pytest.skip(f"no {compiler}")
    default = prefix_of(SCRIPT, tmp_path, CC="cc", CXX="c++")
    assert (prefix_of(SCRIPT, tmp_path, **compilers) == default) == same_key


@pytest.fixture
def without_packages(tmp_path):
    """An environment in which dpkg knows every installed package but cmake
    and libsnappy-dev, and in which apt-get and sudo only log their calls to
    the file "calls"."""
    admin = tmp_path / "dpkg"
    admin.mkdir()
    with open("/var/lib/dpkg/status") as f:
        stanzas = f.read().split("\n\n")
    gone = {"Package: cmake", "Package: libsnappy-dev"}
    kept = [s for s in stanzas if s.split("\n", 1)[0] not in gone]
    assert len(stanzas) - len(kept) == 2
    (admin / "status").write_text("\n\n".join(kept))
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("apt-get", "sudo"):
        (tools / tool).write_text(
            f'#!/bin/sh\necho "{tool} $*" >>"{tmp_path / "calls"}"\nexit 1\n')
        (tools / tool).chmod(0o755)
    return {**os.environ, "DPKG_ADMINDIR": str(admin),
            "PATH": f"{tools}:{os.environ['PATH']}",
            "VELLAMOR_CACHE_DIR": str(tmp_path / "cache")}


MISSING = ("build-rocksdb: missing Debian packages: cmake libsnappy-dev\n"
           "build-rocksdb: install them with scripts/setup.sh, or apt-get "
           "install cmake libsnappy-dev\n")


def test_a_build_missing_packages_names_them_and_installs_nothing(
        tmp_path, without_packages):
    result = subprocess.run(["bash", SCRIPT], capture_output=True, text=True,
                            timeout=60, env=without_packages)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", MISSING)
    assert not (tmp_path / "calls").exists()
    assert not (tmp_path / "cache").exists()


def test_configure_missing_packages_fails_with_their_list(tmp_path,
                                                         without_packages):
    result = subprocess.run(
        ["cmake", "-S", ROOT, "-B", str(tmp_path / "build"),
         "-DVELLAMOR_BUILD_TESTS=OFF"],
        capture_output=True, text=True, timeout=300, env=without_packages)
    assert result.returncode != 0
    assert MISSING in result.stderr, result.stdout + result.stderr
    assert not (tmp_path / "calls").exists()
