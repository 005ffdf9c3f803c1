"""DataService.query: structured query requests answered with lists, pages and
trees on real SQLite and PostgreSQL sessions, tenant-isolated."""

import asyncio
import contextlib
import contextvars
import inspect
import re
from typing import List, Optional

import pytest
from fastapi import Depends, FastAPI, HTTPException
from fastapi.exceptions import RequestValidationError
from fastapi.testclient import TestClient
from sqlalchemy import event
from sqlalchemy.exc import DBAPIError
from sqlmodel import Field, Relationship, SQLModel, func, select, text
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import ScratchDatabase, serve_queries
from varnolith_core.exception.faultkinds import PermissionException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.element import Paging
from varnolith_core.schemas.query_request import (
    MAX_TREE_CHILDREN,
    QueryOrderBy,
    QueryRequest,
    QuerySimpleCondition,
    QueryTree,
)
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.filtercraft import QueryBuilder
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.realmguard import TenantManager
from varnolith_core.utils.replykit import ResponseUtil

UNBOUND = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


class DqPerson(SQLModel, table=True):
    __tablename__ = "dq_person"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    age: int = 0
    tenant_id: Optional[int] = None


class DqPersonResponse(SQLModel):
    id: Optional[int] = None
    name: str = ""


class DqNote(SQLModel, table=True):
    """No tenant column."""
    __tablename__ = "dq_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    text: str = ""


class DqDept(SQLModel, table=True):
    __tablename__ = "dq_dept"
    id: Optional[int] = Field(default=None, primary_key=True)
    pid: Optional[int] = None
    name: str = ""
    tenant_id: Optional[int] = None
    members: List["DqMember"] = Relationship(sa_relationship_kwargs={"order_by": "DqMember.id"})
    tags: List["DqTag"] = Relationship(sa_relationship_kwargs={"order_by": "DqTag.id"})
    badges: List["DqBadge"] = Relationship()


class DqMember(SQLModel, table=True):
    __tablename__ = "dq_member"
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key="dq_dept.id")
    name: str = ""
    tenant_id: Optional[int] = None


class DqTag(SQLModel, table=True):
    """A child table without tenant column."""
    __tablename__ = "dq_tag"
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key="dq_dept.id")
    name: str = ""


class DqBadge(SQLModel, table=True):
    """A child table that no table route serves."""
    __tablename__ = "dq_badge"
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key="dq_dept.id")
    name: str = ""


def age_of(i):
    return 20 + i % 5


# ids 1-25 in tenant 7, 26-30 in tenant 8, 31 without tenant
PEOPLE = [DqPerson(id=i, name=f"p{i:02d}", age=age_of(i), tenant_id=7 if i <= 25 else 8 if i <= 30 else None)
          for i in range(1, 32)]
TENANT_7 = list(range(1, 26))

DEPTS = [
    DqDept(id=1, pid=None, name="root", tenant_id=7),
    DqDept(id=2, pid=1, name="child", tenant_id=7),
    DqDept(id=3, pid=None, name="other", tenant_id=8),
    DqDept(id=4, pid=2, name="leaf", tenant_id=7),
]
MEMBERS = [
    DqMember(id=1, dept_id=1, name="m-a", tenant_id=7),
    DqMember(id=2, dept_id=1, name="m-x", tenant_id=8),  # of another tenant, under a department of tenant 7
    DqMember(id=3, dept_id=2, name="m-b", tenant_id=7),
    DqMember(id=4, dept_id=3, name="m-c", tenant_id=8),
]
TAGS = [DqTag(id=1, dept_id=1, name="t-1"), DqTag(id=2, dept_id=2, name="t-2"), DqTag(id=3, dept_id=3, name="t-3")]


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    """The module's tables, filled once per dialect."""
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(DqPerson, DqNote, DqDept, DqMember, DqTag, DqBadge)
    database.add(*[DqPerson.model_validate(p.model_dump()) for p in PEOPLE])
    database.add(*[DqNote(id=i, text=f"n{i}") for i in (1, 2, 3)])
    database.add(*[type(row).model_validate(row.model_dump()) for row in DEPTS + MEMBERS + TAGS])
    yield database
    database.close()


@pytest.fixture(scope="module", autouse=True)
def children_served():
    """The children classes of the trees below are served by table routes the test users may query."""
    serve_queries(["tester", "web"], DqMember, DqTag)


def in_context(work, *, tenant=7, enabled=True, bind=True, user="tester"):
    """work() (a coroutine function) in a fresh context, bound as a request of `user` of tenant `tenant` would be."""

    async def scoped():
        if bind:
            TenantManager.set_from_token(user_name=user, tenant_id=tenant, tenant_enabled=enabled)
        return await work()

    return contextvars.Context().run(asyncio.run, scoped())


