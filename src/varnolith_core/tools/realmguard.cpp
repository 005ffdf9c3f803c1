// TenantManager: binds the acting user for the work that starts a context, and
// isolates tenants: the tenant condition of queries, tenant and audit stamping
// of rows before a write, and the tenant check of a row after a read.
#include <vn/vn.hpp>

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
    if (vn::truth(user.attr("tenant_enabled")) && !vn::truth(user.attr("tenant_id"))) {
        G["raise_request_validation_error"](py::arg("loc_type") = "tenant_enabled",
                                            py::arg("msg") = "多租户模式下，tenant_id = null");
    }
    return user;
}

// db_model.tenant_id == <the context's tenant>, when isolation applies; else None.
py::object tenant_condition(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable")();
    if (vn::truth(user.attr("tenant_enabled")) && vn::truth(user.attr("tenant_id"))) {
        return vn::eq(db_model.attr("tenant_id"), user.attr("tenant_id"));
    }
    return py::none();
}

py::object apply_tenant_condition(py::object cls, py::object db_model, py::object conditions) {
    if (!vn::hasattr(db_model, "tenant_id")) return conditions;
    py::object tenant = tenant_condition(cls, db_model);
    return tenant.is_none() ? conditions : G["and_"](tenant, conditions);
}

py::object get_tenant_condition(py::object cls, py::object db_model) {
    if (!vn::hasattr(db_model, "tenant_id")) return py::none();
    return tenant_condition(cls, db_model);
}

[[noreturn]] void refuse_other_tenant() {
    G["raise_permission_exception"](py::arg("message") = "无权操作其他租户数据",
                                    py::arg("errors") = "当前用户的租户与数据的租户信息不一致");
    throw std::logic_error("raise_permission_exception returned");
}

// What "now" means for a column of this SQL type; None for a column of any other
// values. A column that keeps aware date-times gets the aware time in UTC.
py::object now_for(py::handle sa_type) {
    py::object datetime = G["datetime"], date = G["date"], time = G["time"];
    py::object value_type = G["get_column_python_type"](sa_type);
    if (vn::truth(G["is_aware_datetime_type"](sa_type))) return datetime.attr("now")(G["timezone"].attr("utc"));
    if (value_type.is(datetime)) return datetime.attr("now")();
    if (value_type.is(date)) return date.attr("today")();
    if (value_type.is(time)) return datetime.attr("now")().attr("time")();
    return py::none();
}

void set_field_with_user_and_tenant(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable")();
    if (vn::hasattr(db_model, "tenant_id")) {
        py::object row_tenant = db_model.attr("tenant_id");
        if (!vn::truth(row_tenant)) {
            db_model.attr("tenant_id") = user.attr("tenant_id");
        } else if (vn::truth(user.attr("tenant_id")) && vn::truth(vn::ne(user.attr("tenant_id"), row_tenant))) {
            refuse_other_tenant();
        }
    }
    if (vn::hasattr(db_model, "create_by") && !vn::truth(db_model.attr("create_by"))) {
        db_model.attr("create_by") = user.attr("user_name");
    }
    if (vn::hasattr(db_model, "update_by")) db_model.attr("update_by") = user.attr("user_name");
    if (vn::hasattr(db_model, "update_at")) {
        py::object column = db_model.attr("__table__").attr("c")[py::str("update_at")];
        py::object now = now_for(column.attr("type"));
        if (!now.is_none()) db_model.attr("update_at") = now;
    }
}

void check_permission(py::object cls, py::object db_model) {
    py::object user = cls.attr("_check_enable")();
    if (!vn::hasattr(db_model, "tenant_id")) return;
    if (vn::truth(vn::ne(db_model.attr("tenant_id"), user.attr("tenant_id")))) refuse_other_tenant();
}

}  // namespace

VN_MODULE(realmguard, m) {
    G.bind(m);
    m.from("datetime", {"datetime", "date", "time", "timezone"});
    m.from("varnolith_core.tools.attrsieve", {"get_column_python_type", "is_aware_datetime_type"});
    m.from("sqlmodel", {"and_"});
    m.from("varnolith_core.exception.faultkinds", {"raise_request_validation_error", "raise_permission_exception"});
    m.from("varnolith_core.app.callerscope", {"UserInfo", "get_current_user_info", "set_current_user_info"});

    vn::class_ manager(m, "TenantManager");
    manager.doc("多租户隔离：绑定当前用户，构造租户条件，写入前盖章，读取后校验");
    manager.classmethod("disable", "(cls) -> None", disable);
    manager.classmethod("set", "(cls, *, user_name: 'Optional[str]', tenant_id: 'Optional[int]') -> None", set);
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
}
