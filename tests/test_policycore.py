"""PermissionEngine: the policy enforcer over the rule table of the "Auth" data source."""

import uuid

import psycopg2
import pytest

from conftest import DEFAULT_SETTINGS, pg_auth, settings
from varnolith_core.engine.policycore import PermissionEngine

LINE = "-" * 60
PG_PASSWORD = "pg-auth-secret"

SQLITE_AUTH = {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}
PG_AUTH = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
           "password": PG_PASSWORD, "database": "test"}


def config(*databases, rebuild=True):
    auth = {**DEFAULT_SETTINGS["auth"], "rebuild_auth_rule": rebuild}
    return settings(storage={"database": list(databases), "redis": [], "disk": []}, auth=auth)


def pg_connect():
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
    connection.autocommit = True
    return connection


@pytest.fixture
def pg_schema():
    """A schema of this test's own on the PostgreSQL server, dropped afterwards."""
    name = f"vn_policy_{uuid.uuid4().hex[:12]}"
    with pg_connect() as connection, connection.cursor() as cursor:
        cursor.execute(f'CREATE SCHEMA "{name}"')
    yield name
    connection = pg_connect()
    with connection.cursor() as cursor:
        cursor.execute(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')
    connection.close()


# The whole life of the rule table: created, filled through the enforcer, read back, emptied.
# SCHEMA (None or a name) is set on AuthRule before the engine loads; a host table in the
# default metadata must not be created by the adapter.
LIFE = """
import asyncio
from pathlib import Path
from sqlalchemy import func, inspect, select
from sqlmodel import Field, SQLModel
from casbin import AsyncEnforcer
from casbin_async_sqlalchemy_adapter import Adapter
from varnolith_core.engine import policycore
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule
from varnolith_core.services.sessiondesk import DBEngineService

SCHEMA = {schema!r}

class HostTable(SQLModel, table=True):
    __tablename__ = "{host_table}"
    id: int = Field(default=None, primary_key=True)

if SCHEMA:
    AuthRule.__table__.schema = SCHEMA

asked = []
real_inspect = policycore.inspect
class Inspector:
    def __init__(self, connection):
        self.inspector = real_inspect(connection)
    def has_table(self, *args):
        asked.append(list(args))
        return self.inspector.has_table(*args)
policycore.inspect = Inspector

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()
emit({{"same": PermissionEngine() is engine and engine.get_async_enforcer() is enforcer,
       "schema": AuthRule.__table__.schema, "project": str(Path.cwd().resolve()),
       "engine": engine.engine is DBEngineService.get_auth_async_engine(),
       "enforcer": isinstance(enforcer, AsyncEnforcer) and type(enforcer) is policycore.CachedAsyncEnforcer,
       "auto_save": enforcer.auto_save,
       "role_links": enforcer.auto_build_role_links,
       "adapter": type(engine.adapter) is Adapter and engine.adapter._db_class is AuthRule and
                  enforcer.adapter is engine.adapter}})

async def tables():
    async with engine.engine.connect() as connection:
        return sorted(await connection.run_sync(lambda c: real_inspect(c).get_table_names(schema=SCHEMA or None)))

async def stored():
    async with engine.engine.connect() as connection:
        return (await connection.execute(select(func.count()).select_from(AuthRule))).scalar()

async def life():
    await engine.check_table()
    emit({{"step": "created", "tables": await tables(), "stored": await stored(), "asked": asked}})
    await enforcer.add_policy("role::admin", "/doc", "GET")
    await enforcer.add_grouping_policy("role::editor", "role::admin")
    await enforcer.add_grouping_policy("user::bob", "role::editor")
    count = await stored()
    enforcer.clear_policy()
    await enforcer.load_policy()
    emit({{"step": "filled", "stored": count, "policy": enforcer.get_policy(),
           "grouping": enforcer.get_grouping_policy(),
           "roles": sorted(await enforcer.get_implicit_roles_for_user("user::bob")),
           "answers": [enforcer.enforce("user::bob", "/doc", "GET"), enforcer.enforce("user::bob", "/doc", "POST"),
                       enforcer.enforce("user::bob", "/doc/1", "GET"), enforcer.enforce("user::eve", "/doc", "GET"),
                       enforcer.enforce("role::admin", "/doc", "GET")]}})
    asked.clear()
    await engine.check_table()
    emit({{"step": "checked again", "stored": await stored(), "policy": enforcer.get_policy(), "asked": asked}})
    await DatabaseEngine().async_close()

asyncio.run(life())
"""


POLICY_TABLES = ["auth_instance_lease", "auth_rule", "auth_rule_declared", "auth_rule_version"]


def asked_for_each(*schema):
    """The existence check's questions when every policy table exists."""
    return [[table, *schema] for table in POLICY_TABLES]


def test_rule_table_life_on_sqlite(run_emitting):
    ran = run_emitting(LIFE.format(schema=None, host_table="host_table"), config(SQLITE_AUTH))
    loaded, created, filled, checked = ran.values
    assert loaded == {"same": True, "schema": "", "engine": True, "enforcer": True, "auto_save": True,
                      "role_links": True, "adapter": True, "project": loaded["project"]}
    # the first table found missing ends the check
    asked = created.pop("asked")
    assert created == {"step": "created", "tables": POLICY_TABLES, "stored": 0}
    assert len(asked) == 1 and asked[0][0] in POLICY_TABLES
    check_filled(filled)
    # a later check creates nothing and leaves the rules stored
    assert checked == {"step": "checked again", "stored": 3, "policy": [["role::admin", "/doc", "GET"]],
                       "asked": asked_for_each()}

    auth_db = f"{loaded['project']}/data/auth.db"  # under the project root, where the process started
    assert ran.messages() == [
        LINE, "加载: .yaml - auth ", LINE, "验证模型: casbin 「访问控制框架」",
        # the database registry loads on the way, under the policy lock
        LINE, "加载: .yaml - storage - database",
        LINE, "数据源 载入 name: Auth  - 日志抑制", f"异步请求 url: sqlite+aiosqlite:///{auth_db} ",
        f"同步请求 url: sqlite:///{auth_db} ", "请求参数 args:  ",
        f"数据存储: name: Auth - sqlite+aiosqlite:///{auth_db}",
        f"模型文件: {loaded_model(ran)}",
        "正在创建数据表...",
    ]


def loaded_model(ran):
    """The model file of the run's project."""
    return ran.values[0]["project"] + "/config/casbin/model.conf"


def check_filled(filled):
    assert filled == {
        "step": "filled", "stored": 3,
        "policy": [["role::admin", "/doc", "GET"]],
        "grouping": [["role::editor", "role::admin"], ["user::bob", "role::editor"]],
        "roles": ["role::admin", "role::editor"],
        # bob reaches admin through editor; other actions and objects, and other users, are refused
        "answers": [True, False, False, False, True],
    }


def test_rule_table_life_on_postgresql_in_the_declared_schema(run_emitting, pg_schema):
    host_table = f"{pg_schema}_host"
    ran = run_emitting(LIFE.format(schema=pg_schema, host_table=host_table), config(PG_AUTH))
    loaded, created, filled, checked = ran.values
    assert loaded["schema"] == pg_schema and loaded["same"] and loaded["adapter"]
    asked = created.pop("asked")
    assert created == {"step": "created", "tables": POLICY_TABLES, "stored": 0}
    assert len(asked) == 1 and asked[0][1] == pg_schema
    check_filled(filled)
    assert checked["stored"] == 3 and checked["asked"] == asked_for_each(pg_schema)

    assert "数据存储: name: Auth - postgresql+asyncpg://postgres:***@127.0.0.1:5432/test" in ran.messages()
    assert PG_PASSWORD not in ran.stderr + ran.stdout
    with pg_connect() as connection, connection.cursor() as cursor:
        cursor.execute("select to_regclass(%s), to_regclass(%s), to_regclass(%s)",
                       (f"{pg_schema}.auth_rule", f"{pg_schema}.auth_rule_version", f"public.{host_table}"))
        assert cursor.fetchone() == (f"{pg_schema}.auth_rule", f"{pg_schema}.auth_rule_version", None)


@pytest.mark.parametrize("rebuild", [True, False])
def test_check_table_creates_the_policy_tables_whatever_the_rebuild_setting(run_emitting, rebuild):
    ran = run_emitting(
        """
        import asyncio
        from sqlalchemy import inspect
        from varnolith_core.engine.policycore import PermissionEngine
        from varnolith_core.services.sessiondesk import DBEngineService

        engine = PermissionEngine()
        async def main():
            await engine.check_table()
            async with DBEngineService.get_auth_async_engine().connect() as connection:
                return await connection.run_sync(lambda c: inspect(c).get_table_names())
        emit(sorted(asyncio.run(main())))
        """,
        config(SQLITE_AUTH, rebuild=rebuild),
    )
    assert ran.values == [POLICY_TABLES]
    assert ran.messages()[-1] == "正在创建数据表..."


# what happens between the check for the rule table and its creation, and what check_table then does
CREATED_MEANWHILE = {
    # several workers starting on a fresh database: another one created the table meanwhile
    "another worker created the table": ("await other_worker.create_table()", ["created", []]),
    # a creation that fails and leaves no table is a failure
    "the database refuses the creation": ("engine.adapter.create_table = refuse", ["OperationalError"]),
}


@pytest.mark.parametrize("meanwhile, outcome", CREATED_MEANWHILE.values(), ids=CREATED_MEANWHILE.keys())
def test_a_rule_table_created_since_the_check(run_emitting, meanwhile, outcome):
    ran = run_emitting(
        f"""
        import asyncio
        from casbin_async_sqlalchemy_adapter import Adapter
        from sqlalchemy.exc import OperationalError
        from varnolith_core.engine.policycore import PermissionEngine
        from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule
        from varnolith_core.services.sessiondesk import DBEngineService

        engine = PermissionEngine()
        other_worker = Adapter(engine=DBEngineService.get_auth_async_engine(), db_class=AuthRule)
        checks = []


        async def refuse():
            raise OperationalError("CREATE TABLE auth_rule", {{}}, Exception("disk I/O error"))


        async def first_check_before_the_other_worker():
            checks.append(1)
            return False if len(checks) == 1 else await PermissionEngine._check_table_exists(engine)


        async def main():
            assert await engine._check_table_exists() is False
            engine._check_table_exists = first_check_before_the_other_worker
            {meanwhile}
            try:
                await engine.check_table()
            except OperationalError as error:
                return [type(error).__name__]
            return ["created", engine.get_async_enforcer().get_policy()]


        emit(asyncio.run(main()))
        """,
        config(SQLITE_AUTH),
    )
    assert ran.values == [outcome]


@pytest.mark.parametrize("breakage, databases, error", [
    ("", [{**SQLITE_AUTH, "name": "Main"}], "KeyError"),
    ("(project / 'config' / 'casbin' / 'model.conf').unlink()", [SQLITE_AUTH], "FileNotFoundError"),
])
def test_a_failed_load_leaves_the_half_built_instance(run_emitting, breakage, databases, error):
    ran = run_emitting(
        f"""
        from pathlib import Path
        project = Path.cwd()
        {breakage}
        from varnolith_core.engine.policycore import PermissionEngine
        try:
            PermissionEngine()
        except Exception as failure:
            emit([type(failure).__name__, str(failure)])
        engine = PermissionEngine()
        emit([engine is PermissionEngine._instance, engine._enforcer, PermissionEngine._lock.locked()])
        try:
            engine.get_async_enforcer()
        except RuntimeError as failure:
            emit(str(failure))
        """,
        config(*databases),
    )
    failure, state, message = ran.values
    assert failure[0] == error
    assert state == [True, None, False]
    assert message == "PermissionEngine 未正确初始化"
    assert ran.messages().count("加载: .yaml - auth ") == 1


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"name": "Auth"}), ((None,), {})])
def test_construction_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        PermissionEngine(*args, **kwargs)


