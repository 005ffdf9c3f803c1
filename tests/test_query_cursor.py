"""Cursor pages of the query language (format "cursor") and the page's declined total, on real
SQLite and PostgreSQL sessions: a walk from the first page to the last (and back) meets every row
once, in the order a page gives, also while rows come and go between pages; a cursor of another
query, a forged, an old or a malformed one is refused naming `cursor`; another tenant's rows are
never reached through a cursor."""

import asyncio
import base64
import contextlib
import contextvars
import json
import os
import re
import time
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from typing import Optional

import pytest
from sqlalchemy import Column, Numeric, event
from sqlmodel import Field, SQLModel, delete
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import ScratchDatabase, open_cursor, seal_cursor
from varnolith_core.schemas.element import CursorPaging, Paging
from varnolith_core.schemas.query_request import CURSOR_MAX_AGE, QueryRequest
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.realmguard import TenantManager

MARK = "T2X"  # in every text value of the other tenant


class CqItem(SQLModel, table=True):
    __tablename__ = "cq_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    grp: int = 0  # few values: most rows are equal on it
    rank: Optional[int] = None  # nullable
    name: str = ""
    made: datetime = datetime(2026, 1, 1, tzinfo=timezone.utc)
    price: Decimal = Field(default=Decimal("0"), sa_column=Column(Numeric(10, 2), nullable=False))
    tenant_id: Optional[int] = None


class CqItemOut(SQLModel):
    id: Optional[int] = None
    grp: int = 0
    rank: Optional[int] = None
    name: str = ""


def item(i, tenant=7):
    text = f"n{i % 7:02d}" if tenant == 7 else f"{MARK}{i}"
    return CqItem(id=i, grp=i % 3, rank=None if i % 4 == 0 else (i * 7) % 5, name=text,
                  made=datetime(2026, 1, 1, tzinfo=timezone.utc) + timedelta(hours=i % 6),
                  price=Decimal(i % 4) + Decimal("0.25"), tenant_id=tenant)


ROWS = [item(i, tenant=8 if i % 4 == 2 else 7) for i in range(1, 60)]  # the tenants' rows interleaved
TENANT_7 = [row.id for row in ROWS if row.tenant_id == 7]


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(CqItem)
    yield database
    database.close()


@pytest.fixture
def rows(database):
    """The table holds ROWS, and only them."""

    async def work(session):
        await session.exec(delete(CqItem))
        session.add_all([CqItem.model_validate(row.model_dump()) for row in ROWS])
        await session.commit()

    database._run(work)
    return database


def in_tenant(work, tenant=7):
    async def scoped():
        TenantManager.set_from_token(user_name="tester", tenant_id=tenant, tenant_enabled=True)
        return await work()

    return contextvars.Context().run(asyncio.run, scoped())


def ask(database, response_class=None, **request):
    async def work():
        async with AsyncSession(database.engine) as db:
            return await DataService.query(db, QueryRequest(**request), model_class=CqItem,
                                           response_class=response_class)

    return in_tenant(work)


@contextlib.contextmanager
def statements_of(database):
    seen = []

    def record(connection, cursor, statement, parameters, context, executemany):
        seen.append(statement)

    engine = database.engine.sync_engine
    event.listen(engine, "before_cursor_execute", record)
    try:
        yield seen
    finally:
        event.remove(engine, "before_cursor_execute", record)


def order(*items):
    return [{"field": field, "order": way} for field, way in items]


# one column either way; several of mixed directions; nullable columns; equal values that only the
# key separates; date-times and decimals; the key alone
ORDERS = {
    "grp asc": order(("grp", "asc")),
    "grp desc": order(("grp", "desc")),
    "name desc, grp asc": order(("name", "desc"), ("grp", "asc")),
    "grp asc, name desc, made asc": order(("grp", "asc"), ("name", "desc"), ("made", "asc")),
    "rank asc (nulls)": order(("rank", "asc")),
    "rank desc (nulls)": order(("rank", "desc")),
    "rank desc, grp asc, id desc": order(("rank", "desc"), ("grp", "asc"), ("id", "desc")),
    "grp desc, rank asc": order(("grp", "desc"), ("rank", "asc")),
    "made desc, price asc": order(("made", "desc"), ("price", "asc")),
    "key only": None,
}


