"""The template builder: its set-up, the field and relationship lines, line wrapping, rendering and the
output tree with the schema registry module and the package markers."""

import datetime as dt
import os
import re
import shutil
from pathlib import Path

import jinja2
import pytest
from sqlalchemy import create_engine
from sqlmodel import Session, select

from conftest import PROJECT, REPO
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.generate import stencilwork
from varnolith_core.generate.cellmodel import MetaColumn
from varnolith_core.generate.config import GeneratorConfig
from varnolith_core.generate.linkmodel import MetaForeignColumn
from varnolith_core.generate.stencilwork import TemplateBuilder

MARKER_LINE = "# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 "


@pytest.fixture(autouse=True)
def factory_flag(monkeypatch):
    """Each test starts with the class flag on and leaves it as it found it; the engines are loaded
    in the project folder, before a test changes the working directory."""
    DatabaseEngine()
    monkeypatch.setattr(TemplateBuilder, "default_factory", True)


def col(name="f", type="str", **fields):
    values = dict(name=name, type=type, sa_type=None, nullable=False, default=None, is_primary=False)
    values.update(fields)
    return MetaColumn(**values)


def link(**fields):
    values = dict(schema_name="s", alias_index="", constrained_table="t_order", constrained_class="TOrder",
                  constrained_column="user_id", constrained_name="t_order", referred_table="t_user",
                  referred_class="TUser", referred_column="id", referred_name="t_user")
    values.update(fields)
    return MetaForeignColumn(**values)


# ---- field lines -------------------------------------------------------------------------

BASE, TABLE, RESPONSE = TemplateBuilder.format_column_base, TemplateBuilder.format_column, \
    TemplateBuilder.format_column_response
FK = 'foreign_key=f"{get_foreign_schema()}t_user.id"'


