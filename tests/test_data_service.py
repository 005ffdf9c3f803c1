"""DataService: entity operations on real SQLite and PostgreSQL sessions."""

import asyncio
import contextvars
import datetime as dt
import inspect
import uuid
from typing import Optional

import psycopg2
import pytest
from fastapi import Depends, FastAPI, HTTPException
from fastapi.exceptions import RequestValidationError
from fastapi.testclient import TestClient
from sqlalchemy import Column, DateTime, Integer, MetaData, String, Table, create_engine
from sqlalchemy import select as sa_select
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import DataNotFoundException, PermissionException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager

PG_URL = "postgresql+asyncpg://postgres@127.0.0.1:5432/test"
NOT_FOUND_TAIL = "」,请确认 primary_id 真实存在"


class CrudItem(SQLModel, table=True):
    __tablename__ = "crud_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    score: Optional[int] = 10
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[dt.datetime] = Field(default=None, sa_column=Column(DateTime))
    stamp: Optional[str] = Field(default=None, sa_column=Column(String, server_default="fresh"))


class ItemCreate(SQLModel):
    name: str
    score: Optional[int] = None
    tenant_id: Optional[int] = None


class ItemUpdate(SQLModel):
    name: Optional[str] = None
    score: Optional[int] = None


class ItemResponse(SQLModel):
    id: int
    name: str
    score: Optional[int] = None


class CrudNote(SQLModel, table=True):
    """No tenant and no audit fields."""
    __tablename__ = "crud_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    text: str = ""


class CrudPair(SQLModel, table=True):
    __tablename__ = "crud_pair"
    first_id: int = Field(primary_key=True)
    second_id: int = Field(primary_key=True)


class CrudMoved(SQLModel, table=True):
    """A table whose schema the tests set and the service clears."""
    __tablename__ = "crud_moved"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None


NoKey = type("NoKey", (), {"__table__": Table("crud_no_key", MetaData(), Column("x", Integer))})


class ComparesEqualToItem(type):
    def __eq__(cls, other):
        return other is CrudItem or type.__eq__(cls, other)

    __hash__ = type.__hash__


class LikeItem(metaclass=ComparesEqualToItem):
    """Not CrudItem, but equal to it."""

    @classmethod
    def model_validate(cls, row):
        raise AssertionError("a class equal to the table class does not convert")


class IntSubclass(int):
    pass


class TextSubclass(str):
    pass


class Fields(dict):
    pass


# ---- running work in a bound context on a real session ---------------------------------------

def run(main, *, user="tester", tenant_id=None, enabled=False, bind=True):
    """main() in an empty context of its own, first bound as a request of `user` would be."""

    async def scoped():
        if bind:
            TenantManager.set_from_token(user_name=user, tenant_id=tenant_id, tenant_enabled=enabled)
        return await main()

    return contextvars.Context().run(asyncio.run, scoped())


async def in_session(url, work, **engine_options):
    engine = create_async_engine(url, **engine_options)
    try:
        async with AsyncSession(engine) as db:
            return await work(db)
    finally:
        await engine.dispose()


def outcome(error):
    """What a failure is, for comparing in tables of cases."""
    if isinstance(error, HTTPException):
        return "401" if error.status_code == 401 else error
    if isinstance(error, RequestValidationError):
        return "no tenant"
    if isinstance(error, PermissionException):
        return "other tenant"
    if isinstance(error, DataNotFoundException):
        return "not found"
    raise error


class Store:
    """A SQLite file with the module's tables, read back through a connection of its own."""

    def __init__(self, path):
        self.url = f"sqlite+aiosqlite:///{path}"
        self.engine = create_engine(f"sqlite:///{path}")
        with self.engine.begin() as connection:
            for model in (CrudItem, CrudNote, CrudPair):
                model.__table__.create(connection)
            CrudMoved.__table__.to_metadata(MetaData(), schema=None).create(connection)

    def rows(self, model=CrudItem, *columns):
        table = model.__table__
        picked = [table.c[name] for name in columns] or [table.c.name]
        with self.engine.connect() as connection:
            result = connection.execute(sa_select(*picked).select_from(table).order_by(table.c.id))
            return [row[0] if len(picked) == 1 else tuple(row) for row in result]

    def insert(self, model=CrudItem, **values):
        with self.engine.begin() as connection:
            return connection.execute(model.__table__.insert().values(**values)).inserted_primary_key[0]

    def on(self, work, **binding):
        """work(db) on a new session of this file, inside run(..., **binding)."""
        return run(lambda: in_session(self.url, work), **binding)

    def attempt(self, work, **binding):
        """Like on(), for work that may fail: its result, or what outcome() makes of its failure."""
        try:
            return self.on(work, **binding)
        except Exception as error:  # noqa: BLE001 - outcome() raises what it does not know
            return outcome(error)


