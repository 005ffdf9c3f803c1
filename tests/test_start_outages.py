"""Starts that meet an outage which ends by itself, served by uvicorn: the shared Redis (which carries
only the policy's notices) down at start, also while a killed worker is started again; the "Auth"
database restarting or refusing connections for a few seconds while a worker is started again. The
servers that go down are the test's own, on free ports; the machine's shared ones are never stopped."""

import os
import re
import signal
import subprocess
import sys
import time
import uuid

import httpx
import psycopg2
import pytest
import redis

from conftest import free_port, log_records, pg_execute, settings
from test_several_workers import ABOVE_INFO, ask_concurrently, deployment, shop  # noqa: F401 - a fixture

pytestmark = pytest.mark.once


class OwnRedis:
    """A redis-server of the test's own on a free port, which the test stops and starts again."""

    def __init__(self, folder):
        self.port = free_port()
        self.folder = folder
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                                         "--save", "", "--appendonly", "no", "--dir", str(self.folder)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client = redis.Redis(host="127.0.0.1", port=self.port)
        deadline = time.monotonic() + 20
        while True:
            try:
                client.ping()
                break
            except redis.ConnectionError:
                assert time.monotonic() < deadline and self.process.poll() is None
                time.sleep(0.05)
        client.close()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


@pytest.fixture
def stopped_redis(tmp_path):
    server = OwnRedis(tmp_path)
    yield server
    server.stop()


def worker_pids(server, count, seconds=30):
    """The process ids of `count` workers, as their replies to creates name them."""
    pids, deadline = set(), time.monotonic() + seconds
    while len(pids) < count:
        assert time.monotonic() < deadline, pids
        with httpx.Client(base_url=server.base, timeout=30) as client:
            reply = client.post("/shop/items")
        assert reply.status_code == 200, reply.text
        pids.add(reply.json()["pid"])
    return pids


def created(server, count):
    """The replies to `count` creates, each on a connection of its own (they spread over the workers)."""
    replies = []
    for _ in range(count):
        with httpx.Client(base_url=server.base, timeout=30) as client:
            replies.append(client.post("/shop/items"))
    return replies


def honoured_by_every_worker_within_2_s(server, user, expected):
    """Asks the workers whether `user` may read items until each of them answered for 2 s: every
    answer after the first 2 s is `expected`."""
    started, late = time.monotonic(), {}
    while len(late) < server.workers or time.monotonic() - started < 2.5:
        assert time.monotonic() - started < 30, late
        for reply in ask_concurrently(server, [("GET", f"/shop/allowed?user={user}")] * 8, threads=8):
            if time.monotonic() - started > 2:
                late.setdefault(reply["pid"], set()).add(reply["allowed"])
    assert all(answers == {expected} for answers in late.values()), late


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


# A route that grants the role clerk its permission, stored as any change is.
PERMITTING = {
    "shop/permit.py": """
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.services.policydesk import PermissionService

        router = AuthRouter(prefix="/shop")


        @router.post("/permit", auth=False)
        async def permit():
            await PermissionService().add_permission(role="clerk", obj="item", act="read")
            return {}
    """,
}

# said by the start's first notice, or (nothing to announce at start) by the follower of the notices
REDIS_DOWN = re.compile(r"^SmartKelvor:WARNING *: .*(?:共用 Redis shared \(127\.0\.0\.1:(\d+)\) 暂时无法连接，应用照常启动|"
                        r"策略变更通知中断，改为每 0\.5 秒读取策略版本: Redis shared \(127\.0\.0\.1:(\d+)\): )",
                        re.MULTILINE)
NOTICES_BACK = "策略变更通知已恢复"


@pytest.mark.parametrize("workers, killed, rebuild", [(1, False, True), (2, True, True), (1, False, False)],
                         ids=["one-worker", "a-worker-killed", "rules-not-rebuilt"])
