"""What a database refuses, as the error handlers answer it on SQLite, PostgreSQL and MariaDB: a
duplicate, a required value left empty, a reference to a missing row, a row still referenced, a
failed check and values the columns cannot take as data, each with its code, the field the driver or
the statement names (else the table), and one WARNING line in the log: the client's mistakes, no
server failure."""

import uuid

import httpx
import pytest
from fastapi import FastAPI
from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from varnolith_core.exception.faultwire import register_exception_handlers

TABLES = [
    "CREATE TABLE ir_parent (id INTEGER PRIMARY KEY, code VARCHAR(10) UNIQUE, name VARCHAR(10) NOT NULL,"
    " qty INTEGER CHECK (qty >= 0), small SMALLINT, born DATE)",
    "CREATE TABLE ir_child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES ir_parent (id))",
    "INSERT INTO ir_parent (id, code, name, qty) VALUES (1, 'A', 'first', 1)",
    "INSERT INTO ir_child (id, parent_id) VALUES (1, 1)",
]

# mistake: the statement that makes it
STATEMENTS = {
    "duplicate": "INSERT INTO ir_parent (id, code, name) VALUES (2, 'A', 'second')",
    "duplicate_key": "INSERT INTO ir_parent (id, code, name) VALUES (1, 'B', 'second')",
    "required": "INSERT INTO ir_parent (id, code, name) VALUES (3, 'C', NULL)",
    "missing_reference": "INSERT INTO ir_child (id, parent_id) VALUES (2, 99)",
    "still_referenced": "DELETE FROM ir_parent WHERE id = 1",
    "check": "UPDATE ir_parent SET qty = -1 WHERE id = 1",
    "out_of_range": "UPDATE ir_parent SET small = 70000 WHERE id = 1",
    # bound: asyncpg refuses the value itself, naming its placeholder
    "out_of_range_bound": ("INSERT INTO ir_parent (id, code, name, small) VALUES (:id, :code, :name, :small)",
                           {"id": 5, "code": "E", "name": "fifth", "small": 70000}),
    "too_long": "UPDATE ir_parent SET code = 'ABCDEFGHIJKLMNOP' WHERE id = 1",
    "malformed": "UPDATE ir_parent SET born = 'not a date' WHERE id = 1",
    # no mistake of the client: a failure of the server
    "server": "UPDATE ir_nowhere SET qty = 1",
}

# mistake: (code, message, the field of a 422's error list) on SQLite, then PostgreSQL and MariaDB where they
# name more; None where the database takes the value
REPLIES = {
    "duplicate": [(409, "不允许重复数据: code", None)],
    "duplicate_key": [(409, "不允许重复数据: id", None), (409, "不允许重复数据: id", None),
                      (409, "不允许重复数据: PRIMARY", None)],
    "required": [(422, "缺少必填字段: name", "name")],
    "missing_reference": [(422, "引用的数据不存在", "ir_child"), (422, "引用的数据不存在: parent_id", "parent_id"),
                          (422, "引用的数据不存在: parent_id", "parent_id")],
    "still_referenced": [(409, "数据仍被其他数据引用，不能删除或修改", None)],
    # MariaDB reports a failed check as an operational error, not an integrity error
    "check": [(422, "数据不满足约束条件", "ir_parent")],
    "out_of_range": [None, (422, "值超出字段的范围", "ir_parent"), (422, "值超出字段的范围: small", "small")],
    "out_of_range_bound": [None, (422, "值超出字段的范围: small", "small"), (422, "值超出字段的范围: small", "small")],
    "too_long": [None, (422, "值超出字段的长度", "ir_parent"), (422, "值超出字段的长度: code", "code")],
    "malformed": [None, (422, "值的格式不正确", "ir_parent"), (422, "值的格式不正确: born", "born")],
    "server": [(500, "服务器内部错误", None)],
}
ITEMS = {"required": "该字段为必填项", "missing_reference": "引用的数据不存在", "check": "数据不满足约束条件",
         "out_of_range": "值超出字段的范围", "out_of_range_bound": "值超出字段的范围", "too_long": "值超出字段的长度",
         "malformed": "值的格式不正确"}
DIALECTS = ["sqlite", "postgresql", "mysql"]


def expected(mistake, dialect):
    replies = REPLIES[mistake]
    return replies[DIALECTS.index(dialect)] if len(replies) > 1 else replies[0]


