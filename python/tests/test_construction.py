"""Instances that skip their constructor cannot be made.

Each case runs in a child interpreter, so that an instance whose native
object was never built, used by the case, fails that case alone (with the
child's signal) instead of taking the whole test run down.
"""

import subprocess
import sys
import textwrap

import pytest

# (case, code run in the child); the code must raise TypeError.
BARE_INSTANCES = [
    ("Store.__new__ then close", "Store.__new__(Store).close()"),
    ("Store.__new__ then count_keys", "Store.__new__(Store).count_keys()"),
    ("Store.__new__ then put", "Store.__new__(Store).put('k', 'v')"),
    ("Store.__new__ then repr", "repr(Store.__new__(Store))"),
    ("object.__new__(Store)", "object.__new__(Store).close()"),
    ("Options.__new__ then open", "Store.open(PATH, Options.__new__(Options))"),
    ("Options.__new__ then a field", "Options.__new__(Options).block_cache_bytes"),
    ("object.__new__(Options)", "object.__new__(Options).max_retries = 1"),
    ("HealthStats.__new__ then a field", "HealthStats.__new__(HealthStats).total_keys"),
    ("HealthStats.__new__ then repr", "repr(HealthStats.__new__(HealthStats))"),
    ("Python subclass of Options", "class O(Options): pass\nO.__new__(O).enable_gc"),
    ("copy of Options", "import copy\ncopy.copy(Options()).block_cache_bytes"),
]


def run_child(code, path):
    script = textwrap.dedent(
        """\
        from _vellamor import HealthStats, Options, Store
        PATH = {path!r}
        try:
        {body}
        except TypeError as error:
            print("TypeError:", error)
        else:
            print("no error")
        """
    ).format(path=path, body=textwrap.indent(code, "    "))
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize(
    "code", [code for _, code in BARE_INSTANCES], ids=[c for c, _ in BARE_INSTANCES]
)
def test_instance_without_constructor_is_refused(code, tmp_path):
    result = run_child(code, str(tmp_path / "db"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("TypeError:"), result.stdout
    # Nothing was created on disk by a refused open.
    assert not (tmp_path / "db").exists()


def test_classes_gain_no_members():
    from _vellamor import HealthStats, Options, Store

    for cls in (Store, Options, HealthStats):
        assert "__new__" not in vars(cls)


def test_calling_the_classes_is_unchanged(db_path):
    from _vellamor import HealthStats, Options, Store

    assert repr(Options()).startswith("<vellamor.Options ")
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Options(3)
    for cls in (Store, HealthStats):
        with pytest.raises(TypeError, match=": No constructor defined!$"):
            cls()
    s = Store.open(db_path, Options())
    s.put("k", "v")
    assert s.get("k") == b"v"
    s.close()
