"""AuthRouter: route declarations with the token, role and permission checks, the data rules and
the permission table they record, the rule lookup, and the router's session dependency; the checks
run through a real FastAPI application on users of the "Auth" database and the real policy."""

import asyncio
import contextvars
import inspect
import threading

import httpx
import pytest
from fastapi import APIRouter, Depends, FastAPI, HTTPException, Request, Response
from sqlalchemy import text
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.auth.guardpath import AuthRouter, get_data_rule_from_request
from varnolith_core.auth.rowpolicy import AuthDataRule
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import ServiceErrorException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from conftest import PROJECT
from conftest import run_on_engines as run
from conftest import token_for

NO_ROLE = "非法访问，没有角色授权"
NO_PERMISSION = "非法访问，没有权限授权"
NO_DATA_SOURCE = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name"


VERBS = ["get", "post", "put", "patch", "delete", "head", "options", "trace"]


class TextSubclass(str):
    pass


@pytest.fixture
def table(monkeypatch):
    """A permission table of this test's own in place of the process-wide one."""
    fresh = {}
    monkeypatch.setattr(AuthRouter, "permission_rules", fresh)
    return fresh


def own():
    return "own"


def endpoint():
    return {}


def kinds(router, dependencies):
    """The dependencies of a route by what they check."""
    names = {AuthService.get_current_user: "token", router._role_checker: "role",
             router._permission_checker: "permission"}
    return [names.get(d.dependency, getattr(d.dependency, "__name__", "?")) for d in dependencies]


def fields(rule):
    return rule.method, rule.pattern.pattern, rule.data_role, rule.data_act, rule.data_obj


def request(method, path, route=None):
    scope = {"type": "http", "method": method, "path": path, "headers": [], "query_string": b"",
             "scheme": "http", "server": ("testserver", 80)}
    if route is not None:
        scope["route"] = route
    return Request(scope)


# ---- the router object ---------------------------------------------------------------------------

def test_a_router_without_arguments():
    router = AuthRouter()
    assert isinstance(router, APIRouter)
    assert (router.default_role, router.auth_role, router.auth_obj, router.auth_act, router.db_config) == (None,) * 5
    assert router.data_rules == [] and router.prefix == ""


def test_constructor_values_and_the_base_options():
    first = AuthRouter("R", "viewer", "/doc", "read", "Main", prefix="/docs", tags=["docs"])
    second = AuthRouter(default_role="", auth_role="", auth_obj="", auth_act="", db_config_name="")
    assert (first.default_role, first.auth_role, first.auth_obj, first.auth_act, first.db_config) == \
        ("R", "viewer", "/doc", "read", "Main")
    assert first.prefix == "/docs" and first.tags == ["docs"]
    assert (second.default_role, second.auth_role, second.auth_obj, second.auth_act, second.db_config) == ("",) * 5
    assert first.data_rules is not second.data_rules
    with pytest.raises(TypeError):  # further positional arguments go to the base, which takes none
        AuthRouter(None, None, None, None, None, "/extra")


@pytest.mark.parametrize("name", ["default_role", "auth_role", "auth_obj", "auth_act", "db_config_name"])
@pytest.mark.parametrize("value", [1, TextSubclass("x"), b"x"], ids=["int", "str subclass", "bytes"])
def test_constructor_refuses_values_that_are_not_text(name, value):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        AuthRouter(**{name: value})


def test_operations_in_order_and_the_class_wide_table():
    own_operations = [name for name, value in vars(AuthRouter).items() if callable(value)]
    assert own_operations == ["__init__", "get_async_session", "get_read_only_session", "_role_checker",
                              "_permission_checker", "api_route", "add_rowpolicy", "get", "post", "put", "patch", "delete", "head", "options", "trace",
                              "matches", "handle"]
    assert inspect.isasyncgenfunction(AuthRouter.get_async_session)
    assert type(vars(AuthRouter)["permission_rules"]) is dict


@pytest.mark.parametrize("name", ["_role_checker", "_permission_checker"])
def test_check_signatures(name):
    check = getattr(AuthRouter(), name)
    assert inspect.iscoroutinefunction(check)
    parameters = inspect.signature(check).parameters
    assert list(parameters) == ["request", "permission_service", "user"]
    assert parameters["request"].annotation == "Request"
    service = parameters["permission_service"].default.dependency
    assert inspect.iscoroutinefunction(service) and list(inspect.signature(service).parameters) == []
    assert parameters["user"].default.dependency == AuthService.get_current_user


@pytest.mark.parametrize("name", ["_role_checker", "_permission_checker"])
def test_the_permission_service_of_a_check_comes_from_get_permission_on_the_event_loop(name, monkeypatch):
    made = []
    monkeypatch.setattr(AuthService, "get_permission",
                        classmethod(lambda cls: made.append(threading.current_thread()) or ("service", len(made))))
    service = inspect.signature(getattr(AuthRouter(), name)).parameters["permission_service"].default.dependency

    async def twice():
        return [await service(), await service()]

    assert asyncio.run(twice()) == [("service", 1), ("service", 2)]
    assert made == [threading.main_thread()] * 2


