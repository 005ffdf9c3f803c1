"""The route modules of the three enumeration tables (choiceset, choiceslot, choiceitem): what
each does when it is imported, in fresh interpreters; the table controller factory they call;
and their routes served by a real FastAPI application on the "Auth" SQLite database, with bearer
tokens from the login and the policy seeded from the permissions the routers recorded."""

import importlib

import httpx
import pytest
from fastapi import FastAPI
from sqlmodel import Session, select
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
from varnolith_core.portal_enum import enum_registry
from varnolith_core.portal_enum.controller_table import choiceitem, choiceset, choiceslot
from varnolith_core.portal_enum.entity_table.choiceitem import TEnumValue
from varnolith_core.portal_enum.entity_table.choiceslot import TEnumField
from varnolith_core.portal_enum.entity_table.choiceset import (TEnumSchema, TEnumSchemaCreate,
                                                               TEnumSchemaResponse, TEnumSchemaUpdate)
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from conftest import run_on_engines as run

PACKAGE = "varnolith_core.portal_enum.controller_table"
ENTITIES = "varnolith_core.portal_enum.entity_table"
ALL_ROUTES = ["POST /create", "GET /{primary_id}", "PUT /{primary_id}", "DELETE /{primary_id}", "POST /query"]
ALL_ACTIONS = ["create", "read", "update", "delete", "query"]

# module: entity class, prefix of its router, its routes (under the prefix), the actions its router
# recorded for the table's role, names beyond the common ones
MODULES = {
    "choiceset": ("TEnumSchema", "/v1/enums/schema", ALL_ROUTES, ALL_ACTIONS, []),
    "choiceslot": ("TEnumField", "/choiceslot", ALL_ROUTES, ALL_ACTIONS, []),
    "choiceitem": ("TEnumValue", "/choiceitem", ["GET /{primary_id}", "POST /query"], ["read", "query"],
                   ["RouterConfig"]),
}


def route_list(router):
    return [f"{method} {route.path[len(router.prefix):]}" for route in router.routes for method in route.methods]


# ---- the modules once imported -------------------------------------------------------------------

@pytest.mark.parametrize("name", MODULES)
def test_each_module_binds_one_router_beside_the_names_it_imports(name):
    entity, prefix, routes, actions, extra = MODULES[name]
    module = importlib.import_module(f"{PACKAGE}.{name}")
    entities = importlib.import_module(f"{ENTITIES}.{name}")
    imported = ["get_engine_name", "get_schema_name", entity, f"{entity}Response", f"{entity}Create",
                f"{entity}Update", *extra, "AuthController"]
    assert sorted(key for key in vars(module) if not key.startswith("__")) == sorted([*imported, f"{entity}_Router"])
    for key in (entity, f"{entity}Create", f"{entity}Update", f"{entity}Response"):
        assert getattr(module, key) is getattr(entities, key)
    router = getattr(module, f"{entity}_Router")
    assert isinstance(router, AuthRouter)
    assert (router.prefix, router.db_config, router.default_role, router.auth_obj) == (prefix, "Auth", name, name)
    assert route_list(router) == routes
    assert AuthRouter.permission_rules[name] == {name: actions}


# ---- import-time behaviour, in fresh interpreters --------------------------------------------------

RECORD_THE_CALL = """
import importlib
import varnolith_core.controller.router_config as router_config
import varnolith_core.controller.table_controller as table_controller
import varnolith_core.portal_enum as portal

events, configs, BUILT = [], [], object()

def get_engine_name(*args):
    events.append(["get_engine_name", list(args)])
    return "EnumSource"

def get_schema_name(*args):
    events.append(["get_schema_name", list(args)])
    return "enum_schema"

class RouterConfig:
    def __init__(self, *args, **kwargs):
        configs.append(self)
        events.append(["RouterConfig", list(args), kwargs])

def describe(value):
    if isinstance(value, RouterConfig):
        return f"RouterConfig#{configs.index(value)}"
    return value.__name__ if isinstance(value, type) else value

class Watched(type):
    def __getattribute__(cls, name):
        events.append(["fetch", name])
        return type.__getattribute__(cls, name)

class AuthController(metaclass=Watched):
    @staticmethod
    def create(*args, **kwargs):
        events.append(["create", list(args), [[key, describe(value)] for key, value in kwargs.items()]])
        return BUILT

portal.get_engine_name, portal.get_schema_name = get_engine_name, get_schema_name
router_config.RouterConfig = RouterConfig
table_controller.AuthController = AuthController
module = importlib.import_module("varnolith_core.portal_enum.controller_table." + NAME)
emit(events)
emit(getattr(module, ROUTER) is BUILT)
"""


