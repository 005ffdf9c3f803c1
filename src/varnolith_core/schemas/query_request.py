"""The structured query request of list, page and tree queries.

A request is itself the root AND/OR node of its condition tree: `type` and
`conditions` hold the root, the other fields say how the rows are shaped.

A request is bounded, so that one request cannot hold the server for long:
more fields, order items, condition nodes or listed values than the limits
below, a deeper nesting, and a page or size below 1 are refused when the
request is read.
"""

from typing import Annotated, Any, List, Optional, Union

from pydantic import BaseModel, BeforeValidator, Discriminator, Field, Tag, field_validator

MAX_FIELDS = 200  # entries of `fields`, and of a tree's `children_fields`
MAX_ORDER_ITEMS = 20  # entries of `orderby`
MAX_CONDITION_NODES = 500  # condition nodes of the whole tree, logic nodes included
MAX_CONDITION_DEPTH = 20  # levels of condition nodes below the request
MAX_CONDITION_VALUES = 10_000  # entries of the value lists (`in`, `between`) of the whole tree
INT64_MAX = 2**63 - 1  # the largest row count, limit or offset a database takes

Scalar = Union[bool, int, float, str, None]


def _at_most(limit: int, what: str) -> BeforeValidator:
    """Refuses a list longer than `limit` before any of its entries is read."""

    def check(value: Any) -> Any:
        if isinstance(value, (list, tuple)) and len(value) > limit:
            raise ValueError(f"{what}最多 {limit} 项，收到 {len(value)} 项")
        return value

    return BeforeValidator(check)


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
    children_fields: Annotated[Optional[List[str]], _at_most(MAX_FIELDS, "children_fields ")] = None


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


def _listed_values(node: Any) -> int:
    """The number of values a leaf lists (0 for a single value or a logic node)."""
    value = node.get("val") if isinstance(node, dict) else getattr(node, "val", None)
    return len(value) if isinstance(value, (list, tuple)) else 0


def _children(node: Any) -> Any:
    """The conditions under a node, read or not yet read."""
    if isinstance(node, dict):
        return node.get("conditions")
    return node.conditions if isinstance(node, QueryLogicOperation) else None


Condition = Annotated[
    Union[Annotated[QuerySimpleCondition, Tag("simple")], Annotated[QueryLogicOperation, Tag("logic")]],
    Discriminator(_node_kind),
]


class QueryRequest(QueryLogicOperation):
    format: Optional[str] = None  # "list", "page" or "tree"
    page: Optional[int] = Field(default=None, ge=1, le=INT64_MAX)
    size: Optional[int] = Field(default=None, ge=1, le=INT64_MAX)
    fields: Annotated[Optional[List[str]], _at_most(MAX_FIELDS, "fields ")] = None  # "name" or "name as alias"
    orderby: Annotated[Optional[List[QueryOrderBy]], _at_most(MAX_ORDER_ITEMS, "orderby ")] = None
    tree: Optional[QueryTree] = None

    @field_validator("conditions", mode="before")
    @classmethod
    def _bounded_condition_tree(cls, conditions: Any) -> Any:
        """Counts the nodes and listed values of the whole tree before any of them
        is read, and stops at the first node beyond a limit."""
        nodes = values = 0
        pending = [(conditions, 1)]
        while pending:
            level, depth = pending.pop()
            if not isinstance(level, (list, tuple)):
                continue
            for node in level:
                nodes += 1
                if nodes > MAX_CONDITION_NODES:
                    raise ValueError(f"conditions 最多 {MAX_CONDITION_NODES} 个条件节点")
                if depth > MAX_CONDITION_DEPTH:
                    raise ValueError(f"conditions 最多嵌套 {MAX_CONDITION_DEPTH} 层")
                values += _listed_values(node)
                if values > MAX_CONDITION_VALUES:
                    raise ValueError(f"conditions 最多 {MAX_CONDITION_VALUES} 个条件值")
                pending.append((_children(node), depth + 1))
        return conditions


QueryLogicOperation.model_rebuild()
QueryRequest.model_rebuild()
