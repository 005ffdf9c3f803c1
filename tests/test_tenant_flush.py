"""Tenant isolation of what a session's flush writes: rows a host route adds, changes and deletes itself
in the request's session (signed in as a user of tenant 1, tenancy on; SQLite, PostgreSQL with row security
off and on, MariaDB), with
departments and their members of two tenants; a member's key to its department deletes it along with
the department (ON DELETE CASCADE), which its relationship leaves to the database.

Each case is done for the user's own tenant or refused with its code, and nothing of tenant 2 changes;
under TenantManager.disable() the same code runs as the ORM alone runs it."""

import contextvars
import uuid
from typing import List, Optional

import pytest
from sqlalchemy.orm import make_transient_to_detached
from sqlmodel import Field, Relationship, Session, SQLModel

from tenant_harness import users, DIALECTS, Host, host_app, read_tables, sources, tenancy
from varnolith_core.exception.faultkinds import VarnolithException
from varnolith_core.services.crudhub import DataService
from varnolith_core.tools.realmguard import TenantManager, refuse_delete_reaching_other_tenants

SUFFIX = uuid.uuid4().hex[:8]
DEPT, MEMBER, BADGE = f"tf_dept_{SUFFIX}", f"tf_member_{SUFFIX}", f"tf_badge_{SUFFIX}"


class TfDept(SQLModel, table=True):
    __tablename__ = DEPT
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None
    members: List["TfMember"] = Relationship(back_populates="dept", sa_relationship_kwargs={
        "passive_deletes": True, "order_by": "TfMember.id"})


class TfMember(SQLModel, table=True):
    __tablename__ = MEMBER
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    secret: str = ""
    dept_id: Optional[int] = Field(default=None, foreign_key=f"{DEPT}.id", ondelete="CASCADE")
    tenant_id: Optional[int] = None
    dept: Optional[TfDept] = Relationship(back_populates="members")


class TfBadge(SQLModel, table=True):
    """What a member holds, deleted along with the member."""
    __tablename__ = BADGE
    id: Optional[int] = Field(default=None, primary_key=True)
    member_id: Optional[int] = Field(default=None, foreign_key=f"{MEMBER}.id", ondelete="CASCADE")
    tenant_id: Optional[int] = None


TABLES = [TfDept.__table__, TfMember.__table__, TfBadge.__table__]
USER = "flush_u1"  # of tenant 1, outside a request

# id: (name, tenant); department 3 of tenant 1 has a member of tenant 2, department 4 only its own,
# department 5 its own member who holds a badge of tenant 2
DEPTS = {1: ("d1", 1), 2: ("d2", 2), 3: ("d3", 1), 4: ("d4", 1), 5: ("d5", 1)}
# id: (name, secret, department, tenant)
MEMBERS = {1: ("m1", "s1", 1, 1), 2: ("m2", "s2", 2, 2), 3: ("m3", "s3", 1, 1), 4: ("m4", "s4", 3, 2),
           5: ("m5", "s5", 4, 1), 6: ("m6", "s6", 5, 1)}
# id: (member, tenant)
BADGES = {1: (6, 2)}


def detached(cls, **values):
    """A row of `cls` with these values, taken for a stored row without being loaded."""
    row = cls(**values)
    make_transient_to_detached(row)
    return row


def stored_member(key):
    name, secret, dept, tenant = MEMBERS[key]
    return detached(TfMember, id=key, name=name, secret=secret, dept_id=dept, tenant_id=1)  # it claims tenant 1


def stored_dept(key):
    name, tenant = DEPTS[key]
    return detached(TfDept, id=key, name=name, tenant_id=tenant)


# ---- the host's code, each on the request's session (synchronous, as run_sync runs it) -----------------

def change_attached(key):
    def run(db):
        row = stored_member(key)
        db.add(row)
        row.secret = "x"
    return run


def delete_attached(key):
    def run(db):
        row = stored_member(key)
        db.add(row)
        db.delete(row)
    return run


def change_merged(key):
    def run(db):
        db.merge(stored_member(key), load=False).secret = "x"
    return run


def change_member(**values):
    def run(db):
        row = db.get(TfMember, 1)
        for name, value in values.items():
            setattr(row, name, value() if callable(value) else value)
    return run


def join_dept_1(member):
    def run(db):
        dept = db.get(TfDept, 1)
        dept.members.append(member())
    return run


def delete_dept(key):
    def run(db):
        db.delete(db.get(TfDept, key))
    return run


async def data_service_delete(db):
    await DataService.delete(db, 3, model_class=TfDept, auto_commit=False)


NEW = {"id": 9, "name": "n"}
NEW_ROW = ("n", "", 1, 1)


