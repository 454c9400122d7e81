"""The command line facing the operating system's refusals: a one-line
message naming the path and the reason, exit status 1, never a traceback.

Permissions are real: the command runs as a user the modes apply to (as root,
without the capabilities that override them)."""

import os
import shutil
import stat
import subprocess

import pytest

import vellamor
from command_line import run_cli
from vellamor import dump

# Root keeps its uid but loses what lets it pass every permission check.
DROP_OVERRIDES = ["--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search"]


@pytest.fixture(scope="module")
def unprivileged():
    """The prefix that runs a command as a user that file modes apply to."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root without setpriv: modes do not apply to root")
    prefix = [setpriv, *DROP_OVERRIDES, "--"]
    probe = subprocess.run([*prefix, "true"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"cannot drop capabilities: {probe.stderr.decode()}")
    return prefix


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A working directory with a store, a locked directory, a locked store
    and a plain file; every mode is given back at the end. The commands run
    in it all fail, so that it is shared."""
    tmp_path = tmp_path_factory.mktemp("os-errors")
    with vellamor.open(tmp_path / "store") as s:
        s.put("k", b"v")
    with vellamor.open(tmp_path / "locked-store") as s:
        s.put("k", b"v")
    (tmp_path / "locked").mkdir()
    (tmp_path / "plain").write_bytes(b"not a directory")
    (tmp_path / "unreadable").write_bytes(b"secret")
    with vellamor.open(tmp_path / "store") as s, \
            open(tmp_path / "dump", "wb") as out:
        dump.dump_store(s, out, {})
    locked = [tmp_path / "locked", tmp_path / "locked-store",
              tmp_path / "unreadable"]
    for path in locked:
        path.chmod(0)
    yield tmp_path
    for path in locked:
        path.chmod(stat.S_IRWXU)


def run(prefix, cwd, *args):
    return run_cli(*args, prefix=prefix, cwd=cwd, stdin=b"value")


@pytest.mark.parametrize(
    "args, message",
    [
        (["put", "locked", "k", "-"], "locked/CURRENT: Permission denied"),
        (["put", "locked/db", "k", "-"], "locked/db: Permission denied"),
        (["put", "locked-store", "k", "-"],
         "locked-store/CURRENT: Permission denied"),
        (["stats", "locked-store"], "locked-store/CURRENT: Permission denied"),
        (["stats", "locked/db"], "locked/db: Permission denied"),
        (["ls", "locked-store"], "locked-store/CURRENT: Permission denied"),
        (["check", "locked-store"], "locked-store/CURRENT: Permission denied"),
        (["ingest", "store", "--store", "locked/db"],
         "locked/db: Permission denied"),
        (["put", "store", "k", "unreadable"],
         "cannot read unreadable: Permission denied"),
        # The store's refusal, not the dump's, which reads well.
        (["load", "locked-store", "dump"],
         "locked-store/CURRENT: Permission denied"),
        (["load", "store", "unreadable"],
         "cannot read unreadable: Permission denied"),
        (["stats", "plain/db"], "no store at plain/db"),
        (["put", "plain/db", "k", "-"],
         "IO error: While mkdir if missing: plain/db: Not a directory"),
        (["put", "missing/db", "k", "-"],
         "IO error: cannot create the store at missing/db: the parent "
         "directory missing does not exist"),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_refusal_is_one_line_naming_path_and_reason(unprivileged, tree, args,
                                                    message):
    result = run(unprivileged, tree, *args)
    assert result.returncode == 1, result.stderr.decode()
    assert result.stderr.decode() == f"vellamor: error: {message}\n"
    assert result.stdout == b""
    # Nothing was made on the way.
    assert not (tree / "missing").exists()


def test_a_full_output_is_a_message_not_a_traceback(tree):
    """`vellamor get` into a full disk (/dev/full takes no byte)."""
    with open("/dev/full", "wb") as full:
        result = run_cli("get", "store", "k", cwd=tree, stdout=full)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        "vellamor: error: writing the output: No space left on device\n")


def test_stats_of_a_readable_store_still_works_unprivileged(unprivileged, tree):
    result = run(unprivileged, tree, "stats", "store", "--json")
    assert result.returncode == 0, result.stderr.decode()
    assert b'"keys": 1' in result.stdout
