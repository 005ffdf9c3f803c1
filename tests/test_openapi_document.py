"""The OpenAPI document tells the truth: the requests the server serves are valid under it and the
invalid ones are refused; each route documents its reply, the envelope carrying its data model or
the error envelope with the codes it can answer; bounds are published; no reply the server never
sends (FastAPI's HTTP 422 HTTPValidationError) is documented; table routes are tagged by table."""

import jsonschema

from test_client_mistakes import database, serve  # noqa: F401 - the fixtures: two tables and their routes
from varnolith_core.schemas.query_request import MAX_CONDITION_NODES, MAX_FIELDS, MAX_ORDER_ITEMS, MAX_PAGE, MAX_SIZE


def validator(document, schema):
    """A JSON-schema validator of `schema` whose references resolve in the document's components."""
    return jsonschema.Draft202012Validator({**schema, "components": document["components"]})


def request_validator(document, path):
    body = document["paths"][path]["post"]["requestBody"]["content"]["application/json"]["schema"]
    return validator(document, body)


def reply_validator(document, path, method):
    reply = document["paths"][path][method.lower()]["responses"]["200"]["content"]["application/json"]["schema"]
    return validator(document, reply)


def leaf(field, op="=", val=None):
    return {"field": field, "op": op, "val": val}


EMPLOYEES, DEPARTMENTS = "/cm_emp/query", "/cm_dept/query"
SERVED = [
    (EMPLOYEES, {}),
    (EMPLOYEES, {"type": "OR", "conditions": [leaf("name", "LIKE", "a"), {"type": "And", "conditions": [
        leaf("age", ">=", 30), leaf("badge", "is_null")]}]}),
    (EMPLOYEES, {"format": "page", "page": 1, "size": MAX_SIZE, "fields": ["name as n", " id "],
                 "orderby": [{"field": "id", "order": "DESC"}, {"field": "name", "order": None}]}),
    (EMPLOYEES, {"format": "list", "conditions": [], "page": 2}),
    (EMPLOYEES, {"type": "and", "conditions": [leaf("id", "in", [1, 2]), leaf("dept_id", "not_in", [])]}),
    (EMPLOYEES, {"tree": {"field_tag": "e", "field_id": "id", "field_pid": "dept_id"}, "size": 5}),
    (EMPLOYEES, {"format": "list", "tree": {}, "type": None, "conditions": None}),
    (DEPARTMENTS, {"tree": {"field_tag": "d", "field_children": "members", "children_tag": "m",
                            "children_fields": ["name"]}}),
    (DEPARTMENTS, {"page": MAX_PAGE, "size": 1}),
    (EMPLOYEES, {"format": "page", "page": 1, "total": False}),
    (EMPLOYEES, {"format": "cursor", "size": 2, "orderby": [{"field": "name", "order": "desc"}]}),
    (EMPLOYEES, {"format": "cursor", "total": False, "fields": ["name"]}),
]
REFUSED = [
    {"format": "csv"},
    {"conditions": [leaf("age", "=", 1)]},
    {"type": "and", "conditions": [{"field": "age", "val": 1}]},
    {"type": "and", "conditions": [{"type": "or"}]},
    {"type": "and", "conditions": [{"conditions": []}]},
    {"type": "and", "conditions": [leaf("age", "=", [1])]},
    {"type": "and", "conditions": [leaf("age", "in", 1)]},
    {"type": "and", "conditions": [leaf("age", "in")]},
    {"type": "and", "conditions": [leaf("age", "between", [1, 2])]},
    {"type": "and", "conditions": [{**leaf("age", "=", 1), "type": "and"}]},
    {"type": "xor", "conditions": []},
    {"size": MAX_SIZE + 1},
    {"size": "20"},
    {"page": 0},
    {"page": MAX_PAGE + 1},
    {"format": "page"},
    {"format": "page", "page": None},
    {"format": "tree"},
    {"tree": {"field_id": "id", "field_pid": "dept_id"}},
    {"tree": {"field_tag": ""}},
    {"tree": {"field_tag": "e", "field_id": "id"}},
    {"tree": {"field_tag": "e", "field_pid": "dept_id", "field_id": ""}},
    {"tree": {"field_tag": "e", "field_children": "members"}},
    {"tree": {"field_tag": "e", "tag": "x"}},
    {"orderby": [{"field": "id", "order": "up"}]},
    {"orderby": [{"order": "asc"}]},
    {"format": "cursor", "page": 1},
    {"format": "cursor", "total": True},
    {"format": "cursor", "tree": {"field_tag": "e"}},
    {"format": "page", "page": 1, "cursor": "x"},
    {"cursor": "x", "page": 1},
    {"cursor": "x", "tree": {"field_tag": "e"}},
    {"cursor": ""},
    {"total": "no"},
    {"orderby": [{"field": "id"}] * (MAX_ORDER_ITEMS + 1)},
    {"fields": ["a.b"]},
    {"fields": ["id"] * (MAX_FIELDS + 1)},
    {"extra": 1},
]


