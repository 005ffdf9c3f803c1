"""Replies of DataService that nest related rows: reply classes that show a table's relationships as
nested reply classes (one-to-many, many-to-one, many-to-many through a link model, two levels deep),
a deferred column, and a column of a joined-inheritance subclass, whatever way the relationships
load, through read, query (list, page, tree), create and update, on SQLite and PostgreSQL.

The user is of tenant 1; the data ties rows of tenant 2 to rows of tenant 1 in every direction (a
player of tenant 2 in a team of tenant 1, a player of tenant 1 in a team of tenant 2, a course of
tenant 2 that a player of tenant 1 takes), and every value of tenant 2 ends in "-t2", so that a leak
shows wherever it appears in a reply. A row of another tenant asked for by its key is refused (403),
a key no row has is missing (404), and with no user bound the refusal is the 401 of the unbound
context."""

import contextvars
import uuid
from typing import List, Optional

import pytest
from fastapi import HTTPException
from fastapi.encoders import jsonable_encoder
from sqlalchemy import Column, ForeignKey, Integer, MetaData, String, Text, text
from sqlalchemy.orm import DeclarativeBase, Mapped, deferred, mapped_column
from sqlmodel import Field, Relationship, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import run_on_engines
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import DataNotFoundException, PermissionException
from varnolith_core.schemas.query_request import QueryRequest, QueryTree
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.realmguard import TenantManager

SUFFIX = uuid.uuid4().hex[:8]
LAZIES = ["select", "selectin", "joined", "subquery", "immediate", "raise"]


# ---- the models: one family of tables per loading strategy ------------------------------------------

def family(lazy):
    """Team, Player, Course and the link Enrol, whose relationships all load as `lazy` says."""
    tag = f"{lazy}_{SUFFIX}"
    team, player, course, enrol = (f"dr_{name}_{tag}" for name in ("team", "player", "course", "enrol"))
    names = {kind: f"Dr{kind}{lazy.title()}" for kind in ("Team", "Player", "Course", "Enrol")}
    motto = Column("motto", Text, nullable=True)

    Enrol = type(names["Enrol"], (SQLModel,), {
        "__tablename__": enrol, "__module__": __name__,
        "__annotations__": {"player_id": Optional[int], "course_id": Optional[int], "tenant_id": Optional[int]},
        "player_id": Field(default=None, primary_key=True, foreign_key=f"{player}.id"),
        "course_id": Field(default=None, primary_key=True, foreign_key=f"{course}.id"),
        "tenant_id": None,
    }, table=True)
    Course = type(names["Course"], (SQLModel,), {
        "__tablename__": course, "__module__": __name__,
        "__annotations__": {"id": Optional[int], "title": str, "tenant_id": Optional[int]},
        "id": Field(default=None, primary_key=True), "title": "", "tenant_id": None,
    }, table=True)
    Team = type(names["Team"], (SQLModel,), {
        "__tablename__": team, "__module__": __name__,
        "__annotations__": {"id": Optional[int], "name": str, "motto": Optional[str], "tenant_id": Optional[int],
                            "players": List[names["Player"]]},
        "id": Field(default=None, primary_key=True), "name": "", "tenant_id": None,
        "motto": Field(default=None, sa_column=motto),
        "__mapper_args__": {"properties": {"motto": deferred(motto)}},
        "players": Relationship(back_populates="team", sa_relationship_kwargs={
            "lazy": lazy, "order_by": f"{names['Player']}.id"}),
    }, table=True)
    Player = type(names["Player"], (SQLModel,), {
        "__tablename__": player, "__module__": __name__,
        "__annotations__": {"id": Optional[int], "team_id": Optional[int], "name": str, "tenant_id": Optional[int],
                            "team": Optional[names["Team"]], "courses": List[names["Course"]]},
        "id": Field(default=None, primary_key=True), "name": "", "tenant_id": None,
        "team_id": Field(default=None, foreign_key=f"{team}.id"),
        "team": Relationship(back_populates="players", sa_relationship_kwargs={"lazy": lazy}),
        "courses": Relationship(link_model=Enrol, sa_relationship_kwargs={
            "lazy": lazy, "order_by": f"{names['Course']}.id"}),
    }, table=True)
    return {"Team": Team, "Player": Player, "Course": Course, "Enrol": Enrol}


