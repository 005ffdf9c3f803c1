"""The generation walk in fresh interpreters, against SQLite files and PostgreSQL schemas: the written
tree, its modules and their log, and the generated entity modules imported and used."""

import ast
import shutil
import sqlite3

import pytest

from conftest import REPO, Emitted, settings

LINE = "-" * 60
PG = {"name": "Pg", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "postgres",
      "database": "test"}
LITE = {"name": "Lite", "dialect": "sqlite", "database": "data/lite.db"}

LITE_DDL = """
CREATE TABLE t_user (id bigint NOT NULL PRIMARY KEY, name varchar(50) NOT NULL, email varchar(120),
                     sort_order integer, create_at timestamp, tenant_id bigint);
CREATE TABLE t_order (order_id integer NOT NULL PRIMARY KEY, order_pid integer, user_id bigint REFERENCES t_user (id),
                      price numeric(10, 2), born date);
CREATE VIEW v_user_order AS SELECT u.id, u.name, o.price FROM t_user u JOIN t_order o ON o.user_id = u.id;
"""

PG_SHOP = """
CREATE TABLE t_dept (id bigint NOT NULL PRIMARY KEY, name varchar(40) NOT NULL, sort_order integer);
COMMENT ON TABLE t_dept IS '部门';
COMMENT ON COLUMN t_dept.name IS '名称,简称';
CREATE TABLE t_staff (staff_id bigint NOT NULL PRIMARY KEY, staff_pid bigint, dept_id bigint REFERENCES t_dept (id),
                      salary numeric(10, 2), hired date, create_at timestamp, tenant_id bigint);
CREATE TABLE grade (dept_id bigint NOT NULL REFERENCES t_dept (id), level_id integer NOT NULL, label text,
                    PRIMARY KEY (dept_id, level_id));
CREATE VIEW v_staff AS SELECT s.staff_id, s.salary, d.name FROM t_staff s JOIN t_dept d ON d.id = s.dept_id;
"""

PG_HR = """
CREATE TABLE note (id integer NOT NULL PRIMARY KEY, body text);
CREATE VIEW v_note AS SELECT id, body FROM note;
"""

WALK = """
from varnolith_core.generate.config import GeneratorConfig
from varnolith_core.services.scaffolder import GeneratorService
service = GeneratorService(GeneratorConfig(sqlpool_name={name!r}, output_path="out", default_schema_name={default!r}))
"""

CONTROLLER_NAMES = {"AuthController", "RouterConfig", "get_engine_name", "get_schema_name"}


@pytest.fixture
def walk_project(project_factory):
    """project(*databases, sqlite_ddl=None, templates=True) -> a project folder whose configuration lists
    `databases`, with the generation templates and, when given, data/lite.db made from `sqlite_ddl`."""

    def make(*databases, sqlite_ddl=None, templates=True):
        folder = project_factory(settings(storage={"database": list(databases), "redis": [], "disk": []}))
        if templates:
            shutil.copytree(REPO / "templates", folder / "templates")
        if sqlite_ddl:
            with sqlite3.connect(folder / "data" / "lite.db") as connection:
                connection.executescript(sqlite_ddl)
        return folder

    return make


def run_walk(run_python, folder, code, *, name="Lite", default="sales", check=True):
    from conftest import EMIT_PRELUDE

    ran = run_python(EMIT_PRELUDE + WALK.format(name=name, default=default) + code, cwd=folder)
    if check:
        ran.check()
    return Emitted(ran)


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*.py"))


def text(folder, path):
    return (folder / path).read_text(encoding="utf-8")


def tree_of(schema, tables, views):
    paths = [f"{schema}/__init__.py", f"{schema}/generate/__init__.py"]
    for kind, names in (("table", tables), ("view", views)):
        for child in (f"controller_{kind}", f"entity_{kind}"):
            if names:
                paths.append(f"{schema}/generate/{child}/__init__.py")
            paths += [f"{schema}/generate/{child}/{name}.py" for name in names]
    return sorted(paths)


def imported_names(source):
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.ImportFrom):
            names |= {alias.name for alias in node.names}
    return names


# ---- SQLite ------------------------------------------------------------------------------------

