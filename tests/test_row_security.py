"""Row-level security on PostgreSQL (auth.tenant.row_security): the database keeps every statement of
a request to its tenant, also those the session-level isolation does not look into (text SQL, a
session's Connection, Core statements on the table, a raw driver cursor); TenantManager.disable()
sees every tenant; a pooled connection carries no tenant into the next request; sign-in, the
development seeding and the start work as before; the start refuses a role the policies do not
bind, a data source of another database, and (outside development) tables without their policy;
with the setting off nothing changes.

Each case runs an application in a fresh interpreter, connected as a login role of the test's own
to a database of its own, both dropped afterwards."""

import os
import re
import subprocess
import sys
import uuid

import pytest

from conftest import DEFAULT_SETTINGS, log_records, pg_create_app_role, pg_drop_app_role, pg_execute, pg_rows, settings

# The host's route package: a tenant-scoped table on "Auth", a login route, and routes that read and
# write it in the ways the session-level isolation leaves to the host.
PACKAGE = {
    "rlsapp/__init__.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import SQLModel

        rls_registry = registry()
        setattr(rls_registry, "engine_name", "Auth")


        class RegistryModel(SQLModel, registry=rls_registry):
            ...
    """,
    "rlsapp/member.py": """
        from typing import Optional

        from sqlalchemy import BigInteger, ForeignKey
        from sqlmodel import Field

        from rlsapp import RegistryModel


        class Member(RegistryModel, table=True):
            __tablename__ = "member"
            member_id: int = Field(primary_key=True)
            secret: str
            tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


        class Note(RegistryModel, table=True):
            # a row that goes with the member it refers to
            __tablename__ = "note"
            note_id: int = Field(primary_key=True)
            member_id: int = Field(sa_column_args=[ForeignKey("member.member_id", ondelete="CASCADE")])
            tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    """,
    "rlsapp/ways.py": """
        from sqlalchemy import delete, func, insert, select, text, update

        from rlsapp.member import Member

        table = Member.__table__


        async def see(db, way):
            \"\"\"(tenants of the rows read, the count) through `way`.\"\"\"
            if way == "text":
                rows = (await db.execute(text("SELECT tenant_id FROM member").columns(Member.tenant_id))).all()
                count = (await db.execute(text("SELECT count(*) FROM member"))).scalar()
            elif way in ("connection", "core"):
                connection = await db.connection()
                if way == "connection":
                    rows = (await connection.execute(text("SELECT tenant_id FROM member"))).all()
                    count = (await connection.execute(text("SELECT count(*) FROM member"))).scalar()
                else:
                    rows = (await connection.execute(select(table.c.tenant_id))).all()
                    count = (await connection.execute(select(func.count()).select_from(table))).scalar()
            else:
                raw = (await (await db.connection()).get_raw_connection()).driver_connection
                rows = await raw.fetch("SELECT tenant_id FROM member")
                count = await raw.fetchval("SELECT count(*) FROM member")
            return sorted(row[0] for row in rows), count


        async def change(db, way, tenant):
            \"\"\"(rows updated, rows deleted) of `tenant` through `way`.\"\"\"
            sql = [f"UPDATE member SET secret = 'changed' WHERE tenant_id = {tenant}",
                   f"DELETE FROM member WHERE tenant_id = {tenant}"]
            if way == "text":
                return [(await db.execute(text(statement))).rowcount for statement in sql]
            connection = await db.connection()
            if way == "connection":
                return [(await connection.execute(text(statement))).rowcount for statement in sql]
            if way == "core":
                return [(await connection.execute(update(table).where(table.c.tenant_id == tenant)
                                                  .values(secret="changed"))).rowcount,
                        (await connection.execute(delete(table).where(table.c.tenant_id == tenant))).rowcount]
            raw = (await connection.get_raw_connection()).driver_connection
            return [int((await raw.execute(statement)).split()[-1]) for statement in sql]


        async def put(db, way, tenant, key):
            \"\"\"Inserts a row of `tenant` through `way`.\"\"\"
            sql = f"INSERT INTO member (member_id, secret, tenant_id) VALUES ({key}, 'planted', {tenant})"
            if way == "text":
                await db.execute(text(sql))
            elif way == "connection":
                await (await db.connection()).execute(text(sql))
            elif way == "core":
                await (await db.connection()).execute(insert(table).values(member_id=key, secret="planted",
                                                                          tenant_id=tenant))
            else:
                raw = (await (await db.connection()).get_raw_connection()).driver_connection
                await raw.execute(sql)
    """,
    "rlsapp/routes.py": """
        from fastapi import Depends
        from sqlalchemy import text
        from sqlmodel.ext.asyncio.session import AsyncSession

        from rlsapp import ways
        from rlsapp.member import Member
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.services.crudhub import DataService
        from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
        from varnolith_core.services.loginward import AuthService
        from varnolith_core.services.sessiondesk import DBEngineService

        router = AuthRouter(prefix="/rls")
        session = DBEngineService.get_auth_async_session


        @router.post("/login", auth=False)
        async def login(user_name: str, password: str, db: AsyncSession = Depends(session)):
            return {"token": await AuthService.login(db=db, auth_login=AuthLogin(user_name=user_name,
                                                                                pass_word=password))}


        @router.get("/see/{way}", auth=False)
        async def see(way: str, user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            tenants, count = await ways.see(db, way)
            pid = (await db.execute(text("SELECT pg_backend_pid()"))).scalar()
            return {"tenants": tenants, "count": count, "pid": pid}


        @router.post("/change/{way}/{tenant}", auth=False)
        async def change(way: str, tenant: int, user=Depends(AuthService.get_current_user),
                         db: AsyncSession = Depends(session)):
            counts = await ways.change(db, way, tenant)
            await db.commit()
            return {"counts": counts}


        @router.get("/member/{key}", auth=False)
        async def read(key: int, user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            return {"secret": (await DataService.read(db, key, model_class=Member)).secret}


        @router.post("/drop/{key}", auth=False)
        async def drop(key: int, user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            return {"dropped": await DataService.delete(db, key, model_class=Member)}


        @router.post("/put/{way}/{tenant}/{key}", auth=False)
        async def put(way: str, tenant: int, key: int, user=Depends(AuthService.get_current_user),
                      db: AsyncSession = Depends(session)):
            await ways.put(db, way, tenant, key)
            await db.commit()
            return {"put": key}
    """,
}

# Seeds two users and a row of each tenant, signs both in, and runs `CASES`.
PRELUDE = """
import asyncio

import httpx
from sqlalchemy import text
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.app.lifehost import Application
from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager
from rlsapp import ways
from rlsapp.member import Member, Note

app = Application()
app.run()


async def seed():
    for name, tenant in (("alice", 1), ("bob", 2)):
        TenantManager.set(user_name="seed", tenant_id=tenant)
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            db.add(AuthUser(user_id=tenant * 100, user_name=name, pass_word=AuthService.hash_password("pw-" + name)))
            db.add(Member(member_id=tenant, secret="secret of " + name, tenant_id=tenant))
            await db.commit()


async def everything():
    TenantManager.disable()
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        return [list(row) for row in (await db.execute(text(
            "SELECT member_id, secret, tenant_id FROM member ORDER BY member_id"))).all()]


async def main():
    async with app.fastapi.router.lifespan_context(app.fastapi):
        await seed()
        transport = httpx.ASGITransport(app=app.fastapi, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            async def sign_in(name):
                reply = (await client.post("/rls/login", params={"user_name": name, "password": "pw-" + name})).json()
                return {"Authorization": "Bearer " + reply["token"]}

            await cases(client, sign_in)
"""

RUN = """
asyncio.run(main())
"""


@pytest.fixture
def login_role():
    """make(*options) -> (role, database): a login role of this test's own with the role options given
    and a database it owns; both dropped afterwards."""
    made = []

    def make(*options):
        name = f"vn_rls_{uuid.uuid4().hex[:12]}"
        made.append(name)
        pg_create_app_role(name, name, *options)
        return name, name

    yield make
    for name in made:
        pg_drop_app_role(name, name)


def config_for(role, database, *, row_security=True, model="dev", extra_sources=()):
    auth = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": role,
            "database": database, "engine_args": {"pool_size": 2, "max_overflow": 0}}
    return settings(
        environment={**DEFAULT_SETTINGS["environment"], "model": model},
        storage={"database": [auth, *extra_sources], "redis": [], "disk": []},
        auth={**DEFAULT_SETTINGS["auth"],
              "tenant": {"enabled": True, "default_tenant_id": 1, "row_security": row_security}},
        routers=[{"name": "rlsapp", "enabled": True}],
    )


@pytest.fixture
def rls_app(project_factory, run_emitting):
    """rls_app(cases_code, config) -> Emitted: the route package above, the prelude and `cases_code`
    (defining `async def cases(client, sign_in)`) in a project with the settings `config`."""

    def run(cases_code, config):
        import textwrap

        folder = project_with_package(project_factory, config)
        return run_emitting(PRELUDE + textwrap.dedent(cases_code) + RUN, cwd=folder)

    return run


WAYS = ["text", "connection", "core", "raw"]

TENANT_REQUESTS = """
async def cases(client, sign_in):
    alice, bob = await sign_in("alice"), await sign_in("bob")
    for way in %(ways)r:
        seen = (await client.get("/rls/see/" + way, headers=alice)).json()
        changed = (await client.post(f"/rls/change/{way}/2", headers=alice)).json()
        planted = (await client.post(f"/rls/put/{way}/2/9", headers=alice)).json()
        emit({"way": way, "seen": [seen["tenants"], seen["count"]], "changed": changed.get("counts"),
              "planted": [planted.get("code"), planted.get("message")]})
    # by key through DataService: the row of another tenant is refused, as without row security
    emit({"by key": [(await client.get(f"/rls/member/{key}", headers=alice)).json() for key in (1, 2)]})
    emit({"after": await everything()})
    # the disabled context sees both tenants through every way
    TenantManager.disable()
    for way in %(ways)r:
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            emit({"disabled": way, "seen": list(await ways.see(db, way))})
    # a script's synchronous session (psycopg2) in tenant 2
    from sqlmodel import Session
    TenantManager.set(user_name="script", tenant_id=2)
    with Session(DBEngineService.get_auth_engine()) as db:
        emit({"sync": sorted(row[0] for row in db.execute(text("SELECT tenant_id FROM member")))})
"""


def test_a_tenant_request_reads_counts_changes_and_deletes_nothing_of_another_tenant(login_role, rls_app):
    """Text SQL, a session's Connection, Core statements and a raw driver cursor in a tenant-1 request:
    only tenant 1's row is read and counted, tenant 2's rows are neither changed nor deleted, a row for
    tenant 2 is refused with the tenant wording (403) and logged with its table; under
    TenantManager.disable() every way sees both tenants; a script's synchronous session keeps to its tenant."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(TENANT_REQUESTS % {"ways": WAYS}, config_for(role, database))
    by_way = {value["way"]: value for value in ran.values if "way" in value}
    for way in ("text", "connection", "core"):
        assert by_way[way] == {"way": way, "seen": [[1], 1], "changed": [0, 0], "planted": [403, "无权操作其他租户数据"]}
    # a raw driver's own error is the host's business: the request fails, nothing is written
    assert by_way["raw"]["seen"] == [[1], 1] and by_way["raw"]["changed"] == [0, 0]
    assert by_way["raw"]["planted"][0] == 500
    [mine, theirs] = [value["by key"] for value in ran.values if "by key" in value][0]
    assert mine == {"secret": "secret of alice"} and (theirs["code"], theirs["message"]) == (403, "无权操作其他租户数据")
    assert [value["after"] for value in ran.values if "after" in value] == [
        [[1, "secret of alice", 1], [2, "secret of bob", 2]]]
    assert [value["seen"] for value in ran.values if "disabled" in value] == [[[1, 2], 2]] * len(WAYS)
    assert [value["sync"] for value in ran.values if "sync" in value] == [[2]]
    refusals = [message for message in ran.messages("WARNING") if "无权操作其他租户数据" in message]
    assert len(refusals) == 3 and all("member" in message for message in refusals)


POOL_REUSE = """
async def cases(client, sign_in):
    alice, bob = await sign_in("alice"), await sign_in("bob")
    for headers in (alice, bob, alice, bob):
        for way in %(ways)r:
            reply = (await client.get("/rls/see/" + way, headers=headers)).json()
            emit([way, reply["tenants"], reply["pid"]])
"""


def test_a_pooled_connection_carries_no_tenant_into_the_next_request(login_role, rls_app):
    """One pooled connection serves every request in turn: each sees its own tenant only."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(POOL_REUSE % {"ways": WAYS}, config_for(role, database))
    assert [tenants for _, tenants, _ in ran.values] == ([[1]] * 4 + [[2]] * 4) * 2
    assert len({pid for _, _, pid in ran.values}) == 1


SENT_WITH_BEGIN = """
from sqlalchemy import event

engine = DBEngineService.get_auth_async_engine()
# what went to the server, a list per checkout: asyncpg hands its records to the loggers on a later turn
# of the event loop, so that what a connection sent as it went back to the pool may come in after the
# next session began
checkouts, loggers = [], {}


# asyncpg's own record of what goes to the server, on whichever pooled connection a session takes
def listen(dbapi, *rest):
    sent = []
    checkouts.append(sent)
    loggers[id(dbapi)] = lambda query: sent.append(query.query)
    dbapi.driver_connection.add_query_logger(loggers[id(dbapi)])


def stop(dbapi, *rest):
    if dbapi is not None:
        dbapi.driver_connection.remove_query_logger(loggers.pop(id(dbapi)))


event.listen(engine.sync_engine, "checkout", listen)
event.listen(engine.sync_engine, "checkin", stop)

CONTEXTS = {
    "tenant 1": lambda: TenantManager.set(user_name="script", tenant_id=1),
    "tenant 2": lambda: TenantManager.set(user_name="script", tenant_id=2),
    "disabled": TenantManager.disable,
}


async def cases(client, sign_in):
    for name, bind in CONTEXTS.items():
        bind()
        checkouts.clear()
        async with AsyncSession(engine) as db:
            tenants = sorted(row[0] for row in (await db.execute(text("SELECT tenant_id FROM member"))).all())
            role = (await db.execute(text("SELECT current_user = session_user || '_bypass'"))).scalar()
            kind = type((await (await db.connection()).get_raw_connection()).driver_connection).__name__
            await db.commit()
        [sent] = checkouts  # one checkout for the session
        emit({"context": name, "tenants": tenants, "sent": list(sent), "class": kind, "bypass role": role})
    # what the server holds prepared on the connection: every statement that went on its own (asyncpg
    # prepares each one it sends with parameters)
    async with AsyncSession(engine) as db:
        emit({"prepared": [row[0] for row in (await db.execute(text(
            "SELECT statement FROM pg_prepared_statements ORDER BY prepare_time"))).all()]})
"""


def test_a_transaction_sends_its_tenant_with_its_begin(login_role, rls_app):
    """On asyncpg, a session's transaction sends its tenant and role in the same simple query as its
    BEGIN, at no round trip of its own, runs as the login role or, under disable(), as the bypass role,
    and reads as its context allows."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(SENT_WITH_BEGIN, config_for(role, database))
    got = {value["context"]: value for value in ran.values if "context" in value}
    for context, tenant, switched, tenants in (("tenant 1", "1", "SET LOCAL ROLE NONE", [1]),
                                               ("tenant 2", "2", "SET LOCAL ROLE NONE", [2]),
                                               ("disabled", "", "SELECT set_config('role', session_user || '_bypass', true)",
                                                [1, 2])):
        begin, *rest = got[context]["sent"]
        assert begin.startswith("BEGIN") and begin.endswith(
            f"; SET LOCAL varnolith.tenant_id = '{tenant}'; {switched};"), begin
        assert rest == ["COMMIT;"], rest
        assert got[context]["bypass role"] == (context == "disabled")
        assert got[context]["tenants"] == tenants and got[context]["class"] == "CarryingConnection"
    [prepared] = [value["prepared"] for value in ran.values if "prepared" in value]
    assert "SELECT tenant_id FROM member" in prepared
    assert not any("set_config('varnolith.tenant_id'" in statement for statement in prepared), prepared


FRAMEWORK_WORK = """
async def cases(client, sign_in):
    # sign-in of both tenants, and a wrong password refused as before
    emit([sorted((await client.post("/rls/login", params={"user_name": name, "password": password})).json())
          for name, password in (("alice", "pw-alice"), ("bob", "pw-bob"))])
    wrong = (await client.post("/rls/login", params={"user_name": "bob", "password": "nope"})).json()
    emit(wrong["code"])
    # the seeded rows, and the administrator that the development start created in the default tenant
    emit(await everything())
    TenantManager.disable()
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        emit([list(row) for row in (await db.execute(text(
            "SELECT user_name, tenant_id FROM auth_user ORDER BY user_name"))).all()])
        emit((await db.execute(text("SELECT count(*) > 0 FROM auth_rule"))).scalar())
"""


def test_sign_in_seeding_and_the_start_work_as_before(login_role, rls_app):
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(FRAMEWORK_WORK, config_for(role, database))
    assert ran.values == [
        [["token"], ["token"]],
        401,
        [[1, "secret of alice", 1], [2, "secret of bob", 2]],
        [["admin", 1], ["alice", 1], ["bob", 2]],
        True,
    ]


SETTING_OFF = """
from sqlalchemy import event

statements = []
event.listen(DBEngineService.get_auth_async_engine().sync_engine, "before_cursor_execute",
             lambda connection, cursor, statement, *args: statements.append(statement))


async def cases(client, sign_in):
    alice = await sign_in("alice")
    statements.clear()
    emit((await client.get("/rls/see/text", headers=alice)).json()["tenants"])
    emit([statement for statement in statements if "set_config" in statement])
    TenantManager.disable()
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        emit((await db.execute(text("SELECT relrowsecurity FROM pg_class WHERE relname = 'member'"))).scalar())
"""


def test_with_the_setting_off_nothing_changes(login_role, rls_app):
    """Text SQL is the host's own again: it reads both tenants; no statement is added, no policy made."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(SETTING_OFF, config_for(role, database, row_security=False))
    assert ran.values == [[1, 2], [], False]


# ---- the start -----------------------------------------------------------------------------------

START = """
from fastapi.testclient import TestClient

from varnolith_core.app.lifehost import Application

app = Application()
app.run()
with TestClient(app.fastapi):
    print("@@served")
"""


def project_with_package(project_factory, config):
    import textwrap

    folder = project_factory(config)
    for path, source in PACKAGE.items():
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(source), encoding="utf-8")
    return folder


def start_in(folder):
    return subprocess.run([sys.executable, "-c", START], cwd=folder, capture_output=True, text=True, timeout=120)


def start(project_factory, config):
    return start_in(project_with_package(project_factory, config))


@pytest.mark.parametrize("options, refusal", [
    (("SUPERUSER",), "是超级用户"),
    (("NOSUPERUSER", "BYPASSRLS"), "有 BYPASSRLS"),
])
def test_the_start_refuses_a_role_that_the_policies_do_not_bind(login_role, project_factory, options, refusal):
    role, database = login_role(*options)
    completed = start(project_factory, config_for(role, database))
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    errors = [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"]
    assert errors == [f"auth.tenant.row_security: 数据源 Auth 以角色 {role} 连接，该角色{refusal}，不受行级安全策略约束；"
                      f"请改用普通角色连接，或执行 ALTER ROLE {role} NOSUPERUSER NOBYPASSRLS;"]


# what is taken from the bypass role that the login role fixture makes, and the refusal's line
BYPASS_REFUSALS = {
    "missing": ('DROP OWNED BY "{role}_bypass"; DROP ROLE "{role}_bypass"',
                "的旁路角色 {role}_bypass 不存在（框架跨租户的操作以它执行）；请以超级用户执行 "
                "CREATE ROLE {role}_bypass NOLOGIN BYPASSRLS; GRANT {role}_bypass TO {role};"),
    "without BYPASSRLS": ('ALTER ROLE "{role}_bypass" NOBYPASSRLS',
                          "的旁路角色 {role}_bypass 没有 BYPASSRLS；请以超级用户执行 ALTER ROLE {role}_bypass BYPASSRLS;"),
    "out of reach": ('REVOKE "{role}_bypass" FROM "{role}"',
                     "的旁路角色 {role}_bypass 不能由角色 {role} 切换；请以超级用户执行 GRANT {role}_bypass TO {role};"),
}


@pytest.mark.parametrize("case", BYPASS_REFUSALS)
def test_the_start_refuses_a_bypass_role_the_framework_cannot_use(login_role, project_factory, case):
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    change, refusal = BYPASS_REFUSALS[case]
    pg_execute(change.format(role=role), database)
    completed = start(project_factory, config_for(role, database))
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    errors = [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"]
    assert errors == ["auth.tenant.row_security: 数据源 Auth " + refusal.format(role=role)]


def test_the_start_refuses_tables_the_bypass_role_may_not_work_on(login_role, project_factory):
    """Tables made without the bypass role's grants (no default privileges for it) are named at start,
    each grant checked on its own: taking UPDATE alone from the tables that had it is refused too."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    pg_execute(f'ALTER DEFAULT PRIVILEGES FOR ROLE "{role}" REVOKE ALL ON TABLES FROM "{role}_bypass"', database)
    completed = start(project_factory, config_for(role, database))
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    [line] = [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"]
    assert line.startswith(f"auth.tenant.row_security: 旁路角色 {role}_bypass 缺少以下数据表的权限: "), line
    for table in ("auth_user", "auth_rule", "choiceset", "member", "note"):
        assert table in line.split("；")[0], table
    pg_execute(f'GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO "{role}_bypass"', database)
    assert "@@served" in start(project_factory, config_for(role, database)).stdout
    # and the sequence of a serial column, which an INSERT takes its key from
    table, sequence = pg_rows(database, "SELECT t.relname, s.relname FROM pg_depend d JOIN pg_class s ON s.oid = d.objid "
                                        "JOIN pg_class t ON t.oid = d.refobjid WHERE s.relkind = 'S' AND d.deptype = 'a' "
                                        "ORDER BY t.relname LIMIT 1")[0]
    pg_execute(f'REVOKE UPDATE ON member FROM "{role}_bypass"', database)
    pg_execute(f'REVOKE ALL ON SEQUENCE "{sequence}" FROM "{role}_bypass"', database)
    completed = start(project_factory, config_for(role, database))
    [line] = [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"]
    assert set(line.split("；")[0].split("缺少以下数据表的权限: ")[1].split(", ")) == {table, "member"}, line


def test_the_start_names_each_bypass_role_with_the_tables_it_may_not_work_on(login_role, project_factory):
    """Data sources that log in as different roles have different bypass roles: the refusal names each
    with its own tables, so that every grant it asks for goes to the right role."""
    auth_role, auth_database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    main_role, main_database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    for role, database in ((auth_role, auth_database), (main_role, main_database)):
        pg_execute(f'ALTER DEFAULT PRIVILEGES FOR ROLE "{role}" REVOKE ALL ON TABLES FROM "{role}_bypass"', database)
    main = {"name": "Main", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": main_role,
            "database": main_database, "engine_args": {"pool_size": 2, "max_overflow": 0}}
    folder = project_with_package(project_factory, config_for(auth_role, auth_database, extra_sources=[main]))
    package = folder / "rlsapp" / "__init__.py"
    package.write_text(package.read_text().replace('"engine_name", "Auth"', '"engine_name", "Main"'))
    completed = start_in(folder)
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    [line] = [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"]
    named = dict(re.findall(r"旁路角色 (\S+) 缺少以下数据表的权限: ([^；]+)", line))
    assert set(named) == {f"{auth_role}_bypass", f"{main_role}_bypass"}, line
    assert {"member", "note"} == set(named[f"{main_role}_bypass"].split(", ")), line
    assert {"auth_user", "auth_rule", "choiceset"} <= set(named[f"{auth_role}_bypass"].split(", ")), line
    assert "member" not in named[f"{auth_role}_bypass"].split(", "), line
    assert "TO <旁路角色>;" in line, line


@pytest.mark.parametrize("sources, tenancy, refusal", [
    ([{"name": "Main", "dialect": "sqlite", "database": "data/main.db"}], True,
     "auth.tenant.row_security: 行级安全只支持 PostgreSQL，数据源 Main 是 sqlite；请关闭该设置，或把数据源换成 PostgreSQL"),
    ([], False, "auth.tenant.row_security: 行级安全需要多租户 (auth.tenant.enabled: true)"),
])
def test_the_start_refuses_another_database_or_no_tenancy(login_role, project_factory, sources, tenancy, refusal):
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    config = config_for(role, database, extra_sources=sources)
    config["auth"]["tenant"]["enabled"] = tenancy
    completed = start(project_factory, config)
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    assert [message.strip("❌ ") for level, message in log_records(completed.stderr) if level == "ERROR"] == [refusal]


TABLES = """
import varnolith_core.portal_auth.entity_table.auth_user
import varnolith_core.portal_enum.entity_table
import rlsapp.member
from sqlmodel import create_engine
from varnolith_core.portal_auth import auth_registry
from varnolith_core.portal_enum import enum_registry
from rlsapp import rls_registry

engine = create_engine("postgresql+psycopg2://{role}@127.0.0.1:5432/{database}")
for registry in (auth_registry, enum_registry, rls_registry):
    registry.metadata.create_all(engine)
"""


@pytest.mark.parametrize("migrated", [False, True])
def test_a_production_start_checks_the_policies_that_the_migration_sql_creates(login_role, project_factory,
                                                                               migrated):
    """Outside development the tables and their policies are the deployment's: a start without the
    policies names every table that lacks one; the SQL that the command prints puts them on."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    folder = project_with_package(project_factory, config_for(role, database, model="prod"))
    environment = {"cwd": folder, "capture_output": True, "text": True, "timeout": 120}
    subprocess.run([sys.executable, "-c", TABLES.format(role=role, database=database)], check=True, **environment)
    if migrated:
        sql = subprocess.run([sys.executable, "-m", "varnolith_core.tools.rowfence_ddl"], check=True, **environment)
        # psql itself runs without the libraries that a sanitizer run preloads into the interpreters
        plain = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        subprocess.run(["psql", "-h", "127.0.0.1", "-U", role, "-d", database, "-v", "ON_ERROR_STOP=1", "-q"],
                       input=sql.stdout, check=True, capture_output=True, text=True, timeout=60, env=plain)
    completed = start_in(folder)
    if migrated:
        assert "@@served" in completed.stdout, completed.stderr
    else:
        assert completed.returncode != 0 and "@@served" not in completed.stdout
        line = [line for line in completed.stderr.splitlines() if "缺少行级安全策略" in line][0]
        for table in ("auth_user", "choiceset", "choiceslot", "choiceitem", "member"):
            assert table in line


EARLIER_FORM = ("tenant_id = (SELECT NULLIF(current_setting('varnolith.tenant_id', true), '')::BIGINT) "
                "OR (SELECT current_setting('varnolith.bypass', true) = 'on')")


def test_policies_of_the_earlier_form_are_missing_to_a_production_start_and_renewed_by_a_development_one(
        login_role, project_factory):
    """The earlier policy admitted every row under a setting that no transaction sets now: a production
    start names each table that still has it, a development start puts the present form on, and the
    production start then serves."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    folder = project_with_package(project_factory, config_for(role, database, model="prod"))
    environment = {"cwd": folder, "capture_output": True, "text": True, "timeout": 120}
    subprocess.run([sys.executable, "-c", TABLES.format(role=role, database=database)], check=True, **environment)
    tables = ("auth_user", "choiceset", "choiceslot", "choiceitem", "member", "note")
    for table in tables:
        for statement in (f"ALTER TABLE {table} ENABLE ROW LEVEL SECURITY", f"ALTER TABLE {table} FORCE ROW LEVEL SECURITY",
                          f"CREATE POLICY varnolith_tenant ON {table} USING ({EARLIER_FORM}) WITH CHECK ({EARLIER_FORM})"):
            pg_execute(statement, database)
    completed = start_in(folder)
    assert completed.returncode != 0 and "@@served" not in completed.stdout
    line = [line for line in completed.stderr.splitlines() if "缺少行级安全策略" in line][0]
    assert set(line.split("缺少行级安全策略: ")[1].split("；")[0].split(", ")) == set(tables), line
    assert "@@served" in start(project_factory, config_for(role, database, model="dev")).stdout
    quals = pg_rows(database, "SELECT tablename, qual FROM pg_policies WHERE policyname = 'varnolith_tenant'")
    assert sorted(table for table, _ in quals) == sorted(tables)
    assert not any("bypass" in qual for _, qual in quals), quals
    assert "@@served" in start_in(folder).stdout


CASCADE = """
async def cases(client, sign_in):
    alice = await sign_in("alice")
    TenantManager.disable()
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        db.add(Member(member_id=3, secret="alice's other", tenant_id=1))
        await db.flush()
        db.add(Note(note_id=1, member_id=1, tenant_id=2))  # tenant 2's note on alice's member
        await db.commit()
    for key in (1, 3):
        reply = (await client.post(f"/rls/drop/{key}", headers=alice)).json()
        emit([key, reply.get("code", 200), reply.get("message", reply.get("dropped"))])
    emit(await everything())
    TenantManager.disable()
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        emit([list(row) for row in (await db.execute(text("SELECT note_id, tenant_id FROM note"))).all()])
"""


def test_a_delete_that_would_cascade_into_another_tenant_is_still_refused(login_role, rls_app):
    """The policies hide tenant 2's rows from a tenant-1 request, not from the database's cascade: the
    framework's look for other tenants' rows that refer to a deleted row still finds them (409), and a
    row nothing of another tenant refers to is deleted."""
    role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
    ran = rls_app(CASCADE, config_for(role, database))
    assert ran.values[:2] == [[1, 409, "数据仍被其他数据引用，不能删除"], [3, 200, True]]
    assert ran.values[2:] == [[[1, "secret of alice", 1], [2, "secret of bob", 2]], [[1, 2]]]
