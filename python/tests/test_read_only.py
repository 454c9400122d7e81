"""Read-only stores: opened beside the process that holds a store, in this
process and in others, on directories that may only be read, and through
the command line's inspecting commands."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import command_line
import vellamor

KEYS = {b"alpha": b"one", b"beta": b"one", b"gamma": b"two"}
READ_ONLY_MESSAGE = (
    "the store is open read-only (Options.read_only): writes, repairs and "
    "maintenance need a read-write open"
)


@pytest.fixture
def held(tmp_path):
    """A store holding KEYS, held open read-write by this process."""
    path = tmp_path / "db"
    with vellamor.open(path) as owner:
        for key, value in KEYS.items():
            owner.put(key, value)
        yield path, owner


class TestReads:
    def test_every_read_call_beside_the_owner(self, held):
        path, owner = held
        with vellamor.open(path, read_only=True) as reader:
            assert reader.read_only and not owner.read_only
            assert reader.get("alpha") == b"one"
            assert reader.get("missing", b"-") == b"-"
            assert reader.get_many(["gamma", "missing", "beta"]) == [
                b"two", None, b"one"]
            assert "beta" in reader and "missing" not in reader
            assert reader["gamma"] == b"two"
            assert sorted(reader) == sorted(k.decode() for k in KEYS)
            assert dict(reader.items()) == {
                k.decode(): v for k, v in KEYS.items()}
            assert reader.list_keys(prefix="a") == ["alpha"]
            assert reader.count_keys() == 3
            assert reader.count_unique_values() == 2
            assert reader.get_object_id("alpha") == owner.get_object_id("beta")
            assert reader.total_bytes == 6
            assert reader.get_health()["total_keys"] == 3
            report = reader.check()
            assert report["ok"] and report["keys_checked"] == 3
            reader.flush()  # nothing to make durable: no error

    def test_options_select_it_and_are_left_as_given(self, held):
        path, owner = held
        options = vellamor.Options()
        options.refresh_interval_ms = 0
        with vellamor.open(path, options, read_only=True) as reader:
            assert reader.read_only
            owner.put("new", "seen")  # the interval of 0 came along
            assert reader.get("new") == b"seen"
        assert options.read_only is False
        options.read_only = True
        with vellamor.Store.open(str(path), options) as reader:
            assert reader.read_only
            assert reader.get("alpha") == b"one"

    def test_a_missing_store_is_not_created(self, tmp_path):
        with pytest.raises(vellamor.VellamorError):
            vellamor.open(tmp_path / "none", read_only=True)
        assert not (tmp_path / "none").exists()


WRITE_CALLS = [
    pytest.param(lambda s: s.put("k", "v"), id="put"),
    pytest.param(lambda s: s.__setitem__("k", "v"), id="setitem"),
    pytest.param(lambda s: s.put_many({"k": "v"}), id="put_many"),
    pytest.param(lambda s: s.delete("alpha"), id="delete"),
    pytest.param(lambda s: s.__delitem__("alpha"), id="delitem"),
    pytest.param(lambda s: s.delete_many(["alpha"]), id="delete_many"),
    pytest.param(lambda s: s.sweep(), id="sweep"),
    pytest.param(lambda s: s.prune(max_age_seconds=1), id="prune"),
    pytest.param(lambda s: s.evict_lru(0), id="evict_lru"),
    pytest.param(lambda s: s.check(repair=True), id="check repair"),
]


class TestRefusals:
    @pytest.mark.parametrize("call", WRITE_CALLS)
    def test_write_repair_and_maintenance_calls(self, held, call):
        path, owner = held
        with vellamor.open(path, read_only=True) as reader:
            with pytest.raises(vellamor.NotSupportedError) as info:
                call(reader)
            assert READ_ONLY_MESSAGE in str(info.value)
            assert isinstance(info.value, vellamor.VellamorError)
        assert owner.count_keys() == 3 and owner.get("alpha") == b"one"

    def test_batch_and_backup(self, held, tmp_path):
        path, _ = held
        with vellamor.open(path, read_only=True) as reader:
            with pytest.raises(vellamor.NotSupportedError):
                with reader.batch() as batch:
                    batch.put("k", "v")
            with pytest.raises(vellamor.NotSupportedError):
                reader.backup(tmp_path / "copy")
            assert "k" not in reader
        assert not (tmp_path / "copy").exists()


class TestCatchingUp:
    def test_refresh_and_the_interval(self, held):
        path, owner = held
        slow = vellamor.Options()
        slow.refresh_interval_ms = 3_600_000
        eager = vellamor.Options()
        eager.refresh_interval_ms = 0
        with vellamor.open(path, slow, read_only=True) as behind, \
                vellamor.open(path, eager, read_only=True) as current:
            owner.put_many({"x": "1", "y": "2"})
            owner.delete("alpha")
            assert current.get_many(["x", "y", "alpha"]) == [b"1", b"2", None]
            assert behind.get("x", None) is None and "alpha" in behind
            behind.refresh()
            assert behind.get_many(["x", "y", "alpha"]) == [b"1", b"2", None]
            assert behind.count_keys() == 4
            assert behind.total_bytes == owner.total_bytes == 8
        owner.refresh()  # a read-write store is always current


# A reader process: opens the store read-only, says "ready", then until the
# file `done` appears checks, again and again, that what the writer has
# acknowledged (the number in `acked`) is there, and that each batch is seen
# whole or not at all. Prints its figures as JSON.
READER = r"""
import json, os, random, sys
import vellamor

