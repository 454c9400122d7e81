"""The portable export format of a store, and the dump and load that write
and read it.

A dump is a stream of bytes, written and read front to back, so it can go
through a pipe (``vellamor dump a | vellamor load b``). Every integer is
little-endian. It is made of:

- the header: the 8 bytes ``VLMRDUMP``, the format version (u32, 1 today),
  the length of the header record (u32) and the header record, UTF-8 JSON
  naming the format, its version, the writing package's version and the
  store's settings (normalization and dedup modes by name, limits and
  policies);
- records, each one tag byte and its fields:
  ``V``: a value, u64 length and its bytes. Values are numbered 0, 1, ...
  in the order they come, and each distinct value comes once;
  ``K``: a key, u32 length and its bytes, then the u64 number of its value,
  which has come before. Keys come in bytewise order, each once;
- the end record: ``E``, the number of keys and of values (u64 each), and
  the CRC-32 of every byte of the stream before the ``E``. Nothing follows.

A reader refuses a stream that does not start with the magic bytes, has a
newer format version, a key naming a value that has not come, a count or
checksum that does not match, a missing end record or bytes after it.

The dump reads the store in pages of keys, each page's values from one
snapshot; a store that other threads write meanwhile may be dumped with
some of their writes and not others. For a copy of one moment of a store
in use, back it up (Store.backup) and dump the copy.
"""

from __future__ import annotations

import hashlib
import json
import struct
import zlib
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, List, Mapping, Tuple

import _vellamor

MAGIC = b"VLMRDUMP"
FORMAT_NAME = "vellamor-dump"
FORMAT_VERSION = 1

# Pairs a load stores in one transaction, at most, and their value bytes.
LOAD_BATCH_KEYS = 1000
LOAD_BATCH_BYTES = 8 << 20

_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")
_END = struct.Struct("<QQI")


class DumpFormatError(Exception):
    """The stream is not a dump this version can read, or is damaged."""


@dataclass
class Summary:
    """What a dump wrote or a load read: the keys, the distinct values and
    their bytes, and the bytes of the dump."""

    keys: int = 0
    values: int = 0
    value_bytes: int = 0
    dump_bytes: int = 0


# Progress callbacks: (keys done, bytes of the stream done).
Progress = Callable[[int, int], None]


def _no_progress(keys: int, size: int) -> None:
    pass


class _Writer:
    """Writes to `out` and keeps the length and CRC-32 of what it wrote."""

    def __init__(self, out: IO[bytes]) -> None:
        self._out = out
        self.crc = 0
        self.size = 0

    def write(self, data: bytes) -> None:
        self._out.write(data)
        self.crc = zlib.crc32(data, self.crc)
        self.size += len(data)


def settings_header(settings: Mapping[str, Any]) -> Dict[str, Any]:
    """The settings as the header records them: enumerations by name."""
    return {
        name: getattr(value, "name", value) for name, value in settings.items()
    }


def dump_store(
    store: _vellamor.Store,
    out: IO[bytes],
    settings: Mapping[str, Any],
    progress: Progress = _no_progress,
) -> Summary:
    """Writes every key of `store` and its value to `out` in the dump
    format, each distinct value once; `settings` goes into the header."""
    summary = Summary()
    writer = _Writer(out)
    header = json.dumps(
        {
            "format": FORMAT_NAME,
            "version": FORMAT_VERSION,
            "vellamor": _vellamor.__version__,
            "settings": settings_header(settings),
        },
        sort_keys=True,
    ).encode()
    writer.write(MAGIC + _U32.pack(FORMAT_VERSION) + _U32.pack(len(header)))
    writer.write(header)
    # The number of each value by its digest: each object's value is written
    # once, whatever the number of keys naming it.
    numbers: Dict[bytes, int] = {}
    for key, value in store.items():
        digest = hashlib.sha256(value).digest()
        number = numbers.get(digest)
        if number is None:
            number = numbers[digest] = len(numbers)
            writer.write(b"V" + _U64.pack(len(value)))
            writer.write(value)
            summary.value_bytes += len(value)
        raw_key = _key_bytes(key)
        writer.write(b"K" + _U32.pack(len(raw_key)) + raw_key + _U64.pack(number))
        summary.keys += 1
        progress(1, len(value) + len(raw_key))
    summary.values = len(numbers)
    crc = writer.crc
    writer.write(b"E" + _END.pack(summary.keys, summary.values, crc))
    summary.dump_bytes = writer.size
    return summary


def _key_bytes(key: str) -> bytes:
    # Listings give keys that are not UTF-8 with surrogate escapes.
    return key.encode("utf-8", "surrogateescape")