def test_walk_of_a_sqlite_database(walk_project, run_python):
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL)
    ran = run_walk(run_python, folder, "service.generator_all()")
    out = folder / "out"
    assert files(out) == tree_of("sales", ["t_order", "t_user"], ["v_user_order"])
    assert ran.messages("INFO") == [
        LINE, "database -> 2 tables: ['t_order', 't_user']", "sales - t_order", "sales - t_user",
        "database -> 1 views: ['v_user_order']", "sales - v_user_order"]

    order = text(out, "sales/generate/entity_table/t_order.py")
    for line in [
        "from datetime import date\n",
        "from sqlalchemy import BigInteger, Numeric",
        "from ... import RegistryModel, get_table_schema, get_foreign_schema",
        "if TYPE_CHECKING:\n    from .t_user import TUser",
        "class TOrder(RegistryModel, table=True):",
        '    __tablename__ = "t_order"',
        '    __table_args__ = {"schema": get_table_schema()}',
        # a 32-bit key: the database numbers it
        "    order_id: Optional[int] = Field(default=None, primary_key=True)",
        "    user_id: Optional[int] = Field(\n        default=None, nullable=True, sa_type=BigInteger, "
        'foreign_key=f"{get_foreign_schema()}t_user.id")',
        "    order_pid: Optional[int] = Field(default=-1, nullable=True)",
        # a date without a default stays null
        "    born: Optional[date] = Field(default=None, nullable=True)",
        '    user: "TUser" = Relationship(back_populates="orders", '
        'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id]"})',
        "from . import t_user as _t_user  # noqa: F401",
        "class TOrderCreate(TOrderBase):",
        "class TOrderResponse(BaseResponse):",
    ]:
        assert line in order
    user = text(out, "sales/generate/entity_table/t_user.py")
    assert '    orders: list["TOrder"] = Relationship(back_populates="user", ' \
           'sa_relationship_kwargs={"foreign_keys": "[TOrder.user_id]", "passive_deletes": "all"})' in user
    assert "    sort_order: Optional[int] = Field(default=10, nullable=True)" in user
    assert "tenant_id" not in user.split("class TUserResponse")[1]
    view = text(out, "sales/generate/entity_view/v_user_order.py")
    assert "from sqlmodel import Field\nfrom varnolith_core import BaseResponse\n" in view
    assert ('    id: Optional[int] = Field(default=None, primary_key=True, nullable=True, sa_type=BigInteger,\n'
            + " " * 30 + 'description="无主键-全部列为主键")') in view
    for path in files(out):
        ast.parse(text(out, path))
    controller = text(out, "sales/generate/controller_table/t_user.py")
    assert {"TUser", "TUserCreate", "TUserUpdate", "TUserResponse"} | CONTROLLER_NAMES - {"RouterConfig"} \
        <= imported_names(controller)
    assert 'table_name="t_user"' in controller
    assert "RouterConfig(enabled=False)" in text(out, "sales/generate/controller_view/v_user_order.py")


USE_SQLITE_ENTITIES = """
import sys
from datetime import date, datetime
from decimal import Decimal
from sqlalchemy import create_engine, inspect
from sqlalchemy.orm import configure_mappers
from sqlmodel import Session, select

sys.path.insert(0, "out")
import sales
from sales.generate.entity_table.t_user import TUser, TUserCreate, TUserResponse
from sales.generate.entity_table.t_order import TOrder
from sales.generate.entity_view.v_user_order import VUserOrder, VUserOrderResponse
configure_mappers()
emit([sales.sales_registry.engine_name, sales.get_engine_name(), sales.get_schema_name(), sales.get_table_schema(),
      sales.get_foreign_schema(), sorted(sales.sales_registry.metadata.tables)])

engine = create_engine("sqlite:///data/copy.db")
sales.sales_registry.metadata.create_all(engine, tables=[TUser.__table__, TOrder.__table__])
emit({t: [c["name"] for c in inspect(engine).get_columns(t)] for t in ("t_user", "t_order")})
with Session(engine) as session:
    user = TUser.model_validate(TUserCreate(name="ann"))  # create_at: left to its factory
    order = TOrder(user=user, price=Decimal("1.50"))
    session.add(order)
    session.commit()
    stored = session.exec(select(TOrder)).one()
    # the timestamp column keeps the factory's naive local time
    emit([type(user.id).__name__, user.id > 0, user.sort_order, stored.user.create_at.tzinfo is None
          and isinstance(stored.user.create_at, datetime),
          stored.order_pid, stored.born is None, stored.user.name, [o.order_id for o in user.orders]
          == [stored.order_id], stored.price == Decimal("1.5")])
    emit(sorted(TUserResponse.model_validate(user).model_dump()))
    emit(sorted(VUserOrder.__table__.c.keys()) + [c.name for c in VUserOrder.__table__.primary_key])
"""


