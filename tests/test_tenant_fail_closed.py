"""Tenant isolation fails closed: statement forms a host writes in its own routes, on SQLite and PostgreSQL,
as a signed-in tenant-1 user. Members, departments and tags are tenant-scoped; members and tags meet
through a link model with tenant_id; a shared table is referred to by a shared table of uses, which notes
of both tenants refer to, with ON DELETE / ON UPDATE CASCADE.

Each form runs in a host route that then reads every table back with isolation lifted and rolls back.
A read answers tenant 1's rows only, or is refused before it runs; a write lands in tenant 1 or is
refused; nothing of tenant 2 is read, copied, changed or deleted; the legitimate forms run."""

import uuid
from typing import List, Optional

import httpx
import pytest
from fastapi import Depends, FastAPI, HTTPException, Request
from sqlalchemy import (bindparam, column, delete, exists, insert, literal_column, select, table, union_all,
                        update)
from sqlalchemy.orm import selectinload
from sqlmodel import Field, Relationship, Session, SQLModel

from conftest import run_on_engines, token_for
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.realmguard import TenantManager

SUFFIX = uuid.uuid4().hex[:8]
DEPT, MEMBER, TAG, LINK, SHARED, USE, NOTE = (
    f"fc_{name}_{SUFFIX}" for name in ("dept", "member", "tag", "link", "shared", "use", "note"))
CASCADE = {"ondelete": "CASCADE", "onupdate": "CASCADE"}

pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")


class FcDept(SQLModel, table=True):
    __tablename__ = DEPT
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None


class FcLink(SQLModel, table=True):
    __tablename__ = LINK
    member_id: int = Field(primary_key=True, foreign_key=f"{MEMBER}.id", ondelete="CASCADE")
    tag_id: int = Field(primary_key=True, foreign_key=f"{TAG}.id", ondelete="CASCADE")
    tenant_id: Optional[int] = None


class FcMember(SQLModel, table=True):
    __tablename__ = MEMBER
    id: Optional[int] = Field(default=None, primary_key=True)
    dept_id: Optional[int] = Field(default=None, foreign_key=f"{DEPT}.id", ondelete="CASCADE")
    secret: Optional[str] = None
    tenant_id: Optional[int] = None
    tags: List["FcTag"] = Relationship(link_model=FcLink, sa_relationship_kwargs={"order_by": "FcTag.id"})


class FcTag(SQLModel, table=True):
    __tablename__ = TAG
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""
    tenant_id: Optional[int] = None


class FcShared(SQLModel, table=True):
    __tablename__ = SHARED
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""


class FcUse(SQLModel, table=True):  # shared, between the shared rows and the notes of the tenants
    __tablename__ = USE
    id: Optional[int] = Field(default=None, primary_key=True)
    shared_id: int = Field(foreign_key=f"{SHARED}.id", unique=True, ondelete="CASCADE")


class FcNote(SQLModel, table=True):
    __tablename__ = NOTE
    id: Optional[int] = Field(default=None, primary_key=True)
    use_shared_id: Optional[int] = Field(default=None, foreign_key=f"{USE}.shared_id", ondelete="CASCADE")
    text: str = ""
    tenant_id: Optional[int] = None


# ON UPDATE CASCADE as well, for the keys that a change of a key carries on
for model, name in ((FcMember, "dept_id"), (FcUse, "shared_id"), (FcNote, "use_shared_id")):
    for key in model.__table__.c[name].foreign_keys:
        key.onupdate = "CASCADE"
        key.constraint.onupdate = "CASCADE"

TABLES = [FcDept.__table__, FcMember.__table__, FcTag.__table__, FcLink.__table__, FcShared.__table__,
          FcUse.__table__, FcNote.__table__]
