"""The acting user's context and tenant isolation of queries and rows."""

import contextvars
import datetime as dt
from typing import Optional

import pytest
from fastapi import HTTPException
from fastapi.exceptions import RequestValidationError
from sqlalchemy import Column, Date, DateTime, String, Time
from sqlalchemy.orm import make_transient_to_detached
from sqlmodel import Field, SQLModel, select

from varnolith_core.app import callerscope
from varnolith_core.app.callerscope import UserInfo, get_current_user_info, set_current_user_info
from varnolith_core.config.settingsload import AppConfig
from varnolith_core.exception.faultkinds import PermissionException
from varnolith_core.tools.realmguard import TenantManager

UNBOUND = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


class Article(SQLModel, table=True):
    __tablename__ = "tenant_article"
    id: Optional[int] = Field(default=None, primary_key=True)
    title: str = ""
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    create_at: Optional[dt.datetime] = Field(default=None, sa_column=Column(DateTime))
    update_at: Optional[dt.datetime] = Field(default=None, sa_column=Column(DateTime))


class DatedNote(SQLModel, table=True):
    __tablename__ = "tenant_dated_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[dt.date] = Field(default=None, sa_column=Column(Date))


class TimedNote(SQLModel, table=True):
    __tablename__ = "tenant_timed_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[dt.time] = Field(default=None, sa_column=Column(Time))


class TextNote(SQLModel, table=True):
    __tablename__ = "tenant_text_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[str] = Field(default=None, sa_column=Column(String))


class Plain(SQLModel, table=True):
    __tablename__ = "tenant_plain"
    id: Optional[int] = Field(default=None, primary_key=True)


@pytest.fixture
def in_context():
    """Runs a call in one empty context of this test's own: nothing bound at first."""
    context = contextvars.Context()
    return lambda fn, *args, **kwargs: context.run(fn, *args, **kwargs)


@pytest.fixture
def tenancy(monkeypatch):
    def switch(on):
        monkeypatch.setattr(AppConfig.auth.tenant, "enabled", on)
    return switch


# ---- UserInfo and the context variable -------------------------------------------

def test_context_variable_is_named_user_info():
    assert isinstance(callerscope._user_info, contextvars.ContextVar)
    assert callerscope._user_info.name == "user_info"


def test_nothing_bound_is_a_401(in_context, tenancy):
    for on in (False, True):
        tenancy(on)
        with pytest.raises(HTTPException) as caught:
            in_context(get_current_user_info)
        assert caught.value.status_code == 401 and caught.value.detail == UNBOUND


@pytest.mark.parametrize("setting, kwargs, expected", [
    (True, dict(user_name="u", tenant_id=5), ("u", 5, True)),
    (False, dict(user_name="u", tenant_id=5), ("u", None, False)),
    (True, dict(user_name="u", tenant_id=5, tenant_enabled=False), ("u", None, False)),
    (False, dict(user_name="u", tenant_id=5, tenant_enabled="yes"), ("u", 5, "yes")),
    (True, dict(), (None, None, True)),
])
def test_user_info_takes_the_flag_from_the_settings_when_not_given(tenancy, setting, kwargs, expected):
    tenancy(setting)
    info = UserInfo(**kwargs)
    assert (info.user_name, info.tenant_id, info.tenant_enabled) == expected


@pytest.mark.parametrize("kwargs, name", [(dict(tenant_id=True), "tenant_id"), (dict(user_name=5), "user_name"),
                                          (dict(tenant_id="5"), "tenant_id")])
def test_user_info_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        UserInfo(**kwargs)


def test_bindings_stay_in_their_context(in_context):
    def bind_and_read():
        set_current_user_info(UserInfo("alice", None, False))
        return get_current_user_info().user_name

    assert in_context(bind_and_read) == "alice"
    with pytest.raises(HTTPException):
        contextvars.Context().run(get_current_user_info)


# ---- binding through TenantManager ------------------------------------------------

def test_disable_binds_an_anonymous_context_without_isolation(in_context, tenancy):
    tenancy(True)

    def run():
        TenantManager.disable()
        return get_current_user_info()

    info = in_context(run)
    assert (info.user_name, info.tenant_id, info.tenant_enabled) == (None, None, False)


def test_set_and_set_from_token(in_context, tenancy):
    tenancy(True)

    def run():
        TenantManager.set(user_name="bob", tenant_id=3)
        first = get_current_user_info()
        TenantManager.set_from_token(user_name="carol", tenant_id=4, tenant_enabled=False)
        return first, get_current_user_info()

    first, second = in_context(run)
    assert (first.user_name, first.tenant_id, first.tenant_enabled) == ("bob", 3, True)
    assert (second.user_name, second.tenant_id, second.tenant_enabled) == ("carol", None, False)
    with pytest.raises(TypeError):
        TenantManager.set("bob", 3)  # keyword-only


@pytest.mark.parametrize("tenant_id", [0, None])
def test_isolation_on_without_a_tenant_is_a_validation_failure(in_context, tenant_id):
    def run():
        TenantManager.set_from_token(user_name="u", tenant_id=tenant_id, tenant_enabled=True)
        TenantManager._check_enable()

    with pytest.raises(RequestValidationError) as caught:
        in_context(run)
    assert caught.value.errors() == [
        {"loc": ("query", "tenant_enabled"), "msg": "多租户模式下，tenant_id = null", "type": "value_error"}]


# ---- tenant conditions ------------------------------------------------------------

def bound(tenant_id, enabled=True, user="u"):
    TenantManager.set_from_token(user_name=user, tenant_id=tenant_id, tenant_enabled=enabled)


def sql(expression):
    return str(select(Article.id).where(expression).compile(compile_kwargs={"literal_binds": True})).split("WHERE ")[1]