def ask(database, query, model_class=DqPerson, response_class=None, *, service=DataService, **binding):
    """service.query(...) on a new session of the database, in a context of its own."""

    async def work():
        async with AsyncSession(database.engine) as db:
            return await service.query(db, query, model_class=model_class, response_class=response_class)

    return in_context(work, **binding)


@contextlib.contextmanager
def statements_of(database):
    """The SQL statements sent to the database while the block runs, in order."""
    seen = []

    def record(connection, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    engine = database.engine.sync_engine
    event.listen(engine, "before_cursor_execute", record)
    try:
        yield seen
    finally:
        event.remove(engine, "before_cursor_execute", record)


def leaf(field, op, val=None):
    return QuerySimpleCondition(field=field, op=op, val=val)


def by(*items):
    return [QueryOrderBy(field=f, order=o) for f, o in items]


def sql(statement):
    return " ".join(str(statement.compile(compile_kwargs={"literal_binds": True})).split())


def clause(statement, keyword):
    """What follows `keyword` in the statement's SQL, up to the next clause; None without it."""
    found = re.search(rf" {keyword} (.*?)(?: (?:ORDER BY|LIMIT|OFFSET) |$)", sql(statement))
    return found.group(1) if found else None


def select_of(query, model_class=DqPerson, **binding):
    async def work():
        return DataService._get_select(query, model_class=model_class)

    return in_context(work, **binding)


def count_of(query, model_class=DqPerson, **binding):
    async def work():
        return DataService._get_select_count(query, model_class)

    return in_context(work, **binding)


# ---- the operations ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, asynchronous, positional, keyword_only", [
    ("query", True, ["db", "query"], ["model_class", "response_class"]),
    ("_get_select", False, ["query"], ["model_class"]),
    ("_get_select_count", False, ["query", "model_class"], []),
])
def test_the_query_operations(name, asynchronous, positional, keyword_only):
    assert isinstance(vars(DataService)[name], classmethod)
    function = getattr(DataService, name)
    assert inspect.iscoroutinefunction(function) is asynchronous
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
    assert [p.name for p in parameters if p.kind is p.KEYWORD_ONLY] == keyword_only
    assert all(p.default is p.empty for p in parameters)


def test_query_needs_both_classes_by_keyword():
    with pytest.raises(TypeError, match="response_class"):
        DataService.query(None, QueryRequest(), model_class=DqNote)
    with pytest.raises(TypeError, match="positional argument"):
        DataService.query(None, QueryRequest(), DqNote, None)


# ---- the row statement ---------------------------------------------------------------------------

def by_code(**given):
    """A request as code may build it, not read through the request model, which refuses some of
    these (conditions without the type that joins them, a format outside "list", "page", "tree")."""
    return QueryRequest.model_construct(**given)


WHOLE = ["id", "name", "age", "tenant_id"]
DEPT = ["id", "pid", "name", "tenant_id"]
TREE = QueryTree(field_tag="dept")


@pytest.mark.parametrize("model_class, given, selected, columns, limit, offset", [
    (DqPerson, dict(format="page", page=3, size=10), [], WHOLE, "10", "20"),
    (DqPerson, dict(page=1, size=10), [], WHOLE, "10", "0"),
    (DqPerson, dict(format="list", page=2, size=5), [], WHOLE, "5", "5"),
    (DqPerson, dict(), [], WHOLE, "20", None),
    (DqPerson, dict(format="list", size=7), [], WHOLE, "7", None),
    (DqDept, dict(tree=TREE, page=3, size=30), [], DEPT, "30", None),
    (DqDept, dict(format="tree", tree=TREE, fields=["name"]), [], DEPT, "100", None),
    (DqPerson, dict(fields=["name as n", "age"]), ["name", "age"], ["name", "age"], "20", None),
    (DqPerson, dict(format="page", page=2, size=3, fields=["id"]), ["id"], ["id"], "3", "3"),
    (DqPerson, dict(format="Tree", tree=TREE, fields=["name"]), ["name"], ["name"], "20", None),
])
def test_selection_offset_and_limit(model_class, given, selected, columns, limit, offset):
    selected_fields, statement = select_of(by_code(**given), model_class)
    assert [field.key for field in selected_fields] == selected
    assert isinstance(selected_fields, list)
    assert [column.name for column in statement.selected_columns] == columns
    assert (clause(statement, "LIMIT"), clause(statement, "OFFSET")) == (limit, offset)


ROOT_OR = QueryRequest(type="or", conditions=[leaf("name", "=", "p01"), leaf("name", "=", "p26")])


