"""PostgreSQL failover through a multi-host URL: a primary and a hot standby of the test's own (made by
pg_basebackup -R), the data source "Auth" naming both with target_session_attrs=read-write, the
standby first. The service reaches the primary; once the standby is promoted and the old primary
stopped, new sessions reach the new primary, in a new process and in the one that served all along."""

import subprocess
import time

import httpx
import pytest

from conftest import OwnPostgres, PG_BIN, settings

CHECK = """\
import asyncio
from sqlalchemy import text
from varnolith_core.engine.sqlpool import DatabaseEngine

WHERE = text("SELECT pg_is_in_recovery(), inet_server_port()")
with DatabaseEngine().get_engine("Auth").connect() as connection:
    emit(list(connection.execute(WHERE).one()))

async def main():
    engine = DatabaseEngine().get_async_engine("Auth")
    async with engine.connect() as connection:
        emit(list((await connection.execute(WHERE)).one()))
    await engine.dispose()

asyncio.run(main())
"""


def pg(cluster, sql):
    """One value of `sql` on the cluster, through psql; None when it cannot answer."""
    ran = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(cluster.port), "-U", "postgres", "-d", "postgres",
                          "-tAc", sql], capture_output=True, text=True, timeout=60)
    return ran.stdout.strip() if ran.returncode == 0 else None


def wait_for(condition, what, seconds=90):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"not within {seconds} s: {what}"
        time.sleep(0.2)


@pytest.fixture
def primary_and_standby():
    if not PG_BIN:
        pytest.skip("no PostgreSQL server programs on this machine")
    clusters = [OwnPostgres()]
    try:
        clusters[0].start()
        clusters.append(OwnPostgres(standby_of=clusters[0]))
        clusters[1].start()
        wait_for(lambda: pg(clusters[1], "SELECT pg_is_in_recovery()") == "t", "the standby serves")
        yield clusters
    finally:
        for cluster in clusters:
            cluster.remove()


def auth_on_both(primary, standby):
    """"Auth" on both clusters, the standby named first; psycopg2 and asyncpg each in the form it takes."""
    return {"name": "Auth",
            "url": "postgresql+psycopg2://postgres@/postgres?host=127.0.0.1,127.0.0.1"
                   f"&port={standby.port},{primary.port}&target_session_attrs=read-write",
            "async_url": f"postgresql+asyncpg://postgres@/postgres?host=127.0.0.1:{standby.port}"
                         f"&host=127.0.0.1:{primary.port}&target_session_attrs=read-write",
            "connect_args": {"connect_timeout": 5}, "async_connect_args": {"timeout": 5}}


@pytest.mark.once
def test_a_multi_host_url_reaches_the_primary_before_and_after_a_failover(primary_and_standby, served,
                                                                           run_emitting):
    primary, standby = primary_and_standby
    config = settings(storage={"database": [auth_on_both(primary, standby)], "redis": [], "disk": [],
                               "shared_redis": ""})
    del config["generate_snowflake"]["instance_id"]  # leased in "Auth": a write every few seconds

    # synchronous and asynchronous engines alike: the primary, named second
    assert run_emitting(CHECK, config).values == [[False, primary.port]] * 2

    base = served(config)

    def ready():
        return httpx.get(base + "/health/ready", timeout=10).status_code

    wait_for(lambda: ready() == 200, "ready")
    # the development start made the tables and took its lease there; the standby replays them
    assert pg(primary, "SELECT count(*) FROM auth_instance_lease") == "1"
    wait_for(lambda: pg(standby, "SELECT count(*) FROM auth_instance_lease") == "1", "replayed")

    subprocess.run(primary.stop_command(), check=True, capture_output=True, timeout=120)
    standby.promote()
    assert pg(standby, "SELECT pg_is_in_recovery()") == "f"
    promoted_at = int(pg(standby, "SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)"))

    # a new process: the new primary, named first
    assert run_emitting(CHECK, config).values == [[False, standby.port]] * 2
    # the process that served all along: its lease renewed on the new primary (20 s from a renewal
    # after the promotion), the policy's notices heard there again, and ready
    wait_for(lambda: int(pg(standby, "SELECT max(expires_at) FROM auth_instance_lease") or 0) > promoted_at + 20000,
             "the lease renewed on the new primary")
    wait_for(lambda: pg(standby, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'LISTEN %'") == "1",
             "the notices listened for on the new primary")
    wait_for(lambda: ready() == 200, "ready on the new primary")
