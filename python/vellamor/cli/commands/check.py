"""vellamor check: whether a store's records agree, and their repair."""

from __future__ import annotations

import argparse
from typing import Any, Dict, List

import vellamor
from vellamor.cli import stores
from vellamor.cli.command import PATH, Command, argument
from vellamor.cli.output import print_json, print_table
from vellamor.cli.progress import PhaseProgress

# How the engine names a damaged write-ahead log in its refusal of an open:
# the one damage that a repairing open mends (missing table files, say, it
# cannot bring back).
LOG_DAMAGE = "the write-ahead log "


def cmd_check(args: argparse.Namespace) -> int:
    # A repair also salvages a write-ahead log damaged before its end, which
    # a plain open refuses.
    options = stores.store_options()
    options.salvage_damaged_log = bool(args.repair)
    try:
        store = stores.open_existing(args.path, options,
                                      read_only=not args.repair)
    except vellamor.CorruptionError as e:
        # A store that cannot be opened is the check's finding.
        if args.json:
            print_json({"ok": False, "open_error": str(e)})
        else:
            shown = "the store" if stores.is_uri(args.path) else args.path
            print(f"Checked {shown}: the store cannot be opened")
            print(f"  {e}")
            if not args.repair and LOG_DAMAGE in str(e):
                print("  (check --repair salvages a damaged write-ahead log)")
        return 1
    with store:
        salvage = getattr(store, "log_salvage", None)
        progress = PhaseProgress(args.progress, args.progress_piped)
        try:
            report = dict(store.check(repair=args.repair, progress=progress))
        finally:
            progress.close()
    if salvage is not None:
        report["log_salvage"] = dict(salvage)
    if args.json:
        print_json(report)
    else:
        if salvage is not None:
            print_log_salvage(salvage)
        print_check_report(store.path, report)
    # `ok` holds when nothing was found, or (with repair) when everything
    # found was repaired.
    return 0 if report.get("ok") else 1


def print_log_salvage(salvage: vellamor.LogSalvageReport) -> None:
    print_table("Salvaged a damaged write-ahead log:", [
        ("records recovered", f"{salvage['records_recovered']:,}"),
        ("records skipped", f"{salvage['records_skipped']:,}"),
        ("bytes skipped", f"{salvage['bytes_skipped']:,}"),
    ])
    for damage in salvage["damage"]:
        print(f"  damaged: {damage}")


CHECK_COUNTS = [
    ("keys_checked", "keys checked"),
    ("objects_checked", "objects checked"),
    ("dedup_entries_checked", "dedup entries checked"),
    ("lru_entries_checked", "LRU entries checked"),
    ("bytes_checked", "bytes checked"),
    ("objects_other_mode", "objects of another mode"),
]


def print_check_report(path: str, report: Dict[str, Any]) -> None:
    problems: List[Dict[str, Any]] = list(report.get("problems", []))
    found = sum(report.get("problem_counts", {}).values()) or len(problems)
    if not found:
        status = "no problems found"
    else:
        status = f"{found:,} problems found"
        if "repaired" in report:
            status += f", {report['repaired']:,} repaired"
    rows = [(label, f"{report[name]:,}") for name, label in CHECK_COUNTS
            if isinstance(report.get(name), int)]
    if "byte_total_checked" in report:
        rows.append(("byte total checked",
                     "yes" if report["byte_total_checked"] else "no (busy)"))
    print_table(f"Checked {path}: {status}", rows)
    counts: Dict[str, int] = report.get("problem_counts", {})
    if counts:
        repaired: Dict[str, int] = report.get("repaired_counts", {})
        print_table("Problems by kind:", [
            (kind, f"{count:,}" + (f" ({repaired.get(kind, 0):,} repaired)"
                                   if "repaired" in report else ""))
            for kind, count in sorted(counts.items())])
    if problems:
        print("Examples:")
    for problem in problems:
        mark = " (repaired)" if problem.get("repaired") else ""
        print(f"  {problem.get('kind')}: {problem.get('detail')}{mark}")
    omitted = report.get("problems_omitted", 0)
    if omitted:
        print(f"  ... and {omitted:,} more")


COMMAND = Command(
    "check",
    "Verify that the store's records agree with each other; with --repair, "
    "mend what can be mended.",
    cmd_check,
    [
        PATH,
        argument("--repair", action="store_true",
                 help="fix what can be fixed (never a sound value); first "
                 "salvage a write-ahead log damaged before its end, replaying "
                 "every record that can be read"),
    ],
    json=True,
    progress="plain",
)
