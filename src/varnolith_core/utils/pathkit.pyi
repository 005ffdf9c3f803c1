from __future__ import annotations
from builtins import print
from pathlib import Path
import typing

class CoreUtil:
    """
    项目路径与 JSON 转换工具
    """
    root_markers: typing.ClassVar[set] = {'.git', 'README.md', 'pyproject.toml', 'requirements.txt', 'setup.py'}

    @staticmethod
    def dict_to_bytes(source: dict) -> bytes:
        ...

    @staticmethod
    def dict_to_str(source: dict) -> str:
        ...

    @staticmethod
    def remove_path(file_or_path: str | Path | None) -> None:
        ...

    @staticmethod
    def str_to_dict(source: str) -> dict:
        ...

    @classmethod
    def bytes_to_dict(cls, source: bytes) -> dict:
        ...

    @classmethod
    def get_admin_path(cls) -> Path:
        ...

    @classmethod
    def get_config_path(cls) -> Path:
        ...

    @classmethod
    def get_path(cls, path: str | Path | None) -> Path:
        ...

    @classmethod
    def get_root_path(cls) -> Path:
        ...

    @classmethod
    def get_web_path(cls) -> Path:
        ...
_root_cache: dict
