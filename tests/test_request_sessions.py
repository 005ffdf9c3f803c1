"""One database session per request: the token check reads the user row on the request's session of
"Auth", which a route of a router on "Auth" (or any dependency on that session) shares; a route on
another data source keeps its own session while the lookup's goes back to the pool at once. Runs
through real FastAPI applications on the "Auth" database (SQLite) and, in a fresh interpreter, with
"Auth" on PostgreSQL."""

import httpx
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import event, text
from sqlalchemy.orm import Session
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from conftest import run_on_engines as run
from conftest import settings, token_for

NO_PERMISSION = "非法访问，没有权限授权"


@pytest.fixture(autouse=True)
def lookups():
    """The sessions on which user rows are read, as they are read."""
    sessions = []

    def record(state):
        if state.is_select and AuthUser.__table__ in state.statement.get_final_froms():
            sessions.append(state.session)

    event.listen(Session, "do_orm_execute", record)
    yield sessions
    event.remove(Session, "do_orm_execute", record)


def looked_up_here(db, lookups):
    """Whether the token check read the user row on this session."""
    return any(session is db.sync_session for session in lookups)


class Checkouts:
    """Connections taken from the pools of "Auth" and "Main" while requests run, and whether each
    came back already rolled back (so that the pool had no rollback of its own to add)."""

    def __init__(self):
        self.pools = {name: DBEngineService.get_async_engine(name).sync_engine.pool for name in ("Auth", "Main")}
        self.counts = dict.fromkeys(self.pools, 0)
        self.came_back_clean = []
        self.listeners = {name: (self._counter(name), self._reset) for name in self.pools}

    def _counter(self, name):
        def count(*_):
            self.counts[name] += 1
        return count

    def _reset(self, dbapi_connection, record, state):
        self.came_back_clean.append(state.transaction_was_reset)

    def __enter__(self):
        for name, pool in self.pools.items():
            event.listen(pool, "checkout", self.listeners[name][0])
            event.listen(pool, "reset", self.listeners[name][1])
        return self

    def __exit__(self, *exc):
        for name, pool in self.pools.items():
            event.remove(pool, "checkout", self.listeners[name][0])
            event.remove(pool, "reset", self.listeners[name][1])

    def held(self):
        return {name: pool.checkedout() for name, pool in self.pools.items()}


@pytest.fixture
def notes(monkeypatch, auth_users):
    """A table "request_note" on "Auth" and on "Main", users bob (may read and write "note") and
    dave (may nothing), and serve(app, requests) -> [(reply, Auth checkouts, Main checkouts, held after,
    whether each connection came back already rolled back)]."""
    monkeypatch.setattr(AuthRouter, "permission_rules", {})
    for name in ("bob", "dave"):
        auth_users.add(name)
    for source in ("Auth", "Main"):
        with DBEngineService.get_engine(source).begin() as connection:
            connection.execute(text("CREATE TABLE request_note (note_id INTEGER PRIMARY KEY, body TEXT)"))

    def serve(app, requests):
        async def main():
            service = PermissionService()
            await service.initialize({"writer": {"note": ["read", "write"]}})
            await service.add_role_for_user(user="bob", role="writer")
            transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
            replies = []
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                for method, path, user in requests:
                    headers = {"Authorization": f"Bearer {token_for(user)}"} if user else {}
                    with Checkouts() as checkouts:
                        reply = (await client.request(method, path, headers=headers)).json()
                    replies.append((reply, checkouts.counts["Auth"], checkouts.counts["Main"], checkouts.held(),
                                    checkouts.came_back_clean))
            return replies

        return run(main)

    yield serve
    for source in ("Auth", "Main"):
        with DBEngineService.get_engine(source).begin() as connection:
            connection.execute(text("DROP TABLE request_note"))


def notes_app(router, session, lookups):
    """Routes that report on the session they get, write through it, or fail after writing."""

    @router.get("/where", auth_act="read")
    async def where(db: AsyncSession = Depends(session)):
        await db.exec(text("SELECT count(*) FROM request_note"))
        held = {name: DBEngineService.get_async_engine(name).sync_engine.pool.checkedout() for name in ("Auth", "Main")}
        return {"source": db.bind.url.database.rsplit("/", 1)[-1], "lookup": looked_up_here(db, lookups),
                "held": held}

    @router.post("/write", auth_act="write")
    async def write(db: AsyncSession = Depends(session)):
        await db.exec(text("INSERT INTO request_note (body) VALUES ('kept')"))
        await db.commit()
        return {"written": True}

    @router.post("/broken", auth_act="write")
    async def broken(db: AsyncSession = Depends(session)):
        await db.exec(text("INSERT INTO request_note (body) VALUES ('lost')"))
        raise RuntimeError("handler broke after writing")

    @router.get("/token-only")
    async def token_only(db: AsyncSession = Depends(session)):
        return {"lookup": looked_up_here(db, lookups)}

    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)
    return app


