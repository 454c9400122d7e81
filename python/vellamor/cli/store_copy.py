"""The copy of one store's keys and values into another, of either backend,
and the comparison of the two stores afterwards."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, List, Tuple

import vellamor

# The copy stores its pairs in batches of at most this many keys and bytes
# of values: each batch is one transaction of the destination (one round
# trip to a server), while memory stays bounded by one batch.
BATCH_KEYS = 512
BATCH_BYTES = 8 << 20

# progress(keys, bytes): the keys and value bytes one batch added.
CopyProgress = Callable[[int, int], None]


@dataclass
class CopySummary:
    """What a copy stored: keys and the bytes of their values (a value
    under two keys counted twice)."""

    keys: int = 0
    value_bytes: int = 0


def copy_store(source: vellamor.Store, dest: vellamor.Store,
               progress: CopyProgress) -> CopySummary:
    """Stores every key of `source` with its value in `dest`, in bytewise
    key order, a page of the source's key scan at a time and a bounded
    batch of put_many at a time. Values that are equal become one object of
    `dest` by themselves, as any put of known content does. A key removed
    from the source during the copy, or whose value expired, is left out."""
    summary = CopySummary()
    batch: List[Tuple[str, bytes]] = []
    batch_bytes = 0

    def store_batch() -> None:
        nonlocal batch, batch_bytes
        if not batch:
            return
        dest.put_many(batch)
        summary.keys += len(batch)
        summary.value_bytes += batch_bytes
        progress(len(batch), batch_bytes)
        batch, batch_bytes = [], 0

    for key, value in source.items():
        batch.append((key, value))
        batch_bytes += len(value)
        if len(batch) >= BATCH_KEYS or batch_bytes >= BATCH_BYTES:
            store_batch()
    store_batch()
    return summary


def counts(store: vellamor.Store) -> Dict[str, int]:
    """The exact numbers of keys and of unique values of `store`."""
    return {"keys": store.count_keys(),
            "unique_values": store.count_unique_values()}