@pytest.mark.parametrize("model_class, query, binding, where", [
    (DqPerson, QueryRequest(), dict(tenant=7), "dq_person.tenant_id = 7"),
    (DqPerson, QueryRequest(), dict(tenant=8), "dq_person.tenant_id = 8"),
    (DqPerson, QueryRequest(), dict(tenant=7, enabled=False), None),
    (DqNote, QueryRequest(), dict(bind=False), None),
    (DqNote, QueryRequest(type="and", conditions=[leaf("id", ">", 1)]), dict(bind=False), "dq_note.id > 1"),
    (DqPerson, QueryRequest(type="and", conditions=[leaf("age", ">=", 23)]), dict(tenant=7),
     "dq_person.tenant_id = 7 AND dq_person.age >= 23"),
    # built by code: a request read by the model needs the type that joins its conditions
    (DqPerson, QueryRequest.model_construct(conditions=[leaf("age", ">=", 23)]), dict(tenant=7), "dq_person.tenant_id = 7"),
    (DqPerson, QueryRequest(type="and", conditions=[]), dict(tenant=7), "dq_person.tenant_id = 7"),
    (DqPerson, ROOT_OR, dict(tenant=7),
     "dq_person.tenant_id = 7 AND (dq_person.name = 'p01' OR dq_person.name = 'p26')"),
    (DqPerson, ROOT_OR, dict(enabled=False), "dq_person.name = 'p01' OR dq_person.name = 'p26'"),
])
def test_filters_of_rows_and_count_alike(model_class, query, binding, where):
    _, statement = select_of(query.model_copy(deep=True), model_class, **binding)
    assert clause(statement, "WHERE") == where
    normalised = query.model_copy(deep=True)
    select_of(normalised, model_class, **binding)
    count = count_of(normalised, model_class, **binding)
    table = model_class.__tablename__
    assert sql(count) == f"SELECT count(*) AS count_1 FROM {table}" + (f" WHERE {where}" if where else "")


@pytest.mark.parametrize("orderby, order", [
    (None, None),
    ([], None),
    (by(("age", "desc"), ("id", "asc")), "dq_person.age DESC, dq_person.id"),
    (by(("name", None)), "dq_person.name"),
])
def test_ordering_of_the_row_statement(orderby, order):
    _, statement = select_of(QueryRequest(orderby=orderby))
    assert clause(statement, "ORDER BY") == order


def test_the_count_takes_no_ordering_offset_limit_or_fields():
    query = QueryRequest(format="page", page=4, size=3, fields=["name"], orderby=by(("age", "desc")))
    select_of(query)
    assert sql(count_of(query)) == "SELECT count(*) AS count_1 FROM dq_person WHERE dq_person.tenant_id = 7"


# ---- eager loading of a tree's children ----------------------------------------------------------------

def loaded(database, query, model_class=DqDept, **binding):
    """Runs the row statement of `query` alone: the statements sent and, per row, the names of
    the loaded children or None when the relationship was not loaded."""

    async def work():
        _, statement = DataService._get_select(query, model_class=model_class)
        async with AsyncSession(database.engine) as db:
            with statements_of(database) as seen:
                rows = (await db.exec(statement.order_by(DqDept.id))).all()
            relation = query.tree.field_children
            return len(seen), {row.name: ([child.name for child in vars(row)[relation]]
                                          if relation in vars(row) else None) for row in rows}

    return in_context(work, **binding)


@pytest.mark.parametrize("tree, binding, statements, children", [
    (dict(field_children="members"), dict(tenant=7), 2,
     {"root": ["m-a"], "child": ["m-b"], "leaf": []}),
    (dict(field_children="members"), dict(tenant=8), 2, {"other": ["m-c"]}),
    (dict(field_children="members"), dict(enabled=False), 2,
     {"root": ["m-a", "m-x"], "child": ["m-b"], "other": ["m-c"], "leaf": []}),
    (dict(field_children="tags"), dict(tenant=7), 2, {"root": ["t-1"], "child": ["t-2"], "leaf": []}),
])
def test_children_are_loaded_with_the_rows_in_the_users_tenant(database, tree, binding, statements, children):
    query = QueryRequest(tree=QueryTree(field_tag="dept", children_tag="member", **tree))
    assert loaded(database, query, **binding) == (statements, children)


def test_children_are_loaded_only_for_trees(database):
    query = QueryRequest(format="list", tree=QueryTree(field_tag="dept", children_tag="m", field_children="members"))
    assert loaded(database, query) == (1, {"root": None, "child": None, "leaf": None})


def test_the_children_of_one_tenant_never_reach_another(database):
    """One engine, tenants in turn: every statement keeps the tenant it was built for."""
    query = dict(tree=QueryTree(field_tag="dept", children_tag="member", field_children="members"))
    seen = [loaded(database, QueryRequest(**query), tenant=tenant)[1] for tenant in (7, 8, 7, 8)]
    assert seen == [{"root": ["m-a"], "child": ["m-b"], "leaf": []}, {"other": ["m-c"]}] * 2


# ---- lists and pages on the database -------------------------------------------------------------------

def ids(rows):
    return [row["id"] for row in rows]


AGE_23_UP = [i for i in TENANT_7 if age_of(i) >= 23]


