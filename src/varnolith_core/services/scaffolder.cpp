// GeneratorService: generates the entity and controller modules of every
// table and view of a data source, of one schema, or of one table or view.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void init(py::object self, py::object config) {
    self.attr("config") = config;
    self.attr("builder") = G["TemplateBuilder"](py::arg("config") = config);
}

// ['a', 'b']
py::str names_text(py::handle names) {
    py::list quoted;
    for (py::handle name : names) quoted.append(vn::str("'", name, "'"));
    return vn::str("[", py::str(", ").attr("join")(quoted), "]");
}

void log_names(py::handle schema_name, py::handle names, const char* kind) {
    py::object where = vn::truth(schema_name) ? py::str(schema_name) : py::str("database");
    G["logging"].attr("info")(vn::str(where, " -> ", py::len(names), " ", kind, ": ", names_text(names)));
}

void generate(py::handle self, py::object meta_model, const char* entity_template, const char* entity_folder,
              const char* controller_template, const char* controller_folder) {
    py::object builder = self.attr("builder");
    builder.attr("render_template")(py::arg("meta_model") = meta_model, py::arg("template_name") = entity_template,
                                    py::arg("child_path") = entity_folder);
    builder.attr("render_template")(py::arg("meta_model") = meta_model,
                                    py::arg("template_name") = controller_template,
                                    py::arg("child_path") = controller_folder);
    G["logging"].attr("info")(vn::str(meta_model.attr("schema_name"), " - ", meta_model.attr("table_or_view_name")));
}

void generator_table(py::object self, py::object table_name, py::object schema_name) {
    py::object meta_model = self.attr("builder").attr("get_table_meta")(
        table_name, schema_name, self.attr("config").attr("default_schema_name"));
    generate(self, meta_model, "table_entity.txt", "entity_table", "table_controller.txt", "controller_table");
}

void generator_view(py::object self, py::object view_name, py::object schema_name) {
    py::object meta_model = self.attr("builder").attr("get_view_meta")(
        view_name, schema_name, self.attr("config").attr("default_schema_name"));
    generate(self, meta_model, "view_entity.txt", "entity_view", "view_controller.txt", "controller_view");
}

void generator_schema(py::object self, py::object schema_name) {
    py::object builder = self.attr("builder");
    G["logging"].attr("info_line")();
    py::object table_names = builder.attr("get_table_names")(py::arg("schema_name") = schema_name);
    log_names(schema_name, table_names, "tables");
    for (py::handle table_name : table_names) self.attr("generator_table")(table_name, schema_name);
    py::object view_names = builder.attr("get_view_names")(py::arg("schema_name") = schema_name);
    log_names(schema_name, view_names, "views");
    for (py::handle view_name : view_names) self.attr("generator_view")(view_name, schema_name);
}

void generator_all(py::object self) {
    py::list schema_names = self.attr("builder").attr("get_schema_names")();
    if (py::len(schema_names) == 0) {
        self.attr("generator_schema")();
        return;
    }
    for (py::handle schema_name : schema_names) self.attr("generator_schema")(schema_name);
}

}  // namespace

VN_MODULE(scaffolder, m) {
    G.bind(m);
    m.from("typing", {"Optional"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.generate.stencilwork", {"TemplateBuilder"});

    vn::class_ service(m, "GeneratorService");
    service.doc("代码生成：按数据库的表与视图生成 entity 与 controller 文件");
    service.method("__init__", "(self, config: 'GeneratorConfig') -> None", init);
    service.method("generator_all", "(self) -> None", generator_all);
    service.method("generator_schema", "(self, schema_name: Optional[str] = None) -> None", generator_schema);
    service.method("generator_table", "(self, table_name: str, schema_name: Optional[str]) -> None", generator_table);
    service.method("generator_view", "(self, view_name: str, schema_name: Optional[str]) -> None", generator_view);
    service.finish();
}
