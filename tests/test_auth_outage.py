"""Sign-in through a real FastAPI application while its "Auth" database changes under it: a user
switched off loses access at once, and a database that goes away is answered as a server error and
logged, never as a token problem, until it is back. On SQLite and on a PostgreSQL cluster that the
test starts on a free port of its own and stops itself (never the machine's shared server)."""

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
                replies = [(await client.get(path, headers=headers)).json()
                           for path in ("/plain", "/role", "/permission")]
                replies.append((await client.post(
                    "/auth/token", json={"user_name": "bob", "pass_word": "secret-pw"})).json())
                emit([step, [reply.get("ok") or [reply["code"], reply["message"]] for reply in replies]])

            await round_of_requests("served")
            switch(False)
            await round_of_requests("switched off")
            switch(True)
            await round_of_requests("switched on")
            await database_down()
            await round_of_requests("database down")
            await database_up()
            await round_of_requests("database back")
        await DBEngineService.get_auth_async_engine().dispose()


    asyncio.run(main())
"""

SERVED = ["plain", "role", "permission", "login"]
OFF = [401, "账户未激活或被锁定"]
DOWN = [500, "服务器内部错误"]


@pytest.mark.parametrize("backend", [sqlite_backend, postgres_backend], ids=["sqlite", "postgresql"])
def test_switched_off_users_and_database_outages(run_emitting, request, backend):
    config, prepare = backend(request)
    ran = run_emitting(f"PREPARE = {prepare!r}\n" + textwrap.dedent(SCENARIO), config, timeout=300)
    assert ran.values == [
        ["served", SERVED],
        ["switched off", [OFF, OFF, OFF, [401, "登录失败，账户未激活或被锁定。"]]],
        ["switched on", SERVED],
        ["database down", [DOWN, DOWN, DOWN, DOWN]],
        ["database back", SERVED],
    ]
    # each failure is logged once, by the framework's middleware, which answers it with code 500
    # instead of handing it to the server; its trace carries the service's note of what it was doing
    errors = ran.messages("ERROR")
    assert len(errors) == 4 and all("Exception (http://testserver/" in message for message in errors), errors
    assert ran.stderr.count("读取当前用户时数据库访问失败") == 3
    assert ran.stderr.count("登录时数据库访问失败") == 1
