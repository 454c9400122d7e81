"""
Vellamor: Content-deduplicated key-value store.

Vellamor is a high-performance key-value store with automatic content
deduplication. Identical values are stored only once, reducing storage
requirements for data with redundancy.

Basic usage:
    import vellamor

    # Context manager (recommended)
    with vellamor.open("/path/to/db") as store:
        store.put("key", "value")
        value = store.get("key", decode=True)

    # Or explicit open/close
    store = vellamor.Store.open("/path/to/db")
    store.put("key", "value")
    store.close()
"""

# Annotations stay unevaluated, so that tools which execute the stub (the
# API reference's generator) accept the forward references in it.
from __future__ import annotations

import os
import typing
from types import TracebackType

from vellamor.mapping import StoreMapping
from vellamor.reports import (
    CheckReport,
    HealthReport,
    IngestReport,
    LogSalvageReport,
    StoreSettings,
    VerifyReport,
)

_Key = typing.Union[str, bytes, bytearray]
_Path = typing.Union[str, bytes, bytearray, os.PathLike[str], os.PathLike[bytes]]
_Value = typing.Union[bytes, str]
_Int = typing.Union[typing.SupportsInt, typing.SupportsIndex]
_T = typing.TypeVar("_T")

class VellamorError(Exception):
    """The base of every error the store raises.

    Raised itself for a failure of the database that no subclass names (an
    operation not supported, aborted or cut short by a shutdown). Errors that
    are not the store's own keep their built-in types: a closed store raises
    ValueError "Store is closed", and an argument of the wrong type TypeError.
    """

class NotFoundError(VellamorError):
    """Raised for a key that does not exist by `Store.get` without a default,
    `store[key]`, `Store.delete`, `del store[key]` and `Store.get_object_id`.

    Not a KeyError, by design: `Store.mapping()` is the view that raises
    KeyError as a dict does.
    """

class InvalidArgumentError(VellamorError):
    """Raised for an argument the store refuses: by `Store.open` for a
    `DedupMode.SEMANTIC` store (reserved, not available in this build) or a
    path holding a NUL byte, for example.
    """

class IOError(VellamorError):  # noqa: A001 - not the built-in IOError
    """Raised when the file system fails: by `Store.open` for a path that
    cannot be opened or created (a missing parent directory, permission
    denied, a store already open), and by any read or write that failed (a
    full disk).

    This module's own class, not the built-in IOError (which is OSError):
    `except OSError` does not catch it.
    """

class CorruptionError(VellamorError):
    """Raised by a read or write that finds the store's records damaged or
    in disagreement (a checksum mismatch, a missing record); `Store.check`
    tells which, and `repair=True` mends what can be mended."""

class BusyError(VellamorError):
    """Raised when the database reports that it is busy, or asks to try
    again, for an operation that is not retried; retrying later may
    succeed."""

class TimedOutError(VellamorError):
    """Raised by a write that could not commit within `Options.max_retries`
    attempts, each waiting up to `Options.lock_timeout_ms` for the locks
    other writers hold ("Put exceeded max_retries", for example)."""

