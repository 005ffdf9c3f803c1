"""The authorization portal: its tables live in the data source "Auth".

`auth_registry` is the schema registry of the portal's tables: a SQLAlchemy
registry whose `engine_name` names the data source that holds them.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

from varnolith_core.config.runtimeknobs import RunningConfig

ENGINE_NAME = "Auth"
SCHEMA_NAME = None


def get_engine_name():
    return RunningConfig.get_engine_name(ENGINE_NAME, SCHEMA_NAME)


def get_schema_name():
    return RunningConfig.get_controller_schema(SCHEMA_NAME)


auth_registry = registry()
auth_registry.engine_name = get_engine_name()


class RegistryModel(SQLModel, registry=auth_registry):
    """Base of the portal's table models."""
