"""vellamor ingest: store a directory tree, then read it back."""

from __future__ import annotations

import argparse
import os
import time

import vellamor
from vellamor.cli import ingest
from vellamor.cli.command import Command, argument
from vellamor.cli.errors import CommandError
from vellamor.cli.output import print_json, print_table
from vellamor.cli.progress import make_progress
from vellamor.cli.stores import check_normalization, open_or_create, store_options
from vellamor.cli.units import jobs_arg, key_text


def cmd_ingest(args: argparse.Namespace) -> int:
    directory: str = args.directory
    if not os.path.isdir(directory):
        args.parser.error(f"{directory} is not a directory")
    exclude = frozenset(args.exclude or ())
    options = store_options(args.normalization)

    files, unreadable = ingest.list_files(directory, exclude)
    total_bytes = sum(size for _, _, size in files)

    start = time.perf_counter()
    with open_or_create(args.store, options) as store:
        shown = store.path
        check_normalization(store, shown, args.normalization)
        normalization = store.settings["normalization_mode"].name
        progress = make_progress(args.progress, args.progress_piped, "ingest",
                                 "files", len(files), total_bytes)
        try:
            result = ingest.ingest_tree(store, files, args.jobs, progress)
        finally:
            progress.close()
        store.flush()
        ingested = ingest.figures(store, result.logical_bytes,
                                  time.perf_counter() - start)

    # Read everything back from the reopened store.
    start = time.perf_counter()
    with vellamor.open(args.store, options) as store:
        progress = make_progress(args.progress, args.progress_piped,
                                 "read back", "values", len(result.fingerprints))
        try:
            found = ingest.read_back(store, result.fingerprints, args.jobs,
                                     normalization, progress)
        finally:
            progress.close()
        read_back = ingest.figures(store, found.logical_bytes,
                                   time.perf_counter() - start)
    if found.mismatched:
        raise CommandError(
            f"{len(found.mismatched):,} values did not come back as stored, "
            f"for example {key_text(found.mismatched[0])!r}")
    read_back["twins"] = found.twins

    skipped = result.skipped + unreadable
    if args.json:
        print_json({
            "directory": directory,
            "store": shown,
            "normalization": normalization,
            "jobs": args.jobs,
            "files": len(files),
            "skipped": skipped,
            "ingested": ingested,
            "read_back": read_back,
        })
        return 0
    print_table(f"Ingested {directory} into {shown} (normalization "
                f"{normalization}, {args.jobs} jobs):",
                ingest.figure_rows(ingested))
    if skipped:
        print(f"  {skipped:,} files could not be read and were skipped")
    print_table("After reopening (every value read back):",
                ingest.figure_rows(read_back))
    if found.twins:
        print(f"  {found.twins:,} values came back as an earlier file with the "
              "same normalized text")
    return 0


DEFAULT_JOBS = min(os.cpu_count() or 1, 8)

COMMAND = Command(
    "ingest",
    "Store every file of a directory tree under its relative path, in "
    "parallel, then read every value back from the reopened store and show "
    "the deduplication figures.",
    cmd_ingest,
    [
        argument("directory", metavar="DIR", help="directory to store"),
        argument("--store", metavar="PATH", required=True,
                 help="store directory (created when missing or empty), or "
                 "PostgreSQL connection URI (created when missing)"),
        argument(
            "--normalization",
            choices=list(vellamor.NormalizationMode.__members__), default=None,
            help="text normalization applied before hashing, for a new store "
            "(default: NONE; an existing store keeps the mode it records, and "
            "another one is refused); equivalent files then share one value, "
            "and read back as the first of them stored"),
        argument("--jobs", "-j", type=jobs_arg, default=DEFAULT_JOBS,
                 metavar="N",
                 help=f"threads reading and storing files (default: "
                 f"{DEFAULT_JOBS})"),
        argument("--exclude", metavar="NAME", action="append",
                 help="skip directories of this name (repeatable)"),
    ],
    json=True,
    progress="plain",
)
