// Unique integer identifiers for primary keys, drawn from one process-wide
// snowflake source held by the GenerateUniqueIDUtil singleton.
//
// The source's instance id tells the processes apart: pinned by the setting
// generate_snowflake.instance_id, or else leased when the application starts
// from a store that every process of the same database shares (the shared
// Redis, or the lease table of the data source "Auth"), renewed on the event
// loop while the application serves and released when it stops. A process
// whose lease lapsed draws nothing until it holds one again.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// How long a lease holds unless renewed, how often it is renewed, and how long
// before its end the process stops drawing (clocks of different hosts may disagree).
constexpr double LEASE_SECONDS = 20, RENEW_SECONDS = 5, MARGIN_SECONDS = 5;

constexpr const char* NO_INSTANCE =
    "实例 ID 未分配: 应用启动时 (lifespan) 租用一个，或在 generate_snowflake.instance_id 中固定一个";
constexpr const char* LAPSED = "实例 ID 的租约已过期且未能续租，暂不生成 ID";

// An identifier is exactly an int (a bool is refused) or None.
py::object checked_id(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object snowflake_settings() { return G["AppConfig"].attr("generate_snowflake"); }

py::object new_source(py::object instance) {
    return G["SnowflakeGenerator"](py::arg("instance") = instance, py::arg("epoch") = snowflake_settings().attr("epoch_time"));
}

void load(py::object self) {
    py::object pinned = snowflake_settings().attr("instance_id");
    self.attr("generator") = pinned.is_none() ? py::object(py::none()) : new_source(pinned);
    self.attr("instance_id") = pinned;
    self.attr("_lease_deadline") = py::none();
    self.attr("_lease_store") = py::none();
    self.attr("_lease_redis_name") = py::none();
    self.attr("_lease_prefix") = py::none();
    self.attr("_lease_owner") = py::none();
    self.attr("_renewal") = py::none();
}

double monotonic() { return G["time"].attr("monotonic")().cast<double>(); }

py::object generate_id(py::object self) {
    py::object generator = self.attr("generator");
    if (generator.is_none()) vn::raise(PyExc_RuntimeError, NO_INSTANCE);
    py::object deadline = self.attr("_lease_deadline");
    if (!deadline.is_none() && monotonic() > deadline.cast<double>()) vn::raise(PyExc_RuntimeError, LAPSED);
    return checked_id(G["next"](generator));
}

py::object get_primary_id() {
    return checked_id(G["generate_unique_util"].attr("generate_id")());
}

py::object get_primary_str() {
    return py::str(G["get_primary_id"]());
}

// ---- the leases ------------------------------------------------------------------------------

// What the leases use, imported when a lease is first taken: drawing
// identifiers needs none of it.
py::object sql(const char* name) { return vn::import("sqlalchemy").attr(name); }
py::object logger() { return vn::import("varnolith_core.logger.logging_").attr("logging"); }
py::object lease_table() {
    return vn::import("varnolith_core.portal_auth.entity_table.auth_rule").attr("AuthInstanceLease").attr("__table__");
}
py::object integrity_error() { return vn::import("sqlalchemy.exc").attr("IntegrityError"); }

int instance_count() { return G["SnowflakeGenerator"].attr("INSTANCES").cast<int>(); }

long long now_ms() { return static_cast<long long>(G["time"].attr("time")().cast<double>() * 1000); }

long long lease_ms() { return static_cast<long long>(LEASE_SECONDS * 1000); }

// The lease keys on the shared Redis: "varnolith:<store>:instance:<id>", holding the owner.
constexpr const char* REDIS_ACQUIRE = R"(
local first = tonumber(ARGV[3])
if first >= 0 and redis.call('SET', KEYS[1] .. first, ARGV[1], 'NX', 'PX', ARGV[2]) then return first end
for id = 0, tonumber(ARGV[4]) - 1 do
  if redis.call('SET', KEYS[1] .. id, ARGV[1], 'NX', 'PX', ARGV[2]) then return id end
end
return -1)";
constexpr const char* REDIS_EXTEND = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0)";

