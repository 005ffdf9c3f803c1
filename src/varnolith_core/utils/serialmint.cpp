// Unique integer identifiers for primary keys, drawn from one process-wide
// snowflake source held by the GenerateUniqueIDUtil singleton.
//
// The source's instance id tells the processes apart: leased when the
// application starts from the lease table of the data source "Auth", which
// every process of the deployment shares (its rows are never evicted, and the
// database server's clock times every lease), renewed on the event loop while
// the application serves and released when it stops; or pinned by the setting
// generate_snowflake.instance_id, and then held in the same table while the
// application serves, so that a second process pinned to the same id does not
// start. A leased id whose lease lapsed, and any id found in another's hands,
// draws nothing until it is held again; such a draw raises
// InstanceUnavailable, which a request answers with 503 and Retry-After.
#include <vn/vn.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

// How often a lease is renewed, and how much longer it lasts than the holder
// may draw after its last renewal (so that nobody takes the id while it may
// still draw; and a renewal takes its time). How long a holder draws after its
// lease was last confirmed is the setting
// generate_snowflake.draw_seconds_without_renewal (35 s by default, which
// rides out a failover of the database of 30 s).
constexpr double RENEW_SECONDS = 5, MARGIN_SECONDS = 5;
// While the lease table cannot be reached: how often it is asked again, how
// long one attempt may take (a connection to a host gone in a failover may
// hang), and the Retry-After of a request that needed an identifier meanwhile.
// How long the start waits for it before serving without an id is the setting
// generate_snowflake.start_wait_seconds.
constexpr double RETRY_SECONDS = 1, ATTEMPT_SECONDS = 5;
constexpr int RETRY_AFTER_SECONDS = 5;

constexpr const char* NO_INSTANCE =
    "实例 ID 未分配: 应用启动时 (lifespan) 租用一个，或在 generate_snowflake.instance_id 中固定一个";
constexpr const char* LAPSED = "实例 ID 的租约已过期且未能续租，暂不生成 ID";
constexpr const char* SEEKING = "实例 ID 尚未租到 (租约存储暂时无法访问)，暂不生成 ID";

