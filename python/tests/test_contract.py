"""The behaviours every backend shares, run against each: an embedded store
in a directory and a store in PostgreSQL (the session's throw-away cluster,
see conftest.py). Nothing here looks at a backend's own files or tables:
each case is what a user of the API sees, with the same results, errors and
messages on both.

Cost: about 30 s for both backends (26 s measured on 14 shared cores), most
of it the PostgreSQL rows (each makes a store's tables) and the two waits
for a second to pass (time to live, prune), which poll with a bound.
"""

import json
import time

import pytest

import vellamor
from command_line import run_cli

# How long a wait for the store's clock to pass a second may take before the
# test fails; the poll ends as soon as the change is seen.
CLOCK_WAIT_S = 30.0


def options(**fields):
    result = vellamor.Options()
    for name, value in fields.items():
        setattr(result, name, value)
    return result


@pytest.fixture
def open_new(new_location):
    """open_new(**option_fields): a new open store of the parameter's
    backend; every store it opened is closed after the test."""
    opened = []

    def make(**fields):
        store = vellamor.open(new_location(), options(**fields) if fields
                              else None)
        opened.append(store)
        return store

    yield make
    for store in opened:
        store.close()


def poll(condition, what):
    """Waits until condition() holds, polling; fails after CLOCK_WAIT_S."""
    deadline = time.monotonic() + CLOCK_WAIT_S
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {CLOCK_WAIT_S} s")
        time.sleep(0.05)


class TestKeysAndValues:
    # (key, value given, value read back as bytes): every kind of key and
    # value the API takes, the long ones past what an index entry of a
    # database holds.
    CASES = [
        ("text", "hello", b"hello"),
        ("bytes key", b"\x00\xff\x01", b"\x00\xff\x01"),
        (b"\xff\xfe not utf-8", b"v", b"v"),
        ("", b"empty key", b"empty key"),
        ("empty value", b"", b""),
        ("long key " + "k" * 5000, b"under a long key", b"under a long key"),
        ("large value", b"\xab" * (1 << 20), b"\xab" * (1 << 20)),
        ("unicode", "na\u00efve \u2603", "na\u00efve \u2603".encode()),
    ]

    @pytest.mark.parametrize("key,value,stored", CASES,
                             ids=[str(i) for i in range(len(CASES))])
    def test_put_then_get_returns_the_bytes(self, backend, key, value, stored):
        backend.put(key, value)
        assert backend.get(key) == stored
        assert backend[key] == stored
        assert key in backend
        assert backend.get_many([key]) == [stored]

    def test_overwrite_replaces_the_value_and_frees_the_old(self, backend):
        backend.put("k", b"first")
        backend.put("k", b"second value")
        assert backend.get("k") == b"second value"
        assert backend.count_unique_values() == 1
        assert backend.total_bytes == len(b"second value")

    def test_get_decodes_on_request(self, backend):
        backend.put("k", "caf\u00e9")
        assert backend.get("k", decode=True) == "caf\u00e9"

    MISSING = [
        ("get", lambda s: s.get("absent")),
        ("getitem", lambda s: s["absent"]),
        ("delete", lambda s: s.delete("absent")),
        ("delitem", lambda s: s.__delitem__("absent")),
        ("get_object_id", lambda s: s.get_object_id("absent")),
    ]

    @pytest.mark.parametrize("call", [c for _, c in MISSING],
                             ids=[n for n, _ in MISSING])
    def test_a_missing_key_raises_not_found_naming_it(self, backend, call):
        backend.put("present", b"v")
        with pytest.raises(vellamor.NotFoundError, match="^Key not found: absent$"):
            call(backend)

    def test_missing_key_with_a_default(self, backend):
        sentinel = object()
        assert backend.get("absent", sentinel) is sentinel
        assert backend.get("absent", None) is None
        assert "absent" not in backend

    def test_delete_removes_key_and_its_only_object(self, backend):
        backend["a"] = b"shared"
        backend["b"] = b"shared"
        del backend["a"]
        assert "a" not in backend
        assert backend.count_unique_values() == 1
        backend.delete("b")
        assert backend.count_keys() == 0
        assert backend.count_unique_values() == 0
        assert backend.total_bytes == 0
        assert not backend

    def test_len_and_bool(self, backend):
        assert len(backend) == 0 and not backend
        backend.put("a", b"1")
        backend.put("b", b"1")
        assert len(backend) == 2 and backend

    def test_equal_values_share_one_object_id(self, backend):
        backend.put("a", b"same")
        backend.put("b", b"same")
        backend.put("c", b"other")
        assert backend.get_object_id("a") == backend.get_object_id("b")
        assert backend.get_object_id("a") != backend.get_object_id("c")

    def test_wrong_types_raise_type_error_and_write_nothing(self, backend):
        with pytest.raises(TypeError, match="value must be bytes or str"):
            backend.put("k", 5)
        with pytest.raises(TypeError):
            backend.put(5, b"v")
        assert backend.count_keys() == 0


