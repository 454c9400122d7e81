"""Store members that count, list, maintain and inspect a store."""

import signal
import subprocess
import sys
import time

import pytest

import _vellamor
import vellamor
from _vellamor import NotFoundError, Store

HEALTH_KEYS = [
    "total_keys",
    "total_objects",
    "total_bytes",
    "expired_objects",
    "orphaned_objects",
    "oldest_object_age_s",
    "newest_access_age_s",
    "dedup_ratio",
]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture
def filled(store):
    """Four keys over three distinct values (a and b share one)."""
    store.put("a", "shared")
    store.put("b", "shared")
    store.put("ab", "twelve bytes")
    store.put("c", "x")
    return store


class TestCounts:
    def test_exact_counts_follow_dedup(self, filled):
        assert filled.count_keys() == 4
        assert filled.count_unique_values() == 3
        filled.delete("a")
        assert filled.count_keys() == 3
        assert filled.count_unique_values() == 3
        filled.delete("b")
        assert filled.count_unique_values() == 2

    def test_empty_store(self, store):
        assert store.count_keys() == 0
        assert store.count_unique_values() == 0
        assert store.list_keys() == []

    def test_len_is_the_approximate_key_count(self, filled):
        assert len(filled) == filled.count_keys(approximate=True)
        assert type(len(filled)) is int
        assert type(filled.count_unique_values(approximate=True)) is int

    @pytest.mark.parametrize(
        "approximate, accepted",
        [(True, True), (False, True), (None, True), (0, True), (1, True),
         ("yes", False), ([], False)],
    )
    def test_approximate_conversion(self, filled, approximate, accepted):
        for call in (filled.count_keys, filled.count_unique_values):
            if accepted:
                assert type(call(approximate)) is int
            else:
                with pytest.raises(TypeError):
                    call(approximate)

    def test_none_means_exact(self, filled):
        assert filled.count_keys(None) == filled.count_keys(False) == 4
        assert filled.count_unique_values(approximate=None) == 3


class TestListKeys:
    def test_all_keys_in_bytewise_order(self, filled):
        assert filled.list_keys() == ["a", "ab", "b", "c"]
        assert filled.list_keys(0) == ["a", "ab", "b", "c"]
        assert all(type(k) is str for k in filled.list_keys())

    @pytest.mark.parametrize(
        "kwargs, keys",
        [
            ({"limit": 2}, ["a", "ab"]),
            ({"limit": 10}, ["a", "ab", "b", "c"]),
            ({"prefix": "a"}, ["a", "ab"]),
            ({"prefix": b"ab"}, ["ab"]),
            ({"prefix": bytearray(b"a"), "limit": 1}, ["a"]),
            ({"prefix": "z"}, []),
            ({"limit": Index(3)}, ["a", "ab", "b"]),
            ({"limit": 2**64 - 1}, ["a", "ab", "b", "c"]),
        ],
        ids=["limit", "limit above count", "str prefix", "bytes prefix",
             "bytearray prefix with limit", "no match", "__index__ limit",
             "largest limit"],
    )
    def test_limit_and_prefix(self, filled, kwargs, keys):
        assert filled.list_keys(**kwargs) == keys

    def test_positional_arguments(self, filled):
        assert filled.list_keys(1, "b") == ["b"]

    @pytest.mark.parametrize("limit", [-1, 2.0, 2**64, "1", None])
    def test_limit_that_does_not_convert(self, filled, limit):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            filled.list_keys(limit)

    def test_key_that_is_not_utf8_is_listed_with_surrogateescape(self, filled):
        # Such a key used to make the whole listing raise UnicodeDecodeError.
        filled.put(b"\xff\xfe", "v")
        filled.put(b"a\x80", "w")
        assert filled.list_keys() == ["a", "ab", "a\udc80", "b", "c", "\udcff\udcfe"]
        assert filled.list_keys(prefix="a\udc80") == ["a\udc80"]
        assert filled.list_keys(prefix=b"\xff") == ["\udcff\udcfe"]

    def test_non_ascii_keys_come_back_as_str(self, store):
        store.put("\u00e9t\u00e9", "v")
        store.put(b"\xc3\xa9", "v")
        assert store.list_keys() == ["\u00e9", "\u00e9t\u00e9"]


class TestObjectIdAndTotalBytes:
    def test_deduplicated_keys_share_an_object_id(self, filled):
        a, b, c = (filled.get_object_id(k) for k in ("a", "b", "c"))
        assert type(a) is bytes and len(a) == 16
        assert a == b
        assert a != c
        assert filled.get_object_id(b"a") == a
        assert filled.get_object_id(key="a") == a

    def test_missing_key(self, store):
        with pytest.raises(NotFoundError) as info:
            store.get_object_id("missing")
        assert str(info.value) == "Key not found: missing"

    def test_total_bytes_counts_each_distinct_value_once(self, filled):
        assert filled.total_bytes == len("shared") + len("twelve bytes") + len("x")
        assert type(filled.total_bytes) is int

    def test_total_bytes_after_a_reopen_counts_what_is_on_disk(self, db_path):
        # It used to start at 0 after a reopen, and evict_lru(0) then did
        # nothing.
        s = Store.open(db_path)
        for i in range(100):
            s.put(f"k{i}", "x" * 100 + str(i))
        s.close()
        s = Store.open(db_path)
        try:
            assert s.total_bytes == s.get_health()["total_bytes"] == 10190
            assert s.evict_lru(0) == 100
            assert s.total_bytes == 0
        finally:
            s.close()

    def test_total_bytes_is_a_property(self, store):
        assert store.total_bytes == 0
        with pytest.raises(TypeError):
            store.total_bytes()


