"""The commands of the command line, in the order `vellamor --help` lists
them: one module per command or small group of commands, each giving its
table entries."""

from __future__ import annotations

from typing import Tuple

from vellamor.cli.command import Command
from vellamor.cli.commands import (
    backup,
    check,
    copy,
    ingest,
    keys,
    maintain,
    portable,
    stats,
)

COMMANDS: Tuple[Command, ...] = (
    ingest.COMMAND,
    stats.COMMAND,
    keys.LS,
    keys.GET,
    keys.PUT,
    keys.RM,
    maintain.SWEEP,
    maintain.PRUNE,
    maintain.EVICT,
    check.COMMAND,
    backup.COMMAND,
    copy.COMMAND,
    portable.DUMP,
    portable.LOAD,
)
