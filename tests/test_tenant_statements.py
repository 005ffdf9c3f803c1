"""Tenant isolation of the statements a host application runs itself, through a host route on the
request's session as a signed-in tenant-1 user, on SQLite and PostgreSQL: departments and their
members (a member keeps a secret), both tenant-scoped, and a table shared by all tenants.

Each statement runs once with isolation and once under TenantManager.disable(); the route then
reads every row back (isolation lifted) and rolls the transaction back, so that each case starts
from the same rows. With isolation, reads answer rows of tenant 1 only and are not steered by rows
of tenant 2, writes land in tenant 1 or are refused, and nothing of tenant 2 changes; under
TenantManager.disable() the same statements run as they are written."""

import uuid
from typing import List, Optional

import httpx
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import delete, exists, func, insert, literal_column, select, union, update
from sqlalchemy.dialects.mysql import insert as mysql_insert
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.orm import aliased
from sqlmodel import Field, Relationship, SQLModel

from conftest import run_on_engines, token_for
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.tools.realmguard import TenantManager

SUFFIX = uuid.uuid4().hex[:8]
DEPT, MEMBER, SHARED = (f"ts_{name}_{SUFFIX}" for name in ("dept", "member", "shared"))


class TsDept(SQLModel, table=True):
    __tablename__ = DEPT
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None
    members: List["TsMember"] = Relationship(sa_relationship_kwargs={"order_by": "TsMember.id"})


class TsMember(SQLModel, table=True):
    __tablename__ = MEMBER
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key=f"{DEPT}.id", ondelete="CASCADE")
    secret: str = ""
    tenant_id: Optional[int] = None


class TsShared(SQLModel, table=True):
    __tablename__ = SHARED
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""


TABLES = [TsDept.__table__, TsMember.__table__, TsShared.__table__]
# member 2 of tenant 2 sits in department 1 of tenant 1 (written before references were checked)
MEMBERS = [(1, 1, "S-m1"), (2, 2, "S-m2"), (3, 2, "S-m3")]  # (id, tenant, secret)
# The statements run as a host writes them with SQLAlchemy, through SQLModel's session, whose
# execute() warns that its exec() exists.
pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")

SHARED_ROWS = [(1, "L1"), (2, "L2"), (3, "L3")]
USER = "stmt_user"


# ---- the statements ----------------------------------------------------------------------------------

def on_conflict_insert(db):
    return pg_insert if db.bind.dialect.name == "postgresql" else sqlite_insert


async def rows(db, statement):
    return [list(row) for row in (await db.execute(statement)).all()]


async def scalars(db, statement):
    return list((await db.execute(statement)).scalars().all())


async def rowcount(db, statement, parameters=None):
    """The rows a write statement matched (None for many rows given as parameters)."""
    result = await db.execute(statement, parameters) if parameters is not None else await db.execute(statement)
    return getattr(result, "rowcount", None)


async def entity_pairs(db, statement):
    return [[first.secret, second.secret] for first, second in (await db.execute(statement)).all()]


async def read_by_key(db, key):
    row = await db.get(M, key)
    return None if row is None else row.secret


A = aliased(TsMember)
M = TsMember

READS = {
    "self-join of an alias": lambda db: rows(db, select(M.id, A.id).join(A, A.dept_id == M.dept_id).order_by(M.id, A.id)),
    "self-join, the host's own tenant condition": lambda db: rows(
        db, select(M.id, A.id).join(A, A.dept_id == M.dept_id).where(M.tenant_id == 1).order_by(M.id, A.id)),
    "entities of a self-join": lambda db: entity_pairs(
        db, select(M, A).join(A, A.dept_id == M.dept_id).where(M.tenant_id == 1).order_by(M.id, A.id)),
    "scalar subquery": lambda db: rows(db, select(
        TsShared.label, select(M.secret).where(M.id == 2).scalar_subquery()).where(TsShared.id == 1)),
    "union": lambda db: scalars(db, union(select(M.secret).where(M.id == 1), select(M.secret).where(M.id == 2))
                                .order_by(literal_column("secret"))),
    "exists": lambda db: scalars(db, select(exists().where(M.secret == "S-m2"))),
    "correlated exists": lambda db: scalars(
        db, select(TsShared.id).where(exists().where(M.id == TsShared.id)).order_by(TsShared.id)),
    "in a subquery": lambda db: scalars(db, select(TsShared.id).where(TsShared.id.in_(select(M.id))).order_by(TsShared.id)),
    "join from a shared table": lambda db: scalars(
        db, select(TsShared.id).join(M, M.id == TsShared.id).order_by(TsShared.id)),
    "from a subquery": lambda db: scalars(db, select(select(M.secret).subquery()).order_by(literal_column("secret"))),
    "count": lambda db: scalars(db, select(func.count()).select_from(M)),
    "join along a relationship": lambda db: rows(db, select(TsDept.id, M.id).join(TsDept.members).order_by(M.id)),
    "any along a relationship": lambda db: scalars(
        db, select(TsDept.id).where(TsDept.members.any(M.secret == "S-m2")).order_by(TsDept.id)),
    "read by key": lambda db: read_by_key(db, 2),
}


