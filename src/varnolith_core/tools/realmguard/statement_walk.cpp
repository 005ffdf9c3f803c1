// The look through a statement before it runs (what it names, what the criteria
// cannot reach, writes inside it), the conditions an UPDATE or DELETE adds itself,
// and the do_orm_execute listener of every session (keep_to_tenant).
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

// The mappers whose rows a statement loads at its top: the one it is run for
// (also the subject of a count over a table, or of a bulk update or delete) and
// those of the entities among its columns.
py::list top_mappers(py::handle state, py::handle statement) {
    py::list mappers;
    py::object bound = state.attr("bind_mapper"_n);
    if (!bound.is_none()) mappers.append(bound);
    py::object columns = vn::getattr(statement, "_raw_columns"_n, py::tuple());
    if (!bound.is_none() && py::len(columns) < 2) return mappers;
    for (py::handle column : columns) {
        py::object entity = column.attr("_annotations"_n).attr("get"_n)("parententity");
        if (entity.is_none()) continue;
        py::object mapper = entity.attr("mapper"_n);
        if (!vn::contains(mappers, mapper)) mappers.append(mapper);
    }
    return mappers;
}

// The expressions that loader options carry: a host's own loader criteria and
// the criteria of a relationship option (`selectinload(A.bs.and_(...))`) are
// looked through with the statement; with_expression's expression is compiled
// into the statement without the loader criteria of the classes it names, so
// one that names rows with tenants cannot be kept to the tenant.
void look_into_options(py::handle element, named& found, std::vector<py::object>& more) {
    for (py::handle option : vn::getattr(element, "_with_options"_n, py::tuple())) {
        if (py::isinstance(option, G["LoaderCriteriaOption"])) {
            if (PyDict_Contains(G["_own_criteria"].ptr(), option.ptr()) == 1) continue;
            if (vn::truth(option.attr("deferred_where_criteria"_n))) continue;  // a lambda: called per entity, with its own
            more.push_back(option.attr("where_criteria"_n));
            continue;
        }
        for (py::handle load : vn::getattr(option, "context"_n, py::tuple())) {
            bool expression = false;
            py::object strategy = vn::getattr(load, "strategy"_n, py::none());  // None for defaultload()
            if (!strategy.is_none()) {
                for (py::handle part : strategy) expression = expression || vn::equal(part[py::int_(0)], "query_expression");
            }
            py::object criteria = vn::getattr(load, "_extra_criteria"_n, py::none());
            for (py::handle criterion : criteria.is_none() ? py::tuple() : criteria) {
                py::object value = py::reinterpret_borrow<py::object>(criterion);
                if (!expression) {
                    more.push_back(value);
                    continue;
                }
                named inner = look_through({value}, py::none());
                bool tenants = !inner.table.is_none();
                for (py::handle mapper : inner.mappers) {
                    tenants = tenants || !tenant_column(mapper).is_none();
                    if (!vn::contains(found.mappers, mapper)) found.mappers.append(mapper);
                }
                if (tenants && found.unreachable.is_none()) found.unreachable = py::str("with_expression");
            }
        }
    }
}

