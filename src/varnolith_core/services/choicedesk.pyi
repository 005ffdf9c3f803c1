from __future__ import annotations
import typing
from typing import Type
from varnolith_core.enum.namedchoice import LabelEnum
from varnolith_core.enum.pickparse import pickparse_field

class EnumService:
    """
    Input fields of LabelEnum enumerations: EnumService.resolve_field(data, field_name, enum_cls).
    """

    @classmethod
    def resolve_field(cls, data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> None:
        """
        Brings data[field_name], given as its value or as its label under field_name + _label, to the member's value under field_name, and removes the label key. Raises ValueError naming the allowed values or labels.
        """
