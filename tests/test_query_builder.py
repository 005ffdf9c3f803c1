"""QueryBuilder: a query request turned into the filter, the selected columns and
the ordering of a statement, run on SQLite and PostgreSQL."""

import contextvars
import datetime as dt
import logging
from decimal import Decimal
from typing import Optional

import pytest
from fastapi import FastAPI, HTTPException
from fastapi.exceptions import RequestValidationError
from fastapi.testclient import TestClient
from sqlalchemy import Boolean, Date, DateTime, Float, Integer, Numeric, String
from sqlalchemy.types import NullType, UserDefinedType
from sqlmodel import AutoString, Field, SQLModel, select

from conftest import ScratchDatabase
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.query_request import (
    QueryLogicOperation,
    QueryOrderBy,
    QueryRequest,
    QuerySimpleCondition,
    QueryTree,
)
from varnolith_core.tools.filtercraft import QueryBuilder
from varnolith_core.tools.realmguard import TenantManager

OPERATORS = "运算符必须是 =, !=, >, >=, <, <=, like, ilike, in, not_in, is_null, is_not_null 之一（不区分大小写）"
UNBOUND = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


class Opaque(UserDefinedType):
    """A column type that declares no Python value type."""

    cache_ok = True

    def get_col_spec(self, **kw):
        return "TEXT"


class QbPerson(SQLModel, table=True):
    __tablename__ = "qb_person"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    age: Optional[int] = None
    active: Optional[bool] = None
    born: Optional[dt.date] = None
    seen: Optional[dt.datetime] = Field(default=None, sa_type=DateTime)
    score: Optional[float] = None
    code: Optional[str] = Field(default=None, sa_type=Opaque)
    tenant_id: Optional[int] = None


class QbThing(SQLModel, table=True):
    __tablename__ = "qb_thing"
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""


PEOPLE = [
    QbPerson(id=1, name="Ann", age=30, active=True, born=dt.date(1990, 1, 1), seen=dt.datetime(2024, 5, 1, 8, 30),
             score=1.5, code="A12", tenant_id=7),
    QbPerson(id=2, name="bob", age=25, active=False, born=dt.date(1999, 12, 31), seen=dt.datetime(2024, 5, 1),
             score=None, code="12", tenant_id=7),
    QbPerson(id=3, name="Cat_1", age=None, active=None, born=None, seen=None, score=50.0, code=None, tenant_id=8),
    QbPerson(id=4, name="dan 50%", age=40, active=True, born=dt.date(1985, 6, 15), seen=dt.datetime(2024, 5, 2, 12),
             score=0.0, code="x", tenant_id=8),
    QbPerson(id=5, name="ANNA", age=35, active=False, born=dt.date(2001, 3, 3), seen=dt.datetime(2024, 4, 30, 23, 59),
             score=2.0, code="y", tenant_id=7),
]


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def people(request, tmp_path_factory):
    """The people table, filled once per dialect."""
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(QbPerson, QbThing)
    database.add(*[QbPerson.model_validate(p.model_dump()) for p in PEOPLE])
    database.add(QbThing(id=1, label="one"), QbThing(id=2, label="two"))
    yield database
    database.close()


def in_context(fn, *args, tenant=None, enabled=False, bind=True, **kwargs):
    """fn(*args, **kwargs) in a fresh context, with the tester bound unless bind is false."""

    def run():
        if bind:
            TenantManager.set_from_token(user_name="tester", tenant_id=tenant, tenant_enabled=enabled)
        return fn(*args, **kwargs)

    return contextvars.Context().run(run)


def leaf(field, op, val=None):
    return QuerySimpleCondition(field=field, op=op, val=val)


def unread(kind, **fields):
    """A node as code may build it, not read through the request model, which refuses it."""
    return kind.model_construct(**fields)


def request_of(*conditions, type="AND", **options):
    return QueryRequest(type=type, conditions=list(conditions), **options)


def matching_ids(database, model, expression):
    return sorted(database.all(select(model.id).where(expression)))


def sql(expression):
    compiled = select(QbPerson.id).where(expression).compile(compile_kwargs={"literal_binds": True})
    return str(compiled).split("WHERE ")[1]


# ---- normalising and checking the request -------------------------------------------------

TREE = QueryTree(field_tag="node")