def test_generated_sqlite_entities_build_their_tables_and_work(walk_project, run_python):
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL)
    run_walk(run_python, folder, "service.generator_all()")
    ran = run_walk(run_python, folder, USE_SQLITE_ENTITIES)
    registry, columns, row, response, view = ran.values
    assert registry == ["Lite", "Lite", "sales", None, "", ["t_order", "t_user", "v_user_order"]]
    assert columns == {"t_user": ["id", "name", "email", "sort_order", "create_at", "tenant_id"],
                       "t_order": ["order_id", "user_id", "order_pid", "price", "born"]}
    assert row == ["int", True, 10, True, -1, True, "ann", True, True]
    assert response == ["create_at", "email", "id", "name", "sort_order"]
    assert view == ["id", "name", "price", "id", "name", "price"]


NOT_A_NAME = "ValueError: 名称不是合法的 Python 标识符: "
ODD_NAMES = """
CREATE TABLE "../escape" (id integer PRIMARY KEY);
CREATE TABLE "order-items" (id integer PRIMARY KEY);
CREATE TABLE injected (id integer PRIMARY KEY, "x: int = 1
import os
y" text);
CREATE TABLE linked (id integer PRIMARY KEY, item_id integer REFERENCES "order-items" (id));
"""


@pytest.mark.parametrize("code, default, error", [
    # no schema name and no default: every table is refused before it is written, saying what is missing
    ("service.generator_all()", None, "  t_order: 没有 schema 名称：数据源不支持 schema 时，请在 GeneratorConfig 中设置 "
                                      "default_schema_name（生成的包名）"),
    ("service.generator_table('missing', None)", "sales", "NoSuchTableError"),
    # names become file, class and field names: they may carry neither paths nor code
    ("service.generator_table('../escape', None)", "sales", f"{NOT_A_NAME}'../escape'"),
    ("service.generator_table('order-items', None)", "sales", f"{NOT_A_NAME}'order-items'"),
    ("service.generator_table('linked', None)", "sales", f"{NOT_A_NAME}'order-items'"),
])
def test_failures_end_the_walk(walk_project, run_python, code, default, error):
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL + ODD_NAMES)
    ran = run_walk(run_python, folder, code, default=default, check=False)
    assert ran.returncode != 0 and error in ran.stderr
    assert not (folder / "out").exists() and not (folder / "escape.py").exists()
    assert not [m for m in ran.messages("INFO") if " - " in m]


# column names that are no identifiers: each gets a field name of its own, "zip code" the next free one
ODD_COLUMNS = """
CREATE TABLE store (id integer PRIMARY KEY, "zip code" varchar(10), "list-price" numeric(8, 2), zip_code integer,
                    "%" text);
"""

USE_ODD_COLUMNS = """
import sys
from decimal import Decimal
from sqlmodel import Session, create_engine, select
sys.path.insert(0, "out")
from sales.generate.entity_table.store import Store, StoreCreate
from sales.generate.entity_table.injected import Injected
engine = create_engine("sqlite:///data/lite.db")
with Session(engine) as session:
    session.add(Store.model_validate(StoreCreate(zip_code_="1010", list_price="2.50", zip_code=7, f="p")))
    session.add(Injected(id=1, x_int_1_import_os_y="safe"))
    session.commit()
with engine.connect() as connection:
    emit([list(row) for row in connection.exec_driver_sql('SELECT "zip code", "list-price", zip_code, "%" FROM store')])
with Session(engine) as session:
    emit(session.exec(select(Injected.x_int_1_import_os_y)).all())
"""


