"""The index a tenant's pages are read through: `varnolith db revision` gives a tenant-scoped table of the
project without an index that begins with tenant_id one (a table the revision creates and one the database
has), `db upgrade` creates it, and the next revision finds nothing; a table whose index, primary key or
unique constraint begins with tenant_id gets none. A start, in production as in development, names in one
WARNING line the tenant-scoped tables a table route serves without the index in their database."""

import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from sqlalchemy import create_engine, inspect

from conftest import DEFAULT_SETTINGS, SNOWFLAKE, make_project, pg_auth, pg_execute, settings

VARNOLITH = str(Path(sys.executable).parent / "varnolith")

TABLES = """\
from typing import Optional

from sqlalchemy import BigInteger, Index, PrimaryKeyConstraint, UniqueConstraint
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController

shop_registry = registry()
shop_registry.engine_name = "Shop"


class ShopModel(SQLModel, registry=shop_registry):
    ...


class Plain(ShopModel, table=True):  # an index, but none that begins with tenant_id
    __tablename__ = "plain"
    __table_args__ = (Index("ix_plain_name_tenant", "name", "tenant_id"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str = ""


class Existing(ShopModel, table=True):  # in the database before any revision, without the index
    __tablename__ = "existing"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class Led(ShopModel, table=True):  # a composite index that begins with tenant_id
    __tablename__ = "led"
    __table_args__ = (Index("ix_led_tenant_name", "tenant_id", "name"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str = ""


class Flagged(ShopModel, table=True):  # the column's own index=True
    __tablename__ = "flagged"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True)


class Keyed(ShopModel, table=True):  # a primary key that begins with tenant_id
    __tablename__ = "keyed"
    __table_args__ = (PrimaryKeyConstraint("tenant_id", "code"),)
    tenant_id: int = Field(sa_type=BigInteger)
    code: str = Field(max_length=20)


class Unique(ShopModel, table=True):  # a unique constraint that begins with tenant_id
    __tablename__ = "uniquely"
    __table_args__ = (UniqueConstraint("tenant_id", "code", name="uq_uniquely_tenant_code"),)
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    code: str = Field(default="", max_length=20)


class Shared(ShopModel, table=True):  # no tenants
    __tablename__ = "shared"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""


off = RouterConfig(enabled=False)
routers = [AuthController.create(db_config_name="Shop", table_name=model.__tablename__, model_class=model,
                                 create_router=off, update_router=off)
           for model in (Plain, Existing, Led, Shared)]
"""

APP = """\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
"""

START = APP + """
from fastapi.testclient import TestClient

with TestClient(api):
    pass
"""

# each table: the indexes of the database that begin with tenant_id, once upgraded
LED = {"plain": ["ix_plain_tenant_id"], "existing": ["ix_existing_tenant_id"], "led": ["ix_led_tenant_name"],
       "flagged": ["ix_flagged_tenant_id"], "keyed": [], "uniquely": [], "shared": []}
EXISTING = {"sqlite": "CREATE TABLE existing (id INTEGER NOT NULL PRIMARY KEY, tenant_id BIGINT)",
            "postgresql": "CREATE TABLE existing (id SERIAL PRIMARY KEY, tenant_id BIGINT)"}


@pytest.fixture(params=["sqlite", "postgresql"])
def shop(request, tmp_path, pg_database):
    """(project folder, SQLAlchemy URL of "Shop"): a production project whose route package's tables live
    in "Shop", whose table `existing` is there already; the framework's tables upgraded."""
    dialect = request.param
    if dialect == "sqlite":
        sources = [{"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"},
                   {"name": "Shop", "dialect": "sqlite", "database": "data/shop.db"}]
    else:
        database = pg_database()
        sources = [pg_auth(database), {**pg_auth(database), "name": "Shop"}]
    config = settings(environment={**DEFAULT_SETTINGS["environment"], "model": "prod", "logging_level": "WARNING"},
                      storage={"database": sources, "redis": [], "disk": []}, routers=[{"name": "shop_pkg"}],
                      generate_snowflake={**SNOWFLAKE})
    folder = make_project(tmp_path / "project", config)
    (folder / "app.py").write_text(APP, encoding="utf-8")
    (folder / "shop_pkg").mkdir()
    (folder / "shop_pkg" / "__init__.py").write_text("", encoding="utf-8")
    (folder / "shop_pkg" / "tables.py").write_text(TABLES, encoding="utf-8")
    if dialect == "sqlite":
        url = f"sqlite:///{folder / 'data' / 'shop.db'}"
        with sqlite3.connect(folder / "data" / "shop.db") as connection:
            connection.execute(EXISTING[dialect])
    else:
        url = f"postgresql+psycopg2://postgres@127.0.0.1:5432/{database}"
        pg_execute(EXISTING[dialect], database)
    assert varnolith(folder, "db", "upgrade", "--source", "Auth").returncode == 0
    return folder, url


def varnolith(folder, *arguments):
    return subprocess.run([VARNOLITH, *arguments], cwd=folder, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"})


def tenant_led(url):
    """{table: the names of its indexes (a unique constraint's aside) whose first column is tenant_id}, of the
    tables of LED."""
    engine = create_engine(url)
    try:
        inspector = inspect(engine)
        return {table: sorted(index["name"] for index in inspector.get_indexes(table)
                              if index["column_names"][:1] == ["tenant_id"] and not index.get("duplicates_constraint"))
                for table in inspector.get_table_names() if table in LED}
    finally:
        engine.dispose()


def warned(folder):
    """The start's WARNING lines about the tenant index, and its exit status."""
    ran = subprocess.run([sys.executable, "-c", START], cwd=folder, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"})
    assert ran.returncode == 0 and "ERROR" not in ran.stderr, ran.stderr
    return [line for line in ran.stderr.splitlines() if "tenant_id 开头的索引" in line]


def test_a_revision_adds_the_tenant_index_that_a_production_start_warns_about(shop):
    folder, url = shop
    # the served tables the database has without the index: `existing` (the others are not made yet)
    lines = warned(folder)
    assert len(lines) == 1 and "数据表 existing 按租户隔离并由表路由提供查询" in lines[0], lines

    written = varnolith(folder, "db", "revision", "-m", "shop tables", "--source", "Shop")
    assert written.returncode == 0, written.stderr
    revision = next((folder / "migrations" / "Shop").glob("*_shop_tables.py")).read_text(encoding="utf-8")
    revision = revision[:revision.index("def downgrade")]
    assert "create_table('existing'" not in revision
    # the host's own indexes once each, and one index more where none begins with tenant_id
    for name, count in [("ix_plain_tenant_id", 1), ("ix_existing_tenant_id", 1), ("ix_plain_name_tenant", 1),
                        ("ix_led_tenant_name", 1), ("ix_flagged_tenant_id", 1), ("ix_led_tenant_id", 0),
                        ("ix_keyed_tenant_id", 0), ("ix_uniquely_tenant_id", 0), ("ix_shared_tenant_id", 0)]:
        assert revision.count(f"'{name}'") == count, (name, revision)

    upgraded = varnolith(folder, "db", "upgrade")
    assert upgraded.returncode == 0, upgraded.stderr
    assert tenant_led(url) == LED
    again = varnolith(folder, "db", "revision", "-m", "nothing", "--source", "Shop")
    assert (again.returncode, again.stdout) == (0, "Shop: no changes\n"), again.stderr
    assert warned(folder) == []