def administer(dialect, sql):
    """`sql` run by the administrator of the PostgreSQL or MariaDB server, outside any transaction."""
    if dialect == "postgresql":
        import psycopg2

        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="test")
        connection.autocommit = True
    else:
        import pymysql

        connection = pymysql.connect(host="127.0.0.1", user="root")
    with connection.cursor() as cursor:
        cursor.execute(sql)
    connection.close()


@pytest.fixture(scope="module", params=DIALECTS)
def url(request, tmp_path_factory):
    """(the asynchronous URL of a database of this module's own, its dialect)."""
    dialect = request.param
    if dialect == "sqlite":
        yield f"sqlite+aiosqlite:///{tmp_path_factory.mktemp('ir') / 'ir.db'}", dialect
        return
    name = f"vn_ir_{uuid.uuid4().hex[:10]}"
    administer(dialect, f"CREATE DATABASE {name}")
    if dialect == "postgresql":
        yield f"postgresql+asyncpg://postgres@127.0.0.1:5432/{name}", dialect
        administer(dialect, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    else:
        yield f"mysql+aiomysql://root@127.0.0.1:3306/{name}", dialect
        administer(dialect, f"DROP DATABASE IF EXISTS {name}")


def served(url, dialect, mistakes):
    """Each mistake's statement run by a route of its own; the replies' JSON, in order."""
    import asyncio

    app = FastAPI()
    engine = create_async_engine(url, poolclass=NullPool)
    if dialect == "sqlite":
        from sqlalchemy import event

        @event.listens_for(engine.sync_engine, "connect")
        def enforce_foreign_keys(connection, _):
            cursor = connection.cursor()
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.close()

    @app.post("/run/{mistake}")
    async def run(mistake: str):
        statement = STATEMENTS[mistake]
        sql, parameters = statement if isinstance(statement, tuple) else (statement, {})
        async with engine.begin() as connection:
            await connection.execute(text(sql), parameters)
        return {"ran": mistake}

    register_exception_handlers(app)

    async def main():
        async with engine.begin() as connection:
            for statement in TABLES:
                await connection.execute(text(statement))
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            replies = [(await client.post(f"/run/{mistake}")).json() for mistake in mistakes]
        await engine.dispose()
        return replies

    return asyncio.run(main())


def test_refusals_are_answered_by_kind(url, package_log):
    url, dialect = url
    replies = served(url, dialect, list(STATEMENTS))
    expectations = {mistake: expected(mistake, dialect) for mistake in STATEMENTS}
    taken = [mistake for mistake, expectation in expectations.items() if expectation is None]
    assert [reply for mistake, reply in zip(STATEMENTS, replies) if mistake in taken] == [{"ran": m} for m in taken]
    refused = [(mistake, reply) for mistake, reply in zip(STATEMENTS, replies) if mistake not in taken]
    assert {mistake: (reply["code"], reply["message"]) for mistake, reply in refused} == {
        mistake: expectations[mistake][:2] for mistake, _ in refused}
    failed = [reply for mistake, reply in refused if mistake == "server"]
    refused = [(mistake, reply) for mistake, reply in refused if mistake != "server"]
    assert [reply["name"] for reply in failed] == ["Exception (http://testserver/run/server)"]
    for mistake, reply in refused:
        kind = "DataError" if mistake in ("out_of_range", "out_of_range_bound", "too_long", "malformed") else \
            "IntegrityError"
        assert reply["name"] == f"{kind} (http://testserver/run/{mistake})"
        # a 422 lists the field (else the table) as every validation failure does; a 409 shows the driver's text
        if reply["code"] == 422:
            assert reply["error"] == [{"field": expectations[mistake][2], "message": ITEMS[mistake]}], reply
        else:
            assert isinstance(reply["error"], str)
    # each logged once at WARNING, with the kind and the driver's own text; only the server's failure at ERROR
    errors = [message for level, message in package_log if level == "ERROR"]
    assert len(errors) == 1 and "Exception (http://testserver/run/server)" in errors[0]
    warnings = [message for level, message in package_log if level == "WARNING" and "Error (http" in message]
    assert len(warnings) == len(refused)
    for message, (_, reply) in zip(warnings, refused):
        assert f"{reply['name']}: {reply['message']} - " in message
