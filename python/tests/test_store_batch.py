"""delete_many, write batches (store.batch()) and backup: all or nothing,
the later operation on a key wins, and a backup taken beside writers is a
store of its own that checks clean."""

import ast
import inspect
import sys
import threading
from pathlib import Path

import pytest

import _vellamor
from _vellamor import InvalidArgumentError, NotFoundError, Store
from programs import REPO, mypy_strict, run_example


def contents(store):
    """Every key's value, and the number of distinct objects."""
    return dict(store.items()), store.count_unique_values()


def apply_one_by_one(store, ops):
    for op in ops:
        if op[0] == "put":
            store.put(op[1], op[2])
        else:
            try:
                store.delete(op[1])
            except NotFoundError:
                pass


# Each row: operations applied one by one first, then the batch.
EQUIVALENCE_CASES = [
    ("later put wins", [], [("put", "k", "a"), ("put", "k", "b")]),
    ("put then delete", [], [("put", "k", "a"), ("del", "k")]),
    ("delete then put", [("put", "k", "old")], [("del", "k"), ("put", "k", "new")]),
    (
        "delete and put of the same value",
        [("put", "k", "v")],
        [("del", "k"), ("put", "k", "v")],
    ),
    (
        "shared value released and stored again",
        [("put", "a", "x")],
        [("put", "b", "x"), ("del", "a"), ("del", "b"), ("put", "c", "x")],
    ),
    ("missing keys", [("put", "a", "1")], [("del", "nope"), ("put", "b", "1")]),
    (
        "bytes and str keys and values",
        [],
        [("put", b"\xff", b"\x00"), ("put", "t", "text"), ("del", "t")],
    ),
]


@pytest.mark.parametrize(
    "before, ops",
    [c[1:] for c in EQUIVALENCE_CASES],
    ids=[c[0] for c in EQUIVALENCE_CASES],
)
def test_batch_ends_where_the_calls_one_by_one_end(make_store, before, ops):
    batched, single = make_store("batched"), make_store("single")
    apply_one_by_one(batched, before)
    apply_one_by_one(single, before)
    with batched.batch() as b:
        for op in ops:
            if op[0] == "put":
                b.put(op[1], op[2])
            else:
                b.delete(op[1])
    apply_one_by_one(single, ops)
    assert contents(batched) == contents(single)
    assert batched.check()["ok"]


class TestBatch:
    def test_commits_when_the_block_ends(self, store):
        store.put("old", "x")
        with store.batch() as b:
            b.put("a", "1")
            b.delete("old")
            b.put(b"b", b"2")
            assert len(b) == 3
            # Nothing is visible before the block ends.
            assert store.get("a", None) is None
            assert store.get("old") == b"x"
        assert store.get("a") == b"1"
        assert store.get("b") == b"2"
        assert "old" not in store
        assert len(b) == 0

    def test_an_exception_in_the_block_writes_nothing(self, store):
        store.put("kept", "v")
        with pytest.raises(KeyError, match="raised in the block"):
            with store.batch() as b:
                b.put("a", "1")
                b.delete("kept")
                raise KeyError("raised in the block")
        assert list(store.items()) == [("kept", b"v")]

    def test_commit_inside_the_block_and_clear(self, store):
        with store.batch() as b:
            b.put("first", "1")
            b.commit()
            assert store.get("first") == b"1"
            b.put("dropped", "2")
            b.clear()
            b.put("second", "3")
        assert sorted(store.keys()) == ["first", "second"]

    @pytest.mark.parametrize(
        "use",
        [
            lambda b: b.put("k", "v"),
            lambda b: b.delete("k"),
            lambda b: b.commit(),
            lambda b: b.__enter__(),
        ],
        ids=["put", "delete", "commit", "enter"],
    )
    def test_a_finished_batch_refuses_use(self, store, use):
        with store.batch() as b:
            pass
        with pytest.raises(ValueError, match="^Batch is finished"):
            use(b)
        assert len(store) == 0

    def test_refused_values_raise_at_once(self, store):
        with store.batch() as b:
            with pytest.raises(TypeError, match="value must be bytes or str"):
                b.put("k", 1)
            with pytest.raises(TypeError):
                b.delete(1)
            b.put("ok", "v")
        assert list(store.keys()) == ["ok"]

    def test_closed_store(self, db_path):
        s = Store.open(db_path)
        b = s.batch()
        b.put("k", "v")
        s.close()
        with pytest.raises(ValueError, match="Store is closed"):
            b.commit()
        with pytest.raises(ValueError, match="Store is closed"):
            s.batch()
        assert len(b) == 1, "a failed commit keeps the operations"

    def test_a_failed_commit_applies_nothing(self, make_store):
        s = make_store(max_retries=0)
        with pytest.raises(_vellamor.TimedOutError, match="Write exceeded max_retries"):
            with s.batch() as b:
                b.put("k", "v")
        with pytest.raises(ValueError, match="^Batch is finished"):
            b.put("k", "v")

    def test_puts_from_another_thread_during_commits_are_kept(self, store):
        # A commit releases the interpreter lock; puts that come meanwhile go
        # into the next commit, none is lost.
        b = store.batch()
        done = threading.Event()

        def add():
            for i in range(3000):
                b.put(f"k{i:04d}", "v")
            done.set()

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)  # hand the lock over as often as it can
        try:
            thread = threading.Thread(target=add)
            thread.start()
            while not done.is_set():
                b.commit()
            thread.join()
        finally:
            sys.setswitchinterval(interval)
        b.commit()
        assert len(store) == 3000
        assert store.count_keys() == 3000

    def test_batch_is_exported_by_the_package(self):
        import vellamor

        assert vellamor.Batch is _vellamor.Batch
        with pytest.raises(TypeError):
            _vellamor.Batch()


