"""Application on real engines, each case in a fresh interpreter with a project of its own: the
order of `run`, router discovery of the core package and of the configured route packages, the
development checks (tables and default administrators in real SQLite files), policy seeding, the
shut-down part releasing the Redis pools and the asynchronous engines, and failing steps."""

import textwrap

import pytest

from conftest import DEFAULT_SETTINGS, settings

SEPARATOR = "-" * 60
STORAGE = {
    "database": [
        {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"},
        {"name": "Main", "dialect": "sqlite", "database": "data/main.db"},
    ],
    "redis": [{"name": "default", "host": "127.0.0.1", "port": 6379, "db": 0}],
    "disk": [],
}


def host_settings(routers=(), model="dev", **auth):
    return settings(storage=STORAGE, routers=list(routers),
                    environment={**DEFAULT_SETTINGS["environment"], "model": model},
                    auth={**DEFAULT_SETTINGS["auth"], **auth})


@pytest.fixture
def host(project_factory, run_emitting):
    """host(prelude, code, files, config) -> Emitted: `prelude` and `code` run in a new project
    holding `files` (relative path -> Python source) and the settings `config`."""

    def run(prelude, code, files=None, config=None):
        code = textwrap.dedent(prelude) + textwrap.dedent(code)
        folder = project_factory(config if config is not None else host_settings())
        for path, source in (files or {}).items():
            target = folder / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source), encoding="utf-8")
        return run_emitting(code, cwd=folder)

    return run


def route_module(prefix, router_tags=None, route_tags=None, **router_options):
    """A route module: one AuthRouter with two routes, the first with `route_tags` of its own."""
    options = {"prefix": prefix, **router_options}
    if router_tags is not None:
        options["tags"] = router_tags
    arguments = ", ".join(f"{key}={value!r}" for key, value in options.items())
    own_tags = f", tags={route_tags!r}" if route_tags else ""
    return f"""
        from varnolith_core.auth.guardpath import AuthRouter

        router = AuthRouter({arguments})


        @router.get("/one", auth=False{own_tags})
        def one():
            return {{"route": "one"}}


        @router.get("/two", auth=False)
        def two():
            return {{"route": "two"}}
    """


RECORD_INCLUDES = """
    from varnolith_core.app.lifehost import Application

    includes = []


    class Host(Application):
        def _init_fastapi(self):
            fastapi = super()._init_fastapi()
            include = fastapi.include_router

            def recorded(**keywords):
                includes.append([keywords["router"].prefix, keywords["prefix"], keywords["tags"]])
                return include(**keywords)

            fastapi.include_router = recorded
            return fastapi
"""


# The routers of the core package: those of the enumeration tables, in the scanner's order.
CORE_ROUTERS = ["/choiceitem", "/v1/enums/schema", "/choiceslot"]


def core_and_host(includes):
    """The mounts of the core package's routers, which come first, and the others."""
    return includes[:len(CORE_ROUTERS)], includes[len(CORE_ROUTERS):]


# ---- run ---------------------------------------------------------------------------------------

