"""Tenant isolation of every way the ORM loads rows, as a matrix of its axes: the loading strategy of a
relationship (declared on the class, or as a per-statement option) x its direction x the path that loads
it (DataService and the host's own session API), plus mapped SQL expressions and inheritance, on SQLite,
PostgreSQL (with row security off and on) and MariaDB.

Rows of tenant 2 are tied to rows of tenant 1 in every direction: a tenant-2 player of a tenant-1 team, a
tenant-1 player of a tenant-2 team, link rows of tenant 2 between students and courses of tenant 1,
grades of one tenant on courses of the other. Each case runs as a signed-in tenant-1 user and under
TenantManager.disable(); the reply expected of each is worked out from the seeded rows (a row is seen
when its tenant is the user's, a link is followed when the link row and both ends are seen), and a
tenant-1 reply may hold no value of tenant 2. With row security on, the database hides tenant 2's rows
as well: each case must answer as it does with row security off."""

import itertools
import uuid
from dataclasses import dataclass
from typing import Any, Callable, List, Optional

import pytest
from sqlalchemy import ForeignKey, Integer, String, exists, func, select, union
from sqlalchemy.ext.associationproxy import association_proxy
from sqlalchemy.ext.asyncio import AsyncAttrs
from sqlalchemy.ext.hybrid import hybrid_property
from sqlalchemy.orm import (DeclarativeBase, Mapped, column_property, defer, immediateload, joinedload, lazyload,
                            mapped_column, query_expression, selectinload, subqueryload, with_expression,
                            with_polymorphic)
from sqlmodel import Field, Relationship, SQLModel

from conftest import serve_queries
from tenant_harness import (DIALECTS, OTHER_TENANT, STATEMENT, Host, Users, answer_of, host_app, leaked, refused,
                            refused_without_user, sources, tenancy)
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.services.crudhub import DataService

SUFFIX = uuid.uuid4().hex[:6]
STRATEGIES = ["select", "selectin", "joined", "subquery", "immediate"]
OPTIONS = {"lazyload": lazyload, "selectinload": selectinload, "joinedload": joinedload,
           "subqueryload": subqueryload, "immediateload": immediateload}

pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")


# ---- the seeded rows (tenant 2's text values carry the mark) ----------------------------------------

def rows(names, *values):
    return [dict(zip(names, value)) for value in values]


SEED = {
    "team": rows(("id", "tenant_id", "name"), (1, 1, "team-a"), (2, 2, "T2X team-b"), (3, 1, "team-c")),
    "player": rows(("id", "team_id", "tenant_id", "name"),
                   (1, 1, 1, "player-a"), (2, 1, 2, "T2X player-b"), (3, 2, 2, "T2X player-c"), (4, 2, 1, "player-d")),
    "student": rows(("id", "tenant_id", "name"), (1, 1, "student-a"), (2, 2, "T2X student-b")),
    "course": rows(("id", "tenant_id", "title"), (1, 1, "course-a"), (2, 1, "course-b"), (3, 2, "T2X course-c")),
    "enrol": rows(("student_id", "course_id", "tenant_id"), (1, 1, 1), (1, 2, 2), (1, 3, 1), (2, 1, 2), (2, 2, 1)),
    "grade": rows(("id", "student_id", "course_id", "tenant_id", "note"),
                  (1, 1, 1, 1, "grade-a"), (2, 1, 3, 1, "grade-b"), (3, 1, 2, 2, "T2X grade-c"), (4, 2, 1, 2, "T2X grade-d")),
}


def seen(row, disabled):
    return disabled or row["tenant_id"] == 1


def by_id(table, key):
    return next(row for row in SEED[table] if row["id"] == key)


# ---- the model families: one per class-level strategy -------------------------------------------------

def table_class(class_name, table_name, annotations, values):
    namespace = {"__tablename__": table_name, "__annotations__": annotations, "__module__": __name__, **values}
    return type(SQLModel)(class_name, (AsyncAttrs, SQLModel), namespace, table=True)


