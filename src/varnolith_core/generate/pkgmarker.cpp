// MetaInitFile: the schema and data-source names that belong to the marker
// file of a generated package.
#include <vn/vn.hpp>

namespace py = pybind11;

VN_MODULE(pkgmarker, m) {
    vn::class_ marker(m, "MetaInitFile");
    marker.doc("生成包的 __init__.py 元数据");
    py::dict fields;
    fields["schema_name"] = "str";
    fields["db_config_name"] = "str";
    marker.attr("__annotations__", fields);
    marker.finish();
}