# name: (the host's code, the code it is refused with under isolation or None when done, the rows it
# changes then, the rows it changes under TenantManager.disable()); rows changed are
# {(table, id): row or None (deleted)}
CASES = {
    "add without tenant": (lambda db: db.add(TfMember(**NEW, dept_id=1)), None,
                           {("member", 9): NEW_ROW}, {("member", 9): ("n", "", 1, None)}),
    "add in own tenant": (lambda db: db.add(TfMember(**NEW, dept_id=1, tenant_id=1)), None,
                          {("member", 9): NEW_ROW}, {("member", 9): NEW_ROW}),
    "add in other tenant": (lambda db: db.add(TfMember(**NEW, tenant_id=2)), 403,
                            {}, {("member", 9): ("n", "", None, 2)}),
    "add with other's key": (lambda db: db.add(TfMember(**NEW, dept_id=2)), 422,
                             {}, {("member", 9): ("n", "", 2, None)}),
    "add with other's row": (lambda db: db.add(TfMember(**NEW, dept=stored_dept(2))), 422,
                             {}, {("member", 9): ("n", "", 2, None)}),
    "change attached other's": (change_attached(2), 403, {}, {("member", 2): ("m2", "x", 2, 2)}),
    "change attached own": (change_attached(1), None,
                            {("member", 1): ("m1", "x", 1, 1)}, {("member", 1): ("m1", "x", 1, 1)}),
    "delete attached other's": (delete_attached(2), 403, {}, {("member", 2): None}),
    "delete attached own": (delete_attached(3), None, {("member", 3): None}, {("member", 3): None}),
    "merge without load other's": (change_merged(2), 403, {}, {("member", 2): ("m2", "x", 2, 2)}),
    "merge without load own": (change_merged(1), None,
                               {("member", 1): ("m1", "x", 1, 1)}, {("member", 1): ("m1", "x", 1, 1)}),
    "move to other tenant": (change_member(tenant_id=2), 403, {}, {("member", 1): ("m1", "s1", 1, 2)}),
    "merge a move": (lambda db: db.merge(TfMember(id=1, name="m1", secret="s1", dept_id=1, tenant_id=2)), 403,
                     {}, {("member", 1): ("m1", "s1", 1, 2)}),
    # the other tenant's row is not found to merge into: the insert of its key is a duplicate
    "merge into other's key": (lambda db: db.merge(TfMember(id=2, name="mine", tenant_id=1)), 409,
                               {}, {("member", 2): ("mine", "", None, 1)}),
    "key to other's": (change_member(dept_id=2), 422, {}, {("member", 1): ("m1", "s1", 2, 1)}),
    "key to own": (change_member(dept_id=3), None,
                   {("member", 1): ("m1", "s1", 3, 1)}, {("member", 1): ("m1", "s1", 3, 1)}),
    "relationship to other's": (change_member(dept=lambda: stored_dept(2)), 422,
                                {}, {("member", 1): ("m1", "s1", 2, 1)}),
    "collection gets other's": (join_dept_1(lambda: stored_member(2)), 422,
                                {}, {("member", 2): ("m2", "s2", 1, 2)}),
    "collection gets new": (join_dept_1(lambda: TfMember(**NEW)), None,
                            {("member", 9): NEW_ROW}, {("member", 9): ("n", "", 1, None)}),
    "delete referred by other's": (delete_dept(3), 409, {}, {("dept", 3): None, ("member", 4): None}),
    # DataService refuses another tenant's row without isolation as well
    "DataService.delete referred by other's": (data_service_delete, 409, {}, 403),
    "delete reaching other's below own": (delete_dept(5), 409, {},
                                          {("dept", 5): None, ("member", 6): None, ("badge", 1): None}),
    "delete referred by own": (delete_dept(4), None,
                               {("dept", 4): None, ("member", 5): None}, {("dept", 4): None, ("member", 5): None}),
}


RUNS = {case: (code if code is data_service_delete else lambda db, code=code: db.run_sync(code))
        for case, (code, *_) in CASES.items()}
READ_BACK = {"dept": (TfDept.__table__, ["id", "name", "tenant_id"]),
             "member": (TfMember.__table__, ["id", "name", "secret", "dept_id", "tenant_id"]),
             "badge": (TfBadge.__table__, ["id", "member_id", "tenant_id"])}


async def read_back(db):
    """{(table, id): row} of every row as the request's transaction sees it, whoever's it is."""
    read = await read_tables(db, READ_BACK)
    return {"rows": {f"{table} {row[0]}": row[1:] for table, rows in read.items() for row in rows}}


