"""Field helpers of model classes: field names with their SQL column types, ISO
date-and-time text rewritten for replies, and the Python type of a column's values."""

import datetime as dt
from decimal import Decimal
from typing import Optional

import pytest
from pydantic import BaseModel
from sqlalchemy import BigInteger, Boolean, DateTime, Float, Integer, Numeric, String, Time, TypeDecorator
from sqlalchemy.types import NullType, UserDefinedType
from sqlmodel import Field, SQLModel

from varnolith_core.tools.attrsieve import (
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
