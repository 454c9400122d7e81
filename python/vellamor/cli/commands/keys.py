"""vellamor ls, get, put and rm: the keys of a store and their values."""

from __future__ import annotations

import argparse
import itertools
import os
import sys

from vellamor.cli.command import PATH, Command, argument
from vellamor.cli.errors import CommandError
from vellamor.cli.output import print_json
from vellamor.cli.stores import open_existing, open_or_create
from vellamor.cli.units import key_bytes, key_text, limit_arg

KEY = argument("key", metavar="KEY")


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


LS = Command(
    "ls", "List keys in bytewise order, one a line.", cmd_ls,
    [
        PATH,
        argument("--prefix", metavar="P", default="",
                 help="only keys that begin with P"),
        argument("--limit", metavar="N", type=limit_arg, default=0,
                 help="at most N keys (default: 0, every key)"),
    ],
    json=True,
)
GET = Command("get", "Write the value of KEY to stdout.", cmd_get, [PATH, KEY])
PUT = Command(
    "put",
    "Store the contents of FILE (or stdin) under KEY; the store is created "
    "when missing.",
    cmd_put,
    [
        PATH,
        KEY,
        argument("file", metavar="FILE", nargs="?", default="-",
                 help="file to store, or - for stdin (the default)"),
    ],
)
RM = Command("rm", "Delete KEY.", cmd_rm, [PATH, KEY])
