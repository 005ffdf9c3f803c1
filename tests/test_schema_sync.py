"""DatabaseChecker: a registry's tables brought into real SQLite files and PostgreSQL schemas."""

import asyncio
import inspect
import threading
import time
import uuid

import psycopg2
import pytest
from sqlalchemy import Column, ForeignKey, ForeignKeyConstraint, Integer, MetaData, String, Table, event, text
from sqlalchemy import inspect as inspect_database
from sqlalchemy.exc import OperationalError
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import create_engine

from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule
from varnolith_core.tools import schemasync
from varnolith_core.tools.schemasync import DatabaseChecker

PG = "postgres@127.0.0.1:5432/test"
SKIPPED = "所有表已存在，跳过创建"
CREATED = "所有表已创建完成"


def pg_execute(*statements):
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
    connection.autocommit = True
    with connection.cursor() as cursor:
        for statement in statements:
            cursor.execute(statement)
    connection.close()


class Source:
    """One data source of this test, held by the real DatabaseEngine registry under its own name."""

    def __init__(self, name, engine, async_engine, schema):
        self.name, self.engine, self.async_engine, self.schema = name, engine, async_engine, schema

    def execute(self, *statements):
        with self.engine.begin() as connection:
            for statement in statements:
                connection.execute(text(statement))

    def tables(self, schema=None):
        return sorted(inspect_database(self.engine).get_table_names(schema=schema))

    def columns(self, table, schema=None):
        return [column["name"] for column in inspect_database(self.engine).get_columns(table, schema=schema)]

    def foreign_keys(self, table, schema=None):
        return [(fk["referred_schema"], fk["referred_table"], fk["constrained_columns"])
                for fk in inspect_database(self.engine).get_foreign_keys(table, schema=schema)]


@pytest.fixture
def data_source(tmp_path, monkeypatch):
    """data_source("sqlite" | "postgresql"): a new SQLite file, or a new PostgreSQL schema that is
    the default schema of the data source's connections; dropped afterwards."""
    registry_of_engines = DatabaseEngine()
    made = []

    def make(kind):
        name = f"sync_{uuid.uuid4().hex[:10]}"
        if kind == "sqlite":
            path = tmp_path / f"{name}.db"
            engine = create_engine(f"sqlite:///{path}")
            async_engine = create_async_engine(f"sqlite+aiosqlite:///{path}")
            schema = None
        else:
            schema = name
            pg_execute(f'CREATE SCHEMA "{schema}"')
            engine = create_engine(f"postgresql+psycopg2://{PG}", connect_args={"options": f"-csearch_path={schema}"})
            async_engine = create_async_engine(f"postgresql+asyncpg://{PG}",
                                               connect_args={"server_settings": {"search_path": schema}})
        monkeypatch.setitem(registry_of_engines._pools, name, engine)
        monkeypatch.setitem(registry_of_engines._async_pools, name, async_engine)
        source = Source(name, engine, async_engine, schema)
        made.append(source)
        return source

    yield make
    for source in made:
        source.engine.dispose()
    for source in made:
        if source.schema:
            pg_execute(*(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'
                         for schema in (source.schema, f"{source.schema}_b")))


def sync(source, metadata, *args, **kwargs):
    """Runs one sync on a new event loop; its connections are gone when it returns."""

    async def main():
        try:
            return await DatabaseChecker.metadata_to_database(metadata, source.name, *args, **kwargs)
        finally:
            assert source.async_engine.pool.checkedout() == 0  # the connection is closed in every case
            await source.async_engine.dispose()

    return run(main())


def run(main):
    """asyncio.run(main), the loop kept running until the aiosqlite threads begun meanwhile have ended: a
    connection that failed to open, or that SQLAlchemy ended without awaiting it (an exception like
    KeyboardInterrupt went through it), is stopped in the background, and its thread answers on the loop."""

    async def to_the_end():
        before = set(threading.enumerate())
        try:
            return await main
        finally:
            deadline = time.monotonic() + 10
            for thread in set(threading.enumerate()) - before:
                while "_connection_worker_thread" in thread.name and thread.is_alive() and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)

    return asyncio.run(to_the_end())


def shop(schema=None):
    """A registry's metadata: a parent, a child with a foreign key to it, and a "v_" view. The schema ""
    is set on the tables afterwards, as the policy engine sets it on its rule table: the keys stay bare."""
    metadata = registry().metadata
    declared = schema or None
    prefix = f"{schema}." if schema else ""
    Table("customer", metadata, Column("id", Integer, primary_key=True), Column("name", String(40)), schema=declared)
    Table("orders", metadata, Column("id", Integer, primary_key=True),
          Column("customer_id", ForeignKey(f"{prefix}customer.id")), schema=declared)
    Table("v_order_count", metadata, Column("customer_id", Integer, primary_key=True), Column("n", Integer),
          schema=declared)
    if schema == "":
        for table in metadata.tables.values():
            table.schema = ""
    return metadata


