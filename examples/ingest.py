#!/usr/bin/env python3
"""Stores every file of a directory tree in a Vellamor store.

Each file is put under its path relative to the directory. The script then
prints the number of keys and unique values, the logical bytes (the sizes of
the files put), the stored bytes (the store's health figure), the dedup ratio
and the time taken; it closes the store, opens it again, reads every value
back and shows the same figures as found on disk.

Usage: ingest.py [DIRECTORY] [--store PATH] [--normalization MODE]
"""

import argparse
import os
import sys
import sysconfig
import tempfile
import time
from typing import Dict, List, Optional

import vellamor


# Third-party packages live inside the standard library's folder; they are
# not part of it, and differ from one machine to the next.
THIRD_PARTY_DIRS = frozenset({"site-packages", "dist-packages"})


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Store every file of a directory in a Vellamor store and "
        "show the deduplication figures."
    )
    parser.add_argument(
        "directory",
        nargs="?",
        help="directory to ingest (default: this Python's standard library, "
        "without its site-packages)",
    )
    parser.add_argument(
        "--store",
        metavar="PATH",
        help="store directory (default: a temporary directory, removed "
        "afterwards)",
    )
    parser.add_argument(
        "--normalization",
        choices=list(vellamor.NormalizationMode.__members__),
        default="NONE",
        help="text normalization applied before hashing (default: NONE)",
    )
    return parser.parse_args(argv)


def ingest(store: vellamor.Store, root: str,
           skip_dirs: frozenset = frozenset()) -> Dict[bytes, int]:
    """Puts every readable regular file under `root`, except in directories
    named in `skip_dirs`; returns key -> size."""
    sizes: Dict[bytes, int] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in skip_dirs)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as e:
                print(f"skipped {path}: {e.strerror}", file=sys.stderr)
                continue
            # Keys are bytes so that file names that are not valid UTF-8
            # are stored as they are.
            key = os.fsencode(os.path.relpath(path, root).replace(os.sep, "/"))
            store.put(key, data)
            sizes[key] = len(data)
    return sizes


def report(title: str, store: vellamor.Store, logical_bytes: int,
           seconds: float) -> None:
    health = store.get_health()
    print(title)
    print(f"  keys           {store.count_keys():>14,}")
    print(f"  unique values  {store.count_unique_values():>14,}")
    print(f"  logical bytes  {logical_bytes:>14,}")
    print(f"  stored bytes   {health['total_bytes']:>14,}")
    print(f"  dedup ratio    {health['dedup_ratio']:>14.3f}")
    print(f"  time           {seconds:>13.2f}s")


def run(directory: str, store_path: str, mode: str,
        skip_dirs: frozenset = frozenset()) -> int:
    options = vellamor.Options()
    options.normalization_mode = vellamor.NormalizationMode.__members__[mode]

    start = time.perf_counter()
    with vellamor.open(store_path, options) as store:
        sizes = ingest(store, directory, skip_dirs)
        store.flush()
        report(f"Ingested {directory} into {store_path} "
               f"(normalization {mode}):", store, sum(sizes.values()),
               time.perf_counter() - start)

    # Read everything back from the reopened store: the logical bytes shown
    # the second time are the sizes of the values as they come back. With a
    # normalization mode, a file whose normalized form equals an earlier
    # file's comes back as that earlier file's bytes.
    start = time.perf_counter()
    with vellamor.open(store_path, options) as store:
        logical_bytes = 0
        twins = 0
        for key, size in sizes.items():
            value = store.get(key)
            if len(value) != size:
                if mode == "NONE":
                    print(f"error: {key!r} came back with {len(value)} bytes, "
                          f"not {size}", file=sys.stderr)
                    return 1
                twins += 1
            logical_bytes += len(value)
        report("After reopening (every value read back):", store,
               logical_bytes, time.perf_counter() - start)
        if twins:
            print(f"  {twins:,} values came back as an earlier file with the "
                  "same normalized text")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    skip_dirs: frozenset = frozenset()
    if args.directory is None:
        args.directory = sysconfig.get_paths()["stdlib"]
        skip_dirs = THIRD_PARTY_DIRS
    if not os.path.isdir(args.directory):
        print(f"error: {args.directory} is not a directory", file=sys.stderr)
        return 2
    if args.store is not None:
        return run(args.directory, args.store, args.normalization, skip_dirs)
    with tempfile.TemporaryDirectory(prefix="vellamor-ingest-") as store_path:
        return run(args.directory, store_path, args.normalization, skip_dirs)


if __name__ == "__main__":
    sys.exit(main())
