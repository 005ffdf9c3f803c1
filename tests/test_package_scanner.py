"""ClassScanner: subclasses and module-level instances collected from every module of real packages."""

import collections
import importlib
import inspect
import sys
import textwrap
import uuid

import pytest

from varnolith_core.tools.typeprobe import ClassScanner

# A package of every shape: modules and nested sub-packages, a module and a
# sub-package that fail to import, re-exports, aliases, library classes and two
# classes of one name. Imports inside it are relative, so it can live under any name.
SHOP = {
    "__init__.py": """
        from .base import Widget
        from .models.item import item          # re-exported: found again, last
        class InitOnly(Widget): pass            # the class finder never scans the init module
        init_widget = Widget("init")
    """,
    "alpha.py": """
        from .base import Gadget, Widget
        class Sprocket(Gadget): pass
        Alias = Sprocket
        sprocket = Sprocket("alpha")
        plain = Widget("alpha plain")
    """,
    "bad_pkg/__init__.py": 'raise ValueError("bad package on purpose")',
    "bad_pkg/inner.py": """
        from ..base import Widget
        class Hidden(Widget): pass
        hidden = Widget("hidden")
    """,
    "base.py": """
        class Widget:
            def __init__(self, tag):
                self.tag = tag
            def __repr__(self):
                return f"Widget({self.tag!r})"
        class Gadget(Widget): pass
        base_widget = Widget("base")
    """,
    "broken.py": """
        from .base import Widget
        class Lost(Widget): pass
        lost = Widget("lost")
        raise RuntimeError("broken on purpose")
    """,
    "models/__init__.py": """
        from ..base import Widget
        models_widget = Widget("models")
    """,
    "models/deep/__init__.py": "",
    "models/deep/leaf.py": """
        from ...base import Gadget
        class Leaf(Gadget): pass
        leaf = Leaf("leaf")
    """,
    "models/item.py": """
        from ..base import Widget
        class Item(Widget): pass
        item = Item("item")
    """,
    "twins.py": """
        from .base import Widget
        def make(name):
            return type(name, (Widget,), {"__module__": __name__})
        First = make("Twin")
        Second = make("Twin")                   # same key as First: First stays
    """,
    "zeta.py": """
        from collections import OrderedDict
        from .alpha import Sprocket
        from .models.item import Item
        class Zed(Item): pass
        zed = Zed("zeta")
    """,
}

SHOP_CLASSES = ["alpha.Sprocket", "base.Gadget", "models.deep.leaf.Leaf", "models.item.Item", "twins.Twin", "zeta.Zed"]
SHOP_INSTANCES = ["alpha.plain", "alpha.sprocket", "base.base_widget", "models.models_widget", "models.deep.leaf.leaf",
                  "models.item.item", "zeta.zed", "init_widget", "item"]


def write_package(root, name, files):
    for relative, text in files.items():
        path = root / name / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a package of a fresh name on sys.path; its modules leave sys.modules afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    names = []

    def make(files):
        name = f"scan_{uuid.uuid4().hex[:10]}"
        write_package(tmp_path, name, files)
        importlib.invalidate_caches()
        names.append(name)
        return name

    yield make
    for module in [m for m in sys.modules if m.split(".")[0] in names]:
        del sys.modules[module]


@pytest.fixture
def shop(make_package):
    return make_package(SHOP)


def keys(result, package):
    """The result's keys without the package name in front, in order."""
    return [key[len(package) + 1:] if key.startswith(package + ".") else key for key in result]


def errors(log):
    return [message.removeprefix("❌ ").removesuffix(" ❌") for level, message in log if level == "ERROR"]


def shop_module(shop, name):
    return sys.modules[f"{shop}.{name}"]


def shop_failures(shop):
    return [f"导入模块 {shop}.bad_pkg 失败: bad package on purpose", f"导入错误: {shop}.bad_pkg",
            f"导入模块 {shop}.broken 失败: broken on purpose"]


def test_class_finder_walks_depth_first_and_keys_by_defining_module(shop, package_log):
    widget = importlib.import_module(f"{shop}.base").Widget
    found = ClassScanner.find_classes(shop, widget)

    assert type(found) is dict and keys(found, shop) == SHOP_CLASSES
    assert found[f"{shop}.alpha.Sprocket"] is shop_module(shop, "alpha").Sprocket
    assert found[f"{shop}.twins.Twin"] is shop_module(shop, "twins").First  # the first of one key stays
    assert errors(package_log) == shop_failures(shop)
    # the failed sub-package was never descended into
    assert f"{shop}.bad_pkg.inner" not in sys.modules


