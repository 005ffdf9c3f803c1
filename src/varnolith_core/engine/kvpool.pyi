from __future__ import annotations
import _thread
import redis
import typing
import varnolith_core.config.schemas.settingsload
import varnolith_core.logger.logging_

class RedisEngine:
    """
    Redis 连接池注册表：每个启用的配置项一个连接池
    """
    _instance = None
    _lock: typing.ClassVar[_thread.LockType]

    @staticmethod
    def shared_name() -> str | None:
        """
        各进程共用的 Redis 配置名（storage.shared_redis，默认第一个启用的配置），没有时为 None
        """

    def __new__(cls) -> typing.Self:
        ...

    def __del__(self) -> None:
        ...

    def _load(self) -> None:
        ...

    def close(self) -> None:
        ...

    def get_async_connection(self, pool_name: str) -> redis.asyncio.Redis:
        """
        该配置的 redis.asyncio 客户端（自带连接池，用完 await aclose()）
        """

    def get_connection(self, pool_name: str) -> redis.Redis:
        ...

def __getattr__(name: str) -> typing.Any:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
logging: varnolith_core.logger.logging_._Logger
