"""Read replicas of a PostgreSQL data source: a primary and two hot standbys of the test's own (made by
pg_basebackup -R), the data source "Auth" on the primary naming both standbys under `replicas`, tenancy
and row-level security on, and a host's route package on it. Which server served a read is asked of
the connection that ran it (pg_is_in_recovery()); replay is paused with pg_wal_replay_pause() and
servers are stopped with pg_ctl."""

import subprocess
import textwrap
import time

import pytest

from conftest import DEFAULT_SETTINGS, OwnPostgres, PG_BIN, free_port, settings

ROLE = "rr_app"

PACKAGE = {
    "rrapp/__init__.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import SQLModel

        rr_registry = registry()
        setattr(rr_registry, "engine_name", "Auth")


        class RegistryModel(SQLModel, registry=rr_registry):
            ...
    """,
    "rrapp/note.py": """
        from typing import Optional

        from sqlalchemy import BigInteger
        from sqlmodel import Field

        from rrapp import RegistryModel


        class Note(RegistryModel, table=True):
            __tablename__ = "rr_note"
            note_id: int = Field(primary_key=True)
            body: str = ""
            tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    """,
    "rrapp/routes.py": """
        from fastapi import Depends
        from sqlalchemy import event, func
        from sqlalchemy.engine import Engine
        from sqlmodel import select
        from sqlmodel.ext.asyncio.session import AsyncSession

        from rrapp.note import Note
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.exception.faultkinds import VarnolithException
        from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
        from varnolith_core.schemas.query_request import QueryRequest
        from varnolith_core.services.crudhub import DataService
        from varnolith_core.services.loginward import AuthService
        from varnolith_core.services.sessiondesk import DBEngineService
        from varnolith_core.tools.realmguard import TenantManager

        router = AuthRouter(prefix="/rr")
        session = DBEngineService.get_auth_async_session
        # per statement that read the notes: whether the server it ran on is a standby, asked of its connection
        served = []


        @event.listens_for(Engine, "after_cursor_execute")
        def where_it_ran(conn, cursor, statement, parameters, context, executemany):
            if statement.lstrip().upper().startswith("SELECT") and "rr_note" in statement:
                served.append(conn.exec_driver_sql("SELECT pg_is_in_recovery()").scalar())


        @router.post("/login", auth=False)
        async def login(user_name: str, password: str, db: AsyncSession = Depends(session)):
            return {"token": await AuthService.login(db=db, auth_login=AuthLogin(user_name=user_name,
                                                                                pass_word=password))}


        @router.post("/note/{key}", auth=False)
        async def add(key: int, body: str, user=Depends(AuthService.get_current_user),
                      db: AsyncSession = Depends(session)):
            await DataService.create(db, model_class=Note, create_model={"note_id": key, "body": body})
            return {"added": key}


        @router.get("/note/{key}", auth=False)
        async def read(key: int, user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            served.clear()
            try:
                row = await DataService.read(db, key, model_class=Note)
            except VarnolithException as refused:
                return {"code": refused.code, "standby": served[:]}
            return {"body": row.body, "standby": served[:]}


        @router.get("/own/{key}", auth=False)
        async def own(key: int, sessions: int):
            # the host's own statement in each of `sessions` read-only sessions, one after the other, as
            # alice: [the note's body, the port of the server that answered]
            TenantManager.set(user_name="alice", tenant_id=1)
            answers = []
            for _ in range(sessions):
                opened = DBEngineService.get_async_session("Auth", read_only=True)
                db = await opened.__anext__()
                try:
                    found = await db.exec(select(Note.body, func.inet_server_port()).where(Note.note_id == key))
                    answers.append(list(found.one()))
                finally:
                    await opened.aclose()
            return answers


        @router.post("/notes", auth=False)
        async def notes(user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            served.clear()
            rows = await DataService.query(db, QueryRequest(), model_class=Note, response_class=Note)
            return {"keys": sorted(row["note_id"] for row in rows), "standby": served[:]}
    """,
}

PRELUDE = """
import asyncio
import subprocess
import time

import httpx
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.app.lifehost import Application
from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager
from rrapp.note import Note

app = Application()
app.run()
SERVERS = %(servers)r


def pg(name, sql):
    ran = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(SERVERS[name]["port"]), "-U", "postgres", "-d", "%(role)s",
                          "-tAc", sql], capture_output=True, text=True, timeout=60)
    return ran.stdout.strip() if ran.returncode == 0 else None


def pg_ctl(name, *arguments):
    subprocess.run(SERVERS[name][arguments[0]], check=True, capture_output=True, timeout=120)


async def wait_for(step, what, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        value = await step()
        if value:
            return value
        assert time.monotonic() < deadline, "not within %%d s: %%s" %% (seconds, what)
        await asyncio.sleep(0.05)


async def seed():
    for name, tenant in (("alice", 1), ("bob", 2)):
        TenantManager.set(user_name="seed", tenant_id=tenant)
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            db.add(AuthUser(user_id=tenant * 100, user_name=name, pass_word=AuthService.hash_password("pw-" + name)))
            db.add(Note(note_id=tenant, body="note of " + name, tenant_id=tenant))
            await db.commit()


async def main():
    async with app.fastapi.router.lifespan_context(app.fastapi):
        await seed()
        transport = httpx.ASGITransport(app=app.fastapi, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            async def sign_in(name):
                reply = (await client.post("/rr/login", params={"user_name": name, "password": "pw-" + name})).json()
                return {"Authorization": "Bearer " + reply["token"]}

            CLIENT.append(client)
            await cases(client, sign_in, read)


CLIENT = []


async def read(key, headers):
    # [status, code, the note's body, whether each statement that read the notes ran on a standby]
    reply = await CLIENT[0].get(f"/rr/note/{key}", headers=headers)
    body = reply.json()
    return [reply.status_code, body.get("code"), body.get("body"), body.get("standby")]


"""

RUN = """
asyncio.run(main())
"""


def psql(cluster, sql, database="postgres"):
    ran = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(cluster.port), "-U", "postgres", "-d", database,
                          "-tAc", sql], capture_output=True, text=True, timeout=60)
    return ran.stdout.strip() if ran.returncode == 0 else None


def wait_for(condition, what, seconds=90):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"not within {seconds} s: {what}"
        time.sleep(0.2)


@pytest.fixture(scope="module")
def clusters():
    """A primary with the application's login role (no superuser, no BYPASSRLS) and its database, and
    two hot standbys of it, all started."""
    if not PG_BIN:
        pytest.skip("no PostgreSQL server programs on this machine")
    made = [OwnPostgres()]
    try:
        primary = made[0]
        primary.start()
        for statement in (f'CREATE ROLE "{ROLE}" LOGIN NOSUPERUSER NOBYPASSRLS',
                          f'CREATE ROLE "{ROLE}_bypass" NOLOGIN BYPASSRLS', f'GRANT "{ROLE}_bypass" TO "{ROLE}"',
                          f'CREATE DATABASE "{ROLE}" OWNER "{ROLE}"'):
            assert psql(primary, statement) is not None, statement
        for grant in ("SELECT, INSERT, UPDATE, DELETE ON TABLES", "USAGE ON SEQUENCES", "USAGE ON SCHEMAS"):
            psql(primary, f'ALTER DEFAULT PRIVILEGES FOR ROLE "{ROLE}" GRANT {grant} TO "{ROLE}_bypass"', ROLE)
        for _ in range(2):
            made.append(OwnPostgres(standby_of=primary))
            made[-1].start()
        for standby in made[1:]:
            wait_for(lambda: psql(standby, "SELECT pg_is_in_recovery()") == "t", "the standby serves")
        yield made
    finally:
        for cluster in made:
            cluster.remove()


@pytest.fixture
def replica_app(clusters, project_factory, run_emitting):
    """replica_app(cases_code, standbys=2, shared_redis=True, redis_port=6379, check_seconds=0.1) -> Emitted:
    the package above, the prelude and
    `cases_code` (defining `async def cases(client, sign_in, read)`) against the clusters, "Auth" on the
    primary with the first `standbys` standbys as its replicas, the shared Redis at `redis_port`, the
    replicas' positions looked at every `check_seconds`. The clusters are started again and replay
    resumed afterwards; the database is emptied."""
    primary = clusters[0]

    def run(cases_code, standbys=2, shared_redis=True, redis_port=6379, check_seconds=0.1):
        auth = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": primary.port,
                "username": ROLE, "database": ROLE, "connect_args": {"connect_timeout": 5},
                "async_connect_args": {"timeout": 5}, "engine_args": {"pool_size": 4, "max_overflow": 2},
                "replicas": [{"port": standby.port} for standby in clusters[1:1 + standbys]],
                "replica_check_seconds": check_seconds}
        storage = {"database": [auth], "disk": [],
                   "redis": [{"name": "default", "host": "127.0.0.1", "port": redis_port, "db": 0,
                              "kwargs": {"socket_connect_timeout": 2}}]}
        if not shared_redis:
            storage["shared_redis"] = ""
        config = settings(
            storage=storage,
            auth={**DEFAULT_SETTINGS["auth"], "tenant": {"enabled": True, "default_tenant_id": 1,
                                                          "row_security": True}},
            routers=[{"name": "rrapp", "enabled": True}],
        )
        folder = project_factory(config)
        for path, source in PACKAGE.items():
            target = folder / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source), encoding="utf-8")
        servers = {name: {"port": cluster.port, "start": cluster.start_command(), "stop": cluster.stop_command(),
                          "kill": [part if part != "fast" else "immediate" for part in cluster.stop_command()]}
                   for name, cluster in zip(("primary", "standby1", "standby2"), clusters)}
        code = PRELUDE % {"servers": servers, "role": ROLE} + textwrap.dedent(cases_code) + RUN
        return run_emitting(code, cwd=folder, timeout=300)

    yield run
    for cluster in clusters:
        if not (cluster.data / "postmaster.pid").exists():
            cluster.start()
    for standby in clusters[1:]:
        wait_for(lambda: psql(standby, "SELECT pg_is_in_recovery()") == "t", "the standby serves again")
        psql(standby, "SELECT pg_wal_replay_resume()")
    psql(primary, "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION " + ROLE, ROLE)


# ---- reads on the replicas, and the user's own writes -----------------------------------------

STEPS = """
async def on_standby(key, headers):
    reply = await read(key, headers)
    return reply if reply[0] == 200 and reply[3] and all(reply[3]) else None


async def replay(paused):
    for name in ("standby1", "standby2"):
        pg(name, "SELECT pg_wal_replay_pause()" if paused else "SELECT pg_wal_replay_resume()")
    state = "paused" if paused else "not paused"
    for name in ("standby1", "standby2"):
        async def reached():
            return pg(name, "SELECT pg_get_wal_replay_pause_state()") == state
        await wait_for(reached, name + " " + state)
"""

READS = STEPS + """
async def cases(client, sign_in, read):
    alice, bob = await sign_in("alice"), await sign_in("bob")
    # a user who wrote nothing reads on a standby, once the replicas' positions are known
    emit(["no write", await wait_for(lambda: on_standby(1, alice), "alice's read on a standby")])
    # the tenant's rows only, on the standby too: bob's note is refused to alice, the query shows hers
    emit(["other tenant", await read(2, alice)])
    notes = (await client.post("/rr/notes", headers=alice)).json()
    emit(["query", notes["keys"], all(notes["standby"])])
    # each create read back at once, by the same user
    for key in range(10, 40):
        created = await client.post(f"/rr/note/{key}", params={"body": f"b{key}"}, headers=alice)
        emit(["create, read", key, created.status_code, await read(key, alice)])
    # replay paused on both standbys: alice's next create is read back on the primary, bob still
    # reads on a standby; once replay resumes, alice's reads go back to a standby
    await replay(paused=True)
    created = await client.post("/rr/note/50", params={"body": "b50"}, headers=alice)
    emit(["paused", created.status_code, await read(50, alice), await read(50, alice), await read(2, bob)])
    await replay(paused=False)
    emit(["resumed", await wait_for(lambda: on_standby(50, alice), "alice's read on a standby again")])
"""


@pytest.mark.once
@pytest.mark.parametrize("shared_redis", [True, False], ids=["shared-redis", "in-process"])
def test_reads_go_to_a_standby_that_has_replayed_the_users_own_writes(replica_app, shared_redis):
    ran = replica_app(READS, shared_redis=shared_redis)
    values = {value[0]: value[1:] for value in ran.values if value[0] != "create, read"}
    assert values["no write"] == [[200, None, "note of alice", [True]]]
    status, code, _, where = values["other tenant"][0]
    assert code == 403 and all(where)
    assert values["query"] == [[1], True]
    creates = [value[1:] for value in ran.values if value[0] == "create, read"]
    assert [(created, reply[:3]) for _, created, reply in creates] == [
        (200, [200, None, f"b{key}"]) for key in range(10, 40)]
    created, paused_read, paused_again, other_user = values["paused"]
    assert created == 200
    assert paused_read == paused_again == [200, None, "b50", [False]]
    assert other_user == [200, None, "note of bob", [True]]
    assert values["resumed"][0][:3] == [200, None, "b50"]


# ---- outages ----------------------------------------------------------------------------------

OUTAGES = STEPS + """
async def cases(client, sign_in, read):
    alice = await sign_in("alice")
    await wait_for(lambda: on_standby(1, alice), "alice's read on a standby")
    # both standbys stopped: the primary answers every read, the first ones included
    for name in ("standby1", "standby2"):
        pg_ctl(name, "stop")
    emit(["standbys stopped", [await read(1, alice) for _ in range(5)]])
    for name in ("standby1", "standby2"):
        pg_ctl(name, "start")
    emit(["standbys back", await wait_for(lambda: on_standby(1, alice), "alice's read on a standby again")])
    # the primary stopped: reads and token checks go on from the standbys, writes answer 503
    pg_ctl("primary", "stop")
    emit(["primary stopped", [await read(1, alice) for _ in range(5)]])
    created = await client.post("/rr/note/60", params={"body": "b60"}, headers=alice)
    emit(["write", created.status_code, created.json().get("code")])
    pg_ctl("primary", "start")
"""


@pytest.mark.once
def test_a_stopped_standby_leaves_reads_to_the_primary_and_a_stopped_primary_leaves_reads_to_the_standbys(
        replica_app):
    ran = replica_app(OUTAGES)
    values = {value[0]: value[1:] for value in ran.values}
    assert values["standbys stopped"] == [[[200, None, "note of alice", [False]]] * 5]
    assert values["standbys back"][0][:3] == [200, None, "note of alice"]
    assert values["primary stopped"] == [[[200, None, "note of alice", [True]]] * 5]
    assert values["write"] == [503, 503]


READ_ONLY_OUTAGES = STEPS + """
async def own(key, sessions=4):
    reply = await CLIENT[0].get(f"/rr/own/{key}", params={"sessions": sessions})
    return [reply.status_code, reply.json()]


async def stopped_abruptly(name):
    # pg_ctl stop -m immediate, awaited on the event loop, which meanwhile sees the server close the
    # pooled connections
    stop = await asyncio.create_subprocess_exec(*SERVERS[name]["kill"], stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
    assert await stop.wait() == 0


async def cases(client, sign_in, read):
    alice = await sign_in("alice")
    await wait_for(lambda: on_standby(1, alice), "alice's read on a standby")
    # the sessions read on a standby, whose pool keeps their connections
    status, answers = await own(1)
    [serving] = {name for name in ("standby1", "standby2") for _, port in answers if SERVERS[name]["port"] == port}
    other = "standby2" if serving == "standby1" else "standby1"
    emit(["both up", status, serving])
    # the positions are looked at once a minute here: the framework still takes that standby for up
    await stopped_abruptly(serving)
    emit(["one stopped", serving, [await own(1) for _ in range(3)]])
    await stopped_abruptly(other)
    emit(["both stopped", [await own(1) for _ in range(2)]])
"""


@pytest.mark.once
def test_a_read_only_session_leaves_a_standby_it_cannot_reach_to_the_other_or_the_primary(replica_app, clusters):
    ran = replica_app(READ_ONLY_OUTAGES, check_seconds=60)
    values = {value[0]: value[1:] for value in ran.values}
    ports = dict(zip(("primary", "standby1", "standby2"), (cluster.port for cluster in clusters)))
    assert values["both up"][0] == 200
    stopped, replies = values["one stopped"]
    # every session answered, from the other standby or the primary
    assert [status for status, _ in replies] == [200] * 3
    answers = [answer for _, session_answers in replies for answer in session_answers]
    assert {body for body, _ in answers} == {"note of alice"} and len(answers) == 12
    assert {port for _, port in answers} <= set(ports.values()) - {ports[stopped]}
    assert values["both stopped"] == [[[200, [["note of alice", ports["primary"]]] * 4]] * 2]
    assert any(f"副本 127.0.0.1:{ports[stopped]} 无法访问" in message for message in ran.messages("WARNING"))


# ---- settings ---------------------------------------------------------------------------------

def test_replicas_take_the_primarys_parts_and_only_postgresql_has_them():
    from pydantic import ValidationError
    from sqlalchemy.engine import make_url

    from varnolith_core.config.schemas.settingsload import DatabaseSetting

    source = DatabaseSetting(name="Main", dialect="postgresql", host="db1", port=5432, username="app",
                             password="pw", database="shop", replicas=[{"host": "db2"}, {"port": 5433},
                                                                       {"url": "postgresql+psycopg2://r@db4/shop",
                                                                        "async_url": "postgresql+asyncpg://r@db4/shop"}])
    urls = [[make_url(url) for url in pair] for pair in source.replica_urls()]
    assert [[(url.drivername, url.username, url.password, url.host, url.port, url.database) for url in pair]
            for pair in urls] == [
        [("postgresql+psycopg2", "app", "pw", "db2", 5432, "shop"), ("postgresql+asyncpg", "app", "pw", "db2", 5432, "shop")],
        [("postgresql+psycopg2", "app", "pw", "db1", 5433, "shop"), ("postgresql+asyncpg", "app", "pw", "db1", 5433, "shop")],
        [("postgresql+psycopg2", "r", None, "db4", None, "shop"), ("postgresql+asyncpg", "r", None, "db4", None, "shop")]]
    assert DatabaseSetting(name="Main", dialect="postgresql").replicas == []

    refused = [
        ({"dialect": "sqlite", "database": "data/x.db", "replicas": [{"port": 1}]}, "replicas 只支持 PostgreSQL"),
        ({"dialect": "mysql", "host": "h", "replicas": [{"host": "h2"}]}, "replicas 只支持 PostgreSQL"),
        ({"url": "mysql+pymysql://h/x", "async_url": "mysql+aiomysql://h/x", "dialect": "postgresql",
          "replicas": [{"host": "h2"}]}, "replicas 只支持 PostgreSQL"),
        ({"dialect": "postgresql", "replicas": [{"url": "postgresql+psycopg2://h/x"}]}, "同时给出 async_url"),
        ({"dialect": "postgresql", "replicas": [{"host": "h", "url": "postgresql+psycopg2://h/x"}]}, "二选一"),
        ({"dialect": "postgresql", "replicas": [{}]}, "host 与/或 port"),
    ]
    for fields, said in refused:
        with pytest.raises(ValidationError, match=said):
            DatabaseSetting(name="Main", **fields)


def test_a_data_source_without_replicas_keeps_its_plain_sessions():
    import asyncio

    from varnolith_core.engine.sqlpool import DatabaseEngine
    from varnolith_core.services.sessiondesk import DBEngineService

    async def session_classes():
        classes = []
        for read_only in (False, True):
            sessions = DBEngineService.get_async_session("Pg", read_only=read_only)
            session = await sessions.__anext__()
            classes.append(type(session.sync_session).__name__)
            await sessions.aclose()
        return classes

    assert DatabaseEngine().get_replica_set("Pg") is None
    assert asyncio.run(session_classes()) == ["Session", "Session"]


NO_STORE = STEPS + """
async def cases(client, sign_in, read):
    alice, bob = await sign_in("alice"), await sign_in("bob")
    # the positions can be neither stored nor read: the creates stand, and every read goes to the primary
    replies = []
    for key in range(70, 75):
        created = await client.post(f"/rr/note/{key}", params={"body": f"b{key}"}, headers=alice)
        replies.append([created.status_code, await read(key, alice), await read(2, bob)])
    emit(["no store", replies])
"""


@pytest.mark.once
def test_a_shared_redis_out_of_reach_never_fails_a_write_and_sends_reads_to_the_primary(replica_app):
    ran = replica_app(NO_STORE, redis_port=free_port())
    [replies] = [value[1] for value in ran.values if value[0] == "no store"]
    assert replies == [[200, [200, None, f"b{key}", [False]], [200, None, "note of bob", [False]]]
                       for key in range(70, 75)]
    assert any("最近写入的 WAL 位置无法读写" in message for message in ran.messages("WARNING"))
