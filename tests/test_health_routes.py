"""The health routes of a served application: liveness while the process serves, readiness while every
data source answers, the instance id is held and the policy is loaded; without a token, outside the
OpenAPI document, at the paths of the settings. "Auth" is a PostgreSQL cluster of the test's own,
stopped and started again while the application serves."""

import subprocess
import time

import httpx
import pytest

from conftest import settings


@pytest.fixture
def own_postgres(stopped_postgres):
    stopped_postgres.start()
    return stopped_postgres


def until(ask, expected, seconds=30):
    """ask() until it answers `expected`: the last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = ask()
        if answer[0] == expected or time.monotonic() > deadline:
            return answer
        time.sleep(0.2)


@pytest.mark.once
def test_readiness_follows_the_auth_database_and_liveness_does_not(served, own_postgres):
    auth = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": own_postgres.port,
            "username": "postgres", "database": "postgres", "async_connect_args": {"timeout": 2}}
    config = settings(storage={"database": [auth], "redis": [], "disk": [], "shared_redis": ""},
                      webapp={"health_live_path": "/ops/live", "health_ready_path": "/ops/ready"})
    del config["generate_snowflake"]["instance_id"]  # leased from "Auth"
    base = served(config)

    def ready():
        reply = httpx.get(base + "/ops/ready", timeout=10)
        return reply.status_code, reply.json()

    def live():
        return httpx.get(base + "/ops/live", timeout=10).status_code

    status, body = until(ready, 200)
    assert (status, body["status"], body["reasons"]) == (200, "ready", []), body
    assert body["checks"] == {"database:Auth": "ok", "instance_id": "ok", "policy": "ok"}
    paths = httpx.get(base + "/openapi.json").json()["paths"]
    assert not [path for path in paths if path.startswith("/ops")]
    assert httpx.get(base + "/health/ready").json()["code"] == 404  # the settings' paths only

    subprocess.run(own_postgres.stop_command(), check=True, capture_output=True, timeout=60)
    status, body = until(ready, 503)
    assert status == 503 and body["status"] == "not ready", body
    assert [reason for reason in body["reasons"] if reason.startswith("数据源 Auth 无法访问: ")], body
    assert live() == 200

    subprocess.run(own_postgres.start_command(), check=True, capture_output=True, timeout=60)
    status, body = until(ready, 200)
    assert (status, body["reasons"]) == (200, []), body
    assert live() == 200
