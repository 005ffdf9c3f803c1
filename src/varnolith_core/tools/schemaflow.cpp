// Migrations: the schema of every data source under Alembic, and the
// deployment's own steps that the command line runs (the first
// administrator, the policy's seeding).
//
// One history per data source: each data source is its own Alembic
// environment, run through the package's script folder
// (varnolith_core/migrations: env.py and script.py.mako), with the
// version table alembic_version_<name> in the data source's database, so
// that two data sources that share one database keep their histories apart.
// The revisions of a data source live in the project's folder
// migrations/<name>/; those of "Auth" also in the package's own
// varnolith_core/migrations/versions/ (branch "varnolith_core"), so that an
// upgrade of the package brings the framework's tables' changes with it.
// Upgrades go to every head (the framework's branch and the project's).
//
// What autogenerate compares is the registries' metadata of the data source
// (the portals' and the policy's tables for "Auth", the route packages'
// registries for theirs). A table of the database that no model names is
// left out of the comparison, never dropped: data sources may share a
// database. With auth.tenant.row_security on, a table of the policies (one
// with tenant_id, or one tied to such a table by its key: a joined
// subclass's) whose policy is missing (a new table among them) gets
// op.enable_row_security(...) in the revision, which puts on ENABLE, FORCE
// and the policy as the start checks them (RowSecurity.table_ddl); a tied
// table's step names its parent and the key columns. A tenant-scoped table
// without an index that begins with tenant_id gets one (op.create_index),
// which the start otherwise warns about.
#include <vn/vn.hpp>

#include <cctype>
#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* CORE_PACKAGE = "varnolith_core";
constexpr const char* CORE_BRANCH = "varnolith_core";
constexpr const char* AUTH = "Auth";

[[noreturn]] void refuse(py::str line) { vn::raise(G["MigrationError"](line)); }

py::object settings(const char* section) { return G["AppConfig"].attr(section); }

// ---- the data sources and their models ------------------------------------------------------

// The data source settings entry of a name, or None.
py::object data_source(py::handle name) {
    for (py::handle entry : settings("storage").attr("database"_n)) {
        if (vn::equal(entry.attr("name"_n), name)) return py::reinterpret_borrow<py::object>(entry);
    }
    return py::none();
}

// The schema registries of the deployment: the core's, then those of the enabled route packages.
py::list registries() {
    vn::import("varnolith_core.portal_auth.entity_table.auth_user");
    vn::import("varnolith_core.portal_enum.entity_table");
    py::list found;
    found.append(vn::import("varnolith_core.portal_auth").attr("auth_registry"_n));
    found.append(vn::import("varnolith_core.portal_enum").attr("enum_registry"_n));
    py::object routers = settings("routers");
    if (routers.is_none()) return found;
    py::object scanner = vn::import("varnolith_core.tools.typeprobe").attr("ClassScanner"_n);
    for (py::handle entry : routers) {
        if (vn::equal(entry.attr("name"_n), CORE_PACKAGE) || !vn::truth(entry.attr("enabled"_n))) continue;
        py::dict instances = vn::call(scanner.attr("find_classes_instances"_n),
            "package_name"_kw = entry.attr("name"_n), "base_class"_kw = G["registry"], "predicate"_kw = py::none());
        for (py::handle registry : instances.attr("values"_n)()) found.append(registry);
    }
    return found;
}

// The metadata that autogenerate compares a data source with: its registries',
// and for "Auth" the policy's tables too.
py::list target_metadata(py::object name) {
    py::list metadata;
    if (vn::equal(name, AUTH)) {
        metadata.append(vn::import("varnolith_core.portal_auth.entity_table.auth_rule").attr("AuthRuleBase"_n).attr("metadata"_n));
    }
    for (py::handle registry : registries()) {
        if (vn::equal(vn::getattr(registry, "engine_name"_n, py::none()), name)) metadata.append(registry.attr("metadata"_n));
    }
    return metadata;
}

// The project's folder of a data source's revisions.
py::object project_versions(py::handle name) {
    return G["CoreUtil"].attr("get_root_path"_n)() / py::str("migrations") / py::str(name);
}

// The package's script folder: a folder, not a package, so that no scan of the package imports env.py.
py::object package_folder() {
    return py::object(G["Path"](vn::import(CORE_PACKAGE).attr("__file__"_n)).attr("parent"_n)) / py::str("migrations");
}

// Every enabled data source that has models or revisions of the project, "Auth" first.
py::list sources() {
    py::list names;
    names.append(py::str(AUTH));
    for (py::handle registry : registries()) {
        py::object name = vn::getattr(registry, "engine_name"_n, py::none());
        if (!name.is_none() && !vn::contains(names, name)) names.append(name);
    }
    for (py::handle entry : settings("storage").attr("database"_n)) {
        py::object name = entry.attr("name"_n);
        if (!vn::contains(names, name) && vn::truth(project_versions(name).attr("is_dir"_n)())) names.append(name);
    }
    py::list enabled;
    for (py::handle name : names) {
        py::object entry = data_source(name);
        if (entry.is_none()) {
            refuse(vn::str("数据源 ", name, " 不在 settingsload.yaml 的 storage.database 中"));
        }
        if (vn::truth(entry.attr("enabled"_n))) enabled.append(name);
    }
    return enabled;
}

