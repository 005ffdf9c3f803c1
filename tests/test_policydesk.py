"""PermissionService: the policy seeded or loaded at start-up, and the role and permission checks,
on the real enforcer whose rules live in the rule table of the "Auth" data source."""

import asyncio
import inspect

import httpx
import pytest
from fastapi import Depends, FastAPI, Request
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError
from sqlmodel import Session, select

from conftest import DEFAULT_SETTINGS, settings
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import PermissionException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from conftest import run_on_engines as run

NO_ROLE = "非法访问，没有角色授权"
NO_PERMISSION = "非法访问，没有权限授权"
REBUILD_STEPS = ["正在初始化规则...", "角色权限: role - obj - act  ", "角色继承: admin_role  <- role  ",
                 "用户授权: admin_user  <- admin_role  "]


def stored_rules():
    """The rule table's rows, in the order they were written, as policy lines."""
    with Session(DBEngineService.get_auth_engine()) as session:
        return [[rule.ptype, *[v for v in (rule.v0, rule.v1, rule.v2) if v not in (None, "")]]
                for rule in session.exec(select(AuthRule).order_by(AuthRule.id))]


@pytest.fixture
def admins(monkeypatch):
    """Sets the default administrator roles and users, and the rebuild switch, of this process."""

    def set_admins(roles, users, rebuild=True):
        monkeypatch.setattr(AppConfig.auth, "default_admin_roles", roles)
        monkeypatch.setattr(AppConfig.auth, "default_admin_users", users)
        monkeypatch.setattr(AppConfig.auth, "rebuild_auth_rule", rebuild)

    return set_admins


def messages(log):
    return [message for _, message in log]


@pytest.fixture(autouse=True)
def empty_store(fresh_policy):
    """Every test starts from an empty rule store."""


# ---- the service object ------------------------------------------------------------

def test_instances_share_the_one_enforcer():
    first, second = PermissionService(), PermissionService()
    engine = PermissionEngine()
    assert first is not second
    assert first.engine is engine and second.engine is engine
    assert first._enforcer is engine.get_async_enforcer() is second._enforcer


def test_construction_fails_while_the_engine_has_no_enforcer(monkeypatch):
    monkeypatch.setattr(PermissionEngine(), "_enforcer", None)
    with pytest.raises(RuntimeError, match="^PermissionEngine 未正确初始化$"):
        PermissionService()


# name, asynchronous, parameters as (name, kind)
OPERATIONS = [
    ("initialize", True, [("permission_rules", "POSITIONAL_OR_KEYWORD")]),
    ("has_role", True, [("user", "POSITIONAL_OR_KEYWORD"), ("role", "POSITIONAL_OR_KEYWORD")]),
    ("has_permission", False, [("user", "POSITIONAL_OR_KEYWORD"), ("obj", "POSITIONAL_OR_KEYWORD"),
                               ("act", "POSITIONAL_OR_KEYWORD")]),
    ("add_permission", True, [("role", "KEYWORD_ONLY"), ("obj", "KEYWORD_ONLY"), ("act", "KEYWORD_ONLY")]),
    ("add_role_for_user", True, [("user", "KEYWORD_ONLY"), ("role", "KEYWORD_ONLY")]),
    ("add_role_for_role", True, [("parent_role", "KEYWORD_ONLY"), ("child_role", "KEYWORD_ONLY")]),
    ("_add_grouping_policy", True, [("p_obj", "KEYWORD_ONLY"), ("c_obj", "KEYWORD_ONLY")]),
    ("save_policy", True, []),
]


@pytest.mark.parametrize("name, asynchronous, parameters", OPERATIONS)
def test_operation_signatures(name, asynchronous, parameters):
    operation = getattr(PermissionService, name)
    assert inspect.iscoroutinefunction(operation) is asynchronous
    signature = inspect.signature(operation)
    assert [(p.name, p.kind.name) for p in signature.parameters.values()] == [("self", "POSITIONAL_OR_KEYWORD"),
                                                                              *parameters]
    # no defaults: every argument is required; the types are text for a checker, and anything is
    # taken at the call (a user given as the integer 7 is "user::7", see ROLE_CHECKS)
    assert all(p.default is p.empty for p in signature.parameters.values())
    assert [p.annotation for p in signature.parameters.values()][1:] == [
        "dict[str, dict[str, list[str]]]" if name == "permission_rules" else "str" for name, _ in parameters]


