"""A store belongs to the process that opened it.

In a forked child every call on a store inherited from the parent raises
InvalidArgumentError saying so, nothing of it is written or closed from the
child, and the parent's store is untouched. The child opens a store of its
own if it needs one, and leaves through sys.exit like any process.

Each case runs in an interpreter of its own that forks, so that a child that
hangs fails its case through the time limit instead of stopping the run.
"""

import subprocess
import sys
import textwrap

import pytest

# Run in a fresh interpreter with PATH and OTHER set to two store paths;
# fork_child(body) forks, runs body() in the child and leaves it through
# sys.exit(body's result), and returns the child's exit code in the parent.
PRELUDE = """\
import os, sys
import vellamor
from vellamor import InvalidArgumentError

def fork_child(body):
    pid = os.fork()
    if pid == 0:
        sys.exit(body())
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
"""

REFUSED = (
    "Invalid argument: store was opened by process {parent} and cannot be "
    "used in process {child}, a fork of it: a forked child must open the "
    "store itself"
)

# Every call of the Store class that reaches the engine.
CALLS = [
    "s.put('child', 'c')",
    "s['child'] = 'c'",
    "s.get('k1')",
    "s.get('k1', None)",
    "s['k1']",
    "s.delete('k1')",
    "del s['k1']",
    "s.flush()",
    "s.count_keys()",
    "s.count_keys(approximate=True)",
    "s.count_unique_values()",
    "len(s)",
    "s.list_keys()",
    "s.sweep()",
    "s.prune(1, 1)",
    "s.evict_lru(0)",
    "s.get_health()",
    "s.get_object_id('k1')",
    "bool(s)",
    "s.put_many({'child': 'c'})",
    "s.get_many(['k1'])",
    "s.check()",
    "list(s)",
    "list(s.keys())",
    "list(s.items())",
    "list(s.values())",
]


def run(script, timeout=120):
    code = PRELUDE + textwrap.dedent(script)
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout
    )


def test_child_is_refused_and_the_parent_loses_nothing(tmp_path):
    """The issue's reproducer: the child's put went into the parent's live log
    and the parent then lost k2217..k2999. Now the child is refused every
    call, and after the parent's reopen all 3000 keys are there."""
    result = run(
        f"""
        s = vellamor.open({str(tmp_path / "db")!r})
        for i in range(2000):
            s.put(f"k{{i}}", f"v{{i % 13}}")
        parent = os.getpid()

        def child():
            wrong = []
            expected = {REFUSED!r}.format(parent=parent, child=os.getpid())
            for call in {CALLS!r}:
                try:
                    exec(call, {{"s": s}})
                except InvalidArgumentError as error:
                    if str(error) != expected:
                        wrong.append((call, str(error)))
                else:
                    wrong.append((call, "no error"))
            s.close()  # never raises, and leaves the parent's store alone
            print(wrong, flush=True)
            return 1 if wrong else 0

        assert fork_child(child) == 0
        for i in range(2000, 3000):
            s.put(f"k{{i}}", f"v{{i % 13}}")
        s.close()
        with vellamor.open({str(tmp_path / "db")!r}) as again:
            assert again.count_keys() == 3000
            assert all(
                again.get(f"k{{i}}") == f"v{{i % 13}}".encode() for i in range(3000)
            )
            assert "child" not in again
        print("parent ok")
        """
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["[]", "parent ok"]


# (case, what the parent does with its store before the fork). The child
# leaves through sys.exit(3): it used to hang for ever at exit, waiting in
# RocksDB's static teardown for background threads of the parent that the
# child does not have.
EXITS = [
    ("store closed before the fork", "s.close()"),
    ("store open at the fork", "pass"),
    ("store used in the child first", "pass\nCHILD_USES = True"),
]


@pytest.mark.parametrize(
    "before_fork", [b for _, b in EXITS], ids=[c for c, _ in EXITS]
)
def test_child_leaves_through_sys_exit(tmp_path, before_fork):
    result = run(
        f"""
        CHILD_USES = False
        s = vellamor.open({str(tmp_path / "db")!r})
        s.put("k", "v")
        {textwrap.indent(before_fork, " " * 8).lstrip()}

        def child():
            if CHILD_USES:
                try:
                    s.put("k", "w")
                except InvalidArgumentError:
                    pass
            return 3

        print(fork_child(child))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "3\n"


def test_child_opens_a_store_of_its_own(tmp_path):
    """The child's own store runs its flushes on background threads made in the
    child: with the parent's thread pools, which the child only has a copy of,
    its close (which writes every memtable out) waited for ever."""
    result = run(
        f"""
        s = vellamor.open({str(tmp_path / "parent")!r})
        s.put("k", "v")

        def child():
            with vellamor.open({str(tmp_path / "child")!r}) as own:
                for i in range(100):
                    own.put(f"c{{i}}", "x" * 1000)
            with vellamor.open({str(tmp_path / "child")!r}) as own:
                return 0 if own.count_keys() == 100 else 1

        print(fork_child(child))
        assert s.get("k") == b"v"
        s.close()
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\n"