@pytest.fixture
def store(tmp_path):
    store = Store(tmp_path / "crud.db")
    yield store
    store.engine.dispose()


# ---- the class and its operations -----------------------------------------------------------

@pytest.mark.parametrize("name, kind, asynchronous, positional, keyword_only", [
    ("db_insert", classmethod, False, ["db"], ["db_model_class", "create_model"]),
    ("create", classmethod, True, ["db"], ["model_class", "create_model", "response_class", "auto_commit"]),
    ("db_get", classmethod, True, ["db", "primary_id"], ["db_model_class"]),
    ("read", classmethod, True, ["db", "primary_id"], ["model_class", "response_class"]),
    ("db_update", classmethod, True, ["db", "primary_id"], ["model_class", "update_model"]),
    ("update", classmethod, True, ["db", "primary_id"],
     ["model_class", "update_model", "response_class", "auto_commit"]),
    ("db_delete", classmethod, True, ["db", "primary_id"], ["db_model_class"]),
    ("delete", classmethod, True, ["db", "primary_id"], ["model_class", "auto_commit"]),
    ("query_columns", classmethod, True, ["db"], ["model_class", "condition"]),
    ("get_primary_key_name", classmethod, False, ["model_class"], []),
    ("_raise_data_not_found_exception", classmethod, False, ["primary_id", "model_class", "message"], []),
    ("_reset_schema", staticmethod, False, ["db", "db_model_class"], []),
])
def test_operations_and_their_parameters(name, kind, asynchronous, positional, keyword_only):
    assert isinstance(vars(DataService)[name], kind)
    function = getattr(DataService, name)
    assert inspect.iscoroutinefunction(function) is asynchronous
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
    assert [p.name for p in parameters if p.kind is p.KEYWORD_ONLY] == keyword_only
    defaults = {p.name: p.default for p in parameters if p.default is not p.empty}
    assert defaults == {key: value for key, value in {"response_class": None, "auto_commit": True}.items()
                        if key in keyword_only}


class Untouchable:
    """A session that fails the test when any of it is used."""

    def __getattr__(self, name):
        raise AssertionError(f"the session was used: {name}")


BY_ID = [
    lambda i: DataService.db_get(Untouchable(), i, db_model_class=CrudItem),
    lambda i: DataService.read(Untouchable(), primary_id=i, model_class=CrudItem),
    lambda i: DataService.db_update(Untouchable(), i, model_class=CrudItem, update_model={}),
    lambda i: DataService.update(Untouchable(), i, model_class=CrudItem, update_model={}),
    lambda i: DataService.db_delete(Untouchable(), i, db_model_class=CrudItem),
    lambda i: DataService.delete(Untouchable(), i, model_class=CrudItem),
    lambda i: DataService._raise_data_not_found_exception(i, CrudItem, "m"),
]


@pytest.mark.parametrize("call", BY_ID)
@pytest.mark.parametrize("primary_id", [True, "1", None, 1.0, IntSubclass(1)])
def test_primary_id_must_be_exactly_an_integer(call, primary_id):
    with pytest.raises(TypeError, match=r"^Argument 'primary_id' has incorrect type \(expected int, got "):
        call(primary_id)  # refused at the call, before a coroutine exists


@pytest.mark.parametrize("message", [None, TextSubclass("m"), b"m"])
def test_message_must_be_exactly_text(message):
    with pytest.raises(TypeError, match=r"^Argument 'message' has incorrect type \(expected str, got "):
        DataService._raise_data_not_found_exception(1, CrudItem, message)


@pytest.mark.parametrize("call", [
    lambda: DataService.create(Untouchable(), CrudItem, {}),
    lambda: DataService.read(Untouchable(), 1, CrudItem),
    lambda: DataService.query_columns(Untouchable(), CrudItem, CrudItem.id == 1),
])
def test_tables_and_inputs_are_passed_by_keyword(call):
    with pytest.raises(TypeError, match="positional argument"):
        call()


