// What a write runs with: an INSERT's tenant, an UPDATE's or DELETE's rows and
// values, the foreign keys a statement gives, and what a flush writes.
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

// Session._bulk_save_mappings, where bulk_save_objects, bulk_insert_mappings and
// bulk_update_mappings meet: they write rows as they are given, past the flush's
// checks and past the statements' tenant condition.
py::object bulk_save_mappings(py::object self, py::object mapper, py::tuple args, py::dict kwargs) {
    py::object target = G["inspect"](mapper);
    if (isolating() && !tenant_column(target).is_none()) {
        refuse_statement(vn::str("bulk_save_objects / bulk_insert_mappings / bulk_update_mappings（",
                                 target.attr("class_"_n).attr("__name__"_n), "）"));
    }
    return G["_session_bulk_save_mappings"](self, mapper, *args, **kwargs);
}

// The key of a statement's value names the tenant column of `mapper`'s rows: the
// column itself (named tenant_id), or the name of its attribute or column.
bool names_tenant(py::handle mapper, py::handle key) {
    if (py::isinstance(key, G["ColumnElement"])) return vn::equal(vn::getattr(key, "name"_n, py::none()), "tenant_id");
    py::object name = py::isinstance<py::str>(key) ? py::reinterpret_borrow<py::object>(key) : vn::getattr(key, "key"_n, key);
    return vn::equal(name, "tenant_id") || vn::equal(name, tenant_key(mapper));
}