def test_run_builds_calls_back_starts_engines_discovers_and_registers_handlers_in_order(host):
    ran = host(RECORD_INCLUDES, """
        from varnolith_core.app import lifehost
        from varnolith_core.engine.folderpool import DiskEngine
        from varnolith_core.engine.kvpool import RedisEngine
        from varnolith_core.engine.policycore import PermissionEngine
        from varnolith_core.engine.sqlpool import DatabaseEngine

        events = []
        ENGINES = [RedisEngine, DatabaseEngine, DiskEngine, PermissionEngine]


        def built():
            return [engine.__name__ for engine in ENGINES if engine._instance is not None]


        def recording(name, real):
            def call(*args, **keywords):
                events.append(name)
                return real(*args, **keywords)
            return call


        for engine in ENGINES:
            setattr(lifehost, engine.__name__, recording(engine.__name__, engine))
        lifehost.register_exception_handlers = recording("handlers", lifehost.register_exception_handlers)
        scanner = lifehost.ClassScanner


        class Scanner:
            @staticmethod
            def find_classes_instances(**keywords):
                events.append(["scan", keywords["package_name"], keywords["base_class"].__name__,
                               keywords["predicate"]])
                return scanner.find_classes_instances(**keywords)


        lifehost.ClassScanner = Scanner

        # a failing start-up callback ends run: the object is set, nothing after it happens
        failing = Host()
        failing.startup(lambda fastapi: 1 / 0)
        failing.startup(lambda fastapi: events.append("never"))
        try:
            failing.run()
        except ZeroDivisionError:
            emit(["failed", failing.fastapi is not None, events, includes, built()])

        app = Host()
        app.startup(lambda fastapi: events.append(["startup 1", fastapi is app.fastapi, built()]))
        app.startup(lambda fastapi: events.append(["startup 2", fastapi is app.fastapi]))
        emit(app.run())
        emit(events)
        emit(includes)
    """, {
        "first_pkg/__init__.py": "",
        "first_pkg/routes.py": route_module("/first"),
        "second_pkg/__init__.py": "",
        "second_pkg/routes.py": route_module("/second"),
    }, host_settings(routers=[{"name": "second_pkg", "prefix": "/two", "tags": ["t2"]},
                              {"name": "off_pkg", "enabled": False},
                              {"name": "first_pkg", "prefix": "/one"}]))
    failed, result, events, includes = ran.values
    assert failed == ["failed", True, [], [], []]
    assert result is None
    assert events == [
        ["startup 1", True, []], ["startup 2", True],
        "RedisEngine", "DatabaseEngine", "DiskEngine", "PermissionEngine",
        # every router is collected; _router_load mounts the AuthRouters and warns about the others
        ["scan", "varnolith_core", "APIRouter", None], ["scan", "second_pkg", "APIRouter", None],
        ["scan", "first_pkg", "APIRouter", None],
        "handlers",
    ]
    core, hosted = core_and_host(includes)
    assert core == [[prefix, "", None] for prefix in CORE_ROUTERS]  # no prefix and no tags of their own
    assert hosted == [["/second", "/two", None], ["/first", "/one", None]]


# ---- router discovery --------------------------------------------------------------------------------

DISCOVERY_LINES = ("加载: .yaml - routers", "name -> ", "router 禁用", "发现 ", "注册 -> ", "导入模块 ", "无法导入包 ")


