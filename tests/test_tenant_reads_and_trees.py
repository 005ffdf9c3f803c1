"""What a statement with no user bound may read, and trees of tenants' rows, on SQLite, PostgreSQL (row security
off and on) and MariaDB.

Kinds, shelves and boards are shared reference data; items are tenant-scoped and belong to a kind (a lazy
relationship) and to a shelf (a relationship loaded with its rows, lazy="selectin"); a board counts items in a
deferred column property. With no user bound (a route without sign-in) a statement is refused only where it reads
rows with tenants: as SQLAlchemy compiles it (its FROMs, eager loads, subqueries, column properties) or where a
lazy relationship to them loads later.

Nodes are a tenant-scoped tree over themselves (pid, and the relationship children); a node of tenant 2 hangs below
tenant 1's root. Named rows keep their tenant under another attribute name (`tenant`, column tenant_id)."""

import uuid
from typing import List, Optional

import pytest
from sqlalchemy import Column, Integer, exists, func, select
from sqlalchemy.orm import column_property, joinedload, selectinload, undefer
from sqlmodel import Field, Relationship, SQLModel

from conftest import serve_queries
from tenant_harness import (DIALECTS, OTHER_TENANT, Host, Users, answer_of, host_app, leaked, refused,
                            refused_without_user, sources, tenancy)
from varnolith_core.schemas.query_request import QueryOrderBy, QueryRequest, QueryTree
from varnolith_core.services.crudhub import DataService

SUFFIX = uuid.uuid4().hex[:8]
KIND, SHELF, BOARD, ITEM, NODE, NAMED = (f"rt_{name}_{SUFFIX}" for name in ("kind", "shelf", "board", "item", "node",
                                                                               "named"))

pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")


class RtKind(SQLModel, table=True):
    __tablename__ = KIND
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""
    items: List["RtItem"] = Relationship(sa_relationship_kwargs={"order_by": "RtItem.id"})


class RtShelf(SQLModel, table=True):
    __tablename__ = SHELF
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""
    items: List["RtItem"] = Relationship(sa_relationship_kwargs={"order_by": "RtItem.id", "lazy": "selectin"})


class RtBoard(SQLModel, table=True):
    __tablename__ = BOARD
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""


class RtItem(SQLModel, table=True):
    __tablename__ = ITEM
    id: Optional[int] = Field(default=None, primary_key=True)
    kind_id: Optional[int] = Field(default=None, foreign_key=f"{KIND}.id")
    shelf_id: Optional[int] = Field(default=None, foreign_key=f"{SHELF}.id")
    secret: str = ""
    tenant_id: Optional[int] = None


# a board counts the items of the kind of its id, when asked (deferred)
RtBoard.__mapper__.add_property("item_count", column_property(
    select(func.count(RtItem.id)).where(RtItem.kind_id == RtBoard.__table__.c.id).correlate_except(RtItem)
    .scalar_subquery(), deferred=True))


class RtNode(SQLModel, table=True):
    __tablename__ = NODE
    id: Optional[int] = Field(default=None, primary_key=True)
    pid: Optional[int] = Field(default=None, foreign_key=f"{NODE}.id")
    name: str = ""
    tenant_id: Optional[int] = None
    children: List["RtNode"] = Relationship(sa_relationship_kwargs={"order_by": "RtNode.id"})


class RtNodeOut(SQLModel):
    """A reply class that shows a node's children itself."""
    id: int
    pid: Optional[int] = None
    name: str = ""
    children: List["RtNodeOut"] = []


RtNodeOut.model_rebuild()


class RtNamed(SQLModel, table=True):
    __tablename__ = NAMED
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant: Optional[int] = Field(default=None, sa_column=Column("tenant_id", Integer))


TABLES = [RtKind.__table__, RtShelf.__table__, RtBoard.__table__, RtItem.__table__, RtNode.__table__,
          RtNamed.__table__]