def test_tenant_condition_goes_in_front(in_context):
    def run():
        bound(7)
        condition = TenantManager.apply_tenant_condition(db_model=Article, conditions=Article.title == "x")
        return sql(condition), sql(TenantManager.get_tenant_condition(db_model=Article))

    applied, alone = in_context(run)
    assert applied == "tenant_article.tenant_id = 7 AND tenant_article.title = 'x'"
    assert alone == "tenant_article.tenant_id = 7"


def test_no_tenant_condition_when_isolation_is_off(in_context):
    def run():
        bound(None, enabled=False)
        given = Article.title == "x"
        return TenantManager.apply_tenant_condition(db_model=Article, conditions=given) is given, \
            TenantManager.get_tenant_condition(db_model=Article)

    assert in_context(run) == (True, None)


def test_a_class_without_tenant_needs_no_context(in_context):
    given = object()
    assert in_context(TenantManager.apply_tenant_condition, db_model=Plain, conditions=given) is given
    assert in_context(TenantManager.get_tenant_condition, db_model=Plain) is None


# ---- stamping rows ---------------------------------------------------------------

@pytest.mark.parametrize("enabled, context_tenant, row_tenant, expected", [
    (True, 7, None, 7),
    (False, None, None, None),
    (True, 7, 7, 7),
    (False, None, 8, 8),
])
def test_stamping_the_tenant(in_context, enabled, context_tenant, row_tenant, expected):
    def run():
        bound(context_tenant, enabled)
        row = Article(title="t", tenant_id=row_tenant)
        TenantManager.set_field_with_user_and_tenant(row)
        return row.tenant_id

    assert in_context(run) == expected


def test_stamping_a_row_of_another_tenant_is_refused_and_changes_nothing(in_context):
    row = Article(title="t", tenant_id=8, create_by=None, update_by="before")

    def run():
        bound(7, user="intruder")
        TenantManager.set_field_with_user_and_tenant(row)

    with pytest.raises(PermissionException) as caught:
        in_context(run)
    assert (caught.value.message, caught.value.errors) == ("无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致")
    assert (row.tenant_id, row.create_by, row.update_by, row.update_at) == (8, None, "before", None)


def test_stamping_creator_updater_and_update_time(in_context):
    created_at = dt.datetime(2020, 1, 1)
    row = Article(title="t", create_by="first", create_at=created_at)

    def run():
        bound(None, enabled=False, user="second")
        TenantManager.set_field_with_user_and_tenant(row)

    before = dt.datetime.now()
    in_context(run)
    assert row.create_by == "first" and row.update_by == "second"
    assert row.create_at == created_at
    assert isinstance(row.update_at, dt.datetime) and row.update_at.tzinfo is None
    assert before <= row.update_at <= dt.datetime.now()

    fresh = Article(title="t", create_by="")
    in_context(lambda: TenantManager.set_field_with_user_and_tenant(fresh))
    assert fresh.create_by == "second" == fresh.update_by


@pytest.mark.parametrize("stored, given, stamped", [
    (False, None, True),  # a row about to be inserted gets its creation time
    (False, dt.datetime(2020, 1, 1), False),  # unless its model's own default gave one
    (True, None, False),  # a stored row is never given one later
])
def test_stamping_the_creation_time_of_a_new_row(in_context, stored, given, stamped):
    row = Article(id=3, title="t", create_at=given)
    if stored:
        make_transient_to_detached(row)

    def run():
        bound(None, enabled=False)
        TenantManager.set_field_with_user_and_tenant(row)

    before = dt.datetime.now()
    in_context(run)
    if stamped:
        assert before <= row.create_at <= dt.datetime.now() and row.create_at.tzinfo is None
    else:
        assert row.create_at == given


@pytest.mark.parametrize("model, kind", [(DatedNote, dt.date), (TimedNote, dt.time), (TextNote, None)])
def test_update_time_follows_the_column_type(in_context, model, kind):
    row = model(update_at=None if kind else "kept")

    def run():
        bound(None, enabled=False)
        TenantManager.set_field_with_user_and_tenant(row)

    in_context(run)
    if kind is None:
        assert row.update_at == "kept"
    else:
        assert type(row.update_at) is kind


def test_stamping_needs_a_bound_context_even_without_fields(in_context):
    with pytest.raises(HTTPException):
        in_context(TenantManager.set_field_with_user_and_tenant, Plain())


# ---- checking rows after a read -------------------------------------------------

@pytest.mark.parametrize("enabled, context_tenant, row_tenant, refused", [
    (False, None, None, False),
    (False, None, 3, True),
    (True, 7, 7, False),
    (True, 7, 3, True),
    (True, 7, None, True),
])
def test_check_permission(in_context, enabled, context_tenant, row_tenant, refused):
    def run():
        bound(context_tenant, enabled)
        TenantManager.check_permission(Article(tenant_id=row_tenant))

    if refused:
        with pytest.raises(PermissionException):
            in_context(run)
    else:
        in_context(run)


def test_check_permission_of_no_row(in_context):
    with pytest.raises(HTTPException):
        in_context(TenantManager.check_permission, None)

    def run():
        bound(None, enabled=False)
        return TenantManager.check_permission(None)

    assert in_context(run) is None


def test_operations_reach_check_enable_through_the_class(in_context):
    calls = []

    class Watched(TenantManager):
        @classmethod
        def _check_enable(cls):
            calls.append(cls.__name__)
            return UserInfo("w", 9, True)

    condition = in_context(Watched.get_tenant_condition, db_model=Article)
    assert sql(condition) == "tenant_article.tenant_id = 9" and calls == ["Watched"]
