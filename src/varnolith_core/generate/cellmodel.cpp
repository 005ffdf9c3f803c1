// MetaColumn: what the code generator knows of one column.
#include <vn/vn.hpp>

#include <utility>

namespace py = pybind11;

namespace {

// The record's fields in declaration order, the first six required. `field_name`
// is the attribute name of the generated field when the column's own name cannot
// be one; `sa_imports` lists the (module, name) pairs that `sa_type` needs;
// `autoincrement` is False when the database is known not to number the column.
constexpr std::pair<const char*, const char*> fields_in_order[] = {
    {"name", "str"},           {"type", "Any"},
    {"sa_type", "Optional[str]"}, {"nullable", "bool"},
    {"default", "Optional[str]"}, {"is_primary", "bool"},
    {"comment", "str"},        {"max_length", "Optional[int]"},
    {"precision", "Optional[int]"}, {"scale", "Optional[int]"},
    {"foreign_key", "Optional[MetaForeignColumn]"},
    {"field_name", "Optional[str]"}, {"sa_imports", "Optional[list]"},
    {"autoincrement", "Optional[bool]"},
};

}  // namespace

VN_MODULE(cellmodel, m) {
    m.import("dataclasses");
    m.from("typing", {"Any", "Optional"});
    m.from("varnolith_core.generate.linkmodel", {"MetaForeignColumn"});

    vn::class_ column(m, "MetaColumn");
    column.doc(" 列 元数据");
    py::dict fields;
    for (auto [name, annotation] : fields_in_order) fields[py::str(name)] = py::str(annotation);
    column.attr("__annotations__", fields);
    column.attr("comment", py::str(""));
    for (const char* name : {"max_length", "precision", "scale", "foreign_key", "field_name", "sa_imports", "autoincrement"}) {
        column.attr(name, py::none());
    }
    column.decorate(m.get("dataclasses").attr("dataclass"));
    column.finish();
}