# ---- create -----------------------------------------------------------------------------------

@pytest.mark.parametrize("create_model, stored", [
    ({"name": "a"}, ("a", 10)),
    ({"name": "a", "score": None}, ("a", None)),  # a dictionary's None values are used too
    (Fields(name="a", score=3), ("a", 3)),  # a type derived from dict is a dictionary
    (ItemCreate(name="a"), ("a", 10)),  # unset fields are left to the table's defaults
    (ItemCreate(name="a", score=None), ("a", None)),  # explicitly set
])
def test_inserts_take_a_dictionary_or_the_set_fields_of_a_model(store, create_model, stored):
    async def work(db):
        row = DataService.db_insert(db, db_model_class=CrudItem, create_model=create_model)
        return (row.name, row.score), row in db.new, row.update_by

    assert store.on(work) == (stored, True, "tester")
    assert store.rows() == []  # nothing is flushed or committed


def test_create_commits_and_refreshes_only_when_asked(store):
    async def work(db):
        pending = await DataService.create(db, model_class=CrudItem, create_model={"name": "pending"},
                                           auto_commit=False)
        before = (pending.id, pending.stamp, pending in db.new, store.rows())
        committed = await DataService.create(db, model_class=CrudItem, create_model={"name": "committed"})
        # the commit writes everything pending in the session, not only its own row
        return before, (committed.name, committed.stamp, committed in db.new, store.rows())

    before, after = store.on(work)
    assert before == (None, None, True, [])
    assert after == ("committed", "fresh", False, ["pending", "committed"])


def test_create_without_commit_reaches_the_database_with_the_callers_commit(store):
    async def work(db):
        rows = [await DataService.create(db, model_class=CrudItem, create_model={"name": name},
                                          response_class=CrudItem, auto_commit=False)
                for name in ("a", "b")]
        assert store.rows() == []
        await db.commit()
        return [row in db for row in rows]

    assert store.on(work) == [True, True]
    assert store.rows() == ["a", "b"]


async def identity(db, result):
    """Which object `result` is: the session's own row, or a converted copy of what type."""
    row = await db.get(CrudItem, result.id)
    return "the row" if result is row else type(result).__name__


@pytest.mark.parametrize("operation, response_class, expected", [
    ("create", None, "the row"),
    ("create", CrudItem, "the row"),  # the table class itself: no conversion
    ("create", LikeItem, "the row"),  # equal to the table class: no conversion either
    ("create", ItemResponse, "ItemResponse"),
    ("read", None, "the row"),
    ("read", CrudItem, "CrudItem"),  # read and update convert whenever a class is given
    ("read", ItemResponse, "ItemResponse"),
    ("update", None, "the row"),
    ("update", CrudItem, "CrudItem"),
    ("update", ItemResponse, "ItemResponse"),
])
def test_response_classes(store, operation, response_class, expected):
    seeded = store.insert(name="seed")

    async def work(db):
        if operation == "create":
            result = await DataService.create(db, model_class=CrudItem, create_model={"name": "new"},
                                              response_class=response_class)
        elif operation == "read":
            result = await DataService.read(db, seeded, model_class=CrudItem, response_class=response_class)
        else:
            result = await DataService.update(db, seeded, model_class=CrudItem, update_model={"score": 5},
                                              response_class=response_class)
        return await identity(db, result), result.name

    kind, name = store.on(work)
    assert kind == expected and name == ("new" if operation == "create" else "seed")


# ---- tenant stamping and refusal ----------------------------------------------------------------

# binding (None: nothing bound), the input's tenant, what is stored or the failure: the tenant is the
# server's, whatever the input says
TENANT_CASES = [
    ((7, True), None, [7]),
    ((None, False), None, [None]),
    ((7, True), 7, [7]),
    ((None, False), 8, [None]),
    ((7, True), 8, [7]),
    ((None, True), None, "no tenant"),
    ((0, True), None, "no tenant"),
    (None, None, "401"),
]


def binding_of(case):
    return dict(bind=False) if case is None else dict(tenant_id=case[0], enabled=case[1])


