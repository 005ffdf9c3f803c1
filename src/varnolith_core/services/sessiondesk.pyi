from __future__ import annotations
import typing
from typing import AsyncGenerator
from sqlalchemy.engine.base import Engine
from sqlalchemy.ext.asyncio.engine import AsyncEngine
from sqlalchemy.util.concurrency import greenlet_spawn
from sqlmodel.ext.asyncio.session import AsyncSession
from starlette.requests import HTTPConnection
from varnolith_core.engine import replicaroute
from varnolith_core.engine.replicaroute import RoutedSession
from varnolith_core.engine.replicaroute import transaction_connections
from varnolith_core.engine.sqlpool import DatabaseEngine
import varnolith_core.logger.logging_
from varnolith_core.tools.rowfence import RowSecurity

class DBEngineService:
    """
    数据库引擎与异步会话服务
    
    The engines and sessions of the data sources under storage.database, by name:
    
        db: AsyncSession = Depends(DBEngineService.get_auth_async_session)   # a route's session of "Auth"
        engine = DBEngineService.get_engine("Library")                        # the synchronous engine
    
    get_async_session(name) and get_auth_async_session() are async generators
    (FastAPI dependencies) of one AsyncSession, closed when the request ends and
    its work rolled back unless committed. A name that no enabled data source has
    raises KeyError.
    """

    @classmethod
    def get_async_engine(cls, database_config_name: str) -> AsyncEngine:
        ...

    @classmethod
    def get_async_session(cls, database_config_name: str, read_only: bool=False) -> AsyncGenerator[AsyncSession, None]:
        """
        One AsyncSession of the data source database_config_name (an async generator). On a data source with replicas, the framework's reads on it go to a replica that has replayed the acting user's last write; with read_only=True every statement does, in a read-only transaction (on the primary when no replica can serve).
        """

    @classmethod
    def get_auth_async_engine(cls) -> AsyncEngine:
        ...

    @classmethod
    def get_auth_async_session(cls, connection: HTTPConnection | None=None) -> AsyncGenerator[AsyncSession, None]:
        """
        A dependency: the request's one AsyncSession of "Auth", the one the token check reads the user row on. FastAPI passes the request as connection: the session keeps it, and the sign-in on it counts failures by the request's client address too.
        """

    @classmethod
    def get_auth_engine(cls) -> Engine:
        ...

    @classmethod
    def get_engine(cls, database_config_name: str) -> Engine:
        ...

def _close_connection(sync_session) -> None:
    ...

async def give_back_connection(session: AsyncSession) -> None:
    ...

def mark_lookup_session(connection: HTTPConnection, session: AsyncSession, lookup) -> None:
    ...

def open_session(engine: AsyncEngine, name: str, read_only: bool=False) -> AsyncSession:
    ...

async def release_lookup_session(session: AsyncSession) -> None:
    ...
logging: varnolith_core.logger.logging_._Logger
