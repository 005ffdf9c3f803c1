"""The whole stack under load: a table route of the framework against the same
endpoint written without it, on SQLite and PostgreSQL.

    python bench/fullstack.py              # 5 rounds of 3 s per measurement
    python bench/fullstack.py --short      # 2 rounds of 1 s, for iteration
    python bench/fullstack.py --engines sqlite --connections 8 --rounds 3
    python bench/fullstack.py --short --engines sqlite --cases page-nested

Each engine gets its own data: a SQLite file, or a PostgreSQL database created
for the run (127.0.0.1:5432, user postgres) and dropped at its end. 10,000 rows
belong to the user's tenant and 500 to another, and each row has 1 to 4 parts
(rows of a second table with tenants, of the row's tenant). Three uvicorn
servers (one worker each) answer the same requests:

- framework: an `AuthController` table route (bearer token, user row,
  permission check, tenant filter, `DataService`, the reply envelope); its
  users, rules and table on one data source, as an application with one
  database has them (`--data-sources 2`: the table on a data source of its
  own, the same database);
- bare: a FastAPI + SQLModel endpoint with the same SELECT and COUNT and no
  authentication (side (a));
- hand: the same endpoint as FastAPI's documentation leads a user to write it
  with the same checks (side (b)): the bearer scheme and PyJWT, the user row
  read on every request through the one session dependency that the checks
  and the endpoint share and the token's password fingerprint checked against
  it, Casbin on the same model and rule table with its decisions kept in
  memory (as the framework keeps its own), the tenant from the user's row, the
  framework's SELECT and COUNT, the reply validated and written by a response
  model.
  `--hand own` reads the user row on a session of its own, closed before the
  endpoint runs; `--hand uncached` asks Casbin on every request.

The cases (`--cases`, by default all) are `page`: a page of 20 rows under a
condition, newest first, with its COUNT (`POST /query`; the COUNT filters as the
page does); `read`: a read by primary key (`GET /{id}`); and `page-nested`: the
same page with a reply class that nests each row's parts, a relationship
declared with SQLAlchemy's default loading (lazy "select"). The framework
serves it from a second table controller of the same table whose reply class
names the relationship; the plain sides load the parts of the page's rows with
`selectinload` (of the tenant's parts) and, on the hand side, validate the same
nested reply with a response model. Before loading, every side's reply is
checked to be the framework's (the same JSON value). wrk (installed with apt-get
when missing) loads each side at 1 and 8 connections, the sides interleaved
within every round. The table gives per case the median requests/s, p50 and
p99 of each side and the ratio of the framework's time per request to each
other side's, as min/median/max over the rounds; and the CPU time the framework's server spent
per request (from /proc, over each wrk run) with its ratio to the hand side's,
median over the rounds: at 8 connections, where a server is busy all the time,
the two ratios agree, and the CPU time does not count waiting for the database.

On the first engine it also times, in fresh interpreters taking turns, the
import of each side's application module: the plain apps' (FastAPI, SQLModel,
Casbin, PyJWT) and the framework's (its routes declared, its application
built); the difference is what the package adds.

`--callgrind N` counts instead of timing: each server runs under valgrind's
callgrind with its instrumentation off; per case and side, 20 requests warm it,
then the instructions the server executes over N requests, one after another,
are counted (`callgrind_control`). The count does not depend on what else the
machine is doing, so the ratio holds on a loaded machine where times do not.
What a server runs by the clock (the framework reads the policy's version every
second, renews its instance id's lease; uvicorn keeps its date) is counted
apart: the server is counted again, idle, as long as the requests took, and
that is taken off the requests' count (callgrind slows the requests some fifty
times, so the clock's work would weigh fifty times what it does at full
speed); the table gives each side's idle instructions per second below it.

`--policy-tables N` declares N more table controllers (5 policy lines each), to
see whether the permission check grows with the policy. `--rss-requests N`
then loads the framework with N more page queries and samples its resident
memory ten times on the way.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request
from datetime import datetime, timedelta, timezone
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SECRET = "bench-only-secret-of-the-fullstack-run"
TENANT, OTHER_TENANT = 1, 2
ROWS, OTHER_ROWS = 10_000, 500
# A page under a condition, newest first: the COUNT pays for the WHERE as well.
PAGE_QUERY = {"format": "page", "page": 3, "size": 20, "type": "and",
              "conditions": [{"field": "price", "op": ">=", "val": 100}],
              "orderby": [{"field": "item_id", "order": "desc"}]}
FIRST_ID = 1_000_000_000_000
# The nested case: every item has 1 to PARTS_PER_ITEM parts of its own tenant (2.5 on average).
FIRST_PART_ID, PARTS_PER_ITEM = 2_000_000_000_000, 4
SIDES = ("framework", "bare", "hand")
# --cases name: (the table's name of the case, path, body)
CASES = {
    "page": ("page query", "/bench/item/query", PAGE_QUERY),
    "read": ("read by key", f"/bench/item/{FIRST_ID + ROWS // 2}", None),
    "page-nested": ("page nested", "/bench/nested/query", PAGE_QUERY),
}


# ---- the project folder the servers run in ---------------------------------------------------

SETTINGS = """\
SmartKelvor:
  environment: {{model: dev, model_desc: bench, logging_level: WARNING, logging_level_desc: bench}}
  webapp: {{name: fullstack bench, version: 0.0.1, host: 127.0.0.1, reload: false, workers: 1}}
  storage:
    database:
{data_sources}    redis: []
    disk: []
  auth:
    token_jwt_secret_key: {secret}
    token_jwt_expire_minutes: 600
    default_admin_password: bench-only-admin-password
    tenant: {{enabled: true, default_tenant_id: {tenant}{row_security}}}
    default_admin_users: [admin]
    default_admin_roles: [admin]
    rebuild_auth_rule: true
  routers:
    - {{name: benchroutes, enabled: true, prefix: "", tags: []}}
  generate_snowflake: {{instance_id: 1, epoch_time: 1704067200000}}
