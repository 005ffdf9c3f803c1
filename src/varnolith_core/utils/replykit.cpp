// ResponseUtil: the success, failure and error reply envelopes. Every reply has
// HTTP status 200; the outcome travels in the body's `success` and `code`.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// The type name of the payload, unless the caller named the reply.
py::object reply_name(py::object name, py::object payload, py::object when_no_payload) {
    if (!name.is_none()) return name;
    if (payload.is_none()) return when_no_payload;
    return vn::type_name(payload);
}

// Drops, in place and at every depth, the keys that start with "_sa" (the state
// SQLAlchemy keeps on rows), as jsonable_encoder does.
void drop_sqlalchemy_state(PyObject* value) {
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(value); i < n; ++i) drop_sqlalchemy_state(PyList_GET_ITEM(value, i));
        return;
    }
    if (!PyDict_CheckExact(value)) return;
    static PyObject* prefix = PyUnicode_InternFromString("_sa");
    py::object doomed;  // a list, made only when the dictionary has such keys
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
        // The first character alone tells most keys apart, before the prefix is compared.
        if (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) >= 3 && PyUnicode_READ_CHAR(key, 0) == '_' &&
            PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1) == 1) {
            if (!doomed) doomed = py::list();
            if (PyList_Append(doomed.ptr(), key) < 0) throw py::error_already_set();
        } else if (PyList_CheckExact(item) || PyDict_CheckExact(item)) {
            drop_sqlalchemy_state(item);
        }
    }
    if (!doomed) return;
    for (py::handle key : doomed) {
        if (PyDict_DelItem(value, key.ptr()) < 0) throw py::error_already_set();
    }
}

// The reply of an envelope model: its JSON form as jsonable_encoder gives it
// (the model's own JSON mode by alias, without SQLAlchemy's state), from
// pydantic directly; anything else through jsonable_encoder itself.
py::object encode(py::object model) {
    if (!py::isinstance(model, G["BaseModel"])) {
        return G["JSONResponse"](G["jsonable_encoder"](model));
    }
    py::object content = model.attr("model_dump")(py::arg("mode") = "json", py::arg("by_alias") = true);
    drop_sqlalchemy_state(content.ptr());
    return G["JSONResponse"](content);
}

py::object success(py::object, py::str message, py::object data, py::object name) {
    return encode(G["DataResponse"](py::arg("success") = true, py::arg("code") = 200, py::arg("message") = message,
                                    py::arg("data") = data, py::arg("name") = reply_name(name, data, py::none())));
}

py::object failure(py::object, py::str message, py::int_ code, py::object data, py::object name) {
    return encode(G["DataResponse"](py::arg("success") = false, py::arg("code") = code, py::arg("message") = message,
                                    py::arg("data") = data, py::arg("name") = reply_name(name, data, py::str(""))));
}

py::object error(py::object, py::object error, py::str message, py::int_ code, py::object name) {
    py::object reply = G["ErrorResponse"](py::arg("success") = false, py::arg("code") = code,
                                          py::arg("message") = message, py::arg("error") = error,
                                          py::arg("name") = reply_name(name, error, py::str("")));
    if (vn::truth(G["AppConfig"].attr("environment").attr("is_prod"))) {
        reply.attr("message") = vn::str(reply.attr("message"), "生产环境不提供详细错误，请联系管理员解决遇到的问题");
        reply.attr("error") = py::none();
    }
    return encode(reply);
}

}  // namespace

VN_MODULE(replykit, m) {
    G.bind(m);
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.schemas.response", {"DataResponse", "ErrorResponse"});
    m.from("pydantic", {"BaseModel"});
    m.from("fastapi.encoders", {"jsonable_encoder"});
    m.from("fastapi.responses", {"JSONResponse"});
    m.from("starlette.responses", {"Response"});
    m.from("typing", {"Any", "Optional"});

    vn::class_ util(m, "ResponseUtil");
    util.doc("统一响应封装");
    util.classmethod("success", "(cls, *, message: str = '操作成功', data: Any = None, name: Optional[str] = None) -> Response",
                     success);
    util.classmethod("failure",
                     "(cls, *, message: str = '操作失败', code: int = 500, data: Any = None, name: Optional[str] = None) -> Response",
                     failure);
    util.classmethod("error",
                     "(cls, *, error: Any, message: str = '服务器异常', code: int = 500, name: Optional[str] = None) -> Response",
                     error);
    util.finish();
}