def bodies(source):
    with DBEngineService.get_engine(source).connect() as connection:
        return [row[0] for row in connection.execute(text("SELECT body FROM request_note ORDER BY note_id"))]


def test_a_router_on_auth_hands_out_the_token_checks_session_dependency():
    router = AuthRouter(db_config_name="Auth")
    assert router.get_async_session == DBEngineService.get_auth_async_session
    other = AuthRouter(db_config_name="Main")
    assert other.get_async_session.__func__ is AuthRouter.get_async_session  # its own sessions


def router_on(source):
    return AuthRouter(auth_obj="note", db_config_name=source)


# the router's data source, the session the routes take -> (source of the route's session,
# whether the lookup read on it, Auth checkouts per request, Main checkouts, Auth held in the handler)
LAYOUTS = {
    "a router on Auth": ("Auth", lambda router: router.get_async_session, ("auth.db", True, 1, 0, 1)),
    "a router on Main": ("Main", lambda router: router.get_async_session, ("main.db", False, 1, 1, 0)),
    "a router on Main, the route taking the session of Auth": (
        "Main", lambda router: DBEngineService.get_auth_async_session, ("auth.db", True, 1, 0, 1)),
}


@pytest.mark.parametrize("source, session, expected", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_one_session_of_auth_per_request(notes, lookups, source, session, expected):
    router = router_on(source)
    (reply, auth_checkouts, main_checkouts, held, clean), = notes(notes_app(router, session(router), lookups),
                                                                  [("GET", "/where", "bob")])
    where, lookup, auth_expected, main_expected, auth_held = expected
    assert reply == {"source": where, "lookup": lookup, "held": {"Auth": auth_held, "Main": main_expected}}
    assert (auth_checkouts, main_checkouts) == (auth_expected, main_expected)
    assert held == {"Auth": 0, "Main": 0}  # every session closed when the request ended
    # one rollback per connection, the lookup's included: each came back clean, the pool added none
    assert clean == [True] * (auth_expected + main_expected)


@pytest.mark.parametrize("source", ["Auth", "Main"])
def test_writes_commit_and_failures_roll_back_on_the_routes_session(notes, lookups, source):
    router = router_on(source)
    replies = notes(notes_app(router, router.get_async_session, lookups), [
        ("POST", "/write", "bob"), ("POST", "/broken", "bob"), ("POST", "/write", "dave"),
        ("GET", "/token-only", "bob")])
    (written, *_), (broke, *_, broke_clean), (refused, auth_checkouts, main_checkouts, held, refused_clean), \
        (token_only, *_, token_only_clean) = replies
    assert written == {"written": True}
    assert (broke["code"], broke["error"]) == (500, "handler broke after writing")
    # a failed request's connections too come back rolled back once (a commit hands its connection
    # back through the session's own path, which this plumbing does not see)
    assert all(broke_clean + refused_clean + token_only_clean)
    # the permission check refuses on the session the lookup opened: no connection of Main is taken
    assert (refused["code"], refused["message"]) == (403, NO_PERMISSION)
    assert (auth_checkouts, main_checkouts, held) == (1, 0, {"Auth": 0, "Main": 0})
    assert token_only == {"lookup": source == "Auth"}
    assert bodies(source) == ["kept"]


# the request's token -> its reply's code, and whether a connection of Auth was taken
REFUSALS = {
    "no token": (None, 401, 0),
    "a token that does not verify": ("not-a-token", 401, 0),
    "a user the table lacks": (AuthService.token_encode({"sub": "ghost", "tenant": False}), 401, 1),
}


@pytest.mark.parametrize("token, code, auth_checkouts", REFUSALS.values(), ids=REFUSALS.keys())
@pytest.mark.parametrize("source", ["Auth", "Main"])
def test_refused_tokens_take_no_session_they_do_not_need(notes, lookups, source, token, code, auth_checkouts):
    router = router_on(source)
    app = notes_app(router, router.get_async_session, lookups)

    async def main():
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            headers = {"Authorization": f"Bearer {token}"} if token else {}
            with Checkouts() as checkouts:
                reply = (await client.get("/where", headers=headers)).json()
            return reply, checkouts.counts, checkouts.held()

    reply, counts, held = run(main)
    assert reply["code"] == code
    assert counts == {"Auth": auth_checkouts, "Main": 0} and held == {"Auth": 0, "Main": 0}


def test_a_session_given_by_the_caller_is_left_as_it_is(auth_users, lookups):
    """Called outside a route with a session of its own, the lookup neither closes nor ends it."""
    auth_users.add("bob")
    pool = DBEngineService.get_auth_async_engine().sync_engine.pool

    async def main():
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            user = await AuthService.get_current_user(token=token_for("bob"), db=db)
            return user.user_name, db.in_transaction(), pool.checkedout(), looked_up_here(db, lookups)

    assert run(main) == ("bob", True, 1, True)


def test_a_session_put_in_by_an_override_keeps_its_work(notes, lookups):
    """A test's session of its own in place of the Auth session (FastAPI's dependency_overrides), with
    work begun on it: the lookup reads there and leaves the session and its work alone."""
    router = router_on("Main")
    app = notes_app(router, router.get_async_session, lookups)

    async def main():
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as own:
            await own.exec(text("INSERT INTO request_note (body) VALUES ('pending')"))

            async def overridden():
                yield own

            app.dependency_overrides[DBEngineService.get_auth_async_session] = overridden
            transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                reply = (await client.get("/token-only", headers={"Authorization": f"Bearer {token_for('bob')}"}))
            pending = (await own.exec(text("SELECT body FROM request_note"))).all()
            return reply.json(), own.in_transaction(), [row[0] for row in pending]

    assert run(main) == ({"lookup": False}, True, ["pending"])


# ---- "Auth" on PostgreSQL -----------------------------------------------------------------------------

AUTH_ON_POSTGRESQL = """
import asyncio
import httpx
from fastapi import Depends, FastAPI
from sqlalchemy import event, text
from sqlmodel import select
from sqlmodel.ext.asyncio.session import AsyncSession
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth import auth_registry
from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService

auth_registry.metadata.create_all(DBEngineService.get_auth_engine(), tables=[AuthUser.__table__])
with DBEngineService.get_auth_engine().begin() as connection:
    connection.execute(text("INSERT INTO auth_user (user_id, user_name) VALUES (1, 'bob')"))
    connection.execute(text("CREATE TABLE request_note (note_id serial PRIMARY KEY, body text)"))

# on the connections of "Auth": the statements run, and what the driver sends to begin and end transactions
statements, transactions = [], []
auth_engine = DBEngineService.get_auth_async_engine().sync_engine

@event.listens_for(auth_engine, "before_cursor_execute")
def log_statement(connection, cursor, statement, *args):
    statements.append(statement.split()[0])

@event.listens_for(auth_engine, "connect")
def log_transactions(dbapi_connection, record):
    dbapi_connection.driver_connection.add_query_logger(
        lambda logged: transactions.append(logged.query.strip(";").split()[0]))

app = FastAPI()
register_exception_handlers(app)
for source in ("Auth", "Main"):
    router = AuthRouter(db_config_name=source, prefix="/" + source.lower())

    @router.get("/read")
    async def read(db: AsyncSession = Depends(router.get_async_session)):
        return {"value": (await db.exec(text("SELECT 1"))).one()[0]}

    @router.post("/write")
    async def write(db: AsyncSession = Depends(router.get_async_session)):
        await db.exec(text("INSERT INTO request_note (body) VALUES ('kept')"))
        await db.commit()
        return {"written": True}

    @router.post("/broken")
    async def broken(db: AsyncSession = Depends(router.get_async_session)):
        await db.exec(text("INSERT INTO request_note (body) VALUES ('lost')"))
        raise RuntimeError("handler broke after writing")

    app.include_router(router)

async def main():
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        bob = (await db.exec(select(AuthUser).where(AuthUser.user_name == "bob"))).one()
    headers = {"Authorization": "Bearer " + AuthService.user_token(bob)}
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
        for method, path in [("GET", "/auth/read"), ("GET", "/main/read"), ("POST", "/auth/write"),
                             ("POST", "/auth/broken"), ("GET", "/main/read")]:
            statements.clear(), transactions.clear()
            reply = (await client.request(method, path, headers=headers)).json()
            emit([path, reply.get("code", 200), statements[:], transactions[:]])
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        emit([list(row) for row in (await db.exec(text("SELECT body FROM request_note"))).all()])

asyncio.run(main())
"""


def test_auth_on_postgresql(run_emitting, pg_scratch_schema):
    """The route of a router on Auth reads and writes in the lookup's transaction; a lookup that has its
    session alone sends its SELECT and nothing else."""
    schema = pg_scratch_schema()
    auth = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
            "database": "test", "connect_args": {"options": f"-csearch_path={schema}"},
            "async_connect_args": {"server_settings": {"search_path": schema}}}
    config = settings(storage={"database": [auth, {"name": "Main", "dialect": "sqlite", "database": "data/main.db"}],
                               "redis": [], "disk": []})
    ran = run_emitting(AUTH_ON_POSTGRESQL, config)
    assert ran.values == [
        ["/auth/read", 200, ["SELECT", "SELECT"], ["BEGIN", "ROLLBACK"]],  # one transaction for both
        ["/main/read", 200, ["SELECT"], []],  # the lookup alone: no transaction around its SELECT
        ["/auth/write", 200, ["SELECT", "INSERT"], ["BEGIN", "COMMIT"]],
        ["/auth/broken", 500, ["SELECT", "INSERT"], ["BEGIN", "ROLLBACK"]],
        ["/main/read", 200, ["SELECT"], []],
        [["kept"]],
    ]