// An identifier is exactly an int (a bool is refused) or None.
py::object checked_id(py::object value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object snowflake_settings() { return G["AppConfig"].attr("generate_snowflake"_n); }

// The longest a holder draws after its lease was last confirmed, and how long a lease lasts.
double draw_seconds() { return snowflake_settings().attr("draw_seconds_without_renewal"_n).cast<double>(); }
double lease_seconds() { return draw_seconds() + MARGIN_SECONDS; }

py::object new_source(py::object instance) {
    return vn::call(G["SnowflakeGenerator"], "instance"_kw = instance, "epoch"_kw = snowflake_settings().attr("epoch_time"_n));
}

void load(py::object self) {
    py::object pinned = snowflake_settings().attr("instance_id"_n);
    self.attr("generator"_n) = pinned.is_none() ? py::object(py::none()) : new_source(pinned);
    self.attr("instance_id"_n) = pinned;
    self.attr("_lease_deadline"_n) = py::none();
    self.attr("_lease_store"_n) = py::none();
    self.attr("_lease_owner"_n) = py::none();
    self.attr("_lease_token"_n) = G["uuid"].attr("uuid4"_n)().attr("hex"_n)[py::slice(0, 4, 1)];
    self.attr("_lease_refusal"_n) = py::str(LAPSED);
    self.attr("_refusing"_n) = false;
    self.attr("_lease_held"_n) = false;
    self.attr("_sources"_n) = py::dict();
    self.attr("_renewal"_n) = py::none();
    self.attr("_tables_checked"_n) = py::none();
}

double monotonic() { return G["time"].attr("monotonic"_n)().cast<double>(); }

py::object logger() { return vn::import("varnolith_core.logger.logging_").attr("logging"_n); }

// A draw refused while the id is sought, lapsed or in another's hands: the
// first refusal of each such time says so at WARNING, the next ones do not.
[[noreturn]] void refuse_draw(py::handle self) {
    py::object reason = self.attr("_lease_refusal"_n);
    if (!vn::truth(self.attr("_refusing"_n))) {
        self.attr("_refusing"_n) = true;
        logger().attr("warning"_n)(vn::str("暂不生成 ID，需要 ID 的请求回复 503 (Retry-After: ", RETRY_AFTER_SECONDS,
                                         "): ", reason));
    }
    py::object error = G["InstanceUnavailable"](reason);
    error.attr("retry_after"_n) = RETRY_AFTER_SECONDS;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object generate_id(py::object self) {
    py::object generator = self.attr("generator"_n);
    if (generator.is_none()) {
        if (!self.attr("_renewal"_n).is_none()) refuse_draw(self);  // the id is still sought
        vn::raise(PyExc_RuntimeError, NO_INSTANCE);
    }
    py::object deadline = self.attr("_lease_deadline"_n);
    if (!deadline.is_none() && monotonic() > deadline.cast<double>()) refuse_draw(self);
    return checked_id(G["next"](generator));
}

py::object get_primary_id() {
    return checked_id(G["generate_unique_util"].attr("generate_id"_n)());
}

py::object get_primary_str() {
    return py::str(G["get_primary_id"]());
}

// ---- the leases ------------------------------------------------------------------------------

// What the leases use, imported when a lease is first taken: drawing
// identifiers needs none of it.
py::object sql(const char* name) { return vn::import("sqlalchemy").attr(name); }
py::object lease_table() {
    return vn::import("varnolith_core.portal_auth.entity_table.auth_rule").attr("AuthInstanceLease"_n).attr("__table__"_n);
}
py::object integrity_error() { return vn::import("sqlalchemy.exc").attr("IntegrityError"_n); }

int instance_count() { return G["SnowflakeGenerator"].attr("INSTANCES"_n).cast<int>(); }

long long ms(double seconds) { return static_cast<long long>(seconds * 1000); }

py::object asyncio() { return G["asyncio"]; }

// The host, as a lease names it: shortened where it is long, with a digest of
// the whole name, so that an owner fits the lease table's column whatever the
// host is called.
py::str lease_host() {
    py::str host = G["socket"].attr("gethostname"_n)();
    if (py::len(host) <= 32) return host;
    py::object digest = G["hashlib"].attr("sha1"_n)(host.attr("encode"_n)("utf-8")).attr("hexdigest"_n)();
    return vn::str(host[py::slice(0, 23, 1)], "~", digest[py::slice(0, 8, 1)]);
}

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// When process `pid` started, in clock ticks since the boot (the 22nd field of
// /proc/<pid>/stat); "" where there is no such process or no /proc.
std::string start_ticks(const std::string& pid) {
    std::string stat = read_text("/proc/" + pid + "/stat");
    auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return "";
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) return "";
    }
    return field;
}

