"""A session never hands out a row it holds from another context: each way a session keeps a row (read under
TenantManager.disable(), or for another tenant) x each way it hands one out without SQL (Session.get, the lazy
load of a many-to-one relationship, the refresh of one) x the session's kind (the default, expire_on_commit=False
with a commit between), on SQLite, PostgreSQL (row security off and on) and MariaDB.

Player 1 of tenant 1 belongs to team 2 of tenant 2. In the request of a tenant-1 user the form reads team 2 (and
team 1 of its own tenant) under the other context, then binds tenant 1 again and asks for them."""

import itertools
import uuid
from typing import Optional

import pytest
from sqlalchemy import ForeignKey, Integer, String
from sqlalchemy.ext.asyncio import AsyncAttrs
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship

from tenant_harness import DIALECTS, MARK, Host, host_app, leaked, sources, tenancy, users

SUFFIX = uuid.uuid4().hex[:6]


class Base(AsyncAttrs, DeclarativeBase):
    pass


class Team(Base):
    __tablename__ = f"ti_team_{SUFFIX}"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    name: Mapped[str] = mapped_column(String(40))


class Player(Base):
    __tablename__ = f"ti_player_{SUFFIX}"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    team_id: Mapped[Optional[int]] = mapped_column(ForeignKey(f"ti_team_{SUFFIX}.id"), nullable=True)
    team: Mapped[Optional[Team]] = relationship(lazy="select")


SEED = [(Team.__table__, [{"id": 1, "tenant_id": 1, "name": "team-a"}, {"id": 2, "tenant_id": 2, "name": f"{MARK} team-b"}]),
        (Player.__table__, [{"id": 1, "tenant_id": 1, "team_id": 2}, {"id": 2, "tenant_id": 1, "team_id": 1}])]


def bind(context):
    from varnolith_core.tools.realmguard import TenantManager

    if context == "disable()":
        TenantManager.disable()
    else:
        TenantManager.set(user_name=f"user_of_{context}", tenant_id=context)


async def held(db, team, kept_under, kind):
    """Team `team` read under the context `kept_under`, kept in the session; then tenant 1 bound again."""
    if kind == "expire_on_commit=False":
        db.sync_session.expire_on_commit = False
    bind(kept_under)
    kept = await db.get(Team, team)
    assert kept is not None
    # the other tenant's transaction ends before tenant 1 is bound again: under row security a transaction
    # keeps the tenant it began with
    if kind == "expire_on_commit=False" or kept_under != "disable()":
        await db.commit()
    bind(1)
    return kept


async def by_get(db, team):
    return await db.get(Team, team)


async def by_lazy_load(db, team):
    player = await db.get(Player, 1 if team == 2 else 2)
    return await player.awaitable_attrs.team


async def by_refresh(db, team):
    player = await db.get(Player, 1 if team == 2 else 2)
    await db.refresh(player, ["team"])
    return player.team


WAYS = {"Session.get": by_get, "many-to-one lazy load": by_lazy_load, "refresh of a relationship": by_refresh}
KEPT_UNDER = {"disable()": "disable()", "another tenant": 2}
KINDS = ["default session", "expire_on_commit=False"]


def form(way, kept_under, kind, team):
    async def run(db):
        # referred to until asked for: the session's identity map keeps a row only while something refers to it
        kept = await held(db, team, KEPT_UNDER[kept_under], kind)
        found = await WAYS[way](db, team)
        del kept
        return None if found is None else found.name
    return run


CASES = {f"{way}|kept under {kept}|{kind}": (way, kept, kind) for way, kept, kind in
         itertools.product(WAYS, KEPT_UNDER, KINDS)}
FORMS = {}
for name, (way, kept, kind) in CASES.items():
    FORMS[f"{name}|other"] = form(way, kept, kind, 2)
    FORMS[f"{name}|own"] = form(way, kept, kind, 1)


@pytest.fixture(scope="module", params=DIALECTS)
def host(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(Base.metadata)
        source.insert(SEED)
        yield Host(host_app(source.name, FORMS), users)


@pytest.mark.parametrize("case", CASES)
def test_a_row_kept_from_another_context_is_not_handed_out(host, case):
    _, kept, _ = CASES[case]
    other = host.run(f"{case}|other")
    assert (other.get("answer", other), leaked(other)) == (None, False)
    if kept == "disable()":  # a row of the tenant read under disable() is the tenant's still
        assert host.run(f"{case}|own").get("answer") == "team-a"
