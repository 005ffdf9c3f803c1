"""DatabaseEngine: the registry of synchronous and asynchronous engines by data-source name."""

import asyncio
import uuid

import pytest
from sqlalchemy.engine import Engine
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncEngine

from conftest import settings
from varnolith_core.engine.sqlpool import DatabaseEngine

LINE = "-" * 60
PG_PASSWORD = "pg-secret-pw"

AUTH = {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}
MAIN = {"name": "Main", "dialect": "sqlite", "database": "data/main.db"}
PG = {"name": "Pg", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
      "password": PG_PASSWORD, "database": "test"}


def databases(*entries):
    return settings(storage={"database": list(entries), "redis": [], "disk": []})


# run code: the answers of one statement on each engine of a data source
ROUND_TRIP = """
import asyncio
from sqlalchemy import text
from varnolith_core.engine.sqlpool import DatabaseEngine

db = DatabaseEngine()

async def round_trip(name):
    with db.get_engine(name).connect() as connection:
        sync_answer = connection.execute(text("select 1")).scalar()
    async with db.get_async_engine(name).connect() as connection:
        async_answer = (await connection.execute(text("select 2"))).scalar()
    return [sync_answer, async_answer]
"""


def test_every_enabled_entry_gets_two_working_engines_and_the_log_hides_secrets(run_emitting):
    ran = run_emitting(
        ROUND_TRIP + """
from varnolith_core.utils.pathkit import CoreUtil

emit(str(CoreUtil.get_root_path()))
emit({"async": {n: type(e).__name__ for n, e in db._async_pools.items()},
      "sync": {n: type(e).__name__ for n, e in db._pools.items()}})

async def round_trips():
    answers = {name: await round_trip(name) for name in db._pools}
    await db.async_close()
    return answers

emit(asyncio.run(round_trips()))
""",
        databases(
            {**AUTH, "connect_args": {"timeout": 7.5, "check_same_thread": False}},
            {**MAIN, "name": "Off", "enabled": False},
            PG,
            {**MAIN, "echo": True},
        ),
    )
    root, engines, answers = ran.values
    assert engines == {"async": {"Auth": "AsyncEngine", "Pg": "AsyncEngine", "Main": "AsyncEngine"},
                       "sync": {"Auth": "Engine", "Pg": "Engine", "Main": "Engine"}}
    assert answers == {"Auth": [1, 2], "Pg": [1, 2], "Main": [1, 2]}
    assert ran.messages("DEBUG") == [
        LINE, "加载: .yaml - storage - database",
        LINE, "数据源 载入 name: Auth  - 日志抑制",
        # a relative SQLite file lies under the project root
        f"异步请求 url: sqlite+aiosqlite:///{root}/data/auth.db ",
        f"同步请求 url: sqlite:///{root}/data/auth.db ",
        "请求参数 args: check_same_thread, timeout ",  # the file lists them sorted
        LINE, "数据源 载入 name: Pg  - 日志抑制",
        "异步请求 url: postgresql+asyncpg://postgres:***@127.0.0.1:5432/test ",
        "同步请求 url: postgresql+psycopg2://postgres:***@127.0.0.1:5432/test ",
        "请求参数 args:  ",
        LINE, "数据源 载入 name: Main  - 日志启用",
        f"异步请求 url: sqlite+aiosqlite:///{root}/data/main.db ",
        f"同步请求 url: sqlite:///{root}/data/main.db ",
        "请求参数 args:  ",
    ]
    [warning] = ran.messages("WARNING")
    assert "database 禁用 name: Off 如需启用，请设置 enabled: true " in warning
    # connect arguments by name only; the password nowhere
    assert "7.5" not in ran.stderr
    assert PG_PASSWORD not in ran.stderr + ran.stdout


def test_engine_options_and_the_asynchronous_drivers_own_arguments(run_emitting):
    """PostgreSQL's two drivers name the connect timeout differently: psycopg2 takes `connect_timeout`,
    asyncpg `timeout`, and each refuses the other's. The pool options go to both engines."""
    ran = run_emitting(
        ROUND_TRIP + """
async def main():
    found = {}
    for name in db._pools:
        pools = [db.get_engine(name).pool, db.get_async_engine(name).pool]
        found[name] = [*await round_trip(name), [[pool._timeout, pool.size()] for pool in pools]]
    await db.async_close()
    return found

emit(asyncio.run(main()))
""",
        databases(
            {**PG, "connect_args": {"connect_timeout": 3}, "async_connect_args": {"timeout": 3},
             "engine_args": {"pool_timeout": 4, "pool_size": 2}},
            {**AUTH, "connect_args": {"timeout": 3}, "engine_args": {"pool_timeout": 6}},
        ),
    )
    assert ran.values == [{"Pg": [1, 2, [[4, 2], [4, 2]]], "Auth": [1, 2, [[6, 5], [6, 5]]]}]


