"""The creates' idempotency keys (varnolith_idempotency): a key, the digest of
its request and its reply, stored with the created row.

A start of this version creates the table where it is missing (in every data
source), so a deployment that started before it upgraded may have it already:
the table is created where it is missing, and dropped where present.

Revision ID: vn0004_idempotency_keys
Revises: vn0003_bypass_role
Create Date: 2026-12-17

"""
from typing import Sequence, Union

from alembic import op
import sqlalchemy as sa

revision: str = 'vn0004_idempotency_keys'
down_revision: Union[str, Sequence[str], None] = 'vn0003_bypass_role'
branch_labels: Union[str, Sequence[str], None] = None
depends_on: Union[str, Sequence[str], None] = None


def upgrade() -> None:
    if not sa.inspect(op.get_bind()).has_table('varnolith_idempotency'):
        op.create_table('varnolith_idempotency',
        sa.Column('key_id', sa.String(length=64), nullable=False),
        sa.Column('request_digest', sa.String(length=64), nullable=False),
        sa.Column('reply', sa.Text(), nullable=False),
        sa.Column('expires_at', sa.BigInteger(), nullable=False),
        sa.PrimaryKeyConstraint('key_id')
        )
        op.create_index('ix_varnolith_idempotency_expires_at', 'varnolith_idempotency', ['expires_at'], unique=False)


def downgrade() -> None:
    if sa.inspect(op.get_bind()).has_table('varnolith_idempotency'):
        op.drop_table('varnolith_idempotency')
