"""What a host's type checker sees: mypy --strict on a copy of the library example (its own code
and the code the generator wrote for it) finds nothing, the names of the package root have their
real types, DataService answers the class that response_class names, and the mistakes a host
makes with the framework's classes are errors."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

EXAMPLE = REPO / "examples" / "library"


def test_the_checker_reads_each_lazy_name_of_the_root_from_where_it_loads_at_run_time():
    """The imports under TYPE_CHECKING and the table of names loaded on first use say the same."""
    import varnolith_core

    source = ast.parse(open(importlib.util.find_spec("varnolith_core").origin, encoding="utf-8").read())
    guarded = next(node for node in source.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING")
    seen = {alias.asname: (node.module, alias.name) for node in guarded.body for alias in node.names}
    assert all(alias.asname == alias.name for node in guarded.body for alias in node.names)  # re-exported
    assert seen == varnolith_core._LAZY


def mypy(*arguments, cwd, cache):
    ran = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
                          "--hide-error-context", "--no-pretty", "--show-error-codes", *map(str, arguments)],
                         cwd=cwd, capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert ran.returncode in (0, 1), ran.stdout + ran.stderr  # 2: mypy itself failed
    return ran


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A copy of the example as a host has it: its code and the generated code (its tests may stay
    untyped), with a cache of mypy that the checks of this module share."""
    folder = tmp_path_factory.mktemp("host") / "library"
    shutil.copytree(EXAMPLE, folder, ignore=shutil.ignore_patterns("templates", "tests", "__pycache__"))
    return folder


def test_mypy_strict_finds_no_error_in_the_example_and_its_generated_code(project):
    ran = mypy(".", cwd=project, cache=project.parent / "cache")
    assert ran.returncode == 0, ran.stdout + ran.stderr
    # the generated modules were among those checked
    assert re.search(r"in (\d+) source files", ran.stdout) and int(re.search(r"in (\d+) source files",
                                                                              ran.stdout)[1]) >= 15


# A name of the root, and where it is defined: the checker gives it the type it has there.
ROOT_NAMES = [
    ("SQLModel", "sqlmodel.SQLModel"),
    ("Field", "sqlmodel.Field"),
    ("Relationship", "sqlmodel.Relationship"),
    ("BaseResponse", "varnolith_core.schemas.response.BaseResponse"),
    ("DatabaseEngine", "varnolith_core.engine.sqlpool.DatabaseEngine"),
    ("RunningConfig", "varnolith_core.config.runtimeknobs.RunningConfig"),
    ("get_primary_id", "varnolith_core.utils.serialmint.get_primary_id"),
]

BOOK = "library.generate.entity_table.book.Book"

# expression (in an async function with db: AsyncSession and query: QueryRequest), revealed type
REVEALED = [
    ("await DataService.create(db, model_class=Book, create_model=BookCreate(title='t'))", BOOK),
    ("await DataService.create(db, model_class=Book, create_model={'title': 't'}, auto_commit=False)", BOOK),
    ("await DataService.create(db, model_class=Book, create_model=BookCreate(title='t'), response_class=BookResponse)",
     f"{BOOK}Response"),
    ("await DataService.read(db, 1, model_class=Book)", BOOK),
    ("await DataService.read(db, 1, model_class=Book, response_class=BookResponse)", f"{BOOK}Response"),
    ("await DataService.read(db, 1, model_class=Book, response_class=Book)", BOOK),
    ("await DataService.update(db, 1, model_class=Book, update_model={'title': 't'})", BOOK),
    ("await DataService.update(db, 1, model_class=Book, update_model=BookUpdate(title='t'), "
     "response_class=BookResponse)", f"{BOOK}Response"),
    ("await DataService.query(db, query, model_class=Book, response_class=BookResponse)",
     "varnolith_core.schemas.element.Paging | varnolith_core.schemas.element.CursorPaging | list[dict[str, Any]]"),
    ("await DataService.delete(db, 1, model_class=Book)", "bool"),
    ("PermissionService().add_permission",
     "def (*, role: str, obj: str, act: str) -> typing.Coroutine[Any, Any, None]"),
    ("PermissionService().add_role_for_user",
     "def (*, user: str, role: str) -> typing.Coroutine[Any, Any, None]"),
    ("PermissionService().add_role_for_role",
     "def (*, parent_role: str, child_role: str) -> typing.Coroutine[Any, Any, None]"),
    ("PermissionService().has_role", "def (user: str, role: str) -> typing.Coroutine[Any, Any, bool]"),
    ("PermissionService().has_permission",
     "def (user: str, obj: str, act: str) -> bool"),
    ("DatabaseEngine()", "varnolith_core.engine.sqlpool.DatabaseEngine"),
    ("RunningConfig.get_engine_name('Library', 'library')", "str"),
    ("BookResponse(book_id=1, title='t').title", "str"),
    ("get_engine_name()", "str"),
    ("get_table_schema()", "str | None"),
]