def test_keyword_only_operations_refuse_positional_arguments():
    service = PermissionService()
    with pytest.raises(TypeError):
        service.add_permission("editor", "/doc", "GET")
    with pytest.raises(TypeError):
        service.add_role_for_user(user="bob")


# ---- rebuilding the policy from the router rule table --------------------------------

# table, administrator roles, administrator users, permission rules, grouping rules
REBUILDS = {
    "empty table": (
        {}, ["A"], ["U"],
        [], [["user::U", "role::A"]]),
    "several actions for one object, in list order": (
        {"editor": {"/doc": ["GET", "POST", "DELETE"]}}, [], [],
        [["role::editor", "/doc", "GET"], ["role::editor", "/doc", "POST"], ["role::editor", "/doc", "DELETE"]], []),
    "a repeated action is one rule": (
        {"editor": {"/doc": ["GET", "GET"]}}, [], [],
        [["role::editor", "/doc", "GET"]], []),
    "a role without objects still inherits": (
        {"auditor": {}, "editor": {"/doc": ["GET"]}}, ["A", "B"], [],
        [["role::editor", "/doc", "GET"]],
        [["role::A", "role::auditor"], ["role::A", "role::editor"],
         ["role::B", "role::auditor"], ["role::B", "role::editor"]]),
    "an administrator role in the table is grouped under itself": (
        {"admin": {"/sys": ["PUT"]}, "editor": {"/doc": ["GET"]}}, ["admin"], ["root"],
        [["role::admin", "/sys", "PUT"], ["role::editor", "/doc", "GET"]],
        [["role::admin", "role::admin"], ["role::admin", "role::editor"], ["user::root", "role::admin"]]),
    "every administrator role over every table role, every user holds every administrator role": (
        {"editor": {"/doc": ["GET"], "/img": ["GET", "POST"]}, "viewer": {"/doc": ["GET"]}},
        ["admin", "ops"], ["root", "alice"],
        [["role::editor", "/doc", "GET"], ["role::editor", "/img", "GET"], ["role::editor", "/img", "POST"],
         ["role::viewer", "/doc", "GET"]],
        [["role::admin", "role::editor"], ["role::admin", "role::viewer"],
         ["role::ops", "role::editor"], ["role::ops", "role::viewer"],
         ["user::root", "role::admin"], ["user::root", "role::ops"],
         ["user::alice", "role::admin"], ["user::alice", "role::ops"]]),
}


RUN_TIME_GRANT = ["role::clerk", "/old", "GET"]


@pytest.mark.parametrize("auto_save", [True, False], ids=["auto-save", "saved-at-the-end"])
@pytest.mark.parametrize("table, roles, users, policy, grouping", REBUILDS.values(), ids=REBUILDS.keys())
def test_seeding_adds_the_declared_rules_beside_the_grants_made_at_run_time(
        admins, package_log, monkeypatch, auto_save, table, roles, users, policy, grouping):
    admins(roles, users)
    service = PermissionService()
    # the seeding stores its rules itself, whether or not the enforcer saves each change
    monkeypatch.setattr(service._enforcer, "auto_save", auto_save)

    async def main():
        await service.engine.check_table()
        await service.add_permission(role="clerk", obj="/old", act="GET")
        await service.save_policy()
        package_log.clear()
        return await service.initialize(table)

    assert run(main) is None
    enforcer = service._enforcer
    assert enforcer.get_policy() == [RUN_TIME_GRANT, *policy]
    assert enforcer.get_grouping_policy() == grouping
    assert stored_rules() == ([["p", *RUN_TIME_GRANT]] + [["p", *rule] for rule in policy]
                              + [["g", *rule] for rule in grouping])
    assert messages(package_log) == [*REBUILD_STEPS, f"规则写入: 新增 {len(policy) + len(grouping)} 条, 移除 0 条",
                                     f"policy : {len(policy) + 1}", f"grouping_policy : {len(grouping)}"]


