"""Field helpers of model classes: field names with their SQL column types, ISO
date-and-time text rewritten for replies, the Python type of a column's values, and the values that
SET and spatial columns take."""

import datetime as dt
from decimal import Decimal
from typing import Optional

import pytest
from pydantic import BaseModel
from sqlalchemy import BigInteger, Boolean, DateTime, Float, Integer, Numeric, String, Time, TypeDecorator
from sqlalchemy.types import NullType, UserDefinedType
from sqlmodel import Field, SQLModel

from sqlalchemy.dialects.mysql import SET

from varnolith_core.tools.attrsieve import (
    GeometryText,
    RequestValueError,
    check_column_values,
    convert_datetime_iso_to_standard,
    get_class_fields_with_sa_type,
    get_column_python_type,
    is_aware_datetime_type,
)

# ---- convert_datetime_iso_to_standard ---------------------------------------------------


class TextSubclass(str):
    pass



@pytest.mark.parametrize("text, expected", [
    ("2025-09-22T10:30:00", "2025-09-22 10:30:00"),
    ("2025-09-22T10:30:00Z", "2025-09-22 10:30:00"),
    ("2025-09-22T10:30:00+08:00", "2025-09-22 10:30:00"),
    ("2025-09-22T10:30:00.123456", "2025-09-22 10:30:00"),
    ("2025-09-22T10:30:00.5-05:30", "2025-09-22 10:30:00"),
    ("2025-13-45T99:61:75", "2025-13-45 99:61:75"),  # digits as written, no range check
    (dt.datetime(2024, 2, 29, 23, 59, 58, 999999).isoformat(), "2024-02-29 23:59:58"),
    ("２０２５-０９-２２T１０:３０:００", "２０２５-０９-２２ １０:３０:００"),  # any decimal digits, as written
    ("٢٠٢٥-٠٩-٢٢T١٠:٣٠:٠٠+03:00", "٢٠٢٥-٠٩-٢٢ ١٠:٣٠:٠٠"),
    (TextSubclass("2025-09-22T10:30:00"), "2025-09-22 10:30:00"),
])
def test_iso_date_and_time_to_standard(text, expected):
    assert convert_datetime_iso_to_standard(text) == expected
    assert convert_datetime_iso_to_standard(dt_str=text) == expected


@pytest.mark.parametrize("text", [
    "2025-09-22 10:30:00",  # blank instead of T
    "2025-09-22t10:30:00",  # lower-case t
    "2025-09-22T10:30",  # no seconds
    "2025-9-22T10:30:00",  # one-digit month
    " 2025-09-22T10:30:00",  # leading blank
    "2025-09-22",
    "",
    "2025-09-22T10:30:0x",
    "2025-09-22T10-30:00",
    "2025-09-22T10:30:0",
    "²025-09-22T10:30:00",  # a superscript digit is no decimal digit
])
def test_unparsable_date_and_time(text):
    with pytest.raises(ValueError) as caught:
        convert_datetime_iso_to_standard(text)
    assert str(caught.value) == f"无法解析时间格式: {text}"


@pytest.mark.parametrize("value", [None, 20250922, dt.datetime(2025, 9, 22), b"2025-09-22T10:30:00"])
def test_only_text_is_parsed(value):
    with pytest.raises(TypeError):
        convert_datetime_iso_to_standard(value)


# ---- get_class_fields_with_sa_type ---------------------------------------------------------


class AuditMixin:
    """A plain mixin: no metadata, contributes nothing of its own."""

    def describe(self):
        return "audit"


class SharedBase(SQLModel):
    code: Optional[int] = Field(default=None, sa_type=BigInteger)
    note: Optional[str] = None


class Gadget(SharedBase, AuditMixin, table=True):
    __tablename__ = "fields_gadget"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = ""
    code: Optional[int] = Field(default=None)  # declared again, without its SQL type
    count: int = Field(default=0, sa_type=Integer)


class GadgetResponse(SharedBase):
    id: Optional[int] = Field(default=None, sa_type=BigInteger)


class BaseModel_(SQLModel):
    serial: Optional[int] = Field(default=None, sa_type=BigInteger)


BaseModel_.__name__ = "BaseModel"  # the walk stops at any class of that bare name