class TestBatches:
    def test_put_many_stores_every_pair_once_per_content(self, backend):
        backend.put_many({"a": b"x", "b": b"x", "c": b"y"})
        backend.put_many([(b"d", "y"), ("e", b"z")])
        assert backend.get_many(["a", "b", "c", "d", "e"]) == [
            b"x", b"x", b"y", b"y", b"z"]
        assert backend.count_keys() == 5
        assert backend.count_unique_values() == 3

    def test_put_many_of_a_bad_pair_writes_nothing(self, backend):
        backend.put("a", b"old")
        with pytest.raises(TypeError, match="value must be bytes or str"):
            backend.put_many([("a", b"new"), ("b", b"v"), ("c", 3)])
        assert backend.get("a") == b"old"
        assert "b" not in backend
        assert backend.count_keys() == 1

    def test_get_many_keeps_order_and_gives_the_default(self, backend):
        backend.put_many({"a": b"1", "b": b"2"})
        assert backend.get_many(["b", "missing", "a", "b"], default=b"-") == [
            b"2", b"-", b"1", b"2"]
        assert backend.get_many([]) == []

    def test_delete_many_counts_the_keys_that_existed(self, backend):
        backend.put_many({"a": b"1", "b": b"2", "c": b"1"})
        assert backend.delete_many(["a", "b", "missing"]) == 2
        assert backend.list_keys() == ["c"]
        assert backend.count_unique_values() == 1

    def test_a_batch_ends_where_the_same_calls_end(self, backend):
        backend.put_many({"keep": b"k", "gone": b"g"})
        with backend.batch() as batch:
            batch.put("new", b"k")
            batch.delete("gone")
            batch.put("keep", b"changed")
        assert dict(backend.items()) == {"keep": b"changed", "new": b"k"}
        assert backend.count_unique_values() == 2


class TestIterationAndPaging:
    KEYS = [b"", b"a", b"a/1", b"a/2", b"a\xff", b"b", b"\xff"]

    def test_keys_come_in_bytewise_order(self, backend):
        backend.put_many([(k, b"v" + k) for k in reversed(self.KEYS)])
        keys = list(backend)
        assert [k.encode("utf-8", "surrogateescape") for k in keys] == self.KEYS
        assert list(backend.keys("a/")) == ["a/1", "a/2"]
        assert list(backend.values("a/")) == [b"va/1", b"va/2"]
        assert list(backend.items("b")) == [("b", b"vb")]

    def test_list_keys_with_limit_and_prefix(self, backend):
        backend.put_many([(k, b"v") for k in self.KEYS])
        assert backend.list_keys(limit=2) == ["", "a"]
        assert backend.list_keys(prefix="a/") == ["a/1", "a/2"]
        assert backend.list_keys(limit=1, prefix="a/") == ["a/1"]
        assert backend.list_keys(prefix="zz") == []

    def test_iteration_crosses_pages(self, backend):
        # More keys than one page of the iteration reads from the engine.
        keys = [f"k{i:05d}" for i in range(2500)]
        for start in range(0, len(keys), 500):
            backend.put_many([(k, k.encode()) for k in keys[start:start + 500]])
        assert list(backend.keys()) == keys
        assert sum(1 for _ in backend.items()) == 2500
        assert list(backend.values("k0249"))[:2] == [b"k02490", b"k02491"]

    def test_changes_during_an_iteration_never_fail_it(self, backend):
        backend.put_many([(f"k{i:04d}", b"v") for i in range(1200)])
        seen = []
        for key in backend.keys():
            seen.append(key)
            if key == "k0000":
                backend.delete("k1100")
        assert "k1100" not in seen
        assert len(seen) == 1199