@pytest.mark.parametrize("given, binding, page, size, total, expected", [
    (dict(format="page", page=3, size=10), dict(tenant=7), 3, 10, 25, TENANT_7[20:]),
    (dict(page=1, size=10), dict(tenant=7), 1, 10, 25, TENANT_7[:10]),
    (dict(page=2), dict(tenant=8), 2, 20, 5, []),
    (dict(page=1), dict(tenant=8), 1, 20, 5, [26, 27, 28, 29, 30]),
    (dict(page=2, size=4, type="AND", conditions=[leaf("age", ">=", 23)]), dict(tenant=7), 2, 4, len(AGE_23_UP),
     AGE_23_UP[4:8]),
    (dict(page=1, size=50, conditions=[leaf("age", ">=", 23)]), dict(tenant=7), 1, 50, 25, TENANT_7),
    (dict(page=1, size=50, type="or", conditions=[leaf("id", "=", 3), leaf("id", "=", 27)]), dict(tenant=7),
     1, 50, 1, [3]),
    (dict(page=2, size=30), dict(enabled=False), 2, 30, 31, [31]),
])
def test_pages(database, given, binding, page, size, total, expected):
    paging = ask(database, by_code(orderby=by(("id", "asc")), **given), **binding)
    assert isinstance(paging, Paging)
    assert (paging.page, paging.size, paging.total, ids(paging.rows)) == (page, size, total, expected)


def where_of(sql_text):
    """The WHERE clause of a statement's SQL as sent, up to ORDER BY, LIMIT or OFFSET, each
    placeholder written "?" (the drivers number them by their place in the statement)."""
    text_ = re.sub(r"\$\d+|%\(\w+\)s|%s", "?", " ".join(sql_text.split()))
    found = re.search(r" WHERE (.*?)(?: ORDER BY | LIMIT | OFFSET |$)", text_)
    return found.group(1) if found else None


@pytest.mark.parametrize("given, binding", [
    (dict(page=2, size=4, type="and", conditions=[leaf("age", ">=", 23), leaf("name", "like", "p")]), dict(tenant=7)),
    (dict(page=1, size=5, type="or", conditions=[leaf("id", "in", [3, 27]), leaf("age", "is_null")]), dict(tenant=8)),
    (dict(page=1, size=5), dict(tenant=7)),
    (dict(page=1, size=5), dict(enabled=False)),
])
def test_a_page_counts_with_the_condition_of_its_rows(database, monkeypatch, given, binding):
    """The request is checked once, and the COUNT filters with the very condition the rows were
    selected with (its values converted once)."""
    checked = []
    check = QueryBuilder.check_query_request
    monkeypatch.setattr(QueryBuilder, "check_query_request",
                        classmethod(lambda cls, query: checked.append(query) or check(query)))
    query = by_code(orderby=by(("id", "desc")), **given)
    with statements_of(database) as seen:
        paging = ask(database, query, **binding)
    rows, count = [s for s in seen if "dq_person" in s.lower()][-2:]
    assert "count(" in count.lower() and "count(" not in rows.lower()
    assert where_of(count) == where_of(rows)
    assert ("tenant_id" in (where_of(rows) or "")) == binding.get("enabled", True)
    assert checked == [query]
    everything = ask(database, by_code(orderby=by(("id", "desc")), **{**given, "page": 1, "size": 1000}), **binding)
    assert paging.total == everything.total == len(everything.rows)


@pytest.mark.parametrize("given, binding, expected", [
    (dict(), dict(tenant=7), TENANT_7[:20]),
    (dict(page=2, size=5, format="list"), dict(tenant=7), TENANT_7[5:10]),
    (dict(size=3), dict(tenant=8), [26, 27, 28]),
    (dict(size=100), dict(enabled=False), list(range(1, 32))),
    (dict(size=100, type="and", conditions=[leaf("age", ">=", 23)]), dict(tenant=7), AGE_23_UP),
    (dict(size=100, type=None, conditions=[leaf("age", ">=", 23)]), dict(tenant=8), [26, 27, 28, 29, 30]),
    (dict(size=100, type="or", conditions=[leaf("name", "=", "p02"), leaf("name", "=", "p28")]), dict(tenant=8), [28]),
    (dict(size=100, type="or", conditions=[leaf("name", "=", "p02"), leaf("name", "=", "p28")]),
     dict(enabled=False), [2, 28]),
])
def test_lists(database, given, binding, expected):
    rows = ask(database, by_code(orderby=by(("id", "asc")), **given), **binding)
    assert isinstance(rows, list) and ids(rows) == expected


