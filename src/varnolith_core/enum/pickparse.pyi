from __future__ import annotations
import typing
from typing import Type
from varnolith_core.enum.namedchoice import LabelEnum

def pickparse_field(data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> None:
    ...
