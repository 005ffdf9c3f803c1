"""User accounts, the models of registration, login and password change, and the
counts of failed sign-ins."""

from datetime import datetime
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, GetCoreSchemaHandler, NaiveDatetime
from pydantic_core import CoreSchema
from sqlalchemy import BigInteger
from sqlmodel import Field

from varnolith_core.portal_auth import RegistryModel
from varnolith_core.schemas.response import whole_second_schema
from varnolith_core.utils.serialmint import get_primary_id


class AuthUser(RegistryModel, table=True):
    __tablename__ = "auth_user"

    user_id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)
    user_name: str = Field(max_length=64, unique=True, index=True)
    pass_word: Optional[str] = Field(default=None, max_length=255)
    nick_name: Optional[str] = Field(default=None, max_length=64)
    is_active: Optional[bool] = True
    # times without a zone: last_login in UTC, the audit stamps in local time
    last_login: Optional[NaiveDatetime] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = Field(default=None, max_length=64)
    create_at: Optional[NaiveDatetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=64)
    update_at: Optional[NaiveDatetime] = None


class AuthLoginWait(RegistryModel, table=True):
    """The failed sign-ins of one account or one client address (`subject`: a
    SHA-256 digest of "account:<name>" or "address:<address>"), and the wait they
    impose; times in milliseconds since the epoch, by the database server's clock."""

    __tablename__ = "auth_login_wait"

    subject: str = Field(primary_key=True, max_length=64)
    failures: int = 0
    last_failure: int = Field(default=0, sa_type=BigInteger, index=True)
    wait_until: int = Field(default=0, sa_type=BigInteger)
    # the wait whose first refused attempt was logged
    warned_until: int = Field(default=0, sa_type=BigInteger)


class AuthUserResponse(BaseModel):
    """The current user as routes receive it: no password hash."""

    model_config = ConfigDict(from_attributes=True)

    user_id: Optional[int] = None
    user_name: str
    nick_name: Optional[str] = None
    is_active: Optional[bool] = None
    # times are stored as written, without a zone
    last_login: Optional[datetime] = None
    tenant_id: Optional[int] = None

    @classmethod
    def __get_pydantic_core_schema__(cls, source: Any, handler: GetCoreSchemaHandler) -> CoreSchema:
        # date-times to the whole second, as in the framework's other reply models
        return whole_second_schema(cls, source, handler)


class AuthRegister(BaseModel):
    user_name: str
    pass_word: str
    nick_name: Optional[str] = None
    tenant_id: Optional[int] = None


class AuthLogin(BaseModel):
    user_name: str
    pass_word: str


class AuthModifyPassword(BaseModel):
    old_password: str
    new_password: str
