"""A store named by a PostgreSQL connection URI, as the binding and the
command line show it: the URI reaches the engine as it is, and a password
in it never appears in a repr, a path, a message or a summary. The shared
behaviours of both backends are in test_contract.py.

Cost: about 5 s, with the session's cluster started."""

import json
import subprocess
import sys

import pytest

import vellamor
from command_line import run_cli


@pytest.mark.parametrize("scheme", ["postgresql://", "postgres://"])
def test_a_uri_password_never_shows(pg_cluster, scheme):
    # The cluster trusts local connections, so a password in the URI is
    # not needed to connect, and must not appear where the store is named.
    redacted = pg_cluster.new_uri("secret")
    uri = redacted.replace("postgresql://postgres@",
                           f"{scheme}postgres:hunter2@")
    with vellamor.open(uri) as store:
        store.put("k", b"v")
        assert store.path == redacted
        assert repr(store) == str(store) == (
            f"<vellamor.Store path='{redacted}' closed=False>")
    assert repr(store) == f"<vellamor.Store path='{redacted}' closed=True>"
    result = run_cli("get", uri, "k", timeout=120)
    assert (result.returncode, result.stdout) == (0, b"v"), result.stderr
    result = run_cli("get", uri, "absent", timeout=120)
    assert result.returncode == 1
    assert b"hunter2" not in result.stdout + result.stderr


def test_a_missing_server_store_is_refused_by_the_command_line(pg_cluster):
    uri = pg_cluster.new_uri("absent")
    result = run_cli("stats", uri, timeout=120)
    err = result.stderr.decode()
    assert result.returncode == 1, err
    assert err.startswith("vellamor: error: store '") and \
        err.rstrip().endswith("' does not exist in the database"), err
    assert "Traceback" not in err
    # A writing command refuses it too, and creates nothing.
    for command in (["sweep", uri], ["rm", uri, "k"], ["get", uri, "k"]):
        result = run_cli(*command, timeout=120)
        assert result.returncode == 1
        assert b"does not exist in the database" in result.stderr


# Runs in a fresh interpreter that forks: the child tries the inherited
# store (refused), closes it, opens the same store itself and writes, and
# leaves through sys.exit; then the parent's own connections must still
# work. A child that closed or used them would break the parent's session.
FORK_SCRIPT = """
import os, sys
import vellamor

uri = sys.argv[1]
s = vellamor.open(uri)
s.put("k", b"parent")
parent = os.getpid()
pid = os.fork()
if pid == 0:
    try:
        s.put("k", b"child")
        sys.exit(10)
    except vellamor.InvalidArgumentError as e:
        if "a forked child must open the store itself" not in str(e):
            sys.exit(11)
    s.close()
    with vellamor.open(uri) as own:
        own.put("c", b"from the child")
    sys.exit(3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
assert s.get("k") == b"parent"
assert s.get("c") == b"from the child"
s.put("k", b"after")
assert s.get("k") == b"after"
s.close()
print("parent ok")
"""


def test_a_forked_child_leaves_the_parents_connections_alone(pg_cluster):
    result = subprocess.run(
        [sys.executable, "-c", FORK_SCRIPT, pg_cluster.new_uri("fork")],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["3", "parent ok"]


# (case, URI with a password, exception class, text of its message): opens
# refused before or at the connection. None needs a running server: the
# socket directory does not exist.
NO_SERVER = "host=/nonexistent/vellamor-test&port=5432"
REFUSED_OPENS = [
    ("no server", f"postgresql://u:hunter2@/db?{NO_SERVER}&store=s",
     vellamor.IOError, "cannot connect to PostgreSQL at "),
    ("invalid store name", f"postgresql://u:hunter2@/db?{NO_SERVER}&store=Bad",
     vellamor.InvalidArgumentError, "invalid store name 'Bad'"),
    ("store given twice",
     f"postgres://u:hunter2@/db?{NO_SERVER}&store=a&store=b",
     vellamor.InvalidArgumentError,
     "the store parameter is given more than once"),
]


@pytest.mark.parametrize("uri,error,text", [c[1:] for c in REFUSED_OPENS],
                         ids=[c[0] for c in REFUSED_OPENS])
def test_a_refused_open_never_shows_the_password(uri, error, text):
    options = vellamor.Options()
    options.connect_timeout_seconds = 5
    with pytest.raises(error) as raised:
        vellamor.open(uri, options)
    assert text in str(raised.value)
    assert "hunter2" not in str(raised.value)
    result = run_cli("stats", uri, timeout=120)
    err = result.stderr.decode()
    assert result.returncode == 1, err
    assert err.startswith("vellamor: error: ") and text in err, err
    assert "hunter2" not in err and "Traceback" not in err


@pytest.fixture
def server_store(pg_cluster):
    """The URI of a store in the cluster holding three keys, two of them
    sharing a value."""
    uri = pg_cluster.new_uri("cli")
    with vellamor.open(uri) as store:
        store.put_many({"a": b"one", "b": b"one", "c/1": b"two"})
    return uri


# (arguments after the URI, standard output as bytes, or a check of the JSON
# it prints): every command that takes a store, on a URI.
COMMANDS = [
    (["ls"], b"a\nb\nc/1\n"),
    (["ls", "--prefix", "c/"], b"c/1\n"),
    (["get", "a"], b"one"),
    (["stats", "--json"],
     lambda d: (d["keys"], d["unique_values"], d["total_bytes"]) == (3, 2, 6)),
    (["check", "--json"], lambda d: d["ok"] is True and d["keys_checked"] == 3),
    (["check", "--repair", "--json"], lambda d: d["ok"] is True),
    (["sweep", "--json"], lambda d: d["objects_removed"] == 0),
    (["evict", "--target", "3", "--json"],
     lambda d: d["objects_evicted"] == 1 and d["total_bytes"] <= 3),
    (["rm", "a"], b""),
]


@pytest.mark.parametrize("args,expected", COMMANDS,
                         ids=[" ".join(c[0]) for c in COMMANDS])
def test_each_command_takes_a_uri(server_store, args, expected):
    result = run_cli(args[0], server_store, *args[1:], timeout=120)
    assert result.returncode == 0, result.stderr
    if callable(expected):
        assert expected(json.loads(result.stdout)), result.stdout
    else:
        assert result.stdout == expected


def test_put_creates_a_store_and_dump_load_round_trip(pg_cluster, tmp_path):
    uri = pg_cluster.new_uri("put")
    result = run_cli("put", uri, "k", stdin=b"value", timeout=120)
    assert result.returncode == 0, result.stderr
    dump = tmp_path / "store.vd"
    assert run_cli("dump", uri, dump, timeout=120).returncode == 0
    loaded = pg_cluster.new_uri("load")
    result = run_cli("load", loaded, dump, "--json", timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["created"] is True
    with vellamor.open(loaded, read_only=True) as store:
        assert dict(store.items()) == {"k": b"value"}
