"""The framework's tables in the data source "Auth": users, the enumeration
tables, the policy's rules, its version and declared rules, and the instance-id
leases.

Revision ID: vn0001_core_tables
Revises:
Create Date: 2026-12-16

"""
from typing import Sequence, Union

from alembic import op
import sqlalchemy as sa

from varnolith_core.tools.schemaflow import DisableRowSecurityOp, EnableRowSecurityOp

revision: str = 'vn0001_core_tables'
down_revision: Union[str, Sequence[str], None] = None
branch_labels: Union[str, Sequence[str], None] = ('varnolith_core',)
depends_on: Union[str, Sequence[str], None] = None

# the tables with tenants, which get row security
TENANT_TABLES = ('auth_user', 'choiceset', 'choiceslot', 'choiceitem')


def _expression_indexes() -> bool:
    return op.get_bind().dialect.name in ("postgresql", "sqlite")


def upgrade() -> None:
    op.create_table('auth_instance_lease',
    sa.Column('instance_id', sa.Integer(), autoincrement=False, nullable=False),
    sa.Column('owner', sa.String(length=64), nullable=False),
    sa.Column('expires_at', sa.BigInteger(), nullable=False),
    sa.PrimaryKeyConstraint('instance_id')
    )
    op.create_table('auth_rule',
    sa.Column('id', sa.Integer(), nullable=False),
    sa.Column('ptype', sa.String(length=255), nullable=True),
    sa.Column('v0', sa.String(length=255), nullable=True),
    sa.Column('v1', sa.String(length=255), nullable=True),
    sa.Column('v2', sa.String(length=255), nullable=True),
    sa.Column('v3', sa.String(length=255), nullable=True),
    sa.Column('v4', sa.String(length=255), nullable=True),
    sa.Column('v5', sa.String(length=255), nullable=True),
    sa.PrimaryKeyConstraint('id')
    )
    # each rule once: a unique index over the places, an unused one read as '' (PostgreSQL and SQLite)
    if _expression_indexes():
        op.create_index('uq_auth_rule_fields', 'auth_rule', ['ptype', sa.literal_column("coalesce(v0, '')"), sa.literal_column("coalesce(v1, '')"), sa.literal_column("coalesce(v2, '')"), sa.literal_column("coalesce(v3, '')"), sa.literal_column("coalesce(v4, '')"), sa.literal_column("coalesce(v5, '')")], unique=True)
    op.create_table('auth_rule_declared',
    sa.Column('id', sa.Integer(), nullable=False),
    sa.Column('ptype', sa.String(length=255), nullable=True),
    sa.Column('v0', sa.String(length=255), nullable=True),
    sa.Column('v1', sa.String(length=255), nullable=True),
    sa.Column('v2', sa.String(length=255), nullable=True),
    sa.Column('v3', sa.String(length=255), nullable=True),
    sa.Column('v4', sa.String(length=255), nullable=True),
    sa.Column('v5', sa.String(length=255), nullable=True),
    sa.PrimaryKeyConstraint('id')
    )
    op.create_table('auth_rule_version',
    sa.Column('id', sa.Integer(), autoincrement=False, nullable=False),
    sa.Column('version', sa.BigInteger(), nullable=False),
    sa.PrimaryKeyConstraint('id')
    )
    op.create_table('auth_user',
    sa.Column('user_id', sa.BigInteger(), nullable=False),
    sa.Column('user_name', sa.String(length=64), nullable=False),
    sa.Column('pass_word', sa.String(length=255), nullable=True),
    sa.Column('nick_name', sa.String(length=64), nullable=True),
    sa.Column('is_active', sa.Boolean(), nullable=True),
    sa.Column('last_login', sa.DateTime(), nullable=True),
    sa.Column('tenant_id', sa.BigInteger(), nullable=True),
    sa.Column('create_by', sa.String(length=64), nullable=True),
    sa.Column('create_at', sa.DateTime(), nullable=True),
    sa.Column('update_by', sa.String(length=64), nullable=True),
    sa.Column('update_at', sa.DateTime(), nullable=True),
    sa.PrimaryKeyConstraint('user_id')
    )
    op.create_index(op.f('ix_auth_user_user_name'), 'auth_user', ['user_name'], unique=True)
    op.create_table('choiceset',
    sa.Column('schema_id', sa.BigInteger(), nullable=False),
    sa.Column('schema_code', sa.String(length=64), nullable=False),
    sa.Column('schema_name', sa.String(length=128), nullable=False),
    sa.Column('remark', sa.String(length=255), nullable=True),
    sa.Column('tenant_id', sa.BigInteger(), nullable=True),
    sa.Column('create_by', sa.String(length=64), nullable=True),
    sa.Column('create_at', sa.DateTime(), nullable=True),
    sa.Column('update_by', sa.String(length=64), nullable=True),
    sa.Column('update_at', sa.DateTime(), nullable=True),
    sa.PrimaryKeyConstraint('schema_id')
    )
    op.create_index(op.f('ix_choiceset_schema_code'), 'choiceset', ['schema_code'], unique=False)
    op.create_table('choiceslot',
    sa.Column('field_id', sa.BigInteger(), nullable=False),
    sa.Column('schema_id', sa.BigInteger(), nullable=True),
    sa.Column('field_code', sa.String(length=64), nullable=False),
    sa.Column('field_name', sa.String(length=128), nullable=False),
    sa.Column('remark', sa.String(length=255), nullable=True),
    sa.Column('tenant_id', sa.BigInteger(), nullable=True),
    sa.Column('create_by', sa.String(length=64), nullable=True),
    sa.Column('create_at', sa.DateTime(), nullable=True),
    sa.Column('update_by', sa.String(length=64), nullable=True),
    sa.Column('update_at', sa.DateTime(), nullable=True),
    sa.ForeignKeyConstraint(['schema_id'], ['choiceset.schema_id'], ),
    sa.PrimaryKeyConstraint('field_id')
    )
    op.create_index(op.f('ix_choiceslot_field_code'), 'choiceslot', ['field_code'], unique=False)
    op.create_table('choiceitem',
    sa.Column('value_id', sa.BigInteger(), nullable=False),
    sa.Column('field_id', sa.BigInteger(), nullable=True),
    sa.Column('value', sa.Integer(), nullable=False),
    sa.Column('label', sa.String(length=128), nullable=False),
    sa.Column('description', sa.String(length=255), nullable=True),
    sa.Column('sort', sa.Integer(), nullable=True),
    sa.Column('tenant_id', sa.BigInteger(), nullable=True),
    sa.Column('create_by', sa.String(length=64), nullable=True),
    sa.Column('create_at', sa.DateTime(), nullable=True),
    sa.Column('update_by', sa.String(length=64), nullable=True),
    sa.Column('update_at', sa.DateTime(), nullable=True),
    sa.ForeignKeyConstraint(['field_id'], ['choiceslot.field_id'], ),
    sa.PrimaryKeyConstraint('value_id')
    )

    # row security of the tables with tenants (PostgreSQL, auth.tenant.row_security on; nothing elsewhere)
    for table in TENANT_TABLES:
        op.invoke(EnableRowSecurityOp(table, tenant_type='BIGINT'))


def downgrade() -> None:
    for table in reversed(TENANT_TABLES):
        op.invoke(DisableRowSecurityOp(table, tenant_type='BIGINT'))
    op.drop_table('choiceitem')
    op.drop_index(op.f('ix_choiceslot_field_code'), table_name='choiceslot')
    op.drop_table('choiceslot')
    op.drop_index(op.f('ix_choiceset_schema_code'), table_name='choiceset')
    op.drop_table('choiceset')
    op.drop_index(op.f('ix_auth_user_user_name'), table_name='auth_user')
    op.drop_table('auth_user')
    op.drop_table('auth_rule_version')
    op.drop_table('auth_rule_declared')
    if _expression_indexes():
        op.drop_index('uq_auth_rule_fields', table_name='auth_rule')
    op.drop_table('auth_rule')
    op.drop_table('auth_instance_lease')
