# The vellamor package: every public name of the extension module _vellamor,
# plus open(), the short way to Store.open that the module docstring shows.

import os
from typing import Optional, Union

import _vellamor
from _vellamor import SEMANTIC_AVAILABLE as SEMANTIC_AVAILABLE
from _vellamor import SERVER_AVAILABLE as SERVER_AVAILABLE
from _vellamor import Batch as Batch
from _vellamor import BusyError as BusyError
from _vellamor import CorruptionError as CorruptionError
from _vellamor import DedupMode as DedupMode
from _vellamor import HealthStats as HealthStats
from _vellamor import InvalidArgumentError as InvalidArgumentError
from _vellamor import IOError as IOError  # noqa: A004 - the module's own class
from _vellamor import NormalizationMode as NormalizationMode
from _vellamor import NotFoundError as NotFoundError
from _vellamor import NotSupportedError as NotSupportedError
from _vellamor import Options as Options
from _vellamor import Store as Store
from _vellamor import TimedOutError as TimedOutError
from _vellamor import VellamorError as VellamorError
from _vellamor import __version__ as __version__
from vellamor.mapping import StoreMapping as StoreMapping
from vellamor.reports import CheckProblem as CheckProblem
from vellamor.reports import CheckReport as CheckReport
from vellamor.reports import HealthReport as HealthReport
from vellamor.reports import IngestReport as IngestReport
from vellamor.reports import LogSalvageReport as LogSalvageReport
from vellamor.reports import StoreSettings as StoreSettings
from vellamor.reports import VerifyReport as VerifyReport

__doc__ = _vellamor.__doc__

__all__ = [
    "VellamorError",
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "DedupMode",
    "NormalizationMode",
    "Options",
    "HealthStats",
    "Store",
    "StoreMapping",
    "HealthReport",
    "CheckReport",
    "CheckProblem",
    "IngestReport",
    "Batch",
    "LogSalvageReport",
    "StoreSettings",
    "VerifyReport",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "NotSupportedError",
    "open",
]


def open(  # noqa: A001 - mirrors Store.open, as the module docstring shows
    path: Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"],
    options: Optional[Options] = None,
    *,
    read_only: bool = False,
) -> Store:
    """Open or create a store at ``path``; see :meth:`Store.open`.

    ``path`` is a str, bytes or any :class:`os.PathLike`, such as a
    :class:`pathlib.Path`, naming the store's directory; or a PostgreSQL
    connection URI, ``postgresql://USER@HOST:PORT/DATABASE?store=NAME``
    (libpq's syntax, environment variables and password file; the store's
    name within the database defaults to ``vellamor``), given to the engine
    as it is. :attr:`Store.path` and ``repr`` show a URI redacted: user,
    hosts, ports, database and store name, never a password.

    Without ``options`` the store works by the settings it records (its
    normalization mode and limit, time to live, collection and access
    tracking), and a store that records none yet (a new one, or one written
    by an earlier version) is opened with the defaults, which it then
    records. Given ``options``, the store is opened with them as
    :meth:`Store.open` opens it: their policies replace the recorded ones,
    and a normalization mode other than the recorded one is refused.

    With ``read_only=True`` (or ``options.read_only``) an existing store is
    opened for reading only: it works while another process holds the store
    and on a directory that may only be read, reads catch up with the
    owner's writes by themselves (see ``Options.refresh_interval_ms``) or on
    :meth:`Store.refresh`, record no access times, and every write, repair
    and maintenance call raises :class:`NotSupportedError`. The given
    ``options`` object is not changed.
    """
    if read_only:
        options = _read_only_copy(options)
    if options is None:
        options = Options()
        options.use_recorded_settings = True
    return Store.open(path, options)


def _read_only_copy(options: Optional[Options]) -> Options:
    """A new Options with the fields of `options` (the defaults and the
    store's recorded settings when None) and read_only set; Options objects
    cannot be copied."""
    fresh = Options()
    fresh.use_recorded_settings = options is None
    if options is not None:
        for name, member in vars(Options).items():
            if isinstance(member, property) and member.fset is not None:
                setattr(fresh, name, getattr(options, name))
    fresh.read_only = True
    return fresh
