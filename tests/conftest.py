"""Test set-up shared by every test module.

The configuration is read once per process, when settingsload is first
imported. This process therefore runs in a project folder of its own, made
here before any test module is imported, with the settings of DEFAULT_SETTINGS.
A test that needs other settings runs its code in a fresh interpreter inside a
project folder of its own (the `run_python` fixture).
"""

import copy
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parent.parent
MODEL_CONF = (REPO / "config" / "casbin" / "model.conf").read_text(encoding="utf-8")

# The start waits 3 s by default for the lease table of "Auth", then serves without an instance id
# and asks again every second; a test of a start that leases waits for the lease itself, however long
# a loaded machine takes to answer.
SNOWFLAKE = {"epoch_time": 1704067200000, "start_wait_seconds": 60}

DEFAULT_SETTINGS = {
    "environment": {
        "model": "dev",
        "model_desc": "测试环境",
        "logging_level": "DEBUG",
        "logging_level_desc": "调试",
    },
    "webapp": {"name": "varnolith tests", "version": "0.0.1", "host": "127.0.0.1", "reload": False, "workers": 1},
    "storage": {
        "database": [
            {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"},
            {"name": "Main", "dialect": "sqlite", "database": "data/main.db"},
            {"name": "Pg", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432,
             "username": "postgres", "database": "test"},
        ],
        "redis": [{"name": "default", "host": "127.0.0.1", "port": 6379, "db": 0}],
        "disk": [{"name": "upload", "path": "data/upload"}],
    },
    "auth": {
        "token_jwt_secret_key": "test-secret-key-of-the-varnolith-suite",
        "token_jwt_expire_minutes": 30,
        "default_admin_password": "test-admin-password",
        "tenant": {"enabled": False},
        "default_admin_users": ["admin"],
        "default_admin_roles": ["admin"],
        "rebuild_auth_rule": True,
    },
    "routers": [],
    "generate_snowflake": {"instance_id": 1, **SNOWFLAKE},
}


def settings(**sections):
    """DEFAULT_SETTINGS with whole sections replaced (None removes a section)."""
    result = copy.deepcopy(DEFAULT_SETTINGS)
    for name, value in sections.items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    return result


def make_project(folder: Path, config=None, *, raw_yaml: str = None) -> Path:
    """A project folder: a root marker, config/settingsload.yaml and the policy model.

    `config` is the mapping under the root key "SmartKelvor"; `raw_yaml` is the
    whole file's text instead.
    """
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "pyproject.toml").write_text("[project]\nname = 'host'\n", encoding="utf-8")
    (folder / "config" / "casbin").mkdir(parents=True, exist_ok=True)
    (folder / "config" / "casbin" / "model.conf").write_text(MODEL_CONF, encoding="utf-8")
    text = raw_yaml if raw_yaml is not None else yaml.safe_dump(
        {"SmartKelvor": DEFAULT_SETTINGS if config is None else config}, allow_unicode=True)
    (folder / "config" / "settingsload.yaml").write_text(text, encoding="utf-8")
    (folder / "data").mkdir(exist_ok=True)
    return folder


# This process's own project, entered before any test module is imported (and
# with it the settings).
PROJECT = make_project(Path(tempfile.mkdtemp(prefix="varnolith-tests-")).resolve())


def pytest_sessionstart(session):
    os.chdir(PROJECT)
    session.config.lease_keys_before = lease_keys()


def pytest_sessionfinish(session):
    remove_lease_keys_left(getattr(session.config, "lease_keys_before", None))
    os.chdir(REPO)
    shutil.rmtree(PROJECT, ignore_errors=True)


# ---- what the run leaves in the shared Redis ---------------------------------------------------

# The instance-id lease records that the processes of a run write to the shared Redis of the
# settings (storage.redis "default"): one key per namespace (a rule store: an "Auth" database)
# and id, left given back (or held until it lapses) when the process ends.
LEASE_KEYS = "varnolith:*:instance:*"


def shared_redis():
    import redis

    return redis.Redis(host="127.0.0.1", port=6379, db=0, socket_connect_timeout=5)


def lease_keys():
    """The lease records' keys on the shared Redis now; None when it cannot be reached."""
    import redis

    try:
        return set(shared_redis().scan_iter(LEASE_KEYS, count=1000))
    except redis.RedisError:
        return None


