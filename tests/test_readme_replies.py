"""What the README says of the values of replies, checked on real replies: date-times and
identifiers in create, read, update and query replies and in the user of /auth/me, what the
token of /auth/me holds, and what becomes of keys a create or update body's model does not
declare. The forms are read from the README's own text, so that a change of either shows here.
The routes are those of the table controller (the models as the generator writes them) and the
/auth/me route of the guide, on SQLite and PostgreSQL."""

import re
from datetime import datetime
from typing import Optional

import jwt
import pytest
from fastapi import Depends, FastAPI
from pydantic import BaseModel, ConfigDict, NaiveDatetime
from sqlalchemy import BigInteger
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import REPO, ROOT, ScratchDatabase, token_for
from varnolith_core.auth.guardpath import AuthRouter
from varnolith_core.controller.router_config import RouterConfig
from varnolith_core.controller.table_controller import AuthController
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_user import AuthUserResponse
from varnolith_core.schemas.response import BaseResponse
from varnolith_core.services.loginward import AuthService
from varnolith_core.utils.replykit import ResponseUtil
from varnolith_core.utils.serialmint import get_primary_id

README = re.sub(r"\s+", " ", (REPO / "README.md").read_text(encoding="utf-8"))


def readme_bullet(start: str) -> str:
    """The README's bullet that starts with `start`, up to the next bullet (blanks collapsed)."""
    begin = README.index(f"- {start}")
    return README[begin:README.index(" - ", begin + 2)]


NUMBERS_AND_TEXT = readme_bullet("Numbers and text in replies.")