class Family:
    """Teams and players, students and courses through a link with tenant_id, grades as an association
    object; every relationship declared with lazy=`strategy`, the tables named after it."""

    def __init__(self, strategy):
        tag = f"{strategy}_{SUFFIX}"
        name = {kind: f"tm_{kind}_{tag}" for kind in SEED}
        cls = {kind: f"Tm{kind.title()}_{strategy}" for kind in SEED}
        lazy = {"lazy": strategy}

        def ordered(kind):
            return {**lazy, "order_by": f"{cls[kind]}.id"}

        key = Optional[int]
        self.Enrol = table_class(cls["enrol"], name["enrol"], {"student_id": int, "course_id": int, "tenant_id": key}, {
            "student_id": Field(primary_key=True, foreign_key=f"{name['student']}.id"),
            "course_id": Field(primary_key=True, foreign_key=f"{name['course']}.id"),
            "tenant_id": None})
        self.Team = table_class(cls["team"], name["team"], {
            "id": key, "name": str, "tenant_id": key, "players": List[cls["player"]]}, {
            "id": Field(default=None, primary_key=True), "name": "", "tenant_id": None,
            "players": Relationship(back_populates="team", sa_relationship_kwargs=ordered("player"))})
        self.Player = table_class(cls["player"], name["player"], {
            "id": key, "team_id": key, "name": str, "tenant_id": key, "team": Optional[cls["team"]]}, {
            "id": Field(default=None, primary_key=True), "name": "", "tenant_id": None,
            "team_id": Field(default=None, foreign_key=f"{name['team']}.id"),
            "team": Relationship(back_populates="players", sa_relationship_kwargs=lazy)})
        self.Student = table_class(cls["student"], name["student"], {
            "id": key, "name": str, "tenant_id": key, "courses": List[cls["course"]], "grades": List[cls["grade"]]}, {
            "id": Field(default=None, primary_key=True), "name": "", "tenant_id": None,
            "courses": Relationship(back_populates="students", link_model=self.Enrol,
                                    sa_relationship_kwargs=ordered("course")),
            "grades": Relationship(sa_relationship_kwargs=ordered("grade"))})
        self.Course = table_class(cls["course"], name["course"], {
            "id": key, "title": str, "tenant_id": key, "students": List[cls["student"]]}, {
            "id": Field(default=None, primary_key=True), "title": "", "tenant_id": None,
            "students": Relationship(back_populates="courses", link_model=self.Enrol,
                                     sa_relationship_kwargs=ordered("student"))})
        self.Grade = table_class(cls["grade"], name["grade"], {
            "id": key, "student_id": key, "course_id": key, "note": str, "tenant_id": key,
            "course": Optional[cls["course"]]}, {
            "id": Field(default=None, primary_key=True), "note": "", "tenant_id": None,
            "student_id": Field(default=None, foreign_key=f"{name['student']}.id"),
            "course_id": Field(default=None, foreign_key=f"{name['course']}.id"),
            "course": Relationship(sa_relationship_kwargs=lazy)})
        self.tables = {kind: getattr(self, kind.title()).__table__ for kind in SEED}

    def seed(self):
        return [(self.tables[kind], SEED[kind]) for kind in ("team", "player", "student", "course", "enrol", "grade")]


FAMILIES = {strategy: Family(strategy) for strategy in STRATEGIES}


# ---- the reply classes (shared by every family) ----------------------------------------------------------

class PlayerBrief(SQLModel):
    id: int
    name: str


class TeamBrief(SQLModel):
    id: int
    name: str


class CourseBrief(SQLModel):
    id: int
    title: str


class StudentBrief(SQLModel):
    id: int
    name: str


class TeamOut(SQLModel):
    id: int
    name: str
    players: List[PlayerBrief] = []


class PlayerOut(SQLModel):
    id: int
    name: str
    team: Optional[TeamBrief] = None


class StudentOut(SQLModel):
    id: int
    name: str
    courses: List[CourseBrief] = []


class CourseOut(SQLModel):
    id: int
    title: str
    students: List[StudentBrief] = []


class GradeOut(SQLModel):
    id: int
    note: str
    course: Optional[CourseBrief] = None


class StudentGrades(SQLModel):
    id: int
    name: str
    grades: List[GradeOut] = []


# ---- what each direction answers, worked out from the seed ------------------------------------------------

def brief(table, row):
    return {"id": row["id"], ("title" if table == "course" else "name"): row["title" if table == "course" else "name"]}


