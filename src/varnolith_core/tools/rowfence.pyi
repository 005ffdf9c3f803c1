from __future__ import annotations
import _contextvars
from sqlalchemy.dialects import postgresql
from sqlalchemy.dialects.postgresql.base import PGDialect
from sqlalchemy.engine.base import Connection
from sqlalchemy.engine.base import Engine
from sqlalchemy.engine.url import make_url
from sqlalchemy import event
from sqlalchemy.ext.asyncio.engine import AsyncEngine
from sqlalchemy.orm.decl_api import registry
from sqlalchemy.orm.session import Session
from sqlalchemy.sql._elements_constructors import text
import sqlalchemy.sql.elements
from sqlalchemy.sql.elements import ReleaseSavepointClause
from sqlalchemy.sql.elements import RollbackToSavepointClause
from sqlalchemy.sql.elements import SavepointClause
from sqlalchemy.sql.schema import MetaData
from sqlalchemy.sql.schema import Table
from sqlalchemy.sql.util import criterion_as_pairs
from sqlalchemy.util.concurrency import await_
import typing
from typing import Any
import varnolith_core.config.schemas.settingsload
from varnolith_core.exception.faultkinds import ServiceErrorException
import varnolith_core.logger.logging_

class RowSecurity:
    """
    PostgreSQL 行级安全：租户隔离的第二道防线（auth.tenant.row_security）
    
    With auth.tenant.row_security on, every tenant-scoped table carries a policy
    that admits a row only when its tenant_id is the tenant of the transaction (a
    table tied to one by its key, a joined subclass's, one that admits a row while
    its parent row is visible),
    which each session sets when its outermost transaction begins (under
    TenantManager.disable() the transaction runs as the login role's bypass role,
    "<role>_bypass", NOLOGIN BYPASSRLS); a savepoint takes nothing, a statement in a
    transaction whose context has changed since is refused, and a connection
    returned to the pool is reset. Text SQL, Core statements, a session's
    Connection and a raw driver cursor are then kept to the tenant by the
    database itself.
    
        print(RowSecurity.ddl())   # python -m varnolith_core.tools.rowfence_ddl
    """

    @staticmethod
    def carries_context(session: Session) -> bool:
        """
        Whether follow_context(session) has nothing to do, told without a statement (False where telling takes one).
        """

    @staticmethod
    def check_data_sources() -> None:
        """
        With the setting on: refuses (RuntimeError) a data source that is not PostgreSQL, or tenancy switched off.
        """

    @staticmethod
    async def check_start() -> None:
        """
        At start: refuses a role that policies do not bind, and outside development tables (tenant-scoped, or tied to one by their key) whose policy is missing.
        """

    @staticmethod
    def clean_on_return(engine: Engine | AsyncEngine) -> None:
        """
        With the setting on, for a PostgreSQL engine: every connection returned to its pool is reset to no tenant and no bypass before it is next used outside a session's transaction.
        """

    @staticmethod
    def connect_args(url: typing.Any, connect_args: dict) -> dict:
        """
        The arguments an asyncpg engine connects with: with the setting on, its transactions send their tenant with their BEGIN.
        """

    @staticmethod
    def create_policies(connection: Connection, metadata: MetaData, source: MetaData | None=None) -> None:
        """
        Creates the missing policies of the metadata's policy tables (uncommitted); where the metadata holds copies of the models' tables, `source` is the models' own.
        """

    @staticmethod
    def ddl() -> str:
        """
        The SQL that turns row security on for every tenant-scoped table of the deployment, and every table tied to one by its key, for a migration.
        """

    @staticmethod
    def enabled() -> bool:
        """
        Whether auth.tenant.row_security is on.
        """

    @staticmethod
    def follow_context(session: Session) -> None:
        """
        With the setting on: the session's transaction carries the bound context's tenant from now on (begun with it where none is open).
        """

    @staticmethod
    def install() -> None:
        """
        With the setting on: every session's transaction carries the context's tenant from now on.
        """

    @staticmethod
    def key_tie(table: Table) -> tuple | None:
        """
        (parent table, [the table's key columns], [the parent's]) of a table whose rows belong to a tenant through its key (a joined subclass's table, or one whose whole primary key is a foreign key to such a table's or a tenant-scoped table's primary key); else None.
        """

    @staticmethod
    def lift(connection: Connection) -> str | None:
        """
        Lifts the policies for the rest of the connection's transaction; what restore() takes back.
        """

    @staticmethod
    def missing_policies(connection: Connection, tables: list, schema: str | None=None) -> list:
        """
        The names of the tables whose policy is missing or incomplete.
        """

    @staticmethod
    def policy_tables(metadata: MetaData) -> list:
        """
        The tables of the metadata that get a policy: the tenant-scoped ones and those tied to one by their key.
        """

    @staticmethod
    def restore(connection: Connection, previous: str | None) -> None:
        ...

    @staticmethod
    def run_lifted(connection: Connection, function: typing.Callable, *args: typing.Any) -> typing.Any:
        """
        function(*args) with the policies lifted for the connection's transaction, restored after.
        """

    @staticmethod
    def table_ddl(table: Table, schema: str | None=None) -> list:
        """
        The statements that put the policy on one table (under `schema`, else its own; a table tied by its key, its parent under the same).
        """

    @staticmethod
    def tenant_indexed(table: Table) -> bool:
        """
        Whether an index, the primary key or a unique constraint of the table begins with tenant_id.
        """

    @staticmethod
    def tenant_tables(metadata: MetaData) -> list:
        """
        The tables of the metadata that have a tenant_id column (views aside).
        """

    @staticmethod
    def tied_ddl(table_name: str, parent: str, key: list, parent_key: list, schema: str | None=None) -> list:
        """
        The statements that put the policy on a table tied by `key` to `parent`'s `parent_key` (both under `schema`).
        """

def _carry_tenant(session, transaction, connection) -> None:
    ...

def _keep_to_carried(cursor, statement, parameters, context) -> None:
    ...

def _keep_to_carried_bare(cursor, statement, context) -> None:
    ...

def _mark_returned(dbapi_connection, connection_record, reset_state) -> None:
    ...

def _unprivileged_tables(connection, tables, schema) -> list:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
POLICY: str = 'varnolith_tenant'
_CARRY: sqlalchemy.sql.elements.TextClause
_LIFT: sqlalchemy.sql.elements.TextClause
_PRIVILEGED: sqlalchemy.sql.elements.TextClause
_RESET: str = 'RESET varnolith.tenant_id; RESET ROLE'
_RESTORE: sqlalchemy.sql.elements.TextClause
_SAVEPOINTS: tuple = (sqlalchemy.sql.elements.SavepointClause, sqlalchemy.sql.elements.RollbackToSavepointClause, sqlalchemy.sql.elements.ReleaseSavepointClause)
_STATUS: sqlalchemy.sql.elements.TextClause
_installed: dict = {}
_user_info: _contextvars.ContextVar
logging: varnolith_core.logger.logging_._Logger
_missing_policies = RowSecurity.missing_policies
