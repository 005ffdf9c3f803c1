"""Replies of a real FastAPI application while its PostgreSQL database fails under it, counted by
status, stored rows and traceback lines: a write whose COMMIT went through is answered as committed
even when its connection is lost right after it (the backend terminated), never with a 503 that a
client would retry into a second row."""

import textwrap

import pytest

from conftest import pg_auth, pg_rows, settings

NOTES_APP = """
    import asyncio
    import subprocess

    import httpx
    import psycopg2
    from fastapi import APIRouter, Depends, FastAPI
    from sqlalchemy import Column, DateTime, event, func
    from sqlalchemy.orm import Session
    from sqlmodel import Field, SQLModel
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolith_core.exception.faultwire import register_exception_handlers
    from varnolith_core.services.crudhub import DataService
    from varnolith_core.services.sessiondesk import DBEngineService
    from varnolith_core.tools.realmguard import TenantManager
    from varnolith_core.utils.replykit import ResponseUtil


    class Note(SQLModel, table=True):
        __tablename__ = "outage_note"
        id: int | None = Field(default=None, primary_key=True)
        name: str
        made_at: object = Field(default=None, sa_column=Column(DateTime, server_default=func.now()))


    class NoteReply(SQLModel):
        id: int
        name: str
        made_at: object


    SQLModel.metadata.create_all(DBEngineService.get_auth_engine(), tables=[Note.__table__])

    async def writer():
        TenantManager.set(user_name="writer", tenant_id=1)


    router = APIRouter(dependencies=[Depends(writer)])
    session = DBEngineService.get_auth_async_session


    @router.post("/notes")
    async def create(body: dict, db: AsyncSession = Depends(session)):
        note = await DataService.create(db, model_class=Note, create_model=body, response_class=NoteReply)
        return ResponseUtil.success(data=note)


    @router.put("/notes/{note_id}")
    async def update(note_id: int, body: dict, db: AsyncSession = Depends(session)):
        note = await DataService.update(db, note_id, model_class=Note, update_model=body)
        return ResponseUtil.success(data={"id": note.id, "name": note.name})


    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)
"""

LOST_AFTER_COMMIT = NOTES_APP + """
    # the server process of the connection each checkout hands out; after a COMMIT, that backend is
    # terminated, and the test goes on once that process has ended
    backends = []
    engine = DBEngineService.get_auth_async_engine()
    event.listen(engine.sync_engine, "checkout",
                 lambda dbapi, record, proxy: backends.append(dbapi.driver_connection.get_server_pid()))
    terminating = [False]


    def terminate(session):
        if not terminating[0]:
            return
        pid = backends[-1]
        with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=DATABASE) as admin:
            admin.autocommit = True
            with admin.cursor() as cursor:
                # the server answers once the backend's process has ended (a minute at most); its row in
                # pg_stat_activity can outlive the process on a loaded server
                cursor.execute("SELECT pg_terminate_backend(%s, 60000)", (pid,))
                assert cursor.fetchone()[0], f"backend {pid} still there after a minute"
        admin.close()


    event.listen(Session, "after_commit", terminate)


    async def main():
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            first = await client.post("/notes", json={"name": "first"})
            assert first.json()["success"], first.text
            terminating[0] = True
            lost = await client.post("/notes", json={"name": "lost after commit"})
            await engine.dispose()  # the pooled connection of the terminated backend goes
            changed = await client.put(f"/notes/{first.json()['data']['id']}", json={"name": "changed"})
            await engine.dispose()
            terminating[0] = False
            after = await client.post("/notes", json={"name": "after"})
            for reply in (first, lost, changed, after):
                body = reply.json()
                emit([reply.status_code, body["code"], (body.get("data") or {}).get("name")]) if body["success"] else emit(body)
            emit(bool(lost.json()["data"]["made_at"]))
        await engine.dispose()


    asyncio.run(main())
"""


def test_a_write_committed_before_its_connection_is_lost_is_answered_as_committed(run_emitting, pg_database):
    database = pg_database()
    config = settings(storage={"database": [pg_auth(database)], "redis": [], "disk": []})
    ran = run_emitting(f"DATABASE = {database!r}\n" + textwrap.dedent(LOST_AFTER_COMMIT), config, timeout=120)
    assert ran.values == [
        [200, 200, "first"],
        [200, 200, "lost after commit"],
        [200, 200, "changed"],
        [200, 200, "after"],
        True,  # the server's default, read before the commit
    ], ran.stderr
    assert pg_rows(database, "SELECT name FROM outage_note ORDER BY id") == [
        ("changed",), ("lost after commit",), ("after",)]
    assert "Traceback" not in ran.stderr and not ran.messages("ERROR"), ran.stderr


