"""The module body: attributes and their order, docstring, version and flags,
the exception hierarchy, and which exception each engine status raises."""

import importlib
import importlib.metadata
import subprocess
import sys

import pytest

import _vellamor
import db_files

MODULE_DOC = """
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

BODY_ORDER = [
    "VellamorError",
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "DedupMode",
    "NormalizationMode",
    "Options",
    "HealthStats",
    "Store",
    "__version__",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "Batch",
    # Added after the older attributes: the exception of a write call on a
    # read-only store.
    "NotSupportedError",
    # The test-only probe of the interpreter lock's releases, last.
    "_testing",
]

INTERPRETER_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
}

SUBCLASSES = [
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
    "NotSupportedError",
]


class TestModuleBody:
    def test_attributes_follow_the_body_order(self):
        own = [n for n in vars(_vellamor) if n not in INTERPRETER_ATTRIBUTES]
        assert own == BODY_ORDER

    def test_docstring_is_exact(self):
        assert _vellamor.__doc__ == MODULE_DOC
        assert _vellamor.__doc__.startswith("\n")
        assert _vellamor.__doc__.endswith("\n    store.close()\n")

    def test_version_is_the_package_version(self):
        assert _vellamor.__version__ == "0.2.0"
        assert importlib.metadata.version("vellamor") == _vellamor.__version__

    def test_feature_flags_are_false(self):
        assert _vellamor.SEMANTIC_AVAILABLE is False
        assert _vellamor.SERVER_AVAILABLE is False

    @pytest.mark.parametrize("name", ["open", "__all__", "EXACT", "NONE"])
    def test_absent_attributes(self, name):
        assert not hasattr(_vellamor, name)

    def test_star_import_binds_the_modules_own_objects(self):
        namespace = {}
        exec("from _vellamor import *", namespace)
        public = {n for n in vars(_vellamor) if not n.startswith("_")}
        assert set(namespace) - {"__builtins__"} == public
        assert namespace["IOError"] is _vellamor.IOError
        assert namespace["IOError"] is not IOError

    def test_importing_again_yields_the_same_module(self):
        saved = sys.modules.pop("_vellamor")
        try:
            again = importlib.import_module("_vellamor")
            assert again is saved
            assert again.VellamorError is saved.VellamorError
        finally:
            sys.modules["_vellamor"] = saved


class TestExceptionClasses:
    @pytest.mark.parametrize("name", ["VellamorError"] + SUBCLASSES)
    def test_names_and_module(self, name):
        cls = getattr(_vellamor, name)
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__module__ == "vellamor"
        assert [n for n in vars(cls) if not n.startswith("__")] == []

    def test_base_class_derives_from_exception_only(self):
        assert _vellamor.VellamorError.__bases__ == (Exception,)

    @pytest.mark.parametrize("name", SUBCLASSES)
    def test_subclass_has_the_base_as_its_only_base(self, name):
        cls = getattr(_vellamor, name)
        assert cls.__bases__ == (_vellamor.VellamorError,)
        assert cls.__mro__ == (
            cls,
            _vellamor.VellamorError,
            Exception,
            BaseException,
            object,
        )

    def test_not_found_is_not_a_key_error(self):
        assert not issubclass(_vellamor.NotFoundError, KeyError)
        assert not issubclass(_vellamor.NotFoundError, LookupError)

    def test_io_error_is_not_the_builtin_one(self):
        assert _vellamor.IOError is not IOError
        assert not issubclass(_vellamor.IOError, OSError)
        try:
            raise _vellamor.IOError("x")
        except OSError:
            pytest.fail("except OSError caught the module's IOError")
        except _vellamor.IOError:
            pass

    def test_message_is_the_single_argument(self):
        e = _vellamor.CorruptionError("text")
        assert e.args == ("text",)
        assert str(e) == "text"


class TestStatusTranslation:
    """Each engine status reaches Python as its class, with the status text."""

    def test_missing_key_through_get_is_not_found_with_the_key(self, store):
        with pytest.raises(_vellamor.NotFoundError) as info:
            store.get("missing-key")
        assert str(info.value) == "Key not found: missing-key"
        assert info.value.args == ("Key not found: missing-key",)

    def test_missing_key_through_delete_names_the_key(self, store):
        # Delete used to pass the engine's bare "NotFound: " through; it now
        # names the key, as get does.
        with pytest.raises(_vellamor.NotFoundError) as info:
            store.delete("missing-key")
        assert str(info.value) == "Key not found: missing-key"

    @pytest.mark.parametrize(
        "key, message",
        [
            (b"a\x00b", "Key not found: a\x00b"),
            ("\u00e9t\u00e9", "Key not found: \u00e9t\u00e9"),
            # Bytes that are not UTF-8 appear as listings show them
            # (surrogateescape), so the key can be taken from the message.
            (b"\xffk", "Key not found: \udcffk"),
        ],
    )
    def test_key_not_found_message_keeps_the_whole_key(self, store, key, message):
        for call in (store.get, store.get_object_id, store.delete):
            with pytest.raises(_vellamor.NotFoundError) as info:
                call(key)
            assert str(info.value) == message

    def test_open_on_a_regular_file_is_io_error(self, tmp_path):
        path = tmp_path / "file"
        path.write_text("not a database")
        with pytest.raises(_vellamor.IOError) as info:
            _vellamor.Store.open(str(path))
        assert str(info.value).startswith("IO error: ")

    def test_status_text_that_is_not_utf8_is_escaped(self, tmp_path):
        path = bytes(tmp_path) + b"/file\xff"
        with open(path, "w") as f:
            f.write("not a database")
        with pytest.raises(_vellamor.IOError) as info:
            _vellamor.Store.open(path)
        assert "/file\\xff" in str(info.value)

    def test_open_of_a_locked_database_is_io_error(self, store, db_path):
        with pytest.raises(_vellamor.IOError) as info:
            _vellamor.Store.open(db_path)
        assert str(info.value).startswith("IO error: ")
        # The failed open left the first store working and unlocked nothing.
        store.put("k", "v")
        assert store.get("k") == b"v"

    def test_second_open_in_this_process_says_so_first(self, store, db_path):
        with pytest.raises(_vellamor.IOError) as info:
            _vellamor.Store.open(db_path)
        text = str(info.value)
        assert text.startswith(
            f"IO error: the store at {db_path} is already open in this process: ")
        # The database's own text follows.
        assert text.endswith("/LOCK: No locks available")

    def test_open_of_a_store_another_process_holds_says_so_first(self, db_path):
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, _vellamor\n"
             "s = _vellamor.Store.open(sys.argv[1])\n"
             "print('open', flush=True)\n"
             "sys.stdin.read()\n"
             "s.close()\n",
             db_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "open\n"
            with pytest.raises(_vellamor.IOError) as info:
                _vellamor.Store.open(db_path)
            assert str(info.value).startswith(
                f"IO error: the store at {db_path} is locked by another process: ")
        finally:
            holder.communicate("", timeout=60)
        # Once the other process has closed it, the store opens here.
        _vellamor.Store.open(db_path).close()

    def test_failed_open_leaves_the_path_usable(self, store, db_path):
        store.put("k", "v")
        with pytest.raises(_vellamor.IOError):
            _vellamor.Store.open(db_path)
        store.close()
        reopened = _vellamor.Store.open(db_path)
        try:
            assert reopened.get("k") == b"v"
        finally:
            reopened.close()

    def test_damaged_current_file_is_corruption(self, db_path):
        _vellamor.Store.open(db_path).close()
        db_files.break_current_file(db_path)
        with pytest.raises(_vellamor.CorruptionError) as info:
            _vellamor.Store.open(db_path)
        assert str(info.value).startswith("Corruption: ")

    def test_comparator_mismatch_is_invalid_argument(self, db_path):
        s = _vellamor.Store.open(db_path)
        s.put("k", "v")
        s.close()
        db_files.rename_comparator(db_path)
        with pytest.raises(_vellamor.InvalidArgumentError) as info:
            _vellamor.Store.open(db_path)
        assert str(info.value).startswith("Invalid argument: ")

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda s: s.put("k", "v"), "Operation timed out: Put exceeded "
             "max_retries"),
            (lambda s: s.delete("k"), "Operation timed out: Delete exceeded "
             "max_retries"),
        ],
    )
    def test_no_attempts_allowed_is_timed_out(self, make_store, call, message):
        s = make_store(max_retries=0)
        with pytest.raises(_vellamor.TimedOutError) as info:
            call(s)
        assert str(info.value) == message
        assert isinstance(info.value, _vellamor.VellamorError)
