// PermissionEngine: the single policy enforcer, whose rules live in the rule
// table of the "Auth" data source.
//
// Several processes share that table. Each change stored through the enforcer
// grows the policy's version in the same transaction, which holds the version
// row first, so that changes of every process take turns and each rule is
// stored once, and draws a fresh stamp for it; the change is then announced
// (on the shared Redis, or with PostgreSQL's NOTIFY). While the application
// serves, every process follows the announcements, and reads the version and
// the stamp where none come or while their channel is down, and reloads the
// policy, its kept decisions forgotten, when they are not the ones it loaded.
// The stamp tells apart two policies of the same version: a change that a
// failover lost and the next change stored on the new primary. Seeding the
// declared rules takes turns the same way.
#include <vn/vn.hpp>

#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

// The single instance. A construction on another thread while the first one
// still loads waits for that load to end instead of using a half-built enforcer.
py::object construct(py::object cls) {
    py::object instance = vn::singleton(cls, "_load");
    py::object lock = cls.attr("_lock"_n);
    if (vn::truth(lock.attr("locked"_n)())) {
        lock.attr("acquire"_n)();
        lock.attr("release"_n)();
    }
    return instance;
}

void load(py::object self) {
    py::object logging = G["logging"];
    self.attr("_enforcer"_n) = py::none();
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - auth ");
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("验证模型: casbin 「访问控制框架」");

    py::object engine = G["DBEngineService"].attr("get_auth_async_engine"_n)();
    self.attr("engine"_n) = engine;
    py::object AuthRule = G["AuthRule"];
    // SQLite has no schemas: the rule table is addressed by its bare name there.
    if (vn::equal(engine.attr("dialect"_n).attr("name"_n), "sqlite")) AuthRule.attr("__table__"_n).attr("schema"_n) = py::str("");
    py::str url = vn::call(engine.attr("url"_n).attr("render_as_string"_n), "hide_password"_kw = true);
    logging.attr("debug"_n)(vn::str("数据存储: name: Auth - ", url));

    py::object adapter = vn::call(G["SQLAlchemyAdapter"], "engine"_kw = engine, "db_class"_kw = AuthRule);
    self.attr("adapter"_n) = adapter;
    py::object model_path = G["CoreUtil"].attr("get_config_path"_n)() / py::str("casbin/model.conf");
    logging.attr("debug"_n)(vn::str("模型文件: ", model_path));

    self.attr("_enforcer"_n) =
        vn::call(G["CachedAsyncEnforcer"], "model"_kw = py::str(model_path), "adapter"_kw = adapter);
    py::object enforcer = self.attr("_enforcer"_n);
    enforcer.attr("enable_auto_save"_n)(true);
    enforcer.attr("enable_auto_build_role_links"_n)(true);
    enforcer.attr("set_watcher"_n)(G["PolicyWatcher"](self));
    // The version of the policy loaded; the task that follows the stored policy
    // while the application serves, whether it is to go on, and whether its
    // last look at the store succeeded (an outage is logged once).
    self.attr("_policy_version"_n) = py::none();
    self.attr("_watch_task"_n) = py::none();
    self.attr("_watching"_n) = false;
    self.attr("_following"_n) = true;
    self.attr("_channel_down"_n) = false;
}

py::object get_async_enforcer(py::object self) {
    py::object enforcer = self.attr("_enforcer"_n);
    if (enforcer.is_none()) vn::raise(PyExc_RuntimeError, "PermissionEngine 未正确初始化");
    return enforcer;
}

// ---- the enforcer: Casbin's, with its decisions kept until the policy changes ----------------

// Decisions kept at most; past that the table starts again empty.
constexpr Py_ssize_t MAX_DECISIONS = 100000;

// Each forgetting starts a new generation of the table: a decision made (on
// another thread) while the policy changed is not kept for the new one.
void forget_decisions(py::handle self) {
    py::object decisions = vn::getattr(self, "_decisions"_n, py::none());
    if (!PyDict_Check(decisions.ptr())) return;
    self.attr("_generation"_n) = py::int_(self.attr("_generation"_n)) + py::int_(1);
    PyDict_Clear(decisions.ptr());
}

void init_enforcer(py::object self, py::tuple args, py::dict kwargs) {
    self.attr("_decisions"_n) = py::dict();
    self.attr("_generation"_n) = py::int_(0);
    vn::super(G["CachedAsyncEnforcer"], self).attr("__init__"_n)(*args, **kwargs);
}

