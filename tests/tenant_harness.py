"""What the tenant tests share: data sources of a module's own, a host application that runs a named form
as a signed-in tenant-1 user (or under TenantManager.disable(), or with no user bound), and the replies.

Data sources (`Source`): a SQLite file, a PostgreSQL database and a MariaDB database, each made for the
module and dropped after it, registered with the framework's engines under a name of their own (so that
AuthRouter(db_config_name=...) and DataService serve them as any data source). On PostgreSQL the
database belongs to a login role of its own that is neither a superuser nor exempt from row security:
"postgresql-rls" connects as that role with auth.tenant.row_security on (the tables carry the policies, a
joined subclass's table too, every transaction its tenant), "postgresql" as the superuser with the setting
off, on the same rows.

Rows of tenant 2 carry MARK in every text value, so that a leak shows wherever it lands in a reply."""

import contextlib
import contextvars
import json
import os
import tempfile
import uuid
from pathlib import Path

import httpx
import pytest
from fastapi import Depends, FastAPI, Request
from fastapi.encoders import jsonable_encoder
from sqlalchemy import create_engine, event, select, text
from sqlalchemy.ext.asyncio import create_async_engine

from conftest import AuthUsers, pg_create_app_role, pg_drop_app_role, run_on_engines, token_for, unisolated

MARK = "T2X"  # in every text value of tenant 2
STATEMENT = "不能限定在当前租户内的语句，未执行"
OTHER_TENANT = "无权操作其他租户数据"
NO_USER = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"

DIALECTS = ["sqlite", "postgresql", "postgresql-rls", "mariadb"]


def leaked(reply):
    """Whether anything of tenant 2 shows anywhere in a reply."""
    return MARK in json.dumps(reply, ensure_ascii=False, default=str)


def refused(reply, code, message):
    assert (reply.get("success"), reply.get("code")) == (False, code), reply
    assert str(reply.get("message")).startswith(message), reply


def refused_without_user(reply):
    """The refusal of a statement on tenant rows with no user bound (HTTPException 401)."""
    assert (reply.get("success"), reply.get("code"), reply.get("error")) == (False, 401, NO_USER), reply


# ---- data sources ------------------------------------------------------------------------------

def mysql_execute(sql):
    import pymysql

    connection = pymysql.connect(host="127.0.0.1", user="root", autocommit=True)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
    finally:
        connection.close()


def _foreign_keys_on(engine):
    def on_connect(dbapi_connection, _):
        cursor = dbapi_connection.cursor()
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()

    event.listen(engine, "connect", on_connect)


