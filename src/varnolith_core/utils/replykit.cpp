// ResponseUtil: the success, failure and error reply envelopes. Every reply has
// HTTP status 200; the outcome travels in the body's `success` and `code`.
#include <vn/vn.hpp>

#include <string>
#include <string_view>

#include <cstring>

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

// Levels of containers the payload check looks into; deeper payloads take the long way.
constexpr int MAX_DEPTH = 32;

// Whether pydantic's own JSON of `value` can only be what the long way gives
// (its JSON mode, then json.dumps): every dictionary within has text keys, so
// that no two keys become the same text, and no other kind of object whose
// fields the check cannot see (a dataclass) holds one.
bool plain_keys(PyObject* value, int depth, PyObject* base_model) {
    if (depth > MAX_DEPTH) return false;
    if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) || value == Py_None ||
        PyBool_Check(value)) {
        return true;
    }
    if (PyDict_Check(value)) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key) || !plain_keys(item, depth + 1, base_model)) return false;
        }
        return true;
    }
    if (PyList_Check(value) || PyTuple_Check(value)) {
        py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(value, "a sequence"));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i) {
            if (!plain_keys(PySequence_Fast_GET_ITEM(items.ptr(), i), depth + 1, base_model)) return false;
        }
        return true;
    }
    int is_model = PyObject_IsInstance(value, base_model);
    if (is_model < 0) throw py::error_already_set();
    if (is_model) {
        // The values of the model's fields and extra fields, as its serializer reads
        // them (not the rest of its __dict__: a table row keeps its relationships
        // there). Fields computed when the model is written are not known before.
        py::handle cls = py::type::of(value);
        py::object computed = vn::getattr(cls, "__pydantic_computed_fields__"_n, py::none());
        if (!computed.is_none() && vn::truth(computed)) return false;
        py::object fields = vn::getattr(cls, "__pydantic_fields__"_n, py::none());
        py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(value, nullptr));
        if (!own) throw py::error_already_set();
        if (!PyDict_Check(fields.ptr()) || !PyDict_Check(own.ptr())) return false;
        PyObject *name, *info;
        Py_ssize_t pos = 0;
        while (PyDict_Next(fields.ptr(), &pos, &name, &info)) {
            PyObject* item = PyDict_GetItemWithError(own.ptr(), name);
            if (!item && PyErr_Occurred()) throw py::error_already_set();
            if (item && !plain_keys(item, depth + 1, base_model)) return false;
        }
        py::object extra = vn::getattr(value, "__pydantic_extra__"_n, py::none());
        if (!extra.is_none() && !plain_keys(extra.ptr(), depth + 1, base_model)) return false;
        return true;
    }
    // Values that hold no dictionary: dates and times, decimals, enumerations,
    // identifiers, bytes, sets (of hashable values). Anything else (a dataclass, a
    // generator, a collection of another kind) takes the long way.
    if (PyBytes_Check(value) || PyAnySet_Check(value)) return true;
    int leaf = PyObject_IsInstance(value, G["LEAF_TYPES"].ptr());
    if (leaf < 0) throw py::error_already_set();
    return leaf == 1;
}

bool holds(const char* text, Py_ssize_t size, const char* part) {
    return memmem(text, static_cast<size_t>(size), part, std::strlen(part)) != nullptr;
}

// Whether JSON from pydantic may differ from json.dumps of the same values: a
// key or text that starts with "_sa" (the long way drops such keys), a float
// below 1e-4 (written 1e-07 by Python, 1e-7 or 0.00001 by pydantic).
bool may_differ(const char* text, Py_ssize_t size) {
    if (holds(text, size, "\"_sa") || holds(text, size, "0.0000")) return true;
    for (const char* at = text; (at = static_cast<const char*>(memmem(at, size - (at - text), "e-", 2)));) {
        if (at > text && at[-1] >= '0' && at[-1] <= '9') return true;
        at += 2;
    }
    return false;
}

// A JSONResponse of ready bytes, as JSONResponse(content) makes it of the content.
py::object json_reply(py::object body) {
    py::object cls = G["JSONResponse"];
    py::object reply = cls.attr("__new__"_n)(cls);
    reply.attr("status_code"_n) = 200;
    reply.attr("background"_n) = py::none();
    reply.attr("body"_n) = body;
    reply.attr("init_headers"_n)(py::none());
    return reply;
}

// The reply of an envelope model: its JSON form as jsonable_encoder gives it
// (the model's own JSON mode by alias, without SQLAlchemy's state). Pydantic
// writes the bytes itself where they cannot differ from that; the rest takes
// the long way (the JSON mode, the state dropped, json.dumps). Anything but a
// model goes through jsonable_encoder itself.
py::object encode(py::object model) {
    if (!py::isinstance(model, G["BaseModel"])) {
        return G["JSONResponse"](G["jsonable_encoder"](model));
    }
    if (G["JSONResponse"].is(G["StarletteJSONResponse"]) && plain_keys(model.ptr(), 0, G["BaseModel"].ptr())) {
        py::object body = vn::call(py::type::of(model).attr("__pydantic_serializer__"_n).attr("to_json"_n), model, "by_alias"_kw = true);
        char* text = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(body.ptr(), &text, &size) < 0) throw py::error_already_set();
        if (!may_differ(text, size)) return json_reply(body);
    }
    py::object content = vn::call(model.attr("model_dump"_n), "mode"_kw = "json", "by_alias"_kw = true);
    drop_sqlalchemy_state(content.ptr());
    return G["JSONResponse"](content);
}

py::object success(py::object, py::str message, py::object data, py::object name) {
    return encode(vn::call(G["DataResponse"], "success"_kw = true, "code"_kw = 200, "message"_kw = message,
                           "data"_kw = data, "name"_kw = reply_name(name, data, py::none())));
}

py::object failure(py::object, py::str message, py::int_ code, py::object data, py::object name) {
    return encode(vn::call(G["DataResponse"], "success"_kw = false, "code"_kw = code, "message"_kw = message,
                           "data"_kw = data, "name"_kw = reply_name(name, data, py::str(""))));
}

// The message of a production error reply: its own sentence, ended, then the
// notice that the details are withheld.
py::str with_production_notice(py::object message) {
    static constexpr const char* NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题";
    std::string text = py::str(message).cast<std::string>();
    if (text.empty()) return py::str(NOTICE);
    bool ended = false;
    for (const char* mark : {"。", "！", "？", ".", "!", "?"}) {
        std::string_view end(mark);
        if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) ended = true;
    }
    return py::str(text + (ended ? "" : "。") + NOTICE);
}

py::object error(py::object, py::object error, py::str message, py::int_ code, py::object name) {
    py::object reply = vn::call(G["ErrorResponse"], "success"_kw = false, "code"_kw = code,
                                "message"_kw = message, "error"_kw = error,
                                "name"_kw = reply_name(name, error, py::str("")));
    if (vn::truth(G["AppConfig"].attr("environment"_n).attr("is_prod"_n))) {
        reply.attr("message"_n) = with_production_notice(reply.attr("message"_n));
        reply.attr("error"_n) = py::none();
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
    m.from_as("starlette.responses", "JSONResponse", "StarletteJSONResponse");
    m.set("LEAF_TYPES", py::make_tuple(vn::import("datetime").attr("date"_n), vn::import("datetime").attr("time"_n),
                                       vn::import("datetime").attr("timedelta"_n), vn::import("decimal").attr("Decimal"_n),
                                       vn::import("uuid").attr("UUID"_n), vn::import("enum").attr("Enum"_n)));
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
