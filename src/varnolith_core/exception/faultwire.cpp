// The middleware and exception handlers that answer every failure of a request
// with the error envelope (HTTP status 200, the failure's code in the body).
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// "<label> (<request URL>)"
py::str labelled(py::handle label, py::handle request) {
    return vn::str(label, " (", request.attr("url"), ")");
}

py::object error_reply(py::object code, py::object name, py::object message, py::object error) {
    return G["ResponseUtil"].attr("error")(py::arg("code") = code, py::arg("name") = name,
                                           py::arg("message") = message, py::arg("error") = error);
}

py::object error_reply(py::object code, py::object name, const char* message, py::object error) {
    return error_reply(std::move(code), std::move(name), py::str(message), std::move(error));
}

// FastAPI's 422 constant, under its current name where the framework has it.
py::object unprocessable() {
    py::object status = G["status"];
    py::object code = vn::getattr(status, "HTTP_422_UNPROCESSABLE_CONTENT", py::none());
    return code.is_none() ? status.attr("HTTP_422_UNPROCESSABLE_ENTITY") : code;
}

// The HTTP middleware: every request goes on to the rest of the application and
// every failure goes on unchanged, to the handlers below. A plain ASGI layer
// that adds nothing is the application it wraps, so it costs a request nothing
// (no task group per request as a dispatch middleware has).
py::object log_exceptions_middleware(py::object app) { return app; }

vn::coro<> exception_login_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("code"), labelled(exc.attr("name"), request), exc.attr("message"),
                          exc.attr("errors"));
}

vn::coro<> exception_request_validation_error_handler(py::object request, py::object exc) {
    co_return error_reply(unprocessable(), labelled(py::str("RequestValidationError"), request), "验证失败",
                          G["format_request_validation_error"](exc));
}

vn::coro<> exception_validation_error_handler(py::object request, py::object exc) {
    co_return error_reply(unprocessable(), labelled(py::str("ValidationError"), request), "验证失败",
                          G["format_pydantic_validation_error"](exc));
}

vn::coro<> exception_http_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"), labelled(py::str("HTTPException"), request), "请求异常",
                          exc.attr("detail"));
}

vn::coro<> exception_integrity_error_handler(py::object request, py::object exc) {
    py::object first = exc.attr("args")[py::int_(0)];
    py::str detail = vn::truth(first) ? py::str(first) : py::str(exc);
    co_return error_reply(py::int_(500), labelled(py::str("IntegrityError"), request),
                          "数据库内部错误,不允许重复数据", detail);
}

vn::coro<> answer_unforeseen(py::object request, py::object exc) {
    co_return error_reply(py::int_(500), labelled(py::str("Exception"), request), "服务器内部错误", py::str(exc));
}

// The last resort takes exception objects only, and says so when it is called.
vn::coro<> exception_handler(py::object request, py::object exc) {
    if (!py::isinstance(exc, G["Exception"])) {
        vn::raise_incorrect_type("exc", reinterpret_cast<PyTypeObject*>(PyExc_Exception), exc);
    }
    return answer_unforeseen(request, exc);
}

vn::coro<> exception_http_404_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"), labelled(py::str("HTTPException"), request), "未找到", py::str(exc));
}

vn::coro<> exception_http_405_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"), labelled(py::str("HTTPException"), request), "方法不允许",
                          py::str(exc));
}

void register_exception_handlers(py::object app) {
    vn::module here = G.owner();
    auto local = [&here](const char* name, const char* python_signature, auto body) {
        return vn::local_function(here, "register_exception_handlers", name, python_signature, body);
    };
    auto handle = [&](py::object key, const char* name, const char* python_signature, auto body) {
        app.attr("exception_handler")(key)(local(name, python_signature, body));
    };

    app.attr("add_middleware")(local("log_exceptions_middleware", "(app: ASGIApp) -> ASGIApp", log_exceptions_middleware));

    handle(G["VarnolithException"], "exception_login_handler", "(request: Request, exc: VarnolithException)",
           exception_login_handler);
    handle(G["AuthException"], "exception_login_handler", "(request: Request, exc: AuthException)",
           exception_login_handler);
    handle(G["RequestValidationError"], "exception_request_validation_error_handler",
           "(request: Request, exc: RequestValidationError)", exception_request_validation_error_handler);
    handle(G["ValidationError"], "exception_validation_error_handler", "(request: Request, exc: ValidationError)",
           exception_validation_error_handler);
    handle(G["HTTPException"], "exception_http_handler", "(request: Request, exc: HTTPException)",
           exception_http_handler);
    handle(G["IntegrityError"], "exception_integrity_error_handler", "(request: Request, exc: IntegrityError)",
           exception_integrity_error_handler);
    handle(G["Exception"], "exception_handler", "(request: Request, exc: Exception)", exception_handler);
    handle(py::int_(404), "exception_http_404_handler", "(request: Request, exc: HTTPException)",
           exception_http_404_handler);
    handle(py::int_(405), "exception_http_405_handler", "(request: Request, exc: HTTPException)",
           exception_http_405_handler);
}

}  // namespace

VN_MODULE(faultwire, m) {
    G.bind(m);
    m.from("builtins", {"Exception"});
    m.from("fastapi", {"FastAPI", "HTTPException", "Request", "status"});
    m.from("fastapi.exceptions", {"RequestValidationError"});
    m.from("pydantic", {"ValidationError"});
    m.from("starlette.types", {"ASGIApp"});
    m.from("sqlalchemy.exc", {"IntegrityError"});
    m.from("varnolith_core.exception.faultkinds", {"VarnolithException", "AuthException"});
    m.from("varnolith_core.exception.complaintext",
           {"format_request_validation_error", "format_pydantic_validation_error"});
    m.from("varnolith_core.utils.replykit", {"ResponseUtil"});

    vn::def(m, "register_exception_handlers", "(app: FastAPI) -> None", register_exception_handlers);
}
