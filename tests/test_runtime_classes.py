"""Classes with Python bases and native operations; singletons; module start-up; raising helpers."""

import abc
import dataclasses
import enum
import threading

import pytest
from fastapi import APIRouter

from varnolith_core import _probe as p


def test_exception_subclass():
    assert issubclass(p.ProbeError, Exception)
    assert p.ProbeError.__doc__ == "a native exception class"
    assert p.ProbeError.__module__ == "varnolith_core._probe"
    with pytest.raises(p.ProbeError) as caught:
        raise p.ProbeError(7, "went wrong")
    assert caught.value.code == 7 and caught.value.args == ("went wrong",) and str(caught.value) == "went wrong"

    class Narrower(p.ProbeError):
        pass

    assert Narrower(1, "n").code == 1


def test_int_enum_with_native_method():
    assert issubclass(p.Color, enum.IntEnum)
    assert [c.name for c in p.Color] == ["RED", "GREEN", "BLUE"]
    assert p.Color(2) is p.Color.GREEN and p.Color.BLUE == 3
    assert p.Color.RED.describe() == "RED=1"
    assert "describe" not in p.Color.__members__


def test_abc_base_is_subclassable():
    assert isinstance(p.Shape, abc.ABCMeta) and p.Shape.__doc__ == "an abstract base"

    class Square(p.Shape):
        def area(self):
            return 4

    assert Square().area() == 4
    with pytest.raises(NotImplementedError):
        p.Shape().area()


def test_api_router_subclass_calls_super():
    router = p.ProbeRouter(prefix="/things", tags=["t"])
    assert isinstance(router, APIRouter)
    assert router.prefix == "/things" and router.tags == ["t"] and router.probe_routes == []


def test_dataclass_decorated_class():
    assert dataclasses.is_dataclass(p.ProbeRecord)
    record = p.ProbeRecord("a", 3)
    assert record == p.ProbeRecord(name="a", size=3)
    assert p.ProbeRecord("b").size == 0 and record.label() == "a:3"


def test_an_operation_wrapped_in_a_decorator():
    shown = vars(p.ProbeRecord)["shown"]
    assert isinstance(shown, property) and shown.fget.__qualname__ == "ProbeRecord.shown"
    assert p.ProbeRecord("a").shown == "<a>"


def test_class_namespace_in_declaration_order():
    names = [n for n in vars(p.Template) if not n.startswith("__")]
    assert names == ["run", "step", "describe", "twice", "side", "area"]
    assert p.Template.__doc__ == "operations that call each other through self and cls"
    assert p.Template.run.__qualname__ == "Template.run"
    assert isinstance(vars(p.Template)["describe"], classmethod)
    assert isinstance(vars(p.Template)["twice"], staticmethod)
    assert isinstance(vars(p.Template)["area"], property)


def test_operation_documentation_texts():
    namespace = vars(p.Template)
    assert p.Template.step.__doc__ == "one step" and p.Template().step.__doc__ == "one step"
    assert p.Template.describe.__doc__ == "the class name" and namespace["describe"].__doc__ == "the class name"
    assert p.Template.twice.__doc__ == "x doubled" and namespace["twice"].__doc__ == "x doubled"
    assert namespace["area"].__doc__ == "side squared" and namespace["area"].fget.__doc__ == "side squared"
    assert p.Template.run.__doc__ is None


def test_module_attributes_are_looked_up_at_call_time(monkeypatch):
    events = []
    monkeypatch.setattr(p, "events", events)
    assert p.counted() == "counted"
    assert events == ["counted"]


# ---- singletons ---------------------------------------------------------------

def fresh_singleton(fail=False):
    """A subclass with its own instance slot and lock, so each test starts empty."""
    return type("Fresh", (p.ProbeSingleton,), {"_instance": None, "_lock": threading.Lock(), "loads": 0,
                                                "fail": fail})


def test_singleton_is_constructed_once():
    cls = fresh_singleton()
    first = cls()
    assert cls() is first and cls._instance is first
    assert cls.loads == 1 and first.loaded
    assert type(cls._lock) is type(threading.Lock())


def test_singleton_under_concurrent_first_construction():
    cls = fresh_singleton()
    barrier = threading.Barrier(8)
    results = []

    def construct():
        barrier.wait()
        results.append(cls())

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert cls.loads == 1
    assert all(r is results[0] for r in results)


def test_failed_load_leaves_the_half_built_instance():
    cls = fresh_singleton(fail=True)
    with pytest.raises(RuntimeError, match="load failed"):
        cls()
    half = cls._instance
    assert half is not None and half.loaded is False
    assert cls() is half and cls.loads == 1  # not loaded again
    assert not cls._lock.locked()


def test_singleton_takes_no_arguments():
    with pytest.raises(TypeError):
        p.ProbeSingleton(1)


# ---- module start-up ----------------------------------------------------------

def test_module_initialisation_error_reaches_the_importer_unchanged(run_python):
    ran = run_python("""
        import sys
        error = ValueError("configuration is wrong")
        sys._vn_probe_init_error = error
        try:
            import varnolith_core._probe
        except BaseException as caught:
            print(type(caught).__name__, caught is error, "varnolith_core._probe" in sys.modules)
    """).check()
    assert ran.stdout.split() == ["ValueError", "True", "False"]


# ---- raising helpers ----------------------------------------------------------

def test_raise_same_object():
    error = LookupError("same")
    with pytest.raises(LookupError) as caught:
        p.raise_same(error)
    assert caught.value is error


@pytest.mark.parametrize("error, caught", [(ValueError("v"), True), (KeyboardInterrupt(), False),
                                           (SystemExit(3), False), (GeneratorExit(), False)])
def test_catching_only_the_ordinary_family(error, caught):
    def fails():
        raise error

    if caught:
        assert p.call_catching_ordinary(fails) == ("caught", error)
    else:
        with pytest.raises(type(error)):
            p.call_catching_ordinary(fails)
