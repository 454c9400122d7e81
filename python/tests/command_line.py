"""Runs the command line as users run it: `python -m vellamor` in a
subprocess, for the tests of its commands."""

from __future__ import annotations

import os
import subprocess
import sys
from typing import IO, Sequence, Union

Arg = Union[str, bytes, "os.PathLike[str]"]
Stream = Union[int, IO[bytes], None]


def command(*args: Arg) -> list[Union[str, bytes]]:
    """The argument vector of `python -m vellamor ARGS`; arguments are str,
    bytes (passed as they are) or paths."""
    argv = [a if isinstance(a, bytes) else os.fspath(a) for a in args]
    return [sys.executable, "-m", "vellamor", *argv]


def run_cli(
    *args: Arg,
    stdin: bytes | None = b"",
    stdout: Stream = subprocess.PIPE,
    stderr: Stream = subprocess.PIPE,
    prefix: Sequence[str] = (),
    cwd: Arg | None = None,
    env: dict[str, str] | None = None,
    timeout: float = 120,
) -> subprocess.CompletedProcess[bytes]:
    """Runs `python -m vellamor ARGS` to its end, behind the command `prefix`
    (another user, say). `stdin` is what standard input holds (None: this
    process's own); standard output and error are captured unless redirected."""
    return subprocess.run(
        [*prefix, *command(*args)],
        input=stdin,
        stdout=stdout,
        stderr=stderr,
        cwd=cwd,
        env=env,
        timeout=timeout,
    )
