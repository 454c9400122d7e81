"""Several Python threads on one store: the interpreter lock is released
around engine calls, results stay consistent, and closing while other threads
are inside engine calls is safe."""

import contextlib
import sys
import threading
import time

import pytest

from _vellamor import Store

THREADS = 8


@contextlib.contextmanager
def long_switch_interval():
    """While active, a thread hands the interpreter lock to another only when
    it blocks or releases the lock explicitly, not after a few milliseconds."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def ran_while_inside(call, setup=lambda: None, attempts=10):
    """Runs `call` on a worker thread, up to `attempts` times, and reports
    whether this thread ran Python code before `call` returned.

    The worker holds the interpreter lock from its start until `call`
    releases it, so this thread gets past Thread.start() only at that point;
    and since this thread then never blocks, the worker cannot return from
    `call` until join(). A call that never releases the lock therefore always
    gives False. One that releases it gives True unless it is so short that
    the worker takes the lock back before this thread wakes up, which is why
    the attempt is repeated. `setup` runs on this thread before each attempt;
    its result is passed to `call`."""
    for _ in range(attempts):
        state = {"returned": False, "error": None}
        prepared = setup()

        def worker(prepared=prepared, state=state):
            try:
                call(prepared)
            except BaseException as e:  # reported below, on the test's thread
                state["error"] = e
            state["returned"] = True

        with long_switch_interval():
            t = threading.Thread(target=worker)
            t.start()
            sum(range(10000))  # pure Python work while the worker is inside
            returned_meanwhile = state["returned"]
            t.join()
        if state["error"] is not None:
            raise state["error"]
        if not returned_meanwhile:
            return True
    return False


@pytest.fixture
def filled(store):
    for i in range(100):
        store.put(f"key{i:03}", f"value{i % 10}")
    return store


RELEASING_CALLS = [
    ("put", lambda s: s.put("new", "v")),
    ("get", lambda s: s.get("key001")),
    ("get with default", lambda s: s.get("missing", None)),
    ("delete", lambda s: s.delete("gone")),
    ("count_keys", lambda s: s.count_keys()),
    ("count_keys approximate", lambda s: s.count_keys(True)),
    ("count_unique_values", lambda s: s.count_unique_values()),
    ("count_unique_values approximate", lambda s: s.count_unique_values(True)),
    ("list_keys", lambda s: s.list_keys()),
    ("sweep", lambda s: s.sweep()),
    ("prune", lambda s: s.prune(1, 1)),
    ("evict_lru", lambda s: s.evict_lru(0)),
    ("get_health", lambda s: s.get_health()),
    ("flush", lambda s: s.flush()),
    ("get_object_id", lambda s: s.get_object_id("key001")),
    ("in", lambda s: "key001" in s),
    ("item assignment", lambda s: s.__setitem__("new", "v")),
    ("item read", lambda s: s["key001"]),
    ("item deletion", lambda s: s.__delitem__("gone")),
    ("len", lambda s: len(s)),
    ("check", lambda s: s.check()),
    ("check with repair", lambda s: s.check(repair=True)),
]


class TestInterpreterLock:
    @pytest.mark.parametrize(
        "call", [c for _, c in RELEASING_CALLS], ids=[n for n, _ in RELEASING_CALLS]
    )
    def test_released_around_engine_calls(self, filled, call):
        assert ran_while_inside(
            lambda _: call(filled), setup=lambda: filled.put("gone", "v")
        )

    @pytest.mark.parametrize("how", ["close", "__exit__"])
    def test_released_around_close(self, tmp_path, how):
        stores = []

        def open_one():
            stores.append(Store.open(str(tmp_path / str(len(stores)))))
            return stores[-1]

        def close(s):
            if how == "close":
                s.close()
            else:
                s.__exit__(None, None, None)

        assert ran_while_inside(close, setup=open_one)
        assert all(s.closed for s in stores)

    def test_released_around_open(self, tmp_path):
        paths = iter(str(tmp_path / str(i)) for i in range(100))
        opened = []
        assert ran_while_inside(lambda path: opened.append(Store.open(path)),
                                setup=lambda: next(paths))
        for s in opened:
            s.close()

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.total_bytes,
            lambda s: s.closed,
            lambda s: s.path,
            lambda s: repr(s),
        ],
        ids=["total_bytes", "closed", "path", "repr"],
    )
    def test_held_by_members_that_need_no_engine_call(self, filled, call):
        assert not ran_while_inside(lambda _: call(filled))

    def test_held_by_guard_failures(self, filled):
        filled.close()

        def refused_call(_):
            with pytest.raises(ValueError, match="^Store is closed$"):
                filled.get("key001")

        assert not ran_while_inside(refused_call)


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

        def scan():
            try:
                result["count"] = store.count_keys()
            except BaseException as e:
                result["error"] = e

        with long_switch_interval():
            t = threading.Thread(target=scan)
            t.start()  # returns once the scan is inside the engine
            store.close()
            t.join()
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

        def hammer(t):
            done = 0
            started.wait()
            try:
                while True:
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
        time.sleep(0.05)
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
