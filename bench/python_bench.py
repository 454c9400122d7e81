#!/usr/bin/env python3
"""The vellamor module side by side with the stores users pick instead.

Peers: sqlite3 (a key-value table, one transaction per put), diskcache, lmdb
and rocksdict, each used the way its documentation shows for bytes keys and
values, at the same durability as vellamor's default: every acknowledged
write survives a crash of the process, a power loss may lose the last ones
(sqlite3 in WAL mode with synchronous=NORMAL, diskcache's defaults, lmdb with
sync=False, rocksdict's defaults).

For each value size and share of duplicate values, every store runs the same
phases on a fresh directory: single puts and batch puts (which of the two goes
first alternates by round), single gets, batch gets, and both on 8 threads. A
batch is the store's own batch form: vellamor's put_many/get_many, one
executemany in one transaction and one SELECT ... IN for sqlite3, one
transaction for diskcache and lmdb, a WriteBatch and a multi-key get for
rocksdict. The stores take turns within each round (the order rotates) and
every figure is the median of the rounds. A write phase stops at its
operation count or its time cap, whichever comes first; a read phase goes over
the stored keys, again and again, for a set time. The bytes left on disk after
close are measured on a separate, larger fill of each store.

A section runs 1, 2, 4 and 8 reader processes, each with a read-only open
of one store, beside the process that holds it and writes to it at a steady
pace, and gives their aggregate gets per second (100 B and 1 KiB values).

A section reads a store larger than its block cache on one thread and on 8,
so that every get goes to the files.

A last section times the ingest of the Python standard library by
``vellamor ingest --jobs N`` (N = 1, 2, 4, 8) against a single-threaded
put-per-file loop (the way the ingest example worked before the command line
existed) and, given its file, against the previous command line with 8 jobs,
whose Python threads read and hashed the files; then the put phase alone and
the read back phase alone.

Usage: python_bench.py [--rounds N] [--scale F] [--phase-cap-seconds S]
                       [--read-seconds S]
                       [--sections stores,readers,cold,ingest]
                       [--dir PATH] [--jobs N] [--ingest-baseline CLI_PY]
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Callable

import vellamor

try:  # The peers live in the benchmark's own environment only.
    import diskcache
    import lmdb
    import rocksdict
except ImportError as error:  # pragma: no cover - a set-up fault
    sys.exit(f"python_bench: {error}; run it through `make bench`")

THREADS = 8
PHASES = (
    "put",
    "get",
    "put_many",
    "get_many",
    f"get x{THREADS} threads",
    f"get_many x{THREADS} threads",
)

# Sizes of the engine's own records besides the keys and values: per key an
# object id (16 B); per object its id as the value's key, its metadata
# (16 B id + 60 B record), its LRU entry (24 B), its dedup entry (32 B hash +
# 16 B id) and its reference count (16 B id + 8 B).
RECORD_BYTES_PER_KEY = 16
RECORD_BYTES_PER_OBJECT = 16 + 76 + 24 + 48 + 24


# ---------------------------------------------------------------------------
# The stores.


class Adapter:
    """One store behind the operations the benchmark times."""

    name = ""
    # Whether one handle may serve several threads.
    shared_across_threads = True

    def open(self, path: str) -> None:
        raise NotImplementedError

    def put(self, key: bytes, value: bytes) -> None:
        raise NotImplementedError

    def get(self, key: bytes) -> bytes | None:
        raise NotImplementedError

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        raise NotImplementedError

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        raise NotImplementedError

    def has_batches(self) -> bool:
        return True

    def thread_handle(self) -> Adapter:
        """The handle a worker thread uses (itself, when shareable)."""
        return self

    def close_thread_handle(self) -> None:
        pass

    def close(self) -> None:
        raise NotImplementedError


class Vellamor(Adapter):
    name = "vellamor"

    def open(self, path: str) -> None:
        self.store = vellamor.open(path)

    def put(self, key: bytes, value: bytes) -> None:
        self.store.put(key, value)

    def get(self, key: bytes) -> bytes | None:
        return self.store.get(key)

    def has_batches(self) -> bool:
        return hasattr(self.store, "put_many") and hasattr(self.store, "get_many")

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        self.store.put_many(items)  # type: ignore[attr-defined]

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        return self.store.get_many(keys)  # type: ignore[attr-defined]

    def close(self) -> None:
        self.store.close()


class Sqlite(Adapter):
    name = "sqlite3"
    shared_across_threads = False

    def open(self, path: str) -> None:
        self.path = os.path.join(path, "kv.sqlite")
        self.conn = self._connect()
        self.conn.execute("PRAGMA journal_mode=WAL")
        self.conn.execute(
            "CREATE TABLE IF NOT EXISTS kv "
            "(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID"
        )

    def _connect(self) -> sqlite3.Connection:
        # Autocommit: every statement outside an explicit BEGIN is its own
        # transaction.
        conn = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        conn.execute("PRAGMA synchronous=NORMAL")
        return conn

    def put(self, key: bytes, value: bytes) -> None:
        self.conn.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", (key, value))

    def get(self, key: bytes) -> bytes | None:
        row = self.conn.execute("SELECT value FROM kv WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        self.conn.execute("BEGIN")
        self.conn.executemany("INSERT OR REPLACE INTO kv VALUES (?, ?)", items)
        self.conn.execute("COMMIT")

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        found: dict[bytes, bytes] = {}
        for start in range(0, len(keys), 500):
            chunk = keys[start : start + 500]
            marks = ",".join("?" * len(chunk))
            found.update(
                self.conn.execute(
                    f"SELECT key, value FROM kv WHERE key IN ({marks})", chunk
                )
            )
        return [found.get(key) for key in keys]

    def thread_handle(self) -> Adapter:
        handle = Sqlite()
        handle.path = self.path
        handle.conn = self._connect()
        return handle

    def close_thread_handle(self) -> None:
        self.conn.close()

    def close(self) -> None:
        self.conn.close()


class DiskCache(Adapter):
    name = "diskcache"

    def open(self, path: str) -> None:
        self.cache = diskcache.Cache(path)

    def put(self, key: bytes, value: bytes) -> None:
        self.cache.set(key, value)

    def get(self, key: bytes) -> bytes | None:
        return self.cache.get(key)

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        with self.cache.transact():
            for key, value in items:
                self.cache.set(key, value)

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        with self.cache.transact():
            return [self.cache.get(key) for key in keys]

    def close(self) -> None:
        self.cache.close()


class Lmdb(Adapter):
    name = "lmdb"

    def open(self, path: str) -> None:
        self.env = lmdb.open(path, map_size=16 << 30, sync=False, max_readers=256)

    def put(self, key: bytes, value: bytes) -> None:
        with self.env.begin(write=True) as txn:
            txn.put(key, value)

    def get(self, key: bytes) -> bytes | None:
        with self.env.begin() as txn:
            return txn.get(key)

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        with self.env.begin(write=True) as txn:
            for key, value in items:
                txn.put(key, value)

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        with self.env.begin() as txn:
            return [txn.get(key) for key in keys]

    def close(self) -> None:
        self.env.close()


class RocksDict(Adapter):
    name = "rocksdict"

    def open(self, path: str) -> None:
        self.db = rocksdict.Rdict(path, options=rocksdict.Options(raw_mode=True))

    def put(self, key: bytes, value: bytes) -> None:
        self.db[key] = value

    def get(self, key: bytes) -> bytes | None:
        return self.db.get(key)

    def put_many(self, items: Sequence[tuple[bytes, bytes]]) -> None:
        batch = rocksdict.WriteBatch(raw_mode=True)
        for key, value in items:
            batch.put(key, value)
        self.db.write(batch)

    def get_many(self, keys: Sequence[bytes]) -> list[bytes | None]:
        return self.db.get(list(keys))

    def close(self) -> None:
        self.db.close()


ADAPTERS: tuple[Callable[[], Adapter], ...] = (
    Vellamor,
    Sqlite,
    DiskCache,
    Lmdb,
    RocksDict,
)


# ---------------------------------------------------------------------------
# Workload.


@dataclass
class Workload:
    value_bytes: int
    duplicate_share: float
    keys: list[bytes]  # single-call phases
    values: list[bytes]
    batch_keys: list[bytes]  # batch phases, a second key range
    batch_values: list[bytes]
    batch_size: int
    read_order: list[int] = field(default_factory=list)

    @property
    def label(self) -> str:
        return (
            f"{size_label(self.value_bytes)} values, "
            f"{self.duplicate_share:.0%} duplicates"
        )


def size_label(n: int) -> str:
    return f"{n // 1024} KiB" if n >= 1024 and n % 1024 == 0 else f"{n} B"


def make_values(
    rng: random.Random, count: int, size: int, duplicate_share: float
) -> list[bytes]:
    """`count` incompressible values of which `duplicate_share` repeat an
    earlier one of the list, in a shuffled order."""
    distinct = max(1, round(count * (1 - duplicate_share)))
    pool = [rng.randbytes(size) for _ in range(distinct)]
    values = pool + [pool[i % distinct] for i in range(count - distinct)]
    rng.shuffle(values)
    return values


def make_workload(
    value_bytes: int, duplicate_share: float, count: int, batch_size: int
) -> Workload:
    rng = random.Random(value_bytes * 1000 + int(duplicate_share * 100))
    keys = [b"key/%012d" % i for i in range(count)]
    batch_keys = [b"batch/%012d" % i for i in range(count)]
    workload = Workload(
        value_bytes=value_bytes,
        duplicate_share=duplicate_share,
        keys=keys,
        values=make_values(rng, count, value_bytes, duplicate_share),
        batch_keys=batch_keys,
        batch_values=make_values(rng, count, value_bytes, duplicate_share),
        batch_size=batch_size,
    )
    workload.read_order = list(range(count))
    rng.shuffle(workload.read_order)
    return workload


def payload_bytes(keys: Iterable[bytes], values: Iterable[bytes]) -> int:
    return sum(map(len, keys)) + sum(map(len, values))


# ---------------------------------------------------------------------------
# Timing.


class Capped:
    """Counts operations against a time cap."""

    def __init__(self, cap_seconds: float) -> None:
        self.deadline = time.perf_counter() + cap_seconds

    def over(self) -> bool:
        return time.perf_counter() > self.deadline


def timed(fn: Callable[[], int]) -> float:
    """Runs `fn` (which returns its operation count) and returns the rate."""
    start = time.perf_counter()
    ops = fn()
    seconds = time.perf_counter() - start
    return ops / seconds if seconds > 0 and ops > 0 else 0.0


def disk_bytes(path: str) -> int:
    """Bytes allocated on disk under `path` (sparse files count what they
    really hold)."""
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def read_rate(
    adapter: Adapter, keys: list[bytes], threads: int, batch: int, seconds: float
) -> float:
    """Keys read per second by `threads` threads, each going over its own
    share of `keys` (again from the start when done) with `get` (`batch` 1)
    or `get_many` of `batch` keys, for `seconds`. The threads and their
    handles are ready before the clock starts."""
    if not keys:
        return 0.0
    counts = [0] * threads
    ready = threading.Barrier(threads + 1)
    deadline = [0.0]

    def worker(t: int) -> None:
        handle = adapter.thread_handle() if threads > 1 else adapter
        mine = keys[t::threads] or keys
        chunks = [mine[i : i + batch] for i in range(0, len(mine), batch)]
        try:
            ready.wait()
            done = 0
            while True:
                if batch == 1:
                    for n, key in enumerate(mine, 1):
                        handle.get(key)
                        if n % 64 == 0 and time.perf_counter() > deadline[0]:
                            done += n
                            break
                    else:
                        done += len(mine)
                        if time.perf_counter() <= deadline[0]:
                            continue
                    break
                for chunk in chunks:
                    handle.get_many(chunk)
                    done += len(chunk)
                    if time.perf_counter() > deadline[0]:
                        break
                else:
                    continue
                break
            counts[t] = done
        finally:
            if handle is not adapter:
                handle.close_thread_handle()

    workers = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    start = time.perf_counter()
    deadline[0] = start + seconds
    ready.wait()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    return sum(counts) / elapsed if elapsed > 0 else 0.0


def run_store(
    adapter: Adapter,
    workload: Workload,
    path: str,
    cap: float,
    read_seconds: float,
    batch_first: bool,
) -> dict[str, float]:
    """One round of every phase on a fresh store; returns rates (ops/s) by
    phase and "complete" (whether the put phases wrote every pair)."""
    rates: dict[str, float] = {}
    adapter.open(path)
    keys, values = workload.keys, workload.values

    stored = 0

    def put_phase() -> int:
        nonlocal stored
        limit = Capped(cap)
        for i, (key, value) in enumerate(zip(keys, values)):
            adapter.put(key, value)
            stored = i + 1
            if i % 64 == 63 and limit.over():
                break
        return stored

    batched = adapter.has_batches()
    batch_stored = 0
    size = workload.batch_size
    items = list(zip(workload.batch_keys, workload.batch_values))

    def put_many_phase() -> int:
        nonlocal batch_stored
        limit = Capped(cap)
        for start in range(0, len(items), size):
            adapter.put_many(items[start : start + size])
            batch_stored = min(len(items), start + size)
            if limit.over():
                break
        return batch_stored

    # The two write phases take turns going first, since the second one
    # writes into a fuller store.
    if batched and batch_first:
        rates["put_many"] = timed(put_many_phase)
    rates["put"] = timed(put_phase)
    if batched and not batch_first:
        rates["put_many"] = timed(put_many_phase)
    order = [i for i in workload.read_order if i < stored]
    read_keys = [keys[i] for i in order]

    rates["get"] = read_rate(adapter, read_keys, 1, 1, read_seconds)
    if batched:
        rates["get_many"] = read_rate(adapter, read_keys, 1, size, read_seconds)

    rates[PHASES[4]] = read_rate(adapter, read_keys, THREADS, 1, read_seconds)
    if batched:
        rates[PHASES[5]] = read_rate(adapter, read_keys, THREADS, size, read_seconds)

    adapter.close()
    rates["complete"] = float(
        stored == len(keys) and (not batched or batch_stored == len(keys))
    )
    return rates


def run_disk(
    adapter: Adapter,
    value_bytes: int,
    duplicate_share: float,
    payload_target: int,
    path: str,
    cap: float,
) -> dict[str, float]:
    """Fills a fresh store with about `payload_target` bytes of values in
    batches (single puts where the store has none) until done or `cap`
    seconds passed, closes it and returns the bytes left on disk with the
    figures of what was written."""
    count = max(1, payload_target // value_bytes)
    rng = random.Random(value_bytes * 7 + int(duplicate_share * 100))
    values = make_values(rng, count, value_bytes, duplicate_share)
    keys = [b"disk/%012d" % i for i in range(count)]
    adapter.open(path)
    limit = Capped(cap)
    written = 0
    if adapter.has_batches():
        items = list(zip(keys, values))
        size = max(1, min(1000, (4 << 20) // value_bytes))
        for start in range(0, count, size):
            adapter.put_many(items[start : start + size])
            written = min(count, start + size)
            if limit.over():
                break
    else:
        for key, value in zip(keys, values):
            adapter.put(key, value)
            written += 1
            if written % 64 == 0 and limit.over():
                break
    adapter.close()
    keys, values = keys[:written], values[:written]
    count = written
    distinct = set(values)
    key_bytes = sum(map(len, keys))
    return {
        "disk": float(disk_bytes(path)),
        "payload": float(key_bytes + sum(map(len, values))),
        "distinct": float(key_bytes + sum(map(len, distinct))),
        "records": float(
            RECORD_BYTES_PER_KEY * count + RECORD_BYTES_PER_OBJECT * len(distinct)
        ),
    }


# ---------------------------------------------------------------------------
# Tables.


def fmt_rate(rate: float | None) -> str:
    if rate is None:
        return "-"
    return f"{rate:,.0f}"


def fmt_ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}x"


def median_of(rounds: list[dict[str, float]], key: str) -> float | None:
    values = [r[key] for r in rounds if key in r]
    return statistics.median(values) if values else None


def print_table(
    title: str,
    header: Sequence[str],
    rows: Sequence[Sequence[str]],
    first_width: int = 24,
) -> None:
    widths = [first_width] + [max(11, len(h) + 1) for h in header[1:]]
    line = "-" * (sum(widths) + len(widths) - 1)
    print(f"\n{title}")
    print(line)
    print(
        " ".join(
            h.ljust(w) if i == 0 else h.rjust(w)
            for i, (h, w) in enumerate(zip(header, widths))
        )
    )
    print(line)
    for row in rows:
        print(
            " ".join(
                c.ljust(w) if i == 0 else c.rjust(w)
                for i, (c, w) in enumerate(zip(row, widths))
            )
        )
    print(line)


@dataclass
class Case:
    value_bytes: int
    duplicate_share: float
    count: int
    batch_size: int
    # Values written for the disk figures: more than a memtable holds for
    # large values, so that table files and logs both show.
    disk_mb: float


def ratio_target(
    rows: list[list[str]], notes: list[str], label: str, ratio: float, goal: float
) -> None:
    """A row of the targets table for a ratio that should reach `goal`, and a
    note for the summary when it does not."""
    met = ratio >= goal
    rows.append([label, f"{ratio:.2f}x", f">= {goal:g}x", "met" if met else "MISSED"])
    if not met:
        notes.append(f"target missed: {label}: {ratio:.2f}x")


def run_stores(args: argparse.Namespace, root: str) -> list[str]:
    """Runs the store comparison; returns the notes for the summary."""
    notes: list[str] = []
    base = [
        Case(100, 0.0, 10000, 1000, 8),
        Case(100, 0.5, 10000, 1000, 8),
        Case(1024, 0.0, 5000, 1000, 24),
        Case(1024, 0.5, 5000, 1000, 24),
        Case(65536, 0.0, 1000, 100, 160),
        Case(65536, 0.5, 1000, 100, 160),
    ]
    names = [factory.name for factory in ADAPTERS]
    peers = names[1:]
    disk_rows: list[list[str]] = []
    disk_ratios: list[float] = []
    results: dict[tuple[int, float], dict[str, list[dict[str, float]]]] = {}
    for case in base:
        count = max(case.batch_size, int(case.count * args.scale))
        workload = make_workload(
            case.value_bytes, case.duplicate_share, count, case.batch_size
        )
        by_store: dict[str, list[dict[str, float]]] = {n: [] for n in names}
        for round_index in range(args.rounds):
            shift = round_index % len(ADAPTERS)
            for factory in ADAPTERS[shift:] + ADAPTERS[:shift]:
                adapter = factory()
                path = os.path.join(root, adapter.name)
                shutil.rmtree(path, ignore_errors=True)
                os.makedirs(path)
                by_store[adapter.name].append(
                    run_store(
                        adapter,
                        workload,
                        path,
                        args.phase_cap_seconds,
                        args.read_seconds,
                        batch_first=round_index % 2 == 1,
                    )
                )
                shutil.rmtree(path, ignore_errors=True)
        results[(case.value_bytes, case.duplicate_share)] = by_store

        rows = []
        for phase in PHASES:
            rates = {n: median_of(by_store[n], phase) for n in names}
            mine = rates["vellamor"]
            rows.append(
                [phase]
                + [fmt_rate(rates[n]) for n in names]
                + [
                    fmt_ratio(mine / rates[n] if mine and rates[n] else None)
                    for n in peers
                ]
            )
        print_table(
            f"{workload.label}: operations per second (median of "
            f"{args.rounds}; {count:,} keys per phase, batches of "
            f"{case.batch_size:,}); last columns: vellamor / peer",
            ["phase"] + names + [f"/{n}" for n in peers],
            rows,
        )
        incomplete = [n for n in names if any(not r["complete"] for r in by_store[n])]
        if incomplete:
            print(
                f"  phases stopped at the time cap for: "
                f"{', '.join(incomplete)} (rates over what was done)"
            )
        if "put_many" not in by_store["vellamor"][0]:
            print("  vellamor: put_many/get_many not in this build; batch rows skipped")

        # Disk after close, once per store: the sizes are not timings.
        disk: dict[str, dict[str, float]] = {}
        for factory in ADAPTERS:
            adapter = factory()
            path = os.path.join(root, "disk-" + adapter.name)
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
            disk[adapter.name] = run_disk(
                adapter,
                case.value_bytes,
                case.duplicate_share,
                int(case.disk_mb * args.scale * (1 << 20)),
                path,
                3 * args.phase_cap_seconds,
            )
            shutil.rmtree(path, ignore_errors=True)
        mine = disk["vellamor"]
        disk_ratios.append(mine["disk"] / (mine["distinct"] + mine["records"]))
        disk_rows.append(
            [
                workload.label.replace(" values,", ","),
                f"{mine['payload'] / 1e6:.2f}",
                f"{mine['distinct'] / 1e6:.2f}",
            ]
            + [f"{disk[n]['disk'] / disk[n]['payload']:.2f}x" for n in names]
            + [f"{mine['disk'] / (mine['distinct'] + mine['records']):.2f}x"]
        )

    print_table(
        "Disk after close: bytes on disk / payload (keys + every value put); "
        "last column: vellamor / (keys + distinct values + its records)",
        ["case", "payload MB", "distinct MB"] + names + ["v/distinct"],
        disk_rows,
        first_width=22,
    )

    # Targets, from the 100 B case without duplicates.
    small = results.get((100, 0.0), {}).get("vellamor", [])
    targets = [
        ("put_many of 1,000 x 100 B vs 1,000 single puts", "put_many", "put", 3.0),
        ("get_many vs single gets (100 B)", "get_many", "get", 2.0),
        (
            f"get_many on {THREADS} threads vs one thread (100 B)",
            PHASES[5],
            "get_many",
            3.0,
        ),
    ]
    rows = []
    for label, top, bottom, goal in targets:
        a, b = median_of(small, top), median_of(small, bottom)
        if a is None or b is None or not b:
            rows.append([label, "-", f">= {goal:.0f}x", "skipped (no batches)"])
            notes.append(f"target skipped: {label} (no put_many/get_many)")
            continue
        ratio_target(rows, notes, label, a / b, goal)
    # Reads of cached data keep the interpreter lock: threads of get must not
    # fall below one thread's rate.
    for size, label in ((100, "100 B"), (1024, "1 KiB")):
        runs = results.get((size, 0.0), {}).get("vellamor", [])
        a, b = median_of(runs, PHASES[4]), median_of(runs, "get")
        if a is None or not b:
            continue
        ratio_target(
            rows, notes, f"get on {THREADS} threads vs one thread ({label})", a / b,
            0.9
        )
    if disk_ratios:
        worst = max(disk_ratios)
        met = worst <= 1.1
        rows.append(
            [
                "disk after close / (keys + distinct values + records), worst",
                f"{worst:.2f}x",
                "<= 1.1x",
                "met" if met else "MISSED",
            ]
        )
        if not met:
            notes.append(f"disk aim missed: {worst:.2f}x")
    print_table(
        "Targets (vellamor)", ["target", "measured", "goal", ""], rows, first_width=62
    )
    return notes


# ---------------------------------------------------------------------------
# Reader processes beside one writer.

READER_COUNTS = [1, 2, 4, 8]
# The writer's pace: a batch of this many puts every WRITER_PAUSE seconds, a
# steady application load rather than a flood (at full speed its log would
# fill, and be flushed, every few seconds, and every reader would replay it).
WRITER_BATCH = 20
WRITER_PAUSE = 0.01


def reader_process(path: str, key_count: int, seconds: float) -> None:
    """One reader: opens the store read-only, says "ready", waits for a line
    on stdin, then gets random keys of the first `key_count` for `seconds` and
    prints the number of gets and the time they took."""
    keys = [b"k%08d" % i for i in range(key_count)]
    random.shuffle(keys)
    with vellamor.open(path, read_only=True) as store:
        for key in keys[:1000]:  # warm the cache and the catch-up path
            store.get(key)
        print("ready", flush=True)
        sys.stdin.readline()
        get = store.get
        done = 0
        start = time.perf_counter()
        end = start + seconds
        while True:
            for key in keys:
                get(key)
            done += len(keys)
            now = time.perf_counter()
            if now >= end:
                break
        print(done, now - start, flush=True)


def reader_round(path: str, processes: int, key_count: int, seconds: float) -> float:
    """Aggregate gets per second of `processes` reader processes run
    together."""
    script = os.path.abspath(__file__)
    readers = [
        subprocess.Popen(
            [sys.executable, script, "--reader-process", path, str(key_count),
             str(seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        for _ in range(processes)
    ]
    try:
        for reader in readers:
            if reader.stdout.readline() != "ready\n":
                raise RuntimeError("a reader process did not start")
        for reader in readers:
            reader.stdin.write("go\n")
            reader.stdin.flush()
        rate = 0.0
        for reader in readers:
            out, _ = reader.communicate(timeout=seconds * 20 + 60)
            done, elapsed = out.split()
            rate += int(done) / float(elapsed)
        return rate
    finally:
        for reader in readers:
            if reader.poll() is None:
                reader.kill()
                reader.wait()


def steady_writer(
    owner: vellamor.Store, value_bytes: int, stop: threading.Event
) -> None:
    """Puts WRITER_BATCH new values every WRITER_PAUSE seconds until `stop`."""
    i = 0
    while not stop.is_set():
        owner.put_many(
            {b"w%08d" % (i + j): os.urandom(value_bytes) for j in range(WRITER_BATCH)}
        )
        i = (i + WRITER_BATCH) % 100000
        stop.wait(WRITER_PAUSE)


def run_readers(args: argparse.Namespace, root: str) -> list[str]:
    """Gets of 1, 2, 4 and 8 reader processes beside one writer."""
    notes: list[str] = []
    key_count = max(1000, int(20000 * args.scale))
    seconds = max(0.5, args.read_seconds * 4)
    rows = []
    ratios = {}
    for value_bytes in (100, 1024):
        path = os.path.join(root, f"readers-{value_bytes}")
        rates: dict[int, list[float]] = {n: [] for n in READER_COUNTS}
        with vellamor.open(path) as owner:
            value = os.urandom(value_bytes)
            for start in range(0, key_count, 1000):
                owner.put_many(
                    {b"k%08d" % i: value[:-8] + b"%08d" % i
                     for i in range(start, min(start + 1000, key_count))}
                )
            stop = threading.Event()
            writer = threading.Thread(
                target=steady_writer, args=(owner, value_bytes, stop))
            writer.start()
            try:
                for round_index in range(args.rounds):
                    # The order of the counts alternates by round.
                    order = READER_COUNTS[:: 1 if round_index % 2 == 0 else -1]
                    for processes in order:
                        rates[processes].append(
                            reader_round(path, processes, key_count, seconds)
                        )
            finally:
                stop.set()
                writer.join()
        medians = {n: statistics.median(r) for n, r in rates.items()}
        ratios[value_bytes] = medians[8] / medians[1]
        rows.append(
            [size_label(value_bytes)]
            + [fmt_rate(medians[n]) for n in READER_COUNTS]
            + [f"{ratios[value_bytes]:.2f}x"]
        )
    print_table(
        f"Reader processes beside one writer ({WRITER_BATCH} puts every "
        f"{WRITER_PAUSE * 1000:.0f} ms): aggregate gets/s, {key_count} keys, "
        f"{seconds:.1f} s a run, median of {args.rounds}",
        ["values"] + [f"{n} proc" for n in READER_COUNTS] + ["8 vs 1"],
        rows,
        first_width=10,
    )
    goal = 5.0
    for value_bytes, ratio in ratios.items():
        met = ratio >= goal
        print(
            f"  8 reader processes vs one, {size_label(value_bytes)}: "
            f"{ratio:.2f}x, target >= {goal:.0f}x: {'met' if met else 'MISSED'}"
        )
        if not met:
            notes.append(
                f"reader processes target missed ({size_label(value_bytes)}): "
                f"{ratio:.2f}x"
            )
    return notes


# ---------------------------------------------------------------------------
# Cold reads.


def run_cold(args: argparse.Namespace, root: str) -> list[str]:
    """Gets of data that is not cached, on one thread and on THREADS: a store
    24 times its block cache and out of the page cache, read in random order
    after a reopen. Such a
    read lets go of the interpreter lock for its file reads, so threads
    overlap them; returns the notes for the summary."""
    path = os.path.join(root, "cold")
    options = vellamor.Options()
    options.block_cache_bytes = 4 << 20
    count = max(1000, int(6144 * args.scale))
    keys = [f"cold/{i:06}".encode() for i in range(count)]
    with vellamor.Store.open(path, options) as store:
        for key in keys:
            store.put(key, os.urandom(16 << 10))
    random.Random(1).shuffle(keys)

    def drop_tables_from_page_cache() -> None:
        # Before every timed run, so that each one's reads wait for the
        # device: a run that followed another would read what that one left
        # in the page cache.
        for name in os.listdir(path):
            if name.endswith(".sst"):
                fd = os.open(os.path.join(path, name), os.O_RDONLY)
                try:
                    # Written pages stay cached until they are on the disk.
                    os.fsync(fd)
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)

    one: list[float] = []
    many: list[float] = []
    cold = Vellamor()
    cold.store = vellamor.Store.open(path, options)
    try:
        for _ in range(args.rounds):
            drop_tables_from_page_cache()
            one.append(read_rate(cold, keys, 1, 1, args.read_seconds))
            drop_tables_from_page_cache()
            many.append(read_rate(cold, keys, THREADS, 1, args.read_seconds))
    finally:
        cold.close()
    shutil.rmtree(path, ignore_errors=True)
    a, b = statistics.median(one), statistics.median(many)
    print_table(
        f"Cold gets: {count:,} values of 16 KiB ({count * 16 // 1024} MiB) "
        f"behind a 4 MiB block cache, random order (median of {args.rounds})",
        ["phase", "gets/s", f"x{THREADS} / x1"],
        [
            ["get x1 thread", fmt_rate(a), ""],
            [f"get x{THREADS} threads", fmt_rate(b), fmt_ratio(b / a if a else None)],
        ],
    )
    return []


# ---------------------------------------------------------------------------
# Ingest.


def ingest_single_thread(directory: str, store_path: str) -> None:
    """Does what the ingest example did before the command line existed, one
    call at a time: stores every file under `directory` (without third-party
    packages) with `put`, prints the figures, then reopens the store, reads
    every value back with `get` and prints them again."""
    skip_dirs = {"site-packages", "dist-packages"}
    sizes: dict[bytes, int] = {}
    with vellamor.open(store_path) as store:
        for dirpath, dirnames, filenames in os.walk(directory):
            dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs)
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                relative = os.path.relpath(path, directory)
                key = os.fsencode(relative.replace(os.sep, "/"))
                store.put(key, data)
                sizes[key] = len(data)
        store.flush()
        print_ingest_figures(store, sum(sizes.values()))
    with vellamor.open(store_path) as store:
        logical = 0
        for key, size in sizes.items():
            value = store.get(key)
            if len(value) != size:
                sys.exit(f"{key!r} came back with {len(value)} bytes")
            logical += len(value)
        print_ingest_figures(store, logical)


def print_ingest_figures(store: vellamor.Store, logical: int) -> None:
    health = store.get_health()
    print(
        f"keys {store.count_keys()} unique {store.count_unique_values()} "
        f"logical {logical} stored {health['total_bytes']} "
        f"dedup {health['dedup_ratio']:.3f}"
    )


INGEST_JOBS = (1, 2, 4, 8)


def ingest_phases(
    stdlib: str, store_path: str, jobs: int
) -> tuple[float, int, float, int]:
    """The two native phases of the command alone, in this process: the
    listed files read, hashed and stored by Store.ingest into a fresh store,
    then, after a reopen, every value read back and compared by
    Store.verify_digests, as the command does them; returns the seconds and
    bytes of each."""
    from vellamor import cli

    files, _ = cli.list_files(stdlib, frozenset({"site-packages", "dist-packages"}))
    pairs = [(key, path) for path, key, _ in files]
    shutil.rmtree(store_path, ignore_errors=True)
    with vellamor.open(store_path) as store:
        start = time.perf_counter()
        report = store.ingest(
            pairs, jobs=jobs, batch_files=cli.BATCH_FILES, batch_bytes=cli.BATCH_BYTES
        )
        put_seconds = time.perf_counter() - start
    expected = [
        (key, stored) for (key, _), stored in zip(pairs, report["stored"]) if stored
    ]
    with vellamor.open(store_path) as store:
        start = time.perf_counter()
        back = store.verify_digests(expected, jobs=jobs, batch_keys=cli.BATCH_FILES)
        read_seconds = time.perf_counter() - start
    shutil.rmtree(store_path, ignore_errors=True)
    if back["missing"] or back["differing"]:
        sys.exit("the read back phase found values that did not come back")
    return put_seconds, report["bytes_stored"], read_seconds, back["bytes_read"]


def run_ingest(args: argparse.Namespace, root: str) -> list[str]:
    notes: list[str] = []
    stdlib = sysconfig.get_paths()["stdlib"]
    command = shutil.which("vellamor", path=os.path.dirname(sys.executable))
    baseline = args.ingest_baseline
    print(
        f"\nIngest of the standard library ({stdlib}, without "
        f"site-packages; stored, then reopened and read back): wall time of "
        f"the whole command, median of {args.rounds}"
    )
    if command is None:
        print("  `vellamor` command not installed in this build: skipped")
        notes.append("ingest skipped: no `vellamor` command")
        return notes
    store = os.path.join(root, "ingest-store")

    def ingest_argv(ingest: list[str], jobs: int) -> list[str]:
        """A command line's ingest of the tree with `jobs`, over the same
        tree as the single-threaded run and without progress output, where
        that command line has the options."""
        usage = subprocess.run(
            ingest + ["--help"], check=False, capture_output=True, text=True
        ).stdout
        argv = ingest + [stdlib, "--store", store, "--jobs", str(jobs)]
        if "--exclude" in usage:
            argv += ["--exclude", "site-packages", "--exclude", "dist-packages"]
        if "--progress" in usage:
            argv += ["--progress", "none"]
        return argv

    # The runs, by name: their labels and command lines. The single-threaded
    # loop, the previous command line (its Python threads reading, hashing and
    # calling put_many) with 8 jobs when its file is given, and this command
    # line with each job count.
    kinds: dict[str, tuple[str, list[str]]] = {
        "single": (
            "single-threaded puts",
            [sys.executable, os.path.abspath(__file__), "--ingest-single-thread",
             stdlib, store],
        )
    }
    if baseline:
        kinds["previous 8"] = (
            "previous command --jobs 8",
            ingest_argv([sys.executable, baseline, "ingest"], 8),
        )
    for jobs in INGEST_JOBS:
        kinds[f"command {jobs}"] = (
            f"vellamor ingest --jobs {jobs}",
            ingest_argv([command, "ingest"], jobs),
        )
    runs: dict[str, list[float]] = {kind: [] for kind in kinds}
    names = list(kinds)
    for round_index in range(args.rounds):
        shift = round_index % len(names)
        for kind in names[shift:] + names[:shift]:
            shutil.rmtree(store, ignore_errors=True)
            argv = kinds[kind][1]
            start = time.perf_counter()
            result = subprocess.run(
                argv,
                check=False,
                capture_output=True,
                text=True,
                timeout=args.ingest_timeout,
                stdin=subprocess.DEVNULL,
            )
            seconds = time.perf_counter() - start
            if result.returncode != 0:
                print(
                    f"  {kind} run failed ({result.returncode}): "
                    f"{result.stderr.strip()[-500:]}"
                )
                notes.append(f"ingest {kind} failed")
                return notes
            runs[kind].append(seconds)
            if round_index == 0 and kind == "command 8":
                tail = result.stdout.strip().splitlines()[-12:]
                print(
                    "  the command printed:\n"
                    + "\n".join("    " + line for line in tail)
                )
            shutil.rmtree(store, ignore_errors=True)
    median = {kind: statistics.median(times) for kind, times in runs.items()}
    single = median["single"]
    rows = [
        [label, f"{median[kind]:.2f}", f"{single / median[kind]:.2f}x"]
        for kind, (label, _) in kinds.items()
    ]
    print_table("Ingest", ["run", "seconds", "speed-up"], rows, first_width=32)

    # The put phase alone (read, hash, store) and the read back phase alone
    # (read, hash, compare), in this process.
    phase_runs = [ingest_phases(stdlib, os.path.join(root, "ingest-put"), 8)
                  for _ in range(args.rounds)]
    put_seconds = statistics.median(run[0] for run in phase_runs)
    put_rate = phase_runs[0][1] / put_seconds / 1e6
    print(f"  put phase (Store.ingest, 8 jobs): {put_seconds:.2f} s, "
          f"{put_rate:.0f} MB/s")
    read_seconds = statistics.median(run[2] for run in phase_runs)
    print(f"  read back phase (Store.verify_digests, 8 jobs, reopened): "
          f"{read_seconds:.2f} s, {phase_runs[0][3] / read_seconds / 1e6:.0f} MB/s")

    targets = []
    ratio = single / median["command 8"]
    targets.append((f"--jobs 8 >= 3x single-threaded puts: {ratio:.2f}x",
                    ratio >= 3.0))
    if baseline:
        share = median["command 8"] / median["previous 8"]
        targets.append((f"--jobs 8 <= 1/3 of the previous command's: "
                        f"{share:.2f}", share <= 1 / 3))
    targets.append((f"put phase >= 600 MB/s: {put_rate:.0f} MB/s",
                    put_rate >= 600))
    walls = [median[f"command {jobs}"] for jobs in INGEST_JOBS]
    falling = all(later < earlier for earlier, later in zip(walls, walls[1:]))
    targets.append((
        "wall time falling with jobs up to 8: "
        + " > ".join(f"{wall:.2f}" for wall in walls), falling))
    for text, met in targets:
        print(f"  target {text}: {'met' if met else 'MISSED'}")
        if not met:
            notes.append(f"ingest target missed: {text}")
    return notes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--scale", type=float, default=1.0, help="multiplies every operation count"
    )
    parser.add_argument("--phase-cap-seconds", type=float, default=1.0)
    parser.add_argument(
        "--read-seconds", type=float, default=0.25, help="length of every read phase"
    )
    parser.add_argument("--sections", default="stores,readers,cold,ingest")
    parser.add_argument("--dir", help="scratch directory (default: a temporary one)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--ingest-timeout", type=float, default=240.0)
    parser.add_argument(
        "--ingest-baseline",
        metavar="CLI_PY",
        help="the previous command line's cli.py, run with --jobs 8 beside "
        "this one",
    )
    parser.add_argument(
        "--ingest-single-thread",
        nargs=2,
        metavar=("DIR", "STORE"),
        help=argparse.SUPPRESS,
    )
    parser.add_argument(
        "--reader-process",
        nargs=3,
        metavar=("STORE", "KEYS", "SECONDS"),
        help=argparse.SUPPRESS,
    )
    args = parser.parse_args(argv)
    if args.reader_process:
        store, keys, seconds = args.reader_process
        reader_process(store, int(keys), float(seconds))
        return 0
    if args.ingest_single_thread:
        ingest_single_thread(*args.ingest_single_thread)
        return 0
    sections = set(args.sections.split(","))
    start = time.perf_counter()
    versions = ", ".join(
        f"{name} {importlib.metadata.version(name)}"
        for name in ("vellamor", "diskcache", "lmdb", "rocksdict")
    )
    print(
        f"python_bench: {versions}, sqlite3 {sqlite3.sqlite_version}; "
        f"{os.cpu_count()} cores, scale {args.scale}"
    )
    notes: list[str] = []
    with tempfile.TemporaryDirectory(prefix="vellamor-py-bench-", dir=args.dir) as root:
        if "stores" in sections:
            notes += run_stores(args, root)
        if "readers" in sections:
            notes += run_readers(args, root)
        if "cold" in sections:
            notes += run_cold(args, root)
        if "ingest" in sections:
            notes += run_ingest(args, root)
    print(f"\npython_bench: done in {time.perf_counter() - start:.0f} s")
    for note in notes:
        print(f"  note: {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
