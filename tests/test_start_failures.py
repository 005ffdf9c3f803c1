"""A start that cannot succeed, served by uvicorn: one ERROR line names the data source and the
settings to check, before any step that may wait (the instance id is not leased), no traceback
unless the log level is DEBUG, and the server exits with uvicorn's status of a failed start, also
from a supervisor of several workers run through `python -m varnolith_core.serve`.

No SQLite: the databases are PostgreSQL's and MariaDB's shared servers (nothing is created on
them: every start here stops before it creates anything), a database name that exists nowhere,
ports on which nothing listens, and a Redis server of the test's own that wants a password."""

import copy
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import pytest

from conftest import DEFAULT_SETTINGS, log_records

APP = """\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
"""

MISSING = f"vn_missing_{uuid.uuid4().hex[:10]}"  # a database that no server holds
STRANGER = f"vn_stranger_{uuid.uuid4().hex[:10]}"  # a login that no server knows
CHECK = "。请检查 settingsload.yaml 中 "


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def postgres(database="postgres", username="postgres", port=5432, name="Auth"):
    return {"name": name, "dialect": "postgresql", "host": "127.0.0.1", "port": port, "username": username,
            "database": database}


def mariadb(database="mysql", username="root", port=3306, name="Auth", password=None):
    return {"name": name, "dialect": "mysql", "host": "127.0.0.1", "port": port, "username": username,
            "password": password, "database": database}


def start_settings(databases, redis=(), level="INFO"):
    config = copy.deepcopy(DEFAULT_SETTINGS)
    config["environment"]["logging_level"] = level
    # no shared Redis: a Redis entry here is one the application itself uses
    config["storage"] = {"database": databases, "redis": list(redis), "disk": [], "shared_redis": ""}
    del config["generate_snowflake"]["instance_id"]  # an id to lease, the step that may wait
    return config


CLOSED = "closed"  # stands for a port on which nothing listens, chosen when the test runs
OWN_REDIS = "own redis"  # stands for the port of a Redis of the test's own, with a password

# case -> (databases, redis entries, the line's beginning, its end)
CASES = {
    "postgresql database missing": (
        [postgres(MISSING)], [],
        f'数据源 Auth 的数据库不存在: database "{MISSING}" does not exist',
        CHECK + "storage.database 里 name: Auth 的 database，或先创建该数据库"),
    "postgresql login refused": (
        [postgres(username=STRANGER)], [],
        f'数据源 Auth 的数据库拒绝登录: role "{STRANGER}" does not exist',
        CHECK + "storage.database 里 name: Auth 的 username 与 password"),
    # ("Auth" unreachable is waited for a while: it holds the instance-id leases, below)
    "postgresql unreachable": (
        [postgres(), postgres(port=CLOSED, name="Shop")], [],
        "数据源 Shop 的数据库无法连接 (127.0.0.1:{closed}): ",
        CHECK + "storage.database 里 name: Shop 的 host 与 port，并确认数据库服务正在运行"),
    "second data source missing": (
        [postgres(), postgres(MISSING, name="Shop")], [],
        f'数据源 Shop 的数据库不存在: database "{MISSING}" does not exist',
        CHECK + "storage.database 里 name: Shop 的 database，或先创建该数据库"),
    "redis unreachable": (
        [postgres()], [{"name": "cache", "host": "127.0.0.1", "port": CLOSED}],
        "Redis cache 无法连接 (127.0.0.1:{closed}): ",
        CHECK + "storage.redis 里 name: cache 的 host 与 port，并确认 Redis 服务正在运行"),
    "redis sentinel unreachable": (
        [postgres()], [{"name": "cache", "sentinels": [{"host": "127.0.0.1", "port": CLOSED}], "service_name": "vn"}],
        "Redis cache 无法连接 (Sentinel vn: 127.0.0.1:{closed}): ",
        CHECK + "storage.redis 里 name: cache 的 sentinels 与 service_name，并确认 Sentinel 与其主节点正在运行"),
    "redis login refused": (
        [postgres()], [{"name": "cache", "host": "127.0.0.1", "port": OWN_REDIS,
                        "kwargs": {"password": "not-the-password"}}],
        "Redis cache 拒绝登录: ",
        CHECK + "storage.redis 里 name: cache 的 kwargs 中的 username 与 password"),
    "mariadb database missing": (
        [mariadb(MISSING)], [],
        f"数据源 Auth 的数据库不存在: Unknown database '{MISSING}'",
        CHECK + "storage.database 里 name: Auth 的 database，或先创建该数据库"),
    "mariadb login refused": (
        [mariadb(username=STRANGER, password="not-a-password")], [],
        f"数据源 Auth 的数据库拒绝登录: Access denied for user '{STRANGER}'",
        CHECK + "storage.database 里 name: Auth 的 username 与 password"),
}


