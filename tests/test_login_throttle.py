"""Throttling of failed sign-ins: counts per account and per client address in the "Auth" database,
waits answered 429 with Retry-After before any password is checked, the administrator's clearing, and
the bound on the bcrypt checks running at once, through a real FastAPI application."""

import asyncio
import re
import textwrap
import time

import bcrypt
import httpx
import pytest
from fastapi import Depends, FastAPI
from fastapi.security import OAuth2PasswordRequestForm
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import run_on_engines as run, settings
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.exception.faultkinds import LoginException, LoginThrottledException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.sessiondesk import DBEngineService

PROXY = "127.0.0.1"  # the peer of every request of the tests' client
THROTTLE_WARNING = "登录尝试过于频繁"


@pytest.fixture
def throttle(monkeypatch):
    """Small counts and short waits: 3 failures of an account, 4 from an address, then 1 s doubling up
    to 4 s; the tests' client is a trusted proxy, so X-Forwarded-For names each request's address."""
    limits = AppConfig.auth.login_throttle
    for name, value in {"account_failures": 3, "address_failures": 4, "first_wait_seconds": 1,
                        "max_wait_seconds": 4, "trusted_proxies": [PROXY]}.items():
        monkeypatch.setattr(limits, name, value)
    return limits


def sign_in_app():
    """The form route of the bearer-token scheme, as a host writes it, and a route that checks no password."""
    app = FastAPI()
    register_exception_handlers(app)

    @app.post("/auth/token")
    async def token(form: OAuth2PasswordRequestForm = Depends(),
                    db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        access_token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=form.username,
                                                                           pass_word=form.password))
        return {"access_token": access_token, "token_type": "bearer"}

    @app.get("/ping")
    async def ping():
        return {"pong": True}

    return app


def client_of(app, peer=PROXY):
    return httpx.AsyncClient(transport=httpx.ASGITransport(app=app, client=(peer, 4321)),
                             base_url="http://testserver", timeout=120)


async def sign_in(client, user_name, password, address=None):
    """(HTTP status, the envelope's code or "token", Retry-After) of one sign-in."""
    headers = {"X-Forwarded-For": address} if address else {}
    reply = await client.post("/auth/token", data={"username": user_name, "password": password}, headers=headers)
    body = reply.json()
    return reply.status_code, ("token" if "access_token" in body else body["code"]), reply.headers.get("retry-after")


# ---- sequences ------------------------------------------------------------------------------------

# a step: (user, right password?, client address) -> (status, code, Retry-After); or ("sleep", seconds);
# or ("clear", user)
OK, REFUSED = (200, "token", None), (200, 401, None)


def waits(seconds):
    return 429, 429, str(seconds)


def bad(user, address="10.0.0.1"):
    return user, False, address


def good(user, address="10.0.0.1"):
    return user, True, address


