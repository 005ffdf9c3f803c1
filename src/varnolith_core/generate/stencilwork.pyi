from __future__ import annotations
from builtins import compile
from builtins import dict
from builtins import list
from builtins import set
from builtins import tuple
from datetime import datetime
from io import open
from pathlib import Path
from sqlalchemy.inspection import inspect
from sqlalchemy.sql.sqltypes import TEXT
import typing
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.generate.cellmodel import MetaColumn
from varnolith_core.generate.config import GeneratorConfig
from varnolith_core.generate.lensmodel import MetaView
from varnolith_core.generate.linkmodel import MetaForeignColumn
from varnolith_core.generate.relmodel import MetaTable
import varnolith_core.logger.logging_
from varnolith_core.utils.pathkit import CoreUtil

class TemplateBuilder:
    """
    模版工具
    """
    default_factory: typing.ClassVar[bool] = True

    @staticmethod
    def _save_to_file(content: str, save_path: Path, file_name: str) -> None:
        ...

    @staticmethod
    def format_column_child(column: MetaForeignColumn) -> str:
        ...

    @staticmethod
    def format_column_parent(column: MetaForeignColumn) -> str:
        ...

    @classmethod
    def _format_line_output(cls, source_text: str, prefix_length: int) -> str:
        ...

    @classmethod
    def format_column(cls, column: MetaColumn) -> str:
        ...

    @classmethod
    def format_column_base(cls, column: MetaColumn) -> str:
        ...

    @classmethod
    def format_column_response(cls, column: MetaColumn) -> str:
        ...

    @classmethod
    def format_column_table(cls, column: MetaColumn) -> str:
        ...

    def __init__(self, *, config: GeneratorConfig) -> None:
        ...

    def _get_foreign_keys(self, schema_name: str | None) -> list:
        ...

    def get_schema_names(self) -> 'list[str]':
        ...

    def get_table_meta(self, table_name: str, schema_name: str | None, default_schema_name: str | None) -> MetaTable:
        ...

    def get_table_names(self, *, schema_name: str | None) -> 'list[str]':
        ...

    def get_view_meta(self, view_name: str, schema_name: str | None, default_schema_name: str | None) -> MetaView:
        ...

    def get_view_names(self, *, schema_name: str | None) -> 'list[str]':
        ...

    def render_template(self, *, meta_model: MetaTable, template_name: str, child_path: str) -> None:
        ...

    def save_init_file(self, meta_model: MetaTable) -> None:
        ...

def __getattr__(name: str) -> typing.Any:
    ...
logging: varnolith_core.logger.logging_._Logger
