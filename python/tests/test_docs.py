"""The API reference that `make docs` builds (docs/build_reference.py): read
page by page as a reader sees it, over whatever the package makes public."""

import html.parser
import importlib.util
import inspect
import os
import subprocess
import sys
import typing

import pytest

import _vellamor
import vellamor
from vellamor import cli

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("pdoc") is None, reason="pdoc is not installed"
)

BUILDER = os.path.join(os.path.dirname(__file__), "..", "..", "docs",
                       "build_reference.py")


class Member:
    def __init__(self):
        self.kind = ""  # the class of its heading: function, class, variable
        self.heading = []
        self.docstring = []

    @property
    def heading_text(self):
        return " ".join("".join(self.heading).split())

    @property
    def docstring_text(self):
        return " ".join("".join(self.docstring).split())


class Page(html.parser.HTMLParser):
    """Every documented member of a pdoc page by its anchor id: the text of
    its heading (the signature) and of its docstring, its members' excluded."""

    def __init__(self, path):
        super().__init__()
        self.members = {}
        self.links = set()
        self._open = []  # per open element: (tag, member or None, part)
        with open(path, encoding="utf-8") as f:
            self.feed(f.read())

    def _current(self):
        for _, member, part in reversed(self._open):
            if member is not None or part is not None:
                return member, part
        return None, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and "href" in a:
            self.links.add(a["href"])
        classes = (a.get("class") or "").split()
        member, part = None, None
        if "id" in a and (tag == "section" or "classattr" in classes):
            member = self.members[a["id"]] = Member()
        elif tag == "div" and ("attr" in classes or "docstring" in classes):
            owner = next((m for _, m, _ in reversed(self._open) if m), None)
            if owner is not None and not (
                    "attr" in classes and owner.heading):
                part = (owner, "heading" if "attr" in classes else "docstring")
                if "attr" in classes:
                    owner.kind = classes[-1]
        if tag in ("input", "br", "wbr", "img", "meta", "link"):
            return
        self._open.append((tag, member, part))

    def handle_endtag(self, tag):
        while self._open:
            open_tag, _, _ = self._open.pop()
            if open_tag == tag:
                break

    def handle_data(self, data):
        member, part = self._current()
        if part is not None and member is None:
            owner, which = part
            getattr(owner, which).append(data)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    out = tmp_path_factory.mktemp("api")
    result = subprocess.run([sys.executable, BUILDER, str(out)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return out


@pytest.fixture(scope="module")
def package_page(reference):
    return Page(reference / "vellamor.html")


@pytest.fixture(scope="module")
def cli_page(reference):
    return Page(reference / "vellamor" / "cli.html")


def public_members(cls):
    """What a class itself adds to the public surface (inherited built-in
    members are the language's, documented elsewhere)."""
    names = [n for n in vars(cls) if not n.startswith("_")]
    # Read from the class's own dict: getattr would give the class an empty
    # annotations dict of its own.
    annotated = {}
    for klass in reversed(cls.__mro__):
        annotated.update(vars(klass).get("__annotations__", {}))
    names += [n for n in annotated if not n.startswith("_") and n not in names]
    return names


def documented_names():
    """Anchor ids the package page must have: every public name and every
    public member of every public class."""
    for name in vellamor.__all__:
        yield name
        obj = getattr(vellamor, name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for member in public_members(obj):
                yield f"{name}.{member}"


def test_the_first_page_is_the_package_overview(reference):
    index = (reference / "index.html").read_text()
    assert 'url=./vellamor.html' in index


def test_the_overview_links_every_public_name_and_the_command_line(package_page):
    missing = [n for n in vellamor.__all__ if f"#{n}" not in package_page.links]
    assert missing == []
    assert "vellamor/cli.html" in package_page.links


def test_every_public_member_has_a_signature_and_a_description(package_page):
    lacking = []
    for name in documented_names():
        member = package_page.members.get(name)
        if member is None:
            lacking.append(f"{name}: not on the page")
            continue
        heading = member.heading_text
        if not heading:
            lacking.append(f"{name}: no heading")
        if member.kind == "function" and (
                "*args, **kwds" in heading or "unknown" in heading
                or "(" not in heading):
            lacking.append(f"{name}: no real signature: {heading}")
        if member.kind == "variable" and ":" not in heading:
            lacking.append(f"{name}: no type: {heading}")
        if not member.docstring_text:
            lacking.append(f"{name}: no description")
    assert lacking == []


@pytest.mark.parametrize(
    "name, texts",
    [
        ("Store.put", ["key: Union[str, bytes, bytearray]",
                       "value: Union[bytes, str]", "-> None"]),
        ("Store.open", ["os.PathLike[str]"]),
        ("Store.get", ["decode: Literal[False] = False) -> bytes"]),
        ("Store.check", ["-> CheckReport"]),
        ("Store.get_health", ["-> HealthReport"]),
        ("Store.mapping", ["-> StoreMapping[bytes]"]),
    ],
)
def test_signatures_are_the_stubs(package_page, name, texts):
    heading = package_page.members[name].heading_text
    for text in texts:
        assert text in heading, heading


@pytest.mark.parametrize(
    "name, texts",
    [
        ("Store.get", ["decode: Literal[True]) -> str",
                       "default: T, decode: bool) -> Union[bytes, str, T]"]),
        ("Store.put_many", ["items: Mapping[str, Union[bytes, str]]",
                            "items: Iterable[tuple["]),
        # The interpreter keeps a module's own overloads from 3.11 on.
        pytest.param("StoreMapping.get",
                     ["default: Union[V, T]) -> Union[V, T]"],
                     marks=pytest.mark.skipif(
                         not hasattr(typing, "get_overloads"),
                         reason="Python before 3.11 keeps no overloads")),
    ],
)
def test_overloads_are_all_listed(package_page, name, texts):
    text = package_page.members[name].docstring_text
    for expected in texts:
        assert expected in text, text


@pytest.mark.parametrize(
    "name", [n for n in vellamor.__all__
             if inspect.isclass(getattr(vellamor, n))
             and issubclass(getattr(vellamor, n), BaseException)])
def test_each_exception_says_what_raises_it(package_page, name):
    text = package_page.members[name].docstring_text
    assert "Common base class" not in text
    assert "raise" in text.lower(), text


@pytest.mark.parametrize(
    "name", ["DedupMode.SEMANTIC", "SEMANTIC_AVAILABLE", "SERVER_AVAILABLE",
             "HealthStats"])
def test_reserved_names_say_so(package_page, name):
    text = package_page.members[name].docstring_text
    assert text.startswith(("Reserved", "Store health statistics: reserved")), text
    assert ("not available in this build" in text
            or "not used in this build" in text), text


@pytest.mark.parametrize(
    "name", ["Options.max_store_bytes", "Options.eviction_target_ratio"])
def test_settings_the_store_carries_without_acting_on_them(package_page, name):
    text = package_page.members[name].docstring_text
    assert "The store carries this setting and does not act on it" in text


def test_the_command_line_page_shows_commands_not_internals(cli_page, reference):
    text = (reference / "vellamor" / "cli.html").read_text()
    parser = cli.build_parser()
    commands = next(a for a in parser._actions
                    if a.__class__.__name__ == "_SubParsersAction").choices
    for name in commands:
        assert f"vellamor {name}" in text and f"usage: vellamor {name}" in text
    assert "Exit status: 0 on success" in text
    assert set(cli_page.members) == {"main"}
    assert cli_page.members["main"].heading_text.startswith("def main(")


def test_the_runtime_docstrings_are_left_as_they_are(reference):
    assert vellamor.__doc__ == _vellamor.__doc__
    assert cli.__doc__.startswith('The ``vellamor`` command line')