def test_repeated_name_keeps_the_last_entry_in_the_place_of_the_first(run_emitting):
    ran = run_emitting(
        """
        from pathlib import Path
        from varnolith_core.engine.sqlpool import DatabaseEngine
        from varnolith_core.utils.pathkit import CoreUtil
        db = DatabaseEngine()
        root = CoreUtil.get_root_path()
        emit([list(db._pools), list(db._async_pools),
              str(Path(db.get_engine("Main").url.database).relative_to(root)),
              str(Path(db.get_async_engine(name="Main").url.database).relative_to(root))])
        """,
        databases({**MAIN, "database": "data/first.db"}, AUTH, {**MAIN, "database": "data/second.db"}),
    )
    assert ran.values == [[["Main", "Auth"], ["Main", "Auth"], "data/second.db", "data/second.db"]]


def test_empty_list_gives_empty_registry_and_no_gather_on_async_close(run_emitting):
    ran = run_emitting(
        """
        import asyncio
        from types import SimpleNamespace
        from varnolith_core.engine import sqlpool
        from varnolith_core.engine.sqlpool import DatabaseEngine

        db = DatabaseEngine()
        failures = []
        for lookup in (lambda: db.get_engine("Auth"), lambda: db.get_async_engine("Auth"),
                       lambda: db.support_schema("Auth"), lambda: DatabaseEngine("Auth")):
            try:
                lookup()
            except KeyError as error:
                failures.append(list(error.args))
        gathered = []
        sqlpool.asyncio = SimpleNamespace(gather=lambda *aws: gathered.append(aws))
        asyncio.run(db.async_close())
        emit([db._pools, db._async_pools, failures, len(gathered)])
        """,
        databases(),
    )
    assert ran.values == [[{}, {}, [["Auth"]] * 4, 0]]
    assert ran.logs == [("DEBUG", LINE), ("DEBUG", "加载: .yaml - storage - database")]


def test_name_is_type_checked_before_the_first_load(run_emitting):
    ran = run_emitting(
        """
        from varnolith_core.engine.sqlpool import DatabaseEngine
        try:
            DatabaseEngine(3)
        except TypeError as error:
            emit([str(error), DatabaseEngine._instance is None])
        emit(type(DatabaseEngine()).__name__)
        """,
        databases(AUTH),
    )
    assert ran.values == [["Argument 'name' has incorrect type (expected str, got int)", True], "DatabaseEngine"]
    # the load ran once, after the refused call
    assert ran.messages().count("加载: .yaml - storage - database") == 1


# ---- in this process: Auth and Main on SQLite, Pg on PostgreSQL ------------------------------


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, "registry"),
    ((None, False), {}, "registry"),
    ((), {"name": None, "async_engine": 0}, "registry"),
    (("Auth",), {}, ("async", "Auth")),
    (("Pg", "yes"), {}, ("async", "Pg")),
    (("Auth", 0), {}, ("sync", "Auth")),
    ((), {"name": "Main", "async_engine": False}, ("sync", "Main")),
])
def test_construction_returns_the_registry_or_an_engine(args, kwargs, expected):
    registry = DatabaseEngine()
    result = DatabaseEngine(*args, **kwargs)
    if expected == "registry":
        assert result is registry and type(result) is DatabaseEngine
    else:
        kind, name = expected
        pools = registry._async_pools if kind == "async" else registry._pools
        assert result is pools[name]
        assert isinstance(result, AsyncEngine if kind == "async" else Engine)


class Name(str):
    pass


