"""Fixtures shared by the tests of the _vellamor module and vellamor package.

The fixtures of stores in PostgreSQL share one throw-away cluster for the
session, started by scripts/pg-cluster.sh on a unix socket and always
stopped and removed at the session's end, also when a test or the start
fails. Each store gets a name of its own in the cluster's database.
"""

import itertools
import os
import pathlib
import subprocess

import pytest

import _vellamor
import vellamor

REPO = pathlib.Path(__file__).resolve().parents[2]
PG_CLUSTER_SCRIPT = REPO / "scripts" / "pg-cluster.sh"
# The server programs the script runs: PG_BINDIR, or Debian's PostgreSQL 15.
PG_BINDIR = pathlib.Path(os.environ.get("PG_BINDIR",
                                        "/usr/lib/postgresql/15/bin"))
# A cluster starts in about a second; the bound is for a loaded machine.
PG_SCRIPT_TIMEOUT_S = 180


class PgCluster:
    """A started cluster: `uri` connects to its database, and new_uri()
    names a store there that no other test has used."""

    def __init__(self, uri: str) -> None:
        self.uri = uri
        self._names = itertools.count()

    def new_uri(self, label: str = "t") -> str:
        return f"{self.uri}&store={label}_{os.getpid()}_{next(self._names)}"


def _pg_script(command: str, directory: pathlib.Path) -> str:
    result = subprocess.run(
        ["bash", str(PG_CLUSTER_SCRIPT), command, str(directory)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=PG_SCRIPT_TIMEOUT_S)
    if result.returncode != 0:
        raise RuntimeError(f"pg-cluster.sh {command} failed: "
                           f"{result.stderr.strip()}")
    return result.stdout.strip()


@pytest.fixture(scope="session")
def pg_cluster(request, tmp_path_factory):
    """The session's PostgreSQL cluster. Skips only when the server programs
    are absent (scripts/setup.sh installs them, so a machine set up for
    the tests has them)."""
    if not (PG_BINDIR / "initdb").exists():
        pytest.skip(f"no PostgreSQL server programs in {PG_BINDIR} "
                    "(scripts/setup.sh installs postgresql-15)")
    directory = tmp_path_factory.mktemp("postgres") / "cluster"
    # Registered before the start, so that a start that fails halfway is
    # cleaned up too.
    request.addfinalizer(lambda: _pg_script("stop", directory))
    return PgCluster(_pg_script("start", directory))


BACKENDS = ["embedded", "postgresql"]


@pytest.fixture(params=BACKENDS)
def new_location(request, tmp_path):
    """new_location(): the location of a store that does not exist yet, in
    the backend of the parameter: a directory path, or a URI of a fresh
    store name in the session's cluster."""
    if request.param == "embedded":
        names = itertools.count()
        return lambda: str(tmp_path / f"db{next(names)}")
    cluster = request.getfixturevalue("pg_cluster")
    return cluster.new_uri


@pytest.fixture
def backend(new_location):
    """An open store of each backend, created with the defaults (as
    vellamor.open makes one), closed after the test."""
    store = vellamor.open(new_location())
    yield store
    store.close()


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