named look_through(const std::vector<py::object>& roots, py::handle by_key) {
    static PyObject* no_annotations = PyDict_New();
    static PyObject* own_parts = py::make_tuple("_correlate", "_correlate_except").release().ptr();
    named found;
    py::tuple scope = tenant_scope();
    py::object names = scope[1], links = scope[2];
    py::object table = G["TableClause"], column = G["ColumnClause"], select = G["Select"], select_base = G["SelectBase"];
    py::object from_clause = G["FromClause"];
    auto with_tenants = [&](py::handle named_table) {
        return vn::contains(named_table.attr("c"_n), "tenant_id") || vn::contains(names, named_table.attr("name"_n));
    };
    // (element, whether it lies within a SELECT of the statement's own, the tables of the relationship whose
    // join condition it lies in, or None)
    struct step {
        py::object element;
        bool within;
        py::object relation;
    };
    std::vector<step> pending;
    for (const py::object& root : roots) pending.push_back({root, false, py::none()});
    std::vector<PyObject*> seen;
    py::list links_named;
    // The table itself, or the table an alias is of.
    auto underlying = [&](py::handle from) {
        py::object inner = vn::getattr(from, "element"_n, py::none());
        return py::isinstance(inner, table) ? inner : py::reinterpret_borrow<py::object>(from);
    };
    while (!pending.empty()) {
        step now = std::move(pending.back());
        pending.pop_back();
        py::object element = now.element;
        py::object annotations = vn::getattr(element, "_annotations"_n, no_annotations);
        // an entity, or a column of a relationship's condition
        py::object entity = annotations.attr("get"_n)("parententity");
        if (entity.is_none()) entity = annotations.attr("get"_n)("parentmapper");
        if (!entity.is_none()) {
            py::object mapper = entity.attr("mapper"_n);
            if (!vn::contains(found.mappers, mapper)) found.mappers.append(mapper);
            bool aliased = vn::truth(vn::getattr(entity, "is_aliased_class"_n, py::bool_(false)));
            // an alias of the class over a SELECT of its own: that SELECT as well
            if (aliased) {
                py::object inner = vn::getattr(entity.attr("selectable"_n), "element"_n, py::none());
                if (py::isinstance(inner, select_base)) pending.push_back({inner, true, py::none()});
            }
            continue;
        }
        if (element.is(by_key) || PyDict_Contains(G["_own_conditions"].ptr(), element.ptr()) == 1) continue;
        py::object relation = now.relation;
        // The join condition of a relationship to join along (a join's target): the relationship's tables,
        // its link table among them, are its own; the host's own criteria on it are looked through.
        py::object owner_of = annotations.attr("get"_n)("proxy_owner");
        if (!owner_of.is_none()) {
            py::object property = vn::getattr(owner_of, "attrs"_n, py::dict()).attr("get"_n)(annotations.attr("get"_n)("proxy_key"));
            if (py::isinstance(property, G["RelationshipProperty"])) {
                py::list tables;
                for (py::object mapper : {py::object(property.attr("parent"_n)), py::object(property.attr("mapper"_n))}) {
                    if (!vn::contains(found.mappers, mapper)) found.mappers.append(mapper);
                    tables.append(mapper.attr("local_table"_n));
                }
                if (!property.attr("secondary"_n).is_none()) tables.append(property.attr("secondary"_n));
                relation = py::tuple(tables);
            }
        }
        // A term of a relationship's condition (a column of it carries the relationship's marks), as .any() and
        // .has() write it: its tables are the relationship's own.
        if (py::isinstance(element, G["BinaryExpression"])) {
            bool condition = false;
            for (py::object side : {py::object(element.attr("left"_n)), py::object(element.attr("right"_n))}) {
                py::object marks = vn::getattr(side, "_annotations"_n, no_annotations);
                condition = condition || vn::truth(marks.attr("get"_n)("remote")) || vn::truth(marks.attr("get"_n)("foreign")) ||
                            vn::truth(marks.attr("get"_n)("local"));
            }
            if (condition) continue;
        }
        if (py::isinstance(element, table)) {
            if (vn::contains(links, element)) {
                if (!vn::contains(links_named, element)) links_named.append(element);
            } else if (found.table.is_none() && with_tenants(element)) {
                found.table = element.attr("name"_n);
            }
            continue;
        }
        if (py::isinstance(element, column)) {
            py::object owner = vn::getattr(element, "table"_n, py::none());
            if (owner.is_none()) continue;
            if (!relation.is_none() && vn::contains(relation, underlying(owner))) continue;
            // the FROM it is a column of: a table, an alias, a subquery or a CTE
            if (!py::isinstance(owner, from_clause)) continue;
            if (std::find(seen.begin(), seen.end(), owner.ptr()) != seen.end()) continue;
            seen.push_back(owner.ptr());
            pending.push_back({owner, true, py::none()});
            continue;
        }
        // A write within the statement (an INSERT, UPDATE or DELETE in a CTE): none of
        // the checks of a write reaches it.
        bool root_element = false;
        for (const py::object& r : roots) root_element = root_element || element.is(r);
        if (!root_element && vn::truth(vn::getattr(element, "is_dml"_n, py::bool_(false))) && found.nested_write.is_none()) {
            py::object written = vn::getattr(element, "table"_n, py::none());
            if (!written.is_none() && tied_to_tenants(written)) found.nested_write = written.attr("name"_n);
        }
        // A SELECT's parts as written: the FROM list it derives from its columns
        // names the tables of ORM columns again, as tables.
        std::vector<py::object> more;
        look_into_options(element, found, more);
        for (py::object& expression : more) pending.push_back({expression, true, py::none()});
        py::object children = py::isinstance(element, select)
                                  ? vn::call(G["HasTraverseInternals"].attr("get_children"_n), element, "omit_attrs"_kw = py::handle(own_parts))
                                  : element.attr("get_children"_n)();
        bool root = false;
        for (const py::object& r : roots) root = root || element.is(r);
        bool inner = now.within || (!root && py::isinstance(element, select_base));
        // a SELECT within is the host's own, whatever it lies in
        py::object passed = py::isinstance(element, select_base) ? py::object(py::none()) : relation;
        for (py::handle child : children) pending.push_back({py::reinterpret_borrow<py::object>(child), inner, passed});
    }
    // A link table: admitted where both classes of one of its relationships are named.
    for (py::handle link : links_named) {
        bool reached = false;
        for (py::handle pair : links[link]) {
            reached = reached || (vn::contains(found.mappers, pair[py::int_(0)]) && vn::contains(found.mappers, pair[py::int_(1)]));
        }
        if (!reached && found.table.is_none() && with_tenants(link)) found.table = link.attr("name"_n);
    }
    return found;
}

