"""Tenant isolation of writes, as a matrix of its axes: the statement kind (UPDATE, DELETE, INSERT of values,
from a SELECT, with ON CONFLICT) x the clause that names rows (the subject, an UPDATE's FROM or a DELETE's USING,
a subquery in the WHERE, the VALUES / SET or the RETURNING, the statement inside a CTE) x the mapping of the
subject (a plain class, joined and single table inheritance, the tenant column under another attribute name, a
link class with a composite key) x the database (SQLite, PostgreSQL with row security off and on, MariaDB).

Each cell runs as a signed-in tenant-1 user and under TenantManager.disable(), in the request's session; the
route reads every table back in the same transaction (isolation and row security lifted) and rolls back. With
isolation, whatever ran: nothing of tenant 2 changed or deleted, nothing stored in tenant 2 or moved to it, no
value of tenant 2 copied into a shared table or answered; a cell that the framework refuses answers its refusal.
Under disable() the cells that reach tenant 2's rows (the `reaches` ones) do so, which shows that each cell
tests what it names.

Row security is the database's floor under the framework's isolation, not a second rule: on PostgreSQL every
cell answers the same (rows returned, rowcount, refusal) and leaves the same rows with row security off and
on, a joined subclass's table under its own policy too."""

import itertools
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Optional

import pytest
from sqlalchemy import ForeignKey, Integer, String, delete, insert, literal_column, select, text, update
from sqlalchemy.dialects.mysql import insert as mysql_insert
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.ext.asyncio import AsyncAttrs
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from tenant_harness import (DIALECTS, MARK, OTHER_TENANT, STATEMENT, Host, host_app, leaked, postgresql_pair,
                            read_tables, sources, tenancy, users)

SUFFIX = uuid.uuid4().hex[:6]

# The forms are a host's statements through SQLModel's session, whose execute() warns that its exec() exists;
# an UPDATE's FROM and a DELETE's USING of another table are written without a join on purpose.
pytestmark = pytest.mark.filterwarnings(
    "ignore:\\s*.*You probably want to use `session.exec\\(\\)`:DeprecationWarning",
    "ignore:.*cartesian product:sqlalchemy.exc.SAWarning")


class Base(AsyncAttrs, DeclarativeBase):
    pass


def named(kind):
    return f"tw_{kind}_{SUFFIX}"


class Other(Base):
    """A second class with tenants, named by the clauses besides the subject."""
    __tablename__ = named("other")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    name: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)


class Shared(Base):
    """Shared by every tenant."""
    __tablename__ = named("shared")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    label: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)


class Plain(Base):
    __tablename__ = named("plain")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    val: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)


class Person(Base):
    """Joined table inheritance: tenant_id on the base, the subject's value in the subclass's table."""
    __tablename__ = named("person")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "person"}


class Joined(Person):
    __tablename__ = named("joined")
    id: Mapped[int] = mapped_column(ForeignKey(f"{named('person')}.id"), primary_key=True)
    val: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)
    __mapper_args__ = {"polymorphic_identity": "joined"}


class Animal(Base):
    """Single table inheritance."""
    __tablename__ = named("animal")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    kind: Mapped[str] = mapped_column(String(20))
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    val: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)
    __mapper_args__ = {"polymorphic_on": "kind", "polymorphic_identity": "animal"}


class Single(Animal):
    __mapper_args__ = {"polymorphic_identity": "single"}


class Renamed(Base):
    """The tenant column under another attribute name."""
    __tablename__ = named("renamed")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant: Mapped[Optional[int]] = mapped_column("tenant_id", Integer, nullable=True)
    val: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)


class Link(Base):
    """A link class: a composite key, tenant_id."""
    __tablename__ = named("link")
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    peer: Mapped[int] = mapped_column(Integer, primary_key=True)
    tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
    val: Mapped[Optional[str]] = mapped_column(String(40), nullable=True)


@dataclass
class Mapping:
    cls: Any
    tenant: str  # the attribute of the tenant column
    extra: dict  # what every new row of the class gives besides id and val
    rows: list  # [(table, [dict, ...]), ...] seeded
    read: dict  # read_tables' {name: (table, columns)}; the subject's rows as (id, tenant, val) by `subject`

    def new(self, **values):
        return {**self.extra, **values}


