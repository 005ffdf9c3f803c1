from __future__ import annotations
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
from sqlalchemy.inspection import inspect
from sqlalchemy.sql.sqltypes import Boolean
from sqlalchemy.sql.sqltypes import Date
from sqlalchemy.sql.sqltypes import DateTime
from sqlalchemy.sql.sqltypes import Integer
from sqlalchemy.sql.sqltypes import Numeric
from sqlalchemy.sql.sqltypes import String
from sqlalchemy.sql.sqltypes import Time
from sqlalchemy.sql.type_api import TypeDecorator
import typing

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
