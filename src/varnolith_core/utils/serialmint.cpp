// Unique integer identifiers for primary keys, drawn from one process-wide
// snowflake source held by the GenerateUniqueIDUtil singleton.
//
// The source's instance id tells the processes apart: leased when the
// application starts from a store that every process of the same database
// shares (the shared Redis, or the lease table of the data source "Auth"),
// renewed on the event loop while the application serves and released when it
// stops; or pinned by the setting generate_snowflake.instance_id, and then held
// in the same store while the application serves, so that a second process
// pinned to the same id does not start. A leased id whose lease lapsed, and
// any id found in another's hands, draws nothing until it is held again.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// How long a lease holds unless renewed, how often it is renewed, and how long
// before its end the process stops drawing (clocks of different hosts may disagree).
constexpr double LEASE_SECONDS = 20, RENEW_SECONDS = 5, MARGIN_SECONDS = 5;
// The longest a holder draws after its lease was last confirmed.
constexpr double DRAW_SECONDS = LEASE_SECONDS - MARGIN_SECONDS;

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
    self.attr("_lease_token") = G["uuid"].attr("uuid4")().attr("hex")[py::slice(0, 8, 1)];
    self.attr("_lease_bound") = 0;
    self.attr("_lease_refusal") = py::str(LAPSED);
    self.attr("_sources") = py::dict();
    self.attr("_renewal") = py::none();
}

double monotonic() { return G["time"].attr("monotonic")().cast<double>(); }

py::object generate_id(py::object self) {
    py::object generator = self.attr("generator");
    if (generator.is_none()) vn::raise(PyExc_RuntimeError, NO_INSTANCE);
    py::object deadline = self.attr("_lease_deadline");
    if (!deadline.is_none() && monotonic() > deadline.cast<double>()) {
        vn::raise(PyExc_RuntimeError, self.attr("_lease_refusal"));
    }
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

long long ms(double seconds) { return static_cast<long long>(seconds * 1000); }

// The host, as a lease names it: shortened where it is long, with a digest of
// the whole name, so that an owner fits the lease table's column whatever the
// host is called.
py::str lease_host() {
    py::str host = G["socket"].attr("gethostname")();
    if (py::len(host) <= 32) return host;
    py::object digest = G["hashlib"].attr("sha1")(host.attr("encode")("utf-8")).attr("hexdigest")();
    return vn::str(host[py::slice(0, 23, 1)], "~", digest[py::slice(0, 8, 1)]);
}

// Who holds a lease: "<host>:<pid>:<token of this process>". A lease given back
// names only the host: a process of the same host pinned to that id (a restart;
// its clock the same) takes it at once, and draws from the next millisecond on.
py::str lease_owner(py::handle self) {
    return vn::str(lease_host(), ":", G["os"].attr("getpid")(), ":", self.attr("_lease_token"));
}

py::object pinned_id() { return snowflake_settings().attr("instance_id"); }

// How an id is leased: any free one; the pinned one, as a pinned process takes
// it back after losing it; or the pinned one at start, taken at once also where
// the shared Redis has no record of it (the process may draw before it starts:
// the check is against the live holders that the store knows of).
enum class lease_mode { leased = 0, pinned_start = 1, pinned = 2 };

// A second process started with the same pinned id.
py::str pinned_refused(py::handle instance, py::handle holder) {
    return vn::str("generate_snowflake.instance_id: 实例 ID ", instance, " 正被另一个进程 (", holder,
                   ") 使用。多个进程共用一份配置时请去掉 generate_snowflake.instance_id，每个进程会各自租用一个实例 ID");
}

// The lease records on the shared Redis: "varnolith:<store>:instance:<id>",
// holding "<state>|<owner>|<end>": state h (held) or p (pending: taken where
// no record was, not drawn with yet), the end in milliseconds of the Redis
// server's clock. A record carries no expiry of its own, so no eviction policy
// that spares such keys removes it. A record missing all the same (the data
// flushed, a restart without persistence, an eviction) may have belonged to a
// process that still draws with it: it is taken as pending, and drawn with only
// once that process must have stopped (LEASE_SECONDS later).
constexpr const char* REDIS_RECORDS = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function record(key)
  local value = redis.call('GET', key)
  if not value then return nil end
  local state, owner, ends = string.match(value, '^(%a)|(.*)|(%d+)$')
  if not state then return 'h', value, now + math.max(redis.call('PTTL', key), 0) end
  return state, owner, tonumber(ends)
end
local function put(key, state, owner, ms)
  redis.call('SET', key, state .. '|' .. owner .. '|' .. string.format('%.0f', now + tonumber(ms)))
end
)";

