from __future__ import annotations
from varnolith_core.generate.config import GeneratorConfig
import typing
from varnolith_core.generate.stencilwork import TemplateBuilder
import varnolith_core.logger.logging_

class GenerationRefused(ValueError):
    """
    生成时被拒绝的表与视图；refused 为 (名称, 原因) 的列表
    """

class GeneratorService:
    """
    代码生成：按数据库的表与视图生成 entity 与 controller 文件
    
    Writes the entity and controller modules of a data source's tables and views:
    
        config = GeneratorConfig(sqlpool_name="Library", output_path="/path/to/project")
        GeneratorService(config).generator_schema("library")     # or generator_all(), generator_table(name, schema)
    
    It writes <output>/<schema>/__init__.py (the schema registry) only when missing,
    and <output>/<schema>/generate/ at every run, replacing hand edits there; it
    deletes nothing. The templates are read from templates/ of the working
    directory. A table whose names cannot become module or class names is
    refused: generator_schema and generator_all carry on and end with one
    GenerationRefused (a ValueError) naming each.
    """

    def __init__(self, config: GeneratorConfig) -> None:
        ...

    def generator_all(self) -> None:
        """
        Every schema of the data source (a database without schemas: default_schema_name).
        """

    def generator_schema(self, schema_name: str | None=None) -> None:
        """
        Every table and view of one schema; raises GenerationRefused naming those refused.
        """

    def generator_table(self, table_name: str, schema_name: str | None) -> None:
        ...

    def generator_view(self, view_name: str, schema_name: str | None) -> None:
        ...
logging: varnolith_core.logger.logging_._Logger
