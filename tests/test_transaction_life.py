"""Row-level security through a transaction's whole life, on PostgreSQL with one pooled connection that
consecutive requests share: the tenant a transaction takes when it begins and keeps through its
savepoints, a statement refused where the context has changed since; the caller's context after a
refused or an accepted sign-in; nothing a request sets on its connection reaches the next user of it;
the token check and the sign-in after the host has already begun the session's transaction.

Every look reports the tenants of the rows that text SQL and the ORM see on one session, as
[text, orm], a refusal as "refused <code>"; where both see rows, they see the same."""

import textwrap

import pytest

from test_row_security import PACKAGE, PRELUDE, RUN, config_for, login_role  # noqa: F401 - login_role: a fixture

LIFE = {
    "rlsapp/life.py": """
        from fastapi import Body, Depends, HTTPException
        from sqlalchemy import text
        from sqlmodel import select
        from sqlmodel.ext.asyncio.session import AsyncSession

        from rlsapp.member import Member
        from varnolith_core.app.callerscope import get_current_user_info
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.exception.faultkinds import LoginException, VarnolithException
        from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
        from varnolith_core.services.loginward import AuthService
        from varnolith_core.services.sessiondesk import DBEngineService
        from varnolith_core.tools.realmguard import TenantManager

        router = AuthRouter(prefix="/life")
        session = DBEngineService.get_auth_async_session


        async def look(db):
            \"\"\"[tenants by text SQL, tenants by the ORM] on the session now.\"\"\"
            seen = []
            for read in (lambda: db.execute(text("SELECT tenant_id FROM member")), lambda: db.exec(select(Member))):
                try:
                    seen.append(sorted(row.tenant_id for row in (await read()).all()))
                except VarnolithException as error:
                    seen.append(f"refused {error.code}")
                except HTTPException as error:  # no user bound
                    seen.append(f"refused {error.status_code}")
            return seen


        def rebind(user):
            TenantManager.set(user_name=user.user_name, tenant_id=user.tenant_id)


        CHANGES = {
            "none": lambda: None,
            "disable": TenantManager.disable,
            "tenant 2": lambda: TenantManager.set(user_name="bob", tenant_id=2),
        }


        async def savepoint(db, change, body):
            \"\"\"A statement, the context changed, a savepoint, the user bound again, a statement.\"\"\"
            user = get_current_user_info()
            seen = [await look(db)]
            CHANGES[change]()
            if body == "rolled back":
                nested = await db.begin_nested()
                await nested.rollback()
            else:
                async with db.begin_nested():
                    if body == "read":
                        seen.append(await look(db))
            rebind(user)
            seen.append(await look(db))
            return seen


        async def sign_in(db, name, password, before):
            \"\"\"(a look first,) a sign-in, a look on the same session, and one on a new session.\"\"\"
            seen = [await look(db)] if before else []
            try:
                await AuthService.login(db=db, auth_login=AuthLogin(user_name=name, pass_word=password))
                seen.append("accepted")
            except LoginException as error:
                seen.append(error.message)
            seen.append(await look(db))
            await db.commit()  # the one pooled connection back, for the new session
            async with AsyncSession(DBEngineService.get_auth_async_engine()) as other:
                seen.append(await look(other))
            return seen


        LEAVE = {
            "set_config bypass role": "SELECT set_config('role', session_user || '_bypass', false)",
            "SET tenant 2": "SET varnolith.tenant_id = '2'",
        }


        async def leave(db, how):
            \"\"\"Sets one of the framework's settings for the connection's session and commits.\"\"\"
            if how == "raw SET ROLE bypass":
                raw = (await (await db.connection()).get_raw_connection()).driver_connection
                bypass = await raw.fetchval("SELECT session_user || '_bypass'")
                await raw.execute(f'SET ROLE "{bypass}"')
            else:
                await db.execute(text(LEAVE[how]))
            pid = (await db.execute(text("SELECT pg_backend_pid()"))).scalar()
            await db.commit()
            return pid


        async def on_connection(db, change):
            \"\"\"A look, the context changed, then statements straight on the session's connection, each
            form of execution SQLAlchemy has: without parameters, with one set, with several.\"\"\"
            await look(db)
            CHANGES[change]()
            connection = await db.connection()
            ways = {
                "no parameters": lambda: connection.exec_driver_sql(
                    "SELECT tenant_id FROM member", execution_options={"no_parameters": True}),
                "parameters": lambda: connection.exec_driver_sql(
                    "SELECT tenant_id FROM member WHERE tenant_id > $1", (0,)),
                "many": lambda: connection.execute(
                    text("UPDATE member SET secret = secret WHERE tenant_id = :t"), [{"t": 1}, {"t": 2}]),
            }
            seen = {}
            for way, run in ways.items():
                try:
                    await run()
                    seen[way] = "ran"
                except VarnolithException as error:
                    seen[way] = f"refused {error.code}"
            return seen


        async def scene(db, kind, arguments):
            if kind == "connection":
                return await on_connection(db, *arguments)
            if kind == "savepoint":
                return await savepoint(db, *arguments)
            if kind == "sign-in":
                return await sign_in(db, *arguments)
            if kind == "leave":
                return await leave(db, *arguments)
            return [await look(db)]


        @router.post("/as-user", auth=False)
        async def as_user(kind: str, arguments: list = Body(default=[]), user=Depends(AuthService.get_current_user),
                          db: AsyncSession = Depends(session)):
            return await scene(db, kind, arguments)


        @router.post("/as-nobody", auth=False)
        async def as_nobody(kind: str, arguments: list = Body(default=[]), db: AsyncSession = Depends(session)):
            return await scene(db, kind, arguments)


        async def early_statement(db: AsyncSession = Depends(session)):
            \"\"\"A dependency of the host's that reads on the session of "Auth" before the token check.\"\"\"
            await db.execute(text("SELECT 1"))


        @router.post("/after-early", auth=False)
        async def after_early(kind: str, arguments: list = Body(default=[]), early=Depends(early_statement),
                              user=Depends(AuthService.get_current_user), db: AsyncSession = Depends(session)):
            return await scene(db, kind, arguments)
    """,
}

