"""Crash loop: a child process writes to a store from several threads and is
killed with SIGKILL at a random moment; the parent reopens the store, checks
every acknowledged operation against the child's log and checks the store's
integrity, then starts the next child on the same store.

Run as a script for a long run (``make crash-loop CYCLES=1000``); the test
suite runs a short one through ``run()``.

What the child does
    ``threads`` writer threads, each with its own keys (``t<thread>-k<i>``),
    so that every key has exactly one writer and the order of the operations
    on a key is that thread's program order. Values are drawn mostly from a
    small pool shared by every thread (so objects are shared across keys and
    threads, and overwrites and deletes release shared objects) and partly
    unique. Operations: put (a new key or an overwrite), delete, get. One
    maintenance thread runs sweep, prune, eviction, health and flush. The
    store has ``enable_gc`` on or off (chosen per cycle), so deletes and
    overwrites either reclaim at once or leave orphans for sweep.

What is logged
    Each thread's operations are a deterministic sequence (``thread_ops``),
    so the parent knows the n-th operation of a thread without it being sent.
    After a call returns, the child writes one line to a pipe: thread, n,
    outcome, and the number of evictions that had finished when the call
    began. A line is written with one ``os.write`` of less than PIPE_BUF
    bytes, so it arrives whole or not at all. The next operation of each
    thread after its last logged one may have been in flight when the child
    died: it may have taken effect or not.

What "lost" means
    After the reopen, a key whose last acknowledged operation was a put of v
    must read v, and a key whose last acknowledged operation was a delete (or
    a delete that found nothing) must be absent, unless the thread's
    in-flight operation explains what is read instead. A failed operation
    must have changed nothing.

    Sweep runs without a time to live, so it may only remove orphans; prune
    runs with thresholds that no object reaches (creation and access times
    are seconds old), so it may remove nothing. Neither excuses a missing
    key. Eviction does remove referenced objects, and their keys with them:
    a put is excused from being read back exactly when an eviction that had
    not finished when the put began was started at some point before the
    check (in this cycle or a later one). Evictions run only in some cycles
    (``eviction_every``), so most keys are checked strictly. A key that
    reads a value that neither its acknowledged state nor its in-flight
    operation explains is a wrong value, whatever the evictions.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import _vellamor

KEYS_PER_THREAD = 48
SHARED_VALUES = 24

# Operation codes of the writer threads.
PUT = "P"
DELETE = "D"
GET = "G"

# Outcomes as logged.
OK = "ok"
NOT_FOUND = "nf"


def shared_value(index: int) -> bytes:
    """Pool value `index`; lengths vary from a few bytes to a few KiB."""
    return (f"shared-{index}:" * (1 + (index * 37) % 300)).encode()


def unique_value(seed: int, cycle: int, thread: int, n: int) -> bytes:
    return f"unique:{seed}:{cycle}:{thread}:{n}:".encode() * (1 + n % 5)


def key_name(thread: int, index: int) -> str:
    return f"t{thread}-k{index}"


def thread_ops(
    seed: int, cycle: int, thread: int
) -> Iterator[tuple[str, str, bytes | None]]:
    """The operations of one writer thread in one cycle: (code, key, value)."""
    rng = random.Random(f"{seed}:{cycle}:{thread}")
    n = 0
    while True:
        key = key_name(thread, rng.randrange(KEYS_PER_THREAD))
        roll = rng.random()
        if roll < 0.50:
            if rng.random() < 0.8:
                value = shared_value(rng.randrange(SHARED_VALUES))
            else:
                value = unique_value(seed, cycle, thread, n)
            yield PUT, key, value
        elif roll < 0.70:
            yield DELETE, key, None
        else:
            yield GET, key, None
        n += 1


# --------------------------------------------------------------------------
# The child.


class _Log:
    """Lines to the parent; each is one write of less than PIPE_BUF bytes."""

    def __init__(self, fd: int) -> None:
        self._fd = fd

    def line(self, text: str) -> None:
        os.write(self._fd, (text + "\n").encode())


def _child(args: argparse.Namespace) -> None:
    log = _Log(args.log_fd)
    options = _vellamor.Options()
    options.enable_gc = bool(args.gc)
    options.lru_update_interval_seconds = 0  # every get writes an access
    # A time to live that nothing reaches: reads and sweep test expiry.
    options.default_ttl_seconds = args.ttl
    store = _vellamor.Store.open(args.path, options)
    log.line("READY")

    evictions = {"started": args.evictions_before, "finished": args.evictions_before}

    def writer(thread: int) -> None:
        for n, (code, key, value) in enumerate(
            thread_ops(args.seed, args.cycle, thread)
        ):
            finished_before = evictions["finished"]
            outcome = OK
            try:
                if code == PUT:
                    assert value is not None
                    store.put(key, value)
                elif code == DELETE:
                    store.delete(key)
                else:
                    store.get(key)
            except _vellamor.NotFoundError:
                outcome = NOT_FOUND
            except _vellamor.VellamorError as e:
                outcome = "error:" + type(e).__name__
            log.line(f"A {thread} {n} {outcome} {finished_before}")

    def maintenance() -> None:
        rng = random.Random(f"{args.seed}:{args.cycle}:maintenance")
        while True:
            time.sleep(rng.uniform(0.01, 0.08))
            roll = rng.random()
            if roll < 0.35:
                log.line(f"M sweep {store.sweep()}")
            elif roll < 0.55:
                # No object is anywhere near these limits.
                removed = store.prune(max_age_seconds=10**7, max_idle_seconds=10**7)
                log.line(f"M prune {removed}")
            elif roll < 0.75 and args.evict:
                target = store.total_bytes * 3 // 4
                evictions["started"] += 1
                log.line(f"E begin {evictions['started']}")
                evicted = store.evict_lru(target)
                evictions["finished"] += 1
                log.line(f"E end {evictions['finished']} {evicted}")
            elif roll < 0.9:
                store.get_health()
                log.line("M health")
            else:
                store.flush()
                log.line("M flush")

    threads = [
        threading.Thread(target=writer, args=(t,), daemon=True)
        for t in range(args.threads)
    ]
    threads.append(threading.Thread(target=maintenance, daemon=True))
    for t in threads:
        t.start()
    # Runs until killed; a thread that dies of an exception ends the child
    # with an error, which the parent reports.
    while all(t.is_alive() for t in threads):
        time.sleep(0.01)
    os._exit(3)


# --------------------------------------------------------------------------
# The parent.


@dataclasses.dataclass
class KeyState:
    """The last acknowledged state of a key: its value (None = absent), and
    for a value, the number of evictions finished when its put began. A key
    whose object an eviction removed may still exist for a while, naming
    nothing (`dangling`): deleting it may then succeed."""

    value: bytes | None = None
    evictions_finished_before: int = 0
    dangling: bool = False


@dataclasses.dataclass
class Totals:
    cycles: int = 0
    acknowledged: int = 0
    failed_ops: int = 0
    lost_writes: int = 0
    lost_deletes: int = 0
    wrong_values: int = 0
    evicted_keys: int = 0
    check_failures: int = 0
    # Keys an eviction killed half-way left naming nothing, removed by sweep.
    keys_left_by_killed_evictions: int = 0
    child_failures: int = 0
    reopen_seconds: list[float] = dataclasses.field(default_factory=list)
    log_files: list[int] = dataclasses.field(default_factory=list)
    problems: list[str] = dataclasses.field(default_factory=list)

    def problem(self, text: str) -> None:
        if len(self.problems) < 50:
            self.problems.append(text)

    @property
    def failures(self) -> int:
        return (
            self.failed_ops
            + self.lost_writes
            + self.lost_deletes
            + self.wrong_values
            + self.check_failures
            + self.child_failures
        )

    def summary(self) -> str:
        def stat(values: list[float], fmt: str) -> str:
            if not values:
                return "-"
            return "first {} median {} last {} max {}".format(
                *(
                    fmt.format(v)
                    for v in (
                        values[0],
                        statistics.median(values),
                        values[-1],
                        max(values),
                    )
                )
            )

        return "\n".join(
            [
                f"cycles: {self.cycles}",
                f"acknowledged operations: {self.acknowledged}",
                f"failed operations: {self.failed_ops}",
                f"lost writes: {self.lost_writes}",
                f"lost deletes: {self.lost_deletes}",
                f"wrong values: {self.wrong_values}",
                f"keys removed by eviction: {self.evicted_keys}",
                f"check failures: {self.check_failures}",
                "keys left by killed evictions (swept): "
                f"{self.keys_left_by_killed_evictions}",
                f"child failures: {self.child_failures}",
                "reopen time (s): " + stat(self.reopen_seconds, "{:.3f}"),
                "log files after reopen: "
                + stat([float(n) for n in self.log_files], "{:.0f}"),
            ]
            + [f"problem: {p}" for p in self.problems]
        )


def _open_store(path: str) -> _vellamor.Store:
    options = _vellamor.Options()
    options.lru_update_interval_seconds = 0
    return _vellamor.Store.open(path, options)


def check_integrity(
    store: _vellamor.Store, eviction_in_flight: bool, totals: Totals
) -> list[str]:
    """Problems found by the store's own integrity check, or by the public
    figures where the store has no such check.

    An eviction removes an object and then, each in a transaction of its own,
    the keys that name it; killed in between, it leaves keys naming nothing,
    which Sweep removes. Such keys are accepted only when an eviction was
    running at the kill, and only if a sweep then removes them."""
    check = getattr(store, "check", None)
    if check is not None:
        problems = check()["problems"]
        if eviction_in_flight and problems:
            if all(p["kind"] == "dangling_key" for p in problems):
                totals.keys_left_by_killed_evictions += len(problems)
                store.sweep()
                problems = check()["problems"]
        return [f"{p['kind']}: {p['detail']}" for p in problems]
    problems = []
    ids = set()
    for key in store.list_keys():
        if key in store:
            ids.add(store.get_object_id(key))
    unique = store.count_unique_values()
    if unique != len(ids):
        problems.append(
            f"{unique} referenced objects, but readable keys name {len(ids)}"
        )
    health = store.get_health()
    if health["orphaned_objects"] > health["total_objects"]:
        problems.append(f"health figures disagree: {health}")
    return problems


class CrashLoop:
    def __init__(
        self,
        path: str,
        seed: int,
        threads: int,
        max_run_seconds: float,
        eviction_every: int,
        verbose: bool = False,
    ) -> None:
        self.path = path
        self.seed = seed
        self.threads = threads
        self.max_run_seconds = max_run_seconds
        self.eviction_every = eviction_every
        self.verbose = verbose
        self.rng = random.Random(seed)
        self.keys: dict[str, KeyState] = {}
        self.evictions_started = 0
        self.totals = Totals()

    def run(self, cycles: int) -> Totals:
        for cycle in range(cycles):
            self._cycle(cycle)
            if self.verbose and (cycle + 1) % 10 == 0:
                t = self.totals
                print(
                    f"cycle {cycle + 1}: {t.acknowledged} acknowledged, "
                    f"{t.failures} failures, reopen {t.reopen_seconds[-1]:.3f} s",
                    flush=True,
                )
        return self.totals

    def _cycle(self, cycle: int) -> None:
        totals = self.totals
        totals.cycles += 1
        evict = self.eviction_every > 0 and cycle % self.eviction_every == 0
        read_fd, write_fd = os.pipe()
        args = [
            sys.executable,
            os.path.abspath(__file__),
            "--child",
            "--path",
            self.path,
            "--log-fd",
            str(write_fd),
            "--seed",
            str(self.seed),
            "--cycle",
            str(cycle),
            "--threads",
            str(self.threads),
            "--evictions-before",
            str(self.evictions_started),
            "--gc",
            str(self.rng.randrange(2)),
            "--ttl",
            str(self.rng.choice([0, 86400])),
            "--evict",
            str(int(evict)),
        ]
        stderr_path = self.path + ".child-stderr"
        with open(stderr_path, "wb") as stderr:
            child = subprocess.Popen(args, pass_fds=(write_fd,), stderr=stderr)
        os.close(write_fd)
        chunks: list[bytes] = []
        ready = threading.Event()

        def read() -> None:
            with os.fdopen(read_fd, "rb", buffering=0) as pipe:
                while True:
                    chunk = pipe.read(65536)
                    if not chunk:
                        return
                    chunks.append(chunk)
                    ready.set()  # the first line is READY

        reader = threading.Thread(target=read)
        reader.start()
        if self.rng.random() < 0.1:
            # Now and then kill it early, possibly while it is still opening
            # (recovering) the store.
            time.sleep(self.rng.uniform(0.0, 0.1))
        else:
            ready.wait(timeout=60)
            time.sleep(self.rng.uniform(0.05, self.max_run_seconds))
        child.kill()
        returncode = child.wait()
        reader.join()
        if returncode != -signal.SIGKILL:
            totals.child_failures += 1
            with open(stderr_path, "rb") as f:
                err = f.read().decode(errors="replace")
            totals.problem(
                f"cycle {cycle}: child ended with {returncode}: {err[-2000:]}"
            )
        self._apply_log(cycle, b"".join(chunks).decode())

        start = time.monotonic()
        store = _open_store(self.path)
        totals.reopen_seconds.append(time.monotonic() - start)
        totals.log_files.append(
            sum(1 for name in os.listdir(self.path) if name.endswith(".log"))
        )
        try:
            self._verify(cycle, store)
            problems = check_integrity(store, self.eviction_in_flight, totals)
            if problems:
                totals.check_failures += 1
                totals.problem(f"cycle {cycle}: integrity: {problems[:5]}")
        finally:
            store.close()

    def _apply_log(self, cycle: int, text: str) -> None:
        """Replays the acknowledged operations into the expected key states
        and remembers each thread's possibly in-flight operation."""
        self.cycle_start_evictions = self.evictions_started
        self.eviction_in_flight = False
        acked: dict[int, list[tuple[int, str, int]]] = {}
        for line in text.splitlines():
            fields = line.split()
            if fields[0] == "A":
                thread, n, outcome, before = fields[1:]
                acked.setdefault(int(thread), []).append((int(n), outcome, int(before)))
            elif fields[0] == "E" and fields[1] == "begin":
                self.evictions_started += 1
                self.eviction_in_flight = True
            elif fields[0] == "E" and fields[1] == "end":
                self.eviction_in_flight = False
        totals = self.totals
        self.in_flight: dict[str, bytes | None] = {}
        for thread in range(self.threads):
            ops = thread_ops(self.seed, cycle, thread)
            for expected_n, (n, outcome, before) in enumerate(acked.get(thread, [])):
                if n != expected_n:
                    raise AssertionError(f"thread {thread}: log out of order")
                code, key, value = next(ops)
                totals.acknowledged += 1
                if outcome.startswith("error:"):
                    totals.failed_ops += 1
                    totals.problem(f"cycle {cycle}: {code} {key}: {outcome}")
                    continue
                state = self.keys.get(key, KeyState())
                if code == PUT:
                    self.keys[key] = KeyState(value, before)
                    continue
                if code == DELETE:
                    self.keys[key] = KeyState(None, 0)
                if outcome == OK and state.value is None:
                    if code == DELETE and state.dangling:
                        continue
                    totals.wrong_values += 1
                    totals.problem(f"cycle {cycle}: {code} {key} found an absent key")
                elif outcome == NOT_FOUND and state.value is not None:
                    if self._evictable(state):
                        self.keys[key] = KeyState(None, 0, dangling=code == GET)
                    else:
                        totals.lost_writes += 1
                        totals.problem(f"cycle {cycle}: {code} {key} found no value")
                        self.keys[key] = KeyState(None, 0)
            code, key, value = next(ops)
            if code == PUT:
                self.in_flight[key] = value
            elif code == DELETE:
                self.in_flight[key] = None

    def _evictable(self, state: KeyState) -> bool:
        """Whether an eviction that had not finished when the put of the
        state's value began has started since."""
        return (
            state.value is not None
            and self.evictions_started > state.evictions_finished_before
        )

    def _verify(self, cycle: int, store: _vellamor.Store) -> None:
        """Compares every key with its expected state; afterwards the expected
        states are what the store holds."""
        totals = self.totals
        missing = object()

        def names_nothing(key: str) -> bool:
            """Whether an unreadable key still exists, naming a removed
            object (a later delete of it then succeeds)."""
            try:
                store.get_object_id(key)
            except _vellamor.NotFoundError:
                return False
            return True

        for key in set(self.keys) | set(self.in_flight):
            state = self.keys.get(key, KeyState())
            found = store.get(key, missing)
            actual = None if found is missing else found
            if actual == state.value:
                if actual is None:
                    self.keys[key] = KeyState(None, 0, dangling=names_nothing(key))
                continue
            if key in self.in_flight and actual == self.in_flight[key]:
                # The in-flight operation took effect. Its put began after
                # the evictions finished before this cycle, at the earliest.
                dangling = actual is None and names_nothing(key)
                self.keys[key] = KeyState(actual, self.cycle_start_evictions, dangling)
                continue
            if actual is None and self._evictable(state):
                totals.evicted_keys += 1
                self.keys[key] = KeyState(None, 0, dangling=names_nothing(key))
                continue
            elif actual is None:
                totals.lost_writes += 1
                totals.problem(f"cycle {cycle}: {key} lost its value")
            elif state.value is None:
                totals.lost_deletes += 1
                totals.problem(f"cycle {cycle}: deleted {key} is back")
            else:
                totals.wrong_values += 1
                totals.problem(f"cycle {cycle}: {key} reads another value")
            self.keys[key] = KeyState(actual, self.evictions_started)


