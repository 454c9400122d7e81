"""The README's quick start, run as written in a fresh directory."""

import os
import re
import subprocess
import sys

import pytest

import vellamor

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def python_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)


def test_quick_start_runs_as_written(tmp_path):
    quick_start = python_blocks()[0]
    result = subprocess.run([sys.executable, "-c", quick_start], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    with vellamor.open(tmp_path / "example-db") as store:
        assert store.get("key", decode=True) == "value"


def test_a_missing_parent_is_named_and_nothing_is_created(tmp_path):
    path = tmp_path / "stores" / "a"
    with pytest.raises(vellamor.IOError) as raised:
        vellamor.open(path)
    assert str(raised.value) == (
        f"IO error: cannot create the store at {path}: the parent "
        f"directory {tmp_path / 'stores'} does not exist")
    assert list(tmp_path.iterdir()) == []
