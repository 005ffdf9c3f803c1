// Field helpers of model classes for shaping query results: the field names of a
// model class with those declared with a given SQL column type, the ISO text
// of a date and time rewritten as "YYYY-MM-DD HH:MM:SS", and the Python type of
// a column's values.
//
// And what a column can hold: the range of an integer column on a database,
// the checks of the values a create or update writes (a required column left
// empty, an integer beyond the range, a truth value for a number, a NUL
// character or too long a text), and whether a key can name any row at all.
// GeometryText reads and writes a spatial column as WKT text.
//
// A value refused here is a RequestValueError: a ValueError that the error
// handlers answer as a validation failure (code 422) naming the field.
#include <vn/vn.hpp>

#include <limits>

namespace py = pybind11;

namespace {

vn::globals G;

// The model bases where the walk up the class hierarchy ends.
bool is_model_root(py::handle cls) {
    py::object name = cls.attr("__name__"_n);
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
    for (py::handle cls : model_class.attr("__mro__"_n)) {
        if (is_model_root(cls)) break;
        if (!vn::hasattr(cls, "metadata"_n)) continue;
        for (auto [name, declaration] : py::dict(cls.attr("model_fields"_n))) {
            add_once(fields, seen_fields, name);
            py::object declared = vn::getattr(declaration, "sa_type"_n, py::none());
            if (vn::equal(declared, sa_type)) add_once(sa_type_fields, seen_sa_type_fields, name);
        }
    }
    return py::make_tuple(fields, sa_type_fields);
}

// The walk's answer per (class, SQL type), kept while the class keeps its field
// table (a rebuilt model gets a new one); each call answers new lists.
py::tuple get_class_fields_with_sa_type(py::object model_class, py::object sa_type) {
    static PyObject* known = PyDict_New();
    py::object fields_table = vn::getattr(model_class, "__pydantic_fields__"_n, py::none());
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
    py::object match = G["_ISO_DATETIME"].attr("match"_n)(dt_str);
    if (match.is_none()) vn::raise(PyExc_ValueError, vn::str("无法解析时间格式: ", dt_str));
    auto part = [&](int group) { return match.attr("group"_n)(group); };
    return vn::str(part(1), "-", part(2), "-", part(3), " ", part(4), ":", part(5), ":", part(6));
}

// What the SQL type declares as the type of its values; None when it declares
// none (it raises NotImplementedError, has no python_type, or answers the
// generic `object`, as decorated types such as SQLModel's do).
py::object declared_python_type(py::handle sa_type) {
    try {
        py::object value_type = sa_type.attr("python_type"_n);
        return value_type.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type) ? py::none() : value_type;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

// The SQL type a decorated type stores its values as; any other type itself.
py::object stored_type(py::object sa_type) {
    while (py::isinstance(sa_type, G["TypeDecorator"])) sa_type = sa_type.attr("impl"_n);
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
    if (py::isinstance(sa_type, G["Numeric"])) return vn::truth(sa_type.attr("asdecimal"_n)) ? G["Decimal"] : G["float"];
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
           vn::truth(vn::getattr(sa_type, "timezone"_n, py::bool_(false)));
}

// ---- what a column can hold -----------------------------------------------------------

// RequestValueError(message, field, source="query"): its one validation item
// points at `field` of the request's `source`, and its text is the message.
void request_value_error_init(py::object self, py::object message, py::object field, py::object source) {
    py::dict item;
    item["loc"] = py::make_tuple(source, field);
    item["msg"] = message;
    item["type"] = "value_error";
    py::list errors;
    errors.append(item);
    G["RequestValidationError"].attr("__init__"_n)(self, errors);
    self.attr("args"_n) = py::make_tuple(message);
}

[[noreturn]] void refuse(py::handle message, py::handle field, const char* source) {
    vn::raise(G["RequestValueError"](message, field, source));
}

// Bits of an integer column's values on databases other than SQLite, which
// keeps every integer in 64 bits; by the name its SQL type is compiled under.
int integer_bits(py::handle sa_type) {
    py::str name = py::str(sa_type.attr("__visit_name__"_n)).attr("lower"_n)();
    static const std::pair<const char*, int> widths[] = {
        {"tinyint", 8}, {"small_integer", 16}, {"smallint", 16}, {"mediumint", 24}, {"big_integer", 64}, {"bigint", 64},
    };
    for (auto [visit_name, bits] : widths) {
        if (vn::equal(name, visit_name)) return bits;
    }
    return 32;
}

// (lowest, highest) value of an integer column of this SQL type on the database
// of `dialect` (its name); None for a column whose values are no integers.
py::object integer_range(py::object sa_type, py::object dialect) {
    if (!get_column_python_type(sa_type).is(G["int"])) return py::none();
    py::object stored = stored_type(sa_type);
    int bits = vn::equal(dialect, "sqlite") ? 64 : integer_bits(stored);
    if (vn::truth(vn::getattr(stored, "unsigned"_n, py::bool_(false)))) {
        unsigned long long high = bits == 64 ? std::numeric_limits<unsigned long long>::max() : (1ULL << bits) - 1;
        return py::make_tuple(0, py::int_(high));
    }
    long long high = bits == 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1;
    return py::make_tuple(py::int_(-high - 1), py::int_(high));
}

bool within(py::handle value, py::handle range) {
    py::tuple bounds = py::reinterpret_borrow<py::tuple>(range);
    return !vn::truth(vn::compare(value, bounds[0], Py_LT)) && !vn::truth(vn::compare(value, bounds[1], Py_GT));
}

// An integer beyond the column's range can be neither stored nor compared with.
void check_integer(py::handle field, py::handle range, py::handle value, const char* source) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || within(value, range)) return;
    py::tuple bounds = py::reinterpret_borrow<py::tuple>(range);
    refuse(vn::str("值 ", value, " 超出 '", field, "' 的范围: ", bounds[0], " ~ ", bounds[1]), field, source);
}