M, D, T, L, S = FcMember, FcDept, FcTag, FcLink, FcShared
DEPTS = [[1, 1], [2, 2], [3, 1]]  # (id, tenant)
MEMBERS = [[1, 1, 1, "S-m1"], [2, 2, 1, "S-m2"], [3, 2, 2, "S-m3"]]  # (id, tenant, dept, secret): 2 sits in dept 1
TAGS = [[1, 1, "t1"], [2, 1, "t2"], [3, 2, "t3"]]  # (id, tenant, label)
LINKS = [[1, 1, 1], [1, 3, 1], [2, 3, 2]]  # (member, tag, tenant): member 1 links tenant 2's tag (an old row)
SHARED_ROWS = [[1, "L1"], [2, "L2"], [3, "L3"]]
USES = [[1, 1], [2, 2]]  # (id, shared row): shared row 3 is used by nothing
NOTES = [[1, 1, 1], [2, 2, 2]]  # (id, tenant, the shared row of its use): shared row 2 reaches tenant 2
USER = "fail_closed_user"
STATEMENT = "不能限定在当前租户内的语句，未执行"
OTHER_TENANT = "无权操作其他租户数据"
MISSING = "引用的数据不存在"
STILL_REFERRED = "数据仍被其他数据引用，不能删除"
NO_USER = "多租户模式:未设置用户或租户信息"


def seed(engine):
    with engine.begin() as connection:
        for one in reversed(TABLES):
            connection.execute(one.delete())
        connection.execute(D.__table__.insert(), [dict(id=i, name=f"d{i}", tenant_id=t) for i, t in DEPTS])
        connection.execute(M.__table__.insert(), [dict(id=i, tenant_id=t, dept_id=d, secret=s) for i, t, d, s in MEMBERS])
        connection.execute(T.__table__.insert(), [dict(id=i, tenant_id=t, label=label) for i, t, label in TAGS])
        connection.execute(L.__table__.insert(), [dict(member_id=m, tag_id=g, tenant_id=t) for m, g, t in LINKS])
        connection.execute(S.__table__.insert(), [dict(id=i, label=label) for i, label in SHARED_ROWS])
        connection.execute(FcUse.__table__.insert(), [dict(id=i, shared_id=s) for i, s in USES])
        connection.execute(FcNote.__table__.insert(), [dict(id=i, tenant_id=t, use_shared_id=s, text=f"n{i}")
                                                       for i, t, s in NOTES])


async def rows(db, statement, parameters=None):
    result = await (db.execute(statement) if parameters is None else db.execute(statement, parameters))
    return [list(row) for row in result.all()]


async def scalars(db, statement):
    return list((await db.execute(statement)).scalars().all())


async def rowcount(db, statement, parameters=None):
    result = await (db.execute(statement) if parameters is None else db.execute(statement, parameters))
    return getattr(result, "rowcount", None)


async def flushed(db, change):
    """`change(db)` to loaded rows, then a flush."""
    await change(db)
    await db.flush()
    return True


async def member_tags(db):
    member = (await db.execute(select(M).where(M.id == 1).options(selectinload(M.tags)))).scalar_one()
    return [tag.label for tag in member.tags]


def tag_appended(tag_id):
    async def change(db):
        member = (await db.execute(select(M).where(M.id == 1).options(selectinload(M.tags)))).scalar_one()
        TenantManager.disable()  # the tag is read as it is, then linked with isolation
        tag = await db.get(T, tag_id)
        TenantManager.set(user_name=USER, tenant_id=1)
        member.tags.append(tag)
    return change


async def shared_rekeyed(db):
    (await db.get(S, 2)).id = 20


async def dept_rekeyed(db):
    (await db.get(D, 1)).id = 50


async def own_dept_rekeyed(db):
    (await db.get(D, 3)).id = 50


async def shared_deleted(db, key):
    TenantManager.disable()  # the shared row is read as it is, then deleted with isolation
    row = await db.get(S, key)
    TenantManager.set(user_name=USER, tenant_id=1)
    await db.delete(row)