path, acked_file, done_file, interval, refresh = sys.argv[1:6]
options = vellamor.Options()
options.refresh_interval_ms = int(interval)
figures = {"rounds": 0, "checks": 0, "errors": []}
GROUP = [f"g/{j}" for j in range(10)]

def acked():
    try:
        with open(acked_file) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return -1

with vellamor.open(path, options, read_only=True) as store:
    print("ready", flush=True)
    while not os.path.exists(done_file) and len(figures["errors"]) < 5:
        n = acked()
        if refresh == "1":
            store.refresh()
        last = store.get("last", None)
        seen = -1 if last is None else int(last)
        if seen < n:
            figures["errors"].append(f"acked {n} but last is {seen}")
        group = store.get_many(GROUP)
        if len(set(group)) != 1 or (n >= 0 and int(group[0]) < n):
            figures["errors"].append(f"group {group} after {n}")
        k = random.randint(max(0, n - 4), n + 1)
        batch = store.get_many([f"b{k}/{j}" for j in range(10)])
        if batch != [None] * 10 and batch != [str(k).encode()] * 10:
            figures["errors"].append(f"batch {k}: {batch}")
        figures["rounds"] += 1
        if figures["rounds"] % 200 == 0:
            report = store.check()
            figures["checks"] += 1
            if not report["ok"]:
                figures["errors"].append(json.dumps(report)[:500])