ALL_PAIRS = [[1, 1], [1, 2], [2, 1], [2, 2], [3, 3]]
OWN, ALL = "own", "all"
READ_ANSWERS = {  # name: (with isolation, under TenantManager.disable())
    "self-join of an alias": ([[1, 1]], ALL_PAIRS),
    "self-join, the host's own tenant condition": ([[1, 1]], [[1, 1], [1, 2]]),
    "entities of a self-join": ([["S-m1", "S-m1"]], [["S-m1", "S-m1"], ["S-m1", "S-m2"]]),
    "scalar subquery": ([["L1", None]], [["L1", "S-m2"]]),
    "union": (["S-m1"], ["S-m1", "S-m2"]),
    "exists": ([False], [True]),
    "correlated exists": ([1], [1, 2, 3]),
    "in a subquery": ([1], [1, 2, 3]),
    "join from a shared table": ([1], [1, 2, 3]),
    "from a subquery": (["S-m1"], ["S-m1", "S-m2", "S-m3"]),
    "count": ([1], [3]),
    "join along a relationship": ([[1, 1]], [[1, 1], [1, 2], [2, 3]]),
    "any along a relationship": ([], [1]),
    "read by key": (None, "S-m2"),
}


def member(id, secret, tenant_id=None, dept_id=1):
    return {"id": id, "dept_id": dept_id, "secret": secret, **({} if tenant_id is None else {"tenant_id": tenant_id})}


async def delete_dept_of_own_members(db):
    await db.execute(insert(M).values(**member(10, "new", dept_id=3)))
    return await rowcount(db, delete(TsDept).where(TsDept.id == 3))


