"""Redis entries that reach the master of a Sentinel service: the settings that name one, and a master,
its replica and three sentinels of the test's own, whose master is killed while the engine's clients
(synchronous and asyncio) and a served application use it; the old master then comes back empty on
its port."""

import asyncio
import gc
import os
import signal
import subprocess
import time
import uuid
import warnings

import httpx
import pytest
import redis
from pydantic import ValidationError

from conftest import free_port, log_records, settings
from varnolith_core.config.schemas.settingsload import RedisSetting

SERVICE = "vnmaster"
SENTINEL = {"sentinels": [{"host": "127.0.0.1", "port": 26379}], "service_name": SERVICE}
ONE_WAY = "Redis 配置只能二选一：host 与 port，或 sentinels 与 service_name"
BOTH_NEEDED = "Redis Sentinel 配置需要 sentinels（至少一个 {host, port}）与 service_name"

# the entry's keys beside its name -> the settings error, or where the entry's server is
ENTRIES = {
    "host and port": ({"host": "10.0.0.5", "port": 6380}, "10.0.0.5:6380"),
    "the defaults": ({}, "127.0.0.1:6379"),
    "sentinels and service": (SENTINEL, "Sentinel vnmaster: 127.0.0.1:26379"),
    "a sentinel's port left out": ({"sentinels": [{"host": "s1"}, {"host": "s2", "port": 5000}], "service_name": "m"},
                                   "Sentinel m: s1:26379, s2:5000"),
    "sentinels and a host": ({**SENTINEL, "host": "127.0.0.1"}, ONE_WAY),
    "sentinels and a port": ({**SENTINEL, "port": 6379}, ONE_WAY),
    "sentinels without a service": ({"sentinels": SENTINEL["sentinels"]}, BOTH_NEEDED),
    "a service without sentinels": ({"service_name": SERVICE}, BOTH_NEEDED),
    "no sentinel at all": ({"sentinels": [], "service_name": SERVICE}, BOTH_NEEDED),
    "sentinel_kwargs alone": ({"sentinel_kwargs": {"password": "x"}}, BOTH_NEEDED),
}


@pytest.mark.parametrize("keys, outcome", ENTRIES.values(), ids=ENTRIES.keys())
def test_an_entry_names_host_and_port_or_sentinels_and_a_service(keys, outcome):
    if outcome in (ONE_WAY, BOTH_NEEDED):
        with pytest.raises(ValidationError) as caught:
            RedisSetting(name="data", **keys)
        assert outcome in str(caught.value)
        assert "password" not in str(caught.value)  # no value of the entry in the error
    else:
        assert RedisSetting(name="data", **keys).where() == outcome


# ---- a Sentinel service of the test's own ----------------------------------------------------------


def answers(port):
    try:
        return redis.Redis(port=port, socket_timeout=1).ping()
    except redis.RedisError:
        return False


