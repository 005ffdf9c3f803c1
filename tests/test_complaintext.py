"""Wording of validation failures: the table, the two field rules and what each formatter absorbs."""

from typing import List

import pytest
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, Field, ValidationError

from varnolith_core.exception import complaintext
from varnolith_core.exception.complaintext import (
    format_pydantic_validation_error,
    format_request_validation_error,
)

MALFORMED = "输入格式不正确"


class Failure:
    """Any object whose errors() yields items is worded; counts the calls of errors()."""

    def __init__(self, *items):
        self.items = list(items)
        self.calls = 0

    def errors(self):
        self.calls += 1
        return self.items


def item(type_, loc=("query", "page"), **extra):
    return {"loc": loc, "type": type_, **extra}


def test_error_messages_table():
    assert list(complaintext.ERROR_MESSAGES.items()) == [
        ("string_too_short", "长度不能少于 {min_length} 个字符"),
        ("string_too_long", "长度不能超过 {max_length} 个字符"),
        ("string_pattern_mismatch", "格式不符合要求"),
        ("string_type", "必须是字符串类型"),
        ("greater_than", "值必须大于 {gt}"),
        ("greater_than_equal", "值不能小于 {ge}"),
        ("less_than", "值必须小于 {lt}"),
        ("less_than_equal", "值不能大于 {le}"),
        ("int_type", "必须是整数"),
        ("float_type", "必须是数字"),
        ("missing", "该字段为必填项"),
        ("missing_argument", "缺少必需参数"),
        ("bool_type", "必须是布尔值"),
        ("enum", "值不在允许范围内: {expected}"),
        ("value_error", "值无效"),
        ("value_error.email", "邮箱格式不正确"),
        ("url_parsing", "URL 格式不正确"),
        ("literal_error", "值必须是: {expected}"),
        ("union_tag_invalid", "类型标签无效"),
        ("union_tag_not_found", "未找到类型标签"),
    ]


BOTH = pytest.mark.parametrize("formatter", [format_request_validation_error, format_pydantic_validation_error])

MESSAGES = [
    (item("string_too_short", ctx={"min_length": 3}), "长度不能少于 3 个字符"),
    (item("string_too_long", ctx={"max_length": 8}), "长度不能超过 8 个字符"),
    (item("greater_than", ctx={"gt": 0}), "值必须大于 0"),
    (item("greater_than_equal", ctx={"ge": 1}), "值不能小于 1"),
    (item("less_than", ctx={"lt": 10}), "值必须小于 10"),
    (item("less_than_equal", ctx={"le": 2.5}), "值不能大于 2.5"),
    (item("enum", ctx={"expected": "'a' or 'b'"}), "值不在允许范围内: 'a' or 'b'"),
    (item("literal_error", ctx={"expected": "'x'"}), "值必须是: 'x'"),
    (item("missing"), "该字段为必填项"),
    (item("int_type", msg="ignored"), "必须是整数"),
    # no row: the library's own message
    (item("int_parsing", msg="Input should be a valid integer"), "Input should be a valid integer"),
    # "value_error" words itself as "值无效" and gives way to the validator's message
    (item("value_error", msg="Value error, 名称重复", ctx={"error": ValueError("名称重复")}), "Value error, 名称重复"),
    # entries that the template does not name change nothing
    (item("string_too_short", ctx={"min_length": 2, "extra": object()}), "长度不能少于 2 个字符"),
    # absorbed: a placeholder without its "ctx" entry; "值无效" without "msg"
    (item("greater_than"), MALFORMED),
    (item("value_error"), MALFORMED),
    (item("no_such_type"), MALFORMED),
]


@BOTH
@pytest.mark.parametrize("source, message", MESSAGES)
def test_messages(formatter, source, message):
    assert formatter(Failure(source)) == [{"field": "page" if formatter is format_request_validation_error
                                           else "query -> page", "message": message}]


@pytest.mark.parametrize(
    "loc, request_field, pydantic_field",
    [
        (("query", "page"), "page", "query -> page"),
        (("query", "conditions", 0), 0, "query -> conditions -> 0"),
        (["body", "user", "name"], "name", "body -> user -> name"),
        ((0,), "0", "0"),
        (("page",), "page", "page"),
        ((), "unknown", "unknown"),
        ([], "unknown", "unknown"),
    ],
)
def test_fields(loc, request_field, pydantic_field):
    source = Failure(item("missing", loc=loc))
    assert format_request_validation_error(source) == [{"field": request_field, "message": "该字段为必填项"}]
    assert format_pydantic_validation_error(source) == [{"field": pydantic_field, "message": "该字段为必填项"}]
    field = format_request_validation_error(source)[0]["field"]
    assert type(field) is type(request_field)