def seed_rows():
    return [(TfDept.__table__, [dict(id=k, name=n, tenant_id=t) for k, (n, t) in DEPTS.items()]),
            (TfMember.__table__, [dict(id=k, name=n, secret=s, dept_id=d, tenant_id=t)
                                  for k, (n, s, d, t) in MEMBERS.items()]),
            (TfBadge.__table__, [dict(id=k, member_id=m, tenant_id=t) for k, (m, t) in BADGES.items()])]


@pytest.fixture(scope="module", params=DIALECTS)
def source(request, users):
    """The tables in a data source, and the host application whose route runs a case in the request's
    session of that source, flushes, reads every row back and rolls back."""
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(SQLModel.metadata, TABLES)
        source.insert(seed_rows())
        yield source, Host(host_app(source.name, RUNS, read_back), users)
        assert stored(source) == SEED  # nothing was committed


@pytest.fixture
def site(source):
    """send(case, isolation) -> (the reply, the rows afterwards)."""
    _, host = source

    def send(case, isolation):
        reply = host.run(case, disabled=not isolation)
        rows = reply.pop("rows", None)
        return reply, None if rows is None else {(key.split()[0], int(key.split()[1])): tuple(row)
                                                  for key, row in rows.items()}

    return send


def stored(source):
    """{(table, id): row} of every row as stored, read without any tenant."""
    return {(table, row[0]): tuple(row[1:]) for table, (one, columns) in READ_BACK.items()
            for row in source.rows(one, *columns)}


SEED = {**{("dept", k): v for k, v in DEPTS.items()}, **{("member", k): v for k, v in MEMBERS.items()},
        **{("badge", k): v for k, v in BADGES.items()}}


def changed(changes):
    rows = dict(SEED)
    for key, row in changes.items():
        if row is None:
            rows.pop(key)
        else:
            rows[key] = row
    return rows


@pytest.mark.parametrize("case", CASES)
def test_a_flush_writes_only_rows_of_the_users_tenant(site, case):
    _, code, mine, _ = CASES[case]
    reply, rows = site(case, True)
    if code is None:
        assert "answer" in reply, reply
        assert rows == changed(mine)
    else:
        assert (reply["success"], reply["code"], rows) == (False, code, None), reply
        rows = SEED
    assert {key: row for key, row in rows.items() if row[-1] != 1} == {
        key: row for key, row in SEED.items() if row[-1] != 1}  # nothing of tenant 2, nothing without a tenant


@pytest.mark.parametrize("case", CASES)
def test_without_isolation_the_orm_writes_as_it_does_alone(site, case):
    _, _, _, plain = CASES[case]
    reply, rows = site(case, False)
    if isinstance(plain, int):
        assert (reply["success"], reply["code"], rows) == (False, plain, None), reply
    else:
        assert "answer" in reply, reply
        assert rows == changed(plain)


REFUSALS = {
    403: ("无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致"),
    409: ("数据仍被其他数据引用，不能删除", {"model_class": "TfDept", "primary_field": "id", "primary_id": 3}),
}


@pytest.mark.parametrize("case, code, error", [
    ("change attached other's", 403, None),
    ("move to other tenant", 403, None),
    ("key to other's", 422, "dept_id"),
    ("relationship to other's", 422, "dept_id"),
    ("collection gets other's", 422, "members"),
    ("delete referred by other's", 409, None),
    ("DataService.delete referred by other's", 409, None),
])
def test_refusals_read_as_the_same_refusals_of_data_service(site, case, code, error):
    reply, _ = site(case, True)
    if code == 422:  # as DataService refuses a key to a row the user cannot see
        assert (reply["code"], reply["message"]) == (code, f"引用的数据不存在: {error}"), reply
    else:
        assert (reply["code"], reply["message"], reply["error"]) == (code, *REFUSALS[code]), reply


@pytest.mark.parametrize("condition, refused", [
    (TfDept.id == 3, True),
    (TfDept.id == 4, False),
    (TfDept.id == 5, True),  # through its member, whom the database deletes along
    (TfDept.name.in_(["d1", "d4"]), False),
    (TfDept.id == 2, False),  # another tenant's department is none of the user's rows
])
def test_the_rows_a_delete_statement_selects_are_checked_the_same_way(source, condition, refused):
    engine = source[0].sync_engine()

    def check():
        TenantManager.set_from_token(user_name=USER, tenant_id=1, tenant_enabled=True)
        with Session(engine) as db:
            try:
                refuse_delete_reaching_other_tenants(db, TfDept, condition)
            except VarnolithException as refusal:
                assert (refusal.code, refusal.message) == (409, "数据仍被其他数据引用，不能删除")
                return True
            return False

    try:
        assert contextvars.Context().run(check) is refused
    finally:
        engine.dispose()