SEQUENCES = {
    "failures then a success that resets": ([
        (bad("bob"), REFUSED), (bad("bob"), REFUSED), (bad("bob"), REFUSED),
        (good("bob"), waits(1)), (good("bob"), waits(1)),
        (("sleep", 1.1), None),
        (good("bob"), OK),
        (bad("bob", "10.0.0.2"), REFUSED), (bad("bob", "10.0.0.2"), REFUSED), (good("bob", "10.0.0.2"), OK),
    ], 1),
    "one account from many addresses": ([
        (bad("bob", "10.0.0.1"), REFUSED), (bad("bob", "10.0.0.2"), REFUSED), (bad("bob", "10.0.0.3"), REFUSED),
        (good("bob", "10.0.0.4"), waits(1)), (good("carol", "10.0.0.4"), OK),
    ], 1),
    "one address over many accounts": ([
        (bad("bob", "10.0.0.9"), REFUSED), (bad("carol", "10.0.0.9"), REFUSED), (bad("dave", "10.0.0.9"), REFUSED),
        (bad("erin", "10.0.0.9"), REFUSED),
        (good("carol", "10.0.0.9"), waits(1)), (good("frank", "10.0.0.9"), waits(1)),
        (good("carol", "10.0.0.10"), OK),
    ], 1),
    "an IPv6 client is one /64": ([
        (bad("u1", "2001:db8::1"), REFUSED), (bad("u2", "2001:db8::2"), REFUSED),
        (bad("u3", "2001:db8::3"), REFUSED), (bad("u4", "2001:db8::4"), REFUSED),
        (good("bob", "2001:db8::ffff"), waits(1)), (good("bob", "2001:db8:0:1::1"), OK),
    ], 1),
    "an unknown user name": ([
        (bad("ghost"), REFUSED), (bad("ghost"), REFUSED), (bad("ghost"), REFUSED),
        (bad("ghost"), waits(1)), (good("bob", "10.0.0.2"), OK),
    ], 1),
    "the name in another case is the same account": ([
        (bad("bob"), REFUSED), (bad("Bob"), REFUSED), (bad("BOB "), REFUSED), (good("bob"), waits(1)),
    ], 1),
    "a wait that ends, and the next one doubles": ([
        (bad("bob"), REFUSED), (bad("bob"), REFUSED), (bad("bob"), REFUSED),
        (("sleep", 1.1), None),
        (bad("bob"), REFUSED), (good("bob"), waits(2)),
        (("sleep", 2.1), None),
        (good("bob"), OK),
    ], 1),
    "the administrator's clearing": ([
        (bad("bob"), REFUSED), (bad("bob"), REFUSED), (bad("bob"), REFUSED), (good("bob"), waits(1)),
        (("clear", "bob"), None),
        (good("bob"), OK),
    ], 1),
}


