"""Application: construction with its environment report and banner, the callbacks, the web
application object, router tags and mounting, and the lifespan's order through a real FastAPI
application; all in this process, with subclasses standing in for the steps that would build or
release this process's engines. The flows on real engines and configurations of their own are in
test_lifehost_flows.py."""

import asyncio
import inspect
from abc import ABC, ABCMeta
from types import SimpleNamespace

import pytest
from fastapi import APIRouter, FastAPI
from fastapi.testclient import TestClient
from starlette.routing import Route

from conftest import PROJECT, empty_pools
from varnolith_core.app import lifehost
from varnolith_core.app.lifehost import Application
from varnolith_core.auth.guardpath import AuthRouter

SEPARATOR = "-" * 60
CLOSING = [("DEBUG", SEPARATOR), ("DEBUG", "应用正在关闭..."), ("DEBUG", SEPARATOR)]


@pytest.fixture
def printed(monkeypatch, package_log):
    """What the module prints, in the one list with the logger's records, as ("PRINT", text)."""
    monkeypatch.setattr(lifehost, "print", lambda text: package_log.append(("PRINT", text)))
    return package_log


@pytest.fixture
def app(printed):
    """An Application whose construction output is already cleared from the records."""
    application = Application()
    printed.clear()
    return application


def fake_settings(monkeypatch, **webapp):
    """The module's settings object replaced by one with these webapp fields."""
    fields = {"name": "Demo", "version": "1.0", "reload": False, "workers": 4, **webapp}
    environment = SimpleNamespace(model="dev", model_desc="开发环境", logging_level="INFO", logging_level_desc="信息")
    monkeypatch.setattr(lifehost, "AppConfig", SimpleNamespace(environment=environment,
                                                               webapp=SimpleNamespace(**fields)))


# ---- the class ---------------------------------------------------------------------------------

OPERATIONS = [
    ("__init__", "method", False), ("run", "method", False), ("startup", "method", False),
    ("shutdown", "method", False), ("_event_startup", "method", False), ("_event_shutdown", "method", True),
    ("_init_fastapi", "method", False), ("_lifespan", "method", False), ("_lifespan_start", "method", True),
    ("_lifespan_check_admin_user", "static", True), ("_lifespan_check_database", "static", True),
    ("_lifespan_check_sources", "static", True), ("_lifespan_instance_id", "static", True), ("_lifespan_check_auth_tables", "static", True),
    ("_lifespan_check_tenant_indexes", "static", True), ("_lifespan_check_row_security", "static", True),
    ("_init_engine", "static", False), ("_unload_engine", "static", True), ("_reload_engine", "static", False),
    ("_router_load", "method", False),
    ("_init_exception", "method", False), ("_init_router", "method", False), ("_init_health", "method", False),
    ("_router_override_tags", "static", False), ("_init_print_banner", "class", False),
    ("_init_environment", "class", False), ("_lifespan_services", "method", True),
    ("_service_persistence", "class", True), ("_service_permission", "class", True),
]


def test_the_class_its_operations_in_order_and_their_kinds():
    assert Application.__bases__ == (ABC,) and type(Application) is ABCMeta
    assert not Application.__abstractmethods__
    assert "应用核心类" in Application.__doc__
    members = vars(Application)
    operations = [name for name, value in members.items() if callable(value) or isinstance(value, classmethod)]
    assert operations == [name for name, _, _ in OPERATIONS]
    for name, kind, coroutine in OPERATIONS:
        member = members[name]
        kinds = {staticmethod: "static", classmethod: "class"}
        assert kinds.get(type(member), "method") == kind, name
        assert inspect.iscoroutinefunction(getattr(Application, name)) is coroutine, name
    # the lifespan: an asynchronous generator made into an asynchronous context manager
    lifespan = members["_lifespan"]
    assert inspect.isasyncgenfunction(lifespan.__wrapped__)
    assert list(inspect.signature(lifespan).parameters) == ["self", "app"]
    assert inspect.signature(lifespan).return_annotation == "AsyncGenerator[None, None]"


# ---- construction: the report and the banner ---------------------------------------------------

