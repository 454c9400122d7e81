"""Pages through a store with the iteration API: keys, items and values,
with and without a prefix, in bytewise key order and bounded memory.

    python examples/iterate.py [STORE_PATH]

Without a path it fills a temporary store first. The file is also checked
with ``mypy --strict`` by the tests, as an example of the typed API.
"""

import sys
import tempfile
from collections import Counter
from typing import Iterator

import vellamor


def fill(store: vellamor.Store) -> None:
    """A few thousand keys in two groups, with many shared values."""
    for i in range(3000):
        group = "logs" if i % 3 else "users"
        store.put(f"{group}/{i:05d}", f"payload {i % 10}")
    # A key that is not valid UTF-8 comes back as listings give it.
    store.put(b"raw/\xff", b"binary")


def largest_values(
    store: vellamor.Store, prefix: str, top: int
) -> list[tuple[str, int]]:
    """The keys under `prefix` with the largest values, read one page at a time."""
    sizes = [(key, len(value)) for key, value in store.items(prefix=prefix)]
    return sorted(sizes, key=lambda item: -item[1])[:top]


def distinct_texts(store: vellamor.Store, prefix: str) -> Counter[str]:
    """How often each value occurs under `prefix`, decoded as text."""
    values: Iterator[str] = store.values(prefix=prefix, decode=True)
    return Counter(values)


def main(argv: list[str]) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        path = argv[1] if len(argv) > 1 else scratch + "/store"
        with vellamor.open(path) as store:
            if len(argv) <= 1:
                fill(store)
            if not store:
                print("the store is empty")
                return 0
            total = sum(1 for _ in store)
            users = sum(1 for _ in store.keys(prefix="users/"))
            print(f"{total} keys, {users} under users/")
            first = next(iter(store))
            print(f"first key in bytewise order: {first!r}")
            for key, size in largest_values(store, "logs/", 3):
                print(f"  {key}: {size} bytes")
            for text, count in distinct_texts(store, "users/").most_common(3):
                print(f"  {text!r} x{count}")
            for key, value in store.items(prefix=b"raw/"):
                # Undecodable bytes are lone surrogates; encoding gives them back.
                print(f"  {key.encode('utf-8', 'surrogateescape')!r} = {value!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