// The value a statement runs with: a plain value, a literal parameter, or a
// parameter named in the execution's parameters (`row`: those of one row, or
// None); a SQL expression cannot be told (a null object).
py::object given_value(py::handle value, py::handle row) {
    if (py::isinstance(value, G["BindParameter"])) {
        if (PyDict_Check(row.ptr())) {
            PyObject* named = PyDict_GetItemWithError(row.ptr(), value.attr("key"_n).ptr());
            if (named) return py::reinterpret_borrow<py::object>(named);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return value.attr("callable"_n).is_none() ? py::object(value.attr("value"_n)) : py::object();
    }
    if (py::isinstance(value, G["ClauseElement"])) return py::object();
    return py::reinterpret_borrow<py::object>(value);
}

// A tenant given for a new row: none is stamped (true), the user's own stays
// (false), another, or one that cannot be told, is refused as a write of another
// tenant's data.
bool stamp_needed(py::handle value, py::handle tenant, py::handle row) {
    py::object given = given_value(value, row);
    if (given && !vn::truth(given)) return true;
    if (!given || !vn::equal(given, tenant)) refuse_other_tenant();
    return false;
}

// The rows of parameters (a dict, or a list of them for many rows) with the
// user's tenant where they have none; None when none needed it.
py::object stamped_rows(py::handle parameters, py::handle tenant, py::handle name) {
    bool many = py::isinstance<py::list>(parameters) || py::isinstance<py::tuple>(parameters);
    py::list rows;
    bool changed = false;
    for (py::handle row : many ? py::reinterpret_borrow<py::object>(parameters) : py::object(py::make_tuple(parameters))) {
        py::object given = row.attr("get"_n)(name);
        if (stamp_needed(given, tenant)) {
            py::dict copy(py::reinterpret_borrow<py::object>(row));
            copy[name] = tenant;
            rows.append(copy);
            changed = true;
        } else {
            rows.append(row);
        }
    }
    if (!changed) return py::none();
    return many ? py::object(rows) : py::object(rows[0]);
}

// An ORM INSERT of a tenant-scoped class: every new row gets the user's tenant,
// given in the statement's values or in the parameters of its rows; a row that
// names another tenant is refused (403). Rows chosen by a SELECT and an ON
// CONFLICT / ON DUPLICATE KEY UPDATE (which changes a stored row, of whichever
// tenant) are refused.
void keep_insert_to_tenant(py::object state, py::handle mapper, py::handle tenant) {
    py::object statement = state.attr("statement"_n);
    py::object name = mapper.attr("class_"_n).attr("__name__"_n);
    if (!vn::getattr(statement, "select"_n, py::none()).is_none()) {
        refuse_statement(vn::str("INSERT ... FROM SELECT（", name, "）"));
    }
    py::object conflict = vn::getattr(statement, "_post_values_clause"_n, py::none());
    if (!conflict.is_none()) {
        py::object kind = py::type::of(conflict).attr("__name__"_n);
        if (vn::equal(kind, "OnConflictDoUpdate") || vn::equal(kind, "OnDuplicateClause")) {
            refuse_statement(vn::str("ON CONFLICT DO UPDATE / ON DUPLICATE KEY UPDATE（", name, "）"));
        }
    }
    py::object groups = vn::getattr(statement, "_multi_values"_n, py::tuple());
    if (vn::truth(groups)) {  // .values([row, ...]): rows of columns and plain values, or of values in column order
        py::object column = tenant_column(mapper), columns = mapper.attr("local_table"_n).attr("c"_n);
        py::list stamped_groups;
        for (py::handle group : groups) {
            py::list stamped;
            for (py::handle row : group) {
                py::dict copy = PyDict_Check(row.ptr()) ? py::dict(py::reinterpret_borrow<py::object>(row))
                                                        : py::dict(G["zip"](columns, row));
                py::object given = py::none(), named_by = py::none();
                for (auto [key, value] : copy) {
                    if (!names_tenant(mapper, key)) continue;
                    given = py::reinterpret_borrow<py::object>(value);
                    named_by = py::reinterpret_borrow<py::object>(key);
                }
                if (stamp_needed(given, tenant)) {
                    if (!named_by.is_none()) PyDict_DelItem(copy.ptr(), named_by.ptr());
                    copy[column] = tenant;
                }
                stamped.append(copy);
            }
            stamped_groups.append(stamped);
        }
        // The same statement with the stamped rows (Insert.values() takes no more rows once it has some).
        py::object fresh = statement.attr("_generate"_n)();
        fresh.attr("_multi_values"_n) = py::tuple(stamped_groups);
        state.attr("statement"_n) = fresh;
        return;
    }
    py::object parameters = state.attr("parameters"_n);
    bool many = py::isinstance<py::list>(parameters) || py::isinstance<py::tuple>(parameters);
    py::object values = vn::getattr(statement, "_values"_n, py::none());
    if (!values.is_none()) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(values)) {
            if (!names_tenant(mapper, key)) continue;
            // given in the values, or by a parameter of each row
            bool stamp = false;
            for (py::handle row : many ? parameters : py::object(py::make_tuple(parameters))) {
                stamp = stamp_needed(value, tenant, row) || stamp;
            }
            if (stamp) {
                py::dict own;
                own[key] = tenant;
                state.attr("statement"_n) = statement.attr("values"_n)(own);
            }
            return;
        }
    }
    // The rows of the parameters (many, or one that names tenant_id), else the values.
    py::object key = tenant_key(mapper);
    if (many || (py::isinstance<py::dict>(parameters) && vn::contains(parameters, key))) {
        py::object stamped = stamped_rows(parameters, tenant, key);
        if (!stamped.is_none()) state.attr("parameters"_n) = stamped;
        return;
    }
    py::dict own;
    own[tenant_column(mapper)] = tenant;
    state.attr("statement"_n) = statement.attr("values"_n)(own);
}