// alembic_version_<name>, the name lowered and every other character than a letter or digit an underscore.
py::str version_table(py::handle name) {
    std::string text = py::str(name).cast<std::string>(), table = "alembic_version_";
    for (char c : text) table += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return py::str(table);
}

// The branch label of the project's revisions of a data source.
py::str project_branch(py::handle name) { return version_table(name).attr("removeprefix"_n)("alembic_version_"); }

void require_alembic() {
    if (!vn::truth(G["_ALEMBIC"])) refuse(py::str("迁移需要 Alembic，请安装: pip install \"varnolith_core[migrations]\""));
}

// The Alembic configuration of one data source.
py::object config_for(py::object name) {
    require_alembic();
    if (data_source(name).is_none()) refuse(vn::str("数据源 ", name, " 不在 settingsload.yaml 的 storage.database 中"));
    py::object config = G["Config"]();
    auto escaped = [](py::handle path) { return py::str(path).attr("replace"_n)("%", "%%"); };
    config.attr("set_main_option"_n)("script_location", escaped(package_folder()));
    config.attr("set_main_option"_n)("path_separator", "os");
    py::list locations;
    locations.append(escaped(project_versions(name)));
    if (vn::equal(name, AUTH)) locations.append(escaped(package_folder() / py::str("versions")));
    config.attr("set_main_option"_n)("version_locations", G["os"].attr("pathsep"_n).attr("join"_n)(locations));
    config.attr("attributes"_n)["data_source"] = name;
    return config;
}

// ---- the database a command reaches -------------------------------------------------------------

// One connection of the data source's asynchronous engine, as the start makes
// its first one; a failure becomes the start's one line.
vn::coro<void> reach_async(py::object name) {
    py::object engine = G["DatabaseEngine"]().attr("get_async_engine"_n)(name);
    py::object line;
    try {
        co_await G["reach_database"](engine);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        line = G["database_failure_line"](name, data_source(name), engine, e.value());
    }
    co_await engine.attr("dispose"_n)();
    if (line) refuse(py::str(line));
}

void reach(py::object name) { G["asyncio"].attr("run"_n)(G["_reach_async"](name)); }

// ---- the environment (env.py) ----------------------------------------------------------------------

// (schema, name) of every table of the metadata, views ("v_" tables) aside.
py::set target_tables(py::list metadata) {
    py::set tables;
    for (py::handle data : metadata) {
        for (py::handle table : data.attr("sorted_tables"_n)) {
            if (vn::truth(py::str(table.attr("name"_n)).attr("startswith"_n)("v_"))) continue;
            tables.add(py::make_tuple(table.attr("schema"_n), table.attr("name"_n)));
        }
    }
    return tables;
}

py::set target_schemas(py::set tables) {
    py::set schemas;
    for (py::handle key : tables) {
        py::object schema = key[py::int_(0)];
        if (!schema.is_none()) schemas.add(schema);
    }
    return schemas;
}

// What autogenerate reflects: the schemas the models name and the default one,
// and in them the tables the models name. Other tables of the database are
// neither compared nor dropped.
py::object name_filter(py::set tables, py::set schemas) {
    return vn::local_function(G.owner(), "Migrations.run_environment", "include_name", "(name, type_, parent_names) -> bool",
                              [tables, schemas](py::object name, py::object type, py::object parents) -> bool {
                                  if (vn::equal(type, "schema")) return name.is_none() || vn::contains(schemas, name);
                                  if (!vn::equal(type, "table")) return true;
                                  py::object schema = parents.attr("get"_n)("schema_name", py::none());
                                  return vn::contains(tables, py::make_tuple(schema, name));
                              });
}

py::object object_filter() {
    return vn::local_function(G.owner(), "Migrations.run_environment", "include_object",
                              "(object, name, type_, reflected, compare_to) -> bool",
                              [](py::object, py::object name, py::object type, py::object, py::object) -> bool {
                                  if (!vn::equal(type, "table") || name.is_none()) return true;
                                  return !vn::truth(py::str(name).attr("startswith"_n)("v_"));
                              });
}

// A revision asked for with autogenerate that finds nothing to change is not written.
py::object skip_empty(py::object config) {
    return vn::local_function(G.owner(), "Migrations.run_environment", "process_revision_directives",
                              "(context, revision, directives) -> None",
                              [config](py::object, py::object, py::list directives) {
                                  if (py::len(directives) == 0) return;
                                  py::object script = directives[0];
                                  if (!vn::truth(config.attr("attributes"_n).attr("get"_n)("autogenerate", false))) return;
                                  for (py::handle ops : script.attr("upgrade_ops_list"_n)) {
                                      if (!vn::truth(ops.attr("is_empty"_n)())) return;
                                  }
                                  config.attr("attributes"_n)["unchanged"] = py::bool_(true);
                                  directives.attr("clear"_n)();
                              });
}

