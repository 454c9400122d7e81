"""The rules by which a command opens a store: one that only reads or
maintains a store never creates one, and one that creates a store never
spreads its files into a directory that holds other things.

Whether a directory holds a store is the engine's to say: a read-only open
creates nothing, and its refusal tells an absent store from a store that
could not be read. A PostgreSQL connection URI names no directory: the file
checks are skipped for it and the open alone answers.

A URI may hold a password: what a command prints names a store by
`Store.path`, which for a URI is its redacted form, and never repeats the
location as given."""

from __future__ import annotations

import os
from typing import Optional

import vellamor
from vellamor.cli.errors import CommandError

# How the engine's refusal of an open that may not create begins when the
# directory holds no store: an I/O error for a missing path.
NO_STORE_STATUS = "IO error: No such file or directory"

# The schemes of the locations that name a store in a PostgreSQL database
# rather than a directory (the engine chooses its backend by the same).
URI_SCHEMES = ("postgresql://", "postgres://")

# How the engine's refusal of a read-only open of a store that the database
# does not hold reads, after the store's quoted name.
NO_SERVER_STORE_TEXT = "' does not exist in the database"


def is_uri(location: str) -> bool:
    """True if `location` is a PostgreSQL connection URI, not a path."""
    return location.startswith(URI_SCHEMES)


def store_options(normalization: Optional[str] = None) -> vellamor.Options:
    """Options that open a store by its recorded settings; `normalization`,
    when given, is the mode of a store that records none yet (see
    check_normalization for one that does)."""
    options = vellamor.Options()
    options.use_recorded_settings = True
    if normalization is not None:
        options.normalization_mode = vellamor.NormalizationMode.__members__[
            normalization]
    return options


def check_normalization(store: vellamor.Store, path: str,
                        normalization: Optional[str]) -> None:
    """Refuses a normalization mode asked for on the command line that the
    store, which records another, would not use."""
    recorded = store.settings["normalization_mode"].name
    if normalization is not None and normalization != recorded:
        raise CommandError(
            f"{path} records normalization mode {recorded}; it cannot take "
            f"values under {normalization}, which would never be found as "
            "duplicates of those stored under its own mode")


def open_existing(path: str,
                  options: Optional[vellamor.Options] = None,
                  read_only: bool = False) -> vellamor.Store:
    """Opens the store at `path`, refusing to create one: a command that only
    reads or maintains a store must not leave a new empty store behind after
    a mistyped path. With `read_only` the store is opened for reading only,
    which works beside a process that holds it and on a directory that may
    only be read."""
    if is_uri(path):
        return _open_existing_uri(path, options, read_only)
    if not _exists(path) or not os.path.isdir(path):
        raise CommandError(f"no store at {path}")
    if read_only:
        # The open itself is the question.
        store = _open_if_store(path, options)
        if store is None:
            raise CommandError(f"{path} is not a store")
        return store
    if not is_store(path):
        raise CommandError(f"{path} is not a store")
    return vellamor.open(path, options)


def open_or_create(path: str,
                   options: Optional[vellamor.Options] = None) -> vellamor.Store:
    """Opens the store at `path`, creating it when nothing is there or the
    directory is empty; refuses to spread a new store's files into a
    directory that holds other things."""
    if is_uri(path):
        return vellamor.open(path, options)
    if _exists(path):
        if not os.path.isdir(path):
            raise CommandError(f"{path} is not a store")
        if not is_store(path) and os.listdir(path):
            raise CommandError(f"{path} is not a store, and not empty")
    return vellamor.open(path, options)


def is_store(path: str) -> bool:
    """True if `path` holds a store, as the engine answers a read-only open
    of it by its recorded settings (nothing is created, and no access time
    recorded).
    A store the open refuses for another reason than its absence (damage a
    repairing open may mend, say) counts as a store: the command's own open
    then reports it."""
    if is_uri(path):
        try:
            _open_uri_read_only(path, None).close()
        except NoServerStore:
            return False
        except vellamor.VellamorError:
            return True
        return True
    if not _exists(path) or not os.path.isdir(path):
        return False
    try:
        store = _open_if_store(path, None)
    except vellamor.VellamorError:
        return True
    if store is None:
        return False
    store.close()
    return True


def _open_if_store(path: str, options: Optional[vellamor.Options]
                   ) -> Optional[vellamor.Store]:
    """The store at the directory `path` opened read-only, or None when the
    engine finds no store there. A directory the system will not let the
    engine read is reported as the system's refusal of the file it named
    ("PATH/FILE: Permission denied"), as main() reports an OSError."""
    try:
        return vellamor.open(path, options, read_only=True)
    except vellamor.IOError as e:
        message = str(e)
        if message.startswith(NO_STORE_STATUS):
            return None
        raise CommandError(_system_refusal(message)) from None


def _open_existing_uri(uri: str, options: Optional[vellamor.Options],
                       read_only: bool) -> vellamor.Store:
    """open_existing for a PostgreSQL URI: a read-only open says whether the
    database holds the store, and a writing open follows it only then."""
    store = _open_uri_read_only(uri, options if read_only else None)
    if read_only:
        return store
    store.close()
    return vellamor.open(uri, options)


class NoServerStore(CommandError):
    """The database a URI names does not hold the store."""


def _open_uri_read_only(uri: str, options: Optional[vellamor.Options]
                        ) -> vellamor.Store:
    """The store a URI names opened read-only; NoServerStore when the
    database does not hold it. Its message keeps the engine's naming of the
    store (no password) and leaves out the engine's hint on creating one,
    which is for the library's callers."""
    try:
        return vellamor.open(uri, options, read_only=True)
    except vellamor.InvalidArgumentError as e:
        text = str(e)
        start = text.find("store '")
        end = text.find(NO_SERVER_STORE_TEXT)
        if start < 0 or end < start:
            raise
        raise NoServerStore(
            text[start:end + len(NO_SERVER_STORE_TEXT)]) from None


def _system_refusal(message: str) -> str:
    """The file and the system's reason that the engine's I/O error ends
    with: "IO error: CONTEXT: FILE: REASON" gives "FILE: REASON" (a file
    name may hold ": " itself); any other message stays whole."""
    parts = message.split(": ", 2)
    return parts[2] if len(parts) == 3 else message


def _exists(path: str) -> bool:
    """True if `path` exists, False if it or a directory on the way is
    missing; raises OSError when the system will not say (permission
    denied, say), which main() reports: only a missing entry means "no
    store"."""
    try:
        os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    return True