// Where this host's process ids mean what they say: its boot and its process
// id namespace, as six hex digits; "" where unknown (no proof is then made).
std::string process_place() {
    std::string boot = read_text("/proc/sys/kernel/random/boot_id");
    py::object ns = py::none();
    try {
        ns = G["os"].attr("readlink"_n)("/proc/self/ns/pid");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (boot.empty() || ns.is_none()) return "";
    py::object digest = G["hashlib"].attr("sha1"_n)(py::bytes(boot + ns.cast<std::string>())).attr("hexdigest"_n)();
    return digest.cast<std::string>().substr(0, 6);
}

// Who holds a lease: "<host>:<pid>:<start ticks>.<place><token>", the token
// telling apart the generators of one process. A lease given back names only
// the host: a process of the same host (its clock the same) takes it at once,
// and draws from the next millisecond on.
py::str lease_owner(py::handle self) {
    std::string pid = G["os"].attr("getpid"_n)().cast<py::str>().cast<std::string>();
    std::string ticks = start_ticks("self");
    return vn::str(lease_host(), ":", pid, ":", ticks.empty() ? std::string("0") : ticks, ".", process_place(),
                   self.attr("_lease_token"_n));
}

// Whether `owner` names a process of this host that is gone: same boot and
// process id namespace, and its process id now free or another process's.
bool holder_gone(py::handle owner) {
    std::string place = process_place();
    if (place.empty()) return false;
    py::list parts = py::str(owner).attr("rsplit"_n)(":", 2);
    if (py::len(parts) != 3 || !vn::equal(parts[0], lease_host())) return false;
    std::string pid = parts[1].cast<std::string>(), ident = parts[2].cast<std::string>();
    auto dot = ident.find('.');
    if (dot == std::string::npos || ident.compare(dot + 1, place.size(), place) != 0) return false;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    return start_ticks(pid) != ident.substr(0, dot);
}

py::object pinned_id() { return snowflake_settings().attr("instance_id"_n); }

// How an id is leased: any free one, or the pinned one alone.
enum class lease_mode { leased = 0, pinned = 1 };

// A second process started with the same pinned id.
py::str pinned_refused(py::handle instance, py::handle holder) {
    return vn::str("generate_snowflake.instance_id: 实例 ID ", instance, " 正被另一个进程 (", holder,
                   ") 使用。多个进程共用一份配置时请去掉 generate_snowflake.instance_id，每个进程会各自租用一个实例 ID");
}

py::object lease_column(const char* name) { return lease_table().attr("c"_n).attr(name); }

py::object this_lease(py::handle self) {
    return sql("and_")(vn::eq(lease_column("instance_id"), self.attr("instance_id"_n)),
                     vn::eq(lease_column("owner"), self.attr("_lease_owner"_n)));
}

// The database server's clock in milliseconds since the epoch, read on
// `connection`: every process times the leases by the same clock.
vn::coro<> server_now(py::object connection) {
    std::string dialect = connection.attr("dialect"_n).attr("name"_n).cast<std::string>();
    const char* query = nullptr;
    if (dialect == "postgresql") {
        query = "SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
    } else if (dialect == "mysql" || dialect == "mariadb") {
        query = "SELECT TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', UTC_TIMESTAMP(6)) DIV 1000";
    } else if (dialect == "sqlite") {
        query = "SELECT CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";
    }
    if (query == nullptr) co_return py::int_(static_cast<long long>(G["time"].attr("time"_n)().cast<double>() * 1000));
    py::object result = co_await connection.attr("execute"_n)(sql("text")(query));
    co_return py::int_(result.attr("scalar_one"_n)().cast<long long>());
}

// async with engine.begin() as connection:
//     return (await connection.execute(make(await server_now(connection)))).rowcount
vn::coro<> rows_changed(py::object engine, std::function<py::object(long long)> make) {
    vn::async_with scope(engine.attr("begin"_n)());
    py::object connection = co_await scope.enter();
    py::object changed;
    std::exception_ptr failure;
    try {
        py::object now = co_await server_now(connection);
        py::object result = co_await connection.attr("execute"_n)(make(now.cast<long long>()));
        changed = result.attr("rowcount"_n);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return changed;
}

// The leases stored now, as ({instance id: (owner, expiry)}, the server's time).
vn::coro<> held_leases(py::object engine) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::dict held;
    py::object now;
    std::exception_ptr failure;
    try {
        now = co_await server_now(connection);
        py::object query = sql("select")(lease_column("instance_id"), lease_column("owner"), lease_column("expires_at"));
        py::object rows = co_await connection.attr("execute"_n)(query);
        for (py::handle row : rows) {
            py::tuple lease(py::reinterpret_borrow<py::object>(row));
            held[lease[0]] = py::make_tuple(lease[1], lease[2]);
        }
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return py::make_tuple(held, now);
}

// One instance id of the lease table: a new row, or a row found free (ran out,
// given back, this process's, or its holder gone), taken only if nobody took
// it since it was read.
vn::coro<bool> take_row(py::object self, py::object engine, int instance, py::object expired) {
    py::object owner = self.attr("_lease_owner"_n);
    auto make = [&](long long now) -> py::object {
        py::object expires_at = py::int_(now + ms(lease_seconds()));
        if (expired.is_none()) {
            return vn::call(sql("insert")(lease_table()).attr("values"_n), "instance_id"_kw = instance, "owner"_kw = owner,
                            "expires_at"_kw = expires_at);
        }
        py::object update = sql("update")(lease_table()).attr("where"_n)(vn::eq(lease_column("instance_id"), py::int_(instance)),
                                                                          vn::eq(lease_column("expires_at"), expired));
        return vn::call(update.attr("values"_n), "owner"_kw = owner, "expires_at"_kw = expires_at);
    };
    try {
        py::object changed = co_await rows_changed(engine, make);
        co_return vn::equal(changed, py::int_(1));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) || !e.matches(integrity_error())) throw;
        co_return false;  // another process inserted it first
    }
}

