// The loader criteria of every class with tenants (one option object), what
// isolation knows of the mapped classes (their tables, link tables and joined
// subclasses), the criteria attached to a statement or taken off it, and what is
// set up when the mappers are configured (link tables' tenant, a secondary over
// tenants' data refused).
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

// The loader criteria `entity.tenant_id == :tenant` of every class with
// tenants, in one option object (TenantCriteria, below): the tenant is a
// parameter whose value is the bound context's tenant, read as the statement
// runs, so that the one object serves every tenant and every class.
// Relationship loads carry on the very options of the statement that loaded
// their parents, and the framework builds its own statements with it, so the
// option already there is known by its identity. The condition is given as a
// function of the entity: SQLAlchemy calls it for each class and for each alias
// of it (a self-join's alias gets the alias's own column; a plain expression
// would be left off the alias) when it compiles a statement, and runs the
// compiled form again for every tenant with nothing to call. One object rather
// than one per class: SQLAlchemy keys its statement cache on each option and
// matches each one anew when a cached statement runs again.
py::object tenant_criteria(py::handle roots) {
    py::list mappers;
    for (py::handle root : roots) {
        for (py::handle mapper : root.attr("self_and_descendants"_n)) mappers.append(mapper);
    }
    // the first class stands for them all where SQLAlchemy reads the condition's shape
    py::object option = vn::call(G["TenantCriteria"], py::object(roots[py::int_(0)]).attr("class_"_n), G["_tenant_of"],
                                 "include_aliases"_kw = true, "track_closure_variables"_kw = false);
    option.attr("_tenant_mappers"_n) = py::tuple(mappers);
    if (PyDict_SetItem(G["_own_criteria"].ptr(), option.ptr(), Py_True) < 0) throw py::error_already_set();
    return option;
}

// TenantCriteria._all_mappers: every mapper with tenants, the criteria's reach.
py::object criteria_mappers(py::object self) { return py::iter(self.attr("_tenant_mappers"_n)); }

// Found once (until the mappers are configured again): (the mappers with tenants,
// one for each hierarchy, whose loader criteria hold for its subclasses too; the
// names of the tables with tenants; the link tables of relationships, which a
// statement reaches through the relationship).
py::tuple tenant_scope() {
    py::list cache = G["_scope"];
    if (py::len(cache)) return cache[0];
    py::list roots;
    py::set names, keyed;
    py::dict links;  // link table -> [(the relationship's class, its target's), ...]
    for (py::handle registry : G["_all_registries"]()) {
        for (py::handle mapper : registry.attr("mappers"_n)) {
            for (py::handle relationship : mapper.attr("relationships"_n)) {
                py::object secondary = relationship.attr("secondary"_n);
                if (secondary.is_none()) continue;
                links.attr("setdefault"_n)(secondary, py::list()).attr("append"_n)(
                    py::make_tuple(relationship.attr("parent"_n), relationship.attr("mapper"_n)));
            }
            if (tenant_column(mapper).is_none()) continue;
            for (py::handle table : mapper.attr("tables"_n)) {
                if (!vn::contains(table.attr("c"_n), "tenant_id")) keyed.add(table.attr("name"_n));
            }
            py::object parent = mapper.attr("inherits"_n);
            if (parent.is_none() || tenant_column(parent).is_none()) roots.append(mapper);
            for (py::handle table : mapper.attr("local_table"_n).attr("metadata"_n).attr("tables"_n).attr("values"_n)()) {
                if (vn::contains(table.attr("c"_n), "tenant_id")) names.add(table.attr("name"_n));
            }
        }
    }
    py::tuple scope = py::make_tuple(py::tuple(roots), py::frozenset(names), links, py::frozenset(keyed));
    cache.append(scope);
    return scope;
}

// 1: a table with tenant_id; 2: a table of a class with tenants whose rows are the
// tenant's through their key (a joined subclass's); 0: any other.
int tenant_table_kind(py::handle table) {
    if (vn::contains(table.attr("c"_n), "tenant_id")) return 1;
    return vn::contains(tenant_scope()[3], table.attr("name"_n)) ? 2 : 0;
}

