"""The table of enumeration values: the members of an enumeration field, each an
integer value with its label and description."""

from datetime import datetime
from typing import Optional

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger
from sqlmodel import Field, Relationship, SQLModel

from varnolith_core.portal_enum import RegistryModel
from varnolith_core.schemas.response import BaseResponse
from varnolith_core.utils.serialmint import get_primary_id


class TEnumValue(RegistryModel, table=True):
    __tablename__ = "choiceitem"

    value_id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    field_id: Optional[int] = Field(default=None, foreign_key="choiceslot.field_id", sa_type=BigInteger)
    value: int
    label: str = Field(max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
    sort: Optional[int] = 0
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True)  # a tenant's pages begin here
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[NaiveDatetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[NaiveDatetime] = None

    enum_field: Optional["TEnumField"] = Relationship(back_populates="enum_values")  # noqa: F821


class TEnumValueCreate(SQLModel):
    field_id: Optional[int] = None
    value: int
    label: str = Field(max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
    sort: Optional[int] = 0


class TEnumValueUpdate(SQLModel):
    field_id: Optional[int] = None
    value: Optional[int] = None
    label: Optional[str] = Field(default=None, max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
    sort: Optional[int] = None


class TEnumValueResponse(BaseResponse):
    value_id: Optional[int] = None
    field_id: Optional[int] = None
    value: Optional[int] = None
    label: Optional[str] = None
    description: Optional[str] = None
    sort: Optional[int] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None
