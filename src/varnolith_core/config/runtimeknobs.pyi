from __future__ import annotations
import typing

class RunningConfig:
    """
    运行时的数据库 schema 与数据源名称
    """

    @classmethod
    def get_controller_schema(cls, schema_name: str | None) -> str | None:
        ...

    @classmethod
    def get_engine_name(cls, engine_name: str, schema_name: str | None) -> str:
        ...

    @classmethod
    def get_sqlmodel_schema(cls, schema_name: str | None) -> str | None:
        ...
