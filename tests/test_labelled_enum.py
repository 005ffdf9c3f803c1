"""Labelled integer enumerations: members with a label and a description."""

import copy
import enum
import pickle
import types

import pytest

from varnolith_core.enum.namedchoice import LabelEnum


class Status(LabelEnum):
    DRAFT = (1, "草稿", "尚未提交")
    ACTIVE = (2, "启用")
    CLOSED = (3, "Closed", "")


class Other(enum.IntEnum):
    ONE = 1


class Text(str):
    pass


# ---- the class itself ---------------------------------------------------------

def test_label_enum_is_an_empty_int_enum():
    assert LabelEnum.__bases__ == (enum.IntEnum,)
    assert type(LabelEnum) is type(enum.IntEnum)
    assert list(LabelEnum) == [] and LabelEnum.__members__ == {}
    assert LabelEnum.__doc__.startswith("An integer enumeration whose members carry a label and a description")
    assert LabelEnum.__module__ == "varnolith_core.enum.namedchoice"
    # no class attributes of its own: only its operations
    public = [name for name in vars(LabelEnum) if not name.startswith("_")]
    assert public == ["from_label", "labels", "label", "description"]


def test_operations_are_native_and_of_their_kind():
    namespace = vars(LabelEnum)
    order = [name for name in namespace if name in
             ("__new__", "from_label", "labels", "label", "description", "_missing_")]
    assert order == ["__new__", "from_label", "labels", "label", "description", "_missing_"]
    for name in ("from_label", "labels", "_missing_"):
        assert isinstance(namespace[name], classmethod)
    for name in ("label", "description"):
        assert isinstance(namespace[name], property) and namespace[name].fset is None
    member_constructor = LabelEnum.__new_member__
    functions = [member_constructor] + [namespace[n].__func__ for n in ("from_label", "labels", "_missing_")]
    functions += [namespace[n].fget for n in ("label", "description")]
    assert not any(isinstance(f, types.FunctionType) for f in functions)
    assert member_constructor.__qualname__ == "LabelEnum.__new__"


def test_documentation_texts():
    assert LabelEnum.from_label.__doc__ == "根据 label 查找枚举成员"
    assert Status.from_label.__doc__ == "根据 label 查找枚举成员"
    assert LabelEnum.labels.__doc__ == "获取所有标签"
    assert vars(LabelEnum)["labels"].__doc__ == "获取所有标签"
    assert vars(LabelEnum)["_missing_"].__func__.__doc__ is None
    assert vars(LabelEnum)["label"].__doc__ is None and vars(LabelEnum)["description"].__doc__ is None


# ---- members ------------------------------------------------------------------

@pytest.mark.parametrize("member, value, label, description", [
    (Status.DRAFT, 1, "草稿", "尚未提交"),
    (Status.ACTIVE, 2, "启用", ""),
    (Status.CLOSED, 3, "Closed", ""),
])
def test_member_attributes(member, value, label, description):
    assert type(member._value_) is int and member._value_ == value and member.value is member._value_
    assert type(member._label) is str and member.label == label
    assert type(member._description) is str and member.description == description
    assert member == value and hash(member) == hash(value) and int(member) == value
    assert isinstance(member, int) and type(member) is Status


def test_members_in_definition_order():
    assert list(Status) == [Status.DRAFT, Status.ACTIVE, Status.CLOSED]
    assert [m.name for m in Status] == ["DRAFT", "ACTIVE", "CLOSED"]
    assert Status.labels() == ["草稿", "启用", "Closed"]


def test_members_compute_and_compare_as_integers():
    assert Status.DRAFT + 1 == 2 and type(Status.DRAFT + 1) is int
    assert Status.ACTIVE * Status.CLOSED == 6 and Status.CLOSED - Status.DRAFT == 2
    assert Status.DRAFT | 2 == 3 and -Status.ACTIVE == -2
    assert Status.DRAFT < Status.ACTIVE < 3 <= Status.CLOSED
    assert sorted([Status.CLOSED, 0, Status.DRAFT]) == [0, Status.DRAFT, Status.CLOSED]
    assert Status.ACTIVE in {2} and {Status.ACTIVE: "x"}[2] == "x"
    assert Status.DRAFT != "草稿" and Status.DRAFT != "1"
    assert str(Status.DRAFT) == "1" and f"{Status.ACTIVE}" == "2" and format(Status.CLOSED, "03d") == "003"
    assert repr(Status.DRAFT) == "<Status.DRAFT: 1>"
    assert [10, 20, 30][Status.DRAFT] == 20


def test_members_are_fixed():
    with pytest.raises(AttributeError):
        Status.DRAFT.label = "x"
    with pytest.raises(AttributeError):
        Status.DRAFT.description = "x"
    with pytest.raises(AttributeError):
        Status.DRAFT = (9, "x")
    assert Status.DRAFT.label == "草稿" and Status.DRAFT == 1


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_members_survive_pickling(protocol):
    for member in Status:
        assert pickle.loads(pickle.dumps(member, protocol)) is member


def test_members_are_their_own_copies():
    assert copy.copy(Status.ACTIVE) is Status.ACTIVE
    assert copy.deepcopy([Status.ACTIVE])[0] is Status.ACTIVE


# ---- malformed declarations -----------------------------------------------------

def declare(declaration):
    class Bad(LabelEnum):
        X = declaration

    return Bad


