"""The ingest of a directory tree: the listing of its files, the store's
threaded ingest of them in batches, the threads that read them back, and the
figures of a store after each."""

from __future__ import annotations

import hashlib
import itertools
import os
import stat
import sys
import threading
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from typing import (
    Any,
    Callable,
    Dict,
    FrozenSet,
    Iterable,
    Iterator,
    List,
    Sequence,
    Set,
    Tuple,
)

import vellamor
from vellamor.cli.progress import Progress, RunningTotals

# A worker reads and stores files in batches of at most this many files and
# bytes, so that one transaction (or one release of the interpreter lock)
# carries many small files while memory stays bounded by jobs x batch bytes.
BATCH_FILES = 64
BATCH_BYTES = 8 << 20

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


class ReadBack:
    """What reading every stored value back found: the bytes read, the
    values that came back as an earlier file with the same normalized text
    (`twins`), and the keys whose values did not come back as stored."""

    def __init__(self) -> None:
        self.logical_bytes = 0
        self.twins = 0
        self.mismatched: List[bytes] = []


def read_back(store: vellamor.Store, fingerprints: Dict[bytes, Tuple[int, bytes]],
              jobs: int, normalization: str, progress: Progress) -> ReadBack:
    """Reads the value of every key of `fingerprints` on `jobs` threads and
    compares it with what the ingest stored. With a normalization mode, a
    file whose normalized form equals an earlier one's comes back as the
    bytes of whichever of them was stored first: a twin, not a mismatch."""
    found = ReadBack()
    lock = threading.Lock()

    def check(batch: List[bytes]) -> Tuple[int, int]:
        values = store.get_many(batch)
        differ: List[bytes] = []
        size = 0
        for key, value in zip(batch, values):
            if value is None or fingerprint(value) != fingerprints[key]:
                differ.append(key)
            size += len(value) if value is not None else 0
        with lock:
            found.logical_bytes += size
            if normalization == "NONE":
                found.mismatched.extend(differ)
            else:
                found.twins += len(differ)
        return len(batch), 0

    run_batches(jobs, check, batches(list(fingerprints), lambda k: 1),
                lambda done: progress.update(*done))
    return found