def linked(mine, other, disabled, row):
    """The rows of `other` that the link rows reach from `row` of `mine` (link and both ends seen)."""
    return [brief(other, by_id(other, link[f"{other}_id"])) for link in SEED["enrol"]
            if link[f"{mine}_id"] == row["id"] and seen(link, disabled) and seen(by_id(other, link[f"{other}_id"]), disabled)]


def sort_by_id(items):
    return sorted(items, key=lambda item: item["id"])


@dataclass
class Direction:
    root: str  # the kind of the root rows
    relationship: str
    reply: Any
    keys: List[int]  # tenant-1 roots read by key
    nested: Optional[str]  # a relationship of the related rows, loaded as well
    expected: Callable[[dict, bool], dict]  # the reply of one root row
    children: Callable[[dict, bool], List[int]]  # the ids of its related rows, for a tree


DIRECTIONS = {
    "one-to-many": Direction(
        "team", "players", TeamOut, [1, 3], None,
        lambda row, off: {**brief("team", row), "players": [brief("player", p) for p in SEED["player"]
                                                            if p["team_id"] == row["id"] and seen(p, off)]},
        lambda row, off: [p["id"] for p in SEED["player"] if p["team_id"] == row["id"] and seen(p, off)]),
    "many-to-one": Direction(
        "player", "team", PlayerOut, [1, 4], None,
        lambda row, off: {**brief("player", row), "team": brief("team", by_id("team", row["team_id"]))
                          if seen(by_id("team", row["team_id"]), off) else None},
        None),
    "many-to-many": Direction(
        "student", "courses", StudentOut, [1], None,
        lambda row, off: {**brief("student", row), "courses": sort_by_id(linked("student", "course", off, row))},
        lambda row, off: sorted(c["id"] for c in linked("student", "course", off, row))),
    "many-to-many, the other side": Direction(
        "course", "students", CourseOut, [1, 2], None,
        lambda row, off: {**brief("course", row), "students": sort_by_id(linked("course", "student", off, row))},
        lambda row, off: sorted(s["id"] for s in linked("course", "student", off, row))),
    "association object": Direction(
        "student", "grades", StudentGrades, [1], "course",
        lambda row, off: {**brief("student", row), "grades": [
            {"id": g["id"], "note": g["note"],
             "course": brief("course", by_id("course", g["course_id"])) if seen(by_id("course", g["course_id"]), off)
             else None}
            for g in SEED["grade"] if g["student_id"] == row["id"] and seen(g, off)]},
        lambda row, off: [g["id"] for g in SEED["grade"] if g["student_id"] == row["id"] and seen(g, off)]),
}


def roots(direction, disabled):
    return [row for row in SEED[direction.root] if seen(row, disabled)]


def keyed(direction, disabled):
    return [direction.expected(by_id(direction.root, key), disabled) for key in direction.keys]


# path: (which rows it answers, how their reply is shaped)
PATH_ANSWERS = {
    "DataService.read": keyed,
    "DataService.query list": lambda d, off: [d.expected(row, off) for row in roots(d, off)],
    "DataService.query page": lambda d, off: {"page": 1, "size": 100, "total": len(roots(d, off)),
                                              "rows": [d.expected(row, off) for row in roots(d, off)]},
    "DataService.query tree": lambda d, off: {str(row["id"]): d.children(row, off) for row in roots(d, off)},
    "DataService.query_columns": keyed,
    "select": lambda d, off: [d.expected(row, off) for row in roots(d, off)],
    "db.get": keyed,
    "refresh": keyed,
    "awaitable_attrs": keyed,
}
OPTION_PATHS = ["select", "db.get", "awaitable_attrs"]


# ---- the forms ---------------------------------------------------------------------------------------

def loader_options(family, direction, option):
    if option is None:
        return []
    root = getattr(family, direction.root.title())
    loaded = OPTIONS[option](getattr(root, direction.relationship))
    if direction.nested:
        loaded = getattr(loaded, option)(getattr(family.Grade, direction.nested))
    return [loaded]


async def shaped(db, reply, objects):
    """The reply class of each object, in the session's worker (where a relationship may still load)."""
    return await db.run_sync(lambda _: [reply.model_validate(one).model_dump() for one in objects])


