"""Table and view metadata read from real SQLite and PostgreSQL databases: columns, defaults,
column orders, comments, foreign-key links, the entity import lines and table arguments."""

import subprocess
import sys
import textwrap

import pytest
from sqlalchemy import create_engine, inspect, types
from sqlalchemy.dialects import mysql
from sqlalchemy.exc import NoSuchTableError

from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.generate.config import GeneratorConfig
from varnolith_core.generate.lensmodel import MetaView
from varnolith_core.generate.relmodel import MetaTable
from varnolith_core.generate.stencilwork import TemplateBuilder

PG_URL = "postgresql+psycopg2://postgres@127.0.0.1:5432/test"
STAND_IN = "无主键-第一个为主键"

# Tables that both databases take alike.
SHOP = """
CREATE TABLE t_user (
    id bigint NOT NULL PRIMARY KEY,
    name varchar(50) NOT NULL,
    nick varchar(20),
    score numeric(10, 2),
    ratio numeric,
    memo text,
    tiny smallint,
    flag boolean,
    sort_order integer,
    create_by varchar(50), create_at timestamp, update_by varchar(50), update_at timestamp, tenant_id bigint
);
CREATE TABLE t_order (
    order_id integer NOT NULL PRIMARY KEY,
    note varchar(10),
    order_pid integer,
    sort_order integer,
    buyer_id bigint,
    seller_id bigint,
    born date,
    at_time time,
    CONSTRAINT fk_1_buyer FOREIGN KEY (buyer_id) REFERENCES t_user (id),
    CONSTRAINT fk_2_seller FOREIGN KEY (seller_id) REFERENCES t_user (id)
);
CREATE TABLE pair (a_id integer NOT NULL, b_id integer NOT NULL, a_pid integer, b_pid integer, sort_order integer,
                   PRIMARY KEY (a_id, b_id));
CREATE TABLE pair_child (id integer NOT NULL PRIMARY KEY, x integer, y integer,
                         FOREIGN KEY (x, y) REFERENCES pair (a_id, b_id));
CREATE TABLE t_node (id integer NOT NULL PRIMARY KEY, parent_id integer REFERENCES t_node (id));
CREATE TABLE nokey (code varchar(10) NOT NULL, sort_order integer, n integer);
CREATE TABLE plain (id integer NOT NULL PRIMARY KEY, code varchar(10) UNIQUE, sort_order integer);
CREATE TABLE profile (user_id bigint NOT NULL PRIMARY KEY REFERENCES t_user (id), bio text);
CREATE TABLE simple (code varchar(10) NOT NULL, n integer NOT NULL);
CREATE TABLE dated (a timestamp NOT NULL, b date NOT NULL, c timestamp NOT NULL);
CREATE TABLE day_only (id integer NOT NULL PRIMARY KEY, d date NOT NULL);
CREATE TABLE numbers (x numeric(8, 2) NOT NULL, y bigint NOT NULL, z numeric(5, 1) NOT NULL);
CREATE TABLE checked (user_id bigint NOT NULL REFERENCES t_user (id), note varchar(5));
CREATE TABLE empty_cols (id integer NOT NULL PRIMARY KEY);
CREATE VIEW v_user AS SELECT id, name, score FROM t_user;
"""

# Keys only PostgreSQL numbers in a fixed order (by constraint name).
PG_KEYS = """
CREATE TABLE two_tables (id integer NOT NULL PRIMARY KEY, plain_id integer, user_id bigint,
    CONSTRAINT fk_a FOREIGN KEY (plain_id) REFERENCES plain (id),
    CONSTRAINT fk_b FOREIGN KEY (user_id) REFERENCES t_user (id));
CREATE TABLE same_table (id integer NOT NULL PRIMARY KEY, plain_id integer, plain_code varchar(10),
    CONSTRAINT fk_a FOREIGN KEY (plain_id) REFERENCES plain (id),
    CONSTRAINT fk_b FOREIGN KEY (plain_code) REFERENCES plain (code));
CREATE TABLE t_trio (id integer NOT NULL PRIMARY KEY, a_id bigint, b_id bigint, c_id bigint,
    CONSTRAINT fk_a FOREIGN KEY (a_id) REFERENCES t_user (id),
    CONSTRAINT fk_b FOREIGN KEY (b_id) REFERENCES t_user (id),
    CONSTRAINT fk_c FOREIGN KEY (c_id) REFERENCES t_user (id));
COMMENT ON TABLE t_user IS E'用户 "表"\\n第二行 \\\\ {x}';
COMMENT ON COLUMN t_user.name IS 'a,b';
COMMENT ON COLUMN t_user.nick IS 'NoneType';
COMMENT ON COLUMN t_user.memo IS 'x,None,y';
COMMENT ON COLUMN nokey.code IS '编码';
COMMENT ON COLUMN v_user.id IS 'own comment';
COMMENT ON COLUMN v_user.score IS 'score, of the view';
"""