def test_shortcuts_take_the_parameters_of_api_route():
    expected = inspect.signature(AuthRouter.api_route)
    assert list(expected.parameters) == ["self", "path", "auth", "auth_role", "auth_obj", "auth_act", "kwargs"]
    assert expected.parameters["auth"].default is True
    for verb in VERBS:
        assert inspect.signature(getattr(AuthRouter, verb)) == expected


def test_loading_the_module(run_python):
    ran = run_python("""
        import varnolith_core.auth.guardpath as guardpath
        print(guardpath.AuthRouter.permission_rules == {},
              [name for name in ("AuthDataRule", "ServiceErrorException", "AuthService", "DBEngineService")
               if not hasattr(guardpath, name)])
    """).check()
    assert ran.stdout.split() == ["True", "[]"]


# ---- declaring routes -----------------------------------------------------------------------------

OWN = Depends(own)

# constructor options, declarations (operation, path, keywords), dependencies of the last route,
# rules as (method, pattern, role, act, obj), permission table, router's (auth_role, auth_obj, auth_act)
DECLARATIONS = {
    "auth off: the caller's dependencies only, state updated": (
        {"default_role": "R", "auth_obj": "O"},
        [("get", "/a", {"auth": False, "auth_role": "X", "auth_obj": "P", "auth_act": "A", "dependencies": [OWN]})],
        ["own"], [], {}, ("X", "P", "A")),
    "an action only: token and permission on the router's object": (
        {"default_role": "R", "auth_obj": "O"},
        [("get", "/a", {"auth_act": "A", "dependencies": [OWN]})],
        ["own", "permission"], [("GET", "/a$", None, "A", "O")], {"R": {"O": ["A"]}}, (None, "O", "A")),
    "an action declared twice: two rules, one entry": (
        {"default_role": "R", "auth_obj": "O"},
        [("get", "/a", {"auth_act": "A"}), ("post", "/b", {"auth_act": "A"})],
        ["permission"], [("GET", "/a$", None, "A", "O"), ("POST", "/b$", None, "A", "O")],
        {"R": {"O": ["A"]}}, (None, "O", "A")),
    "a role and an action: two equal rules": (
        {"auth_obj": "O"},
        [("put", "/a/{id:int}", {"auth_role": "editor", "auth_act": "write"})],
        ["role", "permission"], [("PUT", "/a/(?P<id>[^/]+)$", "editor", "write", "O")] * 2,
        {}, ("editor", "O", "write")),
    "a role on a router without object": (
        {"default_role": "R"},
        [("delete", "/a", {"auth_role": "editor"})],
        ["role"], [("DELETE", "/a$", "editor", None, None)], {}, ("editor", None, None)),
    "empty role and object keep the router's, an empty action replaces": (
        {"default_role": "R", "auth_role": "viewer", "auth_obj": "O", "auth_act": "A"},
        [("patch", "/a", {"auth_role": "", "auth_obj": "", "auth_act": ""})],
        ["token"], [], {}, ("viewer", "O", "")),
    "the constructor's action gives no check to a declaration without one": (
        {"default_role": "R", "auth_obj": "O", "auth_act": "A"},
        [("get", "/a", {})],
        ["token"], [], {}, (None, "O", None)),
    "a declared object replaces the router's": (
        {"default_role": "R", "auth_obj": "O"},
        [("get", "/a", {"auth_obj": "P", "auth_act": "A"})],
        ["permission"], [("GET", "/a$", None, "A", "P")], {"R": {"P": ["A"]}}, (None, "P", "A")),
    "a role named before stays the router's role": (
        {"default_role": "R", "auth_obj": "O"},
        [("get", "/a", {"auth_role": "editor"}), ("get", "/b", {"auth_act": "A"})],
        ["permission"], [("GET", "/a$", "editor", None, "O"), ("GET", "/b$", "editor", "A", "O")],
        {"R": {"O": ["A"]}}, ("editor", "O", "A")),
    "the constructor's role shows in a permission rule": (
        {"default_role": "R", "auth_role": "viewer", "auth_obj": "O"},
        [("get", "/a", {"auth_act": "A"})],
        ["permission"], [("GET", "/a$", "viewer", "A", "O")], {"R": {"O": ["A"]}}, ("viewer", "O", "A")),
    "the prefix and every method, in upper case and once, make the rules": (
        {"auth_obj": "O", "prefix": "/api"},
        [("api_route", "/x/{id}", {"methods": ["POST", "get", "GET"], "auth_act": "A"})],
        ["permission"],
        [("POST", "/api/x/(?P<id>[^/]+)$", None, "A", "O"), ("GET", "/api/x/(?P<id>[^/]+)$", None, "A", "O")],
        {}, (None, "O", "A")),
    "a role and an action on two methods: a rule per method for each check": (
        {"auth_obj": "O"},
        [("api_route", "/a", {"methods": ["get", "put"], "auth_role": "editor", "auth_act": "write"})],
        ["role", "permission"],
        [("GET", "/a$", "editor", "write", "O"), ("PUT", "/a$", "editor", "write", "O")] * 2, {},
        ("editor", "O", "write")),
    "dependencies given as None, as the web framework passes them": (
        {"auth_obj": "O"},
        [("api_route", "/a", {"methods": ["HEAD"], "auth_act": "A", "dependencies": None})],
        ["permission"], [("HEAD", "/a$", None, "A", "O")], {}, (None, "O", "A")),
    "auth is truth-tested": (
        {"auth_obj": "O"},
        [("get", "/a", {"auth": 0, "auth_act": "A"}), ("get", "/b", {"auth": "yes", "auth_act": "A"})],
        ["permission"], [("GET", "/b$", None, "A", "O")], {}, (None, "O", "A")),
}


