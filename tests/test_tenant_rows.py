"""Tenant isolation and permissions on every row the ORM reads or writes, through the table routes of a
host application: two tenants, shelves and their books (a book keeps a secret that its routes never
show), on SQLite and PostgreSQL, in development and production.

The models are written as the code generator writes them: a one-to-many relationship leaves the rows
that refer to a deleted row to the database (passive deletes), the many-to-one side loads with the row.
The host declared two more relationships of its own: the notes of a shelf, without passive deletes,
and its labels, which no table route serves."""

import contextvars
import re
import uuid
from datetime import datetime, timedelta, timezone
from typing import List, Optional

import httpx
import pytest
from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError
from sqlalchemy import delete, event, update
from sqlalchemy import select as sa_select
from sqlalchemy import text
from sqlmodel import Field, Relationship, SQLModel, func, select
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import run_on_engines, token_for
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import VarnolithException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.query_request import QueryRequest, QuerySimpleCondition, QueryTree
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.tools.realmguard import TenantManager

SUFFIX = uuid.uuid4().hex[:8]
SHELF, BOOK, NOTE, LABEL = (f"ti_{name}_{SUFFIX}" for name in ("shelf", "book", "note", "label"))


class Stamped(SQLModel):
    """The tenant and audit fields, in tables, replies and (as a careless host may write them) inputs."""
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None


class TiShelf(Stamped, table=True):
    __tablename__ = SHELF
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    books: List["TiBook"] = Relationship(back_populates="shelf", sa_relationship_kwargs={
        "passive_deletes": "all", "lazy": "selectin", "order_by": "TiBook.id"})
    notes: List["TiNote"] = Relationship(sa_relationship_kwargs={"order_by": "TiNote.id"})
    labels: List["TiLabel"] = Relationship(sa_relationship_kwargs={"passive_deletes": "all"})


class TiBook(Stamped, table=True):
    __tablename__ = BOOK
    id: Optional[int] = Field(default=None, primary_key=True)
    shelf_id: int = Field(foreign_key=f"{SHELF}.id")
    title: str = ""
    secret: str = ""
    shelf: Optional[TiShelf] = Relationship(back_populates="books", sa_relationship_kwargs={"lazy": "joined"})


class TiNote(SQLModel, table=True):
    __tablename__ = NOTE
    id: Optional[int] = Field(default=None, primary_key=True)
    shelf_id: Optional[int] = Field(default=None, foreign_key=f"{SHELF}.id")
    text: str = ""
    tenant_id: Optional[int] = None


class TiLabel(SQLModel, table=True):
    __tablename__ = LABEL
    id: Optional[int] = Field(default=None, primary_key=True)
    shelf_id: Optional[int] = Field(default=None, foreign_key=f"{SHELF}.id")
    text: str = ""


class ShelfBrief(SQLModel):
    id: int
    name: str


class BookBrief(SQLModel):
    id: int
    title: str
    tenant_id: Optional[int] = None


class BookOut(Stamped):
    id: int
    shelf_id: int
    title: str
    shelf: Optional[ShelfBrief] = None


class ShelfOut(SQLModel):
    id: int
    name: str
    tenant_id: Optional[int] = None
    books: List[BookBrief] = []


class ShelfIn(SQLModel):
    name: str


class BookIn(Stamped):
    """A create schema that carries the stamped fields."""
    shelf_id: int
    title: str = ""
    secret: str = ""


class BookChange(Stamped):
    """An update schema that carries the key and the stamped fields."""
    id: Optional[int] = None
    shelf_id: Optional[int] = None
    title: Optional[str] = None


ALICE, BOB, CAROL = "alice", "bob", "carol"  # tenant 1, tenant 2, tenant 1 without the books' permissions
TENANTS = {ALICE: 1, BOB: 2, CAROL: 1}
ROLES = {ALICE: [SHELF, BOOK], BOB: [SHELF, BOOK], CAROL: [SHELF]}

