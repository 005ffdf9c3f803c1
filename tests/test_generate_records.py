"""The generator's records: a column, a foreign-key link with its naming rules, a package marker."""

import dataclasses

import pytest

from varnolith_core.generate.cellmodel import MetaColumn
from varnolith_core.generate.linkmodel import MetaForeignColumn
from varnolith_core.generate.pkgmarker import MetaInitFile

LINK_FIELDS = ["schema_name", "alias_index", "constrained_table", "constrained_class", "constrained_column",
               "constrained_name", "referred_table", "referred_class", "referred_column", "referred_name"]


def link(**fields):
    values = dict.fromkeys(LINK_FIELDS, "")
    values.update(fields)
    return MetaForeignColumn(**values)


@pytest.mark.parametrize("source, plural", [
    ("t_order_item", "order_items"),
    ("t_user", "users"),
    ("v_sales_summary", "sales_summaries"),
    ("t_v_report", "reports"),
    ("v_t_report", "t_reports"),  # only the v_ goes
    ("T_user", "T_users"),  # prefixes are case-sensitive
    ("item_item", "items"),
    ("t_person", "people"),
    ("Person", "people"),
    ("t_MOUSE", "MICE"),  # a word in capitals keeps them
    ("t_index", "indices"),
    ("t_box", "boxes"),
    ("t_branch", "branches"),
    ("t_quiz", "quizzes"),
    ("t_bus", "buses"),
    ("t_dish", "dishes"),
    ("BOX", "BOXES"),
    ("t_category", "categories"),
    ("t_day", "days"),
    ("t_key", "keys"),
    ("y", "ys"),
    ("t_leaf", "leaves"),
    ("t_knife", "knives"),
    ("", "s"),
    ("t_", "s"),
    ("order_", "order_s"),
    ("a_b_city", "a_b_cities"),
    ("用户_订单", "用户_订单s"),
    # English endings: ff, ief and oof take s; lf and eaf take ves; a plural stays as it is
    ("t_staff", "staffs"),
    ("t_chief", "chiefs"),
    ("t_shelf", "shelves"),
    ("t_safe", "safes"),
    ("orders", "orders"),
    ("order_items", "order_items"),
    ("t_status", "statuses"),
    ("t_address", "addresses"),
    ("t_alias", "aliases"),
    ("t_basis", "bases"),
    ("t_series", "series"),
    ("people", "people"),
    ("t_sheep", "sheep"),
])
def test_plural_collection_names(source, plural):
    assert link().get_plural_name(source) == plural


@pytest.mark.parametrize("word, plural", [
    ("person", "people"), ("CHILD", "CHILDREN"), ("Man", "men"), ("woman", "women"), ("foot", "feet"),
    ("tooth", "teeth"), ("mouse", "mice"), ("goose", "geese"), ("ox", "oxen"), ("criterion", "criteria"),
    ("phenomenon", "phenomena"), ("datum", "data"), ("analysis", "analyses"), ("thesis", "theses"),
    ("crisis", "crises"), ("index", "indices"), ("matrix", "matrices"), ("vertex", "vertices"), ("focus", "foci"),
    ("toy", "toys"), ("CITY", "CITIES"), ("CITy", "CITies"), ("cAy", "cAys"), ("city", "cities"), ("BUS", "BUSES"),
    ("chef", "chefs"), ("wife", "wives"), ("ay", "ays"), ("CHILDREN", "CHILDREN"), ("Data", "data"), ("loaf", "loaves"),
])
def test_plural_of_one_word(word, plural):
    assert MetaForeignColumn._make_plural_entity(word) == plural
    assert link()._make_plural_entity(word) == plural


@pytest.mark.parametrize("source, name", [
    ("user_id", "user"), ("_id", ""), ("id", "id"), ("owner", "owner"), ("USER_ID", "USER_ID"), ("user_id_id", "user_id"),
])
def test_property_names(source, name):
    assert MetaForeignColumn.get_property_name(source) == name
    assert link().get_property_name(source=source) == name


@pytest.mark.parametrize("value", [None, 1, b"user_id"])
def test_property_name_takes_text_only(value):
    with pytest.raises(TypeError, match="Argument 'source' has incorrect type"):
        MetaForeignColumn.get_property_name(value)


NAMED_BY_THE_WALK = ["property_name", "plural_name", "constrained_field", "referred_field", "constrained_fields",
                     "referred_fields"]


def test_link_is_a_record_of_ten_required_text_fields():
    assert [f.name for f in dataclasses.fields(MetaForeignColumn)] == LINK_FIELDS + NAMED_BY_THE_WALK
    assert [getattr(link(), name) for name in NAMED_BY_THE_WALK] == ["", "", "", "", (), ()]
    values = [f"v{i}" for i in range(10)]
    by_position = MetaForeignColumn(*values)
    assert by_position == link(**dict(zip(LINK_FIELDS, values)))
    assert by_position.referred_name == "v9"
    with pytest.raises(TypeError):
        MetaForeignColumn(*values[:9])
    with pytest.raises(TypeError):
        link(unknown="x")
    operations = [name for name in vars(MetaForeignColumn) if name in
                  ("get_plural_name", "get_property_name", "_make_plural_entity")]
    assert operations == ["get_plural_name", "get_property_name", "_make_plural_entity"]


def test_column_record_defaults_and_fields():
    column = MetaColumn("id", "int", "BigInteger", False, None, True)
    assert (column.comment, column.max_length, column.precision, column.scale, column.foreign_key) == \
        ("", None, None, None, None)
    assert MetaColumn.__doc__ == " 列 元数据"
    assert [f.name for f in dataclasses.fields(MetaColumn)] == [
        "name", "type", "sa_type", "nullable", "default", "is_primary", "comment", "max_length", "precision", "scale",
        "foreign_key", "field_name", "sa_imports", "autoincrement", "server_default", "generated", "read_only",
        "now_factory", "unknown_type", "not_written", "stand_in_key"]
    assert [getattr(column, f.name) for f in dataclasses.fields(MetaColumn)[11:]] == [None] * 10
    key = link(referred_table="t_user")
    full = MetaColumn(name="price", type="Decimal", sa_type="Numeric", nullable=True, default="0", is_primary=False,
                      comment="价格", max_length=None, precision=10, scale=2, foreign_key=key)
    assert (full.precision, full.scale, full.foreign_key) == (10, 2, key)
    full.is_primary, full.comment, full.default = True, "x", "-1"  # stays assignable
    assert (full.is_primary, full.comment, full.default) == (True, "x", "-1")
    with pytest.raises(TypeError):
        MetaColumn("id", "int", None, False, None)  # is_primary missing
    with pytest.raises(TypeError):
        MetaColumn("id", "int", None, False, None, True, unknown=1)


def test_package_marker_record_holds_nothing_until_assigned():
    marker = MetaInitFile()
    assert not hasattr(marker, "schema_name") and not hasattr(marker, "db_config_name")
    assert MetaInitFile.__annotations__ == {"schema_name": "str", "db_config_name": "str"}
    marker.schema_name = "sales"
    assert marker.schema_name == "sales"
    with pytest.raises(TypeError):
        MetaInitFile("sales")
