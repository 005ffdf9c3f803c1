"""Tenant isolation of the statements a host application writes itself, in a host route on the request's
session as a signed-in tenant-1 user, on SQLite, PostgreSQL (row security off and on) and MariaDB.

Departments, members (a member keeps a secret) and tags are tenant-scoped; members and tags meet through a
link model with tenant_id; a shared table is referred to by a shared table of uses, which notes of both
tenants refer to. Every key cascades ON DELETE; the keys of members, uses and notes ON UPDATE as well.
Rows of tenant 2 are tied to rows of tenant 1: member 2 of tenant 2 sits in department 1 of tenant 1, and
member 1 links tenant 2's tag 3 (an old row).

Each form runs once with isolation and once under TenantManager.disable(); the route then reads every
table back in its own transaction (isolation and row security lifted) and rolls back. With isolation a read
answers tenant 1's rows only or is refused before it runs, a write lands in tenant 1 or is refused, and
nothing of tenant 2 is read, copied, changed or deleted; under disable() the same form runs as written."""

import uuid
from dataclasses import dataclass, field
from typing import Any, List, Optional

import pytest
from sqlalchemy import (bindparam, column, delete, exists, func, insert, literal_column, select, table, union,
                        union_all, update)
from sqlalchemy.dialects.mysql import insert as mysql_insert
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.orm import aliased, selectinload
from sqlmodel import Field, Relationship, SQLModel

from tenant_harness import (users, DIALECTS, OTHER_TENANT, STATEMENT, Host, get_unisolated, host_app, read_tables,
                            sources, tenancy)
from varnolith_core.services.crudhub import DataService

SUFFIX = uuid.uuid4().hex[:8]
DEPT, MEMBER, TAG, LINK, SHARED, USE, NOTE = (
    f"ts_{name}_{SUFFIX}" for name in ("dept", "member", "tag", "link", "shared", "use", "note"))

# The statements run as a host writes them with SQLAlchemy, through SQLModel's session, whose execute()
# warns that its exec() exists.
pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")


class TsDept(SQLModel, table=True):
    __tablename__ = DEPT
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None
    members: List["TsMember"] = Relationship(sa_relationship_kwargs={"order_by": "TsMember.id"})


class TsLink(SQLModel, table=True):
    __tablename__ = LINK
    member_id: int = Field(primary_key=True, foreign_key=f"{MEMBER}.id", ondelete="CASCADE")
    tag_id: int = Field(primary_key=True, foreign_key=f"{TAG}.id", ondelete="CASCADE")
    tenant_id: Optional[int] = None


class TsMember(SQLModel, table=True):
    __tablename__ = MEMBER
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key=f"{DEPT}.id", ondelete="CASCADE")
    secret: Optional[str] = None
    tenant_id: Optional[int] = None
    tags: List["TsTag"] = Relationship(link_model=TsLink, sa_relationship_kwargs={"order_by": "TsTag.id"})


class TsTag(SQLModel, table=True):
    __tablename__ = TAG
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""
    tenant_id: Optional[int] = None


class TsShared(SQLModel, table=True):
    __tablename__ = SHARED
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""


class TsUse(SQLModel, table=True):  # shared, between the shared rows and the notes of the tenants
    __tablename__ = USE
    id: Optional[int] = Field(default=None, primary_key=True)
    shared_id: int = Field(foreign_key=f"{SHARED}.id", unique=True, ondelete="CASCADE")


class TsNote(SQLModel, table=True):
    __tablename__ = NOTE
    id: Optional[int] = Field(default=None, primary_key=True)
    use_shared_id: Optional[int] = Field(default=None, foreign_key=f"{USE}.shared_id", ondelete="CASCADE")
    text: str = ""
    tenant_id: Optional[int] = None


# ON UPDATE CASCADE as well, for the keys that a change of a key carries on
for model, name in ((TsMember, "dept_id"), (TsUse, "shared_id"), (TsNote, "use_shared_id")):
    for key in model.__table__.c[name].foreign_keys:
        key.onupdate = "CASCADE"
        key.constraint.onupdate = "CASCADE"

M, D, T, L, S = TsMember, TsDept, TsTag, TsLink, TsShared
TABLES = [D.__table__, M.__table__, T.__table__, L.__table__, S.__table__, TsUse.__table__, TsNote.__table__]

# ---- the rows ----------------------------------------------------------------------------------------

DEPTS = [[1, 1], [2, 2], [3, 1]]  # (id, tenant); department 3 of tenant 1 has no members
MEMBERS = [[1, 1, 1, "S-m1"], [2, 2, 1, "S-m2"], [3, 2, 2, "S-m3"]]  # (id, tenant, dept, secret)
TAGS = [[1, 1, "t1"], [2, 1, "t2"], [3, 2, "t3"]]  # (id, tenant, label)
LINKS = [[1, 1, 1], [1, 3, 1], [2, 3, 2]]  # (member, tag, tenant)
SHARED_ROWS = [[1, "L1"], [2, "L2"], [3, "L3"]]
USES = [[1, 1], [2, 2]]  # (id, shared row): shared row 3 is used by nothing
NOTES = [[1, 1, 1], [2, 2, 2]]  # (id, tenant, the shared row of its use): shared row 2 reaches tenant 2
SEEDED = {"depts": DEPTS, "members": MEMBERS, "tags": TAGS, "links": LINKS, "shared": SHARED_ROWS, "uses": USES,
          "notes": NOTES}