def test_construction_sets_its_fields_then_reports_then_prints_the_banner(printed):
    app = Application()
    assert (app._startup_handlers, app._shutdown_handlers, app.fastapi) == ([], [], None)
    assert app._startup_handlers is not app._shutdown_handlers
    assert printed[:8] == [
        ("INFO", SEPARATOR),
        ("INFO", " " * 12 + "启动应用: varnolith tests " + " " * 11),
        ("INFO", SEPARATOR),
        ("INFO", f"工作目录: {PROJECT}"),
        ("INFO", "环境配置: dev「测试环境」"),
        ("INFO", "日志级别: DEBUG「调试」"),
        ("INFO", "软件版本: 0.0.1"),
        ("INFO", "工作进程: 1 个 "),
    ]
    assert [kind for kind, _ in printed[8:]] == ["PRINT"]
    top, middle, bottom = printed[8][1].split("\n")
    assert (top, bottom) == ("┌" + "─" * 80 + "┐", "└" + "─" * 80 + "┘ ")
    credit = middle[1:-1]
    # the right edge in line with the corners (all of the banner's characters are one column wide)
    assert (middle[0], middle[-1], len(middle)) == ("│", "│", len(top))
    assert credit == credit.strip().center(80) and "Orvanta" in credit and "Varnolith" in credit


def test_the_banner_goes_to_standard_output(capsys):
    Application._init_print_banner()
    out = capsys.readouterr().out
    assert out.endswith("┘ \n") and out.count("\n") == 3


@pytest.mark.parametrize("webapp, last_line", [
    ({"reload": True, "workers": 4}, "工作进程: 1 个 - 自动重启"),
    ({"reload": False, "workers": 4}, "工作进程: 4 个 "),
    ({"reload": False, "workers": None}, "工作进程: None 个 "),
    ({"reload": 1, "workers": 4}, "工作进程: 1 个 - 自动重启"),  # reload is tested for truth
])
def test_the_worker_line(monkeypatch, printed, webapp, last_line):
    fake_settings(monkeypatch, **webapp)
    Application._init_environment()
    assert printed[-1] == ("INFO", last_line)
    assert printed[4:7] == [("INFO", "环境配置: dev「开发环境」"), ("INFO", "日志级别: INFO「信息」"), ("INFO", "软件版本: 1.0")]


@pytest.mark.parametrize("model_desc, level_desc, lines", [
    ("开发环境", "信息", ["环境配置: dev「开发环境」", "日志级别: INFO「信息」"]),
    ("", "", ["环境配置: dev", "日志级别: INFO"]),          # no description: no empty brackets
    (None, "信息", ["环境配置: dev", "日志级别: INFO「信息」"]),
])
def test_a_setting_is_followed_by_its_description_when_it_has_one(monkeypatch, printed, model_desc, level_desc, lines):
    fake_settings(monkeypatch)
    environment = lifehost.AppConfig.environment
    environment.model_desc, environment.logging_level_desc = model_desc, level_desc
    Application._init_environment()
    assert [text for _, text in printed[4:6]] == lines


