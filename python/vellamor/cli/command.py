"""The shape of a command in the parser's table: its name and help, its
arguments, and the handler that runs it."""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

Handler = Callable[[argparse.Namespace], int]


@dataclass(frozen=True)
class Argument:
    """One add_argument call: its names (or a positional's) and options."""

    names: Tuple[str, ...]
    options: Dict[str, Any] = field(default_factory=dict)


def argument(*names: str, **options: Any) -> Argument:
    return Argument(names, options)


@dataclass(frozen=True)
class Command:
    """A command of the table. `json` gives it --json; `progress`, when
    set, gives it --progress, whose `auto` shows this off a terminal
    ("plain" lines or "none")."""

    name: str
    help: str
    handler: Handler
    arguments: Sequence[Argument] = ()
    json: bool = False
    progress: Optional[str] = None


# The store, the first argument of most commands.
PATH = argument("path", metavar="PATH",
                help="store directory, or PostgreSQL connection URI "
                "(postgresql://USER@HOST/DATABASE?store=NAME)")
