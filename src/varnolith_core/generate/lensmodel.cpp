// MetaView: the generation metadata of one view. It is built as a table's,
// except that the columns come from the reflected view (no keys, lengths or
// defaults; every column that the identity map can hold stands in for the key,
// so that rows sharing a value stay apart) and that its entity module takes
// Field from SQLModel and only BaseResponse from the package root.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void init(py::object self, py::args args, py::kwargs kwargs) {
    vn::super(G["MetaView"], self).attr("__init__"_n)(*args, **kwargs);
}

py::list get_columns(py::object self) {
    py::object view = vn::call(G["Table"], self.attr("table_or_view_name"_n), G["MetaData"](),
                               "autoload_with"_kw = self.attr("inspector"_n).attr("engine"_n),
                               "schema"_kw = self.attr("schema_name"_n));
    py::list result;
    for (py::handle column : py::list(view.attr("columns"_n))) {
        py::object column_type = column.attr("type"_n);
        py::tuple described = self.attr("_describe_column_type"_n)(column_type, py::bool_(false));
        result.append(vn::call(G["MetaColumn"],
            "name"_kw = column.attr("name"_n), "sa_type"_kw = described[1], "type"_kw = described[0],
            "nullable"_kw = column.attr("nullable"_n), "is_primary"_kw = false,
            "comment"_kw = column.attr("comment"_n), "max_length"_kw = py::none(),
            "default"_kw = py::none(), "sa_imports"_kw = described[2],
            "unknown_type"_kw = vn::equal(vn::type_name(column_type), "NullType")));
    }
    self.attr("_set_stand_in_key"_n)(result, py::list());
    self.attr("_name_fields"_n)(result);
    return result;
}

py::object get_import_varnolith_core(py::object) { return py::str("from varnolith_core import BaseResponse"); }

py::object get_import_sqlmodel(py::object) { return py::str("from sqlmodel import Field"); }

}  // namespace

VN_MODULE(lensmodel, m) {
    G.bind(m);
    m.import("dataclasses");
    m.from("sqlalchemy", {"MetaData", "Table"});
    m.from("varnolith_core.generate.cellmodel", {"MetaColumn"});
    m.from("varnolith_core.generate.relmodel", {"MetaTable"});

    vn::class_ view(m, "MetaView", py::make_tuple(G["MetaTable"]));
    view.doc("视图 元数据");
    view.method("__init__", "(self, *args, **kwargs) -> None", init);
    view.method("get_columns", "(self) -> 'list[MetaColumn]'", get_columns);
    view.method("get_import_varnolith_core", "(self) -> str", get_import_varnolith_core);
    view.method("get_import_sqlmodel", "(self) -> str", get_import_sqlmodel);
    view.decorate(G["dataclasses"].attr("dataclass"_n));
    view.finish();
}