@pytest.mark.parametrize("declaration, message", [
    (1, "LabelEnum.__new__() missing 1 required positional argument: 'label'"),
    ((1,), "LabelEnum.__new__() missing 1 required positional argument: 'label'"),
    ((1, "a", "b", "c"), "LabelEnum.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    ((True, "a"), "Argument 'value' has incorrect type (expected int, got bool)"),
    ((Other.ONE, "a"), "Argument 'value' has incorrect type (expected int, got Other)"),
    ((None, "a"), "Argument 'value' has incorrect type (expected int, got NoneType)"),
    (("1", "a"), "Argument 'value' has incorrect type (expected int, got str)"),
    ((1.0, "a"), "Argument 'value' has incorrect type (expected int, got float)"),
    ((1, None), "Argument 'label' has incorrect type (expected str, got NoneType)"),
    ((1, b"a"), "Argument 'label' has incorrect type (expected str, got bytes)"),
    ((1, Text("a")), "Argument 'label' has incorrect type (expected str, got Text)"),
    ((1, "a", None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
    ((1, "a", 2), "Argument 'description' has incorrect type (expected str, got int)"),
])
def test_malformed_declaration_fails_class_creation(declaration, message):
    with pytest.raises(TypeError) as caught:
        declare(declaration)
    assert str(caught.value) == message


def test_two_item_declaration_has_empty_description():
    assert declare((7, "七")).X.description == ""
    assert declare((7, "七", "描述")).X.description == "描述"


# ---- lookups --------------------------------------------------------------------

@pytest.mark.parametrize("argument, member", [
    (1, Status.DRAFT),
    (Status.ACTIVE, Status.ACTIVE),
    (2.0, Status.ACTIVE),          # the host's value lookup: equal and same hash
    (True, Status.DRAFT),
    (Other.ONE, Status.DRAFT),     # another enumeration's member equal to 1
    ("草稿", Status.DRAFT),         # by label
    ("Closed", Status.CLOSED),
    (Text("启用"), Status.ACTIVE),   # a text subclass is a text
])
def test_call_finds_member_by_value_then_label(argument, member):
    assert Status(argument) is member


@pytest.mark.parametrize("argument", [
    "1",          # texts match labels only, never values
    "DRAFT",      # nor names
    "closed",     # labels are case-sensitive
    " 草稿",      # and not trimmed
    "",
    9,
    [1],
    None,
])
def test_call_without_match_raises_the_host_error(argument):
    with pytest.raises(ValueError) as caught:
        Status(argument)
    assert "not a valid Status" in str(caught.value)


@pytest.mark.parametrize("label, member", [
    ("草稿", Status.DRAFT),
    ("启用", Status.ACTIVE),
    ("Closed", Status.CLOSED),
])
def test_from_label(label, member):
    assert Status.from_label(label) is member
    assert Status.from_label(label=label) is member


@pytest.mark.parametrize("label", ["abc", "closed", "草稿 ", "", "1"])
def test_from_label_without_match(label):
    with pytest.raises(ValueError) as caught:
        Status.from_label(label)
    assert str(caught.value) == f"无效的标签: '{label}' in Status"


def test_from_label_error_names_the_short_class_name():
    class Inner(LabelEnum):
        A = (1, "甲")

    assert Inner.__qualname__.endswith("<locals>.Inner")
    with pytest.raises(ValueError) as caught:
        Inner.from_label("abc")
    assert str(caught.value) == "无效的标签: 'abc' in Inner"


@pytest.mark.parametrize("label, got", [(1, "int"), (None, "NoneType"), (Text("草稿"), "Text"), (b"x", "bytes")])
def test_from_label_takes_exactly_text(label, got):
    with pytest.raises(TypeError) as caught:
        Status.from_label(label)
    assert str(caught.value) == f"Argument 'label' has incorrect type (expected str, got {got})"


def test_labels_is_a_fresh_list_each_call():
    first = Status.labels()
    first.append("x")
    assert Status.labels() == ["草稿", "启用", "Closed"]
    assert Status.labels() is not Status.labels()
    assert LabelEnum.labels() == []


class Explosive:
    def __eq__(self, other):
        raise AssertionError("compared")

    __hash__ = None


@pytest.mark.parametrize("value, member", [
    ("启用", Status.ACTIVE),
    (Text("草稿"), Status.DRAFT),
    ("nothing", None),
    ("2", None),
    (2, None),              # values are the host's business, not the fallback's
    ([1], None),
    (None, None),
    (Explosive(), None),    # only texts are compared
])
def test_missing_hook(value, member):
    assert Status._missing_(value) is member


# ---- same labels, same values, empty labels -----------------------------------------

class Twice(LabelEnum):
    FIRST = (1, "甲", "first")
    SECOND = (2, "甲")
    AGAIN = (1, "丙", "again")   # same value: a second name of FIRST
    EMPTY = (0, "")


def test_repeated_label_finds_the_first_declared():
    assert Twice.from_label("甲") is Twice.FIRST and Twice("甲") is Twice.FIRST
    assert Twice.labels() == ["甲", "甲", ""]


def test_repeated_value_is_an_alias_keeping_the_first_declaration():
    assert Twice.AGAIN is Twice.FIRST
    assert list(Twice) == [Twice.FIRST, Twice.SECOND, Twice.EMPTY]
    assert Twice.FIRST.label == "甲" and Twice.FIRST.description == "first"
    with pytest.raises(ValueError, match="无效的标签: '丙' in Twice"):
        Twice.from_label("丙")
    with pytest.raises(ValueError, match="not a valid"):
        Twice("丙")


def test_empty_label_can_be_found():
    assert Twice.from_label("") is Twice.EMPTY and Twice("") is Twice.EMPTY
    assert Twice(0) is Twice.EMPTY and not Twice.EMPTY


def test_subclass_with_its_own_operations():
    class Level(LabelEnum):
        LOW = (1, "低")
        HIGH = (2, "高", "紧急")

        def badge(self):
            return f"{self.label}:{self.value}"

    assert Level.HIGH.badge() == "高:2" and Level("低").badge() == "低:1"
    assert Level.from_label("高").description == "紧急"