@pytest.mark.parametrize("binding, tenant, expected", TENANT_CASES)
def test_create_stamps_the_users_tenant(store, binding, tenant, expected):
    pending = []

    async def work(db):
        try:
            await DataService.create(db, model_class=CrudItem, create_model={"name": "a", "tenant_id": tenant})
        finally:
            pending.extend(db.new)

    result = store.attempt(work, **binding_of(binding))
    if isinstance(expected, str):
        assert result == expected and pending == []  # a refused row is never added
        assert store.rows() == []
    else:
        assert store.rows(CrudItem, "tenant_id") == expected


def test_audit_fields_of_create_and_update(store):
    async def create(db):
        row = await DataService.create(db, model_class=CrudItem, create_model={"name": "a"})
        return row.id

    async def update(db):
        await DataService.update(db, new_id, model_class=CrudItem, update_model={"score": 1})

    before = dt.datetime.now().replace(microsecond=0)
    new_id = store.on(create, user="alice")
    created = store.rows(CrudItem, "create_by", "update_by", "update_at")
    store.on(update, user="bob")
    updated = store.rows(CrudItem, "create_by", "update_by", "update_at")
    assert [row[:2] for row in created] == [("alice", "alice")]
    assert [row[:2] for row in updated] == [("alice", "bob")]
    assert before <= created[0][2] <= updated[0][2] <= dt.datetime.now()


OPERATIONS_BY_ID = {
    "db_get": lambda db, i: DataService.db_get(db, i, db_model_class=CrudItem),
    "read": lambda db, i: DataService.read(db, i, model_class=CrudItem),
    "db_update": lambda db, i: DataService.db_update(db, i, model_class=CrudItem, update_model={"name": "x"}),
    "update": lambda db, i: DataService.update(db, i, model_class=CrudItem, update_model={"name": "x"}),
    "db_delete": lambda db, i: DataService.db_delete(db, i, db_model_class=CrudItem),
    "delete": lambda db, i: DataService.delete(db, i, model_class=CrudItem),
}


@pytest.mark.parametrize("operation", OPERATIONS_BY_ID)
@pytest.mark.parametrize("binding, row_tenant, expected", [
    ((7, True), 8, "other tenant"),  # refused, never reported as missing
    ((7, True), None, "other tenant"),
    ((None, False), 8, "other tenant"),
    ((7, True), 7, "passes"),
    ((None, False), None, "passes"),
    ((None, True), 7, "no tenant"),
    (None, 7, "401"),
])
def test_reads_by_id_check_the_rows_tenant(store, operation, binding, row_tenant, expected):
    seeded = store.insert(name="seed", tenant_id=row_tenant)

    async def work(db):
        await OPERATIONS_BY_ID[operation](db, seeded)
        return "passes"

    assert store.attempt(work, **binding_of(binding)) == expected
    if expected != "passes":
        assert store.rows() == ["seed"]


@pytest.mark.parametrize("binding, missing", [((7, True), "passes"), (None, "401"), ((None, True), "no tenant")])
def test_a_lookup_of_a_missing_row_also_needs_the_context(store, binding, missing):
    async def work(db):
        assert await DataService.db_get(db, 99, db_model_class=CrudItem) is None
        return "passes"

    assert store.attempt(work, **binding_of(binding)) == missing


@pytest.mark.parametrize("binding", [(7, True), (None, False)])
def test_an_update_never_moves_a_row_to_another_tenant(store, binding):
    seeded = store.insert(name="seed", tenant_id=binding[0])

    async def work(db):
        row = await DataService.update(db, seeded, model_class=CrudItem, update_model={"tenant_id": 8, "name": "x"})
        return row.tenant_id, row.name

    assert store.on(work, tenant_id=binding[0], enabled=binding[1]) == (binding[0], "x")
    assert store.rows(CrudItem, "name", "tenant_id") == [("x", binding[0])]


# ---- not found ------------------------------------------------------------------------------------

@pytest.mark.parametrize("operation, prefix", [
    ("read", "要读取的数据不存在"),
    ("update", "要更新的数据不存在"),
    ("delete", "要删除的数据不存在"),
])
def test_public_operations_raise_not_found(store, operation, prefix):
    store.insert(name="other")

    async def work(db):
        with pytest.raises(DataNotFoundException) as caught:
            await OPERATIONS_BY_ID[operation](db, 99)
        return caught.value

    error = store.on(work)
    assert str(error) == error.message == f"{prefix}「CrudItem{NOT_FOUND_TAIL}"
    assert (error.code, error.name) == (404, "DataNotFoundError")
    assert list(error.errors.items()) == [("model_class", "CrudItem"), ("primary_field", "id"), ("primary_id", 99)]
    assert store.rows() == ["other"]