@pytest.mark.parametrize("steps, warnings", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_sequences(auth_users, throttle, package_log, steps, warnings):
    for user_name in ("bob", "carol", "frank"):
        auth_users.add(user_name, "right-pw")
    app = sign_in_app()

    async def main():
        replies = []
        async with client_of(app) as client:
            for step, _ in steps:
                if step[0] == "sleep":
                    await asyncio.sleep(step[1])
                elif step[0] == "clear":
                    assert await AuthService.clear_login_wait(step[1]) is True
                else:
                    user_name, right, address = step
                    replies.append(await sign_in(client, user_name, "right-pw" if right else "wrong-pw", address))
        return replies

    assert run(main) == [expected for step, expected in steps if expected is not None]
    logged = [message for level, message in package_log if level == "WARNING" and THROTTLE_WARNING in message]
    assert len(logged) == warnings  # once per wait, not once per refused attempt
    assert all("账户" in message and "地址" in message for message in logged)


def test_the_refusal_is_the_envelope_with_its_own_status(auth_users, throttle, package_log):
    auth_users.add("bob", "right-pw")
    app = sign_in_app()

    async def main():
        async with client_of(app) as client:
            for _ in range(3):
                await sign_in(client, "bob", "wrong-pw")
            return await client.post("/auth/token", data={"username": "bob", "password": "right-pw"})

    reply = run(main)
    assert (reply.status_code, reply.headers["retry-after"]) == (429, "1")
    assert reply.json() == {"success": False, "code": 429, "message": "登录尝试过于频繁，请 1 秒后再试。", "error": None,
                            "name": "TooManyRequests (http://testserver/auth/token)"}
    # no forwarded address: the peer's, a trusted proxy
    assert [message for level, message in package_log if level == "WARNING"] == [
        "❗登录尝试过于频繁，1 秒内不再校验密码: 账户 'bob'，地址 '127.0.0.1' ❗"]


def test_forwarded_addresses_count_only_behind_a_trusted_proxy(auth_users, throttle):
    """A client that is no trusted proxy cannot choose its address by the header: its failures count
    under its own address, whatever X-Forwarded-For says."""
    app = sign_in_app()

    async def main():
        async with client_of(app, peer="192.0.2.7") as client:
            replies = [await sign_in(client, f"user{n}", "wrong-pw", f"10.1.0.{n}") for n in range(4)]
            replies.append(await sign_in(client, "bob", "right-pw", "10.1.0.99"))
        return replies

    assert run(main) == [REFUSED] * 4 + [waits(1)]


def test_a_sign_in_without_a_request_counts_its_account(auth_users, throttle):
    auth_users.add("bob", "right-pw")

    async def attempt(password):
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            try:
                await AuthService.login(db=db, auth_login=AuthLogin(user_name="bob", pass_word=password))
            except LoginException as refused:
                return refused.code, getattr(refused, "retry_after", None)
            return "token"

    async def main():
        return [await attempt("wrong-pw") for _ in range(3)] + [await attempt("right-pw")]

    assert run(main) == [(401, None)] * 3 + [(429, 1)]


@pytest.mark.parametrize("field, value", [("trusted_proxies", ["10.0.0.0/8", "proxy.internal"]),
                                          ("account_failures", 0), ("max_concurrent_hashes", 0),
                                          ("hash_wait_seconds", -1)])
def test_settings_that_cannot_work_are_refused(field, value):
    from pydantic import ValidationError

    from varnolith_core.config.schemas.settingsload import LoginThrottleSetting

    with pytest.raises(ValidationError):
        LoginThrottleSetting(**{field: value})
    assert LoginThrottleSetting(trusted_proxies=["10.0.0.0/8", "2001:db8::1"]).trusted_proxies == [
        "10.0.0.0/8", "2001:db8::1"]


def test_the_defaults_protect_a_new_deployment():
    limits = AppConfig.auth.login_throttle
    assert (limits.account_failures, limits.address_failures) == (5, 20)
    assert (limits.first_wait_seconds, limits.max_wait_seconds, limits.forget_after_seconds) == (2, 900, 3600)
    assert limits.trusted_proxies == [] and limits.max_concurrent_hashes is None


# ---- unknown and known alike ---------------------------------------------------------------------

def test_a_throttled_unknown_and_known_account_are_answered_alike_without_bcrypt(auth_users, throttle, monkeypatch):
    monkeypatch.setattr(throttle, "first_wait_seconds", 30)
    monkeypatch.setattr(throttle, "max_wait_seconds", 30)
    auth_users.add("bob", "right-pw")
    app = sign_in_app()
    checks = []
    real_check = bcrypt.checkpw
    monkeypatch.setattr(bcrypt, "checkpw", lambda *args: checks.append(1) or real_check(*args))

    async def main():
        async with client_of(app) as client:
            began = time.monotonic()
            for user_name in ("bob", "ghost"):
                for n in range(3):
                    await sign_in(client, user_name, "wrong-pw", f"10.2.{len(user_name)}.{n}")
            checked = len(checks)
            replies = {}
            for user_name in ("bob", "ghost"):
                reply = await client.post("/auth/token", data={"username": user_name, "password": "wrong-pw"},
                                          headers={"X-Forwarded-For": "10.3.0.1"})
                # the 30-s wait began at the account's third failure: what is left of it is 30 s less the
                # time since then, however slowly the machine ran
                seconds = reply.headers["retry-after"]
                assert f"请 {seconds} 秒后再试" in reply.json()["message"]
                passed = time.monotonic() - began
                replies[user_name] = (reply.status_code, sorted(reply.headers),
                                      re.sub(r"\d+", "N", reply.text), 30 - passed - 1 <= int(seconds) <= 30)
            return checked, len(checks), replies

    checked, after, replies = run(main)
    # the throttled attempts check no password, the unknown account's no more than the known one's
    assert checked == 6 and after == 6
    assert replies["bob"] == replies["ghost"]
    assert replies["bob"][0] == 429 and replies["bob"][3] is True


# ---- several processes -------------------------------------------------------------------------------

@pytest.mark.once
def test_two_processes_share_the_count(auth_users, throttle, run_python, monkeypatch):
    """Two failures in another process and one here make the three that open a wait, here and there."""
    monkeypatch.setattr(throttle, "first_wait_seconds", 20)
    monkeypatch.setattr(throttle, "max_wait_seconds", 20)
    auth_users.add("bob", "right-pw")
    database = DBEngineService.get_auth_engine().url.database
    config = settings()
    config["storage"]["database"][0]["database"] = database
    config["auth"]["login_throttle"] = {"account_failures": 3, "first_wait_seconds": 20}
    code = """
        import asyncio
        from sqlmodel.ext.asyncio.session import AsyncSession
        from varnolith_core.exception.faultkinds import LoginException
        from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
        from varnolith_core.services.loginward import AuthService
        from varnolith_core.services.sessiondesk import DBEngineService

        async def attempt(password):
            async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
                try:
                    await AuthService.login(db=db, auth_login=AuthLogin(user_name="bob", pass_word=password))
                except LoginException as refused:
                    return refused.code
                return 200

        async def main():
            return [await attempt(password) for password in PASSWORDS]

        print(asyncio.run(main()))
    """

    def other_process(passwords):
        ran = run_python(f"PASSWORDS = {passwords!r}\n" + textwrap.dedent(code), config, timeout=60).check()
        return ran.stdout.strip().splitlines()[-1]

    async def attempt(password):
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            try:
                await AuthService.login(db=db, auth_login=AuthLogin(user_name="bob", pass_word=password))
            except LoginThrottledException as refused:
                return refused.code, refused.retry_after
            except LoginException as refused:
                return refused.code
            return 200

    assert other_process(["wrong-pw", "wrong-pw"]) == "[401, 401]"
    assert run(lambda: attempt("wrong-pw")) == 401
    code_and_wait = run(lambda: attempt("right-pw"))
    assert code_and_wait[0] == 429 and 1 <= code_and_wait[1] <= 20
    assert other_process(["right-pw"]) == "[429]"


# ---- a flood --------------------------------------------------------------------------------------

@pytest.mark.once
def test_a_flood_of_sign_ins_does_not_starve_the_other_routes(auth_users, throttle, monkeypatch):
    """200 sign-ins at once, each a bcrypt check (about a quarter of a second of CPU), while another
    route keeps answering: two checks at a time, the others refused 429 after half a second."""
    monkeypatch.setattr(throttle, "max_concurrent_hashes", 2)
    monkeypatch.setattr(throttle, "hash_wait_seconds", 0.5)
    auth_users.add("bob", "right-pw")
    app = sign_in_app()
    checks = []
    real_check = bcrypt.checkpw
    monkeypatch.setattr(bcrypt, "checkpw", lambda *args: checks.append(1) or real_check(*args))

    async def main():
        async with client_of(app) as client:
            done = asyncio.Event()

            async def pinging():
                answered = 0
                while not done.is_set():
                    reply = await client.get("/ping")
                    assert reply.json() == {"pong": True}
                    answered += 1
                    await asyncio.sleep(0.02)
                return answered

            pings = asyncio.create_task(pinging())
            replies = await asyncio.gather(*(sign_in(client, f"user{n}", "wrong-pw", f"10.4.{n // 200}.{n % 200}")
                                             for n in range(200)))
            done.set()
            return replies, await pings

    replies, pings = run(lambda: asyncio.wait_for(main(), 120))
    statuses = {status for status, _, _ in replies}
    assert statuses <= {200, 429}
    assert sum(1 for reply in replies if reply == REFUSED) >= 2
    assert all(retry == "1" for status, code, retry in replies if status == 429)
    assert any(status == 429 for status, _, _ in replies)
    # a password was checked for each sign-in refused as wrong (401), none for those throttled (429)
    assert len(checks) == sum(1 for reply in replies if reply == REFUSED) < 200
    # the other route answered all along: every ping was answered while sign-ins were still running
    assert pings > 5



# ---- the other backends of "Auth" ---------------------------------------------------------------------

from test_policy_writes import maria_auth, maria_database  # noqa: E402,F401 - the fixture of a MariaDB database
from conftest import DEFAULT_SETTINGS, pg_auth  # noqa: E402

BACKEND_RUN = """
    import asyncio

    from sqlmodel import Session, select
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolith_core.exception.faultkinds import LoginException
    from varnolith_core.portal_auth import auth_registry
    from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthLoginWait, AuthUser
    from varnolith_core.services.loginward import AuthService
    from varnolith_core.services.sessiondesk import DBEngineService

    engine = DBEngineService.get_auth_engine()
    auth_registry.metadata.create_all(engine)
    with Session(engine) as session:
        session.add(AuthUser(user_id=1, user_name="bob", pass_word=AuthService.hash_password("right-pw")))
        session.commit()


    async def attempt(user_name, password):
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            try:
                await AuthService.login(db=db, auth_login=AuthLogin(user_name=user_name, pass_word=password))
            except LoginException as refused:
                return refused.code
            return 200


    async def counts():
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            return sorted((await db.exec(select(AuthLoginWait.failures))).all())


    async def main():
        # four first failures at once: each process-wide first insert of the row but one finds it written
        emit(await asyncio.gather(*(attempt("ghost", "wrong-pw") for _ in range(4))))
        emit([await attempt("ghost", "wrong-pw"), await counts()])
        emit([await attempt("bob", "wrong-pw"), await counts(), await attempt("bob", "right-pw"), await counts()])
        emit([await AuthService.clear_login_wait("ghost"), await counts(), await attempt("ghost", "wrong-pw")])

    asyncio.run(main())
"""


AT_ONCE_RUN = BACKEND_RUN.split("    async def main():")[0] + """
    async def main():
        # many first failures of one name at once, on three names: on MariaDB the counting transactions lock the
        # index gaps around the row they insert, and the database breaks the deadlocks by rolling one back
        for name in ("ghost", "bob", "carol"):
            emit(sorted(set(await asyncio.gather(*(attempt(name, "wrong-pw") for _ in range(AT_ONCE))))))
        emit(await counts())

    asyncio.run(main())
"""


@pytest.mark.parametrize("backend", ["postgresql", "mariadb"])
def test_failures_counted_at_once_are_all_counted(run_emitting, pg_database, maria_database, backend):
    """Every failure of many sign-ins at once is refused as a wrong password and counted, none of them
    failing on a deadlock the database chose it for."""
    source = pg_auth(pg_database()) if backend == "postgresql" else maria_auth(maria_database())
    # every sign-in waits for its turn to hash, however slow a loaded machine hashes: the count is tested here,
    # not the wait (a sign-in that waited hash_wait_seconds out is refused 429 before its password is checked)
    limits = {"account_failures": 1000, "max_concurrent_hashes": 8, "hash_wait_seconds": 120}
    config = settings(storage={"database": [source], "redis": [], "disk": []},
                      auth={**DEFAULT_SETTINGS["auth"], "login_throttle": limits})
    at_once = 32
    ran = run_emitting(f"AT_ONCE = {at_once}\n" + textwrap.dedent(AT_ONCE_RUN), config)
    assert ran.values == [[401], [401], [401], [at_once] * 3]


@pytest.mark.parametrize("backend", ["postgresql", "mariadb"])
def test_the_counts_on_postgresql_and_mariadb(run_emitting, pg_database, maria_database, backend):
    source = pg_auth(pg_database()) if backend == "postgresql" else maria_auth(maria_database())
    limits = {"account_failures": 4, "first_wait_seconds": 30, "max_concurrent_hashes": 4}
    config = settings(storage={"database": [source], "redis": [], "disk": []},
                      auth={**DEFAULT_SETTINGS["auth"], "login_throttle": limits})
    ran = run_emitting(BACKEND_RUN, config)
    assert ran.values == [
        [401, 401, 401, 401],
        [429, [4]],
        [401, [1, 4], 200, [4]],
        [True, [], 401],
    ]