"""

# The framework side: the table, its route package and the application.
ROUTES = '''\
from datetime import datetime
from typing import List, Optional

from sqlalchemy import BigInteger, Index
from sqlalchemy.orm import registry
from sqlmodel import Field, Relationship, SQLModel

from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.schemas.response import BaseResponse

bench_registry = registry()
bench_registry.engine_name = "{table_source}"


class BenchModel(SQLModel, registry=bench_registry):
    pass


class BenchItem(BenchModel, table=True):
    __tablename__ = "bench_item"

    item_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = Field(max_length=64)
    price: int = 0
    weight: Optional[float] = None
    note: Optional[str] = Field(default=None, max_length=255)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True)
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[datetime] = None

    # declared as a host writes it: SQLAlchemy's default loading (lazy="select")
    parts: List["BenchPart"] = Relationship(sa_relationship_kwargs={{"order_by": "BenchPart.part_id"}})


class BenchPart(BenchModel, table=True):
    __tablename__ = "bench_part"
    # the parts of some rows of a tenant by one index (with an index of tenant_id alone, SQLite's planner
    # reads every part of the tenant)
    __table_args__ = (Index("ix_bench_part_tenant_item", "tenant_id", "item_id"),)

    part_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    item_id: int = Field(foreign_key="bench_item.item_id", sa_type=BigInteger, index=True)
    name: str = Field(max_length=64)
    qty: int = 0
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


# The reply models, as the code generator writes them.
class BenchItemResponse(BaseResponse):
    item_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str
    price: int
    weight: Optional[float] = None
    note: Optional[str] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None


class BenchPartResponse(BaseResponse):
    part_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    item_id: int
    name: str
    qty: int
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


# A reply that nests the relationship: each row with its parts.
class BenchItemNested(BenchItemResponse):
    parts: List[BenchPartResponse] = []


item_router = AuthController.create(db_config_name="{table_source}", schema_name="bench", table_name="item",
                                    model_class=BenchItem, create_schema=BenchItem, update_schema=BenchItem,
                                    response_schema=BenchItemResponse)

# The same table queried with the nested reply: only its query route.
_off = RouterConfig(enabled=False)
nested_router = AuthController.create(db_config_name="{table_source}", schema_name="bench", table_name="nested",
                                      model_class=BenchItem, response_schema=BenchItemNested, create_router=_off,
                                      read_router=_off, update_router=_off, delete_router=_off)

for _n in range({policy_tables}):
    _model = type(f"PolicyItem{{_n}}", (BenchModel,), {{
        "__tablename__": f"policy_item_{{_n}}",
        "__annotations__": {{"item_id": Optional[int]}},
        "item_id": Field(default=None, primary_key=True),
    }}, table=True)
    globals()[f"policy_router_{{_n}}"] = AuthController.create(
        db_config_name="{table_source}", schema_name="policy", table_name=f"item{{_n}}", model_class=_model,
        create_schema=_model, update_schema=_model)
'''

FRAMEWORK_APP = '''\
from varnolith_core.app.lifehost import Application

application = Application()
application.run()
api = application.fastapi
'''

# Sides (a) and (b): plain FastAPI and SQLModel, the same replies.
PLAIN_APPS = '''\
import hmac
import operator
import os
from contextlib import asynccontextmanager
from datetime import datetime
from typing import Any, List, Optional

import casbin
import jwt
from casbin_async_sqlalchemy_adapter import Adapter, create_casbin_rule_model
from fastapi import Depends, FastAPI, HTTPException
from fastapi.responses import JSONResponse
from fastapi.security import OAuth2PasswordBearer
from pydantic import BaseModel
from sqlalchemy import BigInteger
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import declarative_base, selectinload
from sqlmodel import Field, Relationship, SQLModel, func, select
from sqlmodel.ext.asyncio.session import AsyncSession

POOL_SIZE = int(os.environ["BENCH_POOL_SIZE"])
engine = create_async_engine(os.environ["BENCH_ASYNC_URL"], **({"pool_size": POOL_SIZE} if POOL_SIZE else {}))
SECRET = os.environ["BENCH_SECRET"]
TENANT = int(os.environ["BENCH_TENANT"])


class Item(SQLModel, table=True):
    __tablename__ = "bench_item"

    item_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str
    price: int = 0
    weight: Optional[float] = None
    note: Optional[str] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None

    parts: List["Part"] = Relationship(sa_relationship_kwargs={"order_by": "Part.part_id"})


class Part(SQLModel, table=True):
    __tablename__ = "bench_part"

    part_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    item_id: int = Field(foreign_key="bench_item.item_id", sa_type=BigInteger)
    name: str
    qty: int = 0
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class User(SQLModel, table=True):
    __tablename__ = "auth_user"

    user_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    user_name: str
    pass_word: Optional[str] = None
    nick_name: Optional[str] = None
    is_active: Optional[bool] = True
    last_login: Optional[datetime] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None


Rule = create_casbin_rule_model(declarative_base(), table_name="auth_rule")


async def get_session():
    async with AsyncSession(engine) as session:
        yield session


class Condition(BaseModel):
    field: str
    op: str
    val: Any = None


class Order(BaseModel):
    field: str
    order: str = "asc"


class PageRequest(BaseModel):
    format: str = "page"
    page: int = 1
    size: int = 20
    type: Optional[str] = None
    conditions: List[Condition] = []
    orderby: List[Order] = []


OPERATORS = {"=": operator.eq, "!=": operator.ne, ">": operator.gt, ">=": operator.ge, "<": operator.lt,
             "<=": operator.le}


def row_out(item: Item) -> dict:
    """A row of a page, as the framework shapes it."""
    return {
        "item_id": str(item.item_id), "name": item.name, "price": item.price, "weight": item.weight,
        "note": item.note, "tenant_id": str(item.tenant_id), "create_by": item.create_by,
        "create_at": item.create_at.strftime("%Y-%m-%d %H:%M:%S") if item.create_at else None,
    }


def nested_row_out(item: Item) -> dict:
    """A row of a page with its parts, loaded with it."""
    return {**row_out(item), "parts": item.parts}


def part_out(part: Part) -> dict:
    return {"part_id": part.part_id, "item_id": part.item_id, "name": part.name, "qty": part.qty,
            "tenant_id": part.tenant_id}


def reply(data, name) -> dict:
    return {"success": True, "code": 200, "message": "操作成功", "data": data, "name": name}


def page_reply(data, name):
    return JSONResponse(reply(data, name))


async def page_of(session: AsyncSession, body: PageRequest, tenant_id: int, shape=page_reply, nested=False):
    """A page of items; `nested`: each with its parts, loaded in one more SELECT (the parts of the tenant)."""
    page, size = body.page, body.size
    condition = Item.tenant_id == tenant_id
    for term in body.conditions:
        condition = condition & OPERATORS[term.op](getattr(Item, term.field), term.val)
    order = [getattr(Item, o.field).desc() if o.order == "desc" else getattr(Item, o.field) for o in body.orderby]
    statement = select(Item).where(condition).order_by(*order).offset((page - 1) * size).limit(size)
    if nested:
        statement = statement.options(selectinload(Item.parts.and_(Part.tenant_id == tenant_id)))
    rows = (await session.exec(statement)).all()
    total = (await session.exec(select(func.count()).select_from(Item).where(condition))).one()
    if nested:
        shaped = [nested_row_out(r) for r in rows]
        if shape is page_reply:  # no response model to write the parts
            shaped = [{**r, "parts": [part_out(p) for p in r["parts"]]} for r in shaped]
    else:
        shaped = [row_out(r) for r in rows]
    return shape({"page": page, "size": size, "total": total, "rows": shaped}, "Paging")


async def one_of(session: AsyncSession, item_id: int, tenant_id: int, shape=page_reply):
    item = await session.get(Item, item_id)
    if item is None or item.tenant_id != tenant_id:
        raise HTTPException(404)
    return shape(item.model_dump(mode="json") if shape is page_reply else item, "BenchItemResponse")


# ---- (a) no authentication --------------------------------------------------------------

bare = FastAPI()


@bare.post("/bench/item/query")
async def bare_query(body: PageRequest, session: AsyncSession = Depends(get_session)):
    return await page_of(session, body, TENANT)


@bare.get("/bench/item/{item_id}")
async def bare_read(item_id: int, session: AsyncSession = Depends(get_session)):
    return await one_of(session, item_id, TENANT)


@bare.post("/bench/nested/query")
async def bare_nested_query(body: PageRequest, session: AsyncSession = Depends(get_session)):
    return await page_of(session, body, TENANT, nested=True)


# ---- (b) the same checks, by hand ----------------------------------------------------------
# As FastAPI's documentation leads a user to write them: the bearer scheme, PyJWT, the user row
# read on every request through the session dependency that the endpoint shares (FastAPI solves
# it once per request) and the token's password fingerprint checked against it, Casbin on the
# same model and rule table with its decisions kept in memory, the tenant from the user's row,
# the reply validated and written by a response model. BENCH_HAND picks a variant: "shared" (that), "own"
# (the user row read on a session of its own, closed before the endpoint runs) or "uncached"
# (Casbin asked on every request).

HAND = os.environ["BENCH_HAND"]
oauth2_scheme = OAuth2PasswordBearer(tokenUrl="/auth/token")
enforcer = None
decisions = {}


@asynccontextmanager
async def lifespan(app):
    global enforcer
    model = os.path.join(os.environ["BENCH_PROJECT"], "config", "casbin", "model.conf")
    enforcer = casbin.AsyncEnforcer(model, Adapter(engine, db_class=Rule))
    await enforcer.load_policy()
    yield


hand = FastAPI(lifespan=lifespan)


class ItemOut(BaseModel):
    item_id: Optional[int] = None
    name: str
    price: int
    weight: Optional[float] = None
    note: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None


class PageRow(BaseModel):
    item_id: str
    name: str
    price: int
    weight: Optional[float] = None
    note: Optional[str] = None
    tenant_id: str
    create_by: Optional[str] = None
    create_at: Optional[str] = None


class Page(BaseModel):
    page: int
    size: int
    total: int
    rows: List[PageRow]


class PartOut(BaseModel):
    model_config = {"from_attributes": True}

    part_id: int
    item_id: int
    name: str
    qty: int
    tenant_id: Optional[int] = None


class NestedRow(PageRow):
    parts: List[PartOut]


class NestedPage(Page):
    rows: List[NestedRow]


class PageReply(BaseModel):
    success: bool
    code: int
    message: str
    data: Page
    name: str


class NestedPageReply(PageReply):
    data: NestedPage


class ItemReply(BaseModel):
    success: bool
    code: int
    message: str
    data: ItemOut
    name: str


def claims_of(token: str) -> dict:
    try:
        claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    except jwt.PyJWTError:
        raise HTTPException(401, "invalid token", headers={"WWW-Authenticate": "Bearer"})
    if claims.get("sub") is None:
        raise HTTPException(401, "invalid token", headers={"WWW-Authenticate": "Bearer"})
    return claims


def fingerprint(user: User) -> str:
    return hmac.new(SECRET.encode(), f"{user.user_id}:{user.pass_word}".encode(), "sha256").hexdigest()[:16]


async def user_row(session: AsyncSession, claims: dict) -> User:
    user = (await session.exec(select(User).where(User.user_name == claims["sub"]))).first()
    if user is None or user.is_active is False or not hmac.compare_digest(str(claims.get("pwd_fp")), fingerprint(user)):
        raise HTTPException(401, "invalid token", headers={"WWW-Authenticate": "Bearer"})
    return user


async def current_user(token: str = Depends(oauth2_scheme), session: AsyncSession = Depends(get_session)) -> User:
    return await user_row(session, claims_of(token))


async def current_user_own_session(token: str = Depends(oauth2_scheme)) -> User:
    claims = claims_of(token)
    async with AsyncSession(engine) as session:
        return await user_row(session, claims)


def allowed(user: User, obj: str, act: str) -> bool:
    request = (f"user::{user.user_name}", obj, act)
    if HAND == "uncached":
        return enforcer.enforce(*request)
    decision = decisions.get(request)
    if decision is None:
        decision = decisions[request] = enforcer.enforce(*request)
    return decision


def permission(act: str, obj: str = "bench.item"):
    user_dependency = current_user_own_session if HAND == "own" else current_user

    async def check(user: User = Depends(user_dependency)) -> User:
        if not allowed(user, obj, act):
            raise HTTPException(403, "not permitted")
        return user

    return check


can_query, can_read, can_query_nested = permission("query"), permission("read"), permission("query", "bench.nested")


@hand.post("/bench/item/query", response_model=PageReply)
async def hand_query(body: PageRequest, user: User = Depends(can_query), session: AsyncSession = Depends(get_session)):
    return await page_of(session, body, user.tenant_id, shape=reply)


@hand.get("/bench/item/{item_id}", response_model=ItemReply)
async def hand_read(item_id: int, user: User = Depends(can_read), session: AsyncSession = Depends(get_session)):
    return await one_of(session, item_id, user.tenant_id, shape=reply)


@hand.post("/bench/nested/query", response_model=NestedPageReply)
async def hand_nested_query(body: PageRequest, user: User = Depends(can_query_nested),
                            session: AsyncSession = Depends(get_session)):
    return await page_of(session, body, user.tenant_id, shape=reply, nested=True)
'''


def make_project(folder: Path, sync_url: str, async_url: str, policy_tables: int, pool_size: int = 0,
                 data_sources: int = 1) -> None:
    """The framework's project: its users, rules and table on one data source ("Auth"), as an
    application with one database has them, or with `data_sources` 2 the table on a data
    source of its own ("Data", the same database)."""
    (folder / "config" / "casbin").mkdir(parents=True)
    (folder / "benchroutes").mkdir()
    (folder / "pyproject.toml").write_text("[project]\nname = 'bench'\n")
    shutil.copy(REPO / "config" / "casbin" / "model.conf", folder / "config" / "casbin" / "model.conf")
    engine_args = f", engine_args: {{pool_size: {pool_size}}}" if pool_size else ""
    names = ["Auth", "Data"][:data_sources]
    sources = "".join(f'      - {{name: {name}, url: "{sync_url}", async_url: "{async_url}"{engine_args}}}\n'
                      for name in names)
    (folder / "config" / "settingsload.yaml").write_text(
        SETTINGS.format(data_sources=sources, secret=SECRET, tenant=TENANT,
                        row_security=", row_security: true" if ROW_SECURITY else ""))
    (folder / "benchroutes" / "__init__.py").write_text(
        ROUTES.format(policy_tables=policy_tables, table_source=names[-1]))
    (folder / "frameworkapp.py").write_text(FRAMEWORK_APP)
    (folder / "plainapps.py").write_text(PLAIN_APPS)


# ---- databases -----------------------------------------------------------------------------

# BENCH_ROW_SECURITY=1: PostgreSQL's row-level security on (auth.tenant.row_security), the
# servers connecting as a role of their own that the policies bind (the rows filled as postgres).
# The hand side sets no tenant, so the policies show it no rows: measure the framework's side.
ROW_SECURITY = os.environ.get("BENCH_ROW_SECURITY") == "1"
BENCH_ROLE = "varnolith_bench_rls"

class Engine:
    """One engine's data source: its URLs, created for the run and removed after it."""

    def __init__(self, kind: str, folder: Path, pool_size: int = 0, hand: str = "shared"):
        self.kind, self.pool_size, self.hand = kind, pool_size, hand
        if kind == "sqlite":
            path = folder / "bench.db"
            self.sync_url, self.async_url = f"sqlite:///{path}", f"sqlite+aiosqlite:///{path}"
            self.fill_url = self.sync_url
            self.database = None
        else:
            self.database = f"varnolith_bench_{os.getpid()}"
            self._admin("DROP DATABASE IF EXISTS {0}", "CREATE DATABASE {0}")
            base = f"postgres@127.0.0.1:5432/{self.database}"
            self.fill_url = f"postgresql+psycopg2://{base}"
            if ROW_SECURITY:
                # the login role, and the bypass role the framework's own work runs as (see the README's Deploy)
                self._admin(f"DO $$ BEGIN CREATE ROLE {BENCH_ROLE} LOGIN NOSUPERUSER NOBYPASSRLS; "
                            "EXCEPTION WHEN duplicate_object THEN NULL; END $$",
                            f"DO $$ BEGIN CREATE ROLE {BENCH_ROLE}_bypass NOLOGIN BYPASSRLS; "
                            "EXCEPTION WHEN duplicate_object THEN NULL; END $$",
                            f"GRANT {BENCH_ROLE}_bypass TO {BENCH_ROLE}",
                            f"ALTER DATABASE {{0}} OWNER TO {BENCH_ROLE}")
                self._admin(*(f"ALTER DEFAULT PRIVILEGES FOR ROLE {BENCH_ROLE} GRANT {grant} TO {BENCH_ROLE}_bypass"
                              for grant in ("SELECT, INSERT, UPDATE, DELETE ON TABLES", "USAGE ON SEQUENCES",
                                            "USAGE ON SCHEMAS")), database=self.database)
                base = f"{BENCH_ROLE}@127.0.0.1:5432/{self.database}"
            self.sync_url, self.async_url = f"postgresql+psycopg2://{base}", f"postgresql+asyncpg://{base}"

    def _admin(self, *statements, database="postgres"):
        import psycopg2

        connection = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=database)
        connection.autocommit = True
        with connection.cursor() as cursor:
            for statement in statements:
                cursor.execute(statement.format(self.database))
        connection.close()

    def fill(self) -> None:
        """The rows of both tenants, into the table the framework created."""
        from sqlalchemy import create_engine, text

        start = datetime(2024, 3, 1, 8, 30, 15)
        rows = []
        for n in range(ROWS + OTHER_ROWS):
            rows.append({"item_id": FIRST_ID + n, "name": f"item {n}", "price": n * 7 % 1000,
                         "weight": None if n % 5 == 0 else n / 4, "note": None if n % 3 else f"note {n}",
                         "tenant_id": TENANT if n < ROWS else OTHER_TENANT, "create_by": "loader",
                         "create_at": start + timedelta(minutes=n)})
        random.Random(7).shuffle(rows)
        parts = [{"part_id": FIRST_PART_ID + PARTS_PER_ITEM * n + k, "item_id": FIRST_ID + n,
                  "name": f"part {k} of item {n}", "qty": (n + k) % 9, "tenant_id": TENANT if n < ROWS else OTHER_TENANT}
                 for n in range(ROWS + OTHER_ROWS) for k in range(n % PARTS_PER_ITEM + 1)]
        random.Random(8).shuffle(parts)
        engine = create_engine(self.fill_url)
        with engine.begin() as connection:
            connection.execute(text("DELETE FROM bench_part"))
            connection.execute(text("DELETE FROM bench_item"))
            connection.execute(text(
                "INSERT INTO bench_item (item_id, name, price, weight, note, tenant_id, create_by, create_at) "
                "VALUES (:item_id, :name, :price, :weight, :note, :tenant_id, :create_by, :create_at)"), rows)
            connection.execute(text(
                "INSERT INTO bench_part (part_id, item_id, name, qty, tenant_id) "
                "VALUES (:part_id, :item_id, :name, :qty, :tenant_id)"), parts)
        engine.dispose()

    def drop(self) -> None:
        if self.database:
            self._admin("DROP DATABASE IF EXISTS {0} WITH (FORCE)")
            if ROW_SECURITY:
                try:
                    self._admin(f"DROP ROLE IF EXISTS {BENCH_ROLE}", f"DROP ROLE IF EXISTS {BENCH_ROLE}_bypass")
                except Exception:  # another bench's database is still the role's
                    pass


