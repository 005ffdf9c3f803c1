// QueryBuilder: turns a structured query request into the parts of a statement
// (the tenant-isolated filter, the selected columns, the ordering) and shapes
// the rows that come back into JSON-ready lists and trees.
//
// Every name a request gives resolves only to a mapped column of the table
// class (a tree's children: of the related class); anything else the class
// answers to (a relationship, a method, its metadata) is refused as missing.
// Condition values are converted strictly to the type of their column. What a
// request gets wrong is refused with a RequestValueError, a ValueError that the
// error handlers answer as a validation failure (code 422) naming the place.
// Shaping reads the row objects and builds new mappings: the rows stay the
// session's, usable as before.
#include <vn/vn.hpp>

#include <datetime.h>

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

vn::globals G;

// ---- small helpers ---------------------------------------------------------------

[[noreturn]] void refuse(const char* loc_type, py::handle msg) {
    vn::call(G["raise_request_validation_error"], "loc_type"_kw = loc_type, "msg"_kw = msg);
    throw std::logic_error("raise_request_validation_error returned");
}

// A mistake of the request, at `field`: a name of the request, or a column.
[[noreturn]] void mistaken(py::handle message, py::handle field) { vn::raise(G["RequestValueError"](message, field)); }
[[noreturn]] void mistaken(py::handle message, const char* field) { mistaken(message, py::str(field)); }

[[noreturn]] void no_such_field(py::handle model_class, py::handle field) {
    mistaken(vn::str(model_class.attr("__name__"_n), "中没有'", field, "'字段"), field);
}

// a, b = value: a pair, or the ValueError of Python's unpacking.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::list items;
    for (py::handle item : value) {
        items.append(item);
        if (items.size() > 2) vn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (items.size() < 2) vn::raise(PyExc_ValueError, vn::str("not enough values to unpack (expected 2, got ", items.size(), ")"));
    return {items[0], items[1]};
}

// mapping.pop(key): the value, taken out; KeyError when it is missing.
py::object take(py::handle mapping, const py::object& key) { return mapping.attr("pop"_n)(key); }

py::object builder() { return G["QueryBuilder"]; }