// A request of text values (subject, object, action) is decided once by
// Casbin's matcher over every policy line, then answered from the table;
// any other request is decided afresh each time.
py::object enforce(py::object self, py::tuple rvals) {
    bool text_only = rvals.size() > 0;
    for (py::handle value : rvals) text_only = text_only && PyUnicode_CheckExact(value.ptr());
    auto decide = [&] { return vn::super(G["CachedAsyncEnforcer"], self).attr("enforce"_n)(*rvals); };
    if (!text_only) return decide();
    py::dict decisions = self.attr("_decisions"_n);
    if (PyObject* known = PyDict_GetItemWithError(decisions.ptr(), rvals.ptr())) {
        return py::reinterpret_borrow<py::object>(known);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object generation = self.attr("_generation"_n);
    py::object decision = decide();
    if (!vn::equal(self.attr("_generation"_n), generation)) return decision;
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
                                    failure = vn::caught();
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
                                std::exception_ptr failure = vn::caught();
                                forget_decisions(self);
                                std::rethrow_exception(failure);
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

// ---- the enforcer's own changes: stored with the version, idempotent ---------------------------

// The engine that stores the enforcer's changes: its watcher's, while each
// change is saved at once. None leaves the change to Casbin's own steps.
py::object storing_engine(py::handle self) {
    if (!vn::truth(self.attr("auto_save"_n)) || self.attr("adapter"_n).is_none()) return py::none();
    py::object watcher = vn::getattr(self, "watcher"_n, py::none());
    if (!py::isinstance(watcher, G["PolicyWatcher"])) return py::none();
    return watcher.attr("engine"_n);
}

py::list one(py::object rule) {
    py::list rules;
    rules.append(rule);
    return rules;
}

py::object base_operation(py::handle self, const char* name) {
    return vn::super(G["CachedAsyncEnforcer"], self).attr(name);
}

// Takes every copy of the rule out of the model; answers whether it held one.
bool drop_from_model(py::object model, py::object sec, py::object ptype, py::object rule) {
    bool held = false;
    while (vn::truth(model.attr("has_policy"_n)(sec, ptype, rule))) {
        model.attr("remove_policy"_n)(sec, ptype, rule);
        held = true;
    }
    return held;
}

// A rule another process stored meanwhile counts as present: it joins the
// model, and the answer is Casbin's for a rule it holds already (False).
vn::coro<bool> add_rule(py::object self, py::object sec, py::object ptype, py::object rule) {
    py::object model = self.attr("model"_n);
    if (vn::truth(model.attr("has_policy"_n)(sec, ptype, rule))) co_return false;
    py::object engine = storing_engine(self);
    if (engine.is_none()) co_return vn::truth(co_await base_operation(self, "_add_policy")(sec, ptype, rule));
    py::tuple counts = co_await engine.attr("store_change"_n)(ptype, one(rule), py::list());
    model.attr("add_policy"_n)(sec, ptype, rule);
    co_return vn::truth(counts[0]);
}

vn::coro<bool> add_rules(py::object self, py::object sec, py::object ptype, py::object rules) {
    py::object model = self.attr("model"_n);
    for (py::handle rule : rules) {
        if (vn::truth(model.attr("has_policy"_n)(sec, ptype, rule))) co_return false;
    }
    py::object engine = storing_engine(self);
    if (engine.is_none()) co_return vn::truth(co_await base_operation(self, "_add_policies")(sec, ptype, rules));
    py::tuple counts = co_await engine.attr("store_change"_n)(ptype, py::list(rules), py::list());
    for (py::handle rule : rules) model.attr("add_policy"_n)(sec, ptype, rule);
    co_return vn::truth(counts[0]);
}

// A revocation removes every stored copy of the rule, also one this process
// has not loaded yet, and every copy in the model.
vn::coro<bool> remove_rule(py::object self, py::object sec, py::object ptype, py::object rule) {
    py::object engine = storing_engine(self);
    if (engine.is_none()) co_return vn::truth(co_await base_operation(self, "_remove_policy")(sec, ptype, rule));
    py::tuple counts = co_await engine.attr("store_change"_n)(ptype, py::list(), one(rule));
    bool held = drop_from_model(self.attr("model"_n), sec, ptype, rule);
    co_return held || vn::truth(counts[1]);
}

vn::coro<bool> remove_rules(py::object self, py::object sec, py::object ptype, py::object rules) {
    py::object engine = storing_engine(self);
    if (engine.is_none()) co_return vn::truth(co_await base_operation(self, "_remove_policies")(sec, ptype, rules));
    py::list listed(rules);
    py::tuple counts = co_await engine.attr("store_change"_n)(ptype, py::list(), listed);
    bool held = false;
    for (py::handle rule : listed) held = drop_from_model(self.attr("model"_n), sec, ptype, py::reinterpret_borrow<py::object>(rule)) || held;
    co_return held || vn::truth(counts[1]);
}

vn::coro<> remove_filtered(py::object self, py::object sec, py::object ptype, py::object field_index,
                           py::tuple field_values) {
    py::object engine = storing_engine(self);
    if (engine.is_none()) {
        co_return co_await base_operation(self, "_remove_filtered_policy")(sec, ptype, field_index, *field_values);
    }
    py::tuple counts = co_await engine.attr("store_change"_n)(ptype, py::list(), py::list(),
                                                            py::make_tuple(field_index, field_values));
    bool held = vn::truth(self.attr("model"_n).attr("remove_filtered_policy"_n)(sec, ptype, field_index, *field_values));
    co_return py::bool_(held || vn::truth(counts[1]));
}

// As above, answering the rules the model held.
vn::coro<> remove_filtered_effects(py::object self, py::object sec, py::object ptype, py::object field_index,
                                   py::tuple field_values) {
    py::object engine = storing_engine(self);
    if (engine.is_none()) {
        co_return co_await base_operation(self, "_remove_filtered_policy_returns_effects")(sec, ptype, field_index,
                                                                                           *field_values);
    }
    co_await engine.attr("store_change"_n)(ptype, py::list(), py::list(), py::make_tuple(field_index, field_values));
    co_return self.attr("model"_n).attr("remove_filtered_policy_returns_effects"_n)(sec, ptype, field_index, *field_values);
}

// Operations defined here rather than wrapped.
bool own_operation(const std::string& name) {
    for (const char* own : {"_add_policy", "_add_policies", "_remove_policy", "_remove_policies", "_remove_filtered_policy",
                            "_remove_filtered_policy_returns_effects"}) {
        if (name == own) return true;
    }
    return false;
}

void define_cached_enforcer(vn::module& m) {
    py::object base = G["AsyncEnforcer"];
    py::object inspect = vn::import("inspect"), builtins = vn::import("builtins");
    py::object is_coroutine_function = inspect.attr("iscoroutinefunction"_n);
    py::tuple class_level = py::make_tuple(builtins.attr("staticmethod"_n), builtins.attr("classmethod"_n));
    vn::class_ cached(m, "CachedAsyncEnforcer", py::make_tuple(base));
    cached.doc("Casbin 异步执行器：按 (主体, 对象, 操作) 记住判定，策略、角色或模型一有变化即全部忘记");
    cached.method("__init__", "(self, *args, **kwargs)", init_enforcer);
    cached.method("enforce", "(self, *rvals)", enforce);
    for (py::handle entry : builtins.attr("dir"_n)(base)) {
        std::string name = py::str(entry);
        py::object operation = base.attr(entry);
        if (reads_only(name) || own_operation(name) || !PyCallable_Check(operation.ptr())) continue;
        if (py::isinstance(inspect.attr("getattr_static"_n)(base, entry), class_level)) continue;
        cached.attr(name.c_str(), changing_operation(name, vn::truth(is_coroutine_function(operation))));
    }
    cached.method("_add_policy", "(self, sec, ptype, rule)", add_rule);
    cached.method("_add_policies", "(self, sec, ptype, rules)", add_rules);
    cached.method("_remove_policy", "(self, sec, ptype, rule)", remove_rule);
    cached.method("_remove_policies", "(self, sec, ptype, rules)", remove_rules);
    cached.method("_remove_filtered_policy", "(self, sec, ptype, field_index, *field_values)", remove_filtered);
    cached.method("_remove_filtered_policy_returns_effects", "(self, sec, ptype, field_index, *field_values)",
                  remove_filtered_effects);
    cached.finish();
}

// ---- the policy's tables ---------------------------------------------------------------------

// (await connection.execute(statement)).<answer>(), on a connection of its own
vn::coro<> fetch(py::object engine, py::object statement, const char* answer) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object result;
    std::exception_ptr failure;
    try {
        py::object executed = co_await connection.attr("execute"_n)(statement);
        result = executed.attr(answer)();
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return result;
}

// The statement in a transaction of its own.
vn::coro<void> write(py::object engine, py::object statement) {
    vn::async_with scope(engine.attr("begin"_n)());
    py::object connection = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_await connection.attr("execute"_n)(statement);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
}

// await connection.run_sync(function), on a connection of its own
vn::coro<> run_sync(py::object engine, py::object function) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await connection.attr("run_sync"_n)(function);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return result;
}

py::object table_of(const char* name) { return G[name].attr("__table__"_n); }

// The tables beside the rule table live in its schema.
py::list policy_tables() {
    py::object schema = table_of("AuthRule").attr("schema"_n);
    py::list tables;
    for (py::handle table : G["AuthRule"].attr("metadata"_n).attr("sorted_tables"_n)) {
        table.attr("schema"_n) = schema;
        tables.append(table);
    }
    return tables;
}

// What run_sync runs on the synchronous connection: does every policy table exist?
// With a schema, the schema is read from the rule table when the check runs.
py::object policy_tables_check(py::list tables, bool in_schema) {
    return vn::local_function(G.owner(), "PermissionEngine._check_table_exists", "has_policy_tables",
                              "(connection) -> bool", [tables, in_schema](py::object connection) {
                                  py::object inspector = G["inspect"](connection);
                                  for (py::handle table : tables) {
                                      py::object name = table.attr("name"_n);
                                      py::object found =
                                          in_schema ? inspector.attr("has_table"_n)(name, table_of("AuthRule").attr("schema"_n))
                                                    : inspector.attr("has_table"_n)(name);
                                      if (!vn::truth(found)) return false;
                                  }
                                  return true;
                              });
}

vn::coro<bool> check_table_exists(py::object self) {
    py::list tables = policy_tables();
    bool in_schema = vn::truth(table_of("AuthRule").attr("schema"_n));
    py::object exists = co_await run_sync(self.attr("engine"_n), policy_tables_check(tables, in_schema));
    co_return vn::truth(exists);
}

// The rows of auth_rule_version: the version, which grows with every change,
// and the stamp, which every change draws afresh.
constexpr int VERSION_ROW = 1, STAMP_ROW = 2;

py::object version_row_filter() {
    return vn::eq(table_of("AuthRuleVersion").attr("c"_n).attr("id"_n), py::int_(VERSION_ROW));
}

// A stamp for a change: 62 random bits, so that two changes made apart (one on
// a primary that a failover left behind, one on the new primary) never share it.
py::object fresh_stamp() { return G["secrets"].attr("randbits"_n)(62); }

// The row `id` of the policy version, written with `value` where it is missing.
vn::coro<void> ensure_row(py::object engine, int id, py::object value) {
    py::object table = table_of("AuthRuleVersion");
    py::object query = G["select"](table.attr("c"_n).attr("id"_n)).attr("where"_n)(
        vn::eq(table.attr("c"_n).attr("id"_n), py::int_(id)));
    py::object existing = co_await fetch(engine, query, "first");
    if (!existing.is_none()) co_return;
    try {
        co_await write(engine, vn::call(G["insert"](table).attr("values"_n), "id"_kw = id, "version"_kw = value));
    } catch (py::error_already_set& e) {
        // another process wrote it first
        if (!vn::is_ordinary(e) || !e.matches(G["IntegrityError"])) throw;
    }
}

// The version's row and the stamp's, written where they are missing.
vn::coro<void> ensure_version_row(py::object engine) {
    co_await ensure_row(engine, VERSION_ROW, py::int_(0));
    co_await ensure_row(engine, STAMP_ROW, fresh_stamp());
}

// The policy's tables exist afterwards, whatever the settings: those missing are
// created. Several processes starting on a fresh database create them at the
// same time, table after table: a creation that fails while another process
// creates them is tried again, and is no failure once they all exist. Stored
// rules stay.
constexpr int CREATION_ATTEMPTS = 5;

vn::coro<void> check_table(py::object self) {
    py::object exists = co_await self.attr("_check_table_exists"_n)();
    if (!vn::truth(exists)) G["logging"].attr("debug"_n)("正在创建数据表...");
    for (int attempt = 1; !vn::truth(exists); ++attempt) {
        std::exception_ptr failure;
        try {
            co_await self.attr("adapter"_n).attr("create_table"_n)();
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e) || !e.matches(G["DBAPIError"])) throw;
            failure = vn::caught();
        }
        if (!failure) break;
        exists = co_await self.attr("_check_table_exists"_n)();
        if (!vn::truth(exists) && attempt == CREATION_ATTEMPTS) std::rethrow_exception(failure);
    }
    co_await ensure_version_row(self.attr("engine"_n));
}

