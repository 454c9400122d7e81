"""Store.mapping(): a collections.abc.MutableMapping over a store, checked
with CPython's own mapping-protocol suites and against a plain dict."""

import collections.abc
import shutil
import tempfile
import threading
import unittest

import pytest

import vellamor

mapping_tests = pytest.importorskip(
    "test.mapping_tests",
    reason="CPython's test package (Debian: libpython3.11-testsuite)",
)


class _StoreFixture:
    """Each _empty_mapping() is a view of a fresh store of its own, closed and
    removed when the test ends."""

    decode = False

    def _empty_mapping(self):
        directory = tempfile.mkdtemp(prefix="vellamor-mapping-")
        self.addCleanup(shutil.rmtree, directory, True)
        store = vellamor.open(directory + "/db")
        self.addCleanup(store.close)
        return store.mapping(decode=self.decode)


class TestBasicProtocolBytes(_StoreFixture, mapping_tests.BasicTestMappingProtocol):
    # Values that a view without decoding reads back as they were put.
    def _reference(self):
        return {"1": b"2", "key1": b"value1", "key2": b"\x00\xff\x01"}


class TestBasicProtocolText(_StoreFixture, mapping_tests.BasicTestMappingProtocol):
    decode = True

    def _reference(self):
        return {"1": "2", "key1": "value1", "key2": "v\u00e4lue \u2603"}


def _not_applicable(reason):
    @unittest.skip(f"does not apply to a store: {reason}")
    def case(self):
        pass  # pragma: no cover - skipped

    return case


class TestFullProtocolText(_StoreFixture, mapping_tests.TestMappingProtocol):
    """The full suite on the decoding view, whose keys and values are str as
    most of the suite's are. The cases left out build a view without a store,
    or store values that are neither bytes nor str (ints, None, lists)."""

    decode = True

    def _reference(self):
        return {"1": "2", "key1": "value1", "key2": "value2"}

    test_constructor = _not_applicable(
        "a view is made by Store.mapping(), not type2test(x=1, y=2)")
    test_fromkeys = _not_applicable(
        "fromkeys makes a new mapping with no store behind it")
    test_copy = _not_applicable(
        "copy() would need a second store; dict(view) is the copy")
    test_keys = _not_applicable("int values {'a': 1}")
    test_values = _not_applicable("int keys and values {1: 2}")
    test_items = _not_applicable("int keys and values {1: 2}")
    test_contains = _not_applicable("int values {'a': 1}")
    test_len = _not_applicable("int values {'a': 1}")
    test_getitem = _not_applicable("int values {'a': 1}")
    test_clear = _not_applicable("int keys and values {1: 1}")
    test_update = _not_applicable("int keys and values {1: 100}")
    test_get = _not_applicable("int values {'a': 1}")
    test_setdefault = _not_applicable("None and list values")
    test_popitem = _not_applicable("int values a[repr(i)] = i, and copy()")


# ---------------------------------------------------------------------------
# The view's own rules, beside what the suites check.


@pytest.fixture
def store(db_path):
    with vellamor.open(db_path) as s:
        yield s


def test_is_a_mutable_mapping_of_the_same_store(store):
    view = store.mapping()
    assert isinstance(view, collections.abc.MutableMapping)
    assert isinstance(view, vellamor.StoreMapping)
    assert view.store is store
    view["k"] = b"v"
    assert store.get("k") == b"v"
    store.put("other", "x")
    assert view["other"] == b"x"
    assert len(view) == 2


def test_missing_key_is_a_key_error_not_not_found(store):
    view = store.mapping()
    for call in (lambda: view["absent"], lambda: view.__delitem__("absent"),
                 lambda: view.pop("absent")):
        with pytest.raises(KeyError) as raised:
            call()
        assert not isinstance(raised.value, vellamor.NotFoundError)
        assert raised.value.args == ("absent",)
    # The store itself keeps its own error.
    with pytest.raises(vellamor.NotFoundError):
        store["absent"]


@pytest.mark.parametrize(
    "decode, expected",
    [(False, {"a": b"1", "b": b"\xc3\xa4", "c": b"\xe2\x98\x83"}),
     (True, {"a": "1", "b": "\u00e4", "c": "\u2603"})],
    ids=["bytes", "str"],
)
def test_values_as_bytes_or_str(store, decode, expected):
    store.put_many([("a", b"1"), ("b", "\u00e4"), ("c", b"\xe2\x98\x83")])
    view = store.mapping(decode=decode)
    assert dict(view) == expected
    assert dict(view.items()) == expected
    assert list(view.values()) == list(expected.values())
    assert view.get("b") == expected["b"]


