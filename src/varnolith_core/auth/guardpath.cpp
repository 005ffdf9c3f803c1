// AuthRouter: the router every route of the system is declared on. A
// declaration may attach, behind the route's own dependencies, the bearer-token
// check, a role check and a permission check; each attached check records the
// route's data rule in the router and, where the router names a default role,
// the declared permission in the process-wide table `permission_rules` from
// which the policy is seeded at start-up.
//
// A declaration records a rule for each of its methods. At request time a
// check takes the rule that the declaration of the route the request reached
// recorded for the request's method: a route never borrows the rule of another
// route whose path template happens to match the end of its path, and a path
// parameter spanning several segments ({p:path}) is no obstacle. Only a check
// attached by hand, outside a declaration, searches the router's rules.
//
// Included in an application, a router is asked for every request that no route
// before it answered: a request for a path that none of its routes' paths can
// start like is told so at once, without trying them one by one, and the route
// it chooses for a request is served without its routes being asked again.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* AUTH = "Auth";
constexpr const char* NO_DATA_SOURCE = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name";

// ---- rule lookup -----------------------------------------------------------------------

// The first rule whose method is the request's and whose pattern is found in its path.
py::object get_data_rule_from_request(py::object request, py::object data_rules) {
    vn::check_exact(data_rules, &PyList_Type, "data_rules");
    py::object path = request.attr("url"_n).attr("path"_n);
    py::object method = request.attr("method"_n);
    for (py::handle rule : data_rules) {
        if (vn::equal(rule.attr("method"_n), method) && !rule.attr("pattern"_n).attr("search"_n)(path).is_none()) {
            return py::reinterpret_borrow<py::object>(rule);
        }
    }
    return py::none();
}

// The key of an object in the router's map of check dependencies: its identity.
py::int_ identity(py::handle o) { return py::int_(reinterpret_cast<std::uintptr_t>(o.ptr())); }

// The rule that the declaration of the route the request reached recorded for
// the request's method, found through that route's check dependencies. A route
// that no declaration of this router made (a check attached by hand) gets the
// first of the router's rules that matches the request's method and path.
py::object rule_of(py::object self, py::object request) {
    py::dict declared = self.attr("_route_rules"_n);
    py::object method = request.attr("method"_n);
    py::object route = request.attr("scope"_n).attr("get"_n)("route");
    for (py::handle dependency : vn::getattr(route, "dependencies"_n, py::tuple())) {
        py::int_ key = identity(dependency);
        if (!declared.contains(key)) continue;
        py::tuple entry = declared[key];
        if (entry[0].ptr() != dependency.ptr()) continue;
        py::dict by_method = entry[1];
        if (by_method.contains(method)) return by_method[method];
        break;
    }
    return vn::call(G["get_data_rule_from_request"], "request"_kw = request, "data_rules"_kw = self.attr("data_rules"_n));
}

// ---- checks ------------------------------------------------------------------------------

vn::coro<> role_checker(py::object self, py::object request, py::object permission_service, py::object user) {
    py::object rule = rule_of(self, request);
    co_return co_await permission_service.attr("has_role"_n)(user.attr("user_name"_n), rule.attr("data_role"_n));
}

vn::coro<> permission_checker(py::object self, py::object request, py::object permission_service, py::object user) {
    py::object rule = rule_of(self, request);
    co_return permission_service.attr("has_permission"_n)(user.attr("user_name"_n), rule.attr("data_obj"_n),
                                                         rule.attr("data_act"_n));
}

// The checks' permission service: what AuthService.get_permission answers, got
// on the event loop (a synchronous dependency would cost a worker-thread hop).
vn::coro<> permission_service() { co_return G["AuthService"].attr("get_permission"_n)(); }