def test_instance_finder_keys_by_scanned_module_and_scans_the_init_module_last(shop, package_log):
    widget = importlib.import_module(f"{shop}.base").Widget
    found = ClassScanner.find_classes_instances(package_name=shop, base_class=widget, predicate=None)

    assert type(found) is dict and keys(found, shop) == SHOP_INSTANCES
    item = shop_module(shop, "models.item").item
    assert found[f"{shop}.models.item.item"] is found[f"{shop}.item"] is item
    assert [w.tag for w in found.values()] == ["alpha plain", "alpha", "base", "models", "leaf", "item", "zeta", "init",
                                               "item"]
    assert errors(package_log) == shop_failures(shop)


@pytest.mark.parametrize("finder, base, predicate, expected", [
    ("find_classes", "Widget", lambda c: c.__name__[0] in "SL", ["alpha.Sprocket", "models.deep.leaf.Leaf"]),
    ("find_classes", "Gadget", None, ["alpha.Sprocket", "models.deep.leaf.Leaf"]),
    ("find_classes", "Item", lambda c: 0, []),
    ("find_classes_instances", "Widget", lambda w: w.tag.startswith("alpha"), ["alpha.plain", "alpha.sprocket"]),
    ("find_classes_instances", "Gadget", None, ["alpha.sprocket", "models.deep.leaf.leaf"]),
    ("find_classes_instances", "Item", None, ["models.item.item", "zeta.zed", "item"]),
    ("find_classes_instances", "Widget", lambda w: "" if w.tag == "base" else [1],
     [k for k in SHOP_INSTANCES if k != "base.base_widget"]),
])
def test_base_class_and_predicate_select(shop, finder, base, predicate, expected):
    bases = {**vars(importlib.import_module(f"{shop}.base")),
             "Item": importlib.import_module(f"{shop}.models.item").Item}
    assert keys(getattr(ClassScanner, finder)(shop, bases[base], predicate), shop) == expected


def test_predicate_sees_only_what_passed_the_type_test(shop):
    widget = importlib.import_module(f"{shop}.base").Widget
    seen = []
    ClassScanner.find_classes(shop, widget, lambda c: seen.append(c.__name__))
    # strict subclasses only, every time they are met (the result keeps the first)
    assert seen == ["Sprocket", "Gadget", "Sprocket", "Gadget", "Gadget", "Leaf", "Item", "Twin", "Twin", "Item",
                    "Sprocket", "Zed"]
    seen.clear()
    assert ClassScanner.find_classes_instances(shop, widget, lambda w: seen.append(w.tag)) == {}  # None is falsy
    assert seen == ["alpha plain", "alpha", "base", "models", "leaf", "item", "zeta", "init", "item"]


def test_default_base_class_takes_every_class_or_every_non_class(shop):
    classes = ClassScanner.find_classes(shop)
    assert classes["collections.OrderedDict"] is collections.OrderedDict  # library classes too, by defining module
    assert f"{shop}.base.Widget" in classes and f"{shop}.InitOnly" not in classes
    assert list(classes).index(f"{shop}.alpha.Sprocket") < list(classes).index(f"{shop}.base.Widget")

    instances = ClassScanner.find_classes_instances(shop)
    zeta = shop_module(shop, "zeta")
    assert instances[f"{shop}.zeta.__name__"] == f"{shop}.zeta"          # special attributes
    assert instances[f"{shop}.twins.make"] is shop_module(shop, "twins").make  # functions
    assert instances[f"{shop}.alpha"] is shop_module(shop, "alpha")       # sub-modules held by the init module
    assert f"{shop}.zeta.Zed" not in instances and f"{shop}.zeta.OrderedDict" not in instances
    assert instances[f"{shop}.zeta.zed"] is zeta.zed


def test_a_plain_module_is_scanned_alone_and_once(shop):
    zeta = importlib.import_module(f"{shop}.zeta")
    widget = importlib.import_module(f"{shop}.base").Widget
    assert keys(ClassScanner.find_classes(f"{shop}.zeta", widget), shop) == ["models.item.Item", "alpha.Sprocket",
                                                                              "zeta.Zed"]
    seen = []
    found = ClassScanner.find_classes_instances(f"{shop}.zeta", widget, lambda w: seen.append(w) or True)
    assert seen == [zeta.zed] and found == {f"{shop}.zeta.zed": zeta.zed}


def test_a_package_without_modules(make_package):
    solo = make_package({"__init__.py": """
        class Base: pass
        class Child(Base): pass
        first = Child()
        second = Base()
    """})
    module = importlib.import_module(solo)
    assert ClassScanner.find_classes(solo, module.Base) == {}
    assert ClassScanner.find_classes_instances(solo, module.Base) == {f"{solo}.first": module.first,
                                                                      f"{solo}.second": module.second}


