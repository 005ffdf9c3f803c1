"""The enumeration portal: the tables of enumeration schemas, fields and values,
kept in the data source "Auth" beside the users and the policy rules.

`enum_registry` is the schema registry of the portal's tables, in the shape of
the registry modules the code generator writes: a SQLAlchemy registry whose
`engine_name` names the data source that holds them, and the data-source and
schema names that the portal's route modules pass to their controllers.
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


enum_registry = registry()
enum_registry.engine_name = get_engine_name()


class RegistryModel(SQLModel, registry=enum_registry):
    """Base of the portal's table models."""
