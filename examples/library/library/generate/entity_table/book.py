#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Generated 2026/12/15 04:00:45: the models of the table "library.book"

from datetime import datetime
from typing import Optional, TYPE_CHECKING

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger

from varnolith_core import SQLModel, Field, Relationship
from varnolith_core import get_primary_id, BaseResponse
from ... import RegistryModel, get_table_schema, get_foreign_schema
from . import author as _author  # noqa: F401
from . import loan as _loan  # noqa: F401

if TYPE_CHECKING:
    from .author import Author
    from .loan import Loan


class BookBase(SQLModel):
    """The input fields of Book."""
    title: str = Field(max_length=200)
    isbn: Optional[str] = Field(default=None, max_length=20)
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class Book(RegistryModel, table=True):
    """The table "library.book"."""
    __tablename__ = "book"
    __table_args__ = {"schema": get_table_schema()}

    book_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    author_id: Optional[int] = Field(
        default=None, nullable=True, sa_type=BigInteger, foreign_key=f"{get_foreign_schema()}author.author_id")
    title: str = Field(max_length=200)
    isbn: Optional[str] = Field(default=None, max_length=20, nullable=True)
    tenant_id: Optional[int] = Field(default=None, nullable=True, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    create_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)
    update_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    update_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)

    author: "Author" = Relationship(back_populates="books", sa_relationship_kwargs={"foreign_keys": "[Book.author_id]"})
    loans: list["Loan"] = Relationship(back_populates="book", sa_relationship_kwargs={"foreign_keys": "[Loan.book_id]", "passive_deletes": "all"})


class BookCreate(BookBase):
    """The fields of a new Book."""


class BookUpdate(BookBase):
    """The fields of a changed Book."""


class BookResponse(BaseResponse):
    """Book as a reply."""
    book_id: int = Field(sa_type=BigInteger)
    title: str
    isbn: Optional[str] = Field(default=None)
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None)
    create_at: Optional[NaiveDatetime] = Field(default=None)
    update_by: Optional[str] = Field(default=None)
    update_at: Optional[NaiveDatetime] = Field(default=None)