class _Reader:
    """Reads exactly what is asked from `source`, keeping the CRC-32."""

    def __init__(self, source: IO[bytes]) -> None:
        self._source = source
        self.crc = 0
        self.size = 0

    def at_more(self) -> bool:
        """True when bytes are left in the source."""
        return bool(self._source.read(1))

    def read(self, n: int, what: str) -> bytes:
        data = self._source.read(n) if n else b""
        while len(data) < n:
            more = self._source.read(n - len(data))
            if not more:
                raise DumpFormatError(
                    f"the dump ends inside {what} (at byte {self.size + len(data):,}"
                    "): it was cut short"
                )
            data += more
        self.crc = zlib.crc32(data, self.crc)
        self.size += n
        return data


def read_header(reader: _Reader) -> Dict[str, Any]:
    try:
        start = reader.read(len(MAGIC), "the header")
    except DumpFormatError:
        start = b""
    if start != MAGIC:
        raise DumpFormatError("not a vellamor dump (it does not begin with VLMRDUMP)")
    (version,) = _U32.unpack(reader.read(4, "the header"))
    if version > FORMAT_VERSION:
        raise DumpFormatError(
            f"the dump has format version {version}; this vellamor reads up to "
            f"version {FORMAT_VERSION}"
        )
    (length,) = _U32.unpack(reader.read(4, "the header"))
    try:
        header: Dict[str, Any] = json.loads(reader.read(length, "the header"))
    except ValueError as e:
        raise DumpFormatError(f"the dump's header is not JSON: {e}") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT_NAME:
        raise DumpFormatError("the dump's header does not name the format")
    return header


def read_settings(source: IO[bytes]) -> Tuple[Dict[str, Any], _Reader]:
    """Reads the header of the dump in `source`; returns the settings it
    records and the reader to pass on to load_store."""
    reader = _Reader(source)
    header = read_header(reader)
    settings = header.get("settings", {})
    if not isinstance(settings, dict):
        raise DumpFormatError("the dump's settings are not a record")
    return settings, reader


def load_store(
    store: _vellamor.Store,
    reader: _Reader,
    progress: Progress = _no_progress,
) -> Summary:
    """Stores every key of the dump behind `reader` (as read_settings left
    it) with its value, in transactions of many keys each. A key that the
    store holds already gets the dump's value. The store deduplicates as it
    always does, so the values are stored once per content."""
    summary = Summary()
    # The first key of each value: a value whose bytes have left memory is
    # read back through it. Values not yet given to a key stay in `waiting`.
    first_keys: List[bytes] = []
    waiting: Dict[int, bytes] = {}
    pending: List[Tuple[bytes, bytes]] = []
    pending_values: Dict[int, bytes] = {}
    pending_bytes = 0

    def flush() -> None:
        nonlocal pending_bytes
        if pending:
            store.put_many(pending)
            progress(len(pending), reader.size - summary.dump_bytes)
            summary.dump_bytes = reader.size
        pending.clear()
        pending_values.clear()
        pending_bytes = 0

    while True:
        # The end record's checksum covers the bytes before its "E".
        crc = reader.crc
        tag = reader.read(1, "a record")
        if tag == b"V":
            (length,) = _U64.unpack(reader.read(8, "a value"))
            number = len(first_keys)
            first_keys.append(b"")
            waiting[number] = reader.read(length, "a value")
            summary.values += 1
            summary.value_bytes += length
        elif tag == b"K":
            (length,) = _U32.unpack(reader.read(4, "a key"))
            key = reader.read(length, "a key")
            (number,) = _U64.unpack(reader.read(8, "a key"))
            if number >= len(first_keys):
                raise DumpFormatError(
                    f"key {key!r} names value {number:,}, which has not come"
                )
            value = waiting.pop(number, None)
            if value is not None:
                first_keys[number] = key
            else:
                value = pending_values.get(number)
            if value is None:
                value = store.get(first_keys[number])
            pending_values[number] = value
            pending.append((key, value))
            pending_bytes += len(value)
            summary.keys += 1
            if len(pending) >= LOAD_BATCH_KEYS or pending_bytes >= LOAD_BATCH_BYTES:
                flush()
        elif tag == b"E":
            keys, values, recorded = _END.unpack(reader.read(_END.size, "the end"))
            if (keys, values) != (summary.keys, summary.values):
                raise DumpFormatError(
                    f"the dump's end record counts {keys:,} keys and {values:,} "
                    f"values, but it holds {summary.keys:,} and {summary.values:,}"
                )
            if recorded != crc:
                raise DumpFormatError(
                    "the dump's checksum does not match: it was changed or damaged"
                )
            if reader.at_more():
                raise DumpFormatError("bytes follow the dump's end record")
            break
        else:
            raise DumpFormatError(
                f"unknown record {tag!r} at byte {reader.size - 1:,}: the dump is "
                "damaged"
            )
    flush()
    summary.dump_bytes = reader.size
    return summary

