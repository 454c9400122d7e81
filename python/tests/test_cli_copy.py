"""vellamor copy between two embedded stores: what it copies, what it
refuses, its summary and exit statuses, and its progress, shown on a
terminal only. The copies between backends are in test_contract.py.

Cost: about 10 s (each case runs the command line in a subprocess)."""

import json

import pytest

import vellamor
from command_line import run_cli as run
from terminal import run_on_terminal

KEYS = {b"a": b"one", b"b": b"one", b"c/\xff": b"\x00two", b"": b""}


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "src"
    with vellamor.open(path) as store:
        store.put_many(KEYS)
    return path


def holds(path):
    with vellamor.open(path, read_only=True) as store:
        return {k.encode("utf-8", "surrogateescape"): v
                for k, v in store.items()}


def test_copy_into_a_new_store_and_its_summary(source, tmp_path):
    dest = tmp_path / "dst"
    result = run("copy", source, dest, "--json")
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""  # no progress off a terminal
    summary = json.loads(result.stdout)
    assert {k: summary[k] for k in (
        "source", "dest", "created", "merged", "keys_copied", "bytes_copied",
        "source_counts", "dest_counts", "counts_match", "ok")} == {
        "source": str(source), "dest": str(dest), "created": True,
        "merged": False, "keys_copied": 4, "bytes_copied": 10,
        "source_counts": {"keys": 4, "unique_values": 3},
        "dest_counts": {"keys": 4, "unique_values": 3},
        "counts_match": True, "ok": True}
    assert summary["check"]["ok"] is True
    assert holds(dest) == KEYS


def test_copy_text_summary(source, tmp_path):
    result = run("copy", source, tmp_path / "dst")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert out.startswith(f"Copied {source} to the new store {tmp_path / 'dst'}: "
                          "4 keys, 10 bytes of values\n"), out
    assert "no problems found" in out


def test_a_new_store_takes_the_sources_settings(tmp_path):
    source = tmp_path / "src"
    opts = vellamor.Options()
    opts.default_ttl_seconds = 3600
    opts.enable_gc = False
    opts.normalization_mode = vellamor.NormalizationMode.UNICODE
    with vellamor.open(source, opts) as store:
        store.put("k", "v")
    assert run("copy", source, tmp_path / "dst").returncode == 0
    with vellamor.open(tmp_path / "dst", read_only=True) as store:
        settings = store.settings
    assert (settings["default_ttl_seconds"], settings["enable_gc"],
            settings["normalization_mode"]) == (
        3600, False, vellamor.NormalizationMode.UNICODE)


def test_into_an_existing_empty_store(source, tmp_path):
    dest = tmp_path / "dst"
    vellamor.open(dest).close()
    result = run("copy", source, dest, "--json")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["created"] is False
    assert holds(dest) == KEYS


def test_a_store_that_holds_keys_is_refused_unless_merged(source, tmp_path):
    dest = tmp_path / "dst"
    with vellamor.open(dest) as store:
        store.put_many({"a": b"theirs", "z": b"kept"})
    result = run("copy", source, dest)
    err = result.stderr.decode()
    assert result.returncode == 1
    assert err == (f"vellamor: error: {dest} is not empty (it holds 2 keys): "
                   "give --merge to copy into it anyway\n")
    assert holds(dest) == {b"a": b"theirs", b"z": b"kept"}
    result = run("copy", source, dest, "--merge", "--json")
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert (summary["merged"], summary["counts_match"], summary["ok"]) == (
        True, None, True)
    assert holds(dest) == {**KEYS, b"z": b"kept"}


def test_another_normalization_mode_is_refused(source, tmp_path):
    dest = tmp_path / "dst"
    opts = vellamor.Options()
    opts.normalization_mode = vellamor.NormalizationMode.UNICODE
    vellamor.open(dest, opts).close()
    result = run("copy", source, dest)
    assert result.returncode == 1
    assert b"records normalization mode UNICODE" in result.stderr


@pytest.mark.parametrize("case", ["missing source", "source not a store",
                                  "dest holds other files"])
def test_refusals_name_the_store(tmp_path, source, case):
    other = tmp_path / "other"
    other.mkdir()
    (other / "notes.txt").write_bytes(b"keep")
    src, dst, text = {
        "missing source": (tmp_path / "missing", tmp_path / "d",
                           f"no store at {tmp_path / 'missing'}"),
        "source not a store": (other, tmp_path / "d", f"{other} is not a store"),
        "dest holds other files": (source, other,
                                   f"{other} is not a store, and not empty"),
    }[case]
    result = run("copy", src, dst)
    err = result.stderr.decode()
    assert result.returncode == 1, err
    assert err == f"vellamor: error: {text}\n"
    assert not (tmp_path / "d").exists()


@pytest.mark.parametrize("args", [["copy"], ["copy", "only-one"],
                                  ["copy", "same", "same"],
                                  ["copy", "a", "./a"]])
def test_usage_errors(tmp_path, args):
    result = run(*args, cwd=tmp_path)
    err = result.stderr.decode()
    assert result.returncode == 2, err
    assert "usage: vellamor copy" in err
    assert "Traceback" not in err


def test_help_says_what_is_copied():
    out = run("copy", "--help").stdout.decode()
    assert "Keys and values are copied, their times are not" in " ".join(
        out.split())
    assert "--merge" in out and "--json" in out


def test_progress_shows_on_a_terminal(source, tmp_path):
    shown, out = run_on_terminal("copy", source, tmp_path / "dst")
    assert "copy" in shown and "4/4" in shown
    assert out.startswith("Copied ")


def test_a_copy_of_many_batches_keeps_one_object_per_content(tmp_path):
    # More keys than one batch of the copy stores, and values whose bytes
    # pass a batch's bound on their own: 1,300 keys over 7 contents.
    source = tmp_path / "src"
    big = b"\x01" * (9 << 20)
    with vellamor.open(source) as store:
        store.put_many([(f"k{i:04d}", b"v%d" % (i % 6)) for i in range(1298)])
        store.put_many({"big1": big, "big2": big})
    dest = tmp_path / "dst"
    result = run("copy", source, dest, "--json")
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert (summary["keys_copied"], summary["dest_counts"], summary["ok"]) == (
        1300, {"keys": 1300, "unique_values": 7}, True)
    assert summary["bytes_copied"] == 1298 * 2 + 2 * len(big)
    with vellamor.open(dest, read_only=True) as store:
        assert store.get("k1297") == b"v1"
        assert store.get_object_id("big1") == store.get_object_id("big2")
        assert store.total_bytes == 6 * 2 + len(big)
