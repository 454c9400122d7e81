"""The Store class: opening and closing, the guard, put/get/delete, the
mapping protocol, argument conversions, and the class's members."""

import os
import pathlib
import time

import pytest

import _vellamor
import db_files
from _vellamor import InvalidArgumentError, NotFoundError, Options, Store

STORE_DOC = (
    "Content-deduplicated key-value store.\n"
    "\n"
    "    Can be used as a context manager or with explicit open/close.\n"
    "\n"
    "    Example (context manager):\n"
    '        with vellamor.Store.open("/path/to/db") as store:\n'
    '            store.put("key", "value")\n'
    '            value = store.get("key")\n'
    "\n"
    "    Example (explicit):\n"
    '        store = vellamor.Store.open("/path/to/db")\n'
    "        try:\n"
    '            store.put("key", "value")\n'
    "        finally:\n"
    "            store.close()\n"
    "    "
)

MEMBER_ORDER = [
    "open",
    "put",
    "get",
    "delete",
    "count_keys",
    "count_unique_values",
    "list_keys",
    "sweep",
    "prune",
    "evict_lru",
    "get_health",
    "total_bytes",
    "path",
    "closed",
    "flush",
    "get_object_id",
    "close",
    "__enter__",
    "__exit__",
    "__contains__",
    "__setitem__",
    "__getitem__",
    "__delitem__",
    "__len__",
    "__repr__",
    "__bool__",
    "put_many",
    "get_many",
    "__iter__",
    "keys",
    "items",
    "values",
    "check",
    "mapping",
    "delete_many",
    "backup",
    "log_salvage",
    "read_only",
    "refresh",
    "settings",
    # Added by the ingest's own file, right after the class is registered,
    # then by the read back's.
    "ingest",
    "verify_digests",
    # Added once Batch is registered, after the module's other members.
    "batch",
]

# What pybind11 gives every class it binds.
BINDING_LAYER_MEMBERS = {"__init__", "__doc__", "__module__", "_pybind11_conduit_v1_"}

S = "self: _vellamor.Store"
U64 = "typing.SupportsInt | typing.SupportsIndex"
DEFAULT_OPTIONS = "<vellamor.Options block_cache_bytes=268435456 default_ttl_seconds=0>"


def sectioned(summary, *sections, indent=8):
    """A docstring in the sectioned style: summary, blank line, sections of
    (heading, entries) with headings at `indent` and entries 4 deeper; plain
    strings are paragraphs."""
    pad = " " * indent
    parts = [summary]
    for section in sections:
        if isinstance(section, str):
            parts.append(pad + section)
        else:
            heading, entries = section
            lines = [pad + heading] + [pad + "    " + e for e in entries]
            parts.append("\n".join(lines))
    return "\n\n".join(parts) + "\n" + pad


FAST_COUNT_ARG = (
    "approximate: If True, answer in constant time from the count the store "
    "keeps, exact as of the writes committed so far"
)
UNIQUE_VALUES_MEANING = (
    "Objects that at least one key names count, expired or not; objects no "
    "key names (left by a delete while enable_gc is off) do not."
)