@pytest.mark.parametrize("operation, result", [("db_get", None), ("db_update", None), ("db_delete", False)])
def test_primitives_report_a_missing_row_without_error(store, operation, result):
    store.insert(name="other")

    async def work(db):
        found = await OPERATIONS_BY_ID[operation](db, 99)
        return found, list(db.new) + list(db.dirty) + list(db.deleted)

    assert store.on(work) == (result, [])
    assert store.rows() == ["other"]


@pytest.mark.parametrize("model_class, primary_id, message, text, primary_field", [
    (CrudItem, 3, "", "数据不存在「CrudItem", "id"),
    (CrudItem, 0, "找不到", "找不到「CrudItem", "id"),
    (CrudPair, -1, "", "数据不存在「CrudPair", ["first_id", "second_id"]),
    (NoKey, 5, "缺", "缺「NoKey", None),
])
def test_the_not_found_error(model_class, primary_id, message, text, primary_field):
    with pytest.raises(DataNotFoundException) as caught:
        DataService._raise_data_not_found_exception(primary_id=primary_id, model_class=model_class, message=message)
    assert caught.value.message == text + NOT_FOUND_TAIL
    assert caught.value.errors == {"model_class": model_class.__name__, "primary_field": primary_field,
                                   "primary_id": primary_id}


def test_a_failure_while_building_the_error_is_raised_instead():
    class Untabled:
        pass

    with pytest.raises(AttributeError, match="__table__"):
        DataService._raise_data_not_found_exception(1, Untabled, "m")


@pytest.mark.parametrize("model_class, name", [(CrudItem, "id"), (CrudPair, ["first_id", "second_id"]),
                                                (NoKey, None)])
def test_primary_key_name(model_class, name):
    assert DataService.get_primary_key_name(model_class) == name


# ---- update and delete ----------------------------------------------------------------------------

@pytest.mark.parametrize("update_model, stored", [
    ({"score": 1}, ("seed", 1)),
    (Fields(name="x"), ("x", 5)),
    ({"name": "x", "score": None}, ("x", None)),
    (ItemUpdate(score=2), ("seed", 2)),  # the unset name stays
    (ItemUpdate(name="x", score=None), ("x", None)),
])
def test_update_applies_what_is_given(store, update_model, stored):
    seeded = store.insert(name="seed", score=5)

    async def work(db):
        row = await DataService.update(db, seeded, model_class=CrudItem, update_model=update_model)
        return row.name, row.score  # refreshed after the commit

    assert store.on(work) == stored
    assert store.rows(CrudItem, "name", "score") == [stored]


@pytest.mark.parametrize("operation", ["create", "update"])
def test_stamped_fields_and_the_key_are_the_servers(store, operation):
    """Whatever an input says of the tenant, the audit stamps or (on an update) the key, the server
    writes them; a model input and a dictionary alike."""
    seeded = store.insert(name="seed", create_by="alice", tenant_id=7)
    forged = {"id": 60, "tenant_id": 8, "create_by": "mallory", "update_by": "forged",
              "update_at": dt.datetime(2000, 1, 1)}

    async def work(db):
        if operation == "create":
            row = await DataService.create(db, model_class=CrudItem, create_model={"name": "new", **forged})
        else:
            row = await DataService.update(db, seeded, model_class=CrudItem, update_model={"name": "new", **forged})
        return row.id

    before = dt.datetime.now().replace(microsecond=0)
    row_id = store.on(work, user="bob", tenant_id=7, enabled=True)
    stored = dict(zip(["id", "tenant_id", "create_by", "update_by", "update_at"],
                      store.rows(CrudItem, "id", "tenant_id", "create_by", "update_by", "update_at")[-1]))
    if operation == "create":
        assert row_id == 60  # a new row may be given its key
        assert stored["create_by"] == "bob"
    else:
        assert row_id == seeded and store.rows(CrudItem, "id") == [seeded]
        assert stored["create_by"] == "alice"
    assert (stored["tenant_id"], stored["update_by"]) == (7, "bob")
    assert before <= stored["update_at"] <= dt.datetime.now()