// ARGV: owner, lease ms, first id (or -1), count of ids, mode (a PINNED one: only the first id,
// and a record given back by a process of this host taken at once; at START, also a missing
// record), pending ms, host. Answers {id or -1, pending, now, a holder}.
constexpr const char* REDIS_ACQUIRE = R"(
local owner, first, mode = ARGV[1], tonumber(ARGV[3]), tonumber(ARGV[5])
local pinned = mode ~= 0
local order = {}
if first >= 0 then order[1] = first end
if not pinned then
  for id = 0, tonumber(ARGV[4]) - 1 do if id ~= first then order[#order + 1] = id end end
end
local holder = ''
for _, id in ipairs(order) do
  local state, held_by, ends = record(KEYS[1] .. id)
  local given_back = pinned and held_by == ARGV[7]
  local ours = state == 'h' and (held_by == owner or given_back)
  if state == nil and mode == 1 or state ~= nil and (ends < now or ours) then
    put(KEYS[1] .. id, 'h', owner, ARGV[2])
    return {id, 0, now, ''}
  end
  if state ~= nil then holder = held_by end
end
for _, id in ipairs(order) do
  if redis.call('EXISTS', KEYS[1] .. id) == 0 then
    put(KEYS[1] .. id, 'p', owner, ARGV[6])
    return {id, 1, now, ''}
  end
end
return {-1, 0, now, holder}
)";

// ARGV: owner, ms, until, owner afterwards. The holder's record lasts `ms`
// more; a record found missing or pending is the holder's again, as long as the
// server's clock is before `until` (no other process may have drawn with the id
// by then).
constexpr const char* REDIS_EXTEND = R"(
local state, held_by = record(KEYS[1])
if state == 'h' and held_by == ARGV[1] or (state == nil or state == 'p') and now < tonumber(ARGV[3]) then
  put(KEYS[1], 'h', ARGV[4], ARGV[2])
  return {1, now}
end
return {0, now}
)";

// ARGV: owner, lease ms, confirm. Whether the record is still this owner's
// pending one; with confirm 1, it is held from now on.
constexpr const char* REDIS_PENDING = R"(
local state, held_by = record(KEYS[1])
if state ~= 'p' or held_by ~= ARGV[1] then return {0, now} end
if ARGV[3] == '1' then put(KEYS[1], 'h', ARGV[1], ARGV[2]) end
return {1, now}
)";

// The store of this process's lease: the shared Redis (a client of it), or else
// the asynchronous engine of "Auth".
bool on_redis(py::handle self) { return !self.attr("_lease_redis_name").is_none(); }

py::str redis_key(py::handle self, py::handle instance) { return vn::str(self.attr("_lease_prefix"), instance); }

// A script on the records; its answer as a list.
template <typename... A>
vn::coro<> redis_script(py::object self, const char* body, py::object key, A... args) {
    py::object answer = co_await self.attr("_lease_store").attr("eval")(vn::str(REDIS_RECORDS, body), 1, key, args...);
    co_return answer;
}

// Until when (the Redis server's clock) a holder whose lease was confirmed at
// `now` may take its missing record back.
void confirmed_at(py::handle self, py::handle now) {
    self.attr("_lease_bound") = py::int_(now.cast<long long>() + ms(DRAW_SECONDS));
}

py::str text_of(py::handle value) {
    return py::isinstance<py::bytes>(value) ? py::str(value.attr("decode")("utf-8", "replace")) : py::str(value);
}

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