def no_live_holder(record: bytes) -> bool:
    """Whether a lease record ("<state>|<owner>|<end>") is held by no live process of this host:
    given back (its owner only the host's name), or its holder's process gone."""
    _, owner, _ = record.decode("utf-8", "replace").split("|", 2)
    host, _, rest = owner.partition(":")
    this_host = socket.gethostname()
    if len(this_host) > 32:  # as the leases write it
        this_host = f"{this_host[:23]}~{hashlib.sha1(this_host.encode('utf-8')).hexdigest()[:8]}"
    if host != this_host:
        return False  # another host's: not this run's
    if not rest:
        return True
    try:
        os.kill(int(rest.split(":", 1)[0]), 0)
    except ProcessLookupError:
        return True
    except (OSError, ValueError):
        pass
    return False


def remove_lease_keys_left(before):
    """Removes the lease records that appeared during the run and that no live process holds
    (another run going on beside this one keeps its own)."""
    import redis

    if before is None:
        return
    client = shared_redis()
    try:
        for key in lease_keys() or ():
            if key in before:
                continue
            record = client.get(key)
            if record is not None and no_live_holder(record):
                client.delete(key)
    except redis.RedisError:
        pass


@pytest.fixture
def project_factory(tmp_path):
    """make_project under this test's temporary folder."""
    counter = iter(range(1000))

    def factory(config=None, *, raw_yaml=None, name=None):
        return make_project(tmp_path / (name or f"project{next(counter)}"), config, raw_yaml=raw_yaml)

    return factory


def run_on_engines(main):
    """main() on a new event loop, in an empty context of its own; afterwards the pools of the
    database engines are emptied of that loop's connections, which no later loop may reuse."""
    import asyncio
    import contextvars

    async def scoped():
        try:
            return await main()
        finally:
            await empty_pools()

    return contextvars.Context().run(asyncio.run, scoped())


async def empty_pools():
    """The database engines' pools emptied of the running event loop's connections; the engines stay."""
    from varnolith_core.engine.sqlpool import DatabaseEngine

    for engine in DatabaseEngine()._async_pools.values():
        await engine.dispose()


class Ran:
    def __init__(self, completed: subprocess.CompletedProcess):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    def check(self):
        assert self.returncode == 0, f"exit {self.returncode}\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        return self


@pytest.fixture
def run_python(project_factory):
    """Runs `code` in a fresh interpreter whose working directory is a new project.

    run_python(code, config=..., raw_yaml=..., cwd=...) -> Ran with returncode, stdout, stderr.
    """

    def run(code: str, config=None, *, raw_yaml=None, cwd: Path = None, timeout=120):
        folder = cwd if cwd is not None else project_factory(config, raw_yaml=raw_yaml)
        completed = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=folder, capture_output=True, text=True, timeout=timeout,
            env={**os.environ, "PYTHONIOENCODING": "utf-8"},
        )
        return Ran(completed)

    return run


LOG_LINE = re.compile(r"^SmartKelvor:(\w+) *: (.*)$")


def log_records(stderr: str):
    """The lines the package logger wrote to standard error, as (level, message) pairs."""
    return [m.groups() for m in map(LOG_LINE.match, stderr.splitlines()) if m]


EMIT_PRELUDE = """\
import json as _json
def emit(value):
    print("@@emit " + _json.dumps(value, ensure_ascii=False, default=str), flush=True)
"""


class Emitted(Ran):
    """A finished run: `values` (what it emitted, in order) and `logs` (the logger's records)."""

    def __init__(self, ran: Ran):
        self.__dict__.update(vars(ran))
        self.values = [json.loads(line[len("@@emit "):]) for line in self.stdout.splitlines()
                       if line.startswith("@@emit ")]
        self.logs = log_records(self.stderr)

    def messages(self, level=None):
        return [message for lvl, message in self.logs if level is None or lvl == level]


@pytest.fixture
def run_emitting(run_python):
    """Like run_python, for code that reports with emit(value) (any JSON-able value).

    Fails the test when the code fails; returns an Emitted.
    """

    def run(code: str, config=None, **options):
        return Emitted(run_python(EMIT_PRELUDE + textwrap.dedent(code), config, **options).check())

    return run