# shelf 1 (tenant 1) holds a book and a note of each tenant (rows of tenant 2 written before references
# were checked); shelf 2 (tenant 2) holds a book and a note of each tenant; shelf 3 (tenant 1) only a note
# of tenant 2; shelf 4 (tenant 1) nothing
SHELVES = [(1, "one", 1), (2, "two", 2), (3, "three", 1), (4, "four", 1)]
BOOKS = [(1, 1, "a1", 1), (2, 1, "b-in-one", 2), (3, 2, "b2", 2), (4, 2, "a-in-two", 1)]
NOTES = [(1, 1, "n-a", 1), (2, 1, "n-b", 2), (3, 3, "n-b3", 2), (4, 2, "n-a2", 1)]
TABLES = [TiShelf.__table__, TiBook.__table__, TiNote.__table__, TiLabel.__table__]


@pytest.fixture(scope="module", params=["Main", "Pg"], ids=["sqlite", "postgresql"])
def source(request):
    """The tables in a data source of the application (SQLite or PostgreSQL), and the table routes of
    shelves and books served from it: (its name, its engine, the application, the permissions the routes
    recorded, the query routes they declared)."""
    engine = DatabaseEngine().get_engine(request.param)
    SQLModel.metadata.create_all(engine, tables=TABLES)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
        patch.setattr(AuthController, "query_routes", {})
        routers = [
            AuthController.create(db_config_name=request.param, table_name=SHELF, model_class=TiShelf,
                                  create_schema=ShelfIn, update_schema=ShelfIn, response_schema=ShelfOut),
            AuthController.create(db_config_name=request.param, table_name=BOOK, model_class=TiBook,
                                  create_schema=BookIn, update_schema=BookChange, response_schema=BookOut),
        ]
        rules = dict(AuthRouter.permission_rules)
        query_routes = dict(AuthController.query_routes)
    app = FastAPI()
    for router in routers:
        app.include_router(router)
    register_exception_handlers(app)
    yield request.param, engine, app, rules, query_routes
    SQLModel.metadata.drop_all(engine, tables=TABLES)


def seed(engine):
    """The rows above, and nothing else, in the tables."""
    with engine.begin() as connection:
        for table in reversed(TABLES):
            connection.execute(table.delete())
        connection.execute(TiShelf.__table__.insert(), [dict(id=i, name=n, tenant_id=t) for i, n, t in SHELVES])
        connection.execute(TiBook.__table__.insert(), [
            dict(id=i, shelf_id=s, title=title, secret=f"secret of {title}", tenant_id=t, create_by="seed")
            for i, s, title, t in BOOKS])
        connection.execute(TiNote.__table__.insert(), [dict(id=i, shelf_id=s, text=x, tenant_id=t)
                                                        for i, s, x, t in NOTES])
        connection.execute(TiLabel.__table__.insert(), [dict(id=1, shelf_id=1, text="label")])
        if engine.dialect.name == "postgresql":  # new rows are numbered after the given ones
            for table in TABLES:
                connection.execute(text(f"SELECT setval(pg_get_serial_sequence('{table.name}', 'id'), "
                                        f"(SELECT max(id) FROM {table.name}))"))


class Site:
    """The served application with fresh rows; run(calls) sends each (user, method, path, body) with
    that user's token and answers the replies' JSON; rows(table) reads a table back."""

    def __init__(self, engine, app, rules, prod):
        self.engine, self.app, self.rules, self.prod = engine, app, rules, prod
        seed(engine)

    def run(self, calls):
        async def main():
            service = PermissionService()
            await service.initialize(self.rules)
            for user, roles in ROLES.items():
                for role in roles:
                    await service.add_role_for_user(user=user, role=role)
            tokens = {user: token_for(user) for user in TENANTS}
            transport = httpx.ASGITransport(app=self.app, raise_app_exceptions=False)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                return [(await client.request(method, path, json=body,
                                              headers={"Authorization": f"Bearer {tokens[user]}"})).json()
                        for user, method, path, body in calls]

        return run_on_engines(main)

    def rows(self, table, *columns):
        with self.engine.connect() as connection:
            statement = sa_select(*(table.c[name] for name in columns)).order_by(table.c.id)
            return [tuple(row) for row in connection.execute(statement)]

    def refused(self, reply, code, message, error):
        """The reply is the refusal `code` with `message`; its detail `error` is shown in development only."""
        assert (reply["success"], reply["code"]) == (False, code), reply
        if self.prod:
            assert reply["message"].startswith(message) and reply["message"] != message
            assert reply["error"] is None
        else:
            assert (reply["message"], reply["error"]) == (message, error)


