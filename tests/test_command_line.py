"""The command line `varnolith`: each command's success, and its failures as exit statuses and one line.

The project of these tests is a production one (nothing is created at start) whose "Auth" lives in a
PostgreSQL database of its own; its tables are made by `varnolith db upgrade`.
"""

import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from conftest import DEFAULT_SETTINGS, SNOWFLAKE, free_port, make_project, pg_auth, pg_execute, pg_rows, settings

VARNOLITH = str(Path(sys.executable).parent / "varnolith")
# the framework's last revision, at which an upgraded "Auth" stands
HEAD = "vn0004_idempotency_keys"

APP = """\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
"""


def production(auth_source):
    return settings(environment={**DEFAULT_SETTINGS["environment"], "model": "prod", "logging_level": "WARNING"},
                    storage={"database": [auth_source], "redis": [], "disk": []},
                    generate_snowflake={**SNOWFLAKE})


def varnolith(folder, *arguments, stdin=None, env=None):
    import os

    return subprocess.run([VARNOLITH, *arguments], cwd=folder, capture_output=True, text=True, timeout=120,
                          input=stdin, env={**os.environ, "PYTHONIOENCODING": "utf-8", **(env or {})})


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A production project on a database of its own, upgraded once; dropped afterwards."""
    database = f"vn_cli_{uuid.uuid4().hex[:12]}"
    pg_execute(f'CREATE DATABASE "{database}"')
    folder = make_project(tmp_path_factory.mktemp("cli") / "project", production(pg_auth(database)))
    (folder / "app.py").write_text(APP, encoding="utf-8")
    upgraded = varnolith(folder, "db", "upgrade")
    assert upgraded.returncode == 0, upgraded.stderr
    yield folder, database
    pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')


def failing_project(tmp_path, **auth):
    folder = make_project(tmp_path / "failing", production({**pg_auth("test"), **auth}))
    (folder / "app.py").write_text(APP, encoding="utf-8")
    return folder


# ---- success ----------------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, says", [
    (["--help"], "db"),
    (["db", "--help"], "upgrade"),
    (["db", "upgrade", "--help"], "REVISION"),
    (["db", "revision", "--help"], "--message"),
    (["db", "current", "--help"], "--source"),
    (["db", "downgrade", "--help"], "REVISION"),
    (["admin", "create", "--help"], "--password-stdin"),
    (["policy", "seed", "--help"], "--app"),
    (["row-security", "sql", "--help"], "SQL"),
    (["generate", "--help"], "--source"),
    (["serve", "--help"], "--workers"),  # uvicorn's own options
])
def test_every_command_says_how_it_is_used(tmp_path, arguments, says):
    ran = varnolith(tmp_path, *arguments)
    assert ran.returncode == 0, ran.stderr
    assert says in ran.stdout


@pytest.mark.parametrize("arguments, says", [
    (["db", "upgrade"], ["Auth: upgraded to heads"]),
    (["db", "current"], [f"Auth: {HEAD} up to date"]),
    (["db", "revision", "-m", "nothing new"], ["Auth: no changes"]),
    (["row-security", "sql"], ["BEGIN;", "-- data source Auth", "COMMIT;"]),
    (["policy", "seed"], ["policy seeded"]),
])
def test_a_command_that_succeeds_exits_0_and_changes_nothing_it_need_not(project, arguments, says):
    folder, database = project
    ran = varnolith(folder, *arguments)
    assert ran.returncode == 0, ran.stderr
    assert [line for line in says if line not in ran.stdout.splitlines()] == [], ran.stdout
    # upgrading again, or a revision of no change, writes no revision and leaves the version where it was
    assert not (folder / "migrations" / "Auth").exists()
    assert pg_rows(database, "SELECT version_num FROM alembic_version_auth") == [(HEAD,)]


def test_the_first_administrator_is_made_from_standard_input_once(project):
    folder, database = project
    ran = varnolith(folder, "admin", "create", "--user", "first", "--password-stdin", stdin="a-long-password\n")
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip().splitlines()[-1] == "first: created"
    stored = pg_rows(database, "SELECT pass_word FROM auth_user WHERE user_name = 'first'")
    assert len(stored) == 1 and stored[0][0].startswith("$2")  # a bcrypt hash, never the password
    assert pg_rows(database, "SELECT v1 FROM auth_rule WHERE ptype = 'g' AND v0 = 'user::first'") == [("role::admin",)]
    again = varnolith(folder, "admin", "create", "--user", "first", env={"VARNOLITH_ADMIN_PASSWORD": "another-one"})
    assert again.returncode == 1
    assert again.stderr.strip().splitlines()[-1] == "Error: 用户 first 已存在，未改动"
    assert pg_rows(database, "SELECT pass_word FROM auth_user WHERE user_name = 'first'") == stored


def test_the_generator_writes_the_tables_of_a_data_source(project, tmp_path):
    folder, _ = project
    ran = varnolith(folder, "generate", "--source", "Auth", "--schema", "public", "--table", "auth_rule_version",
                    "--output", str(tmp_path / "out"))
    assert ran.returncode == 0, ran.stderr
    assert (tmp_path / "out" / "public" / "generate" / "entity_table" / "auth_rule_version.py").is_file()


# ---- failures: exit status and one line ------------------------------------------------------------


def one_line(ran):
    lines = ran.stderr.strip().splitlines()
    assert "Traceback" not in ran.stderr, ran.stderr
    return lines[-1]


@pytest.mark.parametrize("auth, arguments, status, starts", [
    # a wrong setting: a data source the settings do not have
    ({}, ["db", "upgrade", "--source", "Nope"], 1, "Error: 数据源 Nope 不在 settingsload.yaml 的 storage.database 中"),
    ({}, ["db", "downgrade", "--source", "Nope", "-1"], 1, "Error: 数据源 Nope 不在 settingsload.yaml 的 storage.database 中"),
    ({}, ["db", "stamp", "--source", "Nope", "base"], 1, "Error: 数据源 Nope 不在 settingsload.yaml 的 storage.database 中"),
    ({}, ["generate", "--source", "Nope"], 1, "Error: 没有名为 'Nope' 的数据源: 请检查配置文件 storage.database 中的 name 与 enabled"),
    # a missing database
    ({"database": "vn_no_such_database"}, ["db", "upgrade"], 1, "Error: 数据源 Auth 的数据库不存在: "),
    ({"database": "vn_no_such_database"}, ["db", "current"], 1, "Error: 数据源 Auth 的数据库不存在: "),
    ({"database": "vn_no_such_database"}, ["db", "revision", "-m", "x"], 1, "Error: 数据源 Auth 的数据库不存在: "),
    # a refused login
    ({"username": "vn_no_such_role"}, ["db", "upgrade"], 1, "Error: 数据源 Auth 的数据库拒绝登录: "),
    ({"username": "vn_no_such_role"}, ["admin", "create", "--password-stdin"], 1, "Error: 数据源 Auth 的数据库拒绝登录: "),
    ({"username": "vn_no_such_role"}, ["policy", "seed"], 1, "Error: 数据源 Auth 的数据库拒绝登录: "),
    # nothing listens there
    ({"port": "FREE"}, ["db", "upgrade"], 1, "Error: 数据源 Auth 的数据库无法连接 (127.0.0.1:"),
    # the command line itself
    ({}, ["db", "frob"], 2, "Error: No such command 'frob'."),
    ({}, ["db", "revision"], 2, "Error: Missing option '--message' / '-m'."),
    ({}, ["admin", "create", "--password", "x"], 2, "Error: No such option '--password'."),
    ({}, ["admin", "create", "--password-stdin", "--app", "no_such_module:api"], 1, "Error: 无法导入应用 no_such_module:api"),
])
def test_a_failure_exits_with_its_status_and_says_why_in_one_line(tmp_path, auth, arguments, status, starts):
    if auth.get("port") == "FREE":
        auth = {**auth, "port": free_port()}
    folder = failing_project(tmp_path, **auth)
    ran = varnolith(folder, *arguments, stdin="a-long-password\n")
    assert ran.returncode == status, ran.stderr
    assert one_line(ran).startswith(starts), ran.stderr


BROKEN_SETTINGS = {
    "a missing colon": ("SmartKelvor:\n  environment:\n    model dev\n",
                        "config/settingsload.yaml 中的设置无效: environment: "),
    "a wrong indent": ("SmartKelvor:\n  environment:\n  model: dev\n   x: 1\n",
                       "config/settingsload.yaml 不是有效的 YAML: "),
    "an unknown dialect": ("SmartKelvor:\n  environment: {model: prod}\n  webapp: {}\n  auth: {}\n"
                           "  storage:\n    database:\n      - {name: Auth, dialect: postgresq, host: h, port: 1,"
                           " username: u, password: p, database: d}\n",
                           "config/settingsload.yaml 中的设置无效: storage.database.0.dialect: "),
}


@pytest.mark.parametrize("broken", BROKEN_SETTINGS)
@pytest.mark.parametrize("arguments, status", [
    (["db", "current"], 1), (["db", "downgrade", "-1"], 1), (["admin", "create", "--password-stdin"], 1),
    (["row-security", "sql"], 1), (["serve", "app:api", "--workers", "2"], 3), (["serve", "app:api"], 3),
])
def test_a_broken_settings_file_ends_every_command_with_one_line(tmp_path, broken, arguments, status):
    raw_yaml, starts = BROKEN_SETTINGS[broken]
    folder = make_project(tmp_path / "broken", raw_yaml=raw_yaml)
    (folder / "app.py").write_text(APP, encoding="utf-8")
    ran = varnolith(folder, *arguments, stdin="a-long-password\n")
    assert ran.returncode == status, ran.stderr
    assert one_line(ran).startswith("Error: " + starts), ran.stderr
    assert len([line for line in ran.stderr.splitlines() if line.startswith("Error: ")]) == 1, ran.stderr


def test_an_empty_password_makes_no_administrator(project):
    folder, database = project
    ran = varnolith(folder, "admin", "create", "--user", "empty", "--password-stdin", stdin="\n")
    assert ran.returncode == 1
    assert one_line(ran) == "Error: 密码为空，未创建管理员"
    assert pg_rows(database, "SELECT 1 FROM auth_user WHERE user_name = 'empty'") == []


# ---- the framework's revisions, both ways ----------------------------------------------------------


def auth_tables(folder, source):
    """The tables of "Auth" now, and the tables of it whose row security is on (PostgreSQL)."""
    if source["dialect"] == "sqlite":
        import sqlite3

        with sqlite3.connect(folder / source["database"]) as connection:
            names = [name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return sorted(names), []
    names = [name for (name,) in pg_rows(source["database"], "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")]
    secured = [name for (name,) in pg_rows(source["database"], "SELECT relname FROM pg_class WHERE relrowsecurity "
                                                               "AND relforcerowsecurity AND relkind = 'r'")]
    return sorted(names), sorted(secured)


FRAMEWORK_TABLES = ["alembic_version_auth", "auth_instance_lease", "auth_login_wait", "auth_rule", "auth_rule_declared",
                    "auth_rule_version", "auth_user", "choiceitem", "choiceset", "choiceslot", "varnolith_idempotency"]


@pytest.mark.parametrize("dialect", ["sqlite", "postgresql"])
def test_the_framework_revisions_downgrade_and_upgrade_again(tmp_path, dialect):
    """Upgraded: the framework's tables (with row security on PostgreSQL, the setting on); downgraded to
    the base of the framework's branch: none left but the version table; upgraded again: all back."""
    database = f"vn_cli_{uuid.uuid4().hex[:12]}"
    if dialect == "sqlite":
        source = {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}
    else:
        pg_execute(f'CREATE DATABASE "{database}"')
        source = pg_auth(database)
    config = production(source)
    config["auth"] = {**config["auth"], "tenant": {"enabled": True, "default_tenant_id": 1,
                                                   "row_security": dialect == "postgresql"}}
    folder = make_project(tmp_path / "project", config)
    secured = ["auth_user", "choiceitem", "choiceset", "choiceslot"] if dialect == "postgresql" else []
    try:
        assert varnolith(folder, "db", "upgrade").returncode == 0
        assert auth_tables(folder, source) == (FRAMEWORK_TABLES, secured)
        # a relative revision as the README writes it, and the revision reached said
        down = varnolith(folder, "db", "downgrade", "--source", "Auth", "-1")
        assert (down.returncode, down.stdout.splitlines()) == (0, ["Auth: downgraded to vn0003_bypass_role"]), down.stderr
        assert "varnolith_idempotency" not in auth_tables(folder, source)[0]
        down = varnolith(folder, "db", "downgrade", "--source", "Auth", "varnolith_core@base")
        assert down.returncode == 0, down.stderr
        assert down.stdout.splitlines() == ["Auth: downgraded to base"]
        assert auth_tables(folder, source) == (["alembic_version_auth"], [])
        assert varnolith(folder, "db", "current").stdout.splitlines() == [f"Auth: empty behind (heads: {HEAD})"]
        assert varnolith(folder, "db", "upgrade").returncode == 0
        assert auth_tables(folder, source) == (FRAMEWORK_TABLES, secured)
    finally:
        if dialect == "postgresql":
            pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')