@pytest.mark.parametrize("given, expected", [
    (dict(conditions=[]), ("list", None, 20, None)),
    (dict(), ("list", None, 20, None)),
    (dict(page=2), ("page", 2, 20, None)),
    (dict(tree=TREE, page=3), ("tree", 1, 100, None)),
    (dict(tree=QueryTree(field_tag="n", field_id="id", field_pid="pid")), ("tree", 1, 100, None)),
    (dict(format="tree", tree=TREE, size=30), ("tree", 1, 30, None)),
    (dict(tree=TREE, page=2**62, size=2**62), ("tree", 1, 2**62, None)),  # never offset, so never too far
    (dict(format="tree", tree=TREE, size=0), ("tree", 1, 100, None)),
    (dict(format="list", tree=QueryTree(), page=4), ("list", 4, 20, None)),  # no tree test for a list
    (dict(format="Tree", page=0), ("Tree", 0, 20, None)),  # none of the three formats
    (dict(format="page", page=5, size=7), ("page", 5, 7, None)),
    (dict(format="", page=0, size=0), ("list", 0, 20, None)),
    (dict(conditions=[leaf("age", "=", 1)]), ("list", None, 20, [leaf("age", "=", 1)])),
])
def test_check_query_request_fills_the_request(given, expected):
    # built without validation: the request model refuses a page or size of 0, which
    # reaches the check only from code
    query = QueryRequest.model_construct(**given)
    assert QueryBuilder.check_query_request(query) is None
    assert (query.format, query.page, query.size, query.conditions) == expected
    once = query.model_dump()
    QueryBuilder.check_query_request(query)
    assert query.model_dump() == once


NEEDS_TAG = "format = tree 时，必须设置 query.tree.field_tag"
BOTH_OR_NEITHER = "tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"


@pytest.mark.parametrize("given, loc, msg, left", [
    (dict(format="page", page=0), "page", "format = page 时，必须设置 page，如: page = 1", ("page", 0, None)),
    (dict(format="page"), "page", "format = page 时，必须设置 page，如: page = 1", ("page", None, None)),
    (dict(format="tree"), "tree", NEEDS_TAG, ("tree", 1, 100)),
    (dict(format="tree", tree=QueryTree(field_tag=""), size=9), "tree", NEEDS_TAG, ("tree", 1, 9)),
    (dict(tree=QueryTree(field_tag=None, children_tag="c")), "tree", NEEDS_TAG, ("tree", 1, 100)),
    (dict(tree=QueryTree(field_tag="n", field_children="items")), "tree",
     "包含子查询 field_children:items 时，必须设置 query.tree.children_tag", ("tree", 1, 100)),
    (dict(tree=QueryTree(field_tag="n", field_id="id")), "tree", BOTH_OR_NEITHER, ("tree", 1, 100)),
    (dict(tree=QueryTree(field_tag="n", field_pid="pid", field_id="")), "tree", BOTH_OR_NEITHER, ("tree", 1, 100)),
    # the offset of a page, (page - 1) × size, must fit 64 bits; trees are never offset
    (dict(page=3, size=2**62), "page", "(page - 1) × size 超出 64 位整数范围", ("page", 3, 2**62)),
    (dict(format="list", page=2**62), "page", "(page - 1) × size 超出 64 位整数范围", ("list", 2**62, 20)),
])
def test_check_query_request_refusals(given, loc, msg, left):
    query = QueryRequest.model_construct(**given)
    with pytest.raises(RequestValidationError) as caught:
        QueryBuilder.check_query_request(query)
    assert caught.value.errors() == [{"loc": ("query", loc), "msg": msg, "type": "value_error"}]
    assert (query.format, query.page, query.size) == left


# ---- field expressions, selected columns and ordering -------------------------------------------


@pytest.mark.parametrize("expr, expected", [
    ("name", ("name", "name")),
    ("  code   AS   c  ", ("code", "c")),
    ("code as c", ("code", "c")),
    ("a\tAs\nb", ("a", "b")),
    ("名称 as 别名", ("名称", "别名")),
    ("as", ("as", "as")),
    ("_x1 aS _y2", ("_x1", "_y2")),
])
def test_field_expressions(expr, expected):
    assert QueryBuilder._get_fields_and_alias(expr) == expected
    assert QueryBuilder._get_fields_and_alias(expr=expr) == expected


