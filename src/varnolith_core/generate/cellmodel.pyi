from __future__ import annotations
import typing
from typing import Any
from varnolith_core.generate.linkmodel import MetaForeignColumn

class MetaColumn:
    """
     列 元数据
    """
    __dataclass_fields__: typing.ClassVar[dict]
    __dataclass_params__: typing.ClassVar[typing.Any]
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple] = ('name', 'type', 'sa_type', 'nullable', 'default', 'is_primary', 'comment', 'max_length', 'precision', 'scale', 'foreign_key', 'field_name', 'sa_imports', 'autoincrement', 'server_default', 'generated', 'read_only', 'now_factory', 'unknown_type', 'not_written', 'stand_in_key')
    autoincrement = None
    comment: typing.ClassVar[str] = ''
    field_name = None
    foreign_key = None
    generated = None
    max_length = None
    not_written = None
    now_factory = None
    precision = None
    read_only = None
    sa_imports = None
    scale = None
    server_default = None
    stand_in_key = None
    unknown_type = None

    def __eq__(self, other):
        ...

    def __init__(self, name: str, type: typing.Any, sa_type: str | None, nullable: bool, default: str | None, is_primary: bool, comment: str='', max_length: int | None=None, precision: int | None=None, scale: int | None=None, foreign_key: MetaForeignColumn | None=None, field_name: str | None=None, sa_imports: list | None=None, autoincrement: bool | None=None, server_default: str | None=None, generated: str | None=None, read_only: bool | None=None, now_factory: bool | None=None, unknown_type: bool | None=None, not_written: str | None=None, stand_in_key: bool | None=None) -> None:
        ...

    def __repr__(self):
        ...
