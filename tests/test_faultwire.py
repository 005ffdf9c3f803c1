"""The middleware and handlers, through a real FastAPI application."""

import asyncio
import inspect
import json
import sys
import tempfile
from pathlib import Path
from typing import List

import pytest
from fastapi import FastAPI, HTTPException, Query
from fastapi.exceptions import RequestValidationError
from fastapi.testclient import TestClient
from pydantic import BaseModel, Field, ValidationError
from sqlalchemy import Column, Integer, MetaData, String, Table, create_engine, insert
from sqlalchemy.exc import DBAPIError, IntegrityError
from starlette._utils import is_async_callable
from starlette.exceptions import HTTPException as StarletteHTTPException

from varnolith_core.utils.serialmint import InstanceUnavailable
from varnolith_core.exception import faultwire
from varnolith_core.exception.faultkinds import (
    AuthException,
    DataNotFoundException,
    LoginException,
    LoginThrottledException,
    ServiceErrorException,
    VarnolithException,
    raise_permission_exception,
    raise_request_validation_error,
)
from varnolith_core.exception.faultwire import register_exception_handlers

PROD_NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题"


def in_production(message):
    """A reply's message in production: its own sentence ended with a full stop, then the notice."""
    if not message:
        return PROD_NOTICE
    return message + ("" if message[-1] in "。！？.!?" else "。") + PROD_NOTICE
INT_PARSING = "Input should be a valid integer, unable to parse string as an integer"


class Account(BaseModel):
    name: str = Field(min_length=3)
    tags: List[int] = []


def build_app(database: Path, raised: list) -> FastAPI:
    """An application whose routes fail in every way a request can fail.

    Each exception a route raises is also appended to `raised`.
    """
    engine = create_engine(f"sqlite:///{database}")
    items = Table("items", MetaData(), Column("id", Integer, primary_key=True), Column("code", String, unique=True))
    items.metadata.create_all(engine)

    app = FastAPI()

    def fail(exc):
        raised.append(exc)
        raise exc

    @app.get("/ok")
    def ok():
        return {"hello": "world"}

    @app.get("/login")
    def login():
        fail(LoginException(message="用户名或密码错误", errors="bad password"))

    @app.get("/auth")
    def auth():
        fail(AuthException(message="令牌已过期"))

    @app.get("/permission")
    def permission():
        raise_permission_exception(message="没有权限", errors="role::guest")

    @app.get("/service")
    async def service():
        fail(ServiceErrorException(message="服务不可用"))

    @app.get("/missing")
    def missing():
        fail(DataNotFoundException(model_class="User", primary_field="id", primary_id=7))

    @app.get("/teapot")
    def teapot():
        fail(VarnolithException(418, "Teapot", "我是茶壶", {"brew": False}))

    @app.get("/page")
    def page(size: int = Query(ge=1), order: str = Query("asc")):
        return {"size": size, "order": order}

    @app.get("/tree")
    def tree():
        raise_request_validation_error(loc_type="tree", msg="树形查询需要父字段")

    @app.get("/model")
    def model():
        Account.model_validate({"name": "ab", "tags": [1, "x"]})

    @app.get("/challenge")
    def challenge():
        fail(HTTPException(status_code=401, detail={"reason": "expired"}, headers={"WWW-Authenticate": "Bearer"}))

    @app.get("/gone")
    def gone():
        fail(HTTPException(status_code=404, detail="no such row"))

    @app.get("/plain-404")
    def plain_404():
        fail(StarletteHTTPException(status_code=404))

    @app.get("/plain-400")
    def plain_400():
        fail(StarletteHTTPException(status_code=400, detail="bad input"))

    @app.get("/duplicate")
    def duplicate():
        with engine.begin() as connection:
            connection.execute(insert(items).values(code="A"))
            try:
                connection.execute(insert(items).values(code="A"))
            except IntegrityError as exc:
                raised.append(exc)
                raise

    @app.get("/integrity-without-message")
    def integrity_without_message():
        exc = IntegrityError("INSERT INTO items", {"code": "A"}, ValueError("constraint"))
        exc.args = ("",)
        fail(exc)

    @app.get("/divide")
    def divide():
        try:
            return 1 / 0
        except ZeroDivisionError as exc:
            raised.append(exc)
            raise

    @app.get("/refused")
    def refused():
        # the code's own connection (not one of a data source's engines): a fault like any other
        fail(ConnectionRefusedError(111, "Connection refused"))

    @app.get("/broken-code")
    def broken_code():
        exc = LoginException(message="m")
        exc.code = "401"  # refused by the reply builder, inside the handler
        fail(exc)

    register_exception_handlers(app)
    return app


