"""The command line's argument types: counts with units, and keys as the
bytes they stand for."""

from __future__ import annotations

import argparse
import os
from typing import Any, Dict, Tuple

SIZE_UNITS = {
    "": 1,
    "b": 1,
    "k": 1 << 10,
    "kb": 1 << 10,
    "kib": 1 << 10,
    "m": 1 << 20,
    "mb": 1 << 20,
    "mib": 1 << 20,
    "g": 1 << 30,
    "gb": 1 << 30,
    "gib": 1 << 30,
    "t": 1 << 40,
    "tb": 1 << 40,
    "tib": 1 << 40,
}
DURATION_UNITS = {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}

UINT64_MAX = (1 << 64) - 1


def _split_number(text: str) -> Tuple[int, str]:
    stripped = text.strip()
    digits = len(stripped) - len(stripped.lstrip("0123456789"))
    if digits == 0:
        raise ValueError(text)
    return int(stripped[:digits]), stripped[digits:].strip().lower()


def _counted_arg(text: str, units: Dict[str, int], kind: str, examples: str) -> int:
    """A number with an optional unit of `units`, as an argparse type."""
    try:
        number, unit = _split_number(text)
        value = number * units[unit]
    except (ValueError, KeyError):
        raise argparse.ArgumentTypeError(
            f"invalid {kind} {text!r} (examples: {examples})"
        ) from None
    if value > UINT64_MAX:
        raise argparse.ArgumentTypeError(f"{kind} {text!r} is too large")
    return value


def size_arg(text: str) -> int:
    """A byte count: digits with an optional binary unit (K, M, G, T, with or
    without B or iB; 1K = 1024)."""
    return _counted_arg(text, SIZE_UNITS, "size", "1000000, 512K, 64MiB, 2G")


def duration_arg(text: str) -> int:
    """Seconds: digits with an optional unit (s, m, h, d, w)."""
    return _counted_arg(text, DURATION_UNITS, "duration", "3600, 90s, 30m, 12h, 7d")


def jobs_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"invalid job count {text!r}")
    return value


def limit_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"invalid limit {text!r}")
    return value


def key_bytes(key: str) -> bytes:
    """A key from the command line as the bytes it stands for."""
    return os.fsencode(key)


def key_text(key: Any) -> str:
    """A key from the store as text that round-trips through key_bytes."""
    if isinstance(key, (bytes, bytearray)):
        return os.fsdecode(bytes(key))
    return str(key)