LABELS = ["k1", "k2"]
# (id, pid, name, tenant): x hangs below tenant 1's root
NODES = [(1, None, "root", 1), (2, 1, "a", 1), (3, 1, "b", 1), (4, 2, "a1", 1), (5, None, "T2X-top", 2),
         (6, 1, "T2X-x", 2)]


def seed_rows():
    return [(RtKind.__table__, [dict(id=i, label=label) for i, label in enumerate(LABELS, 1)]),
            (RtShelf.__table__, [dict(id=1, label="s1")]),
            (RtBoard.__table__, [dict(id=1, label="b1")]),
            (RtItem.__table__, [dict(id=1, kind_id=1, shelf_id=1, secret="i1", tenant_id=1),
                                dict(id=2, kind_id=1, shelf_id=1, secret="T2X-i2", tenant_id=2)]),
            (RtNode.__table__, [dict(id=i, pid=p, name=n, tenant_id=t) for i, p, n, t in NODES]),
            (RtNamed.__table__, [dict(id=1, name="own", tenant_id=1), dict(id=2, name="T2X-other", tenant_id=2)])]


async def scalars(db, statement):
    return list((await db.execute(statement)).scalars().all())


async def labels_of(db, statement):
    return [row.label for row in await scalars(db, statement)]


async def kinds_then_items(db):
    kinds = await scalars(db, select(RtKind).order_by(RtKind.id))
    return await db.run_sync(lambda _: [[item.secret for item in kind.items] for kind in kinds])


# form: (with no user bound: its answer, or None where refused; signed in as tenant 1: its answer)
READS = {
    # what reads shared rows only
    "labels": (lambda db: scalars(db, select(RtKind.label).order_by(RtKind.id)), LABELS, LABELS),
    "kinds": (lambda db: labels_of(db, select(RtKind).order_by(RtKind.id)), LABELS, LABELS),
    "kind by key": (lambda db: _label(db.get(RtKind, 2)), "k2", "k2"),
    "kinds counted": (lambda db: scalars(db, select(func.count()).select_from(RtKind)), [2], [2]),
    "boards, the count deferred": (lambda db: labels_of(db, select(RtBoard)), ["b1"], ["b1"]),
    # what reads rows with tenants: a lazy load later, eager loads, joins, subqueries, a column property
    "kinds, then their items": (kinds_then_items, None, [["i1"], []]),
    "kinds with items select-in": (
        lambda db: labels_of(db, select(RtKind).options(selectinload(RtKind.items)).order_by(RtKind.id)), None, LABELS),
    "kinds with items joined": (
        lambda db: _unique_labels(db, select(RtKind).options(joinedload(RtKind.items)).order_by(RtKind.id)), None,
        LABELS),
    "shelves, items loaded with them": (lambda db: labels_of(db, select(RtShelf)), None, ["s1"]),
    "kinds joined to items": (
        lambda db: scalars(db, select(RtKind.label).join(RtKind.items).order_by(RtKind.id)), None, ["k1"]),
    "kinds having items": (lambda db: scalars(db, select(RtKind.label).where(RtKind.items.any())), None, ["k1"]),
    "kinds with an item in EXISTS": (
        lambda db: scalars(db, select(RtKind.label).where(exists().where(RtItem.kind_id == RtKind.id))), None, ["k1"]),
    "boards with the count": (
        lambda db: scalars(db, select(RtBoard.item_count)), None, [1]),
    "boards, the count undeferred": (
        lambda db: labels_of(db, select(RtBoard).options(undefer(RtBoard.item_count))), None, ["b1"]),
    "items": (lambda db: scalars(db, select(RtItem.secret)), None, ["i1"]),
}


async def _label(row):
    return (await row).label


async def _unique_labels(db, statement):
    return [row.label for row in (await db.execute(statement)).unique().scalars().all()]


def by_id():
    return [QueryOrderBy(field="id", order="asc")]


def outline(nodes):
    """[tag, name, outline of the children or None without "children"] of each node (as JSON carries it)."""
    return [[node["tag"], node["name"], outline(node["children"]) if "children" in node else None] for node in nodes]