def messages(log, level=None):
    return [message.removeprefix("❗").removesuffix(" ❗") for lvl, message in log if level in (None, lvl)]


# ---- SQLite: no schema ---------------------------------------------------------------------------

@pytest.mark.parametrize("schema", [None, "", "sales"])
def test_sqlite_creates_missing_tables_without_schema_and_leaves_views_out(data_source, package_log, schema):
    source = data_source("sqlite")
    metadata = shop(schema)
    before = {key: table.schema for key, table in metadata.tables.items()}

    result = sync(source, metadata)

    assert isinstance(result, MetaData) and result is not metadata and result.schema is None
    if schema == "sales":  # a key is a view's only when it begins with "v_"
        assert list(result.tables) == ["customer", "orders", "v_order_count"]
    else:
        assert list(result.tables) == ["customer", "orders"]
    assert all(table.schema is None for table in result.tables.values())
    assert {key: table.schema for key, table in metadata.tables.items()} == before  # the source is not changed
    assert source.tables() == sorted(result.tables)
    # the foreign key follows its table out of the schema
    assert source.foreign_keys("orders") == [(None, "customer", ["customer_id"])]
    assert messages(package_log) == [CREATED]

    package_log.clear()
    again = sync(source, metadata)
    assert list(again.tables) == list(result.tables) and again is not result
    assert messages(package_log) == [SKIPPED]


def test_sqlite_with_every_table_present_creates_nothing(data_source, package_log):
    source = data_source("sqlite")
    source.execute("CREATE TABLE customer (id INTEGER PRIMARY KEY, legacy TEXT)",
                   "CREATE TABLE orders (id INTEGER PRIMARY KEY)",
                   "CREATE VIEW v_order_count AS SELECT id AS customer_id, 1 AS n FROM customer")
    result = sync(source, shop())
    assert list(result.tables) == ["customer", "orders"]
    assert source.columns("customer") == ["id", "legacy"] and source.columns("orders") == ["id"]
    assert messages(package_log) == [SKIPPED]


@pytest.mark.parametrize("auto_create, created", [(True, ["customer", "orders"]), (False, ["customer"])])
def test_sqlite_one_missing_table(data_source, package_log, auto_create, created):
    source = data_source("sqlite")
    source.execute("CREATE TABLE customer (id INTEGER PRIMARY KEY, legacy TEXT)",
                   "INSERT INTO customer (id, legacy) VALUES (1, 'kept')")
    result = sync(source, shop(), auto_create=auto_create)
    assert list(result.tables) == ["customer", "orders"]
    assert source.tables() == created
    assert source.columns("customer") == ["id", "legacy"]  # an existing table is left as it is
    with source.engine.connect() as connection:
        assert connection.execute(text("SELECT legacy FROM customer")).scalars().all() == ["kept"]
    assert messages(package_log) == ([CREATED] if auto_create else [])


def test_the_rule_table_with_an_empty_schema_is_found_on_sqlite(data_source, package_log, monkeypatch):
    """The policy engine sets the rule table's schema to "" on SQLite, where asking for a table in the
    schema "" finds nothing: the copies carry no schema, so an existing table is recognised."""
    source = data_source("sqlite")
    source.execute("CREATE TABLE auth_rule (id INTEGER PRIMARY KEY, ptype TEXT)")
    metadata = MetaData()
    Table("auth_rule", metadata, Column("id", Integer, primary_key=True), Column("ptype", String))
    Table("auth_note", metadata, Column("id", Integer, primary_key=True),
          Column("rule_id", ForeignKey("auth_rule.id")))
    for table in metadata.tables.values():
        table.schema = ""
    result = sync(source, metadata)
    assert list(result.tables) == ["auth_rule", "auth_note"]
    assert source.tables() == ["auth_note", "auth_rule"] and source.columns("auth_rule") == ["id", "ptype"]
    assert messages(package_log) == [CREATED]

    package_log.clear()
    for table in AuthRule.metadata.tables.values():  # the rule table and the other policy tables beside it
        monkeypatch.setattr(table, "schema", "")
    assert list(sync(source, AuthRule.metadata).tables) == list(AuthRule.metadata.tables)
    assert source.columns("auth_rule") == ["id", "ptype"]  # found, not created again
    assert messages(package_log) == [CREATED]


def test_a_registry_of_views_only_gives_an_empty_metadata(data_source, package_log):
    source = data_source("sqlite")
    metadata = MetaData()
    Table("v_one", metadata, Column("id", Integer, primary_key=True))
    result = sync(source, metadata)
    assert result is not metadata and list(result.tables) == [] and source.tables() == []
    assert messages(package_log) == [SKIPPED]