@pytest.fixture
def package_log():
    """The records the package logger writes in this process during the test, as (level, message) pairs."""
    import logging as std_logging

    from varnolith_core.logger.logging_ import logging as package_logger

    package_logger._setup_logging()  # configures once; later calls keep the handlers
    records = []

    class Collect(std_logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    handler = Collect(std_logging.DEBUG)
    package_logger.logger.addHandler(handler)
    yield records
    package_logger.logger.removeHandler(handler)


class ScratchDatabase:
    """A database of one test's own: a SQLite file, or a schema of its own on the
    PostgreSQL server (table model classes are mapped into it by schema translation).

    create(*models) makes their tables; add(*rows) inserts and commits; all(statement)
    and one(statement) run a statement on a fresh AsyncSession and return
    `all()` / `one()` of its result (rows detached once the session closes).
    """

    def __init__(self, dialect: str, folder: Path):
        from sqlalchemy.ext.asyncio import create_async_engine
        from sqlalchemy.pool import NullPool

        self.dialect = dialect
        self.schema = None
        options = {}
        if dialect == "sqlite":
            url = f"sqlite+aiosqlite:///{folder / f'scratch-{os.urandom(6).hex()}.db'}"
        else:
            self.schema = f"vn_scratch_{os.urandom(6).hex()}"
            self._pg(f'CREATE SCHEMA "{self.schema}"')
            url = "postgresql+asyncpg://postgres@127.0.0.1:5432/test"
            options = {"schema_translate_map": {None: self.schema}}
        # NullPool: every asyncio.run gets connections of its own loop.
        self.engine = create_async_engine(url, poolclass=NullPool, execution_options=options)

    @staticmethod
    def _pg(sql: str):
        import psycopg2

        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
        connection.autocommit = True
        with connection.cursor() as cursor:
            cursor.execute(sql)
        connection.close()

    def _run(self, work):
        import asyncio

        from sqlmodel.ext.asyncio.session import AsyncSession

        async def main():
            async with AsyncSession(self.engine, expire_on_commit=False) as session:
                return await work(session)

        return asyncio.run(main())

    def create(self, *models):
        import asyncio

        from sqlmodel import SQLModel

        async def main():
            async with self.engine.begin() as connection:
                await connection.run_sync(SQLModel.metadata.create_all, tables=[m.__table__ for m in models])

        asyncio.run(main())

    def add(self, *rows):
        async def work(session):
            session.add_all(rows)
            await session.commit()

        self._run(work)

    def all(self, statement):
        async def work(session):
            return (await session.exec(statement)).all()

        return self._run(work)

    def one(self, statement):
        async def work(session):
            return (await session.exec(statement)).one()

        return self._run(work)

    def close(self):
        if self.schema:
            self._pg(f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


@pytest.fixture
def scratch_database(tmp_path):
    """scratch_database("sqlite" | "postgresql") -> a ScratchDatabase, dropped after the test."""
    made = []

    def make(dialect="sqlite"):
        database = ScratchDatabase(dialect, tmp_path)
        made.append(database)
        return database

    yield make
    for database in made:
        database.close()


def pg_execute(sql, database="test", parameters=()):
    """Runs `sql` (with `parameters` for its %s) on the PostgreSQL server's `database` ("test" unless
    named) as the superuser, outside a transaction: the rows it returns, or None."""
    import psycopg2

    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database)
    connection.autocommit = True
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql, parameters or None)
            return cursor.fetchall() if cursor.description else None
    finally:
        connection.close()


def pg_rows(database, sql, *parameters):
    """The rows of a query on the PostgreSQL server's `database`."""
    return pg_execute(sql, database, parameters)


def pg_create_app_role(role, database, *options, password=None):
    """A login role as a deployment with row security makes it (`options` as CREATE ROLE takes them), a
    database it owns, and its bypass role `<role>_bypass` (NOLOGIN BYPASSRLS, `role` a member), which the
    default privileges of that database grant what `role` creates there."""
    secret = f" PASSWORD '{password}'" if password else ""
    pg_execute(f'CREATE ROLE "{role}" LOGIN{secret} {" ".join(options)}')
    pg_execute(f'CREATE ROLE "{role}_bypass" NOLOGIN BYPASSRLS')
    pg_execute(f'GRANT "{role}_bypass" TO "{role}"')
    pg_execute(f'CREATE DATABASE "{database}" OWNER "{role}"')
    for grant in ("SELECT, INSERT, UPDATE, DELETE ON TABLES", "USAGE ON SEQUENCES", "USAGE ON SCHEMAS"):
        pg_execute(f'ALTER DEFAULT PRIVILEGES FOR ROLE "{role}" GRANT {grant} TO "{role}_bypass"', database)


