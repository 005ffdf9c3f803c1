"""The shop's route package: its table model registry and its routes.

`shop_registry` holds the shop's tables; in development the application
creates the missing ones in the data source that `engine_name` names.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

shop_registry = registry()
shop_registry.engine_name = "Shop"


class ShopModel(SQLModel, registry=shop_registry):
    """Base of the shop's table models."""
