"""Creates that a client may retry: the request header `Idempotency-Key`.

A create that carries the header stores the key, a digest of its request and
its reply in the table `varnolith_idempotency` of the create's own data source,
in the same transaction as the row: either both are stored or neither. A key
belongs to the acting user and tenant and to the table written; it is kept for
`webapp.idempotency_key_hours` (24 by default). Within that time a create with
the same key

- and the same body answers the first reply again and writes nothing;
- and another body is refused (code 422, HTTP 422): a key names one request;
- while the first is still running is refused (code 409, HTTP 409,
  `Retry-After: 1`): the retry asks again once the first has answered.

On PostgreSQL a transaction-scoped advisory lock on the key tells a create
still running in any process; elsewhere a create still running in this
process is told at once, and one in another process by the table's key when
the second one commits (its transaction, the row included, is then undone and
refused with 409). Expired keys are removed now and then by later creates.

The table is created by the framework's revision in "Auth", and where it is
missing by the first create with a key in a data source (the data source's
role must then be allowed to create a table in its default schema).
"""

from __future__ import annotations

import hashlib
import json
import random
import time
from contextvars import ContextVar
from typing import Annotated, Any, Optional

from fastapi import Header
from fastapi.encoders import jsonable_encoder
from sqlalchemy import BigInteger, Column, Index, MetaData, String, Table, Text, delete, func, insert, select
from sqlalchemy.exc import IntegrityError

from varnolith_core.app.callerscope import get_current_user_info
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.exception.faultkinds import VarnolithException

HEADER = "Idempotency-Key"
# The longest key taken; the IETF draft's keys are UUIDs or similar random text.
MAX_KEY_LENGTH = 255

metadata = MetaData()
idempotency_table = Table(
    "varnolith_idempotency",
    metadata,
    # SHA-256 of tenant, user, table and key: one key per user, tenant and table
    Column("key_id", String(64), primary_key=True),
    # SHA-256 of the request's values
    Column("request_digest", String(64), nullable=False),
    # the reply's data, as JSON
    Column("reply", Text, nullable=False),
    # milliseconds since the epoch, by this process's clock
    Column("expires_at", BigInteger, nullable=False),
    Index("ix_varnolith_idempotency_expires_at", "expires_at"),
)

# The Idempotency-Key of the request, until a create takes it.
_request_key: ContextVar[Optional[str]] = ContextVar("varnolith_idempotency_key", default=None)


def use_idempotency_key(key: Optional[str]) -> None:
    """The request's Idempotency-Key (None: none) for the next DataService.create of this context,
    which takes it: a second create of the same request writes as any create does."""
    _request_key.set(key)


def take_key() -> Optional[str]:
    """The key of the request, taken (the next create of the context has none)."""
    key = _request_key.get()
    if key is not None:
        _request_key.set(None)
    return key


# What the document promises of a key: visible ASCII, spaces inside only (a header's value loses those around
# it on the way), at most MAX_KEY_LENGTH characters. The document only says so: claim() checks the key and
# answers a bad one with its own 422.
KEY_SCHEMA = {"pattern": rf"^[!-~](?:[ -~]{{0,{MAX_KEY_LENGTH - 2}}}[!-~])?$", "maxLength": MAX_KEY_LENGTH}


async def idempotency_key(key: Annotated[Optional[str], Header(alias=HEADER, json_schema_extra=KEY_SCHEMA)] = None,
                          ) -> Optional[str]:
    """A FastAPI dependency: the request's Idempotency-Key header, for the route's DataService.create."""
    use_idempotency_key(key)
    return key


# The keys whose create runs in this process now.
_running: set = set()
# The engines (their synchronous cores, by id) whose database has the table.
_tables_made: set = set()


class IdempotencyKeyError(VarnolithException):
    """A create refused for its Idempotency-Key; answered with its code as HTTP status too."""

    def __init__(self, *, code: int, message: str, errors: Any = None, retry_after: Optional[int] = None):
        super().__init__(code=code, name="IdempotencyKeyError", message=message, errors=errors)
        self.http_status = code
        self.retry_after = retry_after


def _now_ms() -> int:
    return int(time.time() * 1000)


def _lifetime_ms() -> int:
    webapp = AppConfig.webapp
    hours = 24.0 if webapp is None else float(webapp.idempotency_key_hours)
    return int(hours * 3_600_000)


