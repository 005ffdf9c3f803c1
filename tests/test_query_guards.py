"""Query requests a client may send, answered by DataService.query and by the query route of a
generic table controller, on SQLite and PostgreSQL: every name resolves only to a mapped column
(with a response class, only to a field it shows), a request is bounded, plain date-and-time
fields filter and are stamped, and shaping a result leaves the session's rows usable."""

import asyncio
import contextlib
import contextvars
from datetime import datetime, timedelta, timezone
from typing import List, Optional

import pytest
from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ConfigDict, ValidationError
from sqlalchemy import event
from sqlmodel import Field, Relationship, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import ScratchDatabase
from conftest import serve_queries
from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.query_request import (
    MAX_CONDITION_DEPTH,
    MAX_CONDITION_NODES,
    MAX_CONDITION_VALUES,
    MAX_FIELDS,
    MAX_ORDER_ITEMS,
    MAX_PAGE,
    MAX_SIZE,
    QueryLogicOperation,
    QueryOrderBy,
    QueryRequest,
    QuerySimpleCondition,
    QueryTree,
)
from varnolith_core.exception.faultkinds import PermissionException
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.tools.realmguard import TenantManager

UTC = timezone.utc


class QgAccount(SQLModel, table=True):
    __tablename__ = "qg_account"
    id: Optional[int] = Field(default=None, primary_key=True)
    user_name: str = ""
    pass_word: str = ""
    joined: Optional[datetime] = None  # a plain datetime: kept aware, given back in UTC
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None
    sessions: List["QgSession"] = Relationship(back_populates="account",
                                               sa_relationship_kwargs={"order_by": "QgSession.id"})

    def describe(self):
        return self.user_name


class QgSession(SQLModel, table=True):
    __tablename__ = "qg_session"
    id: Optional[int] = Field(default=None, primary_key=True)
    account_id: Optional[int] = Field(default=None, foreign_key="qg_account.id")
    parent_id: Optional[int] = None
    token: str = ""
    account: Optional[QgAccount] = Relationship(back_populates="sessions")


class QgAccountResponse(SQLModel):
    id: Optional[int] = None
    user_name: str = ""
    joined: Optional[datetime] = None


class QgAccountPlain(BaseModel):
    """A response class of plain pydantic, as a host application may well write it."""
    model_config = ConfigDict(from_attributes=True)
    id: int
    user_name: str


def at(day, hour=0, minute=0):
    return datetime(2024, 5, day, hour, minute, tzinfo=UTC)


ACCOUNTS = [
    dict(id=1, user_name="ann", pass_word="$2b$12$abc", joined=at(1, 8, 30)),
    dict(id=2, user_name="bob", pass_word="$2b$12$xyz", joined=at(2)),
    dict(id=3, user_name="cat", pass_word="$2b$12$aaa", joined=at(3, 12)),
]
SESSIONS = [dict(id=1, account_id=1, token="t1"), dict(id=2, account_id=1, parent_id=1, token="t2"),
            dict(id=3, account_id=2, token="t3")]


def filled(database):
    database.create(QgAccount, QgSession)
    database.add(*[QgAccount(**row) for row in ACCOUNTS])
    database.add(*[QgSession(**row) for row in SESSIONS])
    return database


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    """The two tables, filled once per dialect; the tests of this fixture only read."""
    database = filled(ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param)))
    yield database
    database.close()


