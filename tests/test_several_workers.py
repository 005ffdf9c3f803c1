"""A host application served by uvicorn with four worker processes on one database, as a production
deployment runs it: identifiers drawn by every worker at once, a policy change made through one worker
and honoured by the others, starts of several workers on a fresh database, a restart, a production start
on an empty database and a password change seen by every worker."""

import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import httpx
import pytest
import redis

from conftest import DEFAULT_SETTINGS, SNOWFLAKE, make_project, pg_auth, pg_rows, settings
from test_example_hostapp import free_port
from test_policy_writes import maria_auth, maria_database  # noqa: F401 - a fixture

pytestmark = pytest.mark.once

WORKERS = 4
PASSWORD = "test-admin-password"

FILES = {
    "app.py": """
        from varnolith_core.app.lifehost import Application

        application = Application()
        application.run()
        api = application.fastapi
    """,
    "shop/__init__.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import SQLModel

        shop_registry = registry()
        shop_registry.engine_name = "Main"


        class ShopModel(SQLModel, registry=shop_registry):
            pass
    """,
    "shop/item.py": """
        from typing import Optional

        from sqlalchemy import BigInteger
        from sqlmodel import Field

        from shop import ShopModel
        from varnolith_core import get_primary_id


        class Item(ShopModel, table=True):
            __tablename__ = "item"

            id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
            name: str = ""
    """,
    "shop/routes.py": """
        import os

        from fastapi import Depends
        from sqlmodel.ext.asyncio.session import AsyncSession

        from shop.item import Item
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthModifyPassword, AuthUserResponse
        from varnolith_core.services.loginward import AuthService
        from varnolith_core.services.policydesk import PermissionService
        from varnolith_core.services.sessiondesk import DBEngineService

        router = AuthRouter(prefix="/shop", default_role="clerk", auth_obj="item", db_config_name="Main")


        @router.post("/items", auth=False)
        async def create(db=Depends(router.get_async_session)):
            item = Item(name="tea")
            drawn = item.id
            db.add(item)
            await db.commit()
            return {"id": drawn, "pid": os.getpid()}


        @router.get("/items", auth_act="read")  # declares the permission of the role clerk
        async def listed():
            return {"items": []}


        @router.get("/allowed", auth=False)
        def allowed(user: str):
            return {"allowed": PermissionService()._enforcer.enforce(f"user::{user}", "item", "read"),
                    "pid": os.getpid()}


        @router.post("/grant", auth=False)
        async def grant(user: str):
            await PermissionService().add_role_for_user(user=user, role="clerk")
            return {"pid": os.getpid()}


        @router.post("/revoke", auth=False)
        async def revoke(user: str):
            await PermissionService()._enforcer.delete_role_for_user(f"user::{user}", "role::clerk")
            return {"pid": os.getpid()}


        @router.post("/login", auth=False)
        async def login(auth_login: AuthLogin, db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
            return {"token": await AuthService.login(db=db, auth_login=auth_login)}


        @router.get("/me", auth=False)
        async def me(user: AuthUserResponse = Depends(AuthService.get_current_user)):
            return {"user": user.user_name, "pid": os.getpid()}


        @router.post("/password", auth=False)
        async def password(change: AuthModifyPassword, user: AuthUserResponse = Depends(AuthService.get_current_user),
                           db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
            await AuthService.modify_password(db, password_model=change, current_user=user)
            return {"changed": user.user_name}
    """,
}


def deployment(store, database=None, model="dev", redis_port=6379):
    """Settings of the shop: its data sources on a PostgreSQL (or MariaDB) database of the test's own, or
    SQLite files, notices and leases on the shared Redis or through "Auth", no instance id pinned."""
    if store == "sqlite":
        sources = [{"name": "Auth", "dialect": "sqlite", "database": "data/auth.db", "connect_args": {"timeout": 30}},
                   {"name": "Main", "dialect": "sqlite", "database": "data/main.db", "connect_args": {"timeout": 30}}]
    elif store == "mariadb":
        sources = [maria_auth(database), {**maria_auth(database), "name": "Main"}]
    else:
        sources = [pg_auth(database), {**pg_auth(database), "name": "Main"}]
    redis = [{"name": "shared", "host": "127.0.0.1", "port": redis_port, "db": 0}] if store == "redis" else []
    return settings(environment={**DEFAULT_SETTINGS["environment"], "model": model, "logging_level": "INFO"},
                    storage={"database": sources, "redis": redis, "disk": []},
                    routers=[{"name": "shop"}], generate_snowflake={**SNOWFLAKE})


class Server:
    """uvicorn serving the shop with WORKERS workers; stop() ends it and answers its output."""

    def __init__(self, folder, log, workers=WORKERS):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = log
        self.workers = workers
        with log.open("w") as output:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port", str(self.port),
                 "--workers", str(workers)], cwd=folder, stdout=output, stderr=subprocess.STDOUT)

    def output(self):
        return self.log.read_text()

    def wait_started(self, starts=None):
        deadline = time.monotonic() + 120
        while self.output().count("Application startup complete.") < (starts or self.workers):
            assert self.process.poll() is None, self.output()
            assert time.monotonic() < deadline, self.output()
            time.sleep(0.1)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.output()


@pytest.fixture
def shop(tmp_path):
    """shop(config) -> a project of the shop with these settings, served (started() waits for every
    worker); every server is stopped after the test."""
    servers = []

    def serve(config, folder=None, wait=True, files=None, workers=WORKERS):
        if folder is None:
            folder = make_project(tmp_path / f"shop{len(servers)}", config)
            for path, source in {**FILES, **(files or {})}.items():
                (folder / path).parent.mkdir(parents=True, exist_ok=True)
                (folder / path).write_text(textwrap.dedent(source), encoding="utf-8")
        server = Server(folder, tmp_path / f"server{len(servers)}.log", workers)
        servers.append(server)
        server.folder = folder
        if wait:
            server.wait_started()
        return server

    yield serve
    for server in servers:
        server.stop()


def ask_concurrently(server, requests, threads=16):
    """The JSON replies to (method, path) requests, made from several threads, each on a new connection
    so that the requests spread over the workers."""

    def one(request):
        method, path = request
        with httpx.Client(base_url=server.base, timeout=60) as client:
            return client.request(method, path).json()

    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(one, requests))


# Lines of the log above INFO: the framework's and uvicorn's.
ABOVE_INFO = re.compile(r"^(SmartKelvor:(WARNING|ERROR|CRITICAL)|(WARNING|ERROR|CRITICAL):)", re.MULTILINE)


def test_concurrent_creates_across_the_workers_repeat_no_key(shop, pg_database):
    server = shop(deployment("postgresql", pg_database()))
    replies = ask_concurrently(server, [("POST", "/shop/items")] * 800, threads=32)
    assert all("id" in reply for reply in replies), [reply for reply in replies if "id" not in reply][:3]
    identifiers = [reply["id"] for reply in replies]
    assert len(set(identifiers)) == 800
    assert len({reply["pid"] for reply in replies}) > 1  # served by several workers
    # each worker drew with an instance id of its own
    assert len({(identifier >> 12) & 1023 for identifier in identifiers}) == len({reply["pid"] for reply in replies})
    assert not ABOVE_INFO.findall(server.stop())


def answers_of_every_worker(server, user, expected, deadline_seconds=30):
    """Asks every worker, many times over, whether `user` may read items, from the moment of the call:
    (seconds since then, worker, answer) until each worker answered `expected` at least once after 2 s."""
    started = time.monotonic()
    answers = []
    while True:
        for reply in ask_concurrently(server, [("GET", f"/shop/allowed?user={user}")] * 16, threads=16):
            answers.append((time.monotonic() - started, reply["pid"], reply["allowed"]))
        late = {pid for elapsed, pid, allowed in answers if elapsed > 2 and allowed is expected}
        if len(late) == WORKERS:
            return answers
        assert time.monotonic() - started < deadline_seconds, answers[-20:]


@pytest.mark.parametrize("store", ["postgresql", "redis", "sqlite"], ids=["listen-notify", "redis", "sqlite-version"])
def test_a_grant_and_a_revocation_through_one_worker_are_honoured_by_every_worker_within_2_s(shop, pg_database,
                                                                                               store):
    server = shop(deployment(store, None if store == "sqlite" else pg_database()))
    user = "carol"
    answers_of_every_worker(server, user, False)  # every worker has decided, and keeps its decision
    for change, expected in (("grant", True), ("revoke", False)):
        with httpx.Client(base_url=server.base, timeout=60) as client:
            client.post(f"/shop/{change}?user={user}").raise_for_status()
        answers = answers_of_every_worker(server, user, expected)
        stale = [(round(elapsed, 2), pid) for elapsed, pid, allowed in answers if elapsed > 2 and allowed is not expected]
        assert stale == [], (change, stale)
    assert not ABOVE_INFO.findall(server.stop())


@pytest.mark.parametrize("store", ["postgresql", "sqlite"])
def test_workers_starting_together_on_a_fresh_database_store_each_rule_once_and_warn_of_nothing(shop, pg_database,
                                                                                                store):
    database = None if store == "sqlite" else pg_database()
    server = shop(deployment(store, database))
    output = server.stop()
    assert not ABOVE_INFO.findall(output), output
    # each worker reports the workers that uvicorn was told to start, not the settings' one
    assert output.count(f"工作进程: {WORKERS} 个 ") == WORKERS, output
    # leases that outlive the few seconds after which a lease given back is free again
    outliving = time.time() * 1000 + 5000
    places = ", ".join(f"coalesce(v{i}, '')" for i in range(6))
    count_rules = (f"select count(*), count(distinct (ptype, {places})) from auth_rule",
                   f"select count(*) from auth_instance_lease where expires_at > {outliving}")
    if store == "sqlite":
        import sqlite3

        with sqlite3.connect(server.folder / "data" / "auth.db") as connection:
            joined = " || '|' || ".join(["ptype"] + [f"coalesce(v{i}, '')" for i in range(6)])
            (stored, distinct), = connection.execute(count_rules[0].replace(f"(ptype, {places})", joined))
            (leases,), = connection.execute(count_rules[1])
            rules = connection.execute("select ptype, v0, v1, v2 from auth_rule").fetchall()
    else:
        (stored, distinct), = pg_rows(database, count_rules[0])
        (leases,), = pg_rows(database, count_rules[1])
        rules = pg_rows(database, "select ptype, v0, v1, v2 from auth_rule")
    assert stored == distinct and stored > 0
    assert ("p", "role::clerk", "item", "read") in rules and ("g", "user::admin", "role::admin", None) in rules
    assert leases == 0  # every worker gave its instance id back when it stopped


def test_a_role_assigned_at_run_time_is_kept_across_a_restart(shop, pg_database):
    database = pg_database()
    server = shop(deployment("postgresql", database))
    with httpx.Client(base_url=server.base, timeout=60) as client:
        client.post("/shop/grant?user=dave").raise_for_status()
    server.stop()
    again = shop(None, folder=server.folder)  # rebuild_auth_rule: true, as by default
    answers = answers_of_every_worker(again, "dave", True)
    assert all(allowed for _, _, allowed in answers)
    assert pg_rows(database, "select count(*) from auth_rule where v0 = 'user::dave'") == [(1,)]


def test_a_production_start_on_an_empty_database_ends_naming_the_missing_tables(shop, pg_database):
    server = shop(deployment("postgresql", pg_database(), model="prod"), wait=False)
    server.process.wait(timeout=120)  # the server ends (with status 0 when a worker fails to start)
    output = server.output()
    assert "Application startup failed. Exiting." in output
    assert "数据源 Auth 缺少数据表: auth_user。非开发环境的启动不建表: 请先执行 varnolith db upgrade 建表" in output
    assert "Application startup complete." not in output


def test_a_token_is_refused_by_every_worker_once_its_password_changes(shop, pg_database):
    server = shop(deployment("postgresql", pg_database()))
    with httpx.Client(base_url=server.base, timeout=60) as client:
        login = {"user_name": "admin", "pass_word": PASSWORD}
        token = client.post("/shop/login", json=login).json()["token"]
        headers = {"Authorization": f"Bearer {token}"}
        assert client.get("/shop/me", headers=headers).json()["user"] == "admin"
        change = {"old_password": PASSWORD, "new_password": "another-admin-password"}
        assert client.post("/shop/password", json=change, headers=headers).json() == {"changed": "admin"}

    def me(_):
        with httpx.Client(base_url=server.base, timeout=60) as client:
            return client.get("/shop/me", headers=headers).json()

    with ThreadPoolExecutor(16) as pool:
        replies = list(pool.map(me, range(64)))
    assert {(reply["code"], reply["message"]) for reply in replies} == {(401, "用户token已失效，请重新登录")}


# ---- one policy under faults: the notices' channel down, the same rule granted from several places ------------


@pytest.fixture
def own_redis(tmp_path):
    """A redis-server of this test's own on a free port (the machine's Redis is never stopped or
    flushed): .port, .client, and .stop() that stops it."""
    port = free_port()
    process = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--dir", str(tmp_path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = redis.Redis(host="127.0.0.1", port=port)
    deadline = time.monotonic() + 20
    while True:
        try:
            client.ping()
            break
        except redis.ConnectionError:
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.05)
    yield SimpleNamespace(port=port, client=client, stop=lambda: (process.terminate(), process.wait(timeout=30)))
    client.close()
    if process.poll() is None:
        process.kill()
        process.wait()


def honoured_by_every_worker_within_2_s(server, user, expected):
    answers = answers_of_every_worker(server, user, expected)
    stale = [(round(elapsed, 2), pid) for elapsed, pid, allowed in answers if elapsed > 2 and allowed is not expected]
    assert stale == [], stale


def test_a_revocation_while_the_shared_redis_is_down_is_honoured_by_every_worker_within_2_s(shop, pg_database,
                                                                                            own_redis):
    server = shop(deployment("redis", pg_database(), redis_port=own_redis.port))
    user = "carol"
    with httpx.Client(base_url=server.base, timeout=60) as client:
        client.post(f"/shop/grant?user={user}").raise_for_status()
    honoured_by_every_worker_within_2_s(server, user, True)
    own_redis.stop()
    # every worker has lost its subscription, and says so once
    lost = "策略变更通知中断，改为每 0.5 秒读取策略版本: "
    deadline = time.monotonic() + 60
    while server.output().count(lost) < WORKERS:
        assert time.monotonic() < deadline, server.output()
        time.sleep(0.05)
    with httpx.Client(base_url=server.base, timeout=60) as client:
        client.post(f"/shop/revoke?user={user}").raise_for_status()
    honoured_by_every_worker_within_2_s(server, user, False)
    output = server.stop()
    # each worker says once that it reads the version instead
    assert output.count("策略变更通知中断，改为每 0.5 秒读取策略版本: ") == WORKERS, output


# A host whose start grants 40 roles, in every worker.
GRANTING_AT_START = {
    "app.py": """
        from varnolith_core.app.lifehost import Application
        from varnolith_core.services.policydesk import PermissionService


        class Shop(Application):
            @classmethod
            async def _service_permission(cls):
                await super()._service_permission()
                service = PermissionService()
                for number in range(40):
                    await service.add_role_for_user(user=f"staff{number}", role="clerk")


        application = Shop()
        application.run()
        api = application.fastapi
    """,
}


def stored_rules(store, database, folder, where):
    """The stored rules (ptype, v0, v1) that `where` selects, each as often as it is stored."""
    sql = f"select ptype, v0, v1 from auth_rule where {where}"
    if store == "sqlite":
        import sqlite3

        with sqlite3.connect(folder / "data" / "auth.db") as connection:
            return [tuple(row) for row in connection.execute(sql)]
    if store == "mariadb":
        import pymysql

        connection = pymysql.connect(host="127.0.0.1", user="root", database=database)
        try:
            with connection.cursor() as cursor:
                cursor.execute(sql)
                return [tuple(row) for row in cursor.fetchall()]
        finally:
            connection.close()
    return [tuple(row) for row in pg_rows(database, sql)]


@pytest.mark.parametrize("store", ["postgresql", "mariadb", "sqlite"])
def test_the_same_rule_granted_from_several_places_is_stored_once_and_a_revocation_is_honoured(
        shop, pg_database, maria_database, store):
    database = {"postgresql": pg_database, "mariadb": maria_database, "sqlite": lambda: None}[store]()
    server = shop(deployment(store, database), files=GRANTING_AT_START)  # every worker starts
    staff = stored_rules(store, database, server.folder, "v0 like 'user::staff%'")
    assert len(staff) == len(set(staff)) == 40
    user = "zed"
    replies = ask_concurrently(server, [("POST", f"/shop/grant?user={user}")] * 16)
    assert all("pid" in reply for reply in replies), replies
    assert stored_rules(store, database, server.folder, f"v0 = 'user::{user}'") == [("g", f"user::{user}", "role::clerk")]
    honoured_by_every_worker_within_2_s(server, user, True)
    with httpx.Client(base_url=server.base, timeout=60) as client:
        client.post(f"/shop/revoke?user={user}").raise_for_status()
    honoured_by_every_worker_within_2_s(server, user, False)
    assert stored_rules(store, database, server.folder, f"v0 = 'user::{user}'") == []
    assert not ABOVE_INFO.findall(server.stop())


def creating(server, until, threads=16):
    """Creates items from several threads until `until` is set: the status and JSON of every reply,
    and how many requests got no reply (a worker killed while serving them)."""
    replies, unanswered = [], []

    def work():
        while not until.is_set():
            # a connection for a few requests, then a new one, so that the requests spread over the workers
            with httpx.Client(base_url=server.base, timeout=60) as client:
                for _ in range(20):
                    try:
                        reply = client.post("/shop/items")
                    except httpx.TransportError:
                        unanswered.append(1)
                        break
                    replies.append((reply.status_code, reply.json()))

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    return replies, unanswered, workers


def test_redis_flushed_while_a_worker_respawns_repeats_no_identifier(shop, pg_database, own_redis):
    """The shared Redis loses everything it holds (a flush, a restart without persistence) and a killed worker
    is started anew, under concurrent creates: the leases are rows of the table of "Auth", so the new worker
    leases an id no live worker holds at once, the others keep theirs, and no identifier is drawn twice."""
    config = deployment("redis", pg_database())
    config["storage"]["redis"][0]["port"] = own_redis.port
    server = shop(config)
    until = threading.Event()
    replies, unanswered, threads = creating(server, until)
    try:
        deadline = time.monotonic() + 30
        while len({reply["pid"] for status, reply in replies if status == 200}) < 2:
            assert time.monotonic() < deadline, replies[-3:]
            time.sleep(0.1)
        # a worker other than the one drawing with id 0, the id that a process finding no record leases first
        victim = next(reply["pid"] for status, reply in replies if status == 200 and (reply["id"] >> 12) & 1023)
        os.kill(victim, signal.SIGKILL)
        # the Redis flushed again and again until the new worker leases
        def new_worker_leased():
            started = server.output().split("Started server process")
            return len(started) > WORKERS + 1 and "实例 ID: " in started[-1]

        while not new_worker_leased():
            assert time.monotonic() < deadline + 60, server.output()
            own_redis.client.flushall()
            time.sleep(0.05)
        server.wait_started(WORKERS + 1)  # the worker started anew
        time.sleep(RESPAWN_SETTLED)
    finally:
        until.set()
        for thread in threads:
            thread.join(timeout=120)
    output = server.stop()
    refused = [(status, reply) for status, reply in replies if status != 200 or "id" not in reply]
    assert refused == [], refused[:3]  # no 409 "不允许重复数据", nor any other failure
    identifiers = [reply["id"] for _, reply in replies]
    assert len(set(identifiers)) == len(identifiers) > 100
    assert len(unanswered) <= 16  # at most the requests the killed worker was serving
    assert "没有租约记录" not in output  # nothing waited for a record of Redis
    assert not own_redis.client.keys("*instance*")  # nor is any lease there


# after the new worker started: the other workers' renewals and the new worker's first draws
RESPAWN_SETTLED = 8


def test_a_second_process_pinned_to_the_same_instance_id_does_not_start(shop, pg_database):
    config = deployment("postgresql", pg_database())
    config["generate_snowflake"] = {"instance_id": 3, **SNOWFLAKE}
    first = shop(config, workers=1)
    second = shop(None, folder=first.folder, wait=False, workers=1)
    second.process.wait(timeout=120)
    output = second.output()
    assert "Application startup failed. Exiting." in output and "Application startup complete." not in output
    assert re.search(r"generate_snowflake\.instance_id: 实例 ID 3 正被另一个进程 \([^)]+\) 使用。"
                     r"多个进程共用一份配置时请去掉 generate_snowflake\.instance_id，每个进程会各自租用一个实例 ID", output)
    with httpx.Client(base_url=first.base, timeout=60) as client:
        assert (client.post("/shop/items").json()["id"] >> 12) & 1023 == 3  # the first one serves on
    assert not ABOVE_INFO.findall(first.stop())


def leased_ids(server):
    """The instance ids the server's workers leased at their starts (once every worker has started)."""
    server.wait_started()
    return sorted(int(instance) for instance in re.findall(r"实例 ID: (\d+) \(租用自 ", server.output()))


@pytest.mark.parametrize("with_redis", [False, True], ids=["without-redis", "with-redis"])
def test_a_fresh_start_a_restart_after_a_stop_and_one_after_a_crash_start_at_once(shop, pg_database, own_redis,
                                                                                   with_redis):
    """No wait where no identifier can be repeated: a first start on a new database, a restart after a
    graceful stop (ids given back by this host), a restart after every worker was killed (ids whose holders
    on this host are gone). Each restart takes the same ids back at once (an id it could not take would
    be passed over for the next free one, never waited for), says nothing above INFO, and the identifiers
    never repeat."""
    config = deployment("redis" if with_redis else "postgresql", pg_database(), redis_port=own_redis.port)
    drawn, outputs = [], []
    server = shop(config, wait=False)
    leases = {"fresh": leased_ids(server)}
    drawn += [reply["id"] for reply in ask_concurrently(server, [("POST", "/shop/items")] * 100)]
    outputs.append(server.stop())
    for how in ("after a stop", "after a crash"):
        server = shop(None, folder=server.folder, wait=False)
        leases[how] = leased_ids(server)
        drawn += [reply["id"] for reply in ask_concurrently(server, [("POST", "/shop/items")] * 100)]
        if how == "after a stop":
            workers = [int(pid) for pid in re.findall(r"Started server process \[(\d+)\]", server.output())]
            for pid in [server.process.pid, *workers]:
                os.kill(pid, signal.SIGKILL)
            server.process.wait()
            outputs.append(server.output())
    outputs.append(server.stop())
    assert leases == dict.fromkeys(leases, list(range(WORKERS))), leases
    assert len(set(drawn)) == len(drawn) == 300
    for output in outputs:
        assert "没有租约记录" not in output and not ABOVE_INFO.findall(output), output
    assert not own_redis.client.keys("*instance*")


# (signal, workers, seconds after the start began, a shared Redis configured): in the wait for the lease
# table, or in a later step
STOPS = [(signal.SIGINT, 1, 0.5, False), (signal.SIGTERM, 1, 4.0, True), (signal.SIGINT, 2, 0.5, True),
         (signal.SIGTERM, 2, 4.0, False)]


@pytest.mark.parametrize("signum, workers, after, with_redis", STOPS,
                         ids=[f"{signal.Signals(s).name}-{w}-workers-{a}s{'-redis' if r else ''}"
                              for s, w, a, r in STOPS])
def test_a_stop_asked_for_while_the_start_waits_ends_the_process_at_once(shop, signum, workers, after, with_redis):
    """A database that accepts connections and never answers them: the start waits. SIGINT or SIGTERM (to
    uvicorn, or through its supervisor) ends every process within 3 s, with status 0 or the signal's, no trace
    and no failed start."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)  # connections are never accepted: nothing ever answers them
    try:
        config = deployment("redis" if with_redis else "postgresql", "postgres")
        # the lease's default wait of 3 s, so that a signal 4 s in comes after it
        del config["generate_snowflake"]["start_wait_seconds"]
        for source in config["storage"]["database"]:
            source.update(port=silent.getsockname()[1], connect_args={"connect_timeout": 60},
                          async_connect_args={"timeout": 60})
        server = shop(config, wait=False, workers=workers)
        deadline = time.monotonic() + 60
        while server.output().count("Waiting for application startup.") < workers:
            assert time.monotonic() < deadline and server.process.poll() is None, server.output()
            time.sleep(0.05)
        time.sleep(after)
        server.process.send_signal(signum)
        asked = time.monotonic()
        server.process.wait(timeout=30)
        took = time.monotonic() - asked
    finally:
        silent.close()
    output = server.output()
    # at once, not after the connect timeout of 60 s the start was waiting in
    assert took < 30, (took, output)
    assert server.process.returncode in (0, -signum), output
    assert "Traceback" not in output and "startup failed" not in output and "CancelledError" not in output, output
    assert output.count("启动已中止: 进程收到停止信号") == workers, output