@pytest.mark.parametrize("column, base, table, response", [
    (col(), "f: str", "f: str", "f: str"),
    (col("id", "int", sa_type="BigInteger", is_primary=True),
     "id: int = Field(sa_type=BigInteger)",
     "id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)",
     "id: int = Field(sa_type=BigInteger)"),
    # the factory takes the place of the None default
    (col("id", "int", sa_type="BigInteger", nullable=True, is_primary=True),
     "id: Optional[int] = Field(default=None, sa_type=BigInteger)",
     "id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, nullable=True, sa_type=BigInteger)",
     "id: Optional[int] = Field(default=None, sa_type=BigInteger)"),
    # a 32-bit key is numbered by the database: None on a new row
    (col("id", "int", is_primary=True), "id: int",
     "id: Optional[int] = Field(default=None, primary_key=True)", "id: int"),
    # unless the database is known not to number it, and a key that refers to another row takes that row's
    # key: the caller gives both
    (col("id", "int", is_primary=True, autoincrement=False), "id: int", "id: int = Field(primary_key=True)",
     "id: int"),
    (col("a_id", "int", sa_type="BigInteger", is_primary=True, foreign_key=link()),
     "a_id: int = Field(sa_type=BigInteger)",
     "a_id: int = Field(\n        primary_key=True, sa_type=BigInteger, " + FK + ")",
     "a_id: int = Field(sa_type=BigInteger)"),
    # a date in a key is given by the caller; only an audit column or a column that the database fills with
    # the current time gets the current-time factory
    (col("day", "date", is_primary=True), "day: date", "day: date = Field(primary_key=True)", "day: date"),
    # a field under another name keeps the column's
    (col("from", "str", field_name="from_"), "from_: str", 'from_: str = Field(sa_column_kwargs={"name": "from"})',
     "from_: str"),
    # without the current-time factory a date or time stays null, or is required when NOT NULL
    (col("at", "NaiveDatetime", nullable=True), "at: Optional[NaiveDatetime] = Field(default=None)",
     "at: Optional[NaiveDatetime] = Field(default=None, nullable=True)",
     "at: Optional[NaiveDatetime] = Field(default=None)"),
    (col("d", "date"), "d: date", "d: date", "d: date"),
    # with it, a naive date-time gets the local time, an aware one the time in UTC
    (col("at", "NaiveDatetime", nullable=True, now_factory=True),
     "at: Optional[NaiveDatetime] = Field(default=None)",
     "at: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=True)",
     "at: Optional[NaiveDatetime] = Field(default=None)"),
    (col("at", "AwareDatetime", now_factory=True), "at: AwareDatetime",
     "at: AwareDatetime = Field(default_factory=lambda: datetime.now(timezone.utc))", "at: AwareDatetime"),
    # a plain datetime is stored aware by SQLModel: its factory is the aware one
    (col("at", "datetime", nullable=True, now_factory=True),
     "at: Optional[datetime] = Field(default=None)",
     "at: Optional[datetime] = Field(default_factory=lambda: datetime.now(timezone.utc), nullable=True)",
     "at: Optional[datetime] = Field(default=None)"),
    # a default of its own stays beside the factory
    (col("at", "NaiveDatetime", nullable=True, default="2020", now_factory=True),
     'at: Optional[NaiveDatetime] = Field(default="2020")',
     'at: Optional[NaiveDatetime] = Field(default="2020", default_factory=lambda: datetime.now(), nullable=True)',
     "at: Optional[NaiveDatetime] = Field(default=None)"),
    (col("d", "date", now_factory=True), "d: date",
     "d: date = Field(default_factory=lambda: datetime.now().date())", "d: date"),
    # a time of day with a time zone (PostgreSQL's timetz) takes aware values
    (col("t", "time", sa_type="TIME(timezone=True)", now_factory=True), "t: time",
     "t: time = Field(default_factory=lambda: datetime.now(timezone.utc).timetz(), sa_type=TIME(timezone=True))",
     "t: time"),
    (col("t", "time", nullable=True, now_factory=True), "t: Optional[time] = Field(default=None)",
     "t: Optional[time] = Field(default_factory=lambda: datetime.now().time(), nullable=True)",
     "t: Optional[time] = Field(default=None)"),
    # the database's current time: the factory, and the default carried into the table
    (col("last_update", "NaiveDatetime", server_default="CURRENT_TIMESTAMP", now_factory=True),
     "last_update: Optional[NaiveDatetime] = Field(default=None)",
     "last_update: Optional[NaiveDatetime] = Field(default_factory=lambda: datetime.now(), nullable=False,\n"
     + " " * 49 + 'sa_column_kwargs={"server_default": TextClause("CURRENT_TIMESTAMP")})',
     "last_update: NaiveDatetime"),
    # a NOT NULL column that the database fills: optional on a new row, its value in the reply
    (col("active", "bool", sa_type="Boolean", server_default="true"),
     "active: Optional[bool] = Field(default=None)",
     "active: Optional[bool] = Field(default=None, nullable=False, sa_type=Boolean,\n" + " " * 35
     + 'sa_column_kwargs={"server_default": TextClause("true")})', "active: bool"),
    (col("note", "str", nullable=True, server_default="'x''y'::text", field_name="note_"),
     "note_: Optional[str] = Field(default=None)",
     'note_: Optional[str] = Field(default=None, nullable=True, sa_column_kwargs={"name": "note",\n' + " " * 33
     + '"server_default": TextClause("\'x\'\'y\'::text")})', "note_: Optional[str] = Field(default=None)"),
    # a key that the database fills (a uuid default, an identity): no identifier factory
    (col("id", "uuid.UUID", is_primary=True, server_default="gen_random_uuid()"),
     "id: Optional[uuid.UUID] = Field(default=None)",
     "id: Optional[uuid.UUID] = Field(default=None, primary_key=True,\n" + " " * 36
     + 'sa_column_kwargs={"server_default": TextClause("gen_random_uuid()")})', "id: uuid.UUID"),
    (col("id", "int", sa_type="BigInteger", is_primary=True, autoincrement=True, generated="Identity(always=True)",
         read_only=True),
     "id: Optional[int] = Field(default=None, sa_type=BigInteger)",
     "id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger,\n" + " " * 30
     + "sa_column_args=[Identity(always=True)])", "id: int = Field(sa_type=BigInteger)"),
    (col("total", "Decimal", nullable=True, generated='Computed("price * qty", persisted=True)', read_only=True),
     "total: Optional[Decimal] = Field(default=None)",
     'total: Optional[Decimal] = Field(default=None, nullable=True, sa_column_args=[Computed("price * qty",\n'
     + " " * 37 + "persisted=True)])", "total: Optional[Decimal] = Field(default=None)"),
    # a type that SQLAlchemy does not know is never required; where a request cannot write it, it is a comment
    (col("spot", "Any", sa_type="NullType()", unknown_type=True), "spot: Optional[Any] = Field(default=None)",
     "spot: Optional[Any] = Field(default=None, nullable=False, sa_type=NullType())",
     "spot: Optional[Any] = Field(default=None)"),
    (col("geom", "Any", nullable=True, sa_type="NullType()", unknown_type=True, not_written="因为"), "# geom: 因为",
     "geom: Optional[Any] = Field(default=None, nullable=True, sa_type=NullType())",
     "geom: Optional[Any] = Field(default=None)"),
    # a key that stands in for a missing primary key is given by the caller, a 64-bit one too
    (col("code", "int", sa_type="BigInteger", is_primary=True, stand_in_key=True, autoincrement=False),
     "code: int = Field(sa_type=BigInteger)", "code: int = Field(primary_key=True, sa_type=BigInteger)",
     "code: int = Field(sa_type=BigInteger)"),
    (col("p", "Decimal", sa_type="Numeric", precision=10, scale=2),
     "p: Decimal = Field(max_digits=10, decimal_places=2)",
     "p: Decimal = Field(max_digits=10, decimal_places=2, sa_type=Numeric)",
     "p: Decimal"),
    (col("p", "Decimal", sa_type="Numeric", precision=10, scale=0),
     "p: Decimal = Field(max_digits=10)", "p: Decimal = Field(max_digits=10, sa_type=Numeric)", "p: Decimal"),
    (col("n", "int", default="0"), "n: int = Field(default=0)", "n: int = Field(default=0)", "n: int"),
    (col("pid", "int", default="-1", nullable=True), "pid: Optional[int] = Field(default=-1)",
     "pid: Optional[int] = Field(default=-1, nullable=True)", "pid: Optional[int] = Field(default=None)"),
    (col("name", "str", nullable=True, max_length=50, comment="名称"),
     'name: Optional[str] = Field(default=None, max_length=50, description="名称")',
     'name: Optional[str] = Field(default=None, max_length=50, nullable=True, description="名称")',
     'name: Optional[str] = Field(description="名称", default=None)'),
    (col("memo", "str", sa_type="Text"), "memo: str", "memo: str = Field(sa_type=Text)", "memo: str"),
    (col("big", "int", sa_type="BigInteger", nullable=True),
     "big: Optional[int] = Field(default=None, sa_type=BigInteger)",
     "big: Optional[int] = Field(default=None, nullable=True, sa_type=BigInteger)",
     "big: Optional[int] = Field(default=None, sa_type=BigInteger)"),
    # quoted values are written as string literals whose value is the text held
    (col("s", "str", default='"q"', comment='say "hi" \\ now'),
     's: str = Field(default="\\"q\\"", description="say \\"hi\\" \\\\ now")',
     's: str = Field(default="\\"q\\"", description="say \\"hi\\" \\\\ now")',
     's: str = Field(description="say \\"hi\\" \\\\ now")'),
    (col("user_id", "int", nullable=True, sa_type="BigInteger", foreign_key=link()),
     "user_id: Optional[int] = Field(default=None, sa_type=BigInteger)",
     "user_id: Optional[int] = Field(\n        default=None, nullable=True, sa_type=BigInteger, " + FK + ")",
     "user_id: Optional[int] = Field(default=None, sa_type=BigInteger)"),
    (col("x", "int", foreign_key=link(referred_table="t_{odd}", referred_column='c"d')),
     "x: int", 'x: int = Field(\n        foreign_key=f"{get_foreign_schema()}t_{{odd}}.c\\"d")', "x: int"),
    # a key over several columns is a constraint of the table: no key on its first column
    (col("x", "int", foreign_key=link(constrained_fields=("x", "y"), referred_fields=("a", "b"))), "x: int",
     "x: int", "x: int"),
])
def test_field_lines(column, base, table, response):
    assert BASE(column) == base
    assert TABLE(column) == table
    assert TemplateBuilder.format_column_table(column) == table
    assert RESPONSE(column) == response
    for line in (base, table, response):
        compile(f"class C:\n    {line}\n    pass\n", "<field>", "exec")
    assert "\n" not in base + response


