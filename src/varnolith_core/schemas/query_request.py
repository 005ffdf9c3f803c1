"""The structured query request of list, page and tree queries.

A request is itself the root AND/OR node of its condition tree: `type` and
`conditions` hold the root, the other fields say how the rows are shaped.

The models state the vocabulary and the rules of a request, and its JSON
schema publishes them: a condition needs `field` and `op`, a logic node `type`
and `conditions`, the request a `type` whenever it gives conditions, a page
its `page`, a tree its `field_tag`; operators, logic types and orders are
words of a fixed list, in any case; formats are "list", "page", "cursor" and
"tree"; no
node takes a key it does not know. A request is also bounded, so that one
request cannot hold the server for long: more fields, order items, condition
nodes or listed values than the limits below, a deeper nesting, and a page or
size outside its range are refused when the request is read.
"""

import re
from typing import Annotated, Any, List, Literal, Optional, Union

from annotated_types import MaxLen
from pydantic import (
    AfterValidator,
    BaseModel,
    BeforeValidator,
    ConfigDict,
    Discriminator,
    Field,
    Tag,
    ValidationInfo,
    WithJsonSchema,
    field_validator,
)
from pydantic_core import PydanticCustomError

MAX_FIELDS = 200  # entries of `fields`, and of a tree's `children_fields`
MAX_ORDER_ITEMS = 20  # entries of `orderby`
MAX_CONDITION_NODES = 500  # condition nodes of the whole tree, logic nodes included
MAX_CONDITION_DEPTH = 20  # levels of condition nodes below the request
MAX_CONDITION_VALUES = 10_000  # entries of the value lists (`in`, `not_in`) of the whole tree
MAX_SIZE = 1_000  # rows of a page or a list, top-level rows of a tree
MAX_TREE_CHILDREN = 10_000  # children (`tree.field_children`) of the rows of one tree, in all
INT64_MAX = 2**63 - 1  # the largest row count, limit or offset a database takes
MAX_PAGE = INT64_MAX // MAX_SIZE + 1  # so that the offset (page - 1) × size fits 64 bits
MAX_CURSOR = 4_096  # characters of a cursor
CURSOR_MAX_AGE = 86_400  # seconds a cursor stays valid after its page was answered

OPERATORS = ("=", "!=", ">", ">=", "<", "<=", "like", "ilike", "in", "not_in", "is_null", "is_not_null")
LIST_OPERATORS = ("in", "not_in")  # the operators whose value is a list; the others take one value
LOGIC_TYPES = ("and", "or")
ORDERS = ("asc", "desc")


def any_case(words) -> str:
    """The pattern of exactly one of `words`, each letter in either case."""

    def spelled(word: str) -> str:
        return "".join(f"[{c.lower()}{c.upper()}]" if c.isalpha() else re.escape(c) for c in word)

    return "^(?:" + "|".join(spelled(word) for word in words) + ")$"


def _word_of(words, what: str):
    """Text that is one of `words` in any case; the schema publishes the pattern."""
    pattern = any_case(words)
    matches = re.compile(pattern).match
    listed = ", ".join(words)

    def check(value: str) -> str:
        if not matches(value):
            raise PydanticCustomError("value_error", f"{what}必须是 {listed} 之一（不区分大小写）")
        return value

    return Annotated[str, AfterValidator(check), WithJsonSchema({"type": "string", "pattern": pattern})]


Operator = _word_of(OPERATORS, "运算符")
LogicType = _word_of(LOGIC_TYPES, "逻辑运算符")
Order = _word_of(ORDERS, "排序")
LIST_OPERATOR = re.compile(any_case(LIST_OPERATORS)).match

# A field name, optionally followed by the word as and an alias.
FIELD_EXPRESSION = r"^\s*\w+(?:\s+[aA][sS]\s+\w+)?\s*$"
_field_expression = re.compile(FIELD_EXPRESSION).match


def _field_expressions(values: List[str]) -> List[str]:
    """Refuses the list at the first entry that is no field expression, and names it."""
    for value in values:
        if not _field_expression(value):
            raise PydanticCustomError("value_error", "字段表达式应为 name 或 name as alias: '{value}'", {"value": value})
    return values


FieldList = Annotated[List[str], AfterValidator(_field_expressions), WithJsonSchema(
    {"type": "array", "items": {"type": "string", "pattern": FIELD_EXPRESSION}, "maxItems": MAX_FIELDS})]


def _at_most(limit: int, what: str) -> BeforeValidator:
    """Refuses a list longer than `limit` before any of its entries is read."""

    def check(value: Any) -> Any:
        if isinstance(value, (list, tuple)) and len(value) > limit:
            raise ValueError(f"{what}最多 {limit} 项，收到 {len(value)} 项")
        return value

    return BeforeValidator(check)


Scalar = Union[bool, int, float, str, None]

# ---- what the schema publishes beside the fields: the rules between them ---------------


def _set(name: str) -> dict:
    """The rule "`name` is a non-empty text", as the checks of a request test it."""
    return {"required": [name], "properties": {name: {"type": "string", "minLength": 1}}}