# ---- servers and load --------------------------------------------------------------------------

def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, side: str, folder: Path, engine: Engine, callgrind: bool = False):
        self.side, self.port = side, free_port()
        self.folder, self.callgrind = folder, callgrind
        target = "frameworkapp:api" if side == "framework" else f"plainapps:{side}"
        env = dict(os.environ, BENCH_ASYNC_URL=engine.async_url, BENCH_SECRET=SECRET, BENCH_TENANT=str(TENANT),
                   BENCH_PROJECT=str(folder), PYTHONPATH=str(folder), BENCH_POOL_SIZE=str(engine.pool_size),
                   BENCH_HAND=engine.hand)
        self.log = open(folder / f"{side}.log", "wb")
        # under callgrind, the interpreter itself (not a launcher script), its instrumentation off until asked
        under = (["valgrind", "--tool=callgrind", "--instr-atstart=no",
                  f"--callgrind-out-file={folder / f'{side}.callgrind'}.%p"] if callgrind else [])
        self.process = subprocess.Popen(
            under + [sys.executable, "-m", "uvicorn", target, "--port", str(self.port),
                     "--workers", "1", "--log-level", "warning", "--no-access-log"],
            cwd=folder, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.url = f"http://127.0.0.1:{self.port}"

    def wait(self, timeout=60.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.side} server stopped; see {self.log.name}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.side} server did not start; see {self.log.name}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# seconds a request may take (far more under callgrind)
