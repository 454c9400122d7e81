"""The pieces of `vellamor ingest` in this process: the listing of a tree
and the read back's verdicts. The command as a whole runs in test_cli.py."""

import hashlib
import os

import pytest

import vellamor
from vellamor.cli.ingest import list_files, read_back
from vellamor.cli.progress import NoProgress


@pytest.fixture
def tree(tmp_path):
    """Every kind of entry the listing meets, with names that sort
    differently as paths and as names ("a" before "a.txt" before "a0")."""
    root = tmp_path / "tree"
    for directory in ["a", "a0", "a/deep", "skip", "a/skip", "b"]:
        (root / directory).mkdir(parents=True)
    for name, data in {
        "a.txt": b"1", "z": b"22", "a/x": b"333", "a/deep/y": b"",
        "a0/w": b"4444", "skip/no": b"5", "a/skip/no": b"6", "b/v": b"77",
    }.items():
        (root / name).write_bytes(data)
    os.symlink(root / "a.txt", root / "link to a file")
    os.symlink(root / "a", root / "link to a directory")
    os.symlink(root / "missing", root / "dangling link")
    os.mkfifo(root / "fifo")
    with open(os.path.join(os.fsencode(root), b"b", b"\xfe"), "wb") as f:
        f.write(b"odd")
    return root


def test_lists_regular_files_in_walk_order_with_relative_keys(tree):
    files, unreadable = list_files(str(tree), frozenset({"skip"}))
    assert unreadable == 0
    # A directory's own files come first, then its subdirectories, each
    # sorted by name; links, FIFOs and excluded directories (at any depth)
    # are left out.
    assert [(key, size) for _, key, size in files] == [
        (b"a.txt", 1), (b"z", 2),
        (b"a/x", 3), (b"a/deep/y", 0),
        (b"a0/w", 4),
        (b"b/v", 2), (b"b/\xfe", 3),
    ]
    for path, key, _ in files:
        assert os.fsencode(path) == os.path.join(os.fsencode(tree), key)


def test_an_unlistable_directory_is_counted_and_named(tree, capsys):
    if os.geteuid() == 0:
        pytest.skip("root lists every directory")
    (tree / "a").chmod(0)
    try:
        files, unreadable = list_files(str(tree), frozenset())
    finally:
        (tree / "a").chmod(0o755)
    assert unreadable == 1
    assert b"a.txt" in [key for _, key, _ in files]
    assert f"skipped {tree / 'a'}: Permission denied" in capsys.readouterr().err


def digest(data):
    return len(data), hashlib.sha256(data).digest()


# One row per way a value can come back, under each normalization verdict:
# a value that differs is a twin when a mode may have stored an earlier
# equivalent file in its place, and a mismatch otherwise; a key with no
# value is a mismatch in every mode.
@pytest.mark.parametrize(
    "normalization, mismatched, twins",
    [
        ("NONE", [b"other bytes", b"missing", b"other size"], 0),
        ("WHITESPACE", [b"missing"], 2),
    ],
)
def test_read_back_verdicts(tmp_path, normalization, mismatched, twins):
    with vellamor.open(tmp_path / "store") as store:
        store.put_many([(b"same", b"abc"), (b"other bytes", b"abd"),
                        (b"other size", b"abcd")])
        fingerprints = {
            b"same": digest(b"abc"),
            b"other bytes": digest(b"abc"),
            b"missing": digest(b"abc"),
            b"other size": digest(b"abc"),
        }
        found = read_back(store, fingerprints, 2, normalization, NoProgress())
    assert found.mismatched == mismatched
    assert found.twins == twins
    assert found.logical_bytes == 3 + 3 + 4
