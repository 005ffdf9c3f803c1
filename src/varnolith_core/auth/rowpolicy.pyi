from __future__ import annotations
from typing import Pattern
import dataclasses
from dataclasses import dataclass
import re as re
import typing

class AuthDataRule:
    """
    路由数据规则：请求方法、路径正则，以及角色、操作与对象
    """
    __dataclass_fields__: typing.ClassVar[dict]
    __dataclass_params__: typing.ClassVar[typing.Any]
    __hash__: typing.ClassVar[None] = None  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple] = ('method', 'pattern', 'data_role', 'data_act', 'data_obj')

    @staticmethod
    def convert_path_to_regex(path: str) -> Pattern:
        ...

    def __eq__(self, other):
        ...

    def __init__(self, method: str, pattern: re.Pattern, data_role: str, data_act: str, data_obj: str) -> None:
        ...

    def __repr__(self):
        ...
