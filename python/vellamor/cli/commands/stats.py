"""vellamor stats: a store's figures, health and settings."""

from __future__ import annotations

import argparse
from typing import Any, Dict, List, Tuple

from vellamor import dump
from vellamor.cli.command import PATH, Command
from vellamor.cli.output import print_json, print_table
from vellamor.cli.stores import open_existing


def cmd_stats(args: argparse.Namespace) -> int:
    with open_existing(args.path, read_only=True) as store:
        health = dict(store.get_health())
        data: Dict[str, Any] = {
            "path": store.path,
            "keys": store.count_keys(),
            "unique_values": store.count_unique_values(),
            "total_bytes": store.total_bytes,
            "dedup_ratio": health["dedup_ratio"],
            "health": health,
            "settings": dump.settings_header(store.settings),
        }
    if args.json:
        print_json(data)
        return 0
    print_table(f"Store {data['path']}:", [
        ("keys", f"{data['keys']:,}"),
        ("unique values", f"{data['unique_values']:,}"),
        ("stored bytes", f"{data['total_bytes']:,}"),
        ("dedup ratio", f"{data['dedup_ratio']:.3f}"),
        ("objects", f"{health['total_objects']:,}"),
        ("expired objects", f"{health['expired_objects']:,}"),
        ("orphaned objects", f"{health['orphaned_objects']:,}"),
        ("oldest object age", f"{health['oldest_object_age_s']:,}s"),
        ("newest access age", f"{health['newest_access_age_s']:,}s"),
    ])
    print_table("Settings" + ("" if data["settings"]["recorded"] else
                              " (not recorded: those it was opened with)")
                + ":", settings_rows(data["settings"]))
    return 0


def settings_rows(settings: Dict[str, Any]) -> List[Tuple[str, str]]:
    ttl = settings["default_ttl_seconds"]
    limit = settings["normalization_max_bytes"]
    return [
        ("normalization mode", settings["normalization_mode"]),
        ("normalization limit", f"{limit:,} bytes" if limit else "none"),
        ("dedup mode", settings["dedup_mode"]),
        ("time to live", f"{ttl:,}s" if ttl else "none"),
        ("collection", "at once" if settings["enable_gc"] else
         "by sweep"),
        ("access tracking",
         f"every {settings['lru_update_interval_seconds']:,}s"
         if settings["track_access_time"] else "off"),
    ]


COMMAND = Command(
    "stats",
    "Show keys, unique values, bytes, dedup ratio and the health figures of "
    "a store.",
    cmd_stats,
    [PATH],
    json=True,
)
