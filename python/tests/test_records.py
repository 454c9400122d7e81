"""Options and HealthStats: fields, defaults, conversions, reprs, docstrings."""

import pytest

from _vellamor import DedupMode, HealthStats, NormalizationMode, Options

# (field, default, docstring), in the order of definition.
OPTIONS_FIELDS = [
    ("block_cache_bytes", 268435456, "Block cache size in bytes (default: 256MB)"),
    ("bloom_bits_per_key", 10, "Bloom filter bits per key (default: 10)"),
    ("lock_timeout_ms", 2000, "Transaction lock timeout (default: 2000ms)"),
    ("max_retries", 16, "Maximum transaction retries (default: 16)"),
    ("retry_base_delay_us", 1000, "Retry base delay in microseconds (default: 1000)"),
    ("retry_max_delay_us", 100000, "Maximum retry delay (default: 100000)"),
    ("retry_jitter_factor", 0.5, "Retry jitter factor 0-1 (default: 0.5)"),
    ("enable_gc", True, "Enable garbage collection (default: True)"),
    (
        "default_ttl_seconds",
        0,
        "Default TTL in seconds, 0=no expiration (default: 0)",
    ),
    ("max_store_bytes", 0, "Maximum store size, 0=unlimited (default: 0)"),
    ("eviction_target_ratio", 0.8, "Target fill ratio for eviction (default: 0.8)"),
    ("track_access_time", True, "Enable LRU tracking (default: True)"),
    (
        "lru_update_interval_seconds",
        3600,
        "Minimum seconds between LRU updates (default: 3600)",
    ),
    (
        "normalization_mode",
        NormalizationMode.NONE,
        # Says what a mode means for reads, which the field's text did not.
        "Text normalization mode (default: NONE). Values that are equal after "
        "normalization share one object, and get returns the bytes of the "
        "first of them stored",
    ),
    ("normalization_max_bytes", 1048576, "Max bytes to normalize (default: 1MB)"),
    (
        "salvage_damaged_log",
        False,
        "Open a store whose write-ahead log is damaged before its end, skipping "
        "what cannot be read; else the open raises CorruptionError (default: False)",
    ),
    # Added after the older fields: read-only opens.
    ("read_only", False, "Open for reading only, beside the store's owner "
     "(default: False)"),
    ("refresh_interval_ms", 100,
     "Read-only: ms between automatic catch-ups (default: 100)"),
    (
        "use_recorded_settings",
        False,
        "Take the normalization mode and limit, the time to live, enable_gc, "
        "track_access_time and lru_update_interval_seconds from the store's "
        "recorded settings when it has them (default: False); these fields "
        "then serve only a store that records nothing yet. vellamor.open(path) "
        "without options sets it",
    ),
    # Added after the older fields: stores in PostgreSQL.
    ("create_if_missing", True,
     "PostgreSQL: create the store's tables when the database does not hold "
     "the store; else the open raises InvalidArgumentError (default: True). "
     "An embedded store's directory is always created; a read-only open "
     "never creates"),
    ("connection_pool_size", 4,
     "PostgreSQL: the most connections to the server the store holds at "
     "once, each serving one call at a time; at least 1 (default: 4)"),
    ("connect_timeout_seconds", 10,
     "PostgreSQL: seconds one connection attempt may take, 0=no limit; a "
     "URI's own connect_timeout wins (default: 10)"),
    ("failover_wait_ms", 30000,
     "PostgreSQL: ms a call goes on trying, past max_retries, while no "
     "server takes it (down, restarting, or none of the URI's hosts "
     "accepting writes during a failover); then it raises IOError; "
     "0=max_retries only (default: 30000)"),
]

HEALTH_FIELDS = [
    ("total_keys", "Total number of keys"),
    ("total_objects", "Total number of unique objects"),
    ("total_bytes", "Total storage size in bytes"),
    ("expired_objects", "Number of expired objects"),
    ("orphaned_objects", "Number of orphaned objects (refcount=0)"),
    ("oldest_object_age_s", "Age of oldest object in seconds"),
    ("newest_access_age_s", "Time since most recent access in seconds"),
    ("dedup_ratio", "Deduplication ratio (keys / objects)"),
]