// ---- changes of the stored policy, announced to every process ----------------------------------

// Where other processes hear of a change: the shared Redis, PostgreSQL's
// LISTEN/NOTIFY on the "Auth" database (not through PgBouncer), or only the
// version they poll.
enum class notices { redis, postgresql, poll };

// Whether "Auth" is reached through PgBouncer, whose transaction pooling keeps
// no LISTEN of a client.
bool auth_behind_pgbouncer() {
    bool behind = false;
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("database"_n)) {
        if (vn::truth(entry.attr("enabled"_n)) && vn::equal(entry.attr("name"_n), "Auth")) {
            behind = vn::truth(entry.attr("pgbouncer"_n));
        }
    }
    return behind;
}

notices notice_kind(py::handle self) {
    if (!G["RedisEngine"].attr("shared_name"_n)().is_none()) return notices::redis;
    py::object dialect = self.attr("engine"_n).attr("dialect"_n);
    if (vn::equal(dialect.attr("name"_n), "postgresql") && vn::equal(dialect.attr("driver"_n), "asyncpg") &&
        !auth_behind_pgbouncer()) {
        return notices::postgresql;
    }
    return notices::poll;
}

// The rule store's own name: its database, schema and table, whatever the process.
py::str store_namespace(py::object self) {
    py::object url = vn::call(self.attr("engine"_n).attr("url"_n).attr("render_as_string"_n), "hide_password"_kw = true);
    py::str identity = vn::str(url, "|", table_of("AuthRule").attr("schema"_n), "|", G["AuthRule"].attr("__tablename__"_n));
    return G["hashlib"].attr("sha1"_n)(identity.attr("encode"_n)("utf-8")).attr("hexdigest"_n)()[py::slice(0, 16, 1)];
}