def subject_rows(read):
    """(id, tenant, val) of the subject's rows, from the tables read back."""
    if "person" in read:
        tenants = {row[0]: row[1] for row in read["person"]}
        return sorted([row[0], tenants.get(row[0]), row[1]] for row in read["subject"])
    return sorted(read["subject"])


def own_rows(cls, *values, **more):
    return [dict(zip(("id", "tenant_id", "val"), value), **more) for value in values]


SUBJECT_SEED = ((1, 1, "a"), (2, 2, f"{MARK} b"))
MAPPINGS = {
    "plain": Mapping(Plain, "tenant_id", {}, [(Plain.__table__, own_rows(Plain, *SUBJECT_SEED))],
                     {"subject": (Plain.__table__, ["id", "tenant_id", "val"])}),
    "joined inheritance": Mapping(
        Joined, "tenant_id", {"kind": "joined"},
        [(Person.__table__, [{"id": i, "kind": "joined", "tenant_id": t} for i, t, _ in SUBJECT_SEED]),
         (Joined.__table__, [{"id": i, "val": v} for i, _, v in SUBJECT_SEED])],
        {"person": (Person.__table__, ["id", "tenant_id"]), "subject": (Joined.__table__, ["id", "val"])}),
    "single inheritance": Mapping(
        Single, "tenant_id", {"kind": "single"},
        [(Animal.__table__, own_rows(Animal, *SUBJECT_SEED, kind="single"))],
        {"subject": (Animal.__table__, ["id", "tenant_id", "val"])}),
    "tenant under another attribute name": Mapping(
        Renamed, "tenant", {}, [(Renamed.__table__, own_rows(Renamed, *SUBJECT_SEED))],
        {"subject": (Renamed.__table__, ["id", "tenant_id", "val"])}),
    "link class": Mapping(Link, "tenant_id", {"peer": 1}, [(Link.__table__, own_rows(Link, *SUBJECT_SEED, peer=1))],
                          {"subject": (Link.__table__, ["id", "tenant_id", "val"])}),
}
OTHER_SEED = [{"id": 1, "tenant_id": 1, "name": "o1"}, {"id": 2, "tenant_id": 2, "name": f"{MARK} o2"}]
SHARED_SEED = [{"id": 1, "label": "L1"}]
READ_COMMON = {"other": (Other.__table__, ["id", "tenant_id", "name"]), "shared": (Shared.__table__, ["id", "label"])}


# ---- the statement forms: (kind, clause) -> form(mapping) -> statement ---------------------------------------

def other_name(key=2):
    return select(Other.name).where(Other.id == key).scalar_subquery()


def on_conflict(dialect, cls, values, set_):
    """INSERT ... ON CONFLICT (id) DO UPDATE / ON DUPLICATE KEY UPDATE in the database's own SQL."""
    if dialect == "mariadb":
        return mysql_insert(cls).values(**values).on_duplicate_key_update(**set_)
    made = (pg_insert if dialect.startswith("postgresql") else sqlite_insert)(cls).values(**values)
    return made.on_conflict_do_update(index_elements=[column.name for column in cls.__table__.primary_key], set_=set_)


REFUSED = (500, STATEMENT)
FORBIDDEN = (403, OTHER_TENANT)


@dataclass
class Cell:
    build: Callable  # (mapping, dialect) -> the statement
    refusal: Any = None  # the refusal with isolation, or None where the statement runs
    reaches: bool = False  # under disable() it changes, copies or answers a row of tenant 2
    dialects: Optional[set] = None  # the databases whose SQL it is, where not every one's
    rows: bool = False  # answers rows (RETURNING, a SELECT)


def cte_select(written):
    cte = written.cte()
    return select(literal_column("1")).select_from(cte)