UINT64_FIELDS = [
    "block_cache_bytes",
    "retry_base_delay_us",
    "retry_max_delay_us",
    "default_ttl_seconds",
    "max_store_bytes",
    "lru_update_interval_seconds",
    "normalization_max_bytes",
    "refresh_interval_ms",
    "connect_timeout_seconds",
    "failover_wait_ms",
]
UINT32_FIELDS = ["connection_pool_size"]
INT32_FIELDS = ["bloom_bits_per_key", "lock_timeout_ms", "max_retries"]
DOUBLE_FIELDS = ["retry_jitter_factor", "eviction_target_ratio"]
BOOL_FIELDS = [
    "enable_gc",
    "track_access_time",
    "salvage_damaged_log",
    "read_only",
    "use_recorded_settings",
    "create_if_missing",
]


class Index:
    """An integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """An integer only through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 0.75


class Truthy:
    def __bool__(self):
        return True


class SizedOnly:
    """Has a truth value through __len__, but not a numeric one."""

    def __len__(self):
        return 1


# (kind, value, stored value); stored None means "refused with TypeError".
CONVERSIONS = [
    ("uint64", 0, 0),
    ("uint64", 2**64 - 1, 2**64 - 1),
    ("uint64", True, 1),
    ("uint64", Index(5), 5),
    ("uint64", IntOnly(6), 6),
    ("uint64", -1, None),
    ("uint64", 2**64, None),
    ("uint64", 1.0, None),
    ("uint64", 1.5, None),
    ("uint64", "1", None),
    ("uint64", None, None),
    ("uint32", 0, 0),
    ("uint32", 2**32 - 1, 2**32 - 1),
    ("uint32", Index(7), 7),
    ("uint32", -1, None),
    ("uint32", 2**32, None),
    ("uint32", 1.0, None),
    ("uint32", None, None),
    ("int32", 2**31 - 1, 2**31 - 1),
    ("int32", -(2**31), -(2**31)),
    ("int32", Index(-5), -5),
    ("int32", IntOnly(6), 6),
    ("int32", 2**31, None),
    ("int32", -(2**31) - 1, None),
    ("int32", 2.5, None),
    ("int32", 2.0, None),
    ("int32", "1", None),
    ("int32", None, None),
    ("double", 1, 1.0),
    ("double", 0.25, 0.25),
    ("double", 5.0, 5.0),
    ("double", -1.0, -1.0),
    ("double", FloatOnly(), 0.75),
    ("double", "0.5", None),
    ("double", None, None),
    ("bool", True, True),
    ("bool", False, False),
    ("bool", None, False),
    ("bool", 0, False),
    ("bool", 1, True),
    ("bool", 0.0, False),
    ("bool", 2.5, True),
    ("bool", Truthy(), True),
    ("bool", "", None),
    ("bool", "yes", None),
    ("bool", [], None),
    ("bool", [1], None),
    ("bool", SizedOnly(), None),
    ("bool", object(), None),
]

FIELDS_OF_KIND = {
    "uint64": UINT64_FIELDS,
    "uint32": UINT32_FIELDS,
    "int32": INT32_FIELDS,
    "double": DOUBLE_FIELDS,
    "bool": BOOL_FIELDS,
}

CONVERSION_CASES = [
    pytest.param(field, value, stored, id=f"{field}={value!r}")
    for kind, value, stored in CONVERSIONS
    for field in FIELDS_OF_KIND[kind]
]