@pytest.mark.parametrize("options, declarations, dependencies, rules, recorded, state",
                         DECLARATIONS.values(), ids=DECLARATIONS.keys())
def test_declarations(table, options, declarations, dependencies, rules, recorded, state):
    router = AuthRouter(**options)
    for operation, path, keywords in declarations:
        assert getattr(router, operation)(path, **keywords)(endpoint) is endpoint
    route = router.routes[-1]
    assert kinds(router, route.dependencies) == dependencies
    assert [fields(rule) for rule in router.data_rules] == rules
    assert table == recorded
    assert (router.auth_role, router.auth_obj, router.auth_act) == state


@pytest.mark.parametrize("verb", VERBS)
def test_shortcuts_declare_their_verb(table, verb):
    router = AuthRouter(auth_obj="O")
    getattr(router, verb)("/a", auth_role="editor", response_model=None, name="named")(endpoint)
    [route] = router.routes
    assert route.methods == {verb.upper()} and route.name == "named" and route.path == "/a"
    assert [rule.method for rule in router.data_rules] == [verb.upper()]


def test_the_callers_dependency_list_is_copied():
    router = AuthRouter(auth_obj="O")
    dependencies = [OWN]
    router.get("/a", auth_role="editor", auth_act="A", dependencies=dependencies)(endpoint)
    assert dependencies == [OWN]
    assert router.routes[0].dependencies[0] is OWN


def test_routers_share_one_table_reached_through_the_class(table):
    class Derived(AuthRouter):
        permission_rules = {}

    first, second = AuthRouter(default_role="R", auth_obj="O"), Derived(default_role="R", auth_obj="O")
    second.permission_rules = {}
    third = AuthRouter(default_role="S", auth_obj="P")
    for router, act in [(first, "A"), (second, "B"), (first, "B"), (third, "A"), (second, "A")]:
        router.get(f"/{act}", auth_act=act)(endpoint)
    first.get("/c", auth_obj="Q", auth_act="C")(endpoint)
    assert table == {"R": {"O": ["A", "B"], "Q": ["C"]}, "S": {"P": ["A"]}}
    assert list(table) == ["R", "S"] and list(table["R"]) == ["O", "Q"]
    assert Derived.permission_rules == {} and second.permission_rules == {}


def test_add_rowpolicy_records_the_routers_values(table):
    router = AuthRouter("R", "viewer", "O", "A", prefix="/p")
    assert router.add_rowpolicy("/x/{id}", methods=["GET", "post"], dependencies=None) is None
    assert [fields(rule) for rule in router.data_rules] == [("GET", "/p/x/(?P<id>[^/]+)$", "viewer", "A", "O"),
                                                            ("POST", "/p/x/(?P<id>[^/]+)$", "viewer", "A", "O")]
    assert table == {"R": {"O": ["A"]}}
    assert router.routes == []


def fails(call):
    with pytest.raises(Exception) as failed:
        call()
    return type(failed.value), str(failed.value)


# declaration, error kind, start of its text; nothing is recorded or registered
REFUSED_DECLARATIONS = {
    "methods given to a shortcut": (
        lambda r: r.get("/a", methods=["POST"]), TypeError,
        "AuthRouter.api_route() got multiple values for keyword argument 'methods'"),
    "a role check without methods": (
        lambda r: r.api_route("/a", auth_role="editor"), TypeError, "'NoneType' object is not subscriptable"),
    "a permission check with empty methods": (
        lambda r: r.api_route("/a", auth_act="A", methods=[]), IndexError, "list index out of range"),
    "dependencies that are not iterable": (
        lambda r: r.get("/a", dependencies=7), TypeError, "'int' object is not iterable"),
    "a path that is not text": (
        lambda r: r.get(7), TypeError, "Argument 'path' has incorrect type (expected str, got int)"),
    "a role that is a subclass of text": (
        lambda r: r.post("/a", auth_role=TextSubclass("x")), TypeError, "Argument 'auth_role' has incorrect type"),
    "an object that is not text": (
        lambda r: r.api_route("/a", auth_obj=1), TypeError, "Argument 'auth_obj' has incorrect type"),
    "an action that is not text": (
        lambda r: r.delete("/a", auth_act=b"A"), TypeError, "Argument 'auth_act' has incorrect type"),
    "add_rowpolicy with a path that is not text": (
        lambda r: r.add_rowpolicy(None, methods=["GET"]), TypeError, "Argument 'path' has incorrect type"),
}