py::str redis_channel(py::object self) { return vn::str("varnolith:", store_namespace(self), ":policy"); }

py::str postgresql_channel(py::object self) { return vn::str("vn_policy_", store_namespace(self)); }

// Inside the transaction of a change: the version grows (which also holds the
// row until the commit: changes of several processes take turns), the change
// draws a fresh stamp (where the stamp's row is missing, as before a start of
// this release wrote it, the version alone tells the changes apart), and on
// PostgreSQL the notice goes out with the commit.
vn::coro<> mark_change(py::object self, py::object connection) {
    py::object table = table_of("AuthRuleVersion");
    py::object version = table.attr("c"_n).attr("version"_n);
    py::object bump = vn::call(G["update"](table).attr("where"_n)(version_row_filter()).attr("values"_n),
        "version"_kw = version + py::int_(1));
    py::object result = co_await connection.attr("execute"_n)(bump);
    if (vn::equal(result.attr("rowcount"_n), py::int_(0))) {
        vn::raise(PyExc_RuntimeError, "auth_rule_version 中缺少版本行 (id = 1)");
    }
    py::object stamp = vn::call(
        G["update"](table).attr("where"_n)(vn::eq(table.attr("c"_n).attr("id"_n), py::int_(STAMP_ROW))).attr("values"_n),
        "version"_kw = fresh_stamp());
    co_await connection.attr("execute"_n)(stamp);
    if (notice_kind(self) == notices::postgresql) {
        co_await connection.attr("execute"_n)(G["text"]("SELECT pg_notify(:channel, '')"),
                                            py::dict(py::arg("channel") = postgresql_channel(self)));
    }
    co_return py::none();
}

// How long the shared Redis may take to take a notice.
constexpr double PUBLISH_SECONDS = 1.0;

// After the commit of a change: the notice on the shared Redis.
vn::coro<void> publish_change(py::object self) {
    if (notice_kind(self) != notices::redis) co_return;
    py::object redis = G["RedisEngine"]();
    py::object client = redis.attr("get_async_connection"_n)(G["RedisEngine"].attr("shared_name"_n)());
    std::exception_ptr failure;
    try {
        co_await G["asyncio"].attr("wait_for"_n)(client.attr("publish"_n)(redis_channel(self), ""), PUBLISH_SECONDS);
    } catch (...) {
        failure = vn::caught();
    }
    co_await client.attr("aclose"_n)();
    if (failure) std::rethrow_exception(failure);
}

// "Redis <name> (host:port)": the shared Redis as its settings entry gives it
// (or its Sentinel service and sentinels).
py::str shared_redis_named() {
    py::object name = G["RedisEngine"].attr("shared_name"_n)();
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("redis"_n)) {
        if (vn::truth(entry.attr("enabled"_n)) && vn::equal(entry.attr("name"_n), name)) {
            return vn::str("Redis ", name, " (", entry.attr("where"_n)(), ")");
        }
    }
    return vn::str("Redis ", name);
}

// A notice that the shared Redis did not take: the change is stored, and the
// other processes read the version meanwhile. The first such failure of an
// outage says so at WARNING (`line`, the reason after it), the next ones, and
// the follower's own, at DEBUG; the follower says once when notices come again.
void notice_failed(py::handle self, py::str line, py::handle reason) {
    bool first = !vn::truth(self.attr("_channel_down"_n));
    self.attr("_channel_down"_n) = true;
    G["logging"].attr(first ? "warning" : "debug")(vn::str(line, reason));
}

// A notice of the start (the declared rules seeded, duplicates merged) that the
// shared Redis, which carries only notices, did not take: the start goes on.
vn::coro<void> publish_at_start(py::object self) {
    try {
        co_await publish_change(self);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        notice_failed(self, vn::str("共用 ", shared_redis_named(), " 暂时无法连接，应用照常启动；策略变更通知恢复前每 0.5 秒读取策略版本: "),
                      e.value());
    }
}

// What the enforcer calls after each change it stored: the other processes are
// told. The change is stored already; a notice that fails is logged.
vn::coro<void> announce_change(py::object self) {
    try {
        vn::async_with scope(self.attr("engine"_n).attr("begin"_n)());
        py::object connection = co_await scope.enter();
        std::exception_ptr failure;
        try {
            co_await mark_change(self, connection);
        } catch (...) {
            failure = vn::caught();
        }
        co_await scope.exit(failure);
        co_await publish_change(self);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        notice_failed(self, py::str("策略变更通知失败，其他进程将在重新连接后载入: "), e.value());
    }
}

// The enforcer's watcher: Casbin awaits its update() after every stored change.
void init_watcher(py::object self, py::object engine) { self.attr("engine"_n) = engine; }
vn::coro<void> watcher_update(py::object self) { co_await announce_change(self.attr("engine"_n)); }
void watcher_set_update_callback(py::object, py::object) {}
void watcher_close(py::object) {}

// ---- seeding the declared rules --------------------------------------------------------------

// tuple(row), for a row of a result
py::tuple row_tuple(py::handle row) { return py::tuple(py::reinterpret_borrow<py::object>(row)); }

