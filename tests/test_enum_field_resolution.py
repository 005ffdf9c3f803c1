"""Resolution of an enumeration field of an input mapping from its value or its label."""

import collections
import copy
import enum
import json

import pytest
from fastapi import Body, FastAPI
from fastapi.testclient import TestClient

from varnolith_core.enum import pickparse
from varnolith_core.enum.namedchoice import LabelEnum
from varnolith_core.enum.pickparse import pickparse_field
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.services import choicedesk
from varnolith_core.services.choicedesk import EnumService


class Status(LabelEnum):
    ON = (1, "A")
    OFF = (2, "B")


class Level(LabelEnum):
    NONE = (0, "无")
    ONE = (1, "一")


class Mark(LabelEnum):
    BAD = (1, "无效")
    GOOD = (2, "有效")


class Picky(LabelEnum):
    """Its call raises its own ValueError for values it does not know."""

    FIRST = (1, "A")

    @classmethod
    def _missing_(cls, value):
        if value == 7:
            raise ValueError("out of range")
        raise ValueError(f"Value {value} Is NOT A VALID choice")


COMBINED = "status 或 status_label 无效。允许的 status: [1, 2]，允许的 status_label: ['A', 'B']"


@pytest.fixture(params=["pickparse_field", "EnumService.resolve_field"])
def resolve(request):
    """Both entry points: they behave the same."""
    return pickparse_field if request.param == "pickparse_field" else EnumService.resolve_field


# ---- resolved inputs ----------------------------------------------------------------

@pytest.mark.parametrize("enum_cls, data, expected", [
    # neither present: the field is created with None
    (Status, {}, {"status": None}),
    (Status, {"name": "x"}, {"name": "x", "status": None}),
    (Status, {"status": None, "status_label": None}, {"status": None}),
    # only the label: the member's integer
    (Status, {"status_label": "A"}, {"status": 1}),
    (Status, {"status": None, "status_label": "B", "name": "x"}, {"status": 2, "name": "x"}),
    # only the value: kept as given
    (Status, {"status": 1}, {"status": 1}),
    (Status, {"status": 2, "status_label": None}, {"status": 2}),
    (Status, {"status": "B"}, {"status": "B"}),             # a label in the value field
    (Level, {"level": 0}, {"level": 0}),                    # 0 is present
    # both, and they agree
    (Status, {"status": 1, "status_label": "A"}, {"status": 1}),
    (Status, {"status": "B", "status_label": "B"}, {"status": "B"}),
    (Level, {"level": 0, "level_label": "无"}, {"level": 0}),
])
def test_resolved(resolve, enum_cls, data, expected):
    field = enum_cls.__name__.lower()
    assert resolve(data, field, enum_cls) is None
    assert list(data.items()) == list(expected.items())


def test_label_resolves_to_a_plain_integer():
    data = {"status_label": "B"}
    pickparse_field(data, "status", Status)
    assert type(data["status"]) is int and data["status"] == 2


@pytest.mark.parametrize("given", [Status.OFF, True, 1.0, "A"])
def test_value_is_written_back_as_the_very_object(given):
    for data in ({"status": given}, {"status": given, "status_label": Status(given).label}):
        pickparse_field(data, "status", Status)
        assert data == {"status": given} and data["status"] is given


def test_by_keyword():
    data = {"status_label": "A"}
    pickparse_field(enum_cls=Status, field_name="status", data=data)
    assert data == {"status": 1}
    data = {"status_label": "B"}
    EnumService.resolve_field(data=data, enum_cls=Status, field_name="status")
    assert data == {"status": 2}


# ---- refused inputs --------------------------------------------------------------------