def path_form(family, direction, path, option=None):
    root = getattr(family, direction.root.title())
    options = loader_options(family, direction, option)
    reply = direction.reply

    async def form(db):
        if path == "DataService.read":
            return [(await DataService.read(db, key, model_class=root, response_class=reply)).model_dump()
                    for key in direction.keys]
        if path in ("DataService.query list", "DataService.query page"):
            request = {"orderby": [{"field": "id"}], "format": "list"}
            if path.endswith("page"):
                request.update(format="page", page=1, size=100)
            return await DataService.query(db, QueryRequest.model_validate(request), model_class=root,
                                           response_class=reply)
        if path == "DataService.query tree":
            request = QueryRequest.model_validate({
                "tree": {"field_tag": "root", "field_children": direction.relationship, "children_tag": "child"},
                "fields": ["id"], "orderby": [{"field": "id"}]})
            nodes = await DataService.query(db, request, model_class=root, response_class=reply)
            return {str(node["id"]): sorted(child["id"] for child in node.get("children", [])) for node in nodes}
        if path == "DataService.query_columns":
            found = [await DataService.query_columns(db, model_class=root, condition=root.id == key)
                     for key in direction.keys]
            return await shaped(db, reply, found)
        if path == "select":
            result = await db.execute(select(root).order_by(root.id).options(*options))
            return await shaped(db, reply, result.unique().scalars().all())
        if path == "db.get":
            return await shaped(db, reply, [await db.get(root, key, options=options) for key in direction.keys])
        found = []
        for key in direction.keys:
            if path == "refresh":
                one = await db.get(root, key)
                await db.refresh(one, [direction.relationship])
            else:  # awaitable_attrs
                one = (await db.execute(select(root).where(root.id == key).options(*options))).unique().scalar_one()
                related = await getattr(one.awaitable_attrs, direction.relationship)
                for item in (related if isinstance(related, list) else [related] if related is not None else []):
                    if direction.nested:
                        await getattr(item.awaitable_attrs, direction.nested)
            found.append(one)
        return await shaped(db, reply, found)

    return form


@dataclass
class Case:
    form: Callable
    expected: Callable[[bool], Any]  # disabled -> the answer
    refusal: Optional[tuple] = None  # the refusal (code, message start) with isolation
    refusal_disabled: Optional[tuple] = None  # the refusal under disable()


# A tree's children are served as a table route serves them to the user: under disable() no user is bound,
# and none may query them.
NO_PERMISSION = (403, "非法访问，没有权限授权")


CASES = {}
for (strategy, family), (direction_name, direction), path in itertools.product(
        FAMILIES.items(), DIRECTIONS.items(), PATH_ANSWERS):
    if path == "DataService.query tree" and direction.children is None:
        continue  # a tree's children are a collection
    CASES[f"lazy={strategy}|{direction_name}|{path}"] = Case(
        path_form(family, direction, path),
        lambda off, d=direction, p=path: PATH_ANSWERS[p](d, off),
        refusal_disabled=NO_PERMISSION if path == "DataService.query tree" else None)
for option, (direction_name, direction), path in itertools.product(OPTIONS, DIRECTIONS.items(), OPTION_PATHS):
    CASES[f"{option}|{direction_name}|{path}"] = Case(
        path_form(FAMILIES["select"], direction, path, option),
        lambda off, d=direction, p=path: PATH_ANSWERS[p](d, off))


# ---- statement forms over the relationships ---------------------------------------------------------------

F = FAMILIES["select"]


def link_pairs(off):
    return sorted([link["student_id"], link["course_id"]] for link in SEED["enrol"]
                  if seen(link, off) and seen(by_id("student", link["student_id"]), off)
                  and seen(by_id("course", link["course_id"]), off))


async def all_rows(db, statement):
    return [list(row) for row in (await db.execute(statement)).all()]


async def all_scalars(db, statement):
    return list((await db.execute(statement)).scalars().all())


async def sorted_scalars(db, statement):
    """In Python's order: the databases' collations order the marked values each their own way."""
    return sorted(await all_scalars(db, statement))


