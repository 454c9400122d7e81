"""examples/ingest.py, run as the README runs it, on a small tree."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "ingest.py"


def run(*args):
    return subprocess.run(
        [sys.executable, str(SCRIPT), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )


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


@pytest.mark.parametrize(
    "mode, unique, logical_read_back, twins",
    [
        ("NONE", 4, LOGICAL, None),
        # "same   content" is stored as its twin "same content", read in first
        # (sorted walk), and comes back as those bytes.
        ("WHITESPACE", 3, LOGICAL - 2, 1),
    ],
    ids=["NONE", "WHITESPACE"],
)
def test_reports_the_figures_before_and_after_reopening(
    tmp_path, tree, mode, unique, logical_read_back, twins
):
    store = tmp_path / "store"
    result = run(tree, "--store", store, "--normalization", mode)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.split("After reopening")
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
    assert store.is_dir()


def test_default_store_is_temporary(tree):
    result = run(tree)
    assert result.returncode == 0, result.stderr
    path = re.search(r"into (\S+) ", result.stdout).group(1)
    assert not os.path.exists(path)


@pytest.mark.parametrize(
    "args", [["--normalization", "BOGUS"], ["a", "b"]], ids=["bad mode", "two dirs"]
)
def test_refuses_bad_arguments(tree, args):
    result = run(tree, *args) if args[0].startswith("-") else run(*args)
    assert result.returncode == 2


def test_refuses_a_missing_directory(tmp_path):
    result = run(tmp_path / "missing")
    assert result.returncode == 2
    assert "is not a directory" in result.stderr


def test_a_given_directory_is_stored_whole(tmp_path, tree):
    # Only the default standard-library run leaves out third-party packages;
    # a directory named on the command line is stored as it is.
    (tree / "site-packages").mkdir()
    (tree / "site-packages" / "pkg.py").write_bytes(b"third party\n")
    result = run(tree, "--store", tmp_path / "store")
    assert result.returncode == 0, result.stderr
    assert figures(result.stdout.split("After reopening")[0])["keys"] == 6


def test_default_run_leaves_out_site_packages(monkeypatch, tmp_path, tree):
    (tree / "site-packages").mkdir()
    (tree / "site-packages" / "pkg.py").write_bytes(b"third party\n")
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        import ingest
    finally:
        sys.path.pop(0)
    monkeypatch.setattr(ingest.sysconfig, "get_paths", lambda: {"stdlib": str(tree)})
    assert ingest.main(["--store", str(tmp_path / "store")]) == 0
    with ingest.vellamor.open(str(tmp_path / "store")) as store:
        assert store.count_keys() == 5
        assert b"site-packages/pkg.py" not in store