class TestMaintenance:
    def test_keys_of_evicted_objects_go_with_them(self, store):
        # They used to stay for ever: counted and listed, yet `in` said False.
        for i in range(10):
            store.put(f"k{i}", "same")
        assert store.evict_lru(0) == 1
        assert (store.count_keys(), store.list_keys(), "k1" in store) == (0, [], False)
        assert store.sweep() == 0
        assert store.get_health()["total_keys"] == 0
        assert not store

    def test_sweep_removes_orphans(self, make_store):
        s = make_store(enable_gc=False)
        s.put("k", "first")
        s.put("k", "second")  # "first" is left without a reference
        assert s.get_health()["orphaned_objects"] == 1
        assert s.sweep() == 1
        assert s.get_health()["orphaned_objects"] == 0
        assert s.sweep() == 0
        assert s.get("k") == b"second"

    def test_prune_without_limits_deletes_nothing(self, filled):
        assert filled.prune() == 0
        assert filled.prune(0, 0) == 0
        assert filled.count_unique_values() == 3

    def test_evict_lru_down_to_a_target(self, filled):
        assert filled.evict_lru(2**64 - 1) == 0
        assert filled.evict_lru(target_bytes=0) == 3
        assert filled.total_bytes == 0
        assert filled.count_unique_values() == 0

    def test_evict_lru_needs_a_target(self, filled):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            filled.evict_lru()

    @pytest.mark.parametrize(
        "call",
        [
            lambda s, v: s.prune(v),
            lambda s, v: s.prune(0, v),
            lambda s, v: s.prune(max_idle_seconds=v),
            lambda s, v: s.evict_lru(v),
        ],
        ids=["prune age", "prune idle", "prune idle keyword", "evict_lru"],
    )
    @pytest.mark.parametrize("value", [-1, 1.0, 2**64, "1", None])
    def test_integer_arguments_that_do_not_convert(self, filled, call, value):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(filled, value)
        assert filled.count_unique_values() == 3


class TestHealth:
    def test_keys_in_order_and_types(self, filled):
        health = filled.get_health()
        assert type(health) is dict
        assert list(health) == HEALTH_KEYS
        assert all(type(health[k]) is int for k in HEALTH_KEYS[:-1])
        assert type(health["dedup_ratio"]) is float

    def test_figures(self, filled):
        health = filled.get_health()
        assert health["total_keys"] == 4
        assert health["total_objects"] == 3
        assert health["total_bytes"] == filled.total_bytes
        assert health["expired_objects"] == 0
        assert health["orphaned_objects"] == 0
        assert health["dedup_ratio"] == pytest.approx(4 / 3)

    def test_empty_store(self, store):
        health = store.get_health()
        assert health["total_keys"] == 0
        assert health["dedup_ratio"] == 0.0


# Time-dependent behaviour: one store per module, aged once.
TTL_SECONDS = 1
AGE_SECONDS = 2.2


@pytest.fixture(scope="module")
def aged(tmp_path_factory):
    """A store with a one-second time to live whose objects are all older than
    that, and a second store without a time to live holding the same data."""
    stores = {}
    for name, ttl in (("ttl", TTL_SECONDS), ("plain", 0)):
        options = _vellamor.Options()
        options.default_ttl_seconds = ttl
        options.lru_update_interval_seconds = 0
        s = Store.open(str(tmp_path_factory.mktemp(name)), options)
        s.put("old", "old value")
        s.put("also-old", "old value")
        stores[name] = s
    time.sleep(AGE_SECONDS)
    yield stores
    for s in stores.values():
        s.close()


class TestAgedObjects:
    def test_expired_key_reads_as_missing(self, aged):
        s = aged["ttl"]
        with pytest.raises(NotFoundError) as info:
            s.get("old")
        assert str(info.value) == "Key not found: old"
        with pytest.raises(NotFoundError):
            s["old"]
        sentinel = object()
        assert s.get("old", sentinel) is sentinel
        assert s.get("old", sentinel, True) is sentinel
        assert "old" not in s
        # The key itself is still there, with its object id.
        assert len(s.get_object_id("old")) == 16
        assert s.get_health()["expired_objects"] == 1

    def test_prune_by_age(self, aged):
        s = aged["plain"]
        assert s.get_health()["oldest_object_age_s"] >= 2
        assert s.prune(max_age_seconds=10**6) == 0
        assert s.prune(max_age_seconds=1) == 1
        assert s.count_unique_values() == 0

    def test_sweep_removes_expired_objects(self, aged):
        s = aged["ttl"]
        assert s.sweep() == 1
        assert s.get_health()["total_objects"] == 0


REPRODUCER = """
import os, signal, sys
import vellamor
s = vellamor.open(sys.argv[1])
for i in range(2000):
    s.put(f"key{i}", f"value{i}")
for i in range(1000):
    s.delete(f"key{i}")
for i in range(1000, 1500):
    s.put(f"key{i}", f"new{i}")
if sys.argv[2] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
s.close()
"""


@pytest.mark.parametrize("end", ["close", "kill"])
def test_len_and_fast_counts_are_exact_after_a_reopen_and_a_crash(tmp_path, end):
    # 2,000 puts, 1,000 deletes and 500 overwrites with new values, by a
    # writer process that closes the store or is killed before it can.
    path = tmp_path / "db"
    result = subprocess.run([sys.executable, "-c", REPRODUCER, str(path), end],
                            timeout=120)
    assert result.returncode == (-signal.SIGKILL if end == "kill" else 0)
    with vellamor.open(path) as s:
        assert len(s) == s.count_keys(approximate=True) == s.count_keys() == 1000
        assert s.count_unique_values(approximate=True) == 1000
        assert s.count_unique_values() == 1000
        s.delete("key1000")
        assert len(s) == 999
        assert s.count_unique_values(approximate=True) == 999
