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
// bound, a statement on a tenant-scoped class is refused. Text SQL is the host's own.
#include <vn/vn.hpp>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace {

vn::globals G;

void bind(py::object user_name, py::object tenant_id, py::object tenant_enabled) {
    G["set_current_user_info"](G["UserInfo"](user_name, tenant_id, tenant_enabled));
}

void disable(py::object) { bind(py::none(), py::none(), py::bool_(false)); }

void set(py::object, py::object user_name, py::object tenant_id) { bind(user_name, tenant_id, py::none()); }

void set_from_token(py::object, py::object user_name, py::object tenant_id, py::object tenant_enabled) {
    bind(user_name, tenant_id, tenant_enabled);
}

py::object check_enable(py::object) {
    py::object user = G["get_current_user_info"]();
    if (vn::truth(user.attr("tenant_enabled"_n)) && !vn::truth(user.attr("tenant_id"_n))) {
        vn::call(G["raise_request_validation_error"], "loc_type"_kw = "tenant_enabled",
                 "msg"_kw = "多租户模式下，tenant_id = null");
    }
    return user;
}

// The mark of a relationship whose link table's tenant is part of its join.
constexpr const char* LINK_TENANT = "varnolith_link_tenant";

// Entries kept at most in each of the caches below before they are emptied.
constexpr Py_ssize_t MAX_KEPT = 4096;

// The attribute of a mapper's rows that holds its column named tenant_id,
// whatever the attribute's own name (`tenant: Mapped[int] = mapped_column("tenant_id")`),
// or None; found once per mapper (until the mappers are configured again).
py::object tenant_key(py::handle mapper) {
    PyObject* known = G["_tenant_keys"].ptr();
    if (PyObject* hit = PyDict_GetItemWithError(known, mapper.ptr())) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object found = py::none();
    for (py::handle item : mapper.attr("columns"_n).attr("items"_n)()) {
        py::object column = item[py::int_(1)];
        if (py::isinstance(column, G["Column"]) && vn::equal(column.attr("name"_n), "tenant_id")) {
            found = item[py::int_(0)];
            break;
        }
    }
    if (PyDict_Size(known) >= MAX_KEPT) PyDict_Clear(known);
    if (PyDict_SetItem(known, mapper.ptr(), found.ptr()) < 0) throw py::error_already_set();
    return found;
}

// The column named tenant_id of a mapper's rows, or None.
py::object tenant_column(py::handle mapper) {
    py::object key = tenant_key(mapper);
    return key.is_none() ? key : py::object(mapper.attr("columns"_n)[key]);
}

// The name of the tenant attribute of a mapped class, alias or row (as the loader
// criteria hand over an entity: wrapped, its mapper under __mapper__); of another
// object, "tenant_id" where it has one; else None.
py::object tenant_name(py::handle subject) {
    py::object info = vn::call(G["inspect"], subject, "raiseerr"_kw = false);
    if (!info.is_none()) {
        py::object mapper = vn::getattr(info, "mapper"_n, py::none());
        if (!mapper.is_none()) return tenant_key(mapper);
    }
    py::object declared = vn::getattr(subject, "__mapper__"_n, py::none());
    if (!declared.is_none()) return tenant_key(declared);
    return vn::hasattr(subject, "tenant_id"_n) ? py::object(py::str("tenant_id")) : py::object(py::none());
}

// The tenant attribute of an entity, as the loader criteria's condition names it.
py::object tenant_attribute(py::object entity) {
    py::object name = tenant_name(entity);
    if (name.is_none()) throw py::attribute_error("tenant_id");
    return py::getattr(entity, name);
}

