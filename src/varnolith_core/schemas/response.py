"""The reply models of the success, failure and error envelopes, the base of
generated reply models, and the documentation of a route's replies: every reply
has HTTP status 200 and is the success envelope carrying the route's data model
or the error envelope with one of the codes the route can answer."""

from datetime import datetime
from functools import cache
from typing import Any, Dict, Generic, List, Literal, Optional, Tuple, TypeVar, Union

from pydantic import BaseModel, GetCoreSchemaHandler, create_model
from pydantic_core import CoreSchema, core_schema, to_jsonable_python
from sqlmodel import SQLModel

from varnolith_core.schemas.element import CursorPaging, Paging

DataT = TypeVar("DataT")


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


def whole_seconds(value: datetime) -> str:
    """A date-time as a reply gives it: ISO 8601 text to the whole second, with its zone
    where it has one ("2026-01-31T09:30:00", "2026-01-31T09:30:00Z"). The rows of a query
    give the same instant to the same second ("2026-01-31 09:30:00")."""
    text: str = to_jsonable_python(value.replace(microsecond=0))
    return text


_WHOLE_SECONDS = core_schema.plain_serializer_function_ser_schema(whole_seconds, when_used="json")


def _mark_datetimes(schema: Any, model: type) -> None:
    if isinstance(schema, dict):
        if schema.get("type") == "datetime":
            schema.setdefault("serialization", _WHOLE_SECONDS)
            return
        if schema.get("type") == "model" and schema.get("cls") is not model:
            return  # another model's fields follow that model's own rule
        for value in schema.values():
            _mark_datetimes(value, model)
    elif isinstance(schema, list):
        for value in schema:
            _mark_datetimes(value, model)


def whole_second_schema(model: type, source: Any, handler: GetCoreSchemaHandler) -> CoreSchema:
    """The core schema of a reply model whose date-time fields travel to the whole second in
    JSON (`whole_seconds`): the model's `__get_pydantic_core_schema__`."""
    schema = handler(source)
    _mark_datetimes(schema, model)
    return schema


class BaseResponse(SQLModel):
    """Base of the reply models of generated entities: filled from a table row by attribute;
    its date-times travel to the whole second (`whole_seconds`)."""

    @classmethod
    def __get_pydantic_core_schema__(cls, source: Any, handler: GetCoreSchemaHandler) -> CoreSchema:
        return whole_second_schema(cls, source, handler)


class Reply(BaseModel, Generic[DataT]):
    """The success envelope as a route documents it, carrying the route's data model."""

    success: Literal[True]
    code: Literal[200]
    message: str
    data: DataT
    name: Optional[str] = None


class QueryReply(Reply[Union[Paging, CursorPaging, List[Dict[str, Any]]]]):
    """The reply of a query: a page, a cursor page, or the rows of a list or the nodes of a tree."""


@cache
def failure_reply(codes: Tuple[int, ...]) -> type:
    """The error envelope of a route whose failures answer one of `codes`."""
    return create_model("Failure" + "_".join(map(str, codes)), __base__=ErrorResponse,
                        success=(Literal[False], False), code=(Literal[codes], ...), name=(str, ...))


def replies(success_model: Any, *codes: int) -> Dict[int, Dict[str, Any]]:
    """The `responses` of a route declaration whose success reply is `success_model`
    and whose failures answer the error envelope with one of `codes`."""
    failure = failure_reply(tuple(sorted(set(codes))))
    return {200: {"model": Union[success_model, failure],
                  "description": "成功回复，或错误回复（code 为所列之一）；HTTP 状态总是 200"}}


def envelope_replies(data_model: Any, *codes: int) -> Dict[int, Dict[str, Any]]:
    """`replies` of a route that answers with the success envelope carrying `data_model`."""
    return replies(Reply[data_model], *codes)
