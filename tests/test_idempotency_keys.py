"""Creates with the header Idempotency-Key, through a real FastAPI application on SQLite,
PostgreSQL and MariaDB: the key, the digest of the request and the reply are stored with the row in one
transaction; a retry with the same key and body answers the first reply and writes nothing, another
body under the key is refused 422, the same key while the first create still runs 409, and a key is
kept per user and tenant for webapp.idempotency_key_hours."""

import textwrap

import pytest

from conftest import pg_auth, settings

KEYS_APP = """
    import asyncio
    import warnings

    import httpx
    from fastapi import Depends, FastAPI, Header
    from sqlalchemy import func, select, text
    from sqlmodel import Field, SQLModel
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolith_core.config.settingsload import AppConfig
    from varnolith_core.exception.faultwire import register_exception_handlers
    from varnolith_core.services.crudhub import DataService
    from varnolith_core.services.keyledger import idempotency_key, use_idempotency_key
    from varnolith_core.services.sessiondesk import DBEngineService
    from varnolith_core.tools.realmguard import TenantManager
    from varnolith_core.utils.replykit import ResponseUtil


    class Order(SQLModel, table=True):
        __tablename__ = "keyed_order"
        id: int | None = Field(default=None, primary_key=True)
        item: str
        amount: int


    class OrderReply(SQLModel):
        id: int
        item: str
        amount: int


    SQLModel.metadata.create_all(DBEngineService.get_auth_engine(), tables=[Order.__table__])

    warnings.simplefilter("ignore", DeprecationWarning)  # session.execute of text
    app = FastAPI()
    register_exception_handlers(app)
    paused, resume = asyncio.Event(), asyncio.Event()


    @app.post("/orders")
    async def create(body: dict, db: AsyncSession = Depends(DBEngineService.get_auth_async_session),
                     user: str = Header("alice"), _key: str | None = Depends(idempotency_key)):
        TenantManager.set(user_name=user, tenant_id=1)
        order = await DataService.create(db, model_class=Order, create_model=body, response_class=OrderReply)
        return ResponseUtil.success(data=order)


    @app.post("/slow-orders")
    async def slow(body: dict, db: AsyncSession = Depends(DBEngineService.get_auth_async_session),
                   key: str | None = Header(None, alias="Idempotency-Key")):
        # the create's transaction stays open until the test resumes it; the key set by the route itself
        TenantManager.set(user_name="alice", tenant_id=1)
        use_idempotency_key(key)
        order = await DataService.create(db, model_class=Order, create_model=body, response_class=OrderReply,
                                         auto_commit=False)
        paused.set()
        await resume.wait()
        await db.commit()
        return ResponseUtil.success(data=order)


    async def rows():
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            return [tuple(row) for row in (await db.execute(
                text("SELECT item, amount FROM keyed_order ORDER BY id"))).all()]


    async def main():
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            async def post(body, key, path="/orders", user="alice"):
                headers = {"user": user} if key is None else {"Idempotency-Key": key, "user": user}
                reply = await client.post(path, json=body, headers=headers)
                return [reply.status_code, reply.headers.get("retry-after"), reply.json()]

            first = await post({"item": "tea", "amount": 2}, "k-1")
            emit(["first", first])
            emit(["retry", (await post({"amount": 2, "item": "tea"}, "k-1")) == first])
            emit(["other body", await post({"item": "tea", "amount": 3}, "k-1")])
            emit(["other user", (await post({"item": "tea", "amount": 2}, "k-1", user="bob"))[2]["data"]["item"]])
            emit(["no key twice", [(await post({"item": "cake", "amount": 1}, None))[0] for _ in range(2)]])
            emit(["bad key", await post({"item": "jam", "amount": 1}, "")])
            if DBEngineService.get_auth_async_engine().dialect.name == "postgresql":
                slow = asyncio.create_task(post({"item": "milk", "amount": 1}, "k-2", path="/slow-orders"))
                await paused.wait()
                emit(["running", await post({"item": "milk", "amount": 1}, "k-2")])
                resume.set()
                emit(["slow done", (await slow)[0]])
                emit(["after it", (await post({"item": "milk", "amount": 1}, "k-2")) == await slow])
            AppConfig.webapp.idempotency_key_hours = 0  # a key kept no time: the retry writes again
            emit(["expired", (await post({"item": "tea", "amount": 2}, "k-3"))[0],
                  (await post({"item": "tea", "amount": 2}, "k-3"))[0]])
            emit(["rows", await rows()])
        await DBEngineService.get_auth_async_engine().dispose()


    asyncio.run(main())
"""