@pytest.mark.parametrize("finder", ["find_classes", "find_classes_instances"])
@pytest.mark.parametrize("case", ["unknown package", "init imports a missing module", "missing module of a package"])
def test_a_package_that_cannot_be_found_gives_one_error_line(make_package, package_log, finder, case):
    fresh = f"scan_{uuid.uuid4().hex[:10]}"
    if case == "unknown package":
        target = missing = fresh
    elif case == "init imports a missing module":
        target, missing = make_package({"__init__.py": f"import {fresh}", "mod.py": ""}), fresh
    else:
        target = missing = make_package({"__init__.py": "", "mod.py": ""}) + ".nothing_here"
    assert getattr(ClassScanner, finder)(target, object) == {}
    assert errors(package_log) == [f"无法导入包 {target}: No module named '{missing}'"]


@pytest.mark.parametrize("files, target, error", [
    ({"__init__.py": 'raise ValueError("init fails")', "mod.py": ""}, "", ValueError),
    ({"__init__.py": "", "mod.py": 'raise RuntimeError("module fails")'}, ".mod", RuntimeError),
    ({"__init__.py": "", "mod.py": "raise SystemExit(3)"}, "", SystemExit),
    ({"__init__.py": "", "mod.py": "raise KeyboardInterrupt"}, "", KeyboardInterrupt),
])
@pytest.mark.parametrize("finder", ["find_classes", "find_classes_instances"])
def test_failures_outside_the_walk_and_non_exceptions_reach_the_caller(make_package, package_log, files, target,
                                                                       error, finder):
    name = make_package(files)
    with pytest.raises(error):
        getattr(ClassScanner, finder)(name + target)
    assert package_log == []