@pytest.mark.parametrize("declare, error, message", REFUSED_DECLARATIONS.values(), ids=REFUSED_DECLARATIONS.keys())
def test_refused_declarations(table, declare, error, message):
    router = AuthRouter(default_role="R", auth_obj="O")
    kind, text_ = fails(lambda: declare(router))
    assert kind is error and text_.startswith(message)
    assert router.data_rules == [] and router.routes == [] and table == {}


def test_a_failed_declaration_has_already_moved_the_router_state():
    router = AuthRouter(auth_obj="O")
    with pytest.raises(TypeError):
        router.api_route("/a", auth_role="editor", auth_obj="P", auth_act="A")
    assert (router.auth_role, router.auth_obj, router.auth_act) == ("editor", "P", "A")


# ---- the rule lookup --------------------------------------------------------------------------------

# rules as (method, template), request method and path, index of the rule found
LOOKUPS = {
    "exact path": ([("GET", "/api/items")], "GET", "/api/items", 0),
    "leading segments before the template": ([("GET", "/api/items")], "GET", "/app/api/items", 0),
    "anchored at the end": ([("GET", "/api/items")], "GET", "/api/items/", None),
    "a dot is a dot": ([("GET", "/a.b")], "GET", "/axb", None),
    "a path parameter is one segment": ([("GET", "/files/{p:path}")], "GET", "/files/a", 0),
    "a path parameter never spans segments": ([("GET", "/files/{p:path}")], "GET", "/files/a/b", None),
    "another method": ([("GET", "/a")], "POST", "/a", None),
    "methods are compared exactly": ([("GET", "/a")], "get", "/a", None),
    "no rules": ([], "GET", "/a", None),
    "the first of two matching rules": ([("GET", "/{id}"), ("GET", "/secret/{key}")], "GET", "/secret/5", 0),
    "the first whose method and path match": ([("POST", "/a"), ("GET", "/b"), ("GET", "/a")], "GET", "/a", 2),
}


@pytest.mark.parametrize("templates, method, path, found", LOOKUPS.values(), ids=LOOKUPS.keys())
def test_rule_lookup(templates, method, path, found):
    rules = [AuthDataRule(m, AuthDataRule.convert_path_to_regex(t), "role", "act", "obj") for m, t in templates]
    rule = get_data_rule_from_request(request=request(method, path), data_rules=rules)
    assert rule is (None if found is None else rules[found])


@pytest.mark.parametrize("rules", [None, (), {}], ids=["none", "tuple", "dict"])
def test_rule_lookup_takes_a_list_only(rules):
    with pytest.raises(TypeError, match="^Argument 'data_rules' has incorrect type"):
        get_data_rule_from_request(request=request("GET", "/a"), data_rules=rules)
    with pytest.raises(TypeError):
        get_data_rule_from_request(request("GET", "/a"), [])


# ---- the checks in a running application ---------------------------------------------------------------

def docs_router():
    """Routes of a document service; viewer holds "read" and "write" on "/doc"."""
    docs = AuthRouter(default_role="viewer", auth_obj="/doc")

    @docs.api_route("/multi", methods=["GET", "POST"], auth_role="viewer")
    async def multi(request: Request):
        return {"multi": request.method}

    @docs.post("/write", auth_act="write")
    async def write():
        return {"written": True}

    @docs.get("/open/page", auth=False)
    async def page():
        return {"open": True}

    @docs.get("/{doc_id}", auth_role="viewer", auth_act="read")
    async def read(doc_id: str):
        return {"read": doc_id}

    @docs.get("/secret/{key}", auth_role="editor")
    async def secret(key: str):
        return {"secret": key}

    return docs


@pytest.fixture
def policy(monkeypatch, auth_users, table, fresh_policy):
    """Users bob (viewer), carol (editor), dave (nothing) and root (administrator), and a policy
    seeded from the permission table the routers of the test record (run it with seed())."""
    monkeypatch.setattr(AppConfig.auth, "default_admin_roles", ["admin"])
    monkeypatch.setattr(AppConfig.auth, "default_admin_users", ["root"])
    monkeypatch.setattr(AppConfig.auth, "rebuild_auth_rule", True)
    for name in ("bob", "carol", "dave", "root"):
        auth_users.add(name)

    async def seed():
        service = PermissionService()
        await service.initialize({**table, "editor": {}})
        await service.add_role_for_user(user="bob", role="viewer")
        await service.add_role_for_user(user="carol", role="editor")

    return seed


def serve(app, seed, requests):
    """Seeds the policy, then the JSON replies to (method, path, user) requests; user None sends no token."""

    async def main():
        await seed()
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            replies = []
            for method, path, user in requests:
                headers = {"Authorization": f"Bearer {token_for(user)}"} if user else {}
                replies.append((await client.request(method, path, headers=headers)).json())
            return replies

    return run(main)


def app_with(*routers, prefix=""):
    app = FastAPI()
    for router in routers:
        app.include_router(router, prefix=prefix)
    register_exception_handlers(app)
    return app


