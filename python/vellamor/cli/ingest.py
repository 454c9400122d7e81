"""The ingest of a directory tree: the listing of its files, the store's
threaded ingest of them in batches, the store's threaded read back of them,
and the figures of a store after each."""

from __future__ import annotations

import os
import sys
from typing import Any, Dict, FrozenSet, List, Tuple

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
    in sorted walk order (a directory's files, then its subdirectories),
    except below directories named in `exclude`, and the number of entries
    that could not be listed."""
    files: List[FileEntry] = []
    unreadable = 0

    def on_error(error: OSError) -> None:
        nonlocal unreadable
        unreadable += 1
        print(f"skipped {error.filename}: {error.strerror}", file=sys.stderr)

    def walk(directory: str, prefix: str) -> None:
        # `prefix` is the directory's path below `root`, with "/" after each
        # name: a key is the prefix and the file's name, with no path
        # arithmetic per file.
        try:
            with os.scandir(directory) as entries:
                listed = sorted(entries, key=lambda entry: entry.name)
        except OSError as e:
            on_error(e)
            return
        subdirectories = []
        for entry in listed:
            try:
                if entry.is_dir(follow_symlinks=False):
                    if entry.name not in exclude:
                        subdirectories.append(entry)
                    continue
                if not entry.is_file(follow_symlinks=False):
                    continue
                size = entry.stat(follow_symlinks=False).st_size
            except OSError as e:
                on_error(e)
                continue
            # Keys are bytes so that file names that are not valid UTF-8 are
            # stored as they are.
            files.append((entry.path, os.fsencode(prefix + entry.name), size))
        for entry in subdirectories:
            walk(entry.path, prefix + entry.name + "/")

    walk(root, "")
    return files, unreadable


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
    """Reads the value of every key of `fingerprints` back with the store's
    own verification, on `jobs` native threads, and compares its size and
    SHA-256 with what the ingest stored. With a normalization mode, a file
    whose normalized form equals an earlier one's comes back as the bytes of
    whichever of them was stored first: a twin, not a mismatch. A key that
    holds no value is a mismatch in every mode. `progress` advances by the
    values read a few times a second."""
    expected = list(fingerprints.items())
    shown = RunningTotals(progress)
    report = store.verify_digests(
        expected, jobs=jobs, batch_keys=BATCH_FILES,
        progress=lambda keys_done, _bytes, _total: shown(keys_done))
    found = ReadBack()
    found.logical_bytes = report["bytes_read"]
    if normalization == "NONE":
        wrong = sorted(report["missing"] + report["differing"])
    else:
        wrong = report["missing"]
        found.twins = len(report["differing"])
    found.mismatched = [expected[i][0] for i in wrong]
    return found
