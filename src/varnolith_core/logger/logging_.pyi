from __future__ import annotations
import builtins
import enum
from enum import Enum
import logging as _logging
import typing
import varnolith_core.config.schemas.settingsload

class LoggingLevel(enum.Enum):
    """
    日志级别枚举
    """
    DEBUG = ...
    ERROR = ...
    INFO = ...
    WARNING = ...

class _Logger:
    """
    自定义日志系统，不影响标准 logging 模块的其他日志
    """
    line_length: typing.ClassVar[int] = 60

    @staticmethod
    def _suppress_third_party_logs(level_value: int) -> None:
        ...

    def __init__(self) -> None:
        ...

    def _format_message(self, message: typing.Any, is_error: bool | None=False) -> str:
        ...

    def _setup_logging(self) -> None:
        ...

    def critical(self, message: typing.Any, *args, **kwargs) -> None:
        ...

    def debug(self, message: typing.Any, *args, **kwargs) -> None:
        ...

    def debug_line(self) -> None:
        ...

    def error(self, message: typing.Any, *args, **kwargs) -> None:
        ...

    def info(self, message: typing.Any, *args, **kwargs) -> None:
        ...

    def info_line(self) -> None:
        ...

    def warning(self, message: typing.Any, *args, **kwargs) -> None:
        ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
logging: _Logger