STATEMENT_FORMS = {
    "join along one-to-many": (
        lambda db: all_rows(db, select(F.Team.id, F.Player.id).join(F.Team.players).order_by(F.Team.id, F.Player.id)),
        lambda off: sorted([p["team_id"], p["id"]] for p in SEED["player"]
                           if seen(p, off) and seen(by_id("team", p["team_id"]), off))),
    "join along many-to-many": (
        lambda db: all_rows(db, select(F.Student.id, F.Course.id).join(F.Student.courses)
                            .order_by(F.Student.id, F.Course.id)),
        link_pairs),
    "join along many-to-many, the other side": (
        lambda db: all_rows(db, select(F.Student.id, F.Course.id).select_from(F.Course).join(F.Course.students)
                            .order_by(F.Student.id, F.Course.id)),
        link_pairs),
    "any along many-to-many": (
        lambda db: all_scalars(db, select(F.Course.id).where(F.Course.students.any(F.Student.id == 1)).order_by(F.Course.id)),
        lambda off: sorted(c for s, c in link_pairs(off) if s == 1 and seen(by_id("course", c), off))),
    "has along many-to-one": (
        lambda db: all_scalars(db, select(F.Player.id).where(F.Player.team.has(F.Team.id == 2)).order_by(F.Player.id)),
        lambda off: [p["id"] for p in SEED["player"] if p["team_id"] == 2 and seen(p, off) and seen(by_id("team", 2), off)]),
    "correlated EXISTS": (
        lambda db: all_scalars(db, select(F.Team.id).where(exists().where(F.Player.team_id == F.Team.id)).order_by(F.Team.id)),
        lambda off: [t["id"] for t in SEED["team"] if seen(t, off)
                     and any(p["team_id"] == t["id"] and seen(p, off) for p in SEED["player"])]),
    "compound select": (
        lambda db: sorted_scalars(db, union(select(F.Player.name).where(F.Player.team_id == 1),
                                            select(F.Player.name).where(F.Player.team_id == 2))),
        lambda off: sorted(p["name"] for p in SEED["player"] if seen(p, off))),
    "columns of a subquery": (
        lambda db: sorted_scalars(db, select(select(F.Grade).subquery().c.note)),
        lambda off: sorted(g["note"] for g in SEED["grade"] if seen(g, off))),
    "count through a relationship join": (
        lambda db: all_scalars(db, select(func.count()).select_from(F.Student).join(F.Student.grades)),
        lambda off: [sum(1 for g in SEED["grade"] if seen(g, off) and seen(by_id("student", g["student_id"]), off))]),
}
for name, (form, expected) in STATEMENT_FORMS.items():
    CASES[f"statement|{name}"] = Case(form, expected)


# ---- mapped SQL expressions ------------------------------------------------------------------------------

EXPRESSION_SEED = {
    "league": rows(("id", "name"), (1, "league-1")),
    "club": rows(("id", "league_id", "tenant_id", "name", "motto"),
                 (1, 1, 1, "club-a", "motto-a"), (2, 1, 2, "T2X club-b", "T2X motto-b"), (3, 1, 2, "T2X club-c", "T2X motto-c")),
    "fan": rows(("id", "club_id", "tenant_id", "name"), (1, 1, 2, "T2X fan-a"), (2, 1, 1, "fan-b"), (3, 2, 2, "T2X fan-c")),
}
X = {kind: f"tm_{kind}_x_{SUFFIX}" for kind in EXPRESSION_SEED}


class TmLeague(SQLModel, table=True):
    """Shared by every tenant."""
    __tablename__ = X["league"]
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""


class TmFan(SQLModel, table=True):
    __tablename__ = X["fan"]
    id: Optional[int] = Field(default=None, primary_key=True)
    club_id: Optional[int] = Field(default=None, foreign_key=f"{X['club']}.id")
    name: str = ""
    tenant_id: Optional[int] = None


class TmClub(AsyncAttrs, SQLModel, table=True):
    __tablename__ = X["club"]
    id: Optional[int] = Field(default=None, primary_key=True)
    league_id: Optional[int] = Field(default=None, foreign_key=f"{X['league']}.id")
    name: str = ""
    motto: str = ""
    tenant_id: Optional[int] = None
    fans: List[TmFan] = Relationship(sa_relationship_kwargs={"order_by": "TmFan.id"})


TmLeague.club_count = column_property(
    select(func.count(TmClub.id)).where(TmClub.league_id == TmLeague.id).correlate_except(TmClub).scalar_subquery())
TmClub.fan_count = column_property(
    select(func.count(TmFan.id)).where(TmFan.club_id == TmClub.id).correlate_except(TmFan).scalar_subquery())
