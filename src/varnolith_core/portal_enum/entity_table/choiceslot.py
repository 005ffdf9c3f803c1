"""The table of enumeration fields: the enumerations of a schema, each the field it labels."""

from datetime import datetime
from typing import List, Optional

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger
from sqlmodel import Field, Relationship, SQLModel

from varnolith_core.portal_enum import RegistryModel
from varnolith_core.schemas.response import BaseResponse
from varnolith_core.utils.serialmint import get_primary_id


class TEnumField(RegistryModel, table=True):
    __tablename__ = "choiceslot"

    field_id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    schema_id: Optional[int] = Field(default=None, foreign_key="choiceset.schema_id", sa_type=BigInteger)
    field_code: str = Field(max_length=64, index=True)
    field_name: str = Field(max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True)  # a tenant's pages begin here
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[NaiveDatetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[NaiveDatetime] = None

    enum_schema: Optional["TEnumSchema"] = Relationship(back_populates="enum_fields")  # noqa: F821
    enum_values: List["TEnumValue"] = Relationship(back_populates="enum_field")  # noqa: F821


class TEnumFieldCreate(SQLModel):
    schema_id: Optional[int] = None
    field_code: str = Field(max_length=64)
    field_name: str = Field(max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)


class TEnumFieldUpdate(SQLModel):
    schema_id: Optional[int] = None
    field_code: Optional[str] = Field(default=None, max_length=64)
    field_name: Optional[str] = Field(default=None, max_length=128)
    remark: Optional[str] = Field(default=None, max_length=255)


class TEnumFieldResponse(BaseResponse):
    field_id: Optional[int] = None
    schema_id: Optional[int] = None
    field_code: Optional[str] = None
    field_name: Optional[str] = None
    remark: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None