sq = select(M.secret).subquery()
cte = select(M.secret).cte()
recursive = select(M.id).where(M.id == 1).cte(recursive=True)
recursive = recursive.union_all(select(M.id).join(recursive, M.id == recursive.c.id + 1))
in_both = union_all(select(M.secret), select(M.secret).where(M.id > 1)).subquery()
ALIAS = M.__table__.alias()

# name: (form, outcome with isolation); an outcome is the answer, a refusal (code, message start), or a dict
# of the tables that changed (name: rows as read back)
CASES = {
    # reads
    "columns of a FROM subquery": (lambda db: scalars(db, select(sq.c.secret)), ["S-m1"]),
    "columns of a CTE": (lambda db: scalars(db, select(cte.c.secret)), ["S-m1"]),
    "a recursive CTE": (lambda db: scalars(db, select(recursive.c.id)), [1]),
    "columns of a union subquery": (lambda db: scalars(db, select(in_both.c.secret)), ["S-m1"]),
    "EXISTS over a subquery's columns": (lambda db: scalars(
        db, select(exists(select(sq.c.secret).where(sq.c.secret == "S-m2")))), [False]),
    "a scalar subquery beside the host's own condition": (lambda db: rows(db, select(
        M.secret, select(sq.c.secret).where(sq.c.secret == "S-m2").scalar_subquery()).where(M.tenant_id == 1)),
        [["S-m1", None]]),
    "an IN over a CTE": (lambda db: scalars(db, select(D.id).where(D.name.in_(select(cte.c.secret)))), []),
    "join along a many-to-many relationship": (lambda db: rows(
        db, select(M.id, T.id).join(M.tags).order_by(M.id, T.id)), [[1, 1]]),
    "any along a many-to-many relationship": (lambda db: scalars(
        db, select(M.id).where(M.tags.any(T.label == "t3"))), []),
    "a many-to-many relationship loaded": (member_tags, ["t1"]),
    "the link model": (lambda db: rows(db, select(L.member_id, L.tag_id).order_by(L.tag_id)), [[1, 1], [1, 3]]),
    "join along a relationship with criteria of its own": (lambda db: rows(
        db, select(M.id, T.id).join(M.tags.and_(T.label != "t2")).order_by(T.id)), [[1, 1]]),
    "join along a relationship with a table in its criteria": (lambda db: rows(
        db, select(M.id).join(M.tags.and_(T.id.in_(select(ALIAS.c.dept_id))))), (500, STATEMENT)),
    "any along a relationship with a table in its criterion": (lambda db: scalars(
        db, select(M.id).where(M.tags.any(T.id.in_(select(ALIAS.c.dept_id))))), (500, STATEMENT)),
    # what the criteria cannot reach
    "an alias of the table": (lambda db: scalars(db, select(ALIAS.c.secret)), (500, STATEMENT)),
    "an alias of the table in a subquery": (lambda db: scalars(
        db, select(M.id).where(M.id.in_(select(ALIAS.c.id)))), (500, STATEMENT)),
    "table() naming the table": (lambda db: scalars(
        db, select(column("secret")).select_from(table(MEMBER))), (500, STATEMENT)),
    "column() of table()": (lambda db: scalars(db, select(table(MEMBER, column("secret")).c.secret)), (500, STATEMENT)),
    "the link table as a table": (lambda db: rows(db, select(L.__table__)), (500, STATEMENT)),
    # writes
    "insert copying another tenant's value": (lambda db: rowcount(db, insert(M).values(
        id=10, dept_id=1, secret=select(M.secret).where(M.id == 2).scalar_subquery())),
        {"members": MEMBERS + [[10, 1, 1, None]]}),
    "update copying another tenant's value": (lambda db: rowcount(db, update(M).where(M.id == 1).values(
        secret=select(M.secret).where(M.id == 2).scalar_subquery())), {"members": [[1, 1, 1, None]] + MEMBERS[1:]}),
    "update a key given as a parameter": (lambda db: rowcount(
        db, update(M).where(M.id == 1).values(dept_id=bindparam("d")), {"d": 2}), (422, MISSING)),
    "insert a key given as a parameter": (lambda db: rowcount(
        db, insert(M).values(id=10, secret="x", dept_id=bindparam("d")), {"d": 2}), (422, MISSING)),
    "insert rows of keys given as parameters": (lambda db: rowcount(
        db, insert(M).values(secret="x", dept_id=bindparam("d")), [{"id": 10, "d": 1}, {"id": 11, "d": 2}]),
        (422, MISSING)),
    "insert a tenant given as a parameter": (lambda db: rowcount(
        db, insert(M).values(id=10, secret="x", tenant_id=bindparam("t")), {"t": 2}), (403, OTHER_TENANT)),
    "update to a tenant given as a parameter": (lambda db: rowcount(
        db, update(M).where(M.id == 1).values(tenant_id=bindparam("t")), {"t": 2}), (403, OTHER_TENANT)),
    "insert or replace": (lambda db: rowcount(db, insert(M).prefix_with("OR REPLACE").values(
        id=2, secret="mine")), (500, STATEMENT)),
    "insert ignore": (lambda db: rowcount(db, insert(M).prefix_with("IGNORE").values(id=2, secret="mine")),
                      (500, STATEMENT)),
    "update with IN, synchronize_session default": (lambda db: rowcount(db, update(M).where(
        M.dept_id.in_(select(D.id).where(D.name == "d1"))).values(secret="changed")),
        {"members": [[1, 1, 1, "changed"]] + MEMBERS[1:]}),
    "update with EXISTS, synchronize_session default": (lambda db: rowcount(db, update(M).where(
        exists().where(D.id == M.dept_id)).values(secret="changed")), {"members": [[1, 1, 1, "changed"]] + MEMBERS[1:]}),
    "delete with IN, synchronize_session default": (lambda db: rowcount(db, delete(T).where(
        T.id.in_(select(L.tag_id)))), {"tags": TAGS[1:], "links": LINKS[1:]}),
    # cascades
    "delete a shared row tenant 2 reaches through a shared table": (lambda db: rowcount(
        db, delete(S).where(S.id == 2)), (409, STILL_REFERRED)),
    "delete every shared row": (lambda db: rowcount(db, delete(S)), (409, STILL_REFERRED)),
    "delete a shared row chosen through own rows, reaching tenant 2": (lambda db: rowcount(
        db, delete(S).where(S.id.in_(select(M.id + 1)))), (409, STILL_REFERRED)),
    "delete a shared row only tenant 1 reaches": (lambda db: rowcount(db, delete(S).where(S.id == 1)),
                                                  {"shared": SHARED_ROWS[1:], "uses": USES[1:], "notes": NOTES[1:]}),
    "re-key a shared row two levels above tenant 2's note": (lambda db: rowcount(
        db, update(S).where(S.id == 2).values(id=20)), (409, STILL_REFERRED)),
    "re-key a shared row only tenant 1 reaches": (lambda db: rowcount(db, update(S).where(S.id == 1).values(id=10)),
                                                  {"shared": [[2, "L2"], [3, "L3"], [10, "L1"]],
                                                   "uses": [[1, 10], [2, 2]], "notes": [[1, 1, 10], [2, 2, 2]]}),
    "flush: delete a shared row tenant 2 reaches": (lambda db: flushed(db, lambda db: shared_deleted(db, 2)),
                                                    (409, STILL_REFERRED)),
    "flush: delete a shared row nothing reaches": (lambda db: flushed(db, lambda db: shared_deleted(db, 3)),
                                                   {"shared": SHARED_ROWS[:2]}),
    "flush: re-key a shared row two levels above tenant 2's note": (lambda db: flushed(db, shared_rekeyed),
                                                                   (409, STILL_REFERRED)),
    "DataService.delete of a shared row tenant 2 reaches": (lambda db: DataService.delete(db, 2, model_class=S, auto_commit=False),
                                                            (409, STILL_REFERRED)),
    "DataService.delete of a shared row nothing reaches": (lambda db: DataService.delete(db, 3, model_class=S, auto_commit=False),
                                                           {"shared": SHARED_ROWS[:2]}),
    "flush: re-key a department tenant 2 refers to": (lambda db: flushed(db, dept_rekeyed), (409, STILL_REFERRED)),
    "flush: re-key a department of own rows": (lambda db: flushed(db, own_dept_rekeyed),
                                               {"depts": [[1, 1], [2, 2], [50, 1]]}),
    # link rows
    "flush: link an own tag": (lambda db: flushed(db, tag_appended(2)),
                               {"links": [[1, 1, 1], [1, 2, 1], [1, 3, 1], [2, 3, 2]]}),
    "flush: link another tenant's tag": (lambda db: flushed(db, tag_appended(3)), (422, MISSING)),
}
SQLITE_ONLY = {"insert or replace"}


