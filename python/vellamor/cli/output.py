"""What the commands print: JSON for scripts (--json), or aligned tables of
labels and figures."""

from __future__ import annotations

import json
import sys
from typing import IO, Any, Optional, Sequence, Tuple


def print_json(data: Any, stream: Optional[IO[str]] = None) -> None:
    """`data` as indented JSON on `stream` (stdout by default)."""
    out = sys.stdout if stream is None else stream
    json.dump(data, out, indent=2)
    out.write("\n")


def print_table(title: Optional[str], rows: Sequence[Tuple[str, str]]) -> None:
    """Labels and figures, the figures right-aligned in one column."""
    if title is not None:
        print(title)
    if not rows:
        return
    width = max(len(label) for label, _ in rows)
    figures = max(len(figure) for _, figure in rows)
    for label, figure in rows:
        print(f"  {label:<{width}}  {figure:>{max(figures, 14)}}")


def format_bytes(size: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(size) < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")