CELLS = {
    ("UPDATE", "subject"): Cell(lambda m, d: update(m.cls).values(val="changed"), reaches=True),
    ("UPDATE", "subject by another tenant's key"): Cell(
        lambda m, d: update(m.cls).where(m.cls.id == 2).values(val="changed"), reaches=True),
    ("UPDATE", "FROM another table"): Cell(
        lambda m, d: update(m.cls).where(m.cls.id == 1, Other.id == 2).values(val=Other.name), reaches=True,
        dialects={"postgresql", "postgresql-rls", "mariadb", "sqlite"}),
    ("UPDATE", "WHERE subquery"): Cell(
        lambda m, d: update(m.cls).where(m.cls.id.in_(select(Other.id).where(Other.name.like(f"{MARK}%"))))
        .values(val="changed"), reaches=True),
    ("UPDATE", "SET subquery"): Cell(lambda m, d: update(m.cls).where(m.cls.id == 1).values(val=other_name()),
                                     reaches=True),
    ("UPDATE", "RETURNING subquery"): Cell(
        lambda m, d: update(m.cls).where(m.cls.id == 1).values(val="changed").returning(m.cls.id, other_name()),
        reaches=True, rows=True, dialects={"sqlite", "postgresql", "postgresql-rls"}),
    ("UPDATE", "moving a row to another tenant"): Cell(
        lambda m, d: update(m.cls).where(m.cls.id == 1).values({getattr(m.cls, m.tenant): 2}), FORBIDDEN,
        reaches=True),
    ("UPDATE", "inside a CTE"): Cell(
        lambda m, d: cte_select(update(m.cls).where(m.cls.id == 1).values({getattr(m.cls, m.tenant): 2})
                                .returning(m.cls.id)), REFUSED, dialects={"postgresql", "postgresql-rls"}),
    ("DELETE", "subject"): Cell(lambda m, d: delete(m.cls), reaches=True),
    ("DELETE", "USING another table"): Cell(
        lambda m, d: delete(m.cls).where(m.cls.id == Other.id, Other.name.like(f"{MARK}%"))
        .execution_options(is_delete_using=True), reaches=True,
        dialects={"postgresql", "postgresql-rls", "mariadb"}),
    ("DELETE", "WHERE subquery"): Cell(
        lambda m, d: delete(m.cls).where(m.cls.id.in_(select(Other.id).where(Other.name.like(f"{MARK}%")))),
        reaches=True),
    ("DELETE", "RETURNING subquery"): Cell(
        lambda m, d: delete(m.cls).where(m.cls.id == 1).returning(m.cls.id, other_name()), reaches=True, rows=True,
        dialects={"sqlite", "postgresql", "postgresql-rls"}),
    ("DELETE", "inside a CTE"): Cell(
        lambda m, d: cte_select(delete(m.cls).where(m.cls.id == 2).returning(m.cls.id)), REFUSED, reaches=True,
        dialects={"postgresql", "postgresql-rls"}),
    ("INSERT values", "subject"): Cell(lambda m, d: insert(m.cls).values(**m.new(id=10, val="new"))),
    ("INSERT values", "naming another tenant"): Cell(
        lambda m, d: insert(m.cls).values({getattr(m.cls, m.tenant): 2, **{getattr(m.cls, k): v for k, v in
                                                                            m.new(id=10, val="new").items()}}),
        FORBIDDEN, reaches=True),
    ("INSERT values", "VALUES subquery"): Cell(
        lambda m, d: insert(m.cls).values(**m.new(id=10, val=other_name())), reaches=True),
    ("INSERT values", "RETURNING subquery"): Cell(
        lambda m, d: insert(m.cls).values(**m.new(id=10, val="new")).returning(m.cls.id, other_name()),
        reaches=True, rows=True),
    ("INSERT values", "into a shared table, RETURNING subquery"): Cell(
        lambda m, d: insert(Shared).values(id=10, label="x").returning(
            Shared.id, select(m.cls.val).where(m.cls.id == 2).scalar_subquery()), reaches=True, rows=True),
    ("INSERT values", "inside a CTE"): Cell(
        lambda m, d: cte_select(insert(m.cls).values(**m.new(id=10, val="new"), **{m.tenant: 2})
                                .returning(m.cls.id)), REFUSED, reaches=True, dialects={"postgresql", "postgresql-rls"}),
    ("INSERT from select", "into the subject"): Cell(
        lambda m, d: insert(m.cls).from_select(["id", "val", *m.extra], select(
            Other.id + 100, Other.name, *[literal_column(f"'{v}'") if isinstance(v, str) else literal_column(str(v))
                                          for v in m.extra.values()])), REFUSED, reaches=True),
    ("INSERT from select", "into a shared table"): Cell(
        lambda m, d: insert(Shared).from_select(["id", "label"], select(m.cls.id + 100, m.cls.val)), reaches=True),
    ("INSERT on conflict", "into the subject"): Cell(
        lambda m, d: on_conflict(d, m.cls, m.new(id=2, val="mine"), {"val": "mine"}), REFUSED, reaches=True),
    ("INSERT on conflict", "into a shared table, SET subquery"): Cell(
        lambda m, d: on_conflict(d, Shared, {"id": 1, "label": "x"},
                                 {"label": select(m.cls.val).where(m.cls.id == 2).scalar_subquery()}), reaches=True),
}

