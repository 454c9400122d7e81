"""vellamor sweep, prune and evict: the maintenance that removes objects."""

from __future__ import annotations

import argparse

from vellamor.cli.command import PATH, Command, argument
from vellamor.cli.output import print_json
from vellamor.cli.stores import open_existing
from vellamor.cli.units import duration_arg, size_arg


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


SWEEP = Command(
    "sweep",
    "Remove expired and orphaned objects, and keys that point at nothing.",
    cmd_sweep,
    [PATH],
    json=True,
)
PRUNE = Command(
    "prune", "Remove objects older or idler than the limits given.", cmd_prune,
    [
        PATH,
        argument("--max-age", metavar="S", type=duration_arg, default=0,
                 help="remove objects created longer ago than S seconds "
                 "(units s, m, h, d, w allowed: 7d)"),
        argument("--max-idle", metavar="S", type=duration_arg, default=0,
                 help="remove objects not read for S seconds"),
    ],
    json=True,
)
EVICT = Command(
    "evict",
    "Remove least recently used objects until the store holds at most BYTES.",
    cmd_evict,
    [
        PATH,
        argument("--target", metavar="BYTES", type=size_arg, required=True,
                 help="size to shrink to (units K, M, G, T allowed: 512M)"),
    ],
    json=True,
)
