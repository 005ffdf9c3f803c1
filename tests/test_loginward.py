"""AuthService: bcrypt passwords, HS256 tokens, the current user, login and password change,
on user rows in the "Auth" SQLite database and through a real FastAPI application."""

import asyncio
import contextvars
import datetime as dt
import inspect
import logging as std_logging

import bcrypt
import httpx
import jwt
import pytest
from fastapi import Depends, FastAPI, HTTPException
from fastapi.security import OAuth2PasswordBearer
from sqlalchemy import exc as sql_errors
from sqlalchemy import text
from sqlalchemy.exc import OperationalError
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolith_core.app.callerscope import get_current_user_info
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.engine.policycore import CachedAsyncEnforcer, PermissionEngine
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.exception.faultkinds import AuthException, LoginException
from varnolith_core.exception.faultwire import register_exception_handlers
from varnolith_core.portal_auth.entity_table.auth_user import (AuthLogin, AuthModifyPassword,
                                                              AuthUserResponse)
from varnolith_core.services import loginward
from varnolith_core.services.crudhub import DataService
from varnolith_core.services.loginward import AuthService
from varnolith_core.services.policydesk import PermissionService
from varnolith_core.services.sessiondesk import DBEngineService
from varnolith_core.tools.realmguard import TenantManager
from conftest import run_on_engines as run

KEY = AppConfig.auth.token_jwt_secret_key
EXPIRED = "用户token已失效，请重新登录"
INVALID = "用户token不合法"
WRONG_LOGIN = "登录失败，错误的用户名或密码。"
INACTIVE = "登录失败，账户未激活或被锁定。"
WRONG_OLD_PASSWORD = "原始密码不正确"
SWITCHED_OFF = "账户未激活或被锁定"


class TextSubclass(str):
    pass


# ---- helpers ----------------------------------------------------------------------------------


async def in_auth_session(work):
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as db:
        return await work(db)


def utc_now():
    return dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)


def claims_of(token, **options):
    return jwt.decode(token, KEY, algorithms=["HS256"], **options)


def signed(claims, key=KEY, algorithm="HS256"):
    return jwt.encode(claims, key, algorithm=algorithm)


def user_token(users, user_name, **claims):
    """A token of the user's row: "sub", the claims given and the fingerprint of the stored password."""
    return AuthService.token_encode({"sub": user_name, **claims,
                                     "pwd_fp": AuthService.password_fingerprint(users.row(user_name))})


def in_minutes(minutes):
    return utc_now() + dt.timedelta(minutes=minutes)


def failure(error):
    """What a failure is, for comparing in tables of cases."""
    return type(error).__name__, error.code, error.message, error.errors


@pytest.fixture
def tenancy(monkeypatch):
    def switch(on):
        monkeypatch.setattr(AppConfig.auth.tenant, "enabled", on)
    return switch


def login(user_name, password):
    return run(lambda: in_auth_session(
        lambda db: AuthService.login(db=db, auth_login=AuthLogin(user_name=user_name, pass_word=password))))


def login_failure(user_name, password):
    with pytest.raises(LoginException) as refused:
        login(user_name, password)
    return failure(refused.value)


def current_user(token):
    """get_current_user called as its dependency would: the user and the context it bound."""

    async def main():
        user = await in_auth_session(lambda db: AuthService.get_current_user(token=token, db=db))
        info = get_current_user_info()
        return user, (info.user_name, info.tenant_id, info.tenant_enabled)

    return run(main)


def current_user_failure(token):
    with pytest.raises(AuthException) as refused:
        current_user(token)
    return failure(refused.value)


# ---- the class ----------------------------------------------------------------------------------

def test_class_attributes_come_from_the_settings():
    assert AuthService.TOKEN_SECRET_KEY == AppConfig.auth.token_jwt_secret_key
    assert AuthService.TOKEN_ALGORITHM == "HS256"
    assert AuthService.TOKEN_EXPIRE_MINUTES == 30
    scheme = AuthService.oauth2_scheme
    assert isinstance(scheme, OAuth2PasswordBearer)
    assert scheme.model.flows.password.tokenUrl == "/auth/token"
    assert scheme.auto_error is True and scheme.scheme_name == "OAuth2PasswordBearer"


