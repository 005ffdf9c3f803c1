#!/usr/bin/env python3
# -*- coding:utf-8 -*-
# Generated 2026/12/15 04:00:45: the models of the table "library.loan"

from datetime import datetime
from typing import Optional, TYPE_CHECKING

from pydantic import NaiveDatetime
from sqlalchemy import BigInteger, SmallInteger, TextClause

from varnolith_core import SQLModel, Field, Relationship
from varnolith_core import get_primary_id, BaseResponse
from ... import RegistryModel, get_table_schema, get_foreign_schema
from . import book as _book  # noqa: F401

if TYPE_CHECKING:
    from .book import Book


class LoanBase(SQLModel):
    """The input fields of Loan."""
    book_id: int = Field(sa_type=BigInteger)
    borrower: str = Field(max_length=64)
    status: Optional[int] = Field(default=None)


class Loan(RegistryModel, table=True):
    """The table "library.loan"."""
    __tablename__ = "loan"
    __table_args__ = {"schema": get_table_schema()}

    loan_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    book_id: int = Field(
        sa_type=BigInteger, foreign_key=f"{get_foreign_schema()}book.book_id")
    borrower: str = Field(max_length=64)
    status: Optional[int] = Field(default=None, nullable=False, sa_type=SmallInteger,
                                  sa_column_kwargs={"server_default": TextClause("1")})
    tenant_id: Optional[int] = Field(default=None, nullable=True, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    create_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)
    update_by: Optional[str] = Field(default=None, max_length=64, nullable=True)
    update_at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)

    book: "Book" = Relationship(back_populates="loans", sa_relationship_kwargs={"foreign_keys": "[Loan.book_id]"})


class LoanCreate(LoanBase):
    """The fields of a new Loan."""


class LoanUpdate(LoanBase):
    """The fields of a changed Loan."""


class LoanResponse(BaseResponse):
    """Loan as a reply."""
    loan_id: int = Field(sa_type=BigInteger)
    book_id: int = Field(sa_type=BigInteger)
    borrower: str
    status: int
    create_by: Optional[str] = Field(default=None)
    create_at: Optional[NaiveDatetime] = Field(default=None)
    update_by: Optional[str] = Field(default=None)
    update_at: Optional[NaiveDatetime] = Field(default=None)