// A tenant's pages are read through an index that begins with tenant_id: a
// tenant-scoped table of the project's models without one (an index, the
// primary key or a unique constraint that begins with it) is given
// Index(None, tenant_id), named by the metadata's naming convention
// (ix_<table>_tenant_id by default), as Column(index=True) would. Alembic's
// own comparison then creates it, in a new table or an existing one, and finds
// it there the next time. The framework's tables are left to its own revisions.
void add_tenant_indexes(py::list metadata) {
    py::list framework;
    framework.append(vn::import("varnolith_core.portal_auth.entity_table.auth_rule").attr("AuthRuleBase"_n).attr("metadata"_n));
    framework.append(vn::import("varnolith_core.portal_auth").attr("auth_registry"_n).attr("metadata"_n));
    framework.append(vn::import("varnolith_core.portal_enum").attr("enum_registry"_n).attr("metadata"_n));
    for (py::handle data : metadata) {
        bool own = false;
        for (py::handle core : framework) own = own || data.is(core);
        if (own) continue;
        for (py::handle table : G["RowSecurity"].attr("tenant_tables"_n)(data)) {
            if (vn::truth(G["RowSecurity"].attr("tenant_indexed"_n)(table))) continue;
            py::object index = G["Index"](py::none(), table.attr("c"_n).attr("tenant_id"_n));
            // a naming convention without "ix" names no index
            if (index.attr("name"_n).is_none()) index.attr("name"_n) = vn::str("ix_", table.attr("name"_n), "_tenant_id");
        }
    }
}

// with manager: body()
template <class F>
void with(py::object manager, F&& body) {
    manager.attr("__enter__"_n)();
    try {
        body();
    } catch (py::error_already_set& e) {
        py::object type = py::type::of(e.value());
        py::object suppressed = manager.attr("__exit__"_n)(type, e.value(), e.trace());
        if (!vn::truth(suppressed)) throw;
        return;
    }
    manager.attr("__exit__"_n)(py::none(), py::none(), py::none());
}

// The body of the package's env.py: the data source of the command's
// configuration, its metadata, its version table; online only. Outside an
// Alembic command (the package's modules imported by a scan) it does nothing.
void run_environment() {
    py::object context = vn::import("alembic.context");
    // imported by a scan of the package rather than run by a command: nothing to do
    py::object config = vn::getattr(context, "config"_n, py::none());
    if (config.is_none()) return;
    py::object name = config.attr("attributes"_n).attr("get"_n)("data_source");
    if (name.is_none()) refuse(py::str("请通过 varnolith db 命令运行迁移 (没有指定数据源)"));
    if (vn::truth(context.attr("is_offline_mode"_n)())) refuse(py::str("迁移只在线运行 (不支持 --sql)"));
    py::list metadata = target_metadata(name);
    add_tenant_indexes(metadata);
    py::set tables = target_tables(metadata);
    py::set schemas = target_schemas(tables);
    py::object engine = G["DatabaseEngine"]().attr("get_engine"_n)(name);
    py::object connection = engine.attr("connect"_n)();
    try {
        bool postgresql = vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql");
        bool sqlite = vn::equal(connection.attr("dialect"_n).attr("name"_n), "sqlite");
        vn::call(context.attr("configure"_n), "connection"_kw = connection, "target_metadata"_kw = metadata,
                 "version_table"_kw = version_table(name), "include_schemas"_kw = py::bool_(py::len(schemas) > 0),
                 "include_name"_kw = name_filter(tables, schemas), "include_object"_kw = object_filter(),
                 "compare_type"_kw = true, "render_as_batch"_kw = sqlite,
                 "process_revision_directives"_kw = skip_empty(config));
        with(context.attr("begin_transaction"_n)(), [&] {
            if (postgresql) {
                // the schemas the models name exist before their tables are made or compared
                for (py::handle schema : schemas) {
                    py::str quoted = connection.attr("dialect"_n).attr("identifier_preparer"_n).attr("quote_schema"_n)(schema);
                    connection.attr("exec_driver_sql"_n)(vn::str("CREATE SCHEMA IF NOT EXISTS ", quoted));
                }
            }
            context.attr("run_migrations"_n)();
        });
    } catch (...) {
        connection.attr("close"_n)();
        engine.attr("dispose"_n)();
        throw;
    }
    connection.attr("close"_n)();
    engine.attr("dispose"_n)();
}

// ---- row security in the revisions -----------------------------------------------------------

// A table with only the column the policy reads, for RowSecurity.table_ddl.
py::object policy_table(py::object table_name, py::object schema, py::object tenant_type) {
    std::string type = py::str(tenant_type).attr("split"_n)("(")[py::int_(0)].attr("strip"_n)().attr("lower"_n)().cast<std::string>();
    py::object names = vn::import("sqlalchemy.dialects.postgresql.base").attr("ischema_names"_n);
    py::object kind = names.attr("get"_n)(type, py::none());
    if (kind.is_none()) refuse(vn::str("行级安全: 不认识 ", table_name, " 的 tenant_id 类型 ", tenant_type));
    py::object column = G["Column"]("tenant_id", kind());
    return vn::call(G["Table"], table_name, G["MetaData"](), column, "schema"_kw = schema);
}