class TestOptions:
    def test_class_docstring(self):
        assert Options.__doc__ == "Store configuration options"

    @pytest.mark.parametrize("field, default, doc", OPTIONS_FIELDS)
    def test_default(self, field, default, doc):
        value = getattr(Options(), field)
        assert value == default
        assert type(value) is type(default)

    @pytest.mark.parametrize("field, default, doc", OPTIONS_FIELDS)
    def test_property_docstring(self, field, default, doc):
        assert getattr(Options, field).__doc__ == doc

    def test_fields_in_order_and_nothing_else(self):
        public = [n for n in vars(Options) if not n.startswith("_")]
        assert public == [f for f, _, _ in OPTIONS_FIELDS]
        assert not hasattr(Options(), "dedup_mode")
        assert not hasattr(Options(), "metrics_sink")

    @pytest.mark.parametrize("field, value, stored", CONVERSION_CASES)
    def test_assignment_conversion(self, field, value, stored):
        o = Options()
        before = getattr(o, field)
        if stored is None:
            with pytest.raises(TypeError):
                setattr(o, field, value)
            assert getattr(o, field) == before
        else:
            setattr(o, field, value)
            assert getattr(o, field) == stored
            assert type(getattr(o, field)) is type(stored)

    def test_numpy_booleans_convert(self):
        np = pytest.importorskip("numpy")
        o = Options()
        o.enable_gc = np.bool_(False)
        assert o.enable_gc is False
        o.track_access_time = np.bool_(True)
        assert o.track_access_time is True

    def test_normalization_mode_accepts_members_only(self):
        o = Options()
        o.normalization_mode = NormalizationMode.UNICODE
        assert o.normalization_mode == NormalizationMode.UNICODE
        assert type(o.normalization_mode) is NormalizationMode
        for bad in (3, "UNICODE", None, DedupMode.SEMANTIC, 3.0):
            with pytest.raises(TypeError):
                o.normalization_mode = bad
        assert o.normalization_mode == NormalizationMode.UNICODE

    def test_repr(self):
        o = Options()
        assert repr(o) == (
            "<vellamor.Options block_cache_bytes=268435456 default_ttl_seconds=0>"
        )
        o.default_ttl_seconds = 60
        o.block_cache_bytes = 2**64 - 1
        assert repr(o) == (
            "<vellamor.Options block_cache_bytes=18446744073709551615 "
            "default_ttl_seconds=60>"
        )

    @pytest.mark.parametrize(
        "args, kwargs", [((1,), {}), ((), {"block_cache_bytes": 1}), ((None,), {})]
    )
    def test_constructor_takes_no_arguments(self, args, kwargs):
        with pytest.raises(TypeError):
            Options(*args, **kwargs)

    def test_no_instance_dictionary(self):
        o = Options()
        with pytest.raises(AttributeError):
            o.not_a_field = 1
        with pytest.raises(AttributeError):
            del o.block_cache_bytes
        assert not hasattr(o, "__dict__")

    def test_equality_is_identity(self):
        a, b = Options(), Options()
        assert a != b
        assert a == a

    def test_not_copyable_or_picklable(self):
        import copy
        import pickle

        with pytest.raises(TypeError):
            copy.copy(Options())
        with pytest.raises(TypeError):
            pickle.dumps(Options(), 2)


class TestHealthStats:
    def test_no_constructor(self):
        with pytest.raises(TypeError) as info:
            HealthStats()
        assert str(info.value) == "_vellamor.HealthStats: No constructor defined!"

    def test_class_docstring(self):
        assert HealthStats.__doc__ == "Store health statistics"

    def test_fields_in_order_and_nothing_else(self):
        public = [n for n in vars(HealthStats) if not n.startswith("_")]
        assert public == [f for f, _ in HEALTH_FIELDS]

    @pytest.mark.parametrize("field, doc", HEALTH_FIELDS)
    def test_property_is_read_only_with_docstring(self, field, doc):
        prop = getattr(HealthStats, field)
        assert prop.__doc__ == doc
        # No instance can be made from Python (no constructor, and
        # HealthStats.__new__ is refused since a bare instance would read
        # unbuilt memory), so the property itself shows that it is read-only.
        assert prop.fset is None
        with pytest.raises(TypeError):
            HealthStats.__new__(HealthStats)

    def test_module_never_returns_one(self, store):
        assert type(store.get_health()) is dict