def test_a_start_while_the_shared_redis_is_down_serves_and_follows_the_notices_once_it_is_back(
        shop, pg_database, stopped_redis, workers, killed, rebuild):
    config = deployment("redis", pg_database(), redis_port=stopped_redis.port)
    config["auth"]["rebuild_auth_rule"] = rebuild
    server = shop(config, workers=workers, files=PERMITTING)
    starts = workers
    assert {reply.status_code for reply in created(server, 20)} == {200}
    if killed:
        victim = sorted(worker_pids(server, workers))[0]
        os.kill(victim, signal.SIGKILL)
        starts += 1
        server.wait_started(starts)  # started again by uvicorn while the Redis is still down
    stopped_redis.start()
    wait_for(lambda: server.output().count(NOTICES_BACK) >= workers, "notices back in every worker")
    replies = created(server, 100)
    assert {reply.status_code for reply in replies} == {200}
    # a grant and a revocation through one worker reach every worker
    user = "dora"
    if not rebuild:  # the permission the grant relies on is not stored by the start
        with httpx.Client(base_url=server.base, timeout=30) as client:
            client.post("/shop/permit").raise_for_status()
    for action, allowed in (("grant", True), ("revoke", False)):
        with httpx.Client(base_url=server.base, timeout=30) as client:
            client.post(f"/shop/{action}?user={user}").raise_for_status()
        honoured_by_every_worker_within_2_s(server, user, allowed)
    assert server.process.poll() is None
    output = server.stop()
    # each start named the Redis once at WARNING, and said nothing else above INFO; no traceback
    warned = ["".join(ports) for ports in REDIS_DOWN.findall(output)]
    assert warned == [str(stopped_redis.port)] * starts, output
    # (without the rebuild, a fresh database lacks the declared rules: each is named, as ever)
    above_info = [line for line in output.splitlines() if ABOVE_INFO.match(line) and "规则未写入" not in line]
    assert len(above_info) == starts, above_info
    assert "Traceback" not in output
    assert output.count(NOTICES_BACK) == workers, output


# ---- refusals of the database at start: those that end by themselves are waited for -------------------

APP = """\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
"""


def pg_source(name, database, username="postgres", port=5432):
    return {"name": name, "dialect": "postgresql", "host": "127.0.0.1", "port": port, "username": username,
            "database": database}


def start_refusal_settings(sources):
    config = settings(storage={"database": sources, "redis": [], "disk": [], "shared_redis": ""})
    config["environment"]["logging_level"] = "INFO"
    return config


class Refusal:
    """A refusal of the PostgreSQL server at start: the data sources, what brings it on and what ends it."""

    def __init__(self, database, role, request):
        self.database, self.role, self.request = database, role, request

    def wrong_password(self):
        # a cluster of the test's own that asks this role for its password
        cluster = self.request.getfixturevalue("own_postgres")
        own_cluster_sql(cluster, f"CREATE ROLE {self.role} LOGIN PASSWORD 'the-password'")
        hba = cluster.data / "pg_hba.conf"
        subprocess.run([*cluster.as_owner, "sh", "-c", f"sed -i '1i host all {self.role} 127.0.0.1/32 scram-sha-256' {hba}"],
                       check=True)
        subprocess.run([*cluster.as_owner, str(cluster.bin / "pg_ctl"), "-D", str(cluster.data), "reload"], check=True,
                       capture_output=True)
        return [{**pg_source("Auth", "postgres", username=self.role, port=cluster.port), "password": "wrong"}], None

    def connections_not_allowed(self):
        pg_execute(f'ALTER DATABASE "{self.database}" ALLOW_CONNECTIONS false')
        return ([pg_source("Auth", self.database)],
                lambda: pg_execute(f'ALTER DATABASE "{self.database}" ALLOW_CONNECTIONS true'))

    def too_many_connections(self):
        pg_execute(f'CREATE ROLE "{self.role}" LOGIN CONNECTION LIMIT 0')
        return ([pg_source("Auth", self.database), pg_source("Shop", self.database, username=self.role)],
                lambda: pg_execute(f'ALTER ROLE "{self.role}" CONNECTION LIMIT -1'))

    def no_read_write_host(self):
        # a primary demoted (read-only) while the source asks for a read-write host: asyncpg and libpq
        # find none until a server of the list takes writes again
        pg_execute(f'ALTER DATABASE "{self.database}" SET default_transaction_read_only = on')
        read_write = {"target_session_attrs": "read-write"}
        return ([{**pg_source("Auth", self.database), "connect_args": read_write, "async_connect_args": read_write}],
                lambda: pg_execute(f'ALTER DATABASE "{self.database}" SET default_transaction_read_only = off'))

    def missing_database(self):
        return [pg_source("Auth", self.database + "_missing")], None

    def unknown_role(self):
        return [pg_source("Auth", self.database, username=self.role)], None


