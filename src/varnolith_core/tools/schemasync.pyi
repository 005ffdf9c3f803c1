from __future__ import annotations
from sqlalchemy.exc import OperationalError
import sqlalchemy.sql.schema
from sqlalchemy.sql.schema import MetaData
import typing
from varnolith_core.engine.sqlpool import DatabaseEngine
import varnolith_core.logger.logging_
from varnolith_core.tools.rowfence import RowSecurity

class DatabaseChecker:
    """
    数据库检查：把注册表的数据表同步到其数据源，创建缺少的表（视图除外）
    """

    @staticmethod
    async def metadata_to_database(source_metadata: MetaData, engine_name: str, auto_create: bool=True) -> MetaData | None:
        """
        把元数据中的表复制到数据源所用的 schema 下，创建数据库中缺少的表；无表时原样返回，创建失败时记录警告并返回 None
        """
BLANK_SCHEMA: sqlalchemy.sql.schema.SchemaConst
logging: varnolith_core.logger.logging_._Logger