def test_rebuild_creates_a_missing_rule_table(admins, package_log):
    admins(["admin"], ["root"])
    service = PermissionService()

    async def main():
        async with service.engine.engine.begin() as connection:
            await connection.execute(text("DROP TABLE auth_rule"))
        package_log.clear()
        await service.initialize({"editor": {"/doc": ["GET"]}})

    run(main)
    assert messages(package_log)[0] == "正在创建数据表..."
    assert stored_rules() == [["p", "role::editor", "/doc", "GET"], ["g", "role::admin", "role::editor"],
                              ["g", "user::root", "role::admin"]]


def test_the_administrator_settings_are_read_during_the_rebuild(admins, monkeypatch):
    """Roles are read once for the inheritance and again for every administrator user."""
    admins(["admin"], ["root", "alice"])
    reads = []

    class Roles:
        def __iter__(self):
            reads.append(len(reads))
            return iter(["admin"] if len(reads) == 1 else [f"admin{len(reads)}"])

    monkeypatch.setattr(AppConfig.auth, "default_admin_roles", Roles())
    service = PermissionService()
    run(lambda: service.initialize({"editor": {}}))
    assert reads == [0, 1, 2]
    assert service._enforcer.get_grouping_policy() == [
        ["role::admin", "role::editor"], ["user::root", "role::admin2"], ["user::alice", "role::admin3"]]


# a table that is not {role: {obj: [act, ...]}}, the error, the rules added before it
BROKEN_TABLES = [
    ({"editor": {"/doc": ["GET"]}, "viewer": ["GET"]}, AttributeError, []),
    ({"editor": {"/doc": ["GET"]}, "viewer": {"/doc": None}}, TypeError, []),
    (None, AttributeError, []),
]


@pytest.mark.parametrize("table, error, kept", BROKEN_TABLES)
def test_a_broken_table_ends_the_seeding_before_anything_is_stored(admins, package_log, table, error, kept):
    admins(["admin"], ["root"])
    service = PermissionService()
    with pytest.raises(error):
        run(lambda: service.initialize(table))
    assert service._enforcer.get_policy() == [] and stored_rules() == []
    assert service._enforcer.get_grouping_policy() == []
    assert not [m for m in messages(package_log) if m.startswith("policy : ")]


def test_a_later_seeding_removes_the_declared_rules_no_route_declares_any_more(admins, package_log):
    admins(["admin"], ["root"])
    service = PermissionService()
    run(lambda: service.initialize({"editor": {"/doc": ["GET"]}}))
    run(lambda: service.add_role_for_user(user="bob", role="editor"))  # made at run time: kept
    package_log.clear()
    run(lambda: PermissionService().initialize({"viewer": {"/img": ["GET"]}}))
    assert service._enforcer.get_policy() == [["role::viewer", "/img", "GET"]]
    assert stored_rules() == [["g", "user::root", "role::admin"], ["g", "user::bob", "role::editor"],
                              ["p", "role::viewer", "/img", "GET"], ["g", "role::admin", "role::viewer"]]
    assert "规则写入: 新增 2 条, 移除 2 条" in messages(package_log)


def test_each_rule_is_stored_once(admins):
    """Rules stored twice before the unique index (or by an older version) are stored once after a seeding;
    the index then refuses a second copy of a rule."""
    admins(["admin"], ["root"])
    service = PermissionService()
    run(lambda: service.initialize({"editor": {"/doc": ["GET"]}}))
    engine = DBEngineService.get_auth_engine()
    with engine.begin() as connection:
        connection.execute(text("DROP INDEX uq_auth_rule_fields"))
        connection.execute(text("INSERT INTO auth_rule (ptype, v0, v1, v2, v3, v4, v5) "
                                "VALUES ('p', 'role::editor', '/doc', 'GET', '', '', ''), "
                                "('g', 'user::bob', 'role::editor', '', '', '', '')"))
        connection.execute(text("INSERT INTO auth_rule (ptype, v0, v1, v2, v3, v4, v5) "
                                "VALUES ('g', 'user::bob', 'role::editor', NULL, NULL, NULL, NULL)"))
    run(lambda: PermissionService().initialize({"editor": {"/doc": ["GET"]}}))
    assert stored_rules() == [["p", "role::editor", "/doc", "GET"], ["g", "role::admin", "role::editor"],
                              ["g", "user::root", "role::admin"], ["g", "user::bob", "role::editor"]]
    # stored once, a removal removes it
    assert run(lambda: service._enforcer.remove_grouping_policy("user::bob", "role::editor")) is True
    assert ["g", "user::bob", "role::editor"] not in stored_rules()

    with engine.begin() as connection:  # the index again, as a table created now has it
        places = ", ".join(f"coalesce(v{i}, '')" for i in range(6))
        connection.execute(text(f"CREATE UNIQUE INDEX uq_auth_rule_fields ON auth_rule (ptype, {places})"))
    with pytest.raises(IntegrityError):
        run(lambda: service._enforcer.adapter.add_policy("p", "p", ["role::editor", "/doc", "GET"]))


