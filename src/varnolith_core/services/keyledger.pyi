from __future__ import annotations
import _contextvars
from _contextvars import ContextVar
from fastapi.encoders import jsonable_encoder
from fastapi.param_functions import Header
from sqlalchemy.exc import IntegrityError
from sqlalchemy.sql._dml_constructors import delete
from sqlalchemy.sql._dml_constructors import insert
from sqlalchemy.sql._selectable_constructors import select
import sqlalchemy.sql.functions
import sqlalchemy.sql.schema
from sqlalchemy.sql.schema import Column
from sqlalchemy.sql.schema import Index
from sqlalchemy.sql.schema import MetaData
from sqlalchemy.sql.schema import Table
from sqlalchemy.sql.sqltypes import BigInteger
from sqlalchemy.sql.sqltypes import String
from sqlalchemy.sql.sqltypes import Text
import typing
from typing import Annotated
from typing import Any
from varnolith_core.app.callerscope import get_current_user_info
import varnolith_core.config.schemas.settingsload
import varnolith_core.exception.faultkinds
from varnolith_core.exception.faultkinds import VarnolithException

class IdempotencyKeyError(varnolith_core.exception.faultkinds.VarnolithException):
    """
    A create refused for its Idempotency-Key; answered with its code as HTTP status too.
    """

    def __init__(self, *, code: int, message: str, errors: typing.Any=None, retry_after: int | None=None) -> None:
        ...

class Claim:
    """
    A key taken by a create that runs: record() stores the reply with the row, release() ends the claim.
    """

    def __init__(self, key_id: str, digest: str, replay: typing.Any=None) -> None:
        ...

    async def record(self, db, reply: typing.Any) -> None:
        """
        Stores the key, the digest and `reply` in the session's transaction (before its commit).
        """

    def release(self) -> None:
        ...

def _has_table(connection) -> bool:
    ...

async def claim(db, key: str | None, model_class: typing.Any, values: typing.Any) -> Claim | None:
    """
    The claim of a create's key (None without a key): a Claim whose `replay` is the first reply's data when the key was stored with the same request, else one to record(); IdempotencyKeyError for another request under the key (422) or the same key still running (409).
    """

async def create_table(engine) -> None:
    """
    The key table in a data source's database where it is missing (processes starting together may both try: a creation that fails where the table is there afterwards is none).
    """

async def idempotency_key(key: typing.Annotated[str | None, Header(PydanticUndefined)]=None) -> str | None:
    """
    A FastAPI dependency: the request's Idempotency-Key header, for the route's DataService.create.
    """

def request_digest(values: typing.Any) -> str:
    """
    The digest of a request's values, whatever the order of their keys.
    """

def take_key() -> str | None:
    """
    The key of the request, taken (the next create of the context has none).
    """

def use_idempotency_key(key: str | None) -> None:
    """
    The request's Idempotency-Key (None: none) for the next DataService.create of this context, which takes it: a second create of the same request writes as any create does.
    """
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
HEADER: str = 'Idempotency-Key'
KEY_SCHEMA: dict = {'pattern': '^[!-~](?:[ -~]{0,253}[!-~])?$', 'maxLength': 255}
MAX_KEY_LENGTH: int = 255
_request_key: _contextvars.ContextVar
func: sqlalchemy.sql.functions._FunctionGenerator
idempotency_table: sqlalchemy.sql.schema.Table
metadata: sqlalchemy.sql.schema.MetaData