def keywords(name, entity, *, prefix=None, switches=False):
    return ([["prefix", prefix]] if prefix else []) + [
        ["db_config_name", "EnumSource"], ["schema_name", "enum_schema"], ["table_name", name],
        ["model_class", entity], ["create_schema", f"{entity}Create"], ["update_schema", f"{entity}Update"],
        ["response_schema", f"{entity}Response"],
    ] + ([["create_router", "RouterConfig#0"], ["update_router", "RouterConfig#1"],
          ["delete_router", "RouterConfig#2"]] if switches else [])


BEFORE_THE_CALL = [["fetch", "create"], ["get_engine_name", []], ["get_schema_name", []]]
SWITCHED_OFF = [["RouterConfig", [], {"enabled": False}]] * 3

# module: the events of its import, in order
CALLS = {
    "choiceset": BEFORE_THE_CALL + [
        ["create", [], keywords("choiceset", "TEnumSchema", prefix="/v1/enums/schema")]],
    "choiceslot": BEFORE_THE_CALL + [["create", [], keywords("choiceslot", "TEnumField")]],
    "choiceitem": BEFORE_THE_CALL + SWITCHED_OFF + [
        ["create", [], keywords("choiceitem", "TEnumValue", switches=True)]],
}


@pytest.mark.parametrize("name", CALLS)
def test_the_factory_call_its_keywords_and_evaluation_order(run_emitting, name):
    """The factory is fetched first, the two names asked next, the route switches built last,
    each a new object; whatever the factory returns is bound, a router or not."""
    entity = MODULES[name][0]
    ran = run_emitting(f"NAME, ROUTER = {name!r}, {entity + '_Router'!r}\n" + RECORD_THE_CALL)
    assert ran.values == [CALLS[name], True]


RECORD_THE_IMPORTS = """
import builtins, importlib
watched = {"varnolith_core.portal_enum", "varnolith_core.controller.router_config",
           "varnolith_core.controller.table_controller", "varnolith_core.portal_enum.entity_table." + NAME}
imports, depth, real_import = [], [0], builtins.__import__

def logged_import(name, *args, **kwargs):
    # only the module's own imports, not those its imports make in turn
    if depth[0] == 0 and name in watched and (not imports or imports[-1] != name):
        imports.append(name)
    depth[0] += 1
    try:
        return real_import(name, *args, **kwargs)
    finally:
        depth[0] -= 1

builtins.__import__ = logged_import
importlib.import_module("varnolith_core.portal_enum.controller_table." + NAME)
builtins.__import__ = real_import
emit(imports)
"""


@pytest.mark.parametrize("name", MODULES)
def test_import_order(run_emitting, name):
    ran = run_emitting(f"NAME = {name!r}\n" + RECORD_THE_IMPORTS)
    expected = ["varnolith_core.portal_enum", f"{ENTITIES}.{name}"]
    if name == "choiceitem":
        expected.append("varnolith_core.controller.router_config")
    assert ran.values == [expected + ["varnolith_core.controller.table_controller"]]