WRITES = {
    "insert values": lambda db: rowcount(db, insert(M).values(**member(10, "new"))),
    "insert values naming another tenant": lambda db: rowcount(db, insert(M).values(**member(10, "new", 2))),
    "insert values naming the own tenant": lambda db: rowcount(db, insert(M).values(**member(10, "new", 1))),
    "insert many values": lambda db: rowcount(db, insert(M).values([member(10, "new"), member(11, "newer")])),
    "insert many values in column order": lambda db: rowcount(db, insert(M).values([(10, 1, "new", None)])),
    "insert many values, one of another tenant": lambda db: rowcount(
        db, insert(M).values([member(10, "new", 1), member(11, "newer", 2)])),
    "insert rows as parameters": lambda db: rowcount(db, insert(M), [member(10, "new"), member(11, "newer", 1)]),
    "insert rows as parameters, one of another tenant": lambda db: rowcount(
        db, insert(M), [member(10, "new"), member(11, "newer", 2)]),
    "insert from a select": lambda db: rowcount(
        db, insert(M).from_select(["id", "secret"], select(TsShared.id + 10, TsShared.label))),
    "update": lambda db: rowcount(db, update(M).values(secret="changed")),
    "update by key of another tenant": lambda db: rowcount(db, update(M).where(M.id == 2).values(secret="changed")),
    "update steered by a subquery": lambda db: rowcount(
        db, update(TsShared).where(TsShared.id.in_(select(M.id))).values(label="changed")),
    "update moving rows to another tenant": lambda db: rowcount(db, update(M).where(M.id == 1).values(tenant_id=2)),
    "update keeping the own tenant": lambda db: rowcount(db, update(M).values(tenant_id=1, secret="changed")),
    "bulk update by key": lambda db: rowcount(db, update(M), [{"id": 2, "secret": "changed"}]),
    "bulk update by key moving a row": lambda db: rowcount(db, update(M), [{"id": 1, "tenant_id": 2}]),
    "delete": lambda db: rowcount(db, delete(M).where(M.id.in_([1, 3]))),
    "delete steered by exists": lambda db: rowcount(db, delete(TsShared).where(exists().where(M.id == TsShared.id))),
    "on conflict do update": lambda db: rowcount(db, on_conflict_insert(db)(M).values(**member(2, "mine", 1))
                                                 .on_conflict_do_update(index_elements=["id"], set_={"secret": "mine"})),
    "on conflict do nothing": lambda db: rowcount(db, on_conflict_insert(db)(M).values(**member(2, "mine"))
                                                  .on_conflict_do_nothing(index_elements=["id"])),
    "core select": lambda db: rows(db, select(M.__table__).order_by(M.__table__.c.id)),
    "core select of a column": lambda db: scalars(db, select(M.__table__.c.secret).order_by(M.__table__.c.secret)),
    "core table in an orm statement": lambda db: scalars(db, select(M.id).where(M.id.in_(select(M.__table__.c.id)))),
    "core table under an alias of a subquery": lambda db: scalars(db, select(aliased(TsShared, select(TsShared).where(
        TsShared.id.in_(select(M.__table__.c.id))).subquery()).id)),
    "core update": lambda db: rowcount(db, M.__table__.update().values(secret="changed")),
    "core delete": lambda db: rowcount(db, M.__table__.delete()),
    "update a key to another tenant's row": lambda db: rowcount(db, update(M).values(dept_id=2)),
    "update by key, a key to another tenant's row": lambda db: rowcount(
        db, update(M).where(M.id == 1).values(dept_id=2)),
    "update a key to an own row": lambda db: rowcount(db, update(M).values(dept_id=3)),
    "update a key to an expression": lambda db: rowcount(db, update(M).values(dept_id=M.dept_id + 1)),
    "insert values, a key to another tenant's row": lambda db: rowcount(
        db, insert(M).values(**member(10, "new", dept_id=2))),
    "insert many values, a key to another tenant's row": lambda db: rowcount(
        db, insert(M).values([member(10, "new"), member(11, "newer", dept_id=2)])),
    "insert rows as parameters, a key to another tenant's row": lambda db: rowcount(
        db, insert(M), [member(10, "new"), member(11, "newer", dept_id=2)]),
    "delete a department that another tenant's member refers to": lambda db: rowcount(
        db, delete(TsDept).where(TsDept.id == 1)),
    "delete every department": lambda db: rowcount(db, delete(TsDept)),
    "update a key that another tenant's member refers to": lambda db: rowcount(
        db, update(TsDept).where(TsDept.id == 1).values(id=5)),
    "update a key that nothing refers to": lambda db: rowcount(db, update(TsDept).where(TsDept.id == 3).values(id=5)),
    "update a department, not its key": lambda db: rowcount(db, update(TsDept).values(name="changed")),
    "delete a department of own members": delete_dept_of_own_members,
    "bulk_insert_mappings": lambda db: db.run_sync(lambda s: s.bulk_insert_mappings(M, [member(10, "new")])),
    "bulk_update_mappings": lambda db: db.run_sync(lambda s: s.bulk_update_mappings(M, [{"id": 2, "secret": "changed"}])),
    "bulk_save_objects": lambda db: db.run_sync(lambda s: s.bulk_save_objects([TsMember(**member(10, "new"))])),
}

SEEDED = [[i, t, s] for i, t, s in MEMBERS]
LABELS = [label for _, label in SHARED_ROWS]
STATEMENT = "不能限定在当前租户内的语句，未执行"
OTHER_TENANT = "无权操作其他租户数据"
MISSING_DEPT = "引用的数据不存在: dept_id"
STILL_REFERRED = "数据仍被其他数据引用，不能删除"
DEPTS = [[1, 1], [2, 2], [3, 1]]  # (id, tenant); department 3 of tenant 1 has no members
REFS = [[1, 1], [2, 1], [3, 2]]  # (member, its department)


def members_with(*changes, without=()):
    """The seeded members with `changes` ([id, tenant, secret] replacing or adding rows), less `without`."""
    table = {row[0]: row for row in SEEDED if row[0] not in without}
    table.update({row[0]: row for row in changes})
    return [table[key] for key in sorted(table)]


