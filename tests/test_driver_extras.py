"""A data source whose database driver is not installed: the start ends with an error that names
the extra of the package which installs it, and that extra does install it."""

import importlib.metadata
import re

import pytest

from conftest import settings

PG = {"name": "Library", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
      "database": "test"}
MYSQL = {"name": "Library", "dialect": "mysql", "host": "127.0.0.1", "port": 3306, "username": "root",
         "database": "test"}
AUTH = {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}

# Run with the driver's module made unimportable, as on a machine where it was never installed.
START_WITHOUT = """
import sys
sys.modules[{module!r}] = None
from varnolith_core.engine.sqlpool import DatabaseEngine
try:
    DatabaseEngine()
except ModuleNotFoundError as error:
    emit({{"message": str(error), "name": error.name, "cause": type(error.__cause__).__name__}})
"""


def extra_requirements(extra):
    """The distribution names that `pip install "varnolith_core[extra]"` adds."""
    names = []
    for requirement in importlib.metadata.requires("varnolith_core"):
        if re.search(rf"""extra == ["']{extra}["']""", requirement):
            names.append(re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower())
    return names


@pytest.mark.parametrize("source, module, extra", [
    (PG, "asyncpg", "postgresql"),    # the asynchronous engine's driver
    (PG, "psycopg2", "postgresql"),   # the synchronous one
    (MYSQL, "aiomysql", "mysql"),
    (MYSQL, "pymysql", "mysql"),
])
def test_a_missing_driver_names_the_extra_that_installs_it(run_emitting, source, module, extra):
    ran = run_emitting(START_WITHOUT.format(module=module),
                       settings(storage={"database": [AUTH, source], "redis": [], "disk": []}))
    [failure] = ran.values
    # the import's own words first (the driver of the other engine may be the one that imports it)
    assert re.fullmatch(rf"(?:import of {module} halted; None in sys.modules|No module named '{module}\.\w+'.*)"
                        rf" - 数据源 Library 的数据库驱动未安装，请安装: pip install \"varnolith_core\[{extra}\]\"",
                        failure["message"]), failure
    assert failure["name"].partition(".")[0] == module and failure["cause"] == "ModuleNotFoundError"
    installed_by = [name.lower() for name in importlib.metadata.packages_distributions()[module]]
    assert set(installed_by) <= set(extra_requirements(extra))


def test_the_server_extra_brings_a_server_and_the_form_parser_of_the_login_route():
    distributions = importlib.metadata.packages_distributions()
    wanted = {name.lower() for module in ("uvicorn", "python_multipart") for name in distributions[module]}
    assert wanted <= set(extra_requirements("server"))



def test_a_driver_that_no_extra_brings_keeps_the_import_error_as_it_is(run_emitting):
    other_driver = {"name": "Library", "url": "postgresql+pg8000://postgres@127.0.0.1:5432/test",
                    "async_url": "postgresql+asyncpg://postgres@127.0.0.1:5432/test"}
    ran = run_emitting(START_WITHOUT.format(module="pg8000"),
                       settings(storage={"database": [AUTH, other_driver], "redis": [], "disk": []}))
    assert ran.values == [{"message": "import of pg8000 halted; None in sys.modules", "name": "pg8000",
                           "cause": "NoneType"}]