// An ORM UPDATE or DELETE of a tenant-scoped class: its rows are chosen by its
// WHERE, which gets the tenant condition. Many parameter sets make SQLAlchemy
// find the rows by key instead, without that condition: refused. An UPDATE may
// not move rows to another tenant (403).
void check_update_or_delete(py::object state, py::handle mapper, py::handle tenant, bool update) {
    py::object statement = state.attr("statement"_n);
    py::object parameters = state.attr("parameters"_n);
    if (py::isinstance<py::list>(parameters) || py::isinstance<py::tuple>(parameters)) {
        refuse_statement(vn::str(update ? "按主键的批量 UPDATE（update(" : "按主键的批量 DELETE（delete(",
                                 mapper.attr("class_"_n).attr("__name__"_n), ") 与参数行的列表）"));
    }
    if (!update) return;
    py::object values = vn::getattr(statement, "_values"_n, py::none());
    if (!values.is_none()) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(values)) {
            if (!names_tenant(mapper, key)) continue;
            py::object given = given_value(value, parameters);
            if (!given || !vn::equal(given, tenant)) refuse_other_tenant();
        }
    }
    py::object name = tenant_key(mapper);
    if (py::isinstance<py::dict>(parameters) && vn::contains(parameters, name) && !vn::equal(parameters[name], tenant)) {
        refuse_other_tenant();
    }
}

// The attribute of a mapper's rows that a statement's value names: by the
// attribute's own name, its column's key, or the column itself.
py::object field_named(py::handle mapper, py::handle key) {
    py::object columns = mapper.attr("local_table"_n).attr("c"_n);
    py::object name = py::isinstance<py::str>(key) ? py::reinterpret_borrow<py::object>(key) : vn::getattr(key, "key"_n, py::none());
    if (name.is_none()) return name;
    if (py::isinstance<py::str>(key) && vn::contains(mapper.attr("attrs"_n), name)) return name;
    if (!vn::contains(columns, name)) return name;
    return mapper.attr("get_property_by_column"_n)(columns[name]).attr("key"_n);
}

// A row that a statement writes, as DataService's reference check reads it:
// every column attribute None but those given (plain values, read from literal
// parameters). A SQL expression given for a foreign key into a table with
// tenants cannot be checked before the statement runs: refused.
py::object statement_row(py::handle mapper, py::handle key_fields, const std::vector<py::dict>& parts,
                         py::handle parameters, py::dict& given) {
    py::dict row;
    for (py::handle attribute : mapper.attr("column_attrs"_n)) row[attribute.attr("key"_n)] = py::none();
    for (const py::dict& part : parts) {
        for (auto [key, value] : part) {
            py::object field = field_named(mapper, key);
            if (field.is_none()) continue;
            py::object plain = given_value(value, parameters);
            if (!plain) {
                if (!vn::contains(key_fields, field)) continue;
                refuse_statement(vn::str("外键 ", field, " 的值是 SQL 表达式（", mapper.attr("class_"_n).attr("__name__"_n), "）"));
            }
            row[field] = plain;
            given[field] = plain;
        }
    }
    return G["SimpleNamespace"](**row);
}