DATED_ENTITY = """
from datetime import datetime, timezone
from typing import Optional
from pydantic import AwareDatetime, NaiveDatetime
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

class Base(SQLModel, registry=registry()):
    pass

class Row(Base, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    {line}
"""


@pytest.mark.parametrize("type, aware", [("NaiveDatetime", False), ("AwareDatetime", True), ("datetime", True)])
def test_date_time_factories_give_what_the_column_stores(type, aware):
    """A row whose date-time is left to the factory of its entity field line (the way create builds
    it, by validation) is stored, and reads back naive or aware as the annotation says."""
    namespace = {}
    exec(DATED_ENTITY.format(line=TABLE(col("at", type, nullable=True, now_factory=True))), namespace)
    row_class = namespace["Row"]
    engine = create_engine("sqlite://")
    row_class.metadata.create_all(engine)
    before = dt.datetime.now(dt.timezone.utc if aware else None)
    with Session(engine) as session:
        session.add(row_class.model_validate({}))
        session.commit()
    with Session(engine) as session:
        stored = session.exec(select(row_class)).one().at
    engine.dispose()
    assert (stored.tzinfo is not None) == aware
    assert before <= stored <= dt.datetime.now(dt.timezone.utc if aware else None)


@pytest.mark.parametrize("column, line", [
    (col("id", "int", sa_type="BigInteger", is_primary=True),
     "id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)"),
    (col("id", "int", nullable=True, is_primary=True),
     "id: Optional[int] = Field(default=None, primary_key=True, nullable=True)"),
])
def test_views_get_no_identifier_factory(monkeypatch, column, line):
    monkeypatch.setattr(TemplateBuilder, "default_factory", False)
    assert TABLE(column) == line