READ_BACK = {"depts": (D.__table__, ["id", "tenant_id"]),
             "members": (M.__table__, ["id", "tenant_id", "dept_id", "secret"]),
             "tags": (T.__table__, ["id", "tenant_id", "label"]),
             "links": (L.__table__, ["member_id", "tag_id", "tenant_id"]),
             "shared": (S.__table__, ["id", "label"]), "uses": (TsUse.__table__, ["id", "shared_id"]),
             "notes": (TsNote.__table__, ["id", "tenant_id", "use_shared_id"])}


def seed_rows():
    return [(D.__table__, [dict(id=i, name=f"d{i}", tenant_id=t) for i, t in DEPTS]),
            (M.__table__, [dict(id=i, tenant_id=t, dept_id=d, secret=s) for i, t, d, s in MEMBERS]),
            (T.__table__, [dict(id=i, tenant_id=t, label=label) for i, t, label in TAGS]),
            (L.__table__, [dict(member_id=m, tag_id=g, tenant_id=t) for m, g, t in LINKS]),
            (S.__table__, [dict(id=i, label=label) for i, label in SHARED_ROWS]),
            (TsUse.__table__, [dict(id=i, shared_id=s) for i, s in USES]),
            (TsNote.__table__, [dict(id=i, tenant_id=t, use_shared_id=s, text=f"n{i}") for i, t, s in NOTES])]


def rows_with(seeded, *changes, without=()):
    """The seeded rows with `changes` replacing or adding rows (by their first value), less `without`."""
    kept = {row[0]: row for row in seeded if row[0] not in without}
    kept.update({row[0]: row for row in changes})
    return [kept[key] for key in sorted(kept)]


def members(*changes, without=()):
    return rows_with(MEMBERS, *changes, without=without)


def depts(*changes, without=()):
    return rows_with(DEPTS, *changes, without=without)


# ---- the forms -----------------------------------------------------------------------------------------

def in_order(values):
    """In Python's order (the databases order rows without ORDER BY, and marked values, each their own way)."""
    return sorted(values, key=lambda value: (value is None, str(value)))


async def rows(db, statement, parameters=None):
    result = await (db.execute(statement) if parameters is None else db.execute(statement, parameters))
    return [list(row) for row in result.all()]


async def sorted_rows(db, statement):
    return in_order(await rows(db, statement))


async def scalars(db, statement):
    return list((await db.execute(statement)).scalars().all())


async def sorted_scalars(db, statement):
    return in_order(await scalars(db, statement))


async def rowcount(db, statement, parameters=None):
    """The rows a write statement matched; None for rows given as a list of parameters, and where the
    statement's result counts none (an ORM insert of parameters)."""
    result = await (db.execute(statement) if parameters is None else db.execute(statement, parameters))
    return None if isinstance(parameters, list) else getattr(result, "rowcount", None)


async def flushed(db, change):
    """`change(db)` to loaded rows, then a flush."""
    await change(db)
    await db.flush()
    return True


async def entity_pairs(db, statement):
    return [[first.secret, second.secret] for first, second in (await db.execute(statement)).all()]


async def read_by_key(db, key):
    row = await db.get(M, key)
    return None if row is None else row.secret


async def member_tags(db):
    member = (await db.execute(select(M).where(M.id == 1).options(selectinload(M.tags)))).scalar_one()
    return [tag.label for tag in member.tags]


def tag_appended(tag_id):
    async def change(db):
        member = (await db.execute(select(M).where(M.id == 1).options(selectinload(M.tags)))).scalar_one()
        member.tags.append(await get_unisolated(db, T, tag_id))  # the tag is read as it is, linked as the user
    return change


async def shared_rekeyed(db):
    (await db.get(S, 2)).id = 20


async def dept_rekeyed(db):
    (await db.get(D, 1)).id = 50


async def own_dept_rekeyed(db):
    (await db.get(D, 3)).id = 50


def shared_deleted(key):
    async def change(db):
        await db.delete(await get_unisolated(db, S, key))  # the shared row is read as it is, deleted as the user
    return change


def member(id, secret, tenant_id=None, dept_id=1):
    return {"id": id, "dept_id": dept_id, "secret": secret, **({} if tenant_id is None else {"tenant_id": tenant_id})}


async def delete_dept_of_own_members(db):
    await db.execute(insert(M).values(**member(10, "new", dept_id=3)))
    return await rowcount(db, delete(D).where(D.id == 3))


def on_conflict_insert(db):
    return pg_insert if db.bind.dialect.name == "postgresql" else sqlite_insert


