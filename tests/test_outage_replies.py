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
    # terminated, and the test goes on once the server no longer lists it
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
                cursor.execute("SELECT pg_terminate_backend(%s)", (pid,))
                while True:
                    cursor.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,))
                    if cursor.fetchone()[0] == 0:
                        break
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
