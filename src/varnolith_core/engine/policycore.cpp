// PermissionEngine: the single policy enforcer, whose rules live in the rule
// table of the "Auth" data source.
#include <vn/vn.hpp>

#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

// The single instance. A construction on another thread while the first one
// still loads waits for that load to end instead of using a half-built enforcer.
py::object construct(py::object cls) {
    py::object instance = vn::singleton(cls, "_load");
    py::object lock = cls.attr("_lock");
    if (vn::truth(lock.attr("locked")())) {
        lock.attr("acquire")();
        lock.attr("release")();
    }
    return instance;
}

void load(py::object self) {
    py::object logging = G["logging"];
    self.attr("_enforcer") = py::none();
    logging.attr("debug_line")();
    logging.attr("debug")("加载: .yaml - auth ");
    logging.attr("debug_line")();
    logging.attr("debug")("验证模型: casbin 「访问控制框架」");

    py::object engine = G["DBEngineService"].attr("get_auth_async_engine")();
    self.attr("engine") = engine;
    py::object AuthRule = G["AuthRule"];
    // SQLite has no schemas: the rule table is addressed by its bare name there.
    if (vn::equal(engine.attr("dialect").attr("name"), "sqlite")) AuthRule.attr("__table__").attr("schema") = py::str("");
    py::str url = engine.attr("url").attr("render_as_string")(py::arg("hide_password") = true);
    logging.attr("debug")(vn::str("数据存储: name: Auth - ", url));

    py::object adapter = G["SQLAlchemyAdapter"](py::arg("engine") = engine, py::arg("db_class") = AuthRule);
    self.attr("adapter") = adapter;
    py::object model_path = G["CoreUtil"].attr("get_config_path")() / py::str("casbin/model.conf");
    logging.attr("debug")(vn::str("模型文件: ", model_path));

    self.attr("_enforcer") =
        G["CachedAsyncEnforcer"](py::arg("model") = py::str(model_path), py::arg("adapter") = adapter);
    py::object enforcer = self.attr("_enforcer");
    enforcer.attr("enable_auto_save")(true);
    enforcer.attr("enable_auto_build_role_links")(true);
}

py::object get_async_enforcer(py::object self) {
    py::object enforcer = self.attr("_enforcer");
    if (enforcer.is_none()) vn::raise(PyExc_RuntimeError, "PermissionEngine 未正确初始化");
    return enforcer;
}

// ---- the enforcer: Casbin's, with its decisions kept until the policy changes ----------------

// Decisions kept at most; past that the table starts again empty.
constexpr Py_ssize_t MAX_DECISIONS = 100000;

// Each forgetting starts a new generation of the table: a decision made (on
// another thread) while the policy changed is not kept for the new one.
void forget_decisions(py::handle self) {
    py::object decisions = vn::getattr(self, "_decisions", py::none());
    if (!PyDict_Check(decisions.ptr())) return;
    self.attr("_generation") = py::int_(self.attr("_generation")) + py::int_(1);
    PyDict_Clear(decisions.ptr());
}

void init_enforcer(py::object self, py::tuple args, py::dict kwargs) {
    self.attr("_decisions") = py::dict();
    self.attr("_generation") = py::int_(0);
    vn::super(G["CachedAsyncEnforcer"], self).attr("__init__")(*args, **kwargs);
}

