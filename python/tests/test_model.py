"""Model-based test: Hypothesis drives random sequences of put, get, delete,
overwrite with shared values, sweep, prune, eviction and reopen against a
plain Python model of what the store must hold, and checks the store's
integrity after every step.

The run is bounded and reproducible (derandomized, a fixed number of
examples); set VELLAMOR_MODEL_EXAMPLES for a longer one."""

from __future__ import annotations

import dataclasses
import itertools
import os

import hypothesis.strategies as st
from hypothesis import HealthCheck, settings
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
)

import _vellamor

KEYS = st.sampled_from(["a", "b", "c", "d", "e", "f", ""])
# Mostly values shared between keys, of different sizes, some of them equal
# once whitespace is collapsed; now and then one of its own.
VALUES = st.one_of(
    st.sampled_from(
        [
            b"",
            b"x",
            b"shared",
            b" shared\t",
            b"two words",
            b"two \n words",
            b"y" * 100,
            b"z" * 1000,
        ]
    ),
    st.binary(max_size=40),
)

EXAMPLES = int(os.environ.get("VELLAMOR_MODEL_EXAMPLES", "30"))


@dataclasses.dataclass
class ModelObject:
    """One stored value: the bytes of the put that created it, its
    references and the order of its last access."""

    value: bytes
    references: int
    accessed: int


