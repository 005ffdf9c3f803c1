from __future__ import annotations
import _thread
from _thread import allocate_lock as Lock
from builtins import next
import typing
import varnolith_core.config.schemas.settingsload
from varnolith_core.utils.base.snowflake import SnowflakeGenerator

class InstanceUnavailable(RuntimeError):
    """
    暂时无法生成 ID（实例 ID 尚未租到、租约已过期或正被另一个进程持有）；retry_after 为建议的重试秒数
    """

class GenerateUniqueIDUtil:
    """
    全局唯一 ID 生成器（单例）
    """
    _instance: typing.ClassVar[GenerateUniqueIDUtil]
    _lock: typing.ClassVar[_thread.LockType]

    def __new__(cls) -> typing.Self:
        ...

    def __load__(self) -> None:
        ...

    async def _first_lease(self) -> tuple:
        ...

    async def _keep_lease(self, held: bool) -> None:
        ...

    def generate_id(self) -> int | None:
        ...

    async def lease_instance(self) -> None:
        """
        未固定实例 ID 时，从数据源 Auth 的租约表租用一个（应用启动时），并在事件循环上续租
        """

    async def release_instance(self) -> None:
        """
        归还租用的实例 ID（应用关闭时）
        """

def get_primary_id() -> int | None:
    ...

def get_primary_str() -> str | None:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
generate_unique_util: GenerateUniqueIDUtil
