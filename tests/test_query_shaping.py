"""QueryBuilder: fetched rows shaped into JSON-ready lists and trees."""

import datetime as dt
from typing import List, Optional

import pytest
from pydantic import BaseModel
from sqlalchemy import BigInteger, DateTime
from sqlalchemy.orm import selectinload
from sqlmodel import Field, Relationship, SQLModel, select

from conftest import ScratchDatabase
from varnolith_core.schemas.query_request import QueryRequest, QueryTree
from varnolith_core.tools.attrsieve import convert_datetime_iso_to_standard
from varnolith_core.tools.filtercraft import QueryBuilder

UTC8 = dt.timezone(dt.timedelta(hours=8))
BIG = 9007199254740993  # beyond what a JSON number keeps exactly


class ShapeItem(SQLModel, table=True):
    __tablename__ = "shape_item"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = ""
    ref: Optional[int] = Field(default=None, sa_type=BigInteger)
    made: Optional[dt.datetime] = Field(default=None, sa_type=DateTime)
    day: Optional[dt.date] = None
    at: Optional[dt.time] = None
    price: Optional[float] = None


class ShapeItemResponse(SQLModel):
    id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str = ""


class ShapeNode(SQLModel, table=True):
    __tablename__ = "shape_node"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    pid: Optional[int] = Field(default=None, sa_type=BigInteger)
    code: Optional[str] = None
    parent_code: Optional[str] = None
    name: str = ""
    leaves: List["ShapeLeaf"] = Relationship(sa_relationship_kwargs={"order_by": "ShapeLeaf.id"})


class ShapeLeaf(SQLModel, table=True):
    __tablename__ = "shape_leaf"
    id: Optional[int] = Field(default=None, primary_key=True)
    node_id: Optional[int] = Field(default=None, sa_type=BigInteger, foreign_key="shape_node.id")
    lid: int = 0
    lpid: Optional[int] = None
    label: str = ""


class ShapeNodeResponse(SQLModel):
    id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str = ""


ITEMS = [
    dict(id=BIG, name="big", ref=-5, made=dt.datetime(2024, 5, 1, 8, 30, 15, 123456), day=dt.date(2024, 5, 1),
         at=dt.time(8, 30, 15, 250000), price=1.5),
    dict(id=2, name="small", ref=None, made=None, day=None, at=None, price=None),
]


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def items_db(request, tmp_path_factory):
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(ShapeItem)
    database.add(*[ShapeItem(**item) for item in ITEMS])
    yield database
    database.close()


def whole_rows(database):
    return database.all(select(ShapeItem).order_by(ShapeItem.name))


# ---- lists ------------------------------------------------------------------------------------


def test_whole_rows_give_every_field_in_declared_order(items_db):
    rows = whole_rows(items_db)
    shaped = QueryBuilder.build_list(None, rows, ShapeItem)
    assert [list(item) for item in shaped] == [["id", "name", "ref", "made", "day", "at", "price"]] * 2
    assert shaped == [
        {"id": str(BIG), "name": "big", "ref": "-5", "made": "2024-05-01 08:30:15", "day": "2024-05-01",
         "at": "08:30:15.250000", "price": 1.5},
        {"id": "2", "name": "small", "ref": "None", "made": None, "day": None, "at": None, "price": None},
    ]
    assert all("_sa_instance_state" in vars(row) for row in rows)  # the rows are left as they were
    assert QueryBuilder.build_list(None, rows, ShapeItem) == shaped


class ShapeItemPlain(BaseModel):
    """A response class of plain pydantic: its fields count as a SQLModel class's do."""
    name: str
    made: Optional[dt.datetime] = None


@pytest.mark.parametrize("response_class, expected", [
    (ShapeItemResponse, [{"id": str(BIG), "name": "big"}, {"id": "2", "name": "small"}]),
    (ShapeItemPlain, [{"name": "big", "made": "2024-05-01 08:30:15"}, {"name": "small", "made": None}]),
])
def test_a_response_class_chooses_the_fields(items_db, response_class, expected):
    shaped = QueryBuilder.build_list([], whole_rows(items_db), ShapeItem, response_class)
    assert shaped == expected and [list(row) for row in shaped] == [list(response_class.model_fields)] * 2
    shaped = QueryBuilder.build_list(attrsieves=None, items=whole_rows(items_db), model_class=ShapeItem,
                                     response_class=None)
    assert len(shaped[0]) == 7