// The foreign keys into tables with tenants that an ORM INSERT or UPDATE gives
// point at rows the user may see, as the flush and DataService check them
// (422). An UPDATE that gives part of a composite key is refused: the other
// part differs from row to row.
void check_statement_references(py::object state, py::handle mapper, bool insert) {
    py::object key_fields = flush_plan(mapper)[1];
    py::object statement = state.attr("statement"_n);
    py::object parameters = state.attr("parameters"_n);
    std::vector<py::dict> common;
    py::object values = vn::getattr(statement, "_values"_n, py::none());
    if (!values.is_none()) common.emplace_back(values);
    py::object ordered = vn::getattr(statement, "_ordered_values"_n, py::none());
    if (!ordered.is_none()) common.emplace_back(py::dict(ordered));
    // The rows given: those of .values([...]), else those of the parameters, else one.
    std::vector<std::vector<py::dict>> rows;
    std::vector<py::object> row_parameters;  // the parameters each row runs with
    py::object columns = mapper.attr("local_table"_n).attr("c"_n);
    for (py::handle group : vn::getattr(statement, "_multi_values"_n, py::tuple())) {
        for (py::handle one : group) {
            py::dict part = PyDict_Check(one.ptr()) ? py::dict(py::reinterpret_borrow<py::object>(one))
                                                    : py::dict(G["zip"](columns, one));
            rows.push_back(common);
            rows.back().push_back(part);
            row_parameters.push_back(parameters);
        }
    }
    if (rows.empty()) {
        bool many = py::isinstance<py::list>(parameters) || py::isinstance<py::tuple>(parameters);
        for (py::handle one : many ? parameters : py::object(py::make_tuple(parameters))) {
            rows.push_back(common);
            if (PyDict_Check(one.ptr())) rows.back().emplace_back(py::reinterpret_borrow<py::object>(one));
            row_parameters.push_back(py::reinterpret_borrow<py::object>(one));
        }
    }
    py::object session = state.attr("session"_n);
    py::object model_class = mapper.attr("class_"_n);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<py::dict>& parts = rows[i];
        py::dict given;
        py::object row = statement_row(mapper, key_fields, parts, row_parameters[i], given);
        bool keys_given = false;
        for (py::handle field : key_fields) keys_given = keys_given || vn::contains(given, field);
        if (!keys_given) continue;
        if (!insert) {
            for (py::handle constraint : mapper.attr("local_table"_n).attr("foreign_key_constraints"_n)) {
                py::list fields;
                int named = 0;
                for (py::handle column : constraint.attr("columns"_n)) {
                    py::object field = mapper.attr("get_property_by_column"_n)(column).attr("key"_n);
                    named += vn::contains(given, field);
                    fields.append(field);
                }
                if (named && named < static_cast<int>(fields.size()) && vn::contains(key_fields, fields[0])) {
                    refuse_statement(vn::str("只更新复合外键的一部分（", model_class.attr("__name__"_n), "）"));
                }
            }
        }
        crudhub().attr("_check_references_now"_n)(session, model_class, row, insert ? py::object(py::none()) : py::object(given));
    }
}

// The key of the column that a statement's value names (by the attribute's name,
// the column's key, or the column itself).
py::object column_key(py::handle mapper, py::handle key) {
    if (!py::isinstance<py::str>(key)) return vn::getattr(key, "key"_n, py::none());
    if (vn::contains(mapper.attr("local_table"_n).attr("c"_n), key) || !vn::contains(mapper.attr("attrs"_n), key)) {
        return py::reinterpret_borrow<py::object>(key);
    }
    py::object columns = vn::getattr(mapper.attr("attrs"_n)[key], "columns"_n, py::list());
    return py::len(columns) ? py::object(columns[py::int_(0)].attr("key"_n)) : py::reinterpret_borrow<py::object>(key);
}

