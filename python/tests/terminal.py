"""Runs the command line with its standard error on a pseudo-terminal, as a
user at a terminal sees it, for the tests of its progress bars."""

from __future__ import annotations

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios


def run_on_terminal(*args: object) -> tuple[str, str]:
    """Runs `python -m vellamor ARGS` with standard error on a terminal of 24
    lines of 100 columns (the bars size themselves to it) and standard output
    on a pipe; expects exit status 0. Returns what the terminal showed and
    what standard output got."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    command = [sys.executable, "-m", "vellamor", *map(str, args)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=follower) as p:
        os.close(follower)
        output = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the terminal's other end is closed
                break
            if not chunk:
                break
            output += chunk
        assert p.stdout is not None
        stdout = p.stdout.read().decode()
        assert p.wait(timeout=60) == 0
    os.close(leader)
    return output.decode(errors="replace"), stdout
