// EnumService: the enumeration operations offered to host applications as a
// class-level namespace.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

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
    service.classmethod("resolve_field", "(cls, data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> None",
                        resolve_field);
    service.finish();
}