FAMILIES = {lazy: family(lazy) for lazy in LAZIES}


class Base(DeclarativeBase):
    metadata = MetaData()


class DrPerson(Base):
    """Joined-table inheritance, the tenant on the base."""
    __tablename__ = f"dr_person_{SUFFIX}"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    name: Mapped[str] = mapped_column(String(40))
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "person"}


class DrEngineer(DrPerson):
    __tablename__ = f"dr_engineer_{SUFFIX}"
    id: Mapped[int] = mapped_column(ForeignKey(f"dr_person_{SUFFIX}.id"), primary_key=True)
    skill: Mapped[str] = mapped_column(String(40))
    __mapper_args__ = {"polymorphic_identity": "engineer"}


# ---- the reply classes ------------------------------------------------------------------------------

class PlayerBrief(SQLModel):
    id: int
    name: str


class TeamBrief(SQLModel):
    id: int
    name: str


class CourseBrief(SQLModel):
    id: int
    title: str


class TeamMotto(SQLModel):
    id: int
    name: str
    motto: Optional[str] = None


class TeamOut(SQLModel):
    id: int
    name: str
    players: List[PlayerBrief] = []


class PlayerOut(SQLModel):
    id: int
    name: str
    team: Optional[TeamBrief] = None


class PlayerCourses(SQLModel):
    id: int
    name: str
    courses: List[CourseBrief] = []


class PlayerDeep(SQLModel):
    id: int
    name: str
    courses: List[CourseBrief] = []


class TeamDeep(SQLModel):
    id: int
    name: str
    players: List[PlayerDeep] = []


class PlayerWithMotto(SQLModel):
    id: int
    team: Optional[TeamMotto] = None


class PersonOut(SQLModel):
    id: int
    name: str
    skill: Optional[str] = None


# ---- the data ---------------------------------------------------------------------------------------

TEAMS = [(1, "red", "m-red", 1), (2, "blue-t2", "m-blue-t2", 2), (3, "green", None, 1)]
PLAYERS = [(1, 1, "ann", 1), (2, 1, "bob-t2", 2), (3, 2, "cid", 1), (4, 2, "dan-t2", 2)]
COURSES = [(1, "math", 1), (2, "art-t2", 2), (3, "bio", 1)]
ENROLS = [(1, 1, 1), (1, 2, 1), (1, 3, 1), (3, 3, 1), (2, 1, 2), (4, 2, 2)]
PEOPLE = [(1, "engineer", "eve", 1, "weld"), (2, "person", "pat", 1, None), (3, "engineer", "ted-t2", 2, "t2")]

ANN = {"id": 1, "name": "ann"}
CID = {"id": 3, "name": "cid"}
MATH, BIO = {"id": 1, "title": "math"}, {"id": 3, "title": "bio"}
RED, GREEN = {"id": 1, "name": "red"}, {"id": 3, "name": "green"}


def tables_of(models):
    return [models[kind].__table__ for kind in ("Team", "Player", "Course", "Enrol")]


@pytest.fixture(scope="module", params=["Main", "Pg"], ids=["sqlite", "postgresql"])
def source(request):
    """Every family's tables and the inheritance's in a data source (SQLite or PostgreSQL): its name."""
    engine = DatabaseEngine().get_engine(request.param)
    tables = [table for models in FAMILIES.values() for table in tables_of(models)]
    SQLModel.metadata.create_all(engine, tables=tables)
    Base.metadata.create_all(engine)
    yield request.param
    SQLModel.metadata.drop_all(engine, tables=tables)
    Base.metadata.drop_all(engine)