def closed_port(value, port, own_redis=None):
    """The case's data with CLOSED and {closed} replaced by `port`, OWN_REDIS by `own_redis`."""
    if value == CLOSED:
        return port
    if value == OWN_REDIS:
        return own_redis
    if isinstance(value, str):
        return value.replace("{closed}", str(port))
    if isinstance(value, (list, tuple)):
        return type(value)(closed_port(item, port, own_redis) for item in value)
    if isinstance(value, dict):
        return {key: closed_port(item, port, own_redis) for key, item in value.items()}
    return value


def serve(folder, *command, timeout=60):
    """The server run in `folder` until it exits by itself: (exit status, standard error)."""
    ran = subprocess.run([sys.executable, "-m", *command, "app:api", "--host", "127.0.0.1", "--port",
                          str(free_port())], cwd=folder, capture_output=True, text=True, timeout=timeout,
                         env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    return ran.returncode, ran.stderr


def unmarked(message):
    """A logged message without the markers of development mode."""
    return message.removeprefix("❌ ").removesuffix(" ❌")


def case(name, level="INFO", own_redis=None):
    databases, redis, head, tail = closed_port(CASES[name], free_port(), own_redis)
    return start_settings(databases, redis, level), head, tail


@pytest.fixture
def own_redis(tmp_path):
    """The port of a Redis server of this test's own that wants a password; stopped afterwards."""
    port = free_port()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--requirepass", "the-password", "--dir", str(tmp_path)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert server.poll() is None, "redis-server did not start"
            time.sleep(0.05)
        yield port
    finally:
        server.terminate()
        server.wait(timeout=10)


def written(project_factory, config):
    folder = project_factory(config)
    (folder / "app.py").write_text(APP, encoding="utf-8")
    return folder


@pytest.mark.parametrize("name", CASES)
def test_a_start_that_cannot_succeed_says_why_in_one_line_and_stops(project_factory, request, name):
    uses_own_redis = OWN_REDIS in str(CASES[name])
    config, head, tail = case(name, own_redis=request.getfixturevalue("own_redis") if uses_own_redis else None)
    status, stderr = serve(written(project_factory, config), "uvicorn")
    assert status == 3, stderr  # uvicorn's status of a failed start
    errors = [unmarked(message) for level, message in log_records(stderr) if level == "ERROR"]
    assert len(errors) == 1, stderr
    assert errors[0].startswith(head) and errors[0].endswith(tail), errors[0]
    assert "Traceback" not in stderr and "StartupError" not in stderr, stderr
    assert "Application startup failed. Exiting." in stderr
    # before any step that may wait: no instance id was asked for
    assert not [message for _, message in log_records(stderr) if "实例 ID" in message], stderr


def test_at_debug_level_the_log_holds_the_traceback_too(project_factory):
    config, head, _ = case("postgresql database missing", level="DEBUG")
    status, stderr = serve(written(project_factory, config), "uvicorn")
    assert status == 3
    records = log_records(stderr)
    assert [unmarked(message)[:len(head)] for level, message in records if level == "ERROR"] == [head]
    assert ("DEBUG", f"启动失败: {unmarked(head)}") in [(level, message[:len("启动失败: ") + len(head)])
                                                     for level, message in records]
    assert "Traceback (most recent call last)" in stderr and "StartupError" in stderr


@pytest.mark.once
@pytest.mark.parametrize("command, status", [
    (["varnolith_core.serve"], 3),  # a failed start is a failure for a service manager
    (["uvicorn"], None),  # uvicorn's own supervisor: its status is uvicorn's
])
def test_several_workers_stop_together_on_a_missing_database(project_factory, command, status):
    config, head, tail = case("postgresql database missing")
    code, stderr = serve(written(project_factory, config), *command, "--workers", "2")
    if status is not None:
        assert code == status, stderr
    errors = [unmarked(message) for level, message in log_records(stderr) if level == "ERROR"]
    # each worker that got as far as its start says why, in the same one line
    assert errors and all(error.startswith(head) and error.endswith(tail) for error in errors), stderr
    assert "failed to start, stopping the parent process" in stderr
    assert "Traceback" not in stderr, stderr


@pytest.mark.once
def test_served_through_the_launcher_a_stop_that_was_asked_for_exits_0(project_factory, pg_database):
    folder = written(project_factory, start_settings([postgres(pg_database())]))
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "varnolith_core.serve", "app:api", "--host", "127.0.0.1",
                               "--port", str(port), "--workers", "2"], cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    try:
        # the supervisor's socket takes connections before a worker serves: wait for replies
        answered, deadline = 0, time.monotonic() + 60
        while answered < 4 and time.monotonic() < deadline and server.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/openapi.json", timeout=5) as reply:
                    answered += reply.status == 200
            except OSError:
                time.sleep(0.1)
        assert answered == 4 and server.poll() is None
        server.send_signal(signal.SIGINT)
        _, stderr = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    assert server.returncode == 0, stderr
    assert "failed to start" not in stderr and "Traceback" not in stderr, stderr