// An ORM DELETE whose rows other tenants' rows refer to, directly or through
// rows the database deletes along (shared ones too), is refused (409), as the
// flush refuses the delete of such a row: the database would delete those rows
// along, or refuse the delete later. So is an ORM UPDATE that changes a key
// other tenants' rows refer to (ON UPDATE CASCADE would change their keys).
// Nothing is looked up for a class whose columns no table refers to.
void check_reach(py::object state, py::handle mapper, bool update) {
    py::object referred = referred_keys(mapper);
    if (!py::len(referred)) return;
    py::object statement = state.attr("statement"_n);
    py::object changed = py::none();
    if (update) {
        py::set keys;
        py::object parameters = state.attr("parameters"_n);
        std::vector<py::object> parts{vn::getattr(statement, "_values"_n, py::none()),
                                      vn::getattr(statement, "_ordered_values"_n, py::none())};
        bool many = py::isinstance<py::list>(parameters) || py::isinstance<py::tuple>(parameters);
        for (py::handle row : many ? parameters : py::object(py::make_tuple(parameters))) {
            parts.push_back(py::reinterpret_borrow<py::object>(row));
        }
        for (const py::object& given : parts) {
            if (given.is_none() || !PyDict_Check(given.ptr()) && !vn::hasattr(given, "items"_n)) continue;
            for (auto [key, value] : py::dict(given)) {
                py::object column = column_key(mapper, key);
                if (!column.is_none() && vn::contains(referred, column)) keys.add(column);
            }
        }
        if (!py::len(keys)) return;
        changed = keys;
    }
    // The rows the statement chooses, as it will choose them: its WHERE with the
    // loader criteria of the classes it names (an EXISTS over a tenant's rows
    // chooses by that tenant's rows only), found by their keys.
    py::object session = state.attr("session"_n);
    py::list attributes, columns;
    for (py::handle column : mapper.attr("primary_key"_n)) {
        columns.append(column);
        attributes.append(mapper.attr("get_property_by_column"_n)(column).attr("class_attribute"_n));
    }
    py::object chooser = G["sa_select"](*attributes);
    py::object condition = statement.attr("whereclause"_n);
    if (!condition.is_none()) chooser = chooser.attr("where"_n)(condition);
    py::list keys = session.attr("execute"_n)(chooser).attr("all"_n)();
    if (!py::len(keys)) return;
    py::object rows;
    if (columns.size() == 1) {
        py::list values;
        for (py::handle key : keys) values.append(key[py::int_(0)]);
        rows = columns[0].attr("in_"_n)(values);
    } else {
        py::list values;
        for (py::handle key : keys) values.append(G["tuple"](key));
        rows = G["tuple_"](*columns).attr("in_"_n)(values);
    }
    refuse_reaching_other_tenants(session, mapper.attr("class_"_n), rows, py::none(), changed);
}

// Prefixes and hints change what a write does (OR REPLACE, IGNORE): refused on a
// table with tenants, or one that tables with tenants refer to.
void refuse_prefixes(py::handle statement, py::handle mapper) {
    bool prefixed = py::len(vn::getattr(statement, "_prefixes"_n, py::tuple())) > 0 ||
                    py::len(vn::getattr(statement, "_hints"_n, py::dict())) > 0;
    if (!prefixed) return;
    if (tenant_column(mapper).is_none() && !py::len(referred_keys(mapper))) return;
    refuse_statement(vn::str("带前缀或提示的写语句（", mapper.attr("class_"_n).attr("__name__"_n), "）"));
}

// ---- what a flush writes kept to the tenant -------------------------------------------
//
// Rows written through the unit of work (added, changed or deleted objects) are
// checked before the flush writes anything (keep_flush_to_tenant, the
// before_flush listener of every session), while a context with isolation is
// bound:
//   - a new row of a class with tenants gets the user's tenant, and one that
//     names another tenant is refused (403, as check_permission refuses);
//   - the tenant of a stored row never changes (403);
//   - a foreign key given or changed, a many-to-one relationship set and a row
//     added to a relationship's collection point at a row the user may see, as
//     DataService checks the keys of its writes (422);
//   - a changed or deleted row is a row of the tenant: a row loaded in the
//     session carries the tenant it was read with; one attached without being
//     loaded (added while detached, merged without load), or whose tenant was
//     never read, is looked up in the database within the tenant (403 when it
//     is not there);
//   - a deleted row, or a changed key, that rows of other tenants refer to,
//     directly or through rows the database deletes or re-keys along (shared
//     rows included), is refused (409, as a delete that other rows still refer
//     to), for a shared row as for a tenant's;
//   - the link rows of a many-to-many relationship get the user's tenant (the
//     default of the link table's tenant_id).


// The detached_to_persistent listener of every session: the row is noted, whatever the context.
void note_attached(py::object session, py::object instance) {
    session.attr("info"_n).attr("setdefault"_n)(ATTACHED, py::set()).attr("add"_n)(G["instance_state"](instance));
}

// DataService's module, whose checks a flush shares (it imports this module: found on first use).
py::handle crudhub() {
    static PyObject* module = vn::import("varnolith_core.services.crudhub").release().ptr();
    return module;
}

