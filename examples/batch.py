"""Atomic batches and a backup: puts and deletes committed together, many
keys deleted at once, and a consistent copy of the open store.

    python examples/batch.py

It works in a temporary directory. The file is also checked with
``mypy --strict`` by the tests, as an example of the typed API.
"""

import os
import tempfile

import vellamor


def rename(store: vellamor.Store, old: str, new: str) -> None:
    """Moves a value to another key: both changes land, or neither does."""
    value = store.get(old)
    with store.batch() as b:
        b.put(new, value)
        b.delete(old)


def main() -> None:
    with tempfile.TemporaryDirectory() as work:
        with vellamor.open(os.path.join(work, "db")) as store:
            store.put_many({f"tmp/{i}": b"scratch" for i in range(5)})
            store.put("draft", "hello")
            rename(store, "draft", "published")
            removed = store.delete_many(f"tmp/{i}" for i in range(10))
            store.backup(os.path.join(work, "copy"))
        with vellamor.open(os.path.join(work, "copy")) as copy:
            print(f"removed {removed}; the copy holds {sorted(copy.keys())}")
            print(f"the copy checks clean: {copy.check()['ok']}")


if __name__ == "__main__":
    main()