// list(sequence): always a new list
py::list copy_of(py::handle sequence) {
    PyObject* copy = PySequence_List(sequence.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// ---- names of the table class ---------------------------------------------------------

// The mapper of a table model class; None for a class that maps no table.
py::object mapper_of(py::handle model_class) { return vn::call(G["inspect"], model_class, "raiseerr"_kw = false); }

// True when `name` is a key of the mapper's collection `kind` ("column_attrs",
// "relationships").
bool maps(py::handle model_class, const char* kind, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::object mapper = mapper_of(model_class);
    return !mapper.is_none() && vn::contains(mapper.attr(kind), name);
}

// The column attribute of a mapped column named `name`.
py::object get_column(py::object model_class, py::object name) {
    if (!maps(model_class, "column_attrs", name)) no_such_field(model_class, name);
    return model_class.attr(name);
}

// The relationship attribute named `name`.
py::object get_relationship(py::object model_class, py::object name) {
    if (!maps(model_class, "relationships", name)) no_such_field(model_class, name);
    return model_class.attr(name);
}

// The names one level of a request may use: mapped columns of the table class
// and, when a response class is given, only those among its fields, so that
// what a caller does not show can be neither selected nor filtered or sorted on.
struct allowed_names {
    py::object model_class, response_fields;

    allowed_names(py::object model_class, py::handle response_class)
        : model_class(std::move(model_class)),
          response_fields(response_class.is_none() ? py::object(py::none())
                                                   : py::object(response_class.attr("model_fields"_n))) {}

    void check(py::handle name) const {
        bool shown = response_fields.is_none() || vn::contains(response_fields, name);
        if (!shown || !maps(model_class, "column_attrs", name)) no_such_field(model_class, name);
    }

    void check_set(py::handle name) const {
        if (!name.is_none()) check(name);
    }

    void check_expressions(py::handle expressions) const {
        if (expressions.is_none()) return;
        for (py::handle expr : expressions) {
            check(unpack_pair(builder().attr("_get_fields_and_alias"_n)(expr)).first);
        }
    }

    // The fields of the simple conditions of the tree below `root`.
    void check_conditions(py::handle root) const {
        std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
        while (!pending.empty()) {
            py::object node = std::move(pending.back());
            pending.pop_back();
            if (py::isinstance(node, G["QuerySimpleCondition"])) {
                check(node.attr("field"_n));
            } else if (py::isinstance(node, G["QueryLogicOperation"]) && !node.attr("conditions"_n).is_none()) {
                for (py::handle child : node.attr("conditions"_n)) {
                    pending.push_back(py::reinterpret_borrow<py::object>(child));
                }
            }
        }
    }
};

// A request that is answered with a tree: any format but "page", "cursor" and "list".
bool answered_as_tree(py::handle query) {
    py::object format = query.attr("format"_n);
    return !vn::equal(format, "page") && !vn::equal(format, "list") && !vn::equal(format, "cursor");
}

// Checks every name of a normalised request where it is used: the conditions
// (when the request filters), the fields, the ordering and, for a tree, its id
// and parent-id names and its children's relationship and names (with the
// class that shows the children, only among its fields).
void check_query_names(py::object, py::object query, py::object model_class, py::object response_class,
                       py::object children_response_class) {
    allowed_names top(model_class, response_class);
    if (!query.attr("type"_n).is_none() && !query.attr("conditions"_n).is_none()) top.check_conditions(query);
    top.check_expressions(query.attr("fields"_n));
    py::object orderby = query.attr("orderby"_n);
    if (!orderby.is_none()) {
        for (py::handle item : orderby) top.check(item.attr("field"_n));
    }
    py::object tree = query.attr("tree"_n);
    if (!vn::truth(tree) || !answered_as_tree(query)) return;
    top.check_set(tree.attr("field_id"_n));
    top.check_set(tree.attr("field_pid"_n));
    py::object field_children = tree.attr("field_children"_n);
    if (!vn::truth(field_children)) return;
    py::object relationship = get_relationship(model_class, field_children);
    if (!vn::truth(relationship.attr("property"_n).attr("uselist"_n))) {
        mistaken(vn::str("field_children 必须是一对多的关系: ", field_children), "field_children");
    }
    allowed_names below(relationship.attr("mapper"_n).attr("class_"_n), children_response_class);
    below.check_set(tree.attr("children_id"_n));
    below.check_set(tree.attr("children_pid"_n));
    below.check_expressions(tree.attr("children_fields"_n));
}

// ---- normalising and checking a request --------------------------------------------

py::str default_format(py::handle query) {
    if (vn::truth(query.attr("tree"_n))) return py::str("tree");
    if (vn::truth(query.attr("page"_n))) return py::str("page");
    if (!query.attr("cursor"_n).is_none()) return py::str("cursor");
    return py::str("list");
}

void check_tree(py::handle tree) {
    if (!vn::truth(tree) || !vn::truth(tree.attr("field_tag"_n))) {
        refuse("tree", py::str("format = tree 时，必须设置 query.tree.field_tag"));
    }
    py::object field_children = tree.attr("field_children"_n);
    if (vn::truth(field_children) && !vn::truth(tree.attr("children_tag"_n))) {
        refuse("tree", vn::str("包含子查询 field_children:", field_children, " 时，必须设置 query.tree.children_tag"));
    }
    if (vn::truth(tree.attr("field_id"_n)) != vn::truth(tree.attr("field_pid"_n))) {
        refuse("tree", py::str("tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"));
    }
}

// The offset of a page, (page - 1) × size, must fit the 64-bit integer a
// database takes; trees are never offset.
void check_offset(py::handle query) {
    py::object page = query.attr("page"_n), size = query.attr("size"_n);
    if (vn::equal(query.attr("format"_n), "tree") || !vn::truth(page) || !vn::truth(size)) return;
    if (vn::truth(vn::compare((page - py::int_(1)) * size, G["INT64_MAX"], Py_GT))) {
        refuse("page", py::str("(page - 1) × size 超出 64 位整数范围"));
    }
}

void check_query_request(py::object, py::object query) {
    py::object conditions = query.attr("conditions"_n);
    if (!conditions.is_none() && py::len(conditions) == 0) query.attr("conditions"_n) = py::none();
    if (!vn::truth(query.attr("format"_n))) query.attr("format"_n) = default_format(query);

    py::object format = query.attr("format"_n);
    if (vn::equal(format, "tree")) {
        query.attr("page"_n) = 1;
        if (!vn::truth(query.attr("size"_n))) query.attr("size"_n) = 100;
        check_tree(query.attr("tree"_n));
    } else if (vn::equal(format, "page") && !vn::truth(query.attr("page"_n))) {
        refuse("page", py::str("format = page 时，必须设置 page，如: page = 1"));
    } else if (vn::equal(format, "cursor")) {
        if (vn::truth(query.attr("tree"_n))) refuse("tree", py::str("format = cursor 时不能设置 tree：树不分页"));
        if (!query.attr("page"_n).is_none()) refuse("page", py::str("format = cursor 时不能设置 page：用 cursor 翻页"));
        if (query.attr("total"_n).ptr() == Py_True) {
            refuse("total", py::str("format = cursor 时不计总数：total 只能是 false 或不设置"));
        }
    }
    if (!vn::equal(format, "cursor") && !query.attr("cursor"_n).is_none()) {
        refuse("cursor", py::str("只有 format = cursor 时才能设置 cursor"));
    }
    if (!vn::truth(query.attr("size"_n))) query.attr("size"_n) = 20;
    check_offset(query);
}

// ---- the condition tree -------------------------------------------------------------

py::object get_where(py::object cls, py::object condition, py::object model_class) {
    py::object expression = cls.attr("_get_where"_n)(condition, model_class);
    return vn::call(G["TenantManager"].attr("apply_tenant_condition"_n), "db_model"_kw = model_class,
                    "conditions"_kw = expression);
}

py::object _get_where(py::object condition, py::object model_class) {
    if (py::isinstance(condition, G["QuerySimpleCondition"])) {
        return builder().attr("_build_simple_condition"_n)(condition, model_class);
    }
    if (py::isinstance(condition, G["QueryLogicOperation"])) {
        return builder().attr("_build_logic_operation"_n)(condition, model_class);
    }
    mistaken(vn::str("未知的条件类型: ", py::type::of(condition)), "conditions");
}

// AND of no operands is true and OR of no operands false, as in logic.
py::object _build_logic_operation(py::object operation, py::object model_class) {
    py::list children;
    for (py::handle node : operation.attr("conditions"_n)) {
        children.append(builder().attr("_get_where"_n)(node, model_class));
    }
    py::object type = operation.attr("type"_n);
    py::object logic = type.attr("upper"_n)();
    if (vn::equal(logic, "AND")) return children.empty() ? G["true"]() : G["and_"](*children);
    if (vn::equal(logic, "OR")) return children.empty() ? G["false"]() : G["or_"](*children);
    mistaken(vn::str("不支持逻辑运算符: ", type), "type");
}

py::object list_operand(py::handle value, const char* op, py::handle field) {
    if (!PyList_Check(value.ptr())) mistaken(vn::str("运算符\"", op, "\"的值必须是list类型"), field);
    return py::reinterpret_borrow<py::object>(value);
}

// The one value of every operator but IN and NOT_IN.
py::handle scalar_operand(py::handle value, py::handle op, py::handle field) {
    if (PyList_Check(value.ptr())) mistaken(vn::str("运算符\"", op, "\"的值不能是list类型"), field);
    return value;
}

bool is_text_column(py::handle column_type);

// The pattern of LIKE and ILIKE: a text column, and a value to look for in it.
py::str like_pattern(py::handle column, py::handle value, py::handle op, py::handle field) {
    if (!is_text_column(column.attr("type"_n))) mistaken(vn::str("运算符\"", op, "\"只能用于文本字段"), field);
    if (scalar_operand(value, op, field).is_none()) mistaken(vn::str("运算符\"", op, "\"需要一个值"), field);
    return vn::str("%", value, "%");
}

py::object _build_simple_condition(py::object cls, py::object condition, py::object model_class) {
    py::object field = condition.attr("field"_n);
    py::object column = get_column(model_class, field);
    py::object value = cls.attr("get_condition_python_value"_n)(field, column.attr("type"_n), condition.attr("val"_n));

    py::object op = condition.attr("op"_n).attr("upper"_n)();
    static const std::pair<const char*, int> comparisons[] = {
        {"=", Py_EQ}, {"!=", Py_NE}, {">", Py_GT}, {">=", Py_GE}, {"<", Py_LT}, {"<=", Py_LE}};
    for (auto [name, compare_op] : comparisons) {
        if (vn::equal(op, name)) return vn::compare(column, scalar_operand(value, op, field), compare_op);
    }
    if (vn::equal(op, "LIKE")) return column.attr("like"_n)(like_pattern(column, value, op, field));
    if (vn::equal(op, "ILIKE")) return column.attr("ilike"_n)(like_pattern(column, value, op, field));
    if (vn::equal(op, "IN")) return column.attr("in_"_n)(list_operand(value, "IN", field));
    if (vn::equal(op, "NOT_IN")) return column.attr("not_in"_n)(list_operand(value, "NOT_IN", field));
    if (vn::equal(op, "IS_NULL") || vn::equal(op, "IS_NOT_NULL")) {
        scalar_operand(value, op, field);
        return column.attr(vn::equal(op, "IS_NULL") ? "is_" : "is_not")(py::none());
    }
    mistaken(vn::str("不支持运算符: ", op), "op");
}

// The integers of the conditions against the range of their columns on the
// database of `dialect` (its name), before any statement: an integer no
// column value can equal is a mistake of the request, not a database error.
void check_query_values(py::object cls, py::object query, py::object model_class, py::object dialect) {
    if (query.attr("type"_n).is_none() || query.attr("conditions"_n).is_none()) return;
    std::vector<py::object> pending{query};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (py::isinstance(node, G["QueryLogicOperation"])) {
            if (node.attr("conditions"_n).is_none()) continue;
            for (py::handle child : node.attr("conditions"_n)) pending.push_back(py::reinterpret_borrow<py::object>(child));
            continue;
        }
        if (!py::isinstance(node, G["QuerySimpleCondition"])) continue;
        py::object field = node.attr("field"_n);
        py::object column_type = get_column(model_class, field).attr("type"_n);
        py::object range = G["integer_range"](column_type, dialect);
        if (range.is_none()) continue;
        py::object value = cls.attr("get_condition_python_value"_n)(field, column_type, node.attr("val"_n));
        for (py::handle each : PyList_Check(value.ptr()) ? value : py::object(py::make_tuple(value))) {
            G["check_integer_value"](field, range, each);
        }
    }
}

// ---- condition values -----------------------------------------------------------------

py::object text_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }

// The value type of a column: text for automatic text columns, else what its SQL
// type tells; text (with a warning) when it tells nothing.
py::object target_type(py::handle field, py::handle field_type) {
    if (py::isinstance(field_type, G["AutoString"])) return text_type();
    py::object value_type = G["get_column_python_type"](field_type);
    if (!value_type.is_none()) return value_type;
    G["logging"].attr("getLogger"_n)().attr("warning"_n)(vn::str(field, "的类型判断出现异常，请联系管理员处理该隐患"));
    return text_type();
}

py::object to_bool(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::bool_(vn::truth(value));
    py::object word = value.attr("lower"_n)();
    for (const char* yes : {"true", "1", "yes", "on"}) {
        if (vn::equal(word, yes)) return py::bool_(true);
    }
    for (const char* no : {"false", "0", "no", "off", ""}) {
        if (vn::equal(word, no)) return py::bool_(false);
    }
    vn::raise(PyExc_ValueError, vn::str("不能将'", value, "'转成bool"));
}

// A bare date means midnight of that day.
py::object to_datetime(py::handle value) {
    py::object datetime = G["datetime"];
    if (vn::contains(value, "T") || vn::contains(value, " ")) return datetime.attr("fromisoformat"_n)(value);
    return datetime.attr("fromisoformat"_n)(py::reinterpret_borrow<py::object>(value) + py::str("T00:00:00"));
}

// A text column: automatic text, text, or a type that tells no value type.
bool is_text_column(py::handle column_type) {
    if (py::isinstance(column_type, G["AutoString"])) return true;
    py::object value_type = G["get_column_python_type"](column_type);
    return value_type.is_none() || value_type.is(text_type());
}

bool is_number_type(py::handle target) {
    return target.is(G["int"]) || target.is(G["float"]) || target.is(G["Decimal"]);
}