// ---- spatial columns as WKT text ----------------------------------------------------------

// The kinds of spatial column; GEOMETRY takes any of them.
constexpr const char* SPATIAL_KINDS[] = {"GEOMETRY",        "POINT",        "LINESTRING",   "POLYGON",
                                         "MULTIPOINT",      "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};

bool is_spatial_kind(py::handle kind) {
    for (const char* known : SPATIAL_KINDS) {
        if (vn::equal(kind, known)) return true;
    }
    return false;
}

// A spatial column read and written as WKT text: written through
// ST_GeomFromText (with the column's SRID where it declares one), read through
// ST_AsText. `kind` is GEOMETRY, POINT, LINESTRING, POLYGON, a MULTI kind or
// GEOMETRYCOLLECTION.
void geometry_text_init(py::object self, py::str kind, py::object srid) {
    py::object upper = kind.attr("upper"_n)();
    if (!is_spatial_kind(upper)) vn::raise(PyExc_ValueError, vn::str("不是空间类型: ", py::repr(kind)));
    self.attr("kind"_n) = upper;
    self.attr("srid"_n) = srid;
}

py::object geometry_text_col_spec(py::object self, py::dict) { return self.attr("kind"_n); }

// PostGIS declares the kind and the SRID as arguments of its geometry type.
py::object geometry_text_postgis_spec(py::object type_, py::object, py::dict) {
    py::object srid = type_.attr("srid"_n);
    if (vn::equal(type_.attr("kind"_n), "GEOMETRY") && srid.is_none()) return py::str("geometry");
    return vn::str("geometry(", type_.attr("kind"_n), ",", srid.is_none() ? py::object(py::int_(0)) : srid, ")");
}

py::object geometry_text_bind(py::object self, py::object value) {
    py::object function = G["func"].attr("ST_GeomFromText"_n);
    py::object srid = self.attr("srid"_n);
    if (srid.is_none()) return vn::call(function, value, "type_"_kw = self);
    return vn::call(function, value, srid, "type_"_kw = self);
}

py::object geometry_text_column(py::object, py::object column) {
    return vn::call(G["func"].attr("ST_AsText"_n), column, "type_"_kw = G["Text"]());
}

// A copy for another type class (SQLAlchemy copies a column's type so), and the
// key under which statements with the type are cached: both by kind and SRID.
py::object geometry_text_adapt(py::object self, py::object cls, py::dict) {
    return vn::call(cls, self.attr("kind"_n), "srid"_kw = self.attr("srid"_n));
}

py::object geometry_text_cache_key(py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple("kind", self.attr("kind"_n)),
                          py::make_tuple("srid", self.attr("srid"_n)));
}