def page_order(database, orderby, **request):
    """The ids in the order a page gives, with the key after the request's order items (in the
    direction of the last one)."""
    last = (orderby or [{"order": "asc"}])[-1]["order"]
    keyed = (orderby or []) + order(("id", last))
    return [row["id"] for row in ask(database, format="page", page=1, size=1000, orderby=keyed, **request).rows]


def walk(database, orderby, size, between=None, key="id", **request):
    """The ids (the field `key` of the rows) of every page from the first to the last, page by page;
    between(page number) runs after each page."""
    pages, cursor = [], None
    while True:
        page = ask(database, format="cursor", size=size, orderby=orderby, cursor=cursor, **request)
        assert isinstance(page, CursorPaging) and len(page.rows) <= size
        pages.append([row[key] for row in page.rows])
        assert (page.prev_cursor is None) == (cursor is None)
        if between:
            between(len(pages))
        if page.next_cursor is None:
            return pages, page
        cursor = page.next_cursor
        assert len(pages) < 100


@pytest.mark.parametrize("size", [1, 5, len(TENANT_7)])
@pytest.mark.parametrize("orderby", ORDERS.values(), ids=ORDERS.keys())
def test_a_walk_meets_every_row_once_in_the_order_of_a_page(rows, orderby, size):
    expected = page_order(rows, orderby)
    assert sorted(expected) == TENANT_7
    pages, last = walk(rows, orderby, size)
    assert [i for page in pages for i in page] == expected
    assert all(len(page) == size for page in pages[:-1])

    # and back from the last page to the first
    back, cursor = [pages[-1]], last.prev_cursor
    while cursor is not None:
        page = ask(rows, format="cursor", size=size, orderby=orderby, cursor=cursor)
        back.append([row["id"] for row in page.rows])
        cursor = page.prev_cursor
    assert [i for page in reversed(back) for i in page] == expected


@pytest.mark.parametrize("orderby", [ORDERS["rank desc, grp asc, id desc"], ORDERS["made desc, price asc"]])
def test_a_walk_with_fields_conditions_and_a_reply_class(rows, orderby):
    condition = dict(type="or", conditions=[{"field": "grp", "op": "!=", "val": 1},
                                            {"field": "rank", "op": "is_null"}])
    expected = page_order(rows, orderby, **condition)
    assert 0 < len(expected) < len(TENANT_7)
    fields = ["id as key", "name as label", "grp"]
    pages, _ = walk(rows, orderby, 4, key="key", fields=fields, **condition)
    assert [i for page in pages for i in page] == expected
    page = ask(rows, format="cursor", size=4, orderby=orderby, fields=fields, **condition)
    assert set(page.rows[0]) == {"key", "label", "grp"}  # the rows carry the fields only

    if "made" in str(orderby):  # a reply class that shows neither made nor price cannot be ordered by them
        with pytest.raises(RequestValueError):
            ask(rows, CqItemOut, format="cursor", orderby=orderby)
        return
    ids = []
    cursor = None
    while True:
        page = ask(rows, CqItemOut, format="cursor", size=4, orderby=orderby, cursor=cursor, **condition)
        assert all(set(row) == set(CqItemOut.model_fields) for row in page.rows)
        ids += [row["id"] for row in page.rows]
        if not page.next_cursor:
            break
        cursor = page.next_cursor
    assert ids == expected


@pytest.mark.parametrize("orderby", [ORDERS["grp asc"], ORDERS["rank desc (nulls)"], ORDERS["name desc, grp asc"]])
def test_rows_that_stay_are_met_once_while_others_come_and_go(rows, orderby):
    before = set(page_order(rows, orderby))
    removed, added = set(), []

    def change(page_number):
        # drop three rows, add two new ones (equal to others on every order column but the key)
        async def work(session):
            gone = sorted(before - removed)[page_number::9][:3]
            removed.update(gone)
            if gone:
                await session.exec(delete(CqItem).where(CqItem.id.in_(gone)))
            for _ in range(2):
                new = item(100 + len(added))
                added.append(new.id)
                session.add(new)
            await session.commit()

        rows._run(work)

    pages, _ = walk(rows, orderby, 6, between=change)
    met = [i for page in pages for i in page]
    assert len(met) == len(set(met))  # no row twice
    assert before - removed <= set(met)  # no row that stayed is skipped
    stayed = [i for i in met if i in before - removed]
    assert stayed == [i for i in page_order(rows, orderby) if i in before - removed]


