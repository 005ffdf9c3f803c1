"""RedisEngine: one lazy connection pool per enabled entry, clients by name."""

import uuid

import pytest
import redis

from conftest import free_port, settings
from varnolith_core.engine.kvpool import RedisEngine

LINE = "-" * 60
SECRET = "kv-secret-password"
DEFAULT_MAX = redis.ConnectionPool().max_connections


def stores(*entries):
    return settings(storage={"database": [], "redis": list(entries), "disk": []})


# ---- in this process: one store "default" on the local server ----------------------------------


def test_a_client_makes_a_real_round_trip():
    key = f"vn-kvpool-{uuid.uuid4().hex}"
    client = RedisEngine().get_connection("default")
    assert isinstance(client, redis.Redis)
    try:
        assert client.set(key, "value") is True
        assert RedisEngine().get_connection(pool_name="default").get(key) == b"value"
    finally:
        client.delete(key)


def test_every_call_makes_a_new_client_over_the_one_pool():
    engine = RedisEngine()
    first, second = engine.get_connection("default"), engine.get_connection("default")
    assert first is not second
    assert first.connection_pool is second.connection_pool is engine._pools["default"]
    assert RedisEngine() is engine


class Name(str):
    pass


@pytest.mark.parametrize("pool_name, got", [(None, "NoneType"), (0, "int"), (b"default", "bytes"),
                                            (Name("default"), "Name")])
def test_pool_name_must_be_a_str(pool_name, got):
    with pytest.raises(TypeError) as caught:
        RedisEngine().get_connection(pool_name)
    assert str(caught.value) == f"Argument 'pool_name' has incorrect type (expected str, got {got})"


def test_unknown_name_raises_key_error_with_its_advice():
    with pytest.raises(KeyError) as caught:
        RedisEngine().get_connection("cache")
    assert caught.value.args == ("Redis 配置 'cache' 未启用或不存在，请检查 settingsload.yaml 中 storage.redis 配置",)
    assert isinstance(caught.value.__context__, KeyError) and caught.value.__context__.args == ("cache",)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"pool_name": "default"})])
def test_construction_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        RedisEngine(*args, **kwargs)


class Pool:
    def __init__(self, log, name, error=None):
        self.log, self.name, self.error = log, name, error

    def disconnect(self):
        self.log.append(self.name)
        if self.error:
            raise self.error


@pytest.fixture
def bare_engine():
    """An unloaded RedisEngine instance, apart from the process's registry."""
    engine = object.__new__(RedisEngine)
    yield engine
    engine._pools = {}


def test_close_goes_on_past_a_failing_pool(bare_engine, package_log):
    disconnected = []
    bare_engine._pools = {n: Pool(disconnected, n, RuntimeError("gone") if n == "b" else None) for n in "abc"}
    assert bare_engine.close() is None
    assert disconnected == ["a", "b", "c"]
    assert list(bare_engine._pools) == ["a", "b", "c"]
    [(level, message)] = package_log
    assert level == "WARNING" and "关闭 Redis 连接池时发生异常: gone" in message


def test_close_lets_interrupts_through(bare_engine):
    disconnected = []
    bare_engine._pools = {n: Pool(disconnected, n, KeyboardInterrupt() if n == "a" else None) for n in "ab"}
    with pytest.raises(KeyboardInterrupt):
        bare_engine.close()
    assert disconnected == ["a"]


def test_finalising_closes_and_forgets_the_pools(bare_engine, package_log):
    disconnected = []
    bare_engine._pools = {"a": Pool(disconnected, "a")}
    bare_engine.__del__()
    assert disconnected == ["a"] and bare_engine._pools is None and package_log == []


def test_finalising_logs_a_failing_close(bare_engine, package_log):
    def failing_close():
        raise RuntimeError("cannot close")

    bare_engine._pools = {}
    bare_engine.close = failing_close
    bare_engine.__del__()
    assert bare_engine._pools is None
    [(level, message)] = package_log
    assert level == "WARNING" and "RedisEngine.__del__ 清理异常: cannot close" in message


# ---- other configurations ---------------------------------------------------------------------