def test_one_router_per_module_and_process_whoever_imports_first(run_emitting):
    """The host imports one module before the scan of the core package and one after it: the factory
    runs once per module, and the scan collects the routers the imports built."""
    ran = run_emitting("""
        import importlib
        import varnolith_core.controller.table_controller as table_controller
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.tools.typeprobe import ClassScanner

        calls, real_create = [], table_controller.AuthController.create
        def counted(**kwargs):
            calls.append(kwargs["table_name"])
            return real_create(**kwargs)
        table_controller.AuthController.create = counted

        from varnolith_core.portal_enum.controller_table import choiceset
        found = ClassScanner.find_classes_instances("varnolith_core", AuthRouter)
        from varnolith_core.portal_enum.controller_table.choiceitem import TEnumValue_Router
        again = importlib.import_module("varnolith_core.portal_enum.controller_table.choiceset")
        emit(sorted(calls))
        emit(list(found))
        emit([found["varnolith_core.portal_enum.controller_table.choiceset.TEnumSchema_Router"]
              is choiceset.TEnumSchema_Router is again.TEnumSchema_Router,
              found["varnolith_core.portal_enum.controller_table.choiceitem.TEnumValue_Router"]
              is TEnumValue_Router])
    """)
    assert ran.values == [
        ["choiceitem", "choiceset", "choiceslot"],
        [f"{PACKAGE}.choiceitem.TEnumValue_Router", f"{PACKAGE}.choiceset.TEnumSchema_Router",
         f"{PACKAGE}.choiceslot.TEnumField_Router"],
        [True, True]]


def test_a_result_that_is_no_router_is_bound_but_not_collected(run_emitting):
    ran = run_emitting("""
        import varnolith_core.controller.table_controller as table_controller
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.tools.typeprobe import ClassScanner

        real_create = table_controller.AuthController.create
        def create(**kwargs):
            return "not a router" if kwargs["table_name"] == "choiceslot" else real_create(**kwargs)
        table_controller.AuthController.create = create

        found = ClassScanner.find_classes_instances("varnolith_core.portal_enum", AuthRouter)
        from varnolith_core.portal_enum.controller_table import choiceslot
        emit(list(found))
        emit(choiceslot.TEnumField_Router)
    """)
    assert ran.values == [[f"{PACKAGE}.choiceitem.TEnumValue_Router", f"{PACKAGE}.choiceset.TEnumSchema_Router"],
                          "not a router"]


FAILING_IMPORT = """
import importlib, sys
import varnolith_core.controller.router_config as router_config
import varnolith_core.controller.table_controller as table_controller
import varnolith_core.portal_enum as portal

BOOM = RuntimeError("boom")
def fails(*args, **kwargs):
    raise BOOM

calls = []
real_create = table_controller.AuthController.create
def create(**kwargs):
    calls.append(kwargs["table_name"])
    return real_create(**kwargs)
table_controller.AuthController.create = create

{breakage}

name = "varnolith_core.portal_enum.controller_table.{module}"
try:
    importlib.import_module(name)
    emit("imported")
except Exception as error:
    emit([type(error).__name__, str(error), error is BOOM, name in sys.modules, calls])
"""

# module, what breaks, the failure that reaches the importer as (kind, text or None for "boom")
FAILURES = {
    "get_engine_name raises": (
        "choiceslot", "portal.get_engine_name = fails", ("RuntimeError", None)),
    "get_schema_name raises": (
        "choiceset", "portal.get_schema_name = fails", ("RuntimeError", None)),
    "RouterConfig raises": (
        "choiceitem", "router_config.RouterConfig = fails", ("RuntimeError", None)),
    "the factory raises": (
        "choiceset", "table_controller.AuthController.create = fails", ("RuntimeError", None)),
    "the portal lacks a name": (
        "choiceslot", "del portal.get_schema_name",
        ("ImportError", "cannot import name 'get_schema_name' from 'varnolith_core.portal_enum'")),
    "the entity module is missing": (
        "choiceitem", f"sys.modules['{ENTITIES}.choiceitem'] = None",
        ("ModuleNotFoundError", f"import of {ENTITIES}.choiceitem halted; None in sys.modules")),
    "the controller module is missing": (
        "choiceset", "sys.modules['varnolith_core.controller.table_controller'] = None",
        ("ModuleNotFoundError", "import of varnolith_core.controller.table_controller halted; None in sys.modules")),
}


@pytest.mark.parametrize("module, breakage, failure", FAILURES.values(), ids=FAILURES.keys())
def test_a_failure_fails_the_import_unchanged_and_binds_nothing(run_emitting, module, breakage, failure):
    ran = run_emitting(FAILING_IMPORT.replace("{breakage}", breakage).replace("{module}", module))
    kind, text = failure
    assert ran.values == [[kind, "boom" if text is None else text, text is None, False, []]]