TREE_RULES = {"allOf": [
    _set("field_tag"),
    {"if": _set("field_children"), "then": _set("children_tag")},
    {"if": _set("field_id"), "then": _set("field_pid"), "else": {"not": _set("field_pid")}},
]}
REQUEST_RULES = {"allOf": [
    # conditions need the logic type that joins them
    {"if": {"required": ["conditions"], "properties": {"conditions": {"type": "array", "minItems": 1}}},
     "then": {"required": ["type"], "properties": {"type": {"type": "string"}}}},
    # a page needs its number
    {"if": {"required": ["format"], "properties": {"format": {"const": "page"}}},
     "then": {"required": ["page"], "properties": {"page": {"type": "integer"}}}},
    # a tree needs its tag, and its children theirs; ids and parent ids come together
    {"if": {"required": ["format"], "properties": {"format": {"const": "tree"}}},
     "then": {"required": ["tree"], "properties": {"tree": TREE_RULES}}},
    # without a format, a request with tree options is a tree
    {"if": {"required": ["tree"], "properties": {"format": {"type": "null"}, "tree": {"type": "object"}}},
     "then": {"properties": {"tree": TREE_RULES}}},
    # a cursor belongs to a cursor page, which has no page number, no tree and no total
    {"if": {"required": ["cursor", "format"], "properties": {"cursor": {"type": "string"},
                                                             "format": {"enum": ["list", "page", "tree"]}}},
     "then": False},
    {"if": {"required": ["cursor"], "properties": {"cursor": {"type": "string"}}},
     "then": {"properties": {"page": {"type": "null"}, "tree": {"type": "null"}}}},
    {"if": {"required": ["format"], "properties": {"format": {"const": "cursor"}}},
     "then": {"properties": {"page": {"type": "null"}, "tree": {"type": "null"}, "total": {"not": {"const": True}}}}},
]}
CONDITION_RULES = {
    "if": {"properties": {"op": {"pattern": any_case(LIST_OPERATORS)}}},
    "then": {"required": ["val"], "properties": {"val": {"type": "array"}}},
    "else": {"properties": {"val": {"not": {"type": "array"}}}},
}

# no key a node does not know, and every value of its own JSON type (no "3" for 3)
STRICT = dict(extra="forbid", strict=True)


class QueryOrderBy(BaseModel):
    model_config = ConfigDict(**STRICT)

    field: str
    order: Optional[Order] = None  # "asc" or "desc" in any case; none sorts ascending


class QueryTree(BaseModel):
    model_config = ConfigDict(**STRICT)

    field_tag: Optional[str] = None
    children_tag: Optional[str] = None
    field_children: Optional[str] = None
    field_id: Optional[str] = None
    field_pid: Optional[str] = None
    children_id: Optional[str] = None
    children_pid: Optional[str] = None
    children_fields: Annotated[Optional[FieldList], _at_most(MAX_FIELDS, "children_fields ")] = None


class QuerySimpleCondition(BaseModel):
    """One comparison: `in` and `not_in` take a list of values, every other operator one value."""

    model_config = ConfigDict(**STRICT, json_schema_extra=CONDITION_RULES)

    field: str
    op: Operator
    val: Union[Scalar, Annotated[List[Scalar], MaxLen(MAX_CONDITION_VALUES)]] = Field(
        default=None, validate_default=True, description=f"至多 {MAX_CONDITION_VALUES} 个列出的值（整个请求合计）")

    @field_validator("val")
    @classmethod
    def _one_value_or_a_list(cls, val: Any, info: ValidationInfo) -> Any:
        op = info.data.get("op")
        if op is None:
            return val  # the operator itself was refused
        if LIST_OPERATOR(op) and not isinstance(val, list):
            raise PydanticCustomError("value_error", "运算符 {op} 的值必须是 list", {"op": op})
        if not LIST_OPERATOR(op) and isinstance(val, list):
            raise PydanticCustomError("value_error", "运算符 {op} 的值不能是 list", {"op": op})
        return val


class QueryLogicOperation(BaseModel):
    """An AND or OR node over its conditions."""

    model_config = ConfigDict(**STRICT)

    type: LogicType
    conditions: Annotated[List["Condition"], MaxLen(MAX_CONDITION_NODES)]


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
    model_config = ConfigDict(**STRICT, json_schema_extra=REQUEST_RULES)

    type: Optional[LogicType] = None  # joins `conditions`; needed whenever they are given
    conditions: Optional[Annotated[List[Condition], MaxLen(MAX_CONDITION_NODES)]] = Field(
        default=None, description=f"至多 {MAX_CONDITION_NODES} 个条件节点、嵌套 {MAX_CONDITION_DEPTH} 层（整个请求合计）")
    # unset: "tree" with tree options, "page" with a page, "cursor" with a cursor
    format: Optional[Literal["list", "page", "cursor", "tree"]] = None
    page: Optional[int] = Field(default=None, ge=1, le=MAX_PAGE)
    size: Optional[int] = Field(default=None, ge=1, le=MAX_SIZE)
    fields: Annotated[Optional[FieldList], _at_most(MAX_FIELDS, "fields ")] = None  # "name" or "name as alias"
    orderby: Annotated[Optional[Annotated[List[QueryOrderBy], MaxLen(MAX_ORDER_ITEMS)]],
                       _at_most(MAX_ORDER_ITEMS, "orderby ")] = None
    tree: Optional[QueryTree] = None
    cursor: Optional[str] = Field(default=None, min_length=1, max_length=MAX_CURSOR,
                                  description="format = cursor：上一页回复的 next_cursor 或 prev_cursor；不设置时为第一页")
    total: Optional[bool] = Field(default=None,
                                  description="format = page：false 时不计总数（total 为 null）；format = cursor 不计总数")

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

    @field_validator("conditions")
    @classmethod
    def _joined_by_a_type(cls, conditions: Any, info: ValidationInfo) -> Any:
        # a type that failed its own check is missing from info.data, and already refused
        if conditions and "type" in info.data and info.data["type"] is None:
            raise PydanticCustomError("value_error", "设置 conditions 时必须设置 type（and 或 or）")
        return conditions


QueryLogicOperation.model_rebuild()
QueryRequest.model_rebuild()
