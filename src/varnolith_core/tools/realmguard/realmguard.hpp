// What the parts of the realmguard module share: its globals, the types and
// bounds of its caches, and every function that one part calls in another.
#pragma once
#include <vn/vn.hpp>

#include <vector>

namespace py = pybind11;

namespace realmguard {

// The module's globals (its dictionary): what it imports and keeps.
extern vn::globals G;

// The mark of a relationship whose link table's tenant is part of its join.
constexpr const char* LINK_TENANT = "varnolith_link_tenant";

// Entries kept at most in each of the caches below before they are emptied.
constexpr Py_ssize_t MAX_KEPT = 4096;

// The mapped classes a statement names anywhere (at its top, in joins and aliases,
// subqueries, CTEs, EXISTS and IN, the parts of a compound select, the WHERE
// and the values of a write), and a table with tenants that it names other than
// through its class: the Table itself, an alias of it, table("name") or a
// column of one of those. The loader criteria do not reach such a table: the
// statement is refused. A link table of a relationship is reached through the
// relationship (a join along it, .any()): it is admitted where the statement
// names both classes of such a relationship, whose rows the criteria keep.
// `by_key` is the condition on the key columns of the table itself with which
// Session.get reads a row of its class: no table of its own.
struct named {
    py::list mappers;
    py::object table = py::none();        // the name of a table with tenants named as a table
    py::object unreachable = py::none();  // an option's expression that names rows with tenants
    py::object nested_write = py::none(); // the name of a table of tenants' data written inside the statement (a CTE)
    py::tuple kept = py::tuple();         // the tenant conditions an UPDATE or DELETE adds to its WHERE
};

// Rows attached to a session without being loaded, until a flush has found them in the tenant.
constexpr const char* ATTACHED = "tenant_unverified";

// One row of a flush, with its state and its mapper's plan.
struct flushed {
    py::object row, state;
    py::tuple plan;
    bool with_tenants;  // a row of a class with tenants
    bool refers;        // a row with keys or relationships to rows with tenants
    bool referred;      // a row of a table that other tables refer to
};

// Tables followed through keys that cascade, at most this deep below the rows deleted
// or changed; below that, rows still reached refuse the statement.
constexpr int CASCADE_DEPTH = 8;

// context.cpp: the context, the tenant column, refusals, rows a session holds
void bind(py::object user_name, py::object tenant_id, py::object tenant_enabled);
void disable(py::object);
void set(py::object, py::object user_name, py::object tenant_id);
void set_from_token(py::object, py::object user_name, py::object tenant_id, py::object tenant_enabled);
py::object check_enable(py::object);
py::object tenant_key(py::handle mapper);
py::object tenant_column(py::handle mapper);
py::object tenant_name(py::handle subject);
py::object tenant_attribute(py::object entity);
py::object tenant_equals(py::handle db_model, py::handle tenant);
py::object tenant_condition(py::object cls, py::object db_model);
py::object apply_tenant_condition(py::object cls, py::object db_model, py::object conditions);
py::object get_tenant_condition(py::object cls, py::object db_model);
[[noreturn]] void refuse_other_tenant();
py::object now_for(py::handle sa_type);
bool not_yet_stored(py::handle row);
void stamp_time(py::handle row, const char* field);
void set_field_with_user_and_tenant(py::object cls, py::object db_model);
void check_permission(py::object cls, py::object db_model);
py::object bound_tenant();
[[noreturn]] void refuse_statement(py::handle what);
bool isolating();
py::object identity_lookup(py::object self, py::object mapper, py::tuple args, py::dict kwargs);
[[noreturn]] void refuse_without_user();

// criteria.cpp: the loader criteria, what isolation knows of the classes
py::object tenant_criteria(py::handle roots);
py::object criteria_mappers(py::object self);
py::tuple tenant_scope();
int tenant_table_kind(py::handle table);
bool tied_to_tenants(py::handle written);
py::tuple criteria();
py::tuple tenant_options();
void leave_tenant(py::handle state);
bool host_sql(py::handle statement);
void attach_criteria(py::object state, py::object statement, bool select, py::handle bound, py::handle tenant);
void give_link_tables_the_tenant();
void setup_join_conditions(py::object relationship);
py::object optimized_get_statement(py::object mapper, py::object state, py::object attribute_names);
void forget_reached_classes();

// statement_walk.cpp: the look through a statement, the session's listener
py::list top_mappers(py::handle state, py::handle statement);
void look_into_options(py::handle element, named& found, std::vector<py::object>& more);
named look_through(const std::vector<py::object>& roots, py::handle by_key);
py::object own_condition(py::object condition);
py::object kept_by_tenant(py::handle from);
py::tuple kept_conditions(py::handle statement, py::handle mapper);
named named_mappers(py::handle statement, py::handle by_key, bool where_only, py::handle subject = py::none());
bool reaches_tenant_rows(py::handle mapper);
bool joined_subclass(py::handle mapper);
bool isolating_engine_is(py::handle state, const char* dialect);
bool reads_tenant_tables(py::handle state);
void keep_to_tenant(py::object state);

// compiled_check.cpp: the check of the compiled statement
void conjuncts(py::handle condition, py::list& out);
py::object plain(py::handle element);
bool lies_within(py::handle node, py::handle target, py::list& out);
bool is_tenant_parameter(py::handle value);
py::object from_of(py::handle side);
bool keeps_any(py::handle term, py::handle occurrence);
bool keeps(py::handle term, py::handle occurrence);
bool refers_to(py::handle own, py::handle other);
py::list level_terms(py::handle entry, py::handle occurrence);
bool kept_in(py::handle occurrence, int kind, const py::list& terms, py::handle entry, int depth);
bool carries_criteria(py::handle compiler);
py::object check_occurrence(py::object element, py::object compiler, py::dict arguments);

// write_checks.cpp: the values of writes, and the flush
py::object bulk_save_mappings(py::object self, py::object mapper, py::tuple args, py::dict kwargs);
bool names_tenant(py::handle mapper, py::handle key);
py::object given_value(py::handle value, py::handle row = py::none());
bool stamp_needed(py::handle value, py::handle tenant, py::handle row = py::none());
py::object stamped_rows(py::handle parameters, py::handle tenant, py::handle name);
void keep_insert_to_tenant(py::object state, py::handle mapper, py::handle tenant);
void check_update_or_delete(py::object state, py::handle mapper, py::handle tenant, bool update);
py::object field_named(py::handle mapper, py::handle key);
py::object statement_row(py::handle mapper, py::handle key_fields, const std::vector<py::dict>& parts,
                         py::handle parameters, py::dict& given);
void check_statement_references(py::object state, py::handle mapper, bool insert);
py::object column_key(py::handle mapper, py::handle key);
void check_reach(py::object state, py::handle mapper, bool update);
void refuse_prefixes(py::handle statement, py::handle mapper);
void note_attached(py::object session, py::object instance);
py::handle crudhub();
py::tuple flush_plan(py::handle mapper);
std::vector<flushed> rows_to_check(py::handle rows);
py::object tenant_as_read(py::handle state, py::handle attached);
bool found_in_tenant(py::handle session, py::handle state, py::handle tenant, py::handle attached);
bool of_the_tenant(py::handle session, py::handle state, py::handle tenant, py::handle attached);
void check_related(py::handle session, py::handle related, py::handle field, py::handle tenant, py::handle attached);
void check_references_of(py::handle session, const flushed& row, py::handle changed, py::handle tenant,
                         py::handle attached);
py::object primary_id_of(py::handle state);
void keep_flush_to_tenant(py::object session, py::object, py::object);
void forget_flush_plans();

// cascade_checks.cpp: what the database's cascades would reach
bool acts_on_referring(py::handle constraint, bool update);
bool cascades(py::handle constraint);
bool referred_from_other_tenants(py::handle connection, py::handle table, py::handle rows, py::handle tenant,
                                 py::handle changed, int depth);
void refuse_reaching_other_tenants(py::object session, py::object db_model, py::object condition,
                                   py::object primary_id, py::object changed);
bool referred_from_other_tenants_now(py::object connection, py::object table, py::object rows, py::object tenant,
                                     py::object changed);
void refuse_delete_reaching_other_tenants(py::object session, py::object db_model, py::object condition,
                                          py::object primary_id);
py::object referred_keys(py::handle mapper);

}  // namespace realmguard
