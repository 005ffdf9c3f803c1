// DataService: create, read, update and delete one row of any table model
// class through the caller's asynchronous session, and the first row that
// matches column conditions.
//
// Two layers: the primitives (db_insert, db_get, db_update, db_delete) work
// inside the caller's transaction and report a missing row as None or False;
// the public operations (create, read, update, delete) raise
// DataNotFoundException for a missing row, commit when auto_commit is true and
// convert the row with response_class. Every operation reaches the others
// through the class it was invoked on, so a derived service may redefine them.
//
// What the server owns is never taken from an input: the tenant and audit
// stamps on any write, the primary key on an update. A foreign key must point at
// a row the user may see, a delete that the database refuses because other rows
// still refer to the row is answered as a conflict, and every row the session
// loads keeps to the user's tenant (TenantManager's session-wide criteria, which
// the statements built here carry from the start). A row of another tenant
// asked for by its key is refused (403), not reported as missing.
//
// A reply class may show the table's relationships as nested reply classes, at
// any depth, and deferred columns or columns of a subclass: whatever way a
// relationship loads, what the reply shows is loaded before it is built.
//
// `query` answers a structured query request with a list, a page and its total
// (unless the request declines it), a cursor page (QueryBuilder's), or a tree;
// `_get_select` and `_get_select_count` build its statements. A tree's children
// come only from a class that a table route serves and that the user may query
// there, shaped as that route shows them.
#include <vn/vn.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

vn::globals G;

// The field values of an input: a dictionary as it is, a model's explicitly set fields.
py::object field_values(py::object input) {
    if (py::isinstance<py::dict>(input)) return input;
    return vn::call(input.attr("model_dump"_n), "exclude_unset"_kw = true);
}

bool given(py::handle response_class) { return !response_class.is_none(); }

// The attribute names of the primary key's columns.
py::list key_names(py::handle model_class) {
    py::object mapper = G["inspect"](model_class);
    py::list names;
    for (py::handle column : mapper.attr("primary_key"_n)) {
        names.append(mapper.attr("get_property_by_column"_n)(column).attr("key"_n));
    }
    return names;
}

// The field values of an input that a write may take: never the tenant and audit
// stamps, and on an update never the primary key. A new dictionary: the
// caller's input stays as it is.
py::dict writable_values(py::object input, py::handle model_class, bool update) {
    py::object server_fields = G["SERVER_FIELDS"];
    py::list keys = update ? key_names(model_class) : py::list();
    py::dict writable;
    for (py::handle item : field_values(input).attr("items"_n)()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (vn::contains(server_fields, pair[0]) || vn::contains(keys, pair[0])) continue;
        writable[pair[0]] = pair[1];
    }
    return writable;
}

// ---- schema and key helpers ------------------------------------------------------

// SQLite knows no schemas: a table met through a SQLite session loses its schema,
// for the rest of the process.
void reset_schema(py::object db, py::object db_model_class) {
    if (vn::equal(G["dialect_of"](db), "sqlite")) {
        db_model_class.attr("__table__"_n).attr("schema"_n) = py::none();
    }
}

