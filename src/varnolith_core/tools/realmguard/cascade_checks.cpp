// What the database's ON DELETE / ON UPDATE rules would reach: rows of another
// tenant referring to the rows deleted or re-keyed, at any depth, through any table.
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

// What the database does to the rows that refer to a deleted row (`rule` ondelete)
// or to a changed key (onupdate): true when it changes or deletes them.
bool acts_on_referring(py::handle constraint, bool update) {
    py::object rule = constraint.attr(update ? "onupdate" : "ondelete");
    if (rule.is_none()) return false;
    py::object upper = py::str(rule).attr("upper"_n)();
    return vn::equal(upper, "CASCADE") || vn::equal(upper, "SET NULL") || vn::equal(upper, "SET DEFAULT");
}

// True when the database deletes a referring row along with the row it refers to.
bool cascades(py::handle constraint) {
    py::object rule = constraint.attr("ondelete"_n);
    return !rule.is_none() && vn::equal(py::str(rule).attr("upper"_n)(), "CASCADE");
}

// True when rows of another tenant (or of none) refer to the rows of `table`
// that `rows` selects, directly or below rows that the database deletes or
// re-keys along, through any table, shared ones too. `changed`: the keys of
// the columns that an update changes (only keys that refer to them count, and
// ON UPDATE CASCADE carries the change on), None for a delete. A chain deeper
// than CASCADE_DEPTH that still reaches rows counts as reaching other tenants.
bool referred_from_other_tenants(py::handle connection, py::handle table, py::handle rows, py::handle tenant,
                                 py::handle changed, int depth) {
    bool sqlite = vn::equal(connection.attr("dialect"_n).attr("name"_n), "sqlite");
    bool update = !changed.is_none();
    for (py::handle referring : table.attr("metadata"_n).attr("tables"_n).attr("values"_n)()) {
        bool with_tenants = vn::contains(referring.attr("c"_n), "tenant_id");
        for (py::handle constraint : referring.attr("foreign_key_constraints"_n)) {
            py::list local, remote;
            try {
                for (py::handle key : constraint.attr("elements"_n)) {
                    remote.append(key.attr("column"_n));
                    local.append(key.attr("parent"_n));
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(G["NoReferenceError"])) throw;
                continue;
            }
            if (!py::object(remote[0].attr("table"_n)).is(table)) continue;
            if (update) {
                bool touched = false;
                for (py::handle column : remote) touched = touched || vn::contains(changed, column.attr("key"_n));
                if (!touched) continue;
            }
            // Deleted along (or re-keyed along): the rows they in turn are referred by.
            bool carried = update ? vn::equal(py::str(vn::getattr(constraint, "onupdate"_n, py::str(""))).attr("upper"_n)(), "CASCADE")
                                  : cascades(constraint);
            if (!with_tenants && !carried) continue;  // shared rows that stay as they are, or the database refuses
            if (sqlite) referring.attr("schema"_n) = py::none();
            py::object keys = G["sa_select"](*remote).attr("where"_n)(rows);
            py::object refers = local.size() == 1 ? local[0].attr("in_"_n)(keys)
                                                  : G["tuple_"](*local).attr("in_"_n)(keys);
            if (with_tenants) {
                py::object column = referring.attr("c"_n).attr("tenant_id"_n);
                py::object elsewhere = G["or_"](vn::ne(column, tenant), column.attr("is_"_n)(py::none()));
                py::object statement = G["sa_select"](local[0]).attr("where"_n)(refers, elsewhere).attr("limit"_n)(1);
                if (!connection.attr("execute"_n)(statement).attr("first"_n)().is_none()) return true;
            }
            if (!carried) continue;
            py::object next_changed = py::none();
            if (update) {
                py::set keys_changed;
                for (py::handle column : local) keys_changed.add(column.attr("key"_n));
                next_changed = keys_changed;
            }
            if (depth >= CASCADE_DEPTH) {
                // too deep to follow: refused when the chain still reaches rows
                py::object statement = G["sa_select"](local[0]).attr("where"_n)(refers).attr("limit"_n)(1);
                if (!connection.attr("execute"_n)(statement).attr("first"_n)().is_none()) return true;
                continue;
            }
            if (referred_from_other_tenants(connection, referring, refers, tenant, next_changed, depth + 1)) return true;
        }
    }
    return false;
}

// Refuses the delete of the rows of db_model that `condition` selects (within
// the user's tenant, for a class with tenants) when rows of another tenant refer
// to them, directly or through rows that the database deletes or changes along
// (409, as a delete that other rows still refer to, naming primary_id); the same
// for a change of the keys `changed`. Nothing without a bound context with isolation.
void refuse_reaching_other_tenants(py::object session, py::object db_model, py::object condition,
                                   py::object primary_id, py::object changed) {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    if (user.is_none() || !vn::truth(user.attr("tenant_enabled"_n))) return;
    py::object mapper = G["inspect"](db_model);
    py::object column = tenant_column(mapper);
    py::object tenant = user.attr("tenant_id"_n);
    if (!vn::truth(tenant)) G["TenantManager"].attr("_check_enable"_n)();
    py::object table = mapper.attr("local_table"_n);
    py::object rows = column.is_none() ? condition : G["and_"](condition, vn::eq(column, tenant));
    // Under row-level security the database shows the tenant's rows only: this
    // look at other tenants' rows lifts it for its own statements.
    py::object connection = session.attr("connection"_n)();
    py::object row_security = vn::import("varnolith_core.tools.rowfence").attr("RowSecurity"_n);
    bool referred = vn::truth(row_security.attr("run_lifted"_n)(connection, G["_referred_from_other_tenants"], connection,
                                                                  table, rows, tenant, changed));
    if (referred) vn::raise(crudhub().attr("_still_referred"_n)(mapper.attr("class_"_n), primary_id));
}

bool referred_from_other_tenants_now(py::object connection, py::object table, py::object rows, py::object tenant,
                                     py::object changed) {
    return referred_from_other_tenants(connection, table, rows, tenant, changed, 0);
}

void refuse_delete_reaching_other_tenants(py::object session, py::object db_model, py::object condition,
                                          py::object primary_id) {
    refuse_reaching_other_tenants(session, db_model, condition, primary_id, py::none());
}

// The keys of a mapper's columns that foreign keys of other tables refer to,
// found once per mapper (until the mappers are configured again).
py::object referred_keys(py::handle mapper) {
    py::object cache = G["_referred_keys"];
    if (PyObject* hit = PyDict_GetItemWithError(cache.ptr(), mapper.ptr())) {
        return py::reinterpret_borrow<py::object>(hit);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object table = mapper.attr("local_table"_n);
    py::set keys;
    for (py::handle referring : table.attr("metadata"_n).attr("tables"_n).attr("values"_n)()) {
        for (py::handle constraint : referring.attr("foreign_key_constraints"_n)) {
            try {
                for (py::handle key : constraint.attr("elements"_n)) {
                    py::object column = key.attr("column"_n);
                    if (py::object(column.attr("table"_n)).is(table)) keys.add(column.attr("key"_n));
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(G["NoReferenceError"])) throw;
            }
        }
    }
    py::object answer = py::frozenset(keys);
    if (PyDict_Size(cache.ptr()) >= MAX_KEPT) PyDict_Clear(cache.ptr());
    if (PyDict_SetItem(cache.ptr(), mapper.ptr(), answer.ptr()) < 0) throw py::error_already_set();
    return answer;
}

}  // namespace realmguard
