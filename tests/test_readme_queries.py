"""The README's query language, sent to real query routes: every request of its section
"Query language" and every operator example of its table, on SQLite and PostgreSQL, through the
table controller's routes of a FastAPI application, by an administrator. A request is accepted as
the README shows it unless its block says the code it is answered with. The tables mirror the
library of the section "Build a service" (and the `category` table its tree example names)."""

import json
import re
from datetime import datetime
from typing import List, Optional

import pytest
from fastapi import FastAPI
from pydantic import NaiveDatetime
from sqlalchemy import BigInteger
from sqlmodel import Field, Relationship, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import REPO, ScratchDatabase
from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.schemas.query_request import OPERATORS, QueryRequest, QueryTree
from varnolith_core.schemas.response import BaseResponse


def readme_section(title: str) -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


SECTION = readme_section("Query language")

# ```http blocks: "POST <path>", optionally "answered with code <code>", then the JSON body
BLOCK = re.compile(r"```http\n(POST) (\S+)(?:\s+answered with code (\d+))?\s*\n(.*?)```", re.DOTALL)
REQUESTS = [(method, path, json.loads(body), int(code) if code else 200)
            for method, path, code, body in BLOCK.findall(SECTION)]
# the operator table's examples: conditions on book
OPERATOR_EXAMPLES = [json.loads(found) for found in re.findall(r"^\| `[^`]+` \| `(\{\"field\".*?\})` \|", SECTION,
                                                             re.MULTILINE)]


class RqAuthor(SQLModel, table=True):
    __tablename__ = "rq_author"
    author_id: int = Field(primary_key=True, sa_type=BigInteger)
    name: str = Field(max_length=100)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_at: Optional[NaiveDatetime] = None
    books: List["RqBook"] = Relationship(back_populates="author")


class RqBook(SQLModel, table=True):
    __tablename__ = "rq_book"
    book_id: int = Field(primary_key=True, sa_type=BigInteger)
    title: str = Field(max_length=200)
    isbn: Optional[str] = Field(default=None, max_length=20)
    author_id: Optional[int] = Field(default=None, foreign_key="rq_author.author_id", sa_type=BigInteger)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_at: Optional[NaiveDatetime] = None
    author: Optional[RqAuthor] = Relationship(back_populates="books")


class RqCategory(SQLModel, table=True):
    __tablename__ = "rq_category"
    category_id: int = Field(primary_key=True)
    parent_id: Optional[int] = None
    name: str = Field(max_length=50)


class RqAuthorResponse(BaseResponse):
    """As the generator writes reply models: no tenant_id."""
    author_id: int = Field(sa_type=BigInteger)
    name: str
    create_at: Optional[NaiveDatetime] = None


class RqBookResponse(BaseResponse):
    book_id: int = Field(sa_type=BigInteger)
    title: str
    isbn: Optional[str] = None
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_at: Optional[NaiveDatetime] = None


BIG = 7287412385913421824  # an identifier as get_primary_id draws them


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(RqAuthor, RqBook, RqCategory)
    database.add(RqAuthor(author_id=1, name="Le Guin"), RqAuthor(author_id=2, name="Nobody"))
    database.add(RqBook(book_id=BIG - 1, title="Moonrise", author_id=1, create_at=datetime(2026, 1, 31, 9, 30)),
                 RqBook(book_id=BIG + 1, title="The Dispossessed", isbn="0-06-012563-2", author_id=1,
                        create_at=datetime(2025, 6, 1)))
    database.add(RqCategory(category_id=1, name="fiction"), RqCategory(category_id=2, parent_id=1, name="novels"))
    yield database
    database.close()


