"""The stubs of the compiled modules, written by pybind11-stubgen from the installed package and
made to read as plain Python stubs. Run through scripts/stubs.

    python scripts/stubs.py            write src/varnolith_core/**/<module>.pyi
    python scripts/stubs.py --check    exit 1, naming them, when the stubs in src/ differ
"""

import ast
import enum
import importlib
import inspect
import re
import sys
import tempfile
from pathlib import Path

import pybind11_stubgen
from pybind11_stubgen.parser.mixins import parse

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# The compiled modules (modules.txt), but the runtime's probe, which is a test fixture.
MODULES = [line.strip() for line in (ROOT / "modules.txt").read_text(encoding="utf-8").splitlines()
           if line.strip() and not line.startswith("#") and line.strip() != "varnolith_core._probe"]

# Names that the modules' signatures write without importing them: where each comes from.
IMPORTS = {
    "Type": "from typing import Type",
    "Tuple": "from typing import Tuple",
    "NoReturn": "from typing import NoReturn",
    "Pattern": "from typing import Pattern",
    "AsyncGenerator": "from typing import AsyncGenerator",
    "ModuleType": "from types import ModuleType",
    "SQLModel": "from sqlmodel import SQLModel",
    "Scope": "from starlette.types import Scope",
    "Receive": "from starlette.types import Receive",
    "Send": "from starlette.types import Send",
    "ORMExecuteState": "from sqlalchemy.orm import ORMExecuteState",
    "Session": "from sqlalchemy.orm import Session",
    "UOWTransaction": "from sqlalchemy.orm import UOWTransaction",
    "redis": "import redis",
    "_thread": "import _thread",
    "contextlib": "import contextlib",
    "GeneratorConfig": "from varnolith_core.generate.config import GeneratorConfig",
    "AuthLogin": "from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin",
    "AuthModifyPassword": "from varnolith_core.portal_auth.entity_table.auth_user import AuthModifyPassword",
    "AuthUserResponse": "from varnolith_core.portal_auth.entity_table.auth_user import AuthUserResponse",
}

# Type variables of the signatures (a table class, its create, update and reply classes): private
# to the stub, since the modules do not define them.
TYPE_VARS = {"SQLModelDB": "SQLModel", "SQLModelCreate": "BaseModel", "SQLModelUpdate": "BaseModel",
             "SQLModelResponse": "BaseModel", "T": None}

# Private classes of the standard library that the generator names for the type of a value.
OPAQUE = {"dataclasses._DataclassParams", "typing._AnnotatedAlias", "collections.abc._CallableGenericAlias",
          "_abc._abc_data"}

# The inner workings of Enum that the generator copies into each enumeration's stub.
ENUM_INTERNALS = {"_member_map_", "_member_names_", "_unhashable_values_", "_use_args_", "_value2member_map_",
                  "_value_repr_", "_member_type_", "_generate_next_value_", "_new_member_", "__new__",
                  "_missing_", "_value_", "_name_", "_sort_order_", "__new_member__"}

# Attributes that instances get in __init__, which the generator cannot see: the documented ones.
INSTANCE_ATTRIBUTES = {
    ("varnolith_core.app.lifehost", "Application"): [
        "fastapi: FastAPI  # the web application, built by run() (None before it)"],
    ("varnolith_core.auth.guardpath", "AuthRouter"): [
        "default_role: str | None", "auth_role: str | None", "auth_obj: str | None", "auth_act: str | None",
        "db_config: str | None", "data_rules: list[typing.Any]"],
}

# What the generator cannot read from a function that a decorator made: (module, class, name): source.
OVERRIDES = {
    ("varnolith_core.app.lifehost", "Application", "_lifespan"):
        "def _lifespan(self, app: FastAPI) -> contextlib.AbstractAsyncContextManager[None]: ...",
    # The hook that a host overrides with a method, as the guide shows: a class method at run time
    # (called on the instance), which a checker would not let a method override.
    ("varnolith_core.app.lifehost", "Application", "_service_persistence"):
        "async def _service_persistence(self) -> None: ...",
}

