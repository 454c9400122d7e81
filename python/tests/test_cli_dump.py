"""vellamor backup, dump and load, run as users run them: dump then load
round-trips every key and value byte for byte with one object per content,
through a file or a pipe, into a new or an existing store; damaged dumps are
refused with a message."""

import io
import json
import os
import pty
import struct
import zlib

import pytest

import vellamor
from command_line import run_cli as run
from terminal import run_on_terminal
from vellamor import dump

KEYS = {
    b"alpha": b"one",
    b"beta": b"one",  # one object for two keys
    b"gamma/1": b"two",
    b"gamma/2": b"\x00binary\xff",
    b"\xff\xfe": b"one",  # a key that is not valid UTF-8
    b"": b"",
    b"big": bytes(range(256)) * 40000,  # past one load transaction's bytes
}


def assert_error(result, status, *texts):
    err = result.stderr.decode(errors="replace")
    assert result.returncode == status, err
    assert err.startswith("vellamor: error: "), err
    assert "Traceback" not in err
    for text in texts:
        assert text in err, err


def raw_items(path, options=None):
    """Every key and value as bytes, and the number of distinct objects."""
    with vellamor.open(path, options) as store:
        items = {k.encode("utf-8", "surrogateescape"): v for k, v in store.items()}
        return items, store.count_unique_values()


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "source"
    with vellamor.open(path) as store:
        store.put_many(KEYS)
    return path


def u32(n):
    return struct.pack("<I", n)


def u64(n):
    return struct.pack("<Q", n)


def make_dump(records, settings=None, version=1):
    """A dump of `records` ((key, value number) or value bytes), by the
    documented layout, with a correct end record."""
    header = json.dumps({"format": "vellamor-dump", "version": version,
                         "settings": settings or {}}).encode()
    data = b"VLMRDUMP" + u32(version) + u32(len(header)) + header
    keys = values = 0
    for record in records:
        if isinstance(record, bytes):
            data += b"V" + u64(len(record)) + record
            values += 1
        else:
            key, number = record
            data += b"K" + u32(len(key)) + key + u64(number)
            keys += 1
    return data + b"E" + u64(keys) + u64(values) + u32(zlib.crc32(data))