def sqlite_source(_request):
    return {"name": "Auth", "dialect": "sqlite", "database": "data/keys.db"}


def postgres_source(request):
    return pg_auth(request.getfixturevalue("pg_database")())


def mariadb_source(request):
    from tenant_harness import Database

    database = Database("mysql")
    request.addfinalizer(database.drop)
    return {"name": "Auth", "url": database.url(False), "async_url": database.url(True)}


@pytest.mark.parametrize("source", [sqlite_source, postgres_source, mariadb_source],
                         ids=["sqlite", "postgresql", "mariadb"])
def test_a_create_retried_with_its_key_is_answered_once_and_stored_once(run_emitting, request, source):
    config = settings(storage={"database": [source(request)], "redis": [], "disk": []})
    ran = run_emitting(textwrap.dedent(KEYS_APP), config, timeout=120)
    values = {value[0]: value[1:] if len(value) > 2 else value[1] for value in ran.values}
    status, retry_after, body = values["first"]
    assert (status, retry_after, body["code"], body["data"]["item"]) == (200, None, 200, "tea")
    assert values["retry"] is True  # the first reply again, its id included
    status, _, body = values["other body"]
    assert (status, body["code"], body["error"][0]["field"]) == (422, 422, "Idempotency-Key"), body
    assert values["other user"] == "tea"  # a key is the user's own: bob's create is his
    assert values["no key twice"] == [200, 200]
    status, _, body = values["bad key"]
    assert (status, body["code"]) == (422, 422), body
    milk = []
    if "running" in values:
        status, retry_after, body = values["running"]
        assert (status, retry_after, body["code"]) == (409, "1", 409), body
        assert values["slow done"] == 200 and values["after it"] is True
        milk = [("milk", 1)]
    assert values["expired"] == [200, 200]
    assert values["rows"] == [["tea", 2], ["tea", 2], ["cake", 1], ["cake", 1], *[list(row) for row in milk],
                              ["tea", 2], ["tea", 2]]
    assert "Traceback" not in ran.stderr and not ran.messages("ERROR"), ran.stderr


def test_the_table_routes_create_takes_the_header(monkeypatch):
    from fastapi import FastAPI
    from sqlmodel import Field, SQLModel

    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.controller.router_config import RouterConfig
    from varnolith_core.controller.table_controller import AuthController

    class KeyedThing(SQLModel, table=True):
        __tablename__ = "keyed_thing_doc"
        id: int | None = Field(default=None, primary_key=True)
        name: str

    class KeyedThingCreate(SQLModel):
        name: str

    monkeypatch.setattr(AuthRouter, "permission_rules", {})
    off = RouterConfig(enabled=False)
    router = AuthController.create(db_config_name="Main", table_name="keyed_thing_doc", model_class=KeyedThing,
                                   create_schema=KeyedThingCreate, read_router=off, update_router=off,
                                   delete_router=off, query_router=off)
    app = FastAPI()
    app.include_router(router)
    operation = app.openapi()["paths"]["/keyed_thing_doc/create"]["post"]
    assert [(parameter["name"], parameter["in"], parameter.get("required", False))
            for parameter in operation["parameters"]] == [("Idempotency-Key", "header", False)]