def test_fields_ordering_and_response_classes(database):
    query = QueryRequest(fields=["name as who", "age"], size=4, orderby=by(("age", "desc"), ("id", "desc")))
    assert ask(database, query) == [{"who": "p24", "age": 24}, {"who": "p19", "age": 24},
                                    {"who": "p14", "age": 24}, {"who": "p09", "age": 24}]
    query = QueryRequest(page=1, size=2, orderby=by(("name", "asc")))
    paging = ask(database, query, response_class=DqPersonResponse)
    assert paging.rows == [{"id": 1, "name": "p01"}, {"id": 2, "name": "p02"}]
    query = QueryRequest(page=1, size=2, fields=["id as key"], orderby=by(("id", "desc")))
    assert ask(database, query).model_dump() == {"page": 1, "size": 2, "total": 25, "rows": [{"key": 25}, {"key": 24}]}


def test_tables_without_tenant_need_no_user_context(database):
    query = QueryRequest(page=1, size=2, orderby=by(("id", "desc")))
    paging = ask(database, query, DqNote, bind=False)
    assert (paging.total, paging.rows) == (3, [{"id": 3, "text": "n3"}, {"id": 2, "text": "n2"}])


@pytest.mark.parametrize("given, sent", [
    (dict(page=3, size=10), ["LIMIT", "count("]),
    (dict(format="list"), ["LIMIT"]),
    (dict(tree=QueryTree(field_tag="dept", children_tag="m", field_children="members")),
     ["count(", "LIMIT", "dq_member"]),
    (dict(tree=QueryTree(field_tag="dept")), ["LIMIT"]),
])
def test_statements_sent(database, given, sent):
    """A page costs the rows and then the count, which carries no ordering, offset or limit;
    a tree's children are counted first, then come in one statement for all rows."""
    model_class = DqDept if "tree" in given else DqPerson
    with statements_of(database) as seen:
        ask(database, QueryRequest(orderby=by(("id", "desc")), **given), model_class)
    assert len(seen) == len(sent)
    for statement, marker in zip(seen, sent):
        assert marker in statement
    if "page" in given:
        assert "ORDER BY" in seen[0] and "OFFSET" in seen[0]
        assert not re.search("ORDER BY|LIMIT|OFFSET", seen[1])


def test_the_request_is_normalised_in_place(database):
    query = QueryRequest(page=2, conditions=[])
    ask(database, query)
    assert (query.format, query.page, query.size, query.conditions) == ("page", 2, 20, None)
    query = QueryRequest(tree=QueryTree(field_tag="dept"), page=5)
    ask(database, query, DqDept)
    assert (query.format, query.page, query.size) == ("tree", 1, 100)


# ---- trees on the database ---------------------------------------------------------------------------

def outline(nodes):
    """(tag, name, outline of the children or None when a node has no "children")."""
    return [(node["tag"], node["name"], outline(node["children"]) if "children" in node else None)
            for node in nodes]


LINKED = dict(field_id="id", field_pid="pid")
MEMBERS_OF = dict(field_children="members", children_tag="member")


@pytest.mark.parametrize("tree, extra, binding, expected", [
    (LINKED | MEMBERS_OF, {}, dict(tenant=7),
     [("dept", "root", [("member", "m-a", None),
                        ("dept", "child", [("member", "m-b", None), ("dept", "leaf", None)])])]),
    (LINKED | MEMBERS_OF, {}, dict(enabled=False),
     [("dept", "root", [("member", "m-a", None), ("member", "m-x", None),
                        ("dept", "child", [("member", "m-b", None), ("dept", "leaf", None)])]),
      ("dept", "other", [("member", "m-c", None)])]),
    (LINKED | MEMBERS_OF, {}, dict(tenant=8), [("dept", "other", [("member", "m-c", None)])]),
    (MEMBERS_OF, {}, dict(tenant=7),
     [("dept", "root", [("member", "m-a", None)]), ("dept", "child", [("member", "m-b", None)]),
      ("dept", "leaf", None)]),
    (LINKED | dict(field_children="tags", children_tag="tag"), {}, dict(tenant=7),
     [("dept", "root", [("tag", "t-1", None), ("dept", "child", [("tag", "t-2", None), ("dept", "leaf", None)])])]),
    (LINKED, {}, dict(tenant=7), [("dept", "root", [("dept", "child", [("dept", "leaf", None)])])]),
    # the tree is built from at most `size` rows; never offset, whatever the page
    (LINKED, dict(size=2, page=2), dict(tenant=7), [("dept", "root", [("dept", "child", None)])]),
    (LINKED, dict(size=1, orderby=by(("id", "desc"))), dict(enabled=False), [("dept", "leaf", None)]),
])
def test_trees(database, tree, extra, binding, expected):
    query = QueryRequest(tree=QueryTree(field_tag="dept", **tree), **{"orderby": by(("id", "asc")), **extra})
    assert outline(ask(database, query, DqDept, **binding)) == expected


def test_tree_nodes_and_their_fields(database):
    query = QueryRequest(tree=QueryTree(field_tag="dept", **MEMBERS_OF, children_fields=["name as who"]),
                         fields=["name as title", "id"], orderby=by(("id", "asc")), size=1)
    assert ask(database, query, DqDept) == [
        {"tag": "dept", "title": "root", "id": 1, "children": [{"tag": "member", "who": "m-a"}]}]


