"""The structured query request of list, page and tree queries.

A request is itself the root AND/OR node of its condition tree: `type` and
`conditions` hold the root, the other fields say how the rows are shaped.
"""

from typing import Annotated, Any, List, Optional, Union

from pydantic import BaseModel, Discriminator, Tag

Scalar = Union[bool, int, float, str, None]


class QueryOrderBy(BaseModel):
    field: Optional[str] = None
    order: Optional[str] = None  # "desc" (any case) sorts descending, anything else ascending


class QueryTree(BaseModel):
    field_tag: Optional[str] = None
    children_tag: Optional[str] = None
    field_children: Optional[str] = None
    field_id: Optional[str] = None
    field_pid: Optional[str] = None
    children_id: Optional[str] = None
    children_pid: Optional[str] = None
    children_fields: Optional[List[str]] = None


class QuerySimpleCondition(BaseModel):
    field: Optional[str] = None
    op: Optional[str] = None
    val: Union[Scalar, List[Scalar]] = None


class QueryLogicOperation(BaseModel):
    type: Optional[str] = None
    conditions: Optional[List["Condition"]] = None


def _node_kind(node: Any) -> str:
    """A node with `type` or `conditions` is a logic node, anything else a leaf."""
    if isinstance(node, dict):
        return "logic" if "type" in node or "conditions" in node else "simple"
    return "logic" if isinstance(node, QueryLogicOperation) else "simple"


Condition = Annotated[
    Union[Annotated[QuerySimpleCondition, Tag("simple")], Annotated[QueryLogicOperation, Tag("logic")]],
    Discriminator(_node_kind),
]


class QueryRequest(QueryLogicOperation):
    format: Optional[str] = None  # "list", "page" or "tree"
    page: Optional[int] = None
    size: Optional[int] = None
    fields: Optional[List[str]] = None  # "name" or "name as alias"
    orderby: Optional[List[QueryOrderBy]] = None
    tree: Optional[QueryTree] = None


QueryLogicOperation.model_rebuild()
QueryRequest.model_rebuild()