// A request of text values (subject, object, action) is decided once by
// Casbin's matcher over every policy line, then answered from the table;
// any other request is decided afresh each time.
py::object enforce(py::object self, py::tuple rvals) {
    bool text_only = rvals.size() > 0;
    for (py::handle value : rvals) text_only = text_only && PyUnicode_CheckExact(value.ptr());
    auto decide = [&] { return vn::super(G["CachedAsyncEnforcer"], self).attr("enforce")(*rvals); };
    if (!text_only) return decide();
    py::dict decisions = self.attr("_decisions");
    if (PyObject* known = PyDict_GetItemWithError(decisions.ptr(), rvals.ptr())) {
        return py::reinterpret_borrow<py::object>(known);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object generation = self.attr("_generation");
    py::object decision = decide();
    if (!vn::equal(self.attr("_generation"), generation)) return decision;
    if (py::len(decisions) >= MAX_DECISIONS) PyDict_Clear(decisions.ptr());
    decisions[rvals] = decision;
    return decision;
}

// An operation of the enforcer that may change what it decides (the policy, the
// role links, the model, the functions, enforcement on or off): the base
// class's operation, then the kept decisions forgotten, whether it succeeded or not.
py::object changing_operation(const std::string& name, bool coroutine) {
    if (coroutine) {
        return vn::function(G.owner(), name, "(self, *args, **kwargs)",
                            [name](py::object self, py::tuple args, py::dict kwargs) -> vn::coro<> {
                                py::object base = vn::super(G["CachedAsyncEnforcer"], self).attr(name.c_str());
                                std::exception_ptr failure;
                                py::object result;
                                try {
                                    result = co_await base(*args, **kwargs);
                                } catch (...) {
                                    failure = std::current_exception();
                                }
                                forget_decisions(self);
                                if (failure) std::rethrow_exception(failure);
                                co_return result;
                            });
    }
    return vn::function(G.owner(), name, "(self, *args, **kwargs)",
                        [name](py::object self, py::tuple args, py::dict kwargs) -> py::object {
                            py::object base = vn::super(G["CachedAsyncEnforcer"], self).attr(name.c_str());
                            try {
                                py::object result = base(*args, **kwargs);
                                forget_decisions(self);
                                return result;
                            } catch (...) {
                                forget_decisions(self);
                                throw;
                            }
                        });
}

// Operations that only read: they change no decision.
bool reads_only(const std::string& name) {
    for (const char* prefix : {"get_", "has_", "is_", "enforce", "batch_enforce", "_get", "new_", "__"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void define_cached_enforcer(vn::module& m) {
    py::object base = G["AsyncEnforcer"];
    py::object inspect = vn::import("inspect"), builtins = vn::import("builtins");
    py::object is_coroutine_function = inspect.attr("iscoroutinefunction");
    py::tuple class_level = py::make_tuple(builtins.attr("staticmethod"), builtins.attr("classmethod"));
    vn::class_ cached(m, "CachedAsyncEnforcer", py::make_tuple(base));
    cached.doc("Casbin 异步执行器：按 (主体, 对象, 操作) 记住判定，策略、角色或模型一有变化即全部忘记");
    cached.method("__init__", "(self, *args, **kwargs)", init_enforcer);
    cached.method("enforce", "(self, *rvals)", enforce);
    for (py::handle entry : builtins.attr("dir")(base)) {
        std::string name = py::str(entry);
        py::object operation = base.attr(entry);
        if (reads_only(name) || !PyCallable_Check(operation.ptr())) continue;
        if (py::isinstance(inspect.attr("getattr_static")(base, entry), class_level)) continue;
        cached.attr(name.c_str(), changing_operation(name, vn::truth(is_coroutine_function(operation))));
    }
    cached.finish();
}

vn::coro<void> check_table(py::object self) {
    if (!vn::truth(G["AppConfig"].attr("auth").attr("rebuild_auth_rule"))) co_return;
    py::object logging = G["logging"];
    bool exists = vn::truth(co_await self.attr("_check_table_exists")());
    if (!exists) {
        logging.attr("debug")("正在创建数据表...");
        std::exception_ptr failure;
        try {
            co_await self.attr("adapter").attr("create_table")();
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e) || !e.matches(G["DBAPIError"])) throw;
            failure = std::current_exception();
        }
        // Several workers starting on a fresh database: another one may have
        // created the table since the check, which is no failure.
        if (failure && !vn::truth(co_await self.attr("_check_table_exists")())) std::rethrow_exception(failure);
    } else {
        logging.attr("debug")("正在清除规则数据...");
    }
    py::object enforcer = self.attr("_enforcer");
    enforcer.attr("clear_policy")();
    co_await enforcer.attr("save_policy")();
}

// What run_sync runs on the synchronous connection: does the rule table exist?
// With a schema, the schema is read from the table when the check runs.
py::object rule_table_check(py::str table_name, bool in_schema) {
    return vn::local_function(G.owner(), "PermissionEngine._check_table_exists", "has_rule_table",
                              "(connection) -> bool", [table_name, in_schema](py::object connection) {
                                  py::object inspector = G["inspect"](connection);
                                  if (!in_schema) return inspector.attr("has_table")(table_name);
                                  return inspector.attr("has_table")(table_name,
                                                                     G["AuthRule"].attr("__table__").attr("schema"));
                              });
}

vn::coro<bool> check_table_exists(py::object self) {
    py::object AuthRule = G["AuthRule"];
    py::str table_name = AuthRule.attr("__tablename__");
    bool in_schema = vn::truth(AuthRule.attr("__table__").attr("schema"));
    vn::async_with scope(self.attr("engine").attr("connect")());
    py::object connection = co_await scope.enter();
    py::object exists;
    std::exception_ptr failure;
    try {
        exists = co_await connection.attr("run_sync")(rule_table_check(table_name, in_schema));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await scope.exit(failure);
    co_return exists && vn::truth(exists);
}

}  // namespace

VN_MODULE(policycore, m) {
    G.bind(m);
    m.import("threading");
    m.from("casbin", {"AsyncEnforcer"});
    m.from_as("casbin_async_sqlalchemy_adapter", "Adapter", "SQLAlchemyAdapter");
    m.from("sqlalchemy", {"inspect"});
    m.from("sqlalchemy.exc", {"DBAPIError"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.services.sessiondesk", {"DBEngineService"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});
    m.from("varnolith_core.portal_auth.entity_table.auth_rule", {"AuthRule"});

    define_cached_enforcer(m);

    vn::class_ engine(m, "PermissionEngine");
    engine.doc("访问控制引擎：全局唯一的 casbin 异步执行器，规则保存在 Auth 数据源的规则表中");
    engine.singleton_state();
    engine.method("__new__", "(cls)", construct);
    engine.method("_load", "(self) -> None", load);
    engine.method("get_async_enforcer", "(self) -> AsyncEnforcer", get_async_enforcer);
    engine.method("check_table", "(self) -> None", check_table);
    engine.method("_check_table_exists", "(self) -> bool", check_table_exists);
    engine.finish();
}
