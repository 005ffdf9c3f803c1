"""Tenant isolation fails closed where no user is bound: a route without sign-in, a dependency that runs
before the route binds its user, and work outside a request, on SQLite, PostgreSQL (row security off and on)
and MariaDB, on the tables of test_tenant_statements. A statement or a flush on tenant rows is refused (the
one refusal, HTTPException 401); a table without tenants is no concern; TenantManager.disable() lifts it."""

import contextvars

import pytest
from fastapi import HTTPException
from sqlalchemy import select, update
from sqlmodel import Session, SQLModel

from tenant_harness import users, NO_USER, Host, DIALECTS, host_app, read_tables, refused_without_user, sources, tenancy
from test_tenant_statements import ALL_SECRETS, READ_BACK, SEEDED, TABLES, D, M, S, seed_rows
from varnolith_core.tools.realmguard import TenantManager

pytestmark = pytest.mark.filterwarnings("ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning")
LABELS = ["L1", "L2", "L3"]


async def secrets(db):
    return list((await db.execute(select(M.secret).order_by(M.id))).scalars().all())


async def labels(db):
    return list((await db.execute(select(S.label).order_by(S.id))).scalars().all())


async def secrets_changed(db):
    return (await db.execute(update(M).values(secret="changed"))).rowcount


async def dept_added(db):
    db.add(D(id=9, name="added with no user", tenant_id=2))
    await db.flush()
    return True


async def read_back(db):
    return {"tables": await read_tables(db, READ_BACK)}


FORMS = {"secrets": secrets, "labels": labels, "secrets changed": secrets_changed, "dept added": dept_added}
# form: (the tables it changes), with no user bound: refused, or its answer; the same under disable()
NO_USER_BOUND = {
    "secrets": (None, ALL_SECRETS, {}),
    "labels": (LABELS, LABELS, {}),
    "secrets changed": (None, 3, {"members": [[1, 1, 1, "changed"], [2, 2, 1, "changed"], [3, 2, 2, "changed"]]}),
    "dept added": (None, True, {"depts": [[1, 1], [2, 2], [3, 1], [9, 2]]}),
}


@pytest.fixture(scope="module", params=DIALECTS)
def host(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(SQLModel.metadata, TABLES)
        source.insert(seed_rows())
        yield source, Host(host_app(source.name, FORMS, read_back), users)


@pytest.mark.parametrize("form", NO_USER_BOUND)
def test_with_no_user_bound_a_form_on_tenant_rows_is_refused_and_disable_lifts_it(host, form):
    _, site = host
    answer, lifted, changed = NO_USER_BOUND[form]
    unbound, disabled = site.open(form), site.open(form, disabled=True)
    if answer is None:
        refused_without_user(unbound)
    else:
        assert unbound == {"answer": answer, "tables": SEEDED}
    assert disabled == {"answer": lifted, "tables": {**SEEDED, **changed}}


@pytest.mark.parametrize("form", ["secrets", "secrets changed"])
def test_a_dependency_declared_on_the_route_runs_before_the_user_is_bound(host, form):
    _, site = host
    refused_without_user(site.early(form))


def test_no_user_bound_outside_a_request_refuses_and_disable_lifts_it(host):
    source, _ = host
    engine = source.sync_engine()

    def background():
        with Session(engine) as session:
            with pytest.raises(HTTPException) as caught:
                session.execute(select(M.secret))
            assert (caught.value.status_code, caught.value.detail) == (401, NO_USER)
            assert session.execute(select(S.label).order_by(S.id)).scalars().all() == LABELS
            # a flush that writes rows with tenants is refused as a statement is
            session.add(D(name="written with no user", tenant_id=2))
            with pytest.raises(HTTPException) as caught:
                session.flush()
            assert (caught.value.status_code, caught.value.detail) == (401, NO_USER)
            session.rollback()
            TenantManager.disable()
            return session.execute(select(M.secret).order_by(M.id)).scalars().all()

    try:
        assert contextvars.Context().run(background) == ALL_SECRETS
    finally:
        engine.dispose()