@pytest.mark.parametrize("commit_by", ["caller", "update"])
def test_update_commits_only_when_asked(store, commit_by):
    seeded = store.insert(name="seed")

    async def work(db):
        if commit_by == "update":
            row = await DataService.update(db, seeded, model_class=CrudItem, update_model={"name": "x"})
            return row.name, row.update_by, store.rows()
        row = await DataService.db_update(db, seeded, model_class=CrudItem, update_model={"name": "x"})
        also = await DataService.update(db, seeded, model_class=CrudItem, update_model={"score": 1},
                                        auto_commit=False)
        before_commit = (also is row, row in db.dirty, store.rows())
        await db.commit()
        return before_commit

    result = store.on(work, user="carol")
    if commit_by == "update":
        assert result == ("x", "carol", ["x"])
    else:
        assert result == (True, True, ["seed"])
    assert store.rows(CrudItem, "name", "update_by") == [("x", "carol")]


def test_delete_twice(store):
    seeded = store.insert(name="seed")
    store.insert(name="kept")

    async def work(db):
        first = await DataService.delete(db, seeded, model_class=CrudItem)
        with pytest.raises(DataNotFoundException, match="^要删除的数据不存在「CrudItem"):
            await DataService.delete(db, seeded, model_class=CrudItem)
        return first

    assert store.on(work) is True
    assert store.rows() == ["kept"]


def test_delete_without_commit_leaves_the_row_to_the_callers_commit(store):
    seeded = store.insert(name="seed")

    async def work(db):
        assert await DataService.delete(db, seeded, model_class=CrudItem, auto_commit=False) is True
        # deleted inside the session's transaction at once, and only there until the commit
        assert await DataService.db_delete(db, seeded, db_model_class=CrudItem) is False
        assert store.rows() == ["seed"]
        await db.commit()

    store.on(work)
    assert store.rows() == []


# ---- column queries --------------------------------------------------------------------------------

@pytest.mark.parametrize("condition, found", [
    (CrudItem.name == "b", "b"),
    ([CrudItem.name == "b", CrudItem.score == 2], "b"),  # both must hold
    ([CrudItem.name == "b", CrudItem.score == 3], None),
    ([CrudItem.score == 2], "b"),
    ((CrudItem.score == 1,), "a"),
    (iter([CrudItem.name == "c"]), None),
])
def test_query_columns(store, condition, found):
    store.insert(name="a", score=1)
    store.insert(name="b", score=2)

    async def work(db):
        row = await DataService.query_columns(db, model_class=CrudItem, condition=condition)
        return row if row is None else row.name

    assert store.on(work) == found


@pytest.mark.parametrize("binding, wanted, found", [
    ((7, True), "t7", "t7"),
    ((7, True), "t8", None),  # only rows of the user's tenant can match
    ((None, False), "t8", "t8"),
    ((None, True), "t7", "no tenant"),
    (None, "t7", "401"),
])
def test_query_columns_keeps_to_the_users_tenant(store, binding, wanted, found):
    store.insert(name="t7", tenant_id=7)
    store.insert(name="t8", tenant_id=8)

    async def work(db):
        row = await DataService.query_columns(db, model_class=CrudItem, condition=[CrudItem.name == wanted])
        return row if row is None else row.name

    assert store.attempt(work, **binding_of(binding)) == found


def test_query_columns_on_a_class_without_tenant_needs_no_context(store):
    store.insert(CrudNote, text="hello")

    async def work(db):
        row = await DataService.query_columns(db, model_class=CrudNote, condition=CrudNote.text == "hello")
        return row.text

    assert store.on(work, bind=False) == "hello"


@pytest.mark.parametrize("condition, text", [
    (5, "not iterable"),
    ([], "initial_clause"),  # no condition at all never means "any row"
])
def test_query_columns_refuses_what_is_not_a_condition(store, condition, text):
    store.insert(CrudNote, text="hello")

    async def work(db):
        await DataService.query_columns(db, model_class=CrudNote, condition=condition)

    with pytest.raises(TypeError, match=text):
        store.on(work, bind=False)


# ---- operations reach each other through the class ----------------------------------------------