py::object geometry_text_repr(py::object self) {
    py::object srid = self.attr("srid"_n);
    py::str kind = py::repr(self.attr("kind"_n));
    if (srid.is_none()) return vn::str("GeometryText(", kind, ")");
    return vn::str("GeometryText(", kind, ", srid=", srid, ")");
}

// Well-known text of each kind: numbers, coordinates of two to four numbers,
// and the nesting of their lists.
py::dict wkt_patterns() {
    std::string num = R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)";
    std::string coord = num + R"((?:\s+)" + num + "){1,3}";
    auto list_of = [](const std::string& item) { return R"(\(\s*)" + item + R"((?:\s*,\s*)" + item + R"()*\s*\))"; };
    std::string coords = list_of(coord);
    std::string rings = list_of(coords);
    std::string bodies[][2] = {
        {"POINT", R"(\(\s*)" + coord + R"(\s*\))"},
        {"LINESTRING", coords},
        {"POLYGON", rings},
        {"MULTIPOINT", list_of("(?:" + coord + R"(|\(\s*)" + coord + R"(\s*\)))")},
        {"MULTILINESTRING", rings},
        {"MULTIPOLYGON", list_of(rings)},
    };
    py::dict patterns;
    std::string any;
    for (auto& [kind, body] : bodies) {
        std::string tagged = std::string(kind) + R"(\s*(?:ZM|Z|M)?\s*(?:EMPTY|)" + body + ")";
        patterns[py::str(kind)] = G["re"].attr("compile"_n)(R"(\s*)" + tagged + R"(\s*)", G["re"].attr("IGNORECASE"_n));
        any += (any.empty() ? "" : "|") + tagged;
    }
    std::string collection = R"(GEOMETRYCOLLECTION\s*(?:ZM|Z|M)?\s*(?:EMPTY|)" + list_of("(?:" + any + ")") + ")";
    patterns["GEOMETRYCOLLECTION"] = G["re"].attr("compile"_n)(R"(\s*)" + collection + R"(\s*)", G["re"].attr("IGNORECASE"_n));
    patterns["GEOMETRY"] = G["re"].attr("compile"_n)(R"(\s*(?:)" + any + "|" + collection + R"()\s*)", G["re"].attr("IGNORECASE"_n));
    return patterns;
}

// A value for a spatial column must be the WKT of the column's kind.
void check_wkt(py::handle field, py::handle sa_type, py::handle value) {
    py::object kind = sa_type.attr("kind"_n);
    bool text = PyUnicode_Check(value.ptr());
    if (text && !G["_WKT"][kind].attr("fullmatch"_n)(value).is_none()) return;
    py::str wanted = vn::equal(kind, "GEOMETRY") ? py::str("几何") : py::str(kind);
    refuse(vn::str("值必须是 ", wanted, " 的 WKT 文本"), field, "body");
}

// A value for MySQL's SET column: members of the set only.
void check_set_members(py::handle field, py::handle sa_type, py::handle value) {
    py::object members = sa_type.attr("values"_n);
    py::object given = PyUnicode_Check(value.ptr()) ? py::object(py::str(value).attr("split"_n)(",")) : py::reinterpret_borrow<py::object>(value);
    for (py::handle member : given) {
        if (vn::equal(member, "") && PyUnicode_Check(value.ptr())) continue;
        if (vn::contains(members, member)) continue;
        py::list shown;
        for (py::handle known : members) shown.append(py::repr(known));
        refuse(vn::str("值必须是: ", py::str(", ").attr("join"_n)(shown)), field, "body");
    }
}

bool has_nul(py::handle text) { return vn::contains(text, py::str("\x00", 1)); }

