"""Store.ingest: files read, hashed and stored by native worker threads."""

import errno
import hashlib
import os

import pytest

import vellamor


@pytest.fixture
def store(tmp_path):
    with vellamor.open(tmp_path / "store") as s:
        yield s


@pytest.fixture
def files(tmp_path):
    root = tmp_path / "files"
    root.mkdir()
    contents = {"a": b"same\n", "b": b"same\n", "c": bytes(range(256)), "e": b""}
    for name, data in contents.items():
        (root / name).write_bytes(data)
    return root, contents


def test_stores_each_file_under_its_key_and_reports_it(store, files):
    root, contents = files
    pairs = [(name, root / name) for name in sorted(contents)]
    report = store.ingest(pairs, jobs=3)
    assert report["files_stored"] == 4
    assert report["bytes_stored"] == 5 + 5 + 256
    assert report["files_failed"] == 0
    assert report["errors"] == []
    assert report["stored"] == [
        (len(contents[name]), hashlib.sha256(contents[name]).digest())
        for name in sorted(contents)
    ]
    for name, data in contents.items():
        assert store.get(name) == data
    assert store.get_object_id("a") == store.get_object_id("b")
    assert store.count_unique_values() == 3


@pytest.mark.parametrize(
    "make, error_class, error_number, text",
    [
        (lambda root: root / "missing", FileNotFoundError, errno.ENOENT,
         "No such file or directory"),
        (lambda root: root, IsADirectoryError, errno.EISDIR, "Is a directory"),
        (lambda root: os.symlink(root / "a", root / "link") or root / "link",
         OSError, errno.ELOOP, "a symbolic link, not followed"),
    ],
    ids=["missing", "directory", "symbolic link"],
)
def test_a_file_that_cannot_be_read_is_reported_and_skipped(
    store, files, make, error_class, error_number, text
):
    root, _ = files
    path = make(root)
    report = store.ingest([("a", root / "a"), ("bad", path), ("c", root / "c")])
    assert report["files_stored"] == 2
    assert report["files_failed"] == 1
    [(index, error)] = report["errors"]
    assert index == 1
    assert type(error) is error_class
    assert error.errno == error_number
    assert error.strerror == text
    assert error.filename == os.fspath(path)
    assert report["stored"][1] is None
    assert "bad" not in store
    assert store.get("c") == bytes(range(256))


def test_symbolic_links_are_followed_when_asked(store, files):
    root, _ = files
    os.symlink(root / "c", root / "link")
    report = store.ingest([("link", root / "link")], follow_symlinks=True)
    assert report["files_stored"] == 1
    assert store.get("link") == bytes(range(256))


def test_keys_and_paths_as_bytes(store, files, tmp_path):
    root, _ = files
    odd = os.path.join(os.fsencode(root), b"f\xfe")
    with open(odd, "wb") as f:
        f.write(b"odd name")
    report = store.ingest([(b"k\xff", odd), (bytearray(b"a"), os.fsencode(root / "a"))])
    assert report["files_stored"] == 2
    assert store.get(b"k\xff") == b"odd name"
    assert store.get("a") == b"same\n"


def test_progress_gets_the_final_figures(store, files):
    root, contents = files
    calls = []
    store.ingest([(n, root / n) for n in contents], jobs=2,
                 progress=lambda *figures: calls.append(figures))
    assert calls[-1] == (4, 266, 4)


def test_an_exception_in_progress_stops_the_ingest_and_is_raised(store, files):
    root, _ = files

    def stop(*_):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        store.ingest([("a", root / "a")], progress=stop)


def test_progress_cannot_call_the_store(store, files):
    root, _ = files
    with pytest.raises(RuntimeError, match="cannot call the store being"):
        store.ingest([("a", root / "a")],
                     progress=lambda *_: store.get("a", None))
    # The store is usable again afterwards.
    assert store.get("a") == b"same\n"


