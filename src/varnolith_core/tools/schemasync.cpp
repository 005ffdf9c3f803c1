// DatabaseChecker: brings the tables of one schema registry into its data
// source. The registry's tables are copied into a new metadata under the schema
// the data source uses, views ("v_" tables) left out, and the tables the
// database lacks are created. A failure of the creation is logged as a warning.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void debug(const char* text) { G["logging"].attr("debug"_n)(text); }

void warning(py::handle text) { G["logging"].attr("warning"_n)(text); }

// The one schema every copy gets: that of the first table in creation order
// when the data source has schemas; none otherwise. An empty schema name is
// no schema.
py::object chosen_schema(py::object source_metadata, bool support_schema) {
    if (!support_schema) return py::none();
    py::object schema = source_metadata.attr("sorted_tables"_n)[py::int_(0)].attr("schema"_n);
    return vn::truth(schema) ? schema : py::none();
}

py::str view_prefix(py::handle schema) { return schema.is_none() ? py::str("v_") : vn::str(schema, ".v_"); }

// How a copied foreign key names its referred table: one that the registry
// holds moves with it into `schema` (with none, the reference loses its
// schema, so that it still finds the copy); any other keeps its own schema.
py::object referred_schema_rule(py::object source_metadata) {
    return vn::local_function(
        G.owner(), "DatabaseChecker.metadata_to_database", "referred_schema",
        "(table, to_schema, constraint, referred_schema)",
        [source_metadata](py::object, py::object to_schema, py::object constraint, py::object referred_schema) {
            py::str target = constraint.attr("elements"_n)[py::int_(0)].attr("target_fullname"_n);
            py::object referred_key = target.attr("rpartition"_n)(".")[py::int_(0)];
            if (!vn::contains(source_metadata.attr("tables"_n), referred_key)) return referred_schema;
            return to_schema.is_none() ? G["BLANK_SCHEMA"] : to_schema;
        });
}

// Copies every table that is not a view into `target`, under `schema`.
void copy_tables(py::object source_metadata, py::object target, py::object schema) {
    py::str prefix = view_prefix(schema);
    py::object referred_schema = referred_schema_rule(source_metadata);
    for (py::handle item : source_metadata.attr("tables"_n).attr("items"_n)()) {
        py::tuple entry(py::reinterpret_borrow<py::object>(item));
        if (vn::truth(py::str(entry[0]).attr("startswith"_n)(prefix))) continue;
        vn::call(entry[1].attr("to_metadata"_n), target, "schema"_kw = schema, "referred_schema_fn"_kw = referred_schema);
    }
}

// What run_sync runs: the keys of the tables the database already has, in
// `schema` ("schema.name") or, with none, in the connection's default schema.
py::object existing_tables_lister(py::object schema) {
    return vn::local_function(G.owner(), "DatabaseChecker.metadata_to_database", "get_existing_tables",
                              "(connection) -> set", [schema](py::object connection) {
                                  py::object names = vn::call(connection.attr("dialect"_n).attr("get_table_names"_n),
                                      connection, "schema"_kw = schema);
                                  py::set keys;
                                  for (py::handle name : names) {
                                      keys.add(schema.is_none() ? py::str(name) : vn::str(schema, ".", name));
                                  }
                                  return keys;
                              });
}

// How many of the target's tables `existing` holds.
Py_ssize_t present(py::object target, py::handle existing) {
    Py_ssize_t count = 0;
    for (py::handle key : target.attr("tables"_n)) count += vn::contains(existing, key) ? 1 : 0;
    return count;
}

bool all_present(py::object target, py::handle existing) { return present(target, existing) == py::len(target.attr("tables"_n)); }

// After a failed creation, the failed work rolled back: the tables the database
// holds now, or None when it cannot tell.
vn::coro<> tables_after_failure(py::object connection, py::object schema) {
    try {
        co_await connection.attr("rollback"_n)();
        co_return co_await connection.attr("run_sync"_n)(existing_tables_lister(schema));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        co_return py::none();
    }
}

void report_failure(py::handle engine_name, const py::error_already_set& e) {
    warning(vn::str("创建 ", engine_name, " 数据库时，发生异常"));
    if (e.matches(G["OperationalError"])) {
        for (py::handle argument : e.value().attr("args"_n)) warning(argument);
    } else {
        warning(py::str(e.value()));
    }
}

