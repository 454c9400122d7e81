"""Store paths: str, bytes, bytearray and any os.PathLike open the same store,
through Store.open and vellamor.open alike; other objects are refused."""

import os
import pathlib

import pytest

import _vellamor
import vellamor


class FsPath:
    """A minimal os.PathLike of its own, as a user's class would be."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


PATH_FORMS = [
    pytest.param(str, id="str"),
    pytest.param(os.fsencode, id="bytes"),
    pytest.param(lambda p: bytearray(os.fsencode(p)), id="bytearray"),
    pytest.param(pathlib.Path, id="pathlib.Path"),
    pytest.param(pathlib.PurePosixPath, id="pathlib.PurePosixPath"),
    pytest.param(FsPath, id="PathLike giving str"),
    pytest.param(lambda p: FsPath(os.fsencode(p)), id="PathLike giving bytes"),
]

OPENERS = [
    pytest.param(_vellamor.Store.open, id="Store.open"),
    pytest.param(vellamor.open, id="vellamor.open"),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("form", PATH_FORMS)
def test_every_path_form_opens_the_same_store(tmp_path, opener, form):
    path = str(tmp_path / "db")
    with _vellamor.Store.open(path) as s:
        s.put("k", "v")
    with opener(form(path)) as s:
        assert s.path == path
        assert s.get("k") == b"v"
        assert repr(s) == f"<vellamor.Store path='{path}' closed=False>"


def test_a_path_object_creates_the_store_where_it_points(tmp_path):
    with vellamor.open(tmp_path / "db"):
        pass
    assert (tmp_path / "db" / "CURRENT").is_file()


def test_fspath_is_called_once_per_open(tmp_path):
    calls = []

    class Counting:
        def __fspath__(self):
            calls.append(1)
            return str(tmp_path / "db")

    with vellamor.open(Counting()):
        pass
    assert calls == [1]


class Boom(Exception):
    pass


class Raising:
    def __fspath__(self):
        raise Boom("no path today")


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize(
    "path, error, text",
    [
        # Objects that are not paths at all: the binding's usual refusal.
        (1, TypeError, "incompatible function arguments"),
        (None, TypeError, "incompatible function arguments"),
        (1.5, TypeError, "incompatible function arguments"),
        ([b"db"], TypeError, "incompatible function arguments"),
        (memoryview(b"db"), TypeError, "incompatible function arguments"),
        # A PathLike whose __fspath__ breaks its contract gets os.fspath's
        # own error, and an exception it raises is the caller's to see.
        (FsPath(3), TypeError, "__fspath__() to return str or bytes, not int"),
        (FsPath(None), TypeError, "to return str or bytes, not NoneType"),
        (Raising(), Boom, "no path today"),
    ],
    ids=[
        "int",
        "None",
        "float",
        "list",
        "memoryview",
        "fspath gives int",
        "fspath gives None",
        "fspath raises",
    ],
)
def test_refuses_what_is_not_a_path(tmp_path, opener, path, error, text):
    before = set(os.listdir(tmp_path))
    with pytest.raises(error) as info:
        opener(path)
    assert text in str(info.value)
    assert set(os.listdir(tmp_path)) == before


def test_a_path_object_to_a_store_in_use_is_refused_like_a_str(tmp_path):
    path = tmp_path / "db"
    with vellamor.open(path):
        with pytest.raises(vellamor.VellamorError):
            vellamor.open(path)


@pytest.mark.parametrize("form", PATH_FORMS)
def test_a_path_that_is_not_utf8_round_trips_through_path(tmp_path, form):
    # Store.path gives such a path as os.fsdecode does; that str, and every
    # path form made from it, names the same directory again.
    raw = os.fsencode(tmp_path) + b"/db\xff\xfe"
    with _vellamor.Store.open(raw) as s:
        s.put("k", "v")
        text = s.path
    assert text == os.fsdecode(raw)
    with vellamor.open(form(text)) as s:
        assert s.get("k") == b"v"
    assert os.listdir(tmp_path) == [os.fsdecode(b"db\xff\xfe")]


def test_a_str_path_with_a_lone_surrogate_is_refused(tmp_path):
    # Not one that surrogateescape makes: it names no bytes at all.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vellamor.open(str(tmp_path) + "/\ud800")
    assert os.listdir(tmp_path) == []