class RrBook(SQLModel, table=True):
    __tablename__ = "rr_book"
    book_id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    title: str = Field(max_length=200)
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[NaiveDatetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[NaiveDatetime] = None


class RrBookBase(SQLModel):
    title: str = Field(max_length=200)
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class RrBookResponse(BaseResponse):
    """As the generator writes reply models."""
    book_id: int = Field(sa_type=BigInteger)
    title: str
    author_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_at: Optional[NaiveDatetime] = None
    update_at: Optional[NaiveDatetime] = None


class RrBookPlain(BaseModel):
    """A plain pydantic reply class, as the shop example's."""
    model_config = ConfigDict(from_attributes=True)
    book_id: int
    title: str


class RrBookClosed(RrBookBase):
    """A create model that refuses keys it does not declare."""
    model_config = ConfigDict(extra="forbid")


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    database = ScratchDatabase(request.param, tmp_path_factory.mktemp(request.param))
    database.create(RrBook)
    yield database
    database.close()


@pytest.fixture
def send(as_administrator, database):
    app = FastAPI()

    async def session():
        async with AsyncSession(database.engine) as db:
            yield db

    off = RouterConfig(enabled=False)
    for prefix, response_schema, create_schema, only_create in (
            ("/rr/book", RrBookResponse, RrBookBase, False),
            ("/rr/plain", RrBookPlain, RrBookBase, False),
            ("/rr/closed", RrBookResponse, RrBookClosed, True)):
        router = AuthController.create(db_config_name="Main", schema_name="rr", table_name="book", prefix=prefix,
                                       model_class=RrBook, create_schema=create_schema, update_schema=RrBookBase,
                                       response_schema=response_schema,
                                       **(dict(read_router=off, update_router=off, delete_router=off,
                                               query_router=off) if only_create else {}))
        app.include_router(router)
        app.dependency_overrides[router.get_async_session] = session

    me_router = AuthRouter(prefix="/auth", tags=["auth"])

    @me_router.get("/me")
    async def me(user: AuthUserResponse = Depends(AuthService.get_current_user)):
        return ResponseUtil.success(data=user)

    app.include_router(me_router)
    register_exception_handlers(app)
    return as_administrator(app)


def data(reply):
    assert reply["success"] is True, reply
    return reply["data"]


def shape(text: str) -> str:
    return re.sub(r"\d", "9", text)


def test_date_times_take_the_forms_the_readme_gives_each_route(send):
    iso, = re.findall(r'create, read and update replies and the user of `/auth/me` \(`"([^"]+)"`', NUMBERS_AND_TEXT)
    blank, = re.findall(r'rows of a query \(`"([^"]+)"`', NUMBERS_AND_TEXT)
    created, = send([("POST", "/rr/book/create", {"title": "Dates"})])
    book_id = data(created)["book_id"]
    changed, read, listed, me = send([
        ("PUT", f"/rr/book/{book_id}", {"title": "Dates, changed"}),
        ("GET", f"/rr/book/{book_id}", None),
        ("POST", "/rr/book/query", {"format": "list", "type": "and",
                                    "conditions": [{"field": "book_id", "op": "=", "val": str(book_id)}]}),
        ("GET", "/auth/me", None),
    ])
    whole = {"create": data(created)["create_at"], "update": data(changed)["update_at"],
             "read": data(read)["update_at"], "me": data(me)["last_login"]}
    assert {route: shape(value) for route, value in whole.items()} == dict.fromkeys(whole, shape(iso))
    row, = data(listed)
    assert (shape(row["create_at"]), shape(row["update_at"])) == (shape(blank), shape(blank))
    # the same instants, to the same second, whichever route gives them
    assert (row["create_at"], row["update_at"]) == (data(read)["create_at"].replace("T", " "),
                                                    whole["read"].replace("T", " "))
    assert data(created)["create_at"] == data(read)["create_at"]


def test_identifiers_are_numbers_or_text_as_the_readme_says(send):
    assert 'carry integer fields as JSON numbers, the 64-bit identifiers included (`"book_id": 7287412385913421824`)' \
        in NUMBERS_AND_TEXT
    assert 'the rows of a query (list, page or tree) carry the fields that the reply class declares with the SQL ' \
           'type `BigInteger` as text (`"book_id": "7287412385913421824"`)' in NUMBERS_AND_TEXT
    assert "a plain pydantic reply class declares none" in NUMBERS_AND_TEXT
    created, = send([("POST", "/rr/book/create", {"title": "Keys", "author_id": str(2 ** 60)})])
    book = data(created)
    query = {"format": "page", "page": 1, "size": 5, "type": "and",
             "conditions": [{"field": "book_id", "op": "=", "val": str(book["book_id"])}]}
    read, page, plain_read, plain_page = send([
        ("GET", f"/rr/book/{book['book_id']}", None), ("POST", "/rr/book/query", query),
        ("GET", f"/rr/plain/{book['book_id']}", None), ("POST", "/rr/plain/query", query)])
    values = [book["book_id"], book["author_id"], data(read)["book_id"], data(page)["rows"][0]["book_id"],
              data(page)["rows"][0]["author_id"], data(plain_read)["book_id"], data(plain_page)["rows"][0]["book_id"]]
    assert [type(value) for value in values] == [int, int, int, str, str, int, int]
    assert values[0] > 2 ** 53 and values[1] == 2 ** 60
    assert {str(value) for value in values} == {str(book["book_id"]), str(2 ** 60)}
    assert [type(data(page)[key]) for key in ("page", "size", "total")] == [int, int, int]


def test_the_user_of_auth_me_holds_what_the_token_does_not(send):
    """The guide's /auth/me: the user's row as AuthUserResponse shows it; the token's claims hold the
    user's name and tenant_id, and not the user_id."""
    assert ("answers the signed-in user as their row holds it now: the `user_id`, which the token does not "
            "carry, and the `tenant_id` that the requests act in") in README
    me, = send([("GET", "/auth/me", None)])
    user = data(me)
    assert sorted(user) == sorted(AuthUserResponse.model_fields) and "pass_word" not in user
    claims = jwt.decode(token_for(ROOT), options={"verify_signature": False})
    assert claims["sub"] == user["user_name"] == ROOT
    assert "tenant_id" in claims and claims["tenant_id"] == user["tenant_id"]
    assert "user_id" not in claims and isinstance(user["user_id"], int)


def test_keys_a_body_model_does_not_declare_are_dropped_or_refused_as_the_readme_says(send):
    assert ("A key that the create or update model does not declare is dropped: it is neither stored nor "
            "refused, and the reply shows what was stored") in README
    assert 'model_config = ConfigDict(extra="forbid")' in README
    created, closed, queried = send([
        ("POST", "/rr/book/create", {"title": "Extra", "shelf": 3, "book_id": 5}),
        ("POST", "/rr/closed/create", {"title": "Extra", "shelf": 3}),
        ("POST", "/rr/book/query", {"format": "list", "shelf": 3}),
    ])
    book = data(created)
    assert "shelf" not in book and book["book_id"] != 5
    changed, read = send([("PUT", f"/rr/book/{book['book_id']}", {"title": "Extra, changed", "shelf": 4}),
                          ("GET", f"/rr/book/{book['book_id']}", None)])
    assert data(changed) == data(read) and data(read)["title"] == "Extra, changed" and "shelf" not in data(read)
    # refused by a closed model, as a query refuses a key it does not know
    for refused in (closed, queried):
        assert (refused["code"], [error["field"] for error in refused["error"]]) == (422, ["shelf"]), refused
