"""Generated code on real databases: a schema of its own on SQLite, PostgreSQL and MariaDB with the
shapes that real databases have (keys that refer to their own table, two keys to one table, key
columns not named *_id, CamelCase, composite keys, association tables, names Python cannot use,
types without a Python counterpart), generated whole; then, in a fresh interpreter, every module
compiled and imported on its own with working mappers, rows read through DataService and the
generated controllers serving read, query and create.

Tables of features that real schemas have (FEATURES): no primary key, a view whose first column
repeats, dates with and without defaults, defaults of the database, a foreign key over two columns,
computed and identity columns, binary values, MySQL's SET, types SQLAlchemy does not know, unsigned
integers, materialized views and keys to another schema. Each is created with the fewest fields
that the database needs, read back with the database's values, paged through and its relationships
followed."""

import ast
import base64
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import uuid
from datetime import datetime, timedelta
from decimal import Decimal

import pytest

from conftest import REPO, EMIT_PRELUDE, Emitted, settings

COMMON = """
CREATE TABLE author (author_id bigint NOT NULL PRIMARY KEY, name varchar(40) NOT NULL, "from" varchar(20),
                     _hidden integer, metadata varchar(20), "\ufb01le" varchar(20), date date);
CREATE TABLE "class" (id {serial}, label varchar(20));
CREATE TABLE employee (employee_id {serial}, reports_to integer REFERENCES employee (employee_id),
                       class_id integer REFERENCES "class" (id), name varchar(20));
CREATE TABLE language (language_id {serial}, name varchar(20) NOT NULL);
CREATE TABLE film (film_id {serial}, title varchar(40) NOT NULL,
                   language_id integer NOT NULL REFERENCES language (language_id),
                   original_language_id integer REFERENCES language (language_id), amount decimal(10, 2),
                   {film_types});
CREATE TABLE "Artist" ("ArtistId" {serial}, "Name" varchar(20));
CREATE TABLE "Album" ("AlbumId" {serial}, "Title" varchar(20),
                      "ArtistId" integer NOT NULL REFERENCES "Artist" ("ArtistId"));
CREATE TABLE film_author (film_id integer NOT NULL REFERENCES film (film_id),
                          author_id bigint NOT NULL REFERENCES author (author_id), PRIMARY KEY (film_id, author_id));
CREATE TABLE rate (day date NOT NULL, code varchar(3) NOT NULL, rate decimal(8, 4), PRIMARY KEY (day, code));
CREATE TABLE _9lives (id bigint NOT NULL PRIMARY KEY, n integer);
CREATE TABLE "__init__" (id bigint NOT NULL PRIMARY KEY, note varchar(20));
CREATE TABLE visit (visit_id {serial}, note varchar(20), seen {seen}, noted {noted} DEFAULT CURRENT_TIMESTAMP{clock});
CREATE TABLE profile (author_id bigint NOT NULL PRIMARY KEY REFERENCES author (author_id), bio varchar(20));
CREATE TABLE grade (id integer NOT NULL PRIMARY KEY, label varchar(20));
CREATE VIEW v_film AS SELECT film_id, title, amount FROM film;
INSERT INTO author (author_id, name, "from", _hidden, metadata, "\ufb01le", date)
    VALUES (7, 'ann', 'here', 1, 'm', 'f', '2024-01-02');
INSERT INTO author (author_id, name) VALUES (8, 'bea');
INSERT INTO "class" (label) VALUES ('first');
INSERT INTO employee (reports_to, class_id, name) VALUES (NULL, 1, 'boss');
INSERT INTO employee (reports_to, class_id, name) VALUES (1, 1, 'staff');
INSERT INTO language (name) VALUES ('en');
INSERT INTO language (name) VALUES ('fr');
INSERT INTO film (title, language_id, original_language_id, amount{film_columns})
    VALUES ('one', 1, 2, 9.5{film_values});
INSERT INTO "Artist" ("Name") VALUES ('band');
INSERT INTO "Album" ("Title", "ArtistId") VALUES ('first', 1);
INSERT INTO film_author VALUES (1, 7);
INSERT INTO rate VALUES ('2024-01-02', 'EUR', 1.2345);
INSERT INTO _9lives VALUES (9, 1);
INSERT INTO "__init__" VALUES (3, 'x');
INSERT INTO visit (note, seen, noted) VALUES ('first', '2024-01-02 03:04:05', '2024-01-02 03:04:05');
INSERT INTO profile VALUES (7, 'writes');
INSERT INTO grade VALUES (1, 'first');
"""