KEYS = 'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id]"}'
# the referred side never loads or rewrites the referring rows when its row is deleted
PARENT_KEYS = 'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id]", "passive_deletes": "all"}'


@pytest.mark.parametrize("fields, child, parent", [
    ({}, f'user: "TUser" = Relationship(back_populates="orders", {KEYS})',
     f'orders: list["TOrder"] = Relationship(back_populates="user", {PARENT_KEYS})'),
    (dict(alias_index="1"), f'user: "TUser" = Relationship(back_populates="orders1", {KEYS})',
     f'orders1: list["TOrder"] = Relationship(back_populates="user", {PARENT_KEYS})'),
    # the names that the schema walk gave: the attribute names of the relationships and columns
    (dict(property_name="buyer", plural_name="orders_", constrained_field="user_id_"),
     'buyer: "TUser" = Relationship(back_populates="orders_", '
     'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id_]"})',
     'orders_: list["TOrder"] = Relationship(back_populates="buyer", '
     'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id_]", "passive_deletes": "all"})'),
    # a key to its own table: the referring side names the other end
    (dict(constrained_column="reports_to", constrained_table="staff", constrained_class="Staff",
          constrained_name="staff", referred_table="staff", referred_class="Staff", referred_column="staff_id",
          referred_name="staff", property_name="reports_to_staff", plural_name="staffs"),
     'reports_to_staff: "Staff" = Relationship(back_populates="staffs", sa_relationship_kwargs='
     '{"foreign_keys": "[Staff.reports_to]", "remote_side": "[Staff.staff_id]"})',
     'staffs: list["Staff"] = Relationship(back_populates="reports_to_staff", '
     'sa_relationship_kwargs={"foreign_keys": "[Staff.reports_to]", "passive_deletes": "all"})'),
    # a key over several columns joins on all of them, on both sides and as a key to its own table
    (dict(constrained_fields=("line_order", "line_no"), referred_fields=("order_id", "no"), property_name="line"),
     'line: "TUser" = Relationship(back_populates="orders", '
     'sa_relationship_kwargs={"foreign_keys": "[TOrder.line_order, TOrder.line_no]"})',
     'orders: list["TOrder"] = Relationship(back_populates="line", '
     'sa_relationship_kwargs={"foreign_keys": "[TOrder.line_order, TOrder.line_no]", "passive_deletes": "all"})'),
    (dict(constrained_class="TUser", constrained_fields=("a", "b"), referred_fields=("x", "y"), property_name="up",
          plural_name="downs"),
     'up: "TUser" = Relationship(back_populates="downs", '
     'sa_relationship_kwargs={"foreign_keys": "[TUser.a, TUser.b]", "remote_side": "[TUser.x, TUser.y]"})',
     'downs: list["TUser"] = Relationship(back_populates="up", '
     'sa_relationship_kwargs={"foreign_keys": "[TUser.a, TUser.b]", "passive_deletes": "all"})'),
])
def test_relationship_lines(fields, child, parent):
    key = link(**fields)
    assert TemplateBuilder.format_column_child(key) == child
    assert TemplateBuilder.format_column_parent(key) == parent


def test_a_record_without_a_field_fails():
    with pytest.raises(AttributeError):
        BASE(object())


# ---- line wrapping ---------------------------------------------------------------------------

WRAP = TemplateBuilder._format_line_output


@pytest.mark.parametrize("text, prefix, result", [
    ("", 20, ""),
    ("\n", 20, "\n"),
    ("a,b", 20, "a, b"),
    ("a,    b", 20, "a, b"),
    ("a ,b", 20, "a , b"),
    ("a,", 0, "a,"),
    ("a, ", 0, "a,"),
    ("  lead, x", 4, "lead, x"),
    ("x\n  \ny", 4, "x\n\n    y"),
    ("A" * 60 + "," + "B" * 51, 11, "A" * 60 + ", " + "B" * 51),  # exactly 113 characters
    ("A" * 60 + "," + "B" * 52, 11, "A" * 60 + ",\n" + " " * 11 + "B" * 52),
    ("A" * 60 + "," + "B" * 48, 10, "A" * 60 + ", " + "B" * 48),  # exactly 110
    ("A" * 60 + "," + "B" * 49, 10, "A" * 60 + ",\n" + " " * 10 + "B" * 49),
    ("C" * 130, 12, "C" * 130),  # a segment is never split
    ("C" * 130 + ",d", 12, "C" * 130 + ",\n" + " " * 12 + "d"),
    ("C" * 130 + ",d" + "e" * 110, 12, "C" * 130 + ",\n" + " " * 12 + "d" + "e" * 110),
    # a string literal is never cut and never changed, whatever quotes and commas it holds
    ('d="x,   y"', 20, 'd="x,   y"'),
    ("s='a,b', t=\"c\\\",  d\",u", 20, "s='a,b', t=\"c\\\",  d\", u"),
    ("a=1," + 'description="' + "w, " * 60 + '"', 10, "a=1,\n" + " " * 10 + 'description="' + "w, " * 60 + '"'),
])
def test_line_wrapping(text, prefix, result):
    assert WRAP(text, prefix) == result


