"""The reply models of the success, failure and error envelopes, and the base of
generated reply models."""

from typing import Any, Optional

from pydantic import BaseModel
from sqlmodel import SQLModel


class DataResponse(BaseModel):
    success: bool
    code: int
    message: str
    data: Any = None
    name: Optional[str] = None


class ErrorResponse(BaseModel):
    success: bool = False
    code: int
    message: str
    error: Any = None
    name: Optional[str] = None


class BaseResponse(SQLModel):
    """Base of the reply models of generated entities: filled from a table row by attribute."""