// The first free instance id of the table (`first` tried before the others; a
// pinned process tries only `first`): (id or -1, a holder found).
vn::coro<> acquire(py::object self, int first, lease_mode mode) {
    bool pinned = mode == lease_mode::pinned;
    py::object engine = self.attr("_lease_store"_n);
    py::tuple stored = co_await held_leases(engine);
    py::dict held = stored[0];
    long long now = stored[1].cast<long long>();
    py::object holder = py::str("");
    for (int candidate = first >= 0 ? -1 : 0; candidate < (pinned ? 0 : instance_count()); ++candidate) {
        int instance = candidate < 0 ? first : candidate;
        if (candidate >= 0 && instance == first) continue;
        py::object row = held.attr("get"_n)(instance);
        py::object expiry = py::none();
        if (!row.is_none()) {
            py::tuple lease(row);
            expiry = lease[1];
            bool free = expiry.cast<long long>() <= now || vn::equal(lease[0], self.attr("_lease_owner"_n)) ||
                        vn::equal(lease[0], lease_host()) || holder_gone(lease[0]);
            if (!free) {
                holder = lease[0];
                continue;
            }
        }
        if (co_await take_row(self, engine, instance, expiry)) co_return py::make_tuple(instance, holder);
    }
    co_return py::make_tuple(-1, holder);
}

// Whether this process still holds its instance id; if so, its lease now ends
// `lasting` milliseconds from now (the server's clock), and names `owner` from then on.
vn::coro<bool> extend(py::object self, long long lasting, py::object owner) {
    py::object where = this_lease(self);
    py::object changed = co_await rows_changed(self.attr("_lease_store"_n), [&](long long now) -> py::object {
        return vn::call(sql("update")(lease_table()).attr("where"_n)(where).attr("values"_n), "owner"_kw = owner,
                        "expires_at"_kw = now + lasting);
    });
    co_return vn::equal(changed, py::int_(1));
}

vn::coro<bool> renew(py::object self) { co_return co_await extend(self, ms(lease_seconds()), self.attr("_lease_owner"_n)); }

// Giving the id back: free for a process of another host once MARGIN_SECONDS
// have passed, so that the identifiers it draws come after the last ones drawn
// here even where the hosts' clocks disagree by a little; free at once for a
// process of this host.
vn::coro<void> release(py::object self) { co_await extend(self, ms(MARGIN_SECONDS), lease_host()); }

// The source draws with `instance` until `started` + draw_seconds(); a pinned id
// draws without end, as it does outside the application, until its lease is
// found in another's hands. A process keeps one source per instance id, so that
// the identifiers of an id it holds again follow those it drew before.
void hold(py::object self, int instance, double started) {
    if (!vn::equal(self.attr("instance_id"_n), py::int_(instance)) || self.attr("generator"_n).is_none()) {
        py::object sources = self.attr("_sources"_n);
        py::object source = sources.attr("get"_n)(instance);
        if (source.is_none()) {
            source = new_source(py::int_(instance));
            sources[py::int_(instance)] = source;
        }
        self.attr("generator"_n) = source;
        self.attr("instance_id"_n) = instance;
    }
    self.attr("_lease_deadline"_n) = pinned_id().is_none() ? py::object(py::float_(started + draw_seconds())) : py::none();
    self.attr("_refusing"_n) = false;
    self.attr("_lease_held"_n) = true;
}

py::str store_name() { return py::str("数据源 Auth 的 auth_instance_lease 表"); }

// Leases an instance id (`first` tried before the others; a pinned process
// only its own) and holds it: (id or -1, a holder found).
vn::coro<> take_lease(py::object self, int first, lease_mode mode) {
    double started = monotonic();
    py::tuple got = co_await acquire(self, first, mode);
    int instance = got[0].cast<int>();
    if (instance >= 0) {
        // the identifiers of an id given back on this host come after the millisecond it was given back in
        co_await asyncio().attr("sleep"_n)(0.002);
        hold(self, instance, started);
    }
    co_return got;
}

// Whether the renewing task was asked to end: a store's client may swallow
// the cancellation, and the loop must not outlive it.
bool cancel_requested() {
    py::object task = asyncio().attr("current_task"_n)();
    return !task.is_none() && vn::truth(task.attr("cancelling"_n)());
}