@pytest.fixture
def engines():
    made = []

    def make(url, **options):
        made.append(create_engine(url, **options))
        return made[-1]

    yield make
    for engine in made:
        engine.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def shop(request, tmp_path, engines, pg_scratch_schema):
    """(inspector, schema) of the SHOP tables, in a SQLite file or a PostgreSQL schema of its own."""
    if request.param == "sqlite":
        engine = engines(f"sqlite:///{tmp_path / 'shop.db'}")
        with engine.begin() as connection:
            for statement in filter(str.strip, SHOP.split(";")):
                connection.exec_driver_sql(statement)
        return inspect(engine), None
    schema = pg_scratch_schema(SHOP + PG_KEYS, prefix="vn_gen_meta")
    return inspect(engines(PG_URL)), schema


@pytest.fixture
def pg_shop(engines, pg_scratch_schema):
    """(inspector, schema) of the SHOP and PG_KEYS tables in a PostgreSQL schema of its own."""
    schema = pg_scratch_schema(SHOP + PG_KEYS, prefix="vn_gen_meta")
    return inspect(engines(PG_URL)), schema


@pytest.fixture
def builder_on(monkeypatch, tmp_path):
    """A TemplateBuilder over `engine`, registered as a data source of this process for the test."""

    def make(engine, name="GenTest"):
        monkeypatch.setitem(DatabaseEngine()._pools, name, engine)
        return TemplateBuilder(config=GeneratorConfig(sqlpool_name=name, output_path=str(tmp_path / "out")))

    return make


def table_meta(inspector, name, schema, *, keys=(), default="sales", support=None):
    return MetaTable(inspector=inspector, table_or_view_name=name, schema_name=schema, default_schema_name=default,
                     support_schema=inspector.engine.dialect.name != "sqlite" if support is None else support,
                     parent_foreign_keys=list(keys))


def described(column):
    return (column.name, column.type, column.sa_type, bool(column.nullable), column.is_primary, column.max_length,
            column.precision, column.scale, column.default)


def names(columns):
    return [column.name for column in columns]


# ---- columns ----------------------------------------------------------------------

def test_columns_of_a_table(shop):
    inspector, schema = shop
    meta = table_meta(inspector, "t_user", schema)
    assert [described(c) for c in meta._columns] == [
        ("id", "int", "BigInteger", False, True, None, None, None, None),
        ("name", "str", None, False, False, 50, None, None, None),
        ("nick", "str", None, True, False, 20, None, None, None),
        # a numeric type keeps its digits
        ("score", "Decimal", "Numeric(10, 2)", True, False, None, 10, 2, None),
        ("ratio", "Decimal", "Numeric", True, False, None, None, None, None),
        ("memo", "str", "Text", True, False, None, None, None, None),
        ("tiny", "int", "SmallInteger", True, False, None, None, None, None),
        ("flag", "bool", "Boolean", True, False, None, None, None, None),
        ("sort_order", "int", None, True, False, None, None, None, "10"),
        ("create_by", "str", None, True, False, 50, None, None, None),
        # a timestamp without a time zone holds naive values
        ("create_at", "NaiveDatetime", None, True, False, None, None, None, None),
        ("update_by", "str", None, True, False, 50, None, None, None),
        ("update_at", "NaiveDatetime", None, True, False, None, None, None, None),
        ("tenant_id", "int", "BigInteger", True, False, None, None, None, None),
    ]
    assert (meta.file_name, meta.class_name, meta.table_or_view_name) == ("t_user", "TUser", "t_user")
    assert meta.schema_name == (schema or "sales")
    assert names(meta.database_columns) == names(meta._columns)
    assert names(meta.base_columns) == ["name", "nick", "score", "ratio", "memo", "tiny", "flag", "sort_order"]
    assert names(meta.response_columns) == names(meta._columns)[:-1]  # without tenant_id
    assert all(a is b for a, b in zip(meta.database_columns, meta._columns))
    assert MetaTable._default_field == ["create_by", "create_at", "update_by", "update_at", "tenant_id"]
    assert MetaTable._default_response_field == ["tenant_id"]
    assert len(meta.generated_date) == 19