// Creates the missing tables and commits; the target metadata, or None when
// that failed (logged). Several processes starting on a fresh database create
// the same tables at once: a creation that failed because another process
// created them meanwhile is no failure, and while the other one is still
// creating (more tables exist than before), the creation is tried again.
constexpr int CREATION_ATTEMPTS = 3;

vn::coro<py::object> create_missing(py::object connection, py::object target, py::object schema,
                                    py::object engine_name, bool auto_create, py::object existing) {
    if (!auto_create) co_return target;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_await vn::call(connection.attr("run_sync"_n), target.attr("create_all"_n), "checkfirst"_kw = true);
            debug("所有表已创建完成");
            co_await connection.attr("commit"_n)();
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            failure = vn::caught();
        }
        if (!failure) co_return target;
        py::object now = co_await tables_after_failure(connection, schema);
        if (!now.is_none() && all_present(target, now)) {
            debug("所有表已由其他进程创建");
            co_return target;
        }
        bool others_creating = !now.is_none() && present(target, now) > present(target, existing);
        if (!others_creating || attempt == CREATION_ATTEMPTS) {
            try {
                std::rethrow_exception(failure);
            } catch (py::error_already_set& e) {
                report_failure(engine_name, e);
            }
            co_return py::none();
        }
        existing = now;
    }
}

vn::coro<py::object> tables_on(py::object connection, py::object target, py::object schema, py::object engine_name,
                               bool auto_create) {
    py::object existing = co_await connection.attr("run_sync"_n)(existing_tables_lister(schema));
    if (all_present(target, existing)) {
        debug("所有表已存在，跳过创建");
        co_return target;
    }
    co_return co_await create_missing(connection, target, schema, engine_name, auto_create, existing);
}

// The tables, then (with auth.tenant.row_security on) the row security
// policies of those with tenants and of those tied to one by their key, where
// they are missing (the models' own metadata, `source`, tells which).
vn::coro<py::object> sync_on(py::object connection, py::object source, py::object target, py::object schema,
                             py::object engine_name, bool auto_create) {
    py::object synced = co_await tables_on(connection, target, schema, engine_name, auto_create);
    py::object row_security = G["RowSecurity"];
    if (synced.is_none() || !auto_create || !vn::truth(row_security.attr("enabled"_n)())) co_return synced;
    co_await connection.attr("run_sync"_n)(row_security.attr("create_policies"_n), synced, source);
    co_await connection.attr("commit"_n)();
    co_return synced;
}

vn::coro<py::object> metadata_to_database(py::object source_metadata, py::object engine_name, py::object auto_create) {
    if (!vn::truth(source_metadata.attr("tables"_n))) co_return source_metadata;
    py::object databases = G["DatabaseEngine"]();
    bool support_schema = vn::truth(databases.attr("support_schema"_n)(engine_name));
    py::object async_engine = databases.attr("get_async_engine"_n)(engine_name);

    py::object target = G["MetaData"]();
    py::object schema = chosen_schema(source_metadata, support_schema);
    copy_tables(source_metadata, target, schema);

    vn::async_with scope(async_engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await sync_on(connection, source_metadata, target, schema, engine_name, vn::truth(auto_create));
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return result;
}

}  // namespace

VN_MODULE(schemasync, m) {
    G.bind(m);
    m.from("sqlalchemy", {"BLANK_SCHEMA", "MetaData"});
    m.from("sqlalchemy.exc", {"OperationalError"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity"});

    vn::class_ checker(m, "DatabaseChecker");
    checker.doc("数据库检查：把注册表的数据表同步到其数据源，创建缺少的表（视图除外）");
    checker.staticmethod("metadata_to_database",
                         "(source_metadata: MetaData, engine_name: str, auto_create: 'bool' = True)"
                         " -> Optional[MetaData]",
                         metadata_to_database);
    checker.doc("metadata_to_database",
                "把元数据中的表复制到数据源所用的 schema 下，创建数据库中缺少的表；"
                "无表时原样返回，创建失败时记录警告并返回 None");
    checker.finish();
}
