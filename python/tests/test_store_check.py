"""Store.check: the report's form, repairs, the progress callback and its
exceptions, read failures, and the interpreter lock while a check runs.

Damage of the kinds a check tells apart is planted below the public interface
in the engine tests; here the damage is what Python can make: table files that
fail their checksums."""

import threading

import pytest

import _vellamor
import db_files
from _vellamor import Store

COUNT_KEYS = {
    "keys_checked",
    "objects_checked",
    "dedup_entries_checked",
    "lru_entries_checked",
    "bytes_checked",
    "objects_other_mode",
    "byte_total_expected",
    "byte_total_running",
    "problems_omitted",
}
REPORT_KEYS = COUNT_KEYS | {
    "ok",
    "byte_total_checked",
    "problem_counts",
    "problems",
}
PHASES = ["keys", "objects", "dedup_index", "lru_index"]


@pytest.fixture
def filled(store):
    """The store fixture holding three keys over two values."""
    store.put("a", "alpha")
    store.put("b", "alpha")
    store.put("c", b"gamma")
    return store


class TestReport:
    def test_sound_store(self, filled):
        report = filled.check()
        assert set(report) == REPORT_KEYS
        assert report["ok"] is True
        assert report["problems"] == []
        assert report["problem_counts"] == {}
        assert report["problems_omitted"] == 0
        assert report["keys_checked"] == 3
        assert report["objects_checked"] == 2
        assert report["dedup_entries_checked"] == 2
        assert report["lru_entries_checked"] == 2
        assert report["bytes_checked"] == 10
        assert report["objects_other_mode"] == 0
        assert report["byte_total_checked"] is True
        assert report["byte_total_expected"] == report["byte_total_running"] == 10
        for key in COUNT_KEYS:
            assert type(report[key]) is int, key

    def test_repair_adds_what_it_repaired(self, filled):
        report = filled.check(repair=True)
        assert set(report) == REPORT_KEYS | {"repaired", "repaired_counts"}
        assert report["ok"] is True
        assert report["repaired"] == 0
        assert report["repaired_counts"] == {}
        assert filled.get("a") == b"alpha"

    def test_empty_store(self, store):
        report = store.check()
        assert report["ok"] is True
        assert report["keys_checked"] == report["objects_checked"] == 0

    def test_positional_and_keyword_arguments(self, filled):
        assert filled.check(False)["ok"] is True
        assert "repaired" in filled.check(True, None)
        assert "repaired" in filled.check(repair=True, progress=None)

    def test_value_written_under_another_mode_is_sound(self, make_store):
        s = make_store("db", normalization_mode=_vellamor.NormalizationMode.WHITESPACE)
        s.put("k", "two  spaces")
        s.put("same", "no-spaces")
        path = s.path
        s.close()
        # The store records its mode, so an open without normalization, which
        # used to check the value as one of another mode, is refused now (the
        # engine's check test plants such a value), and an open by the record
        # finds it sound under the store's own mode.
        with pytest.raises(_vellamor.InvalidArgumentError):
            make_store("db")
        options = _vellamor.Options()
        options.use_recorded_settings = True
        with Store.open(path, options) as again:
            report = again.check()
            assert report["ok"] is True, report["problems"]
            assert report["objects_other_mode"] == 0
            assert again.get("k") == b"two  spaces"


class TestReadFailures:
    @pytest.fixture
    def damaged(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        s.close()
        Store.open(db_path).close()  # the records move into table files
        db_files.damage_table_files(db_path)
        s = Store.open(db_path)
        yield s
        s.close()

    def test_reported_as_a_problem_not_raised(self, damaged):
        report = damaged.check()
        assert report["ok"] is False
        assert report["problem_counts"] == {"read_error": 1}
        (problem,) = report["problems"]
        assert problem["kind"] == "read_error"
        assert problem["detail"].startswith("the vellamor_")
        assert "Corruption" in problem["detail"]
        assert problem["repaired"] is False

    def test_nothing_is_repaired(self, damaged):
        report = damaged.check(repair=True)
        assert report["ok"] is False
        assert report["repaired"] == 0
        assert report["problem_counts"] == {"read_error": 1}


class TestProgress:
    def test_called_for_every_step_with_ints(self, filled):
        calls = []
        filled.check(progress=lambda *args: calls.append(args))
        phases = []
        for phase, done, total in calls:
            assert type(phase) is str
            assert type(done) is int and type(total) is int
            assert 0 <= done <= total
            if not phases or phases[-1] != phase:
                phases.append(phase)
        assert phases == PHASES
        assert calls[-1][0] == "lru_index"
        assert ("keys", 3, 3) in calls

    def test_an_exception_stops_the_check_and_is_raised(self, filled):
        seen = []

        def progress(phase, done, total):
            seen.append(phase)
            if phase == "objects":
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            filled.check(repair=True, progress=progress)
        assert seen[-1] == "objects"
        assert "lru_index" not in seen
        assert filled.check()["ok"] is True  # the store works on

    def test_a_bad_signature_raises_its_type_error(self, filled):
        with pytest.raises(TypeError):
            filled.check(progress=lambda: None)

    @pytest.mark.parametrize("progress", [1, "x", object()])
    def test_must_be_callable_or_none(self, filled, progress):
        with pytest.raises(TypeError, match="^progress must be callable or None$"):
            filled.check(progress=progress)

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.put("x", "y"),
            lambda s: s.get("a"),
            lambda s: s.check(),
            lambda s: s.close(),
        ],
        ids=["put", "get", "check", "close"],
    )
    def test_may_not_call_the_store_being_checked(self, filled, call):
        def progress(phase, done, total):
            call(filled)

        with pytest.raises(RuntimeError, match="progress callback cannot call"):
            filled.check(progress=progress)
        assert filled.closed is False
        assert filled.get("a") == b"alpha"

    def test_may_call_another_store_and_read_properties(self, filled, make_store):
        other = make_store("other")

        def progress(phase, done, total):
            other.put(phase, str(done))
            assert filled.total_bytes == 10
            assert filled.closed is False

        assert filled.check(progress=progress)["ok"] is True
        assert other.get("lru_index") == b"2"


class TestThreads:
    def test_callback_can_wait_for_a_thread_using_the_store(self, filled):
        # The callback holds the check inside the engine until another
        # thread has written to the store: neither the store's engine lock
        # nor the interpreter lock may stand in its way.
        written = threading.Event()
        failures = []

        def writer():
            try:
                filled.put("from-thread", "v")
            except Exception as error:  # reported below
                failures.append(error)
            written.set()

        def progress(phase, done, total):
            if phase == "keys" and done == 0:
                threading.Thread(target=writer).start()
                assert written.wait(10)

        filled.check(progress=progress)
        assert failures == []
        assert filled.get("from-thread") == b"v"

    def test_checks_beside_writers_find_nothing(self, filled):
        stop = threading.Event()

        def write(n):
            i = 0
            while not stop.is_set():
                filled.put(f"w{n}-{i % 7}", f"v{i % 3}")
                if i % 5 == 0:
                    filled.delete(f"w{n}-{i % 7}")
                i += 1

        threads = [threading.Thread(target=write, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        try:
            reports = [filled.check() for _ in range(10)]
        finally:
            stop.set()
            for t in threads:
                t.join()
        for report in reports:
            assert report["ok"] is True, report["problems"]


def test_closed_store_raises(db_path):
    s = Store.open(db_path)
    s.close()
    with pytest.raises(ValueError, match="^Store is closed$"):
        s.check()
