"""Cursor pages over every kind of column a table route may order by, on SQLite, PostgreSQL and MariaDB:
truth values (NOT NULL and nullable, alone and with other items in the other direction), floating-point
numbers, decimals, date-times and text, each also nullable. Each order is walked from the first page to
the last and back and compared with the page of the same order; rows come and go between pages; a cursor
made with the service's key whose values do not fit the column types is refused naming `cursor`."""

import asyncio
import contextvars
from datetime import datetime, timedelta, timezone
from decimal import Decimal
from typing import Optional

import pytest
from sqlalchemy import REAL, Column, Double, Numeric, String
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool
from sqlmodel import Field, SQLModel, delete
from sqlmodel.ext.asyncio.session import AsyncSession

from tenant_harness import Database
from varnolith_core.schemas.element import CursorPaging
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.realmguard import TenantManager


class CtRow(SQLModel, table=True):
    __tablename__ = "ct_row"
    id: Optional[int] = Field(default=None, primary_key=True)
    grp: int = 0
    flag: bool = False
    flagn: Optional[bool] = None
    ratio: float = Field(default=0.0, sa_type=Double)  # DOUBLE PRECISION / DOUBLE / REAL
    ration: Optional[float] = Field(default=None, sa_type=Double)
    single: float = 0.0  # SQLModel's float: FLOAT, single precision on MariaDB
    real: float = Field(default=0.0, sa_type=REAL)  # single precision on PostgreSQL, DOUBLE on MariaDB
    amount: Decimal = Field(default=Decimal(0), sa_column=Column(Numeric(12, 3), nullable=False))
    amountn: Optional[Decimal] = Field(default=None, sa_column=Column(Numeric(12, 3)))
    at: datetime = datetime(2026, 1, 1, tzinfo=timezone.utc)
    atn: Optional[datetime] = None
    label: str = Field(default="", sa_column=Column(String(20), nullable=False))
    labeln: Optional[str] = Field(default=None, sa_column=Column(String(20)))
    tenant_id: Optional[int] = None


FLOATS = [0.1, 0.2, 0.30000000000000004, 123456.789, -1.5, 1e-7, 2.5e10, 123456.7]
# equal under MariaDB's collation but not elsewhere: case, accents, trailing spaces
LABELS = ["a", "B", "b", "a ", "Zed", "ä", "10", "9"]


def row(i):
    return dict(
        id=i, grp=i % 3, tenant_id=8 if i % 5 == 3 else 7,
        flag=i % 2 == 0, flagn=None if i % 3 == 0 else i % 4 < 2,
        ratio=FLOATS[i % 8], ration=None if i % 4 == 1 else FLOATS[(i * 3) % 8], single=FLOATS[(i * 5) % 8],
        real=FLOATS[(i * 7) % 8],
        amount=Decimal(i % 6) / 4 - 1, amountn=None if i % 5 == 0 else Decimal(i % 7) * Decimal("0.1") + Decimal("1.001"),
        at=datetime(2026, 3, 1, tzinfo=timezone.utc) + timedelta(hours=i % 5, seconds=i % 2),
        atn=None if i % 6 == 2 else datetime(2025, 12, 31, 23, 59, 59, tzinfo=timezone.utc) + timedelta(days=i % 4),
        label=LABELS[i % 8], labeln=None if i % 4 == 3 else ["x", "X", "y", ""][i % 4])


ROWS = [row(i) for i in range(1, 49)]
OURS = sorted(r["id"] for r in ROWS if r["tenant_id"] == 7)
COLUMNS = ["flag", "flagn", "ratio", "ration", "single", "real", "amount", "amountn", "at", "atn", "label", "labeln"]


def order(*items):
    return [{"field": field, "order": way} for field, way in items]


ORDERS = {f"{column} {way}": order((column, way)) for column in COLUMNS for way in ("asc", "desc")}
ORDERS.update({
    "flag asc, grp desc": order(("flag", "asc"), ("grp", "desc")),
    "flag desc, at asc": order(("flag", "desc"), ("at", "asc")),
    "flagn desc, grp asc": order(("flagn", "desc"), ("grp", "asc")),
    "grp asc, flagn desc": order(("grp", "asc"), ("flagn", "desc")),
    "labeln asc, atn desc": order(("labeln", "asc"), ("atn", "desc")),
    "amountn desc, ration asc, flagn desc": order(("amountn", "desc"), ("ration", "asc"), ("flagn", "desc")),
})


class Site:
    """A database of the module's own on one server, with ROWS in ct_row."""

    def __init__(self, kind):
        self.kind = kind
        self.database = Database(kind)
        self.sync = self.database.engine()
        SQLModel.metadata.create_all(self.sync, tables=[CtRow.__table__])
        self.reset()
        # NullPool: every asyncio.run gets connections of its own loop
        self.engine = create_async_engine(self.database.url(True), poolclass=NullPool)

    def reset(self):
        with self.sync.begin() as connection:
            connection.execute(CtRow.__table__.delete())
            connection.execute(CtRow.__table__.insert(), ROWS)

    def close(self):
        self.sync.dispose()
        self.database.drop()

    def run(self, work):
        async def scoped():
            TenantManager.set_from_token(user_name="tester", tenant_id=7, tenant_enabled=True)
            try:
                async with AsyncSession(self.engine) as db:
                    return await work(db)
            finally:
                await self.engine.dispose()

        return contextvars.Context().run(asyncio.run, scoped())

    def ask(self, **request):
        return self.run(lambda db: DataService.query(db, QueryRequest(**request), model_class=CtRow, response_class=None))


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def site(request):
    made = Site(request.param)
    yield made
    made.close()


