// The routes of the enumeration value table: read and query only, its values
// are not created, changed or deleted through the web interface.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// RouterConfig(enabled=False)
py::object switched_off(const vn::module& m) { return vn::call(m.get("RouterConfig"), "enabled"_kw = false); }

}  // namespace

// The router is built once at import, with engine and schema names read at that moment. No prefix
// is passed here.
VN_MODULE(choiceitem, m) {
    m.from("varnolith_core.portal_enum", {"get_engine_name", "get_schema_name"});
    m.from("varnolith_core.portal_enum.entity_table.choiceitem",
           {"TEnumValue", "TEnumValueResponse", "TEnumValueCreate", "TEnumValueUpdate"});
    m.from("varnolith_core.controller.router_config", {"RouterConfig"});
    m.from("varnolith_core.controller.table_controller", {"AuthController"});

    // Calling create on the class attribute means AuthController decides how the routes are built
    // from the keywords below.
    py::object create = m.get("AuthController").attr("create"_n);
    py::object engine_name = m.get("get_engine_name")();
    py::object schema_name = m.get("get_schema_name")();
    py::object model_class = m.get("TEnumValue");
    py::object create_schema = m.get("TEnumValueCreate");
    py::object update_schema = m.get("TEnumValueUpdate");
    py::object response_schema = m.get("TEnumValueResponse");
    // Each of the three routers gets its own RouterConfig(enabled=False), so only the read and
    // query routes are enabled.
    py::object create_router = switched_off(m);
    py::object update_router = switched_off(m);
    py::object delete_router = switched_off(m);
    // The result is stored under TEnumValue_Router so that importers can pick it up.
    m.set("TEnumValue_Router",
          vn::call(create, "db_config_name"_kw = engine_name, "schema_name"_kw = schema_name,
                   "table_name"_kw = "choiceitem", "model_class"_kw = model_class,
                   "create_schema"_kw = create_schema, "update_schema"_kw = update_schema,
                   "response_schema"_kw = response_schema, "create_router"_kw = create_router,
                   "update_router"_kw = update_router, "delete_router"_kw = delete_router));
}