def test_operations_go_through_the_class_they_were_called_on(store):
    calls = []

    class Recording(DataService):
        @staticmethod
        def _reset_schema(db, db_model_class):
            calls.append("_reset_schema")
            DataService._reset_schema(db, db_model_class)

        @classmethod
        def db_insert(cls, db, *, db_model_class, create_model):
            calls.append("db_insert")
            return super().db_insert(db, db_model_class=db_model_class, create_model=create_model)

        @classmethod
        async def db_get(cls, db, primary_id, *, db_model_class):
            calls.append("db_get")
            return await super().db_get(db, primary_id, db_model_class=db_model_class)

        @classmethod
        async def db_update(cls, db, primary_id, *, model_class, update_model):
            calls.append("db_update")
            return await super().db_update(db, primary_id, model_class=model_class, update_model=update_model)

        @classmethod
        async def db_delete(cls, db, primary_id, *, db_model_class):
            calls.append("db_delete")
            return await super().db_delete(db, primary_id, db_model_class=db_model_class)

        @classmethod
        def get_primary_key_name(cls, model_class):
            calls.append("get_primary_key_name")
            return "key"

        @classmethod
        def _raise_data_not_found_exception(cls, primary_id, model_class, message):
            calls.append("_raise_data_not_found_exception")
            super()._raise_data_not_found_exception(primary_id, model_class, message)

    async def work(db):
        steps = {}
        row = await Recording.create(db, model_class=CrudItem, create_model={"name": "a"})
        steps["create"], calls[:] = calls[:], []
        await Recording.read(db, row.id, model_class=CrudItem)
        steps["read"], calls[:] = calls[:], []
        await Recording.update(db, row.id, model_class=CrudItem, update_model={"name": "b"})
        steps["update"], calls[:] = calls[:], []
        await Recording.query_columns(db, model_class=CrudItem, condition=CrudItem.name == "b")
        steps["query_columns"], calls[:] = calls[:], []
        await Recording.delete(db, row.id, model_class=CrudItem)
        steps["delete"], calls[:] = calls[:], []
        with pytest.raises(DataNotFoundException) as caught:
            await Recording.read(db, row.id, model_class=CrudItem)
        steps["missing"] = calls[:]
        return steps, caught.value.errors["primary_field"]

    steps, primary_field = store.on(work)
    assert steps == {
        "create": ["db_insert", "_reset_schema"],
        "read": ["db_get", "_reset_schema"],
        "update": ["db_update", "db_get", "_reset_schema"],
        "query_columns": ["_reset_schema"],
        "delete": ["db_delete", "db_get", "_reset_schema"],
        "missing": ["db_get", "_reset_schema", "_raise_data_not_found_exception", "get_primary_key_name"],
    }
    assert primary_field == "key"


# ---- table schemas: SQLite has none ---------------------------------------------------------------

@pytest.fixture
def moved(monkeypatch):
    """CrudMoved declared in the schema "elsewhere" for the test; restored afterwards."""
    monkeypatch.setattr(CrudMoved.__table__, "schema", "elsewhere")
    return CrudMoved


@pytest.mark.parametrize("operation", [
    lambda db: DataService.create(db, model_class=CrudMoved, create_model={"name": "a"}),
    lambda db: DataService.db_get(db, 1, db_model_class=CrudMoved),
    lambda db: DataService.query_columns(db, model_class=CrudMoved, condition=CrudMoved.name == "a"),
])
def test_a_sqlite_session_clears_the_tables_schema(store, moved, operation):
    async def work(db):
        await operation(db)

    store.on(work)
    assert moved.__table__.schema is None


def test_reset_schema_changes_nothing_on_other_databases(moved):
    async def work(db):
        DataService._reset_schema(db, moved)

    run(lambda: in_session(PG_URL, work))
    assert moved.__table__.schema == "elsewhere"


def pg_connect():
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
    connection.autocommit = True
    return connection