# name, asynchronous, parameters as (name, kind)
OPERATIONS = [
    ("verify_password", False, [("plain_password", "POSITIONAL_OR_KEYWORD"), ("hashed_password", "POSITIONAL_OR_KEYWORD")]),
    ("hash_password", False, [("password", "POSITIONAL_OR_KEYWORD")]),
    ("token_encode", False, [("data", "POSITIONAL_OR_KEYWORD"), ("expires_delta", "POSITIONAL_OR_KEYWORD")]),
    ("token_decode", False, [("token", "POSITIONAL_OR_KEYWORD")]),
    ("get_permission", False, []),
    ("get_current_user", True, [("token", "POSITIONAL_OR_KEYWORD"), ("db", "POSITIONAL_OR_KEYWORD"),
                                ("connection", "POSITIONAL_OR_KEYWORD")]),
    ("login", True, [("db", "KEYWORD_ONLY"), ("auth_login", "KEYWORD_ONLY"), ("request", "KEYWORD_ONLY")]),
    ("clear_login_wait", True, [("user_name", "POSITIONAL_OR_KEYWORD"), ("address", "KEYWORD_ONLY")]),
    ("modify_password", True, [("db", "POSITIONAL_OR_KEYWORD"), ("password_model", "KEYWORD_ONLY"),
                               ("current_user", "KEYWORD_ONLY")]),
    ("logout", True, []),
    ("refresh", True, []),
]


@pytest.mark.parametrize("name, asynchronous, parameters", OPERATIONS)
def test_class_level_operations(name, asynchronous, parameters):
    operation = getattr(AuthService, name)
    assert inspect.ismethod(operation) and operation.__self__ is AuthService
    assert inspect.iscoroutinefunction(operation) is asynchronous
    assert [(p.name, p.kind.name) for p in inspect.signature(operation).parameters.values()] == parameters


def test_current_user_defaults_are_the_bearer_scheme_and_the_auth_session():
    parameters = inspect.signature(AuthService.get_current_user).parameters
    token, db = parameters["token"].default, parameters["db"].default
    assert type(token).__name__ == "Security" and token.dependency is AuthService.oauth2_scheme
    assert type(db).__name__ == "Depends" and db.dependency == DBEngineService.get_auth_async_session
    assert parameters["token"].annotation == "str" and parameters["db"].annotation == "AsyncSession"
    # the request, which FastAPI passes without a dependency of its own; none when called directly
    assert parameters["connection"].annotation == "HTTPConnection" and parameters["connection"].default is None


def test_loading_reads_the_token_settings_once_and_fails_without_them(run_python):
    ran = run_python("""
        from types import SimpleNamespace
        from varnolith_core.config.settingsload import AppConfig
        auth = AppConfig.auth
        AppConfig.auth = SimpleNamespace(token_jwt_expire_minutes=5)
        try:
            import varnolith_core.services.loginward
        except AttributeError as error:
            print("refused:", "token_jwt_secret_key" in str(error))
        AppConfig.auth = auth
        import sys
        sys.modules.pop("varnolith_core.services.loginward", None)
        from varnolith_core.services.loginward import AuthService
        auth.token_jwt_secret_key = "changed-after-loading-changed-after"
        print(AuthService.TOKEN_SECRET_KEY != auth.token_jwt_secret_key)
    """).check()
    assert ran.stdout.split() == ["refused:", "True", "True"]


# ---- passwords --------------------------------------------------------------------------------

@pytest.mark.parametrize("password", ["secret-pw", "密码-ünïcode", "", "x" * 72])
def test_hashes_are_salted_bcrypt_hashes_that_verify(password):
    first, second = AuthService.hash_password(password), AuthService.hash_password(password)
    assert type(first) is str and first.startswith("$2b$12$") and len(first) == 60
    assert first != second
    assert bcrypt.checkpw(password.encode("utf-8"), first.encode("utf-8"))
    assert AuthService.verify_password(password, first) is True
    assert AuthService.verify_password(password, second) is True
    assert AuthService.verify_password(password + "x", first) is False


def test_hashes_made_elsewhere_verify():
    stored = bcrypt.hashpw("old-pw".encode(), bcrypt.gensalt(rounds=4)).decode()
    assert AuthService.verify_password("old-pw", stored) is True


def test_a_password_over_72_bytes_goes_whole_to_the_library():
    with pytest.raises(ValueError, match="72 bytes"):
        AuthService.hash_password("x" * 73)


@pytest.mark.parametrize("plain, hashed, log_line", [
    ("pw", "not a bcrypt hash", "密码验证参数错误: Invalid salt"),
    ("x" * 73, bcrypt.hashpw(b"x" * 72, bcrypt.gensalt(rounds=4)).decode(), "密码验证参数错误: password cannot be longer than 72 bytes"),
    ("\ud800", bcrypt.hashpw(b"x", bcrypt.gensalt(rounds=4)).decode(), "密码验证参数错误: 'utf-8' codec can't encode"),
], ids=["not-a-hash", "over-72-bytes", "lone-surrogate"])
def test_value_and_type_errors_verify_as_false_with_a_warning(package_log, plain, hashed, log_line):
    assert AuthService.verify_password(plain, hashed) is False
    assert len(package_log) == 1 and package_log[0][0] == "WARNING"
    assert log_line in package_log[0][1]