// list(items): always a new list
py::list new_list(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// ---- matching --------------------------------------------------------------------------------

// The start that the paths of all the routes of an inclusion share before their
// first parameter: no request for a path that starts otherwise matches any of
// them. None when a route is of another kind than an API route (a mount, a web
// socket, a router included in this one), which the router then tries as usual.
py::object literal_start(py::handle candidates) {
    py::object start = py::none();
    for (py::handle candidate : candidates) {
        if (!py::isinstance(candidate, G["_EffectiveRouteContext"]) ||
            !py::isinstance(candidate.attr("original_route"_n), G["APIRoute"])) {
            return py::none();
        }
        py::str path = candidate.attr("path"_n);
        py::str literal = path.attr("split"_n)("{", 1)[py::int_(0)];
        if (start.is_none()) {
            start = literal;
            continue;
        }
        Py_ssize_t common = 0, n = std::min(PyUnicode_GET_LENGTH(start.ptr()), PyUnicode_GET_LENGTH(literal.ptr()));
        while (common < n && PyUnicode_ReadChar(start.ptr(), common) == PyUnicode_ReadChar(literal.ptr(), common)) {
            ++common;
        }
        start = start[py::slice(0, common, 1)];
    }
    return start;
}

// Inclusions whose start is kept at most, per router, before they are forgotten.
constexpr Py_ssize_t MAX_INCLUSIONS = 64;

// The start of the inclusion that a request reaches this router through, kept as
// long as the router's routes stay as they were: the web framework counts the
// changes to them (the count alone is read per request), or, where it does not,
// makes a new list of the inclusion's routes when routes are added. None when
// there is no such inclusion.
py::object start_of(py::object self, py::handle included) {
    if (!py::isinstance(included, G["_IncludedRouter"]) || included.attr("original_router"_n).ptr() != self.ptr()) {
        return py::none();
    }
    py::object version = vn::getattr(self, "_routes_version"_n, py::none());
    py::object candidates = version.is_none() ? py::object(included.attr("effective_candidates"_n)()) : py::none();
    py::object stamp = version.is_none() ? candidates : version;
    py::dict starts = self.attr("_route_starts"_n);
    py::int_ key = identity(included);
    if (starts.contains(key)) {
        py::tuple entry = starts[key];
        if (entry[0].ptr() == included.ptr()) {
            int same = entry[1].ptr() == stamp.ptr() ? 1 : PyObject_RichCompareBool(entry[1].ptr(), stamp.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) return entry[2];
        }
    }
    if (candidates.is_none()) candidates = included.attr("effective_candidates"_n)();
    if (py::len(starts) >= MAX_INCLUSIONS) starts.clear();
    py::object start = literal_start(candidates);
    starts[key] = py::make_tuple(included, stamp, start);
    return start;
}

// FastAPI's part of a request's scope (scope["fastapi"]), a dict, or null where
// the scope is no dict or has none.
PyObject* notes_of(py::handle scope) {
    if (!PyDict_Check(scope.ptr())) return nullptr;
    PyObject* notes = PyDict_GetItemWithError(scope.ptr(), G["_FASTAPI_SCOPE_KEY"].ptr());
    if (!notes && PyErr_Occurred()) throw py::error_already_set();
    return notes && PyDict_Check(notes) ? notes : nullptr;
}

// What FastAPI notes of a request under `key` in its part of the scope, or None.
py::object fastapi_note(py::handle scope, py::handle key) {
    if (!PyDict_Check(scope.ptr())) return scope.attr("get"_n)(G["_FASTAPI_SCOPE_KEY"], py::dict()).attr("get"_n)(key);
    PyObject* notes = notes_of(scope);
    if (!notes) return py::none();
    PyObject* note = PyDict_GetItemWithError(notes, key.ptr());
    if (!note && PyErr_Occurred()) throw py::error_already_set();
    return note ? py::reinterpret_borrow<py::object>(note) : py::none();
}

// The request's path within the application (Starlette's get_route_path), read
// directly where the application has no root path.
py::object route_path(py::handle scope) {
    if (PyDict_Check(scope.ptr())) {
        PyObject* root = PyDict_GetItemWithError(scope.ptr(), "root_path"_n.ptr());
        if (!root && PyErr_Occurred()) throw py::error_already_set();
        PyObject* path = PyDict_GetItemWithError(scope.ptr(), "path"_n.ptr());
        if (!path && PyErr_Occurred()) throw py::error_already_set();
        if (path && (!root || !vn::truth(root))) return py::reinterpret_borrow<py::object>(path);
    }
    return G["get_route_path"](scope);
}

bool starts_with(py::handle text, py::handle start) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_Check(start.ptr())) {
        Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), start.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (found < 0) throw py::error_already_set();
        return found == 1;
    }
    return vn::truth(text.attr("startswith"_n)(start));
}

// The route an inclusion of this router chose for a request, kept in FastAPI's
// part of the scope from matches() to handle(): FastAPI would ask the inclusion's
// routes a second time to serve the request.
constexpr const char* CHOSEN = "varnolith_chosen_route";