class TestRoundTrip:
    def test_dump_then_load_is_byte_for_byte(self, source, tmp_path):
        first = tmp_path / "first.vd"
        summary = json.loads(run("dump", source, first, "--json").stdout)
        assert summary["keys"] == 7
        assert summary["values"] == 5
        assert summary["dump_bytes"] == first.stat().st_size

        loaded = run("load", tmp_path / "copy", first, "--json")
        assert loaded.returncode == 0, loaded.stderr.decode()
        report = json.loads(loaded.stdout)
        assert (report["created"], report["keys"], report["unique_values"]) == (
            True, 7, 5)
        assert raw_items(tmp_path / "copy") == (KEYS, 5)
        # The copy dumps to the very same bytes.
        second = tmp_path / "second.vd"
        assert run("dump", tmp_path / "copy", second).returncode == 0
        assert second.read_bytes() == first.read_bytes()
        assert run("check", tmp_path / "copy").returncode == 0

    def test_through_a_pipe(self, source, tmp_path):
        dumped = run("dump", source)
        assert dumped.returncode == 0
        assert dumped.stderr.decode().startswith("Dumped ")
        loaded = run("load", tmp_path / "copy", stdin=dumped.stdout)
        assert loaded.returncode == 0, loaded.stderr.decode()
        assert loaded.stderr == b"", "no progress off a terminal"
        assert raw_items(tmp_path / "copy") == (KEYS, 5)

    def test_into_an_existing_store(self, source, tmp_path):
        target = tmp_path / "target"
        with vellamor.open(target) as store:
            store.put_many({b"alpha": b"old", b"mine": b"two", b"other": b"own"})
        data = run("dump", source).stdout
        result = run("load", target, "-", "--json", stdin=data)
        assert json.loads(result.stdout)["created"] is False
        items, objects = raw_items(target)
        assert items == {**KEYS, b"mine": b"two", b"other": b"own"}
        # "two" is stored once for both stores' keys; "old" is gone.
        assert objects == 6

    def test_the_layout(self, tmp_path):
        with vellamor.open(tmp_path / "s") as store:
            store.put_many({"k": "v", "l": "v"})
        data = run("dump", tmp_path / "s").stdout
        assert data[:8] == b"VLMRDUMP"
        assert data[8:12] == u32(1)
        (length,) = struct.unpack("<I", data[12:16])
        header = json.loads(data[16:16 + length])
        assert header == {
            "format": "vellamor-dump",
            "version": 1,
            "vellamor": vellamor.__version__,
            # The store's recorded settings, its dedup mode among them.
            "settings": {
                "dedup_mode": "EXACT",
                "default_ttl_seconds": 0,
                "enable_gc": True,
                "lru_update_interval_seconds": 3600,
                "normalization_max_bytes": 1048576,
                "normalization_mode": "NONE",
                "track_access_time": True,
            },
        }
        body = data[16 + length:]
        assert body[:-4] == (b"V" + u64(1) + b"v" + b"K" + u32(1) + b"k" + u64(0)
                             + b"K" + u32(1) + b"l" + u64(0)
                             + b"E" + u64(2) + u64(1))

    def test_a_new_store_takes_the_recorded_settings(self, tmp_path):
        settings = {"normalization_mode": "WHITESPACE", "enable_gc": True}
        data = make_dump([b"a  b", (b"k1", 0), b"a b", (b"k2", 1)], settings)
        assert run("load", tmp_path / "s", stdin=data).returncode == 0
        options = vellamor.Options()
        options.normalization_mode = vellamor.NormalizationMode.WHITESPACE
        # Equal once whitespace is collapsed: one object, the first bytes.
        assert raw_items(tmp_path / "s", options) == (
            {b"k1": b"a  b", b"k2": b"a  b"}, 1)

    def test_dump_beside_the_process_that_holds_the_store(self, source, tmp_path):
        with vellamor.open(source) as store:
            store.put("added while held", "x")
            store.flush()
            data = run("dump", source).stdout
        assert run("load", tmp_path / "copy", stdin=data).returncode == 0
        items, _ = raw_items(tmp_path / "copy")
        assert items == {**KEYS, b"added while held": b"x"}

    def test_a_normalized_store_with_a_time_to_live_loads_as_one(self, tmp_path):
        options = vellamor.Options()
        options.normalization_mode = vellamor.NormalizationMode.WHITESPACE
        options.default_ttl_seconds = 86400
        with vellamor.Store.open(tmp_path / "s", options) as store:
            store.put_many({"a": "x  y", "b": "x y"})
        data = run("dump", tmp_path / "s").stdout
        assert run("load", tmp_path / "copy", stdin=data).returncode == 0
        with vellamor.open(tmp_path / "copy") as copy:
            settings = copy.settings
            assert settings["normalization_mode"] == (
                vellamor.NormalizationMode.WHITESPACE)
            assert settings["default_ttl_seconds"] == 86400
            assert dict(copy.items()) == {"a": b"x  y", "b": b"x  y"}
            assert copy.count_unique_values() == 1

    def test_load_shows_a_bar_on_a_terminal(self, source, tmp_path):
        dumped = tmp_path / "d.vd"
        assert run("dump", source, dumped).returncode == 0
        text, stdout = run_on_terminal("load", tmp_path / "copy", dumped)
        assert "load" in text
        assert "100%" in text  # over the dump's bytes
        assert "7 keys]" in text  # the number of keys is not known before
        assert stdout.startswith("Loaded 7 keys and 5 values into the new store")

    def test_load_with_progress_lines(self, source, tmp_path):
        data = run("dump", source).stdout
        result = run("load", tmp_path / "copy", "--progress", "plain", stdin=data)
        assert b"load: 7/? keys" in result.stderr


VALID = make_dump([b"one", (b"a", 0), (b"b", 0), b"two", (b"c", 1)])
HEADER_END = 16 + struct.unpack("<I", VALID[12:16])[0]