@pytest.fixture(params=["dev", "prod"])
def site(request, source, monkeypatch, auth_users):
    monkeypatch.setattr(AppConfig.environment, "model", request.param)
    monkeypatch.setattr(AppConfig.environment, "is_prod", request.param == "prod")
    monkeypatch.setattr(AppConfig.auth.tenant, "enabled", True)
    _, engine, app, rules, query_routes = source
    monkeypatch.setattr(AuthController, "query_routes", query_routes)
    for user, tenant in TENANTS.items():
        auth_users.add(user, tenant_id=tenant)
    return Site(engine, app, rules, request.param == "prod")


def data(reply):
    assert reply["success"] is True, reply
    return reply["data"]


def tree_of(children, **more):
    return {"tree": {"field_tag": "shelf", "field_children": children, "children_tag": "book", **more},
            "fields": ["id", "name"], "orderby": [{"field": "id"}]}


# ---- tree children ------------------------------------------------------------------------------------

NO_PERMISSION = "非法访问，没有权限授权"


def test_tree_children_need_the_related_routes_permission_and_are_shown_as_it_shows_them(site):
    one_shelf = {"type": "and", "conditions": [{"field": "id", "op": "=", "val": 1}]}
    shown, narrowed, hidden, refused, unserved = site.run([
        (ALICE, "POST", f"/{SHELF}/query", {**tree_of("books"), **one_shelf}),
        (ALICE, "POST", f"/{SHELF}/query", {**tree_of("books", children_fields=["title as t"]), **one_shelf}),
        (ALICE, "POST", f"/{SHELF}/query", tree_of("books", children_fields=["title", "secret"])),
        (CAROL, "POST", f"/{SHELF}/query", tree_of("books")),
        (ALICE, "POST", f"/{SHELF}/query", tree_of("labels")),
    ])
    (shelf,) = data(shown)
    # the children of tenant 1 only, each with the fields of the book route's response class
    assert [(child["tag"], child["id"], child["title"]) for child in shelf["children"]] == [("book", 1, "a1")]
    assert set(shelf["children"][0]) == {"tag", *BookOut.model_fields}
    assert shelf["children"][0]["shelf"] == {"id": 1, "name": "one"}
    assert data(narrowed) == [{"tag": "shelf", "id": 1, "name": "one", "children": [{"tag": "book", "t": "a1"}]}]
    # a field the book routes never show cannot be named
    site.refused(hidden, 422, "验证失败", [{"field": "secret", "message": "TiBook中没有'secret'字段"}])
    # a user refused the books' query route is refused their rows as children
    site.refused(refused, 403, NO_PERMISSION, f"拒绝 -> carol - {BOOK} - query")
    site.refused(unserved, 422, "验证失败", [
        {"field": "field_children", "message": "field_children:labels 关联的「TiLabel」没有表路由提供查询，不能作为子查询"}])


# ---- relationships the models load themselves ------------------------------------------------------------

def test_relationship_loads_keep_to_the_users_tenant_and_nested_rows_are_shaped(site):
    read_one, read_two, listed, paged, book_in_two = site.run([
        (ALICE, "GET", f"/{SHELF}/1", None),
        (BOB, "GET", f"/{SHELF}/2", None),
        (ALICE, "POST", f"/{SHELF}/query", {"orderby": [{"field": "id"}]}),
        (ALICE, "POST", f"/{SHELF}/query", {"page": 1, "size": 2, "orderby": [{"field": "id"}]}),
        (ALICE, "GET", f"/{BOOK}/4", None),
    ])
    a1 = {"id": 1, "title": "a1", "tenant_id": 1}
    assert data(read_one) == {"id": 1, "name": "one", "tenant_id": 1, "books": [a1]}  # selectin, by key
    assert data(read_two)["books"] == [{"id": 3, "title": "b2", "tenant_id": 2}]
    shelves = [{"id": 1, "name": "one", "tenant_id": 1, "books": [a1]},
               {"id": 3, "name": "three", "tenant_id": 1, "books": []},
               {"id": 4, "name": "four", "tenant_id": 1, "books": []}]
    assert data(listed) == shelves
    assert data(paged) == {"page": 1, "size": 2, "total": 3, "rows": shelves[:2]}
    # a book of tenant 1 on a shelf of tenant 2 (joined with the book): the shelf is not shown
    assert data(book_in_two)["shelf"] is None and data(book_in_two)["title"] == "a-in-two"
    assert "secret of" not in str([read_one, read_two, listed, paged, book_in_two])