REQUEST_TIMEOUT = 10.0


def request(url: str, token: str, body=None) -> bytes:
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST")
    req.add_header("Authorization", f"Bearer {token}")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=REQUEST_TIMEOUT) as response:
        return response.read()


def wrk_script(folder: Path, name: str, token: str, body=None) -> Path:
    lines = [f'wrk.headers["Authorization"] = "Bearer {token}"']
    if body is not None:
        lines += ['wrk.method = "POST"', 'wrk.headers["Content-Type"] = "application/json"',
                  f"wrk.body = {json.dumps(json.dumps(body))}"]
    path = folder / f"{name}.lua"
    path.write_text("\n".join(lines) + "\n")
    return path


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def callgrind_control(server: "Server", *options: str) -> None:
    subprocess.run(["callgrind_control", *options, str(server.process.pid)], check=True, capture_output=True)


def counted(server: "Server", action) -> tuple:
    """The instructions the server (under callgrind) executes while `action` runs, and the seconds it took."""
    dumps = set(server.folder.glob(f"{server.side}.callgrind.*"))
    callgrind_control(server, "--instr=on")
    callgrind_control(server, "--zero")
    began = time.monotonic()
    action()
    seconds = time.monotonic() - began
    callgrind_control(server, "--dump")
    callgrind_control(server, "--instr=off")
    [dump] = set(server.folder.glob(f"{server.side}.callgrind.*")) - dumps
    return int(re.search(r"^summary: (\d+)$", dump.read_text(errors="replace"), re.M).group(1)), seconds