# What a signature cannot say: the type of the answer follows an argument. (module, class, name):
# the overloads, each given the function's documentation.
_MODEL = "model_class: Type[_SQLModelDB]"
_ANY_MODEL = "model_class: Type[SQLModel]"
_CREATE = "create_model: _SQLModelCreate | dict[str, typing.Any]"
_UPDATE = "update_model: _SQLModelUpdate | dict[str, typing.Any]"
_REPLY = "response_class: Type[_SQLModelResponse]"
OVERLOADS = {
    # without response_class the row comes back as model_class, with it as response_class
    ("varnolith_core.services.crudhub", "DataService", "create"): [
        f"async def create(cls, db: AsyncSession, *, {_MODEL}, {_CREATE}, response_class: None=None, "
        "auto_commit: bool=True) -> _SQLModelDB: ...",
        f"async def create(cls, db: AsyncSession, *, {_ANY_MODEL}, {_CREATE}, {_REPLY}, "
        "auto_commit: bool=True) -> _SQLModelResponse: ..."],
    ("varnolith_core.services.crudhub", "DataService", "read"): [
        f"async def read(cls, db: AsyncSession, primary_id: int, *, {_MODEL}, response_class: None=None) "
        "-> _SQLModelDB: ...",
        f"async def read(cls, db: AsyncSession, primary_id: int, *, {_ANY_MODEL}, {_REPLY}) -> _SQLModelResponse: ..."],
    ("varnolith_core.services.crudhub", "DataService", "update"): [
        f"async def update(cls, db: AsyncSession, primary_id: int, *, {_MODEL}, {_UPDATE}, response_class: None=None, "
        "auto_commit: bool=True) -> _SQLModelDB: ...",
        f"async def update(cls, db: AsyncSession, primary_id: int, *, {_ANY_MODEL}, {_UPDATE}, {_REPLY}, "
        "auto_commit: bool=True) -> _SQLModelResponse: ..."],
}

# Packages without type information: their imports in a stub are not checked.
UNTYPED = ("casbin", "casbin_async_sqlalchemy_adapter")


def generate(folder: Path):
    """pybind11-stubgen over MODULES, into folder."""
    iterate = parse.ParserDispatchMixin._iter_module_members

    def members(self, module):
        # A module that imports on first use binds the import into its namespace when the name is
        # first read: read them all before walking the namespace.
        dir(module)
        return list(iterate(self, module))

    parse.ParserDispatchMixin._iter_module_members = members
    pybind11_stubgen.main([*MODULES, "-o", str(folder)])


def dotted(node) -> str:
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return f"{dotted(node.value)}.{node.attr}"
    return ""