def test_router_discovery_of_the_core_and_the_configured_packages(host):
    ran = host(RECORD_INCLUDES, """
        app = Host()
        app.run()
        paths = app.fastapi.openapi()["paths"]
        emit(includes)
        emit([[path, operation.get("tags", [])] for path, operations in paths.items()
              for operation in operations.values()])
    """, {
        # the package re-exports its router: the scanner finds it twice
        "alpha/__init__.py": "from alpha.routes import router\n",
        "alpha/routes.py": route_module("/alpha", router_tags=["alpha-own"], route_tags=["single"]),
        "beta/__init__.py": "",
        "beta/routes.py": route_module("/beta", route_tags=["single"]),
        "gamma/__init__.py": "",
        "gamma/broken.py": "raise RuntimeError('broken module')\n",
        "gamma/routes.py": route_module("/gamma", router_tags=["g"], route_tags=["single"]),
        "empty/__init__.py": "",
    }, host_settings(routers=[
        {"name": "varnolith_core", "prefix": "/core", "tags": ["x"]},
        {"name": "alpha", "prefix": "/a"},
        {"name": "delta", "enabled": False},
        {"name": "gamma", "prefix": "/g", "tags": ["from-entry"]},
        {"name": "beta"},
        {"name": "nowhere"},
        {"name": "empty", "prefix": "/e", "tags": ["unused"]},
        {"name": "beta", "prefix": "/b2"},
        # decides the alpha router's tags last, before anything is mounted
        {"name": "alpha.routes", "prefix": "/late", "tags": ["late"]},
    ]))
    includes, served = ran.values
    core, hosted = core_and_host(includes)
    assert core == [[prefix, "", None] for prefix in CORE_ROUTERS]
    assert hosted == [
        ["/alpha", "/a", None], ["/alpha", "/a", None], ["/gamma", "/g", None], ["/beta", "", None],
        ["/beta", "/b2", None], ["/alpha", "/late", None],
    ]
    core_paths = len(served) - 10
    # the core package's routes come first; its entry has no tags, and the table routes are tagged by table
    tables = {"choiceitem": "choiceitem", "v1": "choiceset", "choiceslot": "choiceslot"}
    assert core_paths == 12 and all(tags == [tables[path.split("/")[1]]] for path, tags in served[:core_paths])
    assert [path.split("/")[1] for path, _ in served[:core_paths]] == ["choiceitem"] * 2 + ["v1"] * 5 + ["choiceslot"] * 5
    assert served[core_paths:] == [
        ["/a/alpha/one", ["late"]], ["/a/alpha/two", ["late"]],
        ["/g/gamma/one", ["from-entry"]], ["/g/gamma/two", ["from-entry"]],
        ["/beta/one", []], ["/beta/two", []],  # neither the entry nor the router has tags
        ["/b2/beta/one", []], ["/b2/beta/two", []],
        ["/late/alpha/one", ["late"]], ["/late/alpha/two", ["late"]],
    ]
    lines = [(level, message) for level, message in ran.logs if message.startswith(DISCOVERY_LINES)
             or message.strip("❗❌ ").startswith(DISCOVERY_LINES)]
    assert lines == [
        ("DEBUG", "加载: .yaml - routers "),
        ("WARNING", "❗name -> varnolith_core - 默认加载项，无需配置  ❗"),
        ("WARNING", "❗router 禁用 name: delta 如需启用，请设置 enabled: true  ❗"),
        ("DEBUG", "name -> varnolith_core - prefix:  - tags: []"),
        ("DEBUG", "发现 3 个 router "),
        ("DEBUG", "name -> alpha - prefix: /a - tags: []"),
        ("DEBUG", "发现 2 个 router "),
        ("DEBUG", "name -> gamma - prefix: /g - tags: ['from-entry']"),
        ("ERROR", "❌ 导入模块 gamma.broken 失败: broken module ❌"),
        ("DEBUG", "发现 1 个 router "),
        ("DEBUG", "name -> beta - prefix:  - tags: []"),
        ("DEBUG", "发现 1 个 router "),
        ("DEBUG", "name -> nowhere - prefix:  - tags: []"),
        ("ERROR", "❌ 无法导入包 nowhere: No module named 'nowhere' ❌"),
        ("DEBUG", "发现 0 个 router "),
        ("DEBUG", "name -> empty - prefix: /e - tags: ['unused']"),
        ("DEBUG", "发现 0 个 router "),
        ("DEBUG", "name -> beta - prefix: /b2 - tags: []"),
        ("DEBUG", "发现 1 个 router "),
        ("DEBUG", "name -> alpha.routes - prefix: /late - tags: ['late']"),
        ("DEBUG", "发现 1 个 router "),
        ("DEBUG", "注册 -> include_router ..."),
    ]


# ---- the lifespan on real engines ------------------------------------------------------------------------