TmClub.top_fan = query_expression()
TmClub.fan_names = association_proxy("fans", "name")


def first_fan_of(cls):
    return select(TmFan.name).where(TmFan.club_id == cls.id).order_by(TmFan.id).limit(1).scalar_subquery()


TmClub.first_fan = hybrid_property(lambda self: None, expr=first_fan_of)


def clubs(off):
    return [club for club in EXPRESSION_SEED["club"] if seen(club, off)]


def fans_of(club, off):
    return [fan for fan in EXPRESSION_SEED["fan"] if fan["club_id"] == club["id"] and seen(fan, off)]


async def club_column(db, statement, column):
    objects = (await db.execute(statement)).scalars().all()
    return [[one.id, getattr(one, column)] for one in objects]


async def deferred_motto(db):
    objects = (await db.execute(select(TmClub).options(defer(TmClub.motto)).order_by(TmClub.id))).scalars().all()
    return [[one.id, await one.awaitable_attrs.motto] for one in objects]


async def proxied_names(db):
    club = await db.get(TmClub, 1)
    return await db.run_sync(lambda _: list(club.fan_names))


async def read_league(db):
    return (await DataService.read(db, 1, model_class=TmLeague)).club_count


async def read_club(db):
    return (await DataService.read(db, 1, model_class=TmClub)).fan_count


class ClubCount(SQLModel):
    id: int
    fan_count: int


async def query_clubs(db):
    request = QueryRequest.model_validate({"orderby": [{"field": "id"}], "format": "list"})
    replies = await DataService.query(db, request, model_class=TmClub, response_class=ClubCount)
    return [[one["id"], one["fan_count"]] for one in replies]


EXPRESSIONS = {
    "column_property counting a tenant table, on a shared class: select": (
        lambda db: club_column(db, select(TmLeague).order_by(TmLeague.id), "club_count"),
        lambda off: [[1, len(clubs(off))]]),
    "column_property counting a tenant table, on a shared class: DataService.read": (
        read_league, lambda off: len(clubs(off))),
    "column_property counting a tenant table, on a tenant class: select": (
        lambda db: club_column(db, select(TmClub).order_by(TmClub.id), "fan_count"),
        lambda off: [[club["id"], len(fans_of(club, off))] for club in clubs(off)]),
    "column_property counting a tenant table, on a tenant class: DataService.read": (
        read_club, lambda off: len(fans_of(EXPRESSION_SEED["club"][0], off))),
    "column_property counting a tenant table, on a tenant class: DataService.query list": (
        query_clubs, lambda off: [[club["id"], len(fans_of(club, off))] for club in clubs(off)]),
    "deferred column loaded on access": (
        deferred_motto, lambda off: [[club["id"], club["motto"]] for club in clubs(off)]),
    "hybrid with a subquery": (
        lambda db: all_rows(db, select(TmClub.id, TmClub.first_fan).order_by(TmClub.id)),
        lambda off: [[club["id"], (fans_of(club, off) or [{"name": None}])[0]["name"]] for club in clubs(off)]),
    "association proxy": (proxied_names, lambda off: [fan["name"] for fan in fans_of(EXPRESSION_SEED["club"][0], off)]),
}
for name, (form, expected) in EXPRESSIONS.items():
    CASES[f"expression|{name}"] = Case(form, expected)

# what the criteria cannot reach: refused, and under disable() answered as written
REFUSED = {
    "with_expression naming a tenant class": (
        lambda db: club_column(db, select(TmClub).order_by(TmClub.id).options(with_expression(
            TmClub.top_fan, select(TmFan.name).where(TmFan.id == 1).scalar_subquery())), "top_fan"),
        lambda off: [[club["id"], "T2X fan-a"] for club in clubs(off)]),
    "with_expression, correlated": (
        lambda db: club_column(db, select(TmClub).order_by(TmClub.id).options(with_expression(
            TmClub.top_fan, first_fan_of(TmClub))), "top_fan"),
        lambda off: [[club["id"], (fans_of(club, off) or [{"name": None}])[0]["name"]] for club in clubs(off)]),
    "a tenant table named as a Table": (
        lambda db: all_scalars(db, select(TmFan.__table__.c.name).order_by(TmFan.__table__.c.id)),
        lambda off: [fan["name"] for fan in EXPRESSION_SEED["fan"]]),
    "a tenant table inside a subquery of a shared class": (
        lambda db: all_scalars(db, select(TmLeague.id).where(TmLeague.id.in_(select(TmFan.__table__.c.club_id)))),
        lambda off: [1]),
}
for name, (form, expected) in REFUSED.items():
    CASES[f"refused|{name}"] = Case(form, expected, refusal=(500, STATEMENT))