def refused(code, name, message, error, url):
    return {"success": False, "code": code, "message": message, "error": error,
            "name": f"{name} (http://testserver{url})"}


# user, method, path under the router's prefix, reply: the handler's or a refusal as (code, name, message, error)
ACCESS = {
    "a viewer reads": ("bob", "GET", "/5", {"read": "5"}),
    "an administrator reads through the administrator role": ("root", "GET", "/5", {"read": "5"}),
    "no role": ("dave", "GET", "/5", (403, "PermissionError", NO_ROLE, "拒绝 dave - viewer ")),
    "a viewer is refused the editor's route that /{doc_id} also matches": (
        "bob", "GET", "/secret/5", (403, "PermissionError", NO_ROLE, "拒绝 bob - editor ")),
    "an editor opens the editor's route": ("carol", "GET", "/secret/5", {"secret": "5"}),
    "an administrator opens the editor's route": ("root", "GET", "/secret/5", {"secret": "5"}),
    "the first method of a route has its rule": ("bob", "GET", "/multi", {"multi": "GET"}),
    "another method of the route has its own rule": ("bob", "POST", "/multi", {"multi": "POST"}),
    "and refuses by it": ("dave", "POST", "/multi", (403, "PermissionError", NO_ROLE, "拒绝 dave - viewer ")),
    "the permission": ("bob", "POST", "/write", {"written": True}),
    "no permission": ("dave", "POST", "/write",
                      (403, "PermissionError", NO_PERMISSION, "拒绝 -> dave - /doc - write")),
    "no token": (None, "GET", "/5", (401, "HTTPException", "请求异常", "Not authenticated")),
    "the token is checked before a rule is looked up": (
        None, "POST", "/multi", (401, "HTTPException", "请求异常", "Not authenticated")),
    "a user the token names but the table lacks": (
        "ghost", "GET", "/5", (401, "AuthError", "用户token不合法", None)),
    "a route without checks": (None, "GET", "/open/page", {"open": True}),
}


@pytest.mark.parametrize("prefix", ["", "/docs"], ids=["mounted as declared", "mounted under a prefix"])
def test_access(policy, prefix):
    app = app_with(docs_router(), prefix=prefix)
    cases = list(ACCESS.values())
    replies = serve(app, policy, [(method, prefix + path, user) for user, method, path, _ in cases])
    for (user, method, path, expected), reply in zip(cases, replies):
        if isinstance(expected, tuple):
            expected = refused(*expected, prefix + path)
        assert reply == expected, (user, method, path)


@pytest.mark.filterwarnings("ignore:Duplicate Operation ID")
def test_the_checks_show_in_the_interface_description_as_the_bearer_scheme_only():
    schema = app_with(docs_router(), prefix="/docs").openapi()
    assert schema["components"]["securitySchemes"] == {
        "OAuth2PasswordBearer": {"type": "oauth2", "flows": {"password": {"scopes": {}, "tokenUrl": "/auth/token"}}}}
    read = schema["paths"]["/docs/{doc_id}"]["get"]
    assert read["security"] == [{"OAuth2PasswordBearer": []}]
    assert [parameter["name"] for parameter in read["parameters"]] == ["doc_id"]
    assert "security" not in schema["paths"]["/docs/open/page"]["get"]


# how a route is declared on a router whose default role "viewer" holds "read" on "/doc", then the
# requests sent to it; bob holds "viewer" (allowed), dave nothing (refused, by the check named)
DECLARED_FORMS = {
    "several methods": (lambda r: r.api_route("/multi", methods=["GET", "POST"], auth_role="viewer"),
                        [("GET", "/multi"), ("POST", "/multi")], "role"),
    "lower-case methods": (lambda r: r.api_route("/lower", methods=["get", "put"], auth_role="viewer"),
                           [("GET", "/lower"), ("PUT", "/lower")], "role"),
    "a permission on several methods": (lambda r: r.api_route("/perm", methods=["delete", "PATCH"], auth_act="read"),
                                        [("DELETE", "/perm"), ("PATCH", "/perm")], "permission"),
    "a path converter spanning segments": (lambda r: r.get("/files/{p:path}", auth_role="viewer"),
                                           [("GET", "/files/a"), ("GET", "/files/a/b/c.txt")], "role"),
    "a literal dot": (lambda r: r.get("/a.b", auth_role="viewer"), [("GET", "/a.b")], "role"),
    "a literal plus": (lambda r: r.get("/a+b", auth_role="viewer", auth_act="read"), [("GET", "/a+b")], "role"),
    "brackets": (lambda r: r.get("/items(v2)/{id}", auth_role="viewer"), [("GET", "/items(v2)/7")], "role"),
    "plus signs before a parameter": (lambda r: r.post("/c++/{id}", auth_act="read"), [("POST", "/c++/7")],
                                      "permission"),
    "an open square bracket": (lambda r: r.put("/a[b/{id}", auth_role="viewer"), [("PUT", "/a[b/7")], "role"),
    "head": (lambda r: r.head("/h", auth_role="viewer"), [("HEAD", "/h")], "role"),
    "options": (lambda r: r.options("/o", auth_act="read"), [("OPTIONS", "/o")], "permission"),
    "trace": (lambda r: r.trace("/t/{id}", auth_role="viewer"), [("TRACE", "/t/1")], "role"),
}


