"""Starting a host application as a deployment does, each case in a fresh interpreter with a
throw-away project: a production start that serves what it could load and says what it left out,
a start that lacks a data source, two lifespans in one process, a start from a sub-folder, a
process that exits without leaving the start."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import DEFAULT_SETTINGS, pg_auth

from test_lifehost_flows import STORAGE, host, host_settings  # noqa: F401 - host is a fixture

# The identifier generator is imported at the top of a route module, as generated code does.
ROUTES = """
    from varnolith_core import get_primary_id
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.services.sessiondesk import DBEngineService
    from sqlalchemy import text
    from fastapi import Depends

    router = AuthRouter(prefix="/item")


    @router.get("/new", auth=False)
    def new_item():
        return {"id": get_primary_id()}


    @router.get("/rules", auth=False)
    async def rules(db=Depends(DBEngineService.get_auth_async_session)):
        return {"rules": (await db.execute(text("select count(*) from auth_rule"))).scalar() > 0}
"""

# Outside development nothing creates the portals' tables: a deployment makes them beforehand.
AUTH_TABLES = """
    from sqlmodel import create_engine

    import varnolith_core.portal_auth.entity_table.auth_user
    import varnolith_core.portal_enum.entity_table
    from varnolith_core.portal_auth import auth_registry
    from varnolith_core.portal_enum import enum_registry

    for made_by_the_deployment in (auth_registry, enum_registry):
        made_by_the_deployment.metadata.create_all(create_engine("sqlite:///data/auth.db"))
"""

SERVE = AUTH_TABLES + """
    from fastapi.testclient import TestClient

    from varnolith_core.app.lifehost import Application

    app = Application()
    app.run()
    with TestClient(app.fastapi) as client:
        # the instance id: the start waits 3 s for its lease, then serves and leases on in the background,
        # which a loaded machine may need
        import time

        from varnolith_core.utils.serialmint import generate_unique_util

        deadline = time.monotonic() + 60
        while generate_unique_util.instance_id is None and time.monotonic() < deadline:
            time.sleep(0.05)
        emit([client.get("/item/new").json(), client.get("/item/rules").json()])
    emit(sorted(app.fastapi.openapi()["paths"]))
"""


def test_a_production_start_without_the_snowflake_section_serves_its_routes_and_names_what_it_left_out(host):
    config = host_settings(routers=[{"name": "shop_pkg"}, {"name": "shop_pkg_typo"}], model="prod")
    del config["generate_snowflake"]
    ran = host("", SERVE, {
        "shop_pkg/__init__.py": "",
        "shop_pkg/routes.py": ROUTES,
        "shop_pkg/broken.py": "import missing_library_of_the_host\n",
        "shop_pkg/plain.py": """
            from fastapi import APIRouter

            plain_router = APIRouter(prefix="/plain")


            @plain_router.get("/p")
            def p():
                return {}
        """,
    }, config)
    (new_item, rules), paths = ran.values
    assert type(new_item["id"]) is int and rules == {"rules": True}
    assert [path for path in paths if not path.startswith(("/choiceitem", "/choiceslot", "/v1/"))] == [
        "/item/new", "/item/rules"]
    errors = ran.messages("ERROR")
    assert errors == [
        "[ERROR] 导入模块 shop_pkg.broken 失败: No module named 'missing_library_of_the_host'",
        "[ERROR] 无法导入包 shop_pkg_typo: No module named 'shop_pkg_typo'",
        "[ERROR] 路由加载: 2 个模块导入失败，其路由未注册: shop_pkg.broken, shop_pkg_typo",
    ]
    # the module's line comes with the exception and where it was raised
    assert 'shop_pkg/broken.py", line 1' in ran.stderr
    assert "ModuleNotFoundError: No module named 'missing_library_of_the_host'" in ran.stderr
    # a plain router is left out with the warning a record of a subclass gets
    assert "[WARN] 忽略 基于「APIRouter」路由 None - /plain - 请修改为「AuthRouter」路由。" in ran.messages("WARNING")


MISSING_AUTH = """
    from varnolith_core.app.lifehost import Application
    from varnolith_core.engine.policycore import PermissionEngine

    app = Application()
    try:
        app.run()
    except KeyError as error:
        emit([str(error.args[0]), repr(error.__context__), PermissionEngine._instance is None])
