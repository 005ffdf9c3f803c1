// LabelEnum: an IntEnum whose members carry a label and a description besides
// their value. Subclasses declare members as (value, label[, description]);
// members are found by value, and by label through from_label() or the call of
// the class with a text.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

py::object new_member(py::object cls, py::int_ value, py::str label, py::str description) {
    py::object member = G["int"].attr("__new__"_n)(cls, value);
    member.attr("_value_"_n) = value;
    member.attr("_label"_n) = label;
    member.attr("_description"_n) = description;
    return member;
}

// The first member, in definition order, whose label equals `label`; None when none does.
py::object first_labelled(py::handle cls, py::handle label) {
    for (py::handle member : cls) {
        if (vn::equal(member.attr("label"_n), label)) return py::reinterpret_borrow<py::object>(member);
    }
    return py::none();
}

py::object from_label(py::object cls, py::str label) {
    py::object member = first_labelled(cls, label);
    if (member.is_none()) vn::raise(PyExc_ValueError, vn::str("无效的标签: '", label, "' in ", cls.attr("__name__"_n)));
    return member;
}

py::list labels(py::object cls) {
    py::list out;
    for (py::handle member : cls) out.append(member.attr("label"_n));
    return out;
}

py::object label(py::object self) { return self.attr("_label"_n); }

py::object description(py::object self) { return self.attr("_description"_n); }

// The call of the class found no member with this value: a text may be a label.
py::object missing(py::object cls, py::object value) {
    if (!PyUnicode_Check(value.ptr())) return py::none();
    return first_labelled(cls, value);
}

}  // namespace

VN_MODULE(namedchoice, m) {
    G.bind(m);
    m.from("builtins", {"int"});
    m.from("enum", {"IntEnum"});

    vn::class_ label_enum(m, "LabelEnum", py::make_tuple(G["IntEnum"]));
    label_enum.doc(R"(An integer enumeration whose members carry a label and a description:

    class LoanStatus(LabelEnum):
        ON_LOAN = (1, "on loan", "the borrower has the book")   # value, label[, description]
        RETURNED = (2, "returned")

    LoanStatus(2) is LoanStatus("returned") is LoanStatus.from_label("returned")
    LoanStatus.RETURNED.label, LoanStatus.RETURNED.description, LoanStatus.labels()

from_label and a call with an unknown value or label raise ValueError.
EnumService.resolve_field(data, "status", LoanStatus) brings an input's
field, given as its value ("status") or its label ("status_label"), to its
value, and raises ValueError naming the allowed values or labels.)");
    label_enum.method("__new__", "(cls, value: int, label: str, description: str = '')", new_member);
    label_enum.classmethod("from_label", "(cls, label: str)", from_label);
    label_enum.doc("from_label", "根据 label 查找枚举成员");
    label_enum.classmethod("labels", "(cls) -> list[str]", labels);
    label_enum.doc("labels", "获取所有标签");
    label_enum.property("label", "(self) -> str", label);
    label_enum.property("description", "(self) -> str", description);
    label_enum.classmethod("_missing_", "(cls, value)", missing);
    label_enum.finish();
}
