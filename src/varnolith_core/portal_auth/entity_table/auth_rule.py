"""The policy rule table: one row per stored policy or grouping rule."""

from typing import Optional

from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel


class AuthRuleBase(SQLModel, registry=registry()):
    """A metadata of its own: the policy adapter creates every table of its
    rule class's metadata, and only the rule table belongs in it."""


class AuthRule(AuthRuleBase, table=True):
    __tablename__ = "auth_rule"

    id: Optional[int] = Field(default=None, primary_key=True)
    ptype: Optional[str] = Field(default=None, max_length=255)
    v0: Optional[str] = Field(default=None, max_length=255)
    v1: Optional[str] = Field(default=None, max_length=255)
    v2: Optional[str] = Field(default=None, max_length=255)
    v3: Optional[str] = Field(default=None, max_length=255)
    v4: Optional[str] = Field(default=None, max_length=255)
    v5: Optional[str] = Field(default=None, max_length=255)

    def __str__(self) -> str:
        """The rule as a policy line: "p, sub, obj, act", up to the first empty value."""
        values = [self.ptype]
        for value in (self.v0, self.v1, self.v2, self.v3, self.v4, self.v5):
            if value is None:
                break
            values.append(value)
        return ", ".join(values)