// Row security applies where the setting is on and the database is PostgreSQL:
// elsewhere the steps do nothing (without the setting no transaction carries a
// tenant, and the policies would hide every row).
bool applies(py::object operations) {
    py::object bind = operations.attr("get_bind"_n)();
    return vn::truth(G["RowSecurity"].attr("enabled"_n)()) && vn::equal(bind.attr("dialect"_n).attr("name"_n), "postgresql");
}

void enable_impl(py::object operations, py::object operation) {
    if (!applies(operations)) return;
    py::object statements;
    if (!operation.attr("parent"_n).is_none()) {
        statements = G["RowSecurity"].attr("tied_ddl"_n)(operation.attr("table_name"_n), operation.attr("parent"_n),
                                                         operation.attr("key"_n), operation.attr("parent_key"_n),
                                                         operation.attr("schema"_n));
    } else {
        py::object table = policy_table(operation.attr("table_name"_n), operation.attr("schema"_n), operation.attr("tenant_type"_n));
        statements = G["RowSecurity"].attr("table_ddl"_n)(table, operation.attr("schema"_n));
    }
    for (py::handle statement : statements) operations.attr("execute"_n)(statement);
}

void disable_impl(py::object operations, py::object operation) {
    if (!vn::equal(operations.attr("get_bind"_n)().attr("dialect"_n).attr("name"_n), "postgresql")) return;
    py::object preparer = vn::import("sqlalchemy.dialects.postgresql").attr("dialect"_n)().attr("identifier_preparer"_n);
    py::str name = preparer.attr("quote"_n)(operation.attr("table_name"_n));
    py::object schema = operation.attr("schema"_n);
    if (vn::truth(schema)) name = vn::str(preparer.attr("quote_schema"_n)(schema), ".", name);
    operations.attr("execute"_n)(vn::str("DROP POLICY IF EXISTS ", G["POLICY"], " ON ", name));
    operations.attr("execute"_n)(vn::str("ALTER TABLE ", name, " NO FORCE ROW LEVEL SECURITY"));
    operations.attr("execute"_n)(vn::str("ALTER TABLE ", name, " DISABLE ROW LEVEL SECURITY"));
}

// A step's table, and either the type of its tenant_id or, for a table tied
// to a parent by its key, the parent (under the same schema) and the key
// columns of both, in order.
void op_init(py::object self, py::object table_name, py::object schema, py::object tenant_type, py::object parent,
             py::object key, py::object parent_key) {
    self.attr("table_name"_n) = table_name;
    self.attr("schema"_n) = schema;
    self.attr("tenant_type"_n) = tenant_type;
    if (!parent.is_none() && (key.is_none() || parent_key.is_none() || py::len(key) == 0 || py::len(key) != py::len(parent_key))) {
        refuse(vn::str("行级安全: ", table_name, " 的父表 ", parent, " 需要一一对应的 key 与 parent_key"));
    }
    self.attr("parent"_n) = parent;
    self.attr("key"_n) = key.is_none() ? key : py::object(py::list(key));
    self.attr("parent_key"_n) = parent_key.is_none() ? parent_key : py::object(py::list(parent_key));
}

py::object invoke(py::object cls, py::object operations, py::object table_name, py::object schema, py::object tenant_type,
                  py::object parent, py::object key, py::object parent_key) {
    return operations.attr("invoke"_n)(cls(table_name, schema, tenant_type, parent, key, parent_key));
}

py::object reverse_to(const char* other, py::object self) {
    return G[other](self.attr("table_name"_n), self.attr("schema"_n), self.attr("tenant_type"_n), self.attr("parent"_n),
                    self.attr("key"_n), self.attr("parent_key"_n));
}

py::str render(const char* function, py::object operation) {
    py::list arguments;
    arguments.append(py::repr(operation.attr("table_name"_n)));
    if (!operation.attr("schema"_n).is_none()) arguments.append(vn::str("schema=", py::repr(operation.attr("schema"_n))));
    if (operation.attr("parent"_n).is_none()) {
        arguments.append(vn::str("tenant_type=", py::repr(operation.attr("tenant_type"_n))));
    } else {
        arguments.append(vn::str("parent=", py::repr(operation.attr("parent"_n))));
        arguments.append(vn::str("key=", py::repr(operation.attr("key"_n))));
        arguments.append(vn::str("parent_key=", py::repr(operation.attr("parent_key"_n))));
    }
    return vn::str("op.", function, "(", py::str(", ").attr("join"_n)(arguments), ")");
}

// The type of a table's tenant_id as PostgreSQL names it.
py::str tenant_type_of(py::handle table) {
    py::object dialect = vn::import("sqlalchemy.dialects.postgresql").attr("dialect"_n)();
    return vn::call(table.attr("c"_n).attr("tenant_id"_n).attr("type"_n).attr("compile"_n), "dialect"_kw = dialect);
}