"""


@pytest.mark.parametrize("databases", [
    [{"name": "Main", "dialect": "sqlite", "database": "data/main.db"}],
    [{"name": "auth", "dialect": "sqlite", "database": "data/auth.db"}],  # names are matched exactly
    [{"name": "Auth", "dialect": "sqlite", "database": "data/auth.db", "enabled": False}],
], ids=["absent", "other-case", "disabled"])
def test_a_start_without_the_auth_data_source_names_it_and_the_setting_to_add(host, databases):
    config = host_settings()
    config["storage"] = {**STORAGE, "database": databases}
    ran = host("", MISSING_AUTH, config=config)
    assert ran.values == [[
        "数据源 'Auth' 未配置或未启用: 请在 settingsload.yaml 的 storage.database 中添加 name: Auth 的数据源",
        "KeyError('Auth')", True,
    ]]


TWO_LIFESPANS = AUTH_TABLES + """
    from fastapi.testclient import TestClient

    from varnolith_core.app.lifehost import Application
    from varnolith_core.engine.policycore import PermissionEngine
    from varnolith_core.engine.sqlpool import DatabaseEngine

    app = Application()
    app.run()
    for _ in range(2):
        with TestClient(app.fastapi) as client:
            same_engine = PermissionEngine().engine is DatabaseEngine().get_async_engine("Auth")
            emit([client.get("/item/rules").json(), client.get("/item/new").json()["id"] > 0, same_engine])
        emit(sorted(DatabaseEngine()._async_pools))
"""


@pytest.mark.parametrize("model", ["dev", "prod"])
def test_the_lifespan_runs_again_in_the_same_process(host, model):
    ran = host("", TWO_LIFESPANS, {"shop_pkg/__init__.py": "", "shop_pkg/routes.py": ROUTES},
               host_settings(routers=[{"name": "shop_pkg"}], model=model))
    served = [{"rules": True}, True, True]
    assert ran.values == [served, [], served, []]
    assert ran.messages().count("应用正在关闭...") == 2
    if model == "dev":  # the second start finds what the first one created
        assert ran.messages().count("admin 已存在") == 1


FROM_A_SUB_FOLDER = """
    import asyncio
    import os
    import sqlite3

    from fastapi.testclient import TestClient
    from sqlalchemy.exc import OperationalError

    from varnolith_core.app.lifehost import Application, StartupError
    from varnolith_core.engine.sqlpool import DatabaseEngine


    async def connect():
        async with DatabaseEngine().get_async_engine("Lost").connect():
            pass


    app = Application()
    app.run()
    for attempt in (lambda: DatabaseEngine().get_engine("Lost").connect(), lambda: asyncio.run(connect())):
        try:
            attempt()
        except OperationalError as error:
            emit(str(error.orig))
    try:
        with TestClient(app.fastapi):
            pass
    except StartupError as error:
        emit(str(error))

    async def reached():
        pass

    app._lifespan_check_sources = reached  # the start goes on without "Lost"
    with TestClient(app.fastapi):
        pass
    with sqlite3.connect("../../data/auth.db") as connection:
        emit("auth_user" in [row[0] for row in connection.execute("select name from sqlite_master")])
    emit(sorted(os.listdir(".")))
"""


def test_a_start_from_a_sub_folder_uses_the_databases_under_the_project_root(project_factory, run_emitting):
    config = host_settings()
    config["storage"] = {**STORAGE, "database": STORAGE["database"] + [
        {"name": "Lost", "dialect": "sqlite", "database": "no_such_folder/lost.db"}]}
    root = project_factory(config)
    sub_folder = root / "src" / "app"
    sub_folder.mkdir(parents=True)
    ran = run_emitting(FROM_A_SUB_FOLDER, cwd=sub_folder)
    *unopenable, stopped, created, listed = ran.values
    assert created and listed == []
    # SQLite's own message names no file: the error adds it
    lost = root / "no_such_folder" / "lost.db"
    assert unopenable == [f"unable to open database file: {lost}"] * 2
    # a start with a data source that cannot be opened stops at once, naming it, its file and the setting
    assert stopped == (f"数据源 Lost 的数据库文件无法打开: unable to open database file: {lost}。"
                       "请检查 settingsload.yaml 中 storage.database 里 name: Lost 的 database，并确认其所在文件夹存在且可写")


# The start entered and never left: the event loop that runs it lives on in TestClient's thread,
# where the policy follower is still setting up its LISTEN while the interpreter finalises.
ENTERED = """
from fastapi.testclient import TestClient