def test_the_walk_carries_on_past_refused_tables(walk_project, run_python):
    """Refused names stop only their own table: the walk ends with one error naming each and why."""
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL + ODD_NAMES + ODD_COLUMNS)
    ran = run_walk(run_python, folder, """
        from varnolith_core.services.scaffolder import GenerationRefused
        try:
            service.generator_all()
        except GenerationRefused as error:
            emit([str(error), error.refused, isinstance(error, ValueError)])
        """.replace("\n        ", "\n"))
    (message, refused, a_value_error), = ran.values
    reasons = [["sales.../escape", "名称不是合法的 Python 标识符: '../escape'"],
               ["sales.linked", "名称不是合法的 Python 标识符: 'order-items'"],
               ["sales.order-items", "名称不是合法的 Python 标识符: 'order-items'"]]
    assert refused == reasons and a_value_error
    assert message == "以下表或视图未生成:\n" + "\n".join(f"  {name}: {reason}" for name, reason in reasons)
    assert [m.strip("❌ ") for m in ran.messages("ERROR")] == [f"{name} 未生成: {reason}" for name, reason in reasons]
    assert files(folder / "out") == tree_of("sales", ["injected", "store", "t_order", "t_user"], ["v_user_order"])
    store = text(folder / "out", "sales/generate/entity_table/store.py")
    for line in ['    zip_code_: Optional[str] = Field(default=None, max_length=10, nullable=True,\n' + " " * 37
                 + 'sa_column_kwargs={"name": "zip code"})',
                 '    list_price: Optional[Decimal] = Field(default=None, nullable=True, max_digits=8, decimal_places=2,\n'
                 + " " * 42 + 'sa_type=Numeric(8, 2), sa_column_kwargs={"name": "list-price"})',
                 '    zip_code: Optional[int] = Field(default=None, nullable=True)',
                 '    f: Optional[str] = Field(default=None, nullable=True, sa_type=Text, sa_column_kwargs={"name": "%"})']:
        assert line in store
    assert 'sa_column_kwargs={"name": "x: int = 1\\nimport os\\ny"}' in \
        text(folder / "out", "sales/generate/entity_table/injected.py")
    used = run_walk(run_python, folder, USE_ODD_COLUMNS)
    assert used.values == [[["1010", 2.5, 7, "p"]], ["safe"]]


def test_a_missing_template_stops_after_what_was_written(walk_project, run_python):
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL)
    (folder / "templates" / "table_controller.txt").unlink()
    ran = run_walk(run_python, folder, "service.generator_all()", check=False)
    assert ran.returncode != 0 and "TemplateNotFound" in ran.stderr
    assert files(folder / "out") == ["sales/__init__.py", "sales/generate/__init__.py",
                                     "sales/generate/entity_table/__init__.py",
                                     "sales/generate/entity_table/t_order.py"]
    assert ran.messages("INFO") == [LINE, "database -> 2 tables: ['t_order', 't_user']"]


def test_walk_steps_and_the_identifier_factory(walk_project, run_python):
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL)
    ran = run_walk(run_python, folder, """
        from varnolith_core.generate.stencilwork import TemplateBuilder
        service.generator_view("v_user_order", None)
        emit(TemplateBuilder.default_factory)
        service.generator_table(table_name="t_user", schema_name="main")
        emit(TemplateBuilder.default_factory)
        try:
            service.generator_schema(1)
        except TypeError as error:
            emit(str(error))
        """.replace("\n        ", "\n"))
    assert ran.values == [False, True, "Argument 'schema_name' has incorrect type (expected str, got int)"]
    assert ran.messages("INFO") == ["sales - v_user_order", "main - t_user"]
    assert "id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)" in \
        text(folder / "out", "main/generate/entity_table/t_user.py")
    assert files(folder / "out") == sorted(tree_of("sales", [], ["v_user_order"]) + tree_of("main", ["t_user"], []))


def test_the_default_output_and_a_second_walk(walk_project, run_python):
    """Without output_path the modules go to src/varnolith_generate under the project root; a second
    walk writes the generated modules and package markers again, and keeps the registry and the
    host's own files."""
    folder = walk_project(LITE, sqlite_ddl=LITE_DDL)
    walk = ("from varnolith_core.generate.config import GeneratorConfig\n"
            "from varnolith_core.services.scaffolder import GeneratorService\n"
            "GeneratorService(GeneratorConfig(sqlpool_name='Lite', default_schema_name='sales')).generator_all()\n")
    run_python(walk, cwd=folder).check()
    out = folder / "src" / "varnolith_generate"
    assert files(out) == tree_of("sales", ["t_order", "t_user"], ["v_user_order"])
    edited = ["sales/__init__.py", "sales/generate/__init__.py", "sales/generate/entity_table/t_user.py",
              "sales/generate/controller_view/v_user_order.py"]
    for path in edited:
        (out / path).write_text(text(out, path) + "# edited by hand\n", encoding="utf-8")
    (out / "sales" / "mine.py").write_text("# the host's own\n", encoding="utf-8")
    run_python(walk, cwd=folder).check()
    assert [path for path in edited if text(out, path).endswith("# edited by hand\n")] == ["sales/__init__.py"]
    assert text(out, "sales/mine.py") == "# the host's own\n"


