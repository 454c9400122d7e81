"""A user's program that uses every public name of the package and every
public member of its classes, with the types a user would write. The tests
check it with `mypy --strict` and run it (python typed_program.py DIR)."""

import os
import sys
from typing import Dict, Iterator, List, Optional, Tuple, Union

import vellamor
from vellamor import (
    SEMANTIC_AVAILABLE,
    SERVER_AVAILABLE,
    Batch,
    BusyError,
    CheckProblem,
    CheckReport,
    CorruptionError,
    DedupMode,
    HealthReport,
    HealthStats,
    IngestReport,
    InvalidArgumentError,
    IOError,
    LogSalvageReport,
    NormalizationMode,
    NotFoundError,
    NotSupportedError,
    Options,
    Store,
    StoreMapping,
    StoreSettings,
    TimedOutError,
    VellamorError,
    VerifyReport,
)

ERRORS: List[type[VellamorError]] = [
    NotFoundError, InvalidArgumentError, IOError, CorruptionError, BusyError,
    TimedOutError, NotSupportedError,
]


def options() -> Options:
    o = Options()
    o.block_cache_bytes = 8 << 20
    o.bloom_bits_per_key = 10
    o.lock_timeout_ms = 2000
    o.max_retries = 16
    o.retry_base_delay_us = 1000
    o.retry_max_delay_us = 100000
    o.retry_jitter_factor = 0.5
    o.enable_gc = True
    o.default_ttl_seconds = 0
    o.max_store_bytes = 0
    o.eviction_target_ratio = 0.8
    o.track_access_time = True
    o.lru_update_interval_seconds = 3600
    o.normalization_mode = NormalizationMode.WHITESPACE
    o.normalization_max_bytes = 1 << 20
    o.salvage_damaged_log = False
    o.read_only = False
    o.refresh_interval_ms = 100
    o.use_recorded_settings = False
    o.create_if_missing = True
    o.connection_pool_size = 4
    o.connect_timeout_seconds = 10
    o.failover_wait_ms = 30000
    return o


def modes() -> List[str]:
    names = [m.name for m in (NormalizationMode.NONE, NormalizationMode.ASCII,
                              NormalizationMode.UNICODE)]
    values: List[int] = [DedupMode.EXACT.value, DedupMode.SEMANTIC.value]
    return names + [str(v) for v in values]


def health_of(stats: HealthStats) -> float:
    # Nothing returns a HealthStats; a function may still take one.
    counts: int = (stats.total_keys + stats.total_objects + stats.total_bytes
                   + stats.expired_objects + stats.orphaned_objects
                   + stats.oldest_object_age_s + stats.newest_access_age_s)
    return counts * stats.dedup_ratio


def report_lines(report: CheckReport) -> List[str]:
    problems: List[CheckProblem] = report["problems"]
    lines = [f"{p['kind']}: {p['detail']} (repaired: {p['repaired']})"
             for p in problems]
    counts: Dict[str, int] = report["problem_counts"]
    figures: List[int] = [
        report["keys_checked"], report["objects_checked"],
        report["dedup_entries_checked"], report["lru_entries_checked"],
        report["bytes_checked"], report["objects_other_mode"],
        report["byte_total_expected"], report["byte_total_running"],
        report["problems_omitted"], sum(counts.values()),
    ]
    checked: bool = report["byte_total_checked"]
    if "repaired" in report:
        figures.append(report["repaired"])
        figures.append(sum(report.get("repaired_counts", {}).values()))
    lines.append(f"ok={report['ok']} checked={checked} {figures}")
    return lines


def health_line(health: HealthReport) -> str:
    return (f"{health['total_keys']} keys, {health['total_objects']} objects,"
            f" {health['total_bytes']} bytes, {health['expired_objects']}"
            f" expired, {health['orphaned_objects']} orphaned, ages"
            f" {health['oldest_object_age_s']}/{health['newest_access_age_s']},"
            f" ratio {health['dedup_ratio']:.2f}")


def salvage_line(salvage: Optional[LogSalvageReport]) -> str:
    if salvage is None:
        return "no damaged log"
    damage: List[str] = salvage["damage"]
    return (f"{len(damage)} damaged, {salvage['records_recovered']} recovered,"
            f" {salvage['records_skipped']} skipped,"
            f" {salvage['bytes_skipped']} bytes skipped")