// `db_model.tenant_id == tenant`, built once per class and tenant: a SQL expression
// never changes once built, and every statement of a request filters on it (the
// user lookup, a page's rows and its count), where building it costs more than
// the rest of the filter. An entry holds the attribute it was built from and is
// built again when the class's attribute is another; a tenant that cannot be a
// key gets its expression built every time.
py::object tenant_equals(py::handle db_model, py::handle tenant) {
    static PyObject* known = PyDict_New();
    py::object attribute = tenant_attribute(py::reinterpret_borrow<py::object>(db_model));
    // The type too: 1 and True are the same key to a dictionary, not the same value to a statement.
    py::tuple key = py::make_tuple(db_model, py::type::of(tenant), tenant);
    PyObject* entry = PyDict_GetItemWithError(known, key.ptr());
    if (!entry && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return vn::eq(attribute, tenant);
    }
    if (entry && PyTuple_GET_ITEM(entry, 0) == attribute.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
    }
    py::object condition = vn::eq(attribute, tenant);
    if (PyDict_Size(known) >= MAX_KEPT) PyDict_Clear(known);
    if (PyDict_SetItem(known, key.ptr(), py::make_tuple(attribute, condition).ptr()) < 0) {
        throw py::error_already_set();
    }
    return condition;
}

// db_model.tenant_id == <the context's tenant>, when isolation applies; else None.
py::object tenant_condition(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable"_n)();
    if (vn::truth(user.attr("tenant_enabled"_n)) && vn::truth(user.attr("tenant_id"_n))) {
        return tenant_equals(db_model, user.attr("tenant_id"_n));
    }
    return py::none();
}

py::object apply_tenant_condition(py::object cls, py::object db_model, py::object conditions) {
    if (tenant_name(db_model).is_none()) return conditions;
    py::object tenant = tenant_condition(cls, db_model);
    return tenant.is_none() ? conditions : G["and_"](tenant, conditions);
}

py::object get_tenant_condition(py::object cls, py::object db_model) {
    if (tenant_name(db_model).is_none()) return py::none();
    return tenant_condition(cls, db_model);
}

[[noreturn]] void refuse_other_tenant() {
    vn::call(G["raise_permission_exception"], "message"_kw = "无权操作其他租户数据",
             "errors"_kw = "当前用户的租户与数据的租户信息不一致");
    throw std::logic_error("raise_permission_exception returned");
}

// What "now" means for a column of this SQL type; None for a column of any other
// values. A column that keeps aware date-times gets the aware time in UTC.
py::object now_for(py::handle sa_type) {
    py::object datetime = G["datetime"], date = G["date"], time = G["time"];
    py::object value_type = G["get_column_python_type"](sa_type);
    if (vn::truth(G["is_aware_datetime_type"](sa_type))) return datetime.attr("now"_n)(G["timezone"].attr("utc"_n));
    if (value_type.is(datetime)) return datetime.attr("now"_n)();
    if (value_type.is(date)) return date.attr("today"_n)();
    if (value_type.is(time)) return datetime.attr("now"_n)().attr("time"_n)();
    return py::none();
}

// A row that the database has not stored yet: one without an identity.
bool not_yet_stored(py::handle row) {
    py::object state = vn::call(G["inspect"], row, "raiseerr"_kw = false);
    return state.is_none() || !vn::truth(state.attr("has_identity"_n));
}

// `field` of the row set to "now" as the type of its column says (nothing for a
// column of other values).
void stamp_time(py::handle row, const char* field) {
    py::object column = row.attr("__table__"_n).attr("c"_n)[py::str(field)];
    py::object now = now_for(column.attr("type"_n));
    if (!now.is_none()) py::setattr(row, field, now);
}

void set_field_with_user_and_tenant(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable"_n)();
    py::object name = tenant_name(db_model);
    if (!name.is_none()) {
        py::object row_tenant = py::getattr(db_model, name);
        if (!vn::truth(row_tenant)) {
            py::setattr(db_model, name, user.attr("tenant_id"_n));
        } else if (vn::truth(user.attr("tenant_id"_n)) && vn::truth(vn::ne(user.attr("tenant_id"_n), row_tenant))) {
            refuse_other_tenant();
        }
    }
    if (vn::hasattr(db_model, "create_by"_n) && !vn::truth(db_model.attr("create_by"_n))) {
        db_model.attr("create_by"_n) = user.attr("user_name"_n);
    }
    if (vn::hasattr(db_model, "update_by"_n)) db_model.attr("update_by"_n) = user.attr("user_name"_n);
    if (vn::hasattr(db_model, "update_at"_n)) stamp_time(db_model, "update_at");
    // The creation time of a row about to be inserted, unless its model's own
    // default already gave one.
    if (vn::hasattr(db_model, "create_at"_n) && !vn::truth(db_model.attr("create_at"_n)) && not_yet_stored(db_model)) {
        stamp_time(db_model, "create_at");
    }
}