void keep_choice(py::handle scope, py::handle included, py::handle found) {
    PyObject* notes = notes_of(scope);
    if (!notes) return;
    py::tuple choice = py::make_tuple(included, scope[py::str("path")], scope[py::str("method")], found);
    if (PyDict_SetItemString(notes, CHOSEN, choice.ptr()) < 0) throw py::error_already_set();
}

// The choice kept for this inclusion and the request's path and method, taken out
// of the scope; None when there is none.
py::object take_choice(py::handle scope, py::handle included) {
    PyObject* notes = notes_of(scope);
    PyObject* choice = notes ? PyDict_GetItemString(notes, CHOSEN) : nullptr;
    if (!choice) return py::none();
    py::tuple kept = py::reinterpret_borrow<py::tuple>(choice);
    if (PyDict_DelItemString(notes, CHOSEN) < 0) throw py::error_already_set();
    py::object path = scope[py::str("path")], method = scope[py::str("method")];
    bool same = kept[0].ptr() == included.ptr() && kept[1].ptr() == path.ptr() && kept[2].ptr() == method.ptr();
    return same ? py::object(kept[3]) : py::none();
}

// APIRouter.matches, but a request for a path that cannot reach any route of the
// inclusion does not try them, and the route chosen is kept for handle().
py::object matches(py::object self, py::object scope) {
    if (!G["_IncludedRouter"].is_none() && vn::equal(scope[py::str("type")], "http")) {
        py::object included = fastapi_note(scope, G["_FASTAPI_INCLUDED_ROUTER_KEY"]);
        py::object start = start_of(self, included);
        if (!start.is_none()) {
            if (!starts_with(route_path(scope), start)) return py::make_tuple(G["Match"].attr("NONE"_n), py::dict());
            py::tuple found = included.attr("_match"_n)(scope);  // (match, child scope, route, its context)
            keep_choice(scope, included, found);
            return py::make_tuple(found[0], found[1]);
        }
    }
    return vn::super(G["AuthRouter"], self).attr("matches"_n)(scope);
}

// APIRouter.handle: the API route that matches() chose for the request is served
// as FastAPI's inclusion serves it; anything else is left to FastAPI.
vn::coro<> handle(py::object self, py::object scope, py::object receive, py::object send) {
    py::object chosen = py::none();
    if (!G["_IncludedRouter"].is_none()) {
        py::object included = fastapi_note(scope, G["_FASTAPI_INCLUDED_ROUTER_KEY"]);
        if (!included.is_none()) chosen = take_choice(scope, included);
    }
    py::tuple found = chosen.is_none() ? py::make_tuple(py::none(), py::none(), py::none(), py::none()) : chosen;
    py::object context = found[3];
    if (context.is_none() || py::object(found[0]).is(py::object(G["Match"].attr("NONE"_n))) ||
        !py::isinstance(context.attr("original_route"_n), G["APIRoute"])) {
        co_return co_await vn::super(G["AuthRouter"], self).attr("handle"_n)(scope, receive, send);
    }
    G["_update_scope"](scope, found[1]);
    py::object path = vn::getattr(context.attr("starlette_route"_n), "path_format"_n, py::none());
    if (!vn::truth(path)) path = context.attr("path_format"_n);
    vn::call(G["_route_selected"], "scope"_kw = scope, "path"_kw = path, "mount"_kw = false);
    G["_get_fastapi_scope"](scope)[G["_FASTAPI_EFFECTIVE_ROUTE_CONTEXT_KEY"]] = context;
    py::object route = context.attr("original_route"_n);
    scope[py::str("route")] = route;
    co_return co_await route.attr("handle"_n)(scope, receive, send);
}

// ---- the router ----------------------------------------------------------------------------

void init(py::object self, py::object default_role, py::object auth_role, py::object auth_obj, py::object auth_act,
          py::object db_config_name, py::tuple args, py::dict kwargs) {
    vn::super(G["AuthRouter"], self).attr("__init__"_n)(*args, **kwargs);
    self.attr("default_role"_n) = default_role;
    self.attr("auth_role"_n) = auth_role;
    self.attr("auth_obj"_n) = auth_obj;
    self.attr("auth_act"_n) = auth_act;
    self.attr("db_config"_n) = db_config_name;
    // On "Auth", the router's session dependency is the very one the token check
    // takes its session from, so that a request has one session for both.
    if (vn::equal(db_config_name, AUTH)) {
        self.attr("get_async_session"_n) = G["DBEngineService"].attr("get_auth_async_session"_n);
    }
    self.attr("data_rules"_n) = py::list();
    // id of a check dependency -> (that dependency, {method: the rule its declaration recorded})
    self.attr("_route_rules"_n) = py::dict();
    // id of an inclusion -> (that inclusion, its routes as the web framework lists them, their start)
    self.attr("_route_starts"_n) = py::dict();
}