// The comparator: a table of the models' policies (RowSecurity.policy_tables)
// whose policy the database lacks (also one that this revision creates) gets
// enable_row_security, after the tables' own steps; a table tied to a parent
// by its key, with the parent and the key.
void compare_row_security(py::object autogen_context, py::object upgrade_ops, py::object) {
    py::object connection = autogen_context.attr("connection"_n);
    if (connection.is_none() || !vn::truth(G["RowSecurity"].attr("enabled"_n)())) return;
    if (!vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return;
    py::object metadata = autogen_context.attr("metadata"_n);
    py::list all = PyList_Check(metadata.ptr()) || PyTuple_Check(metadata.ptr()) ? py::list(metadata) : py::list();
    if (py::len(all) == 0 && !metadata.is_none()) all.append(metadata);
    for (py::handle data : all) {
        py::list tables = G["RowSecurity"].attr("policy_tables"_n)(data);
        if (py::len(tables) == 0) continue;
        py::list missing = G["RowSecurity"].attr("missing_policies"_n)(connection, tables, py::none());
        py::object preparer = vn::import("sqlalchemy.dialects.postgresql").attr("dialect"_n)().attr("identifier_preparer"_n);
        for (py::handle table : tables) {
            py::object schema = table.attr("schema"_n);
            py::str name = preparer.attr("quote"_n)(table.attr("name"_n));
            if (vn::truth(schema)) name = vn::str(preparer.attr("quote_schema"_n)(schema), ".", name);
            if (!vn::contains(missing, name)) continue;
            py::object step;
            if (vn::contains(table.attr("c"_n), "tenant_id")) {
                step = G["EnableRowSecurityOp"](table.attr("name"_n), schema, tenant_type_of(table));
            } else {
                py::object tie = G["RowSecurity"].attr("key_tie"_n)(table);
                step = vn::call(G["EnableRowSecurityOp"], table.attr("name"_n), schema, "parent"_kw = tie[py::int_(0)].attr("name"_n),
                                "key"_kw = tie[py::int_(1)], "parent_key"_kw = tie[py::int_(2)]);
            }
            upgrade_ops.attr("ops"_n).attr("append"_n)(step);
        }
    }
}

// ---- the commands --------------------------------------------------------------------------------

// The data sources a command acts on: the one named, or every one.
py::list chosen(py::object name) {
    if (name.is_none()) return sources();
    if (data_source(name).is_none()) refuse(vn::str("数据源 ", name, " 不在 settingsload.yaml 的 storage.database 中"));
    py::list one;
    one.append(name);
    return one;
}

// Alembic's failures of a command as one line.
template <class F>
void alembic_step(py::handle name, F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        if (e.matches(G["MigrationError"])) throw;
        if (e.matches(G["CommandError"])) refuse(vn::str("数据源 ", name, ": ", py::str(e.value())));
        if (e.matches(G["SQLAlchemyError"])) {
            py::object original = vn::getattr(e.value(), "orig"_n, py::none());
            py::str text = original.is_none() ? py::str(e.value()) : py::str(original);
            refuse(vn::str("数据源 ", name, " 的迁移失败: ", text.attr("strip"_n)().attr("splitlines"_n)()[py::int_(0)]));
        }
        throw;
    }
}

py::list upgrade(py::object name, py::str revision) {
    require_alembic();
    py::list done;
    for (py::handle item : chosen(name)) {
        py::object source = py::reinterpret_borrow<py::object>(item);
        reach(source);
        alembic_step(source, [&] { G["command"].attr("upgrade"_n)(config_for(source), revision); });
        done.append(source);
    }
    return done;
}

void downgrade(py::object name, py::str revision) {
    require_alembic();
    chosen(name);  // a name the settings lack: one line, before anything connects
    reach(name);
    alembic_step(name, [&] { G["command"].attr("downgrade"_n)(config_for(name), revision); });
}

// Marks the data source as at `revision` without running anything: a database
// whose tables were made another way (a development start) joins the history.
void stamp(py::object name, py::str revision) {
    require_alembic();
    chosen(name);  // a name the settings lack: one line, before anything connects
    reach(name);
    alembic_step(name, [&] { G["command"].attr("stamp"_n)(config_for(name), revision); });
}

// Whether the project has any revision of the data source yet.
bool has_project_revisions(py::object name) {
    py::object folder = project_versions(name);
    if (!vn::truth(folder.attr("is_dir"_n)())) return false;
    for (py::handle file : folder.attr("glob"_n)("*.py")) {
        (void)file;
        return true;
    }
    return false;
}