void check_permission(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable"_n)();
    py::object name = tenant_name(db_model);
    if (name.is_none()) return;
    if (vn::truth(vn::ne(py::getattr(db_model, name), user.attr("tenant_id"_n)))) refuse_other_tenant();
}

// ---- every ORM statement of a session kept to the tenant ------------------------------


// The tenant of the bound context with isolation, else None: the value of the
// tenant parameter of the loader criteria and of the link tables' joins, read
// each time a statement runs, and the default of a link row's tenant_id.
py::object bound_tenant() {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    if (user.is_none() || !vn::truth(user.attr("tenant_enabled"_n))) return py::none();
    return user.attr("tenant_id"_n);
}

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

// ---- what cannot be kept to the tenant -------------------------------------------------

// A statement that no tenant condition can keep to the tenant is a mistake of the
// code that runs it, refused before it runs (code 500): what it was, and how to
// do it instead.
[[noreturn]] void refuse_statement(py::handle what) {
    vn::raise(vn::call(G["ServiceErrorException"],
        "message"_kw = vn::str("不能限定在当前租户内的语句，未执行: ", what),
        "errors"_kw = py::str("请改用模型类的 ORM 语句（select/insert/update/delete(模型类)）或 DataService；"
                                    "确需跨租户时，在 TenantManager.disable() 之下执行")));
}

// Whether the bound context isolates tenants.
bool isolating() {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    return !user.is_none() && vn::truth(user.attr("tenant_enabled"_n));
}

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

// Session._identity_lookup, where Session.get, the lazy load of a many-to-one
// relationship and the refresh of one look for a row in the session before they
// send SQL: a row with tenants that the session holds is handed out only while its
// tenant is the tenant of the bound context with isolation (with isolation off,
// any row). Another is not found there: the statement that then loads it carries
// the criteria, which find the row if the context may see it. A session thus never
// hands out a row it read under TenantManager.disable() or for another tenant
// after the context changed, however long it kept it (expire_on_commit=False too).
py::object identity_lookup(py::object self, py::object mapper, py::tuple args, py::dict kwargs) {
    py::object found = G["_session_identity_lookup"](self, mapper, *args, **kwargs);
    if (found.is_none() || !vn::truth(vn::call(G["inspect"], found, "raiseerr"_kw = false))) return found;
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    if (!user.is_none() && !vn::truth(user.attr("tenant_enabled"_n))) return found;
    if (user.is_none() && !vn::truth(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n))) return found;
    py::object state = G["instance_state"](found);
    py::object key = tenant_key(state.attr("mapper"_n));
    if (key.is_none()) return found;  // a shared row
    py::object held = state.attr("dict"_n).attr("get"_n)(key, G["NO_VALUE"]);
    py::object tenant = user.is_none() ? py::object(py::none()) : py::object(user.attr("tenant_id"_n));
    if (!held.is(G["NO_VALUE"]) && !tenant.is_none() && vn::equal(held, tenant)) return found;
    return py::none();
}

// ---- what isolation knows of the mapped classes ----------------------------------------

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

// ---- what a statement names ---------------------------------------------------------------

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

// Whether a table holds tenants' data or is tied to it: rows with tenant_id, rows
// of a class with tenants through their key (a joined subclass's table), keys
// into such a table, or keys of other tables into it.
bool tied_to_tenants(py::handle table);

named look_through(const std::vector<py::object>& roots, py::handle by_key);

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