// A value written to a column: a required column may not be left empty, and
// the value must be one the column can hold on this database (a spatial
// column's the WKT of its kind, a SET's members of the set).
void check_value(py::handle field, py::handle column, py::handle value, py::handle dialect) {
    if (value.is_none()) {
        bool required = !vn::truth(column.attr("nullable"_n)) && !vn::truth(column.attr("primary_key"_n)) &&
                        column.attr("default"_n).is_none() && column.attr("server_default"_n).is_none();
        if (required) refuse(py::str("该字段为必填项"), field, "body");
        return;
    }
    py::object sa_type = column.attr("type"_n);
    py::object stored = stored_type(sa_type);
    if (py::isinstance(stored, G["GeometryText"])) return check_wkt(field, stored, value);
    if (vn::equal(vn::type_name(stored), "SET")) {
        bool members = PyAnySet_Check(value.ptr()) || PyList_Check(value.ptr()) || PyUnicode_Check(value.ptr());
        if (members) check_set_members(field, stored, value);
        return;  // the length a SET reports is that of its longest member
    }
    py::object python_type = get_column_python_type(sa_type);
    bool number = python_type.is(G["int"]) || python_type.is(G["float"]) || python_type.is(G["Decimal"]);
    if (number && PyBool_Check(value.ptr())) {
        refuse(vn::str("不能将'", value, "'(type bool)转换为'", field, "'type ", python_type.attr("__name__"_n)), field, "body");
    }
    py::object range = integer_range(sa_type, py::reinterpret_borrow<py::object>(dialect));
    if (!range.is_none()) check_integer(field, range, value, "body");
    if (!PyUnicode_Check(value.ptr())) return;
    if (has_nul(value)) refuse(py::str("值不能含有 NUL 字符"), field, "body");
    py::object length = vn::getattr(sa_type, "length"_n, py::none());
    if (PyLong_Check(length.ptr()) && vn::truth(vn::compare(py::int_(py::len(value)), length, Py_GT))) {
        refuse(vn::str("长度不能超过 ", length, " 个字符"), field, "body");
    }
}

// The name of the dialect a session talks to. An AsyncSession wraps its
// synchronous session's engine in an AsyncEngine at every read of `bind`; the
// synchronous session holds the engine itself.
py::object dialect_of(py::handle db) {
    py::object sync = vn::getattr(db, "sync_session"_n, py::none());
    py::handle session = sync.is_none() ? db : sync;
    return session.attr("bind"_n).attr("dialect"_n).attr("name"_n);
}

// The values a create or an update writes: a mapping of field values (only the
// columns it names are checked), or a row object (every column).
void check_column_values(py::object db, py::object model_class, py::object values) {
    py::object dialect = dialect_of(db);
    bool mapping = PyDict_Check(values.ptr());
    for (py::handle attribute : G["inspect"](model_class).attr("column_attrs"_n)) {
        py::object key = attribute.attr("key"_n);
        if (mapping && !vn::contains(values, key)) continue;
        py::object value = mapping ? py::object(values[key]) : py::object(values.attr(key));
        check_value(key, attribute.attr("columns"_n)[py::int_(0)], value, dialect);
    }
}

// The range of a table's single integer key column on a dialect, or None.
py::object key_range(py::handle table, py::handle dialect) {
    py::list columns(table.attr("primary_key"_n).attr("columns"_n));
    if (columns.size() != 1) return py::none();
    return integer_range(columns[0].attr("type"_n), py::reinterpret_borrow<py::object>(dialect));
}

// Key ranges by (table, dialect name), worked out once; tables made at run time
// (as tests make them) empty it now and then.
constexpr Py_ssize_t MAX_KEY_RANGES = 256;

// False when no row can have this key: an integer beyond the range of the
// table's single integer key column.
bool key_in_range(py::object db, py::object model_class, py::object primary_id) {
    py::object table = model_class.attr("__table__"_n);
    py::tuple key = py::make_tuple(table, dialect_of(db));
    py::dict ranges = G["_key_ranges"];
    PyObject* kept = PyDict_GetItemWithError(ranges.ptr(), key.ptr());
    if (!kept && PyErr_Occurred()) throw py::error_already_set();
    py::object range = kept ? py::reinterpret_borrow<py::object>(kept) : key_range(table, key[1]);
    if (!kept) {
        if (py::len(ranges) >= MAX_KEY_RANGES) ranges.clear();
        ranges[key] = range;
    }
    return range.is_none() || !PyLong_Check(primary_id.ptr()) || within(primary_id, range);
}

}  // namespace

