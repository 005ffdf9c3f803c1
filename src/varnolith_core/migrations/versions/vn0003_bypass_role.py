"""The policies of the framework's tables with tenants without the bypass: the
framework's own work across tenants runs as the bypass role (BYPASSRLS), and
the policy holds the tenant's comparison alone, which PostgreSQL tests once per
statement instead of on every row.

With auth.tenant.row_security on, on PostgreSQL, each policy is put on again
in its present form; nothing elsewhere. Downgrading puts back the earlier form,
which admitted every row under the setting varnolith.bypass.

Revision ID: vn0003_bypass_role
Revises: vn0002_login_waits
Create Date: 2026-12-17

"""
from typing import Sequence, Union

from alembic import op

from varnolith_core.tools.rowfence import POLICY, RowSecurity
from varnolith_core.tools.schemaflow import EnableRowSecurityOp

revision: str = 'vn0003_bypass_role'
down_revision: Union[str, Sequence[str], None] = 'vn0002_login_waits'
branch_labels: Union[str, Sequence[str], None] = None
depends_on: Union[str, Sequence[str], None] = None

TENANT_TABLES = ('auth_user', 'choiceset', 'choiceslot', 'choiceitem')

EARLIER = ("tenant_id = (SELECT NULLIF(current_setting('varnolith.tenant_id', true), '')::BIGINT) "
           "OR (SELECT current_setting('varnolith.bypass', true) = 'on')")


def _applies() -> bool:
    return RowSecurity.enabled() and op.get_bind().dialect.name == "postgresql"


def upgrade() -> None:
    if not _applies():
        return
    for table in TENANT_TABLES:
        op.invoke(EnableRowSecurityOp(table, tenant_type='BIGINT'))


def downgrade() -> None:
    if not _applies():
        return
    for table in TENANT_TABLES:
        op.execute(f"DROP POLICY IF EXISTS {POLICY} ON {table}")
        op.execute(f"CREATE POLICY {POLICY} ON {table} USING ({EARLIER}) WITH CHECK ({EARLIER})")
