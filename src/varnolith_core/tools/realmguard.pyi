from __future__ import annotations
from sqlalchemy.orm import ORMExecuteState
from sqlalchemy.orm import UOWTransaction
from typing import Type
from sqlmodel import SQLModel
_SQLModelDB = typing.TypeVar('_SQLModelDB', bound=SQLModel)
import _contextvars
from _contextvars import ContextVar
from builtins import eval
from builtins import tuple
from builtins import zip
from datetime import date
from datetime import datetime
from datetime import time
from datetime import timezone
import operator
from sqlalchemy import event
from sqlalchemy.exc import ArgumentError
from sqlalchemy.exc import NoReferenceError
from sqlalchemy.ext.compiler import compiles
from sqlalchemy.inspection import inspect
from sqlalchemy.orm._orm_constructors import with_loader_criteria
import sqlalchemy.orm.base
from sqlalchemy.orm.context import FromStatement
from sqlalchemy.orm.mapper import Mapper
from sqlalchemy.orm.mapper.Mapper import _optimized_get_statement as _mapper_optimized_get_statement
from sqlalchemy.orm.mapper import _all_registries
from sqlalchemy.orm.relationships import RelationshipProperty
from sqlalchemy.orm.relationships.RelationshipProperty import _setup_join_conditions as _relationship_setup_join_conditions
from sqlalchemy.orm.session import Session
from sqlalchemy.orm.session.Session import _bulk_save_mappings as _session_bulk_save_mappings
from sqlalchemy.orm.session.Session import _identity_lookup as _session_identity_lookup
import sqlalchemy.orm.util
from sqlalchemy.orm.util import LoaderCriteriaOption
from sqlalchemy.sql._elements_constructors import bindparam
from sqlalchemy.sql._elements_constructors import cast
from sqlalchemy.sql._elements_constructors import or_
from sqlalchemy.sql._elements_constructors import true
from sqlalchemy.sql._elements_constructors import tuple_
from sqlalchemy.sql._selectable_constructors import select as sa_select
from sqlalchemy.sql.ddl import ExecutableDDLElement
import sqlalchemy.sql.elements
from sqlalchemy.sql.elements import BinaryExpression
from sqlalchemy.sql.elements import BindParameter
from sqlalchemy.sql.elements import BooleanClauseList
from sqlalchemy.sql.elements import Cast
from sqlalchemy.sql.elements import ClauseElement
from sqlalchemy.sql.elements import ColumnClause
from sqlalchemy.sql.elements import ColumnElement
from sqlalchemy.sql.elements import Grouping
from sqlalchemy.sql.elements import TextClause
from sqlalchemy.sql.elements import literal_column
from sqlalchemy.sql import operators
from sqlalchemy.sql.schema import Column
from sqlalchemy.sql.schema import ColumnDefault
from sqlalchemy.sql.schema import Table
from sqlalchemy.sql.selectable import FromClause
from sqlalchemy.sql.selectable import FromGrouping
from sqlalchemy.sql.selectable import Join
from sqlalchemy.sql.selectable import Select
from sqlalchemy.sql.selectable import SelectBase
from sqlalchemy.sql.selectable import TableClause
from sqlalchemy.sql.selectable import TextualSelect
from sqlalchemy.sql.visitors import HasTraverseInternals
from sqlalchemy.sql.visitors import iterate
from sqlmodel.sql.expression import and_
from types import SimpleNamespace
import typing
from varnolith_core.app.callerscope import UserInfo
from varnolith_core.app.callerscope import get_current_user_info
from varnolith_core.app.callerscope import set_current_user_info
import varnolith_core.config.schemas.settingsload
from varnolith_core.exception.faultkinds import AuthException
from varnolith_core.exception.faultkinds import ServiceErrorException
from varnolith_core.exception.faultkinds import raise_permission_exception
from varnolith_core.exception.faultkinds import raise_request_validation_error
from varnolith_core.tools.attrsieve import get_column_python_type
from varnolith_core.tools.attrsieve import is_aware_datetime_type