sq = select(M.secret).subquery()
cte = select(M.secret).cte()
recursive = select(M.id).where(M.id == 1).cte(recursive=True)
recursive = recursive.union_all(select(M.id).join(recursive, M.id == recursive.c.id + 1))
in_both = union_all(select(M.secret), select(M.secret).where(M.id > 1)).subquery()
ALIAS = M.__table__.alias()
A = aliased(M)


# ---- the outcomes --------------------------------------------------------------------------------------

@dataclass
class Done:
    """A form that ran: its answer, and the tables that changed (name: every row as read back)."""
    answer: Any
    tables: dict = field(default_factory=dict)


def done(answer, **tables):
    return Done(answer, tables)


MISSING = "引用的数据不存在"
MISSING_DEPT = "引用的数据不存在: dept_id"
STILL_REFERRED = "数据仍被其他数据引用，不能删除"
REFUSED = (500, STATEMENT)
ALL_SECRETS = ["S-m1", "S-m2", "S-m3"]
ALL_CHANGED = [[1, 1, 1, "changed"], [2, 2, 1, "changed"], [3, 2, 2, "changed"]]
SHARED_2_DELETED = {"shared": [[1, "L1"], [3, "L3"]], "uses": [[1, 1]], "notes": [[1, 1, 1]]}
SHARED_2_REKEYED = {"shared": [[1, "L1"], [3, "L3"], [20, "L2"]], "uses": [[1, 1], [2, 20]],
                    "notes": [[1, 1, 1], [2, 2, 20]]}
ONLY_OWN_SHARED_DELETED = {"shared": SHARED_ROWS[1:], "uses": USES[1:], "notes": NOTES[1:]}
ONLY_OWN_SHARED_REKEYED = {"shared": [[2, "L2"], [3, "L3"], [10, "L1"]], "uses": [[1, 10], [2, 2]],
                           "notes": [[1, 1, 10], [2, 2, 2]]}


@dataclass
class Form:
    run: Any  # run(db) -> the answer
    isolated: Any  # Done, or a refusal (code, message start)
    disabled: Any  # the same under TenantManager.disable()
    dialects: Optional[set] = None  # the databases whose SQL the form is, where not every one's


