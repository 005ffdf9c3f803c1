"""Client mistakes answer 4xx and name the place, through the generic table routes on SQLite and
PostgreSQL: query requests the request model or the builder refuses, values a column cannot take
in conditions and in create and update bodies, keys no row can have, and what the database itself
refuses (a duplicate, a reference to a missing row, a row still referenced)."""

import asyncio
import contextvars
from typing import List, Optional

import pytest
from fastapi import FastAPI
from pydantic import BaseModel, ConfigDict
from sqlalchemy import BigInteger, event
from sqlmodel import Field, Relationship, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import ScratchDatabase
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.query_request import MAX_SIZE
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.realmguard import TenantManager


class CmDept(SQLModel, table=True):
    __tablename__ = "cm_dept"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(max_length=20, unique=True)
    members: List["CmEmp"] = Relationship(back_populates="dept")


class CmEmp(SQLModel, table=True):
    __tablename__ = "cm_emp"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = Field(max_length=20)
    age: Optional[int] = None
    badge: Optional[int] = Field(default=None, sa_type=BigInteger)
    dept_id: Optional[int] = Field(default=None, foreign_key="cm_dept.id")
    dept: Optional[CmDept] = Relationship(back_populates="members")


class CmDeptCreate(BaseModel):
    name: str


class CmDeptResponse(BaseModel):
    model_config = ConfigDict(from_attributes=True)
    id: int
    name: str


class CmEmpResponse(BaseModel):
    model_config = ConfigDict(from_attributes=True)
    id: int
    name: str
    age: Optional[int] = None
    badge: Optional[int] = None
    dept_id: Optional[int] = None


class CmEmpCreate(BaseModel):
    name: str
    age: Optional[int] = None
    badge: Optional[int] = None
    dept_id: Optional[int] = None


class CmEmpUpdate(BaseModel):
    """Every field optional, as update bodies are: the table decides what may be empty."""
    name: Optional[str] = None
    age: Optional[int] = None
    dept_id: Optional[int] = None


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    """Two departments and two employees; SQLite enforces foreign keys, as PostgreSQL does."""
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    if database.dialect == "sqlite":
        @event.listens_for(database.engine.sync_engine, "connect")
        def enforce_foreign_keys(connection, _):
            cursor = connection.cursor()
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.close()
    database.create(CmDept, CmEmp)
    # numbered by the database (1, 2), which numbers the rows the routes create after them
    database.add(CmDept(name="d1"), CmDept(name="d2"))
    database.add(CmEmp(name="ann", age=30, dept_id=1), CmEmp(name="bob", age=40, dept_id=1))
    yield database
    database.close()


@pytest.fixture
def serve(as_administrator, database):
    """serve(calls): the table routes of cm_dept and cm_emp, their sessions on `database`, sent by
    an administrator (as_administrator). serve.document is the application's OpenAPI document."""
    app = FastAPI()

    async def session():
        async with AsyncSession(database.engine) as db:
            yield db

    for table, model_class, create_schema, update_schema, response_schema in (
            ("cm_dept", CmDept, CmDeptCreate, CmDeptCreate, CmDeptResponse),
            ("cm_emp", CmEmp, CmEmpCreate, CmEmpUpdate, CmEmpResponse)):
        router = AuthController.create(db_config_name="Main", table_name=table, model_class=model_class,
                                       create_schema=create_schema, update_schema=update_schema,
                                       response_schema=response_schema)
        app.include_router(router)
        app.dependency_overrides[router.get_async_session] = session
    register_exception_handlers(app)
    serving = as_administrator(app)
    serving.document = app.openapi()
    return serving


def where(*conditions, type="and", **more):
    return {"type": type, "conditions": list(conditions), **more}


def leaf(field, op="=", val=None):
    return {"field": field, "op": op, "val": val}


def named(reply):
    """(code, the place a refusal names): the field of a validation failure, else the message."""
    if reply["success"]:
        return 200, None
    error = reply["error"]
    return reply["code"], error[0]["field"] if isinstance(error, list) else reply["message"]


QUERY = ("POST", "/cm_emp/query")
BEYOND_INT64 = 2**63
BEYOND_INT32 = 2**31