def url(path):
    return f"http://testserver{path}"


def integrity_text(raised):
    return str(raised[-1].args[0])


# path, method, code, label, message, error (a value, or a function of the exceptions raised)
ROWS = [
    ("/login", "GET", 401, "LoginError", "用户名或密码错误", "bad password"),
    ("/login?next=home&x=1", "GET", 401, "LoginError", "用户名或密码错误", "bad password"),
    ("/auth", "GET", 401, "AuthError", "令牌已过期", None),
    ("/permission", "GET", 403, "PermissionError", "没有权限", "role::guest"),
    ("/service", "GET", 500, "ServiceError", "服务不可用", None),
    ("/missing", "GET", 404, "DataNotFoundError", "数据未找到",
     {"model_class": "User", "primary_field": "id", "primary_id": 7}),
    ("/teapot", "GET", 418, "Teapot", "我是茶壶", {"brew": False}),
    ("/page?size=0", "GET", 422, "RequestValidationError", "验证失败", [{"field": "size", "message": "值不能小于 1"}]),
    ("/page?size=abc", "GET", 422, "RequestValidationError", "验证失败", [{"field": "size", "message": INT_PARSING}]),
    ("/page", "GET", 422, "RequestValidationError", "验证失败", [{"field": "size", "message": "该字段为必填项"}]),
    ("/tree", "GET", 422, "RequestValidationError", "验证失败", [{"field": "tree", "message": "树形查询需要父字段"}]),
    ("/model", "GET", 422, "ValidationError", "验证失败",
     [{"field": "name", "message": "长度不能少于 3 个字符"}, {"field": "tags -> 1", "message": INT_PARSING}]),
    ("/challenge", "GET", 401, "HTTPException", "请求异常", {"reason": "expired"}),
    ("/gone", "GET", 404, "HTTPException", "未找到", "404: no such row"),
    ("/plain-404", "GET", 404, "HTTPException", "未找到", "404: Not Found"),
    ("/nowhere", "GET", 404, "HTTPException", "未找到", "404: Not Found"),
    ("/ok", "POST", 405, "HTTPException", "方法不允许", "405: Method Not Allowed"),
    # an integrity error is answered by what the database refused (test_integrity_replies)
    ("/duplicate", "GET", 409, "IntegrityError", "不允许重复数据: code", integrity_text),
    ("/integrity-without-message", "GET", 500, "IntegrityError", "数据库内部错误,违反数据完整性约束",
     lambda raised: str(raised[-1])),
    ("/divide", "GET", 500, "Exception", "服务器内部错误", "division by zero"),
    ("/refused", "GET", 500, "Exception", "服务器内部错误", "[Errno 111] Connection refused"),
    ("/broken-code", "GET", 500, "Exception", "服务器内部错误",
     "Argument 'code' has incorrect type (expected int, got str)"),
]


@pytest.fixture
def raised():
    return []


@pytest.fixture
def client(tmp_path, raised):
    app = build_app(tmp_path / "items.db", raised)
    with TestClient(app, raise_server_exceptions=False) as test_client:
        yield test_client


@pytest.mark.parametrize("path, method, code, label, message, error", ROWS)
def test_every_failure_gets_the_error_envelope(client, raised, path, method, code, label, message, error):
    reply = client.request(method, path)
    assert reply.status_code == 200
    assert reply.headers["content-type"] == "application/json"
    body = reply.json()
    expected_error = error(raised) if callable(error) else error
    assert body == {"success": False, "code": code, "message": message, "error": expected_error,
                    "name": f"{label} ({url(path)})"}


def test_the_unique_constraint_text(client, raised):
    body = client.get("/duplicate").json()
    assert body["error"].startswith("(sqlite3.IntegrityError) UNIQUE constraint failed: items.code")
    assert "[SQL:" not in body["error"]
    # an empty first argument: the text of the whole exception instead
    assert client.get("/integrity-without-message").json()["error"].startswith("\n[SQL: INSERT INTO items]")


