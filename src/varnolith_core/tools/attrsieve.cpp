// Field helpers of model classes for shaping query results: the field names of a
// model class with those declared with a given SQL column type, the ISO text
// of a date and time rewritten as "YYYY-MM-DD HH:MM:SS", and the Python type of
// a column's values.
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

py::tuple walk_class_fields(py::handle model_class, py::handle sa_type) {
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

// The walk's answer per (class, SQL type), kept while the class keeps its field
// table (a rebuilt model gets a new one); each call answers new lists.
py::tuple get_class_fields_with_sa_type(py::object model_class, py::object sa_type) {
    static PyObject* known = PyDict_New();
    py::object fields_table = vn::getattr(model_class, "__pydantic_fields__", py::none());
    py::tuple key = py::make_tuple(model_class, sa_type);
    PyObject* entry = PyDict_GetItemWithError(known, key.ptr());
    if (!entry && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an unhashable argument: walked every time
        return walk_class_fields(model_class, sa_type);
    }
    py::tuple answer;
    if (entry && PyTuple_GET_ITEM(entry, 0) == fields_table.ptr()) {
        answer = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(entry, 1));
    } else {
        answer = walk_class_fields(model_class, sa_type);
        if (PyDict_SetItem(known, key.ptr(), py::make_tuple(fields_table, answer).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    auto copy = [](py::handle names) {
        PyObject* fresh = PyList_GetSlice(names.ptr(), 0, PY_SSIZE_T_MAX);
        if (!fresh) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(fresh);
    };
    return py::make_tuple(copy(answer[0]), copy(answer[1]));
}

// "YYYY-MM-DDTHH:MM:SS" at the start of a text: a decimal digit (as the
// pattern's \d reads it) at each digit place, "-", "T" and ":" at theirs.
bool starts_with_iso_datetime(PyObject* text) {
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd";
    constexpr Py_ssize_t length = sizeof(shape) - 1;
    if (PyUnicode_GET_LENGTH(text) < length) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (shape[i] == 'd' ? !Py_UNICODE_ISDECIMAL(c) : c != static_cast<Py_UCS4>(shape[i])) return false;
    }
    return true;
}

py::str convert_datetime_iso_to_standard(py::object dt_str) {
    if (PyUnicode_Check(dt_str.ptr()) && starts_with_iso_datetime(dt_str.ptr())) {
        py::str date = py::reinterpret_steal<py::str>(PyUnicode_Substring(dt_str.ptr(), 0, 10));
        py::str time = py::reinterpret_steal<py::str>(PyUnicode_Substring(dt_str.ptr(), 11, 19));
        if (!date || !time) throw py::error_already_set();
        return vn::str(date, " ", time);
    }
    // Anything else fails as the pattern's match fails on it.
    py::object match = G["_ISO_DATETIME"].attr("match")(dt_str);
    if (match.is_none()) vn::raise(PyExc_ValueError, vn::str("无法解析时间格式: ", dt_str));
    auto part = [&](int group) { return match.attr("group")(group); };
    return vn::str(part(1), "-", part(2), "-", part(3), " ", part(4), ":", part(5), ":", part(6));
}

// What the SQL type declares as the type of its values; None when it declares
// none (it raises NotImplementedError, has no python_type, or answers the
// generic `object`, as decorated types such as SQLModel's do).
py::object declared_python_type(py::handle sa_type) {
    try {
        py::object value_type = sa_type.attr("python_type");
        return value_type.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type) ? py::none() : value_type;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

// The SQL type a decorated type stores its values as; any other type itself.
py::object stored_type(py::object sa_type) {
    while (py::isinstance(sa_type, G["TypeDecorator"])) sa_type = sa_type.attr("impl");
    return sa_type;
}

// The value type of a kind of SQL type (BigInteger counts as an Integer);
// None for a kind not listed.
py::object python_type_of_kind(py::handle sa_type) {
    static const std::pair<const char*, const char*> kinds[] = {
        {"DateTime", "datetime"}, {"Date", "date"}, {"Time", "time"}, {"Boolean", "bool"},
        {"Integer", "int"},       {"String", "str"},
    };
    for (auto [kind, value_type] : kinds) {
        if (py::isinstance(sa_type, G[kind])) return G[value_type];
    }
    if (py::isinstance(sa_type, G["Numeric"])) return vn::truth(sa_type.attr("asdecimal")) ? G["Decimal"] : G["float"];
    return py::none();
}

// The Python type of the values of a column of this SQL type: what the type
// declares, else what its kind (for a decorated type, the kind it stores as)
// holds; None when neither tells.
py::object get_column_python_type(py::object sa_type) {
    py::object declared = declared_python_type(sa_type);
    if (!declared.is_none()) return declared;
    return python_type_of_kind(stored_type(sa_type));
}

// True when a column of this SQL type keeps aware date-times: its values are
// date-times and the type declares a zone (SQLModel's plain `datetime` fields).
bool is_aware_datetime_type(py::object sa_type) {
    return get_column_python_type(sa_type).is(G["datetime"]) &&
           vn::truth(vn::getattr(sa_type, "timezone", py::bool_(false)));
}

}  // namespace

VN_MODULE(attrsieve, m) {
    G.bind(m);
    m.import("re");
    m.from("builtins", {"bool", "int", "float", "str"});
    m.from("datetime", {"datetime", "date", "time"});
    m.from("decimal", {"Decimal"});
    m.from("sqlalchemy", {"TypeDecorator", "DateTime", "Date", "Time", "Boolean", "Integer", "Numeric", "String"});
    // Date, "T" and time to the second; whatever follows (fraction, zone) is ignored.
    m.set("_ISO_DATETIME", G["re"].attr("compile")(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))"));

    vn::def(m, "get_class_fields_with_sa_type", "(model_class, sa_type) -> Tuple[List[str], List[str]]",
            get_class_fields_with_sa_type);
    vn::def(m, "convert_datetime_iso_to_standard", "(dt_str) -> str", convert_datetime_iso_to_standard);
    vn::def(m, "get_column_python_type", "(sa_type) -> Optional[type]", get_column_python_type);
    vn::def(m, "is_aware_datetime_type", "(sa_type) -> bool", is_aware_datetime_type);
}