def test_long_lines_break_between_options():
    column = col("name", "str", nullable=True, max_length=50, comment="很长的说明" * 20)
    lines = BASE(column).split("\n")
    indent = len("name: Optional[str]") + 13
    assert len(lines) == 2 and all(len(line) <= 113 for line in lines[:1])
    assert lines[0] == "name: Optional[str] = Field(default=None, max_length=50,"
    assert lines[1] == " " * indent + 'description="' + "很长的说明" * 20 + '")'


def test_linked_field_lines_indent_their_options_by_eight():
    column = col("a_rather_long_column_name_id", "int", nullable=True, sa_type="BigInteger", max_length=None,
                 comment="说明文字" * 12, foreign_key=link(referred_table="t_" + "x" * 40))
    lines = TABLE(column).split("\n")
    assert lines[0] == "a_rather_long_column_name_id: Optional[int] = Field("
    assert all(line.startswith(" " * 8) and not line.startswith(" " * 9) for line in lines[1:])
    assert len(lines) >= 3 and len(lines[1]) <= 118 and all(len(line) <= 110 for line in lines[2:])
    compile(f"class C:\n    {TABLE(column)}\n", "<field>", "exec")


# ---- set-up ------------------------------------------------------------------------------------

def builder(sqlpool_name="Main", output_path=None, **fields):
    return TemplateBuilder(config=GeneratorConfig(sqlpool_name=sqlpool_name, output_path=output_path, **fields))


@pytest.mark.parametrize("output_path, expected", [
    (None, lambda: PROJECT / "src" / "varnolith_generate"),
    ("", lambda: PROJECT / "src" / "varnolith_generate"),
    ("~/generated", lambda: Path.home() / "generated"),
    ("/tmp/vn-absolute-out", lambda: Path("/tmp/vn-absolute-out")),
    ("./app/out", lambda: PROJECT / "app" / "out"),  # "./" is not part of the path's text
    ("../sibling", lambda: Path.cwd().parent / "sibling"),
    ("app/out", lambda: PROJECT / "app" / "out"),
])
def test_output_folder(output_path, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert builder("Pg", output_path=output_path).output == expected()


def test_setup_of_the_builder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "templates").mkdir()  # the project's own templates
    lite, pg = builder("Main"), builder("Pg")
    assert (lite.support_schema, pg.support_schema) == (False, True)
    assert lite._engine is DatabaseEngine().get_engine("Main") and lite._sqlpool is DatabaseEngine()
    assert lite._inspector.engine is lite._engine
    assert (lite._output_db_engine_name, lite._foreign_keys) == ("Main", [])
    env = lite._env
    assert (env.trim_blocks, env.lstrip_blocks, env.keep_trailing_newline, env.autoescape) == (True, True, True, False)
    assert isinstance(env.loader, jinja2.FileSystemLoader) and env.loader.searchpath == ["templates"]
    # without a folder of its own the project renders the package's templates, those of this repository
    (tmp_path / "templates").rmdir()
    package = Path(stencilwork.__file__).parent / "templates"
    assert builder("Main")._env.loader.searchpath == [str(package)]
    assert sorted(path.name for path in package.glob("*.txt")) == sorted(path.name for path in (REPO / "templates").iterdir())
    for path in (REPO / "templates").iterdir():
        assert (package / path.name).read_text(encoding="utf-8") == path.read_text(encoding="utf-8")
    ours = [name for name in env.filters if name.startswith("format_column")]
    assert ours == ["format_column_base", "format_column_response", "format_column_database",
                    "format_column_parent", "format_column_child"]
    column = col("id", "int", is_primary=True)
    assert env.filters["format_column_database"](column) == TemplateBuilder.format_column(column)
    assert TemplateBuilder.__doc__ == "模版工具"


def test_setup_failures():
    with pytest.raises(KeyError, match="没有名为 'Nowhere' 的数据源") as refused:
        builder("Nowhere")
    assert refused.value.__cause__ is None and refused.value.__suppress_context__
    with pytest.raises(AttributeError):
        TemplateBuilder(config=object())
    with pytest.raises(TypeError):
        TemplateBuilder(GeneratorConfig(sqlpool_name="Main"))