@pytest.mark.parametrize("path, method, header", [("/challenge", "GET", "www-authenticate"), ("/ok", "POST", "allow")])
def test_headers_of_http_errors_do_not_reach_the_reply(client, path, method, header):
    reply = client.request(method, path)
    assert reply.status_code == 200
    assert header not in reply.headers


def test_a_successful_request_passes_untouched(client, capfd, package_log):
    reply = client.get("/page?size=3")
    assert reply.status_code == 200
    assert reply.json() == {"size": 3, "order": "asc"}
    client.get("/login")
    # neither the middleware nor a handler writes anything; an unforeseen failure is logged
    # (test_an_unforeseen_failure_is_logged_once_and_not_handed_on)
    assert capfd.readouterr() == ("", "") and package_log == []


def test_the_middleware_leaves_every_kind_of_exchange_as_the_route_made_it():
    """Streamed bodies, background tasks, headers and websockets reach the client as without it."""
    from fastapi import BackgroundTasks, WebSocket
    from fastapi.responses import StreamingResponse

    app = FastAPI()
    register_exception_handlers(app)
    ran = []

    @app.get("/stream")
    def stream():
        return StreamingResponse(iter([b"one,", b"two"]), media_type="text/csv", headers={"x-kind": "stream"})

    @app.get("/later")
    def later(tasks: BackgroundTasks):
        tasks.add_task(ran.append, "after the reply")
        return {"now": True}

    @app.websocket("/echo")
    async def echo(socket: WebSocket):
        await socket.accept()
        await socket.send_text((await socket.receive_text()).upper())
        await socket.close()

    with TestClient(app) as test_client:
        streamed = test_client.get("/stream")
        assert (streamed.status_code, streamed.content, streamed.headers["x-kind"]) == (200, b"one,two", "stream")
        assert streamed.headers["content-type"].startswith("text/csv")
        assert test_client.get("/later").json() == {"now": True}
        with test_client.websocket_connect("/echo") as socket:
            socket.send_text("hi")
            assert socket.receive_text() == "HI"
    assert ran == ["after the reply"]


def test_an_http_error_of_the_base_kind_keeps_the_default_answer(client):
    reply = client.get("/plain-400")
    assert reply.status_code == 400
    assert reply.json() == {"detail": "bad input"}