class TenantManager:
    """
    多租户隔离：绑定当前用户，构造租户条件，写入前盖章，读取后校验
    
    The acting user and tenant of the current context, and the isolation of
    tenants by the column tenant_id. The token check binds them for each request;
    a script binds them itself before it writes:
    
        TenantManager.set(user_name="setup_users", tenant_id=2)   # rows are written in tenant 2
    
    With auth.tenant.enabled, every insert gets the tenant, every ORM statement
    gets the tenant condition of every tenant-scoped class wherever it compiles
    one, and a read, change or deletion of another tenant's row raises
    PermissionException (code 403); a table without tenant_id is shared. A
    statement that cannot be kept to the tenant (a tenant-scoped table named as a
    table, write prefixes such as OR REPLACE, UPDATE by key with many parameter
    rows, ON CONFLICT DO UPDATE, a write inside a CTE, the legacy bulk_* methods,
    compiled SQL that leaves a table of tenants' data without its tenant
    condition) raises ServiceErrorException (code 500) before it runs; with no user bound, an ORM
    statement that reads rows of a tenant-scoped class (as it compiles: its FROMs, eager loads,
    subqueries, column properties) or writes them raises AuthException (code 401), while shared
    rows are served. Text SQL
    and statements on a Connection are not looked into. TenantManager.disable()
    binds no user and lifts the isolation for the context.
    """

    @classmethod
    def _check_enable(cls) -> UserInfo:
        ...

    @classmethod
    def apply_tenant_condition(cls, *, db_model: Type[_SQLModelDB], conditions: typing.Any) -> typing.Any:
        ...

    @classmethod
    def check_permission(cls, db_model: _SQLModelDB | None) -> None:
        ...

    @classmethod
    def disable(cls) -> None:
        ...

    @classmethod
    def get_tenant_condition(cls, *, db_model: Type[_SQLModelDB]) -> typing.Any:
        ...

    @classmethod
    def set(cls, *, user_name: str | None, tenant_id: int | None) -> None:
        """
        Binds user_name and tenant_id to the current context, with isolation as auth.tenant.enabled says.
        """

    @classmethod
    def set_field_with_user_and_tenant(cls, db_model: _SQLModelDB) -> None:
        ...

    @classmethod
    def set_from_token(cls, *, user_name: str | None, tenant_id: int | None, tenant_enabled: typing.Any=None) -> None:
        ...

class TenantCriteria(sqlalchemy.orm.util.LoaderCriteriaOption):
    """
    每个有租户的模型类的加载条件 (entity.tenant_id == 当前租户)，一个选项对象
    """
    _cache_key_traversal: list
    inherit_cache: bool | None = True

    def _all_mappers(self) -> typing.Iterator[Mapper]:
        ...

def _bound_tenant() -> typing.Any:
    ...

def _check_sqlalchemy(entries: typing.Iterable[tuple]) -> None:
    ...

def _private_sqlalchemy() -> list:
    ...

def _referred_from_other_tenants(connection, table, rows, tenant, changed) -> bool:
    ...

def keep_flush_to_tenant(session: Session, flush_context: UOWTransaction, instances: typing.Any) -> None:
    ...

def keep_to_tenant(orm_execute_state: ORMExecuteState) -> None:
    ...

def refuse_delete_reaching_other_tenants(session: Session, db_model: Type[_SQLModelDB], condition: typing.Any, primary_id: typing.Any=None) -> None:
    ...

def tenant_field(model: typing.Any) -> str | None:
    ...

def tenant_options() -> tuple:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
MANYTOONE: sqlalchemy.orm.base.RelationshipDirection
NO_VALUE: sqlalchemy.orm.base.LoaderCallableStatus
_criteria: list = list()
_flush_plans: dict = {}
_named: dict = {}
_own_conditions: dict = {}
_own_criteria: dict = {}
_reached: dict = {}
_referred_keys: dict = {}
_scope: list = list()
_tenant_keys: dict = {}
_tenant_parameter: sqlalchemy.sql.elements.BindParameter
_tenant_reads: _contextvars.ContextVar
_unbound_reads: dict = {}
_user_info: _contextvars.ContextVar
instance_state: operator.attrgetter