FORMS = {
    # ---- reads wherever a tenant class appears
    "self-join of an alias": Form(
        lambda db: rows(db, select(M.id, A.id).join(A, A.dept_id == M.dept_id).order_by(M.id, A.id)),
        done([[1, 1]]), done([[1, 1], [1, 2], [2, 1], [2, 2], [3, 3]])),
    "self-join, the host's own tenant condition": Form(
        lambda db: rows(db, select(M.id, A.id).join(A, A.dept_id == M.dept_id).where(M.tenant_id == 1)
                        .order_by(M.id, A.id)),
        done([[1, 1]]), done([[1, 1], [1, 2]])),
    "entities of a self-join": Form(
        lambda db: entity_pairs(db, select(M, A).join(A, A.dept_id == M.dept_id).where(M.tenant_id == 1)
                                .order_by(M.id, A.id)),
        done([["S-m1", "S-m1"]]), done([["S-m1", "S-m1"], ["S-m1", "S-m2"]])),
    "scalar subquery": Form(
        lambda db: rows(db, select(S.label, select(M.secret).where(M.id == 2).scalar_subquery()).where(S.id == 1)),
        done([["L1", None]]), done([["L1", "S-m2"]])),
    "union": Form(
        lambda db: scalars(db, union(select(M.secret).where(M.id == 1), select(M.secret).where(M.id == 2))
                           .order_by(literal_column("secret"))),
        done(["S-m1"]), done(["S-m1", "S-m2"])),
    "exists": Form(lambda db: scalars(db, select(exists().where(M.secret == "S-m2"))), done([False]), done([True])),
    "correlated exists": Form(
        lambda db: scalars(db, select(S.id).where(exists().where(M.id == S.id)).order_by(S.id)),
        done([1]), done([1, 2, 3])),
    "in a subquery": Form(
        lambda db: scalars(db, select(S.id).where(S.id.in_(select(M.id))).order_by(S.id)), done([1]), done([1, 2, 3])),
    "join from a shared table": Form(
        lambda db: scalars(db, select(S.id).join(M, M.id == S.id).order_by(S.id)), done([1]), done([1, 2, 3])),
    "from a subquery": Form(
        lambda db: scalars(db, select(select(M.secret).subquery()).order_by(literal_column("secret"))),
        done(["S-m1"]), done(ALL_SECRETS)),
    "count": Form(lambda db: scalars(db, select(func.count()).select_from(M)), done([1]), done([3])),
    "join along a relationship": Form(
        lambda db: rows(db, select(D.id, M.id).join(D.members).order_by(M.id)),
        done([[1, 1]]), done([[1, 1], [1, 2], [2, 3]])),
    "any along a relationship": Form(
        lambda db: scalars(db, select(D.id).where(D.members.any(M.secret == "S-m2")).order_by(D.id)),
        done([]), done([1])),
    "read by key": Form(lambda db: read_by_key(db, 2), done(None), done("S-m2")),
    "columns of a FROM subquery": Form(lambda db: sorted_scalars(db, select(sq.c.secret)),
                                       done(["S-m1"]), done(ALL_SECRETS)),
    "columns of a CTE": Form(lambda db: sorted_scalars(db, select(cte.c.secret)), done(["S-m1"]), done(ALL_SECRETS)),
    "a recursive CTE": Form(lambda db: sorted_scalars(db, select(recursive.c.id)), done([1]), done([1, 2, 3])),
    "columns of a union subquery": Form(lambda db: sorted_scalars(db, select(in_both.c.secret)),
                                        done(["S-m1"]), done(["S-m1", "S-m2", "S-m2", "S-m3", "S-m3"])),
    "EXISTS over a subquery's columns": Form(
        lambda db: scalars(db, select(exists(select(sq.c.secret).where(sq.c.secret == "S-m2")))),
        done([False]), done([True])),
    "a scalar subquery beside the host's own condition": Form(
        lambda db: rows(db, select(M.secret, select(sq.c.secret).where(sq.c.secret == "S-m2").scalar_subquery())
                        .where(M.tenant_id == 1)),
        done([["S-m1", None]]), done([["S-m1", "S-m2"]])),
    "an IN over a CTE": Form(lambda db: scalars(db, select(D.id).where(D.name.in_(select(cte.c.secret)))),
                             done([]), done([])),
    "join along a many-to-many relationship": Form(
        lambda db: rows(db, select(M.id, T.id).join(M.tags).order_by(M.id, T.id)),
        done([[1, 1]]), done([[1, 1], [1, 3], [2, 3]])),
    "any along a many-to-many relationship": Form(
        lambda db: sorted_scalars(db, select(M.id).where(M.tags.any(T.label == "t3"))), done([]), done([1, 2])),
    "a many-to-many relationship loaded": Form(member_tags, done(["t1"]), done(["t1", "t3"])),
    "the link model": Form(
        lambda db: rows(db, select(L.member_id, L.tag_id).order_by(L.tag_id, L.member_id)),
        done([[1, 1], [1, 3]]), done([[1, 1], [1, 3], [2, 3]])),
    "join along a relationship with criteria of its own": Form(
        lambda db: rows(db, select(M.id, T.id).join(M.tags.and_(T.label != "t2")).order_by(T.id, M.id)),
        done([[1, 1]]), done([[1, 1], [1, 3], [2, 3]])),
    "join along a relationship with a table in its criteria": Form(
        lambda db: scalars(db, select(M.id).join(M.tags.and_(T.id.in_(select(ALIAS.c.dept_id))))),
        REFUSED, done([1])),
    "any along a relationship with a table in its criterion": Form(
        lambda db: scalars(db, select(M.id).where(M.tags.any(T.id.in_(select(ALIAS.c.dept_id))))), REFUSED, done([1])),
    # ---- what the criteria cannot reach
    "an alias of the table": Form(lambda db: sorted_scalars(db, select(ALIAS.c.secret)), REFUSED, done(ALL_SECRETS)),
    "an alias of the table in a subquery": Form(
        lambda db: sorted_scalars(db, select(M.id).where(M.id.in_(select(ALIAS.c.id)))), REFUSED, done([1, 2, 3])),
    "table() naming the table": Form(
        lambda db: sorted_scalars(db, select(column("secret")).select_from(table(MEMBER))), REFUSED, done(ALL_SECRETS)),
    "column() of table()": Form(
        lambda db: sorted_scalars(db, select(table(MEMBER, column("secret")).c.secret)), REFUSED, done(ALL_SECRETS)),
    "the link table as a table": Form(lambda db: sorted_rows(db, select(L.__table__)), REFUSED, done(LINKS)),
    "core select": Form(lambda db: rows(db, select(M.__table__).order_by(M.__table__.c.id)), REFUSED,
                        done([[1, 1, "S-m1", 1], [2, 1, "S-m2", 2], [3, 2, "S-m3", 2]])),
    "core select of a column": Form(
        lambda db: scalars(db, select(M.__table__.c.secret).order_by(M.__table__.c.secret)), REFUSED, done(ALL_SECRETS)),
    "core table in an orm statement": Form(
        lambda db: sorted_scalars(db, select(M.id).where(M.id.in_(select(M.__table__.c.id)))), REFUSED, done([1, 2, 3])),
    "core table under an alias of a subquery": Form(
        lambda db: sorted_scalars(db, select(aliased(S, select(S).where(S.id.in_(select(M.__table__.c.id)))
                                                     .subquery()).id)),
        REFUSED, done([1, 2, 3])),
    # ---- inserts
    "insert values": Form(lambda db: rowcount(db, insert(M).values(**member(10, "new"))),
                          done(1, members=members([10, 1, 1, "new"])), done(1, members=members([10, None, 1, "new"]))),
    "insert values naming another tenant": Form(
        lambda db: rowcount(db, insert(M).values(**member(10, "new", 2))),
        (403, OTHER_TENANT), done(1, members=members([10, 2, 1, "new"]))),
    "insert values naming the own tenant": Form(
        lambda db: rowcount(db, insert(M).values(**member(10, "new", 1))),
        done(1, members=members([10, 1, 1, "new"])), done(1, members=members([10, 1, 1, "new"]))),
    "insert many values": Form(
        lambda db: rowcount(db, insert(M).values([member(10, "new"), member(11, "newer")])),
        done(2, members=members([10, 1, 1, "new"], [11, 1, 1, "newer"])),
        done(2, members=members([10, None, 1, "new"], [11, None, 1, "newer"]))),
    "insert many values in column order": Form(
        lambda db: rowcount(db, insert(M).values([(10, 1, "new", None)])),
        done(1, members=members([10, 1, 1, "new"])), done(1, members=members([10, None, 1, "new"]))),
    "insert many values, one of another tenant": Form(
        lambda db: rowcount(db, insert(M).values([member(10, "new", 1), member(11, "newer", 2)])),
        (403, OTHER_TENANT), done(2, members=members([10, 1, 1, "new"], [11, 2, 1, "newer"]))),
    "insert rows as parameters": Form(
        lambda db: rowcount(db, insert(M), [member(10, "new"), member(11, "newer", 1)]),
        done(None, members=members([10, 1, 1, "new"], [11, 1, 1, "newer"])),
        done(None, members=members([10, None, 1, "new"], [11, 1, 1, "newer"]))),
    "insert rows as parameters, one of another tenant": Form(
        lambda db: rowcount(db, insert(M), [member(10, "new"), member(11, "newer", 2)]),
        (403, OTHER_TENANT), done(None, members=members([10, None, 1, "new"], [11, 2, 1, "newer"]))),
    "insert from a select": Form(
        lambda db: rowcount(db, insert(M).from_select(["id", "secret"], select(S.id + 10, S.label))),
        REFUSED, done(3, members=members([11, None, None, "L1"], [12, None, None, "L2"], [13, None, None, "L3"]))),
    "insert copying another tenant's value": Form(
        lambda db: rowcount(db, insert(M).values(id=10, dept_id=1,
                                                 secret=select(M.secret).where(M.id == 2).scalar_subquery())),
        done(1, members=members([10, 1, 1, None])), done(1, members=members([10, None, 1, "S-m2"]))),
    "insert a key given as a parameter": Form(
        lambda db: rowcount(db, insert(M).values(id=10, secret="x", dept_id=bindparam("d")), {"d": 2}),
        (422, MISSING), done(None, members=members([10, None, 2, "x"]))),
    "insert rows of keys given as parameters": Form(
        lambda db: rowcount(db, insert(M).values(secret="x", dept_id=bindparam("d")),
                            [{"id": 10, "d": 1}, {"id": 11, "d": 2}]),
        (422, MISSING), done(None, members=members([10, None, 1, "x"], [11, None, 2, "x"]))),
    "insert a tenant given as a parameter": Form(
        lambda db: rowcount(db, insert(M).values(id=10, secret="x", tenant_id=bindparam("t")), {"t": 2}),
        (403, OTHER_TENANT), done(None, members=members([10, 2, None, "x"]))),
    "insert values, a key to another tenant's row": Form(
        lambda db: rowcount(db, insert(M).values(**member(10, "new", dept_id=2))),
        (422, MISSING_DEPT), done(1, members=members([10, None, 2, "new"]))),
    "insert many values, a key to another tenant's row": Form(
        lambda db: rowcount(db, insert(M).values([member(10, "new"), member(11, "newer", dept_id=2)])),
        (422, MISSING_DEPT), done(2, members=members([10, None, 1, "new"], [11, None, 2, "newer"]))),
    "insert rows as parameters, a key to another tenant's row": Form(
        lambda db: rowcount(db, insert(M), [member(10, "new"), member(11, "newer", dept_id=2)]),
        (422, MISSING_DEPT), done(None, members=members([10, None, 1, "new"], [11, None, 2, "newer"]))),
    # ---- updates
    "update": Form(lambda db: rowcount(db, update(M).values(secret="changed")),
                   done(1, members=members([1, 1, 1, "changed"])), done(3, members=ALL_CHANGED)),
    "update by key of another tenant": Form(
        lambda db: rowcount(db, update(M).where(M.id == 2).values(secret="changed")),
        done(0), done(1, members=members([2, 2, 1, "changed"]))),
    "update steered by a subquery": Form(
        lambda db: rowcount(db, update(S).where(S.id.in_(select(M.id))).values(label="changed")),
        done(1, shared=[[1, "changed"], [2, "L2"], [3, "L3"]]),
        done(3, shared=[[1, "changed"], [2, "changed"], [3, "changed"]])),
    "update moving rows to another tenant": Form(
        lambda db: rowcount(db, update(M).where(M.id == 1).values(tenant_id=2)),
        (403, OTHER_TENANT), done(1, members=members([1, 2, 1, "S-m1"]))),
    "update keeping the own tenant": Form(
        lambda db: rowcount(db, update(M).values(tenant_id=1, secret="changed")),
        done(1, members=members([1, 1, 1, "changed"])),
        done(3, members=[[1, 1, 1, "changed"], [2, 1, 1, "changed"], [3, 1, 2, "changed"]])),
    "update copying another tenant's value": Form(
        lambda db: rowcount(db, update(M).where(M.id == 1).values(
            secret=select(M.secret).where(M.id == 2).scalar_subquery())),
        done(1, members=members([1, 1, 1, None])), done(1, members=members([1, 1, 1, "S-m2"]))),
    "update a key given as a parameter": Form(
        lambda db: rowcount(db, update(M).where(M.id == 1).values(dept_id=bindparam("d")), {"d": 2}),
        (422, MISSING), done(1, members=members([1, 1, 2, "S-m1"]))),
    "update to a tenant given as a parameter": Form(
        lambda db: rowcount(db, update(M).where(M.id == 1).values(tenant_id=bindparam("t")), {"t": 2}),
        (403, OTHER_TENANT), done(1, members=members([1, 2, 1, "S-m1"]))),
    "update with IN, synchronize_session default": Form(
        lambda db: rowcount(db, update(M).where(M.dept_id.in_(select(D.id).where(D.name == "d1")))
                            .values(secret="changed")),
        done(1, members=members([1, 1, 1, "changed"])),
        done(2, members=members([1, 1, 1, "changed"], [2, 2, 1, "changed"]))),
    "update with EXISTS, synchronize_session default": Form(
        lambda db: rowcount(db, update(M).where(exists().where(D.id == M.dept_id)).values(secret="changed")),
        done(1, members=members([1, 1, 1, "changed"])), done(3, members=ALL_CHANGED)),
    "bulk update by key": Form(lambda db: rowcount(db, update(M), [{"id": 2, "secret": "changed"}]),
                               REFUSED, done(None, members=members([2, 2, 1, "changed"]))),
    "bulk update by key moving a row": Form(lambda db: rowcount(db, update(M), [{"id": 1, "tenant_id": 2}]),
                                            REFUSED, done(None, members=members([1, 2, 1, "S-m1"]))),
    "core update": Form(lambda db: rowcount(db, M.__table__.update().values(secret="changed")),
                        REFUSED, done(3, members=ALL_CHANGED)),
    "update a key to another tenant's row": Form(
        lambda db: rowcount(db, update(M).values(dept_id=2)),
        (422, MISSING_DEPT), done(3, members=[[1, 1, 2, "S-m1"], [2, 2, 2, "S-m2"], [3, 2, 2, "S-m3"]])),
    "update by key, a key to another tenant's row": Form(
        lambda db: rowcount(db, update(M).where(M.id == 1).values(dept_id=2)),
        (422, MISSING_DEPT), done(1, members=members([1, 1, 2, "S-m1"]))),
    "update a key to an own row": Form(
        lambda db: rowcount(db, update(M).values(dept_id=3)),
        done(1, members=members([1, 1, 3, "S-m1"])),
        done(3, members=[[1, 1, 3, "S-m1"], [2, 2, 3, "S-m2"], [3, 2, 3, "S-m3"]])),
    "update a key to an expression": Form(
        lambda db: rowcount(db, update(M).values(dept_id=M.dept_id + 1)),
        REFUSED, done(3, members=[[1, 1, 2, "S-m1"], [2, 2, 2, "S-m2"], [3, 2, 3, "S-m3"]])),
    "update a department, not its key": Form(lambda db: rowcount(db, update(D).values(name="changed")),
                                             done(2), done(3)),
    # ---- deletes
    "delete": Form(lambda db: rowcount(db, delete(M).where(M.id.in_([1, 3]))),
                   done(1, members=members(without=[1]), links=[[2, 3, 2]]),
                   done(2, members=members(without=[1, 3]), links=[[2, 3, 2]])),
    "delete steered by exists": Form(
        lambda db: rowcount(db, delete(S).where(exists().where(M.id == S.id))),
        done(1, shared=[[2, "L2"], [3, "L3"]], uses=[[2, 2]], notes=[[2, 2, 2]]),
        done(3, shared=[], uses=[], notes=[])),
    "delete with IN, synchronize_session default": Form(
        lambda db: rowcount(db, delete(T).where(T.id.in_(select(L.tag_id)))),
        done(1, tags=TAGS[1:], links=LINKS[1:]), done(2, tags=[[2, 1, "t2"]], links=[])),
    "core delete": Form(lambda db: rowcount(db, M.__table__.delete()), REFUSED, done(3, members=[], links=[])),
    # ---- keys that other rows refer to, and what the database cascades
    "delete a department that another tenant's member refers to": Form(
        lambda db: rowcount(db, delete(D).where(D.id == 1)),
        (409, STILL_REFERRED), done(1, depts=depts(without=[1]), members=members(without=[1, 2]), links=[])),
    "delete every department": Form(lambda db: rowcount(db, delete(D)), (409, STILL_REFERRED),
                                    done(3, depts=[], members=[], links=[])),
    "delete a department of own members": Form(delete_dept_of_own_members, done(1, depts=depts(without=[3])),
                                               done(1, depts=depts(without=[3]))),
    "update a key that another tenant's member refers to": Form(
        lambda db: rowcount(db, update(D).where(D.id == 1).values(id=5)),
        (409, STILL_REFERRED),
        done(1, depts=depts([5, 1], without=[1]), members=members([1, 1, 5, "S-m1"], [2, 2, 5, "S-m2"]))),
    "update a key that nothing refers to": Form(
        lambda db: rowcount(db, update(D).where(D.id == 3).values(id=5)),
        done(1, depts=depts([5, 1], without=[3])), done(1, depts=depts([5, 1], without=[3]))),
    "delete a shared row tenant 2 reaches through a shared table": Form(
        lambda db: rowcount(db, delete(S).where(S.id == 2)), (409, STILL_REFERRED), done(1, **SHARED_2_DELETED)),
    "delete every shared row": Form(lambda db: rowcount(db, delete(S)), (409, STILL_REFERRED),
                                    done(3, shared=[], uses=[], notes=[])),
    "delete a shared row chosen through own rows, reaching tenant 2": Form(
        lambda db: rowcount(db, delete(S).where(S.id.in_(select(M.id + 1)))),
        (409, STILL_REFERRED), done(2, shared=[[1, "L1"]], uses=[[1, 1]], notes=[[1, 1, 1]])),
    "delete a shared row only tenant 1 reaches": Form(
        lambda db: rowcount(db, delete(S).where(S.id == 1)),
        done(1, **ONLY_OWN_SHARED_DELETED), done(1, **ONLY_OWN_SHARED_DELETED)),
    "re-key a shared row two levels above tenant 2's note": Form(
        lambda db: rowcount(db, update(S).where(S.id == 2).values(id=20)),
        (409, STILL_REFERRED), done(1, **SHARED_2_REKEYED)),
    "re-key a shared row only tenant 1 reaches": Form(
        lambda db: rowcount(db, update(S).where(S.id == 1).values(id=10)),
        done(1, **ONLY_OWN_SHARED_REKEYED), done(1, **ONLY_OWN_SHARED_REKEYED)),
    # ---- what a flush writes
    "flush: delete a shared row tenant 2 reaches": Form(
        lambda db: flushed(db, shared_deleted(2)), (409, STILL_REFERRED), done(True, **SHARED_2_DELETED)),
    "flush: delete a shared row nothing reaches": Form(
        lambda db: flushed(db, shared_deleted(3)), done(True, shared=SHARED_ROWS[:2]), done(True, shared=SHARED_ROWS[:2])),
    "flush: re-key a shared row two levels above tenant 2's note": Form(
        lambda db: flushed(db, shared_rekeyed), (409, STILL_REFERRED), done(True, **SHARED_2_REKEYED)),
    "flush: re-key a department tenant 2 refers to": Form(
        lambda db: flushed(db, dept_rekeyed), (409, STILL_REFERRED),
        done(True, depts=depts([50, 1], without=[1]), members=members([1, 1, 50, "S-m1"], [2, 2, 50, "S-m2"]))),
    "flush: re-key a department of own rows": Form(
        lambda db: flushed(db, own_dept_rekeyed), done(True, depts=depts([50, 1], without=[3])),
        done(True, depts=depts([50, 1], without=[3]))),
    "flush: link an own tag": Form(
        lambda db: flushed(db, tag_appended(2)), done(True, links=[[1, 1, 1], [1, 2, 1], [1, 3, 1], [2, 3, 2]]),
        done(True, links=[[1, 1, 1], [1, 2, None], [1, 3, 1], [2, 3, 2]])),
    # with isolation the link to tenant 2's tag is not loaded, and a new one is refused; under disable() it
    # is loaded, and the tag appended again is the same link: nothing to write
    "flush: link another tenant's tag": Form(lambda db: flushed(db, tag_appended(3)), (422, MISSING), done(True)),
    "DataService.delete of a shared row tenant 2 reaches": Form(
        lambda db: DataService.delete(db, 2, model_class=S, auto_commit=False),
        (409, STILL_REFERRED), done(True, **SHARED_2_DELETED)),
    "DataService.delete of a shared row nothing reaches": Form(
        lambda db: DataService.delete(db, 3, model_class=S, auto_commit=False),
        done(True, shared=SHARED_ROWS[:2]), done(True, shared=SHARED_ROWS[:2])),
    # ---- the session's bulk operations
    "bulk_insert_mappings": Form(lambda db: db.run_sync(lambda s: s.bulk_insert_mappings(M, [member(10, "new")])),
                                 REFUSED, done(None, members=members([10, None, 1, "new"]))),
    "bulk_update_mappings": Form(
        lambda db: db.run_sync(lambda s: s.bulk_update_mappings(M, [{"id": 2, "secret": "changed"}])),
        REFUSED, done(None, members=members([2, 2, 1, "changed"]))),
    "bulk_save_objects": Form(lambda db: db.run_sync(lambda s: s.bulk_save_objects([M(**member(10, "new"))])),
                              REFUSED, done(None, members=members([10, None, 1, "new"]))),
    # ---- a database's own statements: refused with isolation before they are compiled
    "on conflict do update": Form(
        lambda db: rowcount(db, on_conflict_insert(db)(M).values(**member(2, "mine", 1))
                            .on_conflict_do_update(index_elements=["id"], set_={"secret": "mine"})),
        REFUSED, done(1, members=members([2, 2, 1, "mine"])), {"sqlite", "postgresql"}),
    "on conflict do nothing": Form(
        lambda db: rowcount(db, on_conflict_insert(db)(M).values(**member(2, "mine"))
                            .on_conflict_do_nothing(index_elements=["id"])),
        done(0), done(0), {"sqlite", "postgresql"}),
    "on duplicate key update": Form(
        lambda db: rowcount(db, mysql_insert(M).values(**member(2, "mine", 1)).on_duplicate_key_update(secret="mine")),
        REFUSED, done(2, members=members([2, 2, 1, "mine"])), {"mariadb"}),
    "insert or replace": Form(
        lambda db: rowcount(db, insert(M).prefix_with("OR REPLACE").values(id=2, secret="mine")),
        REFUSED, done(1, members=members([2, None, None, "mine"]), links=LINKS[:2]), {"sqlite"}),
    "insert ignore": Form(
        lambda db: rowcount(db, insert(M).prefix_with("IGNORE").values(id=2, secret="mine")),
        REFUSED, done(0), {"mariadb"}),
}
RUNS = {name: form.run for name, form in FORMS.items()}


