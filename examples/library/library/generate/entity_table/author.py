#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Generated 2026/12/15 04:00:45: the models of the table "library.author"

from datetime import datetime
from typing import Optional, TYPE_CHECKING

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger

from varnolith_core import SQLModel, Field, Relationship
from varnolith_core import get_primary_id, BaseResponse
from ... import RegistryModel, get_table_schema
from . import book as _book  # noqa: F401

if TYPE_CHECKING:
    from .book import Book


class AuthorBase(SQLModel):
    """The input fields of Author."""
    name: str = Field(max_length=100)


class Author(RegistryModel, table=True):
    """The table "library.author"."""
    __tablename__ = "author"
    __table_args__ = {"schema": get_table_schema()}

    author_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    name: str = Field(max_length=100)
    tenant_id: Optional[int] = Field(default=None, nullable=True, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    create_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)
    update_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    update_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)

    books: list["Book"] = Relationship(back_populates="author", sa_relationship_kwargs={"foreign_keys": "[Book.author_id]", "passive_deletes": "all"})


class AuthorCreate(AuthorBase):
    """The fields of a new Author."""


class AuthorUpdate(AuthorBase):
    """The fields of a changed Author."""


class AuthorResponse(BaseResponse):
    """Author as a reply."""
    author_id: int = Field(sa_type=BigInteger)
    name: str
    create_by: Optional[str] = Field(default=None)
    create_at: Optional[NaiveDatetime] = Field(default=None)
    update_by: Optional[str] = Field(default=None)
    update_at: Optional[NaiveDatetime] = Field(default=None)