LOCKS = """
import threading
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.engine.sqlpool import DatabaseEngine

events = []
class Recorded:
    def __init__(self, name):
        self.name, self.lock = name, threading.Lock()
    def acquire(self, *args):
        events.append(self.name + " acquire")
        return self.lock.acquire(*args)
    def release(self):
        events.append(self.name + " release")
        self.lock.release()
    def locked(self):
        return self.lock.locked()
"""


def test_policy_lock_is_taken_before_the_database_lock(run_emitting):
    ran = run_emitting(
        LOCKS + """
PermissionEngine._lock, DatabaseEngine._lock = Recorded("policy"), Recorded("database")
engine = PermissionEngine()
emit([events, DatabaseEngine._instance is not None, engine.engine is DatabaseEngine("Auth")])
""",
        config(SQLITE_AUTH),
    )
    assert ran.values == [[["policy acquire", "database acquire", "database release", "policy release"], True, True]]


def test_database_engine_never_takes_the_policy_lock(run_emitting):
    ran = run_emitting(
        LOCKS + """
PermissionEngine._lock = Recorded("policy")
DatabaseEngine()
events.append("database built")
PermissionEngine()
emit(events)
""",
        config(SQLITE_AUTH),
    )
    assert ran.values == [["database built", "policy acquire", "policy release"]]