def test_loading_builds_lazy_pools_first_name_wins_and_kwargs_stay_out_of_the_log(run_emitting):
    ran = run_emitting(
        """
        from varnolith_core.config.settingsload import AppConfig
        from varnolith_core.engine.kvpool import RedisEngine

        engine = RedisEngine()
        emit({name: {"kwargs": {k: pool.connection_kwargs.get(k) for k in ("host", "port", "db", "password")},
                     "max": pool.max_connections,
                     "connections": len(pool._available_connections) + len(pool._in_use_connections)}
              for name, pool in engine._pools.items()})
        emit([entry.kwargs for entry in AppConfig.storage.redis])
        emit(engine.get_connection("default").ping())
        engine.close()
        engine.close()
        emit([list(engine._pools), engine.get_connection("default").ping()])
        """,
        stores(
            {"name": "cache", "enabled": False, "host": "127.0.0.1"},
            {"name": "default", "host": "127.0.0.1", "port": 6379, "db": 0},
            {"name": "secure", "host": "127.0.0.1", "port": 6380, "db": 3,
             "kwargs": {"password": SECRET, "host": "10.9.9.9", "port": 1, "db": 9, "max_connections": 5}},
            {"name": "default", "host": "127.0.0.1", "port": 6381, "db": 1},
            {"name": "cache", "host": "127.0.0.1", "port": 6379, "db": 2},
        ),
    )
    pools, kwargs, ping, after_close = ran.values
    assert pools == {
        "default": {"kwargs": {"host": "127.0.0.1", "port": 6379, "db": 0, "password": None}, "max": DEFAULT_MAX,
                    "connections": 0},
        "secure": {"kwargs": {"host": "127.0.0.1", "port": 6380, "db": 3, "password": SECRET}, "max": 5,
                   "connections": 0},
        "cache": {"kwargs": {"host": "127.0.0.1", "port": 6379, "db": 2, "password": None}, "max": DEFAULT_MAX,
                  "connections": 0},
    }
    # the entry's own mapping is unchanged
    assert kwargs[2] == {"password": SECRET, "host": "10.9.9.9", "port": 1, "db": 9, "max_connections": 5}
    assert ping is True
    assert after_close == [["default", "secure", "cache"], True]
    assert ran.logs == [
        ("DEBUG", LINE), ("DEBUG", "加载: .yaml - storage - redis"), ("DEBUG", LINE),
        ran.logs[3],
        ("DEBUG", "redis 载入 name: default -> host=127.0.0.1, port=6379, db=0"),
        ("DEBUG", "redis 载入 name: secure -> host=127.0.0.1, port=6380, db=3"),
        ("DEBUG", "redis 载入 name: cache -> host=127.0.0.1, port=6379, db=2"),
    ]
    assert ran.logs[3][0] == "WARNING"
    assert "redis 禁用 name: cache 如需启用，请设置 enabled: true" in ran.logs[3][1]
    assert SECRET not in ran.stderr


def test_a_sentinel_entry_builds_a_master_pool_that_asks_its_sentinels_only_when_it_connects(run_emitting):
    closed = [free_port(), free_port()]
    ran = run_emitting(
        """
        import asyncio
        import redis
        from redis.sentinel import SentinelConnectionPool
        from varnolith_core.engine.kvpool import RedisEngine

        engine = RedisEngine()
        pool = engine._pools["data"]
        emit([type(pool) is SentinelConnectionPool, pool.service_name, pool.is_master,
              {k: pool.connection_kwargs.get(k) for k in ("host", "db", "password", "socket_timeout")},
              [s.connection_pool.connection_kwargs["port"] for s in pool.sentinel_manager.sentinels],
              {k: pool.sentinel_manager.sentinel_kwargs.get(k) for k in ("password", "socket_timeout")}])
        client = engine.get_connection("data")
        emit(client.connection_pool is pool)
        try:
            client.ping()
        except redis.exceptions.ConnectionError as error:
            emit(type(error).__name__)

        async def main():
            client = engine.get_async_connection("data")
            try:
                await client.ping()
            except redis.exceptions.ConnectionError as error:
                emit([type(client).__name__, isinstance(client, redis.asyncio.Redis), type(error).__name__,
                      client.connection_pool.service_name])
            finally:
                await client.aclose()

        asyncio.run(main())
        engine.close()
        """,
        stores({"name": "data", "db": 2, "service_name": "vn", "kwargs": {"password": SECRET, "socket_timeout": 1},
                "sentinels": [{"host": "127.0.0.1", "port": port} for port in closed],
                "sentinel_kwargs": {"password": f"{SECRET}-sentinel", "socket_timeout": 0.5}}),
    )
    assert ran.values == [
        [True, "vn", True, {"host": None, "db": 2, "password": SECRET, "socket_timeout": 1}, closed,
         {"password": f"{SECRET}-sentinel", "socket_timeout": 0.5}],
        True,
        "MasterNotFoundError",
        ["_SentinelMaster", True, "MasterNotFoundError", "vn"],
    ]
    assert ("DEBUG", f"redis 载入 name: data -> Sentinel vn: 127.0.0.1:{closed[0]}, 127.0.0.1:{closed[1]}, db=2") in ran.logs
    assert SECRET not in ran.stderr