vn::async_gen router_session(py::object self, bool read_only) {
    py::object db_config = self.attr("db_config"_n);
    if (!vn::truth(db_config)) vn::raise(vn::call(G["ServiceErrorException"], "message"_kw = NO_DATA_SOURCE));
    py::object engine = G["DBEngineService"].attr("get_async_engine"_n)(db_config);
    // a data source with replicas: a session whose framework reads go to them (replicaroute)
    py::object replicas = G["DatabaseEngine"]().attr("get_replica_set"_n)(db_config);
    vn::async_with scope(replicas.is_none() ? G["AsyncSession"](engine)
                                            : G["replicaroute"].attr("open_session"_n)(engine, replicas,
                                                                                       py::bool_(read_only)));
    py::object session = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_yield session;
    } catch (...) {
        failure = vn::caught();
    }
    try {
        co_await G["give_back_connection"](session);  // one rollback, not two
    } catch (...) {
        std::exception_ptr e = vn::caught();
        if (!failure) failure = e;
    }
    co_await scope.exit(failure);
}

vn::async_gen get_async_session(py::object self) { return router_session(self, false); }

vn::async_gen get_read_only_session(py::object self) { return router_session(self, true); }

// The route's methods in upper case, each once, in order, as the web framework
// compares them. A rule needs a method: no list fails as not subscriptable, an
// empty one with an index error, before anything is recorded.
py::list route_methods(py::object methods) {
    py::list upper;
    upper.append(methods[py::int_(0)].attr("upper"_n)());
    for (py::handle method : methods) {
        py::object name = method.attr("upper"_n)();
        if (!vn::contains(upper, name)) upper.append(name);
    }
    return upper;
}

// The data rules of a route, one for each of its methods, and the router's
// permission in the table of its default role.
void add_rowpolicy(py::object self, py::str path, py::dict kwargs) {
    py::list methods = route_methods(kwargs.attr("get"_n)("methods"));
    py::object AuthDataRule = G["AuthDataRule"];
    py::object pattern = AuthDataRule.attr("convert_path_to_regex"_n)(py::object(self.attr("prefix"_n)) + path);
    py::object role = self.attr("auth_role"_n), act = self.attr("auth_act"_n), obj = self.attr("auth_obj"_n);
    py::object data_rules = self.attr("data_rules"_n);
    for (py::handle method : methods) {
        data_rules.attr("append"_n)(vn::call(AuthDataRule, "method"_kw = method, "pattern"_kw = pattern,
                                             "data_role"_kw = role, "data_act"_kw = act,
                                             "data_obj"_kw = obj));
    }

    py::object default_role = self.attr("default_role"_n);
    if (!vn::truth(default_role) || !vn::truth(obj) || !vn::truth(act)) return;
    py::dict table = G["AuthRouter"].attr("permission_rules"_n);
    if (!vn::contains(table, default_role)) table[default_role] = py::dict();
    py::dict objects = table[default_role];
    if (!vn::contains(objects, obj)) objects[obj] = py::list();
    py::list acts = objects[obj];
    if (!vn::contains(acts, act)) acts.append(act);
}

// Appends a check of this router to the route's dependencies and records its rule.
void attach_check(py::object self, const char* checker, py::list dependencies, py::list checks, py::str path,
                  py::dict options) {
    py::object check = G["Depends"](self.attr(checker));
    dependencies.append(check);
    checks.append(check);
    self.attr("add_rowpolicy"_n)(path, **options.attr("copy"_n)());
}

// Maps each check dependency of a declaration to the rules that declaration
// recorded, by method (the rules of its checks are equal: the first one counts).
void remember_rules(py::object self, py::list checks, Py_ssize_t recorded_before) {
    py::list data_rules = self.attr("data_rules"_n);
    py::dict by_method;
    for (Py_ssize_t i = recorded_before; i < static_cast<Py_ssize_t>(py::len(data_rules)); ++i) {
        py::object rule = data_rules[py::int_(i)];
        by_method.attr("setdefault"_n)(rule.attr("method"_n), rule);
    }
    py::dict declared = self.attr("_route_rules"_n);
    for (py::handle check : checks) declared[identity(check)] = py::make_tuple(check, by_method);
}

