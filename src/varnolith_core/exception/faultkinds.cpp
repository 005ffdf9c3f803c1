// The framework's own failures: VarnolithException and its kinds, each
// carrying a status code, a short name, a user-facing message and a detail,
// and the two helpers that raise a failure in the framework's shape.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// Module globals, bound in VN_MODULE; names such as G["VarnolithException"] resolve only after
// that binding, so the helpers below run only once the module is set up.
vn::globals G;

// Stores the four fields on the instance, then hands the stored message to Exception.__init__, so
// str(exc) gives the message.
void varnolith_init(py::object self, py::int_ code, py::str name, py::str message, py::object errors) {
    self.attr("code"_n) = code;
    self.attr("name"_n) = name;
    self.attr("errors"_n) = errors;
    self.attr("message"_n) = message;
    vn::super(G["VarnolithException"], self).attr("__init__"_n)(self.attr("message"_n));
}

// The constructor of a kind with a fixed code and name: (self, *, message, errors=None).
auto kind_init(const char* kind, int code, const char* name) {
    // The captured pointers are string literals passed in by define_kind, so they stay valid for
    // the life of the lambda.
    return [kind, code, name](py::object self, py::str message, py::object errors) {
        // super(kind, self) skips the kind's own __init__ and reaches VarnolithException's, which
        // takes the fields positionally; e.g. PermissionException(message="x") gets code 403 and
        // name "PermissionError".
        vn::super(G[kind], self).attr("__init__"_n)(code, name, message, errors);
    };
}

void data_not_found_init(py::object self, py::str message, py::object model_class, py::object primary_id,
                         py::object primary_field) {
    // The lookup that failed travels as the `errors` detail, keyed by model_class, primary_field
    // and primary_id.
    py::dict missing;
    missing["model_class"] = model_class;
    missing["primary_field"] = primary_field;
    missing["primary_id"] = primary_id;
    vn::super(G["DataNotFoundException"], self).attr("__init__"_n)(404, "DataNotFoundError", message, missing);
}

// A sign-in refused for now (code 429): too many failed attempts, or too many
// passwords being checked at once. `retry_after`: the seconds to wait.
void login_throttled_init(py::object self, py::str message, py::int_ retry_after, py::object errors) {
    // Passing LoginException skips its own __init__, which would fix code 401; the base is called
    // with 429 before retry_after is set.
    vn::super(G["LoginException"], self).attr("__init__"_n)(429, "TooManyRequests", message, errors);
    self.attr("retry_after"_n) = retry_after;
}

// One item shaped like a framework validation failure, so format_request_validation_error gives
// field loc_type; its type "value_error" maps to "值无效", which defers to `msg`.
[[noreturn]] void raise_request_validation_error(py::str loc_type, py::str msg) {
    py::dict item;
    item["loc"] = py::make_tuple("query", loc_type);
    item["msg"] = msg;
    item["type"] = "value_error";
    py::list items;
    items.append(item);
    vn::raise(G["RequestValidationError"](items));
}

[[noreturn]] void raise_permission_exception(py::str message, py::object errors) {
    // Keyword arguments, since the kinds' __init__ takes them keyword-only.
    vn::raise(vn::call(G["PermissionException"], "message"_kw = message, "errors"_kw = errors));
}

void define_kind(vn::module& m, const char* kind, const char* doc, int code, const char* name) {
    vn::class_ cls(m, kind, py::make_tuple(G["VarnolithException"]));
    cls.doc(doc);
    cls.method("__init__", "(self, *, message: str, errors: str = None)", kind_init(kind, code, name));
    cls.finish();
}

}  // namespace

VN_MODULE(faultkinds, m) {
    G.bind(m);
    m.from("fastapi.exceptions", {"RequestValidationError"});

    // The base is finished first because define_kind and the subclasses below read it from G.
    vn::class_ base(m, "VarnolithException", py::make_tuple(vn::import("builtins").attr("Exception"_n)));
    base.method("__init__", "(self, code: int, name: str, message: str, errors: Any = None)", varnolith_init);
    base.finish();

    define_kind(m, "LoginException", " 自定义 登录异常 ", 401, "LoginError");
    define_kind(m, "AuthException", " 自定义 令牌异常 ", 401, "AuthError");
    define_kind(m, "PermissionException", " 自定义 权限异常 ", 403, "PermissionError");
    define_kind(m, "ServiceErrorException", " 自定义 服务异常 ", 500, "ServiceError");

    // Defined after LoginException, whose class it reads from G.
    vn::class_ throttled(m, "LoginThrottledException", py::make_tuple(G["LoginException"]));
    throttled.doc("登录暂被拒绝（code 429）：失败次数过多，需等待 retry_after 秒；或同时校验的密码过多");
    throttled.method("__init__", "(self, *, message: str, retry_after: int, errors: str = None)", login_throttled_init);
    throttled.finish();

    vn::class_ not_found(m, "DataNotFoundException", py::make_tuple(G["VarnolithException"]));
    not_found.doc("自定义项目未找到异常");
    not_found.method("__init__",
                     "(self, *, message: str = '数据未找到', model_class: Optional[str] = None, "
                     "primary_id: Optional[int] = None, primary_field: Union[str, List[str], None] = None)",
                     data_not_found_init);
    not_found.finish();

    vn::def(m, "raise_request_validation_error", "(*, loc_type: str, msg: str)", raise_request_validation_error);
    vn::def(m, "raise_permission_exception", "(*, message: str, errors: str = None)", raise_permission_exception);
}