def instructions_per_request(server: "Server", url: str, token: str, body, requests: int) -> tuple:
    """The instructions the server (under callgrind) executes per request, over `requests` in a row, and
    what it executes per second while idle.

    A server's timed work (a poll of the policy's version every second, a lease renewed, uvicorn's
    clock) runs by the clock, not by the requests, and callgrind slows the requests some fifty times:
    counted with them, it would be charged to the requests fifty times over. So the server is counted
    again, idle, for as long as the requests took, and that is taken off."""
    for _ in range(20):
        request(url, token, body)
    busy, seconds = counted(server, lambda: [request(url, token, body) for _ in range(requests)])
    idle, idle_seconds = counted(server, lambda: time.sleep(seconds))
    idle_rate = idle / idle_seconds
    return (busy - idle_rate * seconds) / requests, idle_rate, busy / requests


def run_wrk(url: str, script: Path, connections: int, seconds: float) -> dict:
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds:g}s", "--latency", "-s", str(script), url],
                         capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw failures on {url}:\n{out}")

    def latency(percent):
        value, unit = re.search(rf"^\s+{percent}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
        return float(value) * UNITS[unit]

    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "p50": latency(50),
            "p99": latency(99), "requests": int(re.search(r"(\d+) requests in", out).group(1))}


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """The CPU time a process has spent, user and system."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def load(server: "Server", url: str, script: Path, connections: int, seconds: float) -> dict:
    """wrk's figures for one run, with the server's CPU time per request (ms)."""
    before = cpu_seconds(server.process.pid)
    outcome = run_wrk(url, script, connections, seconds)
    outcome["cpu"] = (cpu_seconds(server.process.pid) - before) * 1e3 / max(outcome["requests"], 1)
    return outcome


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def rss_series(server: "Server", url: str, script: Path, total: int, samples: int = 10) -> list:
    """The framework server's resident memory while it answers `total` requests
    (8 connections), sampled `samples` times: [(requests so far, MiB), ...]."""
    done, series = 0, [(0, rss_mib(server.process.pid))]
    while done < total:
        target = total * (len(series)) // samples
        while done < target:
            done += run_wrk(url, script, 8, 2)["requests"]
        series.append((done, rss_mib(server.process.pid)))
    return series


def ensure_wrk() -> None:
    if shutil.which("wrk"):
        return
    prefix = [] if os.geteuid() == 0 else ["sudo"]
    subprocess.run(prefix + ["apt-get", "install", "-y", "-q", "wrk"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


# ---- import time ----------------------------------------------------------------------------------

IMPORT_TIMER = """
import sys, time
started = time.process_time()
import {module}
print(time.process_time() - started)
"""


def import_times(folder: Path, engine: Engine, runs: int) -> dict:
    """CPU seconds to import each side's application module in a fresh interpreter (the
    framework's includes building its application), alternating, `runs` times each."""
    env = dict(os.environ, BENCH_ASYNC_URL=engine.async_url, BENCH_SECRET=SECRET, BENCH_TENANT=str(TENANT),
               BENCH_PROJECT=str(folder), PYTHONPATH=str(folder), BENCH_POOL_SIZE=str(engine.pool_size),
                   BENCH_HAND=engine.hand)
    times = {"plain": [], "framework": []}
    for _ in range(runs):
        for side, module in (("plain", "plainapps"), ("framework", "frameworkapp")):
            out = subprocess.run([sys.executable, "-c", IMPORT_TIMER.format(module=module)], cwd=folder, env=env,
                                 capture_output=True, text=True, check=True).stdout
            times[side].append(float(out.strip().splitlines()[-1]))
    return times