py::object api_route(py::object self, py::str path, py::object auth, py::object auth_role, py::object auth_obj,
                     py::object auth_act, py::dict kwargs) {
    if (vn::truth(auth_role)) self.attr("auth_role"_n) = auth_role;
    if (vn::truth(auth_obj)) self.attr("auth_obj"_n) = auth_obj;
    self.attr("auth_act"_n) = auth_act;

    // None, as the web framework's own declarations pass it, means none.
    py::object own = kwargs.attr("get"_n)("dependencies");
    py::list dependencies = own.is_none() ? py::list() : new_list(own);
    if (vn::truth(auth)) {
        // The checks take the user from the token check themselves: named on the
        // route as well, the token check's dependencies would be walked once more
        // per request (FastAPI solves a cached dependency's own ones again).
        Py_ssize_t token_at = py::len(dependencies);
        Py_ssize_t recorded_before = py::len(self.attr("data_rules"_n));
        py::list checks;
        if (vn::truth(auth_role)) attach_check(self, "_role_checker", dependencies, checks, path, kwargs);
        if (vn::truth(self.attr("auth_obj"_n)) && vn::truth(self.attr("auth_act"_n))) {
            attach_check(self, "_permission_checker", dependencies, checks, path, kwargs);
        }
        if (checks.empty()) dependencies.insert(token_at, G["Depends"](G["AuthService"].attr("get_current_user"_n)));
        remember_rules(self, checks, recorded_before);
    }
    kwargs["dependencies"] = dependencies;
    return vn::super(G["AuthRouter"], self).attr("api_route"_n)(path, **kwargs);
}

// get, post, put, patch, delete, head, options, trace: api_route with methods=[verb].
template <const char* Verb>
py::object shortcut(py::object self, py::str path, py::object auth, py::object auth_role, py::object auth_obj,
                    py::object auth_act, py::dict kwargs) {
    py::object api_route = self.attr("api_route"_n);
    if (kwargs.contains("methods")) {
        vn::raise(PyExc_TypeError,
                  std::string(py::str(api_route.attr("__qualname__"_n))) + "() got multiple values for keyword argument 'methods'");
    }
    py::list methods;
    methods.append(Verb);
    return api_route(path, py::arg("auth") = auth, py::arg("auth_role") = auth_role, py::arg("auth_obj") = auth_obj,
                     py::arg("auth_act") = auth_act, py::arg("methods") = methods, **kwargs);
}

constexpr char GET[] = "GET", POST[] = "POST", PUT[] = "PUT", PATCH[] = "PATCH", DELETE[] = "DELETE",
               HEAD[] = "HEAD", OPTIONS[] = "OPTIONS", TRACE[] = "TRACE";

constexpr const char* ROUTE_SIGNATURE =
    "(self, path: str, *, auth: bool = True, auth_role: Optional[str] = None, auth_obj: Optional[str] = None, "
    "auth_act: Optional[str] = None, **kwargs) -> Callable[[DecoratedCallable], DecoratedCallable]";

}  // namespace