@pytest.mark.parametrize("prefix", ["", "/docs"], ids=["mounted as declared", "mounted under a prefix"])
@pytest.mark.parametrize("declare, requests, check", DECLARED_FORMS.values(), ids=DECLARED_FORMS.keys())
def test_every_declared_form_is_checked_by_its_own_rule(policy, prefix, declare, requests, check):
    router = AuthRouter(default_role="viewer", auth_obj="/doc")
    reached = []

    @declare(router)
    async def handler(request: Request):
        reached.append((request.method, request.url.path))
        return Response(headers={"x-handled": "yes"})

    app = app_with(router, prefix=prefix)

    async def main():
        await policy()
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            outcomes = []
            for user in ("bob", "dave", None):
                headers = {"Authorization": f"Bearer {token_for(user)}"} if user else {}
                for method, path in requests:
                    reply = await client.request(method, prefix + path, headers=headers)
                    body = reply.json() if reply.content else {}
                    outcomes.append((user, method, reply.status_code, reply.headers.get("x-handled"),
                                     body.get("code"), body.get("message")))
            return outcomes

    refusal = NO_ROLE if check == "role" else NO_PERMISSION
    expected = [("bob", method, 200, "yes", None, None) for method, _ in requests]
    if requests[0][0] == "HEAD":  # a reply to HEAD has no body: the refusal shows only as the handler not reached
        expected += [("dave", "HEAD", 200, None, None, None), (None, "HEAD", 200, None, None, None)]
    else:
        expected += [("dave", method, 200, None, 403, refusal) for method, _ in requests]
        expected += [(None, method, 200, None, 401, "请求异常") for method, _ in requests]
    assert run(main) == expected
    assert reached == [(method, prefix + path) for method, path in requests]


def test_a_literal_template_matches_only_its_own_path(policy):
    router = AuthRouter(default_role="viewer", auth_obj="/doc")
    router.get("/a.b", auth_role="viewer")(endpoint)
    router.get("/{name}", auth_role="editor")(endpoint)
    bob_dot, bob_other = serve(app_with(router), policy, [("GET", "/a.b", "bob"), ("GET", "/axb", "bob")])
    assert bob_dot == {}
    assert (bob_other["message"], bob_other["error"]) == (NO_ROLE, "拒绝 bob - editor ")


def test_a_route_never_borrows_the_rule_of_another_route(policy):
    """/{doc_id} is declared first and its pattern matches /secret/5 too: a lookup over all the
    router's rules finds the viewer's rule, but the check of /secret/{key} uses its own."""
    docs = docs_router()
    lookup = get_data_rule_from_request(request=request("GET", "/secret/5"), data_rules=docs.data_rules)
    assert fields(lookup) == ("GET", "/(?P<doc_id>[^/]+)$", "viewer", "read", "/doc")
    reply, = serve(app_with(docs), policy, [("GET", "/secret/5", "bob")])
    assert reply["message"] == NO_ROLE and reply["error"] == "拒绝 bob - editor "


def test_checks_attached_by_hand_look_over_all_the_routers_rules(policy):
    """A route that no declaration of the router made: its check searches all the router's rules."""
    docs = docs_router()
    docs.auth_role = "editor"
    docs.add_rowpolicy("/hand/{x}", methods=["POST"])
    docs.add_api_route("/hand/{x}", endpoint, methods=["POST"],
                       dependencies=[Depends(AuthService.get_current_user), Depends(docs._role_checker)])
    carol, bob = serve(app_with(docs), policy, [("POST", "/hand/1", "carol"), ("POST", "/hand/1", "bob")])
    assert carol == {}
    assert bob["message"] == NO_ROLE and bob["error"] == "拒绝 bob - editor "


def test_dependency_order(policy):
    events = []

    def first(request: Request):
        events.append("own")
        if request.headers.get("x-stop"):
            raise HTTPException(status_code=418, detail="stopped")

    router = AuthRouter(auth_obj="/doc")

    @router.post("/both", auth_role="editor", auth_act="write", dependencies=[Depends(first)])
    async def both():
        return {"both": True}

    app = app_with(router)

    async def stop_without_token():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app, raise_app_exceptions=False), base_url="http://testserver") as client:
            return (await client.post("/both", headers={"x-stop": "1"})).json()

    stopped = run(stop_without_token)
    assert stopped["code"] == 418 and events == ["own"]  # before the token check
    dave, = serve(app, policy, [("POST", "/both", "dave")])
    assert (dave["message"], dave["error"]) == (NO_ROLE, "拒绝 dave - editor ")  # the role check first
    assert kinds(router, router.routes[0].dependencies) == ["first", "role", "permission"]