def test_the_framework_revisions_move_the_policies_between_their_forms(tmp_path):
    """The policies of the framework's tables without the bypass at the head; downgraded one revision,
    in the earlier form that admitted every row under the bypass setting; upgraded, back without it."""
    database = f"vn_cli_{uuid.uuid4().hex[:12]}"
    pg_execute(f'CREATE DATABASE "{database}"')
    config = production(pg_auth(database))
    config["auth"] = {**config["auth"], "tenant": {"enabled": True, "default_tenant_id": 1, "row_security": True}}
    folder = make_project(tmp_path / "project", config)

    def policies():
        found = pg_rows(database, "SELECT tablename, qual, with_check FROM pg_policies WHERE policyname = 'varnolith_tenant'")
        assert sorted(table for table, _, _ in found) == ["auth_user", "choiceitem", "choiceset", "choiceslot"]
        assert all(qual == check for _, qual, check in found)
        return {"varnolith.bypass" in qual for _, qual, _ in found}

    try:
        assert varnolith(folder, "db", "upgrade").returncode == 0
        assert policies() == {False}
        down = varnolith(folder, "db", "downgrade", "--source", "Auth", "vn0002_login_waits")
        assert down.returncode == 0, down.stderr
        assert policies() == {True}
        assert varnolith(folder, "db", "upgrade").returncode == 0
        assert policies() == {False}
        assert varnolith(folder, "db", "current").stdout == f"Auth: {HEAD} up to date\n"
    finally:
        pg_execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')