def refused_single_float(site, orderby):
    """MariaDB reads a FLOAT column back rounded: a cursor cannot order by it (422 naming the field)."""
    if site.kind != "mariadb" or "single" not in [item["field"] for item in orderby]:
        return False
    with pytest.raises(RequestValueError) as refused:
        site.ask(format="cursor", size=5, orderby=orderby)
    assert refused.value.errors()[0]["loc"][-1] == "single" and "FLOAT" in str(refused.value)
    return True


def page_order(site, orderby):
    keyed = orderby + order(("id", orderby[-1]["order"]))
    return [r["id"] for r in site.ask(format="page", page=1, size=1000, orderby=keyed).rows]


def walk(site, orderby, size, between=None):
    """The pages from the first to the last (ids), and the last page; between(n) runs after page n."""
    pages, cursor = [], None
    while True:
        page = site.ask(format="cursor", size=size, orderby=orderby, cursor=cursor)
        assert isinstance(page, CursorPaging) and len(page.rows) <= size
        assert (page.prev_cursor is None) == (cursor is None)
        pages.append([r["id"] for r in page.rows])
        if between:
            between(len(pages))
        if page.next_cursor is None:
            return pages, page
        cursor = page.next_cursor
        assert len(pages) < 60


@pytest.mark.parametrize("orderby", ORDERS.values(), ids=ORDERS.keys())
def test_every_order_column_walks_there_and_back_as_a_page_orders(site, orderby):
    if refused_single_float(site, orderby):
        return
    expected = page_order(site, orderby)
    assert sorted(expected) == OURS
    pages, last = walk(site, orderby, 6)
    assert [i for page in pages for i in page] == expected
    assert all(len(page) == 6 for page in pages[:-1])

    back, cursor = [pages[-1]], last.prev_cursor
    while cursor is not None:
        page = site.ask(format="cursor", size=6, orderby=orderby, cursor=cursor)
        back.append([r["id"] for r in page.rows])
        cursor = page.prev_cursor
    assert [i for page in reversed(back) for i in page] == expected


CHURN = {name: ORDERS[name] for name in ["flagn asc", "atn desc", "labeln asc, atn desc", "ration desc",
                                         "flag asc, grp desc"]}


@pytest.mark.parametrize("orderby", CHURN.values(), ids=CHURN.keys())
def test_rows_that_stay_are_met_once_in_order_while_others_come_and_go(site, orderby):
    before = set(page_order(site, orderby))
    removed, added = set(), []

    def change(page_number):
        # two rows less, two new ones: copies of rows still to come (equal on every order column
        # but the key), one with the NULLs of a row that has them
        async def work(db):
            gone = sorted(before - removed)[page_number::7][:2]
            removed.update(gone)
            if gone:
                await db.exec(delete(CtRow).where(CtRow.id.in_(gone)))
            for source in (ROWS[(page_number * 5) % len(ROWS)], ROWS[(page_number * 5 + 3) % len(ROWS)]):
                new = CtRow(**{**source, "id": 100 + len(added), "tenant_id": 7})
                added.append(new.id)
                db.add(new)
            await db.commit()

        site.run(work)

    try:
        pages, _ = walk(site, orderby, 5, between=change)
        met = [i for page in pages for i in page]
        assert len(met) == len(set(met))
        stayed = before - removed
        assert stayed <= set(met)
        assert [i for i in met if i in stayed] == [i for i in page_order(site, orderby) if i in stayed]
    finally:
        site.reset()


# a cursor of the order, the place of the value changed (0: the order column, 1: the key), the value
MISTYPED = {
    "text for an integer": ("grp asc", 0, "abc"),
    "an integer beyond 64 bits": ("grp asc", 0, 2**70),
    "an integer beyond the key's range": ("grp asc", 1, -(2**63) - 1),
    "a list for an integer": ("grp asc", 0, [1, 2]),
    "a truth value for an integer": ("grp asc", 0, True),
    "a fraction for an integer": ("grp asc", 0, 1.5),
    "NULL for a NOT NULL column": ("grp asc", 0, None),
    "NULL for the key": ("grp asc", 1, None),
    "an integer for a truth value": ("flag asc", 0, 1),
    "text for a truth value": ("flagn desc", 0, "true"),
    "a date for a date-time": ("at asc", 0, {"d": "2026-01-01"}),
    "an integer for a date-time": ("atn desc", 0, 5),
    "a broken date-time": ("at asc", 0, {"dt": "yesterday"}),
    "text for a decimal": ("amount asc", 0, "1.5"),
    "a truth value for a decimal": ("amountn asc", 0, False),
    "text for a float": ("ratio desc", 0, "0.5"),
    "binary for a float": ("ration asc", 0, {"x": "AAAA"}),
    "an integer for text": ("label asc", 0, 5),
    "text with NUL": ("labeln asc", 0, "a\x00b"),
    "a date-time for text": ("label desc", 0, {"dt": "2026-01-01T00:00:00"}),
}


def test_cursor_values_that_do_not_fit_the_column_types_are_refused_naming_cursor(site):
    from conftest import open_cursor, seal_cursor

    for name, (order_name, place, value) in MISTYPED.items():
        orderby = order(tuple(order_name.split()))
        cursor = site.ask(format="cursor", size=4, orderby=orderby).next_cursor
        body = open_cursor(cursor)
        # the cursor sealed again as it was still leads on
        assert site.ask(format="cursor", size=4, orderby=orderby, cursor=seal_cursor(body)).rows, name
        body["k"][place] = value
        with pytest.raises(RequestValueError) as refused:
            site.ask(format="cursor", size=4, orderby=orderby, cursor=seal_cursor(body))
        assert refused.value.errors()[0]["loc"][-1] == "cursor", name
