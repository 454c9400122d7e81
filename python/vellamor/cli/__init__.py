"""The ``vellamor`` command line: store directory trees, inspect, read, write
and maintain stores from a shell.

Run ``vellamor --help`` (or ``python -m vellamor --help``) for the commands
and ``vellamor COMMAND --help`` for each command's arguments.

Exit status: 0 on success, 1 when the store reports an error (its message is
printed, without a traceback), 2 for a usage error.

Keys on the command line are text. A key that is not valid UTF-8 is given as
the shell passes such bytes: Python decodes them with the ``surrogateescape``
rule, and this tool encodes them back to the very same bytes (``os.fsencode``),
so every key that ``vellamor ls`` prints can be given back to ``get`` and
``rm``.
"""

from vellamor.cli.app import build_parser, main
from vellamor.cli.errors import PROG, CommandError
from vellamor.cli.ingest import BATCH_BYTES, BATCH_FILES, list_files
from vellamor.cli.units import duration_arg, size_arg

__all__ = [
    "BATCH_BYTES",
    "BATCH_FILES",
    "PROG",
    "CommandError",
    "build_parser",
    "duration_arg",
    "list_files",
    "main",
    "size_arg",
]