def test_any_casbin_enforcer_reads_the_stored_policy(admins):
    """The rule table keeps the layout of Casbin's own adapter (NULL in unused places): an enforcer of the
    adapter's own rule model, as a host's tool would make one, loads the seeded and the run-time rules and
    decides as the service does."""
    import casbin
    from casbin_async_sqlalchemy_adapter import Adapter, create_casbin_rule_model
    from sqlalchemy.orm import declarative_base

    from varnolith_core.utils.pathkit import CoreUtil

    admins(["admin"], ["root"])
    service = PermissionService()
    run(lambda: service.initialize({"editor": {"/doc": ["GET"]}}))
    run(lambda: service.add_role_for_user(user="bob", role="editor"))
    rule = create_casbin_rule_model(declarative_base(), table_name="auth_rule")

    async def decisions():
        model = str(CoreUtil.get_config_path() / "casbin" / "model.conf")
        enforcer = casbin.AsyncEnforcer(model, Adapter(DBEngineService.get_auth_async_engine(), db_class=rule))
        await enforcer.load_policy()
        return [enforcer.enforce(user, "/doc", act) for user in ("user::root", "user::bob", "user::eve")
                for act in ("GET", "POST")]

    assert run(decisions) == [True, False, True, False, False, False]


def test_without_rebuild_the_store_is_loaded_as_it_is_and_each_missing_rule_named(admins, package_log):
    admins(["admin"], ["root"])
    service = PermissionService()
    run(lambda: service.initialize({"editor": {"/doc": ["GET"]}}))
    stored = stored_rules()
    service._enforcer.clear_policy()  # only in memory: the store keeps its rules
    admins(["admin"], ["root"], rebuild=False)
    package_log.clear()

    run(lambda: service.initialize({"viewer": {"/img": ["GET"]}, "editor": {"/doc": ["GET"]}}))
    assert service._enforcer.get_policy() == [["role::editor", "/doc", "GET"]]
    assert stored_rules() == stored
    assert package_log == [("DEBUG", "正在载入规则..."), *[("DEBUG", step) for step in REBUILD_STEPS[1:]],
                           ("WARNING", "❗规则未写入 (auth.rebuild_auth_rule: false): p, role::viewer, /img, GET ❗"),
                           ("WARNING", "❗规则未写入 (auth.rebuild_auth_rule: false): g, role::admin, role::viewer ❗"),
                           ("DEBUG", "policy : 1"), ("DEBUG", "grouping_policy : 2")]


# ---- loading in a later process ------------------------------------------------------

SEED = """
import asyncio
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.services.policydesk import PermissionService

async def main():
    service = PermissionService()
    await service.initialize({table!r})
    enforcer = service._enforcer
    emit([enforcer.get_policy(), enforcer.get_grouping_policy()])
    {then}
    await DatabaseEngine().async_close()

asyncio.run(main())
"""

CHECK_AFTER_LOAD = """
    checks = [await service.has_role("root", "editor"), service.has_permission("root", "/doc", "GET")]
    for user, obj in [("root", "/ghost"), ("ghost", "/doc")]:
        try:
            service.has_permission(user, obj, "GET")
        except Exception as refused:
            checks.append([type(refused).__name__, refused.errors])
    emit(checks)
    enforcer.clear_policy()
    await service.initialize({table!r})  # loads again: the stored rules come back
    emit(enforcer.get_policy())
"""


def rebuild_config(rebuild):
    return settings(auth={**DEFAULT_SETTINGS["auth"], "default_admin_roles": ["admin"],
                          "default_admin_users": ["root"], "rebuild_auth_rule": rebuild},
                    storage={**DEFAULT_SETTINGS["storage"], "redis": []})