def wait_for(condition, what, seconds=90):
    """condition() until it is true (each failure of Redis counting as false), within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                return
        except redis.RedisError:
            pass
        assert time.monotonic() < deadline, f"not within {seconds} s: {what}"
        time.sleep(0.1)


class RedisSentinels:
    """A master and its replica (neither keeps anything on disk) and three sentinels that watch them,
    on free ports, in `folder`."""

    def __init__(self, folder):
        self.folder = folder
        self.master_port, self.replica_port = free_port(), free_port()
        self.sentinel_ports = [free_port() for _ in range(3)]
        self.processes = {}

    def start_server(self, port, *options):
        self.processes[port] = subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(self.folder), "--dbfilename", f"{port}.rdb", *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: answers(port), f"redis-server on {port}", seconds=30)

    def start(self):
        self.start_server(self.master_port)
        self.start_server(self.replica_port, "--replicaof", "127.0.0.1", str(self.master_port))
        for port in self.sentinel_ports:
            config = self.folder / f"sentinel-{port}.conf"
            config.write_text(f"port {port}\nbind 127.0.0.1\ndir {self.folder}\n"
                              f"sentinel monitor {SERVICE} 127.0.0.1 {self.master_port} 2\n"
                              f"sentinel down-after-milliseconds {SERVICE} 1000\n"
                              f"sentinel failover-timeout {SERVICE} 5000\n", encoding="utf-8")
            self.processes[port] = subprocess.Popen(["redis-server", str(config), "--sentinel"],
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def watched():
            for port in self.sentinel_ports:
                state = redis.Redis(port=port, socket_timeout=1).sentinel_master(SERVICE)
                if state["num-other-sentinels"] < 2 or state["num-slaves"] < 1:
                    return False
            return redis.Redis(port=self.replica_port).info("replication")["master_link_status"] == "up"

        wait_for(watched, "the sentinels know each other and the replica")

    def masters(self):
        """The master's port as each sentinel gives it."""
        return {redis.Redis(port=port, socket_timeout=1).sentinel_get_master_addr_by_name(SERVICE)[1]
                for port in self.sentinel_ports}

    def role(self, port):
        return redis.Redis(port=port, socket_timeout=1).role()[0].decode() if answers(port) else None

    def kill(self, port):
        self.processes[port].send_signal(signal.SIGKILL)
        self.processes[port].wait(timeout=30)

    def entry(self, name, **keys):
        return {"name": name, "sentinels": [{"host": "127.0.0.1", "port": port} for port in self.sentinel_ports],
                "service_name": SERVICE, **keys}

    def stop(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
                process.wait(timeout=30)


@pytest.fixture
def sentinels(tmp_path):
    group = RedisSentinels(tmp_path)
    try:
        group.start()
        yield group
    finally:
        group.stop()


def no_unclosed_connections(step):
    """Runs step() and collects what it dropped: no ResourceWarning of a connection left open."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)
        step()
        gc.collect()
    assert not [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)]


@pytest.mark.once
def test_clients_notices_and_readiness_follow_the_promoted_master_never_the_old_one_back_empty(
        sentinels, served, tmp_path, monkeypatch):
    from varnolith_core.config.schemas.settingsload import StorageSetting
    from varnolith_core.engine import kvpool

    master, replica = sentinels.master_port, sentinels.replica_port
    closed = free_port()
    # "data" is required by readiness (the default of an entry that is not the shared one); "cache",
    # down all along, is not; "shared" carries the policy notices.
    entries = [sentinels.entry("shared"), sentinels.entry("data", db=1),
               {"name": "cache", "host": "127.0.0.1", "port": closed, "required_for_ready": False}]
    config = settings(storage={"database": [{"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}],
                               "redis": entries, "disk": [], "shared_redis": "shared"})
    base = served(config)

    def ready():
        reply = httpx.get(base + "/health/ready", timeout=10)
        return reply.status_code, reply.json()

    wait_for(lambda: ready()[0] == 200, "ready")
    assert ready()[1]["checks"] == {"database:Auth": "ok", "redis:data": "ok", "instance_id": "ok", "policy": "ok"}
    [cache_line] = [message for level, message in log_records((tmp_path / "server.log").read_text())
                    if level == "WARNING" and "Redis cache 无法连接" in message]
    assert "。它不是就绪检查所需 (required_for_ready: false)，应用照常启动" in cache_line
    wait_for(lambda: redis.Redis(port=master).pubsub_channels("varnolith:*:policy"), "the worker subscribed")
    [channel] = redis.Redis(port=master).pubsub_channels("varnolith:*:policy")

    # this process's engine over the same service
    monkeypatch.setattr(kvpool.AppConfig, "storage", StorageSetting(redis=[sentinels.entry("data", db=1)]))
    engine = object.__new__(kvpool.RedisEngine)
    engine._load()
    key = f"vn-sentinel-{uuid.uuid4().hex}"
    runner = asyncio.Runner()

    async def async_client():
        return engine.get_async_connection("data")

    try:
        client = engine.get_connection("data")
        lasting = runner.run(async_client())
        assert isinstance(lasting, redis.asyncio.Redis)
        assert runner.run(lasting.set(key, "before")) is True
        assert client.execute_command("WAIT", 1, 10000) == 1  # the replica holds it
        assert client.get(key) == b"before"
        assert client.connection_pool.master_address == ("127.0.0.1", master)

        sentinels.kill(master)
        wait_for(lambda: sentinels.masters() == {replica} and sentinels.role(replica) == "master", "the promotion")

        def on_the_new_master(sync_client, async_client):
            assert sync_client.get(key) == b"before"
            assert sync_client.connection_pool.master_address == ("127.0.0.1", replica)
            assert runner.run(async_client.get(key)) == b"before"
            assert async_client.connection_pool.master_address == ("127.0.0.1", replica)

        fresh = runner.run(async_client())
        on_the_new_master(client, lasting)
        on_the_new_master(engine.get_connection("data"), fresh)
        wait_for(lambda: ready()[0] == 200, "ready on the new master")
        wait_for(lambda: redis.Redis(port=replica).pubsub_numsub(channel) == [(channel, 1)],
                 "the worker subscribed on the new master")

        # the old master back, empty, on its port: nothing follows it
        sentinels.start_server(master)
        second = f"{key}-after"
        assert engine.get_connection("data").set(second, "after") is True
        assert runner.run(fresh.set(f"{second}-async", "after")) is True
        on_the_new_master(client, lasting)
        on_the_new_master(engine.get_connection("data"), fresh)
        new_master = redis.Redis(port=replica, db=1)
        assert new_master.get(second) == b"after" and new_master.get(f"{second}-async") == b"after"
        wait_for(lambda: sentinels.role(master) == "slave", "the old master made a replica")
        assert sentinels.masters() == {replica}
        on_the_new_master(engine.get_connection("data"), fresh)
        assert redis.Redis(port=master).pubsub_numsub(channel) == [(channel, 0)]
        assert redis.Redis(port=replica).pubsub_numsub(channel) == [(channel, 1)]
        status, body = ready()
        assert (status, body["reasons"]) == (200, []), body

        no_unclosed_connections(lambda: [runner.run(each.aclose()) for each in (lasting, fresh)])
        del lasting, fresh
        no_unclosed_connections(lambda: None)
    finally:
        runner.close()
        engine.close()

    log = (tmp_path / "server.log").read_text()
    assert ("INFO", "策略变更通知已恢复") in log_records(log)

    # no master left to promote: readiness says so
    sentinels.kill(master)
    sentinels.kill(replica)
    wait_for(lambda: ready()[0] == 503, "not ready without a master")
    assert [reason for reason in ready()[1]["reasons"] if reason.startswith("Redis data 无法访问: ")]
