// Field helpers of model classes for shaping query results: the field names of a
// model class with those declared with a given SQL column type, and the ISO text
// of a date and time rewritten as "YYYY-MM-DD HH:MM:SS".
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// The model bases where the walk up the class hierarchy ends.
bool is_model_root(py::handle cls) {
    py::object name = cls.attr("__name__");
    return vn::equal(name, "SQLModel") || vn::equal(name, "BaseModel");
}

// Appends `name` to `names` unless `seen` already holds it.
void add_once(py::list& names, py::set& seen, py::handle name) {
    if (seen.contains(name)) return;
    seen.add(name);
    names.append(name);
}

py::tuple get_class_fields_with_sa_type(py::object model_class, py::object sa_type) {
    py::list fields, sa_type_fields;
    py::set seen_fields, seen_sa_type_fields;
    for (py::handle cls : model_class.attr("__mro__")) {
        if (is_model_root(cls)) break;
        if (!vn::hasattr(cls, "metadata")) continue;
        for (auto [name, declaration] : py::dict(cls.attr("model_fields"))) {
            add_once(fields, seen_fields, name);
            py::object declared = vn::getattr(declaration, "sa_type", py::none());
            if (vn::equal(declared, sa_type)) add_once(sa_type_fields, seen_sa_type_fields, name);
        }
    }
    return py::make_tuple(fields, sa_type_fields);
}

py::str convert_datetime_iso_to_standard(py::object dt_str) {
    py::object match = G["_ISO_DATETIME"].attr("match")(dt_str);
    if (match.is_none()) vn::raise(PyExc_ValueError, vn::str("无法解析时间格式: ", dt_str));
    auto part = [&](int group) { return match.attr("group")(group); };
    return vn::str(part(1), "-", part(2), "-", part(3), " ", part(4), ":", part(5), ":", part(6));
}

}  // namespace

VN_MODULE(attrsieve, m) {
    G.bind(m);
    m.import("re");
    // Date, "T" and time to the second; whatever follows (fraction, zone) is ignored.
    m.set("_ISO_DATETIME", G["re"].attr("compile")(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))"));

    vn::def(m, "get_class_fields_with_sa_type", "(model_class, sa_type) -> Tuple[List[str], List[str]]",
            get_class_fields_with_sa_type);
    vn::def(m, "convert_datetime_iso_to_standard", "(dt_str) -> str", convert_datetime_iso_to_standard);
}
