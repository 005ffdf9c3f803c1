"""The framework's exception kinds and the two raising helpers."""

import pytest
from fastapi.exceptions import RequestValidationError

from varnolith_core.exception import faultkinds
from varnolith_core.exception.complaintext import format_request_validation_error
from varnolith_core.exception.faultkinds import (
    AuthException,
    DataNotFoundException,
    LoginException,
    PermissionException,
    ServiceErrorException,
    VarnolithException,
    raise_permission_exception,
    raise_request_validation_error,
)

KINDS = [
    (LoginException, 401, "LoginError", " 自定义 登录异常 "),
    (AuthException, 401, "AuthError", " 自定义 令牌异常 "),
    (PermissionException, 403, "PermissionError", " 自定义 权限异常 "),
    (ServiceErrorException, 500, "ServiceError", " 自定义 服务异常 "),
]


def incorrect(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("cls, code, name, doc", KINDS)
def test_kind_with_a_message_alone(cls, code, name, doc):
    exc = cls(message="出错了")
    assert isinstance(exc, VarnolithException) and isinstance(exc, Exception)
    assert cls.__bases__ == (VarnolithException,)
    assert (exc.code, exc.name, exc.message, exc.errors) == (code, name, "出错了", None)
    assert exc.args == ("出错了",)
    assert str(exc) == "出错了"
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls, code, name, doc", KINDS)
def test_kind_keeps_a_text_detail(cls, code, name, doc):
    exc = cls(message="m", errors="detail")
    assert exc.errors == "detail"
    assert exc.args == ("m",)


class Text(str):
    pass


@pytest.mark.parametrize("cls", [k[0] for k in KINDS])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"message": "m", "errors": {"a": 1}}, incorrect("errors", "str", "dict")),
        ({"message": "m", "errors": 5}, incorrect("errors", "str", "int")),
        ({"message": None}, incorrect("message", "str", "NoneType")),
        ({"message": Text("m")}, incorrect("message", "str", "Text")),
        ({"message": 1, "errors": 2}, incorrect("message", "str", "int")),  # message is checked first
        ({}, "missing 1 required keyword-only argument: 'message'"),
        ({"message": "m", "detail": "x"}, "unexpected keyword argument 'detail'"),
    ],
)
def test_kind_refuses_bad_arguments(cls, kwargs, message):
    with pytest.raises(TypeError) as caught:
        cls(**kwargs)
    assert message in str(caught.value)


@pytest.mark.parametrize("cls", [k[0] for k in KINDS] + [DataNotFoundException])
def test_kind_takes_keywords_only(cls):
    with pytest.raises(TypeError, match="positional argument"):
        cls("message by position")


def test_base_exception_by_position_and_by_keyword():
    exc = VarnolithException(418, "Teapot", "我是茶壶")
    assert (exc.code, exc.name, exc.message, exc.errors, exc.args) == (418, "Teapot", "我是茶壶", None, ("我是茶壶",))
    assert VarnolithException.__doc__ is None
    assert VarnolithException.__bases__ == (Exception,)
    detail = object()
    exc = VarnolithException(code=500, name="N", message="M", errors=detail)
    assert exc.errors is detail


@pytest.mark.parametrize(
    "args, message",
    [
        ((True, "n", "m"), incorrect("code", "int", "bool")),
        (("500", "n", "m"), incorrect("code", "int", "str")),
        ((500, None, "m"), incorrect("name", "str", "NoneType")),
        ((500, "n", b"m"), incorrect("message", "str", "bytes")),
        ((True, 1, 2), incorrect("code", "int", "bool")),
    ],
)
def test_base_exception_refuses_bad_arguments(args, message):
    with pytest.raises(TypeError) as caught:
        VarnolithException(*args)
    assert str(caught.value) == message


def test_data_not_found_defaults():
    exc = DataNotFoundException()
    assert (exc.code, exc.name, exc.message) == (404, "DataNotFoundError", "数据未找到")
    assert list(exc.errors.items()) == [("model_class", None), ("primary_field", None), ("primary_id", None)]
    assert exc.args == ("数据未找到",)
    assert DataNotFoundException.__doc__ == "自定义项目未找到异常"


@pytest.mark.parametrize("primary_field", ["id", ["tenant_id", "id"], None, 3.5])
def test_data_not_found_keeps_its_record(primary_field):
    exc = DataNotFoundException(message="用户不存在", model_class="User", primary_id=7, primary_field=primary_field)
    assert exc.message == "用户不存在"
    assert list(exc.errors) == ["model_class", "primary_field", "primary_id"]
    assert exc.errors["model_class"] == "User" and exc.errors["primary_id"] == 7
    assert exc.errors["primary_field"] is primary_field