@pytest.mark.parametrize("table, primary, defaults, first_comment", [
    ("t_order", ["order_id"], {"order_pid": "-1", "sort_order": "10"}, ""),
    ("pair", ["a_id", "b_id"], {"a_pid": "-1", "b_pid": "-1", "sort_order": "10"}, ""),
    # a key without "_id" gives no -1; sort_order still gets 10
    ("plain", ["id"], {"sort_order": "10"}, ""),
    # no key: the first column stands in, and no column gets a default
    ("nokey", ["code"], {}, "comment"),
    ("empty_cols", ["id"], {}, ""),
])
def test_keys_and_defaults(shop, table, primary, defaults, first_comment):
    inspector, schema = shop
    meta = table_meta(inspector, table, schema)
    assert [c.name for c in meta._columns if c.is_primary] == primary
    assert {c.name: c.default for c in meta._columns if c.default is not None} == defaults
    if first_comment:
        own = "编码" if schema else ""  # SQLite keeps no column comments
        expected = f"{own} - {STAND_IN}" if own else STAND_IN
        assert meta._columns[0].comment == expected
        assert meta._columns[0].sa_type is None  # computed as for a column that is no key
        # a key that is no integer column is given by the caller: the input model has it
        assert names(meta.database_columns)[0] == "code" and "code" in names(meta.base_columns)


def test_a_table_without_columns_gives_empty_lists(shop, monkeypatch):
    inspector, schema = shop
    monkeypatch.setattr(inspector, "get_columns", lambda table, schema: [])
    meta = table_meta(inspector, "plain", schema)
    assert (meta._columns, meta.base_columns, meta.database_columns, meta.response_columns) == ([], [], [], [])


def test_column_orders_put_keys_then_linked_columns_first(shop, builder_on):
    inspector, schema = shop
    builder = builder_on(inspector.engine)
    order = builder.get_table_meta("t_order", schema, "sales")
    assert names(order.database_columns) == ["order_id", "buyer_id", "seller_id", "note", "order_pid", "sort_order",
                                             "born", "at_time"]
    # an integer key without a sequence (PostgreSQL) is given by the caller; SQLite numbers its integer keys
    given_key = ["order_id"] if inspector.engine.dialect.name == "postgresql" else []
    assert names(order.base_columns) == given_key + ["note", "order_pid", "sort_order", "buyer_id", "seller_id", "born",
                                                     "at_time"]
    profile = builder.get_table_meta("profile", schema, "sales")
    assert names(profile.database_columns) == ["user_id", "bio"]  # a key that is also linked: listed once
    assert names(profile.base_columns) == ["user_id", "bio"]  # and given by the caller: it takes the user's key


@pytest.mark.parametrize("column_type, is_primary, sa_type", [
    (types.NUMERIC(10, 2), False, "Numeric"),
    (types.NUMERIC(10, 2), True, None),
    (types.NUMERIC(), True, "Numeric"),
    (types.DECIMAL(10, 2), False, "Numeric"),  # MySQL's spelling of NUMERIC
    (types.BigInteger(), True, "BigInteger"),
    (types.SmallInteger(), False, "SmallInteger"),
    (types.Text(), False, "Text"),
    (types.NVARCHAR(), False, "Unicode"),
    (types.NVARCHAR(20), False, None),
    (types.DOUBLE(), False, "Double"),
    (types.DOUBLE_PRECISION(), False, None),
    (types.Boolean(), False, "Boolean"),
    (mysql.TINYINT(1), False, "Boolean"),  # rendered without its width, which it holds
    (mysql.TINYINT(4), False, None),
    (mysql.BIGINT(20), False, "BigInteger"),
    (types.VARCHAR(50), False, None),
    (types.Integer(), False, None),
])
def test_sql_types_to_column_type_names(column_type, is_primary, sa_type):
    assert MetaTable.get_sa_type(column_type, is_primary) == sa_type