# The feature tables, written for every dialect with the spellings of FEATURE_TYPES.
FEATURES = """
CREATE TABLE log_entry (at {ts} NOT NULL, who varchar(10) NOT NULL, what varchar(20));
CREATE TABLE store (store_no integer NOT NULL, city varchar(20) NOT NULL, CONSTRAINT store_no_once UNIQUE (store_no));
CREATE TABLE staff (staff_id {serial}, store_no integer NOT NULL REFERENCES store (store_no), name varchar(10));
CREATE VIEW v_store_city AS SELECT city, store_no FROM store;
CREATE TABLE rental (rental_id {serial}, rented_at {ts} NOT NULL, returned_at {ts_null}, born date,
                     last_update {ts} NOT NULL DEFAULT CURRENT_TIMESTAMP, active boolean NOT NULL DEFAULT {true},
                     level integer NOT NULL DEFAULT 1, note varchar(10) DEFAULT 'new');
CREATE TABLE member (member_code {uuid_key}, name varchar(10) NOT NULL);
CREATE TABLE order_line (order_no integer NOT NULL, line_no integer NOT NULL, item varchar(10),
                         PRIMARY KEY (order_no, line_no));
CREATE TABLE shipment (shipment_id {serial}, order_no integer NOT NULL, line_no integer NOT NULL,
                       FOREIGN KEY (order_no, line_no) REFERENCES order_line (order_no, line_no));
CREATE TABLE item (item_id {identity}, price decimal(8, 2) NOT NULL, qty integer NOT NULL,
                   total decimal(10, 2) GENERATED ALWAYS AS (price * qty) STORED{item_extra});
CREATE TABLE picture (picture_id {serial}, data {blob} NOT NULL, thumb {blob});
CREATE TABLE place (place_id {serial}, name varchar(10) NOT NULL, {unknown});
INSERT INTO log_entry VALUES ('2024-01-02 03:04:05', 'ann', 'in');
INSERT INTO log_entry VALUES ('2024-01-02 03:04:05', 'bob', NULL);
INSERT INTO store VALUES (1, 'Lyon');
INSERT INTO store VALUES (2, 'Lyon');
INSERT INTO staff (store_no, name) VALUES (2, 'sam');
INSERT INTO order_line VALUES (1, 1, 'a');
INSERT INTO order_line VALUES (1, 2, 'b');
INSERT INTO shipment (order_no, line_no) VALUES (1, 2);
INSERT INTO picture (data) VALUES ({png});
INSERT INTO place (name, {unknown_columns}) VALUES ('here', {unknown_values});
"""
PNG = b"\x89PNG\r\n\x1a\n\x00\xff"  # not UTF-8
FEATURE_TYPES = {
    "sqlite": dict(ts="timestamp", ts_null="timestamp", true="1", serial="integer PRIMARY KEY",
                   uuid_key="varchar(32) NOT NULL PRIMARY KEY DEFAULT (lower(hex(randomblob(16))))",
                   identity="integer PRIMARY KEY", item_extra="", blob="blob", png=f"X'{PNG.hex()}'",
                   unknown="odd", unknown_columns="odd", unknown_values="'x'"),
    "postgresql": dict(ts="timestamp", ts_null="timestamp", true="true", serial="serial PRIMARY KEY",
                       uuid_key="uuid NOT NULL PRIMARY KEY DEFAULT gen_random_uuid()",
                       identity="bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY", item_extra="", blob="bytea",
                       png=f"'\\x{PNG.hex()}'::bytea", unknown="spot point, code bpchar",
                       unknown_columns="spot, code", unknown_values="'(1,2)', 'ab'"),
    "mysql": dict(ts="datetime", ts_null="datetime NULL", true="1", serial="integer NOT NULL AUTO_INCREMENT PRIMARY KEY",
                  uuid_key="char(36) NOT NULL PRIMARY KEY DEFAULT uuid()",
                  identity="bigint NOT NULL AUTO_INCREMENT PRIMARY KEY",
                  item_extra=", stock integer unsigned NOT NULL DEFAULT 0", blob="blob", png=f"X'{PNG.hex()}'",
                  unknown="geom geometry", unknown_columns="geom", unknown_values="ST_GeomFromText('POINT(1 2)')"),
}

SQLITE_DDL = COMMON.format(
    serial="integer PRIMARY KEY", seen="datetime", noted="timestamp", clock="", film_types="info json, flag boolean",
    film_columns=", info, flag", film_values=", '[1, 2]', 1") + FEATURES.format(**FEATURE_TYPES["sqlite"])

PG_DDL = """
CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
CREATE TYPE mood AS ENUM ('happy', 'sad');
""" + COMMON.format(
    serial="serial PRIMARY KEY", seen="timestamp", noted="timestamptz", clock=", clock timetz",
    film_types="rating mood, tags text[], scores integer[], info jsonb, doc json, uid uuid, runtime interval, "
               "addr inet, price money, body xml, spot point, search tsvector, stock posint, at timestamptz, "
               "flag boolean",
    film_columns=", rating, tags, scores, info, doc, uid, runtime, addr, price, body, spot, search, stock, at, flag",
    film_values=", 'sad', '{a,b}', '{1,2}', '{\"k\": 1}', '[1]', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
                "'1 hour', '10.0.0.1', 12.5, '<a/>', '(1,2)', 'a fat cat', 3, now(), true") + """
COMMENT ON COLUMN v_film.title IS 'a long comment, which says a lot,   with commas and "quotes" in it, and more, '
    'and more words, and more words, and more words, and more words, and more words, to the end';
""" + FEATURES.format(**FEATURE_TYPES["postgresql"]) + """
CREATE MATERIALIZED VIEW mv_store AS SELECT store_no, city FROM store;
CREATE SCHEMA other;
CREATE TABLE other.region (region_id integer PRIMARY KEY);
CREATE TABLE branch (branch_id serial PRIMARY KEY, region_id integer REFERENCES other.region (region_id));
"""

MARIA_DDL = (COMMON.format(
    serial="integer NOT NULL AUTO_INCREMENT PRIMARY KEY", seen="datetime", noted="timestamp NULL", clock="",
    film_types="flag tinyint(1), small tinyint(4), yr year, rating enum('G', 'PG'), doc json, at datetime",
    film_columns=", flag, small, yr, rating, doc, at", film_values=", 1, 4, 2024, 'PG', '[1]', now()"
) + FEATURES.format(**FEATURE_TYPES["mysql"]) + """
CREATE TABLE film_feature (film_feature_id integer NOT NULL AUTO_INCREMENT PRIMARY KEY,
                           features set('Trailers', 'Commentaries', 'Deleted Scenes'));
INSERT INTO film_feature (features) VALUES ('Trailers,Commentaries');
CREATE TABLE address (address_id integer NOT NULL AUTO_INCREMENT PRIMARY KEY, address varchar(50) NOT NULL,
                      location geometry NOT NULL, spot point REF_SYSTEM_ID=4326);
INSERT INTO address (address, location) VALUES ('47 MySakila Drive', ST_GeomFromText('POINT(-112.8 49.6)'));
""").replace('"', "`")

TABLES = ["Album", "Artist", "__init__", "_9lives", "author", "class", "employee", "film", "film_author",
          "grade", "language", "profile", "rate", "visit", "log_entry", "store", "staff", "rental", "member",
          "order_line", "shipment", "item", "picture", "place"]
# tables whose key is not one integer column, and views: no routes by key
NO_KEY_ROUTES = {"film_author", "rate", "log_entry", "member", "order_line", "v_film", "v_store_city", "mv_store"}
FILES = {"__init__": "init__", "_9lives": "t9lives", "class": "class_"}

