"""vellamor backup: a consistent copy of a store, a store of its own."""

from __future__ import annotations

import argparse

from vellamor.cli.command import PATH, Command, argument
from vellamor.cli.output import print_json
from vellamor.cli.stores import open_existing


def cmd_backup(args: argparse.Namespace) -> int:
    with open_existing(args.path) as store:
        store.backup(args.dest)
        keys, total_bytes = len(store), store.total_bytes
        shown = store.path
    if args.json:
        print_json({"path": shown, "dest": args.dest, "keys": keys,
                    "total_bytes": total_bytes})
    else:
        print(f"Backed up {shown} to {args.dest}: {keys:,} keys, "
              f"{total_bytes:,} bytes stored")
    return 0


COMMAND = Command(
    "backup",
    "Write a consistent copy of the store into DEST, a new or empty "
    "directory; the copy is a store of its own.",
    cmd_backup,
    [
        PATH,
        argument("dest", metavar="DEST",
                 help="directory for the copy (must not exist, or be empty)"),
    ],
    json=True,
)