def _sha256(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def request_digest(values: Any) -> str:
    """The digest of a request's values, whatever the order of their keys."""
    return _sha256(json.dumps(jsonable_encoder(values), sort_keys=True, ensure_ascii=False, separators=(",", ":")))


def _in_use() -> IdempotencyKeyError:
    return IdempotencyKeyError(code=409, message="相同 Idempotency-Key 的请求仍在处理中，请稍后重试", retry_after=1,
                               errors=[{"field": HEADER, "message": "相同 Idempotency-Key 的请求仍在处理中"}])


class Claim:
    """A key taken by a create that runs: record() stores the reply with the row, release() ends the claim."""

    def __init__(self, key_id: str, digest: str, replay: Any = None):
        self.key_id, self.digest, self.replay = key_id, digest, replay
        self.replayed = replay is not None

    async def record(self, db, reply: Any) -> None:
        """Stores the key, the digest and `reply` in the session's transaction (before its commit)."""
        connection = await db.connection()
        now = _now_ms()
        if random.random() < 0.02:  # now and then, the keys whose time is over
            await connection.execute(delete(idempotency_table).where(idempotency_table.c.expires_at < now))
        try:
            await connection.execute(insert(idempotency_table).values(
                key_id=self.key_id, request_digest=self.digest,
                reply=json.dumps(jsonable_encoder(reply), ensure_ascii=False), expires_at=now + _lifetime_ms()))
        except IntegrityError as error:  # the same key stored by a create of another process meanwhile
            raise _in_use() from error

    def release(self) -> None:
        _running.discard(self.key_id)


async def claim(db, key: Optional[str], model_class: Any, values: Any) -> Optional[Claim]:
    """The claim of a create's key (None without a key): a Claim whose `replay` is the first reply's
    data when the key was stored with the same request, else one to record(); IdempotencyKeyError
    for another request under the key (422) or the same key still running (409)."""
    if key is None:
        return None
    if not key or len(key) > MAX_KEY_LENGTH or not key.isprintable():
        raise IdempotencyKeyError(code=422, message="Idempotency-Key 无效",
                                  errors=[{"field": HEADER, "message": f"应为 1 到 {MAX_KEY_LENGTH} 个可打印字符"}])
    user = get_current_user_info()
    table = model_class.__table__
    key_id = _sha256("\0".join(str(part) for part in (getattr(user, "tenant_id", None), getattr(user, "user_name", None),
                                                       table.fullname, key)))
    digest = request_digest(values)
    if key_id in _running:
        raise _in_use()
    engine = db.bind if db.bind is not None else (await db.connection()).engine
    if id(engine.sync_engine) not in _tables_made:
        await create_table(engine)
        _tables_made.add(id(engine.sync_engine))
    connection = await db.connection()
    if connection.dialect.name == "postgresql":
        lock = int(key_id[:16], 16) - (1 << 63)  # a signed 64-bit number of the key
        if not await connection.scalar(select(func.pg_try_advisory_xact_lock(lock))):
            raise _in_use()
    stored = (await connection.execute(
        select(idempotency_table.c.request_digest, idempotency_table.c.reply, idempotency_table.c.expires_at)
        .where(idempotency_table.c.key_id == key_id))).first()
    if stored is not None and stored.expires_at > _now_ms():
        if stored.request_digest != digest:
            raise IdempotencyKeyError(code=422, message="Idempotency-Key 已用于另一个请求",
                                      errors=[{"field": HEADER, "message": "该 Idempotency-Key 已用于内容不同的请求"}])
        return Claim(key_id, digest, replay=json.loads(stored.reply))
    if stored is not None:
        await connection.execute(delete(idempotency_table).where(idempotency_table.c.key_id == key_id))
    _running.add(key_id)
    return Claim(key_id, digest)


async def create_table(engine) -> None:
    """The key table in a data source's database where it is missing (processes starting together may
    both try: a creation that fails where the table is there afterwards is none)."""
    try:
        async with engine.begin() as connection:
            await connection.run_sync(idempotency_table.create, checkfirst=True)
    except Exception:
        async with engine.connect() as connection:
            if not await connection.run_sync(lambda sync: sync.dialect.has_table(sync, idempotency_table.name)):
                raise
