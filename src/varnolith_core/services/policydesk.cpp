// PermissionService: role-based access control on the single policy enforcer.
// Users are the subjects "user::<name>", roles "role::<name>"; objects and
// actions pass unchanged. At start-up it stores the rules that the routers'
// rule table and the default administrators declare, and loads the policy.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

py::str user_subject(py::handle user) { return vn::str("user::", user); }

py::str role_subject(py::handle role) { return vn::str("role::", role); }

void debug(py::str message) { G["logging"].attr("debug"_n)(message); }

py::object auth_setting(const char* name) { return G["AppConfig"].attr("auth"_n).attr(name); }

void init(py::object self) {
    self.attr("engine"_n) = G["PermissionEngine"]();
    self.attr("_enforcer"_n) = self.attr("engine"_n).attr("get_async_enforcer"_n)();
}

// `key, value = item`, for an item of a mapping's items().
std::pair<py::object, py::object> key_and_value(py::handle item) {
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    return {pair[0], pair[1]};
}

// The permission of every role of the table; returns the table's roles in order.
py::list declare_table_permissions(py::list& declared, py::object permission_rules) {
    py::list roles;
    for (py::handle role_item : permission_rules.attr("items"_n)()) {
        auto [role, objects] = key_and_value(role_item);
        if (!vn::contains(roles, role)) roles.append(role);
        for (py::handle object_item : objects.attr("items"_n)()) {
            auto [obj, acts] = key_and_value(object_item);
            for (py::handle act : acts) declared.append(py::make_tuple("p", role_subject(role), obj, act));
        }
    }
    return roles;
}

// Every administrator role becomes the parent of every table role.
void declare_admin_role_inheritance(py::list& declared, py::list roles) {
    for (py::handle admin_role : auth_setting("default_admin_roles")) {
        for (py::handle role : roles) declared.append(py::make_tuple("g", role_subject(admin_role), role_subject(role)));
    }
}

// Every administrator user holds every administrator role.
void declare_admin_roles(py::list& declared) {
    for (py::handle admin_user : auth_setting("default_admin_users")) {
        for (py::handle admin_role : auth_setting("default_admin_roles")) {
            declared.append(py::make_tuple("g", user_subject(admin_user), role_subject(admin_role)));
        }
    }
}

// The rules that the routes' table and the administrator settings declare, in
// order: ("p", role, obj, act) and ("g", member, role).
py::list declared_rules(py::object permission_rules) {
    py::list declared;
    debug("角色权限: role - obj - act  ");
    py::list roles = declare_table_permissions(declared, permission_rules);
    debug("角色继承: admin_role  <- role  ");
    declare_admin_role_inheritance(declared, roles);
    debug("用户授权: admin_user  <- admin_role  ");
    declare_admin_roles(declared);
    return declared;
}

// "p, role::x, obj, act"
py::str policy_line(py::handle rule) {
    py::list places;
    for (py::handle place : rule) places.append(py::str(place));
    return py::str(", ").attr("join"_n)(places);
}

// Declared rules that the policy lacks, each named in a warning: the stored
// policy was left as it is.
void warn_missing(py::object enforcer, py::list declared) {
    for (py::handle rule : declared) {
        py::tuple places = py::reinterpret_borrow<py::tuple>(rule);
        py::tuple values = places[py::slice(1, py::len(places), 1)];
        bool stored = vn::equal(places[0], "p") ? vn::truth(enforcer.attr("has_policy"_n)(*values))
                                                  : vn::truth(enforcer.attr("has_grouping_policy"_n)(*values));
        if (!stored) {
            G["logging"].attr("warning"_n)(vn::str("规则未写入 (auth.rebuild_auth_rule: false): ", policy_line(rule)));
        }
    }
}

// Start-up: rules stored more than once are merged, whatever the settings; the
// declared rules are stored, one process at a time and each rule once, beside the assignments and grants made at run time; the rebuild setting
// also removes the declared rules no route declares any more. Without it the
// stored policy stays as it is, and each declared rule it lacks is named.
vn::coro<void> initialize(py::object self, py::object permission_rules) {
    py::object engine = self.attr("engine"_n);
    co_await engine.attr("check_table"_n)();
    co_await engine.attr("merge_duplicates"_n)();
    py::object enforcer = self.attr("_enforcer"_n);
    bool rebuild = vn::truth(auth_setting("rebuild_auth_rule"));
    debug(rebuild ? "正在初始化规则..." : "正在载入规则...");
    py::list declared = declared_rules(permission_rules);
    if (rebuild) {
        py::tuple counts = co_await engine.attr("store_declared"_n)(declared, true);
        debug(vn::str("规则写入: 新增 ", counts[0], " 条, 移除 ", counts[1], " 条"));
    }
    co_await engine.attr("reload_policy"_n)();
    if (!rebuild) warn_missing(enforcer, declared);
    debug(vn::str("policy : ", py::len(enforcer.attr("get_policy"_n)())));
    debug(vn::str("grouping_policy : ", py::len(enforcer.attr("get_grouping_policy"_n)())));
}