def test_a_format_other_than_page_and_list_gets_a_tree(database):
    query = by_code(format="Tree", tree=QueryTree(field_tag="dept"), orderby=by(("id", "asc")))
    assert outline(ask(database, query, DqDept)) == [("dept", "root", None), ("dept", "child", None),
                                                     ("dept", "leaf", None)]


@pytest.mark.parametrize("tree, user, refusal", [
    (dict(field_children="badges", children_tag="badge"), "tester",
     (RequestValidationError, [{"loc": ("query", "field_children"), "type": "value_error",
                                "msg": "field_children:badges 关联的「DqBadge」没有表路由提供查询，不能作为子查询"}])),
    (dict(field_children="members", children_tag="member"), "stranger",
     (PermissionException, "拒绝 -> stranger - dq_member - query")),
])
def test_tree_children_only_from_a_served_class_the_user_may_query(database, tree, user, refusal):
    """Refused before any statement, also where the caller gives no response class."""
    with statements_of(database) as seen, pytest.raises(refusal[0]) as caught:
        ask(database, QueryRequest(tree=QueryTree(field_tag="dept", **tree)), DqDept, user=user)
    error = caught.value
    assert (error.errors() if isinstance(error, RequestValidationError) else error.errors) == refusal[1]
    assert seen == []


@pytest.fixture
def crowded_department(database):
    """Department 10 of tenant 9 with one child more than a tree may carry, department 11 with one;
    removed afterwards."""
    from sqlalchemy import delete, insert

    async def write(session, statements):
        for statement, rows in statements:
            await session.exec(statement, params=rows)
        await session.commit()

    crowd = [dict(id=100 + n, dept_id=10, name=f"crowd-{n}", tenant_id=9) for n in range(MAX_TREE_CHILDREN + 1)]
    database._run(lambda session: write(session, [
        (insert(DqDept), [dict(id=10, name="crowded", tenant_id=9), dict(id=11, name="quiet", tenant_id=9)]),
        (insert(DqMember), crowd + [dict(id=99, dept_id=11, name="alone", tenant_id=9)])]))
    yield
    database._run(lambda session: write(session, [(delete(DqMember).where(DqMember.tenant_id == 9), None),
                                                  (delete(DqDept).where(DqDept.tenant_id == 9), None)]))


def test_a_tree_carries_a_bounded_number_of_children(database, crowded_department):
    """The children of the rows a tree selects are counted before they are read: one more than the bound
    is refused, whatever rows of other tenants the table holds."""
    tree = QueryTree(field_tag="dept", **MEMBERS_OF)
    crowded = QueryRequest(tree=tree, orderby=by(("id", "asc")))
    with statements_of(database) as seen, pytest.raises(RequestValidationError) as caught:
        ask(database, crowded, DqDept, tenant=9)
    assert caught.value.errors()[0]["loc"] == ("query", "tree.field_children")
    assert f"树的子节点最多 {MAX_TREE_CHILDREN} 个" in caught.value.errors()[0]["msg"]
    assert len(seen) == 1 and "count" in seen[0].lower()  # the rows were never read
    quiet = QueryRequest(tree=tree, orderby=by(("id", "desc")), size=1)
    assert outline(ask(database, quiet, DqDept, tenant=9)) == [("dept", "quiet", [("member", "alone", None)])]


# ---- failures ---------------------------------------------------------------------------------------

NEEDS_TAG = "format = tree 时，必须设置 query.tree.field_tag"


@pytest.mark.parametrize("given, loc, msg", [
    (dict(format="page"), "page", "format = page 时，必须设置 page，如: page = 1"),
    (dict(format="tree"), "tree", NEEDS_TAG),
    (dict(tree=QueryTree(children_tag="m")), "tree", NEEDS_TAG),
    (dict(tree=QueryTree(field_tag="d", field_children="members")), "tree",
     "包含子查询 field_children:members 时，必须设置 query.tree.children_tag"),
    (dict(tree=QueryTree(field_tag="d", field_pid="pid")), "tree", "tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"),
])
def test_invalid_requests_are_refused_before_any_statement(database, given, loc, msg):
    with statements_of(database) as seen, pytest.raises(RequestValidationError) as caught:
        ask(database, QueryRequest(**given), DqDept)
    assert caught.value.errors() == [{"loc": ("query", loc), "msg": msg, "type": "value_error"}]
    assert seen == []


def failure(database, query, model_class=DqPerson, **binding):
    with statements_of(database) as seen:
        try:
            ask(database, query, model_class, **binding)
        except HTTPException as error:
            return (error.status_code, error.detail), len(seen)
        except RequestValueError as error:  # a mistake the builder finds: a ValueError answered as 422
            return (ValueError, str(error), error.errors()[0]["loc"][-1]), len(seen)
        except RequestValidationError as error:
            return error.errors()[0]["loc"], len(seen)
        except ValueError as error:
            return (type(error), str(error)), len(seen)
    raise AssertionError("no failure")


