"""The ``vellamor`` command line: store directory trees, inspect, read, write
and maintain stores from a shell.

Run ``vellamor --help`` (or ``python -m vellamor --help``) for the commands
and ``vellamor COMMAND --help`` for each command's arguments.

Exit status: 0 on success, 1 when the store reports an error (its message is
printed, without a traceback), 2 for a usage error.

Keys on the command line are text. A key that is not valid UTF-8 is given as
the shell passes such bytes: Python decodes them with the ``surrogateescape``
rule, and this tool encodes them back to the very same bytes (``os.fsencode``),
so every key that ``vellamor ls`` prints can be given back to ``get`` and
``rm``.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import itertools
import json
import os
import stat
import sys
import threading
import time
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    FrozenSet,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Set,
    Tuple,
)

import vellamor
from vellamor import dump

PROG = "vellamor"

# A worker reads and stores files in batches of at most this many files and
# bytes, so that one transaction (or one release of the interpreter lock)
# carries many small files while memory stays bounded by jobs x batch bytes.
BATCH_FILES = 64
BATCH_BYTES = 8 << 20

# Seconds between two progress lines when the output is not a terminal.
PLAIN_PROGRESS_INTERVAL = 2.0

SIZE_UNITS = {
    "": 1,
    "b": 1,
    "k": 1 << 10,
    "kb": 1 << 10,
    "kib": 1 << 10,
    "m": 1 << 20,
    "mb": 1 << 20,
    "mib": 1 << 20,
    "g": 1 << 30,
    "gb": 1 << 30,
    "gib": 1 << 30,
    "t": 1 << 40,
    "tb": 1 << 40,
    "tib": 1 << 40,
}
DURATION_UNITS = {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}

UINT64_MAX = (1 << 64) - 1


class CommandError(Exception):
    """A failure the command reports with its message and an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------------------
# Argument types


def _split_number(text: str) -> Tuple[int, str]:
    stripped = text.strip()
    digits = len(stripped) - len(stripped.lstrip("0123456789"))
    if digits == 0:
        raise ValueError(text)
    return int(stripped[:digits]), stripped[digits:].strip().lower()


def _counted_arg(text: str, units: dict[str, int], kind: str, examples: str) -> int:
    """A number with an optional unit of `units`, as an argparse type."""
    try:
        number, unit = _split_number(text)
        value = number * units[unit]
    except (ValueError, KeyError):
        raise argparse.ArgumentTypeError(
            f"invalid {kind} {text!r} (examples: {examples})"
        ) from None
    if value > UINT64_MAX:
        raise argparse.ArgumentTypeError(f"{kind} {text!r} is too large")
    return value


def size_arg(text: str) -> int:
    """A byte count: digits with an optional binary unit (K, M, G, T, with or
    without B or iB; 1K = 1024)."""
    return _counted_arg(text, SIZE_UNITS, "size", "1000000, 512K, 64MiB, 2G")


def duration_arg(text: str) -> int:
    """Seconds: digits with an optional unit (s, m, h, d, w)."""
    return _counted_arg(text, DURATION_UNITS, "duration", "3600, 90s, 30m, 12h, 7d")


def jobs_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"invalid job count {text!r}")
    return value


def limit_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"invalid limit {text!r}")
    return value


def key_bytes(key: str) -> bytes:
    """A key from the command line as the bytes it stands for."""
    return os.fsencode(key)


def key_text(key: Any) -> str:
    """A key from the store as text that round-trips through key_bytes."""
    if isinstance(key, (bytes, bytearray)):
        return os.fsdecode(bytes(key))
    return str(key)


# ---------------------------------------------------------------------------
# Output


def print_json(data: Any, stream: Optional[IO[str]] = None) -> None:
    """`data` as indented JSON on `stream` (stdout by default)."""
    out = sys.stdout if stream is None else stream
    json.dump(data, out, indent=2)
    out.write("\n")


def print_table(title: Optional[str], rows: Sequence[Tuple[str, str]]) -> None:
    """Labels and figures, the figures right-aligned in one column."""
    if title is not None:
        print(title)
    if not rows:
        return
    width = max(len(label) for label, _ in rows)
    figures = max(len(figure) for _, figure in rows)
    for label, figure in rows:
        print(f"  {label:<{width}}  {figure:>{max(figures, 14)}}")


class Progress:
    """Progress of a long task on stderr: a bar on a terminal, a plain line
    every few seconds otherwise, or nothing."""

    def update(self, items: int, size: int) -> None:
        raise NotImplementedError

    def set_total(self, items: int) -> None:
        """A new estimate of the number of items (0: unknown)."""

    def close(self) -> None:
        raise NotImplementedError


class NoProgress(Progress):
    def update(self, items: int, size: int) -> None:
        pass

    def close(self) -> None:
        pass