def test_an_unreachable_server_fails_only_at_the_first_command(run_emitting):
    ran = run_emitting(
        """
        import redis
        from varnolith_core.engine.kvpool import RedisEngine
        client = RedisEngine().get_connection("down")
        emit("client made")
        try:
            client.ping()
        except redis.exceptions.ConnectionError as error:
            emit(type(error).__name__)
        """,
        stores({"name": "down", "host": "127.0.0.1", "port": 1, "db": 0}),
    )
    assert ran.values == ["client made", "ConnectionError"]


def test_empty_list_and_a_failing_entry(run_emitting):
    ran = run_emitting(
        """
        from varnolith_core.config.settingsload import AppConfig
        from varnolith_core.engine.kvpool import RedisEngine

        engine = RedisEngine()
        emit(engine._pools)
        try:
            engine.get_connection("default")
        except KeyError as error:
            emit("KeyError")
        """,
        stores(),
    )
    assert ran.values == [{}, "KeyError"]
    assert ran.logs == [("DEBUG", LINE), ("DEBUG", "加载: .yaml - storage - redis"), ("DEBUG", LINE)]

    ran = run_emitting(
        """
        from varnolith_core.engine.kvpool import RedisEngine
        try:
            RedisEngine()
        except ValueError as error:
            emit("ValueError")
        engine = RedisEngine()
        emit([engine is RedisEngine._instance, list(engine._pools)])
        """,
        stores({"name": "first", "host": "127.0.0.1"},
               {"name": "odd", "host": "127.0.0.1", "kwargs": {"max_connections": -1}},
               {"name": "last", "host": "127.0.0.1"}),
    )
    assert ran.values == ["ValueError", [True, ["first"]]]
    assert ran.messages().count("加载: .yaml - storage - redis") == 1


@pytest.mark.parametrize("entries, imported", [
    ([], False),
    ([{"name": "cache", "enabled": False, "host": "127.0.0.1"}], False),
    ([{"name": "default", "host": "127.0.0.1", "port": 6379, "db": 0}], True),
])
def test_redis_is_imported_only_for_an_enabled_entry(run_emitting, entries, imported):
    ran = run_emitting(
        """
        import sys
        from varnolith_core.app.lifehost import Application
        from varnolith_core.engine import kvpool
        from varnolith_core.engine.kvpool import RedisEngine

        emit("redis" in sys.modules)
        RedisEngine()
        emit("redis" in sys.modules)
        emit(kvpool.redis is sys.modules["redis"])
        """,
        stores(*entries),
    )
    assert ran.values == [False, imported, True]


# ---- the entry every process shares ----------------------------------------------------------------

def entry(name, enabled=True):
    return {"name": name, "host": "127.0.0.1", "port": 6379, "db": 0, "enabled": enabled}


# entries, storage.shared_redis, the shared entry (or the KeyError's text)
SHARED = {
    "none configured": ([], None, None),
    "the first enabled entry by default": ([entry("off", False), entry("cache"), entry("queue")], None, "cache"),
    "the one named": ([entry("cache"), entry("queue")], "queue", "queue"),
    "empty: none": ([entry("cache")], "", None),
    "a name that is not configured": ([entry("cache")], "shared", KeyError),
    "a name whose entry is disabled": ([entry("shared", False)], "shared", KeyError),
}


@pytest.mark.parametrize("entries, named, shared", SHARED.values(), ids=SHARED.keys())
def test_the_shared_entry(monkeypatch, entries, named, shared):
    from varnolith_core.config.schemas.settingsload import StorageSetting
    from varnolith_core.engine import kvpool

    storage = StorageSetting(redis=entries, shared_redis=named)
    monkeypatch.setattr(kvpool.AppConfig, "storage", storage)
    if shared is KeyError:
        with pytest.raises(KeyError, match=f"storage.shared_redis: Redis 配置 '{named}' 未启用或不存在"):
            RedisEngine.shared_name()
    else:
        assert RedisEngine.shared_name() == shared


def test_an_asynchronous_client_of_an_entry_on_its_own_pool():
    import asyncio

    import redis.asyncio

    key = f"vn-kvpool-{uuid.uuid4().hex}"

    async def main():
        client = RedisEngine().get_async_connection("default")
        try:
            assert isinstance(client, redis.asyncio.Redis)
            await client.set(key, "value", px=60000)
            return await client.get(key)
        finally:
            await client.delete(key)
            await client.aclose()

    assert asyncio.run(main()) == b"value"