# The modules compiled and imported one by one, each time with nothing generated loaded before,
# then DataService and the controllers at work.
USE = """
import asyncio, gc, importlib, json, sys
from datetime import datetime, timezone
from pathlib import Path
from sqlalchemy.orm import configure_mappers

sys.path.insert(0, "out")
SCHEMA = {schema!r}
modules = sorted(str(p.relative_to("out").with_suffix("")).replace("/", ".")
                 for p in Path("out", SCHEMA, "generate").rglob("*.py") if p.stem != "__init__")
alone = {{}}
for name in modules:
    for loaded in [m for m in sys.modules if m == SCHEMA or m.startswith(SCHEMA + ".")]:
        del sys.modules[loaded]
    gc.collect()
    compile(Path("out", *name.split(".")).with_suffix(".py").read_text(encoding="utf-8"), name, "exec")
    try:
        importlib.import_module(name)
        configure_mappers()
        alone[name] = "ok"
    except Exception as error:
        alone[name] = f"{{type(error).__name__}}: {{error}}"
emit(alone)

from fastapi import FastAPI
import httpx
from sqlmodel.ext.asyncio.session import AsyncSession
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth import auth_registry
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin, AuthUser
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from sqlalchemy import inspect as sa_inspect
from sqlalchemy.orm import selectinload
from sqlmodel import Session, select
from varnolith_core.tools.realmguard import TenantManager

entities, routers = {{}}, {{}}
for name in modules:
    module = importlib.import_module(name)
    for key, value in vars(module).items():
        if isinstance(value, AuthRouter):
            routers[name] = value
        elif getattr(value, "__table__", None) is not None and value.__module__ == name:
            entities[value.__table__.name] = (value, getattr(module, key + "Response"))

auth_registry.metadata.create_all(DBEngineService.get_auth_engine())
with Session(DBEngineService.get_auth_engine()) as session:
    session.add(AuthUser(user_name="admin", pass_word=AuthService.hash_password("secret-pw")))
    session.commit()

READS = {reads!r}
CREATES = {creates!r}
DATED = {dated!r}
FEATURED = {featured!r}
FOLLOW = {follow!r}
REFUSED = {refused!r}

def router_of(table):
    return next(r for r in routers.values() if r.auth_obj.split(".")[-1] == table)

def identity(row):
    return list(sa_inspect(row).identity)

def related(row, relationship):
    value = getattr(row, relationship.key)
    if relationship.uselist:
        return sorted(identity(other) for other in value)
    return None if value is None else identity(value)

async def main():
    TenantManager.set_from_token(user_name="admin", tenant_id=None, tenant_enabled=False)
    engine = DatabaseEngine().get_async_engine({source!r})
    read, pages = {{}}, {{}}
    async with AsyncSession(engine) as db:
        for table, key in READS.items():
            model, response = entities[table]
            row = await DataService.read(db, key, model_class=model, response_class=response)
            read[table] = sorted(row.model_dump(mode="json"))
        for table, (model, response) in sorted(entities.items()):
            page = await DataService.query(db, QueryRequest(format="page", page=1, size=5), model_class=model,
                                           response_class=response)
            pages[table] = len(page.rows)
    emit(read)
    emit(pages)
    await PermissionService().initialize(AuthRouter.permission_rules)
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        token = await AuthService.login(db=db, auth_login=AuthLogin(user_name="admin", pass_word="secret-pw"))
    app = FastAPI()
    for router in routers.values():
        app.include_router(router)
    register_exception_handlers(app)
    served = {{}}
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver",
                                 headers={{"Authorization": f"Bearer {{token}}"}}) as client:
        for table, (model, response) in sorted(entities.items()):
            router = next(r for r in routers.values() if r.auth_obj.split(".")[-1] == table)
            prefix = router.prefix
            answers = []
            if table in CREATES:
                reply = (await client.post(prefix + "/create", json=CREATES[table])).json()
                answers.append(reply["success"] or reply)
            if table in READS:
                answers.append((await client.get(f"{{prefix}}/{{READS[table]}}")).json()["success"])
            reply = (await client.post(prefix + "/query", json={{"format": "page", "page": 1, "size": 5}})).json()
            answers.append(reply["success"] or reply)
            paths = sorted({{route.path[len(prefix):] for route in router.routes}})
            served[table] = [answers, paths]
        # rows of date-time columns created, then read back by key
        prefix = next(r for r in routers.values() if r.auth_obj.split(".")[-1] == "visit").prefix
        clock, dated = [datetime.now().isoformat(), datetime.now(timezone.utc).isoformat()], []
        for body in DATED:
            reply = (await client.post(prefix + "/create", json=body)).json()
            if not reply["success"]:
                dated.append(reply["code"])
                continue
            row = (await client.get(f"{{prefix}}/{{reply['data']['visit_id']}}")).json()["data"]
            dated.append(row)
        clock += [datetime.now().isoformat(), datetime.now(timezone.utc).isoformat()]
        # the feature tables: a row created with the fewest fields, read back by key or found by a field,
        # the table paged through one row a page, and a row of the fixture read
        featured = {{}}
        for table, (body, find, order, existing, change) in FEATURED.items():
            model, response = entities[table]
            prefix = router_of(table).prefix
            by_key = any(route.path == prefix + "/{{primary_id}}" for route in router_of(table).routes)
            created = back = None
            if body is not None:
                reply = (await client.post(prefix + "/create", json=body)).json()
                created = reply["data"] if reply["success"] else reply
            if body is not None and "success" not in created:
                if by_key:
                    key = sa_inspect(model).get_property_by_column(model.__table__.primary_key.columns[0]).key
                    back = (await client.get(f"{{prefix}}/{{created[key]}}")).json()["data"]
                else:
                    condition = {{"field": find, "op": "=", "val": created[find]}}
                    back = (await client.post(prefix + "/query", json={{"format": "list", "type": "and",
                                                                       "conditions": [condition]}})).json()["data"]
            rows, page = [], 1
            while True:
                reply = (await client.post(prefix + "/query", json={{
                    "format": "page", "page": page, "size": 1,
                    "orderby": [{{"field": field}} for field in order]}})).json()["data"]
                rows += reply["rows"]
                if page >= reply["total"]:
                    break
                page += 1
            known = existing and (await client.get(f"{{prefix}}/{{existing}}")).json()["data"]
            if change:  # the new row changed, then read again
                key = sa_inspect(model).get_property_by_column(model.__table__.primary_key.columns[0]).key
                reply = (await client.put(f"{{prefix}}/{{created[key]}}", json=change)).json()
                back = (await client.get(f"{{prefix}}/{{created[key]}}")).json()["data"] if reply["success"] else reply
            featured[table] = [created, back, rows, known]
        clock += [datetime.now().isoformat()]
        # a parent row whose children refer to it: the database's rule for the key decides, the ORM never
        # rewrites the children
        language = router_of("language").prefix
        deleted = (await client.delete(f"{{language}}/2")).json()["success"]
        film = (await client.get(router_of("film").prefix + "/1")).json()["data"]["original_language_id"]
        # new rows the database or the model cannot take, and bodies that are no JSON
        refusals = []
        for table, body in REFUSED:
            reply = (await client.post(router_of(table).prefix + "/create", json=body)).json()
            refusals.append([reply["code"], reply["message"], reply["error"]])
        for route in ("/create", "/query"):
            reply = await client.post(router_of("language").prefix + route, content=b"\\x82",
                                      headers={{"content-type": "application/json"}})
            refusals.append([reply.status_code, reply.json()["success"], reply.json()["code"]])
    emit(served)
    emit([clock, dated])
    emit(featured)
    emit([deleted, film])
    followed = {{}}
    async with AsyncSession(engine) as db:
        for table in FOLLOW:
            model = entities[table][0]
            relationships = list(sa_inspect(model).relationships)
            loaded = select(model).options(*[selectinload(getattr(model, r.key)) for r in relationships])
            followed[table] = sorted(
                [identity(row), {{r.key: related(row, r) for r in relationships}}]
                for row in (await db.exec(loaded)).all())
    emit(followed)
    emit(refusals)
    for e in DatabaseEngine()._async_pools.values():
        await e.dispose()

asyncio.run(main())
"""

