"""The library's tests run on a database and settings of their own, never on the
development ones.

The framework reads its settings once, at the first import of the package, from
config/settingsload.yaml of the project root, the first folder from the working
directory upwards that holds a pyproject.toml (or README.md, requirements.txt,
setup.py, .git). So this file makes a project folder for the test run, with the
development settings and another database, and the run starts in that folder
before any test imports the application. The database is created with the
tables of library.sql at the start and dropped at the end, as are the keys the
application keeps in Redis.

LIBRARY_TEST_DATABASE names the database (by default a new name for each run).
"""

import os
import shutil
import tempfile
import uuid
import secrets
from pathlib import Path

import psycopg2
import pytest
import yaml

EXAMPLE = Path(__file__).resolve().parent.parent
DATABASE = os.environ.get("LIBRARY_TEST_DATABASE") or f"library_test_{uuid.uuid4().hex[:12]}"
ADMIN_PASSWORD = secrets.token_urlsafe(12)  # the tests' own, as is the token key


def postgres(sql: str, database: str = "postgres"):
    connection = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=database)
    connection.autocommit = True
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
    finally:
        connection.close()


def make_project() -> Path:
    """A project folder whose settings are the development ones with DATABASE and the
    tests' own secrets in place of theirs."""
    folder = Path(tempfile.mkdtemp(prefix="library-tests-"))
    settings = yaml.safe_load((EXAMPLE / "config" / "settingsload.yaml").read_text(encoding="utf-8"))
    for source in settings["SmartKelvor"]["storage"]["database"]:
        source["database"] = DATABASE
    settings["SmartKelvor"]["auth"].update(default_admin_password=ADMIN_PASSWORD,
                                           token_jwt_secret_key=secrets.token_urlsafe(32))
    shutil.copytree(EXAMPLE / "config" / "casbin", folder / "config" / "casbin")
    (folder / "config" / "settingsload.yaml").write_text(yaml.safe_dump(settings, allow_unicode=True),
                                                          encoding="utf-8")
    (folder / "pyproject.toml").touch()  # marks the project root
    return folder


def pytest_sessionstart(session):
    postgres(f'CREATE DATABASE "{DATABASE}"')  # a new name per run; fails when it exists
    session.config.created_database = DATABASE
    postgres((EXAMPLE / "library.sql").read_text(encoding="utf-8"), database=DATABASE)
    session.config.test_project = make_project()
    os.chdir(session.config.test_project)


def pytest_sessionfinish(session):
    if getattr(session.config, "created_database", None):
        postgres(f'DROP DATABASE IF EXISTS "{DATABASE}" WITH (FORCE)')
    if getattr(session.config, "test_project", None):
        os.chdir(EXAMPLE)
        shutil.rmtree(session.config.test_project)


@pytest.fixture(scope="session")
def client():
    """The application, started once for the whole run (tables, administrator, policy); the keys it
    keeps in Redis are removed when it has stopped."""
    from fastapi.testclient import TestClient

    from app import api

    with TestClient(api) as client:
        yield client
    remove_redis_keys()


def remove_redis_keys():
    """The keys of this run's database in the shared Redis (the instance id's lease record, given back
    when the application stopped), named after that database: no other deployment's."""
    from varnolith_core.engine.kvpool import RedisEngine
    from varnolith_core.engine.policycore import PermissionEngine

    shared = RedisEngine.shared_name()
    if shared is None:
        return
    redis = RedisEngine().get_connection(shared)
    for key in redis.scan_iter(f"varnolith:{PermissionEngine().store_namespace()}:*"):
        redis.delete(key)


@pytest.fixture(scope="session")
def passwords(client):
    """The users of setup_users.py, made in the started application: {user name: password}."""
    import setup_users

    # on the application's own event loop, where its database engines live
    made = client.portal.call(setup_users.setup)
    return {**made, "admin": ADMIN_PASSWORD}


@pytest.fixture(scope="session")
def sign_in(client, passwords):
    """sign_in(user name) -> the Authorization header of a token of that user."""

    def headers(user_name):
        reply = client.post("/auth/token", data={"username": user_name, "password": passwords[user_name]}).json()
        return {"Authorization": f"Bearer {reply['access_token']}"}

    return headers