@pytest.mark.parametrize("tenant, shelf, notes", [(1, 1, ["n-a"]), (2, 2, [])])
def test_a_lazy_load_on_attribute_access_keeps_to_the_users_tenant(source, tenant, shelf, notes):
    """The notes of a shelf are loaded when they are first read (here in the session's worker)."""
    name, engine, *_ = source
    seed(engine)

    async def work():
        TenantManager.set_from_token(user_name="reader", tenant_id=tenant, tenant_enabled=True)
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            row = await DataService.read(db, shelf, model_class=TiShelf)
            return await db.run_sync(lambda _: [note.text for note in row.notes])

    assert run_on_engines(work) == notes


def in_context(work, binding):
    """work() in a fresh context, bound as `binding` says: None binds nothing, else (tenant id, isolation)."""

    async def scoped():
        if binding is not None:
            TenantManager.set_from_token(user_name="someone", tenant_id=binding[0], tenant_enabled=binding[1])
        return await work()

    return contextvars.Context().run(run_on_engines, scoped)


async def notes_read(db):
    return sorted(note.text for note in (await db.exec(select(TiNote))).all())


async def notes_counted(db):
    return (await db.exec(select(func.count()).select_from(TiNote))).one()


async def books_with_their_shelves(db):
    books = (await db.exec(select(TiBook))).all()
    return sorted((book.title, book.shelf.name if book.shelf else None) for book in books)


async def notes_changed(db):
    changed = (await db.exec(update(TiNote).values(text="changed"))).rowcount
    deleted = (await db.exec(delete(TiNote))).rowcount
    await db.rollback()
    return changed, deleted


ALL_BOOKS = [("a-in-two", "two"), ("a1", "one"), ("b-in-one", "one"), ("b2", "two")]

# binding: the notes read, their count, the books with their shelves, notes updated and deleted in bulk
SEEN = {
    "nothing bound": (None, (["n-a", "n-a2", "n-b", "n-b3"], 4, ALL_BOOKS, (4, 4))),
    "isolation off": ((None, False), (["n-a", "n-a2", "n-b", "n-b3"], 4, ALL_BOOKS, (4, 4))),
    "tenant 1": ((1, True), (["n-a", "n-a2"], 2, [("a-in-two", None), ("a1", "one")], (2, 2))),
    "tenant 2": ((2, True), (["n-b", "n-b3"], 2, [("b-in-one", None), ("b2", "two")], (2, 2))),
}


@pytest.mark.parametrize("binding, seen", SEEN.values(), ids=SEEN.keys())
def test_every_orm_statement_of_a_session_keeps_to_the_tenant(source, binding, seen):
    """Statements the host writes itself too: rows, a count over a table, rows with a relationship
    joined, bulk updates and deletes."""
    name, engine, *_ = source
    seed(engine)

    async def work():
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            return (await notes_read(db), await notes_counted(db), await books_with_their_shelves(db),
                    await notes_changed(db))

    assert in_context(work, binding) == seen