def test_another_tenants_rows_are_never_reached(rows):
    for orderby in ORDERS.values():
        pages, _ = walk(rows, orderby, 7)
        met = [i for page in pages for i in page]
        assert sorted(met) == TENANT_7
    # a cursor made by a user of tenant 8 leads a tenant-7 user to tenant-7 rows only, either way
    async def of_tenant_8():
        async with AsyncSession(rows.engine) as db:
            return await DataService.query(db, QueryRequest(format="cursor", size=3), model_class=CqItem,
                                           response_class=None)

    theirs = in_tenant(of_tenant_8, tenant=8)
    assert [row["id"] for row in theirs.rows] == [2, 6, 10] and all(MARK in row["name"] for row in theirs.rows)
    after = ask(rows, format="cursor", size=100, cursor=theirs.next_cursor)
    assert [row["id"] for row in after.rows] == [i for i in TENANT_7 if i > 10]
    before = ask(rows, format="cursor", size=100, cursor=after.prev_cursor)
    assert [row["id"] for row in before.rows] == [i for i in TENANT_7 if i <= 10]


def forged(cursor):
    """The cursor with one byte of its sealed payload changed."""
    data = bytearray(base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4)))
    data[20] ^= 0x01
    return base64.urlsafe_b64encode(bytes(data)).decode().rstrip("=")


def test_cursors_of_other_queries_forged_old_or_malformed_are_refused(rows):
    first = ask(rows, format="cursor", size=5, orderby=ORDERS["grp asc"])
    good = first.next_cursor
    payload = open_cursor(good)
    # sealed: neither the values nor the form of the payload show, and no two cursors are alike
    assert b'"k":' not in base64.urlsafe_b64decode(good + "=" * (-len(good) % 4)) and payload["k"]
    assert ask(rows, format="cursor", size=5, orderby=ORDERS["grp asc"]).next_cursor != good
    cases = {
        "another order": (dict(orderby=ORDERS["grp desc"]), good, "另一个查询"),
        "another condition": (dict(orderby=ORDERS["grp asc"], type="and",
                                   conditions=[{"field": "grp", "op": ">", "val": 0}]), good, "另一个查询"),
        "other fields": (dict(orderby=ORDERS["grp asc"], fields=["id"]), good, "另一个查询"),
        "forged values": (dict(orderby=ORDERS["grp asc"]), forged(good), "签名不符"),
        "cut short": (dict(orderby=ORDERS["grp asc"]), good[:30], "格式错误"),
        "another key": (dict(orderby=ORDERS["grp asc"]), base64.urlsafe_b64encode(os.urandom(80)).decode(), "签名不符"),
        "signed as before": (dict(orderby=ORDERS["grp asc"]), "eyJxIjoiYW5vdGhlciBxdWVyeSJ9.c2lnbmVk", "格式错误"),
        "not base64": (dict(orderby=ORDERS["grp asc"]), "%%%.###", "格式错误"),
        "garbage": (dict(orderby=ORDERS["grp asc"]), "abc", "格式错误"),
        "expired": (dict(orderby=ORDERS["grp asc"]),
                    seal_cursor({**payload, "t": int(time.time()) - CURSOR_MAX_AGE - 5}), "已过期"),
        "too few values": (dict(orderby=ORDERS["grp asc"]), seal_cursor({**payload, "k": payload["k"][:1]}), "格式错误"),
        "bad tag": (dict(orderby=ORDERS["grp asc"]), seal_cursor({**payload, "k": [{"zz": "1"}, 1]}), "格式错误"),
    }
    for name, (request, cursor, message) in cases.items():
        with pytest.raises(RequestValueError) as refused:
            ask(rows, format="cursor", size=5, cursor=cursor, **request)
        assert message in str(refused.value), name
        assert refused.value.errors()[0]["loc"][-1] == "cursor", name
    # the same query with another size goes on
    assert ask(rows, format="cursor", size=7, orderby=ORDERS["grp asc"], cursor=good).rows


@pytest.mark.parametrize("request_, place", [
    (dict(format="cursor", tree={"field_tag": "x"}), "tree"),
    (dict(format="cursor", page=2), "page"),
    (dict(format="cursor", total=True), "total"),
    (dict(format="page", page=1, cursor="abc"), "cursor"),
])
def test_what_a_cursor_page_does_not_take(rows, request_, place):
    from fastapi.exceptions import RequestValidationError

    with pytest.raises(RequestValidationError) as refused:
        ask(rows, **request_)
    assert refused.value.errors()[0]["loc"][-1] == place


