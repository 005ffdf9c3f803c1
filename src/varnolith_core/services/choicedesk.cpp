// EnumService: the enumeration operations offered to host applications as a
// class-level namespace.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// The unused first parameter receives the class. The call hands data to pickparse_field unchanged,
// so any change lands in the caller's dict, and nothing is returned.
void resolve_field(py::object, py::dict data, py::str field_name, py::object enum_cls) {
    G["pickparse_field"](data, field_name, enum_cls);
}

}  // namespace

VN_MODULE(choicedesk, m) {
    G.bind(m);
    m.from("typing", {"Type"});
    m.from("varnolith_core.enum.namedchoice", {"LabelEnum"});
    m.from("varnolith_core.enum.pickparse", {"pickparse_field"});

    vn::class_ service(m, "EnumService");
    service.doc("Input fields of LabelEnum enumerations: EnumService.resolve_field(data, field_name, enum_cls).");
    // It is registered as a class method, so callers use EnumService.resolve_field without
    // creating an instance.
    service.classmethod("resolve_field", "(cls, data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> None",
                        resolve_field);
    service.doc("resolve_field", "Brings data[field_name], given as its value or as its label under field_name + _label, to the member's value under field_name, and removes the label key. Raises ValueError naming the allowed values or labels.");
    service.finish();
}