@pytest.mark.parametrize("fields, expected", [
    (["name as title", "id", "ref as r"],
     [{"title": "big", "id": str(BIG), "r": "-5"}, {"title": "small", "id": "2", "r": "None"}]),
    (["made AS at", "at"], [{"at": "08:30:15.250000"}, {"at": None}]),  # the later of two equal keys wins
    (["price as p", "day"], [{"p": 1.5, "day": "2024-05-01"}, {"p": None, "day": None}]),
])
def test_selected_columns_under_their_aliases(items_db, fields, expected):
    query = QueryRequest(fields=fields)
    rows = items_db.all(select(*QueryBuilder.get_fields(query, ShapeItem)).order_by(ShapeItem.name))
    assert QueryBuilder.build_list(fields, rows, ShapeItem) == expected


def test_no_rows_give_an_empty_list():
    assert QueryBuilder.build_list(None, [], ShapeItem) == []
    assert QueryBuilder.build_list(["id as x"], iter(()), ShapeItem, ShapeItemResponse) == []


@pytest.mark.parametrize("fields, row, expected", [
    (["id"], (12,), {"id": "12"}),
    (["id"], (None,), {"id": "None"}),
    (["id"], ("already text",), {"id": "already text"}),
    (["id as key"], (-7,), {"key": "-7"}),
    (["name", "price"], (5, None), {"name": 5, "price": None}),
    (["name"], (dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=UTC8),), {"name": "2024-01-02 03:04:05"}),
    (["name", "id"], ("a", 1, "surplus"), {"name": "a", "id": "1"}),
])
def test_the_value_rule_on_column_rows(fields, row, expected):
    assert QueryBuilder.build_list(fields, [row], ShapeItem) == [expected]


@pytest.mark.parametrize("value, expected", [
    (dt.datetime(2025, 9, 22, 10, 30, 5, 999999, tzinfo=UTC8), "2025-09-22 10:30:05"),  # no shift to another zone
    (dt.datetime(2025, 9, 22), "2025-09-22 00:00:00"),
    (dt.date(2025, 9, 22), "2025-09-22"),
    (dt.time(10, 30, 5, 120000), "10:30:05.120000"),
    (dt.time(10, 30), "10:30:00"),
    (dt.time(10, 30, tzinfo=UTC8), "10:30:00+08:00"),
    ("2025-09-22T10:30:00", "2025-09-22T10:30:00"),
    (12, 12), (None, None), (True, True),
])
def test_format_datetime(value, expected):
    assert QueryBuilder._format_datetime(value) == expected


