"""Iteration over a store: __iter__, keys, items and values, read in pages."""


import pytest

from _vellamor import Store
from programs import REPO, mypy_strict, run_example

# More keys than one page holds, so that iteration crosses pages.
MANY = 2500


@pytest.fixture
def many(store):
    for i in range(MANY):
        store.put(f"k{i:05d}", f"v{i % 7}")
    return store


class TestKeys:
    def test_iter_gives_every_key_in_bytewise_order(self, store):
        keys = [b"b", b"a", b"a\x00", b"ab", b"\xff\xfe", b"", "\u00e9".encode()]
        for key in keys:
            store.put(key, "v")
        expected = [k.decode("utf-8", "surrogateescape") for k in sorted(keys)]
        assert list(store) == expected == store.list_keys()
        assert list(store.keys()) == expected
        assert all(type(k) is str for k in store)

    def test_across_pages(self, many):
        assert list(many) == [f"k{i:05d}" for i in range(MANY)]
        assert sum(1 for _ in many.keys(prefix="k01")) == 1000
        assert next(iter(many.keys(prefix="k02499"))) == "k02499"

    @pytest.mark.parametrize(
        "prefix, expected",
        [
            ("a", ["a", "ab", "a\udcff"]),
            (b"a", ["a", "ab", "a\udcff"]),
            (bytearray(b"ab"), ["ab"]),
            ("a\udcff", ["a\udcff"]),
            ("z", []),
            ("", ["a", "ab", "a\udcff", "b"]),
        ],
        ids=["str", "bytes", "bytearray", "surrogateescape", "no match", "empty"],
    )
    def test_prefix(self, store, prefix, expected):
        for key in (b"a", b"ab", b"a\xff", b"b"):
            store.put(key, "v")
        assert list(store.keys(prefix)) == expected
        assert list(store.keys(prefix=prefix)) == expected

    def test_empty_store(self, store):
        assert list(store) == []
        assert list(store.items()) == []

    def test_an_iterator_is_its_own_iterator(self, many):
        it = iter(many)
        assert iter(it) is it
        assert next(it) == "k00000"


class TestItemsAndValues:
    def test_items_and_values_follow_the_keys(self, store):
        store.put("a", "1")
        store.put("b", b"\xff")
        store.put("c", "1")
        assert list(store.items()) == [("a", b"1"), ("b", b"\xff"), ("c", b"1")]
        assert list(store.values()) == [b"1", b"\xff", b"1"]
        assert list(store.items(prefix="c", decode=True)) == [("c", "1")]
        assert list(store.values("a", True)) == ["1"]

    def test_decode_of_a_value_that_is_not_utf8(self, store):
        store.put("b", b"\xff")
        with pytest.raises(UnicodeDecodeError):
            list(store.values(decode=True))

    def test_across_pages(self, many):
        assert dict(many.items()) == {f"k{i:05d}": f"v{i % 7}".encode()
                                      for i in range(MANY)}
        assert sum(1 for _ in many.values(prefix="k0")) == MANY


class TestConcurrentChanges:
    """A key deleted or added during iteration may or may not be seen, and
    iteration never fails because of it."""

    @pytest.mark.parametrize("kind", ["keys", "items", "values"])
    def test_deleting_every_key_meanwhile(self, many, kind):
        it = getattr(many, kind)()
        first = next(it)
        for key in many.list_keys():
            many.delete(key)
        rest = list(it)
        # What was read before the deletions may still come; nothing later.
        assert first is not None
        assert len(rest) < MANY - 1

    def test_adding_keys_meanwhile(self, many):
        seen = []
        for i, key in enumerate(many):
            seen.append(key)
            if i % 100 == 0:
                many.put(f"k{i:05d}~added", "new")
                many.put("a-before-everything", "new")
        stable = [k for k in seen if "~" not in k and not k.startswith("a-")]
        assert stable == [f"k{i:05d}" for i in range(MANY)]
        assert seen == sorted(seen, key=lambda k: k.encode())

    def test_values_that_go_before_their_page_is_read_are_left_out(self, many):
        it = many.items()
        next(it)
        for i in range(1500, MANY):
            many.delete(f"k{i:05d}")
        keys = [key for key, _ in it]
        assert keys[-1] == "k01499"


class TestGuard:
    def test_closed_store(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        it = s.keys()
        s.close()
        for call in (lambda: iter(s), lambda: s.keys(), lambda: s.items(),
                     lambda: s.values()):
            with pytest.raises(ValueError, match="^Store is closed$"):
                call()
        # An iterator made before the close reads no page afterwards.
        with pytest.raises(ValueError, match="^Store is closed$"):
            next(it)

    @pytest.mark.parametrize("prefix", [1, None, "\ud800"])
    def test_prefix_that_does_not_convert(self, store, prefix):
        with pytest.raises(TypeError):
            store.keys(prefix)

    def test_the_iterator_keeps_the_store_alive(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        it = s.items()
        del s
        assert list(it) == [("k", b"v")]


def test_example_type_checks_under_mypy_strict():
    result = mypy_strict(REPO / "examples" / "iterate.py", cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_runs(tmp_path):
    result = run_example("iterate.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("3001 keys, 1000 under users/\n")