class Widget(BaseModel_, table=True):
    __tablename__ = "fields_widget"
    id: Optional[int] = Field(default=None, primary_key=True)
    serial: Optional[int] = Field(default=None)


class PlainResponse(BaseModel):
    id: int
    name: str


@pytest.mark.parametrize("model_class, sa_type, expected", [
    # own fields in model_fields order (inherited first); then the base's own BigInteger
    # declaration of code counts although the table class declared it again without it
    (Gadget, BigInteger, (["code", "note", "id", "name", "count"], ["id", "code"])),
    (Gadget, Integer, (["code", "note", "id", "name", "count"], ["count"])),
    # a declaration without Field() has no SQL type: it compares as None
    (Gadget, None, (["code", "note", "id", "name", "count"], ["note", "name"])),
    (GadgetResponse, BigInteger, (["code", "note", "id"], ["code", "id"])),
    (Widget, BigInteger, (["serial", "id"], [])),  # stopped at the class named BaseModel
    (SQLModel, BigInteger, ([], [])),
    (BaseModel, BigInteger, ([], [])),
    (PlainResponse, BigInteger, ([], [])),  # no metadata anywhere below BaseModel
])
def test_fields_and_fields_of_a_sql_type(model_class, sa_type, expected):
    fields, sa_type_fields = get_class_fields_with_sa_type(model_class, sa_type)
    assert (fields, sa_type_fields) == expected
    assert len(set(fields)) == len(fields) and len(set(sa_type_fields)) == len(sa_type_fields)
    assert get_class_fields_with_sa_type(model_class=model_class, sa_type=sa_type) == expected


def test_the_result_is_a_pair_of_new_lists():
    first = get_class_fields_with_sa_type(Gadget, BigInteger)
    first[0].append("changed")
    assert isinstance(first, tuple) and len(first) == 2
    assert "changed" not in get_class_fields_with_sa_type(Gadget, BigInteger)[0]


def test_lookup_failures_propagate():
    class MetadataOnly:
        metadata = object()

    with pytest.raises(AttributeError):
        get_class_fields_with_sa_type(Gadget(), BigInteger)  # an instance has no __mro__
    with pytest.raises(AttributeError, match="model_fields"):
        get_class_fields_with_sa_type(MetadataOnly, BigInteger)


# ---- get_column_python_type, is_aware_datetime_type ----------------------------------------


class Opaque(UserDefinedType):
    """A column type that declares no Python value type."""

    cache_ok = True

    def get_col_spec(self, **kw):
        return "TEXT"


class Counter(TypeDecorator):
    """A decorated type that declares no value type of its own, stored as a big integer."""

    impl = BigInteger
    cache_ok = True

    @property
    def python_type(self):
        return object


class Stamp(SQLModel, table=True):
    __tablename__ = "fields_stamp"
    id: Optional[int] = Field(default=None, primary_key=True)
    plain: Optional[dt.datetime] = None  # SQLModel keeps it as an aware date-time
    naive: Optional[dt.datetime] = Field(default=None, sa_type=DateTime)
    day: Optional[dt.date] = None
    name: str = ""


@pytest.mark.parametrize("sa_type, python_type, aware", [
    (DateTime(), dt.datetime, False),
    (DateTime(timezone=True), dt.datetime, True),
    (Stamp.__table__.c.plain.type, dt.datetime, True),  # declares `object`: told by the type it stores as
    (Stamp.__table__.c.naive.type, dt.datetime, False),
    (Stamp.__table__.c.day.type, dt.date, False),
    (Time(timezone=True), dt.time, False),
    (Boolean(), bool, False),
    (Integer(), int, False),
    (BigInteger(), int, False),
    (Counter(), int, False),
    (Numeric(), Decimal, False),
    (Numeric(asdecimal=False), float, False),
    (Float(), float, False),
    (String(), str, False),
    (Stamp.__table__.c.name.type, str, False),  # AutoString
    (Opaque(), None, False),
    (NullType(), None, False),
    (object(), None, False),
])
def test_the_python_type_of_a_columns_values(sa_type, python_type, aware):
    assert get_column_python_type(sa_type) is python_type
    assert is_aware_datetime_type(sa_type) is aware


