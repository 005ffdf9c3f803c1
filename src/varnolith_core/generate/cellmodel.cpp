// MetaColumn: what the code generator knows of one column.
#include <vn/vn.hpp>

#include <iterator>
#include <utility>

namespace py = pybind11;

namespace {

// The record's fields in declaration order, the first six required. `field_name`
// is the attribute name of the generated field when the column's own name cannot
// be one; `sa_imports` lists the (module, name) pairs that the field line needs;
// `autoincrement` is False when the database is known not to number the column.
// What the database does on its own: `server_default` is its default expression,
// `generated` the column argument of a value it computes or numbers (Computed(...),
// Identity(...)), `read_only` whether it refuses values for the column. The field
// lines read: `now_factory`, the current time fills a new row's value;
// `unknown_type`, SQLAlchemy does not know the column's type; `not_written`, why
// the input models leave the column out; `stand_in_key`, the column is part of
// the key that stands in for a missing primary key.
constexpr std::pair<const char*, const char*> fields_in_order[] = {
    {"name", "str"},           {"type", "Any"},
    {"sa_type", "Optional[str]"}, {"nullable", "bool"},
    {"default", "Optional[str]"}, {"is_primary", "bool"},
    {"comment", "str"},        {"max_length", "Optional[int]"},
    {"precision", "Optional[int]"}, {"scale", "Optional[int]"},
    {"foreign_key", "Optional[MetaForeignColumn]"},
    {"field_name", "Optional[str]"}, {"sa_imports", "Optional[list]"},
    {"autoincrement", "Optional[bool]"}, {"server_default", "Optional[str]"},
    {"generated", "Optional[str]"}, {"read_only", "Optional[bool]"},
    {"now_factory", "Optional[bool]"}, {"unknown_type", "Optional[bool]"},
    {"not_written", "Optional[str]"}, {"stand_in_key", "Optional[bool]"},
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
    for (size_t i = 7; i < std::size(fields_in_order); ++i) column.attr(fields_in_order[i].first, py::none());
    column.decorate(m.get("dataclasses").attr("dataclass"_n));
    column.finish();
}
