from __future__ import annotations
import _contextvars
from _contextvars import ContextVar
from _contextvars import Token
from fastapi.exceptions import HTTPException
import typing
import varnolith_core.config.schemas.settingsload

class UserInfo:
    """
    当前请求的用户与租户信息
    """

    def __init__(self, user_name: str | None=None, tenant_id: int | None=None, tenant_enabled: typing.Any=None) -> None:
        ...

def bind_user_info(user_info: UserInfo) -> Token:
    """
    Binds user_info to the context, returning the token that restore_user_info takes.
    """

def get_current_user_info() -> UserInfo:
    ...

def restore_user_info(token: Token) -> None:
    """
    Gives back the context as it was before bind_user_info returned token.
    """

def set_current_user_info(user_info: UserInfo) -> None:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
_user_info: _contextvars.ContextVar