def test_an_unforeseen_failure_is_logged_once_and_not_handed_on(tmp_path, caplog):
    """The middleware answers it and logs it with its trace: the server (here the test client,
    which would raise what reaches it) never sees it, and so keeps the connection."""
    import logging

    raised = []
    app = build_app(tmp_path / "items.db", raised)
    caplog.set_level(logging.DEBUG)
    with TestClient(app) as test_client:
        reply = test_client.get("/divide?x=1")
    assert reply.json()["code"] == 500 and reply.json()["name"] == f"Exception ({url('/divide?x=1')})"
    [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert (record.name, record.levelname) == ("SmartKelvor", "ERROR")
    assert "Exception (http://testserver/divide?x=1): ZeroDivisionError: division by zero" in record.getMessage()
    assert record.exc_info[1] is raised[-1] and record.exc_info[2] is not None


def test_registration_installs_coroutine_functions(tmp_path):
    app = build_app(tmp_path / "items.db", [])
    handlers = app.exception_handlers
    expected = {
        VarnolithException: "exception_login_handler",
        AuthException: "exception_login_handler",
        RequestValidationError: "exception_request_validation_error_handler",
        ValidationError: "exception_validation_error_handler",
        HTTPException: "exception_http_handler",
        IntegrityError: "exception_integrity_error_handler",
        DBAPIError: "exception_database_error_handler",
        StarletteHTTPException: "exception_body_handler",
        Exception: "exception_handler",
        404: "exception_http_404_handler",
        405: "exception_http_405_handler",
    }
    for key, name in expected.items():
        handler = handlers[key]
        assert handler.__name__ == name
        assert handler.__qualname__ == f"register_exception_handlers.<locals>.{name}"
        assert inspect.iscoroutinefunction(handler) and is_async_callable(handler)
        assert list(inspect.signature(handler).parameters) == ["request", "exc"]
        assert not hasattr(faultwire, name)
    assert handlers[VarnolithException] is not handlers[AuthException]

    (middleware,) = app.user_middleware
    assert middleware.cls.__name__ == "log_exceptions_middleware"
    assert middleware.cls.__qualname__ == "register_exception_handlers.<locals>.log_exceptions_middleware"
    assert (middleware.args, middleware.kwargs) == ((), {})


def test_each_registration_makes_new_handlers():
    first, second = FastAPI(), FastAPI()
    register_exception_handlers(first)
    register_exception_handlers(app=second)
    assert first.exception_handlers[Exception] is not second.exception_handlers[Exception]
    assert first.user_middleware[0].cls is not second.user_middleware[0].cls


class Recorder:
    """An application stand-in that records the registration calls, in order."""

    def __init__(self):
        self.calls = []

    def add_middleware(self, factory, *args, **kwargs):
        self.calls.append(("add_middleware", factory.__name__, args, kwargs))

    def exception_handler(self, key):
        return self._decorator(("exception_handler", key))

    def _decorator(self, call):
        def apply(function):
            self.calls.append((*call, function.__name__))
            return function

        return apply


def test_registration_order():
    recorder = Recorder()
    assert register_exception_handlers(recorder) is None
    assert recorder.calls == [
        ("add_middleware", "log_exceptions_middleware", (), {}),
        ("exception_handler", VarnolithException, "exception_login_handler"),
        ("exception_handler", LoginThrottledException, "exception_login_throttled_handler"),
        ("exception_handler", AuthException, "exception_login_handler"),
        ("exception_handler", RequestValidationError, "exception_request_validation_error_handler"),
        ("exception_handler", ValidationError, "exception_validation_error_handler"),
        ("exception_handler", HTTPException, "exception_http_handler"),
        ("exception_handler", IntegrityError, "exception_integrity_error_handler"),
        ("exception_handler", DBAPIError, "exception_database_error_handler"),
        ("exception_handler", OSError, "exception_os_error_handler"),
        ("exception_handler", StarletteHTTPException, "exception_body_handler"),
        ("exception_handler", InstanceUnavailable, "exception_instance_unavailable_handler"),
        ("exception_handler", Exception, "exception_handler"),
        ("exception_handler", 404, "exception_http_404_handler"),
        ("exception_handler", 405, "exception_http_405_handler"),
    ]


def test_registration_failure_reaches_the_caller():
    with pytest.raises(AttributeError):
        register_exception_handlers(object())


def test_the_last_resort_takes_exceptions_only():
    app = FastAPI()
    register_exception_handlers(app)
    handler = app.exception_handlers[Exception]
    for value in (5, None, "boom", KeyboardInterrupt()):
        with pytest.raises(TypeError) as caught:
            handler(None, value)
        assert str(caught.value) == (
            f"Argument 'exc' has incorrect type (expected Exception, got {type(value).__name__})")

    class Request:
        url = "http://host/x?y=1"

    reply = asyncio.run(handler(Request(), KeyError("k")))
    assert json.loads(reply.body) == {"success": False, "code": 500, "message": "服务器内部错误",
                                      "error": "'k'", "name": "Exception (http://host/x?y=1)"}


PROD_SCRIPT = """
import json, sys, tempfile
from pathlib import Path
sys.path.insert(0, {tests!r})
from fastapi.testclient import TestClient
from test_faultwire import ROWS, build_app

app = build_app(Path(tempfile.mkdtemp()) / "items.db", [])
replies = {{}}
with TestClient(app, raise_server_exceptions=False) as client:
    for path, method, *_ in ROWS:
        reply = client.request(method, path)
        replies[method + " " + path] = [reply.status_code, reply.json()]
    reply = client.get("/plain-400")
    replies["plain-400"] = [reply.status_code, reply.json()]
print(json.dumps(replies))
"""


def test_production_withholds_the_details(run_python):
    from conftest import settings

    prod = settings(environment={"model": "prod", "model_desc": "生产环境", "logging_level": "INFO"})
    ran = run_python(PROD_SCRIPT.format(tests=str(Path(__file__).parent)), prod).check()
    replies = json.loads(ran.stdout.strip().splitlines()[-1])
    for path, method, code, label, message, _ in ROWS:
        status, body = replies[f"{method} {path}"]
        assert status == 200
        assert body == {"success": False, "code": code, "message": in_production(message), "error": None,
                        "name": f"{label} ({url(path)})"}
    assert replies["plain-400"] == [400, {"detail": "bad input"}]


def reply_on(connection, path):
    """One HTTP/1.1 request on an open connection: (status, JSON body); the connection stays open."""
    connection.sendall(f"GET {path} HTTP/1.1\r\nHost: testserver\r\n\r\n".encode())
    received = b""
    while b"\r\n\r\n" not in received:
        chunk = connection.recv(65536)
        assert chunk, f"the server closed the connection before answering {path}"
        received += chunk
    head, body = received.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    length = next(int(line.split(":")[1]) for line in lines if line.lower().startswith("content-length:"))
    while len(body) < length:
        chunk = connection.recv(65536)
        assert chunk, f"the server closed the connection while answering {path}"
        body += chunk
    return int(lines[0].split()[1]), json.loads(body)


def test_a_code_500_reply_keeps_the_connection(tmp_path, caplog, package_log):
    """Served by uvicorn: after each unforeseen failure the same connection serves the next request,
    and the failure is logged once, by the framework, not by the server."""
    import logging
    import socket
    import threading
    import time

    import uvicorn

    raised = []
    app = build_app(tmp_path / "items.db", raised)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # the server's loggers left as they are, so that what it logs reaches caplog
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, lifespan="off", log_config=None))
    thread = threading.Thread(target=server.run, daemon=True)
    caplog.set_level(logging.INFO)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "uvicorn did not start"
            time.sleep(0.01)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
            replies = [reply_on(connection, path) for _ in range(15) for path in ("/divide", "/ok")]
    finally:
        server.should_exit = True
        thread.join(timeout=30)
    failed = {"success": False, "code": 500, "message": "服务器内部错误", "error": "division by zero",
              "name": "Exception (http://testserver/divide)"}
    assert replies == [(200, failed), (200, {"hello": "world"})] * 15
    assert len(raised) == 15
    assert [record for record in caplog.records if record.name.startswith("uvicorn") and record.levelno >= logging.ERROR] == []
    assert package_log == [("ERROR", "❌ Exception (http://testserver/divide): ZeroDivisionError: division by zero ❌")] * 15


