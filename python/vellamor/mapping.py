"""A view of a store with the rules of a Python mapping.

`Store` keeps its own documented behaviour: `store[key]` and `store.get(key)`
raise `NotFoundError` for a missing key, and `NotFoundError` is not a
`KeyError`. Code written for any `collections.abc.MutableMapping` (a dict,
a shelf, `os.environ`) expects `KeyError` instead and the mixin methods
`update`, `pop`, `popitem`, `setdefault` and `clear`; `Store.mapping()`
returns a `StoreMapping` that gives it exactly that over the same store.
"""

from __future__ import annotations

import itertools
from collections.abc import ItemsView, Iterator, MutableMapping, ValuesView
from typing import TYPE_CHECKING, Any, Generic, Optional, TypeVar, Union, cast, overload

from _vellamor import NotFoundError

if TYPE_CHECKING:
    from _vellamor import Store

__all__ = ["StoreMapping"]

_V = TypeVar("_V", bound=Union[bytes, str])
_T = TypeVar("_T")

# Keys that clear() deletes in one transaction.
_CLEAR_PAGE_KEYS = 1000

# Stands for "no default given" where None is a default like any other.
_MISSING: Any = object()


class StoreMapping(MutableMapping[str, _V], Generic[_V]):
    """A `collections.abc.MutableMapping` over a store: `Store.mapping()`.

    Keys are str (bytes and bytearray are accepted where a key is given);
    values are bytes, or str for a view made with `decode=True`, and
    either bytes or str may be assigned. A missing key raises `KeyError`;
    `get` returns None or the default; `len` is the store's key count, the
    one `len(store)` gives, and truth is whether it has a key;
    iteration is in bytewise key order, read in pages as `Store.keys` is.
    Every call goes to the store at once: the view keeps no copy and stays
    usable as long as the store is open.

    Each single operation is one transaction of the store. The mixin methods
    that read then write (`pop`, `popitem`, `setdefault`) are two: a writer
    in another thread or process may come between them, as it may between
    two statements of the caller. `clear` removes the keys it finds a page
    at a time; keys added meanwhile may stay.

    Raises:
        KeyError: A missing key, from `view[key]`, `del view[key]`,
            `pop` without a default and `popitem` on an empty store.
        TypeError: A key that is not str, bytes or bytearray, or a value
            that is not bytes or str.
        ValueError: The store is closed.
        VellamorError: What the store raises for a failed read or write.
    """

    __slots__ = ("_store", "_decode")

    def __init__(self, store: Store, decode: bool = False) -> None:
        self._store = store
        self._decode = bool(decode)

    @property
    def store(self) -> Store:
        """The store this view reads and writes."""
        return self._store

    @property
    def decode(self) -> bool:
        """True if values are returned as str, False if as bytes."""
        return self._decode

    def __getitem__(self, key: Union[str, bytes, bytearray]) -> _V:
        value = self._store.get(key, _MISSING, decode=self._decode)
        if value is _MISSING:
            raise KeyError(key)
        return cast(_V, value)

    def __setitem__(
        self, key: Union[str, bytes, bytearray], value: Union[bytes, str]
    ) -> None:
        self._store.put(key, value)

    def __delitem__(self, key: Union[str, bytes, bytearray]) -> None:
        try:
            self._store.delete(key)
        except NotFoundError:
            raise KeyError(key) from None

    def __contains__(self, key: object) -> bool:
        # A key of another type raises TypeError, as os.environ does.
        return key in self._store  # type: ignore[operator]

    def __iter__(self) -> Iterator[str]:
        return self._store.keys()

    def __len__(self) -> int:
        return len(self._store)

    def __bool__(self) -> bool:
        # The store looks for one key, where len would count them all.
        return bool(self._store)

    @overload
    def get(self, key: Union[str, bytes, bytearray]) -> Optional[_V]: ...
    @overload
    def get(
        self, key: Union[str, bytes, bytearray], default: Union[_V, _T]
    ) -> Union[_V, _T]: ...
    def get(self, key: Any, default: Any = None) -> Any:
        """The value of `key`, or `default` (None) if there is none."""
        return self._store.get(key, default, decode=self._decode)

    def items(self) -> ItemsView[str, _V]:
        """A view of the (key, value) pairs, iterated in pages."""
        return _Items(self)

    def values(self) -> ValuesView[_V]:
        """A view of the values, iterated in pages."""
        return _Values(self)

    def popitem(self) -> tuple[str, _V]:
        """Remove and return a (key, value) pair, the first in key order.

        Raises KeyError if the store has no key. A key that another writer
        removes before it can be taken is passed over.
        """
        for key in self._store.keys():
            value = self._store.get(key, _MISSING, decode=self._decode)
            if value is _MISSING:
                continue
            try:
                self._store.delete(key)
            except NotFoundError:
                continue
            return key, cast(_V, value)
        raise KeyError("popitem(): the store has no key")

    def clear(self) -> None:
        """Delete every key that iteration finds, a page of keys per
        transaction."""
        keys = self._store.keys()
        while True:
            page = list(itertools.islice(keys, _CLEAR_PAGE_KEYS))
            if not page:
                return
            self._store.delete_many(page)

    def __repr__(self) -> str:
        return f"StoreMapping({self._store!r}, decode={self._decode})"


class _Items(ItemsView[str, _V]):
    """Items of a StoreMapping, read in pages from the store."""

    _mapping: StoreMapping[_V]

    def __iter__(self) -> Iterator[tuple[str, _V]]:
        view = self._mapping
        pairs: Iterator[tuple[str, _V]] = view.store.items(
            decode=view.decode  # type: ignore[call-overload]
        )
        return pairs


class _Values(ValuesView[_V]):
    """Values of a StoreMapping, read in pages from the store."""

    _mapping: StoreMapping[_V]

    def __iter__(self) -> Iterator[_V]:
        view = self._mapping
        values: Iterator[_V] = view.store.values(
            decode=view.decode  # type: ignore[call-overload]
        )
        return values
