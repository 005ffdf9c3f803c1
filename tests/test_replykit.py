"""ResponseUtil: the success, failure and error reply envelopes."""

import collections
import dataclasses
import datetime
import decimal
import enum
import json
import uuid
from typing import Any, Dict, Optional

import pytest
from fastapi import FastAPI
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from fastapi.encoders import jsonable_encoder
from pydantic import BaseModel, Field
from sqlmodel import Field as TableField
from sqlmodel import SQLModel

from conftest import settings
from varnolith_core.schemas.element import Paging
from varnolith_core.utils import replykit
from varnolith_core.utils.replykit import ResponseUtil

PROD_NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题"


def in_production(message):
    """A reply's message in production: its own sentence ended with a full stop, then the notice."""
    if not message:
        return PROD_NOTICE
    return message + ("" if message[-1] in "。！？.!?" else "。") + PROD_NOTICE


class Item(BaseModel):
    id: int
    title: str


class Color(enum.IntEnum):
    RED = 1


class Shade(enum.Enum):
    DARK = "dark"


class Aliased(BaseModel):
    item_id: int = Field(alias="itemId")
    when: Optional[datetime.datetime] = None


class EnvelopeRow(SQLModel, table=True):
    __tablename__ = "replykit_envelope_row"

    row_id: Optional[int] = TableField(default=None, primary_key=True)
    price: Optional[decimal.Decimal] = None
    made: Optional[datetime.datetime] = None


def loaded_row():
    """A table row as a session hands it over: its __dict__ carries "_sa_instance_state"."""
    return EnvelopeRow(row_id=3, price=decimal.Decimal("1.50"), made=datetime.datetime(2024, 5, 6, 7, 8, 9, 120))


@dataclasses.dataclass
class Holder:
    values: dict


class Keyed(BaseModel):
    values: Dict[Any, Any]


def linked_rows():
    """Two rows whose __dict__ refer to each other, as relationships loaded by a session do."""
    first, second = loaded_row(), loaded_row()
    first.__dict__["partner"] = second
    second.__dict__["partner"] = first
    return [first, second]


def nested(depth, inner):
    """`inner` within `depth` lists."""
    for _ in range(depth):
        inner = [inner]
    return inner


AWARE = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))


def body(reply):
    assert isinstance(reply, JSONResponse)
    assert reply.status_code == 200
    return json.loads(reply.body)


def envelope(success, code, message, name, **payload):
    return {"success": success, "code": code, "message": message, **payload, "name": name}


class TestSuccess:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, envelope(True, 200, "操作成功", None, data=None)),
            ({"data": [1, 2]}, envelope(True, 200, "操作成功", "list", data=[1, 2])),
            ({"data": [1], "name": ""}, envelope(True, 200, "操作成功", "", data=[1])),
            ({"data": {"a": 1}, "message": "好"}, envelope(True, 200, "好", "dict", data={"a": 1})),
            ({"data": 0}, envelope(True, 200, "操作成功", "int", data=0)),
            ({"data": ""}, envelope(True, 200, "操作成功", "str", data="")),
            ({"data": Item(id=1, title="t")}, envelope(True, 200, "操作成功", "Item", data={"id": 1, "title": "t"})),
            ({"data": None, "name": "Item"}, envelope(True, 200, "操作成功", "Item", data=None)),
        ],
    )
    def test_bodies(self, kwargs, expected):
        assert body(ResponseUtil.success(**kwargs)) == expected


class TestFailure:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, envelope(False, 500, "操作失败", "", data=None)),
            ({"code": 404, "data": {}}, envelope(False, 404, "操作失败", "dict", data={})),
            ({"code": 0, "data": False}, envelope(False, 0, "操作失败", "bool", data=False)),
            ({"message": "重复", "code": 409, "name": None}, envelope(False, 409, "重复", "", data=None)),
            ({"data": [1], "name": "Rows"}, envelope(False, 500, "操作失败", "Rows", data=[1])),
        ],
    )
    def test_bodies(self, kwargs, expected):
        assert body(ResponseUtil.failure(**kwargs)) == expected


class TestError:
    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({"error": None}, envelope(False, 500, "服务器异常", "", error=None)),
            ({"error": "disk full"}, envelope(False, 500, "服务器异常", "str", error="disk full")),
            ({"error": [{"field": "x", "message": "必填"}], "code": 422, "message": "参数错误"},
             envelope(False, 422, "参数错误", "list", error=[{"field": "x", "message": "必填"}])),
            ({"error": {}, "name": "AuthException", "code": 401},
             envelope(False, 401, "服务器异常", "AuthException", error={})),
            ({"error": "", "name": ""}, envelope(False, 500, "服务器异常", "", error="")),
        ],
    )
    def test_bodies_outside_production(self, kwargs, expected):
        assert body(ResponseUtil.error(**kwargs)) == expected

    def test_the_error_is_required(self):
        with pytest.raises(TypeError):
            ResponseUtil.error()