def test_a_construction_during_the_first_load_waits_for_it(run_emitting):
    ran = run_emitting(
        """
        import threading
        from varnolith_core.engine import policycore
        from varnolith_core.engine.policycore import PermissionEngine

        loading, go, started = threading.Event(), threading.Event(), threading.Event()
        real = policycore.DBEngineService
        class SlowService:
            @staticmethod
            def get_auth_async_engine():
                loading.set()
                go.wait()
                return real.get_auth_async_engine()
        policycore.DBEngineService = SlowService

        seen = {}
        def first():
            seen["first"] = PermissionEngine()
        def second():
            started.set()
            engine = PermissionEngine()
            seen["second loaded"] = engine._enforcer is not None
            seen["second"] = engine
        a = threading.Thread(target=first)
        a.start()
        loading.wait()
        b = threading.Thread(target=second)
        b.start()
        started.wait()
        go.set()
        a.join()
        b.join()
        emit([seen["second loaded"], seen["first"] is seen["second"]])
        """,
        config(SQLITE_AUTH),
    )
    assert ran.values == [[True, True]]
    assert ran.messages().count("加载: .yaml - auth ") == 1


# ---- changes announced to the other processes, and followed ------------------------------------------

ANNOUNCED = """
import asyncio
from sqlalchemy import text
from varnolith_core.engine.policycore import PermissionEngine, PolicyWatcher

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()


async def version():
    async with engine.engine.connect() as connection:
        return (await connection.execute(text("select version from auth_rule_version where id = 1"))).scalar()


async def main():
    await engine.check_table()
    first = await version()
    await enforcer.add_policy("role::clerk", "item", "read")
    await enforcer.add_grouping_policy("user::bob", "role::clerk")
    await enforcer.remove_grouping_policy("user::bob", "role::clerk")
    emit([type(enforcer.watcher) is PolicyWatcher, first, await version()])
    # where the version cannot grow, the change is not stored: no process would ever load it
    async with engine.engine.begin() as connection:
        await connection.execute(text("drop table auth_rule_version"))
    try:
        await enforcer.add_policy("role::clerk", "item", "write")
    except Exception as error:
        emit(type(error).__name__)
    held = enforcer.get_policy()
    enforcer.clear_policy()
    await enforcer.load_policy()
    emit([held, enforcer.get_policy()])


asyncio.run(main())
"""