class Plain(ast.NodeTransformer):
    """Makes a generated stub read as mypy and stubtest expect: coroutine functions `async def`,
    an argument whose default is None Optional, enumerations with members and without Enum's
    internals, private standard-library types as Any, the signatures' type variables private,
    __init__ answering None and __new__ an instance of its class (else a checker takes the class
    for an untyped one), the overloads of OVERLOADS."""

    def __init__(self, module):
        self.scopes = [module]
        self.memberless = []  # enumerations without members: bases of the host's enumerations

    def visit_ClassDef(self, node):
        owner = getattr(self.scopes[-1], node.name, None)
        self.scopes.append(owner)
        is_enum = isinstance(owner, type) and issubclass(owner, enum.Enum)
        if is_enum and not owner.__members__:
            self.memberless.append(node.name)
        body = []
        for item in node.body:
            target = getattr(item, "target", None) or (item.targets[0] if isinstance(item, ast.Assign) else None)
            name = getattr(item, "name", None) or (dotted(target) if target is not None else "")
            if is_enum and name in ENUM_INTERNALS:
                continue
            if is_enum and isinstance(item, ast.AnnAssign) and owner is not None and name in owner.__members__:
                item = ast.Assign(targets=[item.target], value=ast.Constant(...), lineno=0)
            body.append(item)
        where = (getattr(self.scopes[0], "__name__", ""), node.name)
        attributes = [ast.parse(line).body[0] for line in INSTANCE_ATTRIBUTES.get(where, [])]
        docstring = 1 if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) else 0
        body[docstring:docstring] = attributes
        node.body = body or [ast.Expr(ast.Constant(...))]
        self.generic_visit(node)
        self.scopes.pop()
        return node

    def visit_FunctionDef(self, node):
        where = (getattr(self.scopes[0], "__name__", ""), getattr(self.scopes[-1], "__name__", ""), node.name)
        docstring = node.body[:1] if node.body and isinstance(node.body[0], ast.Expr) else []
        if where in OVERRIDES:
            override = ast.parse(OVERRIDES[where]).body[0]
            override.body = docstring or override.body
            return ast.copy_location(override, node)
        if where in OVERLOADS:
            overloads = []
            for source in OVERLOADS[where]:
                overload = ast.parse(source).body[0]
                overload.decorator_list = [ast.Attribute(ast.Name("typing"), "overload"), *node.decorator_list]
                overload.body = docstring or overload.body
                overloads.append(ast.copy_location(overload, node))
            return overloads
        if node.name == "__init__" and node.returns is None:
            node.returns = ast.Constant(None)  # so that a checker calls the class a typed one
        if node.name == "__new__" and node.returns is None and len(self.scopes) > 1:
            node.returns = ast.Attribute(ast.Name("typing"), "Self")  # a single instance of the class
        runtime = inspect.getattr_static(self.scopes[-1], node.name, None) if self.scopes[-1] is not None else None
        runtime = getattr(runtime, "__func__", runtime)
        arguments = node.args
        if node.name == "__new__" and len(self.scopes) > 1:
            # implicitly static: the class comes first, and no decorator says so
            node.decorator_list = []
            if not [*arguments.posonlyargs, *arguments.args][:1] or [*arguments.posonlyargs, *arguments.args][0].arg != "cls":
                arguments.args.insert(0, ast.arg("cls"))
        try:
            positional_only = [name for name, parameter in inspect.signature(runtime).parameters.items()
                               if parameter.kind is inspect.Parameter.POSITIONAL_ONLY]
        except (TypeError, ValueError):
            positional_only = []
        while arguments.args and arguments.args[0].arg in positional_only:
            arguments.posonlyargs.append(arguments.args.pop(0))
        defaults = [None] * (len(arguments.posonlyargs) + len(arguments.args) - len(arguments.defaults))
        for argument, default in [*zip([*arguments.posonlyargs, *arguments.args], [*defaults, *arguments.defaults]),
                                  *zip(arguments.kwonlyargs, arguments.kw_defaults)]:
            if (argument.annotation is not None and isinstance(default, ast.Constant) and default.value is None
                    and "None" not in ast.unparse(argument.annotation)
                    and ast.unparse(argument.annotation) not in ("typing.Any", "Any")):
                argument.annotation = ast.BinOp(argument.annotation, ast.BitOr(), ast.Constant(None))
        # a default for an argument typed by a type variable: written as ... (stubtest still compares it)
        for index, default in enumerate(arguments.defaults):
            argument = [*arguments.posonlyargs, *arguments.args][len(defaults) + index]
            if argument.annotation is not None and any(name in ast.unparse(argument.annotation)
                                                       for name in [f"_{var}" for var in TYPE_VARS] + list(TYPE_VARS)) \
                    and not (isinstance(default, ast.Constant) and default.value is None):
                arguments.defaults[index] = ast.Constant(...)
        self.generic_visit(node)
        if inspect.iscoroutinefunction(runtime):
            fields = {field: getattr(node, field) for field in node._fields}
            return ast.copy_location(ast.AsyncFunctionDef(**fields), node)
        return node

    def visit_Set(self, node):
        node.elts.sort(key=ast.unparse)  # a set's order changes from run to run
        return node

    def visit_Name(self, node):
        if node.id in TYPE_VARS:
            node.id = f"_{node.id}"
        return node

    def visit_Attribute(self, node):
        if dotted(node) in OPAQUE:
            return ast.copy_location(ast.Attribute(ast.Name("typing"), "Any"), node)
        if dotted(node) == "_thread.lock":
            return ast.copy_location(ast.Attribute(ast.Name("_thread"), "LockType"), node)
        self.generic_visit(node)
        return node


