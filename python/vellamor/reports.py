"""The dicts that `Store.get_health`, `Store.check`, `Store.ingest` and
`Store.settings` return, as typed dicts.

They are plain dicts at run time; these classes give their keys and value
types to a type checker, so that a program can annotate with them:

    from vellamor import CheckReport

    def problems_of(store: vellamor.Store) -> int:
        report: CheckReport = store.check()
        return len(report["problems"]) + report["problems_omitted"]
"""

from typing import TYPE_CHECKING, Dict, List, Optional, Tuple, TypedDict

if TYPE_CHECKING:
    from _vellamor import DedupMode, NormalizationMode

__all__ = [
    "HealthReport",
    "CheckProblem",
    "CheckReport",
    "LogSalvageReport",
    "IngestReport",
    "StoreSettings",
    "VerifyReport",
]


class HealthReport(TypedDict):
    """What `Store.get_health` returns: the store's figures, from one walk."""

    total_keys: int
    """Number of keys."""
    total_objects: int
    """Number of distinct stored values (objects)."""
    total_bytes: int
    """Bytes of all objects, each distinct value once."""
    expired_objects: int
    """Objects past the store's time to live, which `Store.sweep` removes."""
    orphaned_objects: int
    """Objects that no key names any more (reference count 0)."""
    oldest_object_age_s: int
    """Seconds since the oldest object was stored."""
    newest_access_age_s: int
    """Seconds since the most recent recorded read or write of an object."""
    dedup_ratio: float
    """Keys per object (1.0 means no two keys share a value)."""


class CheckProblem(TypedDict):
    """One problem that `Store.check` found, an entry of its `problems`."""

    kind: str
    """The kind of problem, a key of `problem_counts`."""
    detail: str
    """What was found, naming the records involved."""
    repaired: bool
    """True if the repair fixed it."""


class _CheckRepairs(TypedDict, total=False):
    repaired: int
    """With `repair=True` only: the number of problems fixed."""
    repaired_counts: Dict[str, int]
    """With `repair=True` only: problems fixed, by kind."""


class CheckReport(_CheckRepairs):
    """What `Store.check` returns; `repaired` and `repaired_counts` are
    there only when a repair was asked for."""

    ok: bool
    """True if no problem was found."""
    keys_checked: int
    """Keys read."""
    objects_checked: int
    """Objects read."""
    dedup_entries_checked: int
    """Entries of the content-hash index read."""
    lru_entries_checked: int
    """Entries of the least-recently-used index read."""
    bytes_checked: int
    """Bytes of values hashed."""
    objects_other_mode: int
    """Sound objects whose value matches its hash only under another
    normalization setting than the store's (written with other options)."""
    byte_total_checked: bool
    """True if the running byte total was compared: no write moved it while
    the check read its snapshot."""
    byte_total_expected: int
    """The byte total the objects' recorded sizes add up to."""
    byte_total_running: int
    """The byte total the store keeps as it writes."""
    problem_counts: Dict[str, int]
    """Problems found, by kind."""
    problems: List[CheckProblem]
    """Examples of the problems found, in the order found, a few of each
    kind."""
    problems_omitted: int
    """Problems found but not listed in `problems`."""


class LogSalvageReport(TypedDict):
    """What `Store.log_salvage` holds after an open with
    `Options.salvage_damaged_log` found a write-ahead log damaged before its
    end. A damaged log is replayed skipping the damaged record and the rest of
    the 32 KiB block that holds it."""

    damage: List[str]
    """One text a damaged log file: its path, the offset of its first damage
    and what is wrong there."""
    records_recovered: int
    """Records (one a committed write) of the damaged files replayed."""
    records_skipped: int
    """Records of the damaged files skipped: each damaged one and each intact
    one dropped with the rest of its block. Records whose headers the damage
    destroyed cannot be told apart and count as one."""
    bytes_skipped: int
    """Bytes of the damaged files skipped."""


class IngestReport(TypedDict):
    """What `Store.ingest` returns: totals, the files that could not be read,
    and what was stored of each file."""

    files_stored: int
    """Files stored."""
    bytes_stored: int
    """Bytes of the files stored, as read."""
    files_failed: int
    """Files that could not be opened or read, and were skipped."""
    errors: List[Tuple[int, OSError]]
    """For each file that could not be read, in order: its index in the
    files given, and the error (an OSError of the errno's subclass, with the
    path as its ``filename``)."""
    stored: List[Optional[Tuple[int, bytes]]]
    """One entry per file given: the number of bytes read and their SHA-256
    (of the bytes as read, also under a normalization mode), or None for a
    file that was not stored."""


class VerifyReport(TypedDict):
    """What `Store.verify_digests` returns: the keys that came back as
    expected, the bytes read, and the keys that did not."""

    keys_matched: int
    """Keys whose value came back with the expected size and SHA-256."""
    bytes_read: int
    """Bytes of every value read back, matched or not."""
    missing: List[int]
    """Indices into the pairs given, in increasing order, of the keys that
    hold no value (never stored, removed, or expired)."""
    differing: List[int]
    """Indices, in increasing order, of the keys whose value differs from
    the expected size or SHA-256."""


class StoreSettings(TypedDict):
    """What `Store.settings` returns: the settings the store records."""

    normalization_mode: "NormalizationMode"
    """The normalization applied before hashing; with `dedup_mode` it decides
    what is stored once, and an open with another mode is refused."""
    dedup_mode: "DedupMode"
    """The deduplication mode (always EXACT)."""
    normalization_max_bytes: int
    """Values longer than this are hashed as they are (0: no limit)."""
    default_ttl_seconds: int
    """Time to live of every object, from its creation (0: none)."""
    enable_gc: bool
    """True if an object goes with its last key, False if it stays as an
    orphan until `Store.sweep`."""
    track_access_time: bool
    """True if reads record access times for `Store.evict_lru`."""
    lru_update_interval_seconds: int
    """Minimum age of a recorded access time before a read records another."""
    recorded: bool
    """False if the store holds no readable record of its settings: the other
    fields are then the options it was opened with."""
    record_version: int
    """Format version of the record (0 when nothing is recorded)."""