DAMAGED = [
    ("empty", b"", "not a vellamor dump"),
    ("other magic", b"SQLite format 3\x00" + VALID[16:], "not a vellamor dump"),
    ("newer version", VALID[:8] + u32(2) + VALID[12:],
     "format version 2; this vellamor reads up to version 1"),
    ("cut in the header", VALID[:20], "ends inside the header"),
    ("cut in a value", VALID[:HEADER_END + 10], "ends inside a value"),
    ("cut before the end", VALID[:VALID.index(b"E" + u64(3))],
     "ends inside a record"),
    ("flipped value byte",
     VALID.replace(b"one", b"onf"), "checksum does not match"),
    ("bytes after the end", VALID + b"\x00", "bytes follow the dump's end"),
    ("unknown record", VALID[:HEADER_END] + b"X" + VALID[HEADER_END:],
     "unknown record b'X'"),
    ("key of a value not yet come", make_dump([(b"a", 0)]),
     "names value 0, which has not come"),
    ("counts that do not match",
     VALID[:-20] + u64(9) + VALID[-12:], "counts 9 keys"),
    ("unknown mode", make_dump([], {"normalization_mode": "NOPE"}),
     "normalization_mode 'NOPE'"),
]


@pytest.mark.parametrize("data, text", [c[1:] for c in DAMAGED],
                         ids=[c[0] for c in DAMAGED])
def test_damaged_dumps_are_refused(tmp_path, data, text):
    assert_error(run("load", tmp_path / "s", stdin=data), 1, text)


def test_valid_fixture_loads(tmp_path):
    result = run("load", tmp_path / "s", stdin=VALID)
    assert result.returncode == 0, result.stderr.decode()
    assert raw_items(tmp_path / "s") == ({b"a": b"one", b"b": b"one",
                                          b"c": b"two"}, 2)


def test_dump_refuses_a_terminal_and_an_existing_file(source, tmp_path):
    leader, follower = pty.openpty()
    try:
        result = run("dump", source, stdout=follower)
    finally:
        os.close(follower)
        os.close(leader)
    assert_error(result, 2, "a dump is binary")
    taken = tmp_path / "taken.vd"
    taken.write_bytes(b"mine")
    assert_error(run("dump", source, taken), 1, "cannot write", "File exists")
    assert taken.read_bytes() == b"mine"


def test_load_store_reads_values_back_across_transactions(tmp_path, monkeypatch):
    # Keys of one value in different transactions: the later ones take the
    # value from the store, through the first key.
    monkeypatch.setattr(dump, "LOAD_BATCH_KEYS", 2)
    data = make_dump([b"v", (b"a", 0), b"w", (b"b", 1), (b"c", 0), (b"d", 1)])
    with vellamor.open(tmp_path / "s") as store:
        settings, reader = dump.read_settings(io.BytesIO(data))
        summary = dump.load_store(store, reader)
        assert (summary.keys, summary.values) == (4, 2)
        assert dict(store.items()) == {"a": b"v", "b": b"w", "c": b"v", "d": b"w"}
        assert store.count_unique_values() == 2


class TestBackupCommand:
    def test_copy_is_a_store_that_checks_clean(self, source, tmp_path):
        dest = tmp_path / "copy"
        result = run("backup", source, dest, "--json")
        assert result.returncode == 0, result.stderr.decode()
        assert json.loads(result.stdout) == {
            "path": str(source), "dest": str(dest), "keys": 7,
            "total_bytes": 10240014}
        assert run("check", dest).returncode == 0
        assert raw_items(dest) == (KEYS, 5)

    def test_refuses_a_destination_that_holds_anything(self, source, tmp_path):
        dest = tmp_path / "full"
        dest.mkdir()
        (dest / "mine").write_text("keep")
        assert_error(run("backup", source, dest), 1, "exists and is not empty")
        assert_error(run("backup", tmp_path / "nothing", tmp_path / "x"), 1,
                     "no store at")