# case -> (the WARNING's or ERROR's beginning, whether the start waits)
REFUSALS = {
    "connections_not_allowed": ("数据源 Auth 的数据库暂时拒绝连接 (127.0.0.1:5432): ", True),
    "too_many_connections": ("数据源 Shop 的数据库暂时拒绝连接 (127.0.0.1:5432): ", True),
    "no_read_write_host": ("数据源 Auth 的数据库暂时拒绝连接 (127.0.0.1:5432): ", True),
    "missing_database": ("数据源 Auth 的数据库不存在: ", False),
    "unknown_role": ("数据源 Auth 的数据库拒绝登录: ", False),
    "wrong_password": ("数据源 Auth 的数据库拒绝登录: ", False),
}


@pytest.fixture
def scratch_role():
    role = f"vn_role_{uuid.uuid4().hex[:10]}"
    yield role
    pg_execute(f'DROP ROLE IF EXISTS "{role}"')


def served_once(port, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with httpx.Client(timeout=5) as client:
                if client.get(f"http://127.0.0.1:{port}/openapi.json").status_code == 200:
                    return True
        except httpx.TransportError:
            time.sleep(0.2)
    return False


@pytest.mark.parametrize("name", REFUSALS)
def test_a_refusal_that_ends_by_itself_is_waited_for_and_a_mistake_ends_the_start_at_once(
        project_factory, pg_database, scratch_role, tmp_path, request, name):
    head, waits = REFUSALS[name]
    sources, end_refusal = getattr(Refusal(pg_database(), scratch_role, request), name)()
    folder = project_factory(start_refusal_settings(sources))
    (folder / "app.py").write_text(APP, encoding="utf-8")
    port, log = free_port(), tmp_path / "server.log"
    started = time.monotonic()
    with log.open("w") as output:
        server = subprocess.Popen([sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port",
                                   str(port)], cwd=folder, stdout=subprocess.DEVNULL, stderr=output,
                                  env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    try:
        if waits:
            wait_for(lambda: head in log.read_text(), "the refusal said", seconds=30)
            time.sleep(2)
            assert server.poll() is None, log.read_text()
            end_refusal()
            assert served_once(port)
            server.send_signal(signal.SIGINT)
        server.wait(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    took = time.monotonic() - started
    stderr = log.read_text()
    records = [(level, message.strip("❗❌ ")) for level, message in log_records(stderr)]
    said = [(level, message) for level, message in records if message.startswith(head)]
    assert "Traceback" not in stderr, stderr
    if waits:
        assert [level for level, _ in said] == ["WARNING"], stderr
        assert said[0][1].endswith("。这一拒绝会自行结束：每秒重试一次，最多等待 30 秒"), said
        assert not [message for level, message in records if level == "ERROR"], stderr
        assert server.returncode == 0
    else:
        assert [level for level, _ in said] == ["ERROR"], stderr
        assert server.returncode == 3 and took < 20, stderr


# ---- the "Auth" database restarting while a worker is started again ---------------------------------


@pytest.fixture
def own_postgres(stopped_postgres):
    stopped_postgres.start()
    return stopped_postgres


def own_cluster_sql(cluster, sql):
    """Runs `sql` on the cluster's database template1 (the served one stays free to refuse)."""
    connection = psycopg2.connect(host="127.0.0.1", port=cluster.port, user="postgres", dbname="template1")
    connection.autocommit = True
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
    finally:
        connection.close()


def served_again(server, creates=100):
    """Once every worker has served a create again: `creates` more, each on a connection of its own, all
    served. A worker that lived through a restart holds pooled connections from before it; the first one
    it takes out fails (503, with the others of that pool renewed), so each worker is waited for, not only
    the first to answer, which may be the one started again."""
    deadline = time.monotonic() + 60
    serving = set()
    while True:
        replies = created(server, 10)
        statuses = {reply.status_code for reply in replies}
        assert statuses <= {200, 503}, statuses  # a data source down is never answered as a fault
        serving |= {reply.json()["pid"] for reply in replies if reply.status_code == 200}
        if len(serving) >= server.workers:
            break
        assert time.monotonic() < deadline, (statuses, serving)
        time.sleep(0.5)
    return {reply.status_code for reply in created(server, creates)}


@pytest.mark.parametrize("outage", ["restart", "connections-not-allowed"])
def test_a_worker_started_again_while_auth_restarts_or_refuses_connections_waits_and_serves(
        shop, own_postgres, outage):
    config = deployment("postgresql", "postgres")
    for source in config["storage"]["database"]:
        source["port"] = own_postgres.port
    server = shop(config, workers=2)
    assert {reply.status_code for reply in created(server, 20)} == {200}
    victim = sorted(worker_pids(server, 2))[0]
    # the outage lasts until the worker started again has met it (a few seconds; longer on a loaded machine)
    waits = re.compile(r"^SmartKelvor:WARNING *: .*数据源 Auth 的数据库(?:暂时拒绝连接|无法连接) .*最多等待 30 秒", re.MULTILINE)
    if outage == "restart":
        os.kill(victim, signal.SIGKILL)
        subprocess.run(own_postgres.stop_command(), check=True, capture_output=True, timeout=60)
        wait_for(lambda: waits.search(server.output()), "the new worker waits", seconds=60)
        subprocess.run(own_postgres.start_command(), check=True, capture_output=True, timeout=60)
    else:
        own_cluster_sql(own_postgres, "ALTER DATABASE postgres ALLOW_CONNECTIONS false")
        os.kill(victim, signal.SIGKILL)
        wait_for(lambda: waits.search(server.output()), "the new worker waits", seconds=60)
        time.sleep(1)
        own_cluster_sql(own_postgres, "ALTER DATABASE postgres ALLOW_CONNECTIONS true")
    server.wait_started(3)  # the worker started again
    assert served_again(server) == {200}
    assert server.process.poll() is None
    output = server.stop()
    assert "Traceback" not in output, output
    assert not re.findall(r"^SmartKelvor:ERROR.*$", output, re.MULTILINE), output
    # the new worker said once that it waits, and once that it goes on
    assert len(waits.findall(output)) == 1, output
    assert output.count("数据源 Auth 已能连接，继续启动") == 1, output


# A host whose first look at its tables finds "Auth" refusing connections for 2 s: a restart that
# began after the start's first step.
REFUSING_MIDWAY = """\
import threading

import psycopg2

from varnolith_core.app.lifehost import Application
from varnolith_core.engine.sqlpool import DatabaseEngine

DATABASE = {database!r}
looks = []


def on_server(statement):
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="template1")
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(statement)
    connection.close()


class Host(Application):
    @staticmethod
    async def _lifespan_check_database():
        looks.append(1)
        if len(looks) == 1:
            on_server(f'ALTER DATABASE "{{DATABASE}}" ALLOW_CONNECTIONS false')
            for engine in DatabaseEngine()._async_pools.values():
                await engine.dispose()
            threading.Timer(2, on_server, [f'ALTER DATABASE "{{DATABASE}}" ALLOW_CONNECTIONS true']).start()
        await Application._lifespan_check_database()


application = Host()
application.run()
api = application.fastapi
"""


def test_a_database_that_goes_away_after_the_first_step_runs_the_steps_again(project_factory, pg_database,
                                                                             tmp_path):
    database = pg_database()
    folder = project_factory(start_refusal_settings([pg_source("Auth", database)]))
    (folder / "app.py").write_text(REFUSING_MIDWAY.format(database=database), encoding="utf-8")
    port, log = free_port(), tmp_path / "server.log"
    with log.open("w") as output:
        server = subprocess.Popen([sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port",
                                   str(port)], cwd=folder, stdout=subprocess.DEVNULL, stderr=output,
                                  env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    try:
        assert served_once(port), log.read_text()
        server.send_signal(signal.SIGINT)
        server.wait(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    stderr = log.read_text()
    records = [(level, message.strip("❗❌ ")) for level, message in log_records(stderr)]
    again = [message for level, message in records
             if level == "WARNING" and message.startswith("启动步骤中数据库暂时无法访问，每秒从头重试启动步骤，最多等待 30 秒: ")]
    assert len(again) == 1 and "not currently accepting connections" in again[0], stderr
    assert not [message for level, message in records if level == "ERROR"] and "Traceback" not in stderr, stderr
    assert server.returncode == 0