async def read_back(db):
    return {"tables": await read_tables(db, READ_BACK)}


@pytest.fixture(scope="module", params=DIALECTS)
def host(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(SQLModel.metadata, TABLES)
        source.insert(seed_rows())
        yield source, Host(host_app(source.name, RUNS, read_back), users)
        # nothing was committed
        assert {name: source.rows(one, *columns) for name, (one, columns) in READ_BACK.items()} == SEEDED


# ---- the tests -----------------------------------------------------------------------------------------

def outcome_of(reply, expected):
    """What is wrong with a reply against an outcome (None when nothing)."""
    if isinstance(expected, tuple):
        code, message = expected
        if (reply.get("success"), reply.get("code")) != (False, code) or not str(reply.get("message")).startswith(message):
            return f"{reply.get('code')} {reply.get('message')}: {reply.get('error')} instead of the refusal {expected}"
        if message == MISSING_DEPT and reply["error"] != [{"field": "dept_id", "message": MISSING}]:
            return f"the refusal's fields are {reply['error']}"  # the documented list of fields and messages
        return None
    if "answer" not in reply:
        return f"{reply.get('code')} {reply.get('message')}: {reply.get('error')}"
    got = {"answer": reply["answer"], "tables": reply["tables"]}
    wanted = {"answer": expected.answer, "tables": {**SEEDED, **expected.tables}}
    return None if got == wanted else f"{got} instead of {wanted}"


@pytest.mark.parametrize("name", FORMS)
def test_a_form_keeps_to_the_users_tenant_and_under_disable_runs_as_written(host, name):
    source, site = host
    form = FORMS[name]
    own = form.dialects is None or source.dialect in form.dialects
    if not own and not isinstance(form.isolated, tuple):
        pytest.skip(f"SQL of {', '.join(sorted(form.dialects))} only")
    isolated, disabled = site.both(name) if own else (site.run(name), None)
    wrong = {"with isolation": outcome_of(isolated, form.isolated),
             "under disable()": outcome_of(disabled, form.disabled) if own else None}
    assert wrong == {"with isolation": None, "under disable()": None}
    if "tables" in isolated:  # nothing of tenant 2 changed, and nothing shared that tenant 2 reaches
        for key, tenant_at in (("depts", 1), ("members", 1), ("tags", 1), ("links", 2), ("notes", 1)):
            assert [row for row in isolated["tables"][key] if row[tenant_at] != 1] == [
                row for row in SEEDED[key] if row[tenant_at] != 1], key


def test_a_refused_statement_says_what_it_was_and_what_to_do_instead(host):
    _, site = host
    core, bulk, on_conflict, on_duplicate = (site.run(name) for name in (
        "core update", "bulk update by key", "on conflict do update", "on duplicate key update"))
    assert core["message"] == f"{STATEMENT}: Core 语句（表 {MEMBER}，不是它的模型类）"
    assert bulk["message"] == f"{STATEMENT}: 按主键的批量 UPDATE（update(TsMember) 与参数行的列表）"
    for reply in (on_conflict, on_duplicate):
        assert reply["message"] == f"{STATEMENT}: ON CONFLICT DO UPDATE / ON DUPLICATE KEY UPDATE（TsMember）"
    for reply in (core, bulk, on_conflict, on_duplicate):
        assert reply["code"] == 500
        assert "TenantManager.disable()" in reply["error"] and "DataService" in reply["error"]
