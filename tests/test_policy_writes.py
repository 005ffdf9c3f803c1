"""Changes of the stored policy on every backend of "Auth" (SQLite, PostgreSQL, MariaDB): a rule stored
meanwhile elsewhere counts as present, identical grants at once store the rule once, a revocation removes
every stored copy, a change and the version's growth commit together, and rules stored twice by an
earlier version are merged at start whatever auth.rebuild_auth_rule says."""

import uuid

import pytest

from conftest import DEFAULT_SETTINGS, pg_auth, settings

SQLITE_AUTH = {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db", "connect_args": {"timeout": 30}}


def maria_sql(sql, database=None):
    import pymysql

    connection = pymysql.connect(host="127.0.0.1", user="root", database=database, autocommit=True)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
    finally:
        connection.close()


@pytest.fixture
def maria_database():
    """make() -> the name of a new MariaDB database of this test's own, dropped afterwards."""
    made = []

    def make():
        name = f"vn_{uuid.uuid4().hex[:16]}"
        maria_sql(f"CREATE DATABASE `{name}`")
        made.append(name)
        return name

    yield make
    for name in made:
        maria_sql(f"DROP DATABASE IF EXISTS `{name}`")


def maria_auth(database):
    return {"name": "Auth", "dialect": "mysql", "host": "127.0.0.1", "port": 3306, "username": "root",
            "database": database}


@pytest.fixture(params=["sqlite", "postgresql", "mariadb"])
def auth_source(request, pg_database, maria_database):
    """The data source "Auth" on a database of this test's own, on each backend."""
    if request.param == "sqlite":
        return SQLITE_AUTH
    return pg_auth(pg_database()) if request.param == "postgresql" else maria_auth(maria_database())


def config(source, rebuild=True):
    return settings(storage={"database": [source], "redis": [], "disk": []},
                    auth={**DEFAULT_SETTINGS["auth"], "rebuild_auth_rule": rebuild})


# What the script below shares: the engine, raw statements on "Auth", the stored copies of a member's rule.
COMMON = """
import asyncio
from sqlalchemy import text
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.services.policydesk import PermissionService

engine = PermissionEngine()
enforcer = engine.get_async_enforcer()


async def sql(statement):
    async with engine.engine.begin() as connection:
        result = await connection.execute(text(statement))
        return [list(row) for row in result.all()] if result.returns_rows else None


async def copies(member):
    return (await sql(f"select count(*) from auth_rule where v0 = '{member}'"))[0][0]


async def without_unique_index():
    # as a table of an earlier version, which could hold a rule twice
    if engine.engine.dialect.name in ("postgresql", "sqlite"):
        await sql("drop index uq_auth_rule_fields")


def allowed(member):
    return enforcer.enforce(member, "item", "read")
"""

WRITES = COMMON + """

async def main():
    service = PermissionService()
    await service.initialize({"clerk": {"item": ["read"]}})
    # another process stored the rule meanwhile: the grant counts it as present
    await sql("insert into auth_rule (ptype, v0, v1) values ('g', 'user::amy', 'role::clerk')")
    await service.add_role_for_user(user="amy", role="clerk")
    # sixteen identical grants at once
    answers = await asyncio.gather(*[enforcer.add_grouping_policy("user::ben", "role::clerk") for _ in range(16)])
    emit({"amy": [await copies("user::amy"), allowed("user::amy")],
          "ben": [await copies("user::ben"), allowed("user::ben"), sorted(answers)]})

    # copies stored by an earlier version: a revocation removes them all
    await without_unique_index()
    for _ in range(3):
        await sql("insert into auth_rule (ptype, v0, v1) values ('g', 'user::cat', 'role::clerk')")
    await enforcer.load_policy()
    cat = [allowed("user::cat"), await enforcer.delete_role_for_user("user::cat", "role::clerk")]
    # a grant stored elsewhere that this process has not loaded yet
    await sql("insert into auth_rule (ptype, v0, v1) values ('g', 'user::dan', 'role::clerk')")
    dan = [allowed("user::dan"), await enforcer.delete_role_for_user("user::dan", "role::clerk")]
    await enforcer.load_policy()
    emit({"cat": cat + [await copies("user::cat"), allowed("user::cat")],
          "dan": dan + [await copies("user::dan"), allowed("user::dan")]})

    # the change and the version's growth commit together: without the version row nothing is stored
    before = await sql("select version from auth_rule_version where id = 1")
    await sql("delete from auth_rule_version")
    try:
        await service.add_role_for_user(user="eve", role="clerk")
    except RuntimeError as error:
        emit(str(error))
    try:
        await enforcer.delete_role_for_user("user::amy", "role::clerk")
    except RuntimeError as error:
        emit(str(error))
    emit({"eve": [await copies("user::eve"), allowed("user::eve")], "amy": await copies("user::amy"),
          "version": before})


asyncio.run(main())
"""


def test_grants_are_idempotent_revocations_remove_every_copy_and_both_grow_the_version(run_emitting, auth_source):
    ran = run_emitting(WRITES, config(auth_source), timeout=90)
    granted, revoked, refused_grant, refused_revocation, after = ran.values
    assert granted == {"amy": [1, True], "ben": [1, True, [False] * 15 + [True]]}
    assert revoked == {"cat": [True, True, 0, False], "dan": [False, True, 0, False]}
    assert refused_grant == refused_revocation == "auth_rule_version 中缺少版本行 (id = 1)"
    # nothing stored, nothing removed; the process's own policy unchanged too
    assert after["eve"] == [0, False] and after["amy"] == 1 and after["version"][0][0] > 0
    assert ran.messages("WARNING") == [] and ran.messages("ERROR") == []


MERGED = COMMON + """

async def main():
    await engine.check_table()
    await without_unique_index()
    for places in ["'g', 'user::amy', 'role::clerk', NULL", "'g', 'user::amy', 'role::clerk', NULL",
                   "'g', 'user::amy', 'role::clerk', ''", "'p', 'role::clerk', 'item', 'read'",
                   "'p', 'role::clerk', 'item', 'read'"]:
        await sql(f"insert into auth_rule (ptype, v0, v1, v2) values ({places})")
    before = (await sql("select version from auth_rule_version where id = 1"))[0][0]
    await PermissionService().initialize({"clerk": {"item": ["read"]}})
    emit({"rules": sorted(await sql("select ptype, v0, v1, coalesce(v2, '') from auth_rule where v0 in "
                                    "('user::amy', 'role::clerk')")),
          "grown": (await sql("select version from auth_rule_version where id = 1"))[0][0] > before,
          "policy": [enforcer.get_policy(), enforcer.get_grouping_policy()]})
    # revoked once, it is gone
    await enforcer.delete_role_for_user("user::amy", "role::clerk")
    await enforcer.load_policy()
    emit([await copies("user::amy"), allowed("user::amy")])


asyncio.run(main())
"""


@pytest.mark.parametrize("rebuild", [True, False], ids=["rebuild", "no-rebuild"])
def test_rules_stored_twice_by_an_earlier_version_are_merged_at_start(run_emitting, auth_source, rebuild):
    ran = run_emitting(MERGED, config(auth_source, rebuild), timeout=90)
    merged, revoked = ran.values
    assert merged["rules"] == [["g", "user::amy", "role::clerk", ""], ["p", "role::clerk", "item", "read"]]
    assert merged["grown"]
    policy, grouping = merged["policy"]
    assert policy == [["role::clerk", "item", "read"]] and grouping.count(["user::amy", "role::clerk"]) == 1
    assert revoked == [0, False]
