"""Native functions as Python, inspect and FastAPI see them."""

import asyncio
import inspect
import sys
import types

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from varnolith_core import _probe as p


def test_function_attributes():
    f = p.typed
    assert f.__name__ == "typed"
    assert f.__qualname__ == "typed"
    assert f.__module__ == "varnolith_core._probe"
    assert f.__globals__ is vars(p)
    assert f.__doc__ is None
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {
        "s": "str", "i": "int", "d": "dict", "b": "bytes", "o": "Optional[str]", "n": "str", "return": "tuple"}
    assert isinstance(f.__code__, types.CodeType)
    assert f.__code__.co_varnames == ("s", "i", "d", "b", "o", "n")
    assert repr(f).startswith("<function typed at ")
    f.__doc__ = "documented"
    f.custom = 1
    assert (f.__doc__, f.__dict__["custom"]) == ("documented", 1)


def test_signature_kinds_defaults_and_annotations():
    sig = inspect.signature(p.shapes)
    assert str(sig) == "(a, /, b: 'Any' = 2, *args, c: 'x' = 'c', **kwargs)"
    kinds = [param.kind for param in sig.parameters.values()]
    P = inspect.Parameter
    assert kinds == [P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.KEYWORD_ONLY, P.VAR_KEYWORD]
    assert p.shapes.__defaults__ == (2,)
    assert p.shapes.__kwdefaults__ == {"c": "c"}


def test_object_annotations_and_defaults():
    sig = inspect.signature(p.annotated)
    assert sig.parameters["request"].annotation is dict
    assert sig.parameters["count"].default == 3
    assert sig.return_annotation is None


@pytest.mark.parametrize("fn, coroutine, asyncgen", [
    (p.typed, False, False),
    (p.add_later, True, False),
    (p.count, False, True),
    (p.Template.describe, False, False),
])
def test_function_kind_flags(fn, coroutine, asyncgen):
    assert inspect.iscoroutinefunction(fn) is coroutine
    assert asyncio.iscoroutinefunction(fn) is coroutine
    assert inspect.isasyncgenfunction(fn) is asyncgen
    assert inspect.isroutine(fn)


def test_binding_as_method_classmethod_staticmethod_property():
    t = p.Template()
    assert isinstance(t.run, types.MethodType) and t.run.__self__ is t
    assert t.run() == ("native step", "Template")
    assert p.Template.describe() == "Template"
    assert p.Template.twice(21) == 42 and t.twice(2) == 4
    assert t.area == 9
    assert inspect.signature(t.run) == inspect.signature(lambda: None).replace(return_annotation="tuple")


def test_python_subclass_overrides_what_native_methods_call():
    class Sub(p.Template):
        side = 4

        def step(self):
            return "python step"

        @classmethod
        def describe(cls):
            return "described " + cls.__name__

    assert Sub().run() == ("python step", "described Sub")
    assert Sub().area == 16


# ---- arguments ----------------------------------------------------------------

GOOD = ("s", 1, {}, b"")