# ---- values of SET and spatial columns, checked before the statement ------------------------

class Shelf(SQLModel, table=True):
    __tablename__ = "mf_shelf"
    id: Optional[int] = Field(default=None, primary_key=True)
    features: Optional[set[str]] = Field(default=None, sa_type=SET("Trailers", "Commentaries"))
    spot: Optional[str] = Field(default=None, sa_type=GeometryText("POINT", srid=4326))
    shape: Optional[str] = Field(default=None, sa_type=GeometryText())
    ring: Optional[str] = Field(default=None, sa_type=GeometryText("polygon"))


@pytest.mark.parametrize("values, refusal", [
    ({"features": {"Trailers"}, "spot": "POINT(1 2)", "shape": "LINESTRING(0 0, 1 1)"}, None),
    ({"features": ["Commentaries", "Trailers"], "spot": " point z (1 2 3) ", "shape": "POINT EMPTY"}, None),
    ({"features": "Trailers,Commentaries", "shape": "GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 1e3 -1.5))"},
     None),
    ({"ring": "POLYGON((0 0, 1 0, 1 1, 0 0), (0.2 0.2, 0.3 0.2, 0.3 0.3, 0.2 0.2))",
      "shape": "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))"}, None),
    ({"shape": "MULTIPOINT((1 2), (3 4))", "spot": None}, None),
    ({"features": {"Trailers", "Bloopers"}}, ("features", "值必须是: 'Trailers', 'Commentaries'")),
    ({"features": "Trailers,Bloopers"}, ("features", "值必须是: 'Trailers', 'Commentaries'")),
    ({"spot": "LINESTRING(0 0, 1 1)"}, ("spot", "值必须是 POINT 的 WKT 文本")),
    ({"spot": "POINT(1)"}, ("spot", "值必须是 POINT 的 WKT 文本")),
    ({"spot": "POINT(1 2"}, ("spot", "值必须是 POINT 的 WKT 文本")),
    ({"spot": 12}, ("spot", "值必须是 POINT 的 WKT 文本")),
    ({"shape": "CIRCLE(1 2, 3)"}, ("shape", "值必须是 几何 的 WKT 文本")),
    ({"ring": "POLYGON(0 0, 1 0, 1 1, 0 0)"}, ("ring", "值必须是 POLYGON 的 WKT 文本")),
])
def test_set_members_and_wkt_are_checked(values, refusal):
    from sqlalchemy import create_engine
    from sqlmodel import Session

    engine = create_engine("sqlite://")
    with Session(engine) as db:
        if refusal is None:
            check_column_values(db, Shelf, values)
            return
        with pytest.raises(RequestValueError) as refused:
            check_column_values(db, Shelf, values)
    field, message = refusal
    assert [(error["loc"], error["msg"]) for error in refused.value.errors()] == [(("body", field), message)]


def test_a_spatial_column_is_written_and_read_as_wkt_text():
    """What the statements say: ST_GeomFromText with the SRID where the column declares one, ST_AsText."""
    from sqlalchemy import Column, MetaData, Table, insert, select
    from sqlalchemy.dialects import mysql, postgresql
    from sqlalchemy.schema import CreateTable

    table = Shelf.__table__
    written = str(insert(table).values(spot="POINT(1 2)", shape="POINT(3 4)").compile(dialect=mysql.dialect()))
    assert "ST_GeomFromText(%s, %s)" in written and written.count("ST_GeomFromText(%s)") == 1
    read = str(select(table.c.spot).compile(dialect=mysql.dialect()))
    assert read.startswith("SELECT ST_AsText(mf_shelf.spot) AS spot")
    assert "spot POINT" in str(CreateTable(table).compile(dialect=mysql.dialect()))
    spatial = Table("mf_spatial", MetaData(), Column("spot", GeometryText("POINT", srid=4326)),
                    Column("shape", GeometryText()))
    created = str(CreateTable(spatial).compile(dialect=postgresql.dialect()))
    assert "spot geometry(POINT,4326), \n\tshape geometry\n" in created
    assert repr(GeometryText("point", srid=4326)) == "GeometryText('POINT', srid=4326)"
    with pytest.raises(ValueError):
        GeometryText("CIRCLE")