# (member, typed signature, docstring); docstring None means none.
SIGNATURES_AND_DOCS = [
    (
        "open",
        # The path takes os.PathLike objects as well as str and bytes.
        f"open(path: str | bytes | os.PathLike, "
        f"options: _vellamor.Options = {DEFAULT_OPTIONS}) "
        "-> _vellamor.Store",
        sectioned(
            "Open or create a store at the given path.",
            (
                "Args:",
                [
                    "path: Path to the database directory",
                    "options: Store configuration options",
                ],
            ),
            ("Returns:", ["Store instance"]),
            ("Raises:", ["IOError: If the database cannot be opened"]),
        ),
    ),
    (
        "put",
        f"put({S}, key: str, value: object) -> None",
        sectioned(
            "Store a key-value pair.",
            "The value is automatically deduplicated by content hash.",
            ("Args:", ["key: Key string", "value: Value as bytes or str"]),
        ),
    ),
    ("delete", f"delete({S}, key: str) -> None", "Delete a key from the store."),
    (
        "count_keys",
        f"count_keys({S}, approximate: bool = False) -> int",
        sectioned(
            "Count total keys in the store.",
            # What the figures mean, now that the fast count is exact.
            "Every key counts, whether its value has expired or not.",
            ("Args:", [FAST_COUNT_ARG]),
            ("Returns:", ["Number of keys"]),
        ),
    ),
    (
        "count_unique_values",
        f"count_unique_values({S}, approximate: bool = False) -> int",
        sectioned(
            "Count unique deduplicated values.",
            UNIQUE_VALUES_MEANING,
            ("Args:", [FAST_COUNT_ARG]),
            ("Returns:", ["Number of unique values"]),
        ),
    ),
    (
        "list_keys",
        f"list_keys({S}, limit: {U64} = 0, prefix: str = '') -> list[str]",
        sectioned(
            "List keys with optional limit and prefix filter.",
            (
                "Args:",
                [
                    "limit: Maximum number of keys (0 = unlimited)",
                    "prefix: Only return keys starting with this prefix",
                ],
            ),
            ("Returns:", ["List of key strings"]),
        ),
    ),
    (
        "sweep",
        f"sweep({S}) -> int",
        sectioned(
            "Delete expired and orphaned objects.",
            ("Returns:", ["Number of objects deleted"]),
        ),
    ),
    (
        "prune",
        f"prune({S}, max_age_seconds: {U64} = 0, max_idle_seconds: {U64} = 0) -> int",
        sectioned(
            "Delete objects by age or idle time.",
            (
                "Args:",
                [
                    "max_age_seconds: Delete objects older than this (0 = ignore)",
                    "max_idle_seconds: Delete objects not accessed for this long "
                    "(0 = ignore)",
                ],
            ),
            ("Returns:", ["Number of objects deleted"]),
        ),
    ),
    (
        "evict_lru",
        f"evict_lru({S}, target_bytes: {U64}) -> int",
        sectioned(
            "Evict LRU objects until target size is reached.",
            ("Args:", ["target_bytes: Target store size in bytes"]),
            ("Returns:", ["Number of objects evicted"]),
        ),
    ),
    (
        "get_health",
        f"get_health({S}) -> dict",
        sectioned(
            "Get store health statistics.",
            (
                "Returns:",
                [
                    "Dict with keys: total_keys, total_objects, total_bytes,",
                    "expired_objects, orphaned_objects, oldest_object_age_s,",
                    "newest_access_age_s, dedup_ratio",
                ],
            ),
        ),
    ),
    ("flush", f"flush({S}) -> None", "Flush pending writes to disk."),
    (
        "get_object_id",
        f"get_object_id({S}, key: str) -> bytes",
        sectioned(
            "Get internal object ID for a key (returns bytes).",
            "Used for benchmarking to check if two keys deduplicated to the same "
            "object.\n           Returns bytes to avoid UTF-8 decoding errors on "
            "binary hash values.",
            ("Args:", ["key: Key string"]),
            ("Returns:", ["Object ID as bytes"]),
            ("Raises:", ["NotFoundError: If key doesn't exist"]),
            indent=11,
        ),
    ),
    ("close", f"close({S}) -> None", "Close the store."),
    ("__enter__", f"__enter__({S}) -> _vellamor.Store", None),
    (
        "__exit__",
        f"__exit__({S}, arg0: object, arg1: object, arg2: object) -> None",
        None,
    ),
    ("__contains__", f"__contains__({S}, arg0: str) -> bool", None),
    ("__setitem__", f"__setitem__({S}, arg0: str, arg1: object) -> None", None),
    ("__getitem__", f"__getitem__({S}, arg0: str) -> object", None),
    ("__delitem__", f"__delitem__({S}, arg0: str) -> None", None),
    ("__len__", f"__len__({S}) -> int", None),
    ("__repr__", f"__repr__({S}) -> str", None),
    (
        "check",
        f"check({S}, repair: bool = False, progress: object = None) -> dict",
        sectioned(
            "Check that the store's records agree with each other.",
            "\n        ".join(
                [
                    "Walks one snapshot: every key names an existing object, every",
                    "count equals the keys naming its object, every value hashes to",
                    "its recorded content hash, the dedup and LRU indexes match the",
                    "objects, and the running byte total matches the recorded sizes.",
                    "Writers may run meanwhile.",
                ]
            ),
            (
                "Args:",
                [
                    "repair: Also fix what can be fixed; a value is never removed",
                    "progress: Called as progress(phase, done, total) as the check",
                    "    goes; an exception it raises stops the check",
                ],
            ),
            (
                "Returns:",
                [
                    "Dict with keys: ok, keys_checked, objects_checked,",
                    "dedup_entries_checked, lru_entries_checked, bytes_checked,",
                    "objects_other_mode, byte_total_checked, byte_total_expected,",
                    "byte_total_running, problem_counts (kind: number),",
                    "problems (examples: dicts with kind, detail, repaired),",
                    "problems_omitted; with repair also repaired and",
                    "repaired_counts",
                ],
            ),
        ),
    ),
]

GET_DOC = sectioned(
    "Get value for key.",
    ("Args:", ["key: Key string", "decode: If True, return str instead of bytes"]),
    ("Returns:", ["Value as bytes (or str if decode=True)"]),
    ("Raises:", ["NotFoundError: If key doesn't exist"]),
)
GET_OR_DOC = sectioned(
    "Get value for key, or return default if not found.",
    (
        "Args:",
        [
            "key: Key string",
            "default: Value to return if key not found",
            "decode: If True, return str instead of bytes",
        ],
    ),
    ("Returns:", ["Value as bytes (or str if decode=True), or default"]),
)