# rows read by key through DataService and the read route
READS = {"author": 7, "class": 1, "employee": 2, "language": 1, "film": 1, "Artist": 1, "Album": 1,
         "_9lives": 9, "__init__": 3, "visit": 1, "profile": 7, "grade": 1}
CREATES = {
    "author": {"name": "bob", "from_": "there", "hidden": 2, "metadata_": "n", "file": "g", "date_": "2024-02-03"},
    "language": {"name": "de"},
    "employee": {"name": "new", "reports_to": 1, "class_id": 1},
    "Album": {"Title": "second", "ArtistId": 1},
    "film_author": {"film_id": 1, "author_id": 8},
    "rate": {"day": "2024-01-03", "code": "USD", "rate": "1.5"},
    # keys the caller gives: one that refers to another row, and an integer key without a sequence
    # (on SQLite an integer key numbers itself, and the key sent is left out)
    "profile": {"author_id": 8, "bio": "reads"},
    "grade": {"id": 2, "label": "second"},
}


# The feature tables: (the fewest fields of a new row, the field that finds it where no route reads by key,
# the fields that order the pages, the key of a fixture row to read, a change of the new row); a view has no
# new row.
STANDARD_B64, URLSAFE_B64 = "+/8AiQ==", "-_8AiQ=="  # the bytes fb ff 00 89, sent and answered
FEATURED = {
    "log_entry": [{"at": "2024-05-06T07:08:09", "who": "cy"}, "who", ["who"], None, None],
    "store": [{"store_no": 3, "city": "Nice"}, None, ["store_no"], None, None],
    "staff": [{"store_no": 3}, None, ["staff_id"], None, None],
    "v_store_city": [None, None, ["store_no"], None, None],
    "rental": [{"rented_at": "2024-05-06T07:08:09"}, None, ["rental_id"], None, None],
    "member": [{"name": "m"}, "name", ["name"], None, None],
    "order_line": [{"order_no": 2, "line_no": 1}, "order_no", ["order_no", "line_no"], None, None],
    "shipment": [{"order_no": 1, "line_no": 1}, None, ["shipment_id"], None, None],
    "item": [{"price": "2.50", "qty": 3}, None, ["item_id"], None, None],
    "picture": [{"data": STANDARD_B64}, None, ["picture_id"], 1, {"data": STANDARD_B64, "thumb": STANDARD_B64}],
    "place": [{"name": "new"}, None, ["place_id"], 1, None],
}
FOLLOW = ["order_line", "shipment", "store", "staff"]


def check_features(features, clock, place_columns):
    """What the feature tables answered: {table: [created row, row read back, rows paged, fixture row]}."""
    refused = {table: created for table, (created, _, _, _) in features.items() if created and "success" in created}
    assert not refused, refused
    log, store, view = features["log_entry"], features["store"], features["v_store_city"]
    # rows that share a value stay apart: no key, a key of a unique column, a view whose first column repeats
    # (the query route writes date-times with a blank, the read route with a T)
    assert log[1] == [{"at": "2024-05-06 07:08:09", "who": "cy", "what": None}]
    assert [(row["at"], row["who"]) for row in log[2]] == [("2024-01-02 03:04:05", "ann"),
                                                          ("2024-01-02 03:04:05", "bob"), ("2024-05-06 07:08:09", "cy")]
    assert store[1] == {"store_no": 3, "city": "Nice"} and [row["city"] for row in store[2]] == ["Lyon", "Lyon", "Nice"]
    assert view[2] == [{"city": "Lyon", "store_no": 1}, {"city": "Lyon", "store_no": 2}, {"city": "Nice", "store_no": 3}]
    # dates stay null, the database's defaults come back, its current time by the factory
    rental = features["rental"][1]
    assert {name: rental[name] for name in ("rented_at", "returned_at", "born", "active", "level", "note")} == {
        "rented_at": "2024-05-06T07:08:09", "returned_at": None, "born": None, "active": True, "level": 1, "note": "new"}
    before, after = datetime.fromisoformat(clock[0]), datetime.fromisoformat(clock[-1])
    assert before.replace(microsecond=0) <= datetime.fromisoformat(rental["last_update"]) <= after + timedelta(seconds=1)
    member = features["member"][1]
    assert len(member) == 1 and member[0]["name"] == "m" and len(member[0]["member_code"].replace("-", "")) == 32
    # a foreign key over two columns, and the rows paged by both
    assert features["shipment"][1] == {"shipment_id": 2, "order_no": 1, "line_no": 1}
    assert [[row["order_no"], row["line_no"], row["item"]] for row in features["order_line"][2]] == [
        [1, 1, "a"], [1, 2, "b"], [2, 1, None]]
    # the database computes the total and numbers the key
    item = features["item"][1]
    assert item["item_id"] == 1 and Decimal(item["total"]) == Decimal("7.5")
    # binary values as base64 text, read and query alike; sent in either alphabet
    created, back, rows, known = features["picture"]
    assert created["data"] == back["data"] == back["thumb"] == URLSAFE_B64 and created["thumb"] is None
    assert known["data"] == rows[0]["data"] == base64.urlsafe_b64encode(PNG).decode() and rows[1]["data"] == URLSAFE_B64
    # a type that SQLAlchemy does not know is no required field, and reads as the driver gives it
    created, back, rows, known = features["place"]
    assert created == {"place_id": 2, "name": "new", **dict.fromkeys(place_columns)}
    assert {name: known[name] for name in place_columns} == {name: rows[0][name] for name in place_columns}
    return known