def pg_drop_app_role(role, database):
    """Drops what pg_create_app_role made."""
    pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
    pg_execute(f'DROP ROLE IF EXISTS "{role}"')
    pg_execute(f'DROP ROLE IF EXISTS "{role}_bypass"')


@pytest.fixture
def pg_scratch_schema():
    """make(ddl, prefix=...) -> the name of a new schema of this test's own on the PostgreSQL server,
    with `ddl` run inside it (its search path set to it); every schema made is dropped afterwards."""
    import uuid

    made = []
    run = pg_execute

    def make(ddl="", prefix="vn_scratch"):
        name = f"{prefix}_{uuid.uuid4().hex[:10]}"
        made.append(name)
        run(f'CREATE SCHEMA "{name}"; SET search_path TO "{name}"; {ddl}')
        return name

    yield make
    for name in made:
        run(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@pytest.fixture
def pg_database():
    """make() -> the name of a new PostgreSQL database of this test's own; every one made is dropped
    afterwards, with the connections still open to it."""
    import uuid

    made = []
    run = pg_execute

    def make():
        name = f"vn_{uuid.uuid4().hex[:16]}"
        run(f'CREATE DATABASE "{name}"')
        made.append(name)
        return name

    yield make
    for name in made:
        run(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def pg_auth(database):
    """The data source "Auth" on a database of the PostgreSQL server."""
    return {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
            "database": database}


@pytest.fixture
def fresh_policy():
    """This process's stored policy emptied before the test, run-time grants and the record of the
    declared rules included, as on a fresh database; the enforcer's policy emptied too."""
    from sqlalchemy import delete

    from varnolith_core.engine.policycore import PermissionEngine
    from varnolith_core.portal_auth.entity_table.auth_rule import AuthRule, AuthRuleDeclared
    from varnolith_core.services.sessiondesk import DBEngineService

    engine = PermissionEngine()
    run_on_engines(engine.check_table)
    with DBEngineService.get_auth_engine().begin() as connection:
        connection.execute(delete(AuthRule))
        connection.execute(delete(AuthRuleDeclared))
    engine.get_async_enforcer().clear_policy()


def unisolated(function):
    """`function` made to run under TenantManager.disable(), in a copy of the caller's context: test set-up
    reads and writes users of every tenant, as the framework's own work does, without binding a user for
    the code that follows."""
    import contextvars
    import functools

    @functools.wraps(function)
    def run(*args, **kwargs):
        from varnolith_core.tools.realmguard import TenantManager

        def within():
            TenantManager.disable()
            return function(*args, **kwargs)

        return contextvars.copy_context().run(within)

    return run


class AuthUsers:
    """The user table of the "Auth" database, made for one test and dropped after it.

    add(name, password, **fields) stores a user with a real bcrypt hash of the password.
    """

    def __init__(self):
        from varnolith_core.portal_auth import auth_registry
        from varnolith_core.portal_auth.entity_table import auth_user  # noqa: F401 - its table joins the registry
        from varnolith_core.services.sessiondesk import DBEngineService

        self.metadata = auth_registry.metadata
        self.engine = DBEngineService.get_auth_engine()
        self.metadata.create_all(self.engine)
        self.hashes = {}

    def _session(self):
        from sqlmodel import Session
        return Session(self.engine)

    def _select(self, session, user_name):
        from sqlmodel import select
        from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
        return session.exec(select(AuthUser).where(AuthUser.user_name == user_name))

    @unisolated
    def add(self, user_name, password="secret-pw", **fields):
        from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
        from varnolith_core.services.loginward import AuthService

        if password not in self.hashes:
            self.hashes[password] = AuthService.hash_password(password)
        fields.setdefault("pass_word", self.hashes[password])
        with self._session() as session:
            session.add(AuthUser(user_name=user_name, **fields))
            session.commit()

    @unisolated
    def row(self, user_name):
        with self._session() as session:
            return self._select(session, user_name).first()

    @unisolated
    def update(self, user_name, **fields):
        with self._session() as session:
            row = self._select(session, user_name).one()
            for name, value in fields.items():
                setattr(row, name, value)
            session.add(row)
            session.commit()

    @unisolated
    def delete(self, user_name):
        with self._session() as session:
            session.delete(self._select(session, user_name).one())
            session.commit()

    def drop(self):
        self.metadata.drop_all(self.engine)


@unisolated
def token_for(user_name):
    """The token login issues the user; a name without a user row gets one of the same claims, without
    the fingerprint of a password."""
    from sqlmodel import Session, select

    from varnolith_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolith_core.services.loginward import AuthService
    from varnolith_core.services.sessiondesk import DBEngineService

    with Session(DBEngineService.get_auth_engine()) as session:
        row = session.exec(select(AuthUser).where(AuthUser.user_name == user_name)).first()
    if row is not None:
        return AuthService.user_token(row)
    return AuthService.token_encode({"sub": user_name, "tenant": False, "tenant_id": None})


@pytest.fixture
def auth_users():
    """The user table of the "Auth" database for this test (see AuthUsers)."""
    users = AuthUsers()
    yield users
    users.drop()


ROOT = "root"  # the administrator of as_administrator


@pytest.fixture
def as_administrator(monkeypatch, auth_users):
    """as_administrator(app) -> send(calls), for routes declared after this fixture is set up (it
    empties the process-wide permission table for the test): root is an administrator, and
    send(calls) seeds the policy from those routes, logs root in, sends every (method, path, body) of
    `calls` to `app` with root's token and answers the replies' JSON, in order."""
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.config.settingsload import AppConfig

    monkeypatch.setattr(AuthRouter, "permission_rules", {})
    monkeypatch.setattr(AppConfig.auth, "default_admin_roles", ["admin"])
    monkeypatch.setattr(AppConfig.auth, "default_admin_users", [ROOT])
    monkeypatch.setattr(AppConfig.auth, "rebuild_auth_rule", True)
    auth_users.add(ROOT)

    def sender(app):
        rules = dict(AuthRouter.permission_rules)

        def send(calls):
            import httpx
            from sqlmodel.ext.asyncio.session import AsyncSession

            from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
            from varnolith_core.services.loginward import AuthService
            from varnolith_core.services.policydesk import PermissionService
            from varnolith_core.services.sessiondesk import DBEngineService

            async def main():
                await PermissionService().initialize(rules)
                async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
                    token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=ROOT, pass_word="secret-pw"))
                transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
                async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                    headers = {"Authorization": f"Bearer {token}"}
                    return [(await client.request(method, path, json=body, headers=headers)).json()
                            for method, path, body in calls]

            return run_on_engines(main)

        return send

    return sender