// What a flush checks of a mapper's rows, found once per mapper (until the
// mappers are configured again): (whether its rows have tenants; the fields of
// its foreign keys into tables with tenants; its many-to-one relationships to
// classes with tenants, each (key, its first foreign key field); the keys of its
// other relationships to classes with tenants; the keys of all its relationships
// that hold rows of other tables, whose change writes nothing of its own row).
py::tuple flush_plan(py::handle mapper) {
    py::object plans = G["_flush_plans"];
    if (PyObject* hit = PyDict_GetItemWithError(plans.ptr(), mapper.ptr())) {
        return py::reinterpret_borrow<py::tuple>(hit);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::set key_fields, collections;
    py::list to_one, to_many;
    for (py::handle column : mapper.attr("local_table"_n).attr("columns"_n)) {
        for (py::handle key : column.attr("foreign_keys"_n)) {
            py::object target;
            try {
                target = key.attr("column"_n);
            } catch (py::error_already_set& e) {
                if (!e.matches(G["NoReferenceError"])) throw;
                continue;  // a table unknown to the metadata: the database's own key guards it
            }
            if (vn::contains(target.attr("table"_n).attr("c"_n), "tenant_id")) {
                key_fields.add(mapper.attr("get_property_by_column"_n)(column).attr("key"_n));
            }
        }
    }
    for (py::handle relationship : mapper.attr("relationships"_n)) {
        py::object key = relationship.attr("key"_n);
        bool one = py::object(relationship.attr("direction"_n)).is(G["MANYTOONE"]);
        if (!one) collections.add(key);
        if (tenant_column(relationship.attr("mapper"_n)).is_none()) continue;
        if (!one) {
            to_many.append(key);
            continue;
        }
        py::object local = relationship.attr("local_remote_pairs"_n)[py::int_(0)][py::int_(0)];
        to_one.append(py::make_tuple(key, mapper.attr("get_property_by_column"_n)(local).attr("key"_n)));
    }
    py::tuple plan = py::make_tuple(py::bool_(!tenant_column(mapper).is_none()), key_fields, py::tuple(to_one),
                                    py::tuple(to_many), collections);
    if (PyDict_Size(plans.ptr()) >= MAX_KEPT) PyDict_Clear(plans.ptr());
    if (PyDict_SetItem(plans.ptr(), mapper.ptr(), plan.ptr()) < 0) throw py::error_already_set();
    return plan;
}

// The rows of one of a session's sets (new, dirty, deleted) that a flush checks.
std::vector<flushed> rows_to_check(py::handle rows) {
    std::vector<flushed> found;
    for (py::handle row : rows) {
        py::object state = G["instance_state"](row);
        py::tuple plan = flush_plan(state.attr("mapper"_n));
        bool with_tenants = vn::truth(plan[0]);
        bool refers = py::len(plan[1]) || py::len(plan[2]) || py::len(plan[3]);
        bool referred = py::len(referred_keys(state.attr("mapper"_n))) > 0;
        if (with_tenants || refers || referred) {
            found.push_back({py::reinterpret_borrow<py::object>(row), state, plan, with_tenants, refers, referred});
        }
    }
    return found;
}

// The tenant a stored row was read with; NO_VALUE when the flush cannot tell
// without the database: the row was attached without being loaded, or its
// tenant was never read.
py::object tenant_as_read(py::handle state, py::handle attached) {
    py::object no_value = G["NO_VALUE"];
    if (!attached.is_none() && vn::contains(attached, state)) return no_value;
    py::object name = tenant_key(state.attr("mapper"_n));
    py::object read = state.attr("dict"_n).attr("get"_n)(name, no_value);
    return state.attr("committed_state"_n).attr("get"_n)(name, read);
}

// A stored row of the tenant, looked up by its key (the row attached without
// being loaded is noted as found).
bool found_in_tenant(py::handle session, py::handle state, py::handle tenant, py::handle attached) {
    py::list columns(state.attr("mapper"_n).attr("primary_key"_n)), key(state.attr("key"_n)[py::int_(1)]);
    if (!vn::truth(crudhub().attr("_stored_row_now"_n)(session, columns, key, tenant))) return false;
    if (!attached.is_none()) attached.attr("discard"_n)(state);
    return true;
}

// The row of a state is a row of the tenant (a row that will be inserted is, once stamped).
bool of_the_tenant(py::handle session, py::handle state, py::handle tenant, py::handle attached) {
    if (state.attr("key"_n).is_none()) return true;
    py::object read = tenant_as_read(state, attached);
    if (read.is(G["NO_VALUE"])) return found_in_tenant(session, state, tenant, attached);
    return vn::equal(read, tenant);
}

// A row that a relationship of a flushed row points at is one the user may see,
// else the reference is refused as DataService refuses a key to a missing row.
void check_related(py::handle session, py::handle related, py::handle field, py::handle tenant, py::handle attached) {
    if (related.is_none()) return;
    py::object state = G["instance_state"](related);
    if (tenant_column(state.attr("mapper"_n)).is_none()) return;
    if (!of_the_tenant(session, state, tenant, attached)) crudhub().attr("_refuse_reference"_n)(field);
}

// The references that a flushed row gives or changes: its foreign keys through
// DataService's check; many-to-one relationships set; rows added to its other
// relationships. `changed` is None for a new row (all of it), else the keys
// of the attributes changed.
void check_references_of(py::handle session, const flushed& row, py::handle changed, py::handle tenant,
                         py::handle attached) {
    py::object fields = row.plan[1];
    py::object changes = py::none();
    if (!changed.is_none()) {
        py::dict given;
        for (py::handle key : changed) {
            if (vn::contains(fields, key)) given[key] = row.state.attr("dict"_n).attr("get"_n)(key);
        }
        changes = given;
    }
    if (py::len(fields) && (changes.is_none() || py::len(changes))) {
        crudhub().attr("_check_references_now"_n)(session, py::type::of(row.row), row.row, changes);
    }
    for (py::handle one : row.plan[2]) {
        py::object key = one[py::int_(0)];
        if (!changed.is_none() && !vn::contains(changed, key)) continue;
        check_related(session, row.state.attr("dict"_n).attr("get"_n)(key), one[py::int_(1)], tenant, attached);
    }
    for (py::handle key : row.plan[3]) {
        if (!changed.is_none() && !vn::contains(changed, key)) continue;
        py::object history = row.state.attr("attrs"_n)[key].attr("history"_n);
        for (py::handle added : history.attr("added"_n)) check_related(session, added, key, tenant, attached);
    }
}

// The key of a stored row as DataService names it: its value, or the list of values of a composite key.
py::object primary_id_of(py::handle state) {
    py::tuple identity = state.attr("key"_n)[py::int_(1)];
    return identity.size() == 1 ? py::object(identity[0]) : py::object(py::list(identity));
}

// The before_flush listener of every session (see above).
void keep_flush_to_tenant(py::object session, py::object, py::object) {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    bool unbound = user.is_none();
    if (unbound ? !vn::truth(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n))
                : !vn::truth(user.attr("tenant_enabled"_n))) {
        return;
    }
    std::vector<flushed> added = rows_to_check(session.attr("new"_n));
    std::vector<flushed> changed = rows_to_check(session.attr("dirty"_n));
    std::vector<flushed> deleted = rows_to_check(session.attr("deleted"_n));
    if (added.empty() && changed.empty() && deleted.empty()) return;
    if (unbound) {
        // as a statement on rows with tenants is refused where no user is bound
        for (const auto* rows : {&added, &changed, &deleted}) {
            for (const flushed& row : *rows) {
                if (row.with_tenants) refuse_without_user();
            }
        }
        return;
    }
    py::object tenant = user.attr("tenant_id"_n);
    if (!vn::truth(tenant)) G["TenantManager"].attr("_check_enable"_n)();
    py::object attached = session.attr("info"_n).attr("get"_n)(ATTACHED);

    // The attributes changed of each changed row.
    std::vector<py::object> keys;
    for (const flushed& row : changed) keys.push_back(py::set(row.state.attr("committed_state"_n)));

    // Tenants: stamped on new rows, never another, never changed.
    for (const flushed& row : added) {
        if (!row.with_tenants) continue;
        py::object name = tenant_key(row.state.attr("mapper"_n));
        py::object given = py::getattr(row.row, name, py::none());
        if (!vn::truth(given)) {
            py::setattr(row.row, name, tenant);
        } else if (!vn::equal(given, tenant)) {
            refuse_other_tenant();
        }
    }
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i].with_tenants) continue;
        py::object name = tenant_key(changed[i].state.attr("mapper"_n));
        if (!vn::contains(keys[i], name)) continue;
        if (!vn::equal(changed[i].state.attr("dict"_n).attr("get"_n)(name), tenant)) refuse_other_tenant();
    }

    // References, before the rows themselves: a row of another tenant added to a collection is
    // refused as a reference to a row the user cannot see.
    bool referred = false;
    for (const flushed& row : added) {
        if (!row.refers) continue;
        check_references_of(session, row, py::none(), tenant, attached);
        referred = true;
    }
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i].refers) continue;
        check_references_of(session, changed[i], keys[i], tenant, attached);
        referred = true;
    }
    if (referred) crudhub().attr("_forget_confirmed_references"_n)(session);

    // Changed rows whose own columns change, and deleted rows, are rows of the tenant.
    for (size_t i = 0; i < changed.size(); ++i) {
        const flushed& row = changed[i];
        if (!row.with_tenants) continue;
        bool own_columns = false;
        for (py::handle key : keys[i]) own_columns = own_columns || !vn::contains(row.plan[4], key);
        if (own_columns && !of_the_tenant(session, row.state, tenant, attached)) refuse_other_tenant();
    }
    for (const flushed& row : deleted) {
        if (row.with_tenants && !of_the_tenant(session, row.state, tenant, attached)) refuse_other_tenant();
    }

    // Deletes and changed keys stay in the tenant, of rows with tenants and of shared rows alike:
    // the database's ON DELETE / ON UPDATE rules reach no row of another tenant.
    auto stored_row = [](const flushed& row) {
        py::object mapper = row.state.attr("mapper"_n);
        py::list conditions;
        py::tuple identity = row.state.attr("key"_n)[py::int_(1)];
        py::object columns = mapper.attr("primary_key"_n);
        for (size_t i = 0; i < identity.size(); ++i) conditions.append(vn::eq(columns[py::int_(i)], identity[i]));
        return G["and_"](*conditions);
    };
    for (size_t i = 0; i < changed.size(); ++i) {
        const flushed& row = changed[i];
        if (!row.referred || row.state.attr("key"_n).is_none()) continue;
        py::object mapper = row.state.attr("mapper"_n), referred = referred_keys(mapper);
        py::set keys_changed;
        for (py::handle key : keys[i]) {
            py::object columns = vn::getattr(mapper.attr("attrs"_n)[key], "columns"_n, py::list());
            for (py::handle column : columns) {
                if (vn::contains(referred, column.attr("key"_n))) keys_changed.add(column.attr("key"_n));
            }
        }
        if (!py::len(keys_changed)) continue;
        refuse_reaching_other_tenants(session, mapper.attr("class_"_n), stored_row(row), primary_id_of(row.state),
                                      keys_changed);
    }
    for (const flushed& row : deleted) {
        if (!row.referred) continue;
        refuse_delete_reaching_other_tenants(session, row.state.attr("mapper"_n).attr("class_"_n), stored_row(row),
                                             primary_id_of(row.state));
    }
}

// Relationships and keys may change while mappers are configured: the plans are found again afterwards.
void forget_flush_plans() {
    PyDict_Clear(G["_flush_plans"].ptr());
    PyDict_Clear(G["_referred_keys"].ptr());
}

}  // namespace realmguard