// A condition the framework adds to a statement itself: the look through the
// statement passes it by (its columns are the tables', not a class's).
py::object own_condition(py::object condition) {
    PyObject* own = G["_own_conditions"].ptr();
    if (PyDict_Size(own) >= MAX_KEPT) {  // the statements kept with them are looked through again
        PyDict_Clear(own);
        PyDict_Clear(G["_named"].ptr());
    }
    if (PyDict_SetItem(own, condition.ptr(), Py_True) < 0) throw py::error_already_set();
    return condition;
}

// The tenant parameter's condition on a FROM: `from.tenant_id = :tenant`.
py::object kept_by_tenant(py::handle from) {
    return own_condition(vn::eq(from.attr("c"_n)[py::str("tenant_id")], G["_tenant_parameter"]));
}

// What an ORM UPDATE or DELETE of `mapper` adds to its WHERE, where SQLAlchemy
// places no tenant condition: each other table with tenants that its WHERE or
// its values name at their own level (an UPDATE's FROM, a DELETE's USING; a
// subquery gets the criteria itself) gets `tenant_id = :tenant`; a joined
// subclass's table is joined to the table of its tenant_id (SQLAlchemy places
// the tenant condition on that table and leaves the join out).
py::tuple kept_conditions(py::handle statement, py::handle mapper) {
    py::list conditions;
    py::list subject;
    for (py::handle table : mapper.attr("tables"_n)) subject.append(table);
    std::vector<py::object> terms;
    for (py::handle term : vn::getattr(statement, "_where_criteria"_n, py::tuple())) terms.push_back(py::reinterpret_borrow<py::object>(term));
    for (const char* part : {"_values", "_ordered_values"}) {
        py::object given = vn::getattr(statement, part, py::none());
        if (given.is_none()) continue;
        py::object pairs = PyDict_Check(given.ptr()) ? py::object(given.attr("items"_n)()) : given;
        for (py::handle pair : pairs) terms.push_back(py::reinterpret_borrow<py::object>(pair[py::int_(1)]));
    }
    py::list seen;
    for (const py::object& term : terms) {
        for (py::handle from : vn::getattr(term, "_from_objects"_n, py::list())) {
            py::object plain = from.attr("_deannotate"_n)();
            py::object table = py::isinstance(plain, G["TableClause"]) ? plain : vn::getattr(plain, "element"_n, py::none());
            if (vn::contains(subject, table) || vn::contains(seen, plain)) continue;
            seen.append(plain);
            if (!vn::contains(plain.attr("c"_n), "tenant_id")) continue;
            conditions.append(kept_by_tenant(plain));
        }
    }
    // the subclass's table joined up to the table that holds tenant_id
    py::object level = py::reinterpret_borrow<py::object>(mapper);
    while (!tenant_column(mapper).is_none() && !vn::contains(level.attr("local_table"_n).attr("c"_n), "tenant_id") && !level.attr("inherits"_n).is_none() &&
           !level.attr("inherit_condition"_n).is_none()) {
        conditions.append(own_condition(level.attr("inherit_condition"_n).attr("self_group"_n)()));
        level = level.attr("inherits"_n);
    }
    return py::tuple(conditions);
}