@BOTH
def test_no_items_and_one_call_of_errors(formatter):
    source = Failure()
    assert formatter(source) == []
    assert source.calls == 1
    source = Failure(item("missing"), item("missing", loc=("query", "size")))
    assert [entry["field"] for entry in formatter(source)][-1] in ("size", "query -> size")
    assert source.calls == 1


@BOTH
def test_entries_are_new_mappings_in_order(formatter):
    entries = formatter(Failure(item("missing"), item("bool_type", loc=("query", "flag"))))
    assert [list(entry) for entry in entries] == [["field", "message"], ["field", "message"]]
    assert [entry["message"] for entry in entries] == ["该字段为必填项", "必须是布尔值"]


@BOTH
def test_ctx_may_be_any_mapping(formatter):
    from types import MappingProxyType

    entries = formatter(Failure(item("less_than", ctx=MappingProxyType({"lt": 5}))))
    assert entries[0]["message"] == "值必须小于 5"


@BOTH
def test_host_extends_the_table(formatter, monkeypatch):
    monkeypatch.setitem(complaintext.ERROR_MESSAGES, "int_parsing", "必须是整数 ({input})")
    entries = formatter(Failure(item("int_parsing", ctx={"input": "abc"}, msg="m")))
    assert entries[0]["message"] == "必须是整数 (abc)"


@BOTH
def test_host_replaces_the_table(formatter, monkeypatch):
    monkeypatch.setattr(complaintext, "ERROR_MESSAGES", {"missing": "不能为空"})
    entries = formatter(Failure(item("missing"), item("string_too_short", ctx={"min_length": 1}, msg="own")))
    assert [entry["message"] for entry in entries] == ["不能为空", "own"]


@BOTH
def test_index_error_is_absorbed(formatter, monkeypatch):
    monkeypatch.setitem(complaintext.ERROR_MESSAGES, "positional", "第 {0} 项")
    assert formatter(Failure(item("positional")))[0]["message"] == MALFORMED


def test_value_error_is_absorbed_only_for_models(monkeypatch):
    monkeypatch.setitem(complaintext.ERROR_MESSAGES, "broken", "值 {bad")
    source = Failure(item("broken", ctx={"bad": 1}))
    assert format_pydantic_validation_error(source) == [{"field": "query -> page", "message": MALFORMED}]
    with pytest.raises(ValueError):
        format_request_validation_error(source)


@BOTH
@pytest.mark.parametrize(
    "source, error",
    [
        ({"type": "missing"}, KeyError),
        ({"loc": ("query", "page")}, KeyError),
        (item("missing", ctx=None), TypeError),
        (item("missing", ctx=["not", "a", "mapping"]), TypeError),
    ],
)
def test_errors_that_reach_the_caller(formatter, source, error):
    with pytest.raises(error):
        formatter(Failure(item("missing"), source))


def test_a_location_without_length():
    source = Failure(item("missing", loc=None))
    with pytest.raises(TypeError):
        format_request_validation_error(source)
    assert format_pydantic_validation_error(source) == [{"field": "unknown", "message": "该字段为必填项"}]


def test_a_failing_errors_call_reaches_the_caller():
    class Broken:
        def errors(self):
            raise RuntimeError("no errors")

    for formatter in (format_request_validation_error, format_pydantic_validation_error):
        with pytest.raises(RuntimeError, match="no errors"):
            formatter(Broken())


class Account(BaseModel):
    name: str = Field(min_length=3)
    age: int
    tags: List[int] = []


def test_a_real_pydantic_failure():
    with pytest.raises(ValidationError) as caught:
        Account.model_validate({"name": "ab", "age": "x", "tags": [1, "y"]})
    assert format_pydantic_validation_error(caught.value) == [
        {"field": "name", "message": "长度不能少于 3 个字符"},
        {"field": "age", "message": "Input should be a valid integer, unable to parse string as an integer"},
        {"field": "tags -> 1", "message": "Input should be a valid integer, unable to parse string as an integer"},
    ]


def test_a_real_request_failure():
    exc = RequestValidationError([
        {"loc": ("query", "size"), "type": "greater_than_equal", "msg": "m", "ctx": {"ge": 1}},
        {"loc": ("body", "conditions", 2), "type": "missing", "msg": "Field required"},
    ])
    assert format_request_validation_error(exc) == [
        {"field": "size", "message": "值不能小于 1"},
        {"field": 2, "message": "该字段为必填项"},
    ]


@pytest.mark.parametrize(
    "formatter, exc_annotation",
    [(format_request_validation_error, "RequestValidationError"), (format_pydantic_validation_error, "ValidationError")],
)
def test_declared_types(formatter, exc_annotation):
    assert formatter.__annotations__ == {"exc": exc_annotation, "return": "List[Dict[str, Any]]"}
    assert formatter(exc=Failure()) == []
