"""Fixtures shared by the tests of the _vellamor module and vellamor package."""

import pytest

import _vellamor


@pytest.fixture
def db_path(tmp_path):
    """A path for a store that does not exist yet."""
    return str(tmp_path / "db")


@pytest.fixture
def store(db_path):
    """An open store with default options, closed after the test."""
    s = _vellamor.Store.open(db_path)
    yield s
    s.close()


@pytest.fixture
def make_store(tmp_path):
    """Opens stores with options given as keyword arguments: make_store(
    name="db", max_retries=0). Every store it opened is closed afterwards."""
    opened = []

    def make(name="db", **fields):
        options = _vellamor.Options()
        for field, value in fields.items():
            setattr(options, field, value)
        s = _vellamor.Store.open(str(tmp_path / name), options)
        opened.append(s)
        return s

    yield make
    for s in opened:
        s.close()
