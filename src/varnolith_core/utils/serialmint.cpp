// Unique integer identifiers for primary keys, drawn from one process-wide
// snowflake source held by the GenerateUniqueIDUtil singleton.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// An identifier is exactly an int (a bool is refused) or None.
py::object checked_id(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

void load(py::object self) {
    py::object settings = G["AppConfig"].attr("generate_snowflake");
    self.attr("generator") = G["SnowflakeGenerator"](py::arg("instance") = settings.attr("instance_id"),
                                                     py::arg("epoch") = settings.attr("epoch_time"));
}

py::object generate_id(py::object self) {
    return checked_id(G["next"](self.attr("generator")));
}

py::object get_primary_id() {
    return checked_id(G["generate_unique_util"].attr("generate_id")());
}

py::object get_primary_str() {
    return py::str(G["get_primary_id"]());
}

}  // namespace

VN_MODULE(serialmint, m) {
    G.bind(m);
    m.from("threading", {"Lock"});
    m.from("varnolith_core.utils.base.snowflake", {"SnowflakeGenerator"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("builtins", {"next"});

    vn::class_ util(m, "GenerateUniqueIDUtil");
    util.doc("全局唯一 ID 生成器（单例）");
    util.singleton("__load__");
    util.method("__load__", "(self) -> None", load);
    util.method("generate_id", "(self) -> Optional[int]", generate_id);
    py::object GenerateUniqueIDUtil = util.finish();

    m.set("generate_unique_util", GenerateUniqueIDUtil());
    vn::def(m, "get_primary_id", "() -> Optional[int]", get_primary_id);
    vn::def(m, "get_primary_str", "() -> Optional[str]", get_primary_str);
}