@pytest.fixture
def life_app(login_role, project_factory, run_emitting):
    """life_app(cases_code) -> Emitted: the route packages above and `cases_code` (defining
    `async def cases(client, sign_in)`) against a role of the test's own that the policies bind."""

    def run(cases_code):
        role, database = login_role("NOSUPERUSER", "NOBYPASSRLS")
        # a pool of two, one of them the policy follower's for as long as the application serves: the
        # requests, and the test's own code between them, share the other
        config = config_for(role, database)
        assert config["storage"]["database"][0]["engine_args"] == {"pool_size": 2, "max_overflow": 0}
        folder = project_factory(config)
        for path, source in {**PACKAGE, **LIFE}.items():
            target = folder / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source), encoding="utf-8")
        return run_emitting(PRELUDE + textwrap.dedent(cases_code) + RUN, cwd=folder)

    return run


def replies(cases, table):
    """Runs each case of `table` ({id: (route, kind, arguments, token of)}) and returns {id: reply}."""
    code = f"""
    import contextvars

    TABLE = {table!r}

    async def cases(client, sign_in):
        tokens = {{"alice": await sign_in("alice"), "bob": await sign_in("bob"), None: {{}}}}
        for case, (route, kind, arguments, who) in TABLE.items():
            # in a context of its own, as a server runs each request (the client calls the application in its task)
            request = client.post("/life/" + route, params={{"kind": kind}}, json=arguments, headers=tokens[who])
            reply = await asyncio.create_task(request, context=contextvars.Context())
            emit([case, reply.json()])
    """
    return {case: reply for case, reply in cases(code).values}


def agree(look):
    text, orm = look
    return isinstance(text, str) or isinstance(orm, str) or text == orm


# ---- savepoints ---------------------------------------------------------------------------------------

ALICE = [[1], [1]]
CHANGED = ["refused 500", "refused 500"]

SAVEPOINTS = {
    f"{change}, savepoint {body}": (change, body)
    for change in ("none", "disable", "tenant 2") for body in ("read", "empty", "rolled back")
}


def test_a_savepoint_takes_no_tenant_and_a_changed_context_is_refused_until_bound_again(life_app):
    """In alice's request: a statement, then the context left as it is, lifted or moved to tenant 2, a
    savepoint (a read in it, nothing, or rolled back), alice bound again, a statement. The transaction
    keeps tenant 1 throughout: a read under the changed context is refused (500) by text SQL and the ORM
    alike, and once alice is bound again both see tenant 1's rows only."""
    got = replies(life_app, {case: ("as-user", "savepoint", list(arguments), "alice")
                             for case, arguments in SAVEPOINTS.items()})
    for case, (change, body) in SAVEPOINTS.items():
        inside = [ALICE if change == "none" else CHANGED] if body == "read" else []
        assert got[case] == [ALICE, *inside, ALICE], case


def test_statements_straight_on_the_connection_are_refused_alike_once_the_context_changed(life_app):
    """The same refusal for text run on the session's connection, whatever form of execution
    SQLAlchemy picks for it (no parameters, one set, several), and nothing refused where the context
    is still the transaction's."""
    changes = ("none", "disable", "tenant 2")
    got = replies(life_app, {change: ("as-user", "connection", [change], "alice") for change in changes})
    for change in changes:
        outcome = "ran" if change == "none" else "refused 500"
        assert got[change] == {way: outcome for way in ("no parameters", "parameters", "many")}, change


# ---- the sign-in ------------------------------------------------------------------------------------