# ---- one engine ---------------------------------------------------------------------------------

def token(engine) -> str:
    """The token the framework's sign-in issues the administrator: its claims, with the keyed fingerprint
    of the stored password hash that the framework checks against the user row."""
    import hmac

    import jwt
    import sqlalchemy

    with sqlalchemy.create_engine(engine.fill_url).connect() as connection:
        user_id, pass_word = connection.execute(
            sqlalchemy.text("SELECT user_id, pass_word FROM auth_user WHERE user_name = 'admin'")).one()
    fingerprint = hmac.new(SECRET.encode(), f"{user_id}:{pass_word}".encode(), "sha256").hexdigest()[:16]
    claims = {"sub": "admin", "tenant": True, "tenant_id": TENANT, "pwd_fp": fingerprint,
              "exp": datetime.now(timezone.utc) + timedelta(hours=10)}
    return jwt.encode(claims, SECRET, algorithm="HS256")


def check_replies(servers: dict, cases: dict, bearer: str) -> None:
    """Every side answers every case with the framework's reply (the same JSON value)."""
    for case, (path, body) in cases.items():
        replies = {side: request(server.url + path, bearer, body) for side, server in servers.items()}
        reference = replies["framework"]
        parsed = json.loads(reference)
        if not parsed.get("success"):
            raise RuntimeError(f"{case}: the framework failed: {reference[:500]!r}")
        for side, body_bytes in replies.items():
            if json.loads(body_bytes) != parsed:
                raise RuntimeError(f"{case}: {side} differs from the framework:\n{body_bytes[:600]!r}\n"
                                   f"{reference[:600]!r}")


