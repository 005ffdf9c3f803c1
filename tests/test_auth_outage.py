"""Sign-in through a real FastAPI application while its "Auth" database changes under it: a user
switched off loses access at once, and a database that goes away is answered 503 with Retry-After
(logged once), never as a server fault or a token problem, until it is back. On SQLite and on a
PostgreSQL cluster that the test starts on a free port of its own and stops itself (never the
machine's shared server)."""

import textwrap

import pytest

from conftest import settings


@pytest.fixture
def own_postgres(stopped_postgres):
    stopped_postgres.start()
    return stopped_postgres


def data_sources(auth, prepare):
    """The settings with "Auth" as given, and the code that takes that database away and brings it back."""
    return settings(storage={"database": [auth], "redis": [], "disk": []}), prepare


def sqlite_backend(_request):
    # the file lives in a folder of its own: moving the folder away (and dropping the pooled
    # connections, which would go on with the moved file) makes every new connection fail
    return data_sources(
        {"name": "Auth", "dialect": "sqlite", "database": "data/auth/auth.db",
         "connect_args": {"timeout": 5}, "engine_args": {"pool_timeout": 5}},
        """
        import os
        os.makedirs("data/auth")

        async def database_down():
            os.rename("data/auth", "data/auth-away")
            await DBEngineService.get_auth_async_engine().dispose()

        async def database_up():
            os.rename("data/auth-away", "data/auth")
        """)


def postgres_backend(request):
    cluster = request.getfixturevalue("own_postgres")
    return data_sources(
        {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": cluster.port,
         "username": "postgres", "database": "postgres",
         "connect_args": {"connect_timeout": 5}, "async_connect_args": {"timeout": 5},
         "engine_args": {"pool_timeout": 5}},
        f"""
        import subprocess

        async def database_down():
            subprocess.run({cluster.stop_command()!r}, check=True, capture_output=True)

        async def database_up():
            subprocess.run({cluster.start_command()!r}, check=True, capture_output=True)
        """)


SCENARIO = """
    import asyncio
    import textwrap

    import httpx
    from fastapi import Depends, FastAPI
    from sqlalchemy import text
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.engine.policycore import PermissionEngine
    from varnolith_core.exception.faultwire import register_exception_handlers
    from varnolith_core.portal_auth import auth_registry
    from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthUser
    from varnolith_core.services.loginward import AuthService
    from varnolith_core.services.policydesk import PermissionService
    from varnolith_core.services.sessiondesk import DBEngineService

    exec(textwrap.dedent(PREPARE))
    auth_registry.metadata.create_all(DBEngineService.get_auth_engine())
    with DBEngineService.get_auth_engine().begin() as connection:
        connection.execute(AuthUser.__table__.insert().values(
            user_id=1, user_name="bob", pass_word=AuthService.hash_password("secret-pw")))


    def switch(active):
        with DBEngineService.get_auth_engine().begin() as connection:
            connection.execute(text("UPDATE auth_user SET is_active = :active"), {"active": active})


    docs = AuthRouter(default_role="viewer", auth_obj="/doc")

    @docs.get("/plain")
    async def plain():
        return {"ok": "plain"}

    @docs.get("/role", auth_role="viewer")
    async def role():
        return {"ok": "role"}

    @docs.get("/permission", auth_act="read")
    async def permission():
        return {"ok": "permission"}

    @docs.post("/auth/token", auth=False)
    async def issue(auth_login: AuthLogin, db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        return {"ok": "login", "access_token": await AuthService.login(db=db, auth_login=auth_login)}

    app = FastAPI()
    app.include_router(docs)
    register_exception_handlers(app)


    async def main():
        PermissionEngine()
        service = PermissionService()
        await service.initialize(AuthRouter.permission_rules)
        await service.add_role_for_user(user="bob", role="viewer")
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            token = (await client.post("/auth/token", json={"user_name": "bob", "pass_word": "secret-pw"})).json()
            headers = {"Authorization": "Bearer " + token["access_token"]}

            async def round_of_requests(step):
                replies = [await client.get(path, headers=headers) for path in ("/plain", "/role", "/permission")]
                replies.append(await client.post(
                    "/auth/token", json={"user_name": "bob", "pass_word": "secret-pw"}))
                emit([step, [reply.json().get("ok") or [reply.status_code, reply.headers.get("retry-after"),
                                                        reply.json()["code"], reply.json()["message"]]
                             for reply in replies]])

            await round_of_requests("served")
            switch(False)
            await round_of_requests("switched off")
            switch(True)
            await round_of_requests("switched on")
            await database_down()
            await round_of_requests("database down")
            await database_up()
            await round_of_requests("database back")
            # the outage ends once the database has answered for a few seconds (the next answer after
            # outage_settle_seconds without a failure)
            from varnolith_core.engine.sqlpool import DatabaseEngine
            for _ in range(300):
                if not DatabaseEngine()._outages:
                    break
                await asyncio.sleep(0.1)
                await client.get("/plain", headers=headers)
        await DBEngineService.get_auth_async_engine().dispose()


    asyncio.run(main())
"""

SERVED = ["plain", "role", "permission", "login"]
OFF = [200, None, 401, "账户未激活或被锁定"]
DOWN = [503, "5", 503, "数据源暂时无法访问，请稍后重试"]


@pytest.mark.parametrize("backend", [sqlite_backend, postgres_backend], ids=["sqlite", "postgresql"])
def test_switched_off_users_and_database_outages(run_emitting, request, backend):
    config, prepare = backend(request)
    ran = run_emitting(f"PREPARE = {prepare!r}\n" + textwrap.dedent(SCENARIO), config, timeout=300)
    assert ran.values == [
        ["served", SERVED],
        ["switched off", [OFF, OFF, OFF, [200, None, 401, "登录失败，账户未激活或被锁定。"]]],
        ["switched on", SERVED],
        ["database down", [DOWN, DOWN, DOWN, DOWN]],
        ["database back", SERVED],
    ]
    # the outage is no fault of the code: logged once at WARNING with its cause, no trace, no ERROR,
    # and its end once, when the database has answered for a few seconds
    assert not ran.messages("ERROR") and "Traceback" not in ran.stderr, ran.stderr
    down = [message for message in ran.messages("WARNING") if "数据源 Auth 暂时无法访问" in message]
    assert len(down) == 1 and "需要它的请求回复 503 (Retry-After: 5): " in down[0], ran.stderr
    assert ran.messages("INFO").count("数据源 Auth 已恢复，请求照常应答") == 1