def plain(text: str, module) -> str:
    """The generated stub of module, made plain (Plain) and given the imports its names need."""
    tree = ast.parse(text)
    tree.body = [item for item in tree.body if not (isinstance(item, ast.AnnAssign) and dotted(item.target) == "__all__")]
    plain_ = Plain(module)
    tree = plain_.visit(tree)
    for index, item in enumerate(tree.body):
        # a TypeVar of the module, seen as a value
        if isinstance(item, ast.AnnAssign) and dotted(item.annotation) == "typing.TypeVar":
            bound = "typing.Callable[..., typing.Any]" if dotted(item.target) == "DecoratedCallable" else None
            source = f'{dotted(item.target)} = typing.TypeVar("{dotted(item.target)}"' + (f", bound={bound})" if bound else ")")
            tree.body[index] = ast.parse(source).body[0]
    used = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    for node in ast.walk(tree):  # names inside quoted annotations
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value.isprintable() \
                and re.fullmatch(r"[\w\[\], .|]+", node.value):
            used |= set(re.findall(r"[A-Za-z_]\w*", node.value))
    bound = {alias.asname or alias.name.split(".")[0] for node in ast.walk(tree)
             if isinstance(node, (ast.Import, ast.ImportFrom)) for alias in node.names}
    header = sorted({IMPORTS[name] for name in IMPORTS if name in used and name not in bound})
    if "typing" not in bound:
        header.insert(0, "import typing")
    type_vars = [name for name in TYPE_VARS if f"_{name}" in used]
    if type_vars:
        for bound_name, source in [("SQLModel", "from sqlmodel import SQLModel"), ("BaseModel", "from pydantic import BaseModel")]:
            if any(TYPE_VARS[name] == bound_name for name in type_vars) and bound_name not in bound and source not in header:
                header.append(source)
        for name in type_vars:
            header.append(f'_{name} = typing.TypeVar("_{name}"' + (f", bound={TYPE_VARS[name]})" if TYPE_VARS[name] else ")"))
    first = 1 if tree.body and isinstance(tree.body[0], ast.ImportFrom) and tree.body[0].module == "__future__" else 0
    tree.body[first:first] = ast.parse("\n".join(header)).body
    lines = []
    text = ast.unparse(tree)
    for line in text.splitlines():
        # a module the compiled module imported for its own use is no part of its interface
        imported = re.fullmatch(r"import (\w+) as \1", line)
        if imported and not re.search(rf"(?<![\w.]){imported[1]}\.", text):
            continue
        if re.match(r"\s*__hash__: typing.ClassVar\[None\] = None$", line):
            line += "  # type: ignore[assignment]"  # as a dataclass with eq sets it
        cache_ok = re.match(r"(\s*)(cache_ok|inherit_cache): typing.ClassVar\[bool\] = (\w+)$", line)
        if cache_ok:
            # instance variables of SQLAlchemy's types and cache keys
            line = f"{cache_ok[1]}{cache_ok[2]}: bool | None = {cache_ok[3]}"
        traversal = re.match(r"(\s*)_cache_key_traversal: typing.ClassVar\[list\]$", line)
        if traversal:
            line = f"{traversal[1]}_cache_key_traversal: list"  # an instance variable of SQLAlchemy's cache keys
        if plain_.memberless and re.match(rf"class ({'|'.join(plain_.memberless)})\(", line):
            line += "  # type: ignore[misc]"  # a base of enumerations, whose members its subclasses declare
        if re.match(rf"(from|import) ({'|'.join(UNTYPED)})\b", line):
            line += "  # type: ignore[import-untyped]"
        lines.append(line)
    return "\n".join(lines) + "\n"


def main(check: bool) -> int:
    with tempfile.TemporaryDirectory() as folder:
        generate(Path(folder))
        stale = []
        for module in MODULES:
            relative = Path(*module.split(".")).with_suffix(".pyi")
            text = plain((Path(folder) / relative).read_text(encoding="utf-8"), importlib.import_module(module))
            target = SRC / relative
            if target.exists() and target.read_text(encoding="utf-8") == text:
                continue
            stale.append(str(target.relative_to(ROOT)))
            if not check:
                target.write_text(text, encoding="utf-8")
    marker = SRC / "varnolith_core" / "py.typed"
    if not marker.exists():
        stale.append(str(marker.relative_to(ROOT)))
        if not check:
            marker.touch()
    if check and stale:
        print("stubs out of date (run scripts/stubs):", *stale, sep="\n  ")
        return 1
    print(f"{len(stale)} stub file(s) written" if stale else "stubs up to date")
    return 0


if __name__ == "__main__":
    sys.exit(main("--check" in sys.argv[1:]))
