"""Several Python threads on one store: the interpreter lock is released
around engine calls, results stay consistent, and closing while other threads
are inside engine calls is safe."""

import threading

import pytest

from _vellamor import Store, _testing

THREADS = 8


def lets_go_of_the_lock(call, prepared=None):
    """Runs `call(prepared)` on a worker thread armed with the binding's
    release probe, and tells whether it let go of the interpreter lock.

    The first release of the lock on the worker stops there (still released)
    until this thread, which needs the lock to run, has seen it: True. A call
    that never lets go of the lock returns first: False. Nothing is timed, so
    the answer does not depend on the machine's speed."""
    state = {"error": None}

    def worker():
        _testing.arm()
        try:
            call(prepared)
        except BaseException as e:  # reported below, on the test's thread
            state["error"] = e
        finally:
            _testing.returned()

    t = threading.Thread(target=worker)
    t.start()
    released = _testing.outcome(t.ident)
    t.join()
    if state["error"] is not None:
        raise state["error"]
    return released


@pytest.fixture
def filled(store):
    for i in range(100):
        store.put(f"key{i:03}", f"value{i % 10}")
    return store


# Which members let go of the interpreter lock: every engine call does (so
# that other threads run meanwhile), except reads that memory serves (a read
# from the memtables takes less time than handing the lock over and back),
# which keep it as long as they need no file: here every key and value is in
# the memtables. Members that need no engine call, and calls refused before
# they reach the engine, keep it.
LOCK_RULE = [
    ("put", lambda s: s.put("new", "v"), True),
    ("get", lambda s: s.get("key001"), False),
    ("get with default", lambda s: s.get("missing", None), False),
    ("delete", lambda s: s.delete("gone"), True),
    ("count_keys", lambda s: s.count_keys(), True),
    ("count_keys approximate", lambda s: s.count_keys(True), True),
    ("count_unique_values", lambda s: s.count_unique_values(), True),
    ("count_unique_values approximate", lambda s: s.count_unique_values(True), True),
    ("list_keys", lambda s: s.list_keys(), True),
    ("sweep", lambda s: s.sweep(), True),
    ("prune", lambda s: s.prune(1, 1), True),
    ("evict_lru", lambda s: s.evict_lru(0), True),
    ("get_health", lambda s: s.get_health(), True),
    ("flush", lambda s: s.flush(), True),
    ("get_object_id", lambda s: s.get_object_id("key001"), False),
    ("in", lambda s: "key001" in s, False),
    ("item assignment", lambda s: s.__setitem__("new", "v"), True),
    ("item read", lambda s: s["key001"], False),
    ("item deletion", lambda s: s.__delitem__("gone"), True),
    ("len", lambda s: len(s), True),
    ("put_many", lambda s: s.put_many([("a", "1"), ("b", "2")]), True),
    ("get_many", lambda s: s.get_many(["key001", "key002"]), False),
    (
        "get_many of many keys",
        lambda s: s.get_many(f"key{i:03}" for i in range(100)),
        True,
    ),
    ("delete_many", lambda s: s.delete_many(["gone", "missing"]), True),
    ("iteration", lambda s: next(iter(s)), False),
    ("iteration past its first page", lambda s: list(s.items()), True),
    ("check", lambda s: s.check(), True),
    ("check with repair", lambda s: s.check(repair=True), True),
    ("ingest", lambda s: s.ingest([("file", __file__)], jobs=2), True),
    (
        "verify_digests",
        lambda s: s.verify_digests([("key001", (6, bytes(32)))], jobs=2),
        True,
    ),
    ("total_bytes", lambda s: s.total_bytes, False),
    ("closed", lambda s: s.closed, False),
    ("path", lambda s: s.path, False),
    ("repr", lambda s: repr(s), False),
]


# Reads that memory may serve, each given a key.
MEMORY_FIRST_CALLS = [
    ("get", lambda s, k: s.get(k)),
    ("get with default", lambda s, k: s.get(k, None)),
    ("get_object_id", lambda s, k: s.get_object_id(k)),
    ("in", lambda s, k: k in s),
    ("item read", lambda s, k: s[k]),
    ("get_many of a few keys", lambda s, k: s.get_many([k, k + "-missing"])),
    ("iteration of a few keys", lambda s, k: list(s.items(prefix=k))),
]

# Keys long enough, and values large enough, that each has table blocks of its
# own: the first read of any key of a reopened store needs the files.
COLD_KEYS = [f"cold{i:03}-" + "k" * 3000 for i in range(48)]
COLD_VALUE_BYTES = 64 << 10


@pytest.fixture
def reopened(db_path):
    """A store whose keys and values are all in table files and none in the
    block cache: written, closed and opened again."""
    s = Store.open(db_path)
    for i, key in enumerate(COLD_KEYS):
        s.put(key, bytes([i % 251]) * COLD_VALUE_BYTES)
    s.close()
    s = Store.open(db_path)
    yield s
    s.close()