def bench_engine(kind: str, args, results: dict) -> None:
    folder = Path(tempfile.mkdtemp(prefix=f"fullstack-{kind}-"))
    engine = Engine(kind, folder, args.pool_size, args.hand)
    servers = {}
    try:
        make_project(folder, engine.sync_url, engine.async_url, args.policy_tables, args.pool_size,
                     args.data_sources)
        # The framework creates the tables, the administrator and the policy first.
        counting = bool(args.callgrind)
        start_wait = 900.0 if counting else 60.0
        servers["framework"] = Server("framework", folder, engine, counting)
        servers["framework"].wait(start_wait)
        engine.fill()
        for side in SIDES[1:]:
            servers[side] = Server(side, folder, engine, counting)
        for server in servers.values():
            server.wait(start_wait)
        bearer = token(engine)
        cases = {CASES[name][0]: CASES[name][1:] for name in args.cases}
        check_replies(servers, cases, bearer)
        if counting:
            for case, (path, body) in cases.items():
                for side, server in servers.items():
                    per_request, idle_rate, with_clock = instructions_per_request(server, server.url + path, bearer,
                                                                                  body, args.callgrind)
                    results.setdefault((kind, case), {})[side] = per_request
                    results.setdefault(("with the clock", kind, case), {})[side] = with_clock
                    results.setdefault(("idle", kind), {}).setdefault(side, []).append(idle_rate)
                print(f"  {kind}: {case} counted", file=sys.stderr)
            return
        if args.import_runs and kind == args.engines.split(",")[0]:
            results["import"] = import_times(folder, engine, args.import_runs)
        scripts = {case: wrk_script(folder, f"case{n}", bearer, body) for n, (case, (_, body)) in enumerate(cases.items())}
        for case, (path, _) in cases.items():  # warm-up
            for server in servers.values():
                run_wrk(server.url + path, scripts[case], 8, 1)
        for round_ in range(args.rounds):
            for case, (path, _) in cases.items():
                for connections in args.connections:
                    order = list(SIDES[round_ % 3:] + SIDES[:round_ % 3])
                    for side in order:
                        outcome = load(servers[side], servers[side].url + path, scripts[case], connections,
                                       args.duration)
                        results.setdefault((kind, case, connections), {}).setdefault(side, []).append(outcome)
            print(f"  {kind}: round {round_ + 1}/{args.rounds} done", file=sys.stderr)
        if args.rss_requests:
            case = "page query" if "page query" in cases else next(iter(cases))
            results.setdefault("rss", {})[kind] = rss_series(
                servers["framework"], servers["framework"].url + cases[case][0], scripts[case], args.rss_requests)
        check_replies(servers, cases, bearer)
    finally:
        for server in servers.values():
            server.stop()
        if not args.keep:
            engine.drop()
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"  kept {folder}" + (f" and the database {engine.database}" if engine.database else ""),
                  file=sys.stderr)


# ---- the table --------------------------------------------------------------------------------

def ratio_text(framework: list, other: list) -> str:
    """Time per request of the framework over the other side's, round by round."""
    ratios = sorted(o["rps"] / f["rps"] for f, o in zip(framework, other))
    return f"{ratios[0]:.2f} / {statistics.median(ratios):.2f} / {ratios[-1]:.2f}"


def cpu_text(framework: list, other: list) -> str:
    """The servers' CPU time per request: the framework's median (ms) and its ratio to the other side's,
    median over the rounds."""
    ratios = [f["cpu"] / o["cpu"] for f, o in zip(framework, other) if o["cpu"] > 0]
    ratio = f"{statistics.median(ratios):.2f}" if ratios else "-"
    return f"{statistics.median(f['cpu'] for f in framework):.2f} / {ratio}"


def import_text(times: dict) -> str:
    plain, framework = statistics.median(times["plain"]), statistics.median(times["framework"])
    return (f"import (median of {len(times['plain'])}): plain FastAPI + SQLModel + Casbin + PyJWT app "
            f"{1000 * plain:.0f} ms, framework app {1000 * framework:.0f} ms, "
            f"the package adds {1000 * (framework - plain):.0f} ms")