def test_without_the_portal_package_the_core_scan_goes_on_without_the_enumeration_routers(run_emitting):
    ran = run_emitting("""
        import sys
        sys.modules["varnolith_core.portal_enum"] = None
        from varnolith_core.auth.guardpath import AuthRouter
        from varnolith_core.tools.typeprobe import ClassScanner
        emit(ClassScanner.find_classes_instances("varnolith_core", AuthRouter))
        emit("varnolith_core.tools.schemasync" in sys.modules)  # modules after it were still scanned
    """)
    assert ran.values == [{}, True]
    assert ran.messages("ERROR") == [
        "❌ 导入模块 varnolith_core.portal_enum 失败: import of varnolith_core.portal_enum halted; None in sys.modules ❌",
        "❌ 导入错误: varnolith_core.portal_enum ❌"]


# ---- the factory ----------------------------------------------------------------------------------------

@pytest.fixture
def table(monkeypatch):
    """A permission table of this test's own in place of the process-wide one."""
    fresh = {}
    monkeypatch.setattr(AuthRouter, "permission_rules", fresh)
    return fresh


MODELS = {"model_class": TEnumSchema, "create_schema": TEnumSchemaCreate, "update_schema": TEnumSchemaUpdate,
          "response_schema": TEnumSchemaResponse}
OFF = RouterConfig(enabled=False)

# keywords beyond the data source and models, (prefix, default role, object, tags), routes, permission table;
# without tags of their own, the routes are tagged with the table's key
DECLARED = {
    "a table of a schema": (
        {"schema_name": "crm", "table_name": "t_order"}, ("/crm/t_order", "crm.t_order", "crm.t_order", ["crm.t_order"]),
        ALL_ROUTES, {"crm.t_order": {"crm.t_order": ALL_ACTIONS}}),
    "no schema": (
        {"schema_name": None, "table_name": "t_order"}, ("/t_order", "t_order", "t_order", ["t_order"]),
        ALL_ROUTES, {"t_order": {"t_order": ALL_ACTIONS}}),
    "own prefix, role, object and tags": (
        {"table_name": "t_order", "prefix": "/orders", "default_role": "clerk", "auth_obj": "orders",
         "tags": ["orders"]},
        ("/orders", "clerk", "orders", ["orders"]),
        ALL_ROUTES, {"clerk": {"orders": ALL_ACTIONS}}),
    "route paths and actions of their own": (
        {"table_name": "t_order", "read_router": RouterConfig(path="/one/{primary_id}", auth_act="view"),
         "query_router": RouterConfig(auth_act="view")},
        ("/t_order", "t_order", "t_order", ["t_order"]),
        ["POST /create", "GET /one/{primary_id}", "PUT /{primary_id}", "DELETE /{primary_id}", "POST /query"],
        {"t_order": {"t_order": ["create", "view", "update", "delete"]}}),
    "a view: read and query only, without input models": (
        {"table_name": "v_order", "create_schema": None, "update_schema": None, "create_router": OFF,
         "update_router": OFF, "delete_router": OFF},
        ("/v_order", "v_order", "v_order", ["v_order"]), ["GET /{primary_id}", "POST /query"],
        {"v_order": {"v_order": ["read", "query"]}}),
    "everything switched off": (
        {"table_name": "t_order", "create_router": OFF, "read_router": OFF, "update_router": OFF,
         "delete_router": OFF, "query_router": OFF},
        ("/t_order", "t_order", "t_order", ["t_order"]), [], {}),
}


@pytest.mark.parametrize("options, router_fields, routes, permissions", DECLARED.values(), ids=DECLARED.keys())
def test_factory_declarations(table, options, router_fields, routes, permissions):
    router = AuthController.create(db_config_name="Main", **{**MODELS, **options})
    assert isinstance(router, AuthRouter) and router.db_config == "Main"
    assert (router.prefix, router.default_role, router.auth_obj, router.tags) == router_fields
    assert route_list(router) == routes
    assert table == permissions


