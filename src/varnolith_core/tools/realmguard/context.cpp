// The acting user and tenant of a context (TenantManager's methods), the tenant
// column of a mapped class (the column named tenant_id, whatever its attribute),
// the conditions and stamps made of them, the refusals, and the rows a session
// holds from another context (Session._identity_lookup).
#include "realmguard.hpp"

#include <algorithm>
#include <vector>

namespace realmguard {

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

// The tenant of the bound context with isolation, else None: the value of the
// tenant parameter of the loader criteria and of the link tables' joins, read
// each time a statement runs, and the default of a link row's tenant_id.
py::object bound_tenant() {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    if (user.is_none() || !vn::truth(user.attr("tenant_enabled"_n))) return py::none();
    return user.attr("tenant_id"_n);
}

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

// With tenancy on and no user bound to the context (a route without the token
// check, a dependency that runs before it, start-up or background code), a
// statement that reads or writes rows of a class with tenants is refused as
// reading the context refuses it: HTTPException 401. TenantManager.disable()
// lifts the isolation instead.
[[noreturn]] void refuse_without_user() {
    G["get_current_user_info"]();
    throw std::logic_error("get_current_user_info answered without a user bound");
}

}  // namespace realmguard
