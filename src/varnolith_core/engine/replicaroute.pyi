from __future__ import annotations
from _asyncio import Future
import _contextvars
from builtins import BaseException
from builtins import object
from collections import deque
from sqlalchemy import event
from sqlalchemy.exc import DisconnectionError
from sqlalchemy.ext.asyncio.engine import AsyncEngine
from sqlalchemy.sql.selectable import Select
from sqlalchemy.util.concurrency import await_ as await_only
from sqlmodel.ext.asyncio.session import AsyncSession
import sqlmodel.orm.session
from sqlmodel.orm.session import Session
import typing
import varnolith_core.logger.logging_
from weakref import WeakKeyDictionary

class Replica:
    """
    数据源的一个读副本：label（日志中的名字）、异步引擎 engine、是否可用 up、最近一次看到的回放位置 replayed
    """

    def __init__(self, label: str, engine: AsyncEngine) -> None:
        ...

class ReplicaSet:
    """
    一个数据源的主库与读副本
    
    The primary engine and the replicas of one data source, with what is known of
    their WAL positions and of the positions that users' reads must find replayed
    (in the shared Redis when there is one, else in this process).
    """

    def __init__(self, name: str, key_prefix: str, primary: AsyncEngine, replicas: list, max_lag_bytes: int, check_seconds: float, remember_seconds: float) -> None:
        ...

    async def aclose(self) -> None:
        """
        Closes the running event loop's Redis client and ends the look at the positions under way on it.
        """

    async def choose(self, user: str | None) -> Replica | None:
        """
        The replica that may serve the reads of user ("<tenant>:<name>", None: no user) now, or None: the primary.
        """

    async def position(self, user: str | None) -> int | bool | None:
        """
        The WAL position the user's reads must find replayed: None when none is recorded, True when it is not known.
        """

    async def record(self, user: str, lsn: int) -> None:
        """
        Records that the user's reads must find lsn replayed (the higher of it and the one recorded).
        """

    async def refresh(self) -> None:
        """
        Looks at the primary's WAL insert position and each replica's replay position now.
        """

class RoutedSession(sqlmodel.orm.session.Session):
    """
    A Session of a data source with replicas: SELECTs of the framework's reads (and every statement of a read-only session) go to a replica that has replayed the acting user's last write, the rest to the primary.
    """

    def get_bind(self, mapper=None, *, clause=None, bind=None, **kw):
        ...

def _replace_if_closed(dbapi_connection, connection_record, connection_proxy) -> None:
    ...

def begin_read(db: AsyncSession) -> typing.Any:
    ...

def end_read(token: typing.Any) -> None:
    ...

def fetch_ahead(db: AsyncSession) -> None:
    ...

def open_session(engine: AsyncEngine, replicas: ReplicaSet | None, read_only: bool=False) -> AsyncSession:
    ...

async def read_on_a_replica(db: AsyncSession, read, *args) -> typing.Any:
    ...

def replica_failed(token: typing.Any, failure: BaseException) -> bool:
    ...

def transaction_connections(sync_session) -> list:
    ...

def user_key() -> str | None:
    ...
_NOT_READ: object
_user_info: _contextvars.ContextVar
logging: varnolith_core.logger.logging_._Logger