// A new revision of the project for each data source (autogenerated, or
// empty); {data source: path of the revision, or None when nothing changed}.
py::dict revision(py::object name, py::str message, bool autogenerate) {
    require_alembic();
    py::dict written;
    for (py::handle item : chosen(name)) {
        py::object source = py::reinterpret_borrow<py::object>(item);
        reach(source);
        py::object config = config_for(source);
        config.attr("attributes"_n)["autogenerate"] = py::bool_(autogenerate);
        py::object folder = project_versions(source);
        vn::call(folder.attr("mkdir"_n), "parents"_kw = true, "exist_ok"_kw = true);
        py::object script;
        alembic_step(source, [&] {
            if (has_project_revisions(source)) {
                script = vn::call(G["command"].attr("revision"_n), config, "message"_kw = message,
                                  "autogenerate"_kw = autogenerate, "head"_kw = vn::str(project_branch(source), "@head"),
                                  "version_path"_kw = py::str(folder));
            } else {
                script = vn::call(G["command"].attr("revision"_n), config, "message"_kw = message,
                                  "autogenerate"_kw = autogenerate, "head"_kw = "base",
                                  "branch_label"_kw = project_branch(source), "version_path"_kw = py::str(folder));
            }
        });
        if (script.is_none() || vn::truth(config.attr("attributes"_n).attr("get"_n)("unchanged", false))) {
            written[source] = py::none();
            // a folder made for a first revision that was not written goes again
            if (!has_project_revisions(source) && !vn::truth(py::list(folder.attr("iterdir"_n)()))) folder.attr("rmdir"_n)();
        } else {
            written[source] = py::str(script.attr("path"_n));
        }
    }
    return written;
}

// {data source: (the revisions the database is at, the heads of its revisions)}.
py::dict current(py::object name) {
    require_alembic();
    py::dict states;
    for (py::handle item : chosen(name)) {
        py::object source = py::reinterpret_borrow<py::object>(item);
        reach(source);
        alembic_step(source, [&] {
            py::object script = G["ScriptDirectory"].attr("from_config"_n)(config_for(source));
            py::list heads = script.attr("get_heads"_n)();
            py::object engine = G["DatabaseEngine"]().attr("get_engine"_n)(source);
            py::object connection = engine.attr("connect"_n)();
            py::object at;
            try {
                py::dict options;
                options["version_table"] = version_table(source);
                py::object context = vn::call(G["MigrationContext"].attr("configure"_n), connection, "opts"_kw = options);
                at = py::list(context.attr("get_current_heads"_n)());
            } catch (...) {
                connection.attr("close"_n)();
                engine.attr("dispose"_n)();
                throw;
            }
            connection.attr("close"_n)();
            engine.attr("dispose"_n)();
            at.attr("sort"_n)();
            heads.attr("sort"_n)();
            states[source] = py::make_tuple(at, heads);
        });
    }
    return states;
}

// ---- the steps that run in a started application ----------------------------------------------

// The application object of "module:attribute", imported from the working directory as uvicorn does.
py::object application(py::str target) {
    py::list path = vn::import("sys").attr("path"_n);
    py::str here = G["os"].attr("getcwd"_n)();
    if (!vn::contains(path, here)) path.attr("insert"_n)(0, here);
    try {
        return vn::import("uvicorn.importer").attr("import_from_string"_n)(target);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        refuse(vn::str("无法导入应用 ", target, ": ", py::str(e.value())));
    }
}

// Runs `step` inside the application's lifespan (its start-up and shut-down
// steps, as a server runs them); a failed start becomes its one line.
vn::coro<py::object> in_application(py::object api, py::object step) {
    py::object answer;
    std::exception_ptr failure;
    try {
        vn::async_with lifespan(api.attr("router"_n).attr("lifespan_context"_n)(api));
        co_await lifespan.enter();
        std::exception_ptr inner;
        try {
            answer = co_await step();
        } catch (...) {
            inner = vn::caught();
        }
        co_await lifespan.exit(inner);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        if (e.matches(G["StartupError"])) refuse(py::str(e.value()));
        throw;
    }
    co_return answer;
}

vn::coro<py::object> create_admin_step(py::object user_name, py::object password, py::object tenant_id, py::list roles) {
    py::object user_models = vn::import("varnolith_core.portal_auth.entity_table.auth_user");
    py::object AuthUser = user_models.attr("AuthUser"_n);
    py::object DataService = vn::import("varnolith_core.services.crudhub").attr("DataService"_n);
    py::object TenantManager = vn::import("varnolith_core.tools.realmguard").attr("TenantManager"_n);
    py::object sessions = vn::import("varnolith_core.services.sessiondesk").attr("DBEngineService"_n)
                              .attr("get_auth_async_session"_n)();
    py::object db = co_await sessions.attr("__anext__"_n)();
    std::exception_ptr failure;
    bool exists = false;
    try {
        TenantManager.attr("disable"_n)();  // user names are unique across tenants
        py::object found = co_await vn::call(DataService.attr("query_columns"_n), db, "model_class"_kw = AuthUser,
                                             "condition"_kw = vn::eq(AuthUser.attr("user_name"_n), user_name));
        co_await db.attr("rollback"_n)();
        exists = !found.is_none() && vn::truth(found);
        if (!exists) {
            py::object hashed = co_await G["to_thread"](vn::import("varnolith_core.services.loginward").attr("AuthService"_n)
                                                            .attr("hash_password"_n), password);
            vn::call(TenantManager.attr("set"_n), "user_name"_kw = "varnolith", "tenant_id"_kw = tenant_id);
            py::object account = vn::call(user_models.attr("AuthRegister"_n), "user_name"_kw = user_name,
                                          "pass_word"_kw = hashed, "tenant_id"_kw = tenant_id);
            co_await vn::call(DataService.attr("create"_n), db, "model_class"_kw = AuthUser, "create_model"_kw = account,
                              "response_class"_kw = AuthUser);
        }
    } catch (...) {
        failure = vn::caught();
    }
    try {
        co_await sessions.attr("aclose"_n)();
    } catch (...) {
        if (!failure) failure = vn::caught();
    }
    if (failure) std::rethrow_exception(failure);
    if (exists) refuse(vn::str("用户 ", user_name, " 已存在，未改动"));
    py::object permissions = vn::import("varnolith_core.services.policydesk").attr("PermissionService"_n)();
    for (py::handle role : roles) {
        co_await vn::call(permissions.attr("add_role_for_user"_n), "user"_kw = user_name, "role"_kw = role);
    }
    co_return py::none();
}

