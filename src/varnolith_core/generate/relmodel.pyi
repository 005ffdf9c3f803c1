from __future__ import annotations
from builtins import dir
from builtins import frozenset
from builtins import list
from builtins import set
from builtins import tuple
from builtins import vars
from datetime import datetime
from sqlalchemy.engine.reflection import Inspector
from sqlalchemy.exc import DBAPIError
from sqlalchemy.sql._elements_constructors import text
from sqlalchemy.sql.sqltypes import DateTime
from sqlalchemy.sql.type_api import TypeEngine
from sqlmodel.main import SQLModel
import typing
from varnolith_core.generate.cellmodel import MetaColumn
from varnolith_core.generate.linkmodel import MetaForeignColumn
from varnolith_core.generate.pkgmarker import MetaInitFile
from varnolith_core.schemas.response import BaseResponse
from varnolith_core.tools.attrsieve import GeometryText

class MetaTable:
    """
    表 元数据
    """
    __dataclass_fields__: typing.ClassVar[dict] = {}
    __dataclass_params__: typing.ClassVar[typing.Any]
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple] = tuple()
    _default_field: typing.ClassVar[list] = ['create_by', 'create_at', 'update_by', 'update_at', 'tenant_id']
    _default_response_field: typing.ClassVar[list] = ['tenant_id']
    outside_keys: typing.ClassVar[tuple] = tuple()

    @staticmethod
    def _filled_by_database(column: MetaColumn) -> bool:
        ...

    @staticmethod
    def _foreign_target(table: str, column: str) -> str:
        ...

    @staticmethod
    def _get_file_name(table_or_view_name: str) -> str:
        ...

    @staticmethod
    def _key_given_by_caller(column: MetaColumn) -> bool:
        ...

    @staticmethod
    def _optional_field(column: MetaColumn) -> bool:
        ...

    @staticmethod
    def _unique_field_name(name: str, taken: set) -> str:
        ...

    @staticmethod
    def get_field_names(names: list) -> 'list[str]':
        ...

    @staticmethod
    def get_sa_type(column_type: TypeEngine, is_primary: bool) -> str | None:
        """
        根据 column_type 类型获取 sql_type 对应的 SQLAlchemy 作为sa_type 给SQLModel
        """

    def __eq__(self, other):
        ...

    def __init__(self, *, inspector: Inspector, table_or_view_name: str, schema_name: str | None, default_schema_name: str | None, support_schema: bool, parent_foreign_keys: list) -> None:
        ...

    def __repr__(self):
        ...

    def _add_child_columns(self, foreign_key: MetaForeignColumn) -> None:
        ...

    def _describe_column_type(self, column_type: TypeEngine, is_primary: bool) -> tuple:
        ...

    def _get_child_foreign_keys(self, parent_foreign_keys: list) -> list:
        ...

    def _get_class_name(self, table_or_view_name: str) -> str:
        ...

    def _get_entity_imports(self) -> 'list[str]':
        ...

    def _get_foreign_key(self) -> str:
        ...

    def _get_import_datetime(self) -> str:
        ...

    def _get_import_decimal(self) -> str:
        ...

    def _get_import_foreign_key(self) -> str:
        ...

    def _get_import_pydantic(self) -> str:
        ...

    def _get_import_sqlalchemy(self) -> str:
        ...

    def _get_import_type(self) -> str:
        ...

    def _get_parent_columns(self, parent_foreign_keys: list) -> 'list[MetaForeignColumn]':
        ...

    def _get_related_modules(self) -> str:
        ...

    def _get_table_args(self) -> str:
        ...

    def _name_fields(self, columns: list[MetaColumn]) -> None:
        ...

    def _set_stand_in_key(self, columns: list[MetaColumn], unique_sets: list) -> None:
        ...

    def get_base_columns(self) -> 'list[MetaColumn]':
        ...

    def get_columns(self) -> 'list[MetaColumn]':
        ...

    def get_comment(self) -> str | None:
        ...

    def get_database_columns(self) -> 'list[MetaColumn]':
        ...

    def get_import_sqlmodel(self) -> str:
        ...

    def get_import_varnolith_core(self) -> str:
        ...

    def get_model_config(self) -> str:
        ...

    def get_response_columns(self) -> 'list[MetaColumn]':
        ...

    def has_integer_key(self) -> bool:
        ...