def serve_queries(users, *model_classes):
    """Declares a query route of the table controller for each class (answering with the class
    itself) and seeds the policy so that each of `users` may query every one of them: the children
    of a tree query come only from a class that a table route serves and that the user may query
    there. The routes stay recorded for the rest of the process; the policy lasts until the next
    test seeds its own."""
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.controller.router_config import RouterConfig
    from varnolith_core.controller.table_controller import AuthController
    from varnolith_core.services.policydesk import PermissionService

    off = RouterConfig(enabled=False)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
        for model_class in model_classes:
            AuthController.create(db_config_name="Main", table_name=model_class.__tablename__, model_class=model_class,
                                  create_router=off, read_router=off, update_router=off, delete_router=off)
        rules = dict(AuthRouter.permission_rules)

    async def seed():
        service = PermissionService()
        await service.initialize(rules)
        for user in users:
            for role in rules:
                await service.add_role_for_user(user=user, role=role)

    run_on_engines(seed)


# ---- a PostgreSQL server of a test's own, which the test may stop and start ---------------------

PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class OwnPostgres:
    """A PostgreSQL cluster in a temporary folder, run by the user postgres when started as root; made by
    initdb, or as a hot standby of a running cluster (`standby_of`) by pg_basebackup -R."""

    def __init__(self, standby_of=None):
        self.bin = Path(PG_BIN[-1])
        self.folder = Path(tempfile.mkdtemp(prefix="vn-own-pg-"))
        self.data = self.folder / "data"
        self.port = free_port()
        # PostgreSQL's own programs run without the libraries that a sanitizer
        # run preloads into the interpreters (initdb hangs under them).
        self.as_owner = ["env", "-u", "LD_PRELOAD"]
        if os.getuid() == 0:
            shutil.chown(self.folder, "postgres")
            self.as_owner += ["runuser", "-u", "postgres", "--"]
        if standby_of is None:
            self._run("initdb", "-D", str(self.data), "-A", "trust", "-U", "postgres", "--no-sync")
        else:
            self._run("pg_basebackup", "-h", "127.0.0.1", "-p", str(standby_of.port), "-U", "postgres",
                      "-D", str(self.data), "-R", "-X", "stream", "--no-sync")

    def promote(self):
        """The standby made a primary (pg_ctl promote, which waits for it)."""
        self._run("pg_ctl", "-D", str(self.data), "-w", "promote")

    def _run(self, tool, *arguments):
        subprocess.run([*self.as_owner, str(self.bin / tool), *arguments], check=True, capture_output=True,
                       timeout=120)

    def start_command(self):
        options = f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.folder} -c fsync=off"
        return [*self.as_owner, str(self.bin / "pg_ctl"), "-D", str(self.data), "-o", options,
                "-l", str(self.folder / "server.log"), "-w", "start"]

    def stop_command(self):
        return [*self.as_owner, str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "stop"]

    def start(self):
        subprocess.run(self.start_command(), check=True, capture_output=True, timeout=120)

    def stop(self):
        if (self.data / "postmaster.pid").exists():
            subprocess.run(self.stop_command(), capture_output=True, timeout=120)

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def stopped_postgres():
    """A PostgreSQL cluster of this test's own, made but not started; removed afterwards."""
    if not PG_BIN:
        pytest.skip("no PostgreSQL server programs on this machine")
    cluster = OwnPostgres()
    try:
        yield cluster
    finally:
        cluster.remove()


