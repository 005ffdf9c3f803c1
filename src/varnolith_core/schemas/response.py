"""The reply models of the success, failure and error envelopes, the base of
generated reply models, and the documentation of a route's replies: every reply
has HTTP status 200 and is the success envelope carrying the route's data model
or the error envelope with one of the codes the route can answer."""

from functools import cache
from typing import Any, Dict, Generic, List, Literal, Optional, Tuple, TypeVar, Union

from pydantic import BaseModel, create_model
from sqlmodel import SQLModel

from varnolith_core.schemas.element import Paging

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


class BaseResponse(SQLModel):
    """Base of the reply models of generated entities: filled from a table row by attribute."""


class Reply(BaseModel, Generic[DataT]):
    """The success envelope as a route documents it, carrying the route's data model."""

    success: Literal[True]
    code: Literal[200]
    message: str
    data: DataT
    name: Optional[str] = None


class QueryReply(Reply[Union[Paging, List[Dict[str, Any]]]]):
    """The reply of a query: a page, or the rows of a list or the nodes of a tree."""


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