@pytest.mark.parametrize("enum_cls, data, text, cause", [
    # only a label, that no member carries
    (Status, {"status_label": "C"}, "无效的 status_label: 'C'，允许值: ['A', 'B']", "无效的标签: 'C' in Status"),
    (Status, {"status": None, "status_label": ""}, "无效的 status_label: ''，允许值: ['A', 'B']",
     "无效的标签: '' in Status"),
    # only a value, that no member has: texts never match values
    (Status, {"status": "1"}, "无效的 status: 1，允许值: [1, 2]", "'1' is not a valid Status"),
    (Status, {"status": 3, "status_label": None}, "无效的 status: 3，允许值: [1, 2]", "3 is not a valid Status"),
    (Status, {"status": 0}, "无效的 status: 0，允许值: [1, 2]", "0 is not a valid Status"),
    (Status, {"status": False}, "无效的 status: False，允许值: [1, 2]", "False is not a valid Status"),
    (Status, {"status": ""}, "无效的 status: ，允许值: [1, 2]", "'' is not a valid Status"),
    (Status, {"status": [1]}, "无效的 status: [1]，允许值: [1, 2]", "[1] is not a valid Status"),
    (Level, {"level": "0"}, "无效的 level: 0，允许值: [0, 1]", "'0' is not a valid Level"),
    # a value and a label that do not belong together
    (Status, {"status": 1, "status_label": "B"}, "status(1) 与 status_label('B') 不一致，应为 'A'", None),
    (Status, {"status": 2, "status_label": 5}, "status(2) 与 status_label('5') 不一致，应为 'B'", None),
    (Status, {"status": "A", "status_label": "a"}, "status(A) 与 status_label('a') 不一致，应为 'A'", None),
    # a value that no member has, with any label
    (Status, {"status": 9, "status_label": "A"}, COMBINED, "9 is not a valid Status"),
    (Status, {"status": "1", "status_label": "A"}, COMBINED, "'1' is not a valid Status"),
    # a mismatch whose text holds 无效 reads as an invalid input
    (Mark, {"mark": 1, "mark_label": "有效"},
     "mark 或 mark_label 无效。允许的 mark: [1, 2]，允许的 mark_label: ['无效', '有效']",
     "mark(1) 与 mark_label('有效') 不一致，应为 '无效'"),
    (Mark, {"mark": 2, "mark_label": "无效的"},
     "mark 或 mark_label 无效。允许的 mark: [1, 2]，允许的 mark_label: ['无效', '有效']",
     "mark(2) 与 mark_label('无效的') 不一致，应为 '有效'"),
    # the enumeration's own error, told apart by its words in any letter case
    (Picky, {"picky": 5, "picky_label": "A"},
     "picky 或 picky_label 无效。允许的 picky: [1]，允许的 picky_label: ['A']", "Value 5 Is NOT A VALID choice"),
    (Picky, {"picky": 7}, "无效的 picky: 7，允许值: [1]", "out of range"),
])
def test_refused(resolve, enum_cls, data, text, cause):
    before = copy.deepcopy(data)
    with pytest.raises(ValueError) as caught:
        resolve(data, enum_cls.__name__.lower(), enum_cls)
    assert type(caught.value) is ValueError and str(caught.value) == text
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert type(caught.value.__cause__) is ValueError and str(caught.value.__cause__) == cause
    assert data == before and list(data) == list(before)


def test_other_value_errors_of_a_mismatch_check_go_on_unchanged():
    data = {"picky": 7, "picky_label": "A"}
    with pytest.raises(ValueError) as caught:
        pickparse_field(data, "picky", Picky)
    assert str(caught.value) == "out of range" and caught.value.__cause__ is None
    assert data == {"picky": 7, "picky_label": "A"}