@pytest.mark.parametrize("route", ["create", "update"])
def test_an_enabled_route_without_its_input_model_is_refused(table, route):
    with pytest.raises(ValueError, match=f"^t_order: the {route} route is enabled but has no model"):
        AuthController.create(db_config_name="Main", table_name="t_order", **{**MODELS, f"{route}_schema": None})


# ---- the routes served ------------------------------------------------------------------------------

ROOT, READER, NOBODY = "root", "reader", "nobody"
READER_RULES = {"enum_reader": {"choiceset": ["read", "query"], "choiceitem": ["read", "query"]}}



@pytest.fixture
def enum_tables():
    """The three enumeration tables in the "Auth" database, dropped after the test."""
    engine = DBEngineService.get_auth_engine()
    enum_registry.metadata.create_all(engine)
    yield engine
    enum_registry.metadata.drop_all(engine)


@pytest.fixture
def serve(monkeypatch, auth_users, enum_tables, fresh_policy):
    """serve(scenario): the three routers in a FastAPI application; the policy seeded from the
    permissions they recorded, root an administrator, reader holding read and query on schemas and
    values, nobody holding nothing; then `await scenario(call)` with call(user, method, path, body=None)
    answering the reply's JSON (user None sends no token)."""
    monkeypatch.setattr(AppConfig.auth, "default_admin_roles", ["admin"])
    monkeypatch.setattr(AppConfig.auth, "default_admin_users", [ROOT])
    monkeypatch.setattr(AppConfig.auth, "rebuild_auth_rule", True)
    for user in (ROOT, READER, NOBODY):
        auth_users.add(user)
    app = FastAPI()
    for router in (choiceset.TEnumSchema_Router, choiceslot.TEnumField_Router, choiceitem.TEnumValue_Router):
        app.include_router(router)
    register_exception_handlers(app)
    recorded = {table: AuthRouter.permission_rules[table] for table in MODULES}

    async def login(user):
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
            return await AuthService.login(db=db, auth_login=AuthLogin(user_name=user, pass_word="secret-pw"))

    def serving(scenario):
        async def main():
            service = PermissionService()
            await service.initialize({**recorded, **READER_RULES})
            await service.add_role_for_user(user=READER, role="enum_reader")
            tokens = {user: await login(user) for user in (ROOT, READER, NOBODY)}
            transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                async def call(user, method, path, body=None):
                    headers = {"Authorization": f"Bearer {tokens[user]}"} if user else {}
                    return (await client.request(method, path, json=body, headers=headers)).json()

                return await scenario(call)

        return run(main)

    return serving


def ok(data, name):
    return {"success": True, "code": 200, "message": "操作成功", "data": data, "name": name}


def failed(code, name, message, error, path):
    return {"success": False, "code": code, "message": message, "error": error,
            "name": f"{name} (http://testserver{path})"}


def not_found(prefix, verb, entity, primary_id):
    return failed(404, "DataNotFoundError", f"要{verb}的数据不存在「{entity}」,请确认 primary_id 真实存在",
                  {"model_class": entity, "primary_field": prefix[1], "primary_id": primary_id}, prefix[0])


def stamped(data):
    """The audit fields of a reply: the users, and whether the change came at or after the creation."""
    return data["create_by"], data["update_by"], data["create_at"] <= data["update_at"]


# prefix, key field, entity, new row, change
WRITABLE = {
    "schema table": ("/v1/enums/schema", "schema_id", "TEnumSchema",
                     {"schema_code": "gender", "schema_name": "性别"}, {"schema_name": "性别枚举", "remark": "r"}),
    "field table": ("/choiceslot", "field_id", "TEnumField",
                    {"schema_id": 7, "field_code": "sex", "field_name": "性别"}, {"field_code": "gender"}),
}


