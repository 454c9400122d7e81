"""DedupMode and NormalizationMode: classic pybind11 enumerations."""

import enum
import operator
import pickle

import pytest

import _vellamor
from _vellamor import DedupMode, NormalizationMode

MEMBERS = {
    DedupMode: [("EXACT", 0), ("SEMANTIC", 1)],
    NormalizationMode: [("NONE", 0), ("WHITESPACE", 1), ("ASCII", 2), ("UNICODE", 3)],
}

ALL_MEMBERS = [
    (cls, name, value) for cls, members in MEMBERS.items() for name, value in members
]

CLASS_DOCS = {
    DedupMode: (
        "Deduplication mode\n\nMembers:\n\n"
        "  EXACT : SHA-256 content hash (default)\n\n"
        "  SEMANTIC : Embedding similarity"
    ),
    NormalizationMode: (
        "Text normalization for dedup\n\nMembers:\n\n"
        "  NONE : Exact byte match (default)\n\n"
        "  WHITESPACE : Collapse whitespace\n\n"
        "  ASCII : Whitespace + ASCII case folding\n\n"
        "  UNICODE : Whitespace + Unicode normalization"
    ),
}


@pytest.mark.parametrize("cls", [DedupMode, NormalizationMode])
class TestClass:
    def test_identity(self, cls):
        assert cls.__module__ == "_vellamor"
        assert cls.__qualname__ == cls.__name__
        assert not issubclass(cls, int)
        assert not issubclass(cls, enum.Enum)

    def test_members_in_declaration_order(self, cls):
        members = cls.__members__
        assert list(members) == [name for name, _ in MEMBERS[cls]]
        assert [int(m) for m in members.values()] == [v for _, v in MEMBERS[cls]]
        # A new dictionary every time: changing it does not change the class.
        members.clear()
        assert len(cls.__members__) == len(MEMBERS[cls])

    def test_docstring(self, cls):
        assert cls.__doc__ == CLASS_DOCS[cls]

    def test_no_ordering(self, cls):
        first, second = list(cls.__members__.values())[:2]
        for op in (operator.lt, operator.le, operator.gt, operator.ge):
            with pytest.raises(TypeError):
                op(first, second)

    def test_no_arithmetic(self, cls):
        first = list(cls.__members__.values())[0]
        for op in (operator.add, operator.or_, operator.and_):
            with pytest.raises(TypeError):
                op(first, first)

    @pytest.mark.parametrize("bad", [1.0, "1", None, [1], 2**31, -(2**31) - 1])
    def test_constructor_refuses_non_int32(self, cls, bad):
        with pytest.raises(TypeError):
            cls(bad)

    def test_unknown_value_is_accepted_and_named_unknown(self, cls):
        x = cls(7)
        assert x.value == 7
        assert x.name == "???"
        assert repr(x) == f"<{cls.__name__}.???: 7>"
        assert str(x) == f"{cls.__name__}.???"
        assert x not in cls.__members__.values()

    def test_int32_limits_are_accepted(self, cls):
        assert cls(2**31 - 1).value == 2**31 - 1
        assert cls(-(2**31)).value == -(2**31)

    def test_members_are_not_module_attributes(self, cls):
        for name in cls.__members__:
            assert not hasattr(_vellamor, name)


@pytest.mark.parametrize("cls, name, value", ALL_MEMBERS)
class TestMember:
    def test_value_name_int_index_hash(self, cls, name, value):
        m = getattr(cls, name)
        assert isinstance(m, cls)
        assert m.value == value
        assert m.name == name
        assert int(m) == value
        assert operator.index(m) == value
        assert hash(m) == value

    def test_repr_and_str(self, cls, name, value):
        m = getattr(cls, name)
        assert repr(m) == f"<{cls.__name__}.{name}: {value}>"
        assert str(m) == f"{cls.__name__}.{name}"

    def test_constructed_from_its_value_equals_the_member(self, cls, name, value):
        assert cls(value) == getattr(cls, name)
        assert not (cls(value) != getattr(cls, name))

    def test_never_equal_to_other_types(self, cls, name, value):
        m = getattr(cls, name)
        other_class = NormalizationMode if cls is DedupMode else DedupMode
        for other in (value, float(value), str(value), None, other_class(value)):
            assert not (m == other)
            assert m != other

    def test_pickle_round_trip(self, cls, name, value):
        m = getattr(cls, name)
        # Protocols 0 and 1 are left out: pybind11 3.1.0 aborts the process
        # when they reduce any of its objects (they call pybind11_object()).
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            loaded = pickle.loads(pickle.dumps(m, protocol))
            assert type(loaded) is cls
            assert loaded == m
            assert loaded.name == name

    def test_getstate_and_setstate(self, cls, name, value):
        m = getattr(cls, name)
        assert m.__getstate__() == value
        # As unpickling does: a bare instance, initialised by __setstate__.
        x = cls.__new__(cls)
        x.__setstate__(value)
        assert x == m
        with pytest.raises(TypeError):
            cls.__new__(cls).__setstate__(1.0)

    def test_value_and_name_are_read_only(self, cls, name, value):
        m = cls(value)
        with pytest.raises(AttributeError):
            m.value = 5
        with pytest.raises(AttributeError):
            m.name = "X"


def test_members_of_the_two_classes_with_equal_values_differ():
    assert NormalizationMode.NONE != DedupMode.EXACT
    assert not (NormalizationMode.NONE == DedupMode.EXACT)
    assert DedupMode.EXACT != 0
    assert not (DedupMode.EXACT == 0)