@pytest.fixture(autouse=True)
def no_connections_left_in_the_pools():
    """A test leaves no connection of its event loop in the shared engines' pools: the next test
    runs on a loop of its own, and asyncpg's connections fail on any loop but their own."""
    from varnolith_core.engine import sqlpool

    def pooled():
        registry = sqlpool.DatabaseEngine._instance
        if registry is None:
            return {}
        return {name: engine.sync_engine.pool.checkedin() for name, engine in dict(registry._async_pools).items()}

    before = pooled()
    yield
    left = {name: count for name, count in pooled().items() if count > before.get(name, 0)}
    if left:
        pytest.fail(f"connections left in the pools after the test's event loop ended: {left}", pytrace=False)


# ---- cursors of cursor pages ------------------------------------------------------------------

def _cursor_cipher():
    """The cipher of the service's cursors: AES-GCM under the HKDF-SHA256 key of the application's key."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.hashes import SHA256
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    from varnolith_core.config.settingsload import AppConfig

    secret = AppConfig.auth.token_jwt_secret_key.encode()
    return AESGCM(HKDF(algorithm=SHA256(), length=32, salt=None, info=b"varnolith-cursor").derive(secret))


def open_cursor(cursor):
    """The payload (a dict) of a cursor that the service made."""
    import base64
    import json

    data = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4))
    return json.loads(_cursor_cipher().decrypt(data[:12], data[12:], b"varnolith-cursor"))


def seal_cursor(body):
    """A cursor of `body` made with the application's key, as the service makes them (what a cursor made
    by an earlier version of a table, or by hand with the key, looks like)."""
    import base64
    import json

    nonce = os.urandom(12)
    sealed = _cursor_cipher().encrypt(nonce, json.dumps(body, separators=(",", ":")).encode(), b"varnolith-cursor")
    return base64.urlsafe_b64encode(nonce + sealed).decode().rstrip("=")


# ---- an application served by uvicorn in a process of its own -----------------------------------

SERVED_APP = """\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
"""


@pytest.fixture
def served(project_factory, tmp_path):
    """served(config) -> the base URL of uvicorn serving the application with these settings, once it
    serves; its output goes to tmp_path / "server.log". Stopped afterwards."""
    import time

    import httpx

    servers = []

    def serve(config):
        folder = project_factory(config)
        (folder / "app.py").write_text(SERVED_APP, encoding="utf-8")
        port = free_port()
        log = (tmp_path / "server.log").open("w")
        server = subprocess.Popen([sys.executable, "-m", "uvicorn", "app:api", "--host", "127.0.0.1", "--port",
                                   str(port)], cwd=folder, stdout=log, stderr=subprocess.STDOUT,
                                  env={**os.environ, "PYTHONIOENCODING": "utf-8"})
        servers.append((server, log))
        base, deadline = f"http://127.0.0.1:{port}", time.monotonic() + 60
        while True:
            assert server.poll() is None and time.monotonic() < deadline, (tmp_path / "server.log").read_text()
            try:
                httpx.get(base + "/openapi.json", timeout=5)
                return base
            except httpx.TransportError:
                time.sleep(0.2)

    yield serve
    for server, log in servers:
        server.terminate()
        server.wait(timeout=60)
        log.close()