@pytest.mark.parametrize("expr, trimmed", [
    ("a.b", "a.b"), ("name as", "name as"), ("", ""), ("   ", ""), (" a as b c ", "a as b c"),
    ("a b", "a b"), ("a as b-c", "a as b-c"),
])
def test_unparsable_field_expressions(expr, trimmed):
    with pytest.raises(ValueError) as caught:
        QueryBuilder._get_fields_and_alias(expr)
    assert str(caught.value) == f"无法解析字段表达式: {trimmed}"


class Text(str):
    pass


@pytest.mark.parametrize("expr", [5, None, Text("name"), b"name"])
def test_field_expressions_are_exactly_text(expr):
    with pytest.raises(TypeError, match=r"^Argument 'expr' has incorrect type \(expected str, got "):
        QueryBuilder._get_fields_and_alias(expr)


def test_selected_fields_are_the_model_columns_named(people):
    query = QueryRequest(fields=["id", "name as n", "id"])
    fields = QueryBuilder.get_fields(query, QbPerson)
    assert len(fields) == 3
    assert fields[0] is QbPerson.id and fields[1] is QbPerson.name and fields[2] is QbPerson.id
    rows = people.all(select(*fields).where(QbPerson.id < 3).order_by(QbPerson.id))
    assert [tuple(r) for r in rows] == [(1, "Ann", 1), (2, "bob", 2)]


@pytest.mark.parametrize("orderby, expected", [
    ([("age", "desc")], [4, 5, 1, 2]),
    ([("age", "DESC")], [4, 5, 1, 2]),
    ([("age", "asc")], [2, 1, 5, 4]),
    ([("age", "anything")], [2, 1, 5, 4]),
    ([("age", None)], [2, 1, 5, 4]),
    ([("active", "desc"), ("name", "asc")], [1, 4, 5, 2]),
    ([("active", "Desc"), ("id", "desc")], [4, 1, 5, 2]),
])
def test_ordering(people, orderby, expected):
    query = QueryRequest.model_construct(orderby=[unread(QueryOrderBy, field=f, order=o) for f, o in orderby])
    terms = QueryBuilder.get_order_by(query, QbPerson)
    assert len(terms) == len(orderby)
    statement = select(QbPerson.id).where(QbPerson.age.is_not(None)).order_by(*terms)
    assert people.all(statement) == expected


@pytest.mark.parametrize("order", ["asc", "desc"])
def test_ordering_by_a_field_the_model_lacks_is_refused(order):
    query = QueryRequest(orderby=[QueryOrderBy(field="id"), QueryOrderBy(field="nosuch", order=order)])
    with pytest.raises(ValueError) as caught:
        QueryBuilder.get_order_by(query, QbPerson)
    assert str(caught.value) == "QbPerson中没有'nosuch'字段"


# ---- conditions on the rows -------------------------------------------------------------------

# (field, op, val, ids on SQLite, ids on PostgreSQL when they differ)
CONDITIONS = [
    ("age", "=", 30, [1]),
    ("age", "=", "30", [1]),
    ("id", "=", 2.0, [2]),  # a whole number
    ("age", "!=", 30, [2, 4, 5]),
    ("age", ">", 30, [4, 5]),
    ("age", ">=", "30", [1, 4, 5]),
    ("age", "<", 30, [2]),
    ("age", "<=", 30, [1, 2]),
    ("name", "like", "an", [1, 4, 5], [4]),  # SQLite's LIKE ignores the case of ASCII letters
    ("name", "ILIKE", "an", [1, 4, 5]),
    ("name", "ilike", "AN", [1, 4, 5]),
    ("name", "LIKE", "50%", [4]),
    ("name", "like", "_1", [3]),  # "_" keeps its wildcard meaning
    ("name", "like", 50, [4]),  # a number matches through its text
    ("id", "in", ["1", "2"], [1, 2]),
    ("id", "IN", [], []),
    ("id", "not_in", [1, 2], [3, 4, 5]),
    ("age", "is_null", None, [3]),
    ("age", "IS_NOT_NULL", "5", [1, 2, 4, 5]),  # converted, then ignored
    ("active", "=", "yes", [1, 4]),
    ("active", "=", 0, [2, 5]),
    ("active", "=", "", [2, 5]),
    ("active", "!=", "ON", [2, 5]),
    ("seen", ">=", "2024-05-01", [1, 2, 4]),  # a bare date is midnight
    ("seen", "=", "2024-05-01 08:30:00", [1]),
    ("seen", "<", "2024-05-01T00:00:00", [5]),
    ("born", "<", "1991-01-01", [1, 4]),
    ("score", ">", "1", [1, 3, 5]),
    ("code", "=", 12, [2]),  # no value type: compared as text
]