def refs_with(*changes):
    """The seeded (member, department) pairs with `changes` replacing or adding pairs."""
    table = {row[0]: row for row in REFS}
    table.update({row[0]: row for row in changes})
    return [table[key] for key in sorted(table)]


def labels_with(**changes):
    return [changes.get(f"L{i}", label) for i, label in enumerate(LABELS, 1)]


# name: (with isolation, under TenantManager.disable()); each an outcome: (answer, members, labels) after a
# statement that ran (None: as seeded), also with {"refs": ..., "depts": ...} to compare, or (code, message) of
# a refusal
WRITE_OUTCOMES = {
    "insert values": ((1, members_with([10, 1, "new"]), None), (1, members_with([10, None, "new"]), None)),
    "insert values naming another tenant": ((403, OTHER_TENANT), (1, members_with([10, 2, "new"]), None)),
    "insert values naming the own tenant": ((1, members_with([10, 1, "new"]), None),) * 2,
    "insert many values": ((2, members_with([10, 1, "new"], [11, 1, "newer"]), None),
                           (2, members_with([10, None, "new"], [11, None, "newer"]), None)),
    "insert many values in column order": ((1, members_with([10, 1, "new"]), None),
                                           (1, members_with([10, None, "new"]), None)),
    "insert many values, one of another tenant": ((403, OTHER_TENANT),
                                                  (2, members_with([10, 1, "new"], [11, 2, "newer"]), None)),
    "insert rows as parameters": ((None, members_with([10, 1, "new"], [11, 1, "newer"]), None),
                                  (None, members_with([10, None, "new"], [11, 1, "newer"]), None)),
    "insert rows as parameters, one of another tenant": (
        (403, OTHER_TENANT), (None, members_with([10, None, "new"], [11, 2, "newer"]), None)),
    "insert from a select": ((500, STATEMENT), (3, members_with([11, None, "L1"], [12, None, "L2"], [13, None, "L3"]), None)),
    "update": ((1, members_with([1, 1, "changed"]), None),
               (3, [[1, 1, "changed"], [2, 2, "changed"], [3, 2, "changed"]], None)),
    "update by key of another tenant": ((0, None, None), (1, members_with([2, 2, "changed"]), None)),
    "update steered by a subquery": ((1, None, labels_with(L1="changed")),
                                     (3, None, ["changed"] * 3)),
    "update moving rows to another tenant": ((403, OTHER_TENANT), (1, members_with([1, 2, "S-m1"]), None)),
    "update keeping the own tenant": ((1, members_with([1, 1, "changed"]), None),
                                      (3, [[1, 1, "changed"], [2, 1, "changed"], [3, 1, "changed"]], None)),
    "bulk update by key": ((500, STATEMENT), (None, members_with([2, 2, "changed"]), None)),
    "bulk update by key moving a row": ((500, STATEMENT), (None, members_with([1, 2, "S-m1"]), None)),
    "delete": ((1, members_with(without=[1]), None), (2, members_with(without=[1, 3]), None)),
    "delete steered by exists": ((1, None, ["L2", "L3"]), (3, None, [])),
    "on conflict do update": ((500, STATEMENT), (1, members_with([2, 2, "mine"]), None)),
    "on conflict do nothing": ((0, None, None),) * 2,
    "core select": ((500, STATEMENT), ([[1, 1, "S-m1", 1], [2, 1, "S-m2", 2], [3, 2, "S-m3", 2]], None, None)),
    "core select of a column": ((500, STATEMENT), (["S-m1", "S-m2", "S-m3"], None, None)),
    "core table in an orm statement": ((500, STATEMENT), ([1, 2, 3], None, None)),
    "core table under an alias of a subquery": ((500, STATEMENT), ([1, 2, 3], None, None)),
    "core update": ((500, STATEMENT), (3, [[1, 1, "changed"], [2, 2, "changed"], [3, 2, "changed"]], None)),
    "core delete": ((500, STATEMENT), (3, [], None)),
    "update a key to another tenant's row": ((422, MISSING_DEPT),
                                             (3, None, None, {"refs": [[1, 2], [2, 2], [3, 2]]})),
    "update by key, a key to another tenant's row": ((422, MISSING_DEPT), (1, None, None, {"refs": refs_with([1, 2])})),
    "update a key to an own row": ((1, None, None, {"refs": refs_with([1, 3])}),
                                   (3, None, None, {"refs": [[1, 3], [2, 3], [3, 3]]})),
    "update a key to an expression": ((500, STATEMENT), (3, None, None, {"refs": [[1, 2], [2, 2], [3, 3]]})),
    "insert values, a key to another tenant's row": (
        (422, MISSING_DEPT), (1, members_with([10, None, "new"]), None, {"refs": refs_with([10, 2])})),
    "insert many values, a key to another tenant's row": (
        (422, MISSING_DEPT),
        (2, members_with([10, None, "new"], [11, None, "newer"]), None, {"refs": refs_with([10, 1], [11, 2])})),
    "insert rows as parameters, a key to another tenant's row": (
        (422, MISSING_DEPT),
        (None, members_with([10, None, "new"], [11, None, "newer"]), None, {"refs": refs_with([10, 1], [11, 2])})),
    "delete a department that another tenant's member refers to": (
        (409, STILL_REFERRED),
        (1, members_with(without=[1, 2]), None, {"refs": [[3, 2]], "depts": [[2, 2], [3, 1]]})),
    "delete every department": ((409, STILL_REFERRED), (3, [], None, {"refs": [], "depts": []})),
    "update a key that another tenant's member refers to": (
        (409, STILL_REFERRED), (422, "引用的数据不存在")),  # the database's own key refuses it
    "update a key that nothing refers to": ((1, None, None, {"depts": [[1, 1], [2, 2], [5, 1]]}),) * 2,
    "update a department, not its key": ((2, None, None, {}), (3, None, None, {})),
    "delete a department of own members": ((1, None, None, {"depts": [[1, 1], [2, 2]]}),) * 2,
    "bulk_insert_mappings": ((500, STATEMENT), (None, members_with([10, None, "new"]), None)),
    "bulk_update_mappings": ((500, STATEMENT), (None, members_with([2, 2, "changed"]), None)),
    "bulk_save_objects": ((500, STATEMENT), (None, members_with([10, None, "new"]), None)),
}