def test_iteration_is_in_bytewise_key_order(store):
    store.put_many({"b": b"2", "a": b"1", "\u00e4": b"3", "B": b"4"})
    view = store.mapping()
    assert list(view) == ["B", "a", "b", "\u00e4"]
    assert list(view.keys()) == ["B", "a", "b", "\u00e4"]
    assert [k for k, _ in view.items()] == ["B", "a", "b", "\u00e4"]


def test_get_default_is_returned_as_given(store):
    view = store.mapping()
    sentinel = object()
    assert view.get("absent") is None
    assert view.get("absent", sentinel) is sentinel
    store.put("k", b"")
    assert view.get("k", sentinel) == b""


def test_popitem_takes_the_first_key_and_empties_the_store(store):
    store.put_many({"b": b"2", "a": b"1"})
    view = store.mapping()
    assert view.popitem() == ("a", b"1")
    assert view.popitem() == ("b", b"2")
    with pytest.raises(KeyError):
        view.popitem()
    assert store.count_keys() == 0


def test_clear_removes_every_key_and_object(store):
    store.put_many((f"k{i:04d}", b"v%d" % (i % 7)) for i in range(2500))
    view = store.mapping()
    view.clear()
    assert len(view) == 0
    assert list(store.keys()) == []
    store.sweep()
    assert store.count_unique_values() == 0


def test_update_setdefault_pop_against_a_dict():
    """The same calls on a view and on a dict end in the same contents and
    return the same results."""
    calls = [
        ("update", ({"a": "1", "b": "2"},), {}),
        ("update", ([("c", "3")],), {"d": "4"}),
        ("setdefault", ("a", "9"), {}),
        ("setdefault", ("e", "5"), {}),
        ("pop", ("b",), {}),
        ("pop", ("b", "none"), {}),
        ("__setitem__", ("a", "10"), {}),
        ("__delitem__", ("d",), {}),
        ("get", ("c",), {}),
        ("get", ("zz", "default"), {}),
        ("__contains__", ("e",), {}),
        ("__contains__", ("d",), {}),
        ("popitem", (), {}),
    ]
    with tempfile.TemporaryDirectory() as directory:
        with vellamor.open(directory + "/db") as s:
            view = s.mapping(decode=True)
            model = {}
            for name, args, kwargs in calls:
                # A dict pops its last item, the view its first key in order.
                if name == "popitem":
                    first = min(model)
                    expected = (first, model.pop(first))
                else:
                    expected = getattr(model, name)(*args, **kwargs)
                assert getattr(view, name)(*args, **kwargs) == expected, name
                assert dict(view) == model, name
            assert dict(view) == {"c": "3", "e": "5"}


def test_equality_with_dicts_and_other_views(store, tmp_path):
    store.put_many({"a": b"1", "b": b"2"})
    view = store.mapping()
    assert view == {"a": b"1", "b": b"2"}
    assert view != {"a": b"1"}
    assert view != {"a": "1", "b": "2"}
    assert store.mapping(decode=True) == {"a": "1", "b": "2"}
    with vellamor.open(tmp_path / "second") as other:
        other.put_many({"b": b"2", "a": b"1"})
        assert other.mapping() == view


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: v[1], TypeError),
        (lambda v: v.__setitem__("k", 1), TypeError),
        (lambda v: v.__setitem__(None, b"v"), TypeError),
        (lambda v: v.update(42), TypeError),
        (lambda v: v.update([("k", b"v", b"extra")]), ValueError),
    ],
    ids=["int key", "int value", "None key", "update(int)", "triple"],
)
def test_refused_arguments(store, call, error):
    view = store.mapping()
    with pytest.raises(error):
        call(view)
    assert len(view) == 0


def test_a_closed_store_refuses_the_view(store):
    view = store.mapping()
    store.close()
    for call in (lambda: view["k"], lambda: len(view), lambda: list(view),
                 lambda: view.get("k"), lambda: view.clear()):
        with pytest.raises(ValueError, match="Store is closed"):
            call()


def test_popitem_beside_a_second_popper_takes_each_key_once(store):
    """Two threads emptying one store by popitem take every key exactly once:
    a key the other took first is passed over, not reported as missing."""
    count = 400
    store.put_many((f"k{i:04d}", b"%d" % i) for i in range(count))
    taken = [[], []]
    errors = []

    def pop_all(out):
        view = store.mapping()
        try:
            while True:
                try:
                    out.append(view.popitem())
                except KeyError:
                    return
        except BaseException as e:  # noqa: B036 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=pop_all, args=(t,)) for t in taken]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    keys = sorted(k for out in taken for k, _ in out)
    assert keys == [f"k{i:04d}" for i in range(count)]
    assert all(v == b"%d" % int(k[1:]) for out in taken for k, v in out)


def test_repr_names_the_store_and_the_decoding(store):
    assert repr(store.mapping(decode=True)) == (
        f"StoreMapping({store!r}, decode=True)")