@pytest.mark.parametrize("case", CONDITIONS, ids=[f"{c[0]} {c[1]} {c[2]!r}" for c in CONDITIONS])
def test_simple_conditions(people, case):
    field, op, val, expected = case[:4]
    if people.dialect == "postgresql" and len(case) > 4:
        expected = case[4]
    expression = in_context(QueryBuilder.get_where, request_of(leaf(field, op, val)), QbPerson)
    assert matching_ids(people, QbPerson, expression) == expected


@pytest.mark.parametrize("query, expected", [
    (request_of(leaf("age", ">", 26), leaf("active", "=", True)), [1, 4]),
    (request_of(leaf("age", ">", 26), leaf("active", "=", True), type="or"), [1, 4, 5]),
    (request_of(leaf("age", "<", 30), QueryLogicOperation(type="Or", conditions=[leaf("id", "=", 5), leaf("id", "=", 2)])),
     [2]),
    (request_of(QueryLogicOperation(type="and", conditions=[leaf("tenant_id", "=", 8), leaf("age", "is_null")]),
                QueryLogicOperation(type="AND", conditions=[leaf("name", "=", "Ann")]), type="OR"), [1, 3]),
    # an AND of no operands holds, an OR of no operands does not
    (request_of(QueryLogicOperation(type="and", conditions=[]), leaf("id", "<", 3)), [1, 2]),
    (request_of(QueryLogicOperation(type="or", conditions=[]), leaf("id", "<", 3)), []),
    (request_of(QueryLogicOperation(type="or", conditions=[]), leaf("id", "<", 3), type="or"), [1, 2]),
])
def test_logic_operations(people, query, expected):
    expression = in_context(QueryBuilder.get_where, query, QbPerson)
    assert matching_ids(people, QbPerson, expression) == expected


def test_the_tenant_condition_stands_once_in_front(people):
    query = request_of(leaf("age", "=", 30), leaf("age", "=", 40), type="OR")
    expression = in_context(QueryBuilder.get_where, query, QbPerson, tenant=7, enabled=True)
    assert sql(expression) == "qb_person.tenant_id = 7 AND (qb_person.age = 30 OR qb_person.age = 40)"
    assert matching_ids(people, QbPerson, expression) == [1]

    nested = request_of(QueryLogicOperation(type="and", conditions=[leaf("age", ">", 0)]))
    assert sql(in_context(QueryBuilder.get_where, nested, QbPerson, tenant=8, enabled=True)) == \
        "qb_person.tenant_id = 8 AND qb_person.age > 0"
    assert sql(in_context(QueryBuilder.get_where, query, QbPerson, tenant=7, enabled=False)) == \
        "qb_person.age = 30 OR qb_person.age = 40"


def test_the_tenant_condition_needs_a_user_context_only_for_tenant_tables(people):
    query = request_of(leaf("label", "=", "two"))
    assert matching_ids(people, QbThing, in_context(QueryBuilder.get_where, query, QbThing, bind=False)) == [2]
    assert matching_ids(people, QbThing, in_context(QueryBuilder.get_where, query, QbThing, tenant=7,
                                                    enabled=True)) == [2]
    with pytest.raises(HTTPException) as caught:
        in_context(QueryBuilder.get_where, request_of(leaf("age", "=", 1)), QbPerson, bind=False)
    assert (caught.value.status_code, caught.value.detail) == (401, UNBOUND)
    with pytest.raises(RequestValidationError) as refused:
        in_context(QueryBuilder.get_where, request_of(leaf("age", "=", 1)), QbPerson, tenant=0, enabled=True)
    assert refused.value.errors()[0]["loc"] == ("query", "tenant_enabled")