// Whether a failure is the store being out of reach for now (a refused or
// broken connection, a time-out), not a fault of the settings or the data.
bool store_unreachable(py::error_already_set& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_TimeoutError)) return true;
    py::object exc = vn::import("sqlalchemy.exc");
    if (e.matches(exc.attr("OperationalError"_n)) || e.matches(exc.attr("InterfaceError"_n)) ||
        e.matches(exc.attr("TimeoutError"_n))) {
        return true;
    }
    return e.matches(exc.attr("DBAPIError"_n)) && vn::truth(e.value().attr("connection_invalidated"_n));
}

// Whether a task ended without doing its work (it failed or was cancelled).
bool task_failed(py::handle task) {
    return vn::truth(task.attr("done"_n)()) &&
           (vn::truth(task.attr("cancelled"_n)()) || !task.attr("exception"_n)().is_none());
}

// The lease table of the data source "Auth". The policy's tables (the lease
// table among them) are checked, and created where missing, once per start: in
// a task of their own, which a start that stops waiting for it does not
// cancel, and which the retries await instead of creating the tables again.
// Only a check that failed is made again.
vn::coro<void> open_store(py::object self) {
    py::object policy = vn::import("varnolith_core.engine.policycore").attr("PermissionEngine"_n)();
    py::object checked = self.attr("_tables_checked"_n);
    if (checked.is_none() || task_failed(checked)) {
        checked = asyncio().attr("get_running_loop"_n)().attr("create_task"_n)(policy.attr("check_table"_n)());
        self.attr("_tables_checked"_n) = checked;
    }
    co_await asyncio().attr("shield"_n)(checked);
    self.attr("_lease_store"_n) = policy.attr("engine"_n);
}

// The store opened where it is not yet, and an instance id leased (`first`
// tried before the others; a pinned process only its own): (id or -1, a holder found).
vn::coro<> retake(py::object self, int first, lease_mode mode) {
    if (self.attr("_lease_store"_n).is_none()) co_await open_store(self);
    co_return co_await take_lease(self, first, mode);
}

// An attempt on the lease table, given ATTEMPT_SECONDS: one that does not end
// by then counts as failed, and the next one follows.
vn::coro<> attempt(py::object awaitable) {
    co_return co_await asyncio().attr("wait_for"_n)(awaitable, ATTEMPT_SECONDS);
}

// Why an attempt failed, for the log: its error, or that nothing answered in time.
py::str failure_cause(py::error_already_set& e) {
    py::str text(e.value());
    if (vn::truth(text)) return text;
    if (e.matches(PyExc_TimeoutError)) return vn::str(py::str("{:g}").format(ATTEMPT_SECONDS), " 秒内未答复");
    return py::str(py::type::handle_of(e.value()).attr("__name__"_n));
}

// Renews the lease every few seconds. A store that does not answer is asked
// again every second, and the source stops drawing once the lease may have run
// out (draw_seconds() after its last renewal). A lease
// found in another's hands stops the source at once; a leased id is replaced
// by a new one, a pinned id taken back once it is free. A process that started
// while the store was out of reach (`held` false) asks every second until it
// holds an id.
vn::coro<void> keep_lease(py::object self, bool held) {
    py::object logging = logger();
    py::object pinned = pinned_id();
    bool failing = !held, lost = !held, seeking = !held;
    while (!cancel_requested()) {
        co_await asyncio().attr("sleep"_n)(seeking || failing ? RETRY_SECONDS : RENEW_SECONDS);
        double started = monotonic();
        try {
            if (!lost && vn::truth(co_await attempt(renew(self).awaitable()))) {
                hold(self, self.attr("instance_id"_n).cast<int>(), started);
            } else if (!lost) {
                lost = true;
                self.attr("_lease_deadline"_n) = 0.0;
                if (pinned.is_none()) {
                    logging.attr("error"_n)(vn::str("实例 ID ", self.attr("instance_id"_n), " 的租约已失效，重新租用..."));
                }
            }
            if (lost) {
                int first = seeking && pinned.is_none() ? -1 : self.attr("instance_id"_n).cast<int>();
                py::tuple got = co_await attempt(
                    retake(self, first, pinned.is_none() ? lease_mode::leased : lease_mode::pinned).awaitable());
                if (got[0].cast<int>() < 0) {
                    seeking = false;
                    failing = false;
                    if (pinned.is_none()) vn::raise(PyExc_RuntimeError, "全部实例 ID 均已被其他进程租用");
                    py::str refused = pinned_refused(pinned, got[1]);
                    if (!vn::equal(self.attr("_lease_refusal"_n), refused)) logging.attr("error"_n)(refused);
                    self.attr("_lease_refusal"_n) = refused;
                    continue;
                }
                lost = false;
                self.attr("_lease_refusal"_n) = py::str(LAPSED);
                logging.attr("info"_n)(pinned.is_none()
                                         ? vn::str("实例 ID: ", got[0], " (租用自 ", store_name(), ")")
                                         : vn::str("实例 ID: ", pinned, " (generate_snowflake.instance_id，登记于 ",
                                                   store_name(), ")"));
                if (seeking) failing = false;
                seeking = false;
            }
            if (failing) logging.attr("info"_n)("实例 ID 续租已恢复");
            failing = false;
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            if (!failing) logging.attr("warning"_n)(vn::str("实例 ID 续租失败，稍后重试: ", failure_cause(e)));
            failing = true;
        }
    }
}