class TestInterpreterLock:
    @pytest.mark.parametrize(
        "call, releases",
        [(c, r) for _, c, r in LOCK_RULE],
        ids=[n for n, _, _ in LOCK_RULE],
    )
    def test_released_by_engine_calls_only(self, filled, call, releases):
        filled.put("gone", "v")
        assert lets_go_of_the_lock(lambda _: call(filled)) is releases

    @pytest.mark.parametrize(
        "call",
        [c for _, c in MEMORY_FIRST_CALLS],
        ids=[n for n, _ in MEMORY_FIRST_CALLS],
    )
    def test_released_by_reads_of_table_files(self, reopened, call):
        assert lets_go_of_the_lock(lambda _: call(reopened, COLD_KEYS[7]))

    def test_released_by_reads_that_record_an_access(self, make_store):
        # With no interval every read records its access in a transaction,
        # which may wait for a row lock: the lock is let go of before it.
        s = make_store(lru_update_interval_seconds=0)
        s.put("key", "v")
        assert lets_go_of_the_lock(lambda _: s.get("key"))
        assert s.get("key") == b"v"

    def test_held_again_once_the_cache_is_warm(self, reopened):
        # While reads mostly need files, they let go of the lock from the
        # start (save one in a few that tries memory first); once memory
        # serves them again, they keep it.
        for key in COLD_KEYS:
            reopened.get(key)
        warm = COLD_KEYS[0]
        assert any(lets_go_of_the_lock(lambda _: reopened.get(warm)) for _ in range(2))
        for _ in range(400):
            reopened.get(warm)
        assert not lets_go_of_the_lock(lambda _: reopened.get(warm))

    @pytest.mark.parametrize("how", ["close", "__exit__"])
    def test_released_around_close(self, tmp_path, how):
        s = Store.open(str(tmp_path / "s"))

        def close(s):
            if how == "close":
                s.close()
            else:
                s.__exit__(None, None, None)

        assert lets_go_of_the_lock(close, s)
        assert s.closed

    def test_released_around_open(self, tmp_path):
        opened = []
        assert lets_go_of_the_lock(
            lambda path: opened.append(Store.open(path)), str(tmp_path / "s")
        )
        opened[0].close()

    def test_held_by_guard_failures(self, filled):
        filled.close()

        def refused_call(_):
            with pytest.raises(ValueError, match="^Store is closed$"):
                filled.get("key001")

        assert not lets_go_of_the_lock(refused_call)


class TestConsistency:
    def test_parallel_puts_gets_and_deletes(self, store):
        per_thread = 200
        errors = []

        def work(t):
            try:
                for j in range(per_thread):
                    key = f"t{t}-{j}"
                    value = f"value{j % 10}"  # shared across threads
                    store.put(key, value)
                    assert store.get(key, decode=True) == value
                    store.put("contended", f"writer{t}")
                    if j % 4 == 0:
                        store.delete(key)
                        assert key not in store
            except BaseException as e:
                errors.append(e)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []

        kept = THREADS * per_thread * 3 // 4
        assert store.count_keys() == kept + 1
        assert len(store.list_keys(prefix="t")) == kept
        last = store.get("contended", decode=True)
        assert last in {f"writer{t}" for t in range(THREADS)}
        # Ten shared values plus the one "contended" holds: every other
        # writer's value lost its last reference and was reclaimed.
        assert store.count_unique_values() == 11
        health = store.get_health()
        assert health["orphaned_objects"] == 0
        assert health["total_objects"] == 11
        assert health["total_bytes"] == 10 * len("value0") + len(last)


class TestCloseWhileInUse:
    def test_close_waits_for_a_call_in_flight(self, store):
        for i in range(20000):
            store.put(f"key{i:05}", b"v")
        result = {}

        def scan_armed():
            _testing.arm()
            try:
                result["count"] = store.count_keys()
            except BaseException as e:
                result["error"] = e

        def close():
            _testing.arm()
            store.close()

        # The scan stops inside the engine (holding the store's shared lock);
        # then the close starts, and stops once it has refused new calls,
        # before it waits for the calls in flight; then the scan goes on.
        scanner = threading.Thread(target=scan_armed)
        scanner.start()
        assert _testing.outcome(scanner.ident, answer=False)
        closer = threading.Thread(target=close)
        closer.start()
        assert _testing.outcome(closer.ident)
        _testing.answer(scanner.ident)
        scanner.join()
        closer.join()
        assert result == {"count": 20000}
        assert store.closed is True
        with pytest.raises(ValueError, match="^Store is closed$"):
            store.count_keys()

    @pytest.mark.parametrize("close_with", ["close", "with"])
    @pytest.mark.parametrize("round_", range(3))
    def test_close_racing_many_calls(self, db_path, close_with, round_):
        s = Store.open(db_path)
        for i in range(200):
            s.put(f"seed{i}", f"v{i % 7}")
        started = threading.Barrier(THREADS + 1)
        outcomes = [None] * THREADS
        # Set once every thread has been through its loop at least once, so
        # that the close comes while all of them are busy on any machine.
        each_did_one = threading.Barrier(THREADS + 1)

        def hammer(t):
            done = 0
            started.wait()
            try:
                while True:
                    if done == 1:
                        each_did_one.wait()
                    key = f"t{t}-{done % 50}"
                    s.put(key, f"v{done % 7}")
                    s.get(key)
                    s.get("seed1", None, True)
                    _ = key in s
                    if done % 10 == 0:
                        s.list_keys(limit=50)
                        s.count_keys()
                    done += 1
            except ValueError as e:
                outcomes[t] = (str(e), done)
            except BaseException as e:
                outcomes[t] = (repr(e), done)

        threads = [threading.Thread(target=hammer, args=(t,)) for t in range(THREADS)]
        for t in threads:
            t.start()
        started.wait()
        each_did_one.wait()
        if close_with == "close":
            s.close()
        else:
            with s:
                pass
        for t in threads:
            t.join()
        assert [o[0] for o in outcomes] == ["Store is closed"] * THREADS
        assert sum(o[1] for o in outcomes) > 0
        assert s.closed is True

        # What the threads wrote before the close is all there.
        again = Store.open(db_path)
        try:
            assert again.count_keys() >= 200
            assert again.get("seed1") == b"v1"
        finally:
            again.close()

    def test_concurrent_closes(self, store):
        store.put("k", "v")
        threads = [threading.Thread(target=store.close) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert store.closed is True
