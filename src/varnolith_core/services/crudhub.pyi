from __future__ import annotations
from sqlalchemy.orm import Session
from sqlmodel import SQLModel
from typing import NoReturn
from typing import Type
from pydantic import BaseModel
_SQLModelDB = typing.TypeVar('_SQLModelDB', bound=SQLModel)
_SQLModelCreate = typing.TypeVar('_SQLModelCreate', bound=BaseModel)
_SQLModelUpdate = typing.TypeVar('_SQLModelUpdate', bound=BaseModel)
_SQLModelResponse = typing.TypeVar('_SQLModelResponse', bound=BaseModel)
from builtins import frozenset
from pydantic.main import BaseModel as _BaseModel
from sqlalchemy.exc import IntegrityError
from sqlalchemy.exc import NoReferenceError
from sqlalchemy.inspection import inspect
from sqlalchemy.orm._orm_constructors import aliased
from sqlalchemy.orm.attributes import set_committed_value
from sqlalchemy.orm.strategy_options import immediateload
from sqlalchemy.orm.strategy_options import joinedload
from sqlalchemy.orm.strategy_options import selectinload
from sqlalchemy.orm.strategy_options import subqueryload
from sqlalchemy.orm.strategy_options import undefer
from sqlalchemy.sql._selectable_constructors import select as sa_select
from sqlalchemy.sql.elements import BinaryExpression
from sqlalchemy.sql.elements import BindParameter
from sqlalchemy.sql.elements import ColumnElement
import sqlalchemy.sql.functions
from sqlmodel.ext.asyncio.session import AsyncSession
from sqlmodel.sql._expression_select_cls import Select
from sqlmodel.sql._expression_select_gen import select
from sqlmodel.sql.expression import and_
import typing
from typing import get_args
from varnolith_core.app.callerscope import get_current_user_info
from varnolith_core.engine.replicaroute import read_on_a_replica
from varnolith_core.exception.faultkinds import DataNotFoundException
from varnolith_core.exception.faultkinds import PermissionException
from varnolith_core.exception.faultkinds import VarnolithException
from varnolith_core.exception.faultkinds import raise_permission_exception
from varnolith_core.schemas.element import CursorPaging
from varnolith_core.schemas.element import Paging
from varnolith_core.schemas.query_request import QueryRequest
from varnolith_core.services.keyledger import claim as claim_idempotency_key
from varnolith_core.services.keyledger import take_key as take_idempotency_key
from varnolith_core.tools.attrsieve import RequestValueError
from varnolith_core.tools.attrsieve import check_column_values
from varnolith_core.tools.attrsieve import dialect_of
from varnolith_core.tools.attrsieve import key_in_range
from varnolith_core.tools.filtercraft import QueryBuilder
from varnolith_core.tools.realmguard import TenantManager
from varnolith_core.tools.realmguard import tenant_field
from varnolith_core.tools.realmguard import tenant_options
from varnolith_core.tools.rowfence import RowSecurity