// The store of this process's lease: the shared Redis (a client of it), or else
// the asynchronous engine of "Auth".
bool on_redis(py::handle self) { return !self.attr("_lease_redis_name").is_none(); }

py::str redis_key(py::handle self, py::handle instance) { return vn::str(self.attr("_lease_prefix"), instance); }

py::object lease_column(const char* name) { return lease_table().attr("c").attr(name); }

py::object this_lease(py::handle self) {
    return sql("and_")(vn::eq(lease_column("instance_id"), self.attr("instance_id")),
                     vn::eq(lease_column("owner"), self.attr("_lease_owner")));
}

// async with engine.begin() as connection: return (await connection.execute(statement)).rowcount
vn::coro<> rows_changed(py::object engine, py::object statement) {
    vn::async_with scope(engine.attr("begin")());
    py::object connection = co_await scope.enter();
    py::object changed;
    std::exception_ptr failure;
    try {
        py::object result = co_await connection.attr("execute")(statement);
        changed = result.attr("rowcount");
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return changed;
}

// The leases held now, as {instance id: expiry}.
vn::coro<> held_leases(py::object engine) {
    vn::async_with scope(engine.attr("connect")());
    py::object connection = co_await scope.enter();
    py::dict held;
    std::exception_ptr failure;
    try {
        py::object query = sql("select")(lease_column("instance_id"), lease_column("expires_at"));
        py::object rows = co_await connection.attr("execute")(query);
        for (py::handle row : rows) {
            py::tuple lease(py::reinterpret_borrow<py::object>(row));
            held[lease[0]] = lease[1];
        }
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return held;
}

// One instance id of the lease table: a new row, or a row whose lease ran out,
// taken over only if nobody took it since it was read.
vn::coro<bool> take_row(py::object self, py::object engine, int instance, py::object expired) {
    py::object statement;
    py::object expires_at = py::int_(now_ms() + lease_ms());
    if (expired.is_none()) {
        statement = sql("insert")(lease_table()).attr("values")(py::arg("instance_id") = instance,
                                                             py::arg("owner") = self.attr("_lease_owner"),
                                                             py::arg("expires_at") = expires_at);
    } else {
        statement = sql("update")(lease_table())
                        .attr("where")(vn::eq(lease_column("instance_id"), py::int_(instance)),
                                       vn::eq(lease_column("expires_at"), expired))
                        .attr("values")(py::arg("owner") = self.attr("_lease_owner"), py::arg("expires_at") = expires_at);
    }
    try {
        py::object changed = co_await rows_changed(engine, statement);
        co_return vn::equal(changed, py::int_(1));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) || !e.matches(integrity_error())) throw;
        co_return false;  // another process inserted it first
    }
}

// The first free instance id (`first` tried before the others), or -1.
vn::coro<int> acquire_row(py::object self, int first) {
    py::object engine = self.attr("_lease_store");
    py::dict held = co_await held_leases(engine);
    long long now = now_ms();
    for (int candidate = first >= 0 ? -1 : 0; candidate < instance_count(); ++candidate) {
        int instance = candidate < 0 ? first : candidate;
        if (candidate >= 0 && instance == first) continue;
        py::object expiry = held.attr("get")(instance);
        if (!expiry.is_none() && expiry.cast<long long>() > now) continue;
        if (co_await take_row(self, engine, instance, expiry)) co_return instance;
    }
    co_return -1;
}

vn::coro<int> acquire(py::object self, int first) {
    if (!on_redis(self)) co_return co_await acquire_row(self, first);
    py::object taken = co_await self.attr("_lease_store").attr("eval")(
        REDIS_ACQUIRE, 1, self.attr("_lease_prefix"), self.attr("_lease_owner"), lease_ms(), first, instance_count());
    co_return taken.cast<int>();
}