def read_back(engine):
    with engine.connect() as connection:
        return read_back_on(connection)


SEEDED = {"depts": DEPTS, "members": MEMBERS, "tags": TAGS, "links": LINKS, "shared": SHARED_ROWS, "uses": USES,
          "notes": NOTES}


def host_app(source_name, engine):
    router = AuthRouter(db_config_name=source_name, prefix="/host")

    @router.post("/run/{name}")
    async def run(name: str, disabled: bool = False, db=Depends(router.get_async_session)):
        if disabled:
            TenantManager.disable()
        answer = await CASES[name][0](db)
        await db.flush()
        connection = await db.connection()
        tables = await connection.run_sync(lambda sync: read_back_on(sync))
        await db.rollback()
        return {"answer": answer, "tables": tables}

    async def peek(request: Request, db=Depends(router.get_async_session)):  # declared on the route
        request.state.peeked = await scalars(db, select(M.secret))

    @router.get("/open", auth=False)
    async def open_route(db=Depends(router.get_async_session)):
        return await scalars(db, select(M.secret))

    @router.get("/early", dependencies=[Depends(peek)])
    async def early(request: Request):
        return request.state.peeked

    @router.get("/open/shared", auth=False)
    async def open_shared(db=Depends(router.get_async_session)):
        return await scalars(db, select(S.label).order_by(S.id))

    @router.get("/open/disabled", auth=False)
    async def open_disabled(db=Depends(router.get_async_session)):
        TenantManager.disable()
        return await scalars(db, select(M.secret).order_by(M.id))

    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)
    return app


