"""The vellamor command line, run as users run it: in a subprocess, through
`python -m vellamor` (and once through the installed console script)."""

import json
import os
import re
import subprocess
import sys
import sysconfig
import time

import pytest

import vellamor
from command_line import run_cli as run
from terminal import run_on_terminal
from vellamor import cli
from vellamor.cli import stores

KEYS = {
    b"alpha": b"one",
    b"beta": b"one",  # the same value: one object for two keys
    b"gamma/1": b"two",
    b"gamma/2": b"\x00binary\xff",
    b"\xff\xfe": b"one",  # a key that is not valid UTF-8
}


def run_json(*args):
    result = run(*args, "--json")
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def assert_store_error(result, *texts):
    """Exit status 1 with a one-line message, never a traceback."""
    err = result.stderr.decode(errors="replace")
    assert result.returncode == 1, err
    assert err.startswith("vellamor: error: "), err
    assert "Traceback" not in err
    for text in texts:
        assert text in err


def assert_usage_error(result, text=None):
    err = result.stderr.decode(errors="replace")
    assert result.returncode == 2, err
    assert "usage: vellamor" in err
    assert "Traceback" not in err
    if text is not None:
        assert text in err


@pytest.fixture
def db(tmp_path):
    """A closed store holding KEYS."""
    path = tmp_path / "db"
    with vellamor.open(path) as s:
        for key, value in KEYS.items():
            s.put(key, value)
    return path


@pytest.fixture
def utf8_db(tmp_path):
    """A closed store holding the keys of KEYS that are valid UTF-8."""
    path = tmp_path / "db"
    with vellamor.open(path) as s:
        for key, value in KEYS.items():
            if key != b"\xff\xfe":
                s.put(key, value)
    return path


def stored(path):
    """Every key of the store at `path` and its value (keys valid UTF-8)."""
    with vellamor.open(path) as s:
        return {os.fsencode(k): s.get(os.fsencode(k)) for k in s.list_keys()}


def assert_holds_keys(path):
    """The store at `path` holds KEYS and nothing else."""
    with vellamor.open(path) as s:
        assert s.count_keys() == len(KEYS)
        for key, value in KEYS.items():
            assert s.get(key) == value


