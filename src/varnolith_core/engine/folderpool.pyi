from __future__ import annotations
import _thread
from pathlib import Path
import typing
import varnolith_core.config.schemas.settingsload
import varnolith_core.logger.logging_
from varnolith_core.utils.pathkit import CoreUtil

class DiskEngine:
    """
    磁盘存储注册表：每个启用的配置项一个项目目录下的存储目录
    """
    _instance = None
    _lock: typing.ClassVar[_thread.LockType]

    def __new__(cls) -> typing.Self:
        ...

    def __del__(self) -> None:
        ...

    def _load(self) -> None:
        ...

    def close(self) -> None:
        ...

    def get_path(self, name: str, child_path: str='') -> Path:
        ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
logging: varnolith_core.logger.logging_._Logger