PROPERTY_DOCS = [
    # The figure used to count only what this store object wrote since its
    # open; the docstring says what it means now.
    ("total_bytes", "Total size in bytes of all stored values, each distinct "
     "value once; exact from the moment the store is opened."),
    ("path", "Database path."),
    ("closed", "True if store is closed."),
]

BATCH_SIGNATURES_AND_DOCS = [
    (
        "put_many",
        f"put_many({S}, items: object) -> None",
        sectioned(
            "Store many key-value pairs in one transaction.",
            "Either every pair is stored or, when this raises, none is. A later "
            "pair\n        with the key of an earlier one wins, and equal values "
            "are stored once.",
            (
                "Args:",
                [
                    "items: Mapping, or iterable of (key, value) pairs; values "
                    "as bytes or str"
                ],
            ),
        ),
    ),
    (
        "get_many",
        f"get_many({S}, keys: object, default: object = None, "
        "decode: bool = False) -> list",
        sectioned(
            "Get the values of many keys, read from one snapshot.",
            (
                "Args:",
                [
                    "keys: Iterable of key strings",
                    "default: Value returned for a key that doesn't exist",
                    "decode: If True, return str instead of bytes",
                ],
            ),
            ("Returns:", ["List with one value per key, in the order of keys"]),
        ),
    ),
]
SIGNATURES_AND_DOCS += BATCH_SIGNATURES_AND_DOCS

# Every guarded use of a store, as (name, call).
GUARDED_CALLS = [
    ("put", lambda s: s.put("k", "v")),
    ("put with a refused value", lambda s: s.put("k", 1)),
    ("get", lambda s: s.get("k")),
    ("get decode", lambda s: s.get("k", decode=True)),
    ("get with default", lambda s: s.get("k", None)),
    ("delete", lambda s: s.delete("k")),
    ("count_keys", lambda s: s.count_keys()),
    ("count_keys approximate", lambda s: s.count_keys(approximate=True)),
    ("count_unique_values", lambda s: s.count_unique_values()),
    ("count_unique_values approximate", lambda s: s.count_unique_values(True)),
    ("list_keys", lambda s: s.list_keys()),
    ("sweep", lambda s: s.sweep()),
    ("prune", lambda s: s.prune()),
    ("evict_lru", lambda s: s.evict_lru(0)),
    ("get_health", lambda s: s.get_health()),
    ("total_bytes", lambda s: s.total_bytes),
    ("flush", lambda s: s.flush()),
    ("get_object_id", lambda s: s.get_object_id("k")),
    ("__enter__", lambda s: s.__enter__()),
    ("in", lambda s: "k" in s),
    ("item read", lambda s: s["k"]),
    ("item assignment", lambda s: s.__setitem__("k", "v")),
    ("item deletion", lambda s: s.__delitem__("k")),
    ("len", lambda s: len(s)),
    ("bool", lambda s: bool(s)),
    ("put_many", lambda s: s.put_many({"k": "v"})),
    ("put_many with a refused value", lambda s: s.put_many([("k", 1)])),
    ("get_many", lambda s: s.get_many(["k"])),
    ("check", lambda s: s.check()),
    ("check with repair", lambda s: s.check(repair=True)),
    ("delete_many", lambda s: s.delete_many(["k"])),
    ("batch", lambda s: s.batch()),
    ("backup", lambda s: s.backup("/nonexistent/copy")),
    ("verify_digests", lambda s: s.verify_digests([("k", (1, bytes(32)))])),
]


@pytest.fixture
def closed_store(db_path):
    s = Store.open(db_path)
    s.put("k", "v")
    s.close()
    return s


class TestClass:
    def test_docstring(self):
        assert Store.__doc__ == STORE_DOC

    def test_members_in_order(self):
        names = list(vars(Store))
        assert [n for n in names if n not in BINDING_LAYER_MEMBERS] == MEMBER_ORDER

    @pytest.mark.parametrize("name, signature, doc", SIGNATURES_AND_DOCS)
    def test_signature_and_docstring(self, name, signature, doc):
        expected = signature + "\n" if doc is None else f"{signature}\n\n{doc}\n"
        assert getattr(Store, name).__doc__ == expected

    def test_get_overloads_in_order(self):
        assert Store.get.__doc__ == (
            "get(*args, **kwargs)\nOverloaded function.\n\n"
            f"1. get({S}, key: str, decode: bool = False) -> object\n\n"
            f"{GET_DOC}\n\n"
            f"2. get({S}, key: str, default: object = None, decode: bool = False)"
            f" -> object\n\n{GET_OR_DOC}\n"
        )

    @pytest.mark.parametrize("name, doc", PROPERTY_DOCS)
    def test_read_only_properties(self, name, doc):
        prop = vars(Store)[name]
        assert isinstance(prop, property)
        assert prop.__doc__ == doc
        assert prop.fset is None

    def test_open_is_static(self):
        assert isinstance(vars(Store)["open"], staticmethod)

    def test_no_constructor(self):
        with pytest.raises(TypeError) as info:
            Store("/x")
        assert str(info.value) == "_vellamor.Store: No constructor defined!"

    def test_instances_have_no_attribute_dictionary(self, store):
        with pytest.raises(AttributeError):
            store.extra = 1
        with pytest.raises(AttributeError):
            store.closed = True


