"""The package's types as a user's type checker sees them: `mypy --strict`
accepts a program that uses every public member (typed_program.py, which
also runs), and rejects the mistakes the types are there to catch.

Pyright is not run: PyPI's pyright package fetches Node.js and the pyright
package from npm when it first runs, so it cannot run offline."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import vellamor
from programs import mypy_strict

pytestmark = pytest.mark.skipif(
    subprocess.run([sys.executable, "-m", "mypy", "--version"],
                   capture_output=True).returncode != 0,
    reason="mypy is not installed")

PROGRAM = os.path.join(os.path.dirname(__file__), "typed_program.py")


def mypy(path):
    return mypy_strict(path, "--no-error-summary", "--hide-error-context")


def test_the_program_type_checks_under_mypy_strict():
    result = mypy(PROGRAM)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_program_runs(tmp_path):
    result = subprocess.run([sys.executable, PROGRAM, str(tmp_path)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "Store is closed" in result.stdout


def names_in(path):
    """Every name, attribute and string constant the program mentions."""
    with open(path) as f:
        tree = ast.parse(f.read())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.Attribute):
            names.add(node.attr)
        elif isinstance(node, ast.alias):
            names.add(node.name)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            names.add(node.value)
    return names


def public_surface():
    for name in vellamor.__all__:
        yield name, name
        obj = getattr(vellamor, name)
        if not inspect.isclass(obj) or issubclass(obj, BaseException):
            continue
        members = [n for n in vars(obj) if not n.startswith("_")]
        for klass in obj.__mro__:
            members += list(vars(klass).get("__annotations__", {}))
        for member in members:
            if not member.startswith("_"):
                yield f"{name}.{member}", member


def test_the_program_uses_every_public_member():
    used = names_in(PROGRAM)
    missing = sorted({label for label, name in public_surface()
                      if name not in used})
    assert missing == [], "add a use of these to typed_program.py"


MISTAKES = '''\
import vellamor
from vellamor import CheckReport, HealthReport, StoreMapping

store = vellamor.open("db")
view: StoreMapping[str] = store.mapping()  # error
health: HealthReport = store.check()  # error
store.put_many({"a": 1})  # error
text: str = store.get("a")  # error
store.mapping(decode=True)["k"].decode()  # error
report: CheckReport = store.check()
report["no_such_key"]  # error
store.batch().put("k", 1)  # error
count: str = store.delete_many(["a"])  # error
store.put_many({"a": b"1", "b": "2"})
'''


def test_mypy_rejects_the_mistakes_the_types_catch(tmp_path):
    path = tmp_path / "mistakes.py"
    path.write_text(textwrap.dedent(MISTAKES))
    result = mypy(path)
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines()
               if ": error:" in line}
    expected = {n for n, line in enumerate(MISTAKES.splitlines(), 1)
                if line.endswith("# error")}
    assert flagged == expected, result.stdout