class TestHelp:
    COMMANDS = ["ingest", "stats", "ls", "get", "put", "rm", "sweep", "prune",
                "evict", "check", "copy"]

    def test_top_level_help_names_every_command(self):
        result = run("--help")
        assert result.returncode == 0
        out = result.stdout.decode()
        assert out.startswith("usage: vellamor")
        for command in self.COMMANDS:
            assert re.search(rf"^    {command}\s", out, re.M), command

    @pytest.mark.parametrize("command", COMMANDS)
    def test_each_command_has_help(self, command):
        result = run(command, "--help")
        assert result.returncode == 0
        assert result.stdout.decode().startswith(f"usage: vellamor {command}")

    def test_version(self):
        result = run("--version")
        assert result.returncode == 0
        assert result.stdout.decode().strip() == f"vellamor {vellamor.__version__}"

    def test_the_command_line_package_runs_as_a_module(self):
        result = subprocess.run(
            [sys.executable, "-m", "vellamor.cli", "--version"],
            capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().strip() == f"vellamor {vellamor.__version__}"

    def test_console_script_is_installed(self):
        script = os.path.join(sysconfig.get_path("scripts"), "vellamor")
        if not os.path.exists(script):
            pytest.skip("the package is not installed with its scripts here")
        result = subprocess.run([script, "stats", "--help"], capture_output=True,
                                timeout=60)
        assert result.returncode == 0
        assert result.stdout.startswith(b"usage: vellamor stats")


class TestData:
    def test_get_writes_the_value_bytes(self, db):
        for key, value in KEYS.items():
            result = run("get", db, key)
            assert result.returncode == 0, result.stderr
            assert result.stdout == value

    @pytest.mark.parametrize(
        "args, stdin",
        [
            pytest.param(["new", "FILE"], b"", id="from a file"),
            pytest.param(["new", "-"], b"\x00from stdin\xff", id="stdin as -"),
            pytest.param(["new"], b"stdin by default", id="stdin by default"),
            pytest.param([b"\xff\xfenew", "-"], b"x", id="key not UTF-8"),
        ],
    )
    def test_put(self, tmp_path, db, args, stdin):
        source = tmp_path / "value.bin"
        source.write_bytes(b"file \x00 contents")
        args = [source if a == "FILE" else a for a in args]
        expected = source.read_bytes() if source in args else stdin
        result = run("put", db, *args, stdin=stdin)
        assert result.returncode == 0, result.stderr
        assert result.stdout == b""
        key = os.fsencode(args[0])
        assert run("get", db, key).stdout == expected
        with vellamor.open(db) as s:
            assert s.get(key) == expected
            assert s.count_keys() == len(KEYS) + 1

    def test_put_creates_a_missing_store(self, tmp_path):
        path = tmp_path / "fresh"
        assert run("put", path, "k", stdin=b"v").returncode == 0
        assert stored(path) == {b"k": b"v"}

    def test_put_overwrites(self, db):
        assert run("put", db, "alpha", stdin=b"new").returncode == 0
        assert run("get", db, "alpha").stdout == b"new"

    def test_rm(self, db):
        result = run("rm", db, "alpha")
        assert result.returncode == 0, result.stderr
        assert result.stdout == b""
        with vellamor.open(db) as s:
            assert "alpha" not in s
            assert s.count_keys() == len(KEYS) - 1

    def test_rm_a_key_that_is_not_utf8(self, db):
        assert run("rm", db, b"\xff\xfe").returncode == 0
        with vellamor.open(db) as s:
            assert b"\xff\xfe" not in s


class TestListing:
    @pytest.mark.parametrize(
        "args, expected",
        [
            pytest.param([], sorted(KEYS), id="every key"),
            pytest.param(["--prefix", "gamma/"], [b"gamma/1", b"gamma/2"],
                         id="prefix"),
            pytest.param(["--limit", "2"], sorted(KEYS)[:2], id="limit"),
            pytest.param(["--prefix", "gamma/", "--limit", "1"], [b"gamma/1"],
                         id="prefix and limit"),
            pytest.param(["--limit", "0"], sorted(KEYS), id="limit 0 is all"),
            pytest.param(["--prefix", "zzz"], [], id="nothing matches"),
            pytest.param(["--prefix", b"\xff"], [b"\xff\xfe"],
                         id="prefix not UTF-8"),
        ],
    )
    def test_ls_prints_raw_keys_in_bytewise_order(self, db, args, expected):
        result = run("ls", db, *args)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == expected

    def test_ls_json(self, utf8_db):
        keys = run_json("ls", utf8_db)
        assert keys == sorted(k.decode() for k in KEYS if k != b"\xff\xfe")

    def test_every_listed_key_reads_back(self, db):
        for key in run("ls", db).stdout.splitlines():
            assert run("get", db, key).stdout == KEYS[key]
        # JSON gives keys as text: the surrogateescape form round-trips too.
        for key in run_json("ls", db):
            assert run("get", db, os.fsencode(key)).stdout == KEYS[os.fsencode(key)]

    def test_ls_into_a_closed_pipe_stops_quietly(self, tmp_path):
        path = tmp_path / "many"
        with vellamor.open(path) as s:
            for i in range(20000):
                s.put(f"key{i:06}", b"v")
        command = [sys.executable, "-m", "vellamor", "ls", str(path)]
        with subprocess.Popen(command, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as p:
            assert p.stdout.readline() == b"key000000\n"
            p.stdout.close()
            err = p.stderr.read().decode()
            assert p.wait(timeout=60) in (0, 1)
        assert "Traceback" not in err


class TestFigures:
    def test_stats(self, utf8_db):
        result = run("stats", utf8_db)
        assert result.returncode == 0, result.stderr
        out = result.stdout.decode()
        figures = dict(re.findall(r"^  ([a-z ]+?)\s{2,}(\S+)$", out, re.M))
        assert figures["keys"] == "4"
        assert figures["unique values"] == "3"
        assert figures["dedup ratio"] == f"{4 / 3:.3f}"
        for name in ("stored bytes", "expired objects", "orphaned objects",
                     "oldest object age", "newest access age"):
            assert name in figures

    def test_stats_json(self, db):
        data = run_json("stats", db)
        with vellamor.open(db) as s:
            health = s.get_health()
            assert data["keys"] == s.count_keys() == len(KEYS)
            assert data["unique_values"] == s.count_unique_values() == 3
            assert data["total_bytes"] == s.total_bytes
        assert data["dedup_ratio"] == pytest.approx(health["dedup_ratio"])
        assert list(data["health"]) == list(health)

    def test_sweep_removes_orphans(self, tmp_path):
        path = tmp_path / "db"
        options = vellamor.Options()
        options.enable_gc = False
        with vellamor.open(path, options) as s:
            s.put("a", "orphan one")
            s.put("b", "orphan two")
            s.put("c", "kept")
            s.delete("a")
            s.delete("b")
        assert run_json("sweep", path)["objects_removed"] == 2
        assert run_json("sweep", path)["objects_removed"] == 0
        assert stored(path) == {b"c": b"kept"}
        result = run("sweep", path)
        assert result.returncode == 0
        assert result.stdout.decode().startswith("0 objects removed; ")

    def test_prune(self, db):
        # Nothing is a week old yet.
        assert run_json("prune", db, "--max-age", "7d")["objects_removed"] == 0
        assert run_json("prune", db, "--max-idle", "1w")["objects_removed"] == 0
        time.sleep(2.1)  # let every object become more than a second old
        data = run_json("prune", db, "--max-age", "1", "--max-idle", "1h")
        assert data["objects_removed"] == 3
        assert data["total_bytes"] == 0

    def test_evict(self, db):
        data = run_json("evict", db, "--target", "1G")
        assert data["objects_evicted"] == 0
        data = run_json("evict", db, "--target", "0")
        assert data == {"objects_evicted": 3, "total_bytes": 0}
        with vellamor.open(db) as s:
            assert s.total_bytes == 0

    def test_check(self, db):
        if not hasattr(vellamor.Store, "check"):
            pytest.skip("this build has no integrity check")
        data = run_json("check", db)
        assert data["ok"] is True
        assert data["problems"] == []
        result = run("check", db, "--repair")
        assert result.returncode == 0, result.stderr
        assert "no problems found" in result.stdout.decode()


class TestErrors:
    COMMANDS_ON_A_STORE = [
        ["stats"],
        ["ls"],
        ["get", "alpha"],
        ["rm", "alpha"],
        ["sweep"],
        ["prune", "--max-age", "1"],
        ["evict", "--target", "0"],
        ["check"],
    ]
    IDS = [c[0] for c in COMMANDS_ON_A_STORE]

    @pytest.mark.parametrize("command", COMMANDS_ON_A_STORE, ids=IDS)
    def test_missing_store(self, tmp_path, command):
        path = tmp_path / "missing"
        result = run(command[0], path, *command[1:])
        assert_store_error(result, f"no store at {path}")
        assert not path.exists()  # and none was created

    @pytest.mark.parametrize("command", COMMANDS_ON_A_STORE, ids=IDS)
    def test_a_directory_that_is_no_store(self, tmp_path, command):
        result = run(command[0], tmp_path, *command[1:])
        assert_store_error(result, f"{tmp_path} is not a store")
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize("command", COMMANDS_ON_A_STORE, ids=IDS)
    def test_a_directory_of_other_files_is_no_store(self, tmp_path, command):
        # The engine's answer, not a look at the files: the directory is left
        # as it was, whatever the command would have written.
        (tmp_path / "notes.txt").write_bytes(b"keep")
        (tmp_path / "sub").mkdir()
        (tmp_path / "sub" / "CURRENT").write_bytes(b"not this one\n")
        before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
        result = run(command[0], tmp_path, *command[1:])
        assert_store_error(result, f"{tmp_path} is not a store")
        assert sorted(str(p.relative_to(tmp_path))
                      for p in tmp_path.rglob("*")) == before

    # The commands that change a store need it to themselves; the inspecting
    # ones (stats, ls, get, check without --repair) open it read-only and
    # work beside its owner (see TestReadOnlyCommands).
    WRITING_COMMANDS = [c for c in COMMANDS_ON_A_STORE
                        if c[0] not in ("stats", "ls", "get", "check")]

    @pytest.mark.parametrize(
        "command",
        WRITING_COMMANDS + [["check", "--repair"], ["put", "k", "-"],
                            ["ingest"]],
        ids=[c[0] for c in WRITING_COMMANDS] + ["check --repair", "put",
                                                "ingest"],
    )
    def test_store_held_by_another_process(self, tmp_path, db, command):
        tree = tmp_path / "tree"
        tree.mkdir()
        (tree / "f").write_bytes(b"x")
        with vellamor.open(db):  # this test's process holds the store
            if command == ["ingest"]:
                result = run("ingest", tree, "--store", db)
            else:
                result = run(command[0], db, *command[1:])
        assert_store_error(result, f"the store at {db} is locked by another process")
        assert_holds_keys(db)

    @pytest.mark.parametrize("command", ["ingest", "put"])
    @pytest.mark.parametrize(
        "target, text",
        [
            pytest.param("full", "is not a store, and not empty", id="full dir"),
            pytest.param("file", "is not a store", id="a file"),
        ],
    )
    def test_creating_commands_refuse_what_is_not_a_store(
        self, tmp_path, command, target, text
    ):
        # A new store's files must not be spread among other files.
        tree = tmp_path / "tree"
        tree.mkdir()
        (tree / "f").write_bytes(b"x")
        path = tmp_path / target
        if target == "full":
            path.mkdir()
            (path / "mine.txt").write_bytes(b"keep")
        else:
            path.write_bytes(b"keep")
        before = sorted(p.name for p in tmp_path.rglob("*"))
        if command == "ingest":
            result = run("ingest", tree, "--store", path)
        else:
            result = run("put", path, "k", stdin=b"v")
        assert_store_error(result, f"{path} {text}")
        assert sorted(p.name for p in tmp_path.rglob("*")) == before

    @pytest.mark.parametrize("command", ["ingest", "put"])
    def test_creating_commands_take_an_empty_directory(self, tmp_path, command):
        tree = tmp_path / "tree"
        tree.mkdir()
        (tree / "k").write_bytes(b"v")
        path = tmp_path / "empty"
        path.mkdir()  # as mktemp -d leaves it
        if command == "ingest":
            result = run("ingest", tree, "--store", path)
        else:
            result = run("put", path, "k", stdin=b"v")
        assert result.returncode == 0, result.stderr
        assert stored(path) == {b"k": b"v"}

    @pytest.mark.parametrize(
        "args, text",
        [
            pytest.param(["get", "DB", "missing"], "Key not found: missing",
                         id="get missing key"),
            pytest.param(["rm", "DB", "missing"], "Key not found: missing",
                         id="rm missing key"),
            pytest.param(["put", "DB", "k", "NOFILE"], "cannot read",
                         id="put unreadable file"),
        ],
    )
    def test_store_and_file_errors(self, tmp_path, db, args, text):
        args = [db if a == "DB" else tmp_path / "nope" if a == "NOFILE" else a
                for a in args]
        assert_store_error(run(*args), text)
        assert_holds_keys(db)

    @pytest.mark.parametrize(
        "args, text",
        [
            pytest.param([], "required", id="no command"),
            pytest.param(["frobnicate"], "invalid choice", id="unknown command"),
            pytest.param(["stats"], "PATH", id="stats without path"),
            pytest.param(["get", "DB"], "KEY", id="get without key"),
            pytest.param(["put", "DB"], "KEY", id="put without key"),
            pytest.param(["ls", "DB", "--limit", "-1"], "invalid limit",
                         id="negative limit"),
            pytest.param(["ls", "DB", "--limit", "many"], "invalid limit",
                         id="limit not a number"),
            pytest.param(["evict", "DB"], "--target", id="evict without target"),
            pytest.param(["evict", "DB", "--target", "-5"], "invalid size",
                         id="negative size"),
            pytest.param(["evict", "DB", "--target", "12X"], "invalid size",
                         id="unknown unit"),
            pytest.param(["evict", "DB", "--target", str(1 << 64)], "too large",
                         id="size too large"),
            pytest.param(["prune", "DB"], "--max-age", id="prune without limits"),
            pytest.param(["prune", "DB", "--max-age", "soon"],
                         "invalid duration", id="bad duration"),
            pytest.param(["stats", "DB", "extra"], "unrecognized",
                         id="extra argument"),
            pytest.param(["ingest", "TREE"], "--store", id="ingest without store"),
            pytest.param(["ingest", "TREE", "--store", "NEW", "--jobs", "0"],
                         "invalid job count", id="zero jobs"),
            pytest.param(["ingest", "TREE", "--store", "NEW", "--normalization",
                          "BOGUS"], "invalid choice", id="bad mode"),
            pytest.param(["ingest", "MISSING", "--store", "NEW"],
                         "is not a directory", id="missing directory"),
            pytest.param(["ingest", "TREE", "TREE", "--store", "NEW"],
                         "unrecognized", id="two directories"),
        ],
    )
    def test_usage_errors(self, tmp_path, db, args, text):
        tree = tmp_path / "tree"
        tree.mkdir()
        names = {"DB": db, "TREE": tree, "NEW": tmp_path / "new",
                 "MISSING": tmp_path / "missing"}
        assert_usage_error(run(*[names.get(a, a) for a in args]), text)
        assert not (tmp_path / "new").exists()
        assert_holds_keys(db)


class TestArgumentTypes:
    @pytest.mark.parametrize(
        "text, value",
        [("0", 0), ("1000", 1000), ("512K", 512 << 10), ("64MiB", 64 << 20),
         ("2G", 2 << 30), ("3 gb", 3 << 30), ("1t", 1 << 40), ("7B", 7)],
    )
    def test_sizes(self, text, value):
        assert cli.size_arg(text) == value

    @pytest.mark.parametrize(
        "text, value",
        [("0", 0), ("90", 90), ("90s", 90), ("30m", 1800), ("12h", 43200),
         ("7d", 604800), ("2w", 1209600)],
    )
    def test_durations(self, text, value):
        assert cli.duration_arg(text) == value

    @pytest.mark.parametrize("text", ["", "K", "-1", "1.5G", "1KK", "ten"])
    def test_refused(self, text):
        import argparse

        with pytest.raises(argparse.ArgumentTypeError):
            cli.size_arg(text)
        with pytest.raises(argparse.ArgumentTypeError):
            cli.duration_arg(text)


# ---------------------------------------------------------------------------
# ingest


def figures(block):
    """The labelled numbers of one report block."""
    found = dict(re.findall(r"^  ([a-z ]+?)\s{2,}([\d,.]+)s?$", block, re.M))
    return {k: float(v.replace(",", "")) for k, v in found.items()}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "a.txt").write_bytes(b"same content\n")
    (root / "sub" / "b.txt").write_bytes(b"same content\n")
    (root / "sub" / "deeper" / "c.bin").write_bytes(bytes(range(256)))
    (root / "spaced.txt").write_bytes(b"same   content\n")
    (root / "empty").write_bytes(b"")
    os.symlink(root / "a.txt", root / "link.txt")  # not stored
    return root


LOGICAL = 2 * len(b"same content\n") + 256 + len(b"same   content\n")
TREE_KEYS = {b"a.txt", b"sub/b.txt", b"sub/deeper/c.bin", b"spaced.txt", b"empty"}


def make_store(path, **settings):
    """A store at `path` made with `settings` as options (modes by name)."""
    options = vellamor.Options()
    for name, value in settings.items():
        if name == "normalization_mode":
            value = vellamor.NormalizationMode.__members__[value]
        setattr(options, name, value)
    vellamor.open(path, options).close()


class TestRecordedSettings:
    """Every command works by the settings a store records."""

    def test_stats_shows_them(self, tmp_path):
        path = tmp_path / "db"
        make_store(path, normalization_mode="WHITESPACE", default_ttl_seconds=90,
                   enable_gc=False, lru_update_interval_seconds=60)
        settings = run_json("stats", path)["settings"]
        assert settings == {
            "normalization_mode": "WHITESPACE",
            "dedup_mode": "EXACT",
            "normalization_max_bytes": 1048576,
            "default_ttl_seconds": 90,
            "enable_gc": False,
            "track_access_time": True,
            "lru_update_interval_seconds": 60,
            "recorded": True,
            "record_version": 1,
        }
        out = run("stats", path).stdout.decode()
        rows = dict(re.findall(r"^  ([a-z ]+?)\s{2,}(.+)$", out, re.M))
        assert rows["normalization mode"] == "WHITESPACE"
        assert rows["normalization limit"] == "1,048,576 bytes"
        assert rows["time to live"] == "90s"
        assert rows["collection"] == "by sweep"
        assert rows["access tracking"] == "every 60s"

    def test_put_deduplicates_under_the_recorded_mode(self, tmp_path):
        path = tmp_path / "db"
        make_store(path, normalization_mode="WHITESPACE")
        assert run("put", path, "a", stdin=b"two  spaces").returncode == 0
        assert run("put", path, "b", stdin=b"two spaces").returncode == 0
        data = run_json("stats", path)
        assert (data["keys"], data["unique_values"]) == (2, 1)
        assert run_json("check", path)["ok"] is True
        assert run("get", path, "b").stdout == b"two  spaces"

    def test_get_stats_and_sweep_honour_the_time_to_live(self, tmp_path):
        path = tmp_path / "db"
        options = vellamor.Options()
        options.default_ttl_seconds = 1
        with vellamor.Store.open(path, options) as s:
            s.put("k", "short-lived")
            written = time.time()
        assert run("get", path, "k").stdout == b"short-lived"
        # Creation times are whole microseconds; past two seconds the object
        # has certainly expired.
        time.sleep(max(0.0, written + 2.0 - time.time()))
        assert_store_error(run("get", path, "k"), "Key not found")
        assert run_json("stats", path)["health"]["expired_objects"] == 1
        assert run_json("sweep", path)["objects_removed"] == 1

    def test_ingest_keeps_the_recorded_mode_and_refuses_another(self, tmp_path,
                                                                tree):
        store = tmp_path / "store"
        make_store(store, normalization_mode="WHITESPACE")
        data = run_json("ingest", tree, "--store", store, "--jobs", "1")
        assert data["normalization"] == "WHITESPACE"
        assert data["ingested"]["unique_values"] == 3
        result = run("ingest", tree, "--store", store, "--normalization", "ASCII")
        assert_store_error(result, "records normalization mode WHITESPACE",
                           "under ASCII")


class TestIngest:
    @pytest.mark.parametrize(
        "mode, unique, logical_read_back, twins",
        [
            ("NONE", 4, LOGICAL, None),
            # With one job the files go in sorted walk order: "same   content"
            # shares the object of "same content" (a.txt, stored first) and
            # comes back as those bytes.
            ("WHITESPACE", 3, LOGICAL - 2, 1),
        ],
        ids=["NONE", "WHITESPACE"],
    )
    def test_reports_the_figures_before_and_after_reopening(
        self, tmp_path, tree, mode, unique, logical_read_back, twins
    ):
        store = tmp_path / "store"
        result = run("ingest", tree, "--store", store, "--normalization", mode,
                     "--jobs", "1")
        assert result.returncode == 0, result.stderr
        first, second = result.stdout.decode().split("After reopening")
        assert f"normalization {mode}" in first
        for block, logical in ((first, LOGICAL), (second, logical_read_back)):
            got = figures(block)
            assert got["keys"] == 5
            assert got["unique values"] == unique
            assert got["logical bytes"] == logical
            assert got["dedup ratio"] == pytest.approx(5 / unique, abs=1e-3)
            assert 0 < got["stored bytes"] < LOGICAL
            assert "time" in got
        assert figures(first)["stored bytes"] == figures(second)["stored bytes"]
        if twins is None:
            assert "came back as" not in second
        else:
            assert f"  {twins} values came back as an earlier file" in second
        assert set(stored(store)) == TREE_KEYS

    def test_parallel_ingest_stores_the_same(self, tmp_path):
        root = tmp_path / "big"
        for d in range(8):
            (root / f"d{d}").mkdir(parents=True)
            for f in range(60):
                # Every value appears in three directories.
                (root / f"d{d}" / f"f{f}").write_bytes(b"%d-%d\n" % (d % 3, f) * 50)
        expected = {}
        for path in root.rglob("*"):
            if path.is_file():
                expected[os.fsencode(path.relative_to(root))] = path.read_bytes()
        one = run_json("ingest", root, "--store", tmp_path / "one", "--jobs", "1")
        many = run_json("ingest", root, "--store", tmp_path / "many", "--jobs", "8")
        for data in (one, many):
            assert data["files"] == 480
            assert data["skipped"] == 0
            for block in ("ingested", "read_back"):
                assert data[block]["keys"] == 480
                assert data[block]["unique_values"] == 180
                assert data[block]["logical_bytes"] == sum(map(len, expected.values()))
        assert many["jobs"] == 8
        assert stored(tmp_path / "one") == stored(tmp_path / "many") == expected

    def test_json(self, tmp_path, tree):
        store = tmp_path / "store"
        data = run_json("ingest", tree, "--store", store, "--normalization",
                        "WHITESPACE", "--jobs", "1")
        assert data["directory"] == str(tree)
        assert data["store"] == str(store)
        assert data["normalization"] == "WHITESPACE"
        assert data["files"] == 5
        assert data["ingested"]["keys"] == 5
        assert data["ingested"]["logical_bytes"] == LOGICAL
        assert data["read_back"]["twins"] == 1
        assert data["read_back"]["logical_bytes"] == LOGICAL - 2

    def test_a_given_directory_is_stored_whole_unless_excluded(self, tmp_path, tree):
        (tree / "site-packages").mkdir()
        (tree / "site-packages" / "pkg.py").write_bytes(b"third party\n")
        whole = run_json("ingest", tree, "--store", tmp_path / "whole")
        assert whole["ingested"]["keys"] == 6
        assert b"site-packages/pkg.py" in stored(tmp_path / "whole")
        part = run_json("ingest", tree, "--store", tmp_path / "part", "--exclude",
                        "site-packages", "--exclude", "other")
        assert part["ingested"]["keys"] == 5
        assert set(stored(tmp_path / "part")) == TREE_KEYS

    def test_file_names_that_are_not_utf8_are_stored_as_they_are(self, tmp_path, tree):
        os.mkdir(os.path.join(os.fsencode(tree), b"dir\xff"))
        name = os.path.join(os.fsencode(tree), b"dir\xff", b"f\xfe")
        with open(name, "wb") as f:
            f.write(b"odd name")
        data = run_json("ingest", tree, "--store", tmp_path / "store")
        assert data["ingested"]["keys"] == 6
        with vellamor.open(tmp_path / "store") as s:
            assert s.get(b"dir\xff/f\xfe") == b"odd name"

    def test_unreadable_files_are_skipped_and_counted(self, tmp_path, tree):
        if os.geteuid() == 0:
            pytest.skip("root reads every file")
        (tree / "secret").write_bytes(b"x")
        (tree / "secret").chmod(0)
        result = run("ingest", tree, "--store", tmp_path / "store")
        assert result.returncode == 0
        assert "skipped" in result.stderr.decode()

    @pytest.mark.parametrize("mode", ["plain", "none", "auto"])
    def test_progress_off_a_terminal(self, tmp_path, tree, mode):
        result = run("ingest", tree, "--store", tmp_path / "store", "--progress",
                     mode)
        assert result.returncode == 0
        err = result.stderr.decode()
        if mode == "none":
            assert err == ""
        else:
            # auto means plain lines when stderr is not a terminal
            assert "ingest: 5/5 files" in err
            assert "(done)" in err
            assert "\r" not in err

    def test_progress_bar_on_a_terminal(self, tmp_path, tree):
        text, stdout = run_on_terminal("ingest", tree, "--store", tmp_path / "store")
        assert "ingest" in text
        assert "100%" in text  # a bar, not plain lines
        assert "5/5 files" in text
        assert "(done)" not in text
        # The figures still go to stdout.
        assert "After reopening" in stdout


# ---------------------------------------------------------------------------
# check, with the store's report made by hand: how the command shows a report
# and what it exits with, for every shape of report.


class FakeStore:
    def __init__(self, report, phases=(), error=None):
        self._report = report
        self._phases = phases
        self._error = error
        self.repair = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def check(self, repair=False, progress=None):
        self.repair = repair
        for call in self._phases:
            progress(*call)
        if self._error is not None:
            raise self._error
        return dict(self._report)


SOUND = {
    "ok": True, "keys_checked": 12, "objects_checked": 5,
    "dedup_entries_checked": 5, "lru_entries_checked": 5, "bytes_checked": 4096,
    "objects_other_mode": 0, "byte_total_checked": True,
    "byte_total_expected": 4096, "byte_total_running": 4096,
    "problem_counts": {}, "problems": [], "problems_omitted": 0,
}
DAMAGED = dict(
    SOUND, ok=False, problem_counts={"count_mismatch": 3, "dangling_key": 1},
    problems=[
        {"kind": "count_mismatch", "detail": "object 0a has count 5 but 2 keys "
         "name it", "repaired": False},
        {"kind": "dangling_key", "detail": "key 'k1' names object 0b, which "
         "does not exist", "repaired": False},
    ],
    problems_omitted=2,
)
REPAIRED = dict(
    DAMAGED, ok=True, repaired=4,
    repaired_counts={"count_mismatch": 3, "dangling_key": 1},
    problems=[dict(p, repaired=True) for p in DAMAGED["problems"]],
)
PART_REPAIRED = dict(DAMAGED, repaired=3, repaired_counts={"count_mismatch": 3})


class TestCheckReport:
    @pytest.fixture
    def run_check(self, monkeypatch, tmp_path, capsys):
        def run_with(store, *args):
            opened = []

            def open_existing(path, options=None, read_only=False):
                opened.append((path, read_only))
                # A report names the store as the opened store shows it.
                store.path = path
                return store

            # The rules by which commands open stores live in cli.stores.
            monkeypatch.setattr(stores, "open_existing", open_existing)
            status = cli.main(["check", str(tmp_path), *args])
            out, err = capsys.readouterr()
            # Only a repairing check needs the store read-write.
            assert opened == [(str(tmp_path), "--repair" not in args)]
            return status, out, err

        return run_with

    @pytest.mark.parametrize(
        "report, args, status, texts",
        [
            pytest.param(SOUND, [], 0, ["no problems found", "keys checked"],
                         id="sound"),
            pytest.param(DAMAGED, [], 1,
                         ["4 problems found", "count_mismatch", "3",
                          "key 'k1' names object 0b", "... and 2 more"],
                         id="damaged"),
            pytest.param(REPAIRED, ["--repair"], 0,
                         ["4 problems found, 4 repaired", "(repaired)"],
                         id="all repaired"),
            pytest.param(PART_REPAIRED, ["--repair"], 1,
                         ["4 problems found, 3 repaired"], id="partly repaired"),
        ],
    )
    def test_report_and_exit_status(self, run_check, report, args, status, texts):
        store = FakeStore(report)
        got, out, err = run_check(store, "--progress", "none", *args)
        assert got == status
        assert store.repair is ("--repair" in args)
        for text in texts:
            assert text in out
        assert err == ""

    @pytest.mark.parametrize("report", [SOUND, DAMAGED], ids=["sound", "damaged"])
    def test_json_is_the_report(self, run_check, report):
        status, out, _ = run_check(FakeStore(report), "--json", "--progress", "none")
        assert json.loads(out) == report
        assert status == (0 if report["ok"] else 1)

    def test_progress_lines_per_phase(self, run_check):
        phases = [("keys", 0, 10), ("keys", 10, 10), ("objects", 0, 0),
                  ("objects", 3, 7), ("objects", 7, 7)]
        _, _, err = run_check(FakeStore(SOUND, phases), "--progress", "plain")
        assert "check keys: 10/10 records" in err
        assert "check objects: 7/7 records" in err
        assert err.count("(done)") == 2

    def test_a_store_error_during_the_check(self, run_check):
        error = vellamor.CorruptionError("Corruption: bad block")
        store = FakeStore(SOUND, error=error)
        status, out, err = run_check(store, "--progress", "none")
        assert status == 1
        assert err == "vellamor: error: Corruption: bad block\n"