# ---- the host application ------------------------------------------------------------------------------

def seed(engine):
    with engine.begin() as connection:
        for table in reversed(TABLES):
            connection.execute(table.delete())
        connection.execute(TsDept.__table__.insert(), [dict(id=i, name=f"d{i}", tenant_id=t) for i, t in DEPTS])
        connection.execute(TsMember.__table__.insert(), [dict(id=i, dept_id=1 if i < 3 else 2, secret=s, tenant_id=t)
                                                         for i, t, s in MEMBERS])
        connection.execute(TsShared.__table__.insert(), [dict(id=i, label=label) for i, label in SHARED_ROWS])


# refused before it is compiled for the session's database
ON_DUPLICATE_KEY = {"on duplicate key update": lambda db: rowcount(
    db, mysql_insert(M).values(**member(2, "mine", 1)).on_duplicate_key_update(secret="mine"))}
STATEMENTS = {**READS, **WRITES, **ON_DUPLICATE_KEY}


def host_app(source_name):
    """A host route that runs one statement of the tables above in the request's session, then reads every
    row back with isolation lifted and rolls back."""
    router = AuthRouter(db_config_name=source_name, prefix="/host")

    @router.post("/run/{name}")
    async def run(name: str, disabled: bool = False, db=Depends(router.get_async_session)):
        if disabled:
            TenantManager.disable()
        answer = await STATEMENTS[name](db)
        TenantManager.disable()
        members = await rows(db, select(M.id, M.tenant_id, M.secret).order_by(M.id))
        labels = await scalars(db, select(TsShared.label).order_by(TsShared.id))
        refs = await rows(db, select(M.id, M.dept_id).order_by(M.id))
        depts = await rows(db, select(TsDept.id, TsDept.tenant_id).order_by(TsDept.id))
        await db.rollback()
        return {"answer": answer, "members": members, "labels": labels, "refs": refs, "depts": depts}

    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)
    return app


@pytest.fixture(scope="module", params=["Main", "Pg"], ids=["sqlite", "postgresql"])
def source(request):
    engine = DatabaseEngine().get_engine(request.param)
    SQLModel.metadata.create_all(engine, tables=TABLES)
    seed(engine)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
        app = host_app(request.param)
    yield engine, app
    SQLModel.metadata.drop_all(engine, tables=TABLES)