class Spelled(types.UserDefinedType):
    """A column type whose SQL text is given."""
    cache_ok = True

    def __init__(self, text):
        self.text = text

    def get_col_spec(self, **kw):
        return self.text


@pytest.mark.parametrize("text, is_primary, sa_type", [
    ("bigint", False, "BigInteger"),  # upper-cased first
    ("TINYINT(1)", False, "Boolean"),
    ("tinyint(1)", True, "Boolean"),
    ("TINYINT(4)", False, None),
    ("BIGINT(20)", False, None),
    ("my_numeric(3)", False, "Numeric"),
    ("my_numeric(3)", True, None),
    ("numeric", True, "Numeric"),
    ("nvarchar", False, "Unicode"),
])
def test_sql_type_texts(text, is_primary, sa_type):
    assert MetaTable.get_sa_type(Spelled(text), is_primary) == sa_type


def test_type_mapping_documentation():
    assert MetaTable.get_sa_type.__doc__ == "根据 column_type 类型获取 sql_type 对应的 SQLAlchemy 作为sa_type 给SQLModel"


@pytest.mark.parametrize("column, comment", [
    ("name", "a-b"), ("nick", "Type"), ("memo", "x--y"), ("score", ""),
])
def test_column_comments_are_cleaned(pg_shop, column, comment):
    inspector, schema = pg_shop
    meta = table_meta(inspector, "t_user", schema)
    assert {c.name: c.comment for c in meta._columns}[column] == comment


def test_table_comment_only_where_schemas_are_supported(pg_shop, monkeypatch):
    inspector, schema = pg_shop
    assert table_meta(inspector, "t_user", schema).comment == '用户 "表"\n第二行 \\ {x}'
    assert table_meta(inspector, "plain", schema).comment is None
    monkeypatch.setattr(inspector, "get_table_comment", lambda *a: pytest.fail("asked for the comment"))
    assert table_meta(inspector, "t_user", schema, support=False).comment == ""


@pytest.mark.parametrize("table, class_name, file_name", [
    ("t_order_item", "TOrderItem", "t_order_item"), ("userInfo", "Userinfo", "userInfo"), ("a__b", "AB", "a__b"),
    ("x_", "X", "x_"), ("ORDER", "Order", "ORDER"), ("订单_表", "订单表", "订单_表"),
    # names Python cannot import or use: the nearest name that it can
    ("_x", "X", "x"), ("__init__", "Init", "init__"), ("_9lives", "T9lives", "t9lives"), ("class", "Class", "class_"),
    ("\ufb01le", "File", "file"), ("field", "TField", "field"), ("registry_model", "TRegistryModel", "registry_model"),
])
def test_class_names(shop, table, class_name, file_name):
    inspector, schema = shop
    meta = table_meta(inspector, "plain", schema)
    assert meta._get_class_name(table) == class_name
    assert MetaTable._get_file_name(table) == file_name


@pytest.mark.parametrize("call", [
    lambda meta: meta._get_class_name(1),
    lambda meta: MetaTable._get_file_name(b"x"),
    lambda meta: table_meta(meta.inspector, 5, None),
])
def test_names_must_be_text(shop, call):
    inspector, schema = shop
    meta = table_meta(inspector, "plain", schema)
    with pytest.raises(TypeError, match="has incorrect type"):
        call(meta)


def test_constructor_takes_its_six_keywords_only(shop):
    inspector, schema = shop
    arguments = dict(inspector=inspector, table_or_view_name="plain", schema_name=schema, default_schema_name="s",
                     support_schema=False, parent_foreign_keys=[])
    assert MetaTable(**arguments).class_name == "Plain"
    for wrong in ({**arguments, "extra": 1}, {k: v for k, v in arguments.items() if k != "support_schema"}):
        with pytest.raises(TypeError):
            MetaTable(**wrong)
    with pytest.raises(TypeError):
        MetaTable(inspector, **{k: v for k, v in arguments.items() if k != "inspector"})
    with pytest.raises(NoSuchTableError):
        MetaTable(**{**arguments, "table_or_view_name": "missing"})