def test_every_stored_change_grows_the_version_and_none_is_stored_without_it(run_emitting):
    ran = run_emitting(ANNOUNCED, config(SQLITE_AUTH))
    watched, first, after = ran.values[0]
    assert watched and after == first + 3
    assert ran.values[1] == "OperationalError"
    assert ran.values[2] == [[["role::clerk", "item", "read"]]] * 2
    assert ran.messages("WARNING") == []


UNANNOUNCED = """
import asyncio
from sqlalchemy import text
from varnolith_core.engine.policycore import PermissionEngine

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()


async def main():
    await engine.check_table()
    await enforcer.add_policy("role::clerk", "item", "read")
    async with engine.engine.connect() as connection:
        emit([list(row) for row in await connection.execute(text("select ptype, v0, v1, v2 from auth_rule"))])
        emit((await connection.execute(text("select version from auth_rule_version where id = 1"))).scalar())


asyncio.run(main())
"""


def test_a_change_whose_notice_fails_is_stored_and_the_failure_only_logged(run_emitting):
    from test_example_hostapp import free_port

    nobody = [{"name": "shared", "host": "127.0.0.1", "port": free_port(), "db": 0}]
    ran = run_emitting(UNANNOUNCED, settings(storage={"database": [SQLITE_AUTH], "redis": nobody, "disk": []}))
    assert ran.values == [[["p", "role::clerk", "item", "read"]], 1]
    warnings = ran.messages("WARNING")
    assert len(warnings) == 1 and "策略变更通知失败，其他进程将读取策略版本后载入: " in warnings[0]