def seed(name, models):
    """The rows above, and nothing else, in the family's tables and the inheritance's."""
    engine = DatabaseEngine().get_engine(name)
    team, player, course, enrol = tables_of(models)
    with engine.begin() as connection:
        for table in (enrol, player, course, team, DrEngineer.__table__, DrPerson.__table__):
            connection.execute(table.delete())
        connection.execute(team.insert(), [dict(id=i, name=n, motto=m, tenant_id=t) for i, n, m, t in TEAMS])
        connection.execute(player.insert(), [dict(id=i, team_id=s, name=n, tenant_id=t) for i, s, n, t in PLAYERS])
        connection.execute(course.insert(), [dict(id=i, title=n, tenant_id=t) for i, n, t in COURSES])
        connection.execute(enrol.insert(), [dict(player_id=p, course_id=c, tenant_id=t) for p, c, t in ENROLS])
        connection.execute(DrPerson.__table__.insert(), [dict(id=i, kind=k, name=n, tenant_id=t)
                                                         for i, k, n, t, _ in PEOPLE])
        connection.execute(DrEngineer.__table__.insert(), [dict(id=i, skill=s) for i, k, _, _, s in PEOPLE
                                                           if k == "engineer"])
        if engine.dialect.name == "postgresql":  # new rows are numbered after the given ones
            for table in (team, player):
                connection.execute(text(f"SELECT setval(pg_get_serial_sequence('{table.name}', 'id'), "
                                        f"(SELECT max(id) FROM {table.name}))"))


def as_tenant(name, work, tenant=1):
    """work(db) on a session of the data source, with a user of `tenant` bound, tenancy on."""

    async def scoped():
        TenantManager.set_from_token(user_name="reader", tenant_id=tenant, tenant_enabled=True)
        async with AsyncSession(DatabaseEngine().get_async_engine(name)) as db:
            return await work(db)

    return contextvars.Context().run(run_on_engines, scoped)


# ---- replies of every shape, loading and path -------------------------------------------------------

# shape: (table class, reply class, key read, its reply, the tenant's rows listed, (created, its reply),
# (key updated, change, its reply)); None where a path does not apply
SHAPES = {
    "one-to-many": ("Team", TeamOut, 1, {**RED, "players": [ANN]},
                    [{**RED, "players": [ANN]}, {**GREEN, "players": []}],
                    ({"id": 10, "name": "new"}, {"id": 10, "name": "new", "players": []}),
                    (1, {"name": "red2"}, {"id": 1, "name": "red2", "players": [ANN]})),
    "many-to-one": ("Player", PlayerOut, 1, {**ANN, "team": RED},
                    [{**ANN, "team": RED}, {**CID, "team": None}],
                    ({"id": 10, "name": "eli", "team_id": 1}, {"id": 10, "name": "eli", "team": RED}),
                    (3, {"team_id": 3}, {**CID, "team": GREEN})),
    "many-to-many": ("Player", PlayerCourses, 1, {**ANN, "courses": [MATH, BIO]},
                     [{**ANN, "courses": [MATH, BIO]}, {**CID, "courses": [BIO]}],
                     ({"id": 10, "name": "eli"}, {"id": 10, "name": "eli", "courses": []}),
                     (3, {"name": "cid2"}, {"id": 3, "name": "cid2", "courses": [BIO]})),
    "two levels": ("Team", TeamDeep, 1, {**RED, "players": [{**ANN, "courses": [MATH, BIO]}]},
                   [{**RED, "players": [{**ANN, "courses": [MATH, BIO]}]}, {**GREEN, "players": []}],
                   ({"id": 10, "name": "new"}, {"id": 10, "name": "new", "players": []}),
                   (1, {"name": "red2"}, {"id": 1, "name": "red2", "players": [{**ANN, "courses": [MATH, BIO]}]})),
    "deferred column": ("Team", TeamMotto, 1, {**RED, "motto": "m-red"},
                        [{**RED, "motto": "m-red"}, {**GREEN, "motto": None}],
                        ({"id": 10, "name": "new", "motto": "m-new"}, {"id": 10, "name": "new", "motto": "m-new"}),
                        (3, {"motto": "m-green"}, {**GREEN, "motto": "m-green"})),
    "deferred column below": ("Player", PlayerWithMotto, 1, {"id": 1, "team": {**RED, "motto": "m-red"}},
                              [{"id": 1, "team": {**RED, "motto": "m-red"}}, {"id": 3, "team": None}],
                              ({"id": 10, "name": "eli", "team_id": 3}, {"id": 10, "team": {**GREEN, "motto": None}}),
                              (3, {"team_id": 1}, {"id": 3, "team": {**RED, "motto": "m-red"}})),
}
PATHS = ["read", "list", "page", "tree", "create", "update"]