@pytest.fixture
def send(as_administrator, database):
    """send(calls): the query routes of /library/author, /library/book and /library/category on
    `database`, sent by an administrator."""
    app = FastAPI()

    async def session():
        async with AsyncSession(database.engine) as db:
            yield db

    off = RouterConfig(enabled=False)
    for table, model_class, response_schema in (("author", RqAuthor, RqAuthorResponse),
                                                ("book", RqBook, RqBookResponse),
                                                ("category", RqCategory, None)):
        router = AuthController.create(db_config_name="Main", schema_name="library", table_name=table,
                                       model_class=model_class, response_schema=response_schema,
                                       create_router=off, read_router=off, update_router=off, delete_router=off)
        app.include_router(router)
        app.dependency_overrides[router.get_async_session] = session
    register_exception_handlers(app)
    return as_administrator(app)


def format_of(request: dict) -> str:
    """The format the README says a request is answered in."""
    return request.get("format") or ("tree" if "tree" in request else "page" if "page" in request
                                     else "cursor" if "cursor" in request else "list")


def shape_of(data) -> str:
    if isinstance(data, dict) and set(data) == {"page", "size", "total", "rows"}:
        return "page"
    if isinstance(data, dict) and set(data) == {"size", "rows", "next_cursor", "prev_cursor"}:
        return "cursor"
    if isinstance(data, list) and data and all("tag" in node for node in data):
        return "tree"
    return "list" if isinstance(data, list) else repr(data)


def test_the_section_has_its_examples():
    """Every operator has an example, and the requests show a page, a cursor page, a tree and mistakes."""
    assert sorted(example["op"] for example in OPERATOR_EXAMPLES) == sorted(OPERATORS)
    assert {format_of(body) for _, _, body, code in REQUESTS if code == 200} == {"page", "cursor", "tree", "list"}
    assert any(code == 422 for *_, code in REQUESTS)


@pytest.mark.parametrize("name", [*QueryRequest.model_fields, *QueryTree.model_fields])
def test_every_field_of_a_request_is_explained(name):
    assert f"`{name}`" in SECTION


def test_the_readme_requests_are_answered_as_it_says(send, database):
    replies = send([(method, path, body) for method, path, body, _ in REQUESTS])
    answered = [(path, body, reply["code"], shape_of(reply["data"]) if reply["success"] else None)
                for (_, path, body, _), reply in zip(REQUESTS, replies)]
    assert answered == [(path, body, code, format_of(body) if code == 200 else None)
                        for _, path, body, code in REQUESTS], replies


def test_each_operator_example_selects_rows_of_book(send, database):
    replies = send([("POST", "/library/book/query", {"type": "and", "conditions": [example]})
                    for example in OPERATOR_EXAMPLES])
    titles = {example["op"]: sorted(row["title"] for row in reply["data"]) if reply["success"] else reply
              for example, reply in zip(OPERATOR_EXAMPLES, replies)}
    both = ["Moonrise", "The Dispossessed"]
    moonrise, dispossessed = ["Moonrise"], ["The Dispossessed"]
    assert titles == {
        "=": moonrise, "!=": both, ">": moonrise, ">=": moonrise, "<": moonrise, "<=": both,
        "like": moonrise, "ilike": moonrise,
        "in": both, "not_in": both, "is_null": moonrise, "is_not_null": dispossessed,
    }


def test_the_tree_examples_are_shaped_as_the_readme_shows(send, database):
    by_path = {path: body for _, path, body, code in REQUESTS if code == 200 and "tree" in body}
    authors, categories = send([("POST", path, by_path[path]) for path in ("/library/author/query",
                                                                           "/library/category/query")])
    for author in authors["data"]:
        author.get("children", []).sort(key=lambda book: book["title"])
    assert authors["data"] == [
        {"tag": "author", "author_id": "1", "name": "Le Guin", "children": [
            {"tag": "book", "book_id": str(BIG - 1), "title": "Moonrise"},
            {"tag": "book", "book_id": str(BIG + 1), "title": "The Dispossessed"}]},
        {"tag": "author", "author_id": "2", "name": "Nobody"},
    ]
    assert categories["data"] == [{"tag": "category", "category_id": 1, "parent_id": None, "name": "fiction",
                                   "children": [{"tag": "category", "category_id": 2, "parent_id": 1,
                                                 "name": "novels"}]}]