from varnolith_core.app.lifehost import Application

app = Application()
app.run()
TestClient(app.fastapi).__enter__()
"""


@pytest.mark.once
def test_a_process_that_exits_without_leaving_the_start_exits_cleanly(project_factory, pg_database):
    config = host_settings()
    config["storage"] = {**STORAGE, "database": [pg_auth(pg_database()), STORAGE["database"][1]], "redis": []}
    # eight at a time on one database: each process leases an instance id of its own
    config["generate_snowflake"] = {**DEFAULT_SETTINGS["generate_snowflake"]}
    del config["generate_snowflake"]["instance_id"]
    folder = project_factory(config)

    def run(_):
        ran = subprocess.run([sys.executable, "-c", ENTERED], cwd=folder, capture_output=True, text=True,
                             timeout=60)
        return ran.returncode, ran.stderr

    run(0)  # the first start creates the tables and stores the rules
    with ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(run, range(50)))
    failed = [(code, stderr[-2000:]) for code, stderr in runs if code != 0]
    assert not failed, f"{len(failed)} of 50 runs failed, the first: {failed[0]}"


TENANT_TABLES = """
    from typing import Optional

    from sqlalchemy import Index
    from sqlmodel import Field, SQLModel

    from varnolith_core.controller.router_config import RouterConfig
    from varnolith_core.controller.table_controller import AuthController


    class Plain(SQLModel, table=True):  # an index, but none that a tenant's pages begin with
        __tablename__ = "ix_plain"
        __table_args__ = (Index("ix_plain_name_tenant", "name", "tenant_id"),)
        id: Optional[int] = Field(default=None, primary_key=True)
        tenant_id: Optional[int] = None
        name: str = ""


    class Bare(SQLModel, table=True):  # no index at all
        __tablename__ = "ix_bare"
        id: Optional[int] = Field(default=None, primary_key=True)
        tenant_id: Optional[int] = None


    class Led(SQLModel, table=True):  # an index that begins with tenant_id
        __tablename__ = "ix_led"
        __table_args__ = (Index("ix_led_tenant_name", "tenant_id", "name"),)
        id: Optional[int] = Field(default=None, primary_key=True)
        tenant_id: Optional[int] = None
        name: str = ""


    class Shared(SQLModel, table=True):  # no tenants
        __tablename__ = "ix_shared"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = ""


    off = RouterConfig(enabled=False)
    routers = [AuthController.create(db_config_name="Auth", table_name=model.__tablename__, model_class=model,
                                     create_router=off, update_router=off)
               for model in (Plain, Bare, Led, Shared)]
"""

TWO_STARTS = AUTH_TABLES + """
    from fastapi.testclient import TestClient

    from varnolith_core.app.lifehost import Application

    app = Application()
    app.run()
    for _ in range(2):
        with TestClient(app.fastapi):
            pass
"""


def test_a_development_start_names_once_in_one_line_the_tenant_tables_served_without_a_tenant_index(host):
    ran = host("", TWO_STARTS, {"shop_pkg/__init__.py": "", "shop_pkg/tables.py": TENANT_TABLES},
               host_settings(routers=[{"name": "shop_pkg"}], model="dev"))
    named = [line for line in ran.messages("WARNING") if "tenant_id 开头的索引" in line]
    assert named == ["❗数据表 ix_bare, ix_plain 按租户隔离并由表路由提供查询，但没有以 tenant_id 开头的索引："
                     "每个租户的分页都要读全表；请建索引 (tenant_id, 排序列…)，或由 varnolith db revision 生成 ❗"], ran.stderr