# the mistake: (request, (code, place) on SQLite, on PostgreSQL when it differs)
MISTAKES = {
    # the request model: vocabulary and what each node needs
    "unknown format": ((*QUERY, {"format": "csv"}), (422, "format")),
    "logic node without conditions": ((*QUERY, where({"type": "or"})), (422, "conditions")),
    "condition without op": ((*QUERY, where({"field": "age", "val": 1})), (422, "op")),
    "node without type": ((*QUERY, where({"conditions": [leaf("age", val=1)]})), (422, "type")),
    "conditions without type": ((*QUERY, {"conditions": [leaf("age", val=1)]}), (422, "conditions")),
    "unknown operator": ((*QUERY, where(leaf("age", "~", 1))), (422, "op")),
    "unknown logic type": ((*QUERY, where(leaf("age", val=1), type="xor")), (422, "type")),
    "list for a scalar operator": ((*QUERY, where(leaf("age", "=", [1, 2]))), (422, "val")),
    "scalar for in": ((*QUERY, where(leaf("age", "in", 1))), (422, "val")),
    "order other than asc and desc": ((*QUERY, {"orderby": [{"field": "age", "order": "up"}]}), (422, "order")),
    "a key no node knows": ((*QUERY, where({"field": "age", "op": "=", "value": 1})), (422, "value")),
    "page without its number": ((*QUERY, {"format": "page"}), (422, "page")),
    "tree without its tag": ((*QUERY, {"tree": {"field_id": "id", "field_pid": "dept_id"}}), (422, "tree")),
    "size beyond the bound": ((*QUERY, {"size": MAX_SIZE + 1}), (422, "size")),
    "size as text": ((*QUERY, {"size": "20"}), (422, "size")),
    "field expression": ((*QUERY, {"fields": ["name as"]}), (422, "fields")),
    # the builder: names and values against the table
    "unknown field": ((*QUERY, where(leaf("nosuch", val=1))), (422, "nosuch")),
    "unknown field to order by": ((*QUERY, {"orderby": [{"field": "nosuch"}]}), (422, "nosuch")),
    "fraction for an integer": ((*QUERY, where(leaf("age", "=", 1.9))), (422, "age")),
    "truth value for an integer": ((*QUERY, where(leaf("age", "=", True))), (422, "age")),
    "text for an integer": ((*QUERY, where(leaf("age", ">", "old"))), (422, "age")),
    "like on an integer": ((*QUERY, where(leaf("age", "like", "3"))), (422, "age")),
    "NUL in text": ((*QUERY, where(leaf("name", "=", "a\x00b"))), (422, "name")),
    "integer beyond 64 bits": ((*QUERY, where(leaf("age", "<", BEYOND_INT64))), (422, "age")),
    "integer beyond 64 bits in a list": ((*QUERY, where(leaf("badge", "in", [1, -BEYOND_INT64 - 1]))), (422, "badge")),
    "integer beyond 32 bits": ((*QUERY, where(leaf("age", "<", BEYOND_INT32))), (200, None), (422, "age")),
    "to-one children": ((*QUERY, {"tree": {"field_tag": "e", "field_children": "dept", "children_tag": "d"}}),
                        (422, "field_children")),
    # bodies of create and update
    "NUL in a body": (("POST", "/cm_emp/create", {"name": "a\x00"}), (422, "name")),
    "big integer beyond 64 bits": (("POST", "/cm_emp/create", {"name": "n", "badge": BEYOND_INT64}), (422, "badge")),
    "integer beyond 32 bits in a body": (("POST", "/cm_emp/create", {"name": "n", "age": BEYOND_INT32}),
                                         (200, None), (422, "age")),
    "fraction in a body": (("POST", "/cm_emp/create", {"name": "n", "age": 1.5}), (422, "age")),
    "required column set to null": (("PUT", "/cm_emp/2", {"name": None}), (422, "name")),
    "text longer than its column": (("PUT", "/cm_emp/2", {"name": "x" * 21}), (422, "name")),
    "integer beyond 32 bits in an update": (("PUT", "/cm_emp/2", {"age": -BEYOND_INT32 - 1}), (200, None),
                                            (422, "age")),
    # keys no row can have
    "key beyond 64 bits": (("GET", f"/cm_emp/{BEYOND_INT64}", None), (404, "要读取的数据不存在「CmEmp」,请确认 primary_id 真实存在")),
    "key beyond 32 bits": (("DELETE", f"/cm_emp/{BEYOND_INT32}", None), (404, "要删除的数据不存在「CmEmp」,请确认 primary_id 真实存在")),
    "update of a key beyond 64 bits": (("PUT", f"/cm_emp/{-BEYOND_INT64 - 1}", {"age": 1}), (404, "要更新的数据不存在「CmEmp」,请确认 primary_id 真实存在")),
    # what the database refuses
    "duplicate": (("POST", "/cm_dept/create", {"name": "d1"}), (409, "不允许重复数据: name")),
}