# ---- inheritance -------------------------------------------------------------------------------------------

class Base(AsyncAttrs, DeclarativeBase):
    pass


class TmPerson(Base):
    """Joined-table inheritance, tenant_id on the base."""
    __tablename__ = f"tm_person_{SUFFIX}"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    name: Mapped[str] = mapped_column(String(50))
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "person"}


class TmEmployee(TmPerson):
    __tablename__ = f"tm_employee_{SUFFIX}"
    id: Mapped[int] = mapped_column(ForeignKey(f"tm_person_{SUFFIX}.id"), primary_key=True)
    secret: Mapped[str] = mapped_column(String(50))
    __mapper_args__ = {"polymorphic_identity": "employee"}


class TmAnimal(Base):
    """Single-table inheritance."""
    __tablename__ = f"tm_animal_{SUFFIX}"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    name: Mapped[str] = mapped_column(String(50))
    bark: Mapped[Optional[str]] = mapped_column(String(50), nullable=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "animal"}


class TmDog(TmAnimal):
    __mapper_args__ = {"polymorphic_identity": "dog"}


INHERITANCE_SEED = {
    "person": rows(("id", "kind", "name", "tenant_id"),
                   (1, "employee", "emp-a", 1), (2, "employee", "T2X emp-b", 2), (3, "person", "person-c", 1)),
    "employee": rows(("id", "secret"), (1, "sec-a"), (2, "T2X sec-b")),
    "animal": rows(("id", "kind", "name", "bark", "tenant_id"),
                   (1, "dog", "dog-a", "woof", 1), (2, "dog", "T2X dog-b", "T2X bark", 2), (3, "animal", "cat-c", None, 1)),
}
INHERITANCE_TABLES = [TmPerson.__table__, TmEmployee.__table__, TmAnimal.__table__]


def people(off, only=None):
    secrets = {row["id"]: row["secret"] for row in INHERITANCE_SEED["employee"]}
    return [[p["id"], p["name"], secrets.get(p["id"])] for p in INHERITANCE_SEED["person"]
            if seen(p, off) and (only is None or p["kind"] == only)]


def animals(off, only=None):
    return [[a["id"], a["name"], a["bark"]] for a in INHERITANCE_SEED["animal"]
            if seen(a, off) and (only is None or a["kind"] == only)]


async def people_of(db, statement):
    found = (await db.execute(statement)).scalars().all()
    return [[one.id, one.name, await one.awaitable_attrs.secret if isinstance(one, TmEmployee) else None]
            for one in found]


async def animals_of(db, statement):
    found = (await db.execute(statement)).scalars().all()
    return [[one.id, one.name, one.bark] for one in found]


async def person_by_key(db, key):
    one = await db.get(TmPerson, key)
    return None if one is None else [one.id, one.name, await one.awaitable_attrs.secret]


async def person_read(db):
    one = await DataService.read(db, 1, model_class=TmPerson)
    return [one.id, one.name, await one.awaitable_attrs.secret]


POLY = with_polymorphic(TmPerson, [TmEmployee])
ANY_ANIMAL = with_polymorphic(TmAnimal, [TmDog])
INHERITANCE = {
    "joined: the base, a subclass column loaded on access": (
        lambda db: people_of(db, select(TmPerson).order_by(TmPerson.id)), people),
    "joined: the subclass": (
        lambda db: people_of(db, select(TmEmployee).order_by(TmEmployee.id)), lambda off: people(off, "employee")),
    "joined: with_polymorphic": (lambda db: people_of(db, select(POLY).order_by(POLY.id)), people),
    "joined: db.get of the base": (
        lambda db: person_by_key(db, 1), lambda off: people(off)[0]),
    "joined: db.get of another tenant's row": (
        lambda db: person_by_key(db, 2), lambda off: people(off)[1] if off else None),
    "joined: DataService.read of the base": (person_read, lambda off: people(off)[0]),
    "single: the base": (lambda db: animals_of(db, select(TmAnimal).order_by(TmAnimal.id)), animals),
    "single: the subclass": (
        lambda db: animals_of(db, select(TmDog).order_by(TmDog.id)), lambda off: animals(off, "dog")),
    "single: with_polymorphic": (
        lambda db: animals_of(db, select(ANY_ANIMAL).order_by(ANY_ANIMAL.id)), animals),
}
for name, (form, expected) in INHERITANCE.items():
    CASES[f"inheritance|{name}"] = Case(form, expected)