@pytest.fixture
def error_records():
    """The ERROR records the package logger writes during the test, whole (exc_info included)."""
    import logging as std_logging

    from varnolith_core.logger.logging_ import logging as package_logger

    package_logger._setup_logging()
    records = []

    class Collect(std_logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Collect(std_logging.ERROR)
    package_logger.logger.addHandler(handler)
    yield records
    package_logger.logger.removeHandler(handler)


@pytest.mark.parametrize("finder", ["find_classes", "find_classes_instances"])
@pytest.mark.parametrize("target, failed, exceptions", [
    # the sub-package's walk line carries no exception: its module line has it already
    ("", [".bad_pkg", ".broken"], [("ValueError", "bad package on purpose"), None,
                                   ("RuntimeError", "broken on purpose")]),
    (".missing", [".missing"], [None]),
    (".alpha", [], []),
])
def test_the_modules_that_failed_are_handed_to_a_caller_that_asks(shop, error_records, finder, target, failed,
                                                                  exceptions):
    failures = ["from before"]
    getattr(ClassScanner, finder)(shop + target, object, None, failures=failures)
    assert failures == ["from before"] + [shop + name for name in failed]
    carried = [record.exc_info and (record.exc_info[0].__name__, str(record.exc_info[1])) for record in error_records]
    assert carried == exceptions
    for record in error_records:
        assert record.exc_info is None or record.exc_info[2] is not None  # with its traceback
    with pytest.raises(TypeError, match="^Argument 'failures' has incorrect type"):
        getattr(ClassScanner, finder)(shop, failures=())


def test_a_scan_that_raises_inside_the_walk_is_logged_and_keeps_what_it_added(shop, package_log):
    widget = importlib.import_module(f"{shop}.base").Widget

    def picky(w):
        if w.tag in ("alpha", "leaf"):
            raise LookupError(f"no {w.tag}")
        return True

    found = ClassScanner.find_classes_instances(shop, widget, picky)
    # "plain" sorts before "sprocket" in alpha and stays; the walk goes on after each failure
    assert keys(found, shop) == [k for k in SHOP_INSTANCES if k not in ("alpha.sprocket", "models.deep.leaf.leaf")]
    assert errors(package_log) == [f"导入模块 {shop}.alpha 失败: no alpha", *shop_failures(shop),
                                   f"导入模块 {shop}.models.deep.leaf 失败: no leaf"]


def test_a_base_class_the_type_tests_reject(shop, package_log):
    assert ClassScanner.find_classes(shop, 42) == {}
    walked = ["alpha", "base", "models", "models.deep", "models.deep.leaf", "models.item", "twins", "zeta"]
    lines = errors(package_log)
    assert [line.split(" 失败: ")[0] for line in lines if " 失败: issubclass()" in line] == [
        f"导入模块 {shop}.{module}" for module in walked if module != "models.deep"]  # an empty module never tests
    package_log.clear()
    # the instance finder's last scan, of the init module, is not guarded
    with pytest.raises(TypeError, match="isinstance"):
        ClassScanner.find_classes_instances(shop, 42)
    assert sum(" 失败: isinstance()" in line for line in errors(package_log)) == len(walked)


def test_a_plain_module_scan_that_raises_reaches_the_caller(shop):
    with pytest.raises(ZeroDivisionError):
        ClassScanner.find_classes(f"{shop}.zeta", object, lambda c: 1 / 0)


class Text(str):
    pass


@pytest.mark.parametrize("as_argument, kind", [
    (str.encode, "bytes"), (lambda name: None, "NoneType"), (len, "int"), (Text, "Text"),
])
@pytest.mark.parametrize("finder", ["find_classes", "find_classes_instances"])
def test_package_name_must_be_exactly_text(shop, finder, as_argument, kind):
    with pytest.raises(TypeError, match=f"^Argument 'package_name' has incorrect type \\(expected str, got {kind}\\)$"):
        getattr(ClassScanner, finder)(as_argument(shop))
    assert shop not in sys.modules  # refused before any import


@pytest.mark.parametrize("scanner, base_class, expected", [
    ("_scan_module", collections.deque, {}),  # strict subclasses only
    ("_scan_module", object, {"collections.deque": collections.deque}),
    ("_scan_module_for_instances", str, {"collections.__name__": "collections",
                                         "collections.__package__": "collections"}),
])
def test_per_module_scanners_take_four_arguments_and_an_exact_dict(scanner, base_class, expected):
    scan = getattr(ClassScanner, scanner)
    result = {}
    only = (lambda value: value in (collections.deque, "collections"))
    assert scan(module=collections, base_class=base_class, predicate=only, result=result) is None
    assert result == expected
    with pytest.raises(TypeError, match="^Argument 'result' has incorrect type"):
        scan(collections, object, None, collections.OrderedDict())
    with pytest.raises(TypeError):
        scan(collections, object, None)


def test_signatures():
    parameters = inspect.signature(ClassScanner.find_classes_instances).parameters
    assert list(parameters) == ["package_name", "base_class", "predicate", "failures"]
    assert parameters["base_class"].default is object and parameters["predicate"].default is None
    assert parameters["failures"].kind is inspect.Parameter.KEYWORD_ONLY and parameters["failures"].default is None
    assert all(isinstance(vars(ClassScanner)[name], classmethod) for name in
               ("find_classes", "find_classes_instances", "_scan_module", "_scan_module_for_instances"))


def test_the_finders_scan_through_the_class_they_are_called_on(shop):
    class Recording(ClassScanner):
        seen = []

        @classmethod
        def _scan_module(cls, module, base_class, predicate, result):
            cls.seen.append(module.__name__)
            super()._scan_module(module, base_class, predicate, result)

        @classmethod
        def _scan_module_for_instances(cls, module, base_class, predicate, result):
            cls.seen.append(module.__name__)
            result.setdefault("first", module.__name__)

    assert keys(Recording.find_classes(shop, importlib.import_module(f"{shop}.base").Widget), shop) == SHOP_CLASSES
    walked = ["alpha", "base", "models", "models.deep", "models.deep.leaf", "models.item", "twins", "zeta"]
    assert Recording.seen == [f"{shop}.{module}" for module in walked]
    Recording.seen.clear()
    assert Recording.find_classes_instances(shop) == {"first": f"{shop}.alpha"}
    assert Recording.seen == [f"{shop}.{module}" for module in walked] + [shop]


def test_scanning_imports_route_modules_once_and_retries_failed_ones(run_emitting, project_factory):
    """In a fresh interpreter: importing is what declares; a second scan finds the same objects."""
    folder = project_factory()
    write_package(folder, "routes", {
        "__init__.py": "declared = []",
        "orders.py": """
            from . import declared
            from .kinds import Router
            declared.append(__name__)
            orders = Router("orders")
        """,
        "kinds.py": """
            class Router:
                def __init__(self, name):
                    self.name = name
        """,
        "users/__init__.py": "",
        "users/login.py": """
            from .. import declared
            from ..kinds import Router
            declared.append(__name__)
            login, logout = Router("login"), Router("logout")
        """,
        "zz_broken.py": """
            from . import declared
            declared.append(__name__)
            raise ImportError("cannot declare")
        """,
    })
    ran = run_emitting(
        """
        import sys
        from varnolith_core.tools.typeprobe import ClassScanner
        emit("routes" in sys.modules)
        from routes.kinds import Router
        first = ClassScanner.find_classes_instances(package_name="routes", base_class=Router, predicate=None)
        second = ClassScanner.find_classes_instances(package_name="routes", base_class=Router, predicate=None)
        emit({key: router.name for key, router in first.items()})
        emit(all(second[key] is first[key] for key in first) and list(second) == list(first))
        emit(sys.modules["routes"].declared)
        """, cwd=folder)
    assert ran.values == [
        False,
        {"routes.orders.orders": "orders", "routes.users.login.login": "login", "routes.users.login.logout": "logout"},
        True,
        ["routes.orders", "routes.users.login", "routes.zz_broken", "routes.zz_broken"],
    ]
    assert ran.logs == [("ERROR", "❌ 导入模块 routes.zz_broken 失败: cannot declare ❌")] * 2
