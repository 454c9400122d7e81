"""Runs Python programs as their users would: the examples under examples/
and the tests' typed program, through `mypy --strict` and the interpreter."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Union

REPO = pathlib.Path(__file__).resolve().parents[2]
Path = Union[str, "os.PathLike[str]"]


def mypy_strict(
    path: Path, *flags: str, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """`mypy --strict FLAGS PATH`, run from `cwd` (where its configuration is
    looked for), without a cache."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *flags,
         os.fspath(path)],
        capture_output=True, text=True, cwd=cwd, timeout=300)


def run_example(name: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    """Runs examples/NAME in the directory `cwd`."""
    return subprocess.run(
        [sys.executable, os.fspath(REPO / "examples" / name)],
        capture_output=True, text=True, cwd=cwd, timeout=300)