def test_get_where_goes_through_the_class_it_was_called_on():
    seen = []

    class Traced(QueryBuilder):
        @staticmethod
        def _get_where(condition, model_class):
            seen.append(condition)
            return QbThing.id == 1

    query = request_of(leaf("id", "=", 1))
    assert sql(in_context(Traced.get_where, query, QbThing)) == "qb_thing.id = 1" and seen == [query]


@pytest.mark.parametrize("condition, message", [
    ({"field": "age", "op": "=", "val": 1}, "未知的条件类型: <class 'dict'>"),
    (unread(QueryLogicOperation, type="xor", conditions=[leaf("age", "=", 1)]), "不支持逻辑运算符: xor"),
    (unread(QueryLogicOperation, type="xor", conditions=[leaf("nosuch", "=", 1)]), "QbPerson中没有'nosuch'字段"),
    (QueryLogicOperation.model_construct(type="and", conditions=[leaf("age", "=", 1), ("age", "=", 1)]),
     "未知的条件类型: <class 'tuple'>"),
    (unread(QuerySimpleCondition, field="age", op="in", val="3"), '运算符"IN"的值必须是list类型'),
    (unread(QuerySimpleCondition, field="age", op="NOT_IN", val=3), '运算符"NOT_IN"的值必须是list类型'),
    (QuerySimpleCondition.model_construct(field="age", op="in", val=("1", "2")),  # a tuple is one value
     "不能将'('1', '2')'(type tuple)转换为'age'type int"),
    (unread(QuerySimpleCondition, field="age", op="between", val=[1, 2]), "不支持运算符: BETWEEN"),
    (leaf("age", "is_null", "abc"), "不能将'abc'(type str)转换为'age'type int"),
    (leaf("active", "=", "2"), "不能将'2'(type str)转换为'active'type bool"),
])
def test_condition_failures(condition, message):
    with pytest.raises(ValueError) as caught:
        QueryBuilder._get_where(condition, QbPerson)
    assert str(caught.value) == message


def test_a_request_is_the_root_logic_node():
    query = request_of(leaf("id", "=", 2))
    assert isinstance(query, QueryLogicOperation) and not isinstance(query, QuerySimpleCondition)
    assert sql(QueryBuilder._get_where(query, QbPerson)) == "qb_person.id = 2"


def test_type_errors_of_malformed_nodes():
    with pytest.raises(TypeError):
        QueryBuilder._build_logic_operation(QueryRequest(type="and"), QbPerson)  # no conditions to walk
    with pytest.raises(ValueError, match="^QbPerson中没有'None'字段$"):
        QueryBuilder._build_simple_condition(unread(QuerySimpleCondition, field=None, op="=", val=1), QbPerson)


# ---- condition values -------------------------------------------------------------------------


@pytest.mark.parametrize("field_type, value, expected", [
    (Integer(), "12", 12),
    (Integer(), 2.0, 2),  # a whole number, as JSON may spell it
    (Integer(), -3.0, -3),
    (Integer(), 2**70, 2**70),  # the range is the database's to tell (check_query_values)
    (Integer(), None, None),
    (Integer(), ["1", 2, None], [1, 2, None]),
    (Boolean(), "Yes", True),
    (Boolean(), "off", False),
    (Boolean(), "", False),
    (Boolean(), 0, False),
    (Boolean(), 5, True),
    (DateTime(), "2024-05-01", dt.datetime(2024, 5, 1)),
    (DateTime(), "2024-05-01 08:30:00", dt.datetime(2024, 5, 1, 8, 30)),
    (DateTime(), "2024-05-01T08:30:00+08:00",
     dt.datetime(2024, 5, 1, 8, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))),
    (DateTime(), dt.datetime(2024, 5, 1, 8), dt.datetime(2024, 5, 1, 8)),
    # a column of aware date-times takes a value without zone as UTC
    (DateTime(timezone=True), "2024-05-01", dt.datetime(2024, 5, 1, tzinfo=dt.timezone.utc)),
    (DateTime(timezone=True), "2024-05-01T08:30:00+08:00",
     dt.datetime(2024, 5, 1, 8, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))),
    (DateTime(timezone=True), dt.datetime(2024, 5, 1, 8), dt.datetime(2024, 5, 1, 8, tzinfo=dt.timezone.utc)),
    (DateTime(timezone=True), ["2024-05-01 08:30:00", None],
     [dt.datetime(2024, 5, 1, 8, 30, tzinfo=dt.timezone.utc), None]),
    (Date(), "2024-05-01", dt.date(2024, 5, 1)),
    (AutoString(), 12, "12"),
    (String(), 1.5, "1.5"),
    (String(), ("a", "b"), "('a', 'b')"),  # a tuple is one value
    (Float(), "1.5", 1.5),
    (Numeric(), "1.50", Decimal("1.50")),
])
def test_condition_values(field_type, value, expected):
    converted = QueryBuilder.get_condition_python_value("f", field_type, value)
    assert converted == expected and type(converted) is type(expected)