def expected_on(database, expectation):
    return expectation[1] if database.dialect == "sqlite" or len(expectation) < 3 else expectation[2]


def test_client_mistakes_answer_4xx_naming_the_place(serve, database):
    replies = serve([request for request, *_ in MISTAKES.values()])
    answered = {mistake: named(reply) for mistake, reply in zip(MISTAKES, replies)}
    assert answered == {mistake: expected_on(database, expectation) for mistake, expectation in MISTAKES.items()}


def test_a_reference_to_a_missing_row_is_refused_alike(serve, database):
    """Refused by both databases, as the client's mistake; no row is stored."""
    missing, found = serve([("POST", "/cm_emp/create", {"name": "nobody's", "dept_id": 999}),
                            (*QUERY, where(leaf("name", "=", "nobody's")))])
    assert missing["code"] == 422 and missing["message"].startswith("引用的数据不存在"), missing
    assert found["data"] == []


def test_what_is_within_the_bounds_is_served(serve, database):
    replies = serve([
        (*QUERY, where(leaf("age", ">=", 30.0), leaf("name", "like", "a"), leaf("badge", "is_null"),
                       orderby=[{"field": "id", "order": "DESC"}], size=MAX_SIZE)),
        (*QUERY, where(leaf("badge", "is_null"), leaf("badge", "not_in", [BEYOND_INT64 - 1, -BEYOND_INT64]),
                       type="or", fields=["name"], page=1)),
        ("GET", "/cm_emp/1", None),
    ])
    assert [named(reply) for reply in replies] == [(200, None)] * 3
    assert [row["id"] for row in replies[0]["data"]] == [1]
    assert replies[1]["data"]["total"] >= 2


def test_the_checks_of_bodies_run_in_the_service(database):
    """DataService refuses what a column cannot hold before anything reaches the session, whatever
    checked the body before (a dict is checked by nothing else)."""

    async def work():
        TenantManager.set_from_token(user_name="tester", tenant_id=None, tenant_enabled=False)
        async with AsyncSession(database.engine) as db:
            refused = []
            for write, body in (("create", {"name": "n", "badge": 2**64}),
                                ("create", {"name": "\x00"}),
                                ("update", {"age": True}),
                                ("update", {"name": None})):
                try:
                    if write == "create":
                        await DataService.create(db, model_class=CmEmp, create_model=body)
                    else:
                        await DataService.update(db, 2, model_class=CmEmp, update_model=body)
                except RequestValueError as error:
                    refused.append((error.errors()[0]["loc"], str(error)))
            assert not db.new and not db.dirty
            found = await DataService.db_get(db, 2**80, db_model_class=CmEmp)
            return refused, found

    refused, found = contextvars.Context().run(asyncio.run, work())
    assert refused == [(("body", "badge"), f"值 {2**64} 超出 'badge' 的范围: {-2**63} ~ {2**63 - 1}"),
                       (("body", "name"), "值不能含有 NUL 字符"),
                       (("body", "age"), "不能将'True'(type bool)转换为'age'type int"),
                       (("body", "name"), "该字段为必填项")]
    assert found is None


@pytest.mark.parametrize("body, field, message", [
    (where(leaf("age", "~", 1)), "op",
     "运算符必须是 =, !=, >, >=, <, <=, like, ilike, in, not_in, is_null, is_not_null 之一（不区分大小写）"),
    (where(leaf("age"), type="xor"), "type", "逻辑运算符必须是 and, or 之一（不区分大小写）"),
    ({"orderby": [{"field": "age", "order": "up"}]}, "order", "排序必须是 asc, desc 之一（不区分大小写）"),
    ({"fields": ["name", "name as"]}, "fields", "字段表达式应为 name 或 name as alias: 'name as'"),
    ({"conditions": [leaf("age")]}, "conditions", "设置 conditions 时必须设置 type（and 或 or）"),
    (where(leaf("age", "IN", 3)), "val", "运算符 IN 的值必须是 list"),
    (where(leaf("age", "=", [3])), "val", "运算符 = 的值不能是 list"),
    ({"format": "csv"}, "format", "值必须是: 'list', 'page', 'cursor' or 'tree'"),
    ({"size": MAX_SIZE + 1}, "size", f"值不能大于 {MAX_SIZE}"),
])
def test_the_request_model_says_what_is_allowed(serve, body, field, message):
    [reply] = serve([(*QUERY, body)])
    assert (reply["code"], reply["message"], reply["error"]) == (422, "验证失败", [{"field": field, "message": message}])