def test_default_schema_of_the_connection(engines, pg_scratch_schema, builder_on):
    """Without a schema name the inspector reads the connection's default schema; the finished object
    carries the default schema name, its links and package marker the name it received."""
    schema = pg_scratch_schema(SHOP, prefix="vn_gen_meta")
    engine = engines(PG_URL, connect_args={"options": f"-csearch_path={schema}"})
    builder = builder_on(engine)
    meta = builder.get_table_meta("t_order", None, "public")
    assert meta.schema_name == "public"
    assert [link.schema_name for link in meta.child_columns] == [None, None]
    assert meta.init_file.schema_name is None
    # an empty schema name is passed on unchanged: PostgreSQL has no schema of that name
    with pytest.raises(NoSuchTableError):
        builder.get_table_meta("t_order", "", "public")


# ---- foreign-key links ---------------------------------------------------------------

def link_fields(link):
    return (link.constrained_table, link.constrained_class, link.constrained_column, link.constrained_name,
            link.referred_table, link.referred_class, link.referred_column, link.referred_name, link.alias_index)


def gathered(builder, schema):
    return {(k["table_name"], k["constrained_columns"][0]): (k["referred_table"], k["alias_index"])
            for k in builder._get_foreign_keys(schema)}


def test_keys_of_a_schema_are_gathered_and_numbered(pg_shop, builder_on, package_log):
    inspector, schema = pg_shop
    builder = builder_on(inspector.engine)
    assert gathered(builder, schema) == {
        ("t_order", "buyer_id"): ("t_user", "1"),
        ("t_order", "seller_id"): ("t_user", "2"),
        ("pair_child", "x"): ("pair", ""),
        ("t_node", "parent_id"): ("t_node", ""),
        ("profile", "user_id"): ("t_user", ""),
        ("checked", "user_id"): ("t_user", ""),
        # id columns of two different tables are one group
        ("two_tables", "plain_id"): ("plain", "1"),
        ("two_tables", "user_id"): ("t_user", "2"),
        # id and code of one table are not
        ("same_table", "plain_id"): ("plain", ""),
        ("same_table", "plain_code"): ("plain", ""),
        ("t_trio", "a_id"): ("t_user", "1"),
        ("t_trio", "b_id"): ("t_user", "2"),
        ("t_trio", "c_id"): ("t_user", "3"),
    }
    keys = builder._foreign_keys
    table_order = [name for name in inspector.get_table_names(schema) if inspector.get_foreign_keys(name, schema)]
    assert list(dict.fromkeys(k["table_name"] for k in keys)) == table_order
    assert sorted(message for level, message in package_log if level == "DEBUG" and " . " in message) == [
        "t_order . id . 2", "t_trio . id . 2", "t_trio . id . 3", "two_tables . id . 2"]
    # the inspector's own entries are copies, not changed
    assert "alias_index" not in inspector.get_foreign_keys("t_order", schema)[0]


def test_gathered_keys_are_reused_until_the_next_listing(pg_shop, engines, pg_scratch_schema, builder_on,
                                                         monkeypatch):
    inspector, schema = pg_shop
    builder = builder_on(inspector.engine)
    calls = []
    real = builder._inspector.get_foreign_keys
    monkeypatch.setattr(builder._inspector, "get_foreign_keys", lambda *a: calls.append(a) or real(*a))
    first = builder._get_foreign_keys(schema)
    reads = len(calls)
    assert reads == len(inspector.get_table_names(schema))
    other = pg_scratch_schema("CREATE TABLE lone (id integer PRIMARY KEY)", prefix="vn_gen_meta")
    assert builder._get_foreign_keys(other) is first and len(calls) == reads  # whatever schema is named
    builder.get_table_meta("t_order", schema, None)
    builder.get_table_meta("t_user", schema, None)
    assert len(calls) == reads
    builder.get_view_names(schema_name=schema)
    assert builder._foreign_keys == [] and builder._get_foreign_keys(schema) is not first
    # a schema without keys leaves the list empty, so every table reads them again
    calls.clear()
    builder.get_table_names(schema_name=other)
    builder.get_table_meta("lone", other, None)
    builder.get_table_meta("lone", other, None)
    assert len(calls) == 2 and builder._foreign_keys == []


