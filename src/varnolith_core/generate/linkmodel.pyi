from __future__ import annotations
import typing

class MetaForeignColumn:
    """
     外键 元数据
    """
    __dataclass_fields__: typing.ClassVar[dict]
    __dataclass_params__: typing.ClassVar[typing.Any]
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple] = ('schema_name', 'alias_index', 'constrained_table', 'constrained_class', 'constrained_column', 'constrained_name', 'referred_table', 'referred_class', 'referred_column', 'referred_name', 'property_name', 'plural_name', 'constrained_field', 'referred_field', 'constrained_fields', 'referred_fields')
    constrained_field: typing.ClassVar[str] = ''
    constrained_fields: typing.ClassVar[tuple] = tuple()
    plural_name: typing.ClassVar[str] = ''
    property_name: typing.ClassVar[str] = ''
    referred_field: typing.ClassVar[str] = ''
    referred_fields: typing.ClassVar[tuple] = tuple()

    @staticmethod
    def _make_plural_entity(entity_name: str) -> str:
        ...

    @staticmethod
    def get_property_name(source: str) -> str:
        ...

    def __eq__(self, other):
        ...

    def __init__(self, schema_name: str, alias_index: str, constrained_table: str, constrained_class: str, constrained_column: str, constrained_name: str, referred_table: str, referred_class: str, referred_column: str, referred_name: str, property_name: str='', plural_name: str='', constrained_field: str='', referred_field: str='', constrained_fields: tuple=tuple(), referred_fields: tuple=tuple()) -> None:
        ...

    def __repr__(self):
        ...

    def get_plural_name(self, source: str) -> str:
        ...