# ---- PostgreSQL ----------------------------------------------------------------------------------

def test_walk_of_postgresql_schemas(walk_project, run_python, pg_scratch_schema):
    shop = pg_scratch_schema(PG_SHOP, prefix="vn_gen_shop")
    hr = pg_scratch_schema(PG_HR, prefix="vn_gen_hr")
    empty = pg_scratch_schema("", prefix="vn_gen_empty")
    folder = walk_project(PG)
    ran = run_walk(run_python, folder, f"""
reads = []
inspector = service.builder._inspector
real_reads = inspector.get_foreign_keys
inspector.get_foreign_keys = lambda *a: reads.append(a[0]) or real_reads(*a)
inspector.get_schema_names = lambda: [{shop!r}, "information_schema", {hr!r}, {empty!r}]
service.generator_all()
emit(reads)
emit([inspector.get_table_names(s) for s in ({shop!r}, {hr!r})])
""", name="Pg")
    reads, (shop_tables, hr_tables) = ran.values
    assert sorted(reads) == sorted(shop_tables + hr_tables)  # each schema's keys read once, by its first table
    out = folder / "out"
    assert files(out) == sorted(tree_of(shop, shop_tables, ["v_staff"]) + tree_of(hr, hr_tables, ["v_note"]))

    def listed(names):
        return "[" + ", ".join(f"'{n}'" for n in names) + "]"

    assert ran.messages("INFO") == [
        LINE, f"{shop} -> 3 tables: {listed(shop_tables)}", *[f"{shop} - {t}" for t in shop_tables],
        f"{shop} -> 1 views: ['v_staff']", f"{shop} - v_staff",
        LINE, f"{hr} -> 1 tables: ['note']", f"{hr} - note", f"{hr} -> 1 views: ['v_note']", f"{hr} - v_note",
        LINE, f"{empty} -> 0 tables: []", f"{empty} -> 0 views: []",
    ]

    dept = text(out, f"{shop}/generate/entity_table/t_dept.py")
    for line in [
        '    __table_args__ = {"schema": get_table_schema(), "comment": "部门"}',
        "    name: str = Field(max_length=40, description=\"名称-简称\")",
        "    id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger)",
        # "staff" ends with "ff": English adds an s
        '    staffs: list["TStaff"] = Relationship(back_populates="dept", '
        'sa_relationship_kwargs={"foreign_keys": "[TStaff.dept_id]", "passive_deletes": "all"})',
        '    grades: list["Grade"] = Relationship(back_populates="dept", '
        'sa_relationship_kwargs={"foreign_keys": "[Grade.dept_id]", "passive_deletes": "all"})',
        "if TYPE_CHECKING:",
    ]:
        assert line in dept
    staff = text(out, f"{shop}/generate/entity_table/t_staff.py")
    assert "    staff_pid: Optional[int] = Field(default=-1, nullable=True, sa_type=BigInteger)" in staff
    assert '    dept: "TDept" = Relationship(back_populates="staffs", ' \
           'sa_relationship_kwargs={"foreign_keys": "[TStaff.dept_id]"})' in staff
    grade = text(out, f"{shop}/generate/entity_table/grade.py")
    # the parts of a composite key come from the caller; none gets the identifier factory
    assert "    dept_id: int = Field(\n        primary_key=True, sa_type=BigInteger, " \
           'foreign_key=f"{get_foreign_schema()}t_dept.id")\n' \
           "    level_id: int = Field(primary_key=True)\n" in grade
    assert "class GradeBase(SQLModel):\n" '    """The input fields of Grade."""\n' \
           "    dept_id: int = Field(sa_type=BigInteger)\n    level_id: int\n" in grade
    registry = text(out, f"{shop}/__init__.py")
    assert f'    return RunningConfig.get_engine_name("Pg", "{shop}")' in registry
    assert f"{shop}_registry = registry()" in registry