# ---- failures of the data source and of its pool: 503 + Retry-After, one WARNING, no trace ---------

FAULTS = NOTES_APP + """
    import warnings

    from sqlalchemy import text

    from varnolith_core.engine.sqlpool import DatabaseEngine
    from varnolith_core.exception.faultwire import _outage_source

    engine = DBEngineService.get_auth_async_engine()
    warnings.simplefilter("ignore", DeprecationWarning)  # session.execute of text
    holding = asyncio.Event()
    release = asyncio.Event()


    @app.get("/hold")
    async def hold(db: AsyncSession = Depends(session)):
        # keeps the pool's only connection until released
        await db.execute(text("SELECT 1"))
        holding.set()
        await release.wait()
        return ResponseUtil.success(data="held")


    @app.get("/count")
    async def count(db: AsyncSession = Depends(session)):
        return ResponseUtil.success(data=(await db.execute(text("SELECT count(*) FROM outage_note"))).scalar())


    async def strict_session():
        async for db in DBEngineService.get_async_session("Strict"):
            yield db


    @app.get("/strict")
    async def strict(db: AsyncSession = Depends(strict_session)):
        await db.execute(text("SELECT 1"))
        return ResponseUtil.success(data="strict")


    @app.get("/read-then-lost")
    async def read_then_lost(db: AsyncSession = Depends(session)):
        # the session's transaction is left open: ending the session rolls it back on a connection
        # whose backend is gone
        pid = (await db.execute(text("SELECT pg_backend_pid()"))).scalar()
        assert admin(f"SELECT pg_terminate_backend({pid}, 60000)")[0][0]  # once the backend's process has ended
        return ResponseUtil.success(data="read")


    def admin(sql):
        connection = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=DATABASE)
        connection.autocommit = True
        try:
            with connection.cursor() as cursor:
                cursor.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE")
                cursor.execute(sql)
                return cursor.fetchall() if cursor.description else None
        finally:
            connection.close()


    async def read_only(on):
        admin(f'ALTER DATABASE "{DATABASE}" SET default_transaction_read_only = {"on" if on else "off"}')
        for name in ("Auth", "Strict"):  # the setting holds for sessions begun after it
            await DBEngineService.get_async_engine(name).dispose()
            DBEngineService.get_engine(name).dispose()


    def shown(reply):
        body = reply.json()
        return [reply.status_code, reply.headers.get("retry-after"), body["code"],
                body["data"] if body["success"] else body["message"]]


    async def main():
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            emit(["served", [shown(await client.post("/notes", json={"name": "a"})),
                             shown(await client.get("/strict"))]])

            # the primary turned read-only (as a demoted one is): writes meet SQLSTATE 25006, and a
            # data source that asks for a read-write host finds none (asyncpg's and libpq's forms)
            await read_only(True)
            emit(["read-only", [shown(await client.post("/notes", json={"name": "b"})) for _ in range(3)]])
            emit(["no read-write host", [shown(await client.get("/strict")) for _ in range(2)]])
            try:
                DBEngineService.get_engine("Strict").connect()
            except Exception as error:
                emit(["psycopg", _outage_source(error)])

            # one outage until the source has answered for outage_settle_seconds: answers in between
            # and a second failure end nothing and log nothing
            DatabaseEngine.outage_settle_seconds = 1000
            await read_only(False)
            emit(["answering", shown(await client.post("/notes", json={"name": "c"}))])
            await read_only(True)
            emit(["read-only again", shown(await client.post("/notes", json={"name": "d"}))])
            await read_only(False)
            DatabaseEngine.outage_settle_seconds = 0
            emit(["settled", [shown(await client.post("/notes", json={"name": "e"})),
                              shown(await client.get("/strict"))]])

            # a pool of one connection, held: the others find none within pool_timeout (an overload)
            held = asyncio.create_task(client.get("/hold"))
            await holding.wait()
            emit(["pool busy", [shown(await client.post("/notes", json={"name": "f"})),
                                shown(await client.get("/count"))]])
            # readiness asks on a connection of its own: a held pool is "busy", not a reason to drain
            import json
            from varnolith_core.app.lifehost import _health_ready
            body = json.loads((await _health_ready()).body)
            emit(["ready while busy", body["checks"]["database:Auth"],
                  [reason for reason in body["reasons"] if "Auth" in reason]])
            release.set()
            emit(["held", shown(await held)])
            emit(["pool free", shown(await client.get("/count"))])

            # the connection lost after the route's work: the reply stands, the rollback's failure is
            # said at DEBUG
            emit(["lost at the end", shown(await client.get("/read-then-lost"))])
            emit(["after", shown(await client.get("/count"))])
        for name in ("Auth", "Strict"):
            await DBEngineService.get_async_engine(name).dispose()


    asyncio.run(main())
"""

