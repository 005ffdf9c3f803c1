"""The table of enumeration schemas: one row per group of enumerations."""

from datetime import datetime
from typing import List, Optional

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger
from sqlmodel import Field, Relationship, SQLModel

from varnolith_core.portal_enum import RegistryModel
from varnolith_core.schemas.response import BaseResponse
from varnolith_core.utils.serialmint import get_primary_id


class TEnumSchema(RegistryModel, table=True):
    __tablename__ = "choiceset"

    schema_id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    schema_code: str = Field(max_length=64, index=True)
    schema_name: str = Field(max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True)  # a tenant's pages begin here
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[NaiveDatetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[NaiveDatetime] = None

    enum_fields: List["TEnumField"] = Relationship(back_populates="enum_schema")  # noqa: F821


class TEnumSchemaCreate(SQLModel):
    schema_code: str = Field(max_length=64)
    schema_name: str = Field(max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)


class TEnumSchemaUpdate(SQLModel):
    schema_code: Optional[str] = Field(default=None, max_length=64)
    schema_name: Optional[str] = Field(default=None, max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)


class TEnumSchemaResponse(BaseResponse):
    schema_id: Optional[int] = None
    schema_code: Optional[str] = None
    schema_name: Optional[str] = None
    remark: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None
