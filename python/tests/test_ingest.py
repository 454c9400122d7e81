"""examples/ingest.py, the short example of the library API, on a small
tree. The command line's `vellamor ingest` has its own tests (test_cli.py)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import vellamor

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "ingest.py"


def run(*args):
    return subprocess.run(
        [sys.executable, str(SCRIPT), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def figures(text):
    found = dict(re.findall(r"^([a-z ]+?)\s{2,}([\d,.]+)$", text, re.M))
    return {k: float(v.replace(",", "")) for k, v in found.items()}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "a.txt").write_bytes(b"same content\n")
    (root / "sub" / "b.txt").write_bytes(b"same content\n")
    (root / "sub" / "deeper" / "c.bin").write_bytes(bytes(range(256)))
    (root / "empty").write_bytes(b"")
    os.symlink(root / "a.txt", root / "link.txt")  # not stored
    return root


LOGICAL = 2 * len(b"same content\n") + 256


def test_stores_the_tree_and_prints_the_figures(tmp_path, tree):
    store = tmp_path / "store"
    result = run(tree, store)
    assert result.returncode == 0, result.stderr
    got = figures(result.stdout)
    assert got["keys"] == 4
    assert got["unique values"] == 3
    assert got["logical bytes"] == LOGICAL
    assert 0 < got["stored bytes"] < LOGICAL
    assert got["dedup ratio"] == pytest.approx(4 / 3, abs=1e-3)
    with vellamor.open(store) as s:
        assert s.get(b"sub/deeper/c.bin") == bytes(range(256))
        assert s.get_object_id("a.txt") == s.get_object_id("sub/b.txt")
        assert b"link.txt" not in s


def test_default_store_is_temporary(tmp_path, tree):
    before = set(os.listdir(tmp_path))
    result = run(tree)
    assert result.returncode == 0, result.stderr
    assert figures(result.stdout)["keys"] == 4
    assert set(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "args", [[], ["MISSING"], ["TREE", "STORE", "extra"]],
    ids=["no directory", "missing directory", "extra argument"],
)
def test_refuses_bad_arguments(tmp_path, tree, args):
    names = {"TREE": tree, "STORE": tmp_path / "store",
             "MISSING": tmp_path / "missing"}
    result = run(*[names.get(a, a) for a in args])
    assert result.returncode == 2
    assert "Usage:" in result.stderr
    assert not (tmp_path / "store").exists()