WRONG = "登录失败，错误的用户名或密码。"
NOBODY = [[], "refused 401"]  # no user bound: text SQL sees no tenant's rows, the ORM is refused
BOB = [[2], [2]]

SIGN_INS = {
    # (route, arguments, token of): [looks and the sign-in's answer, in order]
    "nobody, wrong password": (("as-nobody", ["bob", "nope", False], None), [WRONG, NOBODY, NOBODY]),
    "nobody, unknown user": (("as-nobody", ["carol", "pw-bob", False], None), [WRONG, NOBODY, NOBODY]),
    "nobody, accepted": (("as-nobody", ["bob", "pw-bob", False], None), ["accepted", BOB, BOB]),
    "alice, wrong password": (("as-user", ["bob", "nope", False], "alice"), [WRONG, ALICE, ALICE]),
    "alice, accepted as bob": (("as-user", ["bob", "pw-bob", False], "alice"), ["accepted", BOB, BOB]),
    # the host reads on the session before signing in: the transaction is already open
    "read first, accepted": (("as-nobody", ["alice", "pw-alice", True], None), [NOBODY, "accepted", ALICE, ALICE]),
    "read first, wrong password": (("as-nobody", ["alice", "nope", True], None), [NOBODY, WRONG, NOBODY, NOBODY]),
}


def test_after_a_sign_in_the_caller_or_the_signed_in_user_is_bound_and_every_read_agrees(life_app):
    """A refused sign-in (wrong password or unknown user) gives the caller's context back, nobody's or
    alice's; an accepted one binds its user; the same session, the ORM and a new session then see the
    same rows. A read before the sign-in does not keep correct credentials from being accepted."""
    got = replies(life_app, {case: (route, "sign-in", arguments, who)
                             for case, ((route, arguments, who), _) in SIGN_INS.items()})
    for case, (_, expected) in SIGN_INS.items():
        assert got[case] == expected, case
        assert all(agree(look) for look in got[case] if isinstance(look, list)), case


# ---- the token check after a statement of the host ----------------------------------------------------

def test_the_token_check_after_a_statement_on_the_session_binds_the_token_user(life_app):
    """A dependency that reads on the session of "Auth" before the token check: the token is accepted, and
    the route's reads keep to the token's tenant, by text SQL and the ORM alike."""
    got = replies(life_app, {who: ("after-early", "look", [], who) for who in ("alice", "bob")})
    assert got == {"alice": [ALICE], "bob": [BOB]}


# ---- what a connection carries back to the pool ----------------------------------------------------------

NEXT_USE = """
from sqlmodel import select


async def next_use(way):
    \"\"\"[rows by text SQL, rows by the ORM or None, the server process] for the next user of the connection.\"\"\"
    engine = DBEngineService.get_auth_async_engine()
    statement = text("SELECT tenant_id FROM member")
    if way == "session":
        async with AsyncSession(engine) as db:
            rows = sorted(row[0] for row in (await db.execute(statement)).all())
            orm = sorted(row.tenant_id for row in (await db.exec(select(Member))).all())
            return [rows, orm, (await db.execute(text("SELECT pg_backend_pid()"))).scalar()]
    async with engine.connect() as connection:
        if way == "autocommit":
            connection = await connection.execution_options(isolation_level="AUTOCOMMIT")
        rows = sorted(row[0] for row in (await connection.execute(statement)).all())
        return [rows, None, (await connection.execute(text("SELECT pg_backend_pid()"))).scalar()]


async def cases(client, sign_in):
    alice = await sign_in("alice")
    for how in %(leftovers)r:
        for way in %(ways)r:
            left = (await client.post("/life/as-user", params={"kind": "leave"}, json=[how], headers=alice)).json()
            # bob's work outside a request, as start-up or background code runs it
            TenantManager.set(user_name="bob", tenant_id=2)
            emit([how, way, left, await next_use(way)])
"""

LEFTOVERS = ["set_config bypass role", "SET tenant 2", "raw SET ROLE bypass"]
WAYS = {"connect": [[], None], "autocommit": [[], None], "session": [[2], [2]]}


def test_a_connection_goes_back_to_the_pool_without_what_a_request_set_on_it(life_app):
    """Alice's request switches its connection's session to the bypass role or sets tenant 2 (through text SQL or the
    raw driver) and commits; bob then uses the same connection through engine.connect(), an AUTOCOMMIT
    connection or a session: a connection outside a session carries no tenant and sees no tenant's rows,
    a session sees bob's, by text SQL and the ORM alike."""
    ran = life_app(NEXT_USE % {"leftovers": LEFTOVERS, "ways": list(WAYS)})
    assert [(how, way) for how, way, _, _ in ran.values] == [(how, way) for how in LEFTOVERS for way in WAYS]
    for how, way, left, (rows, orm, pid) in ran.values:
        assert [rows, orm] == WAYS[way], (how, way)
        assert pid == left, (how, way)  # the very connection the request left its setting on
