"""The parser, built from the table of commands, and main(), which runs a
command and turns its expected failures into a message and an exit status."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

import vellamor
from vellamor.cli.command import Command
from vellamor.cli.commands import COMMANDS
from vellamor.cli.errors import PROG, CommandError, describe_os_error

# What --progress's `auto` shows off a terminal, as its help says it.
PIPED_PROGRESS = {"plain": "plain lines", "none": "nothing"}


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Vellamor: an embedded content-deduplicated key-value "
        "store. Store directory trees, inspect, read, write and maintain "
        "stores.",
        epilog="Exit status: 0 on success, 1 on a store error, 2 on a usage "
        "error. Run '%(prog)s COMMAND --help' for a command's arguments.",
    )
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {vellamor.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND",
                                     required=True)
    for command in COMMANDS:
        add_command(commands, command)
    return parser


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]",
                command: Command) -> None:
    """The subparser of `command`: --json first, then its own arguments,
    then --progress."""
    sub = commands.add_parser(command.name, help=command.help,
                              description=command.help)
    sub.set_defaults(handler=command.handler, parser=sub)
    if command.json:
        sub.add_argument("--json", action="store_true",
                         help="print the figures as JSON, for scripts")
    for arg in command.arguments:
        sub.add_argument(*arg.names, **arg.options)
    if command.progress is not None:
        sub.set_defaults(progress_piped=command.progress)
        sub.add_argument(
            "--progress", choices=["auto", "bar", "plain", "none"],
            default="auto",
            help="progress on stderr: a bar on a terminal and "
            f"{PIPED_PROGRESS[command.progress]} otherwise (auto, the "
            "default), or always one of them, or none")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.handler(args)
        return status
    except CommandError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return e.status
    except vellamor.VellamorError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`vellamor ls PATH | head`): stop quietly,
        # and keep the interpreter from reporting the same at exit.
        _silence_stdout()
        return 1
    except KeyboardInterrupt:
        return 130
    except OSError as e:
        print(f"{PROG}: error: {describe_os_error(e)}", file=sys.stderr)
        try:
            sys.stdout.flush()
        except OSError:
            # The output itself failed (a full disk under `get > FILE`):
            # keep the interpreter from reporting it again at exit.
            _silence_stdout()
        return 1


def _silence_stdout() -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