async def answer(db, path, model, reply, shape):
    _, _, key, _, _, created, updated = shape
    if path == "read":
        return (await DataService.read(db, key, model_class=model, response_class=reply)).model_dump()
    if path == "create":
        row = await DataService.create(db, model_class=model, create_model=created[0], response_class=reply)
        return row.model_dump()
    if path == "update":
        row = await DataService.update(db, updated[0], model_class=model, update_model=updated[1],
                                       response_class=reply)
        return row.model_dump()
    query = {"list": QueryRequest(orderby=[{"field": "id"}]),
             "page": QueryRequest(page=1, size=10, orderby=[{"field": "id"}]),
             "tree": QueryRequest(tree=QueryTree(field_tag="row"), orderby=[{"field": "id"}])}[path]
    found = await DataService.query(db, query, model_class=model, response_class=reply)
    if path == "page":
        return {"total": found.total, "rows": jsonable_encoder(found.rows)}
    return jsonable_encoder(found)


def expected(path, shape):
    _, _, _, read, listed, created, updated = shape
    return {"read": read, "list": listed, "page": {"total": len(listed), "rows": listed},
            "tree": [{"tag": "row", **row} for row in listed], "create": created[1], "update": updated[2]}[path]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("lazy", LAZIES)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_nested_replies_of_every_loading_show_the_tenants_rows_only(source, shape, lazy, path):
    models = FAMILIES[lazy]
    seed(source, models)
    model_name, reply = SHAPES[shape][:2]

    async def work(db):
        return await answer(db, path, models[model_name], reply, SHAPES[shape])

    assert as_tenant(source, work) == expected(path, SHAPES[shape])


@pytest.mark.parametrize("lazy", ["select", "joined", "raise"])
def test_a_reply_read_from_rows_the_session_already_holds_loads_what_they_miss(source, lazy):
    """Rows loaded before (by the host's own statement, without what the reply shows) answer the
    same nested replies as fresh ones, and stay the session's rows."""
    models = FAMILIES[lazy]
    seed(source, models)
    Team = models["Team"]

    async def work(db):
        held = (await db.exec(select(Team).where(Team.id == 1))).unique().one()
        read = await DataService.read(db, 1, model_class=Team, response_class=TeamDeep)
        listed = await DataService.query(db, QueryRequest(orderby=[{"field": "id"}]), model_class=Team,
                                         response_class=TeamMotto)
        return read.model_dump(), jsonable_encoder(listed), held is await db.get(Team, 1)

    assert as_tenant(source, work) == (SHAPES["two levels"][3], SHAPES["deferred column"][4], True)


INHERITED = [
    ("read 1", {"id": 1, "name": "eve", "skill": "weld"}),
    ("read 2", {"id": 2, "name": "pat", "skill": None}),
    ("list", [{"id": 1, "name": "eve", "skill": "weld"}, {"id": 2, "name": "pat", "skill": None}]),
    ("page", [{"id": 1, "name": "eve", "skill": "weld"}, {"id": 2, "name": "pat", "skill": None}]),
    ("read engineer", {"id": 1, "name": "eve", "skill": "weld"}),
    ("list engineers", [{"id": 1, "name": "eve", "skill": "weld"}]),
]