@pytest.mark.parametrize("field_type, value, message, cause", [
    (Boolean(), "2", "不能将'2'(type str)转换为'f'type bool", "不能将'2'转成bool"),
    (Integer(), "1.5", "不能将'1.5'(type str)转换为'f'type int", "invalid literal for int() with base 10: '1.5'"),
    (Integer(), ["1", "x"], "不能将'x'(type str)转换为'f'type int", "invalid literal for int() with base 10: 'x'"),
    # a fraction is no integer, a truth value no number
    (Integer(), 1.5, "不能将'1.5'(type float)转换为'f'type int", "a fraction is no integer"),
    (Integer(), -1.5, "不能将'-1.5'(type float)转换为'f'type int", "a fraction is no integer"),
    (Integer(), float("nan"), "不能将'nan'(type float)转换为'f'type int", "a fraction is no integer"),
    (Integer(), True, "不能将'True'(type bool)转换为'f'type int", "a truth value is no number"),
    (Integer(), [1, False], "不能将'False'(type bool)转换为'f'type int", "a truth value is no number"),
    (Float(), True, "不能将'True'(type bool)转换为'f'type float", "a truth value is no number"),
    (Numeric(), False, "不能将'False'(type bool)转换为'f'type Decimal", "a truth value is no number"),
    (Date(), "2024-05-01T08:30:00", "不能将'2024-05-01T08:30:00'(type str)转换为'f'type date", None),
    (DateTime(), 5, "不能将'5'(type int)转换为'f'type datetime", None),
    (DateTime(), dt.date(2024, 5, 1), "不能将'2024-05-01'(type date)转换为'f'type datetime", None),
    (DateTime(), "yesterday", "不能将'yesterday'(type str)转换为'f'type datetime", None),
    (Numeric(), "abc", "不能将'abc'(type str)转换为'f'type Decimal", None),
])
def test_condition_value_failures(field_type, value, message, cause):
    with pytest.raises(ValueError) as caught:
        QueryBuilder.get_condition_python_value("f", field_type, value)
    assert str(caught.value) == message
    assert caught.value.__cause__ is not None and caught.value.__cause__ is caught.value.__context__
    if cause is not None:
        assert str(caught.value.__cause__) == cause
    # answered as a validation failure that names the field
    assert isinstance(caught.value, RequestValidationError)
    assert caught.value.errors() == [{"loc": ("query", "f"), "msg": message, "type": "value_error"}]


# condition, the place named, the message
PLACED_REFUSALS = [
    (leaf("age", "like", "3"), "age", '运算符"LIKE"只能用于文本字段'),
    (leaf("born", "ILIKE", "1990-01-01"), "born", '运算符"ILIKE"只能用于文本字段'),
    (leaf("name", "like", None), "name", '运算符"LIKE"需要一个值'),
    (unread(QuerySimpleCondition, field="age", op="=", val=[1, 2]), "age", '运算符"="的值不能是list类型'),
    (unread(QuerySimpleCondition, field="age", op="is_null", val=[1]), "age", '运算符"IS_NULL"的值不能是list类型'),
    (leaf("name", "=", "a\x00b"), "name", "值不能含有 NUL 字符"),
    (leaf("name", "in", ["a", "\x00"]), "name", "值不能含有 NUL 字符"),
    (leaf("code", "like", "\x00"), "code", "值不能含有 NUL 字符"),
    (leaf("nosuch", "=", 1), "nosuch", "QbPerson中没有'nosuch'字段"),
    (leaf("age", "=", 1.5), "age", "不能将'1.5'(type float)转换为'age'type int"),
    (unread(QuerySimpleCondition, field="age", op="~", val=1), "op", "不支持运算符: ~"),
    (unread(QueryLogicOperation, type="xor", conditions=[]), "type", "不支持逻辑运算符: xor"),
    (("age", "=", 1), "conditions", "未知的条件类型: <class 'tuple'>"),
]


