// The routes of the enumeration schema table, under "/v1/enums/schema".
#include <vn/vn.hpp>

namespace py = pybind11;

// The router is built at import under "/v1/enums/schema". No create, update or delete router
// settings are passed, so those routes are whatever AuthController.create gives when those
// keywords are absent.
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
    // The result is stored as TEnumSchema_Router, with engine and schema names fixed when this
    // module is first imported.
    m.set("TEnumSchema_Router",
          vn::call(create, "prefix"_kw = "/v1/enums/schema", "db_config_name"_kw = engine_name,
                   "schema_name"_kw = schema_name, "table_name"_kw = "choiceset",
                   "model_class"_kw = model_class, "create_schema"_kw = create_schema,
                   "update_schema"_kw = update_schema, "response_schema"_kw = response_schema));
}