print(json.dumps(figures), flush=True)
"""


class TestReaderProcesses:
    def test_one_writer_and_four_readers(self, tmp_path):
        path = tmp_path / "db"
        acked_file = tmp_path / "acked"
        done_file = tmp_path / "done"
        script = tmp_path / "reader.py"
        script.write_text(READER)
        with vellamor.open(path) as owner:
            owner.put_many({f"g/{j}": "-1" for j in range(10)})
            readers = [
                subprocess.Popen(
                    [sys.executable, str(script), str(path), str(acked_file),
                     str(done_file), interval, refresh],
                    stdout=subprocess.PIPE, text=True)
                # Two catch up before every read, two refresh each round at
                # the default interval.
                for interval, refresh in [("0", "0"), ("0", "0"),
                                          ("100", "1"), ("100", "1")]
            ]
            try:
                for reader in readers:
                    assert reader.stdout.readline() == "ready\n"
                # Batches of ten small keys, a group of ten overwritten by
                # every batch and a 32 KiB value of its own (so that the
                # value family fills its memtables and is flushed under the
                # readers); the batch three back is deleted in one call.
                deadline = time.monotonic() + 4
                i = 0
                while time.monotonic() < deadline:
                    pairs = {f"b{i}/{j}": str(i) for j in range(10)}
                    pairs.update({f"g/{j}": str(i) for j in range(10)})
                    pairs["blob"] = os.urandom(32 << 10)
                    pairs["last"] = str(i)
                    owner.put_many(pairs)
                    if i >= 3:
                        owner.delete_many([f"b{i - 3}/{j}" for j in range(10)])
                    acked_file.with_suffix(".tmp").write_text(str(i))
                    os.replace(acked_file.with_suffix(".tmp"), acked_file)
                    i += 1
                done_file.write_text("")
                figures = [json.loads(r.communicate(timeout=120)[0])
                           for r in readers]
            finally:
                done_file.write_text("")
                for reader in readers:
                    if reader.poll() is None:
                        reader.kill()
                        reader.wait()
            assert [r.returncode for r in readers] == [0] * 4
            for figure in figures:
                assert figure["errors"] == []
                assert figure["rounds"] > 0
            assert i >= 4
            # The group, the three batches not deleted, "blob" and "last";
            # the values of those batches (the group's and "last"'s among
            # them) and the blob.
            assert owner.count_keys() == 42
            assert owner.count_unique_values() == 4
            assert owner.total_bytes == owner.get_health()["total_bytes"]
            assert owner.check()["ok"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_reads_beside_its_parent(held):
    # The way a pre-forking server's workers share the store its master
    # writes: each opens it read-only after the fork.
    path, owner = held
    owner.put("from-parent", "before the fork")
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        status = 1
        try:
            with vellamor.open(path, read_only=True) as reader:
                os.write(write, reader.get("from-parent"))
                status = 0
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        assert pipe.read() == b"before the fork"
    assert os.waitpid(child, 0)[1] == 0
    assert owner.get("from-parent") == b"before the fork"


@contextlib.contextmanager
def read_only_copy(db, tmp_path):
    """A copy of the store `db` that cannot be written, and the command
    prefix that runs a process as a user for whom that holds: a read-only
    bind mount when this process may mount (as root in most containers), else
    the copy's modes and the user nobody (as root), else the modes alone."""
    copy = tmp_path / "copy"
    shutil.copytree(db, copy)
    mount = tmp_path / "mount"
    mount.mkdir()
    if os.geteuid() == 0 and shutil.which("mount") and subprocess.run(
            ["mount", "--bind", str(copy), str(mount)],
            capture_output=True).returncode == 0:
        try:
            if subprocess.run(["mount", "-o", "remount,bind,ro", str(mount)],
                              capture_output=True).returncode == 0:
                yield mount, []
                return
        finally:
            subprocess.run(["umount", str(mount)], check=True)
    for root, _, files in os.walk(copy):
        for name in files:
            os.chmod(os.path.join(root, name), 0o444)
    os.chmod(copy, 0o555)
    try:
        if os.geteuid() != 0:
            yield copy, []
        elif shutil.which("setpriv"):
            yield copy, ["setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups"]
        else:
            pytest.skip("no way to make a directory read-only for root")
    finally:
        os.chmod(copy, 0o755)


def run_cli(prefix, *args):
    """The command line behind `prefix`, with its own files under /tmp."""
    return command_line.run_cli(*args, prefix=prefix,
                                env=dict(os.environ, TMPDIR="/tmp"))


