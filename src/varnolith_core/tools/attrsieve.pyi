from __future__ import annotations
import builtins
from builtins import bool
from builtins import float
from builtins import int
from builtins import str
from datetime import date
from datetime import datetime
from datetime import time
from decimal import Decimal
import fastapi.exceptions
from fastapi.exceptions import RequestValidationError
import re as re
import sqlalchemy.ext.compiler
from sqlalchemy.ext.compiler import compiles
from sqlalchemy.inspection import inspect
import sqlalchemy.sql.functions
from sqlalchemy.sql.sqltypes import Boolean
from sqlalchemy.sql.sqltypes import Date
from sqlalchemy.sql.sqltypes import DateTime
from sqlalchemy.sql.sqltypes import Integer
from sqlalchemy.sql.sqltypes import Numeric
from sqlalchemy.sql.sqltypes import String
from sqlalchemy.sql.sqltypes import Text
from sqlalchemy.sql.sqltypes import Time
import sqlalchemy.sql.type_api
from sqlalchemy.sql.type_api import TypeDecorator
from sqlalchemy.sql.type_api import UserDefinedType
import typing

class GeometryText(sqlalchemy.sql.type_api.UserDefinedType):
    """
    空间列（GEOMETRY、POINT 等）以 WKT 文本读写：写入经 ST_GeomFromText（列声明 SRID 时带上），读取经 ST_AsText
    """
    __parameters__: typing.ClassVar[tuple] = tuple()
    _compiler_dispatcher: typing.ClassVar[sqlalchemy.ext.compiler._dispatcher]
    cache_ok: bool | None = True
    python_type = builtins.str

    @staticmethod
    def _compiler_dispatch(*arg, **kw):
        ...

    def __init__(self, kind: str='GEOMETRY', srid: int | None=None) -> None:
        ...

    def __repr__(self) -> str:
        ...

    def adapt(self, cls, **kw):
        ...

    def bind_expression(self, bindvalue):
        ...

    def column_expression(self, col):
        ...

    def get_col_spec(self, **kw) -> str:
        ...

    @property
    def _static_cache_key(self) -> tuple:
        ...

class RequestValueError(ValueError, fastapi.exceptions.RequestValidationError):
    """
    请求中字段的值无效：按校验失败（code 422）回复，指明字段
    """

    def __init__(self, message: str, field: typing.Any, source: str='query') -> None:
        ...

    def __str__(self, /):
        """
        Return str(self).
        """

def check_column_values(db, model_class, values) -> None:
    ...

def check_integer_value(field, range: tuple, value, source: str='query') -> None:
    ...

def convert_datetime_iso_to_standard(dt_str) -> str:
    ...

def dialect_of(db) -> str:
    ...

def get_class_fields_with_sa_type(model_class, sa_type) -> tuple[list[str], list[str]]:
    ...

def get_column_python_type(sa_type) -> type | None:
    ...

def integer_range(sa_type, dialect: str) -> tuple[int, int] | None:
    ...

def is_aware_datetime_type(sa_type) -> bool:
    ...

def key_in_range(db, model_class, primary_id) -> bool:
    ...
_ISO_DATETIME: re.Pattern
_WKT: dict
_key_ranges: dict = {}
func: sqlalchemy.sql.functions._FunctionGenerator