// A rule as the seven places of its row (ptype, v0..v5), the empty text where unused.
py::tuple rule_key(py::handle places) {
    py::tuple key(7);
    py::sequence values = py::reinterpret_borrow<py::sequence>(places);
    Py_ssize_t n = py::len(values);
    for (Py_ssize_t i = 0; i < 7; ++i) {
        py::object value = i < n ? py::object(values[i]) : py::object(py::none());
        key[i] = value.is_none() ? py::str("") : py::str(value);
    }
    return key;
}

// The rule of a row (id, ptype, v0..v5).
py::tuple stored_key(py::handle row) { return rule_key(py::object(row_tuple(row)[py::slice(1, 8, 1)])); }

// The row of a rule: NULL in the unused places, as Casbin's adapters store them.
py::dict row_values(py::handle key) {
    py::dict values;
    py::tuple fields = G["RULE_FIELDS"], places = py::reinterpret_borrow<py::tuple>(key);
    for (size_t i = 0; i < 7; ++i) {
        values[fields[i]] = vn::truth(places[i]) ? py::object(places[i]) : py::object(py::none());
    }
    return values;
}

py::list rows_of(py::iterable keys) {
    py::list rows;
    for (py::handle key : keys) rows.append(row_values(key));
    return rows;
}

// SELECT id, ptype, v0..v5 FROM table ORDER BY id
py::object select_rules(py::object table) {
    py::list columns;
    columns.append(table.attr("c"_n).attr("id"_n));
    for (py::handle field : G["RULE_FIELDS"]) columns.append(table.attr("c"_n)[field]);
    return G["select"](*columns).attr("order_by"_n)(table.attr("c"_n).attr("id"_n));
}

// Within the transaction of store_declared; answers (added, removed).
vn::coro<> write_declared(py::object self, py::object connection, py::list declared, bool prune) {
    py::object rules = table_of("AuthRule"), recorded = table_of("AuthRuleDeclared");
    co_await mark_change(self, connection);
    py::dict stored;  // rule -> id
    py::list removed;
    py::object stored_rows = co_await connection.attr("execute"_n)(select_rules(rules));
    for (py::handle row : stored_rows) {
        py::tuple key = stored_key(row);
        if (stored.contains(key)) {
            removed.append(row_tuple(row)[0]);
        } else {
            stored[key] = row_tuple(row)[0];
        }
    }
    py::set wanted;
    py::list wanted_keys;
    for (py::handle rule : declared) {
        py::tuple key = rule_key(rule);
        if (wanted.contains(key)) continue;
        wanted.add(key);
        wanted_keys.append(key);
    }
    if (prune) {
        py::object recorded_rows = co_await connection.attr("execute"_n)(select_rules(recorded));
        for (py::handle row : recorded_rows) {
            py::tuple key = stored_key(row);
            if (!wanted.contains(key) && stored.contains(key)) removed.append(stored.attr("pop"_n)(key));
        }
    }
    if (py::len(removed) > 0) {
        co_await connection.attr("execute"_n)(
            G["delete"](rules).attr("where"_n)(rules.attr("c"_n).attr("id"_n).attr("in_"_n)(removed)));
    }
    py::list missing;
    for (py::handle key : wanted_keys) {
        if (!stored.contains(key)) missing.append(key);
    }
    if (py::len(missing) > 0) co_await connection.attr("execute"_n)(G["insert"](rules), rows_of(missing));
    co_await connection.attr("execute"_n)(G["delete"](recorded));
    if (py::len(wanted_keys) > 0) co_await connection.attr("execute"_n)(G["insert"](recorded), rows_of(wanted_keys));
    co_return py::make_tuple(py::len(missing), py::len(removed));
}

