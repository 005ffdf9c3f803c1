from __future__ import annotations
from fastapi.exceptions import RequestValidationError
import typing

class VarnolithException(Exception):

    def __init__(self, code: int, name: str, message: str, errors: typing.Any=None) -> None:
        ...

class LoginException(VarnolithException):
    """
     自定义 登录异常 
    """

    def __init__(self, *, message: str, errors: str | None=None) -> None:
        ...

class AuthException(VarnolithException):
    """
     自定义 令牌异常 
    """

    def __init__(self, *, message: str, errors: str | None=None) -> None:
        ...

class PermissionException(VarnolithException):
    """
     自定义 权限异常 
    """

    def __init__(self, *, message: str, errors: str | None=None) -> None:
        ...

class ServiceErrorException(VarnolithException):
    """
     自定义 服务异常 
    """

    def __init__(self, *, message: str, errors: str | None=None) -> None:
        ...

class LoginThrottledException(LoginException):
    """
    登录暂被拒绝（code 429）：失败次数过多，需等待 retry_after 秒；或同时校验的密码过多
    """

    def __init__(self, *, message: str, retry_after: int, errors: str | None=None) -> None:
        ...

class DataNotFoundException(VarnolithException):
    """
    自定义项目未找到异常
    """

    def __init__(self, *, message: str='数据未找到', model_class: str | None=None, primary_id: int | None=None, primary_field: str | list[str] | None=None) -> None:
        ...

def raise_permission_exception(*, message: str, errors: str | None=None):
    ...

def raise_request_validation_error(*, loc_type: str, msg: str):
    ...