class Database:
    """A database of a module's own on one server: `url(driver, role)`, dropped by drop()."""

    def __init__(self, kind):
        self.kind = kind
        self.name = f"vn_tt_{uuid.uuid4().hex[:12]}"
        self.role = None
        if kind == "sqlite":
            self.folder = Path(tempfile.mkdtemp(prefix="vn-tenant-"))
        elif kind == "postgresql":
            # the owner of the tables: bound by the policies (FORCE), unlike the superuser
            self.role = self.name
            pg_create_app_role(self.role, self.name, "NOSUPERUSER", "NOBYPASSRLS")
        else:
            mysql_execute(f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")

    def url(self, asynchronous, as_owner=False):
        if self.kind == "sqlite":
            return f"sqlite+{'aiosqlite' if asynchronous else 'pysqlite'}:///{self.folder / 'main.db'}"
        if self.kind == "postgresql":
            user = self.role if as_owner else "postgres"
            return f"postgresql+{'asyncpg' if asynchronous else 'psycopg2'}://{user}@127.0.0.1:5432/{self.name}"
        return f"mysql+{'aiomysql' if asynchronous else 'pymysql'}://root@127.0.0.1:3306/{self.name}?charset=utf8mb4"

    def engine(self, as_owner=False):
        made = create_engine(self.url(False, as_owner))
        if self.kind == "sqlite":
            _foreign_keys_on(made)
        return made

    def async_engine(self, as_owner=False):
        made = create_async_engine(self.url(True, as_owner))
        if self.kind == "sqlite":
            _foreign_keys_on(made.sync_engine)
        return made

    def drop(self):
        if self.kind == "sqlite":
            import shutil

            shutil.rmtree(self.folder, ignore_errors=True)
        elif self.kind == "postgresql":
            pg_drop_app_role(self.role, self.name)
        else:
            mysql_execute(f"DROP DATABASE IF EXISTS `{self.name}`")


class Source:
    """One data source of the framework on a Database: `name` (its data source name), `engine` (a
    synchronous engine that sees every row, for set-up and reading back), `row_security`."""

    def __init__(self, database, row_security=False):
        from varnolith_core.engine.sqlpool import DatabaseEngine

        self.database = database
        self.dialect = database.kind
        self.row_security = row_security
        self.name = f"{database.name}{'_rls' if row_security else ''}"
        self.engine = database.engine()  # the superuser on PostgreSQL: no policy binds it
        registry = DatabaseEngine()
        registry._async_pools[self.name] = database.async_engine(as_owner=row_security)
        registry._pools[self.name] = database.engine(as_owner=row_security)

    def create(self, metadata, tables=None):
        """The tables, made by the owner of the database (on PostgreSQL with their row security policies)."""
        owner = self.database.engine(as_owner=True)
        try:
            metadata.create_all(owner, tables=tables)
            if self.dialect == "postgresql":
                from varnolith_core.tools.rowfence import RowSecurity

                chosen = None if tables is None else {id(table) for table in tables}
                with owner.begin() as connection:
                    for table in RowSecurity.policy_tables(metadata):  # those with tenants, and those tied by key
                        if chosen is None or id(table) in chosen:
                            for statement in RowSecurity.table_ddl(table):
                                connection.exec_driver_sql(statement)
        finally:
            owner.dispose()

    def insert(self, rows):
        """rows: [(table, [dict, ...]), ...] in order, on every tenant."""
        with self.engine.begin() as connection:
            for table, values in rows:
                if values:
                    connection.execute(table.insert(), values)

    def reset(self, rows):
        """The tables of `rows` emptied (in reverse order) and filled with them again; on PostgreSQL new
        rows are numbered after the given ones."""
        with self.engine.begin() as connection:
            for table, _ in reversed(rows):
                connection.execute(table.delete())
        self.insert(rows)
        numbered = [table for table, values in rows if values and "id" in table.c and table.c.id.autoincrement]
        with self.engine.begin() as connection:
            for table in numbered:
                if self.dialect == "postgresql":
                    connection.execute(text(f"SELECT setval(pg_get_serial_sequence('{table.name}', 'id'), "
                                            f"(SELECT max(id) FROM {table.name}))"))
                elif self.dialect == "mariadb":  # the counter survives a DELETE; 1 sets it after the rows
                    connection.execute(text(f"ALTER TABLE `{table.name}` AUTO_INCREMENT = 1"))

    def rows(self, table, *columns):
        """[row as a list] of `columns` of a table as stored, ordered by those columns."""
        chosen = [table.c[name] for name in columns]
        with self.engine.connect() as connection:
            return [list(row) for row in connection.execute(select(*chosen).order_by(*chosen))]

    def sync_engine(self):
        """A new synchronous engine as the framework connects to the source (its owner under row security)."""
        return self.database.engine(as_owner=self.row_security)

    def forget(self):
        from varnolith_core.engine.sqlpool import DatabaseEngine

        registry = DatabaseEngine()
        for pools in (registry._async_pools, registry._pools):
            made = pools.pop(self.name, None)
            if made is not None and hasattr(made, "sync_engine"):
                made.sync_engine.dispose()
            elif made is not None:
                made.dispose()
        self.engine.dispose()


@contextlib.contextmanager
def sources(dialect):
    """The Source of a DIALECTS entry, forgotten and its database dropped afterwards."""
    database = Database("postgresql" if dialect.startswith("postgresql") else dialect)
    source = Source(database, row_security=dialect == "postgresql-rls")
    try:
        yield source
    finally:
        source.forget()
        database.drop()


@contextlib.contextmanager
def postgresql_pair():
    """Both PostgreSQL sources on one database: (without row security, with it)."""
    database = Database("postgresql")
    plain, guarded = Source(database), Source(database, row_security=True)
    try:
        yield plain, guarded
    finally:
        plain.forget()
        guarded.forget()
        database.drop()


# ---- the setting and the signed-in user ----------------------------------------------------------

@contextlib.contextmanager
def tenancy(row_security=False):
    """Tenancy on (and row security as asked) for what runs inside; inside another, as asked there, and
    as the outer one asked again afterwards."""
    from sqlalchemy.orm import Session

    from varnolith_core.config.settingsload import AppConfig
    from varnolith_core.tools import rowfence

    carrying = event.contains(Session, "after_begin", rowfence._carry_tenant)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AppConfig.auth.tenant, "enabled", True)
        patch.setattr(AppConfig.auth.tenant, "row_security", row_security, raising=False)
        patch.setattr(AppConfig.environment, "model", "dev")  # refusals with their details
        patch.setattr(AppConfig.environment, "is_prod", False)
        if row_security and not carrying:
            event.listen(Session, "after_begin", rowfence._carry_tenant)
        elif carrying and not row_security:
            event.remove(Session, "after_begin", rowfence._carry_tenant)
        try:
            yield
        finally:
            if row_security and not carrying:
                event.remove(Session, "after_begin", rowfence._carry_tenant)
            elif carrying and not row_security:
                event.listen(Session, "after_begin", rowfence._carry_tenant)


