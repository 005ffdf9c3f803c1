from __future__ import annotations
import _thread
from pathlib import Path
from sqlalchemy.engine.base import Engine
from sqlalchemy.engine.create import create_engine
from sqlalchemy.engine.url import make_url
from sqlalchemy import event
from sqlalchemy.exc import DBAPIError
from sqlalchemy.ext.asyncio.engine import AsyncEngine
from sqlalchemy.ext.asyncio.engine import create_async_engine
from sqlalchemy.pool.impl import NullPool
from sqlalchemy.pool.impl import QueuePool
import typing
import varnolith_core.config.schemas.settingsload
from varnolith_core.engine.replicaroute import ReplicaSet
import varnolith_core.logger.logging_
from varnolith_core.utils.pathkit import CoreUtil

class DatabaseEngine:
    """
    数据库引擎注册表：每个启用的数据源各一个同步引擎和一个异步引擎
    """
    _instance = None
    _lock: typing.ClassVar[_thread.LockType]
    outage_settle_seconds: typing.ClassVar[float] = 3.0

    def __new__(cls, name: str | None=None, async_engine: bool=True) -> typing.Self:
        ...

    def __del__(self) -> None:
        ...

    def _load(self) -> None:
        ...

    async def async_close(self) -> None:
        ...

    def close(self) -> None:
        ...

    def get_async_engine(self, name: str) -> AsyncEngine:
        ...

    def get_engine(self, name: str) -> Engine:
        ...

    def get_probe_engine(self, name: str) -> AsyncEngine:
        """
        数据源 name 的探测引擎：每次检查新开一个连接（NullPool），不占用也不等待连接池
        """

    def get_replica_set(self, name: str) -> ReplicaSet | None:
        """
        数据源 name 的读副本（replicaroute.ReplicaSet），没有配置 replicas 时为 None
        """

    def note_outage(self, name: str, kind: str='down') -> bool:
        """
        请求遇到数据源 name 无法访问 (kind 'down') 或连接池无空闲连接 ('busy')：是否为这一次的第一次（其后 outage_settle_seconds 秒内再无失败时，第一条得到应答的语句结束这一次）
        """

    def pool_busy(self, name: str) -> str | None:
        """
        数据源 name 的连接池的连接是否都在使用中：是则为说明文字，否则为 None
        """

    def reopen_async_engines(self) -> None:
        """
        取回 async_close 释放的异步引擎（已 dispose，下次使用时新建连接）
        """

    def support_schema(self, name: str) -> bool:
        ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
logging: varnolith_core.logger.logging_._Logger