# ---- the application ---------------------------------------------------------------------------------------

FORMS = {name: case.form for name, case in CASES.items()}


async def read_other_tenants(db):
    return (await DataService.read(db, 2, model_class=F.Team, response_class=TeamOut)).model_dump()


async def read_missing(db):
    return (await DataService.read(db, 999, model_class=F.Team, response_class=TeamOut)).model_dump()


FORMS.update({"read another tenant's row": read_other_tenants, "read a missing row": read_missing})


@pytest.fixture(scope="module")
def users():
    made = Users()
    children = [cls for family in FAMILIES.values() for cls in (family.Player, family.Course, family.Student,
                                                                 family.Grade)]
    serve_queries([made.name(1)], *children)  # the tree's children come from a table route's query
    yield made
    made.remove()


@pytest.fixture(scope="module", params=DIALECTS)
def host(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        tables = [table for family in FAMILIES.values() for table in family.tables.values()]
        expression_tables = [TmLeague.__table__, TmClub.__table__, TmFan.__table__]
        source.create(SQLModel.metadata, tables + expression_tables)
        source.create(Base.metadata, INHERITANCE_TABLES)
        seeded = [row for family in FAMILIES.values() for row in family.seed()]
        seeded += [(getattr(TmLeague, "__table__"), EXPRESSION_SEED["league"]), (TmClub.__table__, EXPRESSION_SEED["club"]),
                   (TmFan.__table__, EXPRESSION_SEED["fan"])]
        seeded += list(zip(INHERITANCE_TABLES, (INHERITANCE_SEED[k] for k in ("person", "employee", "animal"))))
        source.insert(seeded)
        yield Host(host_app(source.name, FORMS), users)


# ---- the tests ---------------------------------------------------------------------------------------------

def verdict(reply, expected, refusal, isolated):
    """What is wrong with a reply (None when nothing): a leak of tenant 2, a wrong answer, a refusal where an
    answer was due, an answer where a refusal was due."""
    if "answer" not in reply:
        got = f"{reply.get('code')} {reply.get('message')}: {reply.get('error')}"
        if refusal and (reply.get("code"), str(reply.get("message", "")).startswith(refusal[1])) == (refusal[0], True):
            return None
        return f"refused ({got})" if reply.get("code") != 500 or refusal else f"500 ({got})"
    if refusal:
        return f"answered where refused {refusal}: {reply['answer']}"
    if isolated and leaked(reply):
        return f"leak: {reply['answer']}"
    if reply["answer"] != expected:
        return f"wrong answer: {reply['answer']} instead of {expected}"
    return None


@pytest.mark.parametrize("case", CASES)
def test_a_form_answers_the_users_tenant_and_under_disable_every_tenant(host, case):
    isolated, disabled = host.both(case)
    expected = CASES[case]
    wrong = {"with isolation": verdict(isolated, expected.expected(False), expected.refusal, True),
             "under disable()": verdict(disabled, expected.expected(True), expected.refusal_disabled, False)}
    assert wrong == {"with isolation": None, "under disable()": None}


@pytest.mark.parametrize("path", ["DataService.read", "DataService.query list", "select", "db.get", "refresh"])
def test_with_no_user_bound_a_statement_on_tenant_rows_is_refused(host, path):
    reply = host.open(f"lazy=selectin|one-to-many|{path}")
    refused_without_user(reply)


def test_data_service_reads_another_tenants_row_by_key_as_forbidden_and_a_missing_one_as_not_found(host):
    other, missing = host.send([("/host/run/read another tenant's row", {}, True),
                                ("/host/run/read a missing row", {}, True)])
    refused(other, 403, OTHER_TENANT)
    assert (missing.get("success"), missing.get("code")) == (False, 404), missing
    assert not leaked(other)