def read_back_on(connection):
    """The tables as the session's own transaction sees them, isolation lifted (Core on a Connection)."""
    def of(one, *names):
        return [list(row) for row in connection.execute(
            select(*(one.c[name] for name in names)).order_by(*(one.c[name] for name in names)))]
    return {"depts": of(D.__table__, "id", "tenant_id"),
            "members": of(M.__table__, "id", "tenant_id", "dept_id", "secret"),
            "tags": of(T.__table__, "id", "tenant_id", "label"),
            "links": of(L.__table__, "member_id", "tag_id", "tenant_id"),
            "shared": of(S.__table__, "id", "label"), "uses": of(FcUse.__table__, "id", "shared_id"),
            "notes": of(FcNote.__table__, "id", "tenant_id", "use_shared_id")}


@pytest.fixture(scope="module", params=["Main", "Pg"], ids=["sqlite", "postgresql"])
def source(request):
    engine = DatabaseEngine().get_engine(request.param)
    SQLModel.metadata.drop_all(engine, tables=TABLES)
    SQLModel.metadata.create_all(engine, tables=TABLES)
    seed(engine)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
        app = host_app(request.param, engine)
    yield request.param, engine, app
    SQLModel.metadata.drop_all(engine, tables=TABLES)


@pytest.fixture
def client(source, monkeypatch, auth_users):
    """client(calls) -> the replies of (method, path, params, signed in) as a tenant-1 user; nothing is stored."""
    monkeypatch.setattr(AppConfig.auth.tenant, "enabled", True)
    auth_users.add(USER, tenant_id=1)
    name, engine, app = source

    def send(calls):
        async def main():
            transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
            headers = {"Authorization": f"Bearer {token_for(USER)}"}
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as http:
                return [(await http.request(method, path, params=params, headers=headers if signed else {})).json()
                        for method, path, params, signed in calls]

        replies = run_on_engines(main)
        assert read_back(engine) == SEEDED  # nothing was committed
        return replies

    return name, send