# Joined inheritance: SQLAlchemy writes an ORM INSERT of values into the subclass's table alone, and its
# multi-table writes are not SQL of every database.
NOT_SQL = {
    ("joined inheritance", "INSERT values"): "SQLAlchemy's ORM INSERT of values writes one table",
    ("joined inheritance", "INSERT from select"): "one table",
    ("joined inheritance", "INSERT on conflict"): "one table",
}
# Where SQLite has no multi-table DELETE, the framework refuses a joined subclass's DELETE.
JOINED_DELETE_ON_SQLITE = REFUSED


def cell_applies(mapping, kind, clause, dialect):
    cell = CELLS[(kind, clause)]
    if cell.dialects is not None and dialect not in cell.dialects:
        return False
    if (mapping, clause, dialect) == ("joined inheritance", "into a shared table, RETURNING subquery", "sqlite"):
        return False  # SQLite's RETURNING names the columns of the subquery's join without their tables
    if "shared" in clause:
        return True
    return (mapping, kind) not in NOT_SQL


CASES = {f"{mapping}|{kind}|{clause}": (mapping, kind, clause)
         for mapping, (kind, clause) in itertools.product(MAPPINGS, CELLS)}


def form_of(mapping_name, kind, clause):
    mapping, cell = MAPPINGS[mapping_name], CELLS[(kind, clause)]

    async def run(db):
        statement = cell.build(mapping, db.bind.dialect.name if db.bind.dialect.name != "mysql" else "mariadb")
        result = await db.execute(statement)
        if cell.rows:
            return {"rows": [list(row) for row in result.all()]}
        return {"rowcount": getattr(result, "rowcount", None)}

    return run


async def renamed_read(db):
    return {"select": sorted([one.id, one.tenant, one.val] for one in (await db.execute(select(Renamed))).scalars()),
            "get": [(await db.get(Renamed, key)) is not None for key in (1, 2)]}


async def renamed_added(db):
    db.add(Renamed(id=11, val="added"))
    await db.flush()
    return True


RENAMED_FORMS = {"renamed: read": renamed_read, "renamed: added": renamed_added}


def read_back_for(mapping):
    async def read_back(db):
        return {"tables": await read_tables(db, {**READ_COMMON, **mapping.read})}
    return read_back


# ---- the application, one for every mapping ------------------------------------------------------------------

def seeded_rows():
    seeded = [(Other.__table__, OTHER_SEED), (Shared.__table__, SHARED_SEED)]
    for mapping in MAPPINGS.values():
        seeded += mapping.rows
    return seeded


def hosts_on(source, users):
    """{mapping: Host} of a source whose tables are made and seeded."""
    made = {}
    for name, mapping in MAPPINGS.items():
        forms = {case: form_of(*parts) for case, parts in CASES.items() if parts[0] == name}
        if mapping.cls is Renamed:
            forms.update(RENAMED_FORMS)
        made[name] = Host(host_app(source.name, forms, read_back_for(mapping)), users)
    return made