def test_a_mount_prefix_that_makes_another_template_match_changes_nothing(policy):
    """Mounted under /a, the request /a/5 reaches the editor's /{item}; the viewer's /a/{item},
    declared first, matches that path too and would decide a lookup over all the router's rules."""
    router = AuthRouter(auth_obj="/items")

    @router.get("/a/{item}", auth_role="viewer")
    async def weak(item: str):
        return {"weak": item}

    @router.get("/{item}", auth_role="editor")
    async def strong(item: str):
        return {"strong": item}

    lookup = get_data_rule_from_request(request=request("GET", "/a/5"), data_rules=router.data_rules)
    assert lookup.data_role == "viewer"
    bob, carol, bob_weak = serve(app_with(router, prefix="/a"), policy,
                                 [("GET", "/a/5", "bob"), ("GET", "/a/5", "carol"), ("GET", "/a/a/5", "bob")])
    assert (bob["message"], bob["error"]) == (NO_ROLE, "拒绝 bob - editor ")
    assert carol == {"strong": "5"} and bob_weak == {"weak": "5"}


# ---- the router's session ---------------------------------------------------------------------------------

def session_app(router):
    app = FastAPI()
    register_exception_handlers(app)

    @router.get("/dialect", auth=False)
    async def dialect(db: AsyncSession = Depends(router.get_async_session)):
        value = (await db.exec(text("select 1"))).one()[0]
        return {"dialect": db.bind.dialect.name, "value": value, "database": str(db.bind.url.database)}

    @router.get("/broken", auth=False)
    async def broken(db: AsyncSession = Depends(router.get_async_session)):
        await db.exec(text("select 1"))
        raise ValueError("handler broke")

    app.include_router(router)
    return app


def call(app, *paths):
    async def main():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app, raise_app_exceptions=False), base_url="http://testserver") as client:
            replies = [(await client.get(path)).json() for path in paths]
        pool = DBEngineService.get_async_engine("Main").sync_engine.pool
        return replies, pool.checkedout()

    return run(main)


def test_the_session_of_the_routers_data_source_is_closed_after_the_request():
    (reply, broken), checked_out = call(session_app(AuthRouter(db_config_name="Main")), "/dialect", "/broken")
    assert reply == {"dialect": "sqlite", "value": 1, "database": str(PROJECT / "data" / "main.db")}
    assert broken == refused(500, "Exception", "服务器内部错误", "handler broke", "/broken")
    assert checked_out == 0


@pytest.mark.parametrize("db_config_name, reply", [
    (None, (500, "ServiceError", NO_DATA_SOURCE, None)),
    ("", (500, "ServiceError", NO_DATA_SOURCE, None)),
    ("Nope", (500, "Exception", "服务器内部错误", "'Nope'")),
])
def test_a_router_without_a_usable_data_source_fails_at_first_use(db_config_name, reply):
    router = AuthRouter(db_config_name=db_config_name)
    (answer,), _ = call(session_app(router), "/dialect")
    assert answer == refused(*reply, "/dialect")


def test_the_session_generator_protocol():
    async def main():
        sessions = AuthRouter(db_config_name="Main").get_async_session()
        session = await sessions.__anext__()
        assert isinstance(session, AsyncSession) and session.bind is DBEngineService.get_async_engine("Main")
        with pytest.raises(StopAsyncIteration):
            await sessions.__anext__()

        unset = AuthRouter().get_async_session()  # made without complaint
        with pytest.raises(ServiceErrorException) as failed:
            await unset.__anext__()
        return failed.value

    error = run(main)
    assert (error.code, error.name, error.message, error.errors) == (500, "ServiceError", NO_DATA_SOURCE, None)


# ---- which route a request reaches ------------------------------------------------------------
# An application of AuthRouters answers every request as the same application of plain APIRouters:
# a path that cannot reach a router's routes skips them at once, and nothing else changes.

def routers_of(kind):
    """Routers of `kind` (AuthRouter, or APIRouter for the reference) with routes of every sort:
    fixed paths, parameters, a parameter spanning segments, a router included in a router, a mount."""
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    def router(**options):
        return AuthRouter(**options) if kind is AuthRouter else APIRouter(**options)

    def declare(target, method, path, answer):
        def reply(request: Request):
            return {"answer": answer, "params": dict(request.path_params)}
        if kind is AuthRouter:
            target.api_route(path, methods=[method], auth=False)(reply)
        else:
            target.api_route(path, methods=[method])(reply)

    items = router(prefix="/items")
    declare(items, "GET", "/{item_id}", "item")
    declare(items, "POST", "/query", "query")
    files = router(prefix="/files")
    declare(files, "GET", "/{path:path}", "file")
    nested = router(prefix="/inner")
    declare(nested, "GET", "/deep", "deep")
    outer = router(prefix="/outer")
    declare(outer, "GET", "/top", "top")
    outer.include_router(nested)
    mounted = router(prefix="/mounted")
    mounted.mount("/static", Starlette(routes=[Route("/x", lambda request: PlainTextResponse("static"))]))
    declare(mounted, "GET", "/own", "own")
    rooted = router()
    declare(rooted, "GET", "/", "root")
    declare(rooted, "GET", "/items-like", "items-like")
    pages = router()  # no prefix: its routes' paths share the start "/pages/"
    declare(pages, "GET", "/pages/one", "one")
    declare(pages, "GET", "/pages/{n}", "page")
    return [items, files, outer, mounted, pages, rooted]