// Whether a table holds tenants' data or is tied to it: rows with tenant_id, rows
// of a class with tenants through their key (a joined subclass's table), keys
// into such a table, or keys of other tables into it.
bool tied_to_tenants(py::handle written) {
    py::object table = written.attr("_deannotate"_n)();
    if (!py::isinstance(table, G["TableClause"])) return true;  // a join or a selectable: not looked into
    if (tenant_table_kind(table) || vn::contains(tenant_scope()[1], table.attr("name"_n))) return true;
    auto target_of = [](py::handle key) -> py::object {
        try {
            return key.attr("column"_n).attr("table"_n);
        } catch (py::error_already_set& e) {
            if (!e.matches(G["NoReferenceError"])) throw;
            return py::none();
        }
    };
    for (py::handle key : vn::getattr(table, "foreign_keys"_n, py::set())) {
        py::object target = target_of(key);
        if (!target.is_none() && tenant_table_kind(target)) return true;
    }
    py::object metadata = vn::getattr(table, "metadata"_n, py::none());
    if (metadata.is_none()) return false;
    for (py::handle referring : metadata.attr("tables"_n).attr("values"_n)()) {
        for (py::handle key : referring.attr("foreign_keys"_n)) {
            if (target_of(key).is(table)) return true;
        }
    }
    return false;
}

// The loader criteria of every class with tenants (one option), made once
// (until the mappers are configured again); none where no class has tenants.
py::tuple criteria() {
    py::list known = G["_criteria"];
    if (py::len(known)) return known[0];
    py::object roots = tenant_scope()[0];
    py::tuple answer = py::len(roots) ? py::make_tuple(tenant_criteria(roots)) : py::tuple();
    known.append(answer);
    return answer;
}

// The loader criteria that keep a statement to the bound context's tenant: those
// of every class with tenants, the very objects the listener attaches, so that
// a statement built with them is seen to carry them. Empty where no context
// with isolation and a tenant is bound.
py::tuple tenant_options() {
    if (!vn::truth(bound_tenant())) return py::tuple();
    return criteria();
}

// With isolation off (TenantManager.disable(), or tenancy switched off), a
// statement runs as it is written: the loader criteria that it carries on from
// the statement that loaded its parents under isolation (a relationship loaded
// later) are taken off, since no tenant is bound for their parameter.
void leave_tenant(py::handle state) {
    py::object statement = state.attr("statement"_n);
    py::object present = vn::getattr(statement, "_with_options"_n, py::tuple());
    if (!py::len(present)) return;
    PyObject* own = G["_own_criteria"].ptr();
    py::list kept;
    bool carried = false;
    for (py::handle option : present) {
        if (PyDict_Contains(own, option.ptr()) == 1) {
            carried = true;
        } else {
            kept.append(option);
        }
    }
    if (!carried) return;
    py::object fresh = statement.attr("_generate"_n)();
    fresh.attr("_with_options"_n) = py::tuple(kept);
    state.attr("statement"_n) = fresh;
}

// The host's own SQL, which no criteria reach and nothing here looks into:
// text, rows read by text (text().columns(), select().from_statement(text())) and DDL.
bool host_sql(py::handle statement) {
    py::object text = G["TextClause"], textual = G["TextualSelect"];
    if (py::isinstance(statement, text) || py::isinstance(statement, textual)) return true;
    if (py::isinstance(statement, G["ExecutableDDLElement"])) return true;
    if (!py::isinstance(statement, G["FromStatement"])) return false;
    py::object element = statement.attr("element"_n);
    return py::isinstance(element, text) || py::isinstance(element, textual);
}

// The statement with the loader criteria of every class with tenants that it
// does not carry yet (a refreshed row gets its own tenant condition as well).
void attach_criteria(py::object state, py::object statement, bool select, py::handle bound, py::handle tenant) {
    py::object present = statement.attr("_with_options"_n);
    py::list options;
    for (py::handle option : criteria()) {
        bool carried = false;
        for (py::handle other : present) carried = carried || other.is(option);
        if (!carried) options.append(option);
    }
    if (py::len(options)) statement = statement.attr("options"_n)(*options);
    // SQLAlchemy leaves the loader criteria off the row that a refresh reloads: its own condition.
    if (select && vn::truth(tenant) && vn::truth(state.attr("is_column_load"_n)) && !bound.is_none() &&
        !tenant_column(bound).is_none()) {
        statement = statement.attr("where"_n)(G["_tenant_of"](bound.attr("class_"_n)));
    }
    state.attr("statement"_n) = statement;
}

