from __future__ import annotations
import _contextvars
from _contextvars import ContextVar
from fastapi.exceptions import HTTPException
import typing
import varnolith_core.config.schemas.settingsload

class UserInfo:
    """
    当前请求的用户与租户信息
    """

    def __init__(self, user_name: str | None=None, tenant_id: int | None=None, tenant_enabled: typing.Any=None) -> None:
        ...

def get_current_user_info() -> UserInfo:
    ...

def set_current_user_info(user_info: UserInfo) -> None:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
_user_info: _contextvars.ContextVar
