from __future__ import annotations
from sqlalchemy.sql.schema import MetaData
from sqlalchemy.sql.schema import Table
import typing
from varnolith_core.generate.cellmodel import MetaColumn
import varnolith_core.generate.relmodel
from varnolith_core.generate.relmodel import MetaTable

class MetaView(varnolith_core.generate.relmodel.MetaTable):
    """
    视图 元数据
    """
    __dataclass_fields__: typing.ClassVar[dict] = {}
    __dataclass_params__: typing.ClassVar[typing.Any]
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple] = tuple()

    def __eq__(self, other):
        ...

    def __init__(self, *args, **kwargs) -> None:
        ...

    def __repr__(self):
        ...

    def get_columns(self) -> 'list[MetaColumn]':
        ...

    def get_import_sqlmodel(self) -> str:
        ...

    def get_import_varnolith_core(self) -> str:
        ...
