"""How a command fails: with its message and an exit status, or with the
system's refusal of a path."""

from __future__ import annotations

import os

PROG = "vellamor"


class CommandError(Exception):
    """A failure the command reports with its message and an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def describe_os_error(error: OSError) -> str:
    """The path and the system's reason, as "PATH: Permission denied"; the
    output stream stands in for a missing path."""
    reason = error.strerror or str(error)
    if error.filename is None:
        return f"writing the output: {reason}"
    path = os.fsdecode(error.filename)
    if error.filename2 is not None:
        path += f" -> {os.fsdecode(error.filename2)}"
    return f"{path}: {reason}"