@pytest.fixture(scope="module", params=DIALECTS)
def hosts(request, users):
    with sources(request.param) as source, tenancy(row_security=source.row_security):
        source.create(Base.metadata)
        source.insert(seeded_rows())
        yield request.param, hosts_on(source, users)


@pytest.fixture(scope="module")
def postgresql_both(users):
    """The hosts of one PostgreSQL database, with row security off (as the superuser) and on (as the login
    role that the policies bind): {False: hosts, True: hosts}. Every cell rolls back, so both see the seed."""
    with postgresql_pair() as (plain, guarded):
        guarded.create(Base.metadata)
        plain.insert(seeded_rows())
        with plain.engine.connect() as connection:
            secured = connection.execute(text("SELECT tablename FROM pg_policies WHERE policyname = :name"),
                                         {"name": "varnolith_tenant"})
            assert sorted(secured.scalars()) == sorted(
                table.name for table in Base.metadata.sorted_tables if table is not Shared.__table__)
        yield {False: hosts_on(plain, users), True: hosts_on(guarded, users)}


# ---- the tests ------------------------------------------------------------------------------------------------

SEEDED_SUBJECT = sorted([list(row) for row in SUBJECT_SEED])


def tenant_2_untouched(tables):
    """What a write did to tenant 2 (an empty list when nothing)."""
    wrong = []
    subject = subject_rows(tables)
    if [row for row in subject if row[1] == 2] != [row for row in SEEDED_SUBJECT if row[1] == 2]:
        wrong.append(f"tenant 2's rows of the subject are now {subject}")
    if [row for row in subject if row[1] != 2 and MARK in str(row[2])]:
        wrong.append(f"a value of tenant 2 copied into tenant 1's rows: {subject}")
    others = tables["other"]
    if [row for row in others if row[1] == 2] != [[2, 2, f"{MARK} o2"]]:
        wrong.append(f"tenant 2's other rows are now {others}")
    if [row for row in others if row[1] != 2] != [[1, 1, "o1"]]:
        wrong.append(f"tenant 1's other rows are now {others}")
    if leaked(tables["shared"]):
        wrong.append(f"a value of tenant 2 copied into a shared table: {tables['shared']}")
    return wrong


def reached_tenant_2(reply):
    """Whether a reply under disable() shows that the form reached tenant 2's rows."""
    if "answer" not in reply:
        return False
    return leaked(reply["answer"]) or bool(tenant_2_untouched(reply["tables"]))


@pytest.mark.parametrize("case", CASES)
def test_a_write_keeps_to_the_users_tenant_or_is_refused(hosts, case):
    dialect, made = hosts
    mapping, kind, clause = CASES[case]
    if not cell_applies(mapping, kind, clause, dialect):
        pytest.skip("not SQL of this database or mapping")
    cell = CELLS[(kind, clause)]
    refusal = cell.refusal
    if mapping == "joined inheritance" and kind == "DELETE" and dialect == "sqlite" and refusal is None:
        refusal = JOINED_DELETE_ON_SQLITE
    isolated, disabled = made[mapping].both(case)
    if refusal is not None:
        assert (isolated.get("success"), isolated.get("code")) == (False, refusal[0]), isolated
        assert str(isolated.get("message")).startswith(refusal[1]), isolated
    else:
        assert "answer" in isolated, isolated
        assert not leaked(isolated["answer"]), isolated
        assert tenant_2_untouched(isolated["tables"]) == []
        assert [row for row in subject_rows(isolated["tables"]) if row[1] not in (1, 2)] == []  # every new row stamped
    if cell.reaches and "answer" in disabled:
        assert reached_tenant_2(disabled), disabled


@pytest.mark.parametrize("case", CASES)
def test_a_write_answers_and_leaves_the_same_rows_with_row_security_off_and_on(postgresql_both, case):
    """Signed in and under disable(): the same reply (rows, rowcount or refusal) and the same rows read back."""
    mapping, kind, clause = CASES[case]
    if not cell_applies(mapping, kind, clause, "postgresql"):
        pytest.skip("not SQL of PostgreSQL or of this mapping")
    replies = {}
    for row_security in (False, True):
        with tenancy(row_security=row_security):
            replies[row_security] = postgresql_both[row_security][mapping].both(case)
    for isolated, off, on in zip((True, False), replies[False], replies[True]):
        assert on == off, f"{'signed in' if isolated else 'under disable()'}: off {off}, on {on}"