def check_followed(followed):
    assert followed == {
        "order_line": [[[1, 1], {"shipments": [[2]]}], [[1, 2], {"shipments": [[1]]}], [[2, 1], {"shipments": []}]],
        "shipment": [[[1], {"order_line": [1, 2]}], [[2], {"order_line": [1, 1]}]],
        "store": [[[1], {"staffs": []}], [[2], {"staffs": [[1]]}], [[3], {"staffs": [[2]]}]],
        "staff": [[[1], {"store_no_store": [2]}], [[2], {"store_no_store": [3]}]],
    }


def check_refused_delete(deleted, film, enforced):
    """Deleting a language that a film refers to: the database refuses it where it enforces its keys, and the
    film is never rewritten."""
    assert film == 2
    if enforced:
        assert deleted is False


# Rows of the table visit created with date-time values, then read back by key: (body, what reads back:
# "now" for the naive factory's local time, "utc now" for the aware factory's, "utc time" for the time of
# day with a time zone, a number for the code of a refusal). A column without a time zone takes naive values, one with a time zone aware values.
NAIVE, AWARE = "2024-05-06T07:08:09", "2024-05-06T07:08:09+02:00"
NAIVE_DATED = [  # SQLite and MariaDB: seen and noted both without a time zone; noted defaults to the current time
    ({"note": "left"}, {"seen": None, "noted": "now"}),
    ({"note": "sent", "seen": NAIVE, "noted": NAIVE}, {"seen": NAIVE, "noted": NAIVE}),
    ({"note": "aware", "seen": AWARE}, 422),
]
PG_DATED = [  # noted keeps the time zone, and reads back in UTC
    ({"note": "left"}, {"seen": None, "noted": "utc now", "clock": None}),
    ({"note": "sent", "seen": NAIVE, "noted": AWARE}, {"seen": NAIVE, "noted": "2024-05-06T05:08:09Z"}),
    ({"note": "aware", "seen": AWARE}, 422),
    ({"note": "naive", "noted": NAIVE}, 422),
]


def walk_and_use(project_factory, run_python, database, prepare, schema, generate, dated, film=None, featured=(),
                 refused=()):
    folder = project_factory(settings(storage={"database": [
        {"name": "Auth", "dialect": "sqlite", "database": "data/auth.db"}, database], "redis": [], "disk": []}))
    shutil.copytree(REPO / "templates", folder / "templates")
    prepare(folder)
    walk = (EMIT_PRELUDE + "from varnolith_core.generate.config import GeneratorConfig\n"
            "from varnolith_core.services.scaffolder import GeneratorService\n"
            f"service = GeneratorService(GeneratorConfig(sqlpool_name={database['name']!r}, output_path='out', "
            f"default_schema_name='gen'))\n{generate}\n")
    ran = Emitted(run_python(walk, cwd=folder).check())
    creates = {**CREATES, "film": {"title": "two", "language_id": 1, **(film or {})}}
    use = USE.format(schema=schema, source=database["name"], reads=READS, creates=creates,
                     dated=[body for body, _ in dated], featured={**FEATURED, **dict(featured)}, follow=FOLLOW,
                     refused=list(refused))
    used = Emitted(run_python(EMIT_PRELUDE + use, cwd=folder, timeout=600).check())
    return folder, ran, used


def check_dated(clock, rows, dated):
    """The date-time rows read back are those sent, and the factories' values lie between the clock readings
    taken before and after (a column without fractions of a second may round up)."""
    naive_before, aware_before, naive_after, aware_after = map(datetime.fromisoformat, clock[:4])
    assert len(rows) == len(dated)
    for (body, expected), row in zip(dated, rows):
        if isinstance(expected, int):
            assert row == expected, (body, row)
            continue
        for name, value in expected.items():
            if value not in ("now", "utc now"):
                assert row[name] == value, (body, name, row)
                continue
            stored = datetime.fromisoformat(row[name])
            aware = value == "utc now"
            assert (stored.tzinfo is not None) == aware, (body, name, row)
            before, after = (aware_before, aware_after) if aware else (naive_before, naive_after)
            assert before.replace(microsecond=0) <= stored <= after + timedelta(seconds=1), (body, name, row)


def check_use(folder, schema, used, dated, *, tables=(), place_columns=(), enforced=True):
    """The generated tree and what its modules served; returns the generated folder and the fixture row of the
    table of unknown types."""
    alone, read, pages, served, (clock, rows), features, (deleted, film), followed, refusals = used.values
    # a body that is no JSON answers the envelope, to a create and a query route alike
    assert refusals[-2:] == [[200, False, 400], [200, False, 400]]
    assert set(alone.values()) == {"ok"}, alone
    out = folder / "out" / schema / "generate"
    assert sorted(p.stem for p in (out / "entity_table").glob("*.py")) == sorted(
        ["__init__"] + [FILES.get(t, t) for t in TABLES + list(tables)])
    assert set(read) == set(READS) and pages["rate"] == 1 and pages["v_film"] == 1 and pages["log_entry"] == 2
    check_dated(clock, rows, dated)
    for table, (answers, paths) in served.items():
        assert all(answer is True for answer in answers), (table, answers)
        assert ("/{primary_id}" in paths) == (table not in NO_KEY_ROUTES), (table, paths)
    known = check_features(features, clock, place_columns)
    check_followed(followed)
    check_refused_delete(deleted, film, enforced)
    visit = (out / "entity_table" / "visit.py").read_text(encoding="utf-8")
    assert "    seen: Optional[NaiveDatetime] = Field(default=None, nullable=True)" in visit
    author = (out / "entity_table" / "author.py").read_text(encoding="utf-8")
    for line in ['    from_: Optional[str] = Field(', 'sa_column_kwargs={"name": "from"}',
                 '    hidden: Optional[int]', 'sa_column_kwargs={"name": "_hidden"}', '    metadata_: Optional[str]',
                 '    file: Optional[str]', 'sa_column_kwargs={"name": "\ufb01le"}',
                 "    author_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)"]:
        assert line in author, line
    employee = (out / "entity_table" / "employee.py").read_text(encoding="utf-8")
    for line in [  # a key to its own table, and a key column not named *_id
        '    reports_to_employee: "Employee" = Relationship(back_populates="employees", sa_relationship_kwargs='
        '{"foreign_keys": "[Employee.reports_to]", "remote_side": "[Employee.employee_id]"})',
        '    employees: list["Employee"] = Relationship(back_populates="reports_to_employee", '
        'sa_relationship_kwargs={"foreign_keys": "[Employee.reports_to]", "passive_deletes": "all"})',
        # a key to the table "class": its relationship gets a name Python can use
        '    class_: "Class" = Relationship(back_populates="employees", '
        'sa_relationship_kwargs={"foreign_keys": "[Employee.class_id]"})',
        "    employee_id: Optional[int] = Field(default=None, primary_key=True"]:  # numbered by the database
        assert line in employee, line
    film = (out / "entity_table" / "film.py").read_text(encoding="utf-8")
    # two keys to one table: two relationships, each with its own column (numbered in the database's key order)
    pairs = re.findall(r'    (\w+): "Language" = Relationship\(back_populates="(films\d)", '
                       r'sa_relationship_kwargs=\{"foreign_keys": "\[Film\.(\w+)\]"\}\)', film)
    assert sorted((name, column) for name, _, column in pairs) == [
        ("language", "language_id"), ("original_language", "original_language_id")]
    assert sorted(plural for _, plural, _ in pairs) == ["films1", "films2"]
    album = (out / "entity_table" / "Album.py").read_text(encoding="utf-8")
    assert '    Artist: "Artist" = Relationship(back_populates="Albums", ' in album
    rate = (out / "entity_table" / "rate.py").read_text(encoding="utf-8")
    assert "    day: date = Field(primary_key=True)" in rate
    controller = (out / "controller_table" / "rate.py").read_text(encoding="utf-8")
    assert "read_router=RouterConfig(enabled=False)" in controller and "# The key of this table" in controller
    log = (out / "entity_table" / "log_entry.py").read_text(encoding="utf-8")
    assert log.count("primary_key=True") == 3 and '"无主键-全部列为主键"' in log
    shipment = (out / "entity_table" / "shipment.py").read_text(encoding="utf-8")
    assert ('    __table_args__ = (ForeignKeyConstraint(["order_no", "line_no"], '
            '[f"{get_foreign_schema()}order_line.order_no", f"{get_foreign_schema()}order_line.line_no"]), '
            '{"schema": get_table_schema()})') in shipment
    rental = (out / "entity_table" / "rental.py").read_text(encoding="utf-8")
    assert "    last_update: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=False," \
        in rental
    picture = (out / "entity_table" / "picture.py").read_text(encoding="utf-8")
    assert picture.count('    model_config = {"ser_json_bytes": "base64", "val_json_bytes": "base64"}') == 2
    # what a host's checker finds in the generated tree, its views and odd tables too: nothing
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(folder / ".mypy_cache"), "."],
                             cwd=folder / "out", capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    return out, known