@pytest.mark.parametrize("args, kwargs, message", [
    (("s", True, {}, b""), {}, "Argument 'i' has incorrect type (expected int, got bool)"),
    ((type("S", (str,), {})("x"), 1, {}, b""), {}, "Argument 's' has incorrect type (expected str, got S)"),
    (("s", 1, {}, bytearray()), {}, "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
    ((None, 1, {}, b""), {}, "Argument 's' has incorrect type (expected str, got NoneType)"),
    (("s", 1, [], b""), {}, "Argument 'd' has incorrect type (expected dict, got list)"),
    (GOOD, {"o": 5}, "Argument 'o' has incorrect type (expected str, got int)"),
    (GOOD, {"n": 1.5}, "Argument 'n' has incorrect type (expected str, got float)"),
    (("s",), {}, "typed() missing 3 required positional arguments: 'i', 'd', and 'b'"),
    (("s", 1, {}), {}, "typed() missing 1 required positional argument: 'b'"),
    (GOOD + ("o", "n", "x"), {}, "typed() takes from 4 to 6 positional arguments but 7 were given"),
    (GOOD, {"s": "again"}, "typed() got multiple values for argument 's'"),
    (GOOD, {"zzz": 1}, "typed() got an unexpected keyword argument 'zzz'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        p.typed(*args, **kwargs)
    assert str(caught.value) == message


def test_none_passes_where_none_is_the_default_or_optional():
    assert p.typed("s", 1, {}, b"", None, None)[4:] == (None, None)
    assert p.typed(s="s", i=2, d={"k": 1}, b=b"x", n="n") == ("s", 2, {"k": 1}, b"x", None, "n")


def test_positional_only_keyword_only_and_collectors():
    assert p.shapes(1) == (1, 2, (), "c", {})
    assert p.shapes(1, 3, 4, 5, c=6, z=7) == (1, 3, (4, 5), 6, {"z": 7})
    assert p.shapes(1, a=9) == (1, 2, (), "c", {"a": 9})  # `a` is positional-only: a free name for **kwargs
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'a'"):
        p.shapes()


def test_checks_run_before_the_body():
    # a coroutine function checks its arguments at the call, before any coroutine exists
    with pytest.raises(TypeError, match="Argument 'x' has incorrect type"):
        p.add_later("1", 2)


# ---- FastAPI --------------------------------------------------------------------

@pytest.fixture
def client():
    app = FastAPI()
    app.get("/plain")(p.endpoint)
    app.get("/async")(p.async_endpoint)
    app.get("/fail")(p.failing_endpoint)
    p.events.clear()
    with TestClient(app, raise_server_exceptions=False) as c:
        yield c
    p.events.clear()


def test_native_endpoint_with_request_and_dependencies(client):
    reply = client.get("/plain", headers={"x-user": "bob"})
    assert reply.status_code == 200
    assert reply.json() == {
        "path": "/plain", "user": "bob", "resource": {"name": "resource"}, "counted": ["counted", "counted"]}
    # the coroutine dependency was awaited; the cached dependency ran once;
    # the yield dependency's cleanup ran after the reply
    assert p.events == ["user", "open", "counted", "closed"]


def test_native_coroutine_endpoint_with_security_dependency(client):
    reply = client.get("/async")
    assert reply.json() == {"user": "anonymous", "resource": {"name": "resource"}}
    assert p.events == ["user", "open", "closed"]


def test_yield_dependency_sees_the_route_exception(client):
    reply = client.get("/fail")
    assert reply.status_code == 500
    assert p.events == ["open", ("thrown", "ValueError"), "closed"]


def test_openapi_schema_of_native_endpoints(client):
    schema = client.get("/openapi.json").json()
    assert set(schema["paths"]) == {"/plain", "/async", "/fail"}


def _echo(*args, **kwargs):
    return args, kwargs


def test_keyword_calls_pass_what_python_passes():
    args, kwargs = p.call_with_keywords(_echo, 1, [2])
    assert args == (1,) and kwargs == {"key": [2], "名前": 3}
    # the names are the interned strs a Python call site passes
    assert all(name is sys.intern(name) for name in kwargs)
    assert p.call_positional(_echo, "x") == (("x", 2), {})
    assert p.call_keyword_only(lambda *, a: a * 2, 21) == 42


@pytest.mark.parametrize("fn, message", [
    (lambda a: a, "unexpected keyword argument 'key'"),
    (lambda a, key, **kw: a, None),
    (lambda key, **kw: key, "multiple values for argument 'key'"),
    (len, "takes no keyword arguments"),
])
def test_keyword_calls_fail_as_python_calls_fail(fn, message):
    try:
        expected = fn(1, key=2, **{"名前": 3})
    except TypeError as e:
        assert message and message in str(e)
        with pytest.raises(TypeError, match=message):
            p.call_with_keywords(fn, 1, 2)
    else:
        assert message is None
        assert p.call_with_keywords(fn, 1, 2) == expected


class _Lookups:
    present = 1

    @property
    def broken(self):
        raise KeyError("inside")

    @property
    def missing(self):
        raise AttributeError("computed")

    def __getattr__(self, name):
        if name == "dynamic":
            return 2
        raise AttributeError(name)


@pytest.mark.parametrize("name, value, has", [
    ("present", 1, True),
    ("dynamic", 2, True),
    ("missing", None, False),
    ("absent", None, False),
])
def test_attribute_lookups_answer_as_getattr_and_hasattr(name, value, has):
    obj = _Lookups()
    assert p.get_or_none(obj, name) == getattr(obj, name, None) == value
    assert p.has(obj, name) is hasattr(obj, name) is has


def test_attribute_lookups_pass_on_errors_other_than_attribute_error():
    for lookup in (p.get_or_none, p.has):
        with pytest.raises(KeyError, match="inside"):
            lookup(_Lookups(), "broken")
