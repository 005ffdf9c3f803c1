// GeneratorService: generates the entity and controller modules of every
// table and view of a data source, of one schema, or of one table or view. A
// walk over a schema carries on past a table or view whose names it refuses and
// ends with one GenerationRefused naming each of them and why.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// Bound to the module when it loads; the names used below (TemplateBuilder, logging,
// GenerationRefused) are looked up through it.
vn::globals G;

// Every generator reads config and builder from the instance, so they must be set here before any
// generator runs.
void init(py::object self, py::object config) {
    self.attr("config"_n) = config;
    self.attr("builder"_n) = vn::call(G["TemplateBuilder"], "config"_kw = config);
}

// ['a', 'b']
py::str names_text(py::handle names) {
    py::list quoted;
    for (py::handle name : names) quoted.append(vn::str("'", name, "'"));
    return vn::str("[", py::str(", ").attr("join"_n)(quoted), "]");
}

void log_names(py::handle schema_name, py::handle names, const char* kind) {
    // An empty or None schema name is shown as "database", so two tables log as "database -> 2
    // tables: ['a', 'b']".
    py::object where = vn::truth(schema_name) ? py::str(schema_name) : py::str("database");
    G["logging"].attr("info"_n)(vn::str(where, " -> ", py::len(names), " ", kind, ": ", names_text(names)));
}

void generate(py::handle self, py::object meta_model, const char* entity_template, const char* entity_folder,
              const char* controller_template, const char* controller_folder) {
    py::object builder = self.attr("builder"_n);
    // The entity module is rendered before the controller module, both from the same meta model,
    // each into its own child folder.
    vn::call(builder.attr("render_template"_n), "meta_model"_kw = meta_model, "template_name"_kw = entity_template,
             "child_path"_kw = entity_folder);
    vn::call(builder.attr("render_template"_n), "meta_model"_kw = meta_model,
             "template_name"_kw = controller_template,
             "child_path"_kw = controller_folder);
    // The line is logged only after both renders return; if either raises, nothing is logged for
    // that table or view.
    G["logging"].attr("info"_n)(vn::str(meta_model.attr("schema_name"_n), " - ", meta_model.attr("table_or_view_name"_n)));
}

void generator_table(py::object self, py::object table_name, py::object schema_name) {
    // A ValueError raised while reading the meta model or rendering reaches generate_each, which
    // records it as a refusal.
    py::object meta_model = self.attr("builder"_n).attr("get_table_meta"_n)(
        table_name, schema_name, self.attr("config"_n).attr("default_schema_name"_n));
    generate(self, meta_model, "table_entity.txt", "entity_table", "table_controller.txt", "controller_table");
}

void generator_view(py::object self, py::object view_name, py::object schema_name) {
    py::object meta_model = self.attr("builder"_n).attr("get_view_meta"_n)(
        view_name, schema_name, self.attr("config"_n).attr("default_schema_name"_n));
    generate(self, meta_model, "view_entity.txt", "entity_view", "view_controller.txt", "controller_view");
}

// raise GenerationRefused naming each refused (name, reason) pair
[[noreturn]] void raise_refused(py::list refused) {
    py::list lines;
    // This header is followed by one indented "  name: reason" line for each refused pair.
    lines.append(py::str("以下表或视图未生成:"));
    for (py::handle pair : refused) lines.append(vn::str("  ", pair[py::int_(0)], ": ", pair[py::int_(1)]));
    py::object error = G["GenerationRefused"](py::str("\n").attr("join"_n)(lines));
    // The pair list is kept on the error so that generator_all can merge the lists from several
    // schemas into one final error.
    error.attr("refused"_n) = refused;
    vn::raise(error);
}

// Calls `operation` for each name; a name refused (ValueError) is noted in
// `refused` with its reason, and the walk goes on.
void generate_each(py::handle self, const char* operation, py::handle names, py::handle schema_name, py::list& refused) {
    // The config's default schema stands in for an empty schema name. It is used only to build the
    // name shown in logs and refusals.
    py::object where = vn::truth(schema_name) ? py::reinterpret_borrow<py::object>(schema_name)
                                              : py::object(self.attr("config"_n).attr("default_schema_name"_n));
    for (py::handle name : names) {
        try {
            // The call is looked up on the Python object, so a subclass override of
            // generator_table or generator_view is the one that runs.
            self.attr(operation)(name, schema_name);
        } catch (py::error_already_set& e) {
            // Only a ValueError, which includes GenerationRefused, counts as a refusal. Any other
            // error propagates and ends the walk, and the refusals gathered so far are lost.
            if (!e.matches(PyExc_ValueError)) throw;
            // With where "library" and name "book" the shown name is "library.book"; with an empty
            // where it is just "book".
            py::str shown = vn::truth(where) ? vn::str(where, ".", name) : py::str(name);
            py::str reason(e.value());
            G["logging"].attr("error"_n)(vn::str(shown, " 未生成: ", reason));
            refused.append(py::make_tuple(shown, reason));
        }
    }
}

