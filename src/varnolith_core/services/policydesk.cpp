// PermissionService: role-based access control on the single policy enforcer.
// Users are the subjects "user::<name>", roles "role::<name>"; objects and
// actions pass unchanged. At start-up it rebuilds the policy from the routers'
// rule table and the default administrators, or loads the stored policy.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

py::str user_subject(py::handle user) { return vn::str("user::", user); }

py::str role_subject(py::handle role) { return vn::str("role::", role); }

void debug(py::str message) { G["logging"].attr("debug")(message); }

py::object auth_setting(const char* name) { return G["AppConfig"].attr("auth").attr(name); }

void init(py::object self) {
    self.attr("engine") = G["PermissionEngine"]();
    self.attr("_enforcer") = self.attr("engine").attr("get_async_enforcer")();
}

// `key, value = item`, for an item of a mapping's items().
std::pair<py::object, py::object> key_and_value(py::handle item) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    return {pair[0], pair[1]};
}

// Every permission of the table, for its role; returns the table's roles in order.
vn::coro<py::list> add_table_permissions(py::object self, py::object permission_rules) {
    py::list roles;
    for (py::handle role_item : permission_rules.attr("items")()) {
        auto [role, objects] = key_and_value(role_item);
        if (!vn::contains(roles, role)) roles.append(role);
        for (py::handle object_item : objects.attr("items")()) {
            auto [obj, acts] = key_and_value(object_item);
            for (py::handle act : acts) {
                co_await self.attr("add_permission")(py::arg("role") = role, py::arg("obj") = obj,
                                                     py::arg("act") = act);
            }
        }
    }
    co_return roles;
}

// Every administrator role becomes the parent of every table role.
vn::coro<void> add_admin_role_inheritance(py::object self, py::list roles) {
    for (py::handle admin_role : auth_setting("default_admin_roles")) {
        for (py::handle role : roles) {
            co_await self.attr("add_role_for_role")(py::arg("parent_role") = admin_role, py::arg("child_role") = role);
        }
    }
}

// Every administrator user holds every administrator role.
vn::coro<void> grant_admin_roles(py::object self) {
    for (py::handle admin_user : auth_setting("default_admin_users")) {
        for (py::handle admin_role : auth_setting("default_admin_roles")) {
            co_await self.attr("add_role_for_user")(py::arg("user") = admin_user, py::arg("role") = admin_role);
        }
    }
}

vn::coro<void> rebuild(py::object self, py::object permission_rules) {
    debug("正在初始化规则...");
    debug("角色权限: role - obj - act  ");
    py::list roles = co_await add_table_permissions(self, permission_rules);
    debug("角色继承: admin_role  <- role  ");
    co_await add_admin_role_inheritance(self, roles);
    debug("用户授权: admin_user  <- admin_role  ");
    co_await grant_admin_roles(self);
    co_await self.attr("save_policy")();
}

vn::coro<void> initialize(py::object self, py::object permission_rules) {
    co_await self.attr("engine").attr("check_table")();
    py::object enforcer = self.attr("_enforcer");
    if (vn::truth(auth_setting("rebuild_auth_rule"))) {
        co_await rebuild(self, permission_rules);
    } else {
        debug("正在载入规则...");
        co_await enforcer.attr("load_policy")();
    }
    debug(vn::str("policy : ", py::len(enforcer.attr("get_policy")())));
    debug(vn::str("grouping_policy : ", py::len(enforcer.attr("get_grouping_policy")())));
}

vn::coro<bool> has_role(py::object self, py::object user, py::object role) {
    py::object roles = co_await self.attr("_enforcer").attr("get_implicit_roles_for_user")(user_subject(user));
    if (vn::contains(roles, role_subject(role))) co_return true;
    vn::raise(G["PermissionException"](py::arg("message") = "非法访问，没有角色授权",
                                       py::arg("errors") = vn::str("拒绝 ", user, " - ", role, " ")));
}

bool has_permission(py::object self, py::object user, py::object obj, py::object act) {
    if (vn::truth(self.attr("_enforcer").attr("enforce")(user_subject(user), obj, act))) return true;
    vn::raise(G["PermissionException"](py::arg("message") = "非法访问，没有权限授权",
                                       py::arg("errors") = vn::str("拒绝 -> ", user, " - ", obj, " - ", act)));
}

vn::coro<void> add_permission(py::object self, py::object role, py::object obj, py::object act) {
    co_await self.attr("_enforcer").attr("add_policy")(role_subject(role), obj, act);
}

vn::coro<void> add_role_for_user(py::object self, py::object user, py::object role) {
    co_await self.attr("_add_grouping_policy")(py::arg("p_obj") = user_subject(user),
                                               py::arg("c_obj") = role_subject(role));
}

vn::coro<void> add_role_for_role(py::object self, py::object parent_role, py::object child_role) {
    co_await self.attr("_add_grouping_policy")(py::arg("p_obj") = role_subject(parent_role),
                                               py::arg("c_obj") = role_subject(child_role));
}

vn::coro<void> add_grouping_policy(py::object self, py::object p_obj, py::object c_obj) {
    co_await self.attr("_enforcer").attr("add_grouping_policy")(p_obj, c_obj);
}

vn::coro<void> save_policy(py::object self) { co_await self.attr("_enforcer").attr("save_policy")(); }

}  // namespace

VN_MODULE(policydesk, m) {
    G.bind(m);
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.exception.faultkinds", {"PermissionException"});
    m.from("varnolith_core.engine.policycore", {"PermissionEngine"});

    vn::class_ service(m, "PermissionService");
    service.doc("基于角色的访问控制服务：初始化或载入规则，校验用户的角色与权限");
    service.method("__init__", "(self)", init);
    service.method("initialize", "(self, permission_rules) -> None", initialize);
    service.method("has_role", "(self, user, role) -> bool", has_role);
    service.method("has_permission", "(self, user, obj, act) -> bool", has_permission);
    service.method("add_permission", "(self, *, role, obj, act) -> None", add_permission);
    service.method("add_role_for_user", "(self, *, user, role) -> None", add_role_for_user);
    service.method("add_role_for_role", "(self, *, parent_role, child_role) -> None", add_role_for_role);
    service.method("_add_grouping_policy", "(self, *, p_obj, c_obj) -> None", add_grouping_policy);
    service.method("save_policy", "(self) -> None", save_policy);
    service.finish();
}