TENANT_TREE = QueryTree(field_tag="dept", children_tag="member", field_children="members")


@pytest.mark.parametrize("query, model_class, binding, expected", [
    (QueryRequest(), DqPerson, dict(bind=False), ((401, UNBOUND), 0)),
    (QueryRequest(page=1), DqPerson, dict(tenant=None), (("query", "tenant_enabled"), 0)),
    (QueryRequest(page=1), DqPerson, dict(tenant=0), (("query", "tenant_enabled"), 0)),
    (QueryRequest(type="and", conditions=[leaf("age", "=", 1)]), DqPerson, dict(bind=False), ((401, UNBOUND), 0)),
    (QueryRequest(tree=TENANT_TREE), DqDept, dict(bind=False), ((401, UNBOUND), 0)),
    (QueryRequest(type="and", conditions=[leaf("nosuch", "=", 1)]), DqPerson, {},
     ((ValueError, "DqPerson中没有'nosuch'字段", "nosuch"), 0)),
    # built by code: the request model refuses the logic type and the scalar of IN itself
    (QueryRequest.model_construct(type="xor", conditions=[leaf("age", "=", 1)]), DqPerson, {},
     ((ValueError, "不支持逻辑运算符: xor", "type"), 0)),
    (QueryRequest(type="and", conditions=[QuerySimpleCondition.model_construct(field="age", op="in", val="3")]),
     DqNote, dict(bind=False), ((ValueError, "DqNote中没有'age'字段", "age"), 0)),
    (QueryRequest(orderby=by(("nosuch", "desc"))), DqPerson, {},
     ((ValueError, "DqPerson中没有'nosuch'字段", "nosuch"), 0)),
    (QueryRequest.model_construct(fields=["a.b"]), DqPerson, {}, ((ValueError, "无法解析字段表达式: a.b", "fields"), 0)),
])
def test_failures_propagate(database, query, model_class, binding, expected):
    assert failure(database, query, model_class, **binding) == expected




# ---- operations reach each other through the class ------------------------------------------------------

def test_query_goes_through_the_class_it_was_called_on(database):
    calls = []

    class Recording(DataService):
        @staticmethod
        def _reset_schema(db, db_model_class):
            calls.append(("_reset_schema", db_model_class))
            DataService._reset_schema(db, db_model_class)

        @classmethod
        def _get_select(cls, query, *, model_class):
            calls.append(("_get_select", model_class))
            selected_fields, statement = super()._get_select(query, model_class=model_class)
            return [], statement.where(DqPerson.age == 24)

        @classmethod
        def _get_select_count(cls, query, model_class):
            calls.append(("_get_select_count", model_class))
            return super()._get_select_count(query, model_class).where(DqPerson.age == 24)

    paging = ask(database, QueryRequest(page=1, size=2, orderby=by(("id", "asc"))), service=Recording)
    assert (paging.total, ids(paging.rows)) == (5, [4, 9])
    assert calls == [("_reset_schema", DqPerson), ("_get_select", DqPerson), ("_get_select_count", DqPerson)]
    calls.clear()
    assert ids(ask(database, QueryRequest(size=2, orderby=by(("id", "asc"))), service=Recording)) == [4, 9]
    assert calls == [("_reset_schema", DqPerson), ("_get_select", DqPerson)]


def test_statement_builders_replaced_on_the_service_itself_are_asked(database, monkeypatch):
    calls = []
    select_of, count_of = DataService._get_select, DataService._get_select_count
    monkeypatch.setattr(DataService, "_get_select", classmethod(
        lambda cls, query, *, model_class: calls.append("select") or select_of(query, model_class=model_class)))
    monkeypatch.setattr(DataService, "_get_select_count", classmethod(
        lambda cls, query, model_class: calls.append("count") or count_of(query, model_class).where(DqPerson.age == 24)))
    paging = ask(database, QueryRequest(page=1, size=2, orderby=by(("id", "asc"))))
    assert calls == ["select", "count"] and paging.total == 5


def test_a_derived_service_s_own_statements_are_kept_to_the_tenant(database):
    """Statements that a derived service builds itself, without the tenant condition, are not taken
    for the service's own: the session still keeps them to the user's tenant."""

    class Careless(DataService):
        @classmethod
        def _get_select(cls, query, *, model_class):
            return [], select(model_class).order_by(model_class.id).limit(query.size)

        @classmethod
        def _get_select_count(cls, query, model_class):
            return select(func.count()).select_from(model_class)

    paging = ask(database, QueryRequest(page=1, size=40), service=Careless)
    assert paging.total == 25 and ids(paging.rows) == list(range(1, 26))


