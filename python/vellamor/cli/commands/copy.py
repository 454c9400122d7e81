"""vellamor copy: every key and value of one store into another, of either
backend, and a check of the copy."""

from __future__ import annotations

import argparse
import os
from typing import Any, Dict, Optional

import vellamor
from vellamor import dump
from vellamor.cli import stores
from vellamor.cli.command import Command, argument
from vellamor.cli.commands.check import print_check_report
from vellamor.cli.commands.portable import options_from_settings, store_settings
from vellamor.cli.errors import CommandError
from vellamor.cli.output import print_json, print_table
from vellamor.cli.progress import PhaseProgress, make_progress, progress_mode
from vellamor.cli.store_copy import copy_store, counts


def same_location(source: str, dest: str) -> bool:
    """True when SRC and DST name one store: the same URI, or paths of the
    same directory."""
    if stores.is_uri(source) or stores.is_uri(dest):
        return source == dest
    return os.path.realpath(source) == os.path.realpath(dest)


def open_dest(args: argparse.Namespace, source: vellamor.Store
              ) -> tuple[vellamor.Store, bool]:
    """The destination store and whether this copy created it. A new store
    takes the settings the source records; an existing one keeps its own,
    and must use the source's normalization mode (the values come
    normalized by it) and, without --merge, hold no key."""
    settings = dump.settings_header(store_settings(source))
    created = not stores.is_store(args.dest)
    options: Optional[vellamor.Options] = (
        options_from_settings(settings) if created else None)
    dest = stores.open_or_create(args.dest, options)
    try:
        if not created:
            stores.check_normalization(dest, dest.path,
                                       settings["normalization_mode"])
            if not args.merge and dest:
                raise CommandError(
                    f"{dest.path} is not empty (it holds "
                    f"{dest.count_keys(approximate=True):,} keys): give "
                    "--merge to copy into it anyway")
    except BaseException:
        dest.close()
        raise
    return dest, created


def cmd_copy(args: argparse.Namespace) -> int:
    if same_location(args.source, args.dest):
        args.parser.error("SRC and DST are the same store")
    # Read-only: the copy works beside the process that holds the source,
    # and records no access times in it.
    with stores.open_existing(args.source, read_only=True) as source:
        dest, created = open_dest(args, source)
        with dest:
            mode = progress_mode(args.progress, args.progress_piped)
            # A read-only store counts its keys by a scan: only for a
            # progress that shows their number.
            total = len(source) if mode != "none" else 0
            progress = make_progress(mode, args.progress_piped, "copy", "keys",
                                     total)
            try:
                summary = copy_store(source, dest, progress.update)
            finally:
                progress.close()
            dest.flush()
            checking = PhaseProgress(args.progress, args.progress_piped)
            try:
                report = dict(dest.check(progress=checking))
            finally:
                checking.close()
            source_counts, dest_counts = counts(source), counts(dest)
            shown = {"source": source.path, "dest": dest.path}
    # Into an empty store, the copy holds what the source holds; merged into
    # other keys, the counts cannot say.
    counts_match: Optional[bool] = (
        None if args.merge and not created else source_counts == dest_counts)
    ok = bool(report.get("ok")) and counts_match is not False
    if args.json:
        data: Dict[str, Any] = {
            **shown, "created": created, "merged": bool(args.merge),
            "keys_copied": summary.keys, "bytes_copied": summary.value_bytes,
            "source_counts": source_counts, "dest_counts": dest_counts,
            "counts_match": counts_match, "check": report, "ok": ok}
        print_json(data)
    else:
        print(f"Copied {shown['source']} to "
              f"{'the new store ' if created else ''}{shown['dest']}: "
              f"{summary.keys:,} keys, {summary.value_bytes:,} bytes of values")
        print_table("Counts (keys, unique values):", [
            ("source", f"{source_counts['keys']:,}, "
                       f"{source_counts['unique_values']:,}"),
            ("copy", f"{dest_counts['keys']:,}, "
                     f"{dest_counts['unique_values']:,}"),
        ])
        if counts_match is False:
            print("  the counts differ: the source changed during the copy, "
                  "or holds expired values (sweep it first)")
        print_check_report(shown["dest"], report)
    return 0 if ok else 1


COMMAND = Command(
    "copy",
    "Copy every key and value of the store SRC into the store DST, between "
    "any two backends (a directory or a PostgreSQL URI each), keeping one "
    "object per content; then check the copy and compare its counts with "
    "the source's. Keys and values are copied, their times are not: every "
    "object of the copy is new, so its age, idle time and time to live "
    "start at the copy. A new DST takes the settings SRC records.",
    cmd_copy,
    [
        argument("source", metavar="SRC",
                 help="store to copy: a directory or a PostgreSQL URI "
                 "(opened read-only)"),
        argument("dest", metavar="DST",
                 help="store to copy into: a directory (created when missing "
                 "or empty) or a PostgreSQL URI (created when the database "
                 "does not hold it); it must hold no key, unless --merge"),
        argument("--merge", action="store_true",
                 help="copy into a DST that holds keys: a key of both "
                 "stores takes SRC's value, and DST's other keys stay (the "
                 "counts are then not compared); also finishes a copy that "
                 "was interrupted"),
    ],
    json=True,
    progress="none",
)