// Whether this process still holds its instance id; if so, its lease now ends
// `ms` milliseconds from now.
vn::coro<bool> extend(py::object self, long long ms) {
    py::object changed;
    if (on_redis(self)) {
        changed = co_await self.attr("_lease_store").attr("eval")(
            REDIS_EXTEND, 1, redis_key(self, self.attr("instance_id")), self.attr("_lease_owner"), ms);
    } else {
        changed = co_await rows_changed(self.attr("_lease_store"),
                                        sql("update")(lease_table()).attr("where")(this_lease(self)).attr("values")(
                                            py::arg("expires_at") = now_ms() + ms));
    }
    co_return vn::equal(changed, py::int_(1));
}

vn::coro<bool> renew(py::object self) { co_return co_await extend(self, lease_ms()); }

// Giving the id back: free for another process once MARGIN_SECONDS have passed,
// so that the identifiers it draws come after the last ones drawn here even
// where the hosts' clocks disagree by a little.
vn::coro<void> release(py::object self) {
    co_await extend(self, static_cast<long long>(MARGIN_SECONDS * 1000));
}

// The source draws with `instance` until `started` + LEASE - MARGIN.
void hold(py::object self, int instance, double started) {
    if (!vn::equal(self.attr("instance_id"), py::int_(instance))) {
        self.attr("generator") = new_source(py::int_(instance));
        self.attr("instance_id") = instance;
    }
    self.attr("_lease_deadline") = started + LEASE_SECONDS - MARGIN_SECONDS;
}

py::str store_name(py::handle self) {
    return on_redis(self) ? vn::str("Redis ", self.attr("_lease_redis_name")) : py::str("数据源 Auth 的 auth_instance_lease 表");
}

// Renews the lease every few seconds. A lease found taken over is replaced by a
// new one; a store that does not answer is asked again, and the source stops
// drawing once the lease may have run out.
// Whether the renewing task was asked to end: a store's client may swallow
// the cancellation, and the loop must not outlive it.
bool cancel_requested() {
    py::object task = G["asyncio"].attr("current_task")();
    return !task.is_none() && vn::truth(task.attr("cancelling")());
}

vn::coro<void> keep_lease(py::object self) {
    py::object logging = logger();
    bool failing = false;
    while (!cancel_requested()) {
        co_await G["asyncio"].attr("sleep")(RENEW_SECONDS);
        double started = monotonic();
        try {
            if (!co_await renew(self)) {
                self.attr("_lease_deadline") = 0.0;
                logging.attr("error")(vn::str("实例 ID ", self.attr("instance_id"), " 的租约已失效，重新租用..."));
                int instance = co_await acquire(self, self.attr("instance_id").cast<int>());
                if (instance < 0) vn::raise(PyExc_RuntimeError, "全部实例 ID 均已被其他进程租用");
                hold(self, instance, started);
                logging.attr("info")(vn::str("实例 ID: ", instance, " (租用自 ", store_name(self), ")"));
            } else {
                hold(self, self.attr("instance_id").cast<int>(), started);
            }
            if (failing) logging.attr("info")("实例 ID 续租已恢复");
            failing = false;
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            if (!failing) logging.attr("warning")(vn::str("实例 ID 续租失败，稍后重试: ", e.value()));
            failing = true;
        }
    }
}

// The store every process of this database shares: the shared Redis, or else
// the lease table of the data source "Auth" (created where it is missing).
vn::coro<void> open_store(py::object self) {
    py::object policy = vn::import("varnolith_core.engine.policycore").attr("PermissionEngine")();
    py::object redis = vn::import("varnolith_core.engine.kvpool").attr("RedisEngine");
    py::object redis_name = redis.attr("shared_name")();
    self.attr("_lease_redis_name") = redis_name;
    if (!redis_name.is_none()) {
        self.attr("_lease_store") = redis().attr("get_async_connection")(redis_name);
        self.attr("_lease_prefix") = vn::str("varnolith:", policy.attr("store_namespace")(), ":instance:");
        co_return;
    }
    co_await policy.attr("check_table")();
    self.attr("_lease_store") = policy.attr("engine");
}