class TestDeleteMany:
    def test_counts_the_keys_that_existed(self, store):
        store.put_many({"a": "v", "b": "v", "c": "w"})
        assert store.delete_many(["a", "missing", b"b", "a"]) == 2
        assert list(store.keys()) == ["c"]
        assert store.count_unique_values() == 1
        assert store.delete_many([]) == 0
        assert store.delete_many(iter(["c"])) == 1

    @pytest.mark.parametrize("keys", ["ab", b"ab", bytearray(b"ab")])
    def test_refuses_a_single_key(self, store, keys):
        store.put_many({"a": "1", "b": "2"})
        with pytest.raises(TypeError, match="not a single str or bytes key"):
            store.delete_many(keys)
        assert len(store) == 2

    def test_a_key_that_does_not_convert_removes_nothing(self, store):
        store.put_many({"a": "1", "b": "2"})
        with pytest.raises(TypeError):
            store.delete_many(["a", 3, "b"])
        assert sorted(store.keys()) == ["a", "b"]

    def test_a_failed_delete_many_removes_nothing(self, make_store):
        s = make_store(max_retries=0)
        with pytest.raises(_vellamor.TimedOutError, match="DeleteMany exceeded"):
            s.delete_many(["a"])


class TestBackup:
    def test_the_copy_opens_and_checks_clean(self, store, tmp_path):
        store.put_many({"a": "1", "b": "1", "c": b"\x00" * 5000})
        dest = tmp_path / "copy"
        store.backup(dest)
        with Store.open(dest) as copy:
            assert dict(copy.items()) == dict(store.items())
            assert copy.count_unique_values() == 2
            report = copy.check()
            assert report["ok"], report["problems"]

    def test_refuses_a_destination_that_holds_anything(self, store, tmp_path):
        dest = tmp_path / "full"
        dest.mkdir()
        (dest / "mine").write_text("keep")
        with pytest.raises(InvalidArgumentError, match="exists and is not empty"):
            store.backup(dest)
        assert [p.name for p in dest.iterdir()] == ["mine"]
        empty = tmp_path / "empty"
        empty.mkdir()
        store.backup(str(empty))
        Store.open(str(empty)).close()

    def test_copies_taken_beside_writers_hold_whole_batches(self, store, tmp_path):
        keys = [f"k{i}" for i in range(20)]
        stop = threading.Event()
        committed = threading.Semaphore(0)
        errors = []

        def writer():
            generation = 0
            try:
                while not stop.is_set():
                    generation += 1
                    with store.batch() as b:
                        for key in keys:
                            b.put(key, f"{generation}/{key}")
                    committed.release()
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                committed.release()

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            for n in range(3):
                committed.acquire()
                store.backup(tmp_path / f"copy{n}")
        finally:
            stop.set()
            thread.join()
        assert errors == []
        for n in range(3):
            with Store.open(tmp_path / f"copy{n}") as copy:
                values = copy.get_many(keys, decode=True)
                generation = values[0].split("/")[0]
                assert values == [f"{generation}/{key}" for key in keys]
                assert copy.check()["ok"]


def stub_docstrings():
    """(class, member) -> docstring, read from the stub."""
    tree = ast.parse((Path(__file__).parents[1] / "_vellamor.pyi").read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[(node.name, None)] = ast.get_docstring(node)
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    out[(node.name, member.name)] = ast.get_docstring(member)
    return out


NEW_MEMBERS = [
    ("Store", "delete_many", "delete_many(self: _vellamor.Store, keys: object) -> int"),
    ("Store", "batch", "batch(self: _vellamor.Store) -> _vellamor.Batch"),
    (
        "Store",
        "backup",
        "backup(self: _vellamor.Store, dest: str | bytes | os.PathLike) -> None",
    ),
    ("Batch", "put", "put(self: _vellamor.Batch, key: str, value: object) -> None"),
    ("Batch", "delete", "delete(self: _vellamor.Batch, key: str) -> None"),
    ("Batch", "commit", "commit(self: _vellamor.Batch) -> None"),
    ("Batch", "clear", "clear(self: _vellamor.Batch) -> None"),
]


@pytest.mark.parametrize("cls, name, signature", NEW_MEMBERS)
def test_signature_and_the_stubs_docstring(cls, name, signature):
    first, _, rest = getattr(getattr(_vellamor, cls), name).__doc__.partition("\n\n")
    assert first == signature
    assert inspect.cleandoc(rest) == stub_docstrings()[(cls, name)]


def test_batch_class_docstring_is_the_stubs():
    expected = stub_docstrings()[("Batch", None)]
    assert inspect.cleandoc(_vellamor.Batch.__doc__) == expected


def test_example_type_checks_under_mypy_strict():
    result = mypy_strict(REPO / "examples" / "batch.py", cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_runs(tmp_path):
    result = run_example("batch.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "removed 5; the copy holds ['published']\nthe copy checks clean: True\n"
    )