// A number column takes no truth value, an integer column no fraction.
py::object to_target(py::handle target, py::handle value) {
    if (target.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) return to_bool(value);
    if (target.is(G["datetime"])) return to_datetime(value);
    if (target.is(G["date"])) return G["date"].attr("fromisoformat"_n)(value);
    if (PyBool_Check(value.ptr()) && is_number_type(target)) vn::raise(PyExc_ValueError, "a truth value is no number");
    if (target.is(G["int"]) && PyFloat_Check(value.ptr()) && !vn::truth(value.attr("is_integer"_n)())) {
        vn::raise(PyExc_ValueError, "a fraction is no integer");
    }
    return py::reinterpret_borrow<py::object>(target)(value);
}

bool invalid_value(const py::error_already_set& e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ArithmeticError);
}

// A column that keeps aware date-times gives its values back in UTC and takes
// only aware ones: a naive value means UTC.
py::object as_utc_when_naive(py::object value) {
    if (!py::isinstance(value, G["datetime"]) || !value.attr("utcoffset"_n)().is_none()) return value;
    return vn::call(value.attr("replace"_n), "tzinfo"_kw = G["timezone"].attr("utc"_n));
}

// A value already of the target type stays as it is, but for a truth value,
// which is an integer to Python and not to a number column.
bool kept_as_it_is(py::handle target, py::handle value) {
    return py::isinstance(value, target) && !(PyBool_Check(value.ptr()) && is_number_type(target));
}

py::object convert_value(py::handle field, py::handle target, py::handle value) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    py::object converted;
    try {
        converted = kept_as_it_is(target, value) ? py::reinterpret_borrow<py::object>(value) : to_target(target, value);
    } catch (py::error_already_set& e) {
        if (!invalid_value(e)) throw;
        py::object error = G["RequestValueError"](
            vn::str("不能将'", value, "'(type ", vn::type_name(value), ")转换为'", field, "'type ", target.attr("__name__"_n)),
            field);
        vn::raise_from(error, e);
    }
    // Text a database cannot keep (PostgreSQL takes no NUL character).
    if (PyUnicode_Check(converted.ptr()) && vn::contains(converted, py::str("\x00", 1))) {
        mistaken(py::str("值不能含有 NUL 字符"), field);
    }
    return converted;
}

py::object get_condition_python_value(py::object field, py::object field_type, py::object field_value) {
    py::object target = target_type(field, field_type);
    bool aware = vn::truth(G["is_aware_datetime_type"](field_type));
    auto converted_value = [&](py::handle value) {
        py::object converted = convert_value(field, target, value);
        return aware ? as_utc_when_naive(converted) : converted;
    };
    if (!PyList_Check(field_value.ptr())) return converted_value(field_value);
    py::list converted;
    for (py::handle value : field_value) converted.append(converted_value(value));
    return converted;
}

// ---- selected fields and ordering ----------------------------------------------------

py::tuple _get_fields_and_alias(py::str expr) {
    py::object text = expr.attr("strip"_n)();
    py::object match = G["_FIELD_EXPRESSION"].attr("match"_n)(text);
    if (match.is_none()) mistaken(vn::str("无法解析字段表达式: ", text), "fields");
    py::object name = match.attr("group"_n)(1), alias = match.attr("group"_n)(2);
    return py::make_tuple(name, alias.is_none() ? name : alias);
}

py::list get_fields(py::object cls, py::object query, py::object model_class) {
    py::list columns;
    for (py::handle expr : query.attr("fields"_n)) {
        columns.append(get_column(model_class, unpack_pair(cls.attr("_get_fields_and_alias"_n)(expr)).first));
    }
    return columns;
}

py::list get_order_by(py::object query, py::object model_class) {
    py::list terms;
    for (py::handle item : query.attr("orderby"_n)) {
        py::object column = get_column(model_class, item.attr("field"_n));
        py::object order = item.attr("order"_n);
        bool descending = !order.is_none() && vn::equal(order.attr("lower"_n)(), "desc");
        terms.append(descending ? column.attr("desc"_n)() : column);
    }
    return terms;
}

// ---- the value rule of result rows ------------------------------------------------------

// Big-integer fields travel as text ("None" when empty); dates and times as text;
// binary values as base64 text, in the URL-safe alphabet that the generated reply
// models write. The collaborators are looked up once per shaping call.
struct value_rule {
    // A value of one of the types most columns hold, none of which is a date or a time.
    static bool plain(py::handle value) {
        PyObject* o = value.ptr();
        return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o);
    }

    py::object datetime = G["datetime"], date = G["date"], time = G["time"];
    py::object to_standard = G["convert_datetime_iso_to_standard"];
    py::object base64 = G["urlsafe_b64encode"];

    // "YYYY-MM-DD HH:MM:SS" of a datetime.datetime: what its ISO text gives without
    // the fraction and the zone, written directly (a page has a date-time in every
    // row). A subclass may write its ISO text otherwise and takes the long way.
    static py::str standard_text(PyObject* value) {
        char text[19];
        auto put = [&](int at, int number, int digits) {
            for (int i = digits - 1; i >= 0; --i, number /= 10) text[at + i] = static_cast<char>('0' + number % 10);
        };
        put(0, PyDateTime_GET_YEAR(value), 4);
        text[4] = '-';
        put(5, PyDateTime_GET_MONTH(value), 2);
        text[7] = '-';
        put(8, PyDateTime_GET_DAY(value), 2);
        text[10] = ' ';
        put(11, PyDateTime_DATE_GET_HOUR(value), 2);
        text[13] = ':';
        put(14, PyDateTime_DATE_GET_MINUTE(value), 2);
        text[16] = ':';
        put(17, PyDateTime_DATE_GET_SECOND(value), 2);
        return py::str(text, sizeof(text));
    }

    py::object format_datetime(py::handle value) const {
        if (plain(value)) return py::reinterpret_borrow<py::object>(value);
        if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(datetime.ptr())) return standard_text(value.ptr());
        if (py::isinstance(value, datetime)) return to_standard(value.attr("isoformat"_n)());
        if (py::isinstance(value, date) || py::isinstance(value, time)) return value.attr("isoformat"_n)();
        return py::reinterpret_borrow<py::object>(value);
    }

    py::object operator()(py::handle value, bool big_integer) const {
        if (big_integer && !PyUnicode_Check(value.ptr())) return py::str(value);
        if (PyBytes_Check(value.ptr())) return base64(value).attr("decode"_n)("ascii");
        return format_datetime(value);
    }
};

py::object _format_datetime(py::object, py::object value) { return value_rule().format_datetime(value); }

// One field as shaping reads it: its name, the key it is written under, whether
// it is a big-integer field, and for a field that holds related rows the
// validator of the type the shaping class declares for it (else None).
struct shaped_field {
    py::object name, key;
    bool big_integer;
    py::object nested = py::none();

    py::object operator()(const value_rule& rule, py::handle value) const {
        if (nested.is_none()) return rule(value, big_integer);
        return vn::call(nested.attr("validate_python"_n), value, "from_attributes"_kw = true);
    }
};

// The fields of a shaping class that hold related rows of `row_class` (its
// relationships), each with a validator of the type the shaping class declares:
// related rows reach a reply as the nested models of the shaping class, as in
// a read reply, never as the rows themselves with every column. Kept per pair
// of classes.
py::dict nested_fields(py::handle shaping_class, py::handle row_class) {
    static PyObject* known = PyDict_New();
    py::tuple key = py::make_tuple(shaping_class, row_class);
    if (PyObject* hit = PyDict_GetItemWithError(known, key.ptr())) return py::reinterpret_borrow<py::dict>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict nested;
    py::object mapper = mapper_of(row_class);
    if (!mapper.is_none()) {
        py::object relationships = mapper.attr("relationships"_n);
        for (auto [name, declaration] : py::dict(shaping_class.attr("model_fields"_n))) {
            if (vn::contains(relationships, name)) nested[name] = G["TypeAdapter"](declaration.attr("annotation"_n));
        }
    }
    if (PyDict_SetItem(known, key.ptr(), nested.ptr()) < 0) throw py::error_already_set();
    return nested;
}

// The fields of a shaping class as shaping reads them from whole rows of `row_class`.
std::vector<shaped_field> whole_row_fields(py::handle field_names, py::handle big_names, py::handle shaping_class,
                                           py::handle row_class) {
    py::dict nested = nested_fields(shaping_class, row_class);
    std::vector<shaped_field> fields;
    for (py::handle name : field_names) {
        py::object field = py::reinterpret_borrow<py::object>(name);
        fields.push_back({field, field, vn::contains(big_names, field),
                          nested.contains(field) ? py::object(nested[field]) : py::object(py::none())});
    }
    return fields;
}