@pytest.mark.parametrize("call, error, text", [
    (lambda: DatabaseEngine(""), KeyError, ""),
    (lambda: DatabaseEngine("auth"), KeyError, "auth"),
    (lambda: DatabaseEngine("Missing", False), KeyError, "Missing"),
    (lambda: DatabaseEngine().get_engine("Missing"), KeyError, "Missing"),
    (lambda: DatabaseEngine().get_async_engine(name="Missing"), KeyError, "Missing"),
    (lambda: DatabaseEngine().support_schema("Missing"), KeyError, "Missing"),
    (lambda: DatabaseEngine(b"Auth"), TypeError, "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda: DatabaseEngine(Name("Auth")), TypeError, "Argument 'name' has incorrect type (expected str, got Name)"),
    (lambda: DatabaseEngine().get_engine(None), TypeError,
     "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: DatabaseEngine().get_async_engine(1), TypeError,
     "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: DatabaseEngine().support_schema(name=True), TypeError,
     "Argument 'name' has incorrect type (expected str, got bool)"),
])
def test_lookup_errors(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert caught.value.args == (text,)


@pytest.mark.parametrize("name, expected", [("Auth", False), ("Main", False), ("Pg", True)])
def test_support_schema_follows_the_dialect(name, expected):
    assert DatabaseEngine().support_schema(name) is expected
    assert DatabaseEngine().support_schema(name=name) is expected


def test_sqlite_engines_check_foreign_keys_on_every_connection():
    """SQLite refuses a reference to a missing row, as the other databases do, on the synchronous and
    the asynchronous engine, on a new connection too."""
    from sqlalchemy import text

    table = f"fk_child_{uuid.uuid4().hex[:10]}"
    registry = DatabaseEngine()

    async def asynchronous():
        engine = registry.get_async_engine("Main")
        try:
            async with engine.connect() as connection:
                flag = (await connection.execute(text("PRAGMA foreign_keys"))).scalar()
                with pytest.raises(IntegrityError, match="FOREIGN KEY"):
                    await connection.execute(text(f"INSERT INTO {table} (parent_id) VALUES (5)"))
            return flag
        finally:
            await engine.dispose()

    engine = registry.get_engine("Main")
    with engine.begin() as connection:
        connection.execute(text(f"CREATE TABLE {table}_parent (id INTEGER PRIMARY KEY)"))
        connection.execute(text(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, "
                                f"parent_id INTEGER REFERENCES {table}_parent (id))"))
    try:
        engine.dispose()  # a new connection
        with engine.connect() as connection:
            assert connection.execute(text("PRAGMA foreign_keys")).scalar() == 1
            with pytest.raises(IntegrityError, match="FOREIGN KEY"):
                connection.execute(text(f"INSERT INTO {table} (parent_id) VALUES (5)"))
        assert asyncio.run(asynchronous()) == 1
    finally:
        with engine.begin() as connection:
            connection.execute(text(f"DROP TABLE {table}"))
            connection.execute(text(f"DROP TABLE {table}_parent"))


# ---- closing ----------------------------------------------------------------------------------


def test_close_and_async_close_dispose_their_own_engines_only(run_emitting):
    ran = run_emitting(
        """
        import asyncio
        from types import SimpleNamespace
        from sqlalchemy import text
        from varnolith_core.engine import sqlpool
        from varnolith_core.engine.sqlpool import DatabaseEngine

        db = DatabaseEngine()
        sync_engines, async_engines = dict(db._pools), dict(db._async_pools)
        gathered = []
        def gather(*awaitables):
            gathered.append(len(awaitables))
            return asyncio.gather(*awaitables)
        sqlpool.asyncio = SimpleNamespace(gather=gather)

        async def use_then_close():
            for engine in async_engines.values():
                async with engine.connect() as connection:
                    await connection.execute(text("select 1"))
            pooled = [e.sync_engine.pool.checkedin() for e in async_engines.values()]
            result = await db.async_close()
            return pooled, [e.sync_engine.pool.checkedin() for e in async_engines.values()], result

        pooled, disposed, result = asyncio.run(use_then_close())
        emit({"async pooled": pooled, "async after": disposed, "result": result, "gathered": gathered,
              "async pools": list(db._async_pools), "sync pools": list(db._pools)})
        try:
            DatabaseEngine("Auth")
        except KeyError as error:
            emit(["async lookup", list(error.args)])
        emit(["sync still", DatabaseEngine("Auth", False) is sync_engines["Auth"]])

        for engine in sync_engines.values():
            with engine.connect() as connection:
                connection.execute(text("select 1"))
        pooled = [e.pool.checkedin() for e in sync_engines.values()]
        result = db.close()
        emit({"sync pooled": pooled, "sync after": [e.pool.checkedin() for e in sync_engines.values()],
              "result": result, "sync pools": list(db._pools), "same": DatabaseEngine() is db})
        """,
        databases(AUTH, PG),
    )
    first, async_lookup, sync_still, second = ran.values
    assert first == {"async pooled": [1, 1], "async after": [0, 0], "result": None, "gathered": [2],
                     "async pools": [], "sync pools": ["Auth", "Pg"]}
    assert async_lookup == ["async lookup", ["Auth"]]
    assert sync_still == ["sync still", True]
    assert second == {"sync pooled": [1, 1], "sync after": [0, 0], "result": None, "sync pools": [], "same": True}
    assert ran.messages().count("加载: .yaml - storage - database") == 1


def test_reopen_puts_the_released_engines_back_for_a_new_event_loop(run_emitting):
    ran = run_emitting(
        """
        import asyncio
        from sqlalchemy import text
        from varnolith_core.engine.sqlpool import DatabaseEngine

        db = DatabaseEngine()
        engines = dict(db._async_pools)

        async def serve():
            # each loop its own connections: PostgreSQL's do not survive their loop
            answers = []
            for name in ("Auth", "Pg"):
                async with DatabaseEngine(name).connect() as connection:
                    answers.append((await connection.execute(text("select 1"))).scalar())
            await db.async_close()
            return answers

        emit(db.reopen_async_engines())  # nothing released yet: nothing changes
        for _ in range(2):
            emit([asyncio.run(serve()), list(db._async_pools)])
            db.reopen_async_engines()
            emit([name for name, engine in db._async_pools.items() if engine is engines[name]])
        db.reopen_async_engines()
        emit(list(db._async_pools))
        """,
        databases(AUTH, PG),
    )
    assert ran.values == [None, [[1, 1], []], ["Auth", "Pg"], [[1, 1], []], ["Auth", "Pg"], ["Auth", "Pg"]]


class FakeEngine:
    def __init__(self, log, name, fail=False):
        self.log, self.name, self.fail = log, name, fail

    def dispose(self):
        self.log.append(self.name)
        if self.fail:
            raise RuntimeError("boom")

    async def dispose_async(self):
        await asyncio.sleep(0)
        self.dispose()


@pytest.fixture
def bare_registry():
    """An unloaded DatabaseEngine instance, apart from the process's registry."""
    registry = object.__new__(DatabaseEngine)
    yield registry
    registry._pools, registry._async_pools = {}, {}


def test_close_stops_at_a_failing_disposal_and_keeps_the_mapping(bare_registry, package_log):
    disposed = []
    bare_registry._pools = {n: FakeEngine(disposed, n, fail=n == "b") for n in "abc"}
    with pytest.raises(RuntimeError, match="boom"):
        bare_registry.close()
    assert disposed == ["a", "b"]
    assert list(bare_registry._pools) == ["a", "b", "c"]

    assert bare_registry.__del__() is None
    assert package_log[-1][0] == "WARNING"
    assert "DatabaseEngine.__del__ 同步资源关闭异常: boom" in package_log[-1][1]


def test_async_close_runs_every_disposal_and_reports_the_failure(bare_registry):
    disposed = []
    engines = {n: FakeEngine(disposed, n, fail=n == "b") for n in "abc"}
    bare_registry._async_pools = {n: type("E", (), {"dispose": e.dispose_async})() for n, e in engines.items()}
    with pytest.raises(RuntimeError, match="boom"):
        asyncio.run(bare_registry.async_close())
    assert sorted(disposed) == ["a", "b", "c"]
    assert list(bare_registry._async_pools) == ["a", "b", "c"]


def test_a_failing_entry_ends_the_load_and_leaves_the_half_built_registry(run_emitting):
    ran = run_emitting(
        """
        from varnolith_core.engine.sqlpool import DatabaseEngine
        try:
            DatabaseEngine()
        except Exception as error:
            emit(type(error).__name__)
        db = DatabaseEngine()
        emit([db is DatabaseEngine._instance, list(db._async_pools), list(db._pools)])
        try:
            DatabaseEngine("Main")
        except KeyError as error:
            emit(list(error.args))
        """,
        databases(AUTH, {"name": "Bad", "url": "::not a url::", "async_url": "sqlite+aiosqlite:///data/bad.db"},
                  MAIN),
    )
    assert ran.values == ["ArgumentError", [True, ["Auth", "Bad"], ["Auth"]], ["Main"]]
    assert ran.messages().count("加载: .yaml - storage - database") == 1


def test_concurrent_first_constructions_make_one_registry(run_emitting):
    ran = run_emitting(
        """
        import threading
        from varnolith_core.engine.sqlpool import DatabaseEngine
        barrier = threading.Barrier(8)
        seen = []
        def construct():
            barrier.wait()
            seen.append(DatabaseEngine())
        threads = [threading.Thread(target=construct) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        emit([len(seen), len({id(x) for x in seen}), seen[0] is DatabaseEngine._instance,
              DatabaseEngine._lock.locked()])
        """,
        databases(AUTH, MAIN),
    )
    assert ran.values == [[8, 1, True, False]]
    assert ran.messages().count("加载: .yaml - storage - database") == 1