def test_tables_a_development_start_made_join_the_history_by_a_stamp(tmp_path, pg_database):
    """A development start makes the tables itself; upgrading that database fails in one line (they exist),
    a stamp marks it as at the framework's head, and the models then differ in nothing from it."""
    database = pg_database()
    config = production(pg_auth(database))
    config["environment"]["model"] = "dev"
    folder = make_project(tmp_path / "project", config)
    (folder / "app.py").write_text(APP, encoding="utf-8")
    assert varnolith(folder, "policy", "seed").returncode == 0  # a start: in development it makes the tables
    upgraded = varnolith(folder, "db", "upgrade")
    assert upgraded.returncode == 1
    assert one_line(upgraded).startswith("Error: 数据源 Auth 的迁移失败: ")
    assert pg_rows(database, "SELECT to_regclass('alembic_version_auth')") == [(None,)]  # nothing of it kept
    stamped = varnolith(folder, "db", "stamp", "varnolith_core@head")
    assert (stamped.returncode, stamped.stdout) == (0, "Auth: stamped varnolith_core@head\n"), stamped.stderr
    assert varnolith(folder, "db", "current").stdout == f"Auth: {HEAD} up to date\n"
    compared = varnolith(folder, "db", "revision", "-m", "anything")
    assert (compared.returncode, compared.stdout) == (0, "Auth: no changes\n"), compared.stderr


# ---- without the extra "migrations" ---------------------------------------------------------------


def test_without_alembic_an_application_starts_as_before_and_the_migrations_say_what_to_install(run_emitting):
    """The package's modules are all imported at start (the routes' discovery): the migrations' are
    imported without Alembic, and Alembic's own files are no modules the discovery imports."""
    ran = run_emitting("""
        import sys
        sys.modules["alembic"] = None  # not installed
        from fastapi.testclient import TestClient
        from varnolith_core.app.lifehost import Application
        from varnolith_core.tools.schemaflow import MigrationError, Migrations

        application = Application()
        application.run()
        with TestClient(application.fastapi):
            pass
        emit(sorted(name for name in sys.modules if name.startswith("varnolith_core.migrations")))
        try:
            Migrations.upgrade()
        except MigrationError as error:
            emit(str(error))
    """)
    assert ran.messages("ERROR") == []
    assert ran.values == [["varnolith_core.migrations"], '迁移需要 Alembic，请安装: pip install "varnolith_core[migrations]"']