// What look_through found, kept by the statement's cache key (its structure,
// without the values of its parameters): SQLAlchemy keeps that key on the
// statement and finds its compiled form with it.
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

named named_mappers(py::handle statement, py::handle by_key, bool where_only, py::handle subject = py::none()) {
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
py::object given_value(py::handle value, py::handle row = py::none()) {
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
bool stamp_needed(py::handle value, py::handle tenant, py::handle row = py::none()) {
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

// ---- the keys a statement writes, and the rows a statement deletes ----------------------

// Defined with the flush's checks below.
py::tuple flush_plan(py::handle mapper);
py::handle crudhub();
void refuse_reaching_other_tenants(py::object session, py::object db_model, py::object condition,
                                   py::object primary_id, py::object changed);
py::object referred_keys(py::handle mapper);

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

// With tenancy on and no user bound to the context (a route without the token
// check, a dependency that runs before it, start-up or background code), a
// statement that may load or write rows of a class with tenants is refused as
// reading the context refuses it: HTTPException 401. TenantManager.disable()
// lifts the isolation instead.
[[noreturn]] void refuse_without_user() {
    G["get_current_user_info"]();
    throw std::logic_error("get_current_user_info answered without a user bound");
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

// ---- where the tenant condition landed, read on the compiled statement -----------------------
//
// The criteria above are SQLAlchemy's to place; what it placed is checked where it
// compiles the statement (once per statement shape: the compiled form is cached,
// and so is this verdict with it). Every time a table of tenants' data is written
// into a FROM (of a SELECT at any depth, a CTE, an UPDATE, its FROM, a DELETE, its
// USING) of a statement that carries the criteria, the conditions of that FROM's
// own level must keep its rows to the tenant: a term `tenant_id = :tenant` of that
// table (or alias) in the WHERE, in the ON of an inner join over it, or in the ON
// of an outer join whose optional side holds it; a joined subclass's table is kept
// by its key's join to a kept table of its base. Else the statement is refused
// before it runs.

// The terms of a condition joined by AND (through parentheses).
void conjuncts(py::handle condition, py::list& out) {
    if (condition.is_none()) return;
    py::object term = py::reinterpret_borrow<py::object>(condition);
    while (py::isinstance(term, G["Grouping"])) term = term.attr("element"_n);
    if (py::isinstance(term, G["BooleanClauseList"]) && py::object(term.attr("operator"_n)).is(G["operators"].attr("and_"_n))) {
        for (py::handle part : term.attr("clauses"_n)) conjuncts(part, out);
        return;
    }
    out.append(term);
}

// An element as written, not its annotated or cloned copy.
py::object plain(py::handle element) { return element.attr("_deannotate"_n)().attr("_de_clone"_n)(); }

// Whether `target` lies within the FROM `node`; the terms of the ON clauses on the
// way that keep its rows go to `out`.
bool lies_within(py::handle node, py::handle target, py::list& out) {
    if (py::isinstance(node, G["FromGrouping"])) return lies_within(node.attr("element"_n), target, out);
    if (py::isinstance(node, G["Join"])) {
        bool full = vn::truth(node.attr("full"_n)), outer = vn::truth(node.attr("isouter"_n));
        for (bool right : {false, true}) {
            py::list below;
            if (!lies_within(node.attr(right ? "right" : "left"), target, below)) continue;
            if (!full && (!outer || right)) conjuncts(node.attr("onclause"_n), below);
            for (py::handle term : below) out.append(term);
            return true;
        }
        return false;
    }
    return plain(node).is(target);
}

bool is_tenant_parameter(py::handle value) {
    py::object inner = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(inner, G["Cast"])) inner = inner.attr("clause"_n);
    return py::isinstance(inner, G["BindParameter"]) && py::object(inner.attr("callable"_n)).is(G["_bound_tenant"]);
}

// The FROM (deannotated) a column expression is a column of, or None.
py::object from_of(py::handle side) {
    py::object table = vn::getattr(side, "table"_n, py::none());
    return table.is_none() ? table : plain(table);
}

bool keeps(py::handle term, py::handle occurrence);

// `or_(:tenant IS NULL, link.tenant_id = :tenant)`: the term of a link table's join, which
// with a tenant bound (the criteria's case) is its equality.
bool keeps_any(py::handle term, py::handle occurrence) {
    bool kept = false;
    for (py::handle part : term.attr("clauses"_n)) {
        if (keeps(part, occurrence)) {
            kept = true;
            continue;
        }
        if (!py::isinstance(part, G["BinaryExpression"]) || !py::object(part.attr("operator"_n)).is(G["operators"].attr("is_"_n)) ||
            !is_tenant_parameter(part.attr("left"_n))) {
            return false;
        }
    }
    return kept;
}

// A term `occurrence.tenant_id = :tenant`.
bool keeps(py::handle term, py::handle occurrence) {
    if (py::isinstance(term, G["BooleanClauseList"]) && py::object(term.attr("operator"_n)).is(G["operators"].attr("or_"_n))) {
        return keeps_any(term, occurrence);
    }
    if (!py::isinstance(term, G["BinaryExpression"]) || !py::object(term.attr("operator"_n)).is(G["operators"].attr("eq"_n))) return false;
    py::object left = term.attr("left"_n), right = term.attr("right"_n);
    for (auto [column, value] : {std::pair{left, right}, std::pair{right, left}}) {
        if (!is_tenant_parameter(value)) continue;
        if (!vn::equal(vn::getattr(column, "name"_n, py::none()), "tenant_id")) continue;
        if (from_of(column).is(occurrence)) return true;
    }
    return false;
}

// Whether the key column `own` of a joined subclass's table refers to `other`.
bool refers_to(py::handle own, py::handle other) {
    py::object targets = plain(other).attr("proxy_set"_n);
    for (py::handle column : plain(own).attr("proxy_set"_n)) {
        if (!vn::truth(vn::getattr(column, "primary_key"_n, py::bool_(false)))) continue;
        for (py::handle key : vn::getattr(column, "foreign_keys"_n, py::set())) {
            py::object target;
            try {
                target = key.attr("column"_n);
            } catch (py::error_already_set& e) {
                if (!e.matches(G["NoReferenceError"])) throw;
                continue;
            }
            for (py::handle candidate : targets) {
                if (candidate.is(target)) return true;
            }
        }
    }
    return false;
}

bool kept_in(py::handle occurrence, int kind, const py::list& terms, py::handle entry, int depth);

// The terms that keep the rows of `occurrence` at the level of a compiler's stack entry.
py::list level_terms(py::handle entry, py::handle occurrence) {
    py::list terms;
    py::object level = entry[py::str("selectable")];
    conjuncts(vn::getattr(level, "whereclause"_n, py::none()), terms);
    py::object state = entry.attr("get"_n)("compile_state");
    py::list froms(state.is_none() ? py::list() : py::list(vn::getattr(state, "froms"_n, py::list())));
    py::object subject = vn::getattr(level, "table"_n, py::none());
    if (!subject.is_none()) froms.append(subject);
    for (py::handle from : froms) {
        if (lies_within(from, occurrence, terms)) break;
    }
    return terms;
}

bool kept_in(py::handle occurrence, int kind, const py::list& terms, py::handle entry, int depth) {
    for (py::handle term : terms) {
        if (keeps(term, occurrence)) return true;
    }
    if (kind != 2 || depth > 4) return false;
    // a joined subclass's table: its key's join to a kept table of its base
    for (py::handle term : terms) {
        if (!py::isinstance(term, G["BinaryExpression"]) || !py::object(term.attr("operator"_n)).is(G["operators"].attr("eq"_n))) continue;
        py::object left = term.attr("left"_n), right = term.attr("right"_n);
        for (auto [own, other] : {std::pair{left, right}, std::pair{right, left}}) {
            if (!from_of(own).is(occurrence)) continue;
            py::object base = from_of(other);
            if (base.is_none() || base.is(occurrence) || !refers_to(own, other)) continue;
            py::object table = py::isinstance(base, G["TableClause"]) ? base : plain(base.attr("element"_n));
            int base_kind = tenant_table_kind(table);
            if (base_kind && kept_in(base, base_kind, level_terms(entry, base), entry, depth + 1)) return true;
        }
    }
    return false;
}

// Whether the statement a compiler compiles carries the criteria: it runs with isolation.
bool carries_criteria(py::handle compiler) {
    py::object statement = vn::getattr(compiler, "statement"_n, py::none());
    PyObject* own = G["_own_criteria"].ptr();
    for (py::handle option : vn::getattr(statement, "_with_options"_n, py::tuple())) {
        if (PyDict_Contains(own, option.ptr()) == 1) return true;
    }
    return false;
}

// The compiler's visit of a Table (the extension hook of every dialect's compiler).
py::object check_occurrence(py::object element, py::object compiler, py::dict arguments) {
    if (vn::truth(arguments.attr("get"_n)("asfrom")) && vn::hasattr(compiler, "stack"_n) && carries_criteria(compiler)) {
        py::object table = plain(element);
        int kind = tenant_table_kind(table);
        py::list stack = compiler.attr("stack"_n);
        if (kind && py::len(stack)) {
            py::object alias = arguments.attr("get"_n)("enclosing_alias");
            py::object occurrence = table;
            if (!alias.is_none() && plain(alias.attr("element"_n)).is(table)) occurrence = plain(alias);
            py::object entry = stack[py::int_(-1)];
            if (!kept_in(occurrence, kind, level_terms(entry, occurrence), entry, 0)) {
                py::object level = entry[py::str("selectable")];
                refuse_statement(vn::str("表 ", table.attr("name"_n), " 在 ", py::type::of(level).attr("__name__"_n),
                                         " 中的一处没有租户条件"));
            }
        }
    }
    return compiler.attr("visit_table"_n)(element, **arguments);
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

// The do_orm_execute listener of every session. With isolation off, statements
// run as they are; with tenancy on and no user bound, one that may load or
// write rows of a class with tenants is refused (above); with isolation on and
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
    py::tuple kept;  // the tenant conditions an UPDATE or DELETE adds itself
    if (loader) {
        for (py::handle mapper : top_mappers(state, statement)) tenant_rows = tenant_rows || reaches_tenant_rows(mapper);
    } else {
        py::object by_key = bound.is_none() || synchronizing ? py::object(py::none())
                                                               : py::object(bound.attr("_get_clause"_n)[py::int_(0)]);
        named found = named_mappers(statement, by_key, synchronizing, (update || remove) ? bound : py::object(py::none()));
        for (py::handle mapper : found.mappers) tenant_rows = tenant_rows || reaches_tenant_rows(mapper);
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
        if (tenant_rows) refuse_without_user();
        return;  // a write of shared rows: checked where a user is bound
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
    PyDict_Clear(G["_own_conditions"].ptr());
    PyDict_Clear(G["_tenant_keys"].ptr());
    py::list(G["_criteria"]).attr("clear"_n)();
    py::list(G["_scope"]).attr("clear"_n)();
}

}  // namespace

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
namespace {

// Rows attached to a session without being loaded, until a flush has found them in the tenant.
constexpr const char* ATTACHED = "tenant_unverified";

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

// One row of a flush, with its state and its mapper's plan.
struct flushed {
    py::object row, state;
    py::tuple plan;
    bool with_tenants;  // a row of a class with tenants
    bool refers;        // a row with keys or relationships to rows with tenants
    bool referred;      // a row of a table that other tables refer to
};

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

// Tables followed through keys that cascade, at most this deep below the rows deleted
// or changed; below that, rows still reached refuse the statement.
constexpr int CASCADE_DEPTH = 8;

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
rows, ON CONFLICT DO UPDATE, the legacy bulk_* methods) raises
ServiceErrorException (code 500) before it runs; with no user bound, an ORM
statement on a tenant-scoped class raises AuthException (code 401). Text SQL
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