_HASHES = {}  # the password's hash, made once a process (bcrypt is slow on purpose)


class Users:
    """Users of the "Auth" database: token(who) and name(who), where `who` is a tenant (a user of that
    tenant) or a key given to named(key, tenant) before."""

    def __init__(self):
        self.made = {}
        self.users = AuthUsers()

    def named(self, key, tenant):
        """A user of `tenant` known by `key` (its name begins with the key)."""
        if key not in self.made:
            name = f"{key}_{uuid.uuid4().hex[:8]}" if isinstance(key, str) else f"tenant{key}_{uuid.uuid4().hex[:8]}"
            if not _HASHES:
                from varnolith_core.services.loginward import AuthService

                _HASHES["secret-pw"] = AuthService.hash_password("secret-pw")
            self.users.add(name, tenant_id=tenant, pass_word=_HASHES["secret-pw"])
            self.made[key] = (name, token_for(name))
        return self.made[key][0]

    def token(self, who=1):
        if who not in self.made:
            self.named(who, who)
        return self.made[who][1]

    def name(self, who=1):
        self.token(who)
        return self.made[who][0]

    def remove(self):
        for name, _ in self.made.values():
            with contextlib.suppress(Exception):
                self.users.delete(name)


# ---- the host application ---------------------------------------------------------------------------

def host_app(source_name, forms, read_back=None, routers=()):
    """A host application on data source `source_name` with the framework's error handlers, and `routers`:

    POST /host/run/{form}?disabled=  runs forms[form](db) in the request's session as the signed-in user
                                     (under TenantManager.disable() when asked), then read_back(db) when
                                     given, and rolls back: {"answer": ..., **read back}
    POST /host/open/{form}           the same on a route without sign-in (auth=False): no user bound
    POST /host/early/{form}          the form run by a dependency declared on the route (signed in)
    """
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.exception.faultwire import register_exception_handlers
    from varnolith_core.tools.realmguard import TenantManager

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
        router = AuthRouter(db_config_name=source_name, prefix="/host")

        async def answer(form, db):
            reply = {"answer": jsonable_encoder(await forms[form](db))}
            await db.flush()
            if read_back is not None:
                reply.update(await read_back(db))
            await db.rollback()
            return reply

        @router.post("/run/{form}")
        async def run(form: str, disabled: bool = False, db=Depends(router.get_async_session)):
            if disabled:
                TenantManager.disable()
            return await answer(form, db)

        @router.post("/open/{form}", auth=False)
        async def open_run(form: str, disabled: bool = False, db=Depends(router.get_async_session)):
            if disabled:
                TenantManager.disable()
            return await answer(form, db)

        async def ahead(request: Request, form: str, db=Depends(router.get_async_session)):
            request.state.answer = await answer(form, db)

        @router.post("/early/{form}", dependencies=[Depends(ahead)])
        async def early(request: Request):
            return request.state.answer

    app = FastAPI()
    app.include_router(router)
    for more in routers:
        app.include_router(more)
    register_exception_handlers(app)
    return app