@pytest.mark.parametrize("prefix, key, entity, new, change", WRITABLE.values(), ids=WRITABLE.keys())
def test_create_read_update_delete(serve, enum_tables, prefix, key, entity, new, change):
    add_rows(enum_tables, TEnumSchema(schema_id=7, schema_code="s7", schema_name="the schema new fields name"))

    async def scenario(call):
        created = await call(ROOT, "POST", f"{prefix}/create", new)
        row_id = created["data"][key]
        path = f"{prefix}/{row_id}"
        return (created, row_id, await call(ROOT, "GET", path), await call(ROOT, "PUT", path, change),
                await call(ROOT, "GET", path), await call(ROOT, "DELETE", path),
                [await call(ROOT, method, path, body) for method, body in
                 (("GET", None), ("PUT", change), ("DELETE", None))])

    created, row_id, read, updated, read_again, deleted, gone = serve(scenario)
    response = f"{entity}Response"
    assert type(row_id) is int and created == ok(created["data"], response)
    assert {name: created["data"][name] for name in new} == new
    assert stamped(created["data"]) == (ROOT, ROOT, True)
    assert read == created
    assert updated == ok({**created["data"], **change, "update_at": updated["data"]["update_at"]}, response)
    assert stamped(updated["data"]) == (ROOT, ROOT, True)
    assert read_again == updated
    assert deleted == ok(True, "bool")
    assert gone == [not_found((f"{prefix}/{row_id}", key), verb, entity, row_id) for verb in ("读取", "更新", "删除")]


def add_rows(engine, *rows):
    with Session(engine) as session:
        session.add_all(rows)
        session.commit()


def test_the_value_table_is_read_only(serve, enum_tables):
    add_rows(enum_tables, TEnumSchema(schema_id=5, schema_code="gender", schema_name="性别"),
             TEnumField(field_id=7, schema_id=5, field_code="sex", field_name="性别"))
    add_rows(enum_tables, TEnumValue(value_id=11, field_id=7, value=1, label="男", sort=1),
             TEnumValue(value_id=12, field_id=7, value=2, label="女", sort=2))
    probes = [("POST", "/choiceitem/create", {"value": 3, "label": "?"}), ("PUT", "/choiceitem/11", {"label": "x"}),
              ("DELETE", "/choiceitem/11", None)]

    async def scenario(call):
        return ([await call(ROOT, method, path, body) for method, path, body in probes],
                await call(READER, "GET", "/choiceitem/11"),
                await call(READER, "POST", "/choiceitem/query", {"format": "list", "fields": ["value", "label"]}))

    refused, read, listed = serve(scenario)
    assert refused == [failed(405, "HTTPException", "方法不允许", "405: Method Not Allowed", path) for _, path, _ in probes]
    assert read["data"]["label"] == "男" and read["data"]["value_id"] == 11
    assert listed == ok([{"value": 1, "label": "男"}, {"value": 2, "label": "女"}], "list")
    with Session(enum_tables) as session:
        rows = session.exec(select(TEnumValue).order_by(TEnumValue.value)).all()
        assert [(row.value, row.label) for row in rows] == [(1, "男"), (2, "女")]


NO_PERMISSION = "非法访问，没有权限授权"

# user, method, path ({id} an existing schema row), body; the reply's code, and the refusal's error text
ACCESS = {
    "the reader reads": (READER, "GET", "/v1/enums/schema/{id}", None, 200, None),
    "the reader queries": (READER, "POST", "/v1/enums/schema/query", {"format": "list"}, 200, None),
    "the reader may not create": (READER, "POST", "/v1/enums/schema/create", {"schema_code": "c", "schema_name": "n"},
                                  403, "拒绝 -> reader - choiceset - create"),
    "the reader may not change": (READER, "PUT", "/v1/enums/schema/{id}", {"remark": "x"},
                                  403, "拒绝 -> reader - choiceset - update"),
    "the reader may not delete": (READER, "DELETE", "/v1/enums/schema/{id}", None,
                                  403, "拒绝 -> reader - choiceset - delete"),
    "the reader holds nothing on fields": (READER, "POST", "/choiceslot/query", {"format": "list"},
                                           403, "拒绝 -> reader - choiceslot - query"),
    "a user without roles": (NOBODY, "GET", "/v1/enums/schema/{id}", None, 403, "拒绝 -> nobody - choiceset - read"),
    "the administrator holds every table's permissions": (ROOT, "POST", "/choiceslot/query", {"format": "list"},
                                                          200, None),
    "no token": (None, "GET", "/v1/enums/schema/{id}", None, 401, "Not authenticated"),
}