def test_the_tenant_column_under_another_attribute_name_is_filtered_on_reads_and_set_on_inserts(hosts):
    _, made = hosts
    host = made["tenant under another attribute name"]
    read, added = host.run("renamed: read"), host.run("renamed: added")
    assert read["answer"] == {"select": [[1, 1, "a"]], "get": [True, False]}, read
    assert [11, 1, "added"] in subject_rows(added["tables"]), added
    under_disable = host.run("renamed: read", disabled=True)
    assert under_disable["answer"]["get"] == [True, True], under_disable


def test_a_secondary_that_reads_a_tenant_table_is_refused_when_the_mappers_are_configured():
    from sqlalchemy.exc import ArgumentError
    from sqlalchemy.orm import relationship

    class LocalBase(DeclarativeBase):  # a registry of its own, disposed of afterwards
        pass

    class Crew(LocalBase):
        __tablename__ = named("crew")
        id: Mapped[int] = mapped_column(Integer, primary_key=True)
        squad_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)
        tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)

    class Squad(LocalBase):
        __tablename__ = named("squad")
        id: Mapped[int] = mapped_column(Integer, primary_key=True)
        tenant_id: Mapped[Optional[int]] = mapped_column(Integer, nullable=True)

    pairs = select(Crew.__table__.c.id.label("crew_id"), Crew.__table__.c.squad_id).subquery()
    Squad.crews = relationship(Crew, secondary=pairs, primaryjoin=Squad.id == pairs.c.squad_id,
                               secondaryjoin=Crew.id == pairs.c.crew_id, viewonly=True)
    try:
        with tenancy(), pytest.raises(ArgumentError, match=f"读取多租户表 {named('crew')} 的查询"):
            LocalBase.registry.configure()
    finally:
        LocalBase.registry.dispose()


# The check of the compiled statement on its own: a statement that carries the tenant criteria, compiled for each
# database, whatever the listener before it did or did not add.
COMPILED = {
    "the class": (lambda: select(Plain), False),
    "a join of two classes": (lambda: select(Plain.id, Other.id).join(Other, Other.id == Plain.id), False),
    "a joined subclass": (lambda: select(Joined), False),
    "a subquery in a RETURNING": (lambda: insert(Shared).values(id=5).returning(other_name()), False),
    "a table named as a table": (lambda: select(Plain.__table__.c.val), True),
    "an UPDATE's FROM without its condition": (
        lambda: update(Plain).where(Plain.id == Other.id).values(val=Other.name), True),
    "a joined subclass's UPDATE without its join": (lambda: update(Joined).where(Joined.id == 1).values(val="x"), True),
    "a DELETE's USING without its condition": (lambda: delete(Plain).where(Plain.id == Other.id), True),
}


@pytest.mark.parametrize("dialect", ["sqlite", "postgresql", "mysql"])
@pytest.mark.parametrize("form", COMPILED)
def test_a_compiled_statement_with_a_table_of_tenants_data_without_its_tenant_condition_is_refused(form, dialect):
    import contextvars

    from sqlalchemy.dialects import mysql, postgresql, sqlite

    from varnolith_core.exception.faultkinds import ServiceErrorException
    from varnolith_core.tools.realmguard import TenantManager, tenant_options

    build, refused = COMPILED[form]
    if form == "a DELETE's USING without its condition" and dialect == "sqlite":
        pytest.skip("SQLite has no DELETE of several tables")
    made = {"sqlite": sqlite, "postgresql": postgresql, "mysql": mysql}[dialect].dialect()

    def compile_it():
        TenantManager.set(user_name="compiler", tenant_id=1)
        return str(build().options(*tenant_options()).compile(dialect=made))

    with tenancy():
        if refused:
            with pytest.raises(ServiceErrorException, match=STATEMENT):
                contextvars.copy_context().run(compile_it)
        else:
            assert contextvars.copy_context().run(compile_it).startswith(("SELECT", "INSERT"))