class BarProgress(Progress):
    """A tqdm bar: over bytes with the item count beside it when the total
    size is known, else over items."""

    def __init__(self, label: str, unit: str, total_items: int,
                 total_size: Optional[int], stream: IO[str]) -> None:
        from tqdm import tqdm  # type: ignore[import-untyped]

        self._unit = unit
        self._total_items = total_items
        self._items = 0
        self._by_size = total_size is not None
        self._bar = tqdm(
            total=total_size if self._by_size else (total_items or None),
            desc=label,
            unit="B" if self._by_size else f" {unit}",
            unit_scale=self._by_size,
            unit_divisor=1024,
            file=stream,
            dynamic_ncols=True,
            leave=True,
        )
        if self._by_size:
            self._bar.set_postfix_str(self._postfix(), refresh=False)

    def _postfix(self) -> str:
        if not self._total_items:  # unknown: a stream read to its end
            return f"{self._items:,} {self._unit}"
        return f"{self._items:,}/{self._total_items:,} {self._unit}"

    def update(self, items: int, size: int) -> None:
        self._items += items
        if self._by_size:
            self._bar.set_postfix_str(self._postfix(), refresh=False)
            self._bar.update(size)
        else:
            self._bar.update(items)

    def set_total(self, items: int) -> None:
        self._total_items = items
        if not self._by_size:
            self._bar.total = items or None
            self._bar.refresh()

    def close(self) -> None:
        self._bar.refresh()
        self._bar.close()


class PlainProgress(Progress):
    """One line now and then, for logs and pipes, and one at the end."""

    def __init__(self, label: str, unit: str, total_items: int,
                 total_size: Optional[int], stream: IO[str],
                 interval: float = PLAIN_PROGRESS_INTERVAL) -> None:
        self._label = label
        self._unit = unit
        self._total_items = total_items
        self._total_size = total_size
        self._stream = stream
        self._interval = interval
        self._items = 0
        self._size = 0
        self._start = time.monotonic()
        self._last = self._start

    def set_total(self, items: int) -> None:
        self._total_items = items

    def _line(self, now: float) -> str:
        elapsed = max(now - self._start, 1e-9)
        total = f"{self._total_items:,}" if self._total_items else "?"
        text = f"{self._label}: {self._items:,}/{total} {self._unit}"
        if self._total_size is not None:
            text += (f", {format_bytes(self._size)}/"
                     f"{format_bytes(self._total_size)}, "
                     f"{format_bytes(self._size / elapsed)}/s")
        return text + f", {elapsed:.1f}s"

    def update(self, items: int, size: int) -> None:
        self._items += items
        self._size += size
        now = time.monotonic()
        if now - self._last >= self._interval:
            self._last = now
            print(self._line(now), file=self._stream, flush=True)

    def close(self) -> None:
        print(self._line(time.monotonic()) + " (done)", file=self._stream,
              flush=True)


class RunningTotals:
    """Moves a Progress by running totals, as the store's callbacks report
    them: each call adds what the totals grew by since the last."""

    def __init__(self, progress: Progress) -> None:
        self._progress = progress
        self._items = 0
        self._size = 0

    def __call__(self, items: int, size: int = 0) -> None:
        more_items = max(items - self._items, 0)
        more_size = max(size - self._size, 0)
        if more_items or more_size:
            self._progress.update(more_items, more_size)
            self._items += more_items
            self._size += more_size


def progress_mode(mode: str, piped: str) -> str:
    """What a --progress choice shows: its `auto` is a bar on a terminal and
    `piped` (plain or none) otherwise."""
    if mode == "auto":
        return "bar" if sys.stderr.isatty() else piped
    return mode


def make_progress(mode: str, piped: str, label: str, unit: str,
                  total_items: int,
                  total_size: Optional[int] = None) -> Progress:
    """The progress of `mode` (a --progress choice; see progress_mode)."""
    stream = sys.stderr
    mode = progress_mode(mode, piped)
    if mode == "bar":
        return BarProgress(label, unit, total_items, total_size, stream)
    if mode == "plain":
        return PlainProgress(label, unit, total_items, total_size, stream)
    return NoProgress()