def test_other_errors_verify_as_false_with_an_error_line_and_its_trace(monkeypatch):
    def broken(plain, hashed):
        raise RuntimeError("bcrypt broke")

    monkeypatch.setattr(loginward.bcrypt, "checkpw", broken)
    records = []

    class Collect(std_logging.Handler):
        def emit(self, record):
            records.append(record)

    from varnolith_core.logger.logging_ import logging as package_logger
    package_logger._setup_logging()
    handler = Collect(std_logging.DEBUG)
    package_logger.logger.addHandler(handler)
    try:
        assert AuthService.verify_password("pw", "hash") is False
    finally:
        package_logger.logger.removeHandler(handler)
    [record] = records
    assert record.levelname == "ERROR" and "密码验证系统错误: bcrypt broke" in record.getMessage()
    kind, error, trace = record.exc_info
    assert kind is RuntimeError and str(error) == "bcrypt broke" and trace is not None


@pytest.mark.parametrize("call, name", [
    (lambda: AuthService.verify_password("pw", None), "hashed_password"),
    (lambda: AuthService.verify_password(None, "hash"), "plain_password"),
    (lambda: AuthService.verify_password(TextSubclass("pw"), "hash"), "plain_password"),
    (lambda: AuthService.verify_password("pw", b"hash"), "hashed_password"),
    (lambda: AuthService.hash_password(None), "password"),
    (lambda: AuthService.hash_password(b"pw"), "password"),
    (lambda: AuthService.token_encode([("sub", "a")]), "data"),
])
def test_declared_types_are_checked_before_any_work(package_log, call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call()
    assert package_log == []


# ---- tokens ---------------------------------------------------------------------------------------

def test_token_encode_adds_the_default_expiry_after_the_callers_claims():
    data = {"sub": "bob", "role": ["a"]}
    before = in_minutes(30).replace(microsecond=0)
    token = AuthService.token_encode(data)
    after = in_minutes(30)
    assert data == {"sub": "bob", "role": ["a"]}  # the caller's dictionary is unchanged
    assert jwt.get_unverified_header(token)["alg"] == "HS256"
    claims = claims_of(token)
    assert list(claims) == ["sub", "role", "exp"]
    assert before <= dt.datetime.fromtimestamp(claims["exp"], dt.timezone.utc).replace(tzinfo=None) <= after


@pytest.mark.parametrize("expires_delta, minutes", [
    (dt.timedelta(minutes=5), 5),
    (dt.timedelta(days=-1), -24 * 60),
    (dt.timedelta(0), 30),
    (None, 30),
])
def test_token_lifetime(expires_delta, minutes):
    before = in_minutes(minutes).replace(microsecond=0)
    token = AuthService.token_encode({"sub": "bob"}, expires_delta)
    after = in_minutes(minutes)
    exp = claims_of(token, options={"verify_exp": False})["exp"]
    assert before <= dt.datetime.fromtimestamp(exp, dt.timezone.utc).replace(tzinfo=None) <= after


def test_a_given_expiry_is_replaced_in_its_place():
    data = {"exp": 1, "sub": "bob"}
    claims = claims_of(AuthService.token_encode(data))
    assert list(claims) == ["exp", "sub"] and claims["exp"] > 1
    assert data == {"exp": 1, "sub": "bob"}


def test_token_decode_answers_the_claims():
    token = signed({"sub": "bob", "tenant": True, "tenant_id": 7, "exp": in_minutes(1)})
    claims = AuthService.token_decode(token)
    assert type(claims) is dict and list(claims) == ["sub", "tenant", "tenant_id", "exp"]
    assert claims["sub"] == "bob" and claims["tenant_id"] == 7


BAD_TOKENS = {
    "expired": lambda: signed({"sub": "bob", "exp": in_minutes(-1)}),
    "another key": lambda: signed({"sub": "bob"}, key="another-key-of-thirty-two-bytes-or-more"),
    "another algorithm": lambda: signed({"sub": "bob"}, algorithm="HS512"),
    "unsigned": lambda: jwt.encode({"sub": "bob"}, None, algorithm="none"),
    "not a token": lambda: "not.a.token",
    "empty": lambda: "",
    "not text": lambda: 12345,
    "none": lambda: None,
    "a payload that is not an object": lambda: jwt.api_jws.encode(b"[1, 2]", KEY, algorithm="HS256"),
    "tampered claims": lambda: signed({"sub": "bob"}).replace(".", ".e", 1),
}


@pytest.mark.filterwarnings("ignore:The HMAC key")
@pytest.mark.parametrize("make", BAD_TOKENS.values(), ids=BAD_TOKENS.keys())
def test_token_decode_refuses_every_bad_token_alike(make):
    with pytest.raises(AuthException) as refused:
        AuthService.token_decode(make())
    assert failure(refused.value) == ("AuthException", 401, EXPIRED, None)
    assert isinstance(refused.value.__context__, Exception)


def test_token_settings_are_read_through_the_class_invoked():
    class Other(AuthService):
        TOKEN_SECRET_KEY = "another-key-of-thirty-two-bytes-or-more"
        TOKEN_EXPIRE_MINUTES = 1

    token = Other.token_encode({"sub": "bob"})
    assert Other.token_decode(token)["sub"] == "bob"
    with pytest.raises(AuthException):
        AuthService.token_decode(token)


# ---- the current user ---------------------------------------------------------------------------

def test_current_user_is_the_user_of_the_token_and_binds_the_context(auth_users):
    auth_users.add("bob", nick_name="Bob", tenant_id=None)
    user, context = current_user(user_token(auth_users, "bob", tenant=False, tenant_id=None))
    assert type(user) is AuthUserResponse
    assert (user.user_name, user.nick_name, user.is_active) == ("bob", "Bob", True)
    assert context == ("bob", None, False)


class NullSubject(AuthService):
    @classmethod
    def token_decode(cls, token):
        return {"sub": None, "tenant": False}


@pytest.mark.parametrize("service, claims", [(AuthService, {"tenant": False}), (NullSubject, {"sub": "bob"})],
                         ids=["no subject", "null subject"])
def test_a_token_without_subject_is_refused_before_anything_is_bound_or_read(auth_users, service, claims, monkeypatch):
    reads = []
    monkeypatch.setattr(loginward, "DataService", type("Spy", (DataService,), {
        "query_columns": classmethod(lambda cls, *a, **k: reads.append(a))}))

    async def main():
        with pytest.raises(AuthException) as refused:
            await service.get_current_user(token=AuthService.token_encode(claims), db=None)
        with pytest.raises(HTTPException):  # nothing bound in this context
            get_current_user_info()
        return failure(refused.value)

    assert run(main) == ("AuthException", 401, INVALID, None)
    assert reads == []


def test_current_user_decodes_through_the_class_invoked(auth_users):
    auth_users.add("bob")

    class Other(AuthService):
        TOKEN_SECRET_KEY = "another-key-of-thirty-two-bytes-or-more"

    # the fingerprint is keyed, like the signature, with the class's key
    token = Other.token_encode({"sub": "bob", "tenant": False, "pwd_fp": Other.password_fingerprint(auth_users.row("bob"))})
    user = run(lambda: in_auth_session(lambda db: Other.get_current_user(token=token, db=db)))
    assert user.user_name == "bob"
    assert current_user_failure(token) == ("AuthException", 401, EXPIRED, None)


# tenancy setting, token claims, the bound context or the failure's (message, start of its errors);
# the switch in force is the setting's, whatever the token says
TENANT_CLAIMS = {
    "the setting on overrules a token minted with tenancy off": (
        True, {"tenant": False, "tenant_id": 3}, ("bob", 3, True), None),
    "no token switch takes the setting": (
        True, {"tenant_id": 3}, ("bob", 3, True), None),
    "the setting off overrules a token minted with tenancy on": (
        False, {"tenant": True, "tenant_id": 3}, ("bob", None, False), None),
    "another tenant finds no row": (
        True, {"tenant": True, "tenant_id": 4}, None, (INVALID, None)),
    "no tenant under tenancy is refused by the context": (
        True, {"tenant": True, "tenant_id": None}, None, (INVALID, "1 validation error")),
}


@pytest.mark.parametrize("enabled, claims, context, refusal", TENANT_CLAIMS.values(), ids=TENANT_CLAIMS.keys())
def test_tenant_claims(auth_users, tenancy, enabled, claims, context, refusal):
    auth_users.add("bob", tenant_id=3)
    tenancy(enabled)
    token = user_token(auth_users, "bob", **claims)
    if refusal is None:
        user, bound = current_user(token)
        assert user.tenant_id == 3 and bound == context
        return
    kind, code, message, errors = current_user_failure(token)
    assert (kind, code, message) == ("AuthException", 401, refusal[0])
    if refusal[1] is None:
        assert errors is None
    else:
        assert errors.startswith(refusal[1]) and "多租户模式下，tenant_id = null" in errors


def test_each_lookup_keeps_to_the_tenant_of_its_own_token(auth_users, tenancy):
    """The lookup's statement is made once per tenant: requests of several tenants, one after another and
    each tenant more than once, find the rows of their own tenant only, and a switch of tenancy counts."""
    auth_users.add("bob", tenant_id=3)
    auth_users.add("ann", tenant_id=4)
    tenancy(True)
    found = lambda name, tenant: current_user(user_token(auth_users, name, tenant_id=tenant))[0].user_name
    for _ in range(2):
        assert found("bob", 3) == "bob"
        assert current_user_failure(user_token(auth_users, "ann", tenant_id=3))[2] == INVALID
        assert found("ann", 4) == "ann"
        assert current_user_failure(user_token(auth_users, "bob", tenant_id=4))[2] == INVALID
    tenancy(False)
    assert found("bob", 4) == "bob" and found("ann", 3) == "ann"


# what happens to the user after the token was issued, and what the token then gets
AFTER_LOGIN = {
    "deleted": (lambda users: users.delete("bob"), ("AuthException", 401, INVALID, None)),
    "password changed": (lambda users: users.update("bob", pass_word=AuthService.hash_password("new-pw")),
                         ("AuthException", 401, EXPIRED, None)),
    # the same name and even the same password: another account
    "replaced by a new account of the same name": (lambda users: (users.delete("bob"), users.add("bob")),
                                                   ("AuthException", 401, EXPIRED, None)),
    "switched off": (lambda users: users.update("bob", is_active=False), ("AuthException", 401, SWITCHED_OFF, None)),
    "switch set to null": (lambda users: users.update("bob", is_active=None), None),
    "switched off and on again": (lambda users: (users.update("bob", is_active=False),
                                                 users.update("bob", is_active=True)), None),
}


@pytest.mark.parametrize("change, refusal", AFTER_LOGIN.values(), ids=AFTER_LOGIN.keys())
def test_a_token_holds_only_while_its_user_exists_and_is_active(auth_users, change, refusal):
    auth_users.add("bob")
    token = user_token(auth_users, "bob", tenant=False)
    change(auth_users)
    if refusal is None:
        assert current_user(token)[0].user_name == "bob"
    else:
        assert current_user_failure(token) == refusal


def test_a_failing_database_is_no_token_problem_and_says_what_was_being_done(auth_users, package_log):
    """The failure goes on unchanged, for the error middleware to log once; the service notes on it what
    it was doing and logs nothing itself."""
    auth_users.add("bob")
    token = AuthService.token_encode({"sub": "bob", "tenant": False})
    auth_users.drop()
    with pytest.raises(OperationalError, match="no such table: auth_user") as reading:
        current_user(token)
    # the sign-in reads the counts of failures first
    with pytest.raises(OperationalError, match="no such table: auth_login_wait") as signing_in:
        login("bob", "secret-pw")
    assert reading.value.__notes__ == ["读取当前用户时数据库访问失败"]
    assert signing_in.value.__notes__ == ["登录时数据库访问失败"]
    assert [message for level, message in package_log if level == "ERROR"] == []


# the failure inside, what reaches the caller of get_current_user, of login
CONVERSIONS = {
    "ordinary error": (RuntimeError("store broke"), ("AuthException", INVALID, "store broke"),
                       ("LoginException", "登录失败", "store broke")),
    "framework kind of the operation passes": (AuthException(message="m", errors="e"), ("AuthException", "m", "e"),
                                               ("LoginException", "登录失败", "m")),
    "login kind passes login": (LoginException(message="m"), ("AuthException", INVALID, "m"),
                                ("LoginException", "m", None)),
    "cancellation passes": (asyncio.CancelledError(), ("CancelledError",), ("CancelledError",)),
    "a database error passes": (sql_errors.OperationalError("SELECT 1", {}, Exception("server closed")),
                                ("OperationalError",), ("OperationalError",)),
    "an exhausted pool passes": (sql_errors.TimeoutError("QueuePool limit reached"), ("TimeoutError",),
                                 ("TimeoutError",)),
    "a refused connection passes": (ConnectionRefusedError(111, "Connect call failed"),
                                    ("ConnectionRefusedError",), ("ConnectionRefusedError",)),
    "a connect timeout passes": (TimeoutError(), ("TimeoutError",), ("TimeoutError",)),
}


@pytest.mark.parametrize("inside, current, logged_in", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_failure_conversion(monkeypatch, auth_users, inside, current, logged_in):
    def failing(cls, *args, **kwargs):
        raise inside

    # the user lookup fails as it starts
    monkeypatch.setattr(loginward, "DataService", type("Failing", (DataService,), {
        "_reset_schema": classmethod(failing)}))

    def reached(call):
        async def main():
            try:
                await call()
            except BaseException as error:  # noqa: B036 - cancellation is one of the cases
                return error
        error = run(main)
        if not isinstance(error, (AuthException, LoginException)):
            return (type(error).__name__,)
        return type(error).__name__, error.message, error.errors

    token = AuthService.token_encode({"sub": "bob", "tenant": False})
    assert reached(lambda: AuthService.get_current_user(token=token, db=None)) == current
    assert reached(lambda: in_auth_session(lambda db: AuthService.login(
        db=db, auth_login=AuthLogin(user_name="bob", pass_word="pw")))) == logged_in


# ---- login ---------------------------------------------------------------------------------------

def test_login_issues_the_token_and_records_the_login(auth_users, tenancy):
    tenancy(False)
    auth_users.add("bob", tenant_id=None)
    before = utc_now()
    token = login("bob", "secret-pw")
    after = utc_now()
    claims = claims_of(token)
    assert list(claims) == ["sub", "tenant", "tenant_id", "pwd_fp", "exp"]
    assert (claims["sub"], claims["tenant"], claims["tenant_id"]) == ("bob", False, None)
    # a short keyed digest of the stored hash, which it does not show
    assert claims["pwd_fp"] == AuthService.password_fingerprint(auth_users.row("bob"))
    assert len(claims["pwd_fp"]) == 16 and claims["pwd_fp"] not in auth_users.row("bob").pass_word
    expiry = dt.datetime.fromtimestamp(claims["exp"], dt.timezone.utc).replace(tzinfo=None)
    assert before.replace(microsecond=0) + dt.timedelta(minutes=30) <= expiry <= after + dt.timedelta(minutes=30)
    row = auth_users.row("bob")
    assert row.last_login.tzinfo is None and before <= row.last_login <= after
    assert row.update_by == "bob"  # stamped under the user's own context


def test_login_looks_across_tenants_and_binds_the_users_context(auth_users, tenancy):
    tenancy(True)
    auth_users.add("bob", tenant_id=3)

    async def main():
        token = await in_auth_session(lambda db: AuthService.login(
            db=db, auth_login=AuthLogin(user_name="bob", pass_word="secret-pw")))
        info = get_current_user_info()
        return token, (info.user_name, info.tenant_id, info.tenant_enabled)

    token, context = run(main)
    assert context == ("bob", 3, True)
    claims = claims_of(token)
    assert (claims["sub"], claims["tenant"], claims["tenant_id"]) == ("bob", True, 3)
    assert current_user(token)[1] == ("bob", 3, True)


# stored fields, password given, outcome (None: a token)
LOGINS = {
    "right password": ({}, "secret-pw", None),
    "an unknown name": (None, "secret-pw", (WRONG_LOGIN, None)),
    "a wrong password": ({}, "wrong-pw", (WRONG_LOGIN, None)),
    "an inactive account": ({"is_active": False}, "secret-pw", (INACTIVE, None)),
    "an inactive account with a wrong password": ({"is_active": False}, "wrong-pw", (WRONG_LOGIN, None)),
    "an account whose switch is null logs in": ({"is_active": None}, "secret-pw", None),
    "a stored value that is no bcrypt hash": ({"pass_word": "plain-secret-pw"}, "plain-secret-pw", (WRONG_LOGIN, None)),
    "no stored hash": ({"pass_word": None}, "secret-pw",
                       ("登录失败", "Argument 'hashed_password' has incorrect type (expected str, got NoneType)")),
}


@pytest.mark.parametrize("stored, password, outcome", LOGINS.values(), ids=LOGINS.keys())
def test_login_outcomes(auth_users, package_log, stored, password, outcome):
    if stored is not None:
        auth_users.add("bob", **stored)
    if outcome is None:
        assert claims_of(login("bob", password))["sub"] == "bob"
        assert auth_users.row("bob").last_login is not None
    else:
        assert login_failure("bob", password) == ("LoginException", 401, *outcome)
        if stored is not None:
            assert auth_users.row("bob").last_login is None
    warnings = [message for level, message in package_log if level == "WARNING"]
    assert len(warnings) == (1 if stored == {"pass_word": "plain-secret-pw"} else 0)
    assert all("密码验证参数错误: Invalid salt" in message for message in warnings)


def test_login_of_a_user_without_tenant_under_tenancy_is_refused_by_the_context(auth_users, tenancy):
    tenancy(True)
    auth_users.add("bob", tenant_id=None)
    kind, code, message, errors = login_failure("bob", "secret-pw")
    assert (kind, code, message) == ("LoginException", 401, "登录失败")
    assert errors.startswith("1 validation error") and "tenant_enabled" in errors
    assert auth_users.row("bob").last_login is None


def test_login_through_a_route(auth_users):
    auth_users.add("bob")
    app = FastAPI()
    register_exception_handlers(app)

    @app.post("/auth/token")
    async def issue(auth_login: AuthLogin, db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        return {"access_token": await AuthService.login(db=db, auth_login=auth_login), "token_type": "bearer"}

    async def main():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as client:
            return [(await client.post("/auth/token", json={"user_name": "bob", "pass_word": pw})).json()
                    for pw in ("secret-pw", "wrong-pw")]

    issued, refused = run(main)
    assert claims_of(issued["access_token"])["sub"] == "bob"
    assert refused == {"success": False, "code": 401, "message": WRONG_LOGIN, "error": None,
                       "name": "LoginError (http://testserver/auth/token)"}


def test_the_user_lookup_gives_its_connection_back_before_the_route_runs(auth_users):
    """The row is read on every request; the connection it was read on is not held to the end."""
    auth_users.add("bob")
    app = FastAPI()
    register_exception_handlers(app)
    pool = DBEngineService.get_auth_async_engine().pool

    @app.get("/who")
    async def who(user: AuthUserResponse = Depends(AuthService.get_current_user)):
        return {"user": user.user_name, "held": pool.checkedout()}

    @app.get("/again")
    async def again(user: AuthUserResponse = Depends(AuthService.get_current_user),
                    db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        # the same session as the lookup's: still usable after it let its connection go
        count = (await db.exec(text("SELECT count(*) FROM auth_user"))).one()[0]
        return {"user": user.user_name, "users": count}

    async def main():
        token = user_token(auth_users, "bob")
        headers = {"Authorization": f"Bearer {token}"}
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as client:
            return [(await client.get(path, headers=headers)).json() for path in ("/who", "/again")]

    assert run(main) == [{"user": "bob", "held": 0}, {"user": "bob", "users": 1}]


# ---- password change --------------------------------------------------------------------------------

def as_request_of(user_name, work):
    """work(db) on a session of "Auth", in a context bound as get_current_user binds it."""

    async def main():
        TenantManager.set_from_token(user_name=user_name, tenant_id=None, tenant_enabled=False)
        return await in_auth_session(work)

    return run(main)


def modify(user_name, old, new):
    async def change(db):
        return await AuthService.modify_password(
            db, password_model=AuthModifyPassword(old_password=old, new_password=new),
            current_user=AuthUserResponse(user_name=user_name))
    return as_request_of(user_name, change)


def verifies(users, user_name, password):
    return AuthService.verify_password(password, users.row(user_name).pass_word)


def test_modify_password_commits_the_new_hash(auth_users):
    auth_users.add("bob")
    assert modify("bob", "secret-pw", "new-pw") is None
    assert verifies(auth_users, "bob", "new-pw") and not verifies(auth_users, "bob", "secret-pw")
    assert claims_of(login("bob", "new-pw"))["sub"] == "bob"


@pytest.mark.parametrize("user_name, old", [("bob", "wrong-pw"), ("ghost", "secret-pw")],
                         ids=["wrong old password", "unknown user"])
def test_modify_password_refuses_a_wrong_old_password_and_writes_nothing(auth_users, user_name, old):
    auth_users.add("bob")
    stored = auth_users.row("bob").pass_word
    with pytest.raises(AuthException) as refused:
        modify(user_name, old, "new-pw")
    assert failure(refused.value) == ("AuthException", 401, WRONG_OLD_PASSWORD, None)
    assert auth_users.row("bob").pass_word == stored and verifies(auth_users, "bob", "secret-pw")


def test_modify_password_without_an_updated_row_does_not_commit(auth_users, monkeypatch):
    auth_users.add("bob")
    commits = []

    class NoRow(DataService):
        @classmethod
        async def db_update(cls, db, primary_id, *, model_class, update_model):
            commits.append(update_model)
            original_commit = db.commit

            async def counted():
                commits.append("commit")
                await original_commit()
            db.commit = counted
            return None

    monkeypatch.setattr(loginward, "DataService", NoRow)
    with pytest.raises(AuthException) as refused:
        modify("bob", "secret-pw", "new-pw")
    assert failure(refused.value) == ("AuthException", 401, "修改密码失败", None)
    [update] = commits  # no commit
    assert list(update) == ["pass_word"] and AuthService.verify_password("new-pw", update["pass_word"])
    assert verifies(auth_users, "bob", "secret-pw")


def test_modify_password_lets_database_failures_through(auth_users):
    auth_users.add("bob")

    async def change(db):
        await db.exec(text("DROP TABLE auth_user"))
        return await AuthService.modify_password(
            db, password_model=AuthModifyPassword(old_password="secret-pw", new_password="new-pw"),
            current_user=AuthUserResponse(user_name="bob"))

    with pytest.raises(Exception) as failed:
        as_request_of("bob", change)
    assert not isinstance(failed.value, AuthException) and "no such table" in str(failed.value)


# ---- through a protected application ------------------------------------------------------------------

def protected_app():
    app = FastAPI()
    register_exception_handlers(app)

    @app.get("/me")
    async def me(user: AuthUserResponse = Depends(AuthService.get_current_user)):
        info = get_current_user_info()
        return {"user": user.user_name, "context": [info.user_name, info.tenant_id, info.tenant_enabled]}

    @app.post("/password")
    async def password(change: AuthModifyPassword, user: AuthUserResponse = Depends(AuthService.get_current_user),
                       db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        await AuthService.modify_password(db, password_model=change, current_user=user)
        await AuthService.logout()
        return {"changed": user.user_name}

    return app


def call(app, *requests):
    """The JSON replies to (method, url, token, body) requests, in order."""

    async def main():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as client:
            replies = []
            for method, url, token, body in requests:
                headers = {"Authorization": f"Bearer {token}"} if token else {}
                replies.append((await client.request(method, url, headers=headers, json=body)).json())
            return replies

    return run(main)


def test_routes_take_the_current_user_from_the_bearer_token(auth_users):
    auth_users.add("bob")
    token = login("bob", "secret-pw")
    expired = signed({"sub": "bob", "tenant": False, "exp": in_minutes(-1)})
    ghost = AuthService.token_encode({"sub": "ghost", "tenant": False})
    replies = call(protected_app(), ("GET", "/me", token, None), ("GET", "/me", None, None),
                   ("GET", "/me", expired, None), ("GET", "/me", ghost, None))
    assert replies[0] == {"user": "bob", "context": ["bob", None, False]}
    assert replies[1] == {"success": False, "code": 401, "message": "请求异常", "error": "Not authenticated",
                          "name": "HTTPException (http://testserver/me)"}
    assert replies[2] == {"success": False, "code": 401, "message": EXPIRED, "error": None,
                          "name": "AuthError (http://testserver/me)"}
    assert replies[3] == {"success": False, "code": 401, "message": INVALID, "error": None,
                          "name": "AuthError (http://testserver/me)"}


def test_a_password_change_through_a_route_ends_the_earlier_tokens(auth_users):
    auth_users.add("bob")
    token, other_token = login("bob", "secret-pw"), login("bob", "secret-pw")
    refused, changed, after_change = call(
        protected_app(),
        ("POST", "/password", token, {"old_password": "wrong-pw", "new_password": "other-pw"}),
        ("POST", "/password", token, {"old_password": "secret-pw", "new_password": "new-pw"}),
        ("GET", "/me", other_token, None))
    assert refused == {"success": False, "code": 401, "message": WRONG_OLD_PASSWORD, "error": None,
                       "name": "AuthError (http://testserver/password)"}
    assert changed == {"changed": "bob"}
    assert after_change == {"success": False, "code": 401, "message": EXPIRED, "error": None,
                            "name": "AuthError (http://testserver/me)"}
    assert verifies(auth_users, "bob", "new-pw")
    # a new login with the new password is served
    assert call(protected_app(), ("GET", "/me", login("bob", "new-pw"), None))[0]["user"] == "bob"


# ---- the rest ------------------------------------------------------------------------------------------

def test_get_permission_answers_one_service_while_the_engine_keeps_its_enforcer(monkeypatch):
    first, second = AuthService.get_permission(), AuthService.get_permission()
    assert type(first) is PermissionService and first is second
    engine = PermissionEngine()
    assert first.engine is engine and first._enforcer is engine.get_async_enforcer()
    # a new start loads a new enforcer: the service follows it
    monkeypatch.setattr(engine, "_enforcer", CachedAsyncEnforcer.__new__(CachedAsyncEnforcer))
    third = AuthService.get_permission()
    assert third is not first and third._enforcer is engine._enforcer
    assert AuthService.get_permission() is third
    monkeypatch.undo()
    assert AuthService.get_permission()._enforcer is first._enforcer


def test_logout_and_refresh_do_nothing():
    assert asyncio.run(AuthService.logout()) is None
    assert asyncio.run(AuthService.refresh()) is None


# ---- bcrypt off the event loop, and the same work for every refused login ---------------------------------

@pytest.fixture
def bcrypt_checks(monkeypatch):
    """The real bcrypt check, with each call's start and end recorded (in order, from any thread)."""
    events = []
    real_check = bcrypt.checkpw

    def recorded(plain, hashed):
        events.append(("check started", hashed.decode()[:7]))
        try:
            return real_check(plain, hashed)
        finally:
            events.append(("check ended", None))

    monkeypatch.setattr(loginward.bcrypt, "checkpw", recorded)
    return events


def test_refused_logins_cost_one_check_whether_or_not_the_name_exists(auth_users, bcrypt_checks):
    auth_users.add("bob")
    replies = {name: login_failure(name, "wrong-pw") for name in ("bob", "nobody")}
    assert replies["bob"] == replies["nobody"] == ("LoginException", 401, WRONG_LOGIN, None)
    # one check each, against a hash of the library's default cost
    assert bcrypt_checks == [("check started", "$2b$12$"), ("check ended", None)] * 2


def test_other_requests_are_answered_while_logins_check_their_passwords(auth_users, bcrypt_checks):
    auth_users.add("bob")
    app = FastAPI()
    register_exception_handlers(app)

    @app.post("/auth/token")
    async def issue(auth_login: AuthLogin, db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        return {"access_token": await AuthService.login(db=db, auth_login=auth_login)}

    @app.get("/ping")
    async def ping():
        return {"pong": True}

    async def main():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as client:
            logins = [asyncio.create_task(client.post("/auth/token", json={"user_name": "bob", "pass_word": pw}))
                      for pw in ("secret-pw", "wrong-pw", "secret-pw", "wrong-pw")]
            while sum(event == "check started" for event, _ in bcrypt_checks) < 4:
                await asyncio.sleep(0.001)
            pong = (await client.get("/ping")).json()
            bcrypt_checks.append(("ping answered", None))
            replies = [(await login).json() for login in logins]
        return pong, replies

    pong, replies = run(main)
    assert pong == {"pong": True}
    assert ["access_token" in reply for reply in replies] == [True, False, True, False]
    events = [event for event, _ in bcrypt_checks]
    assert events.index("ping answered") < events.index("check ended"), events