@pytest.mark.parametrize(
    "files_arg, kwargs, error",
    [
        ([("a",)], {}, TypeError),
        ([("a", "p", "x")], {}, TypeError),
        (["ap"], {}, TypeError),
        ([(1, "p")], {}, TypeError),
        ([("a", 1)], {}, TypeError),
        ([], {"jobs": 0}, ValueError),
        ([], {"progress": 3}, TypeError),
    ],
    ids=["short pair", "long pair", "not a pair", "bad key", "bad path",
         "no jobs", "progress not callable"],
)
def test_refuses_bad_arguments_before_reading(store, files_arg, kwargs, error):
    with pytest.raises(error):
        store.ingest(files_arg, **kwargs)
    assert store.count_keys() == 0


def test_a_closed_store_refuses(tmp_path, files):
    root, _ = files
    s = vellamor.open(tmp_path / "closed")
    s.close()
    with pytest.raises(ValueError, match="Store is closed"):
        s.ingest([("a", root / "a")])


# Store.verify_digests: the way back, fed the ingest's own report.


def test_verify_digests_reads_back_what_ingest_stored(store, files):
    root, contents = files
    names = sorted(contents)
    report = store.ingest([(name, root / name) for name in names], jobs=2)
    expected = list(zip(names, report["stored"]))
    back = store.verify_digests(expected, jobs=3, batch_keys=2)
    assert back == {"keys_matched": 4, "bytes_read": 266, "missing": [],
                    "differing": []}


def test_verify_digests_tells_missing_from_differing_keys(store):
    store.put("a", b"abc")
    store.put(b"k\xff", b"")
    store.put("c", b"abcd")
    store.delete("c")
    expected = [
        ("a", (3, hashlib.sha256(b"abc").digest())),
        ("a", (3, hashlib.sha256(b"abd").digest())),  # same size, other bytes
        ("never", (0, hashlib.sha256(b"").digest())),
        (b"k\xff", (1, hashlib.sha256(b"").digest())),  # other size
        (bytearray(b"c"), (4, hashlib.sha256(b"abcd").digest())),  # deleted
    ]
    for jobs, batch_keys in [(1, 64), (4, 1)]:
        back = store.verify_digests(expected, jobs=jobs, batch_keys=batch_keys)
        assert back == {"keys_matched": 1, "bytes_read": 6, "missing": [2, 4],
                        "differing": [1, 3]}


@pytest.mark.parametrize(
    "item, error, text",
    [
        ("a", TypeError, r"verify_digests takes \(key, \(size, sha256\)\) pairs"),
        (("a", b"digest"), TypeError, "verify_digests takes"),
        (("a", ("3", bytes(32))), TypeError, "verify_digests takes"),
        (("a", (3, "0" * 32)), TypeError, "verify_digests takes"),
        ((1, (3, bytes(32))), TypeError, "verify_digests takes"),
        (("a", (3, bytes(31))), ValueError, "an expected SHA-256 must be 32 bytes"),
        (("a", (-1, bytes(32))), ValueError,
         "an expected size must not be negative"),
    ],
    ids=["not a pair", "no size", "size not an int", "digest not bytes",
         "key not a key", "short digest", "negative size"],
)
def test_verify_digests_refuses_malformed_items(store, item, error, text):
    with pytest.raises(error, match=text):
        store.verify_digests([item])


def test_verify_digests_refuses_fewer_than_one_job(store):
    with pytest.raises(ValueError, match="jobs must be at least 1"):
        store.verify_digests([], jobs=0)


def test_verify_digests_progress_and_its_exceptions(store):
    store.put("a", b"xy")
    expected = [("a", (2, hashlib.sha256(b"xy").digest()))]
    calls = []
    store.verify_digests(expected, jobs=2,
                         progress=lambda *figures: calls.append(figures))
    assert calls[-1] == (1, 2, 1)

    def stop(*_):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        store.verify_digests(expected, progress=stop)
    with pytest.raises(RuntimeError, match="cannot call the store being read"):
        store.verify_digests(expected, progress=lambda *_: store.get("a"))
    assert store.get("a") == b"xy"