def format_bytes(size: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(size) < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")


# ---------------------------------------------------------------------------
# Opening stores


def store_options(normalization: Optional[str] = None) -> vellamor.Options:
    """Options that open a store by its recorded settings; `normalization`,
    when given, is the mode of a store that records none yet (see
    check_normalization for one that does)."""
    options = vellamor.Options()
    options.use_recorded_settings = True
    if normalization is not None:
        options.normalization_mode = vellamor.NormalizationMode.__members__[
            normalization]
    return options


def check_normalization(store: vellamor.Store, path: str,
                        normalization: Optional[str]) -> None:
    """Refuses a normalization mode asked for on the command line that the
    store, which records another, would not use."""
    recorded = store.settings["normalization_mode"].name
    if normalization is not None and normalization != recorded:
        raise CommandError(
            f"{path} records normalization mode {recorded}; it cannot take "
            f"values under {normalization}, which would never be found as "
            "duplicates of those stored under its own mode")


def open_existing(path: str,
                  options: Optional[vellamor.Options] = None,
                  read_only: bool = False) -> vellamor.Store:
    """Opens the store at `path`, refusing to create one: a command that only
    reads or maintains a store must not leave a new empty store behind after
    a mistyped path. With `read_only` the store is opened for reading only,
    which works beside a process that holds it and on a directory that may
    only be read."""
    if not _exists(path) or not os.path.isdir(path):
        raise CommandError(f"no store at {path}")
    if not is_store(path):
        raise CommandError(f"{path} is not a store")
    return vellamor.open(path, options, read_only=read_only)


def is_store(path: str) -> bool:
    """True if `path` holds a store: every store directory has the
    database's CURRENT file from its creation on."""
    return _exists(os.path.join(path, "CURRENT"))


def _exists(path: str) -> bool:
    """True if `path` exists, False if it or a directory on the way is
    missing; raises OSError when the system will not say (permission
    denied, say), which main() reports: only a missing entry means "no
    store"."""
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    return True


def open_or_create(path: str,
                   options: Optional[vellamor.Options] = None) -> vellamor.Store:
    """Opens the store at `path`, creating it when nothing is there or the
    directory is empty; refuses to spread a new store's files into a
    directory that holds other things."""
    if _exists(path):
        if not os.path.isdir(path):
            raise CommandError(f"{path} is not a store")
        if not is_store(path) and os.listdir(path):
            raise CommandError(f"{path} is not a store, and not empty")
    return vellamor.open(path, options)


# ---------------------------------------------------------------------------
# ingest

FileEntry = Tuple[str, bytes, int]  # file path, key, size when listed


def list_files(root: str, exclude: FrozenSet[str]) -> Tuple[List[FileEntry], int]:
    """Every regular file under `root` (symbolic links are not followed),
    in sorted walk order, except below directories named in `exclude`, and
    the number of entries that could not be listed."""
    files: List[FileEntry] = []
    unreadable = 0

    def on_error(error: OSError) -> None:
        nonlocal unreadable
        unreadable += 1
        print(f"skipped {error.filename}: {error.strerror}", file=sys.stderr)

    for dirpath, dirnames, filenames in os.walk(root, onerror=on_error):
        dirnames[:] = sorted(d for d in dirnames if d not in exclude)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                info = os.lstat(path)
            except OSError as e:
                on_error(e)
                continue
            if not stat.S_ISREG(info.st_mode):
                continue
            # Keys are bytes so that file names that are not valid UTF-8 are
            # stored as they are.
            key = os.fsencode(os.path.relpath(path, root).replace(os.sep, "/"))
            files.append((path, key, info.st_size))
    return files, unreadable


def batches(entries: Sequence[Any], size_of: Callable[[Any], int]
            ) -> Iterator[List[Any]]:
    batch: List[Any] = []
    batch_bytes = 0
    for entry in entries:
        size = size_of(entry)
        if batch and (len(batch) >= BATCH_FILES
                      or batch_bytes + size > BATCH_BYTES):
            yield batch
            batch, batch_bytes = [], 0
        batch.append(entry)
        batch_bytes += size
    if batch:
        yield batch


def fingerprint(data: bytes) -> Tuple[int, bytes]:
    """What the read back compares a value by: its size and SHA-256, as the
    ingest reports them for the bytes it read."""
    return len(data), hashlib.sha256(data).digest()


def run_batches(jobs: int, work: Callable[[Any], Any], items: Iterable[Any],
                on_done: Callable[[Any], None]) -> None:
    """Runs `work` on every item, on `jobs` threads (on this one when jobs is
    1), and hands each result to `on_done` on this thread. The first
    exception stops the remaining work and is raised."""
    if jobs == 1:
        for item in items:
            on_done(work(item))
        return
    executor = ThreadPoolExecutor(max_workers=jobs,
                                  thread_name_prefix="vellamor-ingest")
    try:
        # At most a few batches per thread are in flight, so memory stays
        # bounded however large the tree is.
        pending: Set["Future[Any]"] = set()
        source = iter(items)
        for item in itertools.islice(source, 2 * jobs):
            pending.add(executor.submit(work, item))
        while pending:
            done, pending = wait(pending, return_when=FIRST_EXCEPTION)
            for future in done:
                on_done(future.result())
            for item in itertools.islice(source, len(done)):
                pending.add(executor.submit(work, item))
    finally:
        executor.shutdown(wait=True, cancel_futures=True)


class IngestResult:
    def __init__(self) -> None:
        self.fingerprints: Dict[bytes, Tuple[int, bytes]] = {}
        self.logical_bytes = 0
        self.skipped = 0


def ingest_tree(store: vellamor.Store, files: List[FileEntry], jobs: int,
                progress: Progress) -> IngestResult:
    """Stores `files` with the store's own ingest, whose worker threads read,
    hash and store them without the interpreter lock. `progress` advances a
    few times a second by the files finished and the bytes stored (capped at
    the listed total), and at the end by the rest of the listed bytes."""
    result = IngestResult()
    total_size = sum(size for _, _, size in files)
    shown = RunningTotals(progress)

    def on_progress(files_done: int, bytes_done: int, _total: int) -> None:
        shown(files_done, min(bytes_done, total_size))

    report = store.ingest([(key, path) for path, key, _ in files], jobs=jobs,
                          batch_files=BATCH_FILES, batch_bytes=BATCH_BYTES,
                          progress=on_progress)
    # Files that failed or shrank leave listed bytes unshown.
    shown(len(files), total_size)
    for index, error in report["errors"]:
        print(f"skipped {files[index][0]}: {error.strerror}", file=sys.stderr)
    result.skipped = len(report["errors"])
    for (_, key, _), stored in zip(files, report["stored"]):
        if stored is not None:
            result.fingerprints[key] = stored
    result.logical_bytes = report["bytes_stored"]
    return result


def figures(store: vellamor.Store, logical_bytes: int,
            seconds: float) -> Dict[str, Any]:
    """The figures of a store the command holds read-write, whose kept
    counts are exact: no scan beside the health's walk."""
    health = store.get_health()
    return {
        "keys": store.count_keys(approximate=True),
        "unique_values": store.count_unique_values(approximate=True),
        "logical_bytes": logical_bytes,
        "stored_bytes": health["total_bytes"],
        "dedup_ratio": health["dedup_ratio"],
        "seconds": round(seconds, 3),
    }


def figure_rows(block: Dict[str, Any]) -> List[Tuple[str, str]]:
    return [
        ("keys", f"{block['keys']:,}"),
        ("unique values", f"{block['unique_values']:,}"),
        ("logical bytes", f"{block['logical_bytes']:,}"),
        ("stored bytes", f"{block['stored_bytes']:,}"),
        ("dedup ratio", f"{block['dedup_ratio']:.3f}"),
        ("time", f"{block['seconds']:.2f}s"),
    ]


def cmd_ingest(args: argparse.Namespace) -> int:
    directory: str = args.directory
    if not os.path.isdir(directory):
        args.parser.error(f"{directory} is not a directory")
    exclude = frozenset(args.exclude or ())
    options = store_options(args.normalization)

    files, unreadable = list_files(directory, exclude)
    total_bytes = sum(size for _, _, size in files)

    start = time.perf_counter()
    with open_or_create(args.store, options) as store:
        check_normalization(store, args.store, args.normalization)
        normalization = store.settings["normalization_mode"].name
        progress = make_progress(args.progress, args.progress_piped, "ingest",
                                 "files", len(files), total_bytes)
        try:
            result = ingest_tree(store, files, args.jobs, progress)
        finally:
            progress.close()
        store.flush()
        ingested = figures(store, result.logical_bytes,
                           time.perf_counter() - start)

    # Read everything back from the reopened store. With a normalization
    # mode, a file whose normalized form equals an earlier one's comes back as
    # the bytes of whichever of them was stored first.
    start = time.perf_counter()
    keys = list(result.fingerprints)
    twins = 0
    logical_bytes = 0
    mismatched: List[bytes] = []
    lock = threading.Lock()
    with vellamor.open(args.store, options) as store:
        progress = make_progress(args.progress, args.progress_piped,
                                 "read back", "values", len(keys))

        def check(batch: List[bytes]) -> Tuple[int, int]:
            values = store.get_many(batch)
            differ: List[bytes] = []
            size = 0
            for key, value in zip(batch, values):
                if value is None or fingerprint(value) != result.fingerprints[key]:
                    differ.append(key)
                size += len(value) if value is not None else 0
            nonlocal twins, logical_bytes
            with lock:
                logical_bytes += size
                if normalization == "NONE":
                    mismatched.extend(differ)
                else:
                    twins += len(differ)
            return len(batch), 0

        try:
            run_batches(args.jobs, check, batches(keys, lambda k: 1),
                        lambda done: progress.update(*done))
        finally:
            progress.close()
        read_back = figures(store, logical_bytes, time.perf_counter() - start)
    if mismatched:
        raise CommandError(
            f"{len(mismatched):,} values did not come back as stored, for "
            f"example {key_text(mismatched[0])!r}")
    read_back["twins"] = twins

    skipped = result.skipped + unreadable
    if args.json:
        print_json({
            "directory": directory,
            "store": args.store,
            "normalization": normalization,
            "jobs": args.jobs,
            "files": len(files),
            "skipped": skipped,
            "ingested": ingested,
            "read_back": read_back,
        })
        return 0
    print_table(f"Ingested {directory} into {args.store} (normalization "
                f"{normalization}, {args.jobs} jobs):",
                figure_rows(ingested))
    if skipped:
        print(f"  {skipped:,} files could not be read and were skipped")
    print_table("After reopening (every value read back):",
                figure_rows(read_back))
    if twins:
        print(f"  {twins:,} values came back as an earlier file with the same "
              "normalized text")
    return 0


# ---------------------------------------------------------------------------
# Store inspection and data


def cmd_stats(args: argparse.Namespace) -> int:
    with open_existing(args.path, read_only=True) as store:
        health = dict(store.get_health())
        data = {
            "path": args.path,
            "keys": store.count_keys(),
            "unique_values": store.count_unique_values(),
            "total_bytes": store.total_bytes,
            "dedup_ratio": health["dedup_ratio"],
            "health": health,
            "settings": dump.settings_header(store.settings),
        }
    if args.json:
        print_json(data)
        return 0
    print_table(f"Store {args.path}:", [
        ("keys", f"{data['keys']:,}"),
        ("unique values", f"{data['unique_values']:,}"),
        ("stored bytes", f"{data['total_bytes']:,}"),
        ("dedup ratio", f"{data['dedup_ratio']:.3f}"),
        ("objects", f"{health['total_objects']:,}"),
        ("expired objects", f"{health['expired_objects']:,}"),
        ("orphaned objects", f"{health['orphaned_objects']:,}"),
        ("oldest object age", f"{health['oldest_object_age_s']:,}s"),
        ("newest access age", f"{health['newest_access_age_s']:,}s"),
    ])
    print_table("Settings" + ("" if data["settings"]["recorded"] else
                              " (not recorded: those it was opened with)")
                + ":", settings_rows(data["settings"]))
    return 0


def settings_rows(settings: Dict[str, Any]) -> List[Tuple[str, str]]:
    ttl = settings["default_ttl_seconds"]
    limit = settings["normalization_max_bytes"]
    return [
        ("normalization mode", settings["normalization_mode"]),
        ("normalization limit", f"{limit:,} bytes" if limit else "none"),
        ("dedup mode", settings["dedup_mode"]),
        ("time to live", f"{ttl:,}s" if ttl else "none"),
        ("collection", "at once" if settings["enable_gc"] else
         "by sweep"),
        ("access tracking",
         f"every {settings['lru_update_interval_seconds']:,}s"
         if settings["track_access_time"] else "off"),
    ]


def cmd_ls(args: argparse.Namespace) -> int:
    prefix = key_bytes(args.prefix)
    with open_existing(args.path, read_only=True) as store:
        # Streamed in pages, as many as the limit asks for.
        keys = store.keys(prefix)
        if args.limit:
            keys = itertools.islice(keys, args.limit)
        if args.json:
            print_json([key_text(k) for k in keys])
            return 0
        out = sys.stdout.buffer
        for key in keys:
            out.write(os.fsencode(key_text(key)) + b"\n")
        out.flush()
    return 0


def cmd_get(args: argparse.Namespace) -> int:
    with open_existing(args.path, read_only=True) as store:
        value = store.get(key_bytes(args.key))
    sys.stdout.buffer.write(value)
    sys.stdout.buffer.flush()
    return 0


def cmd_put(args: argparse.Namespace) -> int:
    source: str = args.file
    if source == "-":
        value = sys.stdin.buffer.read()
    else:
        try:
            with open(source, "rb") as f:
                value = f.read()
        except OSError as e:
            raise CommandError(f"cannot read {source}: {e.strerror}") from None
    with open_or_create(args.path) as store:
        store.put(key_bytes(args.key), value)
    return 0


def cmd_rm(args: argparse.Namespace) -> int:
    with open_existing(args.path) as store:
        store.delete(key_bytes(args.key))
    return 0


# ---------------------------------------------------------------------------
# Maintenance


def report_removed(args: argparse.Namespace, verb: str, count: int,
                   store_bytes: int) -> int:
    if args.json:
        print_json({f"objects_{verb}": count, "total_bytes": store_bytes})
    else:
        print(f"{count:,} objects {verb}; {store_bytes:,} bytes stored")
    return 0


def cmd_sweep(args: argparse.Namespace) -> int:
    with open_existing(args.path) as store:
        count = store.sweep()
        return report_removed(args, "removed", count, store.total_bytes)


def cmd_prune(args: argparse.Namespace) -> int:
    if not args.max_age and not args.max_idle:
        args.parser.error("give --max-age, --max-idle or both (above 0)")
    with open_existing(args.path) as store:
        count = store.prune(args.max_age, args.max_idle)
        return report_removed(args, "removed", count, store.total_bytes)


def cmd_evict(args: argparse.Namespace) -> int:
    with open_existing(args.path) as store:
        count = store.evict_lru(args.target)
        return report_removed(args, "evicted", count, store.total_bytes)


class PhaseProgress:
    """The progress callback of Store.check: one bar (or line) per phase,
    each over that phase's records, whose total is an estimate that may grow.
    """

    def __init__(self, mode: str, piped: str) -> None:
        self._mode = mode
        self._piped = piped
        self._phase: Optional[str] = None
        self._progress: Progress = NoProgress()
        self._shown = RunningTotals(self._progress)
        self._total = 0

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self._phase:
            self.close()
            self._phase = phase
            self._progress = make_progress(self._mode, self._piped,
                                           f"check {phase}", "records", total)
            self._shown = RunningTotals(self._progress)
            self._total = total
        if total != self._total:
            self._total = total
            self._progress.set_total(total)
        self._shown(done)

    def close(self) -> None:
        if self._phase is not None:
            self._progress.close()
            self._phase = None


def cmd_check(args: argparse.Namespace) -> int:
    # A repair also salvages a write-ahead log damaged before its end, which
    # a plain open refuses.
    options = store_options()
    options.salvage_damaged_log = bool(args.repair)
    try:
        store = open_existing(args.path, options, read_only=not args.repair)
    except vellamor.CorruptionError as e:
        # A store that cannot be opened is the check's finding.
        if args.json:
            print_json({"ok": False, "open_error": str(e)})
        else:
            print(f"Checked {args.path}: the store cannot be opened")
            print(f"  {e}")
            if not args.repair:
                print("  (check --repair salvages a damaged write-ahead log)")
        return 1
    with store:
        salvage = getattr(store, "log_salvage", None)
        progress = PhaseProgress(args.progress, args.progress_piped)
        try:
            report = dict(store.check(repair=args.repair, progress=progress))
        finally:
            progress.close()
    if salvage is not None:
        report["log_salvage"] = dict(salvage)
    if args.json:
        print_json(report)
    else:
        if salvage is not None:
            print_log_salvage(salvage)
        print_check_report(args.path, report)
    # `ok` holds when nothing was found, or (with repair) when everything
    # found was repaired.
    return 0 if report.get("ok") else 1


def print_log_salvage(salvage: vellamor.LogSalvageReport) -> None:
    print_table("Salvaged a damaged write-ahead log:", [
        ("records recovered", f"{salvage['records_recovered']:,}"),
        ("records skipped", f"{salvage['records_skipped']:,}"),
        ("bytes skipped", f"{salvage['bytes_skipped']:,}"),
    ])
    for damage in salvage["damage"]:
        print(f"  damaged: {damage}")


CHECK_COUNTS = [
    ("keys_checked", "keys checked"),
    ("objects_checked", "objects checked"),
    ("dedup_entries_checked", "dedup entries checked"),
    ("lru_entries_checked", "LRU entries checked"),
    ("bytes_checked", "bytes checked"),
    ("objects_other_mode", "objects of another mode"),
]


def print_check_report(path: str, report: Dict[str, Any]) -> None:
    problems: List[Dict[str, Any]] = list(report.get("problems", []))
    found = sum(report.get("problem_counts", {}).values()) or len(problems)
    if not found:
        status = "no problems found"
    else:
        status = f"{found:,} problems found"
        if "repaired" in report:
            status += f", {report['repaired']:,} repaired"
    rows = [(label, f"{report[name]:,}") for name, label in CHECK_COUNTS
            if isinstance(report.get(name), int)]
    if "byte_total_checked" in report:
        rows.append(("byte total checked",
                     "yes" if report["byte_total_checked"] else "no (busy)"))
    print_table(f"Checked {path}: {status}", rows)
    counts: Dict[str, int] = report.get("problem_counts", {})
    if counts:
        repaired: Dict[str, int] = report.get("repaired_counts", {})
        print_table("Problems by kind:", [
            (kind, f"{count:,}" + (f" ({repaired.get(kind, 0):,} repaired)"
                                   if "repaired" in report else ""))
            for kind, count in sorted(counts.items())])
    if problems:
        print("Examples:")
    for problem in problems:
        mark = " (repaired)" if problem.get("repaired") else ""
        print(f"  {problem.get('kind')}: {problem.get('detail')}{mark}")
    omitted = report.get("problems_omitted", 0)
    if omitted:
        print(f"  ... and {omitted:,} more")


# ---------------------------------------------------------------------------
# Backup, dump and load

# The settings a dump records, as Options fields.
SETTING_FIELDS = (
    "normalization_mode",
    "normalization_max_bytes",
    "dedup_mode",
    "default_ttl_seconds",
    "enable_gc",
    "track_access_time",
    "lru_update_interval_seconds",
)


def store_settings(store: vellamor.Store) -> Dict[str, Any]:
    """The settings an open store records (or, without a record, those it
    was opened with), as a dump records them."""
    recorded: Mapping[str, Any] = store.settings
    return {name: recorded[name] for name in SETTING_FIELDS}


def options_from_settings(settings: Dict[str, Any]) -> vellamor.Options:
    """Options carrying the settings a dump recorded (modes by name)."""
    options = vellamor.Options()
    enums: Dict[str, Any] = {"normalization_mode": vellamor.NormalizationMode,
             "dedup_mode": vellamor.DedupMode}
    for name in SETTING_FIELDS:
        if name not in settings or not hasattr(options, name):
            continue
        value = settings[name]
        if name in enums:
            members = enums[name].__members__
            if value not in members:
                raise CommandError(f"the dump records {name} {value!r}, which "
                                   "this vellamor does not know")
            value = members[value]
        setattr(options, name, value)
    return options


def cmd_backup(args: argparse.Namespace) -> int:
    with open_existing(args.path) as store:
        store.backup(args.dest)
        keys, total_bytes = len(store), store.total_bytes
    if args.json:
        print_json({"path": args.path, "dest": args.dest, "keys": keys,
                    "total_bytes": total_bytes})
    else:
        print(f"Backed up {args.path} to {args.dest}: {keys:,} keys, "
              f"{total_bytes:,} bytes stored")
    return 0


def open_output(name: str) -> Tuple[IO[bytes], bool]:
    """The stream a dump goes to, and whether this command opened it."""
    if name == "-":
        if sys.stdout.isatty():
            raise CommandError("a dump is binary: give a FILE, or redirect "
                               "the output to a file or a pipe", status=2)
        return sys.stdout.buffer, False
    try:
        return open(name, "xb"), True
    except OSError as e:
        raise CommandError(f"cannot write {name}: {e.strerror}") from None


def cmd_dump(args: argparse.Namespace) -> int:
    # Read-only: a dump works beside the process that holds the store, and
    # records no access times.
    with open_existing(args.path, read_only=True) as store:
        settings = store_settings(store)
        out, opened = open_output(args.file)
        mode = progress_mode(args.progress, args.progress_piped)
        # A read-only store counts its keys by a scan: only for a progress
        # that shows their number.
        total = len(store) if mode != "none" else 0
        progress = make_progress(mode, args.progress_piped, "dump", "keys",
                                 total)
        try:
            summary = dump.dump_store(store, out, settings,
                                      lambda keys, _: progress.update(keys, 0))
            out.flush()
        except OSError as e:
            raise CommandError(f"cannot write {args.file}: {e.strerror}"
                               ) from None
        finally:
            progress.close()
            if opened:
                out.close()
    data = {"path": args.path, "file": args.file, "keys": summary.keys,
            "values": summary.values, "value_bytes": summary.value_bytes,
            "dump_bytes": summary.dump_bytes}
    # The summary goes to stderr when the dump itself goes to stdout.
    stream = sys.stdout if opened else sys.stderr
    if args.json:
        print_json(data, stream)
    else:
        print(f"Dumped {args.path}: {summary.keys:,} keys, {summary.values:,} "
              f"values ({summary.value_bytes:,} bytes), {summary.dump_bytes:,} "
              "bytes of dump", file=stream)
    return 0


def open_input(name: str) -> Tuple[IO[bytes], Optional[int]]:
    """The stream a load reads, and its size when it is a file."""
    if name == "-":
        return sys.stdin.buffer, None
    try:
        source = open(name, "rb")
    except OSError as e:
        raise CommandError(f"cannot read {name}: {e.strerror}") from None
    return source, os.fstat(source.fileno()).st_size


@contextlib.contextmanager
def reading_dump(name: str) -> Iterator[None]:
    """Reports a damaged dump, or a failure to read it, naming the file. The
    store is opened outside it: a store directory that the system will not
    show is main()'s to report, with its own path."""
    try:
        yield
    except dump.DumpFormatError as e:
        raise CommandError(f"{name}: {e}") from None
    except OSError as e:
        raise CommandError(f"cannot read {name}: {e.strerror}") from None


def cmd_load(args: argparse.Namespace) -> int:
    source, size = open_input(args.file)
    try:
        with reading_dump(args.file):
            settings, reader = dump.read_settings(source)
        # A new store takes the dump's settings; an existing one keeps its
        # own.
        created = not is_store(args.path)
        options = options_from_settings(settings) if created else None
        with open_or_create(args.path, options) as store:
            progress = make_progress(args.progress, args.progress_piped,
                                     "load", "keys", 0, size)
            try:
                with reading_dump(args.file):
                    summary = dump.load_store(store, reader, progress.update)
            finally:
                progress.close()
            # The counts the store keeps, exact on this open, which writes:
            # no scan of what was just loaded.
            keys = store.count_keys(approximate=True)
            values = store.count_unique_values(approximate=True)
    finally:
        if source is not sys.stdin.buffer:
            source.close()
    if args.json:
        print_json({"path": args.path, "file": args.file, "created": created,
                    "keys_loaded": summary.keys,
                    "values_loaded": summary.values,
                    "value_bytes": summary.value_bytes,
                    "keys": keys, "unique_values": values,
                    "settings": dump.settings_header(settings)})
    else:
        print(f"Loaded {summary.keys:,} keys and {summary.values:,} values "
              f"into {'the new store ' if created else ''}{args.path}; it "
              f"holds {keys:,} keys and {values:,} unique values")
    return 0


# ---------------------------------------------------------------------------
# The parser


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Vellamor: an embedded content-deduplicated key-value "
        "store. Store directory trees, inspect, read, write and maintain "
        "stores.",
        epilog="Exit status: 0 on success, 1 on a store error, 2 on a usage "
        "error. Run '%(prog)s COMMAND --help' for a command's arguments.",
    )
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {vellamor.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND",
                                     required=True)

    def command(name: str, handler: Callable[[argparse.Namespace], int],
                help_text: str, json_flag: bool = False
                ) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.set_defaults(handler=handler, parser=sub)
        if json_flag:
            sub.add_argument("--json", action="store_true",
                             help="print the figures as JSON, for scripts")
        return sub

    def path_arg(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("path", metavar="PATH", help="store directory")

    def progress_arg(sub: argparse.ArgumentParser, piped: str = "plain") -> None:
        """--progress, whose `auto` is `piped` off a terminal."""
        otherwise = {"plain": "plain lines", "none": "nothing"}[piped]
        sub.set_defaults(progress_piped=piped)
        sub.add_argument(
            "--progress", choices=["auto", "bar", "plain", "none"],
            default="auto",
            help=f"progress on stderr: a bar on a terminal and {otherwise} "
            "otherwise (auto, the default), or always one of them, or none")

    default_jobs = min(os.cpu_count() or 1, 8)
    sub = command("ingest", cmd_ingest,
                  "Store every file of a directory tree under its relative "
                  "path, in parallel, then read every value back from the "
                  "reopened store and show the deduplication figures.",
                  json_flag=True)
    sub.add_argument("directory", metavar="DIR", help="directory to store")
    sub.add_argument("--store", metavar="PATH", required=True,
                     help="store directory (created when missing or empty)")
    sub.add_argument(
        "--normalization", choices=list(vellamor.NormalizationMode.__members__),
        default=None,
        help="text normalization applied before hashing, for a new store "
        "(default: NONE; an existing store keeps the mode it records, and "
        "another one is refused); equivalent files then share one value, and "
        "read back as the first of them stored")
    sub.add_argument("--jobs", "-j", type=jobs_arg, default=default_jobs,
                     metavar="N",
                     help=f"threads reading and storing files (default: "
                     f"{default_jobs})")
    sub.add_argument("--exclude", metavar="NAME", action="append",
                     help="skip directories of this name (repeatable)")
    progress_arg(sub)

    sub = command("stats", cmd_stats,
                  "Show keys, unique values, bytes, dedup ratio and the "
                  "health figures of a store.", json_flag=True)
    path_arg(sub)

    sub = command("ls", cmd_ls, "List keys in bytewise order, one a line.",
                  json_flag=True)
    path_arg(sub)
    sub.add_argument("--prefix", metavar="P", default="",
                     help="only keys that begin with P")
    sub.add_argument("--limit", metavar="N", type=limit_arg, default=0,
                     help="at most N keys (default: 0, every key)")

    sub = command("get", cmd_get, "Write the value of KEY to stdout.")
    path_arg(sub)
    sub.add_argument("key", metavar="KEY")

    sub = command("put", cmd_put,
                  "Store the contents of FILE (or stdin) under KEY; the "
                  "store is created when missing.")
    path_arg(sub)
    sub.add_argument("key", metavar="KEY")
    sub.add_argument("file", metavar="FILE", nargs="?", default="-",
                     help="file to store, or - for stdin (the default)")

    sub = command("rm", cmd_rm, "Delete KEY.")
    path_arg(sub)
    sub.add_argument("key", metavar="KEY")

    sub = command("sweep", cmd_sweep,
                  "Remove expired and orphaned objects, and keys that point "
                  "at nothing.", json_flag=True)
    path_arg(sub)

    sub = command("prune", cmd_prune,
                  "Remove objects older or idler than the limits given.",
                  json_flag=True)
    path_arg(sub)
    sub.add_argument("--max-age", metavar="S", type=duration_arg, default=0,
                     help="remove objects created longer ago than S seconds "
                     "(units s, m, h, d, w allowed: 7d)")
    sub.add_argument("--max-idle", metavar="S", type=duration_arg, default=0,
                     help="remove objects not read for S seconds")

    sub = command("evict", cmd_evict,
                  "Remove least recently used objects until the store holds "
                  "at most BYTES.", json_flag=True)
    path_arg(sub)
    sub.add_argument("--target", metavar="BYTES", type=size_arg,
                     required=True,
                     help="size to shrink to (units K, M, G, T allowed: 512M)")

    sub = command("check", cmd_check,
                  "Verify that the store's records agree with each other; "
                  "with --repair, mend what can be mended.", json_flag=True)
    path_arg(sub)
    sub.add_argument("--repair", action="store_true",
                     help="fix what can be fixed (never a sound value); "
                     "first salvage a write-ahead log damaged before its end, "
                     "replaying every record that can be read")
    progress_arg(sub)

    sub = command("backup", cmd_backup,
                  "Write a consistent copy of the store into DEST, a new or "
                  "empty directory; the copy is a store of its own.",
                  json_flag=True)
    path_arg(sub)
    sub.add_argument("dest", metavar="DEST",
                     help="directory for the copy (must not exist, or be "
                     "empty)")

    sub = command("dump", cmd_dump,
                  "Write every key and value of the store to FILE (or "
                  "stdout) in the portable dump format: each distinct value "
                  "once, and the store's settings.", json_flag=True)
    path_arg(sub)
    sub.add_argument("file", metavar="FILE", nargs="?", default="-",
                     help="file to create (it must not exist), or - for "
                     "stdout (the default; the summary then goes to stderr)")
    progress_arg(sub, piped="none")

    sub = command("load", cmd_load,
                  "Store every key and value of a dump read from FILE (or "
                  "stdin); a new store takes the settings the dump records.",
                  json_flag=True)
    sub.add_argument("path", metavar="PATH",
                     help="store directory (created when missing or empty)")
    sub.add_argument("file", metavar="FILE", nargs="?", default="-",
                     help="dump to read, or - for stdin (the default)")
    progress_arg(sub, piped="none")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.handler(args)
        return status
    except CommandError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return e.status
    except vellamor.VellamorError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`vellamor ls PATH | head`): stop quietly,
        # and keep the interpreter from reporting the same at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        print(f"{PROG}: error: {describe_os_error(e)}", file=sys.stderr)
        try:
            sys.stdout.flush()
        except OSError:
            # The output itself failed (a full disk under `get > FILE`):
            # keep the interpreter from reporting it again at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1


def describe_os_error(error: OSError) -> str:
    """The path and the system's reason, as "PATH: Permission denied"; the
    output stream stands in for a missing path."""
    reason = error.strerror or str(error)
    if error.filename is None:
        return f"writing the output: {reason}"
    path = os.fsdecode(error.filename)
    if error.filename2 is not None:
        path += f" -> {os.fsdecode(error.filename2)}"
    return f"{path}: {reason}"


if __name__ == "__main__":
    sys.exit(main())
