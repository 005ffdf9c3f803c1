// pickparse_field: brings an enumeration field of an input mapping to one form.
// The field may come as its value under `field_name`, as its label under
// `field_name` + "_label", or both; the value is checked against the
// enumeration, written back under `field_name`, and the label key removed.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

py::list allowed_values(py::handle enum_cls) {
    py::list out;
    for (py::handle member : enum_cls) out.append(member.attr("value"_n));
    return out;
}

py::list allowed_labels(py::handle enum_cls) {
    py::list out;
    for (py::handle member : enum_cls) out.append(member.attr("label"_n));
    return out;
}

// raise ValueError(text) from cause
[[noreturn]] void raise_caused(py::str text, const py::error_already_set& cause) {
    vn::raise_from(py::handle(PyExc_ValueError)(text), cause);
}

// Only a label: the member it names gives the value.
py::object value_of_label(py::handle enum_cls, py::str label_key, py::object label) {
    py::object member;
    try {
        member = enum_cls.attr("from_label"_n)(label);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_caused(vn::str("无效的 ", label_key, ": '", label, "'，允许值: ", allowed_labels(enum_cls)), e);
    }
    return member.attr("value"_n);
}

// Only a value: it must name a member.
void check_value(py::handle enum_cls, py::str field_name, py::object value) {
    try {
        enum_cls(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_caused(vn::str("无效的 ", field_name, ": ", value, "，允许值: ", allowed_values(enum_cls)), e);
    }
}

bool tells_invalid(const py::error_already_set& e) {
    py::str text = py::str(e.value());
    return vn::contains(text.attr("lower"_n)(), "not a valid") || vn::contains(text, "无效");
}

// Both: the value must name a member, and that member must carry the label.
void check_value_and_label(py::handle enum_cls, py::str field_name, py::str label_key, py::object value,
                           py::object label) {
    try {
        py::object member = enum_cls(value);
        py::object member_label = member.attr("label"_n);
        if (!vn::equal(member_label, label)) {
            vn::raise(PyExc_ValueError, vn::str(field_name, "(", value, ") 与 ", label_key, "('", label,
                                                "') 不一致，应为 '", member_label, "'"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) || !tells_invalid(e)) throw;
        raise_caused(vn::str(field_name, " 或 ", label_key, " 无效。允许的 ", field_name, ": ", allowed_values(enum_cls),
                             "，允许的 ", label_key, ": ", allowed_labels(enum_cls)),
                     e);
    }
}

void pickparse_field(py::dict data, py::str field_name, py::object enum_cls) {
    py::object value = data.attr("get"_n)(field_name);
    py::str label_key = vn::str(field_name, "_label");
    py::object label = data.attr("get"_n)(label_key);

    py::object resolved = py::none();
    if (value.is_none() && !label.is_none()) {
        resolved = value_of_label(enum_cls, label_key, label);
    } else if (!value.is_none() && label.is_none()) {
        check_value(enum_cls, field_name, value);
        resolved = value;
    } else if (!value.is_none()) {
        check_value_and_label(enum_cls, field_name, label_key, value, label);
        resolved = value;
    }
    data[field_name] = resolved;
    data.attr("pop"_n)(label_key, py::none());
}

}  // namespace

VN_MODULE(pickparse, m) {
    G.bind(m);
    m.from("typing", {"Type"});
    m.from("varnolith_core.enum.namedchoice", {"LabelEnum"});

    vn::def(m, "pickparse_field", "(data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> None", pickparse_field);
}