def ingest_line(store: Store, directory: str) -> str:
    path = os.path.join(directory, "file")
    with open(path, "wb") as f:
        f.write(b"file contents")
    report: IngestReport = store.ingest(
        [("file", path), (b"missing", os.path.join(directory, "missing"))],
        jobs=2, batch_files=8, batch_bytes=1 << 20, follow_symlinks=False,
        progress=lambda files, size, total: None)
    errors: List[str] = [f"{i}: {e.strerror}" for i, e in report["errors"]]
    sizes = [entry[0] for entry in report["stored"] if entry is not None]
    expected: List[Tuple[Union[str, bytes], Tuple[int, bytes]]] = [
        ("file", entry) for entry in report["stored"][:1] if entry is not None]
    expected.append((b"missing", (0, bytes(32))))
    back: VerifyReport = store.verify_digests(
        expected, jobs=2, batch_keys=16, progress=lambda keys, size, total: None)
    missing: List[int] = back["missing"]
    differing: List[int] = back["differing"]
    return (f"{report['files_stored']} stored, {report['bytes_stored']} bytes,"
            f" {report['files_failed']} failed {errors} {sizes}; read back"
            f" {back['keys_matched']} matched, {back['bytes_read']} bytes,"
            f" missing {missing}, differing {differing}")


def settings_line(settings: StoreSettings) -> str:
    mode: NormalizationMode = settings["normalization_mode"]
    dedup: DedupMode = settings["dedup_mode"]
    return (f"{mode.name}/{dedup.name} up to"
            f" {settings['normalization_max_bytes']}, ttl"
            f" {settings['default_ttl_seconds']}, gc {settings['enable_gc']},"
            f" access {settings['track_access_time']} every"
            f" {settings['lru_update_interval_seconds']}, recorded"
            f" {settings['recorded']} v{settings['record_version']}")


def use_store(store: Store, directory: str) -> None:
    store.put("a", b"1")
    store.put(b"b", "2")
    store["c"] = "3"
    store.put_many({"d": b"4", "e": "5"})  # bytes and str values mixed
    store.put_many([("f", b"6"), (b"g", "7")])
    raw: bytes = store.get("a")
    text: str = store.get("a", decode=True)
    maybe: Optional[bytes] = store.get("zz", None)
    item: bytes = store["a"]
    many: List[Optional[bytes]] = store.get_many(["a", "zz"])
    texts: List[Optional[str]] = store.get_many(["a"], decode=True)
    keys: Iterator[str] = store.keys("")
    pairs = list(store.items(decode=True))
    first_pair: tuple[str, str] = pairs[0]
    values: List[bytes] = list(store.values())
    listed: List[str] = store.list_keys(10, "")
    print(raw, text, maybe, item, many, texts, list(keys), first_pair,
          values, listed, "a" in store, len(store), bool(store), list(store))

    with store.batch() as batch:
        b: Batch = batch
        b.put("h", "8")
        b.delete("a")
        b.commit()
        b.put("i", "9")
        b.clear()
    deleted: int = store.delete_many(["b", "c", "nothing"])
    store.delete("d")
    del store["e"]
    try:
        store.get("a")
    except NotFoundError as e:
        print("not found:", e)

    view: StoreMapping[str] = store.mapping(decode=True)
    view.update({"x": "10"})
    value: Optional[str] = view.get("x")
    popped: str = view.pop("x")
    view.setdefault("y", "11")
    key, last = view.popitem()
    print(deleted, value, popped, key, last, dict(view.items()),
          list(view.values()), view.decode, view.store is store)
    view.clear()
    byte_view: StoreMapping[bytes] = store.mapping()
    byte_view["z"] = b"12"

    oid: bytes = store.get_object_id("z")
    counts: List[int] = [
        store.count_keys(), store.count_unique_values(approximate=True),
        store.sweep(), store.prune(max_age_seconds=0, max_idle_seconds=0),
        store.evict_lru(1 << 30), store.total_bytes,
    ]
    print(ingest_line(store, directory))
    store.flush()
    store.backup(os.path.join(directory, "copy"))
    print(oid.hex(), counts, store.path, store.closed,
          health_line(store.get_health()), salvage_line(store.log_salvage),
          settings_line(store.settings))
    print("\n".join(report_lines(store.check(repair=True,
                                             progress=lambda p, d, t: None))))


def main(directory: str) -> int:
    path: Union[str, "os.PathLike[str]"] = os.path.join(directory, "db")
    with vellamor.open(path, options()) as store:
        use_store(store, directory)
    # Opened again with the options it records its normalization mode from.
    again = Store.open(path, options())
    try:
        print(again.count_keys())
        with vellamor.open(path, read_only=True) as reader:
            reader.refresh()
            try:
                reader.put("k", "v")
            except NotSupportedError as e:
                print(reader.read_only, e)
    finally:
        again.close()
    try:
        store.put("k", "v")
    except ValueError as e:  # a closed store
        print(e)
    print(vellamor.__version__, SEMANTIC_AVAILABLE, SERVER_AVAILABLE, modes(),
          [e.__name__ for e in ERRORS], health_of)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