@pytest.mark.parametrize("path, reply", INHERITED, ids=[path for path, _ in INHERITED])
def test_a_column_of_a_joined_subclass_is_loaded_for_the_reply(source, path, reply):
    seed(source, FAMILIES["select"])

    async def work(db):
        base = DrEngineer if "engineer" in path else DrPerson
        if path.startswith("read"):
            key = 2 if path == "read 2" else 1
            return (await DataService.read(db, key, model_class=base, response_class=PersonOut)).model_dump()
        query = QueryRequest(orderby=[{"field": "id"}], **({"page": 1, "size": 10} if path == "page" else {}))
        found = await DataService.query(db, query, model_class=base, response_class=PersonOut)
        return jsonable_encoder(found.rows if path == "page" else found)

    assert as_tenant(source, work) == reply


# ---- refusals by key --------------------------------------------------------------------------------

OPERATIONS = {
    "read": lambda db, key, Team: DataService.read(db, key, model_class=Team, response_class=TeamOut),
    "update": lambda db, key, Team: DataService.update(db, key, model_class=Team, update_model={"name": "x-t1"},
                                                       response_class=TeamOut),
    "delete": lambda db, key, Team: DataService.delete(db, key, model_class=Team),
    "db_get": lambda db, key, Team: DataService.db_get(db, key, db_model_class=Team),
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("key, held, refusal", [
    (2, False, (PermissionException, 403, "无权操作其他租户数据")),  # a row of tenant 2
    (2, True, (PermissionException, 403, "无权操作其他租户数据")),   # the same, already in the session
    (99, False, (DataNotFoundException, 404, None)),               # no row has the key
], ids=["other tenant", "other tenant held", "missing"])
def test_a_row_of_another_tenant_is_refused_and_a_missing_key_is_not_found(source, operation, key, held, refusal):
    models = FAMILIES["selectin"]
    seed(source, models)
    Team = models["Team"]
    kind, code, message = refusal

    async def work(db):
        if held:  # loaded before, as by the host's own code with the isolation lifted
            TenantManager.disable()
            await db.get(Team, key)
            TenantManager.set_from_token(user_name="reader", tenant_id=1, tenant_enabled=True)
        try:
            return await OPERATIONS[operation](db, key, Team)
        except kind as refused:
            return refused

    outcome = as_tenant(source, work)
    if operation == "db_get" and kind is DataNotFoundException:
        assert outcome is None
        return
    assert isinstance(outcome, kind) and outcome.code == code, outcome
    if message:
        assert outcome.message == message


def test_the_refused_rows_are_left_as_they_were(source):
    models = FAMILIES["select"]
    seed(source, models)
    Team = models["Team"]

    async def work(db):
        for operation in ("update", "delete"):
            try:
                await OPERATIONS[operation](db, 2, Team)
            except PermissionException:
                pass
        return "done"

    assert as_tenant(source, work) == "done"
    with DatabaseEngine().get_engine(source).connect() as connection:
        rows = [tuple(row) for row in connection.execute(
            Team.__table__.select().with_only_columns(Team.__table__.c.id, Team.__table__.c.name)
            .order_by(Team.__table__.c.id))]
    assert rows == [(i, n) for i, n, _, _ in TEAMS]


UNBOUND = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.parametrize("key", [1, 2, 99])
def test_with_no_user_bound_the_refusal_is_the_unbound_contexts(source, monkeypatch, operation, key):
    monkeypatch.setattr(AppConfig.auth.tenant, "enabled", True)
    models = FAMILIES["select"]
    seed(source, models)

    async def scoped():
        async with AsyncSession(DatabaseEngine().get_async_engine(source)) as db:
            try:
                await OPERATIONS[operation](db, key, models["Team"])
            except HTTPException as refused:
                return refused.status_code, refused.detail

    assert contextvars.Context().run(run_on_engines, scoped) == (401, UNBOUND)
