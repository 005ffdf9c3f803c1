// The acting user of the current request (or task, or thread): a UserInfo held
// in the context variable "user_info".
//
// A step of the framework that acts as someone else for a while (the sign-in's
// lookup across tenants, the start-up seeding, a failed token check) binds with
// bind_user_info and gives the caller's context back with restore_user_info on
// every way out, raised or not: whatever the step bound in between goes with it.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void user_info_init(py::object self, py::object user_name, py::object tenant_id, py::object tenant_enabled) {
    self.attr("user_name"_n) = user_name;
    self.attr("tenant_id"_n) = tenant_id;
    self.attr("tenant_enabled"_n) =
        tenant_enabled.is_none() ? py::object(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n)) : tenant_enabled;
    if (!vn::truth(self.attr("tenant_enabled"_n))) self.attr("tenant_id"_n) = py::none();
}

py::object get_current_user_info() {
    try {
        return G["_user_info"].attr("get"_n)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        vn::raise(vn::call(G["HTTPException"],
                           "status_code"_kw = 401,
                           "detail"_kw = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"),
                  e);
    }
}

void set_current_user_info(py::object user_info) { G["_user_info"].attr("set"_n)(user_info); }

// Binds user_info to the context; the token gives back what was bound before
// (nothing, where nothing was).
py::object bind_user_info(py::object user_info) { return G["_user_info"].attr("set"_n)(user_info); }

// The context as it was before bind_user_info gave `token`, whatever was bound since.
void restore_user_info(py::object token) { G["_user_info"].attr("reset"_n)(token); }

}  // namespace

VN_MODULE(callerscope, m) {
    G.bind(m);
    m.from("contextvars", {"ContextVar", "Token"});
    m.from("fastapi", {"HTTPException"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});

    vn::class_ user(m, "UserInfo");
    user.doc("当前请求的用户与租户信息");
    user.method("__init__",
                "(self, user_name: Optional[str] = None, tenant_id: Optional[int] = None, tenant_enabled: 'Any' = None)",
                user_info_init);
    user.finish();

    m.set("_user_info", G["ContextVar"]("user_info"));
    vn::def(m, "get_current_user_info", "() -> UserInfo", get_current_user_info);
    vn::def(m, "set_current_user_info", "(user_info: UserInfo) -> None", set_current_user_info);
    vn::def(m, "bind_user_info", "(user_info: UserInfo) -> Token", bind_user_info).attr("__doc__"_n) =
        "Binds user_info to the context, returning the token that restore_user_info takes.";
    vn::def(m, "restore_user_info", "(token: Token) -> None", restore_user_info).attr("__doc__"_n) =
        "Gives back the context as it was before bind_user_info returned token.";
}
