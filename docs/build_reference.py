"""Builds the API reference (`make docs`) with pdoc, into the directory given.

    python docs/build_reference.py OUT

Two pages: the package `vellamor` (OUT/vellamor.html, which OUT/index.html
opens), whose overview links every class, function, exception and constant,
and the command line (OUT/vellamor/cli.html), with the help of every command.
Everything the package takes from the extension module is shown with the
signatures, types and docstrings of the type stub `_vellamor.pyi`: the
extension's own signatures are pybind11's and its docstrings are terse.
"""

from __future__ import annotations
import __future__

import argparse
import ast
import inspect
import os
import re
import sys
import textwrap
import typing
import warnings
from pathlib import Path
from typing import Any, Callable
from unittest import mock

import pdoc
import pdoc.doc
import pdoc.doc_ast
import pdoc.doc_pyi
import pdoc.render

import _vellamor
import vellamor
import vellamor.cli

# Modules that the overview page already shows in full (the names the package
# re-exports from them).
FOLDED_MODULES = ["vellamor.mapping", "vellamor.reports", "vellamor.__main__"]

INTRODUCTION = """\
Vellamor is an embedded key-value store that keeps every distinct value
once: values with identical content (optionally after whitespace, ASCII or
Unicode normalization) share one stored object, found by its SHA-256, with a
reference count, a time to live and least-recently-used eviction.

```python
import vellamor

# A store is a directory, created on first open (its parent must exist).
with vellamor.open("example-db") as store:
    store.put("greeting", "hello")
    store.put("copy", "hello")          # the same bytes: stored once
    assert store.get("greeting", decode=True) == "hello"
    assert store.count_unique_values() == 1

    view = store.mapping(decode=True)   # a dict-like view: KeyError, update
    view.update({"a": "1", "b": "2"})
    print(dict(view))
```

`Store` raises `NotFoundError` for a missing key (it is not a `KeyError`);
`Store.mapping()` is the view with the rules of a Python mapping. Writes are
transactions: `Store.put_many`, `Store.delete_many` and `Store.batch()`
commit many operations as one. The [command line](vellamor/cli.html),
`vellamor`, stores directory trees and inspects and maintains stores from a
shell.
"""

# The overview's groups, in order; a public name not listed falls into the
# group its kind gives it.
GROUPS = [
    ("Opening a store", ["open", "Store", "Options"]),
    ("Views, batches and reports", []),
    ("Modes", ["DedupMode", "NormalizationMode"]),
    ("Exceptions", []),
    ("Constants", []),
    ("Reserved names, not available in this build",
     ["HealthStats", "SEMANTIC_AVAILABLE", "SERVER_AVAILABLE"]),
]


def first_line(text: str | None) -> str:
    return (inspect.cleandoc(text).split("\n\n")[0].replace("\n", " ")
            if text else "")