vn::coro<py::object> create_admin_async(py::object api, py::object user_name, py::object password, py::object tenant_id,
                                        py::object roles) {
    py::object step = vn::local_function(G.owner(), "Migrations.create_admin", "step", "() -> None",
                                         [user_name, password, tenant_id, roles]() -> vn::coro<py::object> {
                                             co_return co_await create_admin_step(user_name, password, tenant_id, roles);
                                         });
    co_return co_await in_application(api, step);
}

// The first administrator of any environment: a user of the Auth data source
// with the password given (hashed as sign-in checks it), in `tenant_id` (the
// default tenant when None), holding `roles` (the settings' default
// administrators' roles when None). A user of that name already there is left as it is.
void create_admin(py::str app, py::str user_name, py::str password, py::object tenant_id, py::object roles) {
    if (!vn::truth(password.attr("strip"_n)())) refuse(py::str("密码为空，未创建管理员"));
    py::object api = application(app);
    py::object auth = settings("auth");
    if (tenant_id.is_none() && vn::truth(auth.attr("tenant"_n).attr("enabled"_n))) {
        tenant_id = G["AppConfig"].attr("get_default_tenant_id"_n)();
    }
    py::list granted = roles.is_none() ? py::list(auth.attr("default_admin_roles"_n)) : py::list(roles);
    G["asyncio"].attr("run"_n)(G["_create_admin_async"](api, user_name, password, tenant_id, granted));
}

vn::coro<py::object> nothing_step() { co_return py::none(); }

// The routes' rules and the default administrators' assignments written into
// the policy: a start of the application with auth.rebuild_auth_rule on.
void seed_policy(py::str app) {
    py::object api = application(app);
    settings("auth").attr("rebuild_auth_rule"_n) = py::bool_(true);
    py::object step = vn::local_function(G.owner(), "Migrations.seed_policy", "step", "() -> None", nothing_step);
    G["asyncio"].attr("run"_n)(G["_in_application"](api, step));
}

}  // namespace

