"""The product table and its input and output models."""

from datetime import datetime
from typing import Optional

from pydantic import BaseModel, ConfigDict
from sqlalchemy import BigInteger
from sqlmodel import Field

from shop import ShopModel
from varnolith_core.utils.serialmint import get_primary_id


class Product(ShopModel, table=True):
    __tablename__ = "product"

    product_id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    name: str = Field(max_length=100)
    price: int = 0  # in cents
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[datetime] = None
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[datetime] = None


class ProductCreate(BaseModel):
    # strict: each value of its own JSON type, as the document publishes it (no "12" or true for 12)
    model_config = ConfigDict(strict=True)

    name: str = Field(max_length=100)
    price: int = 0


class ProductResponse(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    product_id: int
    name: str
    price: int
    create_by: Optional[str] = None