class Host:
    """The host application of a source, signed in as a user of tenant 1.

    send([(path, params, signed), ...]) -> the replies' JSON; run(form, disabled=False, signed=True)."""

    def __init__(self, app, users, tenant=1):
        self.app, self.users, self.tenant = app, users, tenant

    def send(self, calls):
        headers = {"Authorization": f"Bearer {self.users.token(self.tenant)}"}

        async def main():
            transport = httpx.ASGITransport(app=self.app, raise_app_exceptions=False)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                return [(await client.post(path, params=params, headers=headers if signed else {})).json()
                        for path, params, signed in calls]

        return run_on_engines(main)

    def request(self, method, path, body=None):
        headers = {"Authorization": f"Bearer {self.users.token(self.tenant)}"}

        async def main():
            transport = httpx.ASGITransport(app=self.app, raise_app_exceptions=False)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                return (await client.request(method, path, json=body, headers=headers)).json()

        return run_on_engines(main)

    def run(self, form, disabled=False, signed=True):
        return self.send([(f"/host/{'run' if signed else 'open'}/{form}", {"disabled": disabled}, signed)])[0]

    def both(self, form):
        """(isolated, disabled) replies of one form."""
        return tuple(self.send([(f"/host/run/{form}", {"disabled": disabled}, True) for disabled in (False, True)]))

    def open(self, form, disabled=False):
        return self.send([(f"/host/open/{form}", {"disabled": disabled}, False)])[0]

    def early(self, form):
        return self.send([(f"/host/early/{form}", {}, True)])[0]


async def read_tables(db, tables):
    """{name: rows} of `tables` ({name: (table, column names)}) as the session's own transaction sees them,
    with isolation and row security lifted (Core on the session's Connection, which the ORM's isolation does
    not look into); each table ordered by the columns read."""
    from varnolith_core.tools.rowfence import RowSecurity

    def read(connection):
        previous = RowSecurity.lift(connection)
        try:
            read = {}
            for name, (table, columns) in tables.items():
                chosen = [table.c[column] for column in columns]
                read[name] = [list(row) for row in connection.execute(select(*chosen).order_by(*chosen))]
            return read
        finally:
            RowSecurity.restore(connection, previous)

    connection = await db.connection()
    return await connection.run_sync(read)


async def get_unisolated(db, cls, key):
    """db.get(cls, key) as the row is stored, whoever's it is, leaving the request's isolation as it was."""
    from varnolith_core.tools.realmguard import TenantManager
    from varnolith_core.tools.rowfence import RowSecurity

    def get(session):
        def within():
            TenantManager.disable()
            connection = session.connection()
            previous = RowSecurity.lift(connection)
            try:
                return session.get(cls, key)
            finally:
                RowSecurity.restore(connection, previous)

        return contextvars.copy_context().run(within)

    return await db.run_sync(get)


def answer_of(reply):
    assert reply.get("success", True) is True and "answer" in reply, reply
    return reply["answer"]


@pytest.fixture(scope="module")
def users():
    """The users of a test module's tenants (import it into the module)."""
    made = Users()
    yield made
    made.remove()