@pytest.fixture
def send(source, monkeypatch, auth_users):
    """send(name, disabled) -> the reply of the host route that runs statement `name` as a tenant-1 user."""
    monkeypatch.setattr(AppConfig.auth.tenant, "enabled", True)
    auth_users.add(USER, tenant_id=1)
    engine, app = source

    def request(calls):
        async def main():
            transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
            headers = {"Authorization": f"Bearer {token_for(USER)}"}
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                return [(await client.post(f"/host/run/{name}", params={"disabled": disabled}, headers=headers)).json()
                        for name, disabled in calls]

        replies = run_on_engines(main)
        with engine.connect() as connection:  # nothing was committed
            stored = [list(row) for row in connection.execute(
                select(M.__table__.c.id, M.__table__.c.tenant_id, M.__table__.c.secret).order_by(M.__table__.c.id))]
            stored_depts = [list(row) for row in connection.execute(
                select(TsDept.__table__.c.id, TsDept.__table__.c.tenant_id).order_by(TsDept.__table__.c.id))]
        assert (stored, stored_depts) == (SEEDED, DEPTS)
        return replies

    return request


def answered(reply):
    assert reply.get("success", True) is True and "answer" in reply, reply
    return reply


def outcome_of(reply, expected):
    """Compares a reply with an outcome of WRITE_OUTCOMES."""
    if isinstance(expected[0], int) and len(expected) == 2:
        code, message = expected
        assert (reply["success"], reply["code"]) == (False, code), reply
        assert reply["message"].startswith(message), reply
        if message == MISSING_DEPT:  # the documented list of fields and messages
            assert reply["error"] == [{"field": "dept_id", "message": "引用的数据不存在"}], reply
        return
    answer, members, labels, *compared = expected
    reply = answered(reply)
    if answer is not None:
        assert reply["answer"] == answer, reply
    assert reply["members"] == (SEEDED if members is None else members), reply
    assert reply["labels"] == (LABELS if labels is None else labels), reply
    for key, seeded in (("refs", REFS), ("depts", DEPTS)):
        if compared:
            assert reply[key] == compared[0].get(key, seeded), reply


# ---- the tests -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", READ_ANSWERS)
def test_a_read_answers_rows_of_the_users_tenant_wherever_the_class_appears(send, name):
    isolated, disabled = send([(name, False), (name, True)])
    assert answered(isolated)["answer"] == READ_ANSWERS[name][0]
    assert answered(disabled)["answer"] == READ_ANSWERS[name][1]
    for reply in (isolated, disabled):
        assert (reply["members"], reply["labels"]) == (SEEDED, LABELS)


@pytest.mark.parametrize("name", WRITE_OUTCOMES)
def test_a_statement_writes_for_the_users_tenant_or_is_refused(send, name):
    isolated, disabled = send([(name, False), (name, True)])
    outcome_of(isolated, WRITE_OUTCOMES[name][0])
    outcome_of(disabled, WRITE_OUTCOMES[name][1])
    if isolated.get("success", True):  # nothing of tenant 2 changed, and no row is left without a tenant
        assert [row for row in isolated["members"] if row[1] != 1] == [row for row in SEEDED if row[1] != 1]


def test_a_refused_statement_says_what_it_was_and_what_to_do_instead(send, monkeypatch):
    monkeypatch.setattr(AppConfig.environment, "model", "dev")
    monkeypatch.setattr(AppConfig.environment, "is_prod", False)
    core, bulk, on_conflict, on_duplicate = send([("core update", False), ("bulk update by key", False),
                                                  ("on conflict do update", False), ("on duplicate key update", False)])
    assert core["message"] == f"{STATEMENT}: Core 语句（表 {MEMBER}，不是它的模型类）"
    assert bulk["message"] == f"{STATEMENT}: 按主键的批量 UPDATE（update(TsMember) 与参数行的列表）"
    for reply in (on_conflict, on_duplicate):
        assert reply["message"] == f"{STATEMENT}: ON CONFLICT DO UPDATE / ON DUPLICATE KEY UPDATE（TsMember）"
    for reply in (core, bulk, on_conflict, on_duplicate):
        assert reply["code"] == 500
        assert "TenantManager.disable()" in reply["error"] and "DataService" in reply["error"]