vn::coro<void> keep_lease_method(py::object self, py::bool_ held) { co_await keep_lease(self, held.cast<bool>()); }

// The first lease of the start: (id or -1, a holder found).
vn::coro<> first_lease(py::object self) {
    py::object pinned = pinned_id();
    co_return co_await retake(self, pinned.is_none() ? -1 : pinned.cast<int>(),
                              pinned.is_none() ? lease_mode::leased : lease_mode::pinned);
}

// Leases the instance id at start, or holds the pinned one: a process whose
// pinned id another live process holds, or that finds every id held, does not
// start. The table out of reach (refused, or silent for start_wait_seconds) does not
// end the start: the process serves without an id, asks every second until it
// holds one, and says so.
vn::coro<void> lease_instance(py::object self) {
    py::object renewal = self.attr("_renewal"_n);
    // a lease of an event loop that ended without giving it back is taken anew
    if (!renewal.is_none() && !vn::truth(renewal.attr("done"_n)()) &&
        !vn::truth(renewal.attr("get_loop"_n)().attr("is_closed"_n)())) {
        co_return;
    }
    self.attr("_renewal"_n) = py::none();
    py::object pinned = pinned_id();
    self.attr("_lease_owner"_n) = lease_owner(self);
    self.attr("_lease_refusal"_n) = py::str(LAPSED);
    self.attr("_lease_store"_n) = py::none();
    self.attr("_lease_held"_n) = false;
    self.attr("_tables_checked"_n) = py::none();
    py::object got = py::none();
    py::object waiting = py::none();
    py::object reason = py::none();
    py::object start_wait = snowflake_settings().attr("start_wait_seconds"_n);
    try {
        got = co_await asyncio().attr("wait_for"_n)(self.attr("_first_lease"_n)(), start_wait);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;  // a cancelled start goes on being cancelled, the attempt with it
        if (!store_unreachable(e)) {
            reason = vn::str("无法租用实例 ID (数据源 Auth): ", e.value());
        } else if (vn::truth(py::str(e.value()))) {
            waiting = e.value();
        } else {
            waiting = vn::str(py::str("{:g}").format(start_wait), " 秒内未答复");
        }
    }
    if (reason.is_none() && waiting.is_none() && got[py::int_(0)].cast<int>() < 0) {
        reason = pinned.is_none() ? vn::str("无法租用实例 ID: 全部 ", instance_count(), " 个实例 ID 均已被其他进程租用 (",
                                            store_name(), ")")
                                  : pinned_refused(pinned, got[py::int_(1)]);
    }
    if (!reason.is_none()) {
        logger().attr("error"_n)(reason);
        self.attr("_lease_store"_n) = py::none();
        if (!pinned.is_none()) self.attr("_lease_deadline"_n) = py::none();
        vn::raise(PyExc_RuntimeError, reason);
    }
    bool held = waiting.is_none();
    if (held) {
        logger().attr("info"_n)(pinned.is_none()
                                  ? vn::str("实例 ID: ", got[py::int_(0)], " (租用自 ", store_name(), ")")
                                  : vn::str("实例 ID: ", pinned, " (generate_snowflake.instance_id，登记于 ", store_name(), ")"));
    } else {
        logger().attr("warning"_n)(vn::str("暂时无法租用实例 ID (", store_name(), ": ", waiting,
                                         ")；应用照常启动，每秒重试一次，租到之前不生成 ID"));
        self.attr("_lease_refusal"_n) = py::str(SEEKING);
        self.attr("_lease_deadline"_n) = 0.0;
        if (pinned.is_none()) self.attr("generator"_n) = py::none();
    }
    self.attr("_renewal"_n) = asyncio().attr("get_running_loop"_n)().attr("create_task"_n)(self.attr("_keep_lease"_n)(held));
}

