"""The policy's tables in the data source "Auth": the rules, the version of the
policy, the rules the routes and settings declared at the last seeding, and the
leases of the identifier generators' instance ids."""

from typing import Optional

from sqlalchemy import BigInteger, Index, func
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

RULE_FIELDS = ("ptype", "v0", "v1", "v2", "v3", "v4", "v5")


class AuthRuleBase(SQLModel, registry=registry()):
    """A metadata of its own: the policy adapter creates every table of its
    rule class's metadata, and only these tables belong in it."""


def rule_value():
    """A place of a rule: NULL where the rule has no value, as Casbin's own
    adapters store it, so that any Casbin enforcer reads the table."""
    return Field(default=None, max_length=255)


def rule_text(row) -> str:
    """A stored rule as a policy line: "p, sub, obj, act", up to the first unused place."""
    values = [row.ptype]
    for value in (row.v0, row.v1, row.v2, row.v3, row.v4, row.v5):
        if value is None or value == "":
            break
        values.append(value)
    return ", ".join(values)


class RuleRow(AuthRuleBase):
    """The places of a stored rule: its type and up to six values."""

    id: Optional[int] = Field(default=None, primary_key=True)
    ptype: Optional[str] = Field(default=None, max_length=255)
    v0: Optional[str] = rule_value()
    v1: Optional[str] = rule_value()
    v2: Optional[str] = rule_value()
    v3: Optional[str] = rule_value()
    v4: Optional[str] = rule_value()
    v5: Optional[str] = rule_value()


class AuthRule(RuleRow, table=True):
    __tablename__ = "auth_rule"

    def __str__(self) -> str:
        return rule_text(self)


# Each rule once. NULLs differ from each other in a unique index, so the index
# reads an unused place as the empty text: an index over expressions, which
# PostgreSQL and SQLite have (MariaDB has none; there the lock on the version
# row, which every change takes first, keeps each rule once).
Index("uq_auth_rule_fields", AuthRule.__table__.c.ptype,
      *(func.coalesce(AuthRule.__table__.c[field], "") for field in RULE_FIELDS[1:]),
      unique=True).ddl_if(dialect=("postgresql", "sqlite"))


class AuthRuleDeclared(RuleRow, table=True):
    """The rules that the routes and the administrator settings declared when the
    policy was last seeded: what a later seeding may remove once no route declares it."""

    __tablename__ = "auth_rule_declared"


class AuthRuleVersion(AuthRuleBase, table=True):
    """The stored policy's version (row id 1), which grows with every change of the stored
    rules, and the stamp of its last change (row id 2, in the same column), which every change
    draws afresh: a process has the stored policy loaded while both equal the ones it loaded."""

    __tablename__ = "auth_rule_version"

    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    version: int = Field(default=0, sa_type=BigInteger)


class AuthInstanceLease(AuthRuleBase, table=True):
    """An identifier generator's instance id held by one process until `expires_at`
    (milliseconds since the epoch), renewed while the process lives."""

    __tablename__ = "auth_instance_lease"

    instance_id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    owner: str = Field(max_length=64)
    expires_at: int = Field(sa_type=BigInteger)