class TestCountsAndBytes:
    # (puts in order, then deletes) -> (keys, unique values, total bytes).
    CASES = [
        ([], [], (0, 0, 0)),
        ([("a", b"x" * 100)], [], (1, 1, 100)),
        ([("a", b"x" * 100), ("b", b"x" * 100)], [], (2, 1, 100)),
        ([("a", b"x" * 100), ("b", b"y" * 50)], [], (2, 2, 150)),
        ([("a", b"x" * 100), ("a", b"y" * 50)], [], (1, 1, 50)),
        ([("a", b"x" * 100), ("b", b"x" * 100)], ["a"], (1, 1, 100)),
        ([("a", b"x" * 100), ("b", b"y" * 50)], ["a", "b"], (0, 0, 0)),
    ]

    @pytest.mark.parametrize("puts,deletes,expected", CASES,
                             ids=[str(i) for i in range(len(CASES))])
    def test_counts_are_exact(self, backend, puts, deletes, expected):
        for key, value in puts:
            backend.put(key, value)
        for key in deletes:
            backend.delete(key)
        keys, unique, total = expected
        assert backend.count_keys() == keys
        assert backend.count_keys(approximate=True) == keys
        assert backend.count_unique_values() == unique
        assert backend.count_unique_values(approximate=True) == unique
        assert backend.total_bytes == total

    def test_health_figures(self, backend):
        backend.put_many({"a": b"x" * 100, "b": b"x" * 100, "c": b"y" * 50})
        health = dict(backend.get_health())
        assert {k: health[k] for k in ("total_keys", "total_objects",
                                        "total_bytes", "expired_objects",
                                        "orphaned_objects", "dedup_ratio")} == {
            "total_keys": 3, "total_objects": 2, "total_bytes": 150,
            "expired_objects": 0, "orphaned_objects": 0, "dedup_ratio": 1.5}
        assert list(health) == [
            "total_keys", "total_objects", "total_bytes", "expired_objects",
            "orphaned_objects", "oldest_object_age_s", "newest_access_age_s",
            "dedup_ratio"]


class TestTimeAndMaintenance:
    def test_a_value_expires_after_its_time_to_live(self, open_new):
        store = open_new(default_ttl_seconds=1)
        store.put("k", b"short-lived")
        poll(lambda: store.get("k", None) is None, "expiry after 1 s")
        assert "k" not in store
        assert store.sweep() == 1
        assert store.total_bytes == 0

    def test_sweep_removes_what_collection_left(self, open_new):
        store = open_new(enable_gc=False)
        store.put_many({"a": b"1", "b": b"2", "c": b"2"})
        store.delete("a")
        store.delete("b")
        assert dict(store.get_health())["orphaned_objects"] == 1
        assert store.sweep() == 1
        assert store.sweep() == 0
        assert store.count_unique_values() == 1
        assert store.get("c") == b"2"

    def test_prune_by_age_removes_objects_and_their_keys(self, open_new):
        store = open_new()
        store.put_many({"a": b"old", "b": b"old"})
        removed = []
        poll(lambda: removed.append(store.prune(max_age_seconds=1)) or
             sum(removed) > 0, "an object older than 1 s")
        assert sum(removed) == 1
        assert store.count_keys() == 0
        assert store.total_bytes == 0

    def test_evict_lru_frees_down_to_the_target(self, open_new):
        store = open_new()
        for key in ("a", "b", "c"):
            store.put(key, key.encode() * 100)
        assert store.evict_lru(150) == 2
        assert store.total_bytes == 100
        assert store.count_keys() == 1
        assert store.evict_lru(0) == 1
        assert store.count_keys() == 0


class TestCheck:
    def test_a_sound_store_checks_clean(self, backend):
        backend.put_many({"a": b"x" * 100, "b": b"x" * 100, "c": b"y" * 50})
        report = dict(backend.check())
        assert report["ok"] is True
        assert report["problems"] == []
        assert (report["keys_checked"], report["objects_checked"],
                report["bytes_checked"]) == (3, 2, 150)

    def test_check_calls_progress(self, backend):
        backend.put("a", b"1")
        phases = []
        report = backend.check(progress=lambda phase, done, total:
                               phases.append(phase))
        assert report["ok"] is True
        assert phases