// In one transaction that holds the policy version row: stored duplicates
// removed, with `prune` the rules declared at the last seeding and declared no
// more removed, the declared rules that are missing added, and the declared
// rules recorded. Answers (added, removed).
vn::coro<> store_declared(py::object self, py::list declared, bool prune) {
    vn::async_with scope(self.attr("engine"_n).attr("begin"_n)());
    py::object connection = co_await scope.enter();
    py::object counts;
    std::exception_ptr failure;
    try {
        counts = co_await write_declared(self, connection, declared, prune);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_await publish_at_start(self);
    co_return counts;
}

// ---- changes stored through the enforcer -------------------------------------------------------

// The stored rows of `ptype` that may hold the rules asked about, locked until
// the commit: those whose first place is one of `first` (None: any). The
// database may compare texts without regard to case; the exact match is made
// on the rows' keys afterwards.
vn::coro<> candidate_rows(py::object connection, py::object ptype, py::object first) {
    py::object rules = table_of("AuthRule");
    py::object query = select_rules(rules).attr("where"_n)(vn::eq(rules.attr("c"_n).attr("ptype"_n), ptype));
    if (!first.is_none()) query = query.attr("where"_n)(rules.attr("c"_n).attr("v0"_n).attr("in_"_n)(first));
    py::object rows = co_await connection.attr("execute"_n)(query.attr("with_for_update"_n)());
    co_return py::list(rows);
}

// The first places of some rules, or None where any first place may match.
py::object first_places(py::list rules, py::object filter) {
    py::list first;
    for (py::handle rule : rules) {
        if (py::len(rule) == 0) return py::none();
        first.append(py::reinterpret_borrow<py::sequence>(rule)[0]);
    }
    if (!filter.is_none()) {
        py::tuple spec = filter;
        py::sequence values = spec[1];
        if (!vn::equal(spec[0], py::int_(0)) || py::len(values) == 0 || !vn::truth(values[0])) return py::none();
        first.append(values[0]);
    }
    return first;
}

// Does the row (id, ptype, v0..v5) pass the filter (field_index, values)? An empty value matches any.
bool filter_matches(py::handle row, py::tuple filter) {
    py::tuple key = stored_key(row);
    Py_ssize_t index = py::int_(filter[0]);
    py::sequence values = filter[1];
    Py_ssize_t n = py::len(values);
    if (index < 0 || index + n > 6 || n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object value = values[i];
        if (vn::truth(value) && !vn::equal(key[index + 1 + i], value)) return false;
    }
    return true;
}

// Within the transaction of store_change; answers (added, removed).
vn::coro<> write_change(py::object self, py::object connection, py::object ptype, py::list added, py::list removed,
                        py::object filter) {
    co_await mark_change(self, connection);
    py::list both;
    for (py::handle rule : added) both.append(rule);
    for (py::handle rule : removed) both.append(rule);
    py::list rows = co_await candidate_rows(connection, ptype, first_places(both, filter));
    py::set unwanted;
    for (py::handle rule : removed) {
        py::list places;
        places.append(ptype);
        for (py::handle place : rule) places.append(place);
        unwanted.add(rule_key(places));
    }
    py::dict stored;  // rule -> id of its first row
    py::list removed_ids;
    for (py::handle row : rows) {
        py::tuple key = stored_key(row);
        py::object id = row_tuple(row)[0];
        if (unwanted.contains(key) || (!filter.is_none() && filter_matches(row, filter))) {
            removed_ids.append(id);
        } else if (!stored.contains(key)) {
            stored[key] = id;
        }
    }
    if (py::len(removed_ids) > 0) {
        py::object rules = table_of("AuthRule");
        co_await connection.attr("execute"_n)(
            G["delete"](rules).attr("where"_n)(rules.attr("c"_n).attr("id"_n).attr("in_"_n)(removed_ids)));
    }
    py::list missing;
    py::set seen;
    for (py::handle rule : added) {
        py::list places;
        places.append(ptype);
        for (py::handle place : rule) places.append(place);
        py::tuple key = rule_key(places);
        if (stored.contains(key) || seen.contains(key)) continue;
        seen.add(key);
        missing.append(key);
    }
    if (py::len(missing) > 0) co_await connection.attr("execute"_n)(G["insert"](table_of("AuthRule")), rows_of(missing));
    co_return py::make_tuple(py::len(missing), py::len(removed_ids));
}

// A change of the enforcer, stored in one transaction with the version's
// growth: the rules `added` of type `ptype` that no row holds yet are
// inserted, every row of the rules `removed` or of the `filter`
// (field_index, values) deleted. The version row, held first, makes changes
// of every process take turns, so that a rule stored meanwhile elsewhere is
// found and stored no second time. Answers (added, removed); the other
// processes are told after the commit.
vn::coro<> store_change(py::object self, py::object ptype, py::list added, py::list removed, py::object filter) {
    py::object counts;
    {
        vn::async_with scope(self.attr("engine"_n).attr("begin"_n)());
        py::object connection = co_await scope.enter();
        std::exception_ptr failure;
        try {
            counts = co_await write_change(self, connection, ptype, added, removed, filter);
        } catch (...) {
            failure = vn::caught();
        }
        co_await scope.exit(failure);
    }
    try {
        co_await publish_change(self);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        notice_failed(self, py::str("策略变更通知失败，其他进程将读取策略版本后载入: "), e.value());
    }
    co_return counts;
}

// Rules stored more than once (by earlier versions, or beside the unique
// index) are merged into one row each, in a transaction that holds the version
// row. Answers how many rows were removed.
vn::coro<> merge_duplicates(py::object self) {
    py::object rules = table_of("AuthRule");
    py::object rows = co_await fetch(self.attr("engine"_n), select_rules(rules), "all");
    py::set seen;
    bool doubled = false;
    for (py::handle row : rows) {
        py::tuple key = stored_key(row);
        if (seen.contains(key)) doubled = true;
        seen.add(key);
    }
    if (!doubled) co_return py::int_(0);
    vn::async_with scope(self.attr("engine"_n).attr("begin"_n)());
    py::object connection = co_await scope.enter();
    py::list removed;
    std::exception_ptr failure;
    try {
        co_await mark_change(self, connection);
        py::object locked = co_await connection.attr("execute"_n)(select_rules(rules).attr("with_for_update"_n)());
        py::set kept;
        for (py::handle row : locked) {
            py::tuple key = stored_key(row);
            if (kept.contains(key)) {
                removed.append(row_tuple(row)[0]);
            } else {
                kept.add(key);
            }
        }
        if (py::len(removed) > 0) {
            co_await connection.attr("execute"_n)(
                G["delete"](rules).attr("where"_n)(rules.attr("c"_n).attr("id"_n).attr("in_"_n)(removed)));
        }
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_await publish_at_start(self);
    G["logging"].attr("debug"_n)(vn::str("重复的规则已合并: 移除 ", py::len(removed), " 条"));
    co_return py::int_(py::len(removed));
}

// ---- following the stored policy ---------------------------------------------------------------

// The stored policy's (version, stamp); None where a row is missing. Two
// policies are the same only where both are equal: the versions are not
// compared for order.
vn::coro<> read_version(py::object self) {
    py::object table = table_of("AuthRuleVersion");
    py::object id = table.attr("c"_n).attr("id"_n);
    py::list ids;
    ids.append(py::int_(VERSION_ROW));
    ids.append(py::int_(STAMP_ROW));
    py::object query = G["select"](id, table.attr("c"_n).attr("version"_n)).attr("where"_n)(id.attr("in_"_n)(ids));
    py::object rows = co_await fetch(self.attr("engine"_n), query, "all");
    py::dict values;
    for (py::handle row : rows) {
        py::tuple pair = row_tuple(row);
        values[pair[0]] = pair[1];
    }
    co_return py::make_tuple(values.attr("get"_n)(VERSION_ROW), values.attr("get"_n)(STAMP_ROW));
}

// The stored rules become the enforcer's policy. The version is read first: a
// change stored meanwhile leaves another version, which brings a later reload.
vn::coro<void> reload_policy(py::object self) {
    py::object version = co_await read_version(self);
    co_await self.attr("get_async_enforcer"_n)().attr("load_policy"_n)();
    self.attr("_policy_version"_n) = version;
}

// Reloads when the stored policy is no longer the one loaded.
vn::coro<void> follow_policy(py::object self) {
    py::object version = co_await read_version(self);
    self.attr("_following"_n) = true;
    if (vn::equal(version, self.attr("_policy_version"_n))) co_return;
    G["logging"].attr("debug"_n)(vn::str("策略已变更 (version ", py::tuple(version)[0], ")，重新载入规则..."));
    co_await self.attr("get_async_enforcer"_n)().attr("load_policy"_n)();
    self.attr("_policy_version"_n) = version;
}

// Whether the follower goes on: the watching has not been stopped, and nobody
// asked its task to end. A library may swallow a cancellation (the driver's
// connect or subscribe); a loop that went on after one would outlive the
// event loop's own last cancellation, and hold its shutdown for ever.
bool still_watching(py::handle self) {
    if (!vn::truth(self.attr("_watching"_n))) return false;
    py::object task = G["asyncio"].attr("current_task"_n)();
    return task.is_none() || !vn::truth(task.attr("cancelling"_n)());
}

// How long a notice may be missed before the version is looked at anyway; how
// often it is looked at where no notice comes, or while the notices cannot
// come; how long the channel of the notices may take to answer a subscription,
// and how long the version is polled before the channel is tried again.
constexpr double BACKSTOP_SECONDS = 1.0, POLL_SECONDS = 0.5, SUBSCRIBE_SECONDS = 1.0, RETRY_SECONDS = 1.0;

vn::coro<void> follow_by_polling(py::object self) {
    co_await follow_policy(self);
    while (still_watching(self)) {
        co_await G["asyncio"].attr("sleep"_n)(POLL_SECONDS);
        co_await follow_policy(self);
    }
}

// Awaits the next notice, or the backstop's time.
vn::coro<void> next_notice(py::object notice) {
    try {
        co_await G["asyncio"].attr("wait_for"_n)(notice.attr("wait"_n)(), BACKSTOP_SECONDS);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    notice.attr("clear"_n)();
}

// Follows the policy until the watching stops, woken by `notice`; `lost` holds
// something once the connection that brings the notices is gone.
vn::coro<void> follow_notices(py::object self, py::object notice, py::list lost) {
    co_await follow_policy(self);  // what changed while no notice could come
    if (vn::truth(self.attr("_channel_down"_n))) {
        self.attr("_channel_down"_n) = false;
        G["logging"].attr("info"_n)("策略变更通知已恢复");
    }
    while (still_watching(self)) {
        co_await next_notice(notice);
        if (py::len(lost) > 0) vn::raise(PyExc_ConnectionError, "策略变更通知的连接已断开");
        co_await follow_policy(self);
    }
}

// Reads the shared Redis's notices until cancelled, setting `notice` for each;
// a failure is kept in `lost` and wakes the follower. The read waits without a
// time limit: a read under redis-py's own timeout may not see its cancellation.
vn::coro<void> read_redis_notices(py::object pubsub, py::object notice, py::list lost) {
    try {
        while (true) {
            py::object message = co_await vn::call(pubsub.attr("get_message"_n), "ignore_subscribe_messages"_kw = true,
                                                   "timeout"_kw = py::none());
            if (!message.is_none()) notice.attr("set"_n)();
        }
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        lost.append(e.value());
        notice.attr("set"_n)();
    }
}

// Cancels a task of this module and waits for its end, whatever that is.
vn::coro<void> finish_task(py::object task) {
    task.attr("cancel"_n)();
    try {
        co_await task;
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) && !e.matches(G["asyncio"].attr("CancelledError"_n))) throw;
    }
}

vn::coro<void> follow_redis_notices(py::object self) {
    py::object redis = G["RedisEngine"]();
    py::object client = redis.attr("get_async_connection"_n)(G["RedisEngine"].attr("shared_name"_n)());
    py::object pubsub = client.attr("pubsub"_n)();
    py::object reader = py::none();
    std::exception_ptr failure;
    try {
        co_await G["asyncio"].attr("wait_for"_n)(pubsub.attr("subscribe"_n)(redis_channel(self)), SUBSCRIBE_SECONDS);
        py::object notice = G["asyncio"].attr("Event"_n)();
        py::list lost;
        reader = G["asyncio"].attr("ensure_future"_n)(read_redis_notices(pubsub, notice, lost).awaitable());
        co_await follow_notices(self, notice, lost);
    } catch (...) {
        failure = vn::caught();
    }
    if (!reader.is_none()) co_await finish_task(reader);
    co_await pubsub.attr("aclose"_n)();
    co_await client.attr("aclose"_n)();
    if (failure) std::rethrow_exception(failure);
}

vn::coro<void> listen_on(py::object self, py::object connection) {
    py::object raw = co_await connection.attr("get_raw_connection"_n)();
    py::object driver = raw.attr("driver_connection"_n);
    py::object notice = G["asyncio"].attr("Event"_n)();
    py::list lost;
    py::str channel = postgresql_channel(self);
    py::object on_notice = vn::local_function(G.owner(), "PermissionEngine._follow_policy", "on_notice",
                                              "(connection, pid, channel, payload)",
                                              [notice](py::object, py::object, py::object, py::object) {
                                                  notice.attr("set"_n)();
                                              });
    py::object on_lost = vn::local_function(G.owner(), "PermissionEngine._follow_policy", "on_lost", "(connection)",
                                            [notice, lost](py::object) mutable {
                                                lost.append(true);
                                                notice.attr("set"_n)();
                                            });
    co_await driver.attr("add_listener"_n)(channel, on_notice);
    driver.attr("add_termination_listener"_n)(on_lost);
    std::exception_ptr failure;
    try {
        co_await follow_notices(self, notice, lost);
    } catch (...) {
        failure = vn::caught();
    }
    // The connection holds the LISTEN: it is closed, not handed back to the pool.
    driver.attr("remove_termination_listener"_n)(on_lost);
    co_await connection.attr("invalidate"_n)();
    if (failure) std::rethrow_exception(failure);
}

vn::coro<void> follow_postgresql_notices(py::object self) {
    vn::async_with scope(self.attr("engine"_n).attr("connect"_n)());
    py::object connection = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_await listen_on(self, connection);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
}

// While the notices cannot come: the version is read every POLL_SECONDS for
// RETRY_SECONDS, so that the policy still follows every change within a second
// or two while "Auth" answers.
vn::coro<void> poll_while_down(py::object self) {
    for (double waited = 0; waited < RETRY_SECONDS && still_watching(self); waited += POLL_SECONDS) {
        try {
            co_await follow_policy(self);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            G["logging"].attr("debug"_n)(vn::str("读取策略版本失败: ", e.value()));
        }
        co_await G["asyncio"].attr("sleep"_n)(POLL_SECONDS);
    }
}

// The background work of the lifespan: the enforcer follows what other
// processes store, within a second or two. Where the notices' channel (the
// shared Redis, or the connection that listens) is lost, the version is polled
// until the channel is back; a lost store is retried every second. Each outage
// is logged once, as is the channel's return.
vn::coro<void> follow_stored_policy(py::object self) {
    while (still_watching(self)) {
        notices kind = notice_kind(self);
        std::exception_ptr failure;
        try {
            switch (kind) {
                case notices::redis: co_await follow_redis_notices(self); break;
                case notices::postgresql: co_await follow_postgresql_notices(self); break;
                case notices::poll: co_await follow_by_polling(self); break;
            }
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            failure = vn::caught();
            if (kind == notices::poll) {
                bool first = vn::truth(self.attr("_following"_n));
                self.attr("_following"_n) = false;
                G["logging"].attr(first ? "warning" : "debug")(vn::str("策略同步中断，1 秒后重试: ", e.value()));
            } else {
                bool first = !vn::truth(self.attr("_channel_down"_n));
                self.attr("_channel_down"_n) = true;
                py::str channel = kind == notices::redis ? vn::str(shared_redis_named(), ": ") : py::str("");
                G["logging"].attr(first ? "warning" : "debug")(
                    vn::str("策略变更通知中断，改为每 0.5 秒读取策略版本: ", channel, e.value()));
            }
        }
        if (!failure) continue;
        if (kind == notices::poll) {
            co_await G["asyncio"].attr("sleep"_n)(1);
        } else {
            co_await poll_while_down(self);
        }
    }
}

vn::coro<void> start_watching(py::object self) {
    py::object task = vn::getattr(self, "_watch_task"_n, py::none());
    if (!task.is_none() && !vn::truth(task.attr("done"_n)())) co_return;
    self.attr("_watching"_n) = true;
    self.attr("_watch_task"_n) = G["asyncio"].attr("get_running_loop"_n)().attr("create_task"_n)(self.attr("_follow_policy"_n)());
}

vn::coro<void> stop_watching(py::object self) {
    py::object task = vn::getattr(self, "_watch_task"_n, py::none());
    if (task.is_none()) co_return;
    // Should a library swallow the cancellation, the loops still end at their next turn.
    self.attr("_watching"_n) = false;
    self.attr("_watch_task"_n) = py::none();
    co_await finish_task(task);
}

}  // namespace

