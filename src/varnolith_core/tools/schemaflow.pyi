from __future__ import annotations
from alembic import command
from alembic.config import Config
from alembic.operations.base import Operations
import alembic.operations.ops
from alembic.operations.ops import MigrateOperation
from alembic.runtime.migration import MigrationContext
from alembic.script.base import ScriptDirectory
from alembic.util.exc import CommandError
from anyio.to_thread import run_sync as to_thread
from pathlib import Path
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.orm.decl_api import registry
from sqlalchemy.sql.schema import Column
from sqlalchemy.sql.schema import Index
from sqlalchemy.sql.schema import MetaData
from sqlalchemy.sql.schema import Table
import typing
from varnolith_core.app.lifehost import StartupError
from varnolith_core.app.lifehost import database_failure_line
from varnolith_core.app.lifehost import reach_database
import varnolith_core.config.schemas.settingsload
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.tools.rowfence import RowSecurity
from varnolith_core.utils.pathkit import CoreUtil

class MigrationError(RuntimeError):
    """
    A migration or deployment step that cannot be done; its text is one line that says why.
    """

class EnableRowSecurityOp(alembic.operations.ops.MigrateOperation):
    """
    Puts row security on a tenant-scoped table, or on one tied to `parent` by its key (`key` to `parent_key`, the parent under the same schema): ENABLE, FORCE and the policy the start checks (PostgreSQL, with auth.tenant.row_security on; nothing elsewhere).
    """

    @classmethod
    def enable_row_security(cls, operations, table_name: str, schema: str | None=None, tenant_type: str='BIGINT', parent: str | None=None, key: list | None=None, parent_key: list | None=None):
        """
        This method is proxied on the :class:`.Operations` class, via the :meth:`.Operations.enable_row_security` method.
        """

    def __init__(self, table_name: str, schema: str | None=None, tenant_type: str='BIGINT', parent: str | None=None, key: list | None=None, parent_key: list | None=None) -> None:
        ...

    def reverse(self) -> MigrateOperation:
        ...

class DisableRowSecurityOp(alembic.operations.ops.MigrateOperation):
    """
    Takes a table's row security off: the policy dropped, NO FORCE, DISABLE (PostgreSQL).
    """

    @classmethod
    def disable_row_security(cls, operations, table_name: str, schema: str | None=None, tenant_type: str='BIGINT', parent: str | None=None, key: list | None=None, parent_key: list | None=None):
        """
        This method is proxied on the :class:`.Operations` class, via the :meth:`.Operations.disable_row_security` method.
        """

    def __init__(self, table_name: str, schema: str | None=None, tenant_type: str='BIGINT', parent: str | None=None, key: list | None=None, parent_key: list | None=None) -> None:
        ...

    def reverse(self) -> MigrateOperation:
        ...

class Migrations:
    """
    The schema of every data source under Alembic, one history per data source.
    
    Each data source is an Alembic environment of its own (the package's
    env.py), its version table alembic_version_<name>, its revisions in the
    project's migrations/<name>/ and, for "Auth", the package's own (branch
    "varnolith_core"). The command line (varnolith db ...) calls these.
    """
    CORE_BRANCH: typing.ClassVar[str] = 'varnolith_core'

    @staticmethod
    def config(name: str) -> Config:
        """
        The Alembic configuration of the data source.
        """

    @staticmethod
    def create_admin(app: str, user_name: str, password: str, tenant_id: int | None=None, roles: list | None=None) -> None:
        """
        Creates an administrator in the started application `app` (module:attribute).
        """

    @staticmethod
    def current(name: str | None=None) -> dict:
        """
        {name: (the revisions the database is at, the heads of the revisions)}.
        """

    @staticmethod
    def downgrade(name: str, revision: str) -> None:
        ...

    @staticmethod
    def revision(name: str | None, message: str, autogenerate: bool=True) -> dict:
        """
        A new revision of the project per data source: {name: its file, or None when nothing changed}.
        """

    @staticmethod
    def run_environment() -> None:
        """
        The body of the package's env.py: runs the command's migrations on its data source.
        """

    @staticmethod
    def seed_policy(app: str) -> None:
        """
        Writes the routes' rules into the policy: a start of `app` with auth.rebuild_auth_rule on.
        """

    @staticmethod
    def sources() -> list:
        """
        The enabled data sources that have models or revisions of the project, Auth first.
        """

    @staticmethod
    def stamp(name: str, revision: str) -> None:
        """
        Marks the data source as at `revision` without running any revision.
        """

    @staticmethod
    def target_metadata(name: str) -> list:
        """
        The metadata that autogenerate compares the data source with.
        """

    @staticmethod
    def upgrade(name: str | None=None, revision: str='heads') -> list:
        """
        Upgrades the data source (every one when None) to `revision`; the names upgraded.
        """

    @staticmethod
    def version_table(name: str) -> str:
        ...

async def _create_admin_async(api, user_name, password, tenant_id, roles) -> None:
    ...

async def _in_application(api, step) -> typing.Any:
    ...

async def _reach_async(name: str) -> None:
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
POLICY: str = 'varnolith_tenant'
_ALEMBIC: bool = True