@pytest.mark.parametrize("query, model_class", [
    (QueryRequest(page=1, size=2), TiShelf),
    (QueryRequest(type="and", conditions=[QuerySimpleCondition(field="title", op="like", val="a")]), TiBook),
    (QueryRequest(tree=QueryTree(field_tag="shelf")), TiShelf),
])
def test_every_statement_of_a_query_tests_the_tenant_of_every_table_it_reads(source, query, model_class):
    """The statements of DataService carry the tenant condition, and so do the statements that load
    their rows' relationships: no table is read without it."""
    name, engine, *_ = source
    seed(engine)
    seen = []

    def record(connection, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    async def work():
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            return await DataService.query(db, query, model_class=model_class, response_class=None)

    sent_by = DatabaseEngine().get_async_engine(name).sync_engine
    event.listen(sent_by, "before_cursor_execute", record)
    try:
        in_context(work, (1, True))
    finally:
        event.remove(sent_by, "before_cursor_execute", record)
    tables = [table.name for table in TABLES]
    tested = [{table: len(re.findall(rf"\b{table}\.tenant_id = ", statement)) for table in tables
               if f"{table}." in statement} for statement in seen]
    assert tested and all(count >= 1 for statement in tested for count in statement.values()), seen


@pytest.mark.parametrize("statement", [notes_read, notes_counted, books_with_their_shelves, notes_changed])
def test_isolation_without_a_tenant_refuses_every_statement_on_tenant_rows(source, statement):
    name, engine, *_ = source
    seed(engine)

    async def work():
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            with pytest.raises(RequestValidationError) as caught:
                await statement(db)
            labels = (await db.exec(select(TiLabel.text))).all()  # a table without tenants is no concern
            return caught.value.errors()[0]["loc"], labels

    assert in_context(work, (None, True)) == (("query", "tenant_enabled"), ["label"])


# ---- deletes -----------------------------------------------------------------------------------------

def test_a_delete_leaves_other_rows_to_the_database_and_a_refusal_is_a_conflict(site):
    books, notes = site.rows(TiBook.__table__, "id", "shelf_id"), site.rows(TiNote.__table__, "id", "shelf_id")
    on_books, on_a_note, empty, again = site.run([
        (ALICE, "DELETE", f"/{SHELF}/1", None),  # books refer to it (the relationship leaves them to the database)
        (ALICE, "DELETE", f"/{SHELF}/3", None),  # a note of tenant 2 refers to it (the host's relationship)
        (ALICE, "DELETE", f"/{SHELF}/4", None),
        (ALICE, "DELETE", f"/{SHELF}/2", None),  # another tenant's
    ])
    for reply, shelf in ((on_books, 1), (on_a_note, 3)):
        site.refused(reply, 409, "数据仍被其他数据引用，不能删除",
                     {"model_class": "TiShelf", "primary_field": "id", "primary_id": shelf})
    assert data(empty) is True
    site.refused(again, 403, "无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致")
    # no row of either tenant was changed
    assert site.rows(TiBook.__table__, "id", "shelf_id") == books
    assert site.rows(TiNote.__table__, "id", "shelf_id") == notes
    assert site.rows(TiShelf.__table__, "id") == [(1,), (2,), (3,)]


# ---- references to other rows --------------------------------------------------------------------------

def test_a_reference_to_a_row_the_user_cannot_see_is_refused(site):
    other_tenant, missing, moved, created, kept = site.run([
        (ALICE, "POST", f"/{BOOK}/create", {"shelf_id": 2, "title": "mine"}),
        (ALICE, "POST", f"/{BOOK}/create", {"shelf_id": 99, "title": "mine"}),
        (ALICE, "PUT", f"/{BOOK}/1", {"shelf_id": 2}),
        (ALICE, "POST", f"/{BOOK}/create", {"shelf_id": 4, "title": "mine"}),
        (ALICE, "PUT", f"/{BOOK}/1", {"shelf_id": 3, "title": "moved"}),
    ])
    for reply in (other_tenant, missing, moved):  # as the database refuses a reference to a missing row
        site.refused(reply, 422, "引用的数据不存在: shelf_id", [{"field": "shelf_id", "message": "引用的数据不存在"}])
    assert (data(created)["shelf_id"], data(created)["tenant_id"]) == (4, 1)
    assert (data(kept)["shelf_id"], data(kept)["title"]) == (3, "moved")
    assert site.rows(TiBook.__table__, "title", "shelf_id") == [
        ("moved", 3), ("b-in-one", 1), ("b2", 2), ("a-in-two", 2), ("mine", 4)]


# binding, the shelf a note names, whether the write is taken
REFERENCES = [
    ((1, True), 1, True),
    ((1, True), 2, False),  # another tenant's shelf
    ((1, True), 99, False),  # no such shelf
    ((1, True), None, True),  # no reference at all
    ((None, False), 2, True),  # without isolation, any shelf that exists
    ((None, False), 99, False),
]


# (every note has a tenant: without isolation, none may be updated)
@pytest.mark.parametrize("operation, binding, shelf, taken", [
    (operation, *case) for case in REFERENCES for operation in ("create", "update") if operation == "create" or case[0][1]])
def test_references_of_a_write_are_checked_before_it(source, operation, binding, shelf, taken):
    """Refused before anything is written: a refused new row is not left in the session either."""
    name, engine, *_ = source
    seed(engine)

    async def work():
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            try:
                if operation == "create":
                    await DataService.create(db, model_class=TiNote, create_model={"shelf_id": shelf, "text": "new"},
                                             auto_commit=False)
                else:
                    await DataService.update(db, 1, model_class=TiNote, update_model={"shelf_id": shelf},
                                             auto_commit=False)
            except VarnolithException as refusal:
                assert (refusal.code, refusal.name, refusal.message) == (422, "IntegrityError", "引用的数据不存在: shelf_id")
                assert not db.new and not db.dirty
            await db.commit()

    in_context(work, binding)
    with engine.connect() as connection:
        notes = [tuple(row) for row in connection.execute(
            sa_select(TiNote.__table__.c.id, TiNote.__table__.c.shelf_id).order_by(TiNote.__table__.c.id))]
    written = (5, shelf) if operation == "create" else (1, shelf)
    assert (written in notes) is taken
    assert len(notes) == len(NOTES) + (operation == "create" and taken)


def test_a_reference_to_a_row_added_before_in_the_same_transaction_is_taken(source):
    name, engine, *_ = source
    seed(engine)

    async def work():
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            await DataService.create(db, model_class=TiShelf, create_model={"id": 10, "name": "new"}, auto_commit=False)
            await DataService.create(db, model_class=TiNote, create_model={"shelf_id": 10, "text": "on new"},
                                     auto_commit=False)
            await db.commit()

    in_context(work, (1, True))
    with engine.connect() as connection:
        assert connection.execute(sa_select(TiNote.__table__.c.tenant_id).where(
            TiNote.__table__.c.shelf_id == 10)).all() == [(1,)]


# ---- stamped fields and keys -----------------------------------------------------------------------------

def test_stamped_fields_and_keys_are_never_the_callers(site):
    forged = {"tenant_id": 2, "create_by": "mallory", "create_at": "2000-01-01T00:00:00",
              "update_by": "mallory", "update_at": "2000-01-01T00:00:00"}
    before = datetime.now(timezone.utc) - timedelta(seconds=1)
    created, changed, renamed = site.run([
        (ALICE, "POST", f"/{BOOK}/create", {"shelf_id": 1, "title": "new", **forged}),
        (ALICE, "PUT", f"/{BOOK}/1", {"id": 60, "title": "renamed?", "tenant_id": 2, "create_by": "mallory",
                                      "create_at": "2000-01-01T00:00:00"}),
        (ALICE, "GET", f"/{BOOK}/60", None),
    ])
    book = data(created)
    assert (book["tenant_id"], book["create_by"], book["update_by"]) == (1, ALICE, ALICE)
    for stamp in ("create_at", "update_at"):  # a plain date-and-time column keeps them in UTC
        assert before <= datetime.fromisoformat(book[stamp]) <= datetime.now(timezone.utc)
    book = data(changed)
    assert (book["id"], book["title"], book["tenant_id"], book["create_by"], book["create_at"]) == (
        1, "renamed?", 1, "seed", None)
    assert renamed["code"] == 404
    assert site.rows(TiBook.__table__, "id", "tenant_id")[:1] == [(1, 1)]