def overview(stub: pdoc.doc.Module) -> str:
    """The package page's docstring: the introduction, then every public name
    linked with the first sentence of its (stub) docstring."""
    placed = {name for _, names in GROUPS for name in names}
    groups: dict[str, list[str]] = {title: list(names) for title, names in GROUPS}
    for name in vellamor.__all__:
        if name in placed:
            continue
        obj = getattr(vellamor, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            groups["Exceptions"].append(name)
        elif isinstance(obj, type) or callable(obj):
            groups["Views, batches and reports"].append(name)
        else:
            groups["Constants"].append(name)
    lines = [INTRODUCTION]
    for title, names in groups.items():
        if not names:
            continue
        lines += ["", f"## {title}", ""]
        for name in names:
            member = stub.get(name)
            text = member.docstring if member is not None else None
            text = text or getattr(vellamor, name).__doc__
            lines.append(f"- [`{name}`](#{name}): {first_line(text)}")
    lines += ["", "## The command line", "",
              "- [`vellamor`](vellamor/cli.html): "
              + first_line(vellamor.cli.__doc__)]
    return "\n".join(lines) + "\n"


def command_line_page() -> str:
    """The command line's page: its module docstring and every command's
    help, as `vellamor COMMAND --help` prints it."""
    parser = vellamor.cli.build_parser()
    parts = [vellamor.cli.__doc__ or "", "## vellamor --help", "",
             "```text", parser.format_help().rstrip(), "```"]
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                parts += ["", f"## vellamor {name}", "", "```text",
                          sub.format_help().rstrip(), "```"]
    return "\n".join(parts) + "\n"


class _Shown:
    """A default shown as written in the stub (``...``: given by the call)."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


def _shown_defaults(signature: inspect.Signature) -> inspect.Signature:
    return signature.replace(parameters=[
        p.replace(default=_Shown("..."))
        if p.default is Ellipsis else p
        for p in signature.parameters.values()
    ])


def _one_line(signature: inspect.Signature) -> str:
    """A signature on one line, without the typing module's prefix."""
    text = inspect.Signature.__str__(signature).replace("typing.", "")
    return re.sub(r"~_?(\w+)", r"\1", text)  # type variables: ~_T as T


Overloads = dict[str, tuple[list[Any], list[str]]]


def overloads(stub_file: Path, namespace: dict[str, Any]) -> Overloads:
    """The stub's overloaded methods: qualified name -> (one function per
    overload, made from its definition in the stub's namespace, and the
    overloads' docstrings)."""
    tree = ast.parse(stub_file.read_text(), str(stub_file))
    found: Overloads = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for node in cls.body:
            if not (isinstance(node, ast.FunctionDef) and any(
                    ast.unparse(d).endswith("overload")
                    for d in node.decorator_list)):
                continue
            functions, docs = found.setdefault(f"{cls.name}.{node.name}",
                                               ([], []))
            doc = ast.get_docstring(node)
            if doc and doc not in docs:
                docs.append(doc)
            returns = f" -> {ast.unparse(node.returns)}" if node.returns else ""
            source = f"def {node.name}({ast.unparse(node.args)}){returns}: ..."
            code = compile(source, str(stub_file), "exec",
                           flags=__future__.annotations.compiler_flag,
                           dont_inherit=True)
            scope: dict[str, Any] = {}
            exec(code, namespace, scope)
            functions.append(scope[node.name])
    return found


def _list_overloads(method: pdoc.doc.Function, modulename: str,
                    functions: list[Any], docs: list[str]) -> None:
    """An overloaded method: the first overload's signature, and every
    overload listed under the docstrings."""
    signatures = [
        _shown_defaults(pdoc.doc.Function(
            modulename, method.qualname, f,
            (modulename, method.qualname)).signature)
        for f in functions
    ]
    method.signature = signatures[0]
    listing = "\n".join(f"def {method.name}{_one_line(sig)}: ..."
                        for sig in signatures)
    method.docstring = "\n\n".join(
        [*docs, "Overloads:", f"```python\n{listing}\n```"])


def _patch_overloads(member: pdoc.doc.Doc[Any], found: Overloads) -> None:
    """The stub's overloaded methods of a class from the extension."""
    for method in getattr(member, "members", {}).values():
        if method.qualname in found:
            functions, docs = found[method.qualname]
            _list_overloads(method, "_vellamor", functions, docs)


def _package_overloads(member: pdoc.doc.Doc[Any]) -> None:
    """The overloaded methods of a class of the package itself, as the
    interpreter recorded them (Python 3.11 and later)."""
    get_overloads = getattr(typing, "get_overloads", None)
    if get_overloads is None or not isinstance(member, pdoc.doc.Class):
        return
    for method in member.own_members:
        if not isinstance(method, pdoc.doc.Function):
            continue
        functions = get_overloads(method.obj)
        if functions:
            _list_overloads(method, method.modulename, functions,
                            [method.docstring] if method.docstring else [])


def _inherited_key_docstrings(member: pdoc.doc.Doc[Any]) -> None:
    """Keys a typed dict takes from a private base keep their docstrings."""
    if not isinstance(member, pdoc.doc.Class):
        return
    for key in member.members.values():
        if key.docstring or not isinstance(key, pdoc.doc.Variable):
            continue
        # A typed dict keeps no bases: look through its module's classes.
        home = sys.modules[member.obj.__module__]
        for base in vars(home).values():
            if not isinstance(base, type) or base is member.obj:
                continue
            text = pdoc.doc_ast.walk_tree(base).var_docstrings.get(key.name)
            if text:
                key.docstring = text
                break


def typed_from_stub(stub: pdoc.doc.Module, imported_stub: Any,
                    stub_file: Path) -> Callable[[pdoc.doc.Module], None]:
    """pdoc's stub step for every module, extended to the package: the names
    the package takes from the extension get the stub's signatures and
    docstrings too, overloads included."""
    original = pdoc.doc_pyi.include_typeinfo_from_stub_files
    found = overloads(stub_file, vars(imported_stub))

    def include(module: pdoc.doc.Module) -> None:
        original(module)
        if module.modulename != "vellamor":
            return
        for name, member in module.members.items():
            _inherited_key_docstrings(member)
            if getattr(_vellamor, name, None) is not getattr(vellamor, name):
                _package_overloads(member)
        with mock.patch.dict("sys.modules", {"_vellamor": imported_stub}):
            for name, member in module.members.items():
                # The exceptions name "vellamor" as their module: identity
                # tells what comes from the extension.
                if (name in stub.members and hasattr(_vellamor, name)
                        and getattr(vellamor, name) is getattr(_vellamor, name)):
                    pdoc.doc_pyi._patch_doc(member, stub)
                    _patch_overloads(member, found)
                    for method in getattr(member, "members", {}).values():
                        if isinstance(method, pdoc.doc.Function):
                            method.signature = _shown_defaults(method.signature)

    return include


def build(out: Path) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # A TypedDict's keys and a stub's fields carry no source of their own.
        warnings.filterwarnings(
            "ignore", message="Cannot determine where .* is taken from")
        _build(out)


def _build(out: Path) -> None:
    # The help text wraps at the terminal's width: a fixed one for the page.
    os.environ["COLUMNS"] = "80"
    stub_file = pdoc.doc_pyi.find_stub_file("_vellamor")
    if stub_file is None:
        raise SystemExit("build_reference: no _vellamor.pyi beside the module")
    imported_stub = pdoc.doc_pyi._import_stub_file("_vellamor", stub_file)
    # The stub's annotations name what the stub imports, which the extension
    # module itself lacks: read them with the stub standing in for it.
    with mock.patch.dict("sys.modules", {"_vellamor": imported_stub}):
        stub = pdoc.doc.Module(imported_stub)
        pdoc.doc_pyi._prepare_module(stub)

    pdoc.render.configure(docformat="google", show_source=False,
                          footer_text=f"vellamor {vellamor.__version__}")
    # The pages only: the runtime docstrings stay as they are.
    with mock.patch.object(vellamor, "__doc__", overview(stub)), \
         mock.patch.object(vellamor.cli, "__doc__", command_line_page()), \
         mock.patch.object(vellamor.cli, "__all__", ["main"], create=True), \
         mock.patch.object(pdoc.doc_pyi, "include_typeinfo_from_stub_files",
                           typed_from_stub(stub, imported_stub, stub_file)):
        pdoc.pdoc("vellamor", "vellamor.cli",
                  *(f"!{m}$" for m in FOLDED_MODULES), output_directory=out)
    assert _vellamor.__doc__ == vellamor.__doc__


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(textwrap.dedent(__doc__ or "").strip())
    build(Path(sys.argv[1]))


if __name__ == "__main__":
    main()
