// TenantManager: binds the acting user for the work that starts a context, and
// isolates tenants: the tenant condition of queries, tenant and audit stamping
// of rows before a write, and the tenant check of a row after a read.
//
// Every ORM statement that a session runs while a context with isolation is
// bound keeps to its tenant (keep_to_tenant, listened to on every session): it
// carries the loader criteria of every tenant-scoped class, which SQLAlchemy
// places wherever it compiles one of them; what the criteria cannot reach (a
// tenant-scoped table named as a table, write prefixes, UPDATE by key with many
// parameter rows, ON CONFLICT DO UPDATE, the legacy bulk methods) is refused;
// writes are checked with the values they run with, and deletes and key changes
// with what the database's cascades would reach. With tenancy on and no user
// bound, a statement that reads rows of a tenant-scoped class (as it compiles:
// its FROMs, eager loads, subqueries) or writes them is refused; shared rows are
// read as they are. Text SQL is the host's own.
//
// The module is built from this file and the parts in realmguard/, one concern
// each: context.cpp (the context, the tenant column, refusals, rows a session
// holds), criteria.cpp (the loader criteria and what is set up with the
// mappers), statement_walk.cpp (the look through a statement and the
// do_orm_execute listener), compiled_check.cpp (the check of the compiled
// statement), write_checks.cpp (the values of writes, and the flush) and
// cascade_checks.cpp (what the database's cascades would reach).
#include "realmguard/realmguard.hpp"

namespace realmguard {

vn::globals G;

}  // namespace realmguard

using namespace realmguard;

namespace {

// The private parts of SQLAlchemy that isolation relies on, each as (where it is
// looked up, the object, the attribute): wrapped methods, the compiler's stack
// that the compiled check reads, the parts of statements and options looked into.
// A newer SQLAlchemy may lack one, and the isolation would then fail quietly
// where it looks it up with a default: the module refuses to load instead.
py::list private_sqlalchemy() {
    py::object relationships = vn::import("sqlalchemy.orm.relationships");
    py::object arguments = relationships.attr("_RelationshipArgs"_n);
    py::object argument = relationships.attr("_RelationshipArg"_n);
    py::object probe = G["Select"](G["literal_column"]("1"));
    py::object load_element = vn::import("sqlalchemy.orm.strategy_options").attr("_LoadElement"_n);
    py::list entries;
    auto add = [&](const char* where, py::handle owner, const char* attribute) {
        entries.append(py::make_tuple(where, owner, attribute));
    };
    add("sqlalchemy.orm.mapper", vn::import("sqlalchemy.orm.mapper"), "_all_registries");
    add("RelationshipProperty", G["RelationshipProperty"], "_setup_join_conditions");
    add("sqlalchemy.orm.relationships", relationships, "_RelationshipArgs");
    add("_RelationshipArgs", arguments, "primaryjoin");
    add("_RelationshipArgs", arguments, "secondaryjoin");
    add("_RelationshipArg", argument, "resolved");
    add("Mapper", G["Mapper"], "_optimized_get_statement");
    add("Mapper", G["Mapper"], "_get_clause");
    add("Session", G["Session"], "_identity_lookup");
    add("Session", G["Session"], "_bulk_save_mappings");
    add("LoaderCriteriaOption", G["LoaderCriteriaOption"], "_traverse_internals");
    add("_LoadElement", load_element, "_extra_criteria");
    add("Select", probe, "_raw_columns");
    add("Select", probe, "_where_criteria");
    add("Select", probe, "_with_options");
    add("Select", probe, "_generate");
    add("Select", probe, "_generate_cache_key");
    add("ClauseElement", G["ClauseElement"], "_annotations");
    add("ClauseElement", G["ClauseElement"], "_deannotate");
    add("ClauseElement", G["ClauseElement"], "_de_clone");
    add("ClauseElement", G["ClauseElement"], "_from_objects");
    add("ValuesBase", vn::import("sqlalchemy.sql.dml").attr("ValuesBase"_n), "_values");
    add("SQLCompiler", probe.attr("compile"_n)(), "stack");
    add("ColumnDefault", G["ColumnDefault"], "_set_parent_with_dispatch");
    return entries;
}

// Raises ImportError naming the first attribute that its object lacks, and the SQLAlchemy installed.
void check_sqlalchemy(py::object entries) {
    for (py::handle entry : entries) {
        py::object owner = entry[py::int_(1)];
        py::object attribute = entry[py::int_(2)];
        if (py::hasattr(owner, attribute)) continue;
        vn::raise(PyExc_ImportError,
                  vn::str("varnolith_core.tools.realmguard: SQLAlchemy ", vn::import("sqlalchemy").attr("__version__"_n),
                          " has no ", entry[py::int_(0)], ".", attribute,
                          ", on which tenant isolation relies; install the SQLAlchemy version the package is made for"));
    }
}

// The attribute of a mapped class (alias, row) that holds its column named tenant_id, whatever its name, or None.
py::object tenant_field(py::object model) { return tenant_name(model); }

}  // namespace