VN_MODULE(guardpath, m) {
    G.bind(m);
    m.from("typing", {"AsyncGenerator", "Callable", "Optional"});
    m.from("fastapi", {"APIRouter", "Depends", "Request"});
    m.from("fastapi.types", {"DecoratedCallable"});
    m.from("fastapi.routing", {"APIRoute"});
    m.from("starlette.routing", {"Match"});
    // The inclusions of the web framework as its recent versions keep them; an
    // older version copies the included routes into the application, and its
    // routers match as they always did.
    try {
        m.from("fastapi.routing", {"_EffectiveRouteContext", "_IncludedRouter", "_get_fastapi_scope", "_update_scope",
                                   "_route_selected", "_FASTAPI_SCOPE_KEY", "_FASTAPI_INCLUDED_ROUTER_KEY",
                                   "_FASTAPI_EFFECTIVE_ROUTE_CONTEXT_KEY"});
        m.from("starlette._utils", {"get_route_path"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("_IncludedRouter", py::none());
    }
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.exception.faultkinds", {"ServiceErrorException"});
    m.from("varnolith_core.services.sessiondesk", {"DBEngineService", "give_back_connection"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.import_as("varnolith_core.engine.replicaroute", "replicaroute");
    m.from("varnolith_core.auth.rowpolicy", {"AuthDataRule"});
    m.from("varnolith_core.services.loginward", {"AuthService"});

    vn::def(m, "get_data_rule_from_request",
            "(*, request: Request, data_rules: 'list[AuthDataRule]') -> Optional[AuthDataRule]",
            get_data_rule_from_request);

    py::object Depends = G["Depends"];
    py::object AuthService = G["AuthService"];
    std::vector<py::object> check_dependencies{Depends(vn::function(m, "permission_service", "() -> PermissionService",
                                                                    permission_service)),
                                               Depends(AuthService.attr("get_current_user"_n))};

    vn::class_ router(m, "AuthRouter", py::make_tuple(G["APIRouter"]));
    router.doc(R"(权限路由：声明路由时附加令牌、角色与权限校验，记录数据规则与角色权限表

A FastAPI APIRouter whose routes check the bearer token, and a role or a
permission where they say so:

    loan_router = AuthRouter(default_role="library.loan", auth_obj="library.loan",
                             db_config_name="Library", prefix="/library/loan", tags=["library.loan"])

    @loan_router.post("/{loan_id}/status", auth_act="update")
    async def change_status(loan_id: int, db: AsyncSession = Depends(loan_router.get_async_session)):
        ...

AuthRouter(default_role=None, auth_role=None, auth_obj=None, auth_act=None,
db_config_name=None, **APIRouter arguments): `default_role` is the role that
is granted, when the policy is seeded, the permission each route declares
(the object `auth_obj`, the route's action); `db_config_name` is the data
source of the sessions of get_async_session (on "Auth", the session of the
token check itself).

Every route declaration (get, post, put, patch, delete, head, options, trace,
api_route) takes FastAPI's arguments and: auth=False for a route without the
token check; auth_act to check the permission on the router's auth_obj;
auth_role to check that the user holds that role (auth_role and auth_obj
given to a route replace the router's, for it and the routes declared after
it). A failed check is answered with code 401 (no, a wrong or an expired
token) or 403 (no permission). Application.run() mounts every AuthRouter at
module level of the route packages under routers:.)");
    router.attr("permission_rules", py::dict());
    router.method("__init__",
                  "(self, default_role: Optional[str] = None, auth_role: Optional[str] = None, "
                  "auth_obj: Optional[str] = None, auth_act: Optional[str] = None, "
                  "db_config_name: Optional[str] = None, *args, **kwargs)",
                  init);
    router.method("get_async_session", "(self) -> AsyncGenerator[AsyncSession, None]", get_async_session);
    router.doc("get_async_session",
               "A dependency: one AsyncSession of the router's data source (db_config_name) per request, closed "
               "when the request ends and its work rolled back unless the route committed it. Raises "
               "ServiceErrorException when the router names no data source.");
    router.method("get_read_only_session", "(self) -> AsyncGenerator[AsyncSession, None]", get_read_only_session);
    router.doc("get_read_only_session",
               "A dependency: like get_async_session, for a route that only reads: on a data source with replicas "
               "every statement runs on a replica that has replayed the user's last write (else on the primary), "
               "in a read-only transaction.");
    router.method("_role_checker", "(self, request: Request, permission_service = {}, user = {}) -> bool", role_checker,
                  check_dependencies);
    router.method("_permission_checker", "(self, request: Request, permission_service = {}, user = {}) -> bool",
                  permission_checker, check_dependencies);
    router.method("api_route", ROUTE_SIGNATURE, api_route);
    router.doc("api_route",
               "APIRouter.api_route with the checks: the token unless auth=False, the role auth_role, the "
               "permission (auth_obj, auth_act); the permission is recorded for the router's default_role.");
    router.method("add_rowpolicy", "(self, path: str, **kwargs) -> None", add_rowpolicy);
    router.method("get", ROUTE_SIGNATURE, shortcut<GET>);
    router.method("post", ROUTE_SIGNATURE, shortcut<POST>);
    router.method("put", ROUTE_SIGNATURE, shortcut<PUT>);
    router.method("patch", ROUTE_SIGNATURE, shortcut<PATCH>);
    router.method("delete", ROUTE_SIGNATURE, shortcut<DELETE>);
    router.method("head", ROUTE_SIGNATURE, shortcut<HEAD>);
    router.method("options", ROUTE_SIGNATURE, shortcut<OPTIONS>);
    router.method("trace", ROUTE_SIGNATURE, shortcut<TRACE>);
    router.method("matches", "(self, scope: 'Scope') -> 'Tuple[Match, Scope]'", matches);
    router.method("handle", "(self, scope: 'Scope', receive: 'Receive', send: 'Send') -> None", handle);
    router.finish();
}