def refused(reply, code, message):
    assert (reply.get("success"), reply.get("code")) == (False, code), reply
    assert (reply["error"] if code == 401 else reply["message"]).startswith(message), reply


@pytest.mark.parametrize("case", CASES)
def test_a_form_keeps_to_the_users_tenant_or_is_refused(client, case):
    name, send = client
    if case in SQLITE_ONLY and name != "Main":
        pytest.skip("a prefix of SQLite")
    isolated, = send([("POST", f"/host/run/{case}", {}, True)])
    expected = CASES[case][1]
    if isinstance(expected, tuple):
        refused(isolated, *expected)
        return
    assert "answer" in isolated, isolated
    if isinstance(expected, dict):
        assert isolated["tables"] == {**SEEDED, **expected}
    else:
        assert isolated["answer"] == expected
        assert isolated["tables"] == SEEDED
    # nothing of tenant 2 changed, and nothing shared that tenant 2 reaches
    for key, tenant_at in (("depts", 1), ("members", 1), ("tags", 1), ("links", 2), ("notes", 1)):
        assert [row for row in isolated["tables"][key] if row[tenant_at] != 1] == [
            row for row in SEEDED[key] if row[tenant_at] != 1], key


@pytest.mark.parametrize("case", ["columns of a FROM subquery", "an alias of the table", "insert or replace",
                                  "delete a shared row tenant 2 reaches through a shared table",
                                  "flush: re-key a department tenant 2 refers to"])
def test_under_disable_the_same_forms_run_as_written(client, case):
    name, send = client
    if case in SQLITE_ONLY and name != "Main":
        pytest.skip("a prefix of SQLite")
    reply, = send([("POST", f"/host/run/{case}", {"disabled": True}, True)])
    assert "answer" in reply, reply


def test_no_user_bound_refuses_statements_on_tenant_rows(client):
    _, send = client
    open_route, early, shared, disabled = send([
        ("GET", "/host/open", {}, False), ("GET", "/host/early", {}, True),
        ("GET", "/host/open/shared", {}, False), ("GET", "/host/open/disabled", {}, False)])
    for reply in (open_route, early):
        refused(reply, 401, NO_USER)
    assert (shared, disabled) == (["L1", "L2", "L3"], ["S-m1", "S-m2", "S-m3"])


def test_no_user_bound_outside_a_request_refuses_and_disable_lifts_it(source, monkeypatch):
    _, engine, _ = source
    monkeypatch.setattr(AppConfig.auth.tenant, "enabled", True)
    import contextvars

    def background():
        with Session(engine) as session:
            with pytest.raises(HTTPException) as caught:
                session.execute(select(M.secret))
            assert caught.value.status_code == 401 and caught.value.detail.startswith(NO_USER)
            assert session.execute(select(S.label).order_by(S.id)).scalars().all() == ["L1", "L2", "L3"]
            # a flush that writes rows with tenants is refused as a statement is
            session.add(D(name="written with no user", tenant_id=2))
            with pytest.raises(HTTPException) as caught:
                session.flush()
            assert caught.value.status_code == 401 and caught.value.detail.startswith(NO_USER)
            session.rollback()
            TenantManager.disable()
            return session.execute(select(M.secret).order_by(M.id)).scalars().all()

    assert contextvars.Context().run(background) == ["S-m1", "S-m2", "S-m3"]