def test_the_factory_flag_is_one_for_every_builder(tmp_path):
    engine = create_engine(f"sqlite:///{tmp_path / 'v.db'}")
    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE t (id integer PRIMARY KEY)")
        connection.exec_driver_sql("CREATE VIEW v AS SELECT id FROM t")
    one, other = builder(), builder("Pg")
    DatabaseEngine()._pools["GenFlag"] = engine
    try:
        viewing = builder("GenFlag")
        view = viewing.get_view_meta("v", None, "s")
        key = view._columns[0]
        assert other._env.filters["format_column_database"](key) == "id: Optional[int] = Field(default=None, " \
                                                                    "primary_key=True, nullable=True, " \
                                                                    'description="无主键-全部列为主键")'
        viewing.get_table_meta("t", None, "s")
        big_key = col("id", "int", sa_type="BigInteger", is_primary=True)
        assert "default_factory=get_primary_id" in one._env.filters["format_column_database"](big_key)
    finally:
        del DatabaseEngine()._pools["GenFlag"]
        engine.dispose()


def test_schema_names(monkeypatch):
    pg = builder("Pg")
    names = pg.get_schema_names()
    assert "public" in names and "information_schema" not in names
    monkeypatch.setattr(pg._inspector, "get_schema_names", lambda: ["main", "a", "information_schema", "main"])
    assert pg.get_schema_names() == ["a", "main"]
    assert builder("Main").get_schema_names() == []


@pytest.mark.parametrize("dialect, reported, walked", [
    ("postgresql", ["pg_catalog", "pg_toast", "pg_temp_3", "public", "information_schema", "sys"], ["public", "sys"]),
    ("mysql", ["information_schema", "mysql", "performance_schema", "sys", "shop", "pg_x"], ["shop", "pg_x"]),
    ("mariadb", ["mysql", "sys", "shop"], ["shop"]),
    ("sqlite", ["main", "sys"], ["sys"]),
])
def test_the_servers_own_schemas_are_skipped(monkeypatch, dialect, reported, walked):
    pg = builder("Pg")
    monkeypatch.setattr(pg._inspector, "get_schema_names", lambda: list(reported))
    monkeypatch.setattr(pg._inspector.dialect, "name", dialect)
    assert pg.get_schema_names() == walked


# ---- rendering and the output tree ------------------------------------------------------------

def registry_text(schema, engine, year):
    lines = [
        "#!/usr/bin/env python3",
        "# -*- coding:utf-8 -*-",
        f"# Copyright (c) {year} Orvanta. Generated code.",
        "",
        "from sqlalchemy.orm import registry",
        "from sqlmodel import SQLModel",
        "",
        "from varnolith_core import DatabaseEngine, RunningConfig",
        "",
        f"{schema}_registry = registry()",
        "",
        "",
        f"class RegistryModel(SQLModel, registry={schema}_registry):",
        "    ...",
        "    ",
        "    ",
        "# 用于 Controller ",
        "def get_engine_name() -> str:",
        f'    return RunningConfig.get_engine_name("{engine}", "{schema}")',
        "    ",
        "",
        "# noinspection DuplicatedCode",
        f'setattr({schema}_registry, "engine_name", get_engine_name())',
        "",
        "",
        "# 用于 Controller ",
        "def get_schema_name() -> str | None:",
        f'    return RunningConfig.get_controller_schema("{schema}")',
        "",
        "",
        '# SQLModel 类: __table_args__ = {"schema": "用于这里"}',
        "def get_table_schema() -> str | None:",
        "    if DatabaseEngine().support_schema(name=get_engine_name()):",
        f'        return RunningConfig.get_sqlmodel_schema("{schema}")',
        "    return None",
        "    ",
        "    ",
        '# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id"',
        "def get_foreign_schema() -> str:",
        "    table_schema = get_table_schema()",
        '    return table_schema + "." if table_schema else ""          ',
    ]
    return "\n".join(lines) + "\n "


def marker_text(year):
    return ("#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n"
            f"# Copyright (c) {year} Orvanta. Generated code.\n\n{MARKER_LINE}\n")


# a comment line, so that the rendered module compiles
CONTEXT_TEMPLATE = (
    "# {{ file_name }}|{{ class_name }}|{{ table_or_view_name }}|{{ base_columns | map(attribute='name') | join(',') }}"
    "|{{ database_columns | map(attribute='name') | join(',') }}"
    "|{{ response_columns | map(attribute='name') | join(',') }}|{{ foreign_child_columns | length }}"
    "|{{ foreign_parent_columns | length }}|{{ comment | tojson }}|{{ table_args }}|{{ schema_name }}"
    "|{{ generated_date }}|{{ entity_imports | length }}|{{ db_engine_name }}|{{ auth_role_name }}|{{ schema_name2 }}"
)