py::object first_row_class(py::handle items) {
    py::object rows = py::iter(items);
    for (py::handle row : rows) return py::type::of(row);
    return py::none();
}

// (field names, big-integer field names) of the class whose fields shape the rows:
// every field it declares, whatever kind of model it is (a plain pydantic class
// too), and those declared with the SQL type BigInteger.
std::pair<py::object, py::object> fields_of(py::handle shaping_class) {
    py::object big_names = unpack_pair(G["get_class_fields_with_sa_type"](shaping_class, G["BigInteger"])).second;
    return {copy_of(shaping_class.attr("model_fields"_n)), big_names};
}

py::object shaping_class(py::handle model_class, py::handle response_class) {
    return py::reinterpret_borrow<py::object>(response_class.is_none() ? model_class : response_class);
}

// The value of a field of a whole row: what the row holds loaded. A field that
// rows of this class do not have, but those of another class of its mapped
// hierarchy do (a column of another subclass), is None; any other field is
// missing (KeyError).
py::object loaded_value(py::handle row, py::handle values, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(values.ptr(), name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object mapper = mapper_of(py::type::of(row));
    if (!mapper.is_none()) {
        if (vn::contains(mapper.attr("attrs"_n), name)) return py::getattr(row, name);
        for (py::handle kin : mapper.attr("base_mapper"_n).attr("self_and_descendants"_n)) {
            if (vn::contains(kin.attr("attrs"_n), name)) return py::none();
        }
    }
    throw py::key_error(py::repr(name));
}

// ---- lists ----------------------------------------------------------------------------

py::tuple _get_result_fields(py::object cls, py::object attrsieves, py::object model_class) {
    if (!vn::truth(attrsieves)) return py::make_tuple(model_class, copy_of(model_class));
    py::list names, aliases;
    for (py::handle expr : attrsieves) {
        auto [name, alias] = unpack_pair(cls.attr("_get_fields_and_alias"_n)(expr));
        names.append(name);
        aliases.append(alias);
    }
    return py::make_tuple(names, aliases);
}

// A table row object when there is no field list, else a positional row of the
// selected columns.
py::list build_list(py::object cls, py::object attrsieves, py::object items, py::object model_class,
                    py::object response_class) {
    py::object shaping = shaping_class(model_class, response_class);
    auto [field_names, big_names] = fields_of(shaping);
    auto [result_fields, alias_fields] = unpack_pair(cls.attr("_get_result_fields"_n)(attrsieves, field_names));
    bool whole_rows = !vn::truth(attrsieves);
    std::vector<shaped_field> fields;
    size_t n = py::len(result_fields);
    py::dict nested = whole_rows ? nested_fields(shaping, model_class) : py::dict();
    for (size_t i = 0; i < n; ++i) {
        py::object name = result_fields[py::int_(i)];
        fields.push_back({name, alias_fields[py::int_(i)], vn::contains(big_names, name),
                          nested.contains(name) ? py::object(nested[name]) : py::object(py::none())});
    }
    value_rule shaped;

    py::list rows;
    for (py::handle row : items) {
        py::object values = whole_rows ? py::object(row.attr("__dict__"_n)) : py::object(py::none());
        py::dict out;
        for (size_t i = 0; i < n; ++i) {
            py::object value = whole_rows ? loaded_value(row, values, fields[i].name) : py::object(row[py::int_(i)]);
            out[fields[i].key] = fields[i](shaped, value);
        }
        rows.append(out);
    }
    return rows;
}

// ---- trees ----------------------------------------------------------------------------

py::object _build_tree_convert_dict(py::object, py::object items, py::object field_children, py::object tag,
                                    py::object model_class) {
    if (py::len(items) == 0) return items;
    auto [field_names, big_names] = fields_of(model_class);
    std::vector<shaped_field> fields = whole_row_fields(field_names, big_names, model_class, first_row_class(items));
    value_rule shaped;

    py::list nodes;
    for (py::handle row : items) {
        py::object values = row.attr("__dict__"_n);
        py::dict node;
        if (vn::truth(tag)) node["tag"] = tag;
        for (const shaped_field& field : fields) node[field.key] = field(shaped, loaded_value(row, values, field.name));
        if (vn::truth(field_children)) node[field_children] = values[field_children];
        nodes.append(node);
    }
    return nodes;
}

void method_name(py::object cls, py::object fields, py::object item, py::object tag) {
    if (vn::truth(vn::ne(item[py::str("tag")], tag)) || !vn::truth(fields)) return;
    py::dict selection;
    for (py::handle expr : fields) {
        auto [name, alias] = unpack_pair(cls.attr("_get_fields_and_alias"_n)(expr));
        selection[name] = alias;
    }
    py::list keys(item.attr("keys"_n)());
    for (py::handle key : keys) {
        py::object name = py::reinterpret_borrow<py::object>(key);
        if (selection.contains(name)) {
            py::object value = take(item, name);
            item[selection[name]] = value;
        } else if (vn::equal(name, "children") || vn::equal(name, "tag")) {
            py::object value = take(item, name);
            item[name] = value;
        } else {
            take(item, name);
        }
    }
}

// The nodes whose parent id names no node; every other node in the "children"
// of its parent. Without id or parent id fields, every node as it is.
py::object _build_tree_by_pid(py::object cls, py::object dict_items, py::object field_id, py::object field_pid,
                              py::object tag, py::object fields) {
    if (py::len(dict_items) == 0) return dict_items;
    py::object narrow = cls.attr("method_name"_n);
    py::list top;
    if (field_id.is_none() || field_pid.is_none()) {
        for (py::handle node : dict_items) {
            narrow(fields, node, tag);
            top.append(node);
        }
        return top;
    }
    py::dict by_id;
    for (py::handle node : dict_items) by_id[py::object(node[field_id])] = node;
    py::str children("children");
    for (py::handle node : dict_items) {
        py::object pid = node[field_pid];
        if (pid.is_none() || !by_id.contains(pid)) {
            narrow(fields, node, tag);
            top.append(node);
            continue;
        }
        py::object parent = by_id[pid];
        if (!vn::contains(parent, children)) parent[children] = py::list();
        narrow(fields, node, tag);
        parent[children].attr("append"_n)(node);
    }
    return top;
}

// A node's "children" are the tree's: the value of a field of that name that the
// reply class shows of a row (its own relationship, say) gives way to them, or
// they would be listed twice where both name the same rows.
void make_room_for_children(py::handle nodes) {
    py::str children("children");
    for (py::handle node : nodes) {
        if (PyDict_Check(node.ptr()) && PyDict_DelItem(node.ptr(), children.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
}

// The children of the relationship `field_children` are shaped by
// `children_response_class` when given, else by the related table class.
py::object build_tree(py::object cls, py::object items, py::object query, py::object model_class,
                      py::object response_class, py::object children_response_class) {
    py::object tree = query.attr("tree"_n);
    py::object field_children = tree.attr("field_children"_n);
    py::object nodes = vn::call(cls.attr("_build_tree_convert_dict"_n),
        items, "field_children"_kw = field_children, "tag"_kw = tree.attr("field_tag"_n),
        "model_class"_kw = shaping_class(model_class, response_class));
    bool linked = vn::truth(tree.attr("field_id"_n)) && vn::truth(tree.attr("field_pid"_n));
    // a relationship named "children" is taken off the nodes below and shaped as the tree's children
    if ((linked || vn::truth(field_children)) && !vn::equal(field_children, "children")) make_room_for_children(nodes);

    if (vn::truth(field_children)) {
        py::object children_class = get_relationship(model_class, field_children).attr("mapper"_n).attr("class_"_n);
        if (!children_response_class.is_none()) children_class = children_response_class;
        for (py::handle node : nodes) {
            py::object related = take(node, field_children);
            if (!vn::truth(related)) continue;
            py::object children = vn::call(cls.attr("_build_tree_convert_dict"_n),
                related, "field_children"_kw = py::none(), "tag"_kw = tree.attr("children_tag"_n),
                "model_class"_kw = children_class);
            if (vn::truth(tree.attr("children_id"_n)) && vn::truth(tree.attr("children_pid"_n))) make_room_for_children(children);
            node[py::str("children")] =
                cls.attr("_build_tree_by_pid"_n)(children, tree.attr("children_id"_n), tree.attr("children_pid"_n),
                                               tree.attr("children_tag"_n), tree.attr("children_fields"_n));
        }
    }
    return cls.attr("_build_tree_by_pid"_n)(nodes, tree.attr("field_id"_n), tree.attr("field_pid"_n), tree.attr("field_tag"_n),
                                          query.attr("fields"_n));
}

// ---- cursor pages ---------------------------------------------------------------------
//
// A cursor page is found from the order values of the row before it (of the row after
// it, going back), never by skipping rows: the order is made total by appending the
// primary key (in the direction of the last order item), and the condition of the page
// compares those values item by item in each item's direction, with NULLs where the
// database sorts them (PostgreSQL above every value, SQLite and MySQL below), as ranges
// that an index on the order columns (after tenant_id) reads from the cursor's row on:
// the values of a nullable column and its NULLs are two ranges, read one after the
// other. The cursor carries the values, the direction, the time it was made and a
// digest of what the query asks (the table, the conditions, the order, the fields),
// sealed (AES-GCM) under a key derived from the token key, so that it shows nothing,
// not even the values of columns the reply does not show: a cursor of another query,
// an old, a changed, a foreign or a malformed one is refused naming `cursor`, and so
// are values that do not fit the column types. A cursor selects nothing by itself: the
// request's conditions and the tenant's apply to every page as to the first.

struct key_item {
    py::object name, column;
    bool descending, nullable;
};

// A value of an order column as the statement compares it: a parameter of the
// column's type, never a Python constant (SQLAlchemy takes True and False as the
// constants TRUE and FALSE, which only = and != compare with).
py::object bound(const key_item& key, py::handle value) {
    return G["literal"](value, key.column.attr("type"_n));
}

// Whether a column's values come back from the database as they are kept. MySQL and
// MariaDB keep a FLOAT (single precision: no precision, one of at most 24 bits, or
// FLOAT(M, D)) in 4 bytes and read it back rounded to six digits: 123456.789 is kept
// as 123456.7890625 and read as 123457.0, so the row after a read value cannot be
// told from it.
bool read_as_kept(py::handle column_type, py::handle dialect) {
    if (!vn::equal(dialect, "mysql") && !vn::equal(dialect, "mariadb")) return true;
    py::object stored = py::reinterpret_borrow<py::object>(column_type);
    while (py::isinstance(stored, G["TypeDecorator"])) stored = stored.attr("impl"_n);
    if (!py::isinstance(stored, G["Float"])) return true;
    py::object name = py::str(stored.attr("__visit_name__"_n)).attr("lower"_n)();
    if (!vn::equal(name, "float")) return true;  // DOUBLE, REAL, DOUBLE PRECISION
    py::object precision = vn::getattr(stored, "precision", py::none());
    py::object scale = vn::getattr(stored, "scale", py::none());
    bool single = precision.is_none() || !scale.is_none() || vn::truth(vn::compare(precision, py::int_(24), Py_LE));
    return !single;
}

bool nullable_column(py::handle model_class, py::handle name) {
    py::object property = mapper_of(model_class).attr("column_attrs"_n)[name];
    for (py::handle column : property.attr("columns"_n)) {
        if (vn::truth(vn::getattr(column, "nullable", py::bool_(true)))) return true;
    }
    return false;
}

// The request's order items (a name given twice counts once), then the primary key.
std::vector<key_item> cursor_keys(py::handle query, py::object model_class) {
    std::vector<key_item> keys;
    py::set seen;
    auto add = [&](py::object name, bool descending) {
        if (seen.contains(name)) return;
        seen.add(name);
        keys.push_back({name, get_column(model_class, name), descending, nullable_column(model_class, name)});
    };
    py::object orderby = query.attr("orderby"_n);
    if (!orderby.is_none()) {
        for (py::handle item : orderby) {
            py::object order = item.attr("order"_n);
            add(item.attr("field"_n), !order.is_none() && vn::equal(order.attr("lower"_n)(), "desc"));
        }
    }
    // The key goes the way of the last item, so that one index (tenant_id, the order
    // columns, the key) read in one direction gives the whole order.
    bool descending = !keys.empty() && keys.back().descending;
    py::object mapper = mapper_of(model_class);
    for (py::handle column : mapper.attr("primary_key"_n)) {
        add(mapper.attr("get_property_by_column"_n)(column).attr("key"_n), descending);
    }
    return keys;
}

// Whether the database of `dialect` sorts NULL above every value (ascending: last).
bool nulls_sort_high(py::handle dialect) { return vn::equal(dialect, "postgresql") || vn::equal(dialect, "oracle"); }

[[noreturn]] void bad_cursor(const char* message) { mistaken(py::str(message), "cursor"); }

py::str unpadded_b64(py::handle data) {
    return G["urlsafe_b64encode"](data).attr("rstrip"_n)(py::bytes("=")).attr("decode"_n)("ascii");
}

py::bytes padded_b64_decode(py::handle text) {
    py::object padded = py::reinterpret_borrow<py::object>(text) + py::str("=") * py::int_((4 - py::len(text) % 4) % 4);
    return vn::call(G["b64decode"], padded.attr("encode"_n)("ascii"), "altchars"_kw = py::bytes("-_"),
                    "validate"_kw = true);
}

// What a cursor is bound to: the table and what the request asks of it, but its size.
py::str query_digest(py::handle query, py::handle model_class) {
    py::set asked;
    for (const char* name : {"type", "conditions", "orderby", "fields"}) asked.add(py::str(name));
    py::object dumped = vn::call(query.attr("model_dump"_n), "mode"_kw = "json", "include"_kw = asked);
    py::list what;
    what.append(model_class.attr("__table__"_n).attr("fullname"_n));
    what.append(vn::str(model_class.attr("__module__"_n), ".", model_class.attr("__qualname__"_n)));
    what.append(dumped);
    py::object text = vn::call(G["json"].attr("dumps"_n), what, "sort_keys"_kw = true, "ensure_ascii"_kw = false);
    py::object digest = G["hashlib"].attr("sha256"_n)(text.attr("encode"_n)("utf-8")).attr("digest"_n)();
    return unpadded_b64(digest[py::slice(0, 18, 1)]);
}

// The cipher that seals cursors: AES-256-GCM under a key derived (HKDF-SHA256, its own
// label) from the application's key, made once for each key the settings hold.
py::object cursor_cipher() {
    static PyObject* made = PyDict_New();  // the application's key -> its cipher
    py::object secret = vn::import("varnolith_core.config.settingsload").attr("AppConfig"_n).attr("auth"_n)
                            .attr("token_jwt_secret_key"_n);
    if (PyObject* hit = PyDict_GetItemWithError(made, secret.ptr())) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object derive = vn::call(G["HKDF"], "algorithm"_kw = G["SHA256"](), "length"_kw = 32, "salt"_kw = py::none(),
                                 "info"_kw = py::bytes("varnolith-cursor"));
    py::object cipher = G["AESGCM"](derive.attr("derive"_n)(secret.attr("encode"_n)("utf-8")));
    if (PyDict_Size(made) >= 8) PyDict_Clear(made);
    if (PyDict_SetItem(made, secret.ptr(), cipher.ptr()) < 0) throw py::error_already_set();
    return cipher;
}

constexpr Py_ssize_t NONCE_BYTES = 12, TAG_BYTES = 16;

// The cursor of a payload: a random nonce and the payload sealed under it, as URL-safe
// base64 text. Nothing of the payload shows; a changed byte breaks the seal.
py::str seal_cursor(py::bytes payload) {
    py::bytes nonce = G["urandom"](NONCE_BYTES);
    py::object sealed = cursor_cipher().attr("encrypt"_n)(nonce, payload, py::bytes("varnolith-cursor"));
    return unpadded_b64(nonce + sealed);
}

// The payload of a cursor this service sealed; refused (naming `cursor`) otherwise.
py::bytes open_cursor(py::handle text) {
    py::bytes data;
    try {
        data = padded_b64_decode(text);
    } catch (py::error_already_set& e) {
        if (!invalid_value(e)) throw;
        bad_cursor("cursor 格式错误");
    }
    if (py::len(data) < static_cast<size_t>(NONCE_BYTES + TAG_BYTES)) bad_cursor("cursor 格式错误");
    try {
        return cursor_cipher().attr("decrypt"_n)(data[py::slice(0, NONCE_BYTES, 1)],
                                                 data[py::slice(NONCE_BYTES, py::len(data), 1)],
                                                 py::bytes("varnolith-cursor"));
    } catch (py::error_already_set& e) {
        if (!e.matches(G["InvalidTag"])) throw;
        bad_cursor("cursor 签名不符：不是本服务签发的游标");
    }
}

// A value of an order column as JSON: null, truth values, integers, floats and text as
// they are, other types tagged with their name.
py::object cursor_value(py::handle value) {
    PyObject* o = value.ptr();
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    py::dict tagged;
    if (py::isinstance(value, G["datetime"])) {
        tagged["dt"] = value.attr("isoformat"_n)();
    } else if (py::isinstance(value, G["date"])) {
        tagged["d"] = value.attr("isoformat"_n)();
    } else if (py::isinstance(value, G["time"])) {
        tagged["tm"] = value.attr("isoformat"_n)();
    } else if (py::isinstance(value, G["Decimal"])) {
        tagged["dec"] = py::str(value);
    } else if (py::isinstance(value, G["Enum"])) {
        tagged["e"] = value.attr("name"_n);
    } else if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
        PyObject* data = PyBytes_FromObject(o);
        if (!data) throw py::error_already_set();
        tagged["x"] = unpadded_b64(py::reinterpret_steal<py::bytes>(data));
    } else if (PyLong_Check(o)) {
        return G["int"](value);
    } else if (PyUnicode_Check(o)) {
        return py::str(value);
    } else {
        tagged["c"] = py::str(value);
    }
    return tagged;
}

py::object cursor_value_back(py::handle encoded, const key_item& key) {
    if (!PyDict_Check(encoded.ptr())) return py::reinterpret_borrow<py::object>(encoded);
    if (py::len(encoded) != 1) bad_cursor("cursor 格式错误");
    auto [tag, text] = *py::dict(py::reinterpret_borrow<py::object>(encoded)).begin();
    if (!PyUnicode_Check(text.ptr())) bad_cursor("cursor 格式错误");
    if (vn::equal(tag, "dt")) return G["datetime"].attr("fromisoformat"_n)(text);
    if (vn::equal(tag, "d")) return G["date"].attr("fromisoformat"_n)(text);
    if (vn::equal(tag, "tm")) return G["time"].attr("fromisoformat"_n)(text);
    if (vn::equal(tag, "dec")) return G["Decimal"](text);
    if (vn::equal(tag, "x")) return padded_b64_decode(text);
    py::object column_type = key.column.attr("type"_n);
    if (vn::equal(tag, "e")) {
        py::object enum_class = vn::getattr(column_type, "enum_class", py::none());
        if (!enum_class.is_none()) return enum_class[text];
    }
    if (vn::equal(tag, "e") || vn::equal(tag, "c")) return get_condition_python_value(key.name, column_type, py::reinterpret_borrow<py::object>(text));
    bad_cursor("cursor 格式错误");
}

[[noreturn]] void mistyped_cursor(const key_item& key) {
    mistaken(vn::str("cursor 中 '", key.name, "' 的值与该字段的类型不符：请从第一页重新查询"), "cursor");
}

bool finite_number(py::handle value) {
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    return vn::truth(value.attr("is_finite"_n)());
}

// A value a cursor carries for an order column, against the column's type: what a
// cursor made before the column changed its type carries (or one made by hand with
// the key) is refused naming `cursor` before any statement, never compared. NULL only
// for a column that takes it; integers within the column's range; numbers finite
// where the database keeps no infinity; text without NUL; a date-time as aware as the
// column's values. A column whose type tells no value type takes what the cursor holds.
py::object checked_cursor_value(py::object value, const key_item& key, py::handle dialect) {
    if (value.is_none()) {
        if (!key.nullable) mistyped_cursor(key);
        return value;
    }
    py::object column_type = key.column.attr("type"_n);
    py::object target = py::isinstance(column_type, G["AutoString"]) ? text_type()
                                                                      : G["get_column_python_type"](column_type);
    if (target.is_none()) return value;
    PyObject* o = value.ptr();
    bool whole = PyLong_Check(o) && !PyBool_Check(o);
    bool postgresql = vn::equal(dialect, "postgresql");
    if (target.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        if (!PyBool_Check(o)) mistyped_cursor(key);
    } else if (target.is(G["int"])) {
        py::object range = G["integer_range"](column_type, dialect);
        if (!whole) mistyped_cursor(key);
        py::tuple bounds = py::reinterpret_borrow<py::tuple>(range);
        if (vn::truth(vn::compare(value, bounds[0], Py_LT)) || vn::truth(vn::compare(value, bounds[1], Py_GT))) {
            mistyped_cursor(key);
        }
    } else if (target.is(G["float"]) || target.is(G["Decimal"])) {
        bool decimal = target.is(G["Decimal"]);
        if (whole) {
            try {
                value = decimal ? G["Decimal"](value) : G["float"](value);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OverflowError)) throw;
                mistyped_cursor(key);
            }
        } else if (decimal ? !py::isinstance(value, G["Decimal"]) : !PyFloat_Check(o)) {
            mistyped_cursor(key);
        }
        if (!postgresql && !finite_number(value)) mistyped_cursor(key);  // PostgreSQL alone keeps NaN and infinities
    } else if (target.is(G["date"])) {
        if (!py::isinstance(value, G["date"]) || py::isinstance(value, G["datetime"])) mistyped_cursor(key);
    } else if (!py::isinstance(value, target)) {
        mistyped_cursor(key);
    }
    if (PyUnicode_Check(o) && vn::contains(value, py::str("\x00", 1))) mistyped_cursor(key);
    if (target.is(G["datetime"])) {
        bool aware = vn::truth(G["is_aware_datetime_type"](column_type));
        bool naive = value.attr("utcoffset"_n)().is_none();
        if (aware) return as_utc_when_naive(value);
        if (!naive) mistyped_cursor(key);
    }
    return value;
}

py::str make_cursor(py::handle query, py::handle model_class, py::handle values, bool backwards) {
    py::list encoded;
    for (py::handle value : values) encoded.append(cursor_value(value));
    py::dict body;
    body["q"] = query_digest(query, model_class);
    body["d"] = backwards ? "b" : "a";
    body["k"] = encoded;
    body["t"] = G["int"](G["now_seconds"]());
    py::object text = vn::call(G["json"].attr("dumps"_n), body, "separators"_kw = py::make_tuple(",", ":"),
                               "ensure_ascii"_kw = true);
    py::bytes payload = text.attr("encode"_n)("ascii");
    return seal_cursor(payload);
}

struct cursor_position {
    bool backwards = false;
    py::object values = py::none();  // the order values the page starts after (before), None on the first page
};

// The position a request's cursor names, refused (naming `cursor`) unless it is one this
// service made for the same query, not too long ago.
cursor_position read_cursor(py::handle query, py::handle model_class, const std::vector<key_item>& keys,
                            py::handle dialect) {
    cursor_position position;
    py::object text = query.attr("cursor"_n);
    if (text.is_none()) return position;
    py::object payload = open_cursor(text), body;
    try {
        body = G["json"].attr("loads"_n)(payload);
    } catch (py::error_already_set& e) {
        if (!invalid_value(e)) throw;
        bad_cursor("cursor 格式错误");
    }
    if (!PyDict_Check(body.ptr())) bad_cursor("cursor 格式错误");
    py::dict fields(body);
    for (const char* name : {"q", "d", "k", "t"}) {
        if (!fields.contains(name)) bad_cursor("cursor 格式错误");
    }
    if (!vn::equal(fields["q"], query_digest(query, model_class))) {
        bad_cursor("cursor 属于另一个查询（数据表、条件、排序或字段不同）");
    }
    py::object made = fields["t"];
    if (!PyLong_Check(made.ptr()) || PyBool_Check(made.ptr())) bad_cursor("cursor 格式错误");
    if (vn::truth(vn::compare(made + G["CURSOR_MAX_AGE"], G["now_seconds"](), Py_LT))) {
        bad_cursor("cursor 已过期，请从第一页重新查询");
    }
    py::object direction = fields["d"], values = fields["k"];
    if (!(vn::equal(direction, "a") || vn::equal(direction, "b")) || !PyList_Check(values.ptr()) ||
        py::len(values) != keys.size()) {
        bad_cursor("cursor 格式错误");
    }
    position.backwards = vn::equal(direction, "b");
    py::list decoded;
    try {
        for (size_t i = 0; i < keys.size(); ++i) decoded.append(cursor_value_back(py::list(values)[i], keys[i]));
    } catch (py::error_already_set& e) {
        if (!invalid_value(e) && !e.matches(PyExc_KeyError)) throw;
        bad_cursor("cursor 格式错误");
    }
    for (size_t i = 0; i < keys.size(); ++i) decoded[i] = checked_cursor_value(decoded[i], keys[i], dialect);
    position.values = decoded;
    return position;
}

// The rows after a cursor's values in the order of `keys` (read backwards: before them),
// as ranges an index on (tenant_id, the order columns, the key) serves. For each item,
// the rows equal on every item before it and after it on this one; NULL is equal to
// NULL and sorts where the database sorts it. Where the items from one on all go the same
// way and none after it takes NULL, one row comparison (a, b) > (x, y), which leaves out
// the rows where a is NULL; else the item bounds its rows from one side
// (a >= x AND (a > x OR (a = x AND …))). The NULLs of a nullable column are never
// joined to its values' range by OR, which no index reads in order.

py::object any_of(const py::list& terms) {
    if (terms.empty()) return py::none();
    return py::len(terms) == 1 ? py::object(terms[0]) : G["or_"](*terms);
}

bool walks_up(const key_item& key, bool backwards) { return key.descending == backwards; }

// From item i on, one row comparison finds the rows after the values (those whose item i
// is not NULL).
bool one_comparison(const std::vector<key_item>& keys, const py::list& values, size_t i) {
    for (size_t j = i; j < keys.size(); ++j) {
        if (keys[j].descending != keys[i].descending || values[j].is_none()) return false;
        if (j > i && keys[j].nullable) return false;
    }
    return true;
}

py::object rows_after(const std::vector<key_item>& keys, const py::list& values, size_t i, bool backwards,
                      bool nulls_high);

// The rows after values[i:] among those equal to values[:i], whose item i is not NULL
// (values[i] is not NULL).
py::object value_rows_after(const std::vector<key_item>& keys, const py::list& values, size_t i, bool backwards,
                            bool nulls_high) {
    const key_item& key = keys[i];
    py::object value = bound(key, values[i]);
    int beyond_op = walks_up(key, backwards) ? Py_GT : Py_LT;
    if (one_comparison(keys, values, i)) {
        if (i + 1 == keys.size()) return vn::compare(key.column, value, beyond_op);
        py::list columns, bounds;
        for (size_t j = i; j < keys.size(); ++j) {
            columns.append(keys[j].column);
            bounds.append(bound(keys[j], values[j]));
        }
        return vn::compare(G["tuple_"](*columns), G["tuple_"](*bounds), beyond_op);
    }
    py::object beyond = vn::compare(key.column, value, beyond_op);
    py::object rest = rows_after(keys, values, i + 1, backwards, nulls_high);
    if (rest.is_none()) return beyond;
    py::object from = vn::compare(key.column, value, walks_up(key, backwards) ? Py_GE : Py_LE);
    return G["and_"](from, G["or_"](beyond, G["and_"](vn::eq(key.column, value), rest)));
}

// Whether the NULLs of an item come after its values in the walk.
bool nulls_later(const key_item& key, bool backwards, bool nulls_high) {
    return key.nullable && nulls_high == walks_up(key, backwards);
}

// The rows after values[i:] among those equal to values[:i]; None when there is none.
py::object rows_after(const std::vector<key_item>& keys, const py::list& values, size_t i, bool backwards,
                      bool nulls_high) {
    if (i == keys.size()) return py::none();
    const key_item& key = keys[i];
    py::list terms;
    if (values[i].is_none()) {
        py::object rest = rows_after(keys, values, i + 1, backwards, nulls_high);
        if (!rest.is_none()) terms.append(G["and_"](key.column.attr("is_"_n)(py::none()), rest));
        if (!nulls_later(key, backwards, nulls_high)) terms.append(key.column.attr("is_not"_n)(py::none()));
    } else {
        terms.append(value_rows_after(keys, values, i, backwards, nulls_high));
        if (nulls_later(key, backwards, nulls_high)) terms.append(key.column.attr("is_"_n)(py::none()));
    }
    return any_of(terms);
}

// The rows after a cursor's values in two parts read one after the other: `first`, then,
// when it gives less than a page, `then` (None when no row follows `first`'s). Where the
// first item's value is not NULL, `first` is the range of its values and `then` its
// NULLs when they sort after the values; where it is NULL, `first` is the rest of the
// NULLs and `then` the values when they sort after the NULLs. Each is a range of the
// index, however deep the page and whether or not the column takes NULL.
struct page_parts {
    py::object first, then;
};

page_parts after_parts(const std::vector<key_item>& keys, py::handle values, bool backwards, bool nulls_high) {
    py::list value_list = py::reinterpret_borrow<py::list>(values);
    const key_item& key = keys[0];
    bool later = nulls_later(key, backwards, nulls_high);
    if (!value_list[0].is_none()) {
        return {value_rows_after(keys, value_list, 0, backwards, nulls_high),
                later ? key.column.attr("is_"_n)(py::none()) : py::object(py::none())};
    }
    py::object rest = rows_after(keys, value_list, 1, backwards, nulls_high);
    py::object nulls = key.column.attr("is_"_n)(py::none());
    return {rest.is_none() ? G["false"]() : G["and_"](nulls, rest),
            later ? py::object(py::none()) : key.column.attr("is_not"_n)(py::none())};
}

// The statement of a cursor page from that of the request's rows: ordered by the order
// items and the primary key (reversed when going back), after the cursor's row, one row
// more than the page (whether there is a page after it), the order columns selected
// after the request's fields. Answers (statement, position, rest) for build_cursor_page:
// `rest` (None when there is none) is the statement of the rows that follow all of
// `statement`'s, read when `statement` gives less than one row more than the page.
py::tuple cursor_statement(py::object, py::object statement, py::object query, py::object model_class,
                           py::object dialect) {
    std::vector<key_item> keys = cursor_keys(query, model_class);
    for (const key_item& key : keys) {
        if (!read_as_kept(key.column.attr("type"_n), dialect)) {
            mistaken(vn::str("'", key.name, "' 是单精度浮点字段（FLOAT）：数据库读回的值不是所存的值，"
                             "不能作为 format = cursor 的排序字段；请改用 DOUBLE 字段或 format = page"),
                     key.name);
        }
    }
    cursor_position position = read_cursor(query, model_class, keys, dialect);
    py::list terms;
    for (const key_item& key : keys) {
        bool descending = key.descending != position.backwards;
        terms.append(descending ? key.column.attr("desc"_n)() : key.column);
    }
    statement = statement.attr("order_by"_n)(py::none()).attr("order_by"_n)(*terms);
    statement = statement.attr("offset"_n)(py::none()).attr("limit"_n)(py::object(query.attr("size"_n)) + py::int_(1));
    if (vn::truth(query.attr("fields"_n))) {
        py::list columns;
        for (const key_item& key : keys) columns.append(key.column);
        statement = statement.attr("add_columns"_n)(*columns);
    }
    py::object rest = py::none();
    if (!position.values.is_none()) {
        page_parts parts = after_parts(keys, position.values, position.backwards, nulls_sort_high(dialect));
        if (!parts.then.is_none()) rest = statement.attr("where"_n)(parts.then);
        statement = statement.attr("where"_n)(parts.first);
    }
    return py::make_tuple(statement, py::make_tuple(py::bool_(position.backwards), position.values), rest);
}

py::list key_values(py::handle row, const std::vector<key_item>& keys, bool positional, size_t first) {
    py::list values;
    for (size_t i = 0; i < keys.size(); ++i) {
        values.append(positional ? py::object(row[py::int_(first + i)]) : py::getattr(row, keys[i].name));
    }
    return values;
}

// The page of the rows a cursor statement read: at most `size` of them, in the
// request's order, shaped as a page's, with the cursors of the pages after and before.
py::object build_cursor_page(py::object cls, py::object items, py::object query, py::object model_class,
                             py::object response_class, py::object position) {
    std::vector<key_item> keys = cursor_keys(query, model_class);
    bool backwards = vn::truth(position[py::int_(0)]);
    py::object start = position[py::int_(1)];
    py::object size = query.attr("size"_n);
    py::list rows = copy_of(items);
    bool more = vn::truth(vn::compare(py::int_(py::len(rows)), size, Py_GT));
    if (more) rows = copy_of(rows[py::slice(py::int_(0), size, py::none())]);
    if (backwards) rows.attr("reverse"_n)();

    py::object fields = query.attr("fields"_n);
    bool positional = vn::truth(fields);
    size_t first_key = positional ? py::len(fields) : 0;
    py::object first = start, last = start;
    if (!rows.empty()) {
        first = key_values(rows[py::int_(0)], keys, positional, first_key);
        last = key_values(rows[py::int_(py::len(rows) - 1)], keys, positional, first_key);
    }
    py::object next = py::none(), previous = py::none();
    bool later = backwards ? !start.is_none() : more;      // rows after the page
    bool earlier = backwards ? more : !start.is_none();    // rows before it
    if (later && !last.is_none()) next = make_cursor(query, model_class, last, false);
    if (earlier && !first.is_none()) previous = make_cursor(query, model_class, first, true);
    py::object shaped = cls.attr("build_list"_n)(fields, rows, model_class, response_class);
    return vn::call(G["CursorPaging"], "size"_kw = size, "rows"_kw = shaped, "next_cursor"_kw = next,
                    "prev_cursor"_kw = previous);
}

}  // namespace

