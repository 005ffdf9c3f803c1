from __future__ import annotations
from varnolith_core.portal_auth.entity_table.auth_user import AuthLogin
from varnolith_core.portal_auth.entity_table.auth_user import AuthModifyPassword
from varnolith_core.portal_auth.entity_table.auth_user import AuthUserResponse
from anyio import to_thread
from datetime import datetime
from datetime import timedelta
from datetime import timezone
from fastapi.param_functions import Depends
from fastapi.param_functions import Security
import fastapi.security.oauth2
from fastapi.security.oauth2 import OAuth2PasswordBearer
from ipaddress import ip_address
from ipaddress import ip_network
from sqlalchemy.dialects.postgresql.dml import insert as pg_insert
from sqlalchemy.dialects.sqlite.dml import insert as sqlite_insert
from sqlalchemy.exc import DBAPIError
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
from sqlalchemy.ext.asyncio.session import AsyncSession as SAAsyncSession
from sqlalchemy.sql._dml_constructors import delete
from sqlalchemy.sql._dml_constructors import insert
from sqlalchemy.sql._dml_constructors import update
from sqlalchemy.sql._elements_constructors import and_
from sqlalchemy.sql._elements_constructors import bindparam
from sqlalchemy.sql._elements_constructors import case
from sqlalchemy.sql._elements_constructors import text
from sqlmodel.ext.asyncio.session import AsyncSession
from sqlmodel.sql._expression_select_gen import select
from starlette.requests import HTTPConnection
import typing
from varnolith_core.app.callerscope import UserInfo
from varnolith_core.app.callerscope import bind_user_info
from varnolith_core.app.callerscope import restore_user_info
import varnolith_core.config.schemas.settingsload
from varnolith_core.engine.policycore import PermissionEngine
from varnolith_core.engine.replicaroute import fetch_ahead
from varnolith_core.engine.replicaroute import read_on_a_replica
from varnolith_core.exception.faultkinds import AuthException
from varnolith_core.exception.faultkinds import LoginException
from varnolith_core.exception.faultkinds import LoginThrottledException
from varnolith_core.exception.faultwire import _driver_code
import varnolith_core.logger.logging_
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.services.sessiondesk import mark_lookup_session
from varnolith_core.services.sessiondesk import release_lookup_session
from varnolith_core.tools.realmguard import TenantManager
from varnolith_core.tools.realmguard import tenant_options
from varnolith_core.tools.rowfence import RowSecurity
import weakref
from weakref import WeakKeyDictionary

class AuthService:
    """
    认证服务：密码哈希与校验，令牌签发与校验，当前用户，登录与修改密码
    
    Passwords (bcrypt), HS256 bearer tokens, the signed-in user, login and
    password change; every operation is a class method:
    
        access_token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=..., pass_word=...))
        user: AuthUserResponse = Depends(AuthService.get_current_user)   # in a route
        AuthRegister(user_name=..., pass_word=AuthService.hash_password(password), tenant_id=...)
    
    hash_password and verify_password hash and check with bcrypt, token_encode
    and token_decode write and read tokens, modify_password changes a password.
    login raises LoginException (code 401) for a wrong name or password or an
    inactive account; get_current_user raises AuthException (code 401) for no,
    a wrong or an expired token, and a token stops working when its account's
    password changes. The secret and the lifetime of tokens are
    auth.token_jwt_secret_key and auth.token_jwt_expire_minutes.
    """
    TOKEN_ALGORITHM: typing.ClassVar[str] = 'HS256'
    TOKEN_EXPIRE_MINUTES: typing.ClassVar[int] = 1440
    TOKEN_SECRET_KEY: typing.ClassVar[str] = 'example-only-change-me'
    oauth2_scheme: typing.ClassVar[fastapi.security.oauth2.OAuth2PasswordBearer]

    @classmethod
    async def clear_login_wait(cls, user_name: str | None=None, *, address: str | None=None) -> bool:
        """
        Clears the failed sign-ins counted for the account user_name and for the client address, and so their waits, in every process; True when there were any.
        """

    @classmethod
    async def get_current_user(cls, token: str=..., db: AsyncSession=..., connection: HTTPConnection | None=None) -> AuthUserResponse:
        """
        A dependency: the user of the request's bearer token (user_id, user_name, tenant_id, ...), read from the user row; binds the user and tenant to the request. Raises AuthException (code 401) for no, a wrong or an expired token or an inactive account. FastAPI passes the request as connection: a session of "Auth" that nothing else of the route takes then goes back to the pool once the row is read.
        """

    @classmethod
    def get_permission(cls) -> PermissionService:
        """
        The PermissionService of the process's policy: the same one while the policy engine keeps its enforcer.
        """

    @classmethod
    def hash_password(cls, password: str) -> str:
        """
        The bcrypt hash of password, as the user row's pass_word keeps it.
        """

    @classmethod
    async def login(cls, *, db: AsyncSession, auth_login: AuthLogin, request: HTTPConnection | None=None) -> str:
        """
        Checks the name and password against the user table of the data source Auth and returns a bearer token. Raises LoginException (code 401) when they do not match or the account is inactive. Failures are counted per account and per client address (of request, else of the request the session of get_auth_async_session was opened for): during the wait they impose, LoginThrottledException (code 429, retry_after seconds) before any password is checked. Too many checks running at once in the process: LoginThrottledException after auth.login_throttle.hash_wait_seconds.
        """

    @classmethod
    async def logout(cls) -> None:
        ...

    @classmethod
    async def modify_password(cls, db: AsyncSession, *, password_model: AuthModifyPassword, current_user: AuthUserResponse) -> None:
        """
        Changes current_user's password after checking old_password (AuthException, code 401, when it is wrong); the user's earlier tokens stop working.
        """

    @classmethod
    def password_fingerprint(cls, user) -> str:
        """
        用户 ID 与密码哈希的短摘要（以令牌密钥计算）：密码修改或账户被替换后即改变
        """

    @classmethod
    async def refresh(cls) -> None:
        ...

    @classmethod
    def token_decode(cls, token) -> dict:
        """
        The claims of a token; raises AuthException (code 401) for an expired or a wrong one.
        """

    @classmethod
    def token_encode(cls, data: dict, expires_delta: timedelta | None=None) -> str:
        """
        An HS256 token of the claims in data, expiring after expires_delta (else after auth.token_jwt_expire_minutes).
        """

    @classmethod
    def user_token(cls, user) -> str:
        """
        用户行的令牌，声明与登录签发的相同（sub、tenant、tenant_id、pwd_fp、exp）
        """

    @classmethod
    def verify_password(cls, plain_password: str, hashed_password: str) -> bool:
        """
        True when plain_password matches the bcrypt hash hashed_password.
        """

async def _find_user(db, AuthUser, user_name):
    ...
AppConfig: varnolith_core.config.schemas.settingsload.AppConfigSetting
_hash_slots: weakref.WeakKeyDictionary
_lookups: dict = {}
_permission_service = None
logging: varnolith_core.logger.logging_._Logger