DOWN = [503, "5", 503, "数据源暂时无法访问，请稍后重试"]
BUSY = [503, "5", 503, "数据源繁忙，请稍后重试"]


def ok(data):
    return [200, None, 200, data]


def test_failures_of_the_data_source_and_its_pool_are_outages(run_emitting, pg_database):
    database = pg_database()
    one_connection = {"pool_size": 1, "max_overflow": 0, "pool_timeout": 0.5}
    read_write = {"target_session_attrs": "read-write"}
    sources = [{**pg_auth(database), "engine_args": one_connection},
               {**pg_auth(database), "name": "Strict", "connect_args": read_write, "async_connect_args": read_write}]
    config = settings(storage={"database": sources, "redis": [], "disk": []})
    ran = run_emitting(f"DATABASE = {database!r}\n" + textwrap.dedent(FAULTS), config, timeout=120)
    note = ok({"id": 1, "name": "a"})[:3]
    assert [value[0] for value in ran.values] == [
        "served", "read-only", "no read-write host", "psycopg", "answering", "read-only again", "settled",
        "pool busy", "ready while busy", "held", "pool free", "lost at the end", "after"], ran.stdout
    values = {value[0]: value[1] if len(value) == 2 else value[1:] for value in ran.values}
    assert values["served"][1] == ok("strict") and values["served"][0][:3] == note
    assert values["read-only"] == [DOWN] * 3
    assert values["no read-write host"] == [DOWN] * 2
    assert values["psycopg"] == "Strict"
    assert values["answering"][0] == 200 and values["read-only again"] == DOWN
    assert values["settled"][0][0] == 200 and values["settled"][1] == ok("strict")
    assert values["pool busy"] == [BUSY, BUSY]
    assert values["ready while busy"] == ["busy: 连接池的 1 个连接都在使用中", []]
    assert values["held"] == ok("held") and values["pool free"] == ok(3)
    assert values["lost at the end"] == ok("read") and values["after"] == ok(3)
    assert pg_rows(database, "SELECT name FROM outage_note ORDER BY id") == [("a",), ("c",), ("e",)]

    # one WARNING and one INFO per outage and per overload, each with its cause; no trace, no ERROR
    assert "Traceback" not in ran.stderr and not ran.messages("ERROR"), ran.stderr
    warnings = ran.messages("WARNING")
    auth_down = [line for line in warnings if "数据源 Auth 暂时无法访问" in line]
    strict_down = [line for line in warnings if "数据源 Strict 暂时无法访问" in line]
    busy = [line for line in warnings if "连接池在 pool_timeout 内没有空闲连接" in line]
    assert len(auth_down) == 1 and "read-only transaction" in auth_down[0], ran.stderr
    assert len(strict_down) == 1 and "None of the hosts match the target attribute requirement" in strict_down[0], ran.stderr
    assert len(busy) == 1 and "数据源 Auth" in busy[0] and "QueuePool limit" in busy[0], ran.stderr
    infos = ran.messages("INFO")
    assert infos.count("数据源 Auth 已恢复，请求照常应答") == 1, ran.stderr
    assert infos.count("数据源 Strict 已恢复，请求照常应答") == 1, ran.stderr
    assert infos.count("数据源 Auth 的连接池已有空闲连接，请求照常应答") == 1, ran.stderr
    assert any("的会话结束时连接已断开" in line for line in ran.messages("DEBUG")), ran.stderr