VN_MODULE(filtercraft, m) {
    G.bind(m);
    m.import("re");
    m.import("logging");
    m.import("json");
    m.from("os", {"urandom"});
    m.from("cryptography.exceptions", {"InvalidTag"});
    m.from("cryptography.hazmat.primitives.ciphers.aead", {"AESGCM"});
    m.from("cryptography.hazmat.primitives.hashes", {"SHA256"});
    m.from("cryptography.hazmat.primitives.kdf.hkdf", {"HKDF"});
    m.import("hashlib");
    m.from_as("time", "time", "now_seconds");
    m.from("base64", {"urlsafe_b64encode", "b64decode"});
    m.from("enum", {"Enum"});
    m.from("builtins", {"int", "float"});
    m.from("decimal", {"Decimal"});
    m.from("datetime", {"datetime", "date", "time", "timezone"});
    m.from("sqlalchemy", {"inspect"});
    m.from("pydantic", {"TypeAdapter"});
    m.from("sqlmodel", {"and_", "or_", "true", "false", "AutoString", "BigInteger"});
    m.from("sqlalchemy", {"tuple_", "literal", "Float", "TypeDecorator"});
    m.from("varnolith_core.exception.faultkinds", {"raise_request_validation_error"});
    m.from("varnolith_core.tools.realmguard", {"TenantManager"});
    m.from("varnolith_core.tools.attrsieve",
           {"get_class_fields_with_sa_type", "convert_datetime_iso_to_standard", "get_column_python_type",
            "is_aware_datetime_type", "integer_range", "check_integer_value", "RequestValueError"});
    m.from("varnolith_core.schemas.query_request",
           {"QueryRequest", "QuerySimpleCondition", "QueryLogicOperation", "Condition", "INT64_MAX",
            "CURSOR_MAX_AGE"});
    m.from("varnolith_core.schemas.element", {"CursorPaging"});
    // A name, optionally followed by the word as and an alias.
    m.set("_FIELD_EXPRESSION", G["re"].attr("compile"_n)(R"(^(\w+)(?:\s+as\s+(\w+))?$)", G["re"].attr("IGNORECASE"_n)));

    vn::class_ qb(m, "QueryBuilder");
    qb.doc("查询请求转成语句的条件、字段与排序，并把结果行整理成列表与树");
    qb.classmethod("check_query_request", "(cls, query: QueryRequest) -> None", check_query_request);
    qb.classmethod("check_query_names",
                   "(cls, query: QueryRequest, model_class: 'Type[SQLModel]', "
                   "response_class: 'Optional[type]' = None, *, children_response_class: 'Optional[type]' = None) "
                   "-> None",
                   check_query_names);
    qb.staticmethod("get_column", "(model_class: 'Type[SQLModel]', name: 'str') -> Any", get_column);
    qb.staticmethod("get_relationship", "(model_class: 'Type[SQLModel]', name: 'str') -> Any", get_relationship);
    qb.classmethod("check_query_values",
                   "(cls, query: QueryRequest, model_class: 'Type[SQLModel]', dialect: str) -> None",
                   check_query_values);
    qb.classmethod("get_where", "(cls, condition: Condition, model_class: 'Type[SQLModel]') -> Any", get_where);
    qb.staticmethod("_get_where", "(condition: Condition, model_class: 'Type[SQLModel]') -> Any", _get_where);
    qb.staticmethod("_build_logic_operation",
                    "(operation: QueryLogicOperation, model_class: 'Type[SQLModel]') -> Any", _build_logic_operation);
    qb.classmethod("_build_simple_condition",
                   "(cls, condition: QuerySimpleCondition, model_class: 'Type[SQLModel]') -> Any",
                   _build_simple_condition);
    qb.staticmethod("get_condition_python_value", "(field: 'str', field_type: 'Any', field_value: 'Any') -> Any",
                    get_condition_python_value);
    qb.classmethod("get_fields", "(cls, query: QueryRequest, model_class: 'Type[SQLModel]') -> Any", get_fields);
    qb.staticmethod("_get_fields_and_alias", "(expr: str) -> Tuple[str, str]", _get_fields_and_alias);
    qb.staticmethod("get_order_by", "(query: QueryRequest, model_class: 'Type[SQLModel]') -> Any", get_order_by);

    qb.classmethod("build_list",
                   "(cls, attrsieves: 'Optional[List[str]]', items: 'Iterable[Any]', model_class: 'Type[SQLModelDB]', "
                   "response_class: 'Optional[Type[SQLModelResponse]]' = None) -> List[Dict[str, Any]]",
                   build_list);
    qb.classmethod("_get_result_fields",
                   "(cls, attrsieves: 'Optional[List[str]]', model_class: 'List[str]') -> Tuple[List[str], List[str]]",
                   _get_result_fields);
    qb.classmethod("_format_datetime", "(cls, value: 'Any') -> Any", _format_datetime);

    qb.classmethod("cursor_statement",
                   "(cls, statement: Any, query: QueryRequest, model_class: 'Type[SQLModelDB]', dialect: str) "
                   "-> Tuple[Any, Tuple[bool, Optional[List[Any]]], Optional[Any]]",
                   cursor_statement);
    qb.doc("cursor_statement", "The statement of a cursor page (format cursor) from that of the request's rows, the position its cursor names, and the statement of the rows that follow all of the first's (None when none do), to read when the first gives no more than `size` rows; a cursor this service did not make for the same query, an expired one, or one whose values do not fit the order columns, raises RequestValueError naming cursor.");
    qb.classmethod("build_cursor_page",
                   "(cls, items: 'Iterable[Any]', query: QueryRequest, model_class: 'Type[SQLModelDB]', "
                   "response_class: 'Optional[Type[SQLModelResponse]]', position: 'Tuple[bool, Optional[List[Any]]]') "
                   "-> CursorPaging",
                   build_cursor_page);
    qb.doc("build_cursor_page", "The CursorPaging of the rows that cursor_statement's statement read, with the cursors of the pages after and before it.");
    qb.classmethod("build_tree",
                   "(cls, items: 'List[SQLModelDB]', *, query: QueryRequest, model_class: 'Type[SQLModelDB]', "
                   "response_class: 'Optional[Type[SQLModelResponse]]', "
                   "children_response_class: 'Optional[Type[SQLModelResponse]]' = None) -> List[Dict[str, Any]]",
                   build_tree);
    qb.classmethod("_build_tree_convert_dict",
                   "(cls, items: 'List[Any]', *, field_children: Optional[str], tag: Optional[str], "
                   "model_class: 'Type[SQLModel]') -> List[Dict[str, Any]]",
                   _build_tree_convert_dict);
    qb.classmethod("_build_tree_by_pid",
                   "(cls, dict_items: 'List[Dict[str, Any]]', field_id: 'Optional[str]', field_pid: 'Optional[str]', "
                   "tag: 'Optional[str]', fields: 'Optional[List[str]]') -> List[Dict[str, Any]]",
                   _build_tree_by_pid);
    qb.classmethod("method_name", "(cls, fields: 'Optional[List[str]]', item: 'Dict[str, Any]', tag: 'Optional[str]') -> None",
                   method_name);
    qb.finish();
}