def test_sqlite(project_factory, run_python):
    def prepare(folder):
        with sqlite3.connect(folder / "data" / "gen.db") as connection:
            connection.executescript(SQLITE_DDL)

    folder, ran, used = walk_and_use(project_factory, run_python,
                                     {"name": "Gen", "dialect": "sqlite", "database": "data/gen.db"}, prepare, "gen",
                                     "service.generator_all()", NAIVE_DATED)
    # a column without a type holds what it was given; this connection does not enforce foreign keys
    out, place = check_use(folder, "gen", used, NAIVE_DATED, place_columns=["odd"], enforced=False)
    assert place["odd"] == "x"


def run_sql(dialect, sql, database=None):
    """`sql` on the shared server of `dialect`, in `database` (None: the server's default)."""
    if dialect == "postgresql":
        import psycopg2

        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database or "test")
        connection.autocommit = True
        statements = [sql]
    else:
        import pymysql

        connection = pymysql.connect(host="127.0.0.1", user="root", database=database, autocommit=True)
        statements = [statement for statement in sql.split(";\n") if statement.strip()]
    try:
        with connection.cursor() as cursor:
            for statement in statements:
                cursor.execute(statement)
    finally:
        connection.close()


@pytest.fixture
def own_database():
    """own_database(dialect) -> the name of a new database of this test's own on that server, dropped after."""
    made = []

    def make(dialect):
        name = f"vn_gen_{uuid.uuid4().hex[:10]}"
        quoted = f'"{name}"' if dialect == "postgresql" else f"`{name}`"
        run_sql(dialect, f"CREATE DATABASE {quoted}" + ("" if dialect == "postgresql" else " COLLATE utf8mb4_bin"))
        made.append((dialect, f"DROP DATABASE IF EXISTS {quoted}" + (" WITH (FORCE)" if dialect == "postgresql" else "")))
        return name

    yield make
    for dialect, drop in made:
        run_sql(dialect, drop)