VN_MODULE(schemaflow, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("os");
    m.from("typing", {"Optional"});
    m.from("pathlib", {"Path"});
    m.from("anyio", {"to_thread"});
    m.from("sqlalchemy", {"Column", "Index", "MetaData", "Table"});
    m.from("sqlalchemy.exc", {"SQLAlchemyError"});
    m.from("sqlalchemy.orm", {"registry"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity", "POLICY"});
    m.from("varnolith_core.app.lifehost", {"StartupError", "database_failure_line", "reach_database"});
    m.set("to_thread", G["to_thread"].attr("run_sync"_n));

    vn::class_ error(m, "MigrationError", py::make_tuple(py::handle(PyExc_RuntimeError)));
    error.doc("A migration or deployment step that cannot be done; its text is one line that says why.");
    error.finish();

    // Alembic comes with the extra "migrations": without it the module still
    // imports (a scan of the package imports every module), and the
    // migrations say what to install.
    bool alembic = true;
    try {
        vn::import("alembic");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        alembic = false;
    }
    m.set("_ALEMBIC", py::bool_(alembic));
    if (alembic) {
        m.from("alembic", {"command"});
        m.from("alembic.config", {"Config"});
        m.from("alembic.script", {"ScriptDirectory"});
        m.from("alembic.runtime.migration", {"MigrationContext"});
        m.from("alembic.operations", {"Operations", "MigrateOperation"});
        m.from("alembic.util.exc", {"CommandError"});
        for (const char* kind : {"EnableRowSecurityOp", "DisableRowSecurityOp"}) {
            bool enable = std::string_view(kind) == "EnableRowSecurityOp";
            vn::class_ op(m, kind, py::make_tuple(G["MigrateOperation"]));
            op.doc(enable ? "Puts row security on a tenant-scoped table, or on one tied to `parent` by its key (`key` to "
                            "`parent_key`, the parent under the same schema): ENABLE, FORCE and the policy the start checks "
                            "(PostgreSQL, with auth.tenant.row_security on; nothing elsewhere)."
                          : "Takes a table's row security off: the policy dropped, NO FORCE, DISABLE (PostgreSQL).");
            op.method("__init__",
                      "(self, table_name: 'str', schema: 'Optional[str]' = None, tenant_type: 'str' = 'BIGINT', "
                      "parent: 'Optional[str]' = None, key: 'Optional[list]' = None, parent_key: 'Optional[list]' = None) -> None",
                      op_init);
            op.classmethod(enable ? "enable_row_security" : "disable_row_security",
                           "(cls, operations, table_name: 'str', schema: 'Optional[str]' = None, tenant_type: 'str' = 'BIGINT', "
                           "parent: 'Optional[str]' = None, key: 'Optional[list]' = None, parent_key: 'Optional[list]' = None)",
                           invoke);
            op.method("reverse", "(self) -> MigrateOperation", [enable](py::object self) {
                return reverse_to(enable ? "DisableRowSecurityOp" : "EnableRowSecurityOp", self);
            });
            py::object cls = op.finish();
            const char* name = enable ? "enable_row_security" : "disable_row_security";
            G["Operations"].attr("register_operation"_n)(name)(cls);
            G["Operations"].attr("implementation_for"_n)(cls)(
                vn::function(m, enable ? "_enable_row_security" : "_disable_row_security", "(operations, operation) -> None",
                             enable ? enable_impl : disable_impl));
            vn::import("alembic.autogenerate").attr("renderers"_n).attr("dispatch_for"_n)(cls)(vn::function(
                m, enable ? "_render_enable" : "_render_disable", "(autogen_context, operation) -> str",
                [name](py::object, py::object operation) { return render(name, operation); }));
        }
        {
            py::object priority = vn::import("alembic.util.langhelpers").attr("DispatchPriority"_n).attr("LAST"_n);
            vn::call(vn::import("alembic.autogenerate").attr("comparators"_n).attr("dispatch_for"_n), "schema",
                     "priority"_kw = priority)(vn::function(m, "_compare_row_security",
                                                            "(autogen_context, upgrade_ops, schemas) -> None",
                                                            compare_row_security));
        }
    }
    vn::def(m, "_reach_async", "(name: str) -> None", reach_async);
    vn::def(m, "_create_admin_async", "(api, user_name, password, tenant_id, roles) -> None", create_admin_async);
    vn::def(m, "_in_application", "(api, step) -> Any", in_application);

    vn::class_ migrations(m, "Migrations");
    migrations.doc(R"(The schema of every data source under Alembic, one history per data source.

Each data source is an Alembic environment of its own (the package's
env.py), its version table alembic_version_<name>, its revisions in the
project's migrations/<name>/ and, for "Auth", the package's own (branch
"varnolith_core"). The command line (varnolith db ...) calls these.)");
    migrations.attr("CORE_BRANCH", py::str(CORE_BRANCH));
    migrations.staticmethod("sources", "() -> list", sources);
    migrations.doc("sources", "The enabled data sources that have models or revisions of the project, Auth first.");
    migrations.staticmethod("target_metadata", "(name: str) -> list", target_metadata);
    migrations.doc("target_metadata", "The metadata that autogenerate compares the data source with.");
    migrations.staticmethod("version_table", "(name: str) -> str", version_table);
    migrations.staticmethod("config", "(name: str) -> Config", config_for);
    migrations.doc("config", "The Alembic configuration of the data source.");
    migrations.staticmethod("run_environment", "() -> None", run_environment);
    migrations.doc("run_environment", "The body of the package's env.py: runs the command's migrations on its data source.");
    migrations.staticmethod("upgrade", "(name: Optional[str] = None, revision: str = 'heads') -> list", upgrade);
    migrations.doc("upgrade", "Upgrades the data source (every one when None) to `revision`; the names upgraded.");
    migrations.staticmethod("downgrade", "(name: str, revision: str) -> None", downgrade);
    migrations.staticmethod("stamp", "(name: str, revision: str) -> None", stamp);
    migrations.doc("stamp", "Marks the data source as at `revision` without running any revision.");
    migrations.staticmethod("revision", "(name: Optional[str], message: str, autogenerate: bool = True) -> dict", revision);
    migrations.doc("revision", "A new revision of the project per data source: {name: its file, or None when nothing changed}.");
    migrations.staticmethod("current", "(name: Optional[str] = None) -> dict", current);
    migrations.doc("current", "{name: (the revisions the database is at, the heads of the revisions)}.");
    migrations.staticmethod("create_admin",
                            "(app: str, user_name: str, password: str, tenant_id: Optional[int] = None, "
                            "roles: Optional[list] = None) -> None",
                            create_admin);
    migrations.doc("create_admin", "Creates an administrator in the started application `app` (module:attribute).");
    migrations.staticmethod("seed_policy", "(app: str) -> None", seed_policy);
    migrations.doc("seed_policy", "Writes the routes' rules into the policy: a start of `app` with auth.rebuild_auth_rule on.");
    migrations.finish();
}
