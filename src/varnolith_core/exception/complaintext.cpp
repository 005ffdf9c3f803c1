// Validation failures worded for the user: each item of a request-validation
// or model-validation failure becomes {"field": ..., "message": ...}, the
// message chosen by error type from ERROR_MESSAGES.
#include <vn/vn.hpp>

#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* INVALID = "值无效";
constexpr const char* MALFORMED = "输入格式不正确";

py::dict error_messages() {
    static const std::pair<const char*, const char*> rows[] = {
        {"string_too_short", "长度不能少于 {min_length} 个字符"},
        {"string_too_long", "长度不能超过 {max_length} 个字符"},
        {"string_pattern_mismatch", "格式不符合要求"},
        {"string_type", "必须是字符串类型"},
        {"greater_than", "值必须大于 {gt}"},
        {"greater_than_equal", "值不能小于 {ge}"},
        {"less_than", "值必须小于 {lt}"},
        {"less_than_equal", "值不能大于 {le}"},
        {"int_type", "必须是整数"},
        {"float_type", "必须是数字"},
        {"missing", "该字段为必填项"},
        {"missing_argument", "缺少必需参数"},
        {"bool_type", "必须是布尔值"},
        {"enum", "值不在允许范围内: {expected}"},
        {"value_error", "值无效"},
        {"value_error.email", "邮箱格式不正确"},
        {"url_parsing", "URL 格式不正确"},
        {"literal_error", "值必须是: {expected}"},
        {"union_tag_invalid", "类型标签无效"},
        {"union_tag_not_found", "未找到类型标签"},
    };
    py::dict messages;
    for (auto [type, text] : rows) messages[py::str(type)] = py::str(text);
    return messages;
}

// The field of a request failure: the last element of a longer location as it
// is, the text of a single element, or "unknown".
py::object request_field(py::object loc) {
    if (py::len(loc) >= 2) return loc[py::int_(-1)];
    if (vn::truth(loc)) return py::str(loc[py::int_(0)]);
    return py::str("unknown");
}

// The field of a model failure: every element's text joined with " -> ", or "unknown".
py::object pydantic_field(py::object loc) {
    if (!vn::truth(loc)) return py::str("unknown");
    py::list parts;
    for (py::handle element : loc) parts.append(py::str(element));
    return py::str(" -> ").attr("join"_n)(parts);
}

// The template filled from "ctx"; a template that stays "值无效" gives way to
// the validation library's own message.
py::object fill(py::object item, py::object template_, py::object ctx) {
    py::object format = template_.attr("format"_n);
    py::object text = format(**vn::unpack(ctx, format));
    if (vn::equal(text, INVALID)) return item[py::str("msg")];
    return text;
}

// Where a body that is no JSON broke: its line and column (from 1) when the
// body's text is at hand, else the character offset the decoder gave.
py::str where_body_broke(py::object body, py::object offset) {
    if (!PyLong_CheckExact(offset.ptr())) return py::str("位置未知");
    Py_ssize_t at = offset.cast<Py_ssize_t>();
    if (!PyUnicode_Check(body.ptr()) || at < 0 || at > PyUnicode_GET_LENGTH(body.ptr())) {
        return vn::str("第 ", offset, " 个字符处");
    }
    Py_ssize_t line = 1, column = 1;
    int kind = PyUnicode_KIND(body.ptr());
    const void* data = PyUnicode_DATA(body.ptr());
    for (Py_ssize_t i = 0; i < at; ++i) {
        if (PyUnicode_READ(kind, data, i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return vn::str("第 ", py::int_(line), " 行第 ", py::int_(column), " 列");
}

py::list format_items(py::object exc, py::object (*field_of)(py::object),
                      std::initializer_list<PyObject*> absorbed, bool request = false) {
    py::list result;
    for (py::handle raw : exc.attr("errors"_n)()) {
        py::object item = py::reinterpret_borrow<py::object>(raw);
        py::object field = field_of(item[py::str("loc")]);
        py::object type = item[py::str("type")];
        py::object ctx = item.attr("get"_n)("ctx", py::dict());
        py::object template_ = G["ERROR_MESSAGES"].attr("get"_n)(type, INVALID);
        py::object message;
        try {
            message = fill(item, template_, ctx);
        } catch (py::error_already_set& e) {
            bool absorb = false;
            for (PyObject* kind : absorbed) absorb = absorb || e.matches(kind);
            if (!absorb) throw;
            message = py::str(MALFORMED);
        }
        py::dict entry;
        entry["field"] = field;
        entry["message"] = message;
        // A body that is no JSON, which the web framework locates as ("body",
        // offset): the reply names the body and says where it broke.
        if (request && vn::equal(type, "json_invalid")) {
            py::object loc = item[py::str("loc")];
            py::object offset = py::len(loc) >= 2 ? py::object(loc[py::int_(-1)]) : py::object(py::none());
            entry["field"] = py::str("body");
            entry["message"] = vn::str("请求体不是有效的 JSON，", where_body_broke(exc.attr("body"_n), offset), "出错");
        }
        result.append(entry);
    }
    return result;
}

py::object format_request_validation_error(py::object exc) {
    return format_items(exc, request_field, {PyExc_KeyError, PyExc_IndexError}, true);
}

py::object format_pydantic_validation_error(py::object exc) {
    return format_items(exc, pydantic_field, {PyExc_KeyError, PyExc_IndexError, PyExc_ValueError});
}

}  // namespace

VN_MODULE(complaintext, m) {
    G.bind(m);
    m.from("fastapi.exceptions", {"RequestValidationError"});
    m.from("pydantic", {"ValidationError"});

    m.set("ERROR_MESSAGES", error_messages());

    vn::def(m, "format_request_validation_error", "(exc: RequestValidationError) -> List[Dict[str, Any]]",
            format_request_validation_error);
    vn::def(m, "format_pydantic_validation_error", "(exc: ValidationError) -> List[Dict[str, Any]]",
            format_pydantic_validation_error);
}