VN_MODULE(realmguard, m) {
    G.bind(m);
    m.from("builtins", {"eval", "tuple", "zip"});
    m.from("types", {"SimpleNamespace"});
    m.from("datetime", {"datetime", "date", "time", "timezone"});
    m.from("varnolith_core.tools.attrsieve", {"get_column_python_type", "is_aware_datetime_type"});
    m.from("sqlmodel", {"and_"});
    m.from("sqlalchemy", {"event", "inspect"});
    m.from("sqlalchemy.orm", {"Mapper", "RelationshipProperty", "Session", "with_loader_criteria"});
    m.from("sqlalchemy.sql", {"operators"});
    m.from("sqlalchemy.sql.elements", {"BinaryExpression", "BindParameter", "BooleanClauseList", "ClauseElement"});
    m.from("sqlalchemy.sql.expression", {"ColumnClause", "FromClause", "Select", "SelectBase", "TableClause"});
    m.from("sqlalchemy.orm.mapper", {"_all_registries"});
    m.from("sqlalchemy", {"Column", "bindparam", "cast"});
    m.from("sqlalchemy.orm", {"FromStatement"});
    m.from("sqlalchemy.orm.util", {"LoaderCriteriaOption"});
    m.from("sqlalchemy.sql.elements", {"TextClause"});
    m.from("sqlalchemy.sql.selectable", {"TextualSelect"});
    m.from("sqlalchemy.sql.ddl", {"ExecutableDDLElement"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("sqlalchemy.sql.visitors", {"HasTraverseInternals"});
    m.from("varnolith_core.exception.faultkinds",
           {"raise_request_validation_error", "raise_permission_exception", "ServiceErrorException", "AuthException"});
    m.from("varnolith_core.app.callerscope",
           {"UserInfo", "get_current_user_info", "set_current_user_info", "_user_info"});

    // before anything relies on them: the private parts of SQLAlchemy that isolation uses
    m.from("sqlalchemy", {"ColumnDefault", "literal_column"});
    vn::def(m, "_private_sqlalchemy", "() -> list", private_sqlalchemy);
    vn::def(m, "_check_sqlalchemy", "(entries: 'Iterable[tuple]') -> None", check_sqlalchemy);
    check_sqlalchemy(private_sqlalchemy());

    vn::class_ manager(m, "TenantManager");
    manager.doc(R"(多租户隔离：绑定当前用户，构造租户条件，写入前盖章，读取后校验

The acting user and tenant of the current context, and the isolation of
tenants by the column tenant_id. The token check binds them for each request;
a script binds them itself before it writes:

    TenantManager.set(user_name="setup_users", tenant_id=2)   # rows are written in tenant 2

With auth.tenant.enabled, every insert gets the tenant, every ORM statement
gets the tenant condition of every tenant-scoped class wherever it compiles
one, and a read, change or deletion of another tenant's row raises
PermissionException (code 403); a table without tenant_id is shared. A
statement that cannot be kept to the tenant (a tenant-scoped table named as a
table, write prefixes such as OR REPLACE, UPDATE by key with many parameter
rows, ON CONFLICT DO UPDATE, a write inside a CTE, the legacy bulk_* methods,
compiled SQL that leaves a table of tenants' data without its tenant
condition) raises ServiceErrorException (code 500) before it runs; with no user bound, an ORM
statement that reads rows of a tenant-scoped class (as it compiles: its FROMs, eager loads,
subqueries, column properties) or writes them raises AuthException (code 401), while shared
rows are served. Text SQL
and statements on a Connection are not looked into. TenantManager.disable()
binds no user and lifts the isolation for the context.)");
    manager.classmethod("disable", "(cls) -> None", disable);
    manager.classmethod("set", "(cls, *, user_name: 'Optional[str]', tenant_id: 'Optional[int]') -> None", set);
    manager.doc("set", "Binds user_name and tenant_id to the current context, with isolation as auth.tenant.enabled says.");
    manager.classmethod("set_from_token",
                        "(cls, *, user_name: 'Optional[str]', tenant_id: 'Optional[int]', tenant_enabled: 'Any' = None) -> None",
                        set_from_token);
    manager.classmethod("apply_tenant_condition", "(cls, *, db_model: 'Type[SQLModelDB]', conditions: 'Any') -> Any",
                        apply_tenant_condition);
    manager.classmethod("get_tenant_condition", "(cls, *, db_model: 'Type[SQLModelDB]') -> Any", get_tenant_condition);
    manager.classmethod("set_field_with_user_and_tenant", "(cls, db_model: 'SQLModelDB') -> None",
                        set_field_with_user_and_tenant);
    manager.classmethod("check_permission", "(cls, db_model: 'Optional[SQLModelDB]') -> None", check_permission);
    manager.classmethod("_check_enable", "(cls) -> UserInfo", check_enable);
    manager.finish();

    vn::class_ criteria_class(m, "TenantCriteria", py::make_tuple(G["LoaderCriteriaOption"]));
    criteria_class.doc("每个有租户的模型类的加载条件 (entity.tenant_id == 当前租户)，一个选项对象");
    criteria_class.method("_all_mappers", "(self) -> Iterator[Mapper]", criteria_mappers);
    // its cache key is its base's: the condition, and the class that stands for the others
    criteria_class.attr("inherit_cache", py::bool_(true));
    criteria_class.attr("_cache_key_traversal", G["LoaderCriteriaOption"].attr("_traverse_internals"_n));
    criteria_class.finish();

    m.set("_reached", py::dict());
    m.from("contextvars", {"ContextVar"});
    // the tables with tenants that a statement run with no user bound reads, noted as it compiles
    m.set("_tenant_reads", vn::call(G["ContextVar"], "varnolith_tenant_reads", "default"_kw = py::none()));
    m.set("_unbound_reads", py::dict());
    vn::def(m, "tenant_field", "(model: 'Any') -> Optional[str]", tenant_field);

    m.set("_own_criteria", py::dict());
    m.set("_named", py::dict());
    m.set("_tenant_keys", py::dict());
    m.set("_own_conditions", py::dict());
    m.set("_criteria", py::list());
    m.set("_scope", py::list());
    // The tenant parameter: its value is read from the context as each statement runs.
    py::object tenant_of_context = vn::function(m, "_bound_tenant", "() -> Any", bound_tenant);
    m.set("_tenant_parameter", vn::call(G["bindparam"], "varnolith_tenant_id", "callable_"_kw = tenant_of_context));
    // entity -> entity.tenant_id == :tenant, the loader criteria's condition.
    m.set("_tenant_of", G["eval"]("lambda entity: tenant_attribute(entity) == tenant",
                                  py::dict(py::arg("tenant") = G["_tenant_parameter"],
                                           py::arg("tenant_attribute") = vn::function(m, "_tenant_attribute", "(entity)", tenant_attribute))));
    m.set("_bound_tenant", tenant_of_context);
    vn::def(m, "tenant_options", "() -> tuple", tenant_options);
    m.from("sqlalchemy.sql.elements", {"Cast", "ColumnElement", "Grouping"});
    m.from("sqlalchemy.sql.selectable", {"FromGrouping", "Join"});
    m.from("sqlalchemy", {"Table"});
    m.from("sqlalchemy.ext.compiler", {"compiles"});
    m.from("sqlalchemy.sql.visitors", {"iterate"});
    m.from("sqlalchemy.exc", {"ArgumentError"});
    G["compiles"](G["Table"])(vn::function(m, "_check_occurrence", "(element, compiler, **kw)", check_occurrence));
    py::object listener = vn::def(m, "keep_to_tenant", "(orm_execute_state: 'ORMExecuteState') -> None", keep_to_tenant);
    G["event"].attr("listen"_n)(G["Session"], "do_orm_execute", listener);
    m.from("sqlalchemy", {"ColumnDefault"});
    m.set("_link_default", G["eval"]("lambda context: tenant()", py::dict(py::arg("tenant") = tenant_of_context)));
    m.set("_relationship_setup_join_conditions", G["RelationshipProperty"].attr("_setup_join_conditions"_n));
    py::setattr(G["RelationshipProperty"], "_setup_join_conditions",
                vn::function(m, "_setup_join_conditions", "(self) -> None", setup_join_conditions));
    m.set("_mapper_optimized_get_statement", G["Mapper"].attr("_optimized_get_statement"_n));
    py::setattr(G["Mapper"], "_optimized_get_statement",
                vn::function(m, "_optimized_get_statement", "(self, state, attribute_names)", optimized_get_statement));
    py::object forget = vn::function(m, "_forget_reached_classes", "() -> None", forget_reached_classes);
    G["event"].attr("listen"_n)(G["Mapper"], "after_configured", forget);

    // What a flush writes kept to the tenant.
    m.from("sqlalchemy", {"or_", "true", "tuple_"});
    m.from_as("sqlalchemy", "select", "sa_select");
    m.from("sqlalchemy.exc", {"NoReferenceError"});
    m.from("sqlalchemy.orm", {"MANYTOONE"});
    m.from("sqlalchemy.orm.attributes", {"instance_state"});
    m.from("sqlalchemy.orm.base", {"NO_VALUE"});
    m.set("_flush_plans", py::dict());
    m.set("_referred_from_other_tenants",
          vn::function(m, "_referred_from_other_tenants", "(connection, table, rows, tenant, changed) -> bool",
                       referred_from_other_tenants_now));
    m.set("_referred_keys", py::dict());
    py::object flush_listener = vn::def(m, "keep_flush_to_tenant",
                                        "(session: Session, flush_context: 'UOWTransaction', instances: 'Any') -> None",
                                        keep_flush_to_tenant);
    G["event"].attr("listen"_n)(G["Session"], "before_flush", flush_listener);
    py::object attach_listener = vn::function(m, "_note_attached", "(session: Session, instance: 'Any') -> None",
                                              note_attached);
    G["event"].attr("listen"_n)(G["Session"], "detached_to_persistent", attach_listener);
    vn::def(m, "refuse_delete_reaching_other_tenants",
            "(session: Session, db_model: 'Type[SQLModelDB]', condition: 'Any', primary_id: 'Any' = None) -> None",
            refuse_delete_reaching_other_tenants);
    py::object forget_plans = vn::function(m, "_forget_flush_plans", "() -> None", forget_flush_plans);
    G["event"].attr("listen"_n)(G["Mapper"], "after_configured", forget_plans);
    m.set("_session_identity_lookup", G["Session"].attr("_identity_lookup"_n));
    py::setattr(G["Session"], "_identity_lookup",
                vn::function(m, "_identity_lookup", "(self, mapper, *args, **kwargs)", identity_lookup));
    m.set("_session_bulk_save_mappings", G["Session"].attr("_bulk_save_mappings"_n));
    py::setattr(G["Session"], "_bulk_save_mappings",
                vn::function(m, "_bulk_save_mappings", "(self, mapper, *args, **kwargs)", bulk_save_mappings));
}