@pytest.fixture
def rendering(tmp_path, monkeypatch):
    """A builder over a SQLite file with the table orders, working in a folder with the templates
    (the repository's and a context dump); its output folder is out/."""
    work = tmp_path / "work"
    shutil.copytree(REPO / "templates", work / "templates")
    (work / "templates" / "context.txt").write_text(CONTEXT_TEMPLATE, encoding="utf-8")
    (work / "templates" / "broken.txt").write_text("{% for x in %}", encoding="utf-8")
    (work / "templates" / "no_python.txt").write_text("class {{ class_name }}(:", encoding="utf-8")
    (work / "templates" / "failing.txt").write_text("{{ base_columns[0] | format_column_parent }}", encoding="utf-8")
    monkeypatch.chdir(work)
    engine = create_engine(f"sqlite:///{tmp_path / 'shop.db'}")
    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE orders (id integer PRIMARY KEY, note varchar(20), tenant_id integer)")
    monkeypatch.setitem(DatabaseEngine()._pools, "Shop", engine)
    yield builder("Shop", output_path=str(work / "out"))
    engine.dispose()


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_first_render_writes_the_module_the_registry_and_the_markers(rendering):
    meta = rendering.get_table_meta("orders", None, "sales")
    out = rendering.output
    rendering.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    assert tree(out) == ["sales/__init__.py", "sales/generate/__init__.py", "sales/generate/entity_table/__init__.py",
                         "sales/generate/entity_table/orders.py"]
    year = dt.datetime.now().year
    assert (out / "sales/__init__.py").read_text(encoding="utf-8") == registry_text("sales", "Shop", year)
    for marker in ("sales/generate/__init__.py", "sales/generate/entity_table/__init__.py"):
        assert (out / marker).read_text(encoding="utf-8") == marker_text(year)
    entity = (out / "sales/generate/entity_table/orders.py").read_text(encoding="utf-8")
    assert "class Orders(RegistryModel, table=True):" in entity
    assert "    id: Optional[int] = Field(default=None, primary_key=True, nullable=True)" in entity
    compile(entity, "orders.py", "exec")
    compile((out / "sales/__init__.py").read_text(encoding="utf-8"), "__init__.py", "exec")

    for marker in ("sales/generate/__init__.py", "sales/generate/entity_table/__init__.py"):
        (out / marker).write_text("old", encoding="utf-8")
    (out / "sales/generate/custom").mkdir()
    rendering.render_template(meta_model=meta, template_name="table_controller.txt", child_path="controller_table")
    assert tree(out) == ["sales/__init__.py", "sales/generate/__init__.py",
                         "sales/generate/controller_table/__init__.py", "sales/generate/controller_table/orders.py",
                         "sales/generate/entity_table/__init__.py", "sales/generate/entity_table/orders.py"]
    for marker in ("sales/generate/__init__.py", "sales/generate/entity_table/__init__.py"):
        assert (out / marker).read_text(encoding="utf-8") == marker_text(year)
    compile((out / "sales/generate/controller_table/orders.py").read_text(encoding="utf-8"), "c.py", "exec")


# a host's own registry module: its names defined or imported in its own ways
OWN_REGISTRY = """# edited by hand
from shared.registry import RegistryModel as RegistryModel, get_table_schema
get_foreign_schema = get_table_schema
def get_engine_name():
    return "Main"
class get_schema_name: ...
"""


def test_the_registry_module_belongs_to_the_host_once_written(rendering):
    meta = rendering.get_table_meta("orders", None, "sales")
    registry = rendering.output / "sales" / "__init__.py"
    rendering.save_init_file(meta)
    for own in (OWN_REGISTRY, "from shared.registry import *\n"):
        registry.write_text(own, encoding="utf-8")
        rendering.save_init_file(meta_model=meta)
        assert registry.read_text(encoding="utf-8") == own
    registry.unlink()
    rendering.save_init_file(meta)
    assert registry.read_text(encoding="utf-8").startswith("#!/usr/bin/env python3\n")
    assert tree(rendering.output) == ["sales/__init__.py", "sales/generate/__init__.py"]


@pytest.mark.parametrize("own, missing", [
    ("# edited by hand\n", "RegistryModel, get_table_schema, get_foreign_schema, get_engine_name, get_schema_name"),
    (OWN_REGISTRY.replace("get_foreign_schema =", "foreign ="), "get_foreign_schema"),
])
def test_a_registry_module_without_the_registry_stops_the_generator(rendering, own, missing):
    """Every generated module would fail to import: nothing more is written into the package."""
    meta = rendering.get_table_meta("orders", None, "sales")
    registry = rendering.output / "sales" / "__init__.py"
    registry.parent.mkdir(parents=True)
    registry.write_text(own, encoding="utf-8")
    for render in (lambda: rendering.render_template(meta_model=meta, template_name="table_entity.txt",
                                                     child_path="entity_table"),
                   lambda: rendering.save_init_file(meta)):
        with pytest.raises(RuntimeError) as stopped:
            render()
        assert str(stopped.value) == (f"{registry} 已存在，但没有定义生成的模块从中导入的名称: {missing}。"
                                      "请在其中定义它们，或删除该文件由生成器重新写出")
    assert tree(rendering.output) == ["sales/__init__.py"]