def run(
    path: str,
    cycles: int,
    seed: int = 1,
    threads: int = 6,
    max_run_seconds: float = 0.6,
    eviction_every: int = 4,
    verbose: bool = False,
) -> Totals:
    """Runs `cycles` crash cycles on a store at `path` (created if needed)."""
    loop = CrashLoop(path, seed, threads, max_run_seconds, eviction_every, verbose)
    return loop.run(cycles)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--path")
    parser.add_argument("--log-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--cycle", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--max-run-seconds", type=float, default=1.0)
    parser.add_argument("--eviction-every", type=int, default=4)
    parser.add_argument(
        "--evictions-before", type=int, default=0, help=argparse.SUPPRESS
    )
    parser.add_argument("--gc", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--ttl", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--evict", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(args)
        return 0
    import tempfile

    seed = args.seed if args.seed is not None else random.randrange(2**31)
    with tempfile.TemporaryDirectory(prefix="vellamor-crash-") as tmp:
        path = args.path or os.path.join(tmp, "db")
        print(f"crash loop: {args.cycles} cycles, {args.threads} threads, seed {seed}")
        totals = run(
            path,
            args.cycles,
            seed=seed,
            threads=args.threads,
            max_run_seconds=args.max_run_seconds,
            eviction_every=args.eviction_every,
            verbose=True,
        )
    print(totals.summary())
    return 1 if totals.failures else 0


if __name__ == "__main__":
    sys.exit(main())