def test_access(serve):
    async def scenario(call):
        created = await call(ROOT, "POST", "/v1/enums/schema/create", {"schema_code": "c", "schema_name": "n"})
        row_id = created["data"]["schema_id"]
        return [await call(user, method, path.format(id=row_id), body)
                for user, method, path, body, *_ in ACCESS.values()]

    for (case, (*_, code, error)), reply in zip(ACCESS.items(), serve(scenario)):
        assert (reply["code"], reply.get("error")) == (code, error), case
        if code == 403:
            assert reply["message"] == NO_PERMISSION, case


def test_the_key_of_a_route_is_an_integer(serve):
    reply = serve(lambda call: call(ROOT, "GET", "/v1/enums/schema/abc"))
    assert (reply["code"], reply["message"]) == (422, "验证失败")


SCHEMAS = [(1, "gender", "性别"), (2, "color", "颜色"), (3, "size", "尺码"), (4, "shape", "形状")]
FIELDS = [(21, 1, "sex", "性别"), (22, 1, "title", "称谓"), (23, 2, "paint", "漆色")]

TREE_OF_FIELDS = {"format": "tree", "fields": ["schema_code"], "conditions": [{"field": "schema_id", "op": "<=", "val": 2}],
                  "type": "AND", "orderby": [{"field": "schema_id"}],
                  "tree": {"field_tag": "schema", "children_tag": "field", "field_children": "enum_fields",
                           "children_fields": ["field_code"]}}

# user, request body, reply data
QUERIES = {
    "a list of chosen fields in order": (
        READER, {"format": "list", "fields": ["schema_code", "schema_name as name"],
                 "orderby": [{"field": "schema_code", "order": "desc"}]},
        [{"schema_code": code, "name": name} for _, code, name in sorted(SCHEMAS, key=lambda s: s[1], reverse=True)]),
    "a filtered list": (
        READER, {"format": "list", "fields": ["schema_code"], "type": "OR",
                 "conditions": [{"field": "schema_code", "op": "=", "val": "size"},
                                {"field": "schema_name", "op": "=", "val": "颜色"}],
                 "orderby": [{"field": "schema_code"}]},
        [{"schema_code": "color"}, {"schema_code": "size"}]),
    "a page with the total": (
        READER, {"format": "page", "page": 2, "size": 3, "fields": ["schema_code"], "orderby": [{"field": "schema_id"}]},
        {"page": 2, "size": 3, "total": 4, "rows": [{"schema_code": "shape"}]}),
    # the fields are children the administrator may query on their own route
    "a tree of schemas with their fields": (
        ROOT, TREE_OF_FIELDS,
        [{"tag": "schema", "schema_code": "gender",
          "children": [{"tag": "field", "field_code": "sex"}, {"tag": "field", "field_code": "title"}]},
         {"tag": "schema", "schema_code": "color", "children": [{"tag": "field", "field_code": "paint"}]}]),
}


@pytest.mark.parametrize("user, body, data", QUERIES.values(), ids=QUERIES.keys())
def test_queries(serve, enum_tables, user, body, data):
    add_rows(enum_tables, *(TEnumSchema(schema_id=i, schema_code=c, schema_name=n) for i, c, n in SCHEMAS),
             *(TEnumField(field_id=i, schema_id=s, field_code=c, field_name=n) for i, s, c, n in FIELDS))
    reply = serve(lambda call: call(user, "POST", "/v1/enums/schema/query", body))
    assert reply == ok(data, "Paging" if body["format"] == "page" else "list")


def test_a_tree_takes_no_children_the_user_may_not_query(serve, enum_tables):
    """The reader may query schemas but not fields: the fields of a tree of schemas are refused too."""
    add_rows(enum_tables, *(TEnumSchema(schema_id=i, schema_code=c, schema_name=n) for i, c, n in SCHEMAS),
             *(TEnumField(field_id=i, schema_id=s, field_code=c, field_name=n) for i, s, c, n in FIELDS))
    reply = serve(lambda call: call(READER, "POST", "/v1/enums/schema/query", TREE_OF_FIELDS))
    assert reply == failed(403, "PermissionError", NO_PERMISSION, "拒绝 -> reader - choiceslot - query",
                           "/v1/enums/schema/query")
