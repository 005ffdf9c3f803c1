from __future__ import annotations
import datetime
import decimal
import enum
from fastapi.encoders import jsonable_encoder
from pydantic.main import BaseModel
from starlette.responses import JSONResponse
from starlette.responses import JSONResponse as StarletteJSONResponse
from starlette.responses import Response
import typing
from typing import Any
import uuid
import varnolith_core.config.schemas.settingsload
from varnolith_core.schemas.response import DataResponse
from varnolith_core.schemas.response import ErrorResponse

class ResponseUtil:
    """
    统一响应封装
    """

    @classmethod
    def error(cls, *, error: typing.Any, message: str='服务器异常', code: int=500, name: str | None=None) -> Response:
        ...

    @classmethod
    def failure(cls, *, message: str='操作失败', code: int=500, data: typing.Any=None, name: str | None=None) -> Response:
        ...

    @classmethod
    def success(cls, *, message: str='操作成功', data: typing.Any=None, name: str | None=None) -> Response:
        ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
LEAF_TYPES: tuple = (datetime.date, datetime.time, datetime.timedelta, decimal.Decimal, uuid.UUID, enum.Enum)
