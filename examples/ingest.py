#!/usr/bin/env python3
"""Stores every file of a directory tree in a Vellamor store: a short example
of the library API.

Each file is put under its path relative to the directory; identical files
are stored once. The script prints how many keys and unique values the store
holds and what deduplication saved. For large trees, progress and parallel
reading use the command line instead: `vellamor ingest DIR --store PATH`.

Usage: ingest.py DIRECTORY [STORE]   (STORE defaults to a temporary directory)
"""

import os
import pathlib
import sys
import tempfile

import vellamor


def ingest(store: vellamor.Store, root: pathlib.Path) -> int:
    """Puts every regular file under `root`; returns the bytes put."""
    logical = 0
    for path in sorted(root.rglob("*")):
        if path.is_symlink() or not path.is_file():
            continue
        data = path.read_bytes()
        # Keys are bytes, so file names that are not valid UTF-8 are kept.
        store.put(os.fsencode(path.relative_to(root).as_posix()), data)
        logical += len(data)
    return logical


def main(argv: list[str]) -> int:
    if len(argv) not in (1, 2) or not os.path.isdir(argv[0]):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[0])
    with tempfile.TemporaryDirectory(prefix="vellamor-example-") as scratch:
        store_path = pathlib.Path(argv[1] if len(argv) == 2 else scratch)
        # Any os.PathLike (here a pathlib.Path) names the store.
        with vellamor.open(store_path) as store:
            logical = ingest(store, root)
            health = store.get_health()
            print(f"keys           {store.count_keys():>14,}")
            print(f"unique values  {store.count_unique_values():>14,}")
            print(f"logical bytes  {logical:>14,}")
            print(f"stored bytes   {store.total_bytes:>14,}")
            print(f"dedup ratio    {health['dedup_ratio']:>14.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