// The primary key's column name, the list of names of a composite key, or None.
py::object get_primary_key_name(py::object, py::object model_class) {
    py::list names;
    for (py::handle column : model_class.attr("__table__"_n).attr("primary_key"_n).attr("columns"_n)) {
        names.append(column.attr("name"_n));
    }
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

[[noreturn]] void raise_data_not_found(py::object cls, py::int_ primary_id, py::object model_class, py::str message) {
    py::object primary_field = cls.attr("get_primary_key_name"_n)(model_class);
    py::str prefix = vn::truth(message) ? message : py::str("数据不存在");
    py::object class_name = model_class.attr("__name__"_n);
    py::str text = vn::str(prefix, "「", class_name, "」,请确认 primary_id 真实存在");
    vn::raise(vn::call(G["DataNotFoundException"], "message"_kw = text, "model_class"_kw = class_name,
                       "primary_field"_kw = primary_field,
                       "primary_id"_kw = primary_id));
}

// ---- references to other rows -------------------------------------------------------

// The foreign-key constraints of a table, in the order of their first columns.
py::list foreign_key_constraints(py::handle table) {
    py::list constraints;
    for (py::handle column : table.attr("columns"_n)) {
        for (py::handle key : column.attr("foreign_keys"_n)) {
            py::object constraint = key.attr("constraint"_n);
            if (!vn::contains(constraints, constraint)) constraints.append(constraint);
        }
    }
    return constraints;
}

// The columns a constraint refers to; None when the referred table is not known
// to the metadata (the database's own key still stands guard then).
py::object referred_columns(py::handle constraint) {
    py::list columns;
    try {
        for (py::handle key : constraint.attr("elements"_n)) columns.append(key.attr("column"_n));
    } catch (py::error_already_set& e) {
        if (!e.matches(G["NoReferenceError"])) throw;
        return py::none();
    }
    return columns;
}

// The refusal that the database's own integrity error is answered with (a
// reference to a missing row, a delete of a row still referred to), as the
// framework's exception: the same reply whoever finds it first.
py::object integrity_refusal(int code, py::handle message, py::handle errors) {
    return G["VarnolithException"](code, "IntegrityError", message, errors);
}

// A foreign key that points at no row the user may see: the field in the list
// of a validation failure.
[[noreturn]] void refuse_reference(py::handle field) {
    py::dict entry;
    entry["field"] = field;
    entry["message"] = "引用的数据不存在";
    py::list errors;
    errors.append(entry);
    vn::raise(integrity_refusal(422, vn::str("引用的数据不存在: ", field), errors));
}

// The attribute of `column` on rows of `mapper`'s class.
py::object field_of(py::handle mapper, py::handle column) {
    return mapper.attr("get_property_by_column"_n)(column).attr("key"_n);
}

// A row added to the session and not yet written whose `columns` hold `values`
// (and of `tenant`, unless None): it exists once the session writes it.
bool pending_row(py::handle db, py::handle columns, py::handle values, py::handle tenant) {
    py::object referred = columns[py::int_(0)].attr("table"_n);
    for (py::handle row : db.attr("new"_n)) {
        py::object mapper = G["inspect"](py::type::of(row));
        if (!py::object(mapper.attr("local_table"_n)).is(referred)) continue;
        // the attribute of its column tenant_id, whatever its name
        bool same = tenant.is_none() ||
                    vn::equal(py::getattr(row, field_of(mapper, referred.attr("c"_n).attr("tenant_id"_n)), py::none()), tenant);
        for (size_t i = 0; same && i < py::len(columns); ++i) {
            same = vn::equal(py::getattr(row, field_of(mapper, columns[py::int_(i)])), values[py::int_(i)]);
        }
        if (same) return true;
    }
    return false;
}

// The first referred column of a stored row whose `columns` hold `values` (and of
// `tenant`, unless None), on a connection whose dialect `bound` has.
py::object row_lookup(py::handle bound, py::handle columns, py::handle values, py::handle tenant) {
    py::object referred = columns[py::int_(0)].attr("table"_n);
    if (vn::equal(bound.attr("dialect"_n).attr("name"_n), "sqlite")) referred.attr("schema"_n) = py::none();
    py::list conditions;
    for (size_t i = 0; i < py::len(columns); ++i) conditions.append(vn::eq(columns[py::int_(i)], values[py::int_(i)]));
    if (!tenant.is_none()) conditions.append(vn::eq(referred.attr("c"_n).attr("tenant_id"_n), tenant));
    return G["sa_select"](columns[py::int_(0)]).attr("where"_n)(*conditions).attr("limit"_n)(1);
}

// A stored row whose `columns` hold `values` (and of `tenant`, unless None).
vn::coro<bool> stored_row(py::object db, py::object columns, py::object values, py::object tenant) {
    py::object statement = row_lookup(db.attr("bind"_n), columns, values, tenant);
    // The session's connection, not the session: nothing of it is flushed before the write is checked.
    py::object connection = co_await db.attr("connection"_n)();
    py::object found = co_await connection.attr("execute"_n)(statement);
    co_return !found.attr("first"_n)().is_none();
}

// The same on a synchronous session (as a flush runs it), through its connection.
bool stored_row_now(py::object session, py::object columns, py::object values, py::object tenant) {
    py::object connection = session.attr("connection"_n)();
    py::object statement = row_lookup(connection, columns, values, tenant);
    return !connection.attr("execute"_n)(statement).attr("first"_n)().is_none();
}

// References found in the database since the session last flushed: the flush
// checks the keys of its rows once more and takes these as they are (a row's
// tenant never changes, and the database's own key keeps a row from going).
constexpr const char* CONFIRMED = "confirmed_references";

// (referred table, values, tenant), or None when the values cannot be a key.
py::object confirmed_key(py::handle columns, py::handle values, py::handle tenant) {
    py::tuple key = py::make_tuple(columns[py::int_(0)].attr("table"_n),
                                   py::tuple(py::reinterpret_borrow<py::object>(values)), tenant);
    if (PyObject_Hash(key.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return key;
}

bool confirmed(py::handle db, py::handle key) {
    if (key.is_none()) return false;
    py::object known = db.attr("info"_n).attr("get"_n)(CONFIRMED);
    return !known.is_none() && vn::contains(known, key);
}

void confirm(py::handle db, py::handle key) {
    if (!key.is_none()) db.attr("info"_n).attr("setdefault"_n)(CONFIRMED, py::set()).attr("add"_n)(key);
}

void forget_confirmed_references(py::object session) { session.attr("info"_n).attr("pop"_n)(CONFIRMED, py::none()); }

// A foreign key of a row that only the database can confirm.
struct reference {
    py::object field;    // the key's first field, which a refusal names
    py::object columns;  // the columns it refers to
    py::list values;     // the row's values for them
    py::object tenant;   // the tenant the referred row must belong to, or None
};

// Every foreign key of the row that gets a value must point at a row that the
// user may see: one that exists (stored, or added to the session before) and,
// in a table with tenants, belongs to the user's tenant. Anything else is
// refused as if that row did not exist, before the write. `changes` are an
// update's values (only the keys they change are looked at), None for a new
// row (every key that holds a value). The keys that only the database can
// confirm are answered; `tenants_only` leaves out keys into tables without
// tenants (the database's own key refuses a missing row there).
std::vector<reference> references_to_look_up(py::handle db, py::handle model_class, py::handle row,
                                             py::handle changes, bool tenants_only) {
    std::vector<reference> lookups;
    py::object mapper = G["inspect"](model_class);
    py::object table = model_class.attr("__table__"_n);
    for (py::handle constraint : foreign_key_constraints(table)) {
        py::list fields, values;
        bool changed = changes.is_none(), complete = true;
        for (py::handle column : constraint.attr("columns"_n)) {
            py::object field = field_of(mapper, column);
            bool given_now = !changes.is_none() && vn::contains(changes, field);
            py::object value = given_now ? py::object(changes[field]) : py::getattr(row, field);
            changed = changed || given_now;
            complete = complete && !value.is_none();
            fields.append(field);
            values.append(value);
        }
        if (!changed || !complete) continue;
        py::object columns = referred_columns(constraint);
        if (columns.is_none()) continue;

        py::object referred = columns[py::int_(0)].attr("table"_n);
        bool with_tenants = vn::contains(referred.attr("c"_n), "tenant_id");
        if (tenants_only && !with_tenants) continue;
        if (referred.is(table)) {
            // A row that names itself refers to a row that exists once it is written.
            bool itself = true;
            for (size_t i = 0; i < values.size(); ++i) {
                itself = itself && vn::equal(py::getattr(row, field_of(mapper, columns[py::int_(i)])), values[i]);
            }
            if (itself) continue;
        }
        py::object tenant = py::none();
        if (with_tenants) {
            py::object user = G["TenantManager"].attr("_check_enable"_n)();
            if (vn::truth(user.attr("tenant_enabled"_n))) tenant = user.attr("tenant_id"_n);
        }
        if (pending_row(db, columns, values, tenant)) continue;
        if (confirmed(db, confirmed_key(columns, values, tenant))) continue;
        lookups.push_back({fields[0], columns, values, tenant});
    }
    return lookups;
}

vn::coro<void> check_references(py::object db, py::object model_class, py::object row, py::object changes) {
    for (reference& lookup : references_to_look_up(db, model_class, row, changes, false)) {
        if (!co_await stored_row(db, lookup.columns, lookup.values, lookup.tenant)) refuse_reference(lookup.field);
        confirm(db, confirmed_key(lookup.columns, lookup.values, lookup.tenant));
    }
}

// check_references within a flush, on its synchronous session, for the keys
// into tables with tenants.
void check_references_now(py::object session, py::object model_class, py::object row, py::object changes) {
    for (reference& lookup : references_to_look_up(session, model_class, row, changes, true)) {
        if (!stored_row_now(session, lookup.columns, lookup.values, lookup.tenant)) refuse_reference(lookup.field);
    }
}

// The refusal of a row of another tenant, TenantManager.check_permission's.
[[noreturn]] void refuse_other_tenant() {
    vn::call(G["raise_permission_exception"], "message"_kw = "无权操作其他租户数据",
             "errors"_kw = "当前用户的租户与数据的租户信息不一致");
    throw std::logic_error("raise_permission_exception returned");
}

// ---- primitives: no commit, no refresh, a missing row is None or False -------------

py::object db_insert(py::object cls, py::object db, py::object db_model_class, py::object create_model) {
    cls.attr("_reset_schema"_n)(db, db_model_class);
    py::object row = db_model_class.attr("model_validate"_n)(writable_values(create_model, db_model_class, false));
    G["TenantManager"].attr("set_field_with_user_and_tenant"_n)(row);
    G["check_column_values"](db, db_model_class, row);
    db.attr("add"_n)(row);
    return row;
}

// Whether a statement finds a row.
bool any_row(py::object connection, py::object statement) {
    return !connection.attr("execute"_n)(statement).attr("first"_n)().is_none();
}

// Whether a row of model_class with this key is stored, whatever its tenant: a
// Core statement on the session's connection (no loader criteria reach it),
// with the database's row security lifted for the look.
bool stored_key_now(py::object session, py::object model_class, py::object primary_id) {
    py::object mapper = G["inspect"](model_class);
    py::object keys = mapper.attr("primary_key"_n);
    if (py::len(keys) != 1) return false;
    py::object key = keys[py::int_(0)];
    py::object statement = G["sa_select"](key).attr("where"_n)(vn::eq(key, primary_id)).attr("limit"_n)(1);
    py::object connection = session.attr("connection"_n)();
    return vn::truth(G["RowSecurity"].attr("run_lifted"_n)(connection, G["_any_row"], connection, statement));
}

// The row by its key within the user's tenant (the statement carries the
// tenant's loader criteria, and `options` more loader options), then checked: a
// row of another tenant already in the session comes back without a statement.
// A key that the tenant's rows do not hold but another tenant's row does is
// refused, not reported as missing; that look costs a statement on a miss only.
vn::coro<> get_row(py::object cls, py::object db, py::int_ primary_id, py::object db_model_class, py::object options) {
    cls.attr("_reset_schema"_n)(db, db_model_class);
    py::object user = G["TenantManager"].attr("_check_enable"_n)();  // no user bound: refused before any statement
    if (!vn::truth(G["key_in_range"](db, db_model_class, primary_id))) co_return py::none();  // no row has it
    py::tuple tenant = G["tenant_options"]();
    py::object row;
    if (py::len(tenant) || py::len(options)) {
        py::list all(tenant);
        for (py::handle option : options) all.append(option);
        row = co_await vn::call(db.attr("get"_n), db_model_class, primary_id, "options"_kw = all);
    } else {
        row = co_await db.attr("get"_n)(db_model_class, primary_id);
    }
    if (row.is_none()) {
        if (!vn::truth(user.attr("tenant_enabled"_n)) || G["tenant_field"](db_model_class).is_none()) co_return row;
        py::object stored = co_await db.attr("run_sync"_n)(G["_stored_key_now"], db_model_class, primary_id);
        if (vn::truth(stored)) refuse_other_tenant();
        co_return row;
    }
    G["TenantManager"].attr("check_permission"_n)(row);
    co_return row;
}

vn::coro<> db_get(py::object cls, py::object db, py::int_ primary_id, py::object db_model_class) {
    co_return co_await get_row(cls, db, primary_id, db_model_class, py::tuple());
}

vn::coro<> db_update(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                     py::object update_model) {
    py::object row = co_await vn::call(cls.attr("db_get"_n), db, primary_id, "db_model_class"_kw = model_class);
    if (row.is_none()) co_return py::none();
    py::dict values = writable_values(update_model, model_class, true);
    G["check_column_values"](db, model_class, values);
    co_await check_references(db, model_class, row, values);
    for (auto [name, value] : values) py::setattr(row, name, value);
    G["TenantManager"].attr("set_field_with_user_and_tenant"_n)(row);
    db.attr("add"_n)(row);
    co_return row;
}

vn::coro<bool> db_delete(py::object cls, py::object db, py::int_ primary_id, py::object db_model_class) {
    py::object row = co_await vn::call(cls.attr("db_get"_n), db, primary_id, "db_model_class"_kw = db_model_class);
    if (row.is_none()) co_return false;
    co_await db.attr("delete"_n)(row);
    co_return true;
}

// ---- what a reply reads of the rows ----------------------------------------------------

// What a reply class reads of rows of a table class beyond what a statement of
// the class loads by default: relationships (with what the reply class of the
// related rows reads of them), deferred columns and columns that only rows of
// a subclass have. Made once per pair of classes; `ready` once its loader
// options are complete (a reply class may nest itself).
struct reply_plan;

struct related_rows {
    py::object name;
    bool many;           // a collection, not a single row
    reply_plan* plan;    // what the reply reads of the related rows
};

struct reply_plan {
    py::tuple options;                 // loader options for a statement of the table class
    py::list maybe_unloaded;           // names that may be missing from a row's __dict__
    py::list of_subclasses;            // those of them that only rows of some subclasses have
    std::vector<related_rows> related;
    bool unique = false;               // a statement of the class loads a collection by a join
    bool loads = false;                // anything to look at on the rows
    bool ready = false;
};

// The model class that a field's declared type shows related rows as: the type
// itself, or the first one among its arguments (List[X], Optional[X], X | None).
py::object shown_as(py::handle annotation) {
    if (PyType_Check(annotation.ptr())) {
        int model = PyObject_IsSubclass(annotation.ptr(), G["_BaseModel"].ptr());
        if (model < 0) throw py::error_already_set();
        return model ? py::reinterpret_borrow<py::object>(annotation) : py::object(py::none());
    }
    for (py::handle argument : G["get_args"](annotation)) {
        py::object shown = shown_as(argument);
        if (!shown.is_none()) return shown;
    }
    return py::none();
}

// Whether reading a relationship loads it (or refuses to): its rows are loaded
// with the statement's own rows instead. None when it holds no rows to show
// (dynamic, write-only, never loaded).
py::object loaded_on_access(py::handle relationship) {
    py::object lazy = relationship.attr("lazy"_n);
    if (lazy.ptr() == Py_True) return py::bool_(true);    // "select"
    if (lazy.ptr() == Py_False) return py::bool_(false);  // "joined"
    if (lazy.is_none()) return py::none();                // "noload"
    for (const char* never : {"noload", "dynamic", "write_only"}) {
        if (vn::equal(lazy, never)) return py::none();
    }
    for (const char* on_access : {"select", "raise", "raise_on_sql"}) {
        if (vn::equal(lazy, on_access)) return py::bool_(true);
    }
    return py::bool_(false);
}

// The loader option of an eagerly loaded relationship's own strategy, under
// which the options its related rows need are chained.
py::object eager_loader(py::handle relationship) {
    py::object lazy = relationship.attr("lazy"_n);
    if (lazy.ptr() == Py_False || vn::equal(lazy, "joined")) return G["joinedload"];
    if (vn::equal(lazy, "subquery")) return G["subqueryload"];
    if (vn::equal(lazy, "immediate")) return G["immediateload"];
    return G["selectinload"];
}

// Whether a statement of the mapper's rows loads a collection by a join: its
// joined relationships and theirs, as joined loading chains.
bool joins_a_collection(py::handle mapper) {
    py::list reached;
    reached.append(mapper);
    for (size_t i = 0; i < reached.size(); ++i) {
        for (py::handle relationship : reached[i].attr("relationships"_n)) {
            py::object lazy = relationship.attr("lazy"_n);
            if (!(lazy.ptr() == Py_False || vn::equal(lazy, "joined"))) continue;
            if (vn::truth(relationship.attr("uselist"_n))) return true;
            py::object next = relationship.attr("mapper"_n);
            if (!vn::contains(reached, next)) reached.append(next);
        }
    }
    return false;
}

reply_plan* plan_of(py::handle model_class, py::handle reply_class) {
    static PyObject* known = PyDict_New();
    py::tuple key = py::make_tuple(model_class, reply_class);
    if (PyObject* hit = PyDict_GetItemWithError(known, key.ptr())) {
        return static_cast<reply_plan*>(PyCapsule_GetPointer(hit, nullptr));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    auto* plan = new reply_plan;  // kept for the process, as the classes are
    py::capsule entry(static_cast<const void*>(plan), static_cast<const char*>(nullptr));
    if (PyDict_SetItem(known, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();

    py::object mapper = vn::call(G["inspect"], model_class, "raiseerr"_kw = false);
    py::object shaping = py::reinterpret_borrow<py::object>(reply_class.is_none() ? model_class : reply_class);
    py::object fields = vn::getattr(shaping, "model_fields"_n, py::dict());
    if (mapper.is_none()) {
        plan->ready = true;
        return plan;
    }
    py::object relationships = mapper.attr("relationships"_n);
    py::object attributes = mapper.attr("attrs"_n);
    py::list descendants(mapper.attr("self_and_descendants"_n));
    py::list subclasses, options;
    for (auto [name, declaration] : py::dict(fields)) {
        if (vn::contains(relationships, name)) {
            py::object relationship = relationships[name];
            py::object on_access = loaded_on_access(relationship);
            if (on_access.is_none()) continue;
            reply_plan* nested = plan_of(relationship.attr("mapper"_n).attr("class_"_n),
                                         shown_as(declaration.attr("annotation"_n)));
            plan->maybe_unloaded.append(name);
            plan->related.push_back({py::reinterpret_borrow<py::object>(name),
                                     vn::truth(relationship.attr("uselist"_n)), nested});
            // The related rows' own needs, unless the reply nests itself: then
            // they are loaded where they are missing.
            py::tuple deeper = nested->ready ? nested->options : py::tuple();
            py::object attribute = relationship.attr("class_attribute"_n);
            py::object option = py::none();
            if (vn::truth(on_access)) {
                option = G["selectinload"](attribute);
            } else if (py::len(deeper)) {
                option = eager_loader(relationship)(attribute);
            }
            if (option.is_none()) continue;
            if (py::len(deeper)) option = option.attr("options"_n)(*deeper);
            options.append(option);
        } else if (vn::contains(attributes, name)) {
            py::object property = attributes[name];
            if (!vn::truth(vn::getattr(property, "deferred"_n, py::bool_(false)))) continue;
            plan->maybe_unloaded.append(name);
            options.append(G["undefer"](property.attr("class_attribute"_n)));
        } else {
            for (size_t i = 1; i < descendants.size(); ++i) {
                py::object descendant = descendants[i];
                if (!vn::contains(descendant.attr("attrs"_n), name)) continue;
                plan->maybe_unloaded.append(name);
                plan->of_subclasses.append(name);
                break;
            }
        }
    }
    plan->options = py::tuple(options);
    plan->unique = joins_a_collection(mapper);
    plan->loads = !plan->maybe_unloaded.empty();
    plan->ready = true;
    return plan;
}

// Whether a row has an attribute `name` (a column of its subclass).
bool has_attribute(py::handle row, py::handle name) {
    return vn::contains(G["inspect"](py::type::of(row)).attr("attrs"_n), name);
}

// Loads what a reply reads of `rows` that is not loaded yet (the rows of a
// statement built with the plan's options have it; rows that the session
// already held, or that a refresh reloaded, may not): a dictionary lookup per
// row and name where all is there, otherwise the missing attributes of a row
// loaded in one refresh, and the same for its related rows, level by level.
// Rows not stored yet are left as they are: their relationships read as empty
// without a statement.
vn::coro<void> load_for_reply(py::object db, py::object rows, reply_plan* plan) {
    if (!plan->loads) co_return;
    std::vector<std::pair<py::list, reply_plan*>> pending{{py::list(rows), plan}};
    py::set seen;
    while (!pending.empty()) {
        auto [level, wanted] = std::move(pending.back());
        pending.pop_back();
        for (py::handle row : level) {
            if (row.is_none()) continue;
            py::tuple visit = py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(row.ptr())),
                                             py::int_(reinterpret_cast<uintptr_t>(wanted)));
            if (seen.contains(visit)) continue;
            seen.add(visit);
            py::dict values = row.attr("__dict__"_n);
            py::list missing;
            for (py::handle name : wanted->maybe_unloaded) {
                if (values.contains(name)) continue;
                if (vn::contains(wanted->of_subclasses, name) && !has_attribute(row, name)) continue;
                missing.append(name);
            }
            if (!missing.empty() && vn::truth(G["inspect"](row).attr("persistent"_n))) {
                co_await vn::call(db.attr("refresh"_n), row, "attribute_names"_kw = missing);
            }
            for (const related_rows& related : wanted->related) {
                if (!related.plan->loads || !values.contains(related.name)) continue;
                py::object value = values[related.name];
                if (value.is_none()) continue;
                pending.push_back({related.many ? py::list(value) : py::list(py::make_tuple(value)), related.plan});
            }
        }
    }
}

// The rows of an entity statement, uniqued where the class loads a collection by a join.
py::object rows_of(py::object result, const reply_plan* plan) {
    return (plan && plan->unique ? result.attr("unique"_n)() : result).attr("all"_n)();
}

// ---- a write answered as committed ---------------------------------------------------
//
// Everything a reply reads of a written row is read before the commit, in the
// write's own transaction: after the COMMIT no round trip is left that could turn
// a stored row into an error (a connection lost right after it would answer 503
// for a row that is there, and a client retrying it would store it twice).

// The row written (flushed) and its columns loaded: the values the database gave
// it (a server default the INSERT's RETURNING did not bring) are read now. Its
// related rows are read again as the written keys point (load_for_reply).
vn::coro<void> written(py::object db, py::object row) {
    co_await db.attr("flush"_n)();
    py::object state = G["inspect"](row);
    py::list related;
    py::dict values = row.attr("__dict__"_n);
    for (py::handle name : state.attr("mapper"_n).attr("relationships"_n).attr("keys"_n)()) {
        if (values.contains(name)) related.append(name);
    }
    if (!related.empty()) db.attr("expire"_n)(row, related);
    py::object columns = state.attr("mapper"_n).attr("column_attrs"_n).attr("keys"_n)();
    py::list unloaded;
    py::object missing = state.attr("unloaded"_n);
    for (py::handle name : columns) {
        if (vn::contains(missing, name)) unloaded.append(name);
    }
    if (!unloaded.empty()) co_await vn::call(db.attr("refresh"_n), row, "attribute_names"_kw = unloaded);
}

// The session committed, and the row keeping what it had loaded: the commit
// expires every row of the session, and reading one again would be a statement
// after the commit.
vn::coro<void> commit_keeping(py::object db, py::object row) {
    py::dict kept;
    py::dict values = row.attr("__dict__"_n);
    for (py::handle name : G["inspect"](row).attr("mapper"_n).attr("attrs"_n).attr("keys"_n)()) {
        if (values.contains(name)) kept[name] = values[name];
    }
    co_await db.attr("commit"_n)();
    for (auto item : kept) G["set_committed_value"](row, item.first, item.second);
}

// ---- public operations ----------------------------------------------------------------

vn::coro<> create_row(py::object cls, py::object db, py::object model_class, py::object create_model,
                      py::object response_class, py::object auto_commit, py::object claim);

// With the request's idempotency key (keyledger.use_idempotency_key, taken by
// this create alone): the first reply again where the key was stored with the
// same request, else the create, whose reply is stored with its row.
vn::coro<> create(py::object cls, py::object db, py::object model_class, py::object create_model,
                  py::object response_class, py::object auto_commit) {
    py::object idempotency_key = G["take_idempotency_key"]();
    if (idempotency_key.is_none()) {
        co_return co_await create_row(cls, db, model_class, create_model, response_class, auto_commit, py::none());
    }
    py::object claim = co_await G["claim_idempotency_key"](db, idempotency_key, model_class,
                                                           writable_values(create_model, model_class, false));
    if (vn::truth(claim.attr("replayed"_n))) {
        py::object shown = given(response_class) ? response_class : model_class;
        co_return shown.attr("model_validate"_n)(claim.attr("replay"_n));
    }
    try {
        co_return co_await create_row(cls, db, model_class, create_model, response_class, auto_commit, claim);
    } catch (...) {
        std::exception_ptr failure = vn::caught();
        claim.attr("release"_n)();
        std::rethrow_exception(failure);
    }
}

vn::coro<> create_row(py::object cls, py::object db, py::object model_class, py::object create_model,
                      py::object response_class, py::object auto_commit, py::object claim) {
    py::object row = vn::call(cls.attr("db_insert"_n), db, "db_model_class"_kw = model_class,
                              "create_model"_kw = create_model);
    try {
        co_await check_references(db, model_class, row, py::none());
    } catch (...) {
        std::exception_ptr failure = vn::caught();
        if (vn::contains(db, row)) db.attr("expunge"_n)(row);  // a refused row is not left for the next commit
        std::rethrow_exception(failure);
    }
    if (vn::truth(auto_commit) || !claim.is_none()) co_await written(db, row);
    // The table class itself as response class gives the row, not a copy.
    py::object reply = row;
    if (given(response_class) && vn::truth(vn::ne(response_class, model_class))) {
        co_await load_for_reply(db, py::make_tuple(row), plan_of(model_class, response_class));
        reply = response_class.attr("model_validate"_n)(row);
    }
    if (!claim.is_none()) co_await claim.attr("record"_n)(db, reply);  // in the row's transaction
    if (vn::truth(auto_commit)) co_await commit_keeping(db, row);
    if (!claim.is_none()) claim.attr("release"_n)();
    co_return reply;
}

// Whether `cls` reads a row by its key as DataService does (a derived service
// may read it otherwise: then its own db_get is asked).
bool own_db_get(py::handle cls) {
    py::object method = cls.attr("db_get"_n);
    return py::hasattr(method, "__func__"_n) && py::object(method.attr("__func__"_n)).is(G["OWN_DB_GET"]);
}

// The row is read with what the reply shows of its related rows.
vn::coro<> read_body(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                     py::object response_class) {
    reply_plan* plan = given(response_class) ? plan_of(model_class, response_class) : nullptr;
    py::object row;
    if (plan && own_db_get(cls)) {
        row = co_await get_row(cls, db, primary_id, model_class, plan->options);
    } else {
        row = co_await vn::call(cls.attr("db_get"_n), db, primary_id, "db_model_class"_kw = model_class);
    }
    if (row.is_none()) cls.attr("_raise_data_not_found_exception"_n)(primary_id, model_class, "要读取的数据不存在");
    if (!plan) co_return row;
    co_await load_for_reply(db, py::make_tuple(row), plan);
    co_return response_class.attr("model_validate"_n)(row);
}

vn::coro<> update(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                  py::object update_model, py::object response_class, py::object auto_commit) {
    py::object row = co_await vn::call(cls.attr("db_update"_n), db, primary_id, "model_class"_kw = model_class,
                                       "update_model"_kw = update_model);
    if (row.is_none()) cls.attr("_raise_data_not_found_exception"_n)(primary_id, model_class, "要更新的数据不存在");
    if (vn::truth(auto_commit)) co_await written(db, row);
    py::object reply = row;
    if (given(response_class)) {
        co_await load_for_reply(db, py::make_tuple(row), plan_of(model_class, response_class));
        reply = response_class.attr("model_validate"_n)(row);
    }
    if (vn::truth(auto_commit)) co_await commit_keeping(db, row);
    co_return reply;
}

// The errors of a refused delete: which row of which class.
py::dict row_named(py::handle cls, py::handle primary_id, py::handle model_class) {
    py::dict errors;
    errors["model_class"] = model_class.attr("__name__"_n);
    errors["primary_field"] = cls.attr("get_primary_key_name"_n)(model_class);
    errors["primary_id"] = primary_id;
    return errors;
}

// The refusal of a delete that rows still referring to the row keep from being done.
py::object still_referred(py::handle cls, py::handle primary_id, py::handle model_class) {
    return integrity_refusal(409, py::str("数据仍被其他数据引用，不能删除"), row_named(cls, primary_id, model_class));
}

// The same for a delete that a flush refuses (on behalf of any caller).
py::object still_referred_row(py::object model_class, py::object primary_id) {
    return still_referred(G["DataService"], primary_id, model_class);
}

// The row is deleted at once (flushed), so that the database's own rules for the
// rows that refer to it decide now: the refusal of a row still referred to is a
// conflict, not a failure of the commit.
vn::coro<bool> delete_(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                       py::object auto_commit) {
    py::object deleted = co_await vn::call(cls.attr("db_delete"_n), db, primary_id, "db_model_class"_kw = model_class);
    if (!vn::truth(deleted)) cls.attr("_raise_data_not_found_exception"_n)(primary_id, model_class, "要删除的数据不存在");
    try {
        co_await db.attr("flush"_n)();
    } catch (py::error_already_set& e) {
        if (!e.matches(G["IntegrityError"])) throw;
        vn::raise_from(still_referred(cls, primary_id, model_class), e);
    }
    if (vn::truth(auto_commit)) co_await db.attr("commit"_n)();
    co_return true;
}

// ---- column query -----------------------------------------------------------------------

// One expression as it is; a sequence of expressions joined by and_, in order.
py::object conjunction(py::object condition) {
    if (py::isinstance(condition, G["ColumnElement"])) return condition;
    return G["and_"](*py::tuple(condition));
}

// The statement with the loader criteria of the user's tenant, where isolation applies.
py::object with_tenant(py::object statement) {
    py::tuple tenant = G["tenant_options"]();
    return py::len(tenant) ? statement.attr("options"_n)(*tenant) : statement;
}

vn::coro<> query_columns_body(py::object cls, py::object db, py::object model_class, py::object condition) {
    cls.attr("_reset_schema"_n)(db, model_class);
    py::object where = vn::call(G["TenantManager"].attr("apply_tenant_condition"_n),
        "db_model"_kw = model_class, "conditions"_kw = conjunction(condition));
    py::object statement = with_tenant(G["select"](model_class).attr("where"_n)(where));
    py::object result = co_await db.attr("exec"_n)(statement);
    if (joins_a_collection(G["inspect"](model_class))) result = result.attr("unique"_n)();
    co_return result.attr("first"_n)();
}

// ---- request-driven queries ------------------------------------------------------------

py::object builder() { return G["QueryBuilder"]; }

py::object tenant_condition_of(py::handle model_class) {
    return vn::call(G["TenantManager"].attr("get_tenant_condition"_n), "db_model"_kw = model_class);
}

// The request's conditions, which carry the tenant condition in front; without
// conditions, the tenant condition alone (or no filter at all). With `by_criteria`,
// the tenant is left to the loader criteria that the statement runs with (the
// caller attaches them; the listener checks where they land): the same
// condition written twice would be tested twice on every row a page scans.
py::object filtered(py::object statement, py::object query, py::object model_class, bool by_criteria = false) {
    if (!query.attr("type"_n).is_none() && !query.attr("conditions"_n).is_none()) {
        const char* where = by_criteria ? "_get_where" : "get_where";
        return statement.attr("where"_n)(builder().attr(where)(query, model_class));
    }
    py::object tenant = by_criteria ? py::none() : tenant_condition_of(model_class);
    return tenant.is_none() ? statement : statement.attr("where"_n)(tenant);
}

// The tree's child relationship loaded with the rows (kept to the user's
// tenant by the statement's criteria, as every load of it).
py::object with_children(py::object statement, py::object model_class, py::object field_children) {
    py::object children_field = builder().attr("get_relationship"_n)(model_class, field_children);
    return statement.attr("options"_n)(G["selectinload"](children_field));
}

// The statement of a request already checked (see get_select); `by_criteria` as for filtered.
py::tuple build_select(py::object query, py::object model_class, bool by_criteria = false) {
    bool tree = vn::equal(query.attr("format"_n), "tree");

    py::object selected_fields = py::list();
    py::object statement = py::none();
    if (!tree && vn::truth(query.attr("fields"_n))) {
        selected_fields = builder().attr("get_fields"_n)(query, model_class);
        // Rows of the selected columns, a single column too: select() of one column
        // would give bare values, which the shaping reads by position.
        if (vn::truth(selected_fields)) statement = G["Select"](*selected_fields);
    }
    if (statement.is_none()) statement = G["select"](model_class);

    statement = filtered(statement, query, model_class, by_criteria);
    if (vn::truth(query.attr("orderby"_n))) {
        for (py::handle term : builder().attr("get_order_by"_n)(query, model_class)) {
            statement = statement.attr("order_by"_n)(term);
        }
    }
    py::object page = query.attr("page"_n), size = query.attr("size"_n);
    if (!tree && vn::truth(page) && vn::truth(size)) {
        statement = statement.attr("offset"_n)((page - py::int_(1)) * size);
    }
    if (vn::truth(size)) statement = statement.attr("limit"_n)(size);

    py::object options = query.attr("tree"_n);
    if (vn::truth(options) && tree && vn::truth(options.attr("field_children"_n))) {
        statement = with_children(statement, model_class, options.attr("field_children"_n));
    }
    return py::make_tuple(selected_fields, statement);
}

py::tuple get_select(py::object, py::object query, py::object model_class) {
    builder().attr("check_query_request"_n)(query);
    return build_select(query, model_class);
}

py::object count_statement(py::object model_class) {
    return G["select"](G["func"].attr("count"_n)()).attr("select_from"_n)(model_class);
}

// Counts what the row statement's filter admits, before offset and limit.
py::object get_select_count(py::object, py::object query, py::object model_class) {
    return filtered(count_statement(model_class), query, model_class);
}

// The count of a page from its row statement: the same filter, the very
// condition built for the rows (no second conversion of the request's values).
py::object count_of(py::object statement, py::object model_class) {
    py::object count = count_statement(model_class);
    py::object where = statement.attr("whereclause"_n);
    return where.is_none() ? count : count.attr("where"_n)(where);
}

// Whether `cls` builds its statements as DataService does (a derived service
// may build them otherwise: then its own methods are asked).
bool own_statements(py::handle cls) {
    py::tuple own = G["OWN_STATEMENT_BUILDERS"];
    const char* names[] = {"_get_select", "_get_select_count"};
    for (size_t i = 0; i < 2; ++i) {
        py::object method = cls.attr(names[i]);
        if (!py::hasattr(method, "__func__"_n) || !py::object(method.attr("__func__"_n)).is(own[i])) return false;
    }
    return true;
}

// selected_fields, statement = pair: the statement, or the ValueError of Python's unpacking.
py::object statement_of(py::handle pair) {
    py::tuple items(py::reinterpret_borrow<py::object>(pair));
    if (items.size() > 2) vn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (items.size() < 2) {
        vn::raise(PyExc_ValueError, vn::str("not enough values to unpack (expected 2, got ", items.size(), ")"));
    }
    return items[1];
}

py::object value_or(py::object value, int fallback) { return vn::truth(value) ? value : py::int_(fallback); }

// A request answered with a tree: any format but "page", "cursor" and "list".
bool answered_as_tree(py::handle query) {
    py::object format = query.attr("format"_n);
    return !vn::equal(format, "page") && !vn::equal(format, "list") && !vn::equal(format, "cursor");
}

// The class that shapes a tree's children: the response class of a table route
// that serves the related class and that the user may query there (its
// permission object and its query action; the first such route declared).
// Children of a class that no table route serves are refused as a request
// mistake; children the user may not query, with the permission check's refusal.
py::object children_response_class(py::object model_class, py::object field_children) {
    py::object related = builder().attr("get_relationship"_n)(model_class, field_children).attr("mapper"_n).attr("class_"_n);
    py::object controller = vn::import("varnolith_core.controller.table_controller").attr("AuthController"_n);
    py::list routes = controller.attr("query_routes_of"_n)(related);
    if (routes.empty()) {
        vn::raise(G["RequestValueError"](vn::str("field_children:", field_children, " 关联的「", related.attr("__name__"_n),
                                                 "」没有表路由提供查询，不能作为子查询"),
                                         "field_children"));
    }
    py::object user_name = G["get_current_user_info"]().attr("user_name"_n);
    py::object permission = vn::import("varnolith_core.services.policydesk").attr("PermissionService"_n)();
    py::object refusal;
    for (py::handle route : routes) {
        try {
            permission.attr("has_permission"_n)(user_name, route.attr("auth_obj"_n), route.attr("auth_act"_n));
            return route.attr("response_class"_n);
        } catch (py::error_already_set& e) {
            if (!e.matches(G["PermissionException"])) throw;
            if (!refusal) refusal = e.value();
        }
    }
    vn::raise(refusal);
}

// A tree's children are read with its rows, all of them: before that, one COUNT
// of the children of the rows the statement selects, refused beyond the bound.
vn::coro<void> check_children_count(py::object db, py::object statement, py::object model_class,
                                    py::object field_children) {
    py::object parents = statement.attr("subquery"_n)();
    py::object on = py::none();
    py::object mapper = G["inspect"](model_class);
    for (py::handle key : mapper.attr("primary_key"_n)) {
        // the class's attribute, not the table's column: the statement names the class
        py::object attribute = mapper.attr("get_property_by_column"_n)(key).attr("class_attribute"_n);
        py::object same = vn::eq(attribute, parents.attr("c"_n)[key.attr("key"_n)]);
        on = on.is_none() ? same : G["and_"](on, same);
    }
    // the children under an alias of their class: the class itself where the tree's rows are its own children
    // (the loader criteria reach the alias as they reach the class)
    py::object children = builder().attr("get_relationship"_n)(model_class, field_children);
    py::object child = G["aliased"](children.attr("mapper"_n).attr("class_"_n));
    py::object count = G["sa_select"](G["func"].attr("count"_n)())
                           .attr("select_from"_n)(parents)
                           .attr("join"_n)(model_class, on)
                           .attr("join"_n)(children.attr("of_type"_n)(child));
    py::object counted = co_await db.attr("exec"_n)(count);
    long long number = counted.attr("scalar_one"_n)().cast<long long>();
    long long bound = G["MAX_TREE_CHILDREN"].cast<long long>();
    if (number > bound) {
        vn::raise(G["RequestValueError"](vn::str("树的子节点最多 ", bound, " 个，本次查询有 ", number,
                                                 " 个：请减小 size 或增加条件"),
                                         "tree.field_children"));
    }
}

// Whether a statement (a derived service's) selects whole rows of model_class alone.
bool selects_rows_of(py::handle statement, py::handle model_class) {
    py::object described = vn::getattr(statement, "column_descriptions"_n, py::list());
    return py::len(described) == 1 && py::object(described[py::int_(0)][py::str("expr")]).is(model_class);
}

// A page costs two statements on the caller's session: the rows, then the count.
// Every name of the request is checked against the table and the response class
// before any statement is built.
vn::coro<> query_body(py::object cls, py::object db, py::object query, py::object model_class,
                      py::object response_class) {
    cls.attr("_reset_schema"_n)(db, model_class);
    builder().attr("check_query_request"_n)(query);
    py::object tree = query.attr("tree"_n);
    py::object children_class = py::none();
    if (vn::truth(tree) && answered_as_tree(query) && vn::truth(tree.attr("field_children"_n))) {
        children_class = children_response_class(model_class, tree.attr("field_children"_n));
    }
    vn::call(builder().attr("check_query_names"_n), query, model_class, response_class,
             "children_response_class"_kw = children_class);
    py::object dialect = G["dialect_of"](db);
    builder().attr("check_query_values"_n)(query, model_class, dialect);
    bool own = own_statements(cls);
    // DataService's own statements run with the tenant's loader criteria (below), so that
    // they name the tenant once; a derived service's are its own
    bool by_criteria = own && py::len(G["tenant_options"]()) > 0;
    py::object statement = own ? py::object(build_select(query, model_class, by_criteria)[1])
                               : statement_of(vn::call(cls.attr("_get_select"_n), query, "model_class"_kw = model_class));
    // A cursor page: found from its cursor's row, not by offset, and never counted; in
    // two statements where the rows after the cursor's are two ranges of the order (the
    // values of a nullable column and its NULLs), the second read only when the first
    // gives less than the page.
    bool cursor_page = vn::equal(query.attr("format"_n), "cursor");
    py::object position = py::none(), rest = py::none();
    if (cursor_page) {
        py::tuple keyed = builder().attr("cursor_statement"_n)(statement, query, model_class, dialect);
        statement = keyed[0];
        position = keyed[1];
        rest = keyed[2];
    }
    if (!children_class.is_none()) co_await check_children_count(db, statement, model_class, tree.attr("field_children"_n));

    // Whole rows (no field list, or a tree) are read with what the reply shows
    // of their related rows, and a tree's children with what theirs shows.
    bool as_tree = answered_as_tree(query);
    reply_plan* plan = nullptr;
    reply_plan* children_plan = nullptr;
    if ((as_tree || !vn::truth(query.attr("fields"_n))) && (own || selects_rows_of(statement, model_class))) {
        plan = plan_of(model_class, response_class);
        if (py::len(plan->options)) {
            statement = statement.attr("options"_n)(*plan->options);
            if (!rest.is_none()) rest = rest.attr("options"_n)(*plan->options);
        }
        if (as_tree && vn::truth(tree) && vn::truth(tree.attr("field_children"_n))) {
            py::object children = builder().attr("get_relationship"_n)(model_class, tree.attr("field_children"_n));
            children_plan = plan_of(children.attr("mapper"_n).attr("class_"_n), children_class);
            if (py::len(children_plan->options)) {
                statement = statement.attr("options"_n)(G["selectinload"](children).attr("options"_n)(*children_plan->options));
            }
        }
    }
    // Run with the loader criteria of the user's tenant, which its relationship loads inherit.
    py::object rows = rows_of(co_await db.attr("exec"_n)(with_tenant(statement)), plan);
    if (!rest.is_none()) {
        py::object wanted = py::object(query.attr("size"_n)) + py::int_(1);
        py::object missing = wanted - py::int_(py::len(rows));
        if (vn::truth(vn::compare(missing, py::int_(0), Py_GT))) {
            py::object more = rows_of(co_await db.attr("exec"_n)(with_tenant(rest.attr("limit"_n)(missing))), plan);
            py::list all_rows = py::list(rows);
            for (py::handle row : more) all_rows.append(row);
            rows = all_rows;
        }
    }
    if (plan) co_await load_for_reply(db, rows, plan);
    if (children_plan && children_plan->loads) {
        py::object field_children = tree.attr("field_children"_n);
        py::list children;
        for (py::handle row : rows) {
            py::object related = row.attr("__dict__"_n).attr("get"_n)(field_children);
            if (related.is_none()) continue;
            for (py::handle child : related) children.append(child);
        }
        co_await load_for_reply(db, children, children_plan);
    }

    if (cursor_page) {
        co_return builder().attr("build_cursor_page"_n)(rows, query, model_class, response_class, position);
    }
    py::object format = query.attr("format"_n);
    if (vn::equal(format, "page")) {
        py::object shaped = builder().attr("build_list"_n)(query.attr("fields"_n), rows, model_class, response_class);
        if (query.attr("total"_n).ptr() == Py_False) {  // declined: no COUNT
            co_return vn::call(G["Paging"], "page"_kw = value_or(query.attr("page"_n), 1),
                               "size"_kw = value_or(query.attr("size"_n), 100), "total"_kw = py::none(), "rows"_kw = shaped);
        }
        py::object count = own ? count_of(statement, model_class)
                               : vn::call(cls.attr("_get_select_count"_n), query, "model_class"_kw = model_class);
        py::object paging = vn::call(G["Paging"], "page"_kw = value_or(query.attr("page"_n), 1),
                                     "size"_kw = value_or(query.attr("size"_n), 100),
                                     "rows"_kw = shaped);
        py::object counted = co_await db.attr("exec"_n)(with_tenant(count));
        paging.attr("set_total"_n)(counted.attr("one"_n)());
        co_return paging;
    }
    if (vn::equal(format, "list")) {
        co_return builder().attr("build_list"_n)(query.attr("fields"_n), rows, model_class, response_class);
    }
    co_return vn::call(builder().attr("build_tree"_n), rows, "query"_kw = query, "model_class"_kw = model_class,
                       "response_class"_kw = response_class,
                       "children_response_class"_kw = children_class);
}

// ---- reads on a replica ------------------------------------------------------------------
//
// On a data source with replicas, the SELECTs of read, query and query_columns
// go to a replica that has replayed the acting user's last write, and a replica
// that fails under the read leaves it to another or to the primary
// (replicaroute.read_on_a_replica).

vn::coro<> read_(py::object cls, py::object db, py::int_ primary_id, py::object model_class,
                 py::object response_class) {
    co_return co_await G["read_on_a_replica"](db, G["_read"], cls, db, primary_id, model_class, response_class);
}

vn::coro<> query_columns(py::object cls, py::object db, py::object model_class, py::object condition) {
    co_return co_await G["read_on_a_replica"](db, G["_query_columns"], cls, db, model_class, condition);
}

vn::coro<> query_(py::object cls, py::object db, py::object query, py::object model_class,
                  py::object response_class) {
    co_return co_await G["read_on_a_replica"](db, G["_query"], cls, db, query, model_class, response_class);
}

}  // namespace

VN_MODULE(crudhub, m) {
    G.bind(m);
    m.from("builtins", {"frozenset"});
    m.from("sqlalchemy", {"ColumnElement", "inspect"});
    m.from("sqlalchemy.sql.elements", {"BinaryExpression", "BindParameter"});
    m.from_as("sqlalchemy", "select", "sa_select");
    m.from("sqlalchemy.exc", {"IntegrityError", "NoReferenceError"});
    m.from("sqlmodel", {"and_", "func", "select"});
    m.from("sqlmodel.sql.expression", {"Select"});
    m.from("sqlalchemy.orm", {"aliased", "immediateload", "joinedload", "selectinload", "subqueryload", "undefer"});
    m.from("sqlalchemy.orm.attributes", {"set_committed_value"});
    m.from_as("varnolith_core.services.keyledger", "take_key", "take_idempotency_key");
    m.from_as("varnolith_core.services.keyledger", "claim", "claim_idempotency_key");
    m.from("typing", {"get_args"});
    m.from_as("pydantic", "BaseModel", "_BaseModel");
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.exception.faultkinds",
           {"DataNotFoundException", "PermissionException", "VarnolithException", "raise_permission_exception"});
    m.from("varnolith_core.app.callerscope", {"get_current_user_info"});
    m.from("varnolith_core.tools.realmguard", {"TenantManager", "tenant_field", "tenant_options"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity"});
    m.from("varnolith_core.engine.replicaroute", {"read_on_a_replica"});
    // the reads themselves, as read_on_a_replica runs them
    m.set("_read", vn::function(m, "_read", "(cls, db, primary_id, model_class, response_class)", read_body));
    m.set("_query_columns", vn::function(m, "_query_columns", "(cls, db, model_class, condition)", query_columns_body));
    m.set("_query", vn::function(m, "_query", "(cls, db, query, model_class, response_class)", query_body));
    m.set("_any_row", vn::function(m, "_any_row", "(connection, statement) -> bool", any_row));
    m.from("varnolith_core.tools.filtercraft", {"QueryBuilder"});
    m.from("varnolith_core.tools.attrsieve", {"check_column_values", "key_in_range", "dialect_of", "RequestValueError"});
    m.from("varnolith_core.schemas.query_request", {"QueryRequest", "MAX_TREE_CHILDREN"});
    m.from("varnolith_core.schemas.element", {"Paging", "CursorPaging"});

    // Written by the server whatever an input holds.
    m.set("SERVER_FIELDS", G["frozenset"](py::make_tuple("tenant_id", "create_by", "create_at", "update_by", "update_at")));

    vn::class_ service(m, "DataService");
    service.doc(R"(通用数据服务：任意表模型的增删改查与按列条件查询，带租户隔离、提交控制与数据未找到异常

Create, read, update, delete and query over any table model, on the caller's
AsyncSession; every operation is a class method and keeps to the signed-in
user's tenant:

    row = await DataService.create(db, model_class=Book, create_model=BookCreate(...), response_class=BookResponse)
    row = await DataService.read(db, book_id, model_class=Book, response_class=BookResponse)
    row = await DataService.update(db, book_id, model_class=Book, update_model={"title": ...})
    done = await DataService.delete(db, book_id, model_class=Book)
    rows = await DataService.query(db, QueryRequest(...), model_class=Book, response_class=BookResponse)

create and update stamp tenant_id, create_by, create_at, update_by and
update_at themselves and commit unless auto_commit=False; with a
response_class the row comes back as that class. A missing row raises
DataNotFoundException (code 404), another tenant's row PermissionException
(code 403), a duplicate or a row still referred to a VarnolithException with
code 409, a value its column cannot take or a reference to a missing row
RequestValueError (code 422).)");
    service.classmethod("db_insert",
                        "(cls, db: AsyncSession, *, db_model_class: 'Type[SQLModelDB]', "
                        "create_model: 'SQLModelCreate | dict[str, Any]') -> SQLModelDB",
                        db_insert);
    service.classmethod("create",
                        "(cls, db: AsyncSession, *, model_class: 'Type[SQLModelDB]', "
                        "create_model: 'SQLModelCreate | dict[str, Any]', "
                        "response_class: 'Type[SQLModelResponse]' = None, auto_commit: bool = True) "
                        "-> SQLModelDB | SQLModelResponse",
                        create);
    service.doc("create", "Inserts a row of model_class from create_model (a model or a dict); returns it, as response_class when given. "
                          "Under the request's Idempotency-Key (varnolith_core.services.keyledger.use_idempotency_key), the key and "
                          "the request's digest are stored with the reply in the row's transaction, and a create with the same key "
                          "and values answers that reply again without writing.");
    service.classmethod("db_get",
                        "(cls, db: AsyncSession, primary_id: int, *, db_model_class: 'Type[SQLModelDB]') "
                        "-> SQLModelDB | None",
                        db_get);
    service.classmethod("read",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "response_class: 'Type[SQLModelResponse]' = None) -> SQLModelDB | SQLModelResponse",
                        read_);
    service.doc("read", "The row whose primary key is primary_id, as response_class when given; DataNotFoundException (code 404) when there is none.");
    service.classmethod("db_update",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "update_model: 'SQLModelUpdate | dict[str, Any]') -> SQLModelDB | None",
                        db_update);
    service.classmethod("update",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "update_model: 'SQLModelUpdate | dict[str, Any]', "
                        "response_class: 'Type[SQLModelResponse]' = None, auto_commit: bool = True) "
                        "-> SQLModelDB | SQLModelResponse",
                        update);
    service.doc("update", "Changes the row primary_id as update_model (a model or a dict) says and returns it, as response_class when given; DataNotFoundException (code 404) when there is none.");
    service.classmethod("db_delete",
                        "(cls, db: AsyncSession, primary_id: int, *, db_model_class: 'Type[SQLModelDB]') -> bool",
                        db_delete);
    service.classmethod("delete",
                        "(cls, db: AsyncSession, primary_id: int, *, model_class: 'Type[SQLModelDB]', "
                        "auto_commit: bool = True) -> bool",
                        delete_);
    service.doc("delete", "Deletes the row primary_id and returns True; DataNotFoundException (code 404) when there is none, code 409 when other rows still refer to it.");
    service.classmethod("query_columns",
                        "(cls, db: AsyncSession, *, model_class: 'Type[SQLModelDB]', "
                        "condition: 'Union[List[ColumnElement], ColumnElement, Any]') -> SQLModelDB",
                        query_columns);
    service.classmethod("get_primary_key_name", "(cls, model_class: 'type[SQLModelDB]') -> Union[str, list[str], None]",
                        get_primary_key_name);
    service.classmethod("_raise_data_not_found_exception",
                        "(cls, primary_id: int, model_class: 'Type[SQLModelDB]', message: str) -> NoReturn",
                        raise_data_not_found);
    service.staticmethod("_reset_schema", "(db: AsyncSession, db_model_class: 'Type[SQLModelDB]') -> None",
                         reset_schema);
    service.classmethod("query",
                        "(cls, db: AsyncSession, query: QueryRequest, *, model_class: 'Type[SQLModelDB]', "
                        "response_class: 'Type[SQLModelResponse]') -> Paging | CursorPaging | List[Dict[str, Any]]",
                        query_);
    service.doc("query", "Answers a QueryRequest (format list, page, cursor or tree; see the README's query language) with a list of rows, a Paging (page, size, total, rows), a CursorPaging (size, rows, next_cursor, prev_cursor) or a tree; mistakes of the request raise RequestValueError (code 422).");
    service.classmethod("_get_select",
                        "(cls, query: QueryRequest, *, model_class: 'Type[SQLModelDB]') -> Tuple[List[Any], Select]",
                        get_select);
    service.classmethod("_get_select_count", "(cls, query: QueryRequest, model_class: 'Type[SQLModelDB]') -> Select",
                        get_select_count);
    service.finish();
    // What _get_select and _get_select_count are on DataService itself, to tell
    // whether a class (or a test) has them built otherwise.
    py::object built = m.get("DataService");
    m.set("OWN_STATEMENT_BUILDERS", py::make_tuple(built.attr("_get_select"_n).attr("__func__"_n),
                                                   built.attr("_get_select_count"_n).attr("__func__"_n)));
    m.set("OWN_DB_GET", built.attr("db_get"_n).attr("__func__"_n));

    // For the checks of a flush (TenantManager's): the same references, refusals and answers as DataService's.
    vn::def(m, "_check_references_now",
            "(session: Session, model_class: 'Type[SQLModelDB]', row: 'SQLModelDB', changes: 'Optional[dict]') -> None",
            check_references_now);
    vn::def(m, "_stored_row_now", "(session: Session, columns: list, values: list, tenant: Any) -> bool", stored_row_now);
    vn::def(m, "_stored_key_now", "(session: Session, model_class: 'Type[SQLModelDB]', primary_id: Any) -> bool",
            stored_key_now);
    vn::def(m, "_forget_confirmed_references", "(session: Session) -> None", forget_confirmed_references);
    vn::def(m, "_refuse_reference", "(field: str) -> NoReturn", [](py::object field) { refuse_reference(field); });
    vn::def(m, "_still_referred", "(model_class: 'Type[SQLModelDB]', primary_id: Any) -> VarnolithException",
            still_referred_row);
}
