"""A damaged write-ahead log, through the command line: a writer process is
killed with SIGKILL, then its log is cut short (what a crash leaves: the
store checks clean with every write wholly in the log) or damaged in its
middle (`vellamor check` exits 1 naming the file and offset, every command
refuses the store and no file changes, until `vellamor check --repair`
salvages it and reports what it skipped)."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from command_line import run_cli as run

ACKS_BEFORE_KILL = 300

WRITER = r"""
import hashlib, os, sys
import vellamor

path = sys.argv[1]
store = vellamor.open(path)
log = os.path.join(path, max(n for n in os.listdir(path) if n.endswith(".log")))
i = 0
while True:
    store.put(f"key{i}", hashlib.sha256(str(i).encode()).digest() * 40)
    # One write of a short line: it arrives whole or not at all.
    os.write(1, f"{i} {os.stat(log).st_size}\n".encode())
    i += 1
"""


def value(i):
    return hashlib.sha256(str(i).encode()).digest() * 40


def log_file(path):
    return os.path.join(path, max(n for n in os.listdir(path) if n.endswith(".log")))


def files(path):
    contents = {}
    for name in os.listdir(path):
        with open(os.path.join(path, name), "rb") as f:
            contents[name] = f.read()
    return contents


@pytest.fixture(scope="module")
def crashed(tmp_path_factory):
    """A store whose writer was killed, and where each acknowledged put's
    record ends in its log."""
    path = tmp_path_factory.mktemp("crashed") / "db"
    child = subprocess.Popen(
        [sys.executable, "-c", WRITER, os.fspath(path)], stdout=subprocess.PIPE
    )
    ends = []
    with child.stdout:
        # The pipe ends when the child is gone; what it wrote before stays.
        for line in child.stdout:
            ends.append(int(line.split()[1]))
            if len(ends) == ACKS_BEFORE_KILL:
                child.send_signal(signal.SIGKILL)
    child.wait()
    assert child.returncode == -signal.SIGKILL
    assert len(ends) >= ACKS_BEFORE_KILL
    return path, ends


@pytest.fixture
def store(crashed, tmp_path):
    image, ends = crashed
    path = tmp_path / "db"
    shutil.copytree(image, path)
    return path, ends


def change_log(path, offset, change):
    with open(log_file(path), "r+b") as f:
        if change == "cut":
            f.truncate(offset)
        else:
            f.seek(offset)
            data = f.read(8)
            f.seek(offset)
            f.write(bytes(b ^ 0xFF for b in data))


@pytest.mark.parametrize(
    "record, extra", [(0, 0), (150, 0), (150, 5), (150, 400)],
    ids=["nothing left", "at a record's end", "in a header", "in a body"],
)
def test_a_log_cut_short_opens_with_every_write_wholly_in_it(store, record, extra):
    path, ends = store
    cut = (ends[record - 1] if record else 0) + extra
    change_log(path, cut, "cut")
    result = run("check", path)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    assert "no problems found" in result.stdout.decode()
    for i in (0, record - 1, record, record + 1):
        if i < 0:
            continue
        got = run("get", path, f"key{i}")
        if ends[i] <= cut:
            assert got.returncode == 0 and got.stdout == value(i), i
        else:
            assert got.returncode == 1, i


@pytest.mark.parametrize("record", [20, 200], ids=["near the start", "later on"])
def test_damage_is_reported_and_refused_until_salvaged(store, record):
    path, ends = store
    damaged_at = (ends[record - 1] + ends[record]) // 2
    change_log(path, damaged_at, "invert")
    log = log_file(path)
    before = files(path)

    result = run("check", path)
    out = result.stdout.decode()
    assert result.returncode == 1, out
    assert "the store cannot be opened" in out
    assert f"the write-ahead log {log} is damaged at offset " in out
    assert "check --repair" in out
    named = int(out.split(" is damaged at offset ")[1].split(" ")[0])
    assert damaged_at - 32768 < named <= damaged_at

    result = run("check", "--json", path)
    assert result.returncode == 1
    report = json.loads(result.stdout)
    assert report["ok"] is False
    assert f"{log} is damaged at offset {named} (checksum mismatch)" in (
        report["open_error"]
    )

    result = run("stats", path)
    assert result.returncode == 1
    assert f"{log} is damaged at offset {named}" in result.stderr.decode()
    assert "Traceback" not in result.stderr.decode()
    assert files(path) == before, "a refused open changed the store's files"

    result = run("check", "--repair", "--json", path)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    report = json.loads(result.stdout)
    salvage = report["log_salvage"]
    assert salvage["damage"] == [f"{log} at offset {named}: checksum mismatch"]
    assert salvage["records_skipped"] >= 1
    assert salvage["records_recovered"] + salvage["records_skipped"] >= len(ends)
    assert salvage["bytes_skipped"] > 0
    assert report["ok"] is True

    result = run("check", path)
    assert result.returncode == 0, result.stdout.decode()
    assert "no problems found" in result.stdout.decode()
    # Every write before the damage and after its block is back.
    for i in (0, record - 1, len(ends) - 1):
        got = run("get", path, f"key{i}")
        assert got.returncode == 0 and got.stdout == value(i), i
    assert run("get", path, f"key{record}").returncode == 1


def test_the_salvage_in_words(store):
    path, ends = store
    change_log(path, (ends[99] + ends[100]) // 2, "invert")
    log = log_file(path)
    result = run("check", "--repair", path)
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert out.startswith("Salvaged a damaged write-ahead log:\n")
    assert "records skipped" in out
    assert f"  damaged: {log} at offset " in out