async def tree_by_children(db):
    query = QueryRequest(tree=QueryTree(field_tag="n", field_children="children", children_tag="c"), orderby=by_id())
    return outline(await DataService.query(db, query, model_class=RtNode, response_class=RtNode))


async def tree_by_pid(db):
    query = QueryRequest(tree=QueryTree(field_tag="n", field_id="id", field_pid="pid"), orderby=by_id())
    return outline(await DataService.query(db, query, model_class=RtNode, response_class=RtNodeOut))


async def tree_by_pid_and_children(db):
    query = QueryRequest(tree=QueryTree(field_tag="n", field_id="id", field_pid="pid", field_children="children",
                                        children_tag="c"), orderby=by_id())
    return outline(await DataService.query(db, query, model_class=RtNode, response_class=RtNodeOut))


def read_named(key):
    async def read(db):
        return (await DataService.read(db, key, model_class=RtNamed)).name

    return read


FORMS = {name: form for name, (form, _, _) in READS.items()}
FORMS.update({"tree by children": tree_by_children, "tree by pid": tree_by_pid,
              "tree by pid and children": tree_by_pid_and_children,
              "named own": read_named(1), "named other": read_named(2), "named missing": read_named(99)})


@pytest.fixture(scope="module")
def users():
    made = Users()
    serve_queries([made.name(1)], RtNode)  # a tree's children come from a table route's query
    yield made
    made.remove()


@pytest.fixture(scope="module", params=DIALECTS)
def host(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(SQLModel.metadata, TABLES)
        source.insert(seed_rows())
        yield Host(host_app(source.name, FORMS), users)


def test_with_no_user_bound_only_what_reads_rows_with_tenants_is_refused(host):
    # one client each: a signed-in request binds its user to the context of the requests after it
    opened = host.send([(f"/host/open/{form}", {}, False) for form in READS])
    signed_in = host.send([(f"/host/run/{form}", {}, True) for form in READS])
    wrong = {}
    for (form, (_, unbound, signed)), open_reply, signed_reply in zip(READS.items(), opened, signed_in):
        if unbound is None:
            try:
                refused_without_user(open_reply)
            except AssertionError:
                wrong[f"{form} (no user)"] = open_reply
        elif open_reply.get("answer") != unbound:
            wrong[f"{form} (no user)"] = open_reply
        if signed_reply.get("answer") != signed or leaked(signed_reply):
            wrong[f"{form} (tenant 1)"] = signed_reply
    assert wrong == {}
    # the verdict found for a statement's shape holds after the same statements ran for a user
    assert host.send([(f"/host/open/{form}", {}, False) for form in READS]) == opened


# form: the tenant 1 user's tree (tenant 2's nodes nowhere, the children each once)
TREES = {
    "tree by children": [["n", "root", [["c", "a", None], ["c", "b", None]]], ["n", "a", [["c", "a1", None]]],
                         ["n", "b", None], ["n", "a1", None]],
    "tree by pid": [["n", "root", [["n", "a", [["n", "a1", None]]], ["n", "b", None]]]],
    # the relationship's children, and the nodes whose pid names a node
    "tree by pid and children": [["n", "root", [["c", "a", None], ["c", "b", None], ["n", "a", [
        ["c", "a1", None], ["n", "a1", None]]], ["n", "b", None]]]],
}


@pytest.mark.parametrize("form", TREES)
def test_a_tree_over_its_own_class_answers_the_users_tenant_with_each_child_once(host, form):
    reply = host.run(form)
    assert answer_of(reply) == TREES[form] and not leaked(reply)


def test_a_row_whose_tenant_column_has_another_attribute_name_is_refused_to_another_tenant(host):
    own, other, missing = host.send([(f"/host/run/named {which}", {}, True) for which in ("own", "other", "missing")])
    assert answer_of(own) == "own"
    refused(other, 403, OTHER_TENANT)
    assert (missing.get("success"), missing.get("code")) == (False, 404) and not leaked(other), missing