vn::coro<void> close_store(py::object self) {
    py::object store = self.attr("_lease_store");
    self.attr("_lease_store") = py::none();
    if (!store.is_none() && on_redis(self)) co_await store.attr("aclose")();
}

// Leases the instance id at start: a process that gets none does not start.
vn::coro<void> lease_instance(py::object self) {
    if (!snowflake_settings().attr("instance_id").is_none() || !self.attr("_renewal").is_none()) co_return;
    self.attr("_lease_owner") = vn::str(G["socket"].attr("gethostname")(), ":", G["os"].attr("getpid")(), ":",
                                        G["uuid"].attr("uuid4")().attr("hex")[py::slice(0, 8, 1)]);
    double started = monotonic();
    int instance = -1;
    py::object reason = py::none();
    try {
        co_await open_store(self);
        instance = co_await acquire(self, -1);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        reason = vn::str("无法租用实例 ID (", self.attr("_lease_redis_name").is_none() ? "数据源 Auth" : "Redis", "): ",
                         e.value());
    }
    if (reason.is_none() && instance < 0) {
        reason = vn::str("无法租用实例 ID: 全部 ", instance_count(), " 个实例 ID 均已被其他进程租用 (", store_name(self), ")");
    }
    if (!reason.is_none()) {
        logger().attr("error")(reason);
        co_await close_store(self);
        vn::raise(PyExc_RuntimeError, reason);
    }
    self.attr("instance_id") = py::none();
    hold(self, instance, started);
    logger().attr("info")(vn::str("实例 ID: ", instance, " (租用自 ", store_name(self), ")"));
    self.attr("_renewal") = G["asyncio"].attr("get_running_loop")().attr("create_task")(self.attr("_keep_lease")());
}

// Gives the leased instance id back (free for another process a few seconds
// later); the source draws nothing afterwards.
vn::coro<void> release_instance(py::object self) {
    py::object renewal = self.attr("_renewal");
    if (renewal.is_none()) co_return;
    self.attr("_renewal") = py::none();
    renewal.attr("cancel")();
    try {
        co_await renewal;
    } catch (py::error_already_set& e) {
        if (!e.matches(G["asyncio"].attr("CancelledError"))) throw;
    }
    self.attr("generator") = py::none();
    self.attr("_lease_deadline") = py::none();
    try {
        co_await release(self);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        logger().attr("warning")(vn::str("实例 ID ", self.attr("instance_id"), " 未能归还，租约将自行过期: ", e.value()));
    }
    self.attr("instance_id") = py::none();
    co_await close_store(self);
}

}  // namespace

VN_MODULE(serialmint, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("os");
    m.import("socket");
    m.import("time");
    m.import("uuid");
    m.from("threading", {"Lock"});
    m.from("varnolith_core.utils.base.snowflake", {"SnowflakeGenerator"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("builtins", {"next"});

    vn::class_ util(m, "GenerateUniqueIDUtil");
    util.doc("全局唯一 ID 生成器（单例）");
    util.singleton("__load__");
    util.method("__load__", "(self) -> None", load);
    util.method("generate_id", "(self) -> Optional[int]", generate_id);
    util.method("lease_instance", "(self) -> None", lease_instance);
    util.doc("lease_instance", "未固定实例 ID 时，从各进程共用的存储租用一个（应用启动时），并在事件循环上续租");
    util.method("release_instance", "(self) -> None", release_instance);
    util.doc("release_instance", "归还租用的实例 ID（应用关闭时）");
    util.method("_keep_lease", "(self) -> None", keep_lease);
    py::object GenerateUniqueIDUtil = util.finish();

    m.set("generate_unique_util", GenerateUniqueIDUtil());
    vn::def(m, "get_primary_id", "() -> Optional[int]", get_primary_id);
    vn::def(m, "get_primary_str", "() -> Optional[str]", get_primary_str);
}