VN_MODULE(policycore, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("hashlib");
    m.import("secrets");
    m.import("threading");
    m.from("casbin", {"AsyncEnforcer"});
    m.from_as("casbin_async_sqlalchemy_adapter", "Adapter", "SQLAlchemyAdapter");
    m.from("sqlalchemy", {"delete", "insert", "inspect", "select", "text", "update"});
    m.from("sqlalchemy.exc", {"DBAPIError", "IntegrityError"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.services.sessiondesk", {"DBEngineService"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});
    m.from("varnolith_core.engine.kvpool", {"RedisEngine"});
    m.from("varnolith_core.portal_auth.entity_table.auth_rule",
           {"AuthRule", "AuthRuleDeclared", "AuthRuleVersion", "RULE_FIELDS"});

    define_cached_enforcer(m);

    vn::class_ watcher(m, "PolicyWatcher");
    watcher.doc("策略变更的通知者：每次保存的变更之后，让使用同一数据库的其他进程重新载入规则");
    watcher.method("__init__", "(self, engine)", init_watcher);
    watcher.method("update", "(self) -> None", watcher_update);
    watcher.method("set_update_callback", "(self, callback) -> None", watcher_set_update_callback);
    watcher.method("close", "(self) -> None", watcher_close);
    watcher.finish();

    vn::class_ engine(m, "PermissionEngine");
    engine.doc("访问控制引擎：全局唯一的 casbin 异步执行器，规则保存在 Auth 数据源的规则表中");
    engine.singleton_state();
    engine.method("__new__", "(cls)", construct);
    engine.method("_load", "(self) -> None", load);
    engine.method("get_async_enforcer", "(self) -> AsyncEnforcer", get_async_enforcer);
    engine.method("check_table", "(self) -> None", check_table);
    engine.doc("check_table", "创建缺少的策略数据表（规则、版本、声明的规则、实例 ID 租约），已存的规则不变");
    engine.method("_check_table_exists", "(self) -> bool", check_table_exists);
    engine.method("store_namespace", "(self) -> str", store_namespace);
    engine.doc("store_namespace", "规则存储（数据库、schema、表）的标识，各进程相同");
    engine.method("store_declared", "(self, declared: list, prune: 'bool') -> tuple", store_declared);
    engine.doc("store_declared", "在持有策略版本行的一个事务中写入声明的规则：补上缺少的，prune 时移除不再声明的；返回 (新增, 移除)");
    engine.method("store_change", "(self, ptype, added: list, removed: list, filter=None) -> tuple", store_change);
    engine.doc("store_change", "在增长策略版本的同一事务中保存执行器的一次变更：补上 added 中尚未保存的规则，删除 removed 或 filter (field_index, values) 所指规则的每一行；返回 (新增, 移除)");
    engine.method("merge_duplicates", "(self) -> int", merge_duplicates);
    engine.doc("merge_duplicates", "把重复保存的规则合并为一行；返回移除的行数");
    engine.method("reload_policy", "(self) -> None", reload_policy);
    engine.doc("reload_policy", "载入已存的规则，并记住其版本");
    engine.method("announce_change", "(self) -> None", announce_change);
    engine.method("_follow_policy", "(self) -> None", follow_stored_policy);
    engine.method("start_watching", "(self) -> None", start_watching);
    engine.doc("start_watching", "在事件循环上跟随其他进程保存的策略变更（lifespan 期间）");
    engine.method("stop_watching", "(self) -> None", stop_watching);
    engine.finish();
}