// Gives the instance id back (free for another process a few seconds later).
// A leased id's source draws nothing afterwards; a pinned one draws as before
// the application started.
vn::coro<void> release_instance(py::object self) {
    // a check of the tables still under way (the store silent since the start) ends with the application
    py::object checked = self.attr("_tables_checked"_n);
    self.attr("_tables_checked"_n) = py::none();
    if (!checked.is_none() && !vn::truth(checked.attr("done"_n)())) {
        checked.attr("cancel"_n)();
        try {
            co_await checked;
        } catch (py::error_already_set& e) {
            if (vn::is_ordinary(e)) {
                logger().attr("debug"_n)(vn::str("策略数据表的检查未完成: ", e.value()));
            } else if (!e.matches(asyncio().attr("CancelledError"_n))) {
                throw;
            }
        }
    }
    py::object renewal = self.attr("_renewal"_n);
    if (renewal.is_none()) co_return;
    self.attr("_renewal"_n) = py::none();
    renewal.attr("cancel"_n)();
    try {
        co_await renewal;
    } catch (py::error_already_set& e) {
        if (!e.matches(asyncio().attr("CancelledError"_n))) throw;
    }
    py::object pinned = pinned_id();
    bool holding = vn::truth(self.attr("_lease_held"_n));
    if (pinned.is_none()) self.attr("generator"_n) = py::none();
    self.attr("_lease_deadline"_n) = py::none();
    self.attr("_lease_held"_n) = false;
    self.attr("_refusing"_n) = false;
    if (holding) {
        try {
            co_await release(self);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            logger().attr("warning"_n)(vn::str("实例 ID ", self.attr("instance_id"_n), " 未能归还，租约将自行过期: ", e.value()));
        }
    }
    if (pinned.is_none()) self.attr("instance_id"_n) = py::none();
    self.attr("_lease_store"_n) = py::none();
}

}  // namespace

VN_MODULE(serialmint, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("hashlib");
    m.import("os");
    m.import("socket");
    m.import("time");
    m.import("uuid");
    m.from("threading", {"Lock"});
    m.from("varnolith_core.utils.base.snowflake", {"SnowflakeGenerator"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("builtins", {"next"});

    vn::class_ unavailable(m, "InstanceUnavailable", py::make_tuple(vn::import("builtins").attr("RuntimeError"_n)));
    unavailable.doc("暂时无法生成 ID（实例 ID 尚未租到、租约已过期或正被另一个进程持有）；retry_after 为建议的重试秒数");
    unavailable.finish();

    vn::class_ util(m, "GenerateUniqueIDUtil");
    util.doc("全局唯一 ID 生成器（单例）");
    util.singleton("__load__");
    util.method("__load__", "(self) -> None", load);
    util.method("generate_id", "(self) -> Optional[int]", generate_id);
    util.method("lease_instance", "(self) -> None", lease_instance);
    util.doc("lease_instance", "未固定实例 ID 时，从数据源 Auth 的租约表租用一个（应用启动时），并在事件循环上续租");
    util.method("release_instance", "(self) -> None", release_instance);
    util.doc("release_instance", "归还租用的实例 ID（应用关闭时）");
    util.method("_keep_lease", "(self, held: bool) -> None", keep_lease_method);
    util.method("_first_lease", "(self) -> tuple", first_lease);
    py::object GenerateUniqueIDUtil = util.finish();

    m.set("generate_unique_util", GenerateUniqueIDUtil());
    vn::def(m, "get_primary_id", "() -> Optional[int]", get_primary_id);
    vn::def(m, "get_primary_str", "() -> Optional[str]", get_primary_str);
}