def table(results: dict) -> str:
    lines = ["| engine | case | conns | framework req/s (p50/p99 ms) | bare req/s (p50/p99 ms) | "
             "hand req/s (p50/p99 ms) | framework/bare min/med/max | framework/hand min/med/max | "
             "framework CPU ms/req / CPU framework/hand |",
             "|---|---|---|---|---|---|---|---|---|"]
    for key, sides in results.items():
        if key in ("import", "rss"):
            continue
        kind, case, connections = key
        cells = []
        for side in SIDES:
            runs = sides[side]
            cells.append(f"{statistics.median(r['rps'] for r in runs):.0f} "
                         f"({statistics.median(r['p50'] for r in runs):.2f}/"
                         f"{statistics.median(r['p99'] for r in runs):.2f})")
        lines.append(f"| {kind} | {case} | {connections} | " + " | ".join(cells) +
                     f" | {ratio_text(sides['framework'], sides['bare'])}"
                     f" | {ratio_text(sides['framework'], sides['hand'])}"
                     f" | {cpu_text(sides['framework'], sides['hand'])} |")
    return "\n".join(lines)


def count_table(results: dict) -> str:
    lines = ["| engine | case | framework instructions/req | bare | hand | framework/bare | framework/hand "
             "| framework/hand with the clock's work |",
             "|---|---|---|---|---|---|---|---|"]
    for key, sides in results.items():
        if key[0] in ("idle", "with the clock"):
            continue
        kind, case = key
        clocked = results[("with the clock", kind, case)]
        lines.append(f"| {kind} | {case} | {sides['framework'] / 1e6:.3f} M | {sides['bare'] / 1e6:.3f} M | "
                     f"{sides['hand'] / 1e6:.3f} M | {sides['framework'] / sides['bare']:.2f} | "
                     f"{sides['framework'] / sides['hand']:.2f} | {clocked['framework'] / clocked['hand']:.2f} |")
    lines.append("")
    for key, sides in results.items():
        if key[0] == "idle":
            engine = key[1]
            rates = ", ".join(f"{side} {statistics.median(rates) / 1e6:.2f} M" for side, rates in sides.items())
            lines.append(f"idle, instructions per second (taken off the requests' count), {engine}: {rates}")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--short", action="store_true", help="2 rounds of 1 s")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=3, help="seconds per measurement")
    parser.add_argument("--engines", default="sqlite,postgresql")
    parser.add_argument("--connections", default="1,8")
    parser.add_argument("--policy-tables", type=int, default=0)
    parser.add_argument("--import-runs", type=int, default=7,
                        help="fresh interpreters timing each side's import (0: none)")
    parser.add_argument("--pool-size", type=int, default=0,
                        help="connections each side's engines keep pooled (0: SQLAlchemy's default, 5)")
    parser.add_argument("--rss-requests", type=int, default=0,
                        help="after the rounds, the framework's memory over this many page queries (0: none)")
    parser.add_argument("--hand", choices=("shared", "own", "uncached"), default="shared",
                        help="the hand side: one session for the user row and the endpoint (shared), the user "
                             "row on a session of its own (own), Casbin asked on every request (uncached)")
    parser.add_argument("--data-sources", type=int, choices=(1, 2), default=1,
                        help="the framework's table on the users' data source (1) or on one of its own (2)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"the cases to measure, comma-separated, of {', '.join(CASES)}")
    parser.add_argument("--callgrind", type=int, default=0, metavar="N",
                        help="count the instructions of each server over N requests per case under callgrind, "
                             "instead of timing (0: time)")
    parser.add_argument("--keep", action="store_true", help="keep the project folders, the database and server logs")
    args = parser.parse_args()
    args.cases = [name.strip() for name in args.cases.split(",") if name.strip()]
    unknown = [name for name in args.cases if name not in CASES]
    if unknown or not args.cases:
        parser.error(f"--cases: unknown {', '.join(unknown) or 'none given'}; choose from {', '.join(CASES)}")
    if args.short:
        args.rounds, args.duration, args.import_runs = 2, 1, 3
    args.connections = [int(c) for c in args.connections.split(",")]
    if args.callgrind:
        global REQUEST_TIMEOUT
        args.import_runs, REQUEST_TIMEOUT = 0, 600.0
    else:
        ensure_wrk()
    results = {}
    for kind in args.engines.split(","):
        bench_engine(kind, args, results)
    if args.callgrind:
        print(f"instructions per request under callgrind, {args.callgrind} requests per case and side, one at a "
              f"time; hand side: {args.hand}, framework data sources: {args.data_sources}\n")
        print(count_table(results))
        return
    print(textwrap.dedent(f"""\
        cases: {', '.join(CASES[name][0] for name in args.cases)}
        rounds: {args.rounds} x {args.duration:g} s, policy tables added: {args.policy_tables}, hand side: {args.hand}, framework data sources: {args.data_sources}
        ratios are the framework's time per request over the other side's (1.00 = as fast)
        """))
    print(table(results))
    if "import" in results:
        print()
        print(import_text(results["import"]))
    for kind, series in results.get("rss", {}).items():
        print()
        print(f"{kind}: the framework's RSS over {series[-1][0]:,} page queries (MiB): " +
              ", ".join(f"{mib:.1f}" for _, mib in series) +
              f"; after the first tenth {series[1][1]:.1f} -> at the end {series[-1][1]:.1f}")


if __name__ == "__main__":
    main()