class TestCommandLine:
    @pytest.mark.parametrize(
        "args, out",
        [
            (["get", "alpha"], b"one"),
            (["ls"], b"alpha\nbeta\ndelta\ngamma\n"),
            (["check"], b"no problems found"),
            (["stats"], b"keys"),
        ],
        ids=["get", "ls", "check", "stats"],
    )
    def test_inspecting_commands_beside_the_owner(self, held, args, out):
        path, owner = held
        owner.put("delta", "new")  # not yet flushed: seen through the log
        result = run_cli([], args[0], path, *args[1:])
        assert result.returncode == 0, result.stderr
        assert out in result.stdout

    def test_inspecting_commands_write_nothing_into_the_store(self, tmp_path):
        path = tmp_path / "db"
        with vellamor.open(path) as owner:
            owner.put("k", "v")
        before = sorted(os.listdir(path))
        for _ in range(5):
            for args in (["stats"], ["ls"], ["get", "k"], ["check"]):
                assert run_cli([], args[0], path, *args[1:]).returncode == 0
        assert sorted(os.listdir(path)) == before

    def test_a_store_that_may_only_be_read(self, tmp_path):
        path = tmp_path / "db"
        with vellamor.open(path) as owner:
            for key, value in KEYS.items():
                owner.put(key, value)
        with read_only_copy(path, tmp_path) as (copy, prefix):
            stats = run_cli(prefix, "stats", copy, "--json")
            assert stats.returncode == 0, stats.stderr
            assert json.loads(stats.stdout)["keys"] == 3
            get = run_cli(prefix, "get", copy, "gamma")
            assert (get.returncode, get.stdout) == (0, b"two")
            check = run_cli(prefix, "check", copy)
            assert check.returncode == 0, check.stderr
            put = run_cli(prefix, "put", copy, "k", "-")
            assert put.returncode == 1 and b"Traceback" not in put.stderr


def table_files(path):
    return sorted(n for n in os.listdir(path) if n.endswith(".sst"))


def current_manifest(path):
    with open(os.path.join(path, "CURRENT")) as f:
        return os.path.join(path, f.read().strip())


class TestMissingTableFiles:
    """A store whose table files were deleted used to open read-only as an
    empty store, and `vellamor check` found no problems in it."""

    @pytest.fixture(params=["one", "all"])
    def damaged(self, request, tmp_path):
        """A closed store holding KEYS with one or all of its table files
        deleted; with the messages that name each deleted file."""
        path = tmp_path / "db"
        with vellamor.open(path) as store:
            for key, value in KEYS.items():
                store.put(key, value)
        names = table_files(path)
        assert len(names) >= 2
        deleted = names[-1:] if request.param == "one" else names
        manifest = current_manifest(path)
        for name in deleted:
            os.remove(path / name)
        return path, [
            f"the table file {path / name} that {manifest} names is missing"
            for name in deleted]

    def test_the_read_only_open_is_refused(self, damaged):
        path, named = damaged
        with pytest.raises(vellamor.CorruptionError) as refused:
            vellamor.open(path, read_only=True)
        assert str(refused.value) == "Corruption: " + "; ".join(named)

    def test_check_names_each_missing_file(self, damaged):
        path, named = damaged
        result = run_cli([], "check", path)
        out = result.stdout.decode()
        assert result.returncode == 1, out
        assert "the store cannot be opened" in out
        for message in named:
            assert message in out
        # A repair salvages a damaged log; it cannot bring back a table.
        assert "check --repair" not in out
        assert b"Traceback" not in result.stderr

        result = run_cli([], "check", "--json", path)
        assert result.returncode == 1
        report = json.loads(result.stdout)
        assert report == {"ok": False,
                          "open_error": "Corruption: " + "; ".join(named)}

    @pytest.mark.parametrize("args", [["stats"], ["ls"], ["get", "alpha"]],
                             ids=["stats", "ls", "get"])
    def test_inspecting_commands_fail(self, damaged, args):
        path, named = damaged
        result = run_cli([], args[0], path, *args[1:])
        err = result.stderr.decode()
        assert result.returncode == 1, err
        assert result.stdout == b""
        assert err.startswith("vellamor: error: ")
        assert named[0] in err
        assert "Traceback" not in err