class TestOpenAndClose:
    def test_open_with_default_options(self, db_path):
        s = Store.open(db_path)
        try:
            assert s.closed is False
            assert s.path == db_path
            assert repr(s) == f"<vellamor.Store path='{db_path}' closed=False>"
        finally:
            s.close()

    def test_open_with_options_uses_them(self, db_path):
        o = Options()
        o.max_retries = 0
        s = Store.open(db_path, options=o)
        try:
            with pytest.raises(_vellamor.TimedOutError):
                s.put("k", "v")
        finally:
            s.close()
        assert o.max_retries == 0  # opening does not change the options

    def test_open_through_an_instance(self, store, tmp_path):
        other = store.open(str(tmp_path / "other"))
        try:
            assert other is not store
            assert other.path == str(tmp_path / "other")
        finally:
            other.close()

    @pytest.mark.parametrize(
        "path", [b"db-bytes", bytearray(b"db-bytearray")], ids=["bytes", "bytearray"]
    )
    def test_path_as_bytes(self, tmp_path, path):
        full = bytes(tmp_path) + b"/" + bytes(path)
        s = Store.open(type(path)(full))
        try:
            assert s.path == full.decode()
            assert (tmp_path / bytes(path).decode()).is_dir()
        finally:
            s.close()

    # A path that is not valid UTF-8 opened, but path and repr raised
    # UnicodeDecodeError; they decode by os.fsdecode's rule now, so the path
    # reads back as os.fsdecode gives it, and os.fsencode turns it back.
    @pytest.mark.parametrize(
        "name", [b"\xff", b"caf\xe9", b"a\x80\xfeb"], ids=["ff", "latin-1", "inside"]
    )
    def test_path_that_is_not_utf8_reads_as_fsdecode_gives_it(self, tmp_path, name):
        raw = bytes(tmp_path) + b"/" + name
        s = Store.open(raw)
        try:
            assert s.path == os.fsdecode(raw)
            assert os.fsencode(s.path) == raw
            assert repr(s) == f"<vellamor.Store path='{os.fsdecode(raw)}' closed=False>"
            s.put("k", "v")  # the store itself works
        finally:
            s.close()
        assert repr(s).endswith(" closed=True>")
        # What path gives opens the same directory again.
        again = Store.open(os.fsencode(s.path))
        try:
            assert again.get("k") == b"v"
        finally:
            again.close()

    # The path used to be cut at the NUL: a stray directory named by the part
    # before it was created, and the error named the wrong path.
    @pytest.mark.parametrize(
        "make_path",
        [
            pytest.param(lambda d: d + "/a\x00b", id="str"),
            pytest.param(lambda d: os.fsencode(d) + b"/a\x00b", id="bytes"),
            pytest.param(lambda d: d + "/a\x00", id="str ending in NUL"),
        ],
    )
    def test_path_with_nul_is_refused_before_anything_is_created(
        self, tmp_path, make_path
    ):
        with pytest.raises(InvalidArgumentError) as info:
            Store.open(make_path(str(tmp_path)))
        assert str(info.value) == "Invalid argument: path contains a NUL byte"
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize(
        "args",
        [
            pytest.param(lambda p: (p, None), id="options None"),
            # A path object is accepted now (see test_paths.py); an object
            # that is no path at all is refused the same way.
            pytest.param(lambda p: (object(),), id="not a path"),
            pytest.param(lambda p: (p, 1), id="options int"),
            pytest.param(lambda p: ("\ud800",), id="lone surrogate path"),
            pytest.param(lambda p: (), id="no path"),
            pytest.param(lambda p: (p, Options(), 1), id="extra argument"),
        ],
    )
    def test_open_refuses_arguments_that_do_not_convert(self, db_path, args):
        with pytest.raises(TypeError) as info:
            Store.open(*args(db_path))
        assert "incompatible function arguments" in str(info.value)

    def test_close_states(self, db_path):
        s = Store.open(db_path)
        assert s.close() is None
        assert s.closed is True
        assert s.path == db_path
        assert repr(s) == f"<vellamor.Store path='{db_path}' closed=True>"
        assert s.close() is None
        assert s.__exit__(None, None, None) is None
        assert s.closed is True

    def test_data_survives_close_and_reopen(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        s.close()
        again = Store.open(db_path)
        try:
            assert again.get("k") == b"v"
        finally:
            again.close()

    def test_dropping_an_open_store_shuts_it_down(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        del s  # the engine's destructor closes it and releases the lock
        again = Store.open(db_path)
        try:
            assert again.get("k") == b"v"
        finally:
            again.close()

    @pytest.mark.parametrize(
        "name, call", GUARDED_CALLS, ids=[n for n, _ in GUARDED_CALLS]
    )
    def test_guarded_members_refuse_a_closed_store(self, closed_store, name, call):
        with pytest.raises(ValueError) as info:
            call(closed_store)
        assert str(info.value) == "Store is closed"
        assert type(info.value) is ValueError

    def test_with_statement_on_a_closed_store(self, closed_store):
        with pytest.raises(ValueError, match="^Store is closed$"):
            with closed_store:
                pytest.fail("entered a closed store")


class TestContextManager:
    def test_enter_returns_the_same_object_and_exit_closes(self, db_path):
        s = Store.open(db_path)
        with s as t:
            assert t is s
            t.put("k", "v")
        assert s.closed is True

    def test_exception_propagates_after_closing(self, db_path):
        s = Store.open(db_path)
        with pytest.raises(KeyError):
            with s:
                raise KeyError("inside")
        assert s.closed is True

    def test_exit_ignores_its_arguments(self, store):
        assert store.__exit__(1, "two", object()) is None
        assert store.closed is True

    @pytest.mark.parametrize("args", [(), (None,), (None, None), (None,) * 4])
    def test_exit_takes_exactly_three_arguments(self, store, args):
        with pytest.raises(TypeError):
            store.__exit__(*args)
        assert store.closed is False


class TestPutAndGet:
    @pytest.mark.parametrize(
        "value, stored",
        [
            (b"bytes", b"bytes"),
            (b"", b""),
            (b"\x00\xff\x00", b"\x00\xff\x00"),
            ("text", b"text"),
            ("\u00e9", b"\xc3\xa9"),
            ("", b""),
            (type("BytesSub", (bytes,), {})(b"sub"), b"sub"),
            (type("StrSub", (str,), {})("sub"), b"sub"),
        ],
        ids=["bytes", "empty bytes", "binary", "str", "non-ascii str", "empty str",
             "bytes subclass", "str subclass"],
    )
    def test_values_that_convert(self, store, value, stored):
        assert store.put("k", value) is None
        assert store.get("k") == stored
        assert type(store.get("k")) is bytes

    @pytest.mark.parametrize(
        "value",
        [bytearray(b"x"), memoryview(b"x"), 1, 1.5, None, [b"x"], object()],
        ids=["bytearray", "memoryview", "int", "float", "None", "list", "object"],
    )
    def test_values_that_do_not_convert(self, store, value):
        with pytest.raises(TypeError) as info:
            store.put("k", value)
        assert str(info.value) == "value must be bytes or str"
        assert type(info.value) is TypeError
        assert "k" not in store

    # A str with a lone surrogate has no UTF-8 encoding. It used to escape as
    # the binding layer's RuntimeError; it is a TypeError now, as for a key.
    # Values take no surrogateescape (get(decode=True) decodes strictly), so
    # the surrogates that rule makes are refused too.
    @pytest.mark.parametrize(
        "text",
        ["\ud800", "a\udfffb", "\udc80", "\udcff"],
        ids=["high surrogate", "low surrogate inside", "escaped 0x80", "escaped 0xff"],
    )
    def test_value_without_utf8_encoding_raises_type_error(self, store, text):
        with pytest.raises(TypeError) as info:
            store.put("k", text)
        assert type(info.value) is TypeError
        assert str(info.value) == (
            "value str is not valid text (it holds a lone surrogate); "
            "give binary data as bytes"
        )
        assert isinstance(info.value.__cause__, UnicodeEncodeError)
        assert "k" not in store
        with pytest.raises(TypeError):
            store["k"] = text
        with pytest.raises(TypeError):
            store.put_many({"k": text})
        assert "k" not in store

    def test_invalid_text_raises_the_same_class_for_key_and_value(self, store):
        raised = []
        for args in (("\ud800", b"v"), ("k", "\ud800")):
            with pytest.raises(Exception) as info:
                store.put(*args)
            raised.append(type(info.value))
        assert raised == [TypeError, TypeError]

    @pytest.mark.parametrize(
        "key, same_as",
        [
            (b"k", "k"),
            (bytearray(b"k"), "k"),
            ("\u00e9", b"\xc3\xa9"),
            (b"\xff\x00", b"\xff\x00"),
            (b"", ""),
        ],
        ids=["bytes", "bytearray", "non-ascii str", "binary bytes", "empty"],
    )
    def test_keys_as_bytes_and_str_address_one_entry(self, store, key, same_as):
        store.put(key, b"v")
        assert store.get(same_as) == b"v"
        assert same_as in store
        store.delete(same_as)
        assert key not in store

    @pytest.mark.parametrize(
        "key",
        [1, None, pathlib.Path("k"), "\ud800", memoryview(b"k")],
        ids=["int", "None", "path", "lone surrogate", "memoryview"],
    )
    def test_keys_that_do_not_convert(self, store, key):
        for call in (store.put, store.__setitem__):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call(key, b"v")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            store.get(key)

    def test_keywords(self, store):
        store.put(key="k", value="v")
        assert store.get(key="k", decode=True) == "v"
        assert store.get(key="missing", default=7, decode=True) == 7
        store.delete(key="k")
        assert "k" not in store

    def test_overwrite_replaces_the_value(self, store):
        store.put("k", "one")
        store.put("k", "two")
        assert store.get("k") == b"two"

    def test_decode_of_invalid_utf8(self, store):
        store.put("k", b"\xff\xfe")
        with pytest.raises(UnicodeDecodeError):
            store.get("k", decode=True)
        with pytest.raises(UnicodeDecodeError):
            store.get("k", None, True)
        assert store.get("k") == b"\xff\xfe"

    def test_decode_keeps_every_character(self, store):
        store.put("k", "a\x00\u00e9\U0001f600")
        assert store.get("k", decode=True) == "a\x00\u00e9\U0001f600"

    def test_not_found_is_not_a_key_error(self, store):
        with pytest.raises(NotFoundError):
            try:
                store["missing"]
            except KeyError:
                pytest.fail("a KeyError handler caught NotFoundError")


MISSING = object()  # marks "the call raises NotFoundError" below


class Marker:
    pass


DEFAULT = Marker()

# get(...) argument forms: (id, args after the key, kwargs, result for the
# present key holding b"v", result for a missing key).
GET_CASES = [
    ("get(k)", (), {}, b"v", MISSING),
    ("get(k, True)", (True,), {}, "v", MISSING),
    ("get(k, False)", (False,), {}, b"v", MISSING),
    ("get(k, decode=True)", (), {"decode": True}, "v", MISSING),
    ("get(k, decode=False)", (), {"decode": False}, b"v", MISSING),
    ("get(k, None)", (None,), {}, b"v", None),
    ("get(k, b'x')", (b"x",), {}, b"v", b"x"),
    ("get(k, 'x')", ("x",), {}, b"v", "x"),
    ("get(k, 0)", (0,), {}, b"v", 0),
    ("get(k, 1)", (1,), {}, b"v", 1),
    ("get(k, default=d)", (), {"default": DEFAULT}, b"v", DEFAULT),
    ("get(k, d, True)", (DEFAULT, True), {}, "v", DEFAULT),
    ("get(k, 'x', True)", ("x", True), {}, "v", "x"),
    ("get(k, default=d, decode=True)", (), {"default": DEFAULT, "decode": True},
     "v", DEFAULT),
    ("get(k, d, decode=True)", (DEFAULT,), {"decode": True}, "v", DEFAULT),
]


class TestGetOverloads:
    @pytest.mark.parametrize(
        "args, kwargs, present, missing",
        [c[1:] for c in GET_CASES],
        ids=[c[0] for c in GET_CASES],
    )
    def test_resolution(self, store, args, kwargs, present, missing):
        store.put("k", b"v")
        result = store.get("k", *args, **kwargs)
        assert result == present and type(result) is type(present)
        if missing is MISSING:
            with pytest.raises(NotFoundError) as info:
                store.get("absent", *args, **kwargs)
            assert str(info.value) == "Key not found: absent"
        else:
            assert store.get("absent", *args, **kwargs) is missing

    def test_numpy_boolean_selects_decode(self, store):
        np = pytest.importorskip("numpy")
        store.put("k", b"v")
        assert store.get("k", np.bool_(True)) == "v"
        with pytest.raises(NotFoundError):
            store.get("absent", np.bool_(True))

    def test_default_is_returned_undecoded(self, store):
        default = b"\xff"
        assert store.get("absent", default, True) is default

    @pytest.mark.parametrize(
        "args, kwargs",
        [((), {}), (("k", None, True, 1), {}), (("k",), {"bogus": 1}),
         (("k",), {"decode": "yes"})],
        ids=["no key", "too many", "unknown keyword", "decode str"],
    )
    def test_arguments_that_match_no_overload(self, store, args, kwargs):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            store.get(*args, **kwargs)


class TestDelete:
    def test_delete_removes_the_key(self, store):
        store.put("k", "v")
        assert store.delete("k") is None
        assert "k" not in store
        assert store.get("k", None) is None

    def test_delete_of_a_missing_key_names_the_key(self, store):
        # The message used to be the engine's empty "NotFound: ".
        with pytest.raises(NotFoundError) as info:
            store.delete("missing")
        assert str(info.value) == "Key not found: missing"
        with pytest.raises(NotFoundError, match="^Key not found: gone$"):
            del store["gone"]

    def test_delete_keeps_a_shared_value_for_other_keys(self, store):
        store.put("a", "same")
        store.put("b", "same")
        store.delete("a")
        assert store.get("b") == b"same"


class TestMapping:
    def test_item_protocol(self, store):
        store["k"] = "v"
        assert store["k"] == b"v"
        assert type(store["k"]) is bytes
        assert "k" in store
        assert b"k" in store
        del store["k"]
        assert "k" not in store
        with pytest.raises(NotFoundError) as info:
            store["k"]
        assert str(info.value) == "Key not found: k"

    def test_item_assignment_follows_the_value_rule(self, store):
        with pytest.raises(TypeError, match="^value must be bytes or str$"):
            store["k"] = bytearray(b"v")
        store[bytearray(b"k")] = b"v"
        assert store.get(b"k") == b"v"

    def test_item_deletion_of_a_missing_key(self, store):
        with pytest.raises(NotFoundError):
            del store["missing"]


class TestUndecodableKeys:
    """Keys that are not valid UTF-8 come out of listings with the
    surrogateescape rule and go back in through every key argument."""

    KEY = b"\xff\xfename\x80"

    def test_listed_key_round_trips_through_every_key_argument(self, store):
        store.put(self.KEY, "v")
        (listed,) = store.list_keys()
        assert listed == "\udcff\udcfename\udc80"
        assert listed.encode("utf-8", "surrogateescape") == self.KEY
        assert store.get(listed) == b"v"
        assert store.get(listed, None, True) == "v"
        assert store[listed] == b"v"
        assert listed in store
        assert store.get_object_id(listed) == store.get_object_id(self.KEY)
        store.put(listed, "w")
        store[listed] = "x"
        assert store.get(self.KEY) == b"x"
        assert store.list_keys(prefix=listed) == [listed]
        store.delete(listed)
        assert self.KEY not in store
        store[self.KEY] = "v"
        del store[listed]
        assert store.list_keys() == []

    def test_valid_utf8_keys_come_out_as_before(self, store):
        for key in ("plain", "\u00e9t\u00e9", "\U0001f600", "a\x00b"):
            store.put(key, "v")
        assert store.list_keys() == sorted(
            ["plain", "\u00e9t\u00e9", "\U0001f600", "a\x00b"],
            key=lambda k: k.encode())

    @pytest.mark.parametrize("key", ["\ud800", "a\udfff", "\udc7f"])
    def test_surrogates_that_surrogateescape_did_not_make_do_not_convert(
            self, store, key):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            store.put(key, "v")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            store.delete(key)
        assert store.list_keys() == []


def test_normalized_values_read_back_as_the_first_one_stored(make_store):
    # What the README and the Options docstring say about reads.
    s = make_store(normalization_mode=_vellamor.NormalizationMode.ASCII)
    s.put("a", "Hello  World")
    s.put("b", "hello world")
    assert s.get("b") == b"Hello  World"
    assert s.get_object_id("a") == s.get_object_id("b")


class TestBool:
    def test_false_exactly_when_no_key_exists(self, store):
        assert not store
        store.put("k", "v")
        assert store
        store.delete("k")
        assert bool(store) is False

    def test_true_after_a_reopen(self, db_path):
        s = Store.open(db_path)
        s.put("k", "v")
        s.close()
        s = Store.open(db_path)
        try:
            assert bool(s) is True
        finally:
            s.close()

    def test_a_key_whose_value_is_empty_counts(self, store):
        store.put(b"", b"")
        assert store


def test_flush_returns_none_and_keeps_writes(store):
    store.put("k", "v")
    assert store.flush() is None
    assert store.get("k") == b"v"



@pytest.fixture
def damaged_store(db_path):
    """A store whose one key "k" sits in table files that fail their checksum."""
    s = Store.open(db_path)
    s.put("k", "v")
    s.close()
    Store.open(db_path).close()  # recovery moves the log into table files
    db_files.damage_table_files(db_path)
    s = Store.open(db_path)
    yield s
    s.close()


class TestReadFailures:
    """A read that fails with something other than NotFound."""

    def test_membership_is_false_without_raising(self, damaged_store):
        assert ("k" in damaged_store) is False

    @pytest.mark.parametrize(
        "call",
        [
            lambda s: s.get("k"),
            lambda s: s["k"],
            lambda s: s.get("k", "default"),
            lambda s: s.get("k", default=None, decode=True),
            lambda s: s.get_object_id("k"),
        ],
        ids=["get", "item read", "get with default", "get default=None",
             "get_object_id"],
    )
    def test_reads_raise_corruption_with_the_status_text(self, damaged_store, call):
        with pytest.raises(_vellamor.CorruptionError) as info:
            call(damaged_store)
        assert str(info.value).startswith("Corruption: ")
        assert damaged_store.closed is False


class TestPutUnderATimeToLive:
    """A put lands on an expired object: it renews the object, so what was
    just written reads back (one-second time to live, a short sleep past it)."""

    def test_new_key_and_re_put_read_back_after_expiry(self, make_store):
        s = make_store(default_ttl_seconds=1)
        s["k"] = "v"
        s["other"] = "v"
        time.sleep(1.05)
        assert s.get("k", "MISS") == "MISS"

        s["k2"] = "v"
        assert s.get("k2", "MISS") == b"v"
        # One object: every key naming it reads again.
        assert s.get("k", "MISS") == b"v"
        assert s.get("other", "MISS") == b"v"
        assert s.count_unique_values() == 1

        time.sleep(1.05)
        s["k"] = "v"
        assert s.get("k", "MISS") == b"v"
        assert s.get_health()["expired_objects"] == 0


class TestBatches:
    """put_many and get_many: one engine call per batch, all or nothing."""

    def test_mapping_and_iterables_of_pairs(self, store):
        store.put_many({"a": "1", b"b": b"2"})
        store.put_many([("c", "3"), ["d", b"4"]])
        store.put_many((k, v) for k, v in [(bytearray(b"e"), "5")])
        assert store.get_many(["e", "d", "c", "b", "a"]) == [
            b"5", b"4", b"3", b"2", b"1"
        ]

    def test_missing_keys_give_the_default_itself(self, store):
        store.put_many({"a": "x"})
        sentinel = object()
        assert store.get_many(["missing", "a"]) == [None, b"x"]
        got = store.get_many(["missing", "a", "missing"], sentinel)
        assert got[0] is sentinel and got[2] is sentinel and got[1] == b"x"
        assert store.get_many(iter(["a"]), default="?", decode=True) == ["x"]
        assert store.get_many([]) == []

    @pytest.mark.parametrize("keys", ["ab", b"ab", bytearray(b"ab")],
                             ids=["str", "bytes", "bytearray"])
    def test_get_many_refuses_a_single_key(self, store, keys):
        # Iterating it would read the keys "a" and "b".
        store.put_many({"a": "1", "b": "2"})
        with pytest.raises(TypeError) as info:
            store.get_many(keys)
        assert str(info.value) == (
            "get_many takes an iterable of keys, not a single str or bytes key"
        )

    def test_later_pair_wins_and_equal_values_share_one_object(self, store):
        store.put_many([("k", "first"), ("k", "second"), ("a", "v"), ("b", "v")])
        assert store.get_many(["k", "a", "b"], decode=True) == [
            "second", "v", "v"
        ]
        assert store.count_unique_values() == 2
        assert store.get_object_id("a") == store.get_object_id("b")

    @pytest.mark.parametrize(
        "items, message",
        [
            ([("a", "1"), ("b", 2)], "value must be bytes or str"),
            ([("a", "1"), ("b",)], "put_many items must be (key, value) pairs"),
            ([("a", "1"), "bc"], "put_many items must be (key, value) pairs"),
            ([("a", "1"), (3, "v")], "key must be bytes, bytearray or str"),
        ],
        ids=["value", "short item", "not a pair", "key"],
    )
    def test_a_pair_that_does_not_convert_raises_before_anything_is_written(
        self, store, items, message
    ):
        with pytest.raises(TypeError) as info:
            store.put_many(items)
        assert str(info.value) == message
        assert store.get_many(["a"]) == [None]
        assert store.count_keys() == 0

    def test_engine_failure_stores_no_pair(self, make_store):
        s = make_store(max_retries=0)
        with pytest.raises(_vellamor.TimedOutError) as info:
            s.put_many({"a": "1", "b": "2"})
        assert str(info.value) == "Operation timed out: PutMany exceeded max_retries"
        assert s.count_keys() == 0

    def test_listed_keys_round_trip(self, store):
        store.put_many([(b"\xff\xfe", "binary"), ("caf\u00e9", "text")])
        keys = store.list_keys()
        assert store.get_many(keys, decode=True) == [
            store.get(k, decode=True) for k in keys
        ]

    def test_decode_is_strict(self, store):
        store.put_many({"k": b"\xff"})
        with pytest.raises(UnicodeDecodeError):
            store.get_many(["k"], decode=True)

    def test_a_read_failure_raises(self, damaged_store):
        with pytest.raises(_vellamor.CorruptionError):
            damaged_store.get_many(["k"], default=None)