def test_data_not_found_builds_a_new_mapping_each_time():
    first, second = DataNotFoundException(), DataNotFoundException()
    assert first.errors is not second.errors


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"primary_id": "7"}, incorrect("primary_id", "int", "str")),
        ({"primary_id": True}, incorrect("primary_id", "int", "bool")),
        ({"model_class": DataNotFoundException}, incorrect("model_class", "str", "type")),
        ({"message": None}, incorrect("message", "str", "NoneType")),
        ({"model_class": 1, "primary_id": "x"}, incorrect("model_class", "str", "int")),
    ],
)
def test_data_not_found_refuses_bad_arguments(kwargs, message):
    with pytest.raises(TypeError) as caught:
        DataNotFoundException(**kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("field", ["code", "name", "message", "errors"])
@pytest.mark.parametrize("cls", [VarnolithException, LoginException, DataNotFoundException])
def test_fields_belong_to_instances_only(cls, field):
    with pytest.raises(AttributeError):
        getattr(cls, field)


@pytest.mark.parametrize("cls", [k[0] for k in KINDS] + [DataNotFoundException, VarnolithException])
def test_classes_define_only_their_constructor(cls):
    assert set(vars(cls)) - {"__module__", "__doc__", "__init__", "__weakref__"} == set()
    assert "__init__" in vars(cls)


@pytest.mark.parametrize(
    "function, annotations",
    [
        (VarnolithException.__init__, {"code": "int", "name": "str", "message": "str", "errors": "Any"}),
        (LoginException.__init__, {"message": "str", "errors": "str"}),
        (AuthException.__init__, {"message": "str", "errors": "str"}),
        (PermissionException.__init__, {"message": "str", "errors": "str"}),
        (ServiceErrorException.__init__, {"message": "str", "errors": "str"}),
        (DataNotFoundException.__init__, {"message": "str", "model_class": "Optional[str]",
                                          "primary_id": "Optional[int]",
                                          "primary_field": "Union[str, List[str], None]"}),
        (raise_request_validation_error, {"loc_type": "str", "msg": "str"}),
        (raise_permission_exception, {"message": "str", "errors": "str"}),
    ],
)
def test_declared_types_are_texts(function, annotations):
    assert function.__annotations__ == annotations


def test_raise_request_validation_error():
    with pytest.raises(RequestValidationError) as caught:
        raise_request_validation_error(loc_type="page", msg="页码必须大于0")
    assert caught.value.errors() == [{"loc": ("query", "page"), "msg": "页码必须大于0", "type": "value_error"}]
    assert list(caught.value.errors()[0]) == ["loc", "msg", "type"]
    assert format_request_validation_error(caught.value) == [{"field": "page", "message": "页码必须大于0"}]


def test_raise_request_validation_error_uses_the_module_class(monkeypatch):
    class Marked(RequestValidationError):
        pass

    monkeypatch.setattr(faultkinds, "RequestValidationError", Marked)
    with pytest.raises(Marked):
        raise_request_validation_error(loc_type="tree", msg="m")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"loc_type": 1, "msg": "m"}, incorrect("loc_type", "str", "int")),
        ({"loc_type": "page", "msg": None}, incorrect("msg", "str", "NoneType")),
        ({"loc_type": "page"}, "missing 1 required keyword-only argument: 'msg'"),
    ],
)
def test_raise_request_validation_error_refuses_bad_arguments(kwargs, message):
    with pytest.raises(TypeError) as caught:
        raise_request_validation_error(**kwargs)
    assert message in str(caught.value)


@pytest.mark.parametrize("errors", [None, "没有权限访问"])
def test_raise_permission_exception(errors):
    kwargs = {"message": "权限不足"} if errors is None else {"message": "权限不足", "errors": errors}
    with pytest.raises(PermissionException) as caught:
        raise_permission_exception(**kwargs)
    exc = caught.value
    assert (exc.code, exc.name, exc.message, exc.errors) == (403, "PermissionError", "权限不足", errors)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {"message": "m", "errors": ["x"]}, incorrect("errors", "str", "list")),
        (("m",), {}, "positional argument"),
        ((), {}, "missing 1 required keyword-only argument: 'message'"),
    ],
)
def test_raise_permission_exception_refuses_bad_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        raise_permission_exception(*args, **kwargs)
    assert message in str(caught.value)
