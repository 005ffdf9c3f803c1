// RunningConfig: decides at run time which database schema the generated table
// classes use, which schema name their routes carry, and under which
// data-source name a schema's tables are reached.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// The schema name when it is set, else None: the database's default schema.
py::object schema_or_default(py::object, py::object schema_name) {
    return vn::truth(schema_name) ? schema_name : py::none();
}

// Every schema is reached through the data source it was generated for.
py::object get_engine_name(py::object, py::object engine_name, py::object) {
    return engine_name;
}

}  // namespace

VN_MODULE(runtimeknobs, m) {
    vn::class_ knobs(m, "RunningConfig");
    knobs.doc("运行时的数据库 schema 与数据源名称");
    knobs.classmethod("get_sqlmodel_schema", "(cls, schema_name: 'Optional[str]') -> Optional[str]", schema_or_default);
    knobs.classmethod("get_controller_schema", "(cls, schema_name: 'Optional[str]') -> Optional[str]",
                      schema_or_default);
    knobs.classmethod("get_engine_name", "(cls, engine_name: 'str', schema_name: 'Optional[str]') -> str",
                      get_engine_name);
    knobs.finish();
}