# statement, the error it must be: the faults that a checker of the host's code catches
ERRORS = [
    ("varnolith_core.Nonsense", "attr-defined"),
    ("BookResponse(book_id=1, title='t').titel", "attr-defined"),
    ("BookResponse(book_id='x', title='t')", "arg-type"),
    ("BookResponse(book_id=1, title='t', nonsense=1)", "call-arg"),
    ("(await DataService.read(db, 1, model_class=Book)).titel", "attr-defined"),
    ("(await DataService.read(db, 1, model_class=Book, response_class=BookResponse)).tenant_id", "attr-defined"),
    ("await DataService.query(db, query, model_class=Book)", "call-arg"),
    ("await PermissionService().add_permission(role=1, obj='library.book', act='read')", "arg-type"),
    ("await PermissionService().add_permission('reader', 'library.book', 'read')", "call-arg"),
]

PROBE_HEADER = """\
from sqlmodel.ext.asyncio.session import AsyncSession
import sqlmodel

import varnolith_core
from varnolith_core import BaseResponse, DatabaseEngine, Field, Relationship, RunningConfig, SQLModel, get_primary_id
import varnolith_core.config.runtimeknobs
import varnolith_core.engine.sqlpool
import varnolith_core.schemas.response
import varnolith_core.utils.serialmint
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.policydesk import PermissionService

from library import get_engine_name, get_table_schema
from library.generate.entity_table.book import Book, BookCreate, BookResponse, BookUpdate


async def probe(db: AsyncSession, query: QueryRequest) -> None:
"""


@pytest.fixture(scope="module")
def checked(project):
    """mypy's notes and errors on a probe module in the project, by the line they concern: each
    expression of the tables on a line of its own."""
    lines = PROBE_HEADER.splitlines()
    where = {}

    def add(key, statement):
        lines.append(f"    {statement}")
        where[key] = len(lines)

    for name, origin in ROOT_NAMES:
        add(("root", name), f"reveal_type(varnolith_core.{name})")
        add(("origin", name), f"reveal_type({origin})")
    for expression, _ in REVEALED:
        add(("revealed", expression), f"reveal_type({expression})")
    for statement, _ in ERRORS:
        add(("error", statement), statement)
    probe = project / "host_probe.py"
    probe.write_text("\n".join(lines) + "\n", encoding="utf-8")
    try:
        ran = mypy(probe.name, cwd=project, cache=project.parent / "cache")
    finally:
        probe.unlink()
    said = {}
    for line in ran.stdout.splitlines():
        found = re.match(r"host_probe\.py:(\d+): (note|error): (.*)", line)
        if found:
            said.setdefault(int(found[1]), []).append((found[2], found[3]))
    return {key: said.get(line, []) for key, line in where.items()}


def revealed(messages):
    types = [re.fullmatch(r'Revealed type is "(.*)"', text) for kind, text in messages if kind == "note"]
    assert len([found for found in types if found]) == 1, messages
    return next(found[1] for found in types if found)


@pytest.mark.parametrize("name", [name for name, _ in ROOT_NAMES])
def test_a_name_of_the_root_has_the_type_of_its_definition(checked, name):
    assert [kind for kind, _ in checked[("root", name)] if kind == "error"] == []
    assert revealed(checked[("root", name)]) == revealed(checked[("origin", name)])
    assert "Any" != revealed(checked[("root", name)])


@pytest.mark.parametrize("expression, expected", REVEALED, ids=[expression for expression, _ in REVEALED])
def test_the_checker_reveals_the_real_type(checked, expression, expected):
    assert [text for kind, text in checked[("revealed", expression)] if kind == "error"] == []
    assert revealed(checked[("revealed", expression)]) == expected


@pytest.mark.parametrize("statement, code", ERRORS, ids=[statement for statement, _ in ERRORS])
def test_a_mistake_with_the_framework_s_types_is_an_error(checked, statement, code):
    errors = [text for kind, text in checked[("error", statement)] if kind == "error"]
    assert errors and all(text.endswith(f"[{code}]") for text in errors), errors