def test_a_failing_count_returns_no_page(database):
    class BrokenCount(DataService):
        @classmethod
        def _get_select_count(cls, query, model_class):
            return select(text("count(*) FROM dq_nowhere"))

    with statements_of(database) as seen, pytest.raises(DBAPIError) as caught:
        ask(database, QueryRequest(page=1), service=BrokenCount)
    assert "dq_nowhere" in str(caught.value)
    assert len(seen) == 2


@pytest.mark.parametrize("pair, message", [
    (lambda statement: (statement,), "not enough values to unpack (expected 2, got 1)"),
    (lambda statement: ([], statement, None), "too many values to unpack (expected 2)"),
])
def test_the_statement_pair_is_unpacked(database, pair, message):
    class Odd(DataService):
        @classmethod
        def _get_select(cls, query, *, model_class):
            return pair(super()._get_select(query, model_class=model_class)[1])

    with pytest.raises(ValueError, match=re.escape(message)):
        ask(database, QueryRequest(), service=Odd)
    Listed = type("Listed", (DataService,), {"_get_select": classmethod(
        lambda cls, query, *, model_class: list(DataService._get_select(query, model_class=model_class)))})
    assert len(ask(database, QueryRequest(size=3), service=Listed)) == 3


# ---- through a web application --------------------------------------------------------------------------

MODELS = {"people": DqPerson, "depts": DqDept, "notes": DqNote}


@pytest.fixture(scope="module")
def client(database):
    app = FastAPI()

    async def session():
        async with AsyncSession(database.engine) as db:
            yield db

    async def bind_user(tenant: int = 7):
        TenantManager.set_from_token(user_name="web", tenant_id=tenant, tenant_enabled=True)

    @app.post("/{table}/query", dependencies=[Depends(bind_user)])
    async def run_query(table: str, query: QueryRequest, db: AsyncSession = Depends(session)):
        data = await DataService.query(db, query, model_class=MODELS[table], response_class=None)
        return ResponseUtil.success(data=data)

    register_exception_handlers(app)
    with TestClient(app, raise_server_exceptions=False) as client:
        yield client


def success(data, name):
    return {"success": True, "code": 200, "message": "操作成功", "data": data, "name": name}


@pytest.mark.parametrize("path, body, reply", [
    ("/people/query", {"page": 3, "size": 10, "fields": ["id"], "orderby": [{"field": "id"}]},
     success({"page": 3, "size": 10, "total": 25, "rows": [{"id": i} for i in range(21, 26)]}, "Paging")),
    ("/people/query?tenant=8",
     {"page": 1, "size": 2, "fields": ["name as n"], "orderby": [{"field": "id", "order": "DESC"}]},
     success({"page": 1, "size": 2, "total": 5, "rows": [{"n": "p30"}, {"n": "p29"}]}, "Paging")),
    ("/people/query", {"type": "AND", "conditions": [{"field": "age", "op": ">=", "val": "24"}],
                       "orderby": [{"field": "id"}], "size": 2},
     success([{"id": 4, "name": "p04", "age": 24, "tenant_id": 7}, {"id": 9, "name": "p09", "age": 24, "tenant_id": 7}],
             "list")),
    ("/depts/query", {"tree": {"field_tag": "d", "field_id": "id", "field_pid": "pid", "field_children": "members",
                               "children_tag": "m", "children_fields": ["name"]},
                      "fields": ["name"], "orderby": [{"field": "id"}]},
     success([{"tag": "d", "name": "root", "children": [
         {"tag": "m", "name": "m-a"},
         {"tag": "d", "name": "child", "children": [{"tag": "m", "name": "m-b"}, {"tag": "d", "name": "leaf"}]}]}],
         "list")),
    ("/notes/query", {"format": "page", "page": 2, "size": 2, "orderby": [{"field": "id"}]},
     success({"page": 2, "size": 2, "total": 3, "rows": [{"id": 3, "text": "n3"}]}, "Paging")),
    ("/people/query", {"format": "page"},
     {"success": False, "code": 422, "message": "验证失败",
      "error": [{"field": "page", "message": "format = page 时，必须设置 page，如: page = 1"}],
      "name": "RequestValidationError (http://testserver/people/query)"}),
    ("/people/query?tenant=0", {},
     {"success": False, "code": 422, "message": "验证失败",
      "error": [{"field": "tenant_enabled", "message": "多租户模式下，tenant_id = null"}],
      "name": "RequestValidationError (http://testserver/people/query?tenant=0)"}),
    # a name the table lacks is the client's mistake: a validation failure that names it
    ("/people/query", {"type": "and", "conditions": [{"field": "nosuch", "op": "=", "val": 1}]},
     {"success": False, "code": 422, "message": "验证失败",
      "error": [{"field": "nosuch", "message": "DqPerson中没有'nosuch'字段"}],
      "name": "RequestValidationError (http://testserver/people/query)"}),
])
def test_queries_through_the_web_application(client, path, body, reply):
    assert client.post(path, json=body).json() == reply