def test_template_context(rendering):
    meta = rendering.get_table_meta("orders", None, "sales")
    rendering.render_template(meta_model=meta, template_name="context.txt", child_path="entity_table")
    text = (rendering.output / "sales/generate/entity_table/orders.py").read_text(encoding="utf-8")
    fields = text[2:].split("|")
    assert fields[:12] == ["orders", "Orders", "orders", "note", "id,note,tenant_id", "id,note", "0", "0", '""',
                           '{"schema": get_table_schema()}', "sales", fields[11]]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", fields[11])
    assert fields[12:] == [str(len(meta.entity_imports)), "Shop", "sales", "sales."]
    meta.comment = None
    rendering.render_template(meta_model=meta, template_name="context.txt", child_path="entity_table")
    assert (rendering.output / "sales/generate/entity_table/orders.py").read_text(encoding="utf-8")[2:].split("|")[8] == '""'


@pytest.mark.parametrize("template_name, error", [
    ("missing.txt", jinja2.TemplateNotFound),
    ("broken.txt", jinja2.TemplateSyntaxError),
    ("failing.txt", AttributeError),
    # a module that Python cannot read is never written
    ("no_python.txt", SyntaxError),
])
def test_template_failures_write_nothing(rendering, template_name, error):
    meta = rendering.get_table_meta("orders", None, "sales")
    with pytest.raises(error):
        rendering.render_template(meta_model=meta, template_name=template_name, child_path="entity_table")
    assert not rendering.output.exists()


def test_a_meta_model_without_schema_name_is_refused_before_writing(rendering):
    meta = rendering.get_table_meta("orders", None, None)
    assert meta.schema_name is None
    with pytest.raises(ValueError, match="请在 GeneratorConfig 中设置 default_schema_name"):
        rendering.render_template(meta_model=meta, template_name="context.txt", child_path="entity_table")
    assert not rendering.output.exists()


@pytest.mark.parametrize("arguments, name", [
    (dict(template_name=1, child_path="entity_table"), "template_name"),
    (dict(template_name="context.txt", child_path=Path("entity_table")), "child_path"),
])
def test_render_arguments_are_text(rendering, arguments, name):
    meta = rendering.get_table_meta("orders", None, "sales")
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        rendering.render_template(meta_model=meta, **arguments)
    with pytest.raises(TypeError):
        rendering.render_template(meta, **arguments)


def test_rendering_twice_keeps_the_second_text(rendering):
    meta = rendering.get_table_meta("orders", None, "sales")
    target = rendering.output / "sales/generate/entity_table/orders.py"
    rendering.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    rendering.render_template(meta_model=meta, template_name="context.txt", child_path="entity_table")
    assert target.read_text(encoding="utf-8").startswith("# orders|Orders|")


def test_saving_a_file(tmp_path, monkeypatch):
    folder = tmp_path / "a" / "b"
    TemplateBuilder._save_to_file("first 一", folder, "m")
    TemplateBuilder._save_to_file(content="x", save_path=folder, file_name="m")
    assert (folder / "m.py").read_bytes() == b"x"
    for arguments in (dict(content=b"x", save_path=folder, file_name="m"),
                      dict(content="x", save_path=folder, file_name=None)):
        with pytest.raises(TypeError, match="has incorrect type"):
            TemplateBuilder._save_to_file(**arguments)
    opened = []
    real_open = open
    monkeypatch.setattr(stencilwork, "open", lambda *a, **k: opened.append(real_open(*a, **k)) or opened[-1])
    with pytest.raises(UnicodeEncodeError):
        TemplateBuilder._save_to_file("\ud800", folder, "bad")
    assert opened[0].closed
    assert os.path.exists(folder / "bad.py")


@pytest.mark.parametrize("name", ["../up", "a/b", "a\\b", ".", ".."])
def test_names_from_the_database_stay_inside_the_output_folder(rendering, tmp_path, name):
    with pytest.raises(ValueError, match="名称不能用作文件或文件夹名"):
        TemplateBuilder._save_to_file("x", tmp_path / "inside", name)
    meta = rendering.get_table_meta("orders", None, "sales")
    meta.schema_name = name
    for render in (lambda: rendering.render_template(meta_model=meta, template_name="context.txt",
                                                     child_path="entity_table"),
                   lambda: rendering.save_init_file(meta)):
        with pytest.raises(ValueError):
            render()
    meta.schema_name, meta.file_name = "sales", name
    with pytest.raises(ValueError):
        rendering.render_template(meta_model=meta, template_name="context.txt", child_path="entity_table")
    written = {p for p in tmp_path.rglob("*") if p.is_file()}
    assert written == {tmp_path / "shop.db", *(tmp_path / "work" / "templates").iterdir()}