def test_postgresql(project_factory, run_python, own_database):
    pg_database = own_database("postgresql")
    run_sql("postgresql", f"CREATE SCHEMA shop; SET search_path TO shop; {PG_DDL}", pg_database)
    database = {"name": "Pg", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
                "database": pg_database}
    # an enum keeps its database type, arrays, json, uuid and intervals their own
    film = {"rating": "happy", "tags": ["x"], "scores": [3], "info": {"a": [1]}, "doc": [2],
            "uid": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12", "runtime": 90.0, "stock": 5, "flag": True}
    featured = {"mv_store": [None, None, ["store_no"], None, None], "branch": [{}, None, ["branch_id"], None, None],
                # a point is written as asyncpg takes it
                "place": [{"name": "new"}, None, ["place_id"], 1, {"name": "new", "spot": [3, 4]}]}
    refused = [("film", {"title": "far", "language_id": 1, "stock": 3000000000}),  # beyond the domain's integer
               ("film", {"title": "far", "language_id": 1, "stock": -1})]  # the domain's check
    folder, ran, used = walk_and_use(project_factory, run_python, database, lambda folder: None, "shop",
                                     "service.generator_all()", PG_DATED, film, featured, refused)
    # a point reads as asyncpg gives it; a blank-padded text without length as text
    out, place = check_use(folder, "shop", used, PG_DATED, tables=["branch"], place_columns=["spot", "code"])
    assert place == {"place_id": 1, "name": "here", "spot": [1.0, 2.0], "code": "ab"}
    features = used.values[5]
    assert features["place"][1] == {"place_id": 2, "name": "new", "spot": [3.0, 4.0], "code": None}
    # what the database refuses is the client's mistake, naming the column where it or the statement says which
    assert used.values[8][:-2] == [
        [422, "值超出字段的范围: stock", [{"field": "stock", "message": "值超出字段的范围"}]],
        [422, "数据不满足约束条件", [{"field": "film", "message": "数据不满足约束条件"}]]]
    # a materialized view is generated as a view; a key to another schema stays a comment
    assert features["mv_store"][2] == [{"store_no": 1, "city": "Lyon"}, {"store_no": 2, "city": "Lyon"}]
    assert features["branch"][0] == {"branch_id": 1, "region_id": None}
    branch = (out / "entity_table" / "branch.py").read_text(encoding="utf-8")
    assert '    # 外键 ["region_id"] 引用其他 schema 的表 ["other", "region"] ["region_id"]，未生成关系\n' in branch
    assert "Relationship" not in branch and "foreign_key=" not in branch
    film = (out / "entity_table" / "film.py").read_text(encoding="utf-8")
    for line in ["from sqlalchemy.dialects.postgresql import ENUM, ARRAY, JSONB, JSON, INET, MONEY, TSVECTOR, DOMAIN",
                 "    rating: Optional[str] = Field(default=None, max_length=5, nullable=True, sa_type=ENUM('happy', "
                 "'sad',", "    tags: Optional[list[str]] = Field(default=None, nullable=True, sa_type=ARRAY(TEXT()))",
                 "    uid: Optional[uuid.UUID] = Field(default=None, nullable=True)",
                 "    runtime: Optional[timedelta] = Field(default=None, nullable=True)",
                 "    stock: Optional[Any] = Field(default=None, nullable=True, sa_type=DOMAIN('posint', INTEGER()))"]:
        assert line in film, line
    visit = (out / "entity_table" / "visit.py").read_text(encoding="utf-8")
    for line in ["from datetime import time, datetime, timezone", "from pydantic import AwareDatetime, NaiveDatetime",
                 "    noted: Optional[AwareDatetime] = Field(default_factory=lambda: datetime.now(timezone.utc), "
                 "nullable=True,", 'sa_column_kwargs={"server_default": TextClause("CURRENT_TIMESTAMP")})',
                 "    clock: Optional[time] = Field(default=None, nullable=True, sa_type=TIME(timezone=True))"]:
        assert line in visit, line
    # a long comment is wrapped between the field's options, its text unchanged
    view = ast.parse((out / "entity_view" / "v_film.py").read_text(encoding="utf-8"))
    descriptions = {node.target.id: keyword.value.value for node in ast.walk(view) if isinstance(node, ast.AnnAssign)
                    and isinstance(node.value, ast.Call) for keyword in node.value.keywords
                    if keyword.arg == "description"}
    assert descriptions["title"] == ("a long comment, which says a lot,   with commas and \"quotes\" in it, and more, "
                                     "and more words, and more words, and more words, and more words, and more "
                                     "words, to the end")
    assert sorted(p.name for p in (folder / "out").iterdir()) == ["other", "shop"]  # public is empty


def test_mariadb(project_factory, run_python, own_database):
    maria_database = own_database("mysql")
    run_sql("mysql", MARIA_DDL, maria_database)
    database = {"name": "My", "dialect": "mysql", "host": "127.0.0.1", "port": 3306, "username": "root",
                "database": maria_database}
    featured = {"film_feature": [{"features": ["Trailers", "Deleted Scenes"]}, None, ["film_feature_id"], 1, None],
                # spatial columns as WKT text: created, read back, paged and changed
                "address": [{"address": "here", "location": "POINT(1 2)", "spot": "POINT(3 4)"}, None, ["address_id"],
                            1, {"address": "there", "location": "LINESTRING(0 0,1 1)"}]}
    refused = [("film_feature", {"features": ["Trailers", "Bloopers"]}),  # a member the SET lacks
               ("film", {"title": "far", "language_id": 1, "yr": 3000}),  # beyond YEAR's range
               ("address", {"address": "a", "location": "POINT(1)"}),  # no WKT
               ("address", {"address": "a", "location": "POINT(1 2)", "spot": "LINESTRING(0 0,1 1)"})]  # no POINT
    folder, ran, used = walk_and_use(
        project_factory, run_python, database, lambda folder: None, maria_database,
        f"emit(service.builder.get_schema_names())\nservice.generator_schema({maria_database!r})", NAIVE_DATED,
        {"flag": True, "small": 3, "rating": "G", "doc": "[3]"}, featured, refused)  # at: left out, stays null
    schemas = ran.values[0]
    assert maria_database in schemas
    assert not {"mysql", "performance_schema", "sys", "information_schema"} & set(schemas)
    out, place = check_use(folder, maria_database, used, NAIVE_DATED, tables=["film_feature", "address"],
                           place_columns=["geom"])
    # a geometry reads and writes as WKT text
    assert place["geom"] == "POINT(1 2)"
    place_module = (out / "entity_table" / "place.py").read_text(encoding="utf-8")
    assert "from varnolith_core.tools.attrsieve import GeometryText" in place_module
    assert "    geom: Optional[str] = Field(default=None, nullable=True, sa_type=GeometryText('GEOMETRY'))" in place_module
    features = used.values[5]
    created, back, rows, known = features["address"]
    assert (created["location"], created["spot"]) == ("POINT(1 2)", "POINT(3 4)")
    assert (back["address"], back["location"], back["spot"]) == ("there", "LINESTRING(0 0,1 1)", "POINT(3 4)")
    assert [row["location"] for row in rows] == ["POINT(-112.8 49.6)", "POINT(1 2)"]  # paged before the change
    assert (known["location"], known["spot"]) == ("POINT(-112.8 49.6)", None)
    address = (out / "entity_table" / "address.py").read_text(encoding="utf-8")
    assert "    location: str\n" in address and "sa_type=GeometryText('POINT', srid=4326)" in address
    # what the database or the model refuses is the client's mistake, naming the field
    members = "值必须是: 'Trailers', 'Commentaries' or 'Deleted Scenes'"
    assert used.values[8][:-2] == [
        [422, "验证失败", [{"field": 1, "message": members}]],
        [422, "值超出字段的范围: yr", [{"field": "yr", "message": "值超出字段的范围"}]],
        [422, "验证失败", [{"field": "location", "message": "值必须是 几何 的 WKT 文本"}]],
        [422, "验证失败", [{"field": "spot", "message": "值必须是 POINT 的 WKT 文本"}]]]
    # a SET holds a set of its members, read and query alike; an unsigned integer keeps its type
    created, back, rows, known = features["film_feature"]
    assert sorted(created["features"]) == sorted(back["features"]) == ["Deleted Scenes", "Trailers"]
    assert sorted(known["features"]) == sorted(rows[0]["features"]) == ["Commentaries", "Trailers"]
    assert features["item"][1]["stock"] == 0
    assert "unsigned=True" in (out / "entity_table" / "item.py").read_text(encoding="utf-8")
    feature = (out / "entity_table" / "film_feature.py").read_text(encoding="utf-8")
    assert 'features: Optional[set[Literal["Trailers", "Commentaries", "Deleted Scenes"]]]' in feature
    film = (out / "entity_table" / "film.py").read_text(encoding="utf-8")
    for line in ["    flag: Optional[bool] = Field(default=None, nullable=True, sa_type=Boolean)",
                 "sa_type=Numeric(10, 2)", "    yr: Optional[Any] = Field(default=None, nullable=True, "
                 "sa_type=YEAR(display_width=4))"]:
        assert line in film, line


# Date-time columns as each dialect reflects them: (SQL type, annotation, sa_type). Only PostgreSQL's
# keep a time zone; a date-time column takes its SQL type from its annotation.
DATE_TIME_COLUMNS = {
    "sqlite": [("datetime", "NaiveDatetime", None), ("timestamp", "NaiveDatetime", None)],
    "postgresql": [("timestamp", "NaiveDatetime", None), ("timestamp(3)", "NaiveDatetime", None),
                   ("timestamptz", "AwareDatetime", None), ("timestamp(3) with time zone", "AwareDatetime", None),
                   ("timestamptz[]", "list[AwareDatetime]", "ARRAY(TIMESTAMP(timezone=True))"),
                   ("timetz", "time", "TIME(timezone=True)")],
    "mysql": [("datetime", "NaiveDatetime", None), ("datetime(6)", "NaiveDatetime", None),
              ("timestamp NULL", "NaiveDatetime", None)],
}
# no column takes the current-time factory: the datetime class itself is never imported
DATE_TIME_IMPORTS = {
    "sqlite": ["from pydantic import NaiveDatetime"],
    "postgresql": ["from datetime import time", "from pydantic import AwareDatetime, NaiveDatetime"],
    "mysql": ["from pydantic import NaiveDatetime"],
}


@pytest.mark.parametrize("dialect", DATE_TIME_COLUMNS)
def test_date_time_columns_as_reflected(dialect, own_database, tmp_path):
    from sqlalchemy import create_engine, inspect
    from varnolith_core.generate.relmodel import MetaTable

    columns = DATE_TIME_COLUMNS[dialect]
    ddl = "CREATE TABLE dated (id integer PRIMARY KEY, " + ", ".join(
        f"c{index} {sql}" for index, (sql, _, _) in enumerate(columns)) + ")"
    if dialect == "sqlite":
        url = f"sqlite:///{tmp_path / 'dated.db'}"
    else:
        name = own_database(dialect)
        run_sql(dialect, ddl, name)
        url = (f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}" if dialect == "postgresql"
               else f"mysql+pymysql://root@127.0.0.1:3306/{name}")
    engine = create_engine(url)
    try:
        if dialect == "sqlite":
            with engine.begin() as connection:
                connection.exec_driver_sql(ddl)
        meta = MetaTable(inspector=inspect(engine), table_or_view_name="dated", schema_name=None,
                         default_schema_name="s", support_schema=False, parent_foreign_keys=[])
    finally:
        engine.dispose()
    assert [(column.type, column.sa_type) for column in meta._columns[1:]] == [
        (annotation, sa_type) for _, annotation, sa_type in columns]
    assert [line for line in meta.entity_imports if "datetime" in line.lower()] == DATE_TIME_IMPORTS[dialect]


