"""A store records its settings: Store.settings, vellamor.open by the record,
Store.open with its own options, and the refusals."""

import pytest

import vellamor
from vellamor import DedupMode, NormalizationMode, Options

MODE_REFUSAL = (
    "Invalid argument: the store records normalization mode {recorded} and "
    "cannot be opened with {wanted}: values stored under one mode would "
    "never be found as duplicates under another (open it with its own mode, "
    "or with use_recorded_settings)"
)


def options(**fields):
    o = Options()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def test_a_new_store_records_the_options_it_was_opened_with(tmp_path):
    with vellamor.Store.open(
        tmp_path / "db",
        options(normalization_mode=NormalizationMode.ASCII, default_ttl_seconds=30,
                enable_gc=False, track_access_time=False,
                lru_update_interval_seconds=10, normalization_max_bytes=500),
    ) as s:
        assert s.settings == {
            "normalization_mode": NormalizationMode.ASCII,
            "dedup_mode": DedupMode.EXACT,
            "normalization_max_bytes": 500,
            "default_ttl_seconds": 30,
            "enable_gc": False,
            "track_access_time": False,
            "lru_update_interval_seconds": 10,
            "recorded": True,
            "record_version": 1,
        }


def test_open_without_options_works_by_the_record(tmp_path):
    path = tmp_path / "db"
    with vellamor.Store.open(
        path, options(normalization_mode=NormalizationMode.WHITESPACE,
                      default_ttl_seconds=3600)
    ) as s:
        s.put("a", "x  y")
    with vellamor.open(path) as s:
        assert s.settings["normalization_mode"] == NormalizationMode.WHITESPACE
        assert s.settings["default_ttl_seconds"] == 3600
        s.put("b", "x y")
        assert s.count_unique_values() == 1
    # A new store opened without options records the defaults.
    with vellamor.open(tmp_path / "new") as s:
        assert s.settings["normalization_mode"] == NormalizationMode.NONE
        assert s.settings["recorded"] is True


def test_explicit_options_replace_the_recorded_policies(tmp_path):
    path = tmp_path / "db"
    vellamor.Store.open(path, options(default_ttl_seconds=60)).close()
    with vellamor.open(path, options(default_ttl_seconds=5)) as s:
        assert s.settings["default_ttl_seconds"] == 5
    # Store.open keeps its meaning: no options are the defaults.
    with vellamor.Store.open(path) as s:
        assert s.settings["default_ttl_seconds"] == 0
    with vellamor.open(path) as s:
        assert s.settings["default_ttl_seconds"] == 0


@pytest.mark.parametrize("opener", ["Store.open", "vellamor.open"])
def test_another_normalization_mode_is_refused(tmp_path, opener):
    path = tmp_path / "db"
    with vellamor.Store.open(
        path, options(normalization_mode=NormalizationMode.UNICODE)
    ) as s:
        s.put("k", "v")
    o = options(normalization_mode=NormalizationMode.NONE)
    open_ = vellamor.Store.open if opener == "Store.open" else vellamor.open
    with pytest.raises(vellamor.InvalidArgumentError) as info:
        open_(path, o)
    assert str(info.value) == MODE_REFUSAL.format(recorded="UNICODE",
                                                  wanted="NONE")
    with vellamor.open(path) as s:
        assert s.get("k") == b"v"


def test_an_unknown_mode_is_refused_before_anything_is_created(tmp_path):
    path = tmp_path / "db"
    with pytest.raises(vellamor.InvalidArgumentError) as info:
        vellamor.Store.open(path, options(normalization_mode=NormalizationMode(99)))
    assert str(info.value) == (
        "Invalid argument: normalization_mode 99 is not a known NormalizationMode"
    )
    assert not path.exists()


def test_settings_of_a_closed_store(tmp_path):
    s = vellamor.open(tmp_path / "db")
    s.close()
    with pytest.raises(ValueError, match="Store is closed"):
        _ = s.settings