named named_mappers(py::handle statement, py::handle by_key, bool where_only, py::handle subject) {
    std::vector<py::object> roots;
    if (where_only) {
        for (py::handle term : statement.attr("_where_criteria"_n)) roots.push_back(py::reinterpret_borrow<py::object>(term));
    } else {
        roots.push_back(py::reinterpret_borrow<py::object>(statement));
    }
    auto look = [&] {
        named found = look_through(roots, by_key);
        if (!where_only && !subject.is_none()) found.kept = kept_conditions(statement, subject);
        return found;
    };
    py::object cache_key = statement.attr("_generate_cache_key"_n)();
    if (cache_key.is_none()) return look();
    py::object key = py::make_tuple(cache_key.attr("key"_n), py::bool_(where_only));
    PyObject* known = G["_named"].ptr();
    if (PyObject* hit = PyDict_GetItemWithError(known, key.ptr())) {
        py::tuple kept = py::reinterpret_borrow<py::tuple>(hit);
        named found{py::list(kept[0]), kept[1], kept[2], kept[3], kept[4]};
        return found;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    named found = look();
    if (PyDict_Size(known) >= MAX_KEPT) PyDict_Clear(known);
    py::tuple kept = py::make_tuple(py::tuple(found.mappers), found.table, found.unreachable, found.nested_write, found.kept);
    if (PyDict_SetItem(known, key.ptr(), kept.ptr()) < 0) throw py::error_already_set();
    return found;
}

// Whether a statement on a mapper may load rows with tenants, found once per
// mapper (until the mappers are configured again): rows of its own, of the
// classes its relationships reach at any depth (eager loaders chain), or rows
// that a column expression of any of them reads (a column_property counting
// rows, a query_expression's default).
bool reaches_tenant_rows(py::handle mapper) {
    py::object cache = G["_reached"];
    if (PyObject* hit = PyDict_GetItemWithError(cache.ptr(), mapper.ptr())) return hit == Py_True;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list reached;
    bool tenants = false;
    reached.append(mapper);
    py::object column_type = G["Column"];
    for (size_t i = 0; i < reached.size() && !tenants; ++i) {
        py::object current = reached[i];
        tenants = !tenant_column(current).is_none();
        for (py::handle kind : current.attr("self_and_descendants"_n)) {
            for (py::handle relationship : kind.attr("relationships"_n)) {
                py::object target = relationship.attr("mapper"_n);
                if (!vn::contains(reached, target)) reached.append(target);
            }
            for (py::handle attribute : kind.attr("column_attrs"_n)) {
                for (py::handle column : attribute.attr("columns"_n)) {
                    if (py::isinstance(column, column_type)) continue;
                    named found = look_through({py::reinterpret_borrow<py::object>(column)}, py::none());
                    tenants = tenants || !found.table.is_none();
                    for (py::handle other : found.mappers) {
                        if (!vn::contains(reached, other)) reached.append(other);
                    }
                }
            }
        }
    }
    if (PyDict_Size(cache.ptr()) >= MAX_KEPT) PyDict_Clear(cache.ptr());
    if (PyDict_SetItem(cache.ptr(), mapper.ptr(), tenants ? Py_True : Py_False) < 0) throw py::error_already_set();
    return tenants;
}

// A class with tenants whose own table has no tenant_id: a joined subclass, its rows the tenant's through its key.
bool joined_subclass(py::handle mapper) {
    return !tenant_column(mapper).is_none() && !vn::contains(mapper.attr("local_table"_n).attr("c"_n), "tenant_id");
}

// Whether the statement of `state` runs on a database of this dialect.
bool isolating_engine_is(py::handle state, const char* dialect) {
    py::object bind = vn::call(state.attr("session"_n).attr("get_bind"_n), "mapper"_kw = state.attr("bind_mapper"_n));
    return vn::equal(bind.attr("dialect"_n).attr("name"_n), dialect);
}

// With no user bound: whether the statement reads a table with tenants, as SQLAlchemy
// compiles it for the database it runs on: every table the compiler writes (a FROM
// at any depth, an eager load's join, a column property's subquery, the table a
// write names) is noted by the compiler hook (check_occurrence) while the context
// variable _tenant_reads holds a list. Found once per statement shape and dialect
// (SQLAlchemy's own cache key; a statement without one is compiled each time).
bool reads_tenant_tables(py::handle state) {
    py::object statement = state.attr("statement"_n);
    py::dict arguments = state.attr("bind_arguments"_n).attr("copy"_n)();
    if (!arguments.contains("clause")) arguments["clause"] = statement;
    py::object dialect = state.attr("session"_n).attr("get_bind"_n)(**arguments).attr("dialect"_n);
    py::object cache_key = statement.attr("_generate_cache_key"_n)();
    py::object key = py::none();
    PyObject* known = G["_unbound_reads"].ptr();
    if (!cache_key.is_none()) {
        key = py::make_tuple(cache_key.attr("key"_n), py::type::of(dialect), dialect.attr("name"_n));
        if (PyObject* hit = PyDict_GetItemWithError(known, key.ptr())) return hit == Py_True;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::list read;
    py::object reads = G["_tenant_reads"];
    py::object token = reads.attr("set"_n)(read);
    try {
        vn::call(statement.attr("compile"_n), "dialect"_kw = dialect);
    } catch (...) {
        reads.attr("reset"_n)(token);
        throw;
    }
    reads.attr("reset"_n)(token);
    bool tenants = py::len(read) > 0;
    if (!key.is_none()) {
        if (PyDict_Size(known) >= MAX_KEPT) PyDict_Clear(known);
        if (PyDict_SetItem(known, key.ptr(), tenants ? Py_True : Py_False) < 0) throw py::error_already_set();
    }
    return tenants;
}

// The do_orm_execute listener of every session. With isolation off, statements
// run as they are; with tenancy on and no user bound, one that reads rows of
// a class with tenants or writes them is refused (above); with isolation on and
// no tenant id, as the context check refuses it. The host's text SQL is its own.
//
// With isolation, every SELECT, UPDATE and DELETE carries the loader criteria
// of every class with tenants, and SQLAlchemy places them wherever it compiles
// one of those classes: FROM subqueries, CTEs, scalar subqueries, EXISTS,
// compound selects, aliases, column properties, the WHERE of UPDATE and
// DELETE, and the statements that load relationships and columns and refresh
// rows (they carry on the options of the statement that loaded their parents;
// the framework builds its own statements with the same option objects). An
// INSERT carries them where it computes values with SQL. What the criteria
// cannot reach is refused before it runs: a table with tenants named as a
// table, an option's expression that names rows with tenants; and so is a
// statement of a kind not known here. Writes are checked with their values.
void keep_to_tenant(py::object state) {
    py::object statement = state.attr("statement"_n);
    if (host_sql(statement)) return;
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    bool unbound = user.is_none();
    if (unbound) {
        if (!vn::truth(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n))) return leave_tenant(state);
    } else if (!vn::truth(user.attr("tenant_enabled"_n))) {
        return leave_tenant(state);
    }
    bool select = vn::truth(statement.attr("is_select"_n));
    bool dml = !select && vn::truth(statement.attr("is_dml"_n));
    bool insert = dml && vn::truth(statement.attr("is_insert"_n));
    bool update = dml && vn::truth(statement.attr("is_update"_n));
    bool remove = dml && vn::truth(statement.attr("is_delete"_n));
    if (!select && !insert && !update && !remove) {
        refuse_statement(vn::str("无法判定租户的语句（", py::type::of(statement).attr("__name__"_n), "）"));
    }

    py::object bound = state.attr("bind_mapper"_n);
    // The statements with which SQLAlchemy loads relationships, columns and refreshed
    // rows: made from the mapping and from the options of the statement that
    // loaded the parents, which were looked through then.
    bool loader = select && (vn::truth(state.attr("is_relationship_load"_n)) || vn::truth(state.attr("is_column_load"_n)));
    // The SELECT with which SQLAlchemy finds the rows that an ORM UPDATE or DELETE
    // changes (synchronize_session): the keys of its class, as table columns, under
    // the WHERE of the write and with its options.
    bool synchronizing = false;
    if (select && !bound.is_none()) {
        py::object columns = vn::getattr(statement, "_raw_columns"_n, py::tuple());
        synchronizing = py::len(columns) > 0 && py::object(columns[py::int_(-1)]).is(bound.attr("select_identity_token"_n));
    }

    // Whether it may load rows with tenants; what it names that the criteria cannot reach is refused.
    bool tenant_rows = false;
    bool names_tenants = false;  // it names a class with tenants itself
    py::tuple kept;  // the tenant conditions an UPDATE or DELETE adds itself
    if (loader) {
        for (py::handle mapper : top_mappers(state, statement)) {
            tenant_rows = tenant_rows || reaches_tenant_rows(mapper);
            names_tenants = names_tenants || !tenant_column(mapper).is_none();
        }
    } else {
        py::object by_key = bound.is_none() || synchronizing ? py::object(py::none())
                                                               : py::object(bound.attr("_get_clause"_n)[py::int_(0)]);
        named found = named_mappers(statement, by_key, synchronizing, (update || remove) ? bound : py::object(py::none()));
        for (py::handle mapper : found.mappers) {
            tenant_rows = tenant_rows || reaches_tenant_rows(mapper);
            names_tenants = names_tenants || !tenant_column(mapper).is_none();
        }
        if (!found.nested_write.is_none()) {
            if (unbound) refuse_without_user();
            refuse_statement(vn::str("CTE 中的写语句（表 ", found.nested_write, "；请把它写成单独的 insert/update/delete(模型类) 语句）"));
        }
        kept = found.kept;
        if (!found.unreachable.is_none()) {
            if (unbound) refuse_without_user();
            refuse_statement(vn::str(found.unreachable, "（表达式中有多租户的表）"));
        }
        if (!found.table.is_none()) {
            if (unbound) refuse_without_user();
            refuse_statement(vn::str("Core 语句（表 ", found.table, "，不是它的模型类）"));
        }
    }
    // The foreign keys an INSERT or UPDATE gives into tables with tenants, whatever table it writes.
    py::object target = dml ? bound : py::object(py::none());
    bool gives_keys = (insert || update) && !target.is_none() && py::len(flush_plan(target)[1]);
    // A DELETE, or an UPDATE of keys, of a table that others refer to: the database's rules on the rows referring.
    bool reaches = dml && !insert && !target.is_none() && py::len(referred_keys(target)) > 0;
    if (!target.is_none()) {
        tenant_rows = tenant_rows || !tenant_column(target).is_none();
        refuse_prefixes(statement, target);
        if (remove && joined_subclass(target) && isolating_engine_is(state, "sqlite")) {
            if (unbound) refuse_without_user();
            refuse_statement(vn::str("多表继承子类的 DELETE（delete(", target.attr("class_"_n).attr("__name__"_n),
                                     ")，SQLite 不支持多表 DELETE；请读出行后 db.delete(row)，或用 DataService.delete）"));
        }
    }
    if (py::len(kept)) {
        // more than one table now: SQLAlchemy finds the rows it changes with a SELECT of its own where the
        // database has no RETURNING for such a statement (MySQL, MariaDB)
        statement = statement.attr("where"_n)(*kept);
        statement = remove ? vn::call(statement.attr("execution_options"_n), "is_delete_using"_kw = true)
                           : vn::call(statement.attr("execution_options"_n), "is_update_from"_kw = true);
        state.attr("statement"_n) = statement;
    }
    if (unbound) {
        // A read: refused where it names a class with tenants or where its compiled form reads a
        // table with tenants (an eager load, a column property, a subquery); a lazy relationship to
        // such a class is refused when it loads. A write: also where its class reaches rows with
        // tenants through its relationships (what a cascade or a key would touch).
        if (names_tenants || (dml && tenant_rows) || reads_tenant_tables(state)) refuse_without_user();
        return;  // shared rows: a write is checked where a user is bound
    }
    py::object tenant = user.attr("tenant_id"_n);
    if (!vn::truth(tenant)) {
        // Isolation without a tenant: no criteria can be made. Refused as the context
        // check refuses it where rows with tenants are read or referred to.
        if (tenant_rows || gives_keys) G["TenantManager"].attr("_check_enable"_n)();
        if (reaches) check_reach(state, target, update);
        // the criteria all the same: with no tenant for their parameter they admit no row with tenants
        attach_criteria(state, statement, select, bound, tenant);
        return;
    }

    if (!target.is_none()) {
        if (gives_keys) check_statement_references(state, target, insert);
        if (!tenant_column(target).is_none()) {
            if (insert) {
                keep_insert_to_tenant(state, target, tenant);
            } else {
                check_update_or_delete(state, target, tenant, update);
            }
        }
        if (reaches) check_reach(state, target, update);
        statement = state.attr("statement"_n);
    }
    // Every statement carries the criteria, an INSERT too: its values' and its RETURNING's subqueries get them,
    // and the compiled form is checked for them (check_occurrence).
    attach_criteria(state, statement, select, bound, tenant);
}

}  // namespace realmguard