def test_an_empty_registry_comes_back_untouched(monkeypatch, package_log):
    def no_engine():
        raise AssertionError("the engine registry is not asked")

    monkeypatch.setattr(schemasync, "DatabaseEngine", no_engine)
    metadata = registry().metadata
    assert asyncio.run(DatabaseChecker.metadata_to_database(metadata, "nowhere")) is metadata
    assert package_log == []


# ---- PostgreSQL: the schema of the first table in creation order --------------------------------

def test_postgresql_creates_in_the_registry_schema(data_source, package_log):
    source = data_source("postgresql")
    schema = source.schema
    metadata = shop(schema)
    result = sync(source, metadata)
    assert list(result.tables) == [f"{schema}.customer", f"{schema}.orders"]
    assert all(table.schema == schema for table in result.tables.values())
    assert source.tables(schema) == ["customer", "orders"]
    assert source.foreign_keys("orders", schema) == [(schema, "customer", ["customer_id"])]
    assert messages(package_log) == [CREATED]

    package_log.clear()
    source.execute(f'CREATE VIEW "{schema}".v_order_count AS SELECT 1 AS customer_id, 2 AS n')
    assert list(sync(source, metadata).tables) == list(result.tables)
    assert messages(package_log) == [SKIPPED]


def test_postgresql_puts_every_table_in_the_first_table_schema(data_source, package_log):
    source = data_source("postgresql")
    first, other = source.schema, f"{source.schema}_b"
    pg_execute(f'CREATE SCHEMA "{other}"')
    metadata = MetaData()
    # by key the child, which has no schema, comes first; in creation order the tables it refers to do
    Table("a_child", metadata, Column("id", Integer, primary_key=True),
          Column("parent_id", ForeignKey(f"{first}.z_parent.id")), Column("tag_id", ForeignKey(f"{other}.c_tag.id")))
    Table("z_parent", metadata, Column("id", Integer, primary_key=True), schema=first)
    Table("c_tag", metadata, Column("id", Integer, primary_key=True), schema=other)
    Table("v_elsewhere", metadata, Column("id", Integer, primary_key=True), schema=other)  # not the chosen schema
    Table("v_here", metadata, Column("id", Integer, primary_key=True), schema=first)
    result = sync(source, metadata)
    assert sorted(result.tables) == [f"{first}.{name}" for name in ("a_child", "c_tag", "v_elsewhere", "z_parent")]
    assert source.tables(first) == ["a_child", "c_tag", "v_elsewhere", "z_parent"] and source.tables(other) == []
    assert sorted(source.foreign_keys("a_child", first)) == [(first, "c_tag", ["tag_id"]),
                                                             (first, "z_parent", ["parent_id"])]
    assert messages(package_log) == [CREATED]


@pytest.mark.parametrize("schema", [None, ""])
def test_postgresql_without_a_schema_uses_the_default_schema(data_source, package_log, schema):
    source = data_source("postgresql")  # its connections' default schema is its own
    metadata = shop(schema)
    result = sync(source, metadata)
    assert list(result.tables) == ["customer", "orders"]
    assert source.tables(source.schema) == ["customer", "orders"]
    package_log.clear()
    assert list(sync(source, metadata).tables) == ["customer", "orders"]
    assert messages(package_log) == [SKIPPED]


def test_postgresql_nothing_created_without_auto_create(data_source, package_log):
    source = data_source("postgresql")
    result = sync(source, shop(source.schema), False)
    assert sorted(result.tables) == [f"{source.schema}.customer", f"{source.schema}.orders"]
    assert source.tables(source.schema) == [] and package_log == []


# ---- failures ----------------------------------------------------------------------------------

@pytest.fixture
def ddl_hook():
    """ddl_hook(event, table_name, action): action(connection) runs at that DDL event of every table of
    that name (the copies that a sync makes included) until the test ends."""
    hooks = []

    def hook(event_name, table_name, action):
        def listener(table, connection, **kwargs):
            if table.name == table_name:
                action(connection)

        event.listen(Table, event_name, listener)
        hooks.append((event_name, listener))

    yield hook
    for event_name, listener in hooks:
        event.remove(Table, event_name, listener)


def raising(error):
    def action(connection):
        raise error
    return action