class Stamp(dt.datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return "1999-12-31T23:59:59 as the subclass writes it"


@pytest.mark.parametrize("value", [
    dt.datetime(1, 1, 1), dt.datetime(999, 12, 31, 23, 59, 59, 999999), dt.datetime(9999, 12, 31, 23, 59, 59),
    dt.datetime(2024, 2, 29, 0, 0, 0, 1, tzinfo=dt.timezone(-dt.timedelta(hours=9, minutes=30))),
    dt.datetime(2024, 10, 27, 2, 30, fold=1), dt.datetime.max, dt.datetime.min,
    Stamp(2024, 1, 2, 3, 4, 5),
])
def test_a_date_time_is_written_as_its_iso_text_says(value):
    """Every date-time of a row reads as its ISO text without the fraction and the zone; a subclass of
    datetime writes that text itself."""
    assert QueryBuilder._format_datetime(value) == convert_datetime_iso_to_standard(value.isoformat())


def test_result_fields():
    names = ["id", "name"]
    result, aliases = QueryBuilder._get_result_fields(None, names)
    assert result is names and aliases == names and aliases is not names
    assert QueryBuilder._get_result_fields(["name as n", " id "], names) == (["name", "id"], ["n", "id"])


def test_list_failures(items_db):
    class WithMore(SQLModel):
        id: Optional[int] = None
        missing: str = ""

    with pytest.raises(KeyError, match="missing"):
        QueryBuilder.build_list(None, whole_rows(items_db), ShapeItem, WithMore)
    with pytest.raises(IndexError):
        QueryBuilder.build_list(["id", "name"], [(1,)], ShapeItem)
    with pytest.raises(TypeError):
        QueryBuilder.build_list(["id"], whole_rows(items_db), ShapeItem)  # a row object is no sequence
    with pytest.raises(ValueError, match="^无法解析字段表达式: a.b$"):
        QueryBuilder.build_list(["a.b"], [], ShapeItem)


# ---- trees ------------------------------------------------------------------------------------


def N(id, name, pid=None, code=None, parent_code=None, leaves=()):
    return ShapeNode(id=id, name=name, pid=pid, code=code, parent_code=parent_code,
                     leaves=[ShapeLeaf(node_id=id, **leaf) for leaf in leaves])


def L(lid, label, lpid=None):
    return dict(lid=lid, label=label, lpid=lpid)


def outline(nodes):
    """(name or label, outline of the children, or None when the node has no "children")."""
    return [(node.get("name", node.get("label")), outline(node["children"]) if "children" in node else None)
            for node in nodes]


def tree_rows(scratch_database, nodes, load_leaves=True):
    database = scratch_database("sqlite")
    database.create(ShapeNode, ShapeLeaf)
    database.add(*nodes)
    statement = select(ShapeNode).order_by(ShapeNode.id)
    return database.all(statement.options(selectinload(ShapeNode.leaves)) if load_leaves else statement)


BY_PID = dict(field_id="id", field_pid="pid")
BY_CODE = dict(field_id="code", field_pid="parent_code")
LEAVES = dict(field_children="leaves", children_tag="leaf", children_id="lid", children_pid="lpid")

TREES = [
    ("flat without id fields", [N(1, "a"), N(2, "b", pid=1)], {}, [("a", None), ("b", None)]),
    ("child under parent", [N(1, "a"), N(2, "b", pid=1)], BY_PID, [("a", [("b", None)])]),
    ("child before parent", [N(1, "child", pid=2), N(2, "parent")], BY_PID, [("parent", [("child", None)])]),
    ("unknown parent", [N(1, "a", pid=99), N(2, "b", pid=1)], BY_PID, [("a", [("b", None)])]),
    ("self and ring are dropped",
     [N(1, "self", pid=1), N(2, "x", pid=3), N(3, "y", pid=2), N(4, "top"), N(5, "below ring", pid=2)], BY_PID,
     [("top", None)]),
    ("equal ids: the later one", [N(1, "first", code="c"), N(2, "second", code="c"), N(3, "kid", parent_code="c")],
     BY_CODE, [("first", None), ("second", [("kid", None)])]),
    ("text and big-integer ids meet as text", [N(1, "a", code="1"), N(2, "b", pid=1)],
     dict(field_id="code", field_pid="pid"), [("a", [("b", None)])]),
    ("relationship children first, then nested nodes",
     [N(1, "a", leaves=[L(10, "l1"), L(11, "l2", lpid=10)]), N(2, "b", pid=1)], {**BY_PID, **LEAVES},
     [("a", [("l1", [("l2", None)]), ("b", None)])]),
    ("no related rows: no children", [N(1, "a"), N(2, "b", leaves=[L(1, "l")])], LEAVES,
     [("a", None), ("b", [("l", None)])]),
    ("related rows all in a ring: empty children", [N(1, "a", leaves=[L(1, "l1", lpid=2), L(2, "l2", lpid=1)])],
     LEAVES, [("a", [])]),
    ("related rows flat without their id fields", [N(1, "a", leaves=[L(1, "l1"), L(2, "l2", lpid=1)])],
     {**LEAVES, "children_id": None}, [("a", [("l1", None), ("l2", None)])]),
    ("text id and integer parent id never meet", [N(1, "a", leaves=[L(1, "1"), L(2, "2", lpid=1)])],
     {**LEAVES, "children_id": "label"}, [("a", [("1", None), ("2", None)])]),
]


@pytest.mark.parametrize("nodes, options, expected", [case[1:] for case in TREES], ids=[case[0] for case in TREES])
def test_tree_shapes(scratch_database, nodes, options, expected):
    rows = tree_rows(scratch_database, nodes)
    query = QueryRequest(format="tree", tree=QueryTree(field_tag="node", **options))
    QueryBuilder.check_query_request(query)
    tree = QueryBuilder.build_tree(rows, query=query, model_class=ShapeNode, response_class=None)
    assert outline(tree) == expected
    assert all("_sa_instance_state" in vars(row) and "leaves" in vars(row) for row in rows)


def test_tree_nodes_whole_and_narrowed(scratch_database):
    def nodes():
        return [N(1, "a", leaves=[L(10, "l1"), L(11, "l2", lpid=10)]), N(2, "b", pid=1)]

    whole = QueryRequest(tree=QueryTree(field_tag="node", **BY_PID, **LEAVES))
    tree = QueryBuilder.build_tree(tree_rows(scratch_database, nodes()), query=whole, model_class=ShapeNode,
                                   response_class=None)
    leaf = {"tag": "leaf", "id": 2, "node_id": "1", "lid": 11, "lpid": 10, "label": "l2"}
    assert tree == [{
        "tag": "node", "id": "1", "pid": "None", "code": None, "parent_code": None, "name": "a",
        "children": [
            {"tag": "leaf", "id": 1, "node_id": "1", "lid": 10, "lpid": None, "label": "l1", "children": [leaf]},
            {"tag": "node", "id": "2", "pid": "1", "code": None, "parent_code": None, "name": "b"},
        ],
    }]

    narrowed = QueryRequest(fields=["name as title"],
                            tree=QueryTree(field_tag="node", children_fields=["label AS text", "lid"], **BY_PID,
                                           **LEAVES))
    tree = QueryBuilder.build_tree(tree_rows(scratch_database, nodes()), query=narrowed, model_class=ShapeNode,
                                   response_class=None)
    assert tree == [{"tag": "node", "title": "a", "children": [
        {"tag": "leaf", "text": "l1", "lid": 10, "children": [{"tag": "leaf", "text": "l2", "lid": 11}]},
        {"tag": "node", "title": "b"},
    ]}]
    assert [list(node) for node in tree[0]["children"]] == [["tag", "lid", "text", "children"], ["tag", "title"]]


def test_a_response_class_chooses_the_fields_of_top_nodes(scratch_database):
    query = QueryRequest(tree=QueryTree(field_tag="node", **LEAVES))
    tree = QueryBuilder.build_tree(tree_rows(scratch_database, [N(1, "a", leaves=[L(1, "l")])]), query=query,
                                   model_class=ShapeNode, response_class=ShapeNodeResponse)
    assert tree == [{"tag": "node", "id": "1", "name": "a", "children": [
        {"tag": "leaf", "id": 1, "node_id": "1", "lid": 1, "lpid": None, "label": "l"}]}]
    # linking reads the id fields from the nodes, so they must be fields of the response class
    with pytest.raises(KeyError, match="pid"):
        QueryBuilder.build_tree(tree_rows(scratch_database, [N(1, "a")]),
                                query=QueryRequest(tree=QueryTree(field_tag="node", **BY_PID)),
                                model_class=ShapeNode, response_class=ShapeNodeResponse)


class Tagged(SQLModel):
    tag: str = ""
    name: str = ""


def tagged(**values):
    row = Tagged(**values)
    row.__dict__["_sa_instance_state"] = None
    return row


def test_a_field_named_tag_takes_the_first_place():
    nodes = QueryBuilder._build_tree_convert_dict([tagged(tag="mine", name="n")], field_children=None, tag="level",
                                                  model_class=Tagged)
    assert nodes == [{"tag": "mine", "name": "n"}] and list(nodes[0]) == ["tag", "name"]
    nodes = QueryBuilder._build_tree_convert_dict([tagged(name="n")], field_children=None, tag=None,
                                                  model_class=Tagged)
    assert nodes == [{"tag": "", "name": "n"}]


@pytest.mark.parametrize("fields, node, after", [
    (["c", "a as z"], {"tag": "t", "a": 1, "b": 2, "c": 3}, [("tag", "t"), ("z", 1), ("c", 3)]),
    (["a as x", "a as y"], {"tag": "t", "a": 1}, [("tag", "t"), ("y", 1)]),  # the later entry wins
    (["tag as kind", "a"], {"tag": "t", "a": 1}, [("kind", "t"), ("a", 1)]),
    (["nosuch", "a"], {"a": 1, "children": [], "tag": "t"}, [("a", 1), ("children", []), ("tag", "t")]),
    # an alias that names a later key overwrites it, and that key is then dropped with its value
    (["a as b"], {"tag": "t", "a": 1, "b": 2, "children": []}, [("tag", "t"), ("children", [])]),
    # an alias that names an earlier selected key keeps it
    (["b", "a as b"], {"tag": "t", "b": 2, "a": 1}, [("tag", "t"), ("b", 1)]),
    ([], {"tag": "t", "a": 1}, [("tag", "t"), ("a", 1)]),
    (None, {"tag": "t", "a": 1}, [("tag", "t"), ("a", 1)]),
    (["a"], {"tag": "other", "a": 1, "b": 2}, [("tag", "other"), ("a", 1), ("b", 2)]),  # another level's node
])
def test_narrowing_a_node(fields, node, after):
    assert QueryBuilder.method_name(fields, node, "t") is None
    assert list(node.items()) == after


def test_tree_failures(scratch_database):
    empty = []
    query = QueryRequest(tree=QueryTree(field_tag="node"))
    assert QueryBuilder.build_tree(empty, query=query, model_class=ShapeNode, response_class=None) is empty
    assert QueryBuilder._build_tree_by_pid(empty, "id", "pid", "node", None) is empty

    for children in ("nosuch", "name"):  # no attribute, no relationship
        with pytest.raises(ValueError, match=f"^ShapeNode中没有'{children}'字段$"):
            QueryBuilder.build_tree([], query=QueryRequest(tree=QueryTree(field_tag="n", field_children=children)),
                                    model_class=ShapeNode, response_class=None)
    with pytest.raises(TypeError):
        QueryBuilder.build_tree([], query, ShapeNode, None)  # keyword-only
    for name, value in (("field_children", 5), ("tag", b"node")):
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
            QueryBuilder._build_tree_convert_dict([], **{"field_children": None, "tag": None, name: value},
                                                  model_class=ShapeNode)
    with pytest.raises(KeyError, match="nosuch"):
        QueryBuilder._build_tree_by_pid([{"tag": "n", "id": 1}], "nosuch", "id", "n", None)
    with pytest.raises(KeyError):
        QueryBuilder._build_tree_by_pid([{"tag": "n", "id": 1}], "", "id", "n", None)  # an empty name is set
    with pytest.raises(KeyError, match="tag"):
        QueryBuilder.method_name(["a"], {"a": 1}, None)

    rows = tree_rows(scratch_database, [N(1, "a")], load_leaves=False)
    with pytest.raises(KeyError, match="leaves"):
        QueryBuilder.build_tree(rows, query=QueryRequest(tree=QueryTree(field_tag="n", **LEAVES)),
                                model_class=ShapeNode, response_class=None)
    with pytest.raises(ValueError, match="^无法解析字段表达式: a b$"):
        QueryBuilder.build_tree(tree_rows(scratch_database, [N(1, "a")]),
                                # built by code: the request model refuses the expression itself
                                query=QueryRequest.model_construct(fields=["a b"], tree=QueryTree(field_tag="n")),
                                model_class=ShapeNode, response_class=None)