@pytest.mark.parametrize("model", ["dev", "prod"])
def test_a_body_that_cannot_be_parsed_answers_the_envelope(model, monkeypatch):
    """Bytes that are no text, or text that is no JSON, sent to a create and a query route: the framework's
    envelope with HTTP 200, in development and production alike."""
    from varnolith_core.config.settingsload import AppConfig

    monkeypatch.setattr(AppConfig.environment, "model", model)
    monkeypatch.setattr(AppConfig.environment, "is_prod", model == "prod")

    class Item(BaseModel):
        name: str

    app = FastAPI()

    @app.post("/item/create")
    async def create(item: Item):
        return item

    @app.post("/item/query")
    async def query(item: Item):
        return [item]

    register_exception_handlers(app)
    answered = []
    with TestClient(app, raise_server_exceptions=False) as client:
        for path in ("/item/create", "/item/query"):
            for body in (b"\x82", b"{"):
                reply = client.post(path, content=body, headers={"content-type": "application/json"})
                answered.append([reply.status_code, reply.json()["success"], reply.json()["code"],
                                 reply.json()["error"] is None])
    assert answered == [[200, False, 400, model == "prod"], [200, False, 422, model == "prod"]] * 2


@pytest.mark.parametrize("body, message", [
    (b"{", "请求体不是有效的 JSON，第 1 行第 2 列出错"),
    # Python 3.13's parser points at the trailing comma itself, earlier ones at what follows it
    (b'{"name": "x",}', f"请求体不是有效的 JSON，第 1 行第 {13 if sys.version_info >= (3, 13) else 14} 列出错"),
    ('{\n  "name": "café",\n  "size": 2\n  "x": 1\n}'.encode(), "请求体不是有效的 JSON，第 4 行第 3 列出错"),
    (b"[1, 2", "请求体不是有效的 JSON，第 1 行第 6 列出错"),
])
def test_a_body_that_is_no_json_names_the_body_and_where_it_broke(body, message):
    class Item(BaseModel):
        name: str

    app = FastAPI()

    @app.post("/item/create")
    async def create(item: Item):
        return item

    register_exception_handlers(app)
    with TestClient(app) as client:
        reply = client.post("/item/create", content=body, headers={"content-type": "application/json"}).json()
    assert (reply["code"], reply["error"]) == (422, [{"field": "body", "message": message}])