SHOP = {
    "shop_pkg/__init__.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import SQLModel

        shop_registry = registry()
        shop_registry.engine_name = "Main"


        class ShopModel(SQLModel, registry=shop_registry):
            pass
    """,
    "shop_pkg/item.py": """
        from typing import Optional

        from sqlmodel import Field

        from shop_pkg import ShopModel


        class Item(ShopModel, table=True):
            __tablename__ = "item"

            id: Optional[int] = Field(default=None, primary_key=True)
            name: str = ""
    """,
    "shop_pkg/routes.py": """
        from varnolith_core.auth.guardpath import AuthRouter

        router = AuthRouter(default_role="clerk", auth_obj="item", prefix="/item")


        @router.get("/list", auth_act="read")
        def list_items():
            return {"items": []}


        @router.post("/add", auth_act="write")
        def add_item():
            return {"added": True}
    """,
}

READ_DATABASES = """
    import sqlite3


    def tables(path):
        with sqlite3.connect(path) as connection:
            return sorted(row[0] for row in connection.execute("select name from sqlite_master where type='table'"))


    def rows(path, sql):
        with sqlite3.connect(path) as connection:
            return [list(row) for row in connection.execute(sql)]
"""


def test_the_lifespan_creates_tables_and_administrators_in_development_and_seeds_the_policy(host):
    ran = host(READ_DATABASES, """
        from types import SimpleNamespace

        from fastapi.testclient import TestClient

        from varnolith_core.app.lifehost import Application
        from varnolith_core.services.loginward import AuthService

        app = Application()
        app.run()
        with TestClient(app.fastapi, raise_server_exceptions=False) as client:
            user_id, user_name, pass_word, tenant_id = rows(
                "data/auth.db", "select user_id, user_name, pass_word, tenant_id from auth_user where user_name = 'root'")[0]
            token = AuthService.user_token(SimpleNamespace(user_id=user_id, user_name=user_name, pass_word=pass_word,
                                                           tenant_id=tenant_id))
            emit(client.get("/item/list", headers={"Authorization": "Bearer " + token}).json())
        emit(tables("data/auth.db"))
        emit(tables("data/main.db"))
        emit([[name, creator, AuthService.verify_password("test-admin-password", hashed)] for name, creator, hashed
              in rows("data/auth.db", "select user_name, create_by, pass_word from auth_user order by user_name")])
        emit(rows("data/auth.db", "select ptype, v0, v1, v2 from auth_rule"))
    """, SHOP, host_settings(routers=[{"name": "shop_pkg"}], default_admin_users=["admin", "root"]))
    reply, auth_tables, main_tables, users, rules = ran.values
    messages = ran.messages()
    development_lines = ["搜索 varnolith_core 的数据源....", "检查 RegistryModel - Auth 的数据库...", "搜索 shop_pkg 的数据源....",
                         "检查 RegistryModel - Main 的数据库...", "检查默认管理员账户..."]
    portal_tables = {"auth_user", "choiceset", "choiceslot", "choiceitem"}
    assert reply == {"items": []}
    assert portal_tables <= set(auth_tables) and main_tables == ["item"]
    assert users == [["admin", "系统初始化", True], ["root", "系统初始化", True]]
    found = iter(messages)
    assert all(line in found for line in development_lines)  # in this order
    # the policy is seeded from the routes' permission table, the core's included
    assert ["p", "role::choiceset", "choiceset", "create"] in rules
    assert ["g", "role::admin", "role::choiceitem", None] in rules
    host_rules = [rule for rule in rules if "role::clerk" in rule or rule[1].startswith("user::")]
    assert sorted(host_rules) == [
        ["g", "role::admin", "role::clerk", None],
        ["g", "user::admin", "role::admin", None],
        ["g", "user::root", "role::admin", None],
        ["p", "role::clerk", "item", "read"],
        ["p", "role::clerk", "item", "write"],
    ]
    started = messages.index("启动结束: varnolith tests")
    assert messages[started - 1] == messages[started + 1] == SEPARATOR


NO_TABLES_MESSAGE = ("数据源 Auth 缺少数据表: {tables}。非开发环境的启动不建表: 请先执行 varnolith db upgrade 建表，"
                     "或以 environment.model: dev 启动一次")


# environment, tables made beforehand (sqlite3 statements), the missing tables the start names
@pytest.mark.parametrize("model, made, missing", [
    ("prod", [], "auth_user"),
    ("test", [], "auth_user"),
    # the user table there, the enumeration tables not
    ("prod", ["create table auth_user (user_id integer primary key)"], "choiceset, choiceslot, choiceitem"),
])
def test_a_start_outside_development_without_the_auth_tables_ends_naming_them(host, model, made, missing):
    ran = host(READ_DATABASES, f"""
        import sqlite3

        from fastapi.testclient import TestClient

        from varnolith_core.app.lifehost import Application

        with sqlite3.connect("data/auth.db") as connection:
            for statement in {made!r}:
                connection.execute(statement)
        app = Application()
        app.run()
        try:
            with TestClient(app.fastapi):
                emit("started")
        except RuntimeError as error:
            emit(str(error))
        emit(tables("data/auth.db"))
    """, SHOP, host_settings(routers=[{"name": "shop_pkg"}], model=model))
    message = NO_TABLES_MESSAGE.format(tables=missing)
    assert ran.values[0] == message
    assert "auth_login_wait" in ran.values[1]  # the counts of failed sign-ins: created in any environment
    assert [line for line in ran.messages("ERROR") if message in line] != []
    assert "启动结束: varnolith tests" not in ran.messages() and "应用正在关闭..." in ran.messages()


SHUTDOWN = """
    import asyncio

    from fastapi.testclient import TestClient

    from varnolith_core.app.lifehost import Application
    from varnolith_core.engine.kvpool import RedisEngine
    from varnolith_core.engine.sqlpool import DatabaseEngine

    events = []


    def engines():
        return [sorted(DatabaseEngine()._async_pools), sorted(DatabaseEngine()._pools)]


    class Host(Application):
        async def _service_persistence(self):
            events.append("persistence")
            if FAIL == "persistence":
                raise RuntimeError("persistence failed")


    app = Host()


    @app.shutdown
    def first():
        events.append(["first", engines()])


    @app.shutdown
    async def second():
        events.append("second begins")
        await asyncio.sleep(0)
        events.append("second ends")


    @app.shutdown
    def third():
        events.append("third")
        if FAIL == "shutdown callback":
            raise RuntimeError("third failed")


    app.run()
    redis = RedisEngine()
    redis.get_connection("default").ping()  # the pool holds a connection now
    pool = redis._pools["default"]
    disconnect = pool.disconnect


    def recorded_disconnect(*args, **keywords):
        events.append("redis pool disconnected")
        return disconnect(*args, **keywords)


    pool.disconnect = recorded_disconnect
    try:
        with TestClient(app.fastapi) as client:
            events.append("serving")
    except Exception as error:
        events.append(["failed", type(error).__name__, str(error)])
    events.append(["engines after", engines()])
    emit(events)
"""
BOTH = ["Auth", "Main"]


@pytest.mark.parametrize("fail, routers, expected", [
    (None, [], [
        "persistence", "serving", "third", "second begins", "second ends", ["first", [BOTH, BOTH]],
        "redis pool disconnected", ["engines after", [[], BOTH]],
    ]),
    ("shutdown callback", [], [  # the rest of the shut-down part is skipped
        "persistence", "serving", "third", ["failed", "RuntimeError", "third failed"],
        ["engines after", [BOTH, BOTH]],
    ]),
    ("persistence", [], [
        "persistence", "third", "second begins", "second ends", ["first", [BOTH, BOTH]],
        "redis pool disconnected", ["failed", "RuntimeError", "persistence failed"], ["engines after", [[], BOTH]],
    ]),
    # a registry of a data source that is not configured ends the development check, naming what to add
    (None, [{"name": "lost_pkg"}], [
        "third", "second begins", "second ends", ["first", [BOTH, BOTH]],
        "redis pool disconnected",
        ["failed", "KeyError", repr("数据源 'Nowhere' 未配置或未启用: 请在 settingsload.yaml 的 storage.database 中"
                                    "添加 name: Nowhere 的数据源")],
        ["engines after", [[], BOTH]],
    ]),
])
def test_the_shutdown_part_releases_the_pools_and_the_asynchronous_engines(host, fail, routers, expected):
    ran = host(f"FAIL = {fail!r}\n", SHUTDOWN, {
        "lost_pkg/__init__.py": """
            from sqlalchemy import Column, Integer, Table
            from sqlalchemy.orm import registry

            lost_registry = registry()
            lost_registry.engine_name = "Nowhere"
            Table("lost", lost_registry.metadata, Column("id", Integer, primary_key=True))
        """,
    }, host_settings(routers=routers))
    assert ran.values == [expected]
    closing = ran.messages().index("应用正在关闭...")
    assert ran.messages()[closing - 1] == ran.messages()[closing + 1] == SEPARATOR


# ---- the development checks, one at a time ------------------------------------------------------------------

def test_schema_sync_of_the_portals_then_of_each_enabled_route_package(host):
    ran = host(READ_DATABASES, """
        import asyncio

        from varnolith_core.app.lifehost import Application
        from varnolith_core.engine.sqlpool import DatabaseEngine
        from reg_pkg import main_registry
        from reg_pkg.bad import bad_registry
        from reg_pkg.good import good_registry
        from reg_pkg.hollow import hollow_registry

        DatabaseEngine()  # built by run before the lifespan
        before = {name: registry.metadata for name, registry in
                  [("main", main_registry), ("bad", bad_registry), ("good", good_registry), ("hollow", hollow_registry)]}
        emit(asyncio.run(Application._lifespan_check_database()))
        emit({name: [registry.metadata is before[name], sorted(registry.metadata.tables)] for name, registry in
              [("main", main_registry), ("bad", bad_registry), ("good", good_registry), ("hollow", hollow_registry)]})
        emit(tables("data/main.db"))
    """, {
        "empty_pkg/__init__.py": "",
        "reg_pkg/__init__.py": """
            from sqlalchemy import Column, Integer, Table
            from sqlalchemy.orm import registry

            main_registry = registry()
            main_registry.engine_name = "Main"
            Table("main_t", main_registry.metadata, Column("id", Integer, primary_key=True))
        """,
        # its table cannot be created: SQLite refuses the default
        "reg_pkg/bad.py": """
            from sqlalchemy import Column, Integer, Table, text
            from sqlalchemy.orm import registry

            bad_registry = registry()
            bad_registry.engine_name = "Main"
            Table("bad_t", bad_registry.metadata, Column("id", Integer, primary_key=True),
                  Column("n", Integer, server_default=text("nonsense(")))
        """,
        "reg_pkg/good.py": """
            from sqlalchemy import Column, Integer, Table
            from sqlalchemy.orm import registry

            good_registry = registry()
            good_registry.engine_name = "Main"
            Table("good_t", good_registry.metadata, Column("id", Integer, primary_key=True))
            Table("v_good", good_registry.metadata, Column("id", Integer, primary_key=True))
        """,
        "reg_pkg/hollow.py": """
            from sqlalchemy.orm import registry

            hollow_registry = registry()
            hollow_registry.engine_name = "Nowhere"  # never looked up: it has no tables
        """,
    }, host_settings(routers=[{"name": "varnolith_core"}, {"name": "reg_pkg", "enabled": False},
                              {"name": "empty_pkg"}, {"name": "reg_pkg"}]))
    result, registries, main_tables = ran.values
    assert result is None
    assert registries == {
        "main": [False, ["main_t"]],
        "bad": [True, ["bad_t"]],  # creation failed: it keeps its metadata
        "good": [False, ["good_t"]],  # the copy leaves the view out
        "hollow": [True, []],
    }
    assert main_tables == ["good_t", "main_t"]
    messages = ran.messages()
    portals = messages.index("搜索 varnolith_core 的数据源....")
    packages = messages.index("搜索 empty_pkg 的数据源....")
    assert messages[portals - 1] == SEPARATOR
    portal_checks = [message for message in messages[portals:packages] if message.startswith("检查 ")]
    assert len(portal_checks) == 2 and portal_checks[0] == "检查 RegistryModel - Auth 的数据库..."
    # the disabled entry and the core package are skipped without a line
    assert [message for message in messages[packages - 1:]
            if message == SEPARATOR or message.startswith(("搜索 ", "检查 ", "所有表", "❗创建 "))] == [
        SEPARATOR, "搜索 empty_pkg 的数据源....",
        SEPARATOR, "搜索 reg_pkg 的数据源....",
        "检查 RegistryModel - Main 的数据库...", "❗创建 Main 数据库时，发生异常 ❗",
        "检查 RegistryModel - Main 的数据库...", "所有表已创建完成",
        "检查 RegistryModel - Nowhere 的数据库...",
        "检查 RegistryModel - Main 的数据库...", "所有表已创建完成",
    ]


ADMIN_CHECK = """
    import asyncio
    import sqlite3

    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolith_core.app import lifehost
    from varnolith_core.app.callerscope import get_current_user_info
    from varnolith_core.app.lifehost import Application
    from varnolith_core.engine.sqlpool import DatabaseEngine
    from varnolith_core.portal_auth import auth_registry
    from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolith_core.services.loginward import AuthService
    from varnolith_core.services.sessiondesk import DBEngineService
    from varnolith_core.tools.realmguard import TenantManager

    auth_registry.metadata.create_all(DBEngineService.get_auth_engine())
    with sqlite3.connect("data/auth.db") as connection:
        connection.execute("insert into auth_user (user_id, user_name, pass_word, tenant_id) values (1, 'root', 'kept-hash', 5)")


    class SecondHashFails:
        calls = 0

        @classmethod
        def hash_password(cls, password):
            cls.calls += 1
            if cls.calls == 2:
                raise RuntimeError("hash failed")
            return AuthService.hash_password(password)


    class AnotherWorkerCreatesAdmin:
        # another worker of the same start stores "admin" after this one looked for it

        @classmethod
        def hash_password(cls, password):
            with sqlite3.connect("data/auth.db") as other:
                other.execute("insert or ignore into auth_user (user_id, user_name, pass_word, tenant_id, create_by)"
                              " values (2, 'admin', ?, 5, 'other worker')", (AuthService.hash_password(password),))
            return AuthService.hash_password(password)


    if MODE == "fail":
        lifehost.AuthService = SecondHashFails
    elif MODE == "meanwhile":
        lifehost.AuthService = AnotherWorkerCreatesAdmin
    commits = []
    commit = AsyncSession.commit


    async def counted_commit(self):
        commits.append(1)
        return await commit(self)


    AsyncSession.commit = counted_commit


    async def main():
        TenantManager.set(user_name="caller", tenant_id=9)
        try:
            await Application._lifespan_check_admin_user()
        except RuntimeError as error:
            emit(str(error))
        user = get_current_user_info()  # the caller's context back, however the check ended
        return [user.user_name, user.tenant_id]


    emit(asyncio.run(main()))
    emit(len(commits))
    emit(DatabaseEngine().get_async_engine("Auth").pool.checkedout())  # the session is closed
    with sqlite3.connect("data/auth.db") as connection:
        emit([[name, creator, tenant, hashed == "kept-hash" or AuthService.verify_password("test-admin-password", hashed)]
              for name, creator, tenant, hashed in connection.execute(
                  "select user_name, create_by, tenant_id, pass_word from auth_user order by user_name")])
"""
ROOT = ["root", None, 5, True]
ADMIN = ["admin", "系统初始化", 5, True]


# tenancy is on: the accounts are looked up and written in the default tenant
@pytest.mark.parametrize("users, password, mode, expected_rows, lines, commits", [
    # an existing administrator is left alone; one listed twice is created once
    (["admin", "root", "admin"], "test-admin-password", None, [ADMIN, ROOT], ["root 已存在", "admin 已存在"], 1),
    (["admin", "third"], "test-admin-password", None, [ADMIN, ROOT, ["third", "系统初始化", 5, True]], [], 1),
    ([], "test-admin-password", None, [ROOT], [], 1),
    # no account with an empty password, nor with one of blanks only
    (["admin"], "", None, [ROOT], ["❗admin 未创建: auth.default_admin_password 为空 ❗"], 1),
    (["admin"], " \t ", None, [ROOT], ["❗admin 未创建: auth.default_admin_password 为空 ❗"], 1),
    # nothing is committed before the end: a failure leaves no new account
    (["admin", "third"], "test-admin-password", "fail", [ROOT], [], 0),
    # an administrator that another worker stored meanwhile is no error: the check looks again
    (["admin", "third"], "test-admin-password", "meanwhile",
     [["admin", "other worker", 5, True], ROOT, ["third", "系统初始化", 5, True]], ["admin 已存在"], 1),
])
def test_default_administrators(host, users, password, mode, expected_rows, lines, commits):
    fail = mode == "fail"
    ran = host(f"MODE = {mode!r}\n", ADMIN_CHECK, config=host_settings(
        default_admin_users=users, default_admin_password=password, tenant={"enabled": True, "default_tenant_id": 5}))
    *failure, context, commit_count, checked_out, rows = ran.values
    assert failure == (["hash failed"] if fail else [])
    assert context == ["caller", 9]
    assert (commit_count, checked_out) == (commits, 0)
    assert rows == expected_rows
    messages = ran.messages()
    start = messages.index("检查默认管理员账户...")
    assert messages[start - 1] == SEPARATOR
    assert [message for message in messages[start + 1:] if "已存在" in message or "未创建" in message] == lines


def test_outside_development_the_checks_do_nothing(host):
    ran = host("", """
        import asyncio
        import sys

        from varnolith_core.app.lifehost import Application
        from varnolith_core.engine.sqlpool import DatabaseEngine

        emit([asyncio.run(Application._lifespan_check_database()), asyncio.run(Application._lifespan_check_admin_user())])
        emit([name in sys.modules for name in ("varnolith_core.portal_enum",
                                               "varnolith_core.portal_auth.entity_table.auth_user")])
        emit(DatabaseEngine._instance is None)
    """, config=host_settings(routers=[{"name": "reg_pkg"}], model="prod"))
    assert ran.values == [[None, None], [False, False], True]
    assert ran.logs == []