REQUESTS = [
    ("GET", "/items/5"), ("GET", "/items/query"), ("POST", "/items/query"), ("PUT", "/items/5"),
    ("GET", "/items/"), ("GET", "/items"), ("GET", "/files/a/b/c.txt"), ("GET", "/files"),
    ("GET", "/outer/top"), ("GET", "/outer/inner/deep"), ("GET", "/outer/inner/other"),
    ("GET", "/mounted/static/x"), ("GET", "/mounted/own"), ("GET", "/"), ("GET", "/items-like"),
    ("GET", "/items-like/"), ("GET", "/nowhere"), ("GET", "/api/items/5"), ("GET", "/late/one"),
    ("GET", "/pages/one"), ("GET", "/pages/2"), ("GET", "/leaflets/3"),
]


@pytest.mark.parametrize("prefix, root_path", [("", ""), ("/api", ""), ("", "/root")],
                         ids=["included as they are", "under an inclusion prefix", "under a root path"])
def test_requests_reach_the_routes_that_plain_routers_reach(prefix, root_path):
    async def replies(kind):
        routers = routers_of(kind)
        app = FastAPI()
        for router in routers:
            app.include_router(router, prefix=prefix)
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False, root_path=root_path)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver",
                                     follow_redirects=False) as client:
            async def ask(method, path):
                reply = await client.request(method, root_path + prefix + path)
                return reply.status_code, reply.headers.get("location"), reply.text

            answers = [await ask(method, path) for method, path in REQUESTS]
            # A route added once the application served requests is reached too, also
            # one that widens the start its router's paths shared.
            for late, path in ((routers[-1], "/late/{name}"), (routers[-2], "/leaflets/{n}")):
                if kind is AuthRouter:
                    late.api_route(path, methods=["GET"], auth=False)(endpoint)
                else:
                    late.api_route(path, methods=["GET"])(endpoint)
            return answers + [await ask(method, path) for method, path in REQUESTS]

    assert asyncio.run(replies(AuthRouter)) == asyncio.run(replies(APIRouter))


@pytest.mark.parametrize("method, path", [("GET", "/items/5"), ("POST", "/items/query"), ("GET", "/pages/2"),
                                          ("GET", "/")])
def test_an_inclusion_asks_its_routes_once_per_request(monkeypatch, method, path):
    """FastAPI asks an inclusion's routes to choose the one that matches, then again to serve it;
    an AuthRouter serves the route it chose. (What requests reach is the test above.)"""
    from fastapi.routing import _IncludedRouter
    from fastapi.testclient import TestClient

    asked = []
    match = _IncludedRouter._match
    monkeypatch.setattr(_IncludedRouter, "_match", lambda self, scope: asked.append(self) or match(self, scope))
    app = FastAPI()
    for router in routers_of(AuthRouter):
        app.include_router(router)
    with TestClient(app) as client:
        reply = client.request(method, path)
    assert reply.status_code == 200
    served = asked[-1]
    assert sum(inclusion is served for inclusion in asked) == 1


# route options -> how often FastAPI walks the token check per request: once, or once per check
TOKEN_WALKS = {
    "token only": ({"auth_act": None}, 1),
    "permission": ({"auth_act": "read"}, 1),
    "role": ({"auth_act": None, "auth_role": "viewer"}, 1),
    "role and permission, each on the user": ({"auth_act": "read", "auth_role": "viewer"}, 2),
}


@pytest.mark.parametrize("options, walks", TOKEN_WALKS.values(), ids=TOKEN_WALKS.keys())
def test_the_token_check_is_solved_once_per_request(policy, monkeypatch, options, walks):
    """Named on the route as well as under a check, the token check's own dependencies would be
    walked again on every request: a route's checks take the user from it themselves."""
    import fastapi.dependencies.utils as dependency_utils
    import fastapi.routing as routing

    solve = dependency_utils.solve_dependencies
    solved = []

    async def counting(**kwargs):
        solved.append(kwargs["dependant"].call)
        return await solve(**kwargs)

    monkeypatch.setattr(dependency_utils, "solve_dependencies", counting)
    monkeypatch.setattr(routing, "solve_dependencies", counting)
    router = AuthRouter(default_role="viewer", auth_obj="/doc")

    @router.get("/doc/{doc_id}", **options)
    async def read(doc_id: int):
        return {"doc": doc_id}

    app = app_with(router)
    bob, = serve(app, policy, [("GET", "/doc/5", "bob")])
    assert bob == {"doc": 5}
    assert [call for call in solved if getattr(call, "__name__", "") == "read"] == [read]
    assert len([call for call in solved if call == AuthService.get_current_user]) == walks
    solved.clear()
    anonymous, = serve(app, policy, [("GET", "/doc/5", None)])
    assert anonymous["code"] == 401  # the first check refuses before anything else is solved
    assert [call for call in solved if call == AuthService.get_current_user] == [AuthService.get_current_user]