WAITING = "。实例 ID 的租约保存在此数据源中：每秒重试一次，最多等待 30 秒"


@pytest.mark.once
@pytest.mark.parametrize("comes_back", [True, False], ids=["back-in-3-s", "down-for-good"])
def test_a_start_waits_a_while_for_the_lease_store_that_cannot_be_reached(project_factory, stopped_postgres,
                                                                          comes_back):
    """A worker that a supervisor starts again while "Auth" (the lease store) is briefly down must
    not end the deployment: it says so at WARNING and tries again; back in time, the start goes on;
    down for good, the start ends in the one line after 30 s."""
    auth = postgres(port=stopped_postgres.port)
    folder = written(project_factory, start_settings([auth]))
    port = free_port()
    log = folder / "server.log"
    with log.open("w") as output:
        server = subprocess.Popen([sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port",
                                   str(port)], cwd=folder, stdout=subprocess.DEVNULL, stderr=output,
                                  text=True, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    try:
        started = time.monotonic()
        if comes_back:
            # back 3 s after the start began to wait (a loaded machine may take a while to get there)
            while WAITING not in log.read_text() and time.monotonic() - started < 60 and server.poll() is None:
                time.sleep(0.1)
            time.sleep(3)
            stopped_postgres.start()
            served = False
            while not served and time.monotonic() - started < 60 and server.poll() is None:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/openapi.json", timeout=5) as reply:
                        served = reply.status == 200
                except OSError:
                    time.sleep(0.2)
            assert served
            server.send_signal(signal.SIGINT)
        server.wait(timeout=90)
        stderr = log.read_text()
        took = time.monotonic() - started
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    records = [(level, unmarked(message).strip("❗ ")) for level, message in log_records(stderr)]
    head = f"数据源 Auth 的数据库无法连接 (127.0.0.1:{stopped_postgres.port}): "
    warned = [message for level, message in records if level == "WARNING" and message.startswith(head)]
    assert len(warned) == 1 and warned[0].endswith(WAITING), stderr
    errors = [message for level, message in records if level == "ERROR"]
    assert "Traceback" not in stderr, stderr
    if comes_back:
        assert ("INFO", "数据源 Auth 已能连接，继续启动") in records
        assert not errors and server.returncode == 0, stderr
    else:
        assert len(errors) == 1 and errors[0].startswith(head), stderr
        assert errors[0].endswith(CHECK + "storage.database 里 name: Auth 的 host 与 port，并确认数据库服务正在运行")
        assert server.returncode == 3 and took >= 30, stderr