def test_links_of_two_keys_to_one_table(pg_shop, builder_on):
    inspector, schema = pg_shop
    builder = builder_on(inspector.engine)
    order = builder.get_table_meta("t_order", schema, None)
    assert [link_fields(link) for link in order.child_columns] == [
        ("t_order", "TOrder", "buyer_id", "t_order", "t_user", "TUser", "id", "t_user", "1"),
        ("t_order", "TOrder", "seller_id", "t_order", "t_user", "TUser", "id", "t_user", "2"),
    ]
    assert [c.foreign_key for c in order._columns if c.foreign_key] == order.child_columns
    assert {link.schema_name for link in order.child_columns} == {schema}
    user = builder.get_table_meta("t_user", schema, None)
    expected = [(k["table_name"], k["constrained_columns"][0], k["alias_index"]) for k in builder._foreign_keys
                if k["referred_table"] == "t_user"]
    assert [(p.constrained_table, p.constrained_column, p.alias_index) for p in user.parent_columns] == expected
    assert {p.referred_class for p in user.parent_columns} == {"TUser"}
    assert user.child_columns == [] and user._child_foreign_keys == []


def test_composite_and_self_referencing_keys(pg_shop, builder_on):
    inspector, schema = pg_shop
    builder = builder_on(inspector.engine)
    child = builder.get_table_meta("pair_child", schema, None)
    assert [link_fields(link) for link in child.child_columns] == [
        ("pair_child", "PairChild", "x", "pair_child", "pair", "Pair", "a_id", "pair", "")]
    assert [c.name for c in child._columns if c.foreign_key] == ["x"]
    pair = builder.get_table_meta("pair", schema, None)
    assert [(p.referred_column, p.constrained_column) for p in pair.parent_columns] == [("a_id", "x")]
    node = builder.get_table_meta("t_node", schema, None)
    assert [link_fields(link) for link in node.child_columns] == [link_fields(link) for link in node.parent_columns] \
        == [("t_node", "TNode", "parent_id", "t_node", "t_node", "TNode", "id", "t_node", "")]


def test_column_of_two_keys_keeps_the_last_link():
    class Inspector:  # two keys of one column: the database allows it, the links both count
        def get_columns(self, table, schema):
            return [{"name": "id", "type": types.Integer(), "nullable": False},
                    {"name": "owner_id", "type": types.Integer(), "nullable": True}]

        def get_pk_constraint(self, table, schema):
            return {"constrained_columns": ["id"]}

    keys = [{"table_name": "doc", "constrained_columns": ["owner_id"], "referred_table": referred,
             "referred_columns": ["id"], "alias_index": index} for referred, index in (("t_user", "1"), ("t_team", "2"))]
    meta = MetaTable(inspector=Inspector(), table_or_view_name="doc", schema_name="s", default_schema_name=None,
                     support_schema=False, parent_foreign_keys=keys)
    assert [link.referred_table for link in meta.child_columns] == ["t_user", "t_team"]
    assert meta._columns[1].foreign_key is meta.child_columns[1]
    assert meta._child_foreign_keys == keys and meta._child_foreign_keys[0] is not keys[0]


def test_a_key_to_a_table_of_another_schema_gives_no_link(engines, pg_scratch_schema, builder_on):
    here = pg_scratch_schema("CREATE TABLE t_user (id integer PRIMARY KEY)", prefix="vn_gen_meta")
    pg_scratch_schema(f'CREATE TABLE t_user (id integer PRIMARY KEY); '
                      f'CREATE TABLE "{here}".t_note (id integer PRIMARY KEY, user_id integer REFERENCES t_user (id))',
                      prefix="vn_gen_meta")
    builder = builder_on(engines(PG_URL))
    # the class of the referred table lives in the other schema's registry
    user = builder.get_table_meta("t_user", here, None)
    assert user.parent_columns == []
    note = builder.get_table_meta("t_note", here, None)
    assert (note.child_columns, [c.foreign_key for c in note._columns]) == ([], [None, None])


# ---- import lines and table arguments ----------------------------------------------------

ROOT = "from varnolith_core import get_primary_id, BaseResponse"
SQLMODEL = "from varnolith_core import SQLModel, Field"
RELATED = SQLMODEL + ", Relationship"
REGISTRY = "from ... import RegistryModel, get_table_schema"