class DedupMode:
    """Deduplication mode: how values are found equal.

    `EXACT` is the only mode of this build; `SEMANTIC` is a reserved name.
    """

    EXACT: typing.ClassVar[DedupMode]
    """SHA-256 of the content, after the normalization mode (the default)."""
    SEMANTIC: typing.ClassVar[DedupMode]
    """Reserved: not available in this build (`SEMANTIC_AVAILABLE` is False).
    `Store.open` refuses it with InvalidArgumentError."""
    __members__: typing.ClassVar[dict[str, DedupMode]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class NormalizationMode:
    """Text normalization for dedup: which values count as equal.

    Values equal after normalization share one object; the stored bytes are
    never normalized, so `Store.get` returns the bytes first stored.
    """

    NONE: typing.ClassVar[NormalizationMode]
    """Exact byte match (the default)."""
    WHITESPACE: typing.ClassVar[NormalizationMode]
    """Each run of ASCII whitespace collapsed to one space, none at either
    end."""
    ASCII: typing.ClassVar[NormalizationMode]
    """As WHITESPACE, and ASCII letters folded to lower case."""
    UNICODE: typing.ClassVar[NormalizationMode]
    """As ASCII, and a fixed set of compatibility characters (superscripts,
    fractions, ligatures, fullwidth forms) read as their ASCII letters, the
    Latin-1 capitals folded to lower case."""
    __members__: typing.ClassVar[dict[str, NormalizationMode]]
    def __init__(self, value: _Int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: _Int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class Options:
    """Store configuration options"""

    block_cache_bytes: int
    """Block cache size in bytes (default: 256MB)"""
    bloom_bits_per_key: int
    """Bloom filter bits per key (default: 10)"""
    lock_timeout_ms: int
    """Transaction lock timeout (default: 2000ms)"""
    max_retries: int
    """Maximum transaction retries (default: 16)"""
    retry_base_delay_us: int
    """Retry base delay in microseconds (default: 1000)"""
    retry_max_delay_us: int
    """Maximum retry delay (default: 100000)"""
    retry_jitter_factor: float
    """Retry jitter factor 0-1 (default: 0.5)"""
    enable_gc: bool
    """Enable garbage collection (default: True)"""
    default_ttl_seconds: int
    """Default TTL in seconds, 0=no expiration (default: 0)"""
    max_store_bytes: int
    """A maximum store size, 0=unlimited (default: 0).

    The store carries this setting and does not act on it: nothing limits
    the store's size. `Store.evict_lru` shrinks a store on request.
    """
    eviction_target_ratio: float
    """A target fill ratio for eviction (default: 0.8).

    The store carries this setting and does not act on it; `Store.evict_lru`
    takes its target size as an argument.
    """
    track_access_time: bool
    """Enable LRU tracking (default: True)"""
    lru_update_interval_seconds: int
    """Minimum seconds between LRU updates (default: 3600)"""
    normalization_mode: NormalizationMode
    """Text normalization mode (default: NONE).

    Values that are equal after normalization share one object, and get
    returns the bytes of the first of them stored.
    """
    normalization_max_bytes: int
    """Max bytes to normalize (default: 1MB)"""
    salvage_damaged_log: bool
    """Open a store whose write-ahead log is damaged before its end.

    The replay skips what cannot be read; without it (the default: False) the
    open raises CorruptionError.
    """
    read_only: bool
    """Open for reading only, beside the store's owner (default: False)"""
    refresh_interval_ms: int
    """Read-only: ms between automatic catch-ups (default: 100)"""
    use_recorded_settings: bool
    """Take the normalization mode and limit, the time to live, enable_gc,
    track_access_time and lru_update_interval_seconds from the store's
    recorded settings when it has them (default: False).

    These fields then serve only a store that records nothing yet.
    vellamor.open(path) without options sets it.
    """
    create_if_missing: bool
    """PostgreSQL: create the store's tables when the database does not hold
    the store; else the open raises InvalidArgumentError (default: True).

    An embedded store's directory is always created; a read-only open never
    creates.
    """
    connection_pool_size: int
    """PostgreSQL: the most connections to the server the store holds at
    once, each serving one call at a time; at least 1 (default: 4)"""
    connect_timeout_seconds: int
    """PostgreSQL: seconds one connection attempt may take, 0=no limit; a
    URI's own connect_timeout wins (default: 10)"""
    failover_wait_ms: int
    """PostgreSQL: ms a call goes on trying, past max_retries, while no
    server takes it (down, restarting, or none of the URI's hosts accepting
    writes during a failover); then it raises IOError; 0=max_retries only
    (default: 30000)"""
    def __init__(self) -> None: ...

class HealthStats:
    """Store health statistics: reserved, not used in this build.

    No operation returns an instance and none can be made: `Store.get_health`
    returns a `vellamor.HealthReport` dict with the same eight keys.
    """

    @property
    def total_keys(self) -> int:
        """Total number of keys"""
    @property
    def total_objects(self) -> int:
        """Total number of unique objects"""
    @property
    def total_bytes(self) -> int:
        """Total storage size in bytes"""
    @property
    def expired_objects(self) -> int:
        """Number of expired objects"""
    @property
    def orphaned_objects(self) -> int:
        """Number of orphaned objects (refcount=0)"""
    @property
    def oldest_object_age_s(self) -> int:
        """Age of oldest object in seconds"""
    @property
    def newest_access_age_s(self) -> int:
        """Time since most recent access in seconds"""
    @property
    def dedup_ratio(self) -> float:
        """Deduplication ratio (keys / objects)"""

class Store:
    """Content-deduplicated key-value store.

    Can be used as a context manager or with explicit open/close; made by
    `Store.open` (or `vellamor.open`), never by calling the class.

    As a context manager:

    ```python
    with vellamor.Store.open("example-db") as store:
        store.put("key", "value")
        value = store.get("key")
    ```

    Opened and closed explicitly:

    ```python
    store = vellamor.Store.open("example-db")
    try:
        store.put("key", "value")
    finally:
        store.close()
    ```
    """

    @staticmethod
    def open(path: _Path, options: Options = ...) -> Store:
        """Open or create a store at the given path.

        The path is a str, bytes or any os.PathLike (such as pathlib.Path).

        Raises IOError (this module's) if the database cannot be opened.
        """
    def put(self, key: _Key, value: typing.Union[bytes, str]) -> None:
        """Store a key-value pair; the value is deduplicated by content hash."""
    @typing.overload
    def get(self, key: _Key, decode: typing.Literal[False] = False) -> bytes:
        """Get value for key; raises NotFoundError if key doesn't exist."""
    @typing.overload
    def get(self, key: _Key, decode: typing.Literal[True]) -> str: ...
    @typing.overload
    def get(self, key: _Key, decode: bool) -> typing.Union[bytes, str]: ...
    @typing.overload
    def get(
        self, key: _Key, default: _T, decode: typing.Literal[False] = False
    ) -> typing.Union[bytes, _T]:
        """Get value for key, or return default if not found."""
    @typing.overload
    def get(
        self, key: _Key, default: _T, decode: typing.Literal[True]
    ) -> typing.Union[str, _T]: ...
    @typing.overload
    def get(
        self, key: _Key, default: _T, decode: bool
    ) -> typing.Union[bytes, str, _T]: ...
    def delete(self, key: _Key) -> None:
        """Delete a key from the store."""
    def count_keys(self, approximate: bool = False) -> int:
        """Count total keys in the store.

        Every key counts, whether its value has expired or not. With
        approximate=True the count is answered in constant time from the
        count the store keeps, exact as of the writes committed so far;
        len(store) is that count.
        """
    def count_unique_values(self, approximate: bool = False) -> int:
        """Count unique deduplicated values.

        Objects that at least one key names count, expired or not; objects
        no key names (left by a delete while enable_gc is off) do not. With
        approximate=True the count is answered in constant time, as for
        count_keys.
        """
    def list_keys(self, limit: _Int = 0, prefix: _Key = "") -> list[str]:
        """List keys with optional limit and prefix filter."""
    def sweep(self) -> int:
        """Delete expired and orphaned objects."""
    def prune(self, max_age_seconds: _Int = 0, max_idle_seconds: _Int = 0) -> int:
        """Delete objects by age or idle time."""
    def evict_lru(self, target_bytes: _Int) -> int:
        """Evict LRU objects until target size is reached."""
    def get_health(self) -> HealthReport:
        """Get store health statistics."""
    @property
    def total_bytes(self) -> int:
        """Total size in bytes of all stored values, each distinct value once.

        Exact from the moment the store is opened.
        """
    @property
    def path(self) -> str:
        """Database path."""
    @property
    def closed(self) -> bool:
        """True if store is closed."""
    @property
    def read_only(self) -> bool:
        """True if the store was opened read-only (Options.read_only)."""
    def refresh(self) -> None:
        """Catch a read-only store up with the writes of the process that holds it.

        Reads also catch up by themselves once Options.refresh_interval_ms has
        passed since the last catch-up. Does nothing on a read-write store,
        which is always current.
        """
    def flush(self) -> None:
        """Flush pending writes to disk."""
    def get_object_id(self, key: _Key) -> bytes:
        """Get internal object ID for a key (returns bytes)."""
    def close(self) -> None:
        """Close the store."""
    def __enter__(self) -> Store: ...
    def __exit__(
        self,
        exc_type: typing.Optional[type[BaseException]],
        exc_value: typing.Optional[BaseException],
        traceback: typing.Optional[TracebackType],
        /,
    ) -> None: ...
    def __contains__(self, key: _Key, /) -> bool: ...
    def __setitem__(self, key: _Key, value: typing.Union[bytes, str], /) -> None: ...
    def __getitem__(self, key: _Key, /) -> bytes: ...
    def __delitem__(self, key: _Key, /) -> None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    # One overload per key type, Mapping being invariant in its key type, so
    # that a dict literal mixing bytes and str values takes its type from the
    # parameter.
    @typing.overload
    def put_many(self, items: typing.Mapping[str, _Value]) -> None:
        """Store many key-value pairs in one transaction.

        Either every pair is stored or, when this raises, none is. A later pair
        with the key of an earlier one wins, and equal values are stored once.

        Args:
            items: Mapping, or iterable of (key, value) pairs; values as bytes or str
        """
    @typing.overload
    def put_many(self, items: typing.Mapping[bytes, _Value]) -> None: ...
    @typing.overload
    def put_many(
        self, items: typing.Mapping[typing.Union[str, bytes], _Value]
    ) -> None: ...
    @typing.overload
    def put_many(self, items: typing.Iterable[tuple[_Key, _Value]]) -> None: ...
    @typing.overload
    def get_many(
        self,
        keys: typing.Iterable[_Key],
        default: None = None,
        decode: typing.Literal[False] = False,
    ) -> list[typing.Optional[bytes]]:
        """Get the values of many keys, read from one snapshot.

        Args:
            keys: Iterable of key strings
            default: Value returned for a key that doesn't exist
            decode: If True, return str instead of bytes

        Returns:
            List with one value per key, in the order of keys
        """
    @typing.overload
    def get_many(
        self,
        keys: typing.Iterable[_Key],
        default: None = None,
        *,
        decode: typing.Literal[True],
    ) -> list[typing.Optional[str]]: ...
    @typing.overload
    def get_many(
        self,
        keys: typing.Iterable[_Key],
        default: _T,
        decode: typing.Literal[False] = False,
    ) -> list[typing.Union[bytes, _T]]: ...
    @typing.overload
    def get_many(
        self, keys: typing.Iterable[_Key], default: _T, decode: typing.Literal[True]
    ) -> list[typing.Union[str, _T]]: ...
    @typing.overload
    def get_many(
        self, keys: typing.Iterable[_Key], default: _T, decode: bool
    ) -> list[typing.Union[bytes, str, _T]]: ...
    def __iter__(self) -> typing.Iterator[str]: ...
    def keys(self, prefix: _Key = "") -> typing.Iterator[str]:
        """Iterate over keys in bytewise order.

        Keys are read in pages, so any number of keys can be iterated
        with bounded memory. Keys added or deleted meanwhile may or may
        not be seen; the iteration never fails because of them.

        Args:
            prefix: Only yield keys starting with this prefix

        Returns:
            Iterator of key strings, decoded as list_keys decodes them
        """
    @typing.overload
    def items(
        self, prefix: _Key = "", decode: typing.Literal[False] = False
    ) -> typing.Iterator[tuple[str, bytes]]:
        """Iterate over (key, value) pairs in bytewise key order.

        Read in pages as keys() is; a key whose value is gone or expired
        by the time its page is read is left out.

        Args:
            prefix: Only yield keys starting with this prefix
            decode: If True, values are str instead of bytes

        Returns:
            Iterator of (key, value) tuples
        """
    @typing.overload
    def items(
        self, prefix: _Key = "", *, decode: typing.Literal[True]
    ) -> typing.Iterator[tuple[str, str]]: ...
    @typing.overload
    def items(
        self, prefix: _Key, decode: typing.Literal[True]
    ) -> typing.Iterator[tuple[str, str]]: ...
    @typing.overload
    def items(
        self, prefix: _Key, decode: bool
    ) -> typing.Iterator[tuple[str, typing.Union[bytes, str]]]: ...
    @typing.overload
    def values(
        self, prefix: _Key = "", decode: typing.Literal[False] = False
    ) -> typing.Iterator[bytes]:
        """Iterate over values in bytewise key order.

        Read in pages as keys() is; a key whose value is gone or expired
        by the time its page is read is left out.

        Args:
            prefix: Only yield values of keys starting with this prefix
            decode: If True, values are str instead of bytes

        Returns:
            Iterator of values
        """
    @typing.overload
    def values(
        self, prefix: _Key = "", *, decode: typing.Literal[True]
    ) -> typing.Iterator[str]: ...
    @typing.overload
    def values(
        self, prefix: _Key, decode: typing.Literal[True]
    ) -> typing.Iterator[str]: ...
    @typing.overload
    def values(
        self, prefix: _Key, decode: bool
    ) -> typing.Iterator[typing.Union[bytes, str]]: ...
    def check(
        self,
        repair: bool = False,
        progress: typing.Optional[typing.Callable[[str, int, int], object]] = None,
    ) -> CheckReport:
        """Check that the store's records agree with each other."""
    @typing.overload
    def mapping(self, decode: typing.Literal[False] = False) -> StoreMapping[bytes]:
        """A view of this store with the rules of a Python mapping.

        The view is a `collections.abc.MutableMapping`: a missing key raises
        `KeyError`, `get` returns None or the default, and `update`, `pop`,
        `popitem`, `setdefault` and `clear` work as on a dict. Every call goes
        to the store; the view holds no copy.

        Args:
            decode: If True, values are str instead of bytes

        Returns:
            `vellamor.StoreMapping` over this store
        """
    @typing.overload
    def mapping(self, decode: typing.Literal[True]) -> StoreMapping[str]: ...
    @typing.overload
    def mapping(self, decode: bool) -> StoreMapping[typing.Union[bytes, str]]: ...
    def delete_many(self, keys: typing.Iterable[_Key]) -> int:
        """Delete many keys in one transaction.

        Either every key is deleted or, when this raises, none is. Keys that
        don't exist are skipped; a key given twice is deleted once.

        Args:
            keys: Iterable of keys (not a single str or bytes key)

        Returns:
            Number of the keys that existed
        """
    def batch(self) -> Batch:
        """Start a batch of puts and deletes committed as one transaction.

        Use it as a context manager: the batch commits when the with block
        ends and writes nothing if the block raises. The later operation
        on a key wins.

        Example:
            with store.batch() as b:
                b.put("new", "value")
                b.delete("old")

        Returns:
            Batch bound to this store
        """
    def backup(self, dest: _Path) -> None:
        """Write a consistent copy of the open store into a new directory.

        Writers may go on meanwhile: the copy holds every transaction
        committed up to one moment, opens as a store of its own and
        checks clean. Table files are hard-linked when dest is on the
        same file system, so a copy takes little space at first.

        Args:
            dest: Path of a directory that doesn't exist yet (its parent
                must), or of an empty one

        Raises:
            InvalidArgumentError: If dest exists and is not an empty
                directory
            IOError: If the copy cannot be written
        """
    @property
    def log_salvage(self) -> typing.Optional[LogSalvageReport]:
        """What the open skipped of write-ahead logs damaged before their end.

        None unless the store was opened with `Options.salvage_damaged_log`
        and a log was damaged; then a dict with damage (one text a damaged
        file: its name, the offset and what is wrong), records_recovered,
        records_skipped and bytes_skipped. `Store.check(repair=True)` then
        mends the records that writes lost with the skipped ones leave behind.
        """
    def ingest(
        self,
        files: typing.Iterable[tuple[_Key, _Path]],
        *,
        jobs: int = 1,
        batch_files: int = 64,
        batch_bytes: int = 8388608,
        follow_symlinks: bool = False,
        progress: typing.Optional[typing.Callable[[int, int, int], object]] = None,
    ) -> IngestReport:
        """Store the contents of many files, each under its key, in native threads."""
    def verify_digests(
        self,
        expected: typing.Iterable[tuple[_Key, tuple[int, bytes]]],
        *,
        jobs: int = 1,
        batch_keys: int = 64,
        progress: typing.Optional[typing.Callable[[int, int, int], object]] = None,
    ) -> VerifyReport:
        """Read many keys back in native threads and compare them with digests."""
    @property
    def settings(self) -> StoreSettings:
        """The settings the store records, as a dict.

        normalization_mode and dedup_mode decide what is stored once (an open
        with another normalization mode is refused); normalization_max_bytes
        and the policies default_ttl_seconds, enable_gc, track_access_time and
        lru_update_interval_seconds are those the latest open that could
        write recorded. recorded is False when the store holds no readable
        record (the rest are then the options it was opened with);
        record_version is the record's format version.
        """

__version__: str
"""The version of the package and the extension module."""
SEMANTIC_AVAILABLE: bool
"""Reserved: semantic deduplication (`DedupMode.SEMANTIC`) is not available
in this build, and this is False."""
SERVER_AVAILABLE: bool
"""Reserved: a server is not available in this build, and this is False."""

class Batch:
    """Puts and deletes gathered for one store, committed as one transaction.

    Made by Store.batch(). Operations apply in the order they were added,
    so the later operation on a key wins. The batch keeps its own copies
    of keys and values until it commits.

    Example:
        with store.batch() as b:
            b.put("a", "1")
            b.delete("b")
    """

    def put(self, key: _Key, value: typing.Union[bytes, str]) -> None:
        """Add the put of a value (bytes or str) under a key."""
    def delete(self, key: _Key) -> None:
        """Add the delete of a key; a key that doesn't exist is left alone."""
    def commit(self) -> None:
        """Commit the operations gathered so far and empty the batch.

        Either every operation is applied or, when this raises, none is
        (and the batch keeps them). The batch stays usable inside its
        with block.
        """
    def clear(self) -> None:
        """Drop the operations gathered so far."""
    def __len__(self) -> int: ...
    def __enter__(self) -> Batch: ...
    def __exit__(
        self,
        exc_type: typing.Optional[type[BaseException]],
        exc_value: typing.Optional[BaseException],
        traceback: typing.Optional[TracebackType],
        /,
    ) -> None: ...

class NotSupportedError(VellamorError):
    """Raised by a call the store cannot make as it was opened: every write,
    repair and maintenance call of a store opened read-only
    (`Options.read_only`, `vellamor.open(path, read_only=True)`)."""