void generator_schema(py::object self, py::object schema_name) {
    py::object builder = self.attr("builder"_n);
    py::list refused;
    G["logging"].attr("info_line"_n)();
    py::object table_names = vn::call(builder.attr("get_table_names"_n), "schema_name"_kw = schema_name);
    log_names(schema_name, table_names, "tables");
    // Tables are walked before views, and both add to the same list, so a single error at the end
    // covers both.
    generate_each(self, "generator_table", table_names, schema_name, refused);
    py::object view_names = vn::call(builder.attr("get_view_names"_n), "schema_name"_kw = schema_name);
    log_names(schema_name, view_names, "views");
    generate_each(self, "generator_view", view_names, schema_name, refused);
    if (py::len(refused) > 0) raise_refused(refused);
}

void generator_all(py::object self) {
    py::list schema_names = self.attr("builder"_n).attr("get_schema_names"_n)();
    // When the source has no schemas, generator_schema runs once with its default None. Its
    // GenerationRefused then propagates unchanged.
    if (py::len(schema_names) == 0) {
        self.attr("generator_schema"_n)();
        return;
    }
    py::list refused;
    for (py::handle schema_name : schema_names) {
        try {
            // The call goes through the bound method, so each schema's refusals arrive as one
            // GenerationRefused.
            self.attr("generator_schema"_n)(schema_name);
        } catch (py::error_already_set& e) {
            // A plain ValueError or any other error propagates here and skips the remaining
            // schemas.
            if (!e.matches(G["GenerationRefused"])) throw;
            // The pairs from every schema are collected so the final error names all refusals
            // across schemas.
            refused.attr("extend"_n)(e.value().attr("refused"_n));
        }
    }
    if (py::len(refused) > 0) raise_refused(refused);
}

}  // namespace

VN_MODULE(scaffolder, m) {
    G.bind(m);
    m.from("typing", {"Optional"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.generate.stencilwork", {"TemplateBuilder"});

    // GenerationRefused derives from ValueError, so code that catches ValueError also catches it,
    // and so does generate_each.
    vn::class_ refused(m, "GenerationRefused", py::make_tuple(py::handle(PyExc_ValueError)));
    refused.doc("生成时被拒绝的表与视图；refused 为 (名称, 原因) 的列表");
    refused.finish();

    vn::class_ service(m, "GeneratorService");
    service.doc(R"(代码生成：按数据库的表与视图生成 entity 与 controller 文件

Writes the entity and controller modules of a data source's tables and views:

    config = GeneratorConfig(sqlpool_name="Library", output_path="/path/to/project")
    GeneratorService(config).generator_schema("library")     # or generator_all(), generator_table(name, schema)

It writes <output>/<schema>/__init__.py (the schema registry) only when missing,
and <output>/<schema>/generate/ at every run, replacing hand edits there; it
deletes nothing. The templates are read from templates/ of the working
directory. A table whose names cannot become module or class names is
refused: generator_schema and generator_all carry on and end with one
GenerationRefused (a ValueError) naming each.)");
    service.method("__init__", "(self, config: 'GeneratorConfig') -> None", init);
    service.method("generator_all", "(self) -> None", generator_all);
    service.doc("generator_all", "Every schema of the data source (a database without schemas: default_schema_name).");
    service.method("generator_schema", "(self, schema_name: Optional[str] = None) -> None", generator_schema);
    service.doc("generator_schema", "Every table and view of one schema; raises GenerationRefused naming those refused.");
    service.method("generator_table", "(self, table_name: str, schema_name: Optional[str]) -> None", generator_table);
    service.method("generator_view", "(self, view_name: str, schema_name: Optional[str]) -> None", generator_view);
    service.finish();
}