def test_served_requests_are_valid_and_invalid_ones_refused(serve):
    document = serve.document
    valid = {path: request_validator(document, path) for path in (EMPLOYEES, DEPARTMENTS)}
    replies = serve([("POST", path, body) for path, body in SERVED] + [("POST", EMPLOYEES, body) for body in REFUSED])
    for (path, body), reply in zip(SERVED, replies):
        assert reply["success"] is True, (body, reply)
        assert valid[path].is_valid(body), (body, list(valid[path].iter_errors(body)))
    for body, reply in zip(REFUSED, replies[len(SERVED):]):
        assert not valid[EMPLOYEES].is_valid(body), body
        assert (reply["success"], reply["code"]) == (False, 422), (body, reply)
    # every reply, served or refused, is one the document describes
    conforms = reply_validator(document, EMPLOYEES, "POST")
    assert [list(conforms.iter_errors(reply)) for reply in replies] == [[]] * len(replies)


# route: the codes its failures answer
CODES = {
    ("/cm_emp/create", "post"): [401, 403, 409, 422, 500],
    ("/cm_emp/{primary_id}", "get"): [401, 403, 404, 422, 500],
    ("/cm_emp/{primary_id}", "put"): [401, 403, 404, 409, 422, 500],
    ("/cm_emp/{primary_id}", "delete"): [401, 403, 404, 409, 422, 500],
    ("/cm_emp/query", "post"): [401, 403, 422, 500],
}


def test_each_route_documents_its_replies(serve):
    document = serve.document
    for (path, method), codes in CODES.items():
        operation = document["paths"][path][method]
        assert operation["tags"] == ["cm_emp"]
        assert list(operation["responses"]) == ["200"]
        success, failure = operation["responses"]["200"]["content"]["application/json"]["schema"]["anyOf"]
        failure = document["components"]["schemas"][failure["$ref"].rsplit("/", 1)[1]]
        assert failure["properties"]["code"]["enum"] == codes and failure["properties"]["success"]["const"] is False
        envelope = document["components"]["schemas"][success["$ref"].rsplit("/", 1)[1]]
        assert (envelope["properties"]["code"]["const"], envelope["properties"]["success"]["const"]) == (200, True)
        data = envelope["properties"]["data"]
        if method == "delete":
            assert data["type"] == "boolean"
        elif path != "/cm_emp/query":
            assert data == {"$ref": "#/components/schemas/CmEmpResponse"}
    assert "HTTPValidationError" not in document["components"]["schemas"]
    assert "ValidationError" not in document["components"]["schemas"]


def test_the_request_publishes_its_bounds_and_vocabulary(serve):
    schemas = serve.document["components"]["schemas"]
    request = schemas["QueryRequest"]["properties"]

    def of(field):
        return next(branch for branch in field["anyOf"] if branch.get("type") != "null")

    assert (of(request["size"])["minimum"], of(request["size"])["maximum"]) == (1, MAX_SIZE)
    assert (of(request["page"])["minimum"], of(request["page"])["maximum"]) == (1, MAX_PAGE)
    assert of(request["fields"])["maxItems"] == MAX_FIELDS and of(request["orderby"])["maxItems"] == MAX_ORDER_ITEMS
    assert of(request["conditions"])["maxItems"] == MAX_CONDITION_NODES
    assert of(request["format"])["enum"] == ["list", "page", "cursor", "tree"]
    assert of(request["cursor"])["type"] == "string" and of(request["total"])["type"] == "boolean"
    assert {"next_cursor", "prev_cursor", "rows", "size"} <= set(schemas["CursorPaging"]["properties"])
    assert {"anyOf": [{"type": "integer"}, {"type": "null"}]}.items() <= schemas["Paging"]["properties"]["total"].items()
    condition = schemas["QuerySimpleCondition"]
    assert condition["required"] == ["field", "op"] and condition["additionalProperties"] is False
    assert schemas["QueryLogicOperation"]["required"] == ["type", "conditions"]
    operators = jsonschema.Draft202012Validator(condition["properties"]["op"])
    assert all(operators.is_valid(op) for op in ("=", "!=", "In", "NOT_IN", "ilike", "Is_Not_Null"))
    assert not any(operators.is_valid(op) for op in ("==", "between", "in ", "notin"))