FOLLOWED = """
import asyncio
import time

import psycopg2
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.services.policydesk import PermissionService

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()
channel = "vn_policy_" + engine.store_namespace()


def another_process(sql):
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=DATABASE)
    connection.autocommit = True
    with connection.cursor() as cursor:
        cursor.execute(sql)
    connection.close()


def store_elsewhere(member):
    another_process(f"begin; insert into auth_rule (ptype, v0, v1) values ('g', '{member}', 'role::clerk'); "
                    f"update auth_rule_version set version = version + 1; select pg_notify('{channel}', ''); commit")


async def until(condition, what):
    deadline = time.monotonic() + 20
    while not condition():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.05)


async def main():
    await PermissionService().initialize({"clerk": {"item": ["read"]}})
    await engine.start_watching()
    store_elsewhere("user::amy")
    started = time.monotonic()
    await until(lambda: enforcer.enforce("user::amy", "item", "read"), "amy")
    followed_in = time.monotonic() - started
    # the connection that listens is lost: the process listens again, and follows what changed meanwhile
    another_process(f"select pg_terminate_backend(pid) from pg_stat_activity where query like 'LISTEN%{channel}%'")
    store_elsewhere("user::ben")
    await until(lambda: enforcer.enforce("user::ben", "item", "read"), "ben")
    await until(lambda: not engine._channel_down, "listening again")
    await engine.stop_watching()
    emit([followed_in < 2, engine._watch_task])


asyncio.run(main())
"""


def test_a_change_stored_by_another_process_is_followed_also_after_a_lost_connection(run_emitting, pg_database):
    database = pg_database()
    ran = run_emitting(f"DATABASE = {database!r}\n" + FOLLOWED, config(pg_auth(database)), timeout=60)
    assert ran.values == [[True, None]]
    interrupted = [message for message in ran.messages("WARNING")
                   if "策略变更通知中断，改为每 0.5 秒读取策略版本: " in message]
    assert len(interrupted) == 1
    assert ran.messages("INFO").count("策略变更通知已恢复") == 1