@pytest.mark.parametrize("table, lines", [
    ("simple", [SQLMODEL, ROOT, REGISTRY]),
    # the stand-in key refers to another row: the caller gives it, only the nullable note is optional
    ("checked", ["from typing import TYPE_CHECKING, Optional", "", "from sqlalchemy import BigInteger", "", RELATED,
                 ROOT, REGISTRY + ", get_foreign_schema", "from . import t_user as _t_user  # noqa: F401",
                 "\nif TYPE_CHECKING:\n    from .t_user import TUser"]),
    # the date-time factory reads datetime.now(); pydantic's annotation keeps the values naive
    ("dated", ["from datetime import date, datetime", "", "from pydantic import NaiveDatetime", "", SQLMODEL, ROOT,
               REGISTRY]),
    # the date factory of a field line reads datetime.now(): datetime comes along; the integer key is optional
    # where the database numbers it (SQLite), and given by the caller where it has no sequence (PostgreSQL)
    ("day_only", {"sqlite": ["from datetime import date, datetime", "from typing import Optional", "", SQLMODEL, ROOT,
                             REGISTRY],
                  "postgresql": ["from datetime import date, datetime", "", SQLMODEL, ROOT, REGISTRY]}),
    ("numbers", ["from decimal import Decimal", "", "from sqlalchemy import Numeric, BigInteger", "", SQLMODEL, ROOT,
                 REGISTRY]),
    # a key to its own class: no TYPE_CHECKING, no block
    ("t_node", ["from typing import Optional", "", RELATED, ROOT, REGISTRY + ", get_foreign_schema"]),
    ("t_order", ["from datetime import date, time, datetime", "from typing import Optional, TYPE_CHECKING", "",
                 "from sqlalchemy import BigInteger", "", RELATED, ROOT, REGISTRY + ", get_foreign_schema",
                 "from . import t_user as _t_user  # noqa: F401", "\nif TYPE_CHECKING:\n    from .t_user import TUser"]),
    # the modules of linked classes are imported with this one, so that its mappers configure
    ("pair", ["from typing import Optional, TYPE_CHECKING", "", RELATED, ROOT, REGISTRY,
              "from . import pair_child as _pair_child  # noqa: F401",
              "\nif TYPE_CHECKING:\n    from .pair_child import PairChild"]),
])
def test_entity_import_lines(shop, builder_on, table, lines):
    inspector, schema = shop
    meta = builder_on(inspector.engine).get_table_meta(table, schema, "sales")
    if isinstance(lines, dict):
        lines = lines[inspector.engine.dialect.name]
    assert meta.entity_imports == lines


def test_import_block_of_a_table_that_is_only_referred_to(pg_shop, builder_on):
    inspector, schema = pg_shop
    meta = builder_on(inspector.engine).get_table_meta("t_user", schema, None)
    imports = meta.entity_imports
    assert imports[:7] == ["from datetime import datetime", "from decimal import Decimal",
                           "from typing import Optional, TYPE_CHECKING", "", "from pydantic import NaiveDatetime",
                           "from sqlalchemy import BigInteger, Numeric, Text, SmallInteger, Boolean", ""]
    assert imports[7:10] == [RELATED, ROOT, REGISTRY]
    referring_modules = dict.fromkeys(p.constrained_name for p in meta.parent_columns)
    assert imports[10] == "\n".join(f"from . import {m} as _{m}  # noqa: F401" for m in referring_modules)
    header, *block = imports[11].split("\n")[1:]
    assert header == "if TYPE_CHECKING:"
    referring = list(dict.fromkeys(p.constrained_class for p in meta.parent_columns))
    assert block == [f"    from .{p} import {c}" for p, c in
                     dict.fromkeys((p.constrained_name, p.constrained_class) for p in meta.parent_columns)]
    assert sorted(referring) == ["Checked", "Profile", "TOrder", "TTrio", "TwoTables"]
    assert len(imports) == 12


def test_table_arguments(pg_shop, builder_on):
    inspector, schema = pg_shop
    builder = builder_on(inspector.engine)
    assert builder.get_table_meta("plain", schema, None).table_args == '{"schema": get_table_schema()}'
    commented = builder.get_table_meta("t_user", schema, None)
    # the comment is written as a string literal: its quotes, line breaks and backslashes are escaped
    assert commented.table_args == \
        '{"schema": get_table_schema(), "comment": "用户 \\"表\\"\\n第二行 \\\\ {x}"}'
    assert eval(commented.table_args, {"get_table_schema": lambda: "s"}) == \
        {"schema": "s", "comment": commented.comment}
    assert commented.init_file.schema_name == schema