def test_rules_stored_by_an_earlier_process_are_loaded(run_emitting, project_factory):
    project = project_factory(rebuild_config(True), name="shared")
    seeded = run_emitting(SEED.format(table={"editor": {"/doc": ["GET", "POST"]}}, then=""), cwd=project)
    policy = [["role::editor", "/doc", "GET"], ["role::editor", "/doc", "POST"]]
    grouping = [["role::admin", "role::editor"], ["user::root", "role::admin"]]
    assert seeded.values == [[policy, grouping]]
    assert seeded.messages()[-8:] == ["正在创建数据表...", *REBUILD_STEPS, "规则写入: 新增 4 条, 移除 0 条",
                                      "policy : 2", "grouping_policy : 2"]

    project_factory(rebuild_config(False), name="shared")  # same project and database, rebuild switched off
    ghost = {"ghost": {"/ghost": ["GET"]}}
    loaded = run_emitting(SEED.format(table=ghost, then=CHECK_AFTER_LOAD.format(table=ghost)), cwd=project)
    assert loaded.values == [
        [policy, grouping],
        [True, True, ["PermissionException", "拒绝 -> root - /ghost - GET"],
         ["PermissionException", "拒绝 -> ghost - /doc - GET"]],
        policy,
    ]
    model_line = next(i for i, m in enumerate(loaded.messages()) if m.startswith("模型文件: "))
    after_model = loaded.messages()[model_line + 1:]
    # the tables exist, nothing is added or saved; the rules the table declares are named as missing
    assert after_model == ["正在载入规则...", *REBUILD_STEPS[1:],
                           "❗规则未写入 (auth.rebuild_auth_rule: false): p, role::ghost, /ghost, GET ❗",
                           "❗规则未写入 (auth.rebuild_auth_rule: false): g, role::admin, role::ghost ❗",
                           "policy : 2", "grouping_policy : 2"] * 2


# ---- the role and permission checks --------------------------------------------------

@pytest.fixture
def checks(admins):
    """A service over a policy of two table roles, an administrator and a few grants.

    root is the administrator; bob is a viewer; carol is a chief, and chief is the parent of editor;
    7 is a viewer given as an integer.
    """
    admins(["admin"], ["root"])
    service = PermissionService()

    async def main():
        await service.initialize({"editor": {"/doc": ["GET", "POST"]}, "viewer": {"/doc": ["GET"]},
                                  "auditor": {}})
        await service.add_role_for_user(user="bob", role="viewer")
        await service.add_role_for_role(parent_role="chief", child_role="editor")
        await service.add_role_for_user(user="carol", role="chief")
        await service.add_role_for_user(user=7, role="viewer")

    run(main)
    return service


ROLE_CHECKS = [
    ("root", "admin", True),
    ("root", "editor", True),  # through the administrator role
    ("root", "auditor", True),  # a table role without permissions
    ("bob", "viewer", True),
    ("carol", "chief", True),
    ("carol", "editor", True),  # through a role-to-role grouping
    ("7", "viewer", True),
    (7, "viewer", True),
    ("bob", "editor", False),
    ("carol", "viewer", False),  # inheritance goes from parent to child only
    ("carol", "admin", False),
    ("admin", "admin", False),  # a user named like a role holds nothing
    ("ghost", "viewer", False),
    ("Bob", "viewer", False),  # no change of case
    ("bob ", "viewer", False),  # no trimming
    ("bob", "role::viewer", False),
]


@pytest.mark.parametrize("user, role, allowed", ROLE_CHECKS)
def test_role_check(checks, user, role, allowed):
    if allowed:
        assert asyncio.run(checks.has_role(user, role)) is True
    else:
        with pytest.raises(PermissionException) as refused:
            asyncio.run(checks.has_role(user, role))
        assert refused.value.message == NO_ROLE


PERMISSION_CHECKS = [
    ("root", "/doc", "POST", True),
    ("bob", "/doc", "GET", True),
    ("carol", "/doc", "POST", True),
    (7, "/doc", "GET", True),
    ("bob", "/doc", "POST", False),
    ("bob", "/doc/1", "GET", False),  # objects are compared whole
    ("bob", "/doc", "get", False),
    ("carol", "/img", "GET", False),
    ("viewer", "/doc", "GET", False),  # a user named like a role
    ("role::viewer", "/doc", "GET", False),
    ("ghost", "/doc", "GET", False),
]


