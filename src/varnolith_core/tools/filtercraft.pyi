from __future__ import annotations
from sqlmodel import SQLModel
from typing import Type
from pydantic import BaseModel
_SQLModelDB = typing.TypeVar('_SQLModelDB', bound=SQLModel)
_SQLModelResponse = typing.TypeVar('_SQLModelResponse', bound=BaseModel)
from base64 import b64decode
from base64 import urlsafe_b64encode
from builtins import float
from builtins import int
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.bindings._rust.openssl.aead import AESGCM
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from datetime import date
from datetime import datetime
from datetime import time
from datetime import timezone
from decimal import Decimal
from enum import Enum
from posix import urandom
from pydantic.type_adapter import TypeAdapter
import re as re
from sqlalchemy.inspection import inspect
from sqlalchemy.sql._elements_constructors import false
from sqlalchemy.sql._elements_constructors import true
from sqlalchemy.sql._elements_constructors import tuple_
from sqlalchemy.sql.elements import literal
from sqlalchemy.sql.sqltypes import BigInteger
from sqlalchemy.sql.sqltypes import Float
from sqlalchemy.sql.type_api import TypeDecorator
from sqlmodel.sql.expression import and_
from sqlmodel.sql.expression import or_
from sqlmodel.sql.sqltypes import AutoString
from time import time as now_seconds
import typing
from varnolith_core.exception.faultkinds import raise_request_validation_error
from varnolith_core.schemas.element import CursorPaging
from varnolith_core.schemas.query_request import QueryLogicOperation
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.schemas.query_request import QuerySimpleCondition
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.attrsieve import check_integer_value
from varnolith_core.tools.attrsieve import convert_datetime_iso_to_standard
from varnolith_core.tools.attrsieve import get_class_fields_with_sa_type
from varnolith_core.tools.attrsieve import get_column_python_type
from varnolith_core.tools.attrsieve import integer_range
from varnolith_core.tools.attrsieve import is_aware_datetime_type
from varnolith_core.tools.realmguard import TenantManager

class QueryBuilder:
    """
    查询请求转成语句的条件、字段与排序，并把结果行整理成列表与树
    """

    @staticmethod
    def _build_logic_operation(operation: QueryLogicOperation, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @staticmethod
    def _get_fields_and_alias(expr: str) -> tuple[str, str]:
        ...

    @staticmethod
    def _get_where(condition: Condition, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @staticmethod
    def get_column(model_class: Type[SQLModel], name: str) -> typing.Any:
        ...

    @staticmethod
    def get_condition_python_value(field: str, field_type: typing.Any, field_value: typing.Any) -> typing.Any:
        ...

    @staticmethod
    def get_order_by(query: QueryRequest, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @staticmethod
    def get_relationship(model_class: Type[SQLModel], name: str) -> typing.Any:
        ...

    @classmethod
    def _build_simple_condition(cls, condition: QuerySimpleCondition, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @classmethod
    def _build_tree_by_pid(cls, dict_items: list[dict[str, typing.Any]], field_id: str | None, field_pid: str | None, tag: str | None, fields: list[str] | None) -> list[dict[str, typing.Any]]:
        ...

    @classmethod
    def _build_tree_convert_dict(cls, items: list[typing.Any], *, field_children: str | None, tag: str | None, model_class: Type[SQLModel]) -> list[dict[str, typing.Any]]:
        ...

    @classmethod
    def _format_datetime(cls, value: typing.Any) -> typing.Any:
        ...

    @classmethod
    def _get_result_fields(cls, attrsieves: list[str] | None, model_class: list[str]) -> tuple[list[str], list[str]]:
        ...

    @classmethod
    def build_cursor_page(cls, items: typing.Iterable[typing.Any], query: QueryRequest, model_class: Type[_SQLModelDB], response_class: Type[_SQLModelResponse] | None, position: tuple[bool, list[typing.Any] | None]) -> CursorPaging:
        """
        The CursorPaging of the rows that cursor_statement's statement read, with the cursors of the pages after and before it.
        """

    @classmethod
    def build_list(cls, attrsieves: list[str] | None, items: typing.Iterable[typing.Any], model_class: Type[_SQLModelDB], response_class: Type[_SQLModelResponse] | None=None) -> list[dict[str, typing.Any]]:
        ...

    @classmethod
    def build_tree(cls, items: list[_SQLModelDB], *, query: QueryRequest, model_class: Type[_SQLModelDB], response_class: Type[_SQLModelResponse] | None, children_response_class: Type[_SQLModelResponse] | None=None) -> list[dict[str, typing.Any]]:
        ...

    @classmethod
    def check_query_names(cls, query: QueryRequest, model_class: Type[SQLModel], response_class: type | None=None, *, children_response_class: type | None=None) -> None:
        ...

    @classmethod
    def check_query_request(cls, query: QueryRequest) -> None:
        ...

    @classmethod
    def check_query_values(cls, query: QueryRequest, model_class: Type[SQLModel], dialect: str) -> None:
        ...

    @classmethod
    def cursor_statement(cls, statement: typing.Any, query: QueryRequest, model_class: Type[_SQLModelDB], dialect: str) -> tuple[typing.Any, tuple[bool, list[typing.Any] | None], typing.Any | None]:
        """
        The statement of a cursor page (format cursor) from that of the request's rows, the position its cursor names, and the statement of the rows that follow all of the first's (None when none do), to read when the first gives no more than `size` rows; a cursor this service did not make for the same query, an expired one, or one whose values do not fit the order columns, raises RequestValueError naming cursor.
        """

    @classmethod
    def get_fields(cls, query: QueryRequest, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @classmethod
    def get_where(cls, condition: Condition, model_class: Type[SQLModel]) -> typing.Any:
        ...

    @classmethod
    def method_name(cls, fields: list[str] | None, item: dict[str, typing.Any], tag: str | None) -> None:
        ...
CURSOR_MAX_AGE: int = 86400
Condition: typing.Any
INT64_MAX: int = 9223372036854775807
_FIELD_EXPRESSION: re.Pattern