@pytest.mark.parametrize("condition, place, message", PLACED_REFUSALS)
def test_builder_refusals_name_the_place(condition, place, message):
    with pytest.raises(RequestValidationError) as caught:
        QueryBuilder._get_where(condition, QbPerson)
    assert isinstance(caught.value, ValueError) and str(caught.value) == message
    assert caught.value.errors() == [{"loc": ("query", place), "msg": message, "type": "value_error"}]


@pytest.mark.parametrize("field_type", [NullType(), Opaque(), object()])
def test_a_column_type_without_value_type_gives_text_and_a_warning(caplog, field_type):
    caplog.set_level(logging.WARNING)
    assert QueryBuilder.get_condition_python_value("code", field_type, [12, None]) == ["12", None]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("root", "WARNING", "code的类型判断出现异常，请联系管理员处理该隐患")]


# ---- through a web application ----------------------------------------------------------------


def test_failures_reach_the_error_replies_of_a_web_application(people):
    app = FastAPI()
    register_exception_handlers(app)

    @app.post("/people")
    def search(query: QueryRequest):
        def run():
            TenantManager.set_from_token(user_name="web", tenant_id=7, tenant_enabled=True)
            QueryBuilder.check_query_request(query)
            return QueryBuilder.get_where(query, QbPerson)

        expression = contextvars.Context().run(run)
        return {"ids": matching_ids(people, QbPerson, expression)}

    with TestClient(app, raise_server_exceptions=False) as client:
        found = client.post("/people", json={"type": "or", "conditions": [
            {"field": "name", "op": "ilike", "val": "ann"},
            {"type": "and", "conditions": [{"field": "active", "op": "=", "val": "no"},
                                          {"field": "age", "op": "<", "val": 30}]}]}).json()
        assert found == {"ids": [1, 2, 5]}

        refused = client.post("/people", json={"format": "page"}).json()
        assert (refused["code"], refused["message"], refused["error"]) == (
            422, "验证失败", [{"field": "page", "message": "format = page 时，必须设置 page，如: page = 1"}])

        # an operator outside the vocabulary is refused by the request model, a value the column
        # cannot take by the builder: both are validation failures naming the place
        failed = client.post("/people", json={"type": "and", "conditions": [{"field": "age", "op": "~", "val": 1}]})
        assert (failed.json()["code"], failed.json()["error"]) == (422, [{"field": "op", "message": OPERATORS}])
        failed = client.post("/people", json={"type": "and", "conditions": [{"field": "age", "op": "=", "val": "x"}]})
        assert (failed.json()["code"], failed.json()["error"]) == (
            422, [{"field": "age", "message": "不能将'x'(type str)转换为'age'type int"}])


def test_a_condition_nested_too_deep_raises_instead_of_crashing(run_python):
    ran = run_python(
        """
        from typing import Optional
        from pydantic import ValidationError
        from sqlmodel import Field, SQLModel
        from varnolith_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition
        from varnolith_core.tools.filtercraft import QueryBuilder

        class QbDeep(SQLModel, table=True):
            id: Optional[int] = Field(default=None, primary_key=True)
            name: str = ""

        node = QuerySimpleCondition(field="name", op="=", val="x")
        for _ in range(100_000):
            node = QueryLogicOperation(type="and", conditions=[node])
        # A request refuses the depth when it is read; the builder, handed the
        # tree itself, stops at the recursion limit.
        for build in (lambda: QueryRequest(type="and", conditions=[node]),
                      lambda: QueryBuilder.get_where(node, QbDeep)):
            try:
                build()
            except (RecursionError, ValidationError) as e:
                print(type(e).__name__)
        shallow = QueryRequest(type="or", conditions=[QueryLogicOperation(type="and", conditions=[
            QuerySimpleCondition(field="name", op="=", val="x")])])
        print(QueryBuilder.get_where(shallow, QbDeep))
        """
    ).check()
    lines = ran.stdout.splitlines()
    assert lines == ["ValidationError", "RecursionError", "qbdeep.name = :name_1"]