def test_a_cursor_alone_asks_for_a_cursor_page(rows):
    first = ask(rows, format="cursor", size=40)
    rest = ask(rows, cursor=first.next_cursor)
    assert isinstance(rest, CursorPaging) and [row["id"] for row in rest.rows] == TENANT_7[40:]


def test_statements_of_pages_and_cursor_pages(rows):
    with statements_of(rows) as seen:
        page = ask(rows, format="page", page=2, size=5, total=False)
    assert isinstance(page, Paging) and page.total is None and len(page.rows) == 5
    assert not any("count(" in sql.lower() for sql in seen)

    with statements_of(rows) as seen:
        counted = ask(rows, format="page", page=2, size=5)
    assert counted.total == len(TENANT_7) and any("count(" in sql.lower() for sql in seen)

    same_way = order(("grp", "desc"), ("id", "desc"))
    first = ask(rows, format="cursor", size=5, orderby=same_way)
    with statements_of(rows) as seen:
        ask(rows, format="cursor", size=5, orderby=same_way, cursor=first.next_cursor)
    assert len(seen) == 1 and "count(" not in seen[0].lower()
    if rows.dialect == "postgresql":  # no offset; one direction, no nullable column: one row comparison
        assert "offset" not in seen[0].lower()
        assert re.search(r"\(\S*cq_item\.grp, \S*cq_item\.id\) < \(", seen[0]), seen[0]

    # a nullable column: the range of its values (one row comparison from a value on), its NULLs read
    # apart, where they begin; never a NULL test joined by OR to the values' range, which no index reads
    # in order
    for way, compared in [("asc", ">"), ("desc", "<")]:
        with statements_of(rows) as seen:
            pages, _ = walk(rows, order(("rank", way)), 5)
        assert [i for page in pages for i in page] == page_order(rows, order(("rank", way)))
        # at most two pages where the values end take a second statement: the one whose rows end
        # there (to learn whether a row follows) and the next one
        assert len(pages) <= len(seen) <= len(pages) + 2
        assert not any(" OR " in sql.upper() and "IS NULL" in sql.upper() for sql in seen), seen
        row_comparison = re.escape(compared) + r" \("
        assert any(re.search(r"\(\S*cq_item\.rank, \S*cq_item\.id\) " + row_comparison, sql) for sql in seen), seen


# ---- through the query route of a table, two tenants ------------------------------------------------

class CqRow(SQLModel, table=True):
    __tablename__ = "cq_row"
    id: Optional[int] = Field(default=None, primary_key=True)
    grp: int = 0
    note: Optional[str] = None
    tenant_id: Optional[int] = None


class CqRowOut(SQLModel):
    id: int
    grp: int
    note: Optional[str] = None


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "postgresql-rls"])
def site(request):
    """A table route of CqRow on a data source of its own (tenant_harness) with tenancy on; rows of both
    tenants interleaved, those of tenant 2 marked: (send(calls, who), the ids of tenant 1 by (grp, id))."""
    from conftest import run_on_engines
    from tenant_harness import Users, host_app, sources, tenancy
    from varnolith_core.auth.guardpath import AuthRouter
    from varnolith_core.controller.router_config import RouterConfig
    from varnolith_core.controller.table_controller import AuthController
    from varnolith_core.services.policydesk import PermissionService

    import httpx

    users = Users()
    off = RouterConfig(enabled=False)
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(SQLModel.metadata, [CqRow.__table__])
        values = [dict(id=i, grp=i % 3, note=None if i % 5 == 0 else (f"{MARK}{i}" if i % 3 == 1 else f"r{i}"),
                       tenant_id=2 if i % 3 == 1 else 1) for i in range(1, 61)]
        source.insert([(CqRow.__table__, values)])
        ours = [v["id"] for v in sorted(values, key=lambda v: (v["grp"], v["id"])) if v["tenant_id"] == 1]
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(AuthRouter, "permission_rules", {})
            patch.setattr(AuthController, "query_routes", {})
            router = AuthController.create(db_config_name=source.name, table_name="cq_row", model_class=CqRow,
                                           response_schema=CqRowOut, create_router=off, read_router=off,
                                           update_router=off, delete_router=off)
            rules = dict(AuthRouter.permission_rules)
        app = host_app(source.name, {}, routers=[router])

        def send(calls, who=1):
            async def main():
                service = PermissionService()
                await service.initialize(rules)
                for role in rules:
                    await service.add_role_for_user(user=users.name(who), role=role)
                transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
                async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                    headers = {"Authorization": f"Bearer {users.token(who)}"}
                    return [(await client.post("/cq_row/query", json=body, headers=headers)).json() for body in calls]

            return run_on_engines(main)

        try:
            yield send, ours
        finally:
            users.remove()