USE_PG_ENTITIES = """
import sys
from decimal import Decimal
from sqlalchemy import inspect
from sqlalchemy.orm import configure_mappers
from sqlmodel import Session, select
from varnolith_core.engine.sqlpool import DatabaseEngine

sys.path.insert(0, "out")
SHOP, COPY = {shop!r}, {copy!r}
shop = __import__(SHOP)
from importlib import import_module
entities = {{name: import_module(f"{{SHOP}}.generate.entity_table.{{name}}") for name in ("t_dept", "t_staff", "grade")}}
view = import_module(f"{{SHOP}}.generate.entity_view.v_staff")
configure_mappers()
TDept, TStaff, Grade = entities["t_dept"].TDept, entities["t_staff"].TStaff, entities["grade"].Grade
emit([shop.get_table_schema(), shop.get_foreign_schema(), shop.get_schema_name()])

engine = DatabaseEngine().get_engine("Pg")
real = inspect(engine)

def shape(table, schema):
    # (types differ: the generated fields name Numeric without its digits)
    return [sorted((c["name"], c["nullable"]) for c in real.get_columns(table, schema)),
            real.get_pk_constraint(table, schema)["constrained_columns"],
            sorted((k["constrained_columns"][0], k["referred_table"], k["referred_columns"][0])
                   for k in real.get_foreign_keys(table, schema))]

def built(model):
    table = model.__table__
    return [table.schema, sorted(c.name for c in table.columns), [c.name for c in table.primary_key],
            sorted(fk.target_fullname for fk in table.foreign_keys), table.comment]

emit([built(m) for m in (TDept, TStaff, Grade, view.VStaff)])
copied = engine.execution_options(schema_translate_map={{SHOP: COPY}})
shop.{shop}_registry.metadata.create_all(copied, tables=[TDept.__table__, TStaff.__table__, Grade.__table__])
emit([shape(t, SHOP) == shape(t, COPY) for t in ("t_dept", "t_staff", "grade")])
with Session(copied) as session:
    dept = TDept(name="研发")
    session.add_all([TStaff(dept=dept, salary=Decimal("9.50")), Grade(dept=dept, level_id=1, label="一")])
    session.commit()
    stored = session.exec(select(TStaff)).one()
    emit([stored.dept.name, stored.staff_pid, dept.sort_order, [g.label for g in dept.grades], str(stored.salary),
          type(stored.staff_id).__name__, type(stored.create_at).__name__, stored.create_at.tzinfo])
"""


def test_generated_postgresql_entities_build_their_tables(walk_project, run_python, pg_scratch_schema):
    shop = pg_scratch_schema(PG_SHOP, prefix="vn_gen_shop")
    copy = pg_scratch_schema("", prefix="vn_gen_copy")
    folder = walk_project(PG)
    run_walk(run_python, folder, f"service.generator_schema({shop!r})", name="Pg")
    ran = run_walk(run_python, folder, USE_PG_ENTITIES.format(shop=shop, copy=copy), name="Pg")
    schemas, models, same, row = ran.values
    assert schemas == [shop, f"{shop}.", shop]
    assert models == [
        [shop, ["id", "name", "sort_order"], ["id"], [], "部门"],
        [shop, ["create_at", "dept_id", "hired", "salary", "staff_id", "staff_pid", "tenant_id"], ["staff_id"],
         [f"{shop}.t_dept.id"], None],
        [shop, ["dept_id", "label", "level_id"], ["dept_id", "level_id"], [f"{shop}.t_dept.id"], None],
        # every column of the view stands in for its key
        [shop, ["name", "salary", "staff_id"], ["staff_id", "salary", "name"], [], None],
    ]
    assert same == [True, True, True]
    assert row == ["研发", -1, 10, ["一"], "9.50", "int", "datetime", None]


def test_walk_without_a_schema_name_uses_the_default_schema_name(walk_project, run_python, pg_scratch_schema):
    shop = pg_scratch_schema(PG_SHOP, prefix="vn_gen_shop")
    folder = walk_project({**PG, "connect_args": {"options": f"-csearch_path={shop}"}})
    ran = run_walk(run_python, folder, "service.generator_table('t_dept', None)", name="Pg")
    assert ran.messages("INFO") == ["sales - t_dept"]
    assert files(folder / "out") == tree_of("sales", ["t_dept"], [])
    dept = text(folder / "out", "sales/generate/entity_table/t_dept.py")
    assert '"comment": "部门"' in dept and "staffs" in dept