def test_sqlite_tables_carry_no_comment(tmp_path, engines, builder_on):
    engine = engines(f"sqlite:///{tmp_path / 'lite.db'}")
    with engine.begin() as connection:
        connection.exec_driver_sql("CREATE TABLE t_user (id integer PRIMARY KEY, name text)")
    meta = builder_on(engine).get_table_meta("t_user", None, "main_s")
    assert (meta.comment, meta.table_args, meta.init_file.schema_name, meta.schema_name) == \
        ("", '{"schema": get_table_schema()}', None, "main_s")
    assert builder_on(engine).support_schema is False


def test_empty_schema_name_reaches_the_package_marker(shop):
    inspector, schema = shop

    class DefaultSchema:  # reads "" as the connection's default schema
        def __getattr__(self, name):
            operation = getattr(inspector, name)
            return lambda table, schema_name: operation(table, schema_name or schema)

    meta = MetaTable(inspector=DefaultSchema(), table_or_view_name="plain", schema_name="",
                     default_schema_name="sales", support_schema=False, parent_foreign_keys=[])
    assert (meta.init_file.schema_name, meta.schema_name) == ("", "sales")


# ---- views ----------------------------------------------------------------------------------

def test_view_metadata(shop):
    inspector, schema = shop
    view = MetaView(inspector=inspector, table_or_view_name="v_user", schema_name=schema,
                    default_schema_name="sales", support_schema=inspector.engine.dialect.name != "sqlite",
                    parent_foreign_keys=[])
    # views report every column as nullable
    assert [described(c) for c in view._columns] == [
        ("id", "int", "BigInteger", True, True, None, None, None, None),
        ("name", "str", None, True, False, None, None, None, None),
        ("score", "Decimal", "Numeric(10, 2)", True, False, None, None, None, None),
    ]
    own = "score, of the view" if schema else None
    assert [c.comment for c in view._columns] == [STAND_IN, None, own]
    assert (view.child_columns, view.parent_columns, view._child_foreign_keys) == ([], [], [])
    assert view.entity_imports == ["from decimal import Decimal", "from typing import Optional", "",
                                   "from sqlalchemy import BigInteger, Numeric", "",
                                   "from sqlmodel import Field", "from varnolith_core import BaseResponse", REGISTRY]
    assert (view.class_name, view.schema_name, view.table_args) == \
        ("VUser", schema or "sales", '{"schema": get_table_schema()}')
    assert names(view.base_columns) == ["name", "score"]
    assert names(view.database_columns) == ["id", "name", "score"]


def test_view_of_the_connection_default_schema(engines, pg_scratch_schema, builder_on):
    schema = pg_scratch_schema(SHOP, prefix="vn_gen_meta")
    builder = builder_on(engines(PG_URL, connect_args={"options": f"-csearch_path={schema}"}))
    view = builder.get_view_meta("v_user", None, "public")
    assert (view.schema_name, names(view._columns)) == ("public", ["id", "name", "score"])
    assert TemplateBuilder.default_factory is False
    builder.get_table_meta("plain", None, "public")
    assert TemplateBuilder.default_factory is True


def test_view_failures(shop):
    inspector, schema = shop
    with pytest.raises(NoSuchTableError):
        MetaView(inspector=inspector, table_or_view_name="v_missing", schema_name=schema, default_schema_name=None,
                 support_schema=False, parent_foreign_keys=[])
    with pytest.raises(TypeError):
        MetaView(inspector, "v_user", schema, None, False, [])
    assert issubclass(MetaView, MetaTable)


def test_serving_imports_no_sql_dialect_for_the_generator():
    """The route scan imports the generator's modules; the SQL dialects behind its
    reserved names are imported only when a name is first checked."""
    code = textwrap.dedent("""
        import sys
        from varnolith_core.generate.relmodel import MetaTable
        dialects = ("sqlalchemy.dialects.postgresql", "sqlalchemy.dialects.mysql")
        before = [name for name in dialects if name in sys.modules]
        fields = MetaTable.get_field_names(["JSONB", "TINYINT", "price", "metadata"])
        print(before, fields)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["[]", "['JSONB_',", "'TINYINT_',", "'price',", "'metadata_']"]