class TestArguments:
    @pytest.mark.parametrize(
        "operation, kwargs, name, expected, given",
        [
            ("success", {"message": None}, "message", "str", "NoneType"),
            ("success", {"name": 5}, "name", "str", "int"),
            ("success", {"name": b"x"}, "name", "str", "bytes"),
            ("failure", {"code": True}, "code", "int", "bool"),
            ("failure", {"code": Color.RED}, "code", "int", "Color"),
            ("failure", {"code": "404"}, "code", "int", "str"),
            ("failure", {"code": None}, "code", "int", "NoneType"),
            ("failure", {"message": 1, "code": True, "name": 2}, "message", "str", "int"),
            ("failure", {"code": 1.0, "name": 2}, "code", "int", "float"),
            ("error", {"error": "x", "code": False}, "code", "int", "bool"),
            ("error", {"error": "x", "message": b"m"}, "message", "str", "bytes"),
            ("error", {"error": "x", "name": 1}, "name", "str", "int"),
        ],
    )
    def test_exact_types_checked_before_anything_is_built(self, monkeypatch, operation, kwargs, name, expected, given):
        built = []
        monkeypatch.setattr(replykit, "DataResponse", lambda **kw: built.append(kw))
        monkeypatch.setattr(replykit, "ErrorResponse", lambda **kw: built.append(kw))
        with pytest.raises(TypeError) as raised:
            getattr(ResponseUtil, operation)(**kwargs)
        assert str(raised.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
        assert built == []

    @pytest.mark.parametrize(
        "call",
        [
            lambda: ResponseUtil.success("positional"),
            lambda: ResponseUtil.failure("操作失败", 500),
            lambda: ResponseUtil.error("boom"),
            lambda: ResponseUtil.success(status=200),
            lambda: ResponseUtil.failure(error="x"),
            lambda: ResponseUtil.error(error="x", data=1),
        ],
    )
    def test_only_the_listed_keywords(self, call):
        with pytest.raises(TypeError):
            call()

    def test_the_models_get_the_keywords_in_order(self, monkeypatch):
        seen = []

        def record(**kwargs):
            seen.append(list(kwargs))
            return {"recorded": True}

        monkeypatch.setattr(replykit, "DataResponse", record)
        ResponseUtil.success()
        ResponseUtil.failure()
        assert seen == [["success", "code", "message", "data", "name"]] * 2

    def test_encoder_errors_reach_the_caller(self):
        with pytest.raises(ValueError):
            ResponseUtil.success(data=object())  # the encoder knows no way to render it


class TestSameJsonAsTheEncoder:
    """The reply body is the one that jsonable_encoder over the envelope model gives."""

    @pytest.mark.parametrize(
        "data",
        [
            datetime.datetime(2024, 1, 2, 3, 4, 5, 678),
            AWARE,
            datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
            datetime.date(2024, 2, 29),
            datetime.time(23, 59, 1),
            datetime.timedelta(days=1, seconds=3),
            decimal.Decimal("1.50"),
            decimal.Decimal("10"),
            [decimal.Decimal("-0.001"), decimal.Decimal("1E+3")],
            float("nan"),
            1e16,
            uuid.UUID(int=7),
            Shade.DARK,
            Color.RED,
            b"bytes",
            (1, "二", None),
            {3},
            {"x": {"y": [AWARE, {"_sa_hidden": 1, "kept": 2}]}, "_sa_instance_state": "gone", "_s": 1},
            Item(id=1, title="t"),
            Aliased(itemId=5, when=AWARE),
            [Aliased(itemId=6), Item(id=2, title="标题")],
            loaded_row(),
            [loaded_row(), loaded_row()],
            {"row": loaded_row()},
            # floats that Python and pydantic write differently, and their neighbours
            [1e-05, 5e-05, 1e-07, -3.2e-300, 0.0001, 0.00012, 1.5e300, 1e16, 123456.789, -0.0],
            # keys that become the same text, keys that are not text
            {1: "a", "1": "b"},
            {2: "x", None: "y", 1.5: "z"},
            Paging(rows=[{"n": 1, "1": 2, 1: 3}]),
            Keyed(values={1: "a", "1": "b"}),
            Holder(values={1: "a", "1": "b"}),
            # texts: controls, separators, quotes, non-ASCII, a text that looks like the state's keys
            {"text": "\x00\x1f\x7f\u2028\u2029\"\\/é中文😀", "note": "_sa inside", "_saved": "_sa"},
            [2 ** 64, -(2 ** 70), True, False, None, "", [], {}],
            Paging(page=2, size=3, total=7, rows=[loaded_row(), {"made": AWARE, "price": decimal.Decimal("0.10")}]),
            # a table row's relationships are not its fields: rows that refer to each other
            linked_rows(),
            collections.deque([{1: "a", "1": "b"}]),
            nested(40, {"deep": 1.0, "tiny": 1e-06}),
            nested(40, {"deep": 1.0}),
        ],
        ids=lambda value: type(value).__name__,
    )
    @pytest.mark.parametrize("operation", ["success", "failure"])
    def test_data(self, operation, data):
        reply = getattr(ResponseUtil, operation)(data=data)
        expected = replykit.DataResponse(success=operation == "success", code=200 if operation == "success" else 500,
                                         message=json.loads(reply.body)["message"], data=data,
                                         name=type(data).__name__)
        reference = JSONResponse(jsonable_encoder(expected))
        assert reply.body == reference.body
        assert type(reply) is JSONResponse and reply.raw_headers == reference.raw_headers
        assert (reply.status_code, reply.background, reply.media_type) == (200, None, "application/json")

    @pytest.mark.parametrize("tiny", [1e-06, 0.5], ids=["beside a float that takes the long way", "alone"])
    def test_a_generator_is_read_once(self, tiny):
        reply = ResponseUtil.success(data={"made": (n for n in (tiny, 2)), "tiny": tiny})
        expected = replykit.DataResponse(success=True, code=200, message="操作成功",
                                         data={"made": [tiny, 2], "tiny": tiny}, name="dict")
        assert reply.body == JSONResponse(jsonable_encoder(expected)).body

    @pytest.mark.parametrize("error", [AWARE, decimal.Decimal("2.5"), loaded_row(), {"_sa_x": 1, "y": [Item(id=1, title="")]}],
                             ids=lambda value: type(value).__name__)
    def test_error(self, error):
        reply = ResponseUtil.error(error=error, code=418)
        expected = replykit.ErrorResponse(code=418, message="服务器异常", error=error, name=type(error).__name__)
        assert reply.body == JSONResponse(jsonable_encoder(expected)).body

    def test_another_reply_model_goes_through_the_encoder(self, monkeypatch):
        class Reply:
            def __init__(self, **kwargs):
                self.__dict__.update(kwargs)

        monkeypatch.setattr(replykit, "DataResponse", Reply)
        reply = ResponseUtil.success(data=AWARE)
        assert json.loads(reply.body) == jsonable_encoder(Reply(success=True, code=200, message="操作成功",
                                                                data=AWARE, name="datetime"))


class TestOverHttp:
    def test_every_reply_has_status_200(self):
        app = FastAPI()

        @app.get("/ok")
        def ok():
            return ResponseUtil.success(data={"id": 1})

        @app.get("/missing")
        def missing():
            return ResponseUtil.failure(code=404, message="未找到")

        @app.get("/broken")
        def broken():
            return ResponseUtil.error(error="trace", code=503)

        with TestClient(app) as client:
            replies = [client.get(path) for path in ("/ok", "/missing", "/broken")]
        assert [r.status_code for r in replies] == [200, 200, 200]
        assert [r.headers["content-type"] for r in replies] == ["application/json"] * 3
        assert [r.json() for r in replies] == [
            envelope(True, 200, "操作成功", "dict", data={"id": 1}),
            envelope(False, 404, "未找到", "", data=None),
            envelope(False, 503, "服务器异常", "str", error="trace"),
        ]


PRODUCTION_REPLIES = """
import json
from varnolith_core.utils.replykit import ResponseUtil
replies = [
    ResponseUtil.error(error="disk full"),
    ResponseUtil.error(error=None, message="", code=403),
    ResponseUtil.error(error={"k": 1}, name="AuthException", code=401, message="登录失败"),
    ResponseUtil.success(data=[1]),
    ResponseUtil.failure(code=404, data={"k": 1}),
]
print(json.dumps([[r.status_code, json.loads(r.body)] for r in replies], ensure_ascii=False))
"""


class TestProduction:
    @pytest.mark.parametrize(
        "environment",
        [{"model": "prod"}, {"model": "dev", "is_prod": True}],
        ids=["prod-model", "is-prod-flag"],
    )
    def test_error_replies_drop_the_details(self, run_python, environment):
        ran = run_python(PRODUCTION_REPLIES, settings(environment=environment)).check()
        assert json.loads(ran.stdout) == [
            [200, envelope(False, 500, in_production("服务器异常"), "str", error=None)],
            [200, envelope(False, 403, in_production(""), "", error=None)],
            [200, envelope(False, 401, in_production("登录失败"), "AuthException", error=None)],
            [200, envelope(True, 200, "操作成功", "list", data=[1])],
            [200, envelope(False, 404, "操作失败", "dict", data={"k": 1})],
        ]

    def test_not_production_keeps_the_details(self, run_python):
        ran = run_python(PRODUCTION_REPLIES, settings(environment={"model": "prod", "is_prod": False})).check()
        first = json.loads(ran.stdout)[0]
        assert first == [200, envelope(False, 500, "服务器异常", "str", error="disk full")]