VN_MODULE(attrsieve, m) {
    G.bind(m);
    m.import("re");
    m.from("builtins", {"bool", "int", "float", "str"});
    m.from("datetime", {"datetime", "date", "time"});
    m.from("decimal", {"Decimal"});
    m.from("sqlalchemy", {"TypeDecorator", "DateTime", "Date", "Time", "Boolean", "Integer", "Numeric", "String", "inspect"});
    m.from("sqlalchemy", {"Text", "func"});
    m.from("sqlalchemy.types", {"UserDefinedType"});
    m.from("sqlalchemy.ext.compiler", {"compiles"});
    m.from("fastapi.exceptions", {"RequestValidationError"});
    // Date, "T" and time to the second; whatever follows (fraction, zone) is ignored.
    m.set("_ISO_DATETIME", G["re"].attr("compile"_n)(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))"));

    vn::class_ geometry(m, "GeometryText", py::make_tuple(G["UserDefinedType"]));
    geometry.doc("空间列（GEOMETRY、POINT 等）以 WKT 文本读写：写入经 ST_GeomFromText（列声明 SRID 时带上），读取经 ST_AsText");
    geometry.attr("cache_ok", py::bool_(true));
    geometry.attr("python_type", G["str"]);
    geometry.method("__init__", "(self, kind: str = 'GEOMETRY', srid: Optional[int] = None) -> None", geometry_text_init);
    geometry.method("get_col_spec", "(self, **kw) -> str", geometry_text_col_spec);
    geometry.method("bind_expression", "(self, bindvalue)", geometry_text_bind);
    geometry.method("column_expression", "(self, col)", geometry_text_column);
    geometry.method("adapt", "(self, cls, **kw)", geometry_text_adapt);
    geometry.property("_static_cache_key", "(self) -> tuple", geometry_text_cache_key);
    geometry.method("__repr__", "(self) -> str", geometry_text_repr);
    py::object geometry_class = geometry.finish();
    G["compiles"](geometry_class, "postgresql")(
        vn::local_function(m, "GeometryText", "postgis_spec", "(type_, compiler, **kw) -> str", geometry_text_postgis_spec));
    m.set("_WKT", wkt_patterns());

    vn::def(m, "get_class_fields_with_sa_type", "(model_class, sa_type) -> Tuple[List[str], List[str]]",
            get_class_fields_with_sa_type);
    vn::def(m, "convert_datetime_iso_to_standard", "(dt_str) -> str", convert_datetime_iso_to_standard);
    vn::def(m, "get_column_python_type", "(sa_type) -> Optional[type]", get_column_python_type);
    vn::def(m, "is_aware_datetime_type", "(sa_type) -> bool", is_aware_datetime_type);

    py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
    vn::class_ refused(m, "RequestValueError", py::make_tuple(value_error, G["RequestValidationError"]));
    refused.doc("请求中字段的值无效：按校验失败（code 422）回复，指明字段");
    refused.method("__init__", "(self, message: str, field: Any, source: str = 'query') -> None", request_value_error_init);
    refused.attr("__str__", py::reinterpret_borrow<py::object>(PyExc_BaseException).attr("__str__"_n));
    refused.finish();
    vn::def(m, "integer_range", "(sa_type, dialect: str) -> Optional[Tuple[int, int]]", integer_range);
    vn::def(m, "check_integer_value", "(field, range: tuple, value, source: str = 'query') -> None",
            [](py::object field, py::tuple range, py::object value, py::str source) {
                check_integer(field, range, value, std::string(source).c_str());
            });
    vn::def(m, "check_column_values", "(db, model_class, values) -> None", check_column_values);
    vn::def(m, "key_in_range", "(db, model_class, primary_id) -> bool", key_in_range);
    vn::def(m, "dialect_of", "(db) -> str", dialect_of);
    m.set("_key_ranges", py::dict());
}