class Plain(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize("enum_cls, data, error, text", [
    (Status, {"status_label": 5}, TypeError, "Argument 'label' has incorrect type (expected str, got int)"),
    (Status, {"status_label": b"A"}, TypeError, "Argument 'label' has incorrect type (expected str, got bytes)"),
    (Plain, {"status_label": "A"}, AttributeError, "from_label"),
    (Plain, {"status": 1, "status_label": "A"}, AttributeError, "label"),
])
def test_other_errors_pass_through(resolve, enum_cls, data, error, text):
    before = dict(data)
    with pytest.raises(error) as caught:
        resolve(data, "status", enum_cls)
    assert text in str(caught.value)
    assert data == before


# ---- argument requirements ------------------------------------------------------------

class WatchedDict(dict):
    def get(self, *args):
        raise AssertionError("read")


@pytest.mark.parametrize("data, field_name, name, expected, got", [
    (collections.OrderedDict(status=1), "status", "data", "dict", "collections.OrderedDict"),
    (WatchedDict(status=1), "status", "data", "dict", "WatchedDict"),
    ([("status", 1)], "status", "data", "dict", "list"),
    (None, "status", "data", "dict", "NoneType"),
    ({"status": 1}, 1, "field_name", "str", "int"),
    ({"status": 1}, None, "field_name", "str", "NoneType"),
    ({"status": 1}, type("Name", (str,), {})("status"), "field_name", "str", "Name"),
])
def test_argument_types(resolve, data, field_name, name, expected, got):
    with pytest.raises(TypeError) as caught:
        resolve(data, field_name, Status)
    assert str(caught.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("args", [(), ({},), ({}, "status"), ({}, "status", Status, None)])
def test_exactly_three_arguments(resolve, args):
    with pytest.raises(TypeError):
        resolve(*args)


# ---- the service ------------------------------------------------------------------------

def test_enum_service_shape():
    assert EnumService.__bases__ == (object,)
    assert [n for n in vars(EnumService) if not n.startswith("__")] == ["resolve_field"]
    assert isinstance(vars(EnumService)["resolve_field"], classmethod)
    assert choicedesk.LabelEnum is LabelEnum and choicedesk.pickparse_field is pickparse_field
    assert pickparse.LabelEnum is LabelEnum


def test_service_looks_the_function_up_at_each_call(monkeypatch):
    calls = []

    def recorder(*args):
        calls.append(args)
        return "dropped"

    monkeypatch.setattr(choicedesk, "pickparse_field", recorder)
    data = {}
    assert EnumService.resolve_field(data, "status", Status) is None
    assert calls == [(data, "status", Status)] and calls[0][0] is data


def test_service_lets_the_function_error_through(monkeypatch):
    error = ValueError("same")

    def failing(*args):
        raise error

    monkeypatch.setattr(choicedesk, "pickparse_field", failing)
    with pytest.raises(ValueError) as caught:
        EnumService.resolve_field({}, "status", Status)
    assert caught.value is error


# ---- request input --------------------------------------------------------------------

@pytest.fixture
def client():
    app = FastAPI()
    register_exception_handlers(app)

    @app.post("/orders")
    def create_order(order: dict = Body(...)):
        EnumService.resolve_field(order, "status", Status)
        return order

    with TestClient(app, raise_server_exceptions=False) as test_client:
        yield test_client


@pytest.mark.parametrize("body, resolved", [
    ({"name": "x", "status_label": "B"}, {"name": "x", "status": 2}),
    ({"status": 1, "status_label": "A"}, {"status": 1}),
    ({"name": "x"}, {"name": "x", "status": None}),
])
def test_request_body_is_resolved(client, body, resolved):
    reply = client.post("/orders", json=body)
    assert reply.status_code == 200 and reply.json() == resolved


@pytest.mark.parametrize("body, error", [
    ({"status": "1"}, "无效的 status: 1，允许值: [1, 2]"),
    ({"status_label": "C"}, "无效的 status_label: 'C'，允许值: ['A', 'B']"),
    ({"status": 1, "status_label": "B"}, "status(1) 与 status_label('B') 不一致，应为 'A'"),
    ({"status": 3, "status_label": "A"}, COMBINED),
])
def test_refused_request_body_gets_the_error_envelope(client, body, error):
    reply = client.post("/orders", json=body)
    assert reply.status_code == 200
    assert reply.json() == {"success": False, "code": 500, "message": "服务器内部错误", "error": error,
                            "name": "Exception (http://testserver/orders)"}


# ---- start-up ------------------------------------------------------------------------------

def test_enumeration_modules_need_no_settings(run_python, tmp_path):
    ran = run_python("""
        import json, sys
        from varnolith_core.enum.namedchoice import LabelEnum
        from varnolith_core.services.choicedesk import EnumService

        class Status(LabelEnum):
            ON = (1, "A")

        data = {"status_label": "A"}
        EnumService.resolve_field(data, "status", Status)
        print(json.dumps(data))
        print(json.dumps(sorted(name for name in sys.modules if name.startswith("varnolith_core"))))
    """, cwd=tmp_path).check()
    resolved, loaded = map(json.loads, ran.stdout.splitlines())
    assert resolved == {"status": 1}
    assert loaded == ["varnolith_core", "varnolith_core.enum", "varnolith_core.enum.namedchoice",
                            "varnolith_core.enum.pickparse", "varnolith_core.services",
                            "varnolith_core.services.choicedesk"]