@pytest.mark.parametrize("argv, environ, count", [
    (["/venv/bin/uvicorn", "app:api", "--workers", "3"], {}, "3"),
    (["/venv/bin/uvicorn", "app:api", "--workers=2", "--port", "8001"], {}, "2"),
    (["/venv/lib/python3/site-packages/uvicorn/__main__.py", "app:api", "--workers", "5"], {}, "5"),
    (["/venv/bin/uvicorn", "app:api"], {"WEB_CONCURRENCY": "6"}, "6"),  # uvicorn's own default for --workers
    (["/venv/bin/uvicorn", "app:api"], {}, "4"),                       # else the settings
    (["/venv/bin/gunicorn", "app:api", "--workers", "3"], {}, "4"),    # another server: the settings
])
def test_a_worker_that_uvicorn_spawned_reports_the_workers_of_its_command_line(monkeypatch, printed, argv,
                                                                               environ, count):
    """uvicorn gives --workers to its supervisor only; each worker starts with the supervisor's
    command line (multiprocessing's spawn), which is where it reads the count."""
    import multiprocessing

    fake_settings(monkeypatch, workers=4)
    monkeypatch.setattr(lifehost.sys, "argv", argv)
    monkeypatch.setattr(multiprocessing, "parent_process", lambda: object())
    monkeypatch.delenv("WEB_CONCURRENCY", raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    Application._init_environment()
    assert printed[-1] == ("INFO", f"工作进程: {count} 个 ")


def test_a_process_of_its_own_reports_the_workers_of_the_settings(monkeypatch, printed):
    fake_settings(monkeypatch, workers=4)
    monkeypatch.setattr(lifehost.sys, "argv", ["/venv/bin/uvicorn", "app:api", "--workers", "3"])
    Application._init_environment()
    assert printed[-1] == ("INFO", "工作进程: 4 个 ")


@pytest.mark.parametrize("name, left, right", [
    ("Demo", 17, 17),           # an 11-character title
    ("Demo5", 17, 16),          # 12 characters: the odd space goes to the left
    ("n" * 37, 1, 0),           # 44 characters
    ("n" * 38, 0, 0),           # 45 characters: unchanged
    ("名" * 50, 0, 0),          # longer: unchanged, whatever its display width
])
def test_the_title_line_is_centred_in_45_characters(monkeypatch, printed, name, left, right):
    fake_settings(monkeypatch, name=name)
    Application._init_environment()
    assert printed[1] == ("INFO", " " * left + f"启动应用: {name} " + " " * right)


def test_a_missing_section_ends_construction_after_the_lines_before_it(monkeypatch, printed):
    environment = SimpleNamespace(model="dev", model_desc="", logging_level="INFO", logging_level_desc="")
    monkeypatch.setattr(lifehost, "AppConfig", SimpleNamespace(environment=environment, webapp=None))
    with pytest.raises(AttributeError):
        Application()
    assert printed == [("INFO", SEPARATOR)]


# ---- callbacks ---------------------------------------------------------------------------------

def test_startup_and_shutdown_register_and_return_the_callable(app):
    def on_start(fastapi):
        pass

    def on_stop():
        pass

    assert app.startup(on_start) is on_start and app.shutdown(on_stop) is on_stop

    @app.startup
    def decorated(fastapi):
        pass

    assert decorated.__name__ == "decorated" and inspect.isfunction(decorated)
    app.startup(on_start)
    app.shutdown("not even callable")  # nothing is checked at registration
    assert app._startup_handlers == [on_start, decorated, on_start]
    assert app._shutdown_handlers == [on_stop, "not even callable"]


def test_startup_callbacks_run_in_order_with_the_current_object_and_results_dropped(app):
    seen = []
    app.fastapi = "first object"
    app.startup(lambda fastapi: seen.append(("a", fastapi)))

    def replace_then_record(fastapi):
        app.fastapi = "second object"
        seen.append(("b", fastapi))
        return "ignored"

    app.startup(replace_then_record)
    app.startup(lambda fastapi: seen.append(("c", fastapi)))
    app.startup(lambda fastapi: app.startup(lambda late: seen.append(("added while walking", late))))
    assert app._event_startup() is None
    assert seen == [("a", "first object"), ("b", "first object"), ("c", "second object"),
                    ("added while walking", "second object")]


def test_an_asynchronous_startup_callback_is_called_but_never_awaited(app):
    ran = []

    async def on_start(fastapi):
        ran.append(fastapi)

    app.startup(on_start)
    with pytest.warns(RuntimeWarning, match="never awaited"):
        app._event_startup()
    assert ran == []


def test_a_failing_startup_callback_ends_the_walk(app):
    seen = []
    app.startup(lambda fastapi: seen.append(1))
    app.startup(lambda fastapi: 1 / 0)
    app.startup(lambda fastapi: seen.append(3))
    with pytest.raises(ZeroDivisionError):
        app._event_startup()
    assert seen == [1]


def shutdown_callbacks(events, fail=None):
    """A, B (asynchronous) and C, recording into events; `fail` names one that raises."""

    def a():
        events.append("A")
        if fail == "A":
            raise RuntimeError("A failed")

    async def b():
        events.append("B begins")
        await asyncio.sleep(0)
        events.append("B ends")
        if fail == "B":
            raise RuntimeError("B failed")

    def c():
        events.append("C")
        if fail == "C":
            raise RuntimeError("C failed")

    return [a, b, c]


@pytest.mark.parametrize("fail, expected", [
    (None, ["C", "B begins", "B ends", "A"]),
    ("C", ["C"]),
    ("B", ["C", "B begins", "B ends"]),
])
def test_shutdown_callbacks_run_last_first_awaiting_coroutine_functions(app, fail, expected):
    events = []
    for callback in shutdown_callbacks(events, fail):
        app.shutdown(callback)
    if fail:
        with pytest.raises(RuntimeError, match=f"{fail} failed"):
            asyncio.run(app._event_shutdown())
    else:
        assert asyncio.run(app._event_shutdown()) is None
    assert events == expected


def test_no_shutdown_callbacks(app):
    assert asyncio.run(app._event_shutdown()) is None


# ---- the web application object ------------------------------------------------------------------

def test_the_web_application_object(monkeypatch, app, printed):
    fake_settings(monkeypatch, name="Demo", version="1.0")
    first, second = app._init_fastapi(), app._init_fastapi()
    assert isinstance(first, FastAPI) and first is not second
    assert (first.title, first.description, first.version, first.root_path) == ("Demo", "Demo接口文档", "1.0", "")
    assert app.fastapi is None  # run stores it, not this step
    assert printed == [("DEBUG", SEPARATOR), ("DEBUG", "FastAPI 初始化...")] * 2


# ---- route tags and mounting -------------------------------------------------------------------------

def endpoint():
    return {}


def declared_router():
    """A router with tags, one route declared with tags of its own and one without, and a plain
    Starlette route, which has no tags."""
    router = AuthRouter(prefix="/r", tags=["router tag"])
    router.get("/own", auth=False, tags=["own"])(endpoint)
    router.get("/plain", auth=False)(endpoint)
    router.routes.append(Route("/bare", endpoint))
    return router


class TagList(list):
    pass


@pytest.mark.parametrize("new_tags, expected", [
    (["x", "y"], ["x", "y"]),
    ([], []),
    (TagList(["sub"]), ["sub"]),
    ("one", ["one"]),
    (("a", "b"), [("a", "b")]),  # not a list: one tag
    (None, [None]),
])
def test_every_route_with_tags_gets_a_list_of_its_own(new_tags, expected):
    router = declared_router()
    assert Application._router_override_tags(router, new_tags) is None
    own, plain, bare = router.routes
    assert own.tags == expected and plain.tags == expected and type(own.tags) is list
    assert not hasattr(bare, "tags")
    assert own.tags is not plain.tags and own.tags is not new_tags
    own.tags.append("later")
    assert plain.tags == expected


def mounted(fastapi):
    """The served operations, as the interface description lists them: (path, tags)."""
    return [(path, operation.get("tags", [])) for path, operations in fastapi.openapi()["paths"].items()
            for operation in operations.values()]


class SubRouter(AuthRouter):
    pass


def test_routers_are_mounted_in_order_and_other_routers_skipped_with_a_warning(app, printed):
    app.fastapi = FastAPI()
    first = AuthRouter(prefix="/first")
    first.get("/a", auth=False, tags=["own"])(endpoint)
    plain = APIRouter(prefix="/plain")
    plain.get("/p")(endpoint)
    sub = SubRouter()
    sub.get("/s", auth=False)(endpoint)
    controllers = [
        {"router": first, "prefix": ""},
        {"router": plain, "prefix": "/api", "tags": ["t"]},
        {"router": sub, "prefix": "/api", "tags": ["mounted"]},
        {"router": first, "prefix": "/again"},
    ]
    assert app._router_load(controllers) is None
    assert mounted(app.fastapi) == [("/first/a", ["own"]), ("/api/s", ["mounted"]), ("/again/first/a", ["own"])]
    assert printed == [("WARNING", "❗忽略 基于「APIRouter」路由 ['t'] - /api/plain - 请修改为「AuthRouter」路由。 ❗")]


def test_a_rejected_prefix_ends_the_mounting_after_the_routers_before_it(app):
    app.fastapi = FastAPI()
    first, second = AuthRouter(), AuthRouter()
    first.get("/one", auth=False)(endpoint)
    second.get("/two", auth=False)(endpoint)
    with pytest.raises(AssertionError):  # the framework wants a prefix to start with "/"
        app._router_load([{"router": first, "prefix": "/ok"}, {"router": second, "prefix": "bad"}])
    assert mounted(app.fastapi) == [("/ok/one", [])]


# ---- the lifespan, in order --------------------------------------------------------------------------

class Steps(Application):
    """Each lifespan step records itself; `fail` names the one that raises. Nothing here builds or
    releases an engine of this process; the unloading step only empties the pools of the
    connections that the sources' check opened on this lifespan's event loop, which no later
    loop may reuse."""

    fail = None

    def __init__(self, events):
        super().__init__()
        self.events = events

    def _step(self, name):
        self.events.append(name)
        if name == self.fail:
            raise RuntimeError(f"{name} failed")

    async def _lifespan_check_database(self):
        self._step("check database")

    async def _lifespan_check_admin_user(self):
        await asyncio.sleep(0)
        self._step("check admin user")

    async def _service_permission(self):
        self._step("permission")

    async def _service_persistence(self):
        self._step("persistence")

    async def _unload_engine(self):
        self._step("unload engines")
        await empty_pools()

    def _reload_engine(self):
        self._step("reload engines")


def served(app, events):
    """The lifespan of app's web application run by TestClient around one request."""
    app.fastapi = app._init_fastapi()
    app.fastapi.get("/ping")(lambda: events.append("request") or {})
    with TestClient(app.fastapi) as client:
        client.get("/ping")


def test_the_lifespan_runs_its_steps_serves_then_shuts_down(printed):
    events = []
    app = Steps(events)
    for callback in shutdown_callbacks(events):
        app.shutdown(callback)
    printed.clear()
    served(app, events)
    assert events == ["reload engines", "check database", "check admin user", "permission", "persistence", "request",
                      "C", "B begins", "B ends", "A", "unload engines"]
    started = printed.index(("DEBUG", "启动结束: varnolith tests"))
    assert printed[started - 1] == printed[started + 1] == ("DEBUG", SEPARATOR)
    assert printed[-3:] == CLOSING


@pytest.mark.parametrize("fail, before", [
    ("reload engines", ["reload engines"]),
    ("check database", ["reload engines", "check database"]),
    ("check admin user", ["reload engines", "check database", "check admin user"]),
    ("permission", ["reload engines", "check database", "check admin user", "permission"]),  # persistence never starts
    ("persistence", ["reload engines", "check database", "check admin user", "permission", "persistence"]),
])
def test_a_failing_startup_step_runs_the_shutdown_part_first(printed, fail, before):
    from varnolith_core.engine.sqlpool import DatabaseEngine

    events = []
    app = Steps(events)
    app.fail = fail
    for callback in shutdown_callbacks(events):
        app.shutdown(callback)
    DatabaseEngine()  # the process's engines, made before the start as in any run of the suite: their lines come first
    printed.clear()
    with pytest.raises(RuntimeError, match=f"^{fail} failed$"):
        served(app, events)
    assert events == before + ["C", "B begins", "B ends", "A", "unload engines"]
    assert printed[-3:] == CLOSING
    assert not any(message.startswith("启动结束") for _, message in printed)


def test_a_failing_shutdown_callback_leaves_the_engines_and_replaces_the_pending_error(printed):
    events = []
    app = Steps(events)
    for callback in shutdown_callbacks(events, fail="B"):
        app.shutdown(callback)
    app.fastapi = app._init_fastapi()

    async def main():
        try:
            async with app._lifespan(app.fastapi):
                events.append("serving")
                raise ValueError("pending")
        finally:
            await empty_pools()  # the failed shutdown left them

    with pytest.raises(RuntimeError, match="B failed"):
        asyncio.run(main())
    assert events == ["reload engines", "check database", "check admin user", "permission", "persistence", "serving",
                      "C", "B begins", "B ends"]


def test_an_error_thrown_in_at_the_yield_comes_out_unchanged_after_the_shutdown_part(printed):
    events = []
    app = Steps(events)
    app.shutdown(lambda: events.append("callback"))
    error = ValueError("from the server")

    async def main():
        async with app._lifespan(FastAPI(title="T")) as produced:
            events.append(("serving", produced))
            raise error

    with pytest.raises(ValueError) as raised:
        asyncio.run(main())
    assert raised.value is error
    assert events[-3:] == [("serving", None), "callback", "unload engines"]
    assert ("DEBUG", "启动结束: T") in printed and printed[-3:] == CLOSING


def test_the_title_in_the_closing_start_line_is_read_from_the_object_itself(printed):
    app = Steps([])
    without_title = SimpleNamespace()

    async def main():
        async with app._lifespan(without_title):
            pass

    asyncio.run(main())
    assert ("DEBUG", "启动结束: None") in printed


class PlainPersistence(Steps):
    def _service_persistence(self):
        self.events.append("plain persistence")  # runs while the task list is built; nothing is awaited


class DefaultPersistence(Steps):
    _service_persistence = Application._service_persistence


@pytest.mark.parametrize("cls, expected", [
    (Steps, ["permission", "persistence"]),
    (PlainPersistence, ["permission", "plain persistence"]),
    (DefaultPersistence, ["permission"]),
])
def test_services_the_policy_first_then_the_persistence_hook(printed, cls, expected):
    events = []
    app = cls(events)
    assert asyncio.run(app._lifespan_services()) is None
    assert events == expected


def test_the_default_persistence_hook_does_nothing():
    assert asyncio.run(Application._service_persistence()) is None