@pytest.mark.parametrize("tables, refused, written", [
    # one module name
    (['"class"', "class_"], "class_: 名称在生成的模块中重复: 'class_' 与 'class'", ["class_.py", "class_.py"]),
    # one class name: the schema's registry would hold two
    (["a_b", "a__b"], "a_b: 名称在生成的模块中重复: 'a_b' 与 'a__b'", ["a__b.py", "a__b.py"]),
])
def test_two_tables_with_one_generated_name_are_refused(project_factory, run_python, tables, refused, written):
    folder = project_factory(settings(storage={"database": [
        {"name": "Gen", "dialect": "sqlite", "database": "data/gen.db"}], "redis": [], "disk": []}))
    shutil.copytree(REPO / "templates", folder / "templates")
    with sqlite3.connect(folder / "data" / "gen.db") as connection:
        connection.executescript("".join(f"CREATE TABLE {table} (id integer PRIMARY KEY);" for table in tables))
    ran = run_python("from varnolith_core.generate.config import GeneratorConfig\n"
                     "from varnolith_core.services.scaffolder import GeneratorService\n"
                     "GeneratorService(GeneratorConfig(sqlpool_name='Gen', output_path='out', "
                     "default_schema_name='gen')).generator_all()\n", cwd=folder)
    assert ran.returncode != 0 and f"GenerationRefused: 以下表或视图未生成:\n  gen.{refused}\n" in ran.stderr
    generated = sorted(p.name for p in (folder / "out" / "gen" / "generate").rglob("*.py"))
    assert generated == ["__init__.py", "__init__.py", "__init__.py", *written]


def test_postgis_columns_as_wkt(own_database):
    """Where PostGIS is installed, its geometry columns are generated as WKT text, written with their SRID."""
    import warnings

    import psycopg2
    from sqlalchemy import Column, Integer, MetaData, Table, create_engine, insert, inspect, select
    from varnolith_core.generate.relmodel import MetaTable
    from varnolith_core.tools.attrsieve import GeometryText

    name = own_database("postgresql")
    try:
        run_sql("postgresql", "CREATE EXTENSION postgis", name)
    except psycopg2.Error:
        pytest.skip("PostGIS is not installed on this server")
    run_sql("postgresql", "CREATE TABLE address (address_id serial PRIMARY KEY, "
                          "location geometry(Point,4326) NOT NULL, shape geometry)", name)
    engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # SQLAlchemy does not know the type
            meta = MetaTable(inspector=inspect(engine), table_or_view_name="address", schema_name=None,
                             default_schema_name="public", support_schema=True, parent_foreign_keys=[])
        assert [(column.name, column.type, column.sa_type) for column in meta._columns[1:]] == [
            ("location", "str", "GeometryText('POINT', srid=4326)"), ("shape", "str", "GeometryText('GEOMETRY')")]
        table = Table("address", MetaData(), Column("address_id", Integer, primary_key=True),
                      Column("location", GeometryText("POINT", srid=4326)), Column("shape", GeometryText()))
        with engine.begin() as connection:
            connection.execute(insert(table).values(location="POINT(1 2)", shape="LINESTRING(0 0,1 1)"))
            assert connection.execute(select(table)).all() == [(1, "POINT(1 2)", "LINESTRING(0 0,1 1)")]
    finally:
        engine.dispose()