class TestOpenAndClose:
    def test_a_reopened_store_holds_what_was_written(self, new_location):
        location = new_location()
        with vellamor.open(location) as store:
            store.put_many({"a": b"1", "b": b"1"})
        with vellamor.open(location) as store:
            assert store.get_many(["a", "b"]) == [b"1", b"1"]
            assert store.count_unique_values() == 1

    def test_read_only_open_reads_and_refuses_writes(self, new_location):
        location = new_location()
        with vellamor.open(location) as store:
            store.put("a", b"1")
        with vellamor.open(location, read_only=True) as reader:
            assert reader.read_only is True
            assert reader.get("a") == b"1"
            assert reader.count_keys() == 1
            for write in (lambda: reader.put("b", b"2"),
                          lambda: reader.delete("a"),
                          lambda: reader.sweep()):
                with pytest.raises(vellamor.NotSupportedError):
                    write()
            assert reader.get("a") == b"1"

    def test_a_read_only_open_sees_the_owners_writes(self, new_location):
        location = new_location()
        with vellamor.open(location) as owner:
            owner.put("a", b"1")
            with vellamor.open(location, read_only=True) as reader:
                owner.put("b", b"2")
                reader.refresh()
                assert reader.get("b") == b"2"

    CLOSED_CALLS = [
        ("put", lambda s: s.put("k", b"v")),
        ("get", lambda s: s.get("k")),
        ("delete", lambda s: s.delete("k")),
        ("count_keys", lambda s: s.count_keys()),
        ("iterate", lambda s: list(s)),
        ("check", lambda s: s.check()),
        ("total_bytes", lambda s: s.total_bytes),
    ]

    @pytest.mark.parametrize("call", [c for _, c in CLOSED_CALLS],
                             ids=[n for n, _ in CLOSED_CALLS])
    def test_a_closed_store_refuses_calls(self, backend, call):
        backend.close()
        assert backend.closed
        with pytest.raises(ValueError, match="^Store is closed$"):
            call(backend)
        backend.close()  # closing again does nothing

    def test_flush_succeeds(self, backend):
        backend.put("a", b"1")
        backend.flush()
        assert backend.get("a") == b"1"


def copy(source, dest, *flags):
    result = run_cli("copy", source, dest, "--json", *flags, timeout=300)
    return result.returncode, json.loads(result.stdout or b"null"), \
        result.stderr.decode(errors="replace")


COPY_KEYS = {b"a": b"one", b"b": b"one", b"c/\xff": b"\x00two", b"": b""}


class TestCopyBetweenBackends:
    """vellamor copy from each backend into the other, and back."""

    @pytest.fixture
    def other_location(self, new_location, tmp_path, pg_cluster):
        """new location of the other backend than the parameter's."""
        locations = iter(range(1000))

        def make(of):
            if of.startswith("postgres"):
                return str(tmp_path / f"copy{next(locations)}")
            return pg_cluster.new_uri("copy")
        return make

    def test_copy_there_and_back_keeps_everything(self, new_location,
                                                  other_location):
        source = new_location()
        with vellamor.open(source) as store:
            store.put_many(COPY_KEYS)
        there = other_location(source)
        back = new_location()
        for src, dst in ((source, there), (there, back)):
            status, summary, err = copy(src, dst)
            assert status == 0, err
            assert summary["ok"] is True
            assert summary["check"]["ok"] is True
            assert summary["check"]["problems"] == []
            assert summary["keys_copied"] == 4
            assert summary["source_counts"] == summary["dest_counts"] == {
                "keys": 4, "unique_values": 3}
            assert summary["counts_match"] is True
            assert summary["created"] is True
            assert "password" not in json.dumps(summary)
        with vellamor.open(back, read_only=True) as store:
            assert {k.encode("utf-8", "surrogateescape"): v
                    for k, v in store.items()} == COPY_KEYS
            assert store.get_object_id("a") == store.get_object_id("b")

    def test_copy_refuses_a_destination_that_holds_keys(self, new_location,
                                                        other_location):
        source = new_location()
        with vellamor.open(source) as store:
            store.put("a", b"new")
        dest = other_location(source)
        with vellamor.open(dest) as store:
            store.put("z", b"theirs")
        status, summary, err = copy(source, dest)
        assert status == 1
        assert summary is None
        assert "is not empty (it holds 1 keys): give --merge" in err
        assert "Traceback" not in err
        status, summary, err = copy(source, dest, "--merge")
        assert status == 0, err
        assert summary["counts_match"] is None
        with vellamor.open(dest, read_only=True) as store:
            assert dict(store.items()) == {"a": b"new", "z": b"theirs"}