@contextlib.contextmanager
def statements_of(database):
    seen = []

    def record(connection, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    event.listen(database.engine.sync_engine, "before_cursor_execute", record)
    try:
        yield seen
    finally:
        event.remove(database.engine.sync_engine, "before_cursor_execute", record)


TESTER = "tester"


@pytest.fixture(autouse=True)
def sessions_served():
    """The children of the trees below, the sessions of an account, are served by a table route
    the test user may query (granted again where a test before seeded a policy of its own)."""
    try:
        PermissionService().has_permission(TESTER, QgSession.__tablename__, "query")
    except PermissionException:
        serve_queries([TESTER], QgSession)


def in_context(work):
    """work() (a coroutine function) in a fresh context, bound as a request of user "tester"."""

    async def scoped():
        TenantManager.set_from_token(user_name=TESTER, tenant_id=None, tenant_enabled=False)
        return await work()

    return contextvars.Context().run(asyncio.run, scoped())


def ask(database, query, response_class=None):
    async def work():
        async with AsyncSession(database.engine) as db:
            return await DataService.query(db, query, model_class=QgAccount, response_class=response_class)

    return in_context(work)


def refusal(database, query, response_class=None):
    """The message of the ValueError that refused the query, and the number of statements sent."""
    with statements_of(database) as seen, pytest.raises(ValueError) as caught:
        ask(database, query, response_class)
    return str(caught.value), len(seen)


def leaf(field, op="=", val="x"):
    return QuerySimpleCondition(field=field, op=op, val=val)


def request(**given):
    return QueryRequest(**given)


# ---- the generic table controller, served -----------------------------------------------------------

OFF = RouterConfig(enabled=False)


@pytest.fixture
def serve(as_administrator, database):
    """serve(calls): the query routes of qg_account declared by AuthController, without response class
    under /whole and with the plain one under /shown, and the one of qg_session, their sessions taken from
    `database`. Posts every (path, body) of `calls` as an administrator (as_administrator) and answers the
    replies' JSON, in order."""
    app = FastAPI()

    async def session():
        async with AsyncSession(database.engine) as db:
            yield db

    for prefix, model_class, response_schema in (("/whole", QgAccount, None), ("/shown", QgAccount, QgAccountPlain),
                                                 ("/sessions", QgSession, None)):
        router = AuthController.create(db_config_name="Main", table_name=model_class.__tablename__,
                                       model_class=model_class, response_schema=response_schema, prefix=prefix,
                                       create_router=OFF, read_router=OFF, update_router=OFF, delete_router=OFF)
        app.include_router(router)
        app.dependency_overrides[router.get_async_session] = session
    register_exception_handlers(app)
    send = as_administrator(app)
    return lambda calls: send([("POST", path, body) for path, body in calls])


def body(query):
    return query.model_dump(exclude_none=True)


def refused_reply(message, path, field):
    """A name the request may not use is the client's mistake: a validation failure naming it."""
    return {"success": False, "code": 422, "message": "验证失败", "error": [{"field": field, "message": message}],
            "name": f"RequestValidationError (http://testserver{path})"}


def rows_of(reply):
    assert reply["success"] is True, reply
    data = reply["data"]
    return data["rows"] if isinstance(data, dict) else data


# ---- 1. a name resolves only to a mapped column ------------------------------------------------------

# names the table class answers to that are no mapped column, and one it does not answer to
NOT_COLUMNS = ["sessions", "describe", "__doc__", "__class__", "metadata", "__tablename__", "model_validate",
               "_sa_instance_state", "nosuch"]
CHILD_NOT_COLUMNS = ["account" if name == "sessions" else name for name in NOT_COLUMNS]
CHILDREN = dict(field_tag="a", field_children="sessions", children_tag="s")

# where a name stands: the request made with it there
TOP_PLACES = {
    "nested condition": lambda name: request(type="and", conditions=[
        leaf("user_name"), QueryLogicOperation(type="or", conditions=[leaf("id", "=", 1), leaf(name)])]),
    "field": lambda name: request(fields=["id", name]),
    "field with alias": lambda name: request(fields=[f"{name} as shown"]),
    "field of a page": lambda name: request(page=1, fields=[name]),
    "order item": lambda name: request(orderby=[QueryOrderBy(field="id"), QueryOrderBy(field=name, order="desc")]),
    "tree id": lambda name: request(tree=QueryTree(field_tag="a", field_id=name, field_pid="id")),
    "tree parent id": lambda name: request(tree=QueryTree(field_tag="a", field_id="id", field_pid=name)),
    "tree field": lambda name: request(tree=QueryTree(field_tag="a"), fields=["id", name]),
}
CHILD_PLACES = {
    "children id": lambda name: request(tree=QueryTree(**CHILDREN, children_id=name, children_pid="parent_id")),
    "children parent id": lambda name: request(tree=QueryTree(**CHILDREN, children_id="id", children_pid=name)),
    "children field": lambda name: request(tree=QueryTree(**CHILDREN, children_fields=["token", name])),
}
# the relationship of a tree's children must be one; a column, a method or anything else is refused
NOT_RELATIONSHIPS = ["user_name", "describe", "__class__", "metadata", "_sa_instance_state", "nosuch"]

REFUSED_NAMES = (
    [(place, name, "QgAccount") for place in TOP_PLACES for name in NOT_COLUMNS]
    + [(place, name, "QgSession") for place in CHILD_PLACES for name in CHILD_NOT_COLUMNS]
    + [("tree children", name, "QgAccount") for name in NOT_RELATIONSHIPS]
)


def placed(place, name):
    if place == "tree children":
        return request(tree=QueryTree(field_tag="a", field_children=name, children_tag="s"))
    return {**TOP_PLACES, **CHILD_PLACES}[place](name)


@pytest.mark.parametrize("place, name, owner", REFUSED_NAMES)
def test_a_name_that_is_no_mapped_column_is_refused_before_any_statement(database, place, name, owner):
    assert refusal(database, placed(place, name)) == (f"{owner}中没有'{name}'字段", 0)


def test_refused_names_through_the_table_route(serve):
    calls = [("/whole/query", body(placed(place, name))) for place, name, _ in REFUSED_NAMES]
    replies = serve(calls)
    assert replies == [refused_reply(f"{owner}中没有'{name}'字段", "/whole/query", name)
                       for _, name, owner in REFUSED_NAMES]


@pytest.mark.parametrize("query, expected", [
    (request(fields=["user_name as who", "id"], orderby=[QueryOrderBy(field="id", order="desc")], size=2),
     [{"who": "cat", "id": 3}, {"who": "bob", "id": 2}]),
    (request(page=1, size=1, fields=["id"], orderby=[QueryOrderBy(field="id")], type="and",
             conditions=[leaf("pass_word", "like", "$2b$12$a")]),
     {"page": 1, "size": 1, "total": 2, "rows": [{"id": 1}]}),
    (request(tree=QueryTree(**CHILDREN, children_id="id", children_pid="parent_id", children_fields=["token"]),
             fields=["user_name"], orderby=[QueryOrderBy(field="id")], size=2),
     [{"tag": "a", "user_name": "ann",
       "children": [{"tag": "s", "token": "t1", "children": [{"tag": "s", "token": "t2"}]}]},
      {"tag": "a", "user_name": "bob", "children": [{"tag": "s", "token": "t3"}]}]),
])
def test_without_response_class_every_mapped_column_may_be_named(database, query, expected):
    result = ask(database, query)
    assert (result.model_dump() if hasattr(result, "model_dump") else result) == expected


# ---- 2. a response class hides what it hides -----------------------------------------------------------

HIDDEN = {
    "field": request(fields=["user_name", "pass_word"]),
    "field with alias": request(fields=["pass_word as p"]),
    "field of a page": request(page=1, size=5, fields=["pass_word"]),
    "condition": request(type="and", conditions=[leaf("pass_word", "like", "$2b$12$a")]),
    "condition of a page": request(page=1, type="or", conditions=[leaf("id", "=", 1), leaf("pass_word", ">=", "$")]),
    "order item": request(orderby=[QueryOrderBy(field="pass_word")]),
    "tree id": request(tree=QueryTree(field_tag="a", field_id="pass_word", field_pid="id")),
    "tree field": request(tree=QueryTree(field_tag="a"), fields=["pass_word"]),
    "a column the response class lacks": request(fields=["update_by"]),
}


@pytest.mark.parametrize("response_class", [QgAccountResponse, QgAccountPlain])
@pytest.mark.parametrize("query", HIDDEN.values(), ids=HIDDEN.keys())
def test_a_field_the_response_class_lacks_is_refused(database, query, response_class):
    name = "update_by" if "update_by" in str(query.fields) else "pass_word"
    assert refusal(database, query, response_class) == (f"QgAccount中没有'{name}'字段", 0)


@pytest.mark.parametrize("response_class, rows", [
    (QgAccountResponse, [{"id": 1, "user_name": "ann", "joined": "2024-05-01 08:30:00"},
                         {"id": 2, "user_name": "bob", "joined": "2024-05-02 00:00:00"}]),
    (QgAccountPlain, [{"id": 1, "user_name": "ann"}, {"id": 2, "user_name": "bob"}]),
])
@pytest.mark.parametrize("given", [dict(), dict(page=1), dict(tree=QueryTree(field_tag="a"))],
                         ids=["list", "page", "tree"])
def test_rows_carry_exactly_the_response_classs_fields(database, response_class, rows, given):
    query = request(orderby=[QueryOrderBy(field="id")], size=2, **given)
    result = ask(database, query, response_class)
    if "page" in given:
        assert (result.total, result.rows) == (3, rows)
    else:
        assert result == [({"tag": "a"} | row) if "tree" in given else row for row in rows]


def test_hidden_columns_through_the_table_route(serve):
    """The route of a table with a response class shows and takes only its fields; the route
    without one every column."""
    calls = [("/shown/query", body(query)) for query in HIDDEN.values()] + [
        ("/shown/query", {"page": 1, "size": 2, "orderby": [{"field": "id"}]}),
        ("/shown/query", {"fields": ["user_name as who"], "orderby": [{"field": "id", "order": "desc"}], "size": 1}),
        ("/whole/query", {"fields": ["pass_word"], "orderby": [{"field": "id"}], "size": 1}),
    ]
    replies = serve(calls)
    hidden = replies[:len(HIDDEN)]
    hidden_names = ["update_by" if "update_by" in str(query.fields) else "pass_word" for query in HIDDEN.values()]
    assert hidden == [refused_reply(f"QgAccount中没有'{name}'字段", "/shown/query", name) for name in hidden_names]
    page, narrowed, whole = replies[len(HIDDEN):]
    assert page["data"] == {"page": 1, "size": 2, "total": 3, "rows": [{"id": 1, "user_name": "ann"},
                                                                       {"id": 2, "user_name": "bob"}]}
    assert rows_of(narrowed) == [{"who": "cat"}]
    assert rows_of(whole) == [{"pass_word": "$2b$12$abc"}]


# ---- 3. a request is bounded ----------------------------------------------------------------------------

def nested(depth):
    """A chain of condition nodes `depth` levels deep: logic nodes down to one leaf."""
    node = {"field": "id", "op": ">", "val": 0}
    for _ in range(depth - 1):
        node = {"type": "and", "conditions": [node]}
    return node


def some_of(count):
    return [{"field": "id", "op": "=", "val": 1 + i % 3} for i in range(count)]


def children_fields(count):
    return {"tree": {**CHILDREN, "children_fields": ["token"] * count}}


# limit: (the body just within it, the body just beyond it, the field the refusal names)
BOUNDS = {
    "fields": ({"fields": ["id"] * MAX_FIELDS}, {"fields": ["id"] * (MAX_FIELDS + 1)}, "fields"),
    "order items": ({"orderby": [{"field": "id"}] * MAX_ORDER_ITEMS},
                    {"orderby": [{"field": "id"}] * (MAX_ORDER_ITEMS + 1)}, "orderby"),
    "condition nodes": ({"type": "or", "conditions": some_of(MAX_CONDITION_NODES)},
                        {"type": "or", "conditions": some_of(MAX_CONDITION_NODES + 1)}, "conditions"),
    "condition nodes nested": (
        {"type": "and", "conditions": [{"type": "or", "conditions": some_of(MAX_CONDITION_NODES - 1)}]},
        {"type": "and", "conditions": [{"type": "or", "conditions": some_of(MAX_CONDITION_NODES)}]}, "conditions"),
    "depth": ({"type": "and", "conditions": [nested(MAX_CONDITION_DEPTH)]},
              {"type": "and", "conditions": [nested(MAX_CONDITION_DEPTH + 1)]}, "conditions"),
    "listed values": (
        {"type": "or", "conditions": [{"field": "id", "op": "in", "val": list(range(MAX_CONDITION_VALUES))}]},
        {"type": "or", "conditions": [{"field": "id", "op": "in", "val": list(range(MAX_CONDITION_VALUES + 1))}]},
        "conditions"),
    "listed values in all": (
        {"type": "or", "conditions": [{"field": "id", "op": "in", "val": [1] * (MAX_CONDITION_VALUES // 2)}] * 2},
        {"type": "or", "conditions": [{"field": "id", "op": "in", "val": [1] * (MAX_CONDITION_VALUES // 2)}] * 2
         + [{"field": "id", "op": "not_in", "val": [1, 2]}]}, "conditions"),
    "children fields": (children_fields(MAX_FIELDS), children_fields(MAX_FIELDS + 1), "children_fields"),
    "page": ({"page": 1}, {"page": 0}, "page"),
    "size": ({"size": 1}, {"size": 0}, "size"),
    "negative size": ({"size": 1}, {"size": -1}, "size"),
    # a page holds at most MAX_SIZE rows; the last page's offset still fits 64 bits
    "largest size": ({"size": MAX_SIZE}, {"size": MAX_SIZE + 1}, "size"),
    "offset of 64 bits": ({"page": MAX_PAGE, "size": MAX_SIZE}, {"page": MAX_PAGE + 1, "size": 1}, "page"),
    "offset of a list": ({"format": "list", "page": MAX_PAGE, "size": MAX_SIZE},
                         {"format": "list", "page": MAX_PAGE + 1}, "page"),
}


@pytest.mark.parametrize("within, beyond, field", BOUNDS.values(), ids=BOUNDS.keys())
def test_bounds_of_a_request(database, within, beyond, field):
    assert ask(database, QueryRequest.model_validate(within)) is not None
    with statements_of(database) as seen, pytest.raises((ValidationError, RequestValidationError)) as caught:
        ask(database, QueryRequest.model_validate(beyond))
    assert seen == []
    assert caught.value.errors()[0]["loc"][-1] == field


def test_bounds_through_the_table_route(serve):
    replies = serve([("/whole/query", given) for within, beyond, _ in BOUNDS.values() for given in (within, beyond)])
    for (name, (_, _, field)), answered, refused in zip(BOUNDS.items(), replies[0::2], replies[1::2]):
        assert answered["success"] is True, (name, answered)
        assert (refused["code"], refused["message"], [error["field"] for error in refused["error"]]) == (
            422, "验证失败", [field]), (name, refused)


def test_a_huge_field_list_is_refused_before_its_names_are_read():
    with pytest.raises(ValidationError) as caught:
        QueryRequest(fields=["id"] * 1_000_000)
    assert [(error["loc"], error["type"]) for error in caught.value.errors()] == [(("fields",), "value_error")]


# ---- 4. plain date-and-time fields filter and are stamped ------------------------------------------------

def between(low, high):
    return dict(type="and", conditions=[leaf("joined", ">=", low), leaf("joined", "<", high)])


@pytest.mark.parametrize("given, ids", [
    (between("2024-05-01", "2024-05-03"), [1, 2]),
    (between("2024-05-01 08:30:00", "2024-05-01T08:30:01"), [1]),
    (between("2024-05-02T00:00:00+00:00", "2024-05-04"), [2, 3]),
    (between("2024-05-02T01:00:00+02:00", "2024-05-02T01:00:01+01:00"), [2]),  # 23:00 and 00:00:01 in UTC
    (dict(type="and", conditions=[leaf("joined", "in", ["2024-05-02", "2024-05-03 12:00:00"])]), [2, 3]),
])
def test_a_date_range_on_a_plain_datetime_field(database, given, ids):
    rows = ask(database, request(fields=["id"], orderby=[QueryOrderBy(field="id")], **given))
    assert [row["id"] for row in rows] == ids


def test_a_date_range_through_the_table_route(serve):
    range_of = {"type": "and", "conditions": [{"field": "joined", "op": ">=", "val": "2024-05-02"},
                                              {"field": "joined", "op": "<=", "val": "2024-05-03 12:00:00"}]}
    replies = serve([("/whole/query", {"page": 1, "fields": ["id", "joined as day"], **range_of})])
    assert replies[0]["data"] == {"page": 1, "size": 20, "total": 2, "rows": [
        {"id": 2, "day": "2024-05-02 00:00:00"}, {"id": 3, "day": "2024-05-03 12:00:00"}]}


@pytest.mark.parametrize("dialect", ["sqlite", "postgresql"])
def test_an_update_stamps_a_plain_datetime_field(scratch_database, dialect):
    database = filled(scratch_database(dialect))

    async def work():
        async with AsyncSession(database.engine) as db:
            before = datetime.now(UTC)
            await DataService.update(db, 2, model_class=QgAccount, update_model={"user_name": "bo"})
            stamped = (await DataService.read(db, 2, model_class=QgAccount)).update_at
            return before, stamped

    before, stamped = in_context(work)
    assert stamped is not None and stamped.utcoffset() == timedelta(0)
    assert before <= stamped <= datetime.now(UTC)


# ---- 5. shaping a result leaves the session's rows intact --------------------------------------------

@pytest.mark.parametrize("dialect", ["sqlite", "postgresql"])
@pytest.mark.parametrize("query", [
    request(page=1, size=10),
    request(size=10),
    request(tree=QueryTree(**CHILDREN, children_id="id", children_pid="parent_id")),
], ids=["page", "list", "tree"])
def test_a_read_a_query_and_an_update_of_one_row_in_one_session(scratch_database, dialect, query):
    database = filled(scratch_database(dialect))

    async def work():
        async with AsyncSession(database.engine) as db:
            row = await DataService.read(db, 1, model_class=QgAccount)
            await DataService.query(db, query, model_class=QgAccount, response_class=None)
            updated = await DataService.update(db, 1, model_class=QgAccount, update_model={"user_name": "anna"})
            again = await DataService.query(db, request(fields=["user_name"], type="and",
                                                        conditions=[leaf("id", "=", 1)]),
                                            model_class=QgAccount, response_class=None)
            return row, updated, row.user_name, again

    row, updated, name, again = in_context(work)
    assert updated is row and name == "anna" and again == [{"user_name": "anna"}]
    assert database.one(QgAccount.__table__.select().where(QgAccount.id == 1)).user_name == "anna"
