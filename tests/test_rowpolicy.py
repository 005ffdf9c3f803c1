"""AuthDataRule: the data rule of a protected route and the pattern of its path."""

import dataclasses
import re

import pytest

from varnolith_core.auth.rowpolicy import AuthDataRule

convert = AuthDataRule.convert_path_to_regex


def rule(path="/doc", method="GET", role="editor", act="GET", obj="/doc"):
    return AuthDataRule(method=method, pattern=convert(path), data_role=role, data_act=act, data_obj=obj)


# ---- the record --------------------------------------------------------------------

def test_fields_in_order_with_their_types_and_no_defaults():
    fields = dataclasses.fields(AuthDataRule)
    assert [(f.name, f.type) for f in fields] == [("method", str), ("pattern", re.Pattern), ("data_role", str),
                                                  ("data_act", str), ("data_obj", str)]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    with pytest.raises(TypeError):
        AuthDataRule("GET", convert("/doc"), "editor", "GET")


def test_positional_construction_follows_the_field_order():
    assert AuthDataRule("POST", convert("/doc"), "editor", "write", "/doc") == rule(method="POST", act="write")


def test_text_form():
    assert repr(rule("/users/{id:int}")) == (
        "AuthDataRule(method='GET', pattern=re.compile('/users/(?P<id>[^/]+)$'), "
        "data_role='editor', data_act='GET', data_obj='/doc')")


@pytest.mark.parametrize("other, equal", [
    (rule(), True),
    (rule(path="/doc/{id}"), False),
    (rule(method="POST"), False),
    (rule(role="viewer"), False),
    (rule(act="POST"), False),
    (rule(obj="/img"), False),
    (AuthDataRule("GET", re.compile("/doc$", re.IGNORECASE), "editor", "GET", "/doc"), False),
])
def test_equality_is_field_by_field(other, equal):
    assert (rule() == other) is equal


def test_values_are_not_validated():
    loose = AuthDataRule(None, None, None, None, None)
    assert dataclasses.astuple(loose) == (None,) * 5


# ---- path templates to patterns -------------------------------------------------------

@pytest.mark.parametrize("path, pattern", [
    ("/users/{user_id:int}", "/users/(?P<user_id>[^/]+)$"),
    ("/orders/{order_id}", "/orders/(?P<order_id>[^/]+)$"),
    ("/api/items", "/api/items$"),
    ("/files/{p:path}", "/files/(?P<p>[^/]+)$"),
    ("/a/{x}/b/{y:float}/c", "/a/(?P<x>[^/]+)/b/(?P<y>[^/]+)/c$"),
    ("/a.b", r"/a\.b$"),  # the literal parts are escaped
    ("/{x}-{y}", r"/(?P<x>[^/]+)\-(?P<y>[^/]+)$"),
    ("/keep/{not a name}", r"/keep/\{not\ a\ name\}$"),
    ("/c++/{id}", r"/c\+\+/(?P<id>[^/]+)$"),
    ("", "$"),
])
def test_template_to_pattern(path, pattern):
    compiled = convert(path)
    assert isinstance(compiled, re.Pattern)
    assert compiled.pattern == pattern
    assert compiled.flags == re.compile("").flags  # default flags


# template, request path, matched?
MATCHES = [
    ("/api/items", "/api/items", True),
    ("/api/items", "/app/api/items", True),  # no start anchor: a mounting prefix may come first
    ("/api/items", "/api/items/", False),  # end anchor
    ("/api/items", "/api/items/1", False),
    ("/files/{p:path}", "/files/a", True),
    ("/files/{p:path}", "/files/a/b", False),  # one segment only, whatever the converter
    ("/users/{id}", "/users/", False),  # a parameter is never empty
    ("/a.b", "/axb", False),  # a dot is a dot
    ("/a.b", "/a.b", True),
    ("/a+b", "/a+b", True),
    ("/a+b", "/aab", False),
    ("/items(v2)/{id}", "/items(v2)/7", True),
    ("/items(v2)/{id}", "/itemsv2/7", False),
    ("/c++/{id}", "/c++/7", True),
    ("/a[b/{id}", "/a[b/7", True),
    ("/a[b/{id}", "/ab/7", False),
    ("/price$/{id}", "/price$/7", True),
    ("/^start", "/^start", True),
    ("/a|b", "/b", False),
    ("/a?", "/a?", True),
    ("/a?", "/", False),
    ("/x*", "/xxx", False),
]


@pytest.mark.parametrize("template, path, matched", MATCHES)
def test_patterns_are_searched_in_request_paths(template, path, matched):
    assert (convert(template).search(path) is not None) is matched


def test_parameters_become_named_groups():
    found = convert("/users/{user_id:int}/orders/{order_id}").search("/api/users/42/orders/A-7")
    assert found.groupdict() == {"user_id": "42", "order_id": "A-7"}


def test_static_operation():
    assert convert is rule().convert_path_to_regex
    assert isinstance(AuthDataRule.__dict__["convert_path_to_regex"], staticmethod)


class Text(str):
    pass


@pytest.mark.parametrize("path, got", [(None, "NoneType"), (b"/doc", "bytes"), (Text("/doc"), "Text"),
                                       (["/doc"], "list")])
def test_a_path_must_be_text(path, got):
    with pytest.raises(TypeError, match=re.escape(f"Argument 'path' has incorrect type (expected str, got {got})")):
        convert(path)


@pytest.mark.parametrize("path", ["/a/(b", "/a/{x}/[", "/a[b/{id}", "/a\\b"])
def test_any_literal_text_makes_a_valid_pattern(path):
    assert convert(path).search(path.replace("{id}", "7").replace("{x}", "7")) is not None


def test_a_parameter_named_twice_fails_to_compile():
    with pytest.raises(re.error):
        convert("/{x}/{x}")