@pytest.fixture
def pg_schemas():
    """Two schemas of this test's own, each with a crud_moved table, dropped afterwards."""
    names = [f"vn_crud_{uuid.uuid4().hex[:12]}" for _ in range(2)]
    with pg_connect() as connection, connection.cursor() as cursor:
        for name in names:
            cursor.execute(f'CREATE SCHEMA "{name}"')
            cursor.execute(f'CREATE TABLE "{name}".crud_moved (id serial PRIMARY KEY, name text NOT NULL, '
                           f'tenant_id integer)')
    yield names
    connection = pg_connect()
    with connection.cursor() as cursor:
        for name in names:
            cursor.execute(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')
    connection.close()


def pg_rows(schema):
    with pg_connect() as connection, connection.cursor() as cursor:
        cursor.execute(f'SELECT name, tenant_id FROM "{schema}".crud_moved ORDER BY id')
        return cursor.fetchall()


def test_postgresql_keeps_the_schema_until_a_sqlite_session_clears_it(store, moved, pg_schemas):
    home, fallback = pg_schemas
    moved.__table__.schema = home

    async def on_postgresql(work):
        # unqualified names find the fallback schema
        return await in_session(PG_URL, work, connect_args={"server_settings": {"search_path": fallback}})

    async def round_trip(db):
        row = await DataService.create(db, model_class=CrudMoved, create_model={"name": "a"})
        read = (await DataService.read(db, row.id, model_class=CrudMoved)).name
        await DataService.update(db, row.id, model_class=CrudMoved, update_model={"name": "b"})
        await DataService.create(db, model_class=CrudMoved, create_model={"name": "c"})
        found = await DataService.query_columns(db, model_class=CrudMoved, condition=[CrudMoved.name == "c"])
        await DataService.delete(db, found.id, model_class=CrudMoved)
        return read

    async def sqlite_pass(db):
        await DataService.create(db, model_class=CrudMoved, create_model={"name": "on sqlite"})

    async def main():
        first = await on_postgresql(round_trip)
        schema_after_postgresql = moved.__table__.schema
        await in_session(store.url, sqlite_pass)
        await on_postgresql(lambda db: DataService.create(db, model_class=CrudMoved, create_model={"name": "d"}))
        return first, schema_after_postgresql

    assert run(main, tenant_id=7, enabled=True) == ("a", home)
    assert pg_rows(home) == [("b", 7)]
    assert store.rows(CrudMoved) == ["on sqlite"]
    assert moved.__table__.schema is None
    assert pg_rows(fallback) == [("d", 7)]  # the class's table has no schema any more


# ---- the service's sessions and the error replies ---------------------------------------------------

def test_sessions_of_the_session_service():
    async def main():
        engine = DBEngineService.get_async_engine("Main")
        async with engine.begin() as connection:
            await connection.run_sync(lambda sync: CrudNote.__table__.create(sync, checkfirst=True))
        try:
            async for db in DBEngineService.get_async_session("Main"):
                note = await DataService.create(db, model_class=CrudNote, create_model={"text": "main"})
                read = await DataService.read(db, note.id, model_class=CrudNote)
                result = read.text, note.id, await DataService.delete(db, note.id, model_class=CrudNote)
            return result
        finally:
            async with engine.begin() as connection:
                await connection.run_sync(lambda sync: CrudNote.__table__.drop(sync))
            for pool in DatabaseEngine()._async_pools.values():
                await pool.dispose()

    text, note_id, deleted = run(main)
    assert (text, deleted) == ("main", True) and isinstance(note_id, int)


def test_not_found_and_other_tenants_through_the_error_replies(store):
    seeded = store.insert(name="mine", tenant_id=7)
    foreign = store.insert(name="theirs", tenant_id=8)
    app = FastAPI()

    async def session():
        engine = create_async_engine(store.url)
        try:
            async with AsyncSession(engine) as db:
                yield db
        finally:
            await engine.dispose()

    async def bind_user():
        TenantManager.set_from_token(user_name="web", tenant_id=7, tenant_enabled=True)

    @app.get("/items/{item_id}", dependencies=[Depends(bind_user)])
    async def read_item(item_id: int, db: AsyncSession = Depends(session)):
        return await DataService.read(db, item_id, model_class=CrudItem, response_class=ItemResponse)

    register_exception_handlers(app)
    with TestClient(app, raise_server_exceptions=False) as client:
        replies = {path: client.get(path).json() for path in (f"/items/{seeded}", "/items/99", f"/items/{foreign}")}

    assert replies[f"/items/{seeded}"] == {"id": seeded, "name": "mine", "score": 10}
    assert replies["/items/99"] == {
        "success": False, "code": 404, "message": f"要读取的数据不存在「CrudItem{NOT_FOUND_TAIL}",
        "error": {"model_class": "CrudItem", "primary_field": "id", "primary_id": 99},
        "name": "DataNotFoundError (http://testserver/items/99)"}
    assert replies[f"/items/{foreign}"] == {
        "success": False, "code": 403, "message": "无权操作其他租户数据", "error": "当前用户的租户与数据的租户信息不一致",
        "name": f"PermissionError (http://testserver/items/{foreign})"}