// The link tables with tenant_id of the relationships get the user's tenant as the
// default of that column, unless the host gave it a default of its own.
void give_link_tables_the_tenant() {
    for (py::handle registry : G["_all_registries"]()) {
        for (py::handle mapper : registry.attr("mappers"_n)) {
            for (py::handle relationship : mapper.attr("relationships"_n)) {
                py::object secondary = relationship.attr("secondary"_n);
                if (secondary.is_none() || !vn::contains(secondary.attr("c"_n), "tenant_id")) continue;
                py::object column = secondary.attr("c"_n).attr("tenant_id"_n);
                if (!column.attr("default"_n).is_none() || !column.attr("server_default"_n).is_none()) continue;
                G["ColumnDefault"](G["_link_default"]).attr("_set_parent_with_dispatch"_n)(column);
            }
        }
    }
}

// A relationship through a link table with tenant_id follows the link rows of
// the bound tenant only: its join to the link table gets the condition "no
// tenant bound, or the link row's tenant is it", the tenant a parameter taken
// when the statement runs. Every load and join of the relationship (lazy,
// select-in, joined, subquery, refresh, join(), any()) is made from that join,
// so a link row that another tenant wrote between two rows of the tenant is
// not followed. Wraps SQLAlchemy's setup of a relationship's join conditions,
// which runs when the mappers are configured.
//
// A `secondary` given as a selectable (a subquery, an alias, a join) over a table
// with tenant_id is refused here, with tenancy on: its rows are read wherever the
// relationship is loaded or joined, and no tenant condition reaches into it.
void setup_join_conditions(py::object relationship) {
    G["_relationship_setup_join_conditions"](relationship);
    py::object secondary = relationship.attr("secondary"_n);
    if (!secondary.is_none() && !py::isinstance(secondary, G["TableClause"]) &&
        vn::truth(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n))) {
        for (py::handle element : G["iterate"](secondary)) {
            if (!py::isinstance(element, G["TableClause"]) || !vn::contains(element.attr("c"_n), "tenant_id")) continue;
            vn::raise(G["ArgumentError"](vn::str(
                "多租户模式下，关系 ", relationship, " 的 secondary 是读取多租户表 ", element.attr("name"_n),
                " 的查询，租户条件到达不了它：请用带 tenant_id 的关联表（Table 或 link_model）作为 secondary，"
                "或用 primaryjoin/secondaryjoin 经由模型类来写这个关系")));
        }
    }
    if (secondary.is_none() || !vn::contains(secondary.attr("c"_n), "tenant_id")) return;
    py::object info = relationship.attr("info"_n);
    if (vn::contains(info, LINK_TENANT)) return;
    info[py::str(LINK_TENANT)] = py::bool_(true);
    py::object column = secondary.attr("c"_n).attr("tenant_id"_n);
    py::object tenant = G["_tenant_parameter"];
    py::object term = G["or_"](G["cast"](tenant, column.attr("type"_n)).attr("is_"_n)(py::none()), vn::eq(column, tenant));
    py::object arguments = relationship.attr("_init_args"_n);
    arguments.attr("secondaryjoin"_n).attr("resolved"_n) = G["and_"](relationship.attr("secondaryjoin"_n), term);
    arguments.attr("primaryjoin"_n).attr("resolved"_n) = relationship.attr("primaryjoin"_n);
    G["_relationship_setup_join_conditions"](relationship);
}

// SQLAlchemy loads the columns of a joined subclass that were not loaded with a
// SELECT of the subclass's own table by the row's key, which no criteria can
// reach; for a class with tenants it loads them by the class instead, as it
// does for any other class, so that the refresh's tenant condition applies.
py::object optimized_get_statement(py::object mapper, py::object state, py::object attribute_names) {
    if (!tenant_column(mapper).is_none()) return py::none();
    return G["_mapper_optimized_get_statement"](mapper, state, attribute_names);
}

// Relationships may change while mappers are configured: the classes a mapper
// reaches are found again afterwards.
void forget_reached_classes() {
    give_link_tables_the_tenant();
    PyDict_Clear(G["_reached"].ptr());
    PyDict_Clear(G["_named"].ptr());
    PyDict_Clear(G["_unbound_reads"].ptr());
    PyDict_Clear(G["_own_conditions"].ptr());
    PyDict_Clear(G["_tenant_keys"].ptr());
    py::list(G["_criteria"]).attr("clear"_n)();
    py::list(G["_scope"]).attr("clear"_n)();
}

}  // namespace realmguard