class DataService:
    """
    通用数据服务：任意表模型的增删改查与按列条件查询，带租户隔离、提交控制与数据未找到异常
    
    Create, read, update, delete and query over any table model, on the caller's
    AsyncSession; every operation is a class method and keeps to the signed-in
    user's tenant:
    
        row = await DataService.create(db, model_class=Book, create_model=BookCreate(...), response_class=BookResponse)
        row = await DataService.read(db, book_id, model_class=Book, response_class=BookResponse)
        row = await DataService.update(db, book_id, model_class=Book, update_model={"title": ...})
        done = await DataService.delete(db, book_id, model_class=Book)
        rows = await DataService.query(db, QueryRequest(...), model_class=Book, response_class=BookResponse)
    
    create and update stamp tenant_id, create_by, create_at, update_by and
    update_at themselves and commit unless auto_commit=False; with a
    response_class the row comes back as that class. A missing row raises
    DataNotFoundException (code 404), another tenant's row PermissionException
    (code 403), a duplicate or a row still referred to a VarnolithException with
    code 409, a value its column cannot take or a reference to a missing row
    RequestValueError (code 422).
    """

    @staticmethod
    def _reset_schema(db: AsyncSession, db_model_class: Type[_SQLModelDB]) -> None:
        ...

    @classmethod
    def _get_select(cls, query: QueryRequest, *, model_class: Type[_SQLModelDB]) -> tuple[list[typing.Any], Select]:
        ...

    @classmethod
    def _get_select_count(cls, query: QueryRequest, model_class: Type[_SQLModelDB]) -> Select:
        ...

    @classmethod
    def _raise_data_not_found_exception(cls, primary_id: int, model_class: Type[_SQLModelDB], message: str) -> NoReturn:
        ...

    @typing.overload
    @classmethod
    async def create(cls, db: AsyncSession, *, model_class: Type[_SQLModelDB], create_model: _SQLModelCreate | dict[str, typing.Any], response_class: None=None, auto_commit: bool=True) -> _SQLModelDB:
        """
        Inserts a row of model_class from create_model (a model or a dict); returns it, as response_class when given. Under the request's Idempotency-Key (varnolith_core.services.keyledger.use_idempotency_key), the key and the request's digest are stored with the reply in the row's transaction, and a create with the same key and values answers that reply again without writing.
        """

    @typing.overload
    @classmethod
    async def create(cls, db: AsyncSession, *, model_class: Type[SQLModel], create_model: _SQLModelCreate | dict[str, typing.Any], response_class: Type[_SQLModelResponse], auto_commit: bool=True) -> _SQLModelResponse:
        """
        Inserts a row of model_class from create_model (a model or a dict); returns it, as response_class when given. Under the request's Idempotency-Key (varnolith_core.services.keyledger.use_idempotency_key), the key and the request's digest are stored with the reply in the row's transaction, and a create with the same key and values answers that reply again without writing.
        """

    @classmethod
    async def db_delete(cls, db: AsyncSession, primary_id: int, *, db_model_class: Type[_SQLModelDB]) -> bool:
        ...

    @classmethod
    async def db_get(cls, db: AsyncSession, primary_id: int, *, db_model_class: Type[_SQLModelDB]) -> _SQLModelDB | None:
        ...

    @classmethod
    def db_insert(cls, db: AsyncSession, *, db_model_class: Type[_SQLModelDB], create_model: _SQLModelCreate | dict[str, typing.Any]) -> _SQLModelDB:
        ...

    @classmethod
    async def db_update(cls, db: AsyncSession, primary_id: int, *, model_class: Type[_SQLModelDB], update_model: _SQLModelUpdate | dict[str, typing.Any]) -> _SQLModelDB | None:
        ...

    @classmethod
    async def delete(cls, db: AsyncSession, primary_id: int, *, model_class: Type[_SQLModelDB], auto_commit: bool=True) -> bool:
        """
        Deletes the row primary_id and returns True; DataNotFoundException (code 404) when there is none, code 409 when other rows still refer to it.
        """

    @classmethod
    def get_primary_key_name(cls, model_class: type[_SQLModelDB]) -> str | list[str] | None:
        ...

    @classmethod
    async def query(cls, db: AsyncSession, query: QueryRequest, *, model_class: Type[_SQLModelDB], response_class: Type[_SQLModelResponse]) -> Paging | CursorPaging | list[dict[str, typing.Any]]:
        """
        Answers a QueryRequest (format list, page, cursor or tree; see the README's query language) with a list of rows, a Paging (page, size, total, rows), a CursorPaging (size, rows, next_cursor, prev_cursor) or a tree; mistakes of the request raise RequestValueError (code 422).
        """

    @classmethod
    async def query_columns(cls, db: AsyncSession, *, model_class: Type[_SQLModelDB], condition: list[ColumnElement] | ColumnElement | typing.Any) -> _SQLModelDB:
        ...

    @typing.overload
    @classmethod
    async def read(cls, db: AsyncSession, primary_id: int, *, model_class: Type[_SQLModelDB], response_class: None=None) -> _SQLModelDB:
        """
        The row whose primary key is primary_id, as response_class when given; DataNotFoundException (code 404) when there is none.
        """

    @typing.overload
    @classmethod
    async def read(cls, db: AsyncSession, primary_id: int, *, model_class: Type[SQLModel], response_class: Type[_SQLModelResponse]) -> _SQLModelResponse:
        """
        The row whose primary key is primary_id, as response_class when given; DataNotFoundException (code 404) when there is none.
        """

    @typing.overload
    @classmethod
    async def update(cls, db: AsyncSession, primary_id: int, *, model_class: Type[_SQLModelDB], update_model: _SQLModelUpdate | dict[str, typing.Any], response_class: None=None, auto_commit: bool=True) -> _SQLModelDB:
        """
        Changes the row primary_id as update_model (a model or a dict) says and returns it, as response_class when given; DataNotFoundException (code 404) when there is none.
        """

    @typing.overload
    @classmethod
    async def update(cls, db: AsyncSession, primary_id: int, *, model_class: Type[SQLModel], update_model: _SQLModelUpdate | dict[str, typing.Any], response_class: Type[_SQLModelResponse], auto_commit: bool=True) -> _SQLModelResponse:
        """
        Changes the row primary_id as update_model (a model or a dict) says and returns it, as response_class when given; DataNotFoundException (code 404) when there is none.
        """

def _any_row(connection, statement) -> bool:
    ...

def _check_references_now(session: Session, model_class: Type[_SQLModelDB], row: _SQLModelDB, changes: dict | None) -> None:
    ...

def _forget_confirmed_references(session: Session) -> None:
    ...

async def _query(cls, db, query, model_class, response_class):
    ...

async def _query_columns(cls, db, model_class, condition):
    ...

async def _read(cls, db, primary_id, model_class, response_class):
    ...

def _refuse_reference(field: str) -> NoReturn:
    ...

def _still_referred(model_class: Type[_SQLModelDB], primary_id: typing.Any) -> VarnolithException:
    ...

def _stored_key_now(session: Session, model_class: Type[_SQLModelDB], primary_id: typing.Any) -> bool:
    ...

def _stored_row_now(session: Session, columns: list, values: list, tenant: typing.Any) -> bool:
    ...
MAX_TREE_CHILDREN: int = 10000
OWN_STATEMENT_BUILDERS: tuple = (DataService._get_select, DataService._get_select_count)
SERVER_FIELDS: frozenset
func: sqlalchemy.sql.functions._FunctionGenerator
OWN_DB_GET = DataService.db_get
