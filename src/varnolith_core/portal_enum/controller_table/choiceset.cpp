// The routes of the enumeration schema table, under "/v1/enums/schema".
#include <vn/vn.hpp>

namespace py = pybind11;

VN_MODULE(choiceset, m) {
    m.from("varnolith_core.portal_enum", {"get_engine_name", "get_schema_name"});
    m.from("varnolith_core.portal_enum.entity_table.choiceset",
           {"TEnumSchema", "TEnumSchemaResponse", "TEnumSchemaCreate", "TEnumSchemaUpdate"});
    m.from("varnolith_core.controller.table_controller", {"AuthController"});

    py::object create = m.get("AuthController").attr("create"_n);
    py::object engine_name = m.get("get_engine_name")();
    py::object schema_name = m.get("get_schema_name")();
    py::object model_class = m.get("TEnumSchema");
    py::object create_schema = m.get("TEnumSchemaCreate");
    py::object update_schema = m.get("TEnumSchemaUpdate");
    py::object response_schema = m.get("TEnumSchemaResponse");
    m.set("TEnumSchema_Router",
          create(py::arg("prefix") = "/v1/enums/schema", py::arg("db_config_name") = engine_name,
                 py::arg("schema_name") = schema_name, py::arg("table_name") = "choiceset",
                 py::arg("model_class") = model_class, py::arg("create_schema") = create_schema,
                 py::arg("update_schema") = update_schema, py::arg("response_schema") = response_schema));
}