vn::coro<bool> has_role(py::object self, py::object user, py::object role) {
    py::object roles = co_await self.attr("_enforcer"_n).attr("get_implicit_roles_for_user"_n)(user_subject(user));
    if (vn::contains(roles, role_subject(role))) co_return true;
    vn::raise(vn::call(G["PermissionException"], "message"_kw = "非法访问，没有角色授权",
                       "errors"_kw = vn::str("拒绝 ", user, " - ", role, " ")));
}

bool has_permission(py::object self, py::object user, py::object obj, py::object act) {
    if (vn::truth(self.attr("_enforcer"_n).attr("enforce"_n)(user_subject(user), obj, act))) return true;
    vn::raise(vn::call(G["PermissionException"], "message"_kw = "非法访问，没有权限授权",
                       "errors"_kw = vn::str("拒绝 -> ", user, " - ", obj, " - ", act)));
}

vn::coro<void> add_permission(py::object self, py::object role, py::object obj, py::object act) {
    co_await self.attr("_enforcer"_n).attr("add_policy"_n)(role_subject(role), obj, act);
}

vn::coro<void> add_role_for_user(py::object self, py::object user, py::object role) {
    co_await vn::call(self.attr("_add_grouping_policy"_n), "p_obj"_kw = user_subject(user),
                      "c_obj"_kw = role_subject(role));
}

vn::coro<void> add_role_for_role(py::object self, py::object parent_role, py::object child_role) {
    co_await vn::call(self.attr("_add_grouping_policy"_n), "p_obj"_kw = role_subject(parent_role),
                      "c_obj"_kw = role_subject(child_role));
}

vn::coro<void> add_grouping_policy(py::object self, py::object p_obj, py::object c_obj) {
    co_await self.attr("_enforcer"_n).attr("add_grouping_policy"_n)(p_obj, c_obj);
}

vn::coro<void> save_policy(py::object self) { co_await self.attr("_enforcer"_n).attr("save_policy"_n)(); }

}  // namespace

VN_MODULE(policydesk, m) {
    G.bind(m);
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.exception.faultkinds", {"PermissionException"});
    m.from("varnolith_core.engine.policycore", {"PermissionEngine"});

    vn::class_ service(m, "PermissionService");
    service.doc(R"(基于角色的访问控制服务：初始化或载入规则，校验用户的角色与权限

Roles and permissions on the process's policy (Casbin, its rules in the table
auth_rule of "Auth"). The methods take plain names and add the policy's
prefixes themselves: users are "user::<name>", roles "role::<name>", so pass
"reader", never "role::reader".

    permission = PermissionService()
    await permission.add_role_for_user(user="north_reader", role="reader")
    await permission.add_permission(role="reader", obj="library.book", act="read")
    await permission.add_role_for_role(parent_role="librarian", child_role="library.book")

initialize(permission_rules) seeds the policy at start-up (Application does
it). A change is stored at once and honoured by every process of the database
within a second or two. has_role and has_permission answer True or raise
PermissionException (code 403).)");
    // The names are typed in quotes: a type for checkers and the stub, no check of the argument
    // at the call (a subclass of str, an enumeration of role names, passes as it always did).
    service.method("__init__", "(self) -> None", init);
    service.method("initialize", "(self, permission_rules: 'dict[str, dict[str, list[str]]]') -> None", initialize);
    service.doc("initialize", "At start-up: stores the rules that the routes declare (permission_rules: role -> object -> actions) and the default administrators' assignments where they are missing, when auth.rebuild_auth_rule is true, and loads the policy.");
    service.method("has_role", "(self, user: 'str', role: 'str') -> bool", has_role);
    service.doc("has_role", "True when the user holds the role, directly or through another role; else raises PermissionException (code 403).");
    service.method("has_permission", "(self, user: 'str', obj: 'str', act: 'str') -> bool", has_permission);
    service.doc("has_permission", "True when one of the user's roles may do act on obj; else raises PermissionException (code 403).");
    service.method("add_permission", "(self, *, role: 'str', obj: 'str', act: 'str') -> None", add_permission);
    service.doc("add_permission", "Grants the role the action act on the object obj (the rule p, role::<role>, obj, act).");
    service.method("add_role_for_user", "(self, *, user: 'str', role: 'str') -> None", add_role_for_user);
    service.doc("add_role_for_user", "Gives the user the role (the rule g, user::<user>, role::<role>).");
    service.method("add_role_for_role", "(self, *, parent_role: 'str', child_role: 'str') -> None", add_role_for_role);
    service.doc("add_role_for_role", "Lets parent_role inherit every permission of child_role (the rule g, role::<parent_role>, role::<child_role>).");
    service.method("_add_grouping_policy", "(self, *, p_obj: 'str', c_obj: 'str') -> None", add_grouping_policy);
    service.method("save_policy", "(self) -> None", save_policy);
    service.finish();
}