// The leases stored now, as {instance id: (owner, expiry)}.
vn::coro<> held_leases(py::object engine) {
    vn::async_with scope(engine.attr("connect")());
    py::object connection = co_await scope.enter();
    py::dict held;
    std::exception_ptr failure;
    try {
        py::object query = sql("select")(lease_column("instance_id"), lease_column("owner"), lease_column("expires_at"));
        py::object rows = co_await connection.attr("execute")(query);
        for (py::handle row : rows) {
            py::tuple lease(py::reinterpret_borrow<py::object>(row));
            held[lease[0]] = py::make_tuple(lease[1], lease[2]);
        }
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return held;
}

// One instance id of the lease table: a new row, or a row whose lease ran out
// (or that this process held), taken only if nobody took it since it was read.
vn::coro<bool> take_row(py::object self, py::object engine, int instance, py::object expired) {
    py::object statement;
    py::object expires_at = py::int_(now_ms() + ms(LEASE_SECONDS));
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

// The first free instance id of the table (`first` tried before the others; a
// pinned process tries only `first`): (id or -1, pending, a holder found).
vn::coro<> acquire_row(py::object self, int first, lease_mode mode) {
    bool pinned = mode != lease_mode::leased;
    py::object engine = self.attr("_lease_store");
    py::dict held = co_await held_leases(engine);
    long long now = now_ms();
    py::object holder = py::str("");
    for (int candidate = first >= 0 ? -1 : 0; candidate < (pinned ? 0 : instance_count()); ++candidate) {
        int instance = candidate < 0 ? first : candidate;
        if (candidate >= 0 && instance == first) continue;
        py::object row = held.attr("get")(instance);
        py::object expiry = py::none();
        if (!row.is_none()) {
            py::tuple lease(row);
            expiry = lease[1];
            long long ends = expiry.cast<long long>();
            bool given_back = pinned && vn::equal(lease[0], lease_host());
            if (ends > now && !vn::equal(lease[0], self.attr("_lease_owner")) && !given_back) {
                holder = lease[0];
                continue;
            }
        }
        if (co_await take_row(self, engine, instance, expiry)) co_return py::make_tuple(instance, false, holder);
    }
    co_return py::make_tuple(-1, false, holder);
}

vn::coro<> acquire(py::object self, int first, lease_mode mode) {
    if (!on_redis(self)) co_return co_await acquire_row(self, first, mode);
    py::list answer = co_await redis_script(self, REDIS_ACQUIRE, self.attr("_lease_prefix"), self.attr("_lease_owner"),
                                            ms(LEASE_SECONDS), first, instance_count(), static_cast<int>(mode),
                                            2 * ms(LEASE_SECONDS), lease_host());
    if (!vn::truth(answer[1])) confirmed_at(self, answer[2]);
    co_return py::make_tuple(answer[0].cast<int>(), vn::truth(answer[1]), text_of(answer[3]));
}

// Whether this process still holds its instance id; if so, its lease now ends
// `lasting` milliseconds from now, and names `owner` from then on.
vn::coro<bool> extend(py::object self, long long lasting, long long until, py::object owner) {
    if (on_redis(self)) {
        py::list answer = co_await redis_script(self, REDIS_EXTEND, redis_key(self, self.attr("instance_id")),
                                                self.attr("_lease_owner"), lasting, until, owner);
        if (!vn::truth(answer[0])) co_return false;
        confirmed_at(self, answer[1]);
        co_return true;
    }
    py::object changed = co_await rows_changed(
        self.attr("_lease_store"), sql("update")(lease_table()).attr("where")(this_lease(self)).attr("values")(
                                       py::arg("owner") = owner, py::arg("expires_at") = now_ms() + lasting));
    co_return vn::equal(changed, py::int_(1));
}

vn::coro<bool> renew(py::object self) {
    co_return co_await extend(self, ms(LEASE_SECONDS), self.attr("_lease_bound").cast<long long>(),
                              self.attr("_lease_owner"));
}

// Giving the id back: free for another process once MARGIN_SECONDS have passed,
// so that the identifiers it draws come after the last ones drawn here even
// where the hosts' clocks disagree by a little.
vn::coro<void> release(py::object self) { co_await extend(self, ms(MARGIN_SECONDS), 0, lease_host()); }

// Whether the pending record of `instance` is still this process's; `confirm`
// makes it held.
vn::coro<bool> still_pending(py::object self, int instance, bool confirm) {
    py::list answer = co_await redis_script(self, REDIS_PENDING, redis_key(self, py::int_(instance)),
                                            self.attr("_lease_owner"), ms(LEASE_SECONDS), confirm ? 1 : 0);
    if (!vn::truth(answer[0])) co_return false;
    if (confirm) confirmed_at(self, answer[1]);
    co_return true;
}

// The source draws with `instance` until `started` + DRAW_SECONDS; a pinned id
// draws without end, as it does outside the application, until its lease is
// found in another's hands. A process keeps one source per instance id, so that
// the identifiers of an id it holds again follow those it drew before.
void hold(py::object self, int instance, double started) {
    if (!vn::equal(self.attr("instance_id"), py::int_(instance))) {
        py::object sources = self.attr("_sources");
        py::object source = sources.attr("get")(instance);
        if (source.is_none()) {
            source = new_source(py::int_(instance));
            sources[py::int_(instance)] = source;
        }
        self.attr("generator") = source;
        self.attr("instance_id") = instance;
    }
    self.attr("_lease_deadline") = pinned_id().is_none() ? py::object(py::float_(started + DRAW_SECONDS)) : py::none();
}

py::str store_name(py::handle self) {
    return on_redis(self) ? vn::str("Redis ", self.attr("_lease_redis_name")) : py::str("数据源 Auth 的 auth_instance_lease 表");
}

// Leases an instance id (`first` tried before the others; a pinned process
// only its own) and holds it: (id or -1, pending, a holder found). An id whose
// record is missing from the shared Redis is drawn with only after the wait
// that lets an earlier holder stop; a record taken by another meanwhile ends
// the wait, and another id is leased.
vn::coro<> take_lease(py::object self, int first, lease_mode mode) {
    while (true) {
        double started = monotonic();
        py::tuple got = co_await acquire(self, first, mode);
        int instance = got[0].cast<int>();
        if (instance < 0) co_return got;
        if (!vn::truth(got[1])) {
            // the identifiers of an id given back on this host come after the millisecond it was given back in
            if (mode != lease_mode::leased) co_await G["asyncio"].attr("sleep")(0.002);
            hold(self, instance, started);
            co_return got;
        }
        logger().attr("info")(vn::str("实例 ID ", instance, " 在 ", store_name(self), " 中没有租约记录 (首次使用，或记录已丢失)，",
                                       static_cast<int>(LEASE_SECONDS), " 秒后再用它生成 ID"));
        double waiting = monotonic();
        bool pending = true;
        while (pending && monotonic() - waiting < LEASE_SECONDS) {
            co_await G["asyncio"].attr("sleep")(std::min(1.0, LEASE_SECONDS - (monotonic() - waiting)));
            pending = co_await still_pending(self, instance, false);
        }
        if (!pending) continue;
        started = monotonic();
        if (co_await still_pending(self, instance, true)) {
            hold(self, instance, started);
            co_return got;
        }
    }
}

// Whether the renewing task was asked to end: a store's client may swallow
// the cancellation, and the loop must not outlive it.
bool cancel_requested() {
    py::object task = G["asyncio"].attr("current_task")();
    return !task.is_none() && vn::truth(task.attr("cancelling")());
}

// Renews the lease every few seconds. A store that does not answer is asked
// again, and the source stops drawing once the lease may have run out. A lease
// found in another's hands stops the source at once; a leased id is replaced
// by a new one, a pinned id taken back once it is free.
vn::coro<void> keep_lease(py::object self) {
    py::object logging = logger();
    py::object pinned = pinned_id();
    bool failing = false, lost = false;
    while (!cancel_requested()) {
        co_await G["asyncio"].attr("sleep")(RENEW_SECONDS);
        double started = monotonic();
        try {
            if (!lost && co_await renew(self)) {
                hold(self, self.attr("instance_id").cast<int>(), started);
            } else if (!lost) {
                lost = true;
                self.attr("_lease_deadline") = 0.0;
                if (pinned.is_none()) {
                    logging.attr("error")(vn::str("实例 ID ", self.attr("instance_id"), " 的租约已失效，重新租用..."));
                }
            }
            if (lost) {
                int first = self.attr("instance_id").cast<int>();
                py::tuple got = co_await take_lease(self, first, pinned.is_none() ? lease_mode::leased : lease_mode::pinned);
                if (got[0].cast<int>() < 0) {
                    if (pinned.is_none()) vn::raise(PyExc_RuntimeError, "全部实例 ID 均已被其他进程租用");
                    py::str refused = pinned_refused(pinned, got[2]);
                    if (!vn::equal(self.attr("_lease_refusal"), refused)) logging.attr("error")(refused);
                    self.attr("_lease_refusal") = refused;
                    continue;
                }
                lost = false;
                self.attr("_lease_refusal") = py::str(LAPSED);
                logging.attr("info")(vn::str("实例 ID: ", got[0], " (租用自 ", store_name(self), ")"));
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

// Leases the instance id at start, or holds the pinned one: a process that gets
// none, or whose pinned id another live process holds, does not start.
vn::coro<void> lease_instance(py::object self) {
    py::object renewal = self.attr("_renewal");
    // a lease of an event loop that ended without giving it back is taken anew
    if (!renewal.is_none() && !vn::truth(renewal.attr("done")()) &&
        !vn::truth(renewal.attr("get_loop")().attr("is_closed")())) {
        co_return;
    }
    py::object pinned = pinned_id();
    self.attr("_lease_owner") = lease_owner(self);
    self.attr("_lease_refusal") = py::str(LAPSED);
    py::object got = py::none();
    py::object reason = py::none();
    try {
        co_await open_store(self);
        got = co_await take_lease(self, pinned.is_none() ? -1 : pinned.cast<int>(),
                                  pinned.is_none() ? lease_mode::leased : lease_mode::pinned_start);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        reason = vn::str("无法租用实例 ID (", self.attr("_lease_redis_name").is_none() ? "数据源 Auth" : "Redis", "): ",
                         e.value());
    }
    if (reason.is_none() && got[py::int_(0)].cast<int>() < 0) {
        reason = pinned.is_none() ? vn::str("无法租用实例 ID: 全部 ", instance_count(), " 个实例 ID 均已被其他进程租用 (",
                                            store_name(self), ")")
                                  : pinned_refused(pinned, got[py::int_(2)]);
    }
    if (!reason.is_none()) {
        logger().attr("error")(reason);
        co_await close_store(self);
        if (!pinned.is_none()) self.attr("_lease_deadline") = py::none();
        vn::raise(PyExc_RuntimeError, reason);
    }
    logger().attr("info")(pinned.is_none()
                              ? vn::str("实例 ID: ", got[py::int_(0)], " (租用自 ", store_name(self), ")")
                              : vn::str("实例 ID: ", pinned, " (generate_snowflake.instance_id，登记于 ", store_name(self), ")"));
    self.attr("_renewal") = G["asyncio"].attr("get_running_loop")().attr("create_task")(self.attr("_keep_lease")());
}

// Gives the instance id back (free for another process a few seconds later).
// A leased id's source draws nothing afterwards; a pinned one draws as before
// the application started.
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
    py::object pinned = pinned_id();
    if (pinned.is_none()) self.attr("generator") = py::none();
    self.attr("_lease_deadline") = py::none();
    try {
        co_await release(self);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        logger().attr("warning")(vn::str("实例 ID ", self.attr("instance_id"), " 未能归还，租约将自行过期: ", e.value()));
    }
    if (pinned.is_none()) self.attr("instance_id") = py::none();
    co_await close_store(self);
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
