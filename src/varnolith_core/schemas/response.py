"""The reply models of the success, failure and error envelopes."""

from typing import Any, Optional

from pydantic import BaseModel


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