@pytest.mark.parametrize("user, obj, act, allowed", PERMISSION_CHECKS)
def test_permission_check(checks, user, obj, act, allowed):
    if allowed:
        assert checks.has_permission(user, obj, act) is True
    else:
        with pytest.raises(PermissionException) as refused:
            checks.has_permission(user, obj, act)
        assert refused.value.message == NO_PERMISSION


@pytest.mark.parametrize("check, message, errors", [
    (lambda s: asyncio.run(s.has_role("bob", "editor")), NO_ROLE, "拒绝 bob - editor "),
    (lambda s: asyncio.run(s.has_role(7, "chief")), NO_ROLE, "拒绝 7 - chief "),
    (lambda s: s.has_permission("bob", "/doc", "POST"), NO_PERMISSION, "拒绝 -> bob - /doc - POST"),
    (lambda s: s.has_permission(7, "/doc", "POST"), NO_PERMISSION, "拒绝 -> 7 - /doc - POST"),
])
def test_refusals_name_the_user_and_what_was_asked(checks, check, message, errors):
    with pytest.raises(PermissionException) as refused:
        check(checks)
    assert (refused.value.code, refused.value.name, refused.value.message, refused.value.errors, str(refused.value)) \
        == (403, "PermissionError", message, errors, message)


def test_an_allowed_permission_is_true_whatever_the_enforcer_answers(checks, monkeypatch):
    monkeypatch.setattr(checks._enforcer, "enforce", lambda *request: 1)
    assert checks.has_permission("anyone", "/x", "GET") is True
    monkeypatch.setattr(checks._enforcer, "enforce", lambda *request: [])
    with pytest.raises(PermissionException):
        checks.has_permission("anyone", "/x", "GET")


def test_enforcer_errors_pass_unchanged(checks, monkeypatch):
    failure = ValueError("enforcer broke")

    def broken(*args):
        raise failure

    monkeypatch.setattr(checks._enforcer, "enforce", broken)
    with pytest.raises(ValueError) as caught:
        checks.has_permission("bob", "/doc", "GET")
    assert caught.value is failure


def test_checks_as_route_dependencies_answer_with_the_error_envelope(checks):
    """A route refuses with the permission reply; allowed requests reach the handler."""
    app = FastAPI()

    async def role_check(request: Request, service: PermissionService = Depends(PermissionService)):
        return await service.has_role(request.headers["x-user"], "editor")

    async def permission_check(request: Request, service: PermissionService = Depends(PermissionService)):
        return service.has_permission(request.headers["x-user"], "/doc", request.method)

    @app.post("/doc", dependencies=[Depends(role_check), Depends(permission_check)])
    async def write():
        return {"written": True}

    register_exception_handlers(app)

    async def main():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            return [(await client.post("/doc", headers={"x-user": user})).json() for user in ("carol", "bob")]

    allowed, refused = asyncio.run(main())
    assert allowed == {"written": True}
    assert refused == {"success": False, "code": 403, "message": NO_ROLE, "error": "拒绝 bob - editor ",
                       "name": "PermissionError (http://testserver/doc)"}


# ---- adding rules and saving -----------------------------------------------------------

def test_added_rules_reach_the_store_when_saved(admins, monkeypatch):
    admins([], [])
    service = PermissionService()
    run(lambda: service.initialize({}))
    monkeypatch.setattr(service._enforcer, "auto_save", False)

    async def main():
        await service.add_permission(role="editor", obj="/doc", act="GET")
        await service.add_role_for_role(parent_role="chief", child_role="editor")
        await service.add_role_for_user(user="carol", role="chief")
        await service._add_grouping_policy(p_obj="user::dave", c_obj="role::editor")
        before = stored_rules()
        await service.save_policy()
        return before

    assert run(main) == []
    assert stored_rules() == [["p", "role::editor", "/doc", "GET"], ["g", "role::chief", "role::editor"],
                              ["g", "user::carol", "role::chief"], ["g", "user::dave", "role::editor"]]
    assert service.has_permission("dave", "/doc", "GET") and service.has_permission("carol", "/doc", "GET")
