"""vellamor dump and load: a store's keys and values in the portable dump
format, with the settings a new store takes from it."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import IO, Any, Dict, Iterator, Mapping, Optional, Tuple

import vellamor
from vellamor import dump
from vellamor.cli.command import PATH, Command, argument
from vellamor.cli.errors import CommandError
from vellamor.cli.output import print_json
from vellamor.cli.progress import make_progress, progress_mode
from vellamor.cli.stores import is_store, open_existing, open_or_create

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
        shown = store.path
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
    data = {"path": shown, "file": args.file, "keys": summary.keys,
            "values": summary.values, "value_bytes": summary.value_bytes,
            "dump_bytes": summary.dump_bytes}
    # The summary goes to stderr when the dump itself goes to stdout.
    stream = sys.stdout if opened else sys.stderr
    if args.json:
        print_json(data, stream)
    else:
        print(f"Dumped {shown}: {summary.keys:,} keys, {summary.values:,} "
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
            shown = store.path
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
        print_json({"path": shown, "file": args.file, "created": created,
                    "keys_loaded": summary.keys,
                    "values_loaded": summary.values,
                    "value_bytes": summary.value_bytes,
                    "keys": keys, "unique_values": values,
                    "settings": dump.settings_header(settings)})
    else:
        print(f"Loaded {summary.keys:,} keys and {summary.values:,} values "
              f"into {'the new store ' if created else ''}{shown}; it "
              f"holds {keys:,} keys and {values:,} unique values")
    return 0


DUMP = Command(
    "dump",
    "Write every key and value of the store to FILE (or stdout) in the "
    "portable dump format: each distinct value once, and the store's "
    "settings.",
    cmd_dump,
    [
        PATH,
        argument("file", metavar="FILE", nargs="?", default="-",
                 help="file to create (it must not exist), or - for stdout "
                 "(the default; the summary then goes to stderr)"),
    ],
    json=True,
    progress="none",
)
LOAD = Command(
    "load",
    "Store every key and value of a dump read from FILE (or stdin); a new "
    "store takes the settings the dump records.",
    cmd_load,
    [
        argument("path", metavar="PATH",
                 help="store directory (created when missing or empty), or "
                 "PostgreSQL connection URI (created when missing)"),
        argument("file", metavar="FILE", nargs="?", default="-",
                 help="dump to read, or - for stdin (the default)"),
    ],
    json=True,
    progress="none",
)