def test_a_tenant_walks_its_own_rows_only_and_bad_cursors_are_422(site):
    send, ours = site
    by_grp = order(("grp", "asc"))
    met, cursor = [], None
    while True:
        (reply,) = send([dict(format="cursor", size=4, orderby=by_grp, cursor=cursor)])
        assert reply["success"] is True and reply["code"] == 200, reply
        assert MARK not in json.dumps(reply["data"]["rows"])  # the cursor is sealed: random text, may hold anything
        met += [row["id"] for row in reply["data"]["rows"]]
        cursor = reply["data"]["next_cursor"]
        if cursor is None:
            break
    assert met == ours
    # a cursor that tenant 2 was given leads tenant 1 to its own rows only
    (theirs,) = send([dict(format="cursor", size=2, orderby=by_grp)], who=2)
    assert all(MARK in (row["note"] or MARK) for row in theirs["data"]["rows"])
    after, = send([dict(format="cursor", size=100, orderby=by_grp, cursor=theirs["data"]["next_cursor"])])
    assert MARK not in json.dumps(after["data"]["rows"]) and set(row["id"] for row in after["data"]["rows"]) <= set(ours)

    first, = send([dict(format="cursor", size=4, orderby=by_grp)])
    good = first["data"]["next_cursor"]
    replies = send([dict(format="cursor", orderby=order(("grp", "desc")), cursor=good),
                    dict(format="cursor", orderby=by_grp, cursor=good[:-3] + ("AAA" if good[-3:] != "AAA" else "BBB")),
                    dict(format="cursor", orderby=by_grp, cursor="not a cursor"),
                    dict(format="cursor", orderby=by_grp, cursor=good, tree={"field_tag": "x"})])
    for reply, place in zip(replies, ["cursor", "cursor", "cursor", "tree"]):
        assert (reply["success"], reply["code"]) == (False, 422), reply
        assert [item["field"] for item in reply["error"]] == [place], reply

    # a page without its total: no count, total null
    counted, uncounted = send([dict(format="page", page=2, size=3), dict(format="page", page=2, size=3, total=False)])
    assert counted["data"]["total"] == len(ours) and uncounted["data"]["total"] is None
    assert counted["data"]["rows"] == uncounted["data"]["rows"]


def test_a_nullable_order_walks_through_the_route_and_mistyped_cursors_are_422(site):
    send, ours = site
    for way in ("asc", "desc"):
        by_note = order(("note", way))
        (paged,) = send([dict(format="page", page=1, size=100, orderby=by_note + order(("id", way)))])
        expected = [row["id"] for row in paged["data"]["rows"]]
        met, cursor = [], None
        while True:
            (reply,) = send([dict(format="cursor", size=4, orderby=by_note, cursor=cursor)])
            assert reply["success"] is True, reply
            met += [row["id"] for row in reply["data"]["rows"]]
            cursor = reply["data"]["next_cursor"]
            if cursor is None:
                break
        assert met == expected and sorted(met) == sorted(ours)

    # a cursor made with the service's key whose values no longer fit the columns: 422 naming cursor
    (first,) = send([dict(format="cursor", size=4, orderby=order(("grp", "asc")))])
    body = open_cursor(first["data"]["next_cursor"])
    replies = send([dict(format="cursor", orderby=order(("grp", "asc")),
                         cursor=seal_cursor({**body, "k": values})) for values in
                    (["one", body["k"][1]], [body["k"][0], 2**64], [[1], body["k"][1]], [body["k"][0], None])])
    for reply in replies:
        assert (reply["success"], reply["code"]) == (False, 422), reply
        assert [item["field"] for item in reply["error"]] == ["cursor"], reply
