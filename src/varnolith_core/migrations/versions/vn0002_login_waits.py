"""The failed sign-ins and their waits (auth_login_wait), and the indexes on
tenant_id with which a tenant's pages of the enumeration tables begin.

A start of this version creates auth_login_wait where it is missing, so a
deployment that started before it upgraded may have the table already: each
step is taken where its table or index is missing, and undone where present.

Revision ID: vn0002_login_waits
Revises: vn0001_core_tables
Create Date: 2026-12-16

"""
from typing import Sequence, Union

from alembic import op
import sqlalchemy as sa

revision: str = 'vn0002_login_waits'
down_revision: Union[str, Sequence[str], None] = 'vn0001_core_tables'
branch_labels: Union[str, Sequence[str], None] = None
depends_on: Union[str, Sequence[str], None] = None

TENANT_INDEXES = {table: f'ix_{table}_tenant_id' for table in ('choiceset', 'choiceslot', 'choiceitem')}


def _indexes(table: str) -> set:
    return {index['name'] for index in sa.inspect(op.get_bind()).get_indexes(table)}


def upgrade() -> None:
    if not sa.inspect(op.get_bind()).has_table('auth_login_wait'):
        op.create_table('auth_login_wait',
        sa.Column('subject', sa.String(length=64), nullable=False),
        sa.Column('failures', sa.Integer(), nullable=False),
        sa.Column('last_failure', sa.BigInteger(), nullable=False),
        sa.Column('wait_until', sa.BigInteger(), nullable=False),
        sa.Column('warned_until', sa.BigInteger(), nullable=False),
        sa.PrimaryKeyConstraint('subject')
        )
    if 'ix_auth_login_wait_last_failure' not in _indexes('auth_login_wait'):
        op.create_index('ix_auth_login_wait_last_failure', 'auth_login_wait', ['last_failure'], unique=False)
    for table, name in TENANT_INDEXES.items():
        if name not in _indexes(table):
            op.create_index(name, table, ['tenant_id'], unique=False)


def downgrade() -> None:
    for table, name in TENANT_INDEXES.items():
        if name in _indexes(table):
            op.drop_index(name, table_name=table)
    if sa.inspect(op.get_bind()).has_table('auth_login_wait'):
        op.drop_table('auth_login_wait')