def operational_error(*arguments):
    error = OperationalError("CREATE TABLE orders", None, Exception("unused"))
    error.args = arguments
    return error


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
@pytest.mark.parametrize("error, lines", [
    (operational_error("disk is full", "try again later"), ["disk is full", "try again later"]),
    (ValueError("no such type"), ["no such type"]),
])
def test_a_failed_creation_is_logged_and_gives_none(data_source, package_log, ddl_hook, kind, error, lines):
    source = data_source(kind)
    ddl_hook("before_create", "orders", raising(error))  # the second table, after the first was created
    assert sync(source, shop(source.schema)) is None
    assert messages(package_log) == [f"创建 {source.name} 数据库时，发生异常", *lines]
    assert [level for level, _ in package_log] == ["WARNING"] * (1 + len(lines))
    if kind == "postgresql":
        assert source.tables(source.schema) == []  # the first table was not committed
    assert source.async_engine.pool.checkedout() == 0


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_table_another_process_created_meanwhile_is_no_failure(data_source, package_log, ddl_hook, kind):
    """Several workers starting on a fresh database: between the check and the creation another one
    creates a table; the creation goes on with the tables still missing and logs nothing above DEBUG."""
    source = data_source(kind)
    created_elsewhere = []

    def another_process(connection):
        if not created_elsewhere:
            created_elsewhere.append(True)
            source.execute("CREATE TABLE customer (id INTEGER PRIMARY KEY, name VARCHAR(40))")

    ddl_hook("before_create", "customer", another_process)
    metadata = shop(source.schema)
    assert sync(source, metadata) is not None
    assert source.tables(source.schema) == ["customer", "orders"]
    assert [level for level, _ in package_log] == ["DEBUG"] * len(package_log)
    assert messages(package_log)[-1] == CREATED


def test_a_real_operational_error_of_the_database(data_source, package_log):
    source = data_source("sqlite")
    metadata = MetaData()
    Table("odd", metadata, Column("id", Integer, primary_key=True), Column("n", Integer, server_default=text("(")))
    assert sync(source, metadata) is None
    warning, detail = messages(package_log, "WARNING")
    assert warning == f"创建 {source.name} 数据库时，发生异常"
    assert detail.startswith("(sqlite3.OperationalError)") and "syntax error" in detail


def test_a_failed_commit_comes_after_the_created_line(data_source, package_log, ddl_hook):
    source = data_source("postgresql")
    schema = source.schema
    metadata = MetaData()
    Table("parent", metadata, Column("id", Integer, primary_key=True), schema=schema)
    Table("child", metadata, Column("id", Integer, primary_key=True), Column("parent_id", Integer),
          ForeignKeyConstraint(["parent_id"], [f"{schema}.parent.id"], deferrable=True, initially="DEFERRED"),
          schema=schema)
    # a row that breaks the deferred foreign key: the commit, not the creation, fails
    orphan = text(f'INSERT INTO "{schema}".child (id, parent_id) VALUES (1, 99)')
    ddl_hook("after_create", "child", lambda connection: connection.execute(orphan))
    assert sync(source, metadata) is None
    created, warning, detail = messages(package_log)
    assert (created, warning) == (CREATED, f"创建 {source.name} 数据库时，发生异常")
    assert "ForeignKeyViolationError" in detail
    assert source.tables(schema) == []


def test_a_missing_postgresql_schema_fails_the_creation(data_source, package_log):
    source = data_source("postgresql")
    assert sync(source, shop(f"{source.schema}_b")) is None
    warning, detail = messages(package_log)
    assert warning == f"创建 {source.name} 数据库时，发生异常" and "does not exist" in detail


class Interrupted(BaseException):
    pass


def test_errors_outside_the_creation_step_reach_the_caller(data_source, package_log, ddl_hook, tmp_path,
                                                           monkeypatch):
    source = data_source("sqlite")
    ddl_hook("before_create", "orders", raising(Interrupted()))
    with pytest.raises(Interrupted):  # not an ordinary error: passes the creation step too
        sync(source, shop())
    with pytest.raises(KeyError):
        run(DatabaseChecker.metadata_to_database(shop(), "no such source"))
    with pytest.raises(TypeError, match="^Argument 'engine_name' has incorrect type \\(expected str, got int\\)$"):
        run(DatabaseChecker.metadata_to_database(shop(), 7))
    # a connection that cannot be opened: an operational error, but before the creation step
    unreachable = create_async_engine(f"sqlite+aiosqlite:///{tmp_path}/missing/folder.db")
    monkeypatch.setitem(DatabaseEngine()._async_pools, source.name, unreachable)
    with pytest.raises(OperationalError, match="unable to open database file"):
        run(DatabaseChecker.metadata_to_database(shop(), source.name))
    assert package_log == []


def test_the_operation_is_a_static_coroutine_function():
    operation = DatabaseChecker.__dict__["metadata_to_database"]
    assert isinstance(operation, staticmethod)
    assert inspect.iscoroutinefunction(DatabaseChecker.metadata_to_database)
    parameters = inspect.signature(DatabaseChecker.metadata_to_database).parameters
    assert list(parameters) == ["source_metadata", "engine_name", "auto_create"]
    assert parameters["auto_create"].default is True
