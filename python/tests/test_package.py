"""The vellamor package beside the extension module, and the type stub."""

import ast
import importlib.metadata
import importlib.resources
import os
import textwrap

import pytest

import _vellamor
import vellamor

PUBLIC = [n for n in vars(_vellamor) if not n.startswith("_")]
# What the package adds: open(), the mapping view and the report types.
PACKAGE_OWN = {
    "open",
    "StoreMapping",
    "HealthReport",
    "CheckReport",
    "CheckProblem",
    "LogSalvageReport",
    "IngestReport",
    "StoreSettings",
    "VerifyReport",
}


def stub_tree():
    path = os.path.join(os.path.dirname(_vellamor.__file__), "_vellamor.pyi")
    with open(path) as f:
        return ast.parse(f.read(), filename=path)


def top_level_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
    return names


def class_members(node):
    members = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            members.add(item.name)
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members.add(item.target.id)
    return members


class TestPackage:
    @pytest.mark.parametrize("name", PUBLIC + ["__version__"])
    def test_reexports_every_public_attribute(self, name):
        assert getattr(vellamor, name) is getattr(_vellamor, name)

    def test_all_lists_the_public_names_and_the_package_own(self):
        assert set(vellamor.__all__) == set(PUBLIC) | PACKAGE_OWN
        namespace = {}
        exec("from vellamor import *", namespace)
        assert namespace["IOError"] is _vellamor.IOError
        assert namespace["open"] is vellamor.open

    def test_docstring_and_version(self):
        assert vellamor.__doc__ == _vellamor.__doc__
        assert vellamor.__version__ == importlib.metadata.version("vellamor")

    def test_exceptions_pickle_through_the_package(self):
        import pickle

        e = pickle.loads(pickle.dumps(vellamor.NotFoundError("Key not found: k")))
        assert type(e) is _vellamor.NotFoundError
        assert str(e) == "Key not found: k"

    def test_module_docstring_usage_runs_as_written(self, tmp_path):
        doc = vellamor.__doc__
        heading = "Basic usage:\n"
        usage = textwrap.dedent(doc[doc.index(heading) + len(heading):])
        first = str(tmp_path / "first")
        code = usage.replace('"/path/to/db"', repr(first), 1)
        code = code.replace('"/path/to/db"', repr(str(tmp_path / "second")), 1)
        namespace = {}
        exec(compile(code, "<module docstring>", "exec"), namespace)
        assert namespace["value"] == "value"
        assert namespace["store"].closed is True
        with vellamor.open(first) as again:
            assert again.get("key", decode=True) == "value"

    def test_open_without_options_uses_the_defaults(self, db_path):
        with vellamor.open(db_path) as store:
            assert isinstance(store, vellamor.Store)
            store.put("k", "v")
        with vellamor.open(db_path, None) as store:
            assert store.get("k") == b"v"

    def test_open_passes_options(self, db_path):
        options = vellamor.Options()
        options.max_retries = 0
        with vellamor.open(db_path, options) as store:
            with pytest.raises(vellamor.TimedOutError):
                store.put("k", "v")
        with vellamor.open(db_path, options=options) as store:
            with pytest.raises(vellamor.TimedOutError):
                store.put("k", "v")

    def test_open_refuses_what_store_open_refuses(self, db_path):
        with pytest.raises(TypeError):
            vellamor.open(db_path, 1)

    def test_marked_as_typed(self):
        assert importlib.resources.files("vellamor").joinpath("py.typed").is_file()


class TestStub:
    def test_installed_for_mypy_as_a_stub_package_too(self):
        site = os.path.dirname(_vellamor.__file__)
        with open(os.path.join(site, "_vellamor.pyi")) as f:
            beside_module = f.read()
        with open(os.path.join(site, "_vellamor-stubs", "__init__.pyi")) as f:
            assert f.read() == beside_module

    def test_describes_every_public_name(self):
        names = top_level_names(stub_tree())
        missing = [n for n in PUBLIC + ["__version__"] if n not in names]
        assert missing == []

    def test_nothing_extra_public(self):
        names = top_level_names(stub_tree())
        extra = [n for n in names if not n.startswith("_") and n not in PUBLIC]
        assert extra == []

    def test_docstring_matches_the_module(self):
        assert ast.get_docstring(stub_tree(), clean=False) == _vellamor.__doc__

    def test_store_members(self):
        node = top_level_names(stub_tree())["Store"]
        runtime = {n for n in vars(_vellamor.Store) if not n.startswith("_pybind11")}
        runtime -= {"__init__", "__doc__", "__module__", "__repr__"}
        assert class_members(node) == runtime

    @pytest.mark.parametrize("name", ["Options", "HealthStats"])
    def test_record_fields(self, name):
        node = top_level_names(stub_tree())[name]
        runtime = {n for n in vars(getattr(_vellamor, name)) if not n.startswith("_")}
        assert class_members(node) - {"__init__"} == runtime

    @pytest.mark.parametrize("name", ["DedupMode", "NormalizationMode"])
    def test_enumeration_members(self, name):
        node = top_level_names(stub_tree())[name]
        members = set(getattr(_vellamor, name).__members__)
        assert members <= class_members(node)
        assert {"name", "value", "__int__", "__index__"} <= class_members(node)

    @pytest.mark.parametrize("name", [n for n in PUBLIC if n.endswith("Error")])
    def test_exception_bases(self, name):
        node = top_level_names(stub_tree())[name]
        bases = [ast.unparse(b) for b in node.bases]
        expected = [b.__name__ for b in getattr(_vellamor, name).__bases__]
        assert bases == expected