class StoreModel(RuleBasedStateMachine):
    """The model: keys map to canonical values (the value itself, or its
    whitespace-collapsed form when the store normalizes whitespace); each
    distinct canonical value is one object with the bytes first stored, a
    reference count and an access order. No time to live and limits that no
    object reaches, so only orphans and eviction remove objects."""

    def __init__(self) -> None:
        super().__init__()
        self.tmp = _TempDir()
        self.store: _vellamor.Store | None = None
        self.keys: dict[str, bytes] = {}
        self.objects: dict[bytes, ModelObject] = {}
        self.clock = itertools.count()
        self.gc = True
        self.whitespace = False

    # -- helpers ------------------------------------------------------------

    def _open(self) -> None:
        options = _vellamor.Options()
        options.enable_gc = self.gc
        if self.whitespace:
            options.normalization_mode = _vellamor.NormalizationMode.WHITESPACE
        options.lru_update_interval_seconds = 0  # every read is recorded
        self.store = _vellamor.Store.open(self.tmp.path, options)

    @property
    def s(self) -> _vellamor.Store:
        assert self.store is not None
        return self.store

    def _canonical(self, value: bytes) -> bytes:
        # bytes.split() splits at exactly the bytes the store counts as
        # whitespace (9 to 13 and 32) and drops them at both ends.
        return b" ".join(value.split()) if self.whitespace else value

    def _release(self, value: bytes) -> None:
        obj = self.objects[value]
        obj.references -= 1
        if obj.references == 0 and self.gc:
            del self.objects[value]

    def _lru_order(self) -> list[bytes]:
        return sorted(self.objects, key=lambda v: self.objects[v].accessed)

    def _total_bytes(self) -> int:
        return sum(len(o.value) for o in self.objects.values())

    # -- rules --------------------------------------------------------------

    @initialize(gc=st.booleans(), whitespace=st.booleans())
    def open_store(self, gc: bool, whitespace: bool) -> None:
        self.gc = gc
        self.whitespace = whitespace
        self._open()

    @rule(key=KEYS, value=VALUES)
    def put(self, key: str, value: bytes) -> None:
        self.s.put(key, value)
        canonical = self._canonical(value)
        old = self.keys.get(key)
        if old == canonical:
            return  # changes nothing
        if canonical in self.objects:
            self.objects[canonical].references += 1  # access time untouched
        else:
            self.objects[canonical] = ModelObject(value, 1, next(self.clock))
        self.keys[key] = canonical
        if old is not None:
            self._release(old)

    @rule(data=st.data(), value=VALUES)
    @precondition(lambda self: self.keys)
    def overwrite_with_a_shared_value(self, data: st.DataObject, value: bytes) -> None:
        """Points a key at the value of another key (or a new one)."""
        key = data.draw(st.sampled_from(sorted(self.keys)))
        shared = data.draw(st.sampled_from(sorted(set(self.keys.values()))))
        self.put(key, data.draw(st.sampled_from([shared, value])))

    @rule(key=KEYS)
    def get(self, key: str) -> None:
        missing = object()
        found = self.s.get(key, missing)
        expected = self.keys.get(key)
        if expected is None:
            assert found is missing
            assert key not in self.s
            return
        assert found == self.objects[expected].value
        self.objects[expected].accessed = next(self.clock)

    @rule(key=KEYS)
    def delete(self, key: str) -> None:
        if key not in self.keys:
            try:
                self.s.delete(key)
            except _vellamor.NotFoundError:
                return
            raise AssertionError(f"deleting absent key {key!r} succeeded")
        self.s.delete(key)
        self._release(self.keys.pop(key))

    @rule()
    def sweep(self) -> None:
        orphans = [v for v, o in self.objects.items() if o.references == 0]
        assert self.s.sweep() == len(orphans)
        for value in orphans:
            del self.objects[value]

    @rule(limits=st.sampled_from([(0, 0), (10**6, 0), (0, 10**6), (10**6, 10**6)]))
    def prune(self, limits: tuple[int, int]) -> None:
        # Every object is seconds old: no limit is reached.
        assert self.s.prune(*limits) == 0

    @rule(fraction=st.sampled_from([0.0, 0.25, 0.5, 0.9, 1.0, 2.0]))
    def evict(self, fraction: float) -> None:
        target = int(self._total_bytes() * fraction)
        evicted = []
        total = self._total_bytes()
        for value in self._lru_order():
            if total <= target:
                break
            if self.objects[value].references == 0:
                continue  # orphans are left to sweep
            evicted.append(value)
            total -= len(self.objects[value].value)
        assert self.s.evict_lru(target) == len(evicted)
        for value in evicted:
            del self.objects[value]
        # The keys of an evicted object go with it.
        self.keys = {k: v for k, v in self.keys.items() if v in self.objects}

    # A reopen costs as much as many other steps (closing flushes every
    # family): one step in four that picks this rule reopens.
    @rule(now=st.sampled_from([False, False, False, True]))
    def reopen(self, now: bool) -> None:
        if now:
            self.s.close()
            self._open()

    # -- invariants ---------------------------------------------------------

    @invariant()
    def agrees_with_the_model(self) -> None:
        if self.store is None:
            return
        s = self.s
        assert sorted(s.list_keys()) == sorted(self.keys)
        assert s.count_keys() == len(self.keys)
        assert s.count_unique_values() == sum(
            1 for o in self.objects.values() if o.references
        )
        health = s.get_health()
        assert health["total_objects"] == len(self.objects)
        assert health["orphaned_objects"] == sum(
            1 for o in self.objects.values() if o.references == 0
        )
        assert health["total_bytes"] == self._total_bytes()
        assert s.total_bytes == self._total_bytes()
        ids = {k: s.get_object_id(k) for k in self.keys}
        for key, value in self.keys.items():
            same = {k for k, v in self.keys.items() if v == value}
            assert {k for k, i in ids.items() if i == ids[key]} == same

    @invariant()
    def passes_the_integrity_check(self) -> None:
        check = getattr(self.store, "check", None)
        if check is not None:
            report = check()
            assert report["ok"], report["problems"]
            assert report["keys_checked"] == len(self.keys)

    def teardown(self) -> None:
        if self.store is not None:
            self.store.close()
        self.tmp.cleanup()


class _TempDir:
    """A fresh directory per run of the machine (Hypothesis makes a new
    instance for every example, so pytest's tmp_path cannot serve)."""

    def __init__(self) -> None:
        import tempfile

        self._dir = tempfile.TemporaryDirectory(prefix="vellamor-model-")
        self.path = os.path.join(self._dir.name, "db")

    def cleanup(self) -> None:
        self._dir.cleanup()


StoreModel.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=30,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
TestStoreModel = StoreModel.TestCase
