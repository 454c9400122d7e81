"""The API reference that `make docs` builds: pdoc renders the package, the
command line and the extension module, with the stub's signatures."""

import html
import importlib.util
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("pdoc") is None, reason="pdoc is not installed"
)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    out = tmp_path_factory.mktemp("api")
    result = subprocess.run(
        [sys.executable, "-m", "pdoc", "--docformat", "google", "-o", str(out),
         "vellamor", "vellamor.cli", "_vellamor"],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    # A stub that pdoc cannot execute is reported as a warning only.
    assert "Error" not in result.stderr, result.stderr
    return out


def text_of(page):
    return html.unescape(re.sub(r"<[^>]+>", "", page.read_text()))


def test_every_module_has_a_page(reference):
    for name in ("index.html", "vellamor.html", "vellamor/cli.html",
                 "_vellamor.html"):
        assert (reference / name).is_file(), name


def test_the_extension_module_page_carries_the_stub_signatures(reference):
    text = text_of(reference / "_vellamor.html")
    assert "Content-deduplicated key-value store" in text
    # The stub's annotation of open's path, which no docstring spells out.
    assert "os.PathLike[str]" in text
    for member in ("put", "get", "delete", "list_keys", "sweep", "evict_lru",
                   "get_health", "NotFoundError", "NormalizationMode"):
        assert member in text, member


def test_the_command_line_page(reference):
    text = text_of(reference / "vellamor" / "cli.html")
    assert "Exit status: 0 on success" in text
    assert "def main" in text
