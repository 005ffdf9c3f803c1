// Read replicas of a PostgreSQL data source (storage.database[].replicas).
//
// A data source with replicas has one ReplicaSet: its primary engine and one
// asynchronous engine per hot standby, made with the primary's connect
// arguments, engine options and event hooks (sqlpool). Its sessions are
// RoutedSession, a Session whose get_bind sends a SELECT to a replica while the
// framework reads (DataService.read, query, query_columns, the token check's
// user lookup: begin_read / end_read around them), or all of a read-only
// session's statements; everything else, and every statement of a transaction
// that wrote, goes to the primary.
//
// Read-your-writes: when a transaction that wrote commits, the primary's WAL
// insert position after the commit is recorded for the acting user (in the
// shared Redis when there is one, else in this process), for
// replica_remember_seconds. That user's reads go to a replica only once its
// replay position has reached it; a user with no recorded write reads from a
// replica whose replay has reached what the primary had written
// replica_remember_seconds ago (so a write whose record lapsed is replayed there
// too) and that is within replica_max_lag_bytes of the primary. The positions
// are looked at every replica_check_seconds, in a task of their own; a user's
// position beyond what a replica was last seen to have replayed is checked on
// that replica at once. The token check starts reading the user's position as
// soon as the token names the user (fetch_ahead), and its lookup of the user
// runs meanwhile (read_on_a_replica, which runs every framework read).
#include <vn/vn.hpp>

#include <algorithm>

namespace py = pybind11;

namespace {

vn::globals G;

// What a routed session keeps in its `info`.
constexpr const char* SET = "varnolith_replicas";      // its ReplicaSet
constexpr const char* ROUTE = "varnolith_route_reads";  // reads go to a replica now
constexpr const char* CHOSEN = "varnolith_read_engine";  // the Replica the reads were given, or False: the primary
constexpr const char* WROTE = "varnolith_wrote";        // its transaction wrote
constexpr const char* READ_ONLY = "varnolith_read_only";  // every statement reads

constexpr const char* PRIMARY_POSITION = "SELECT (pg_current_wal_insert_lsn() - '0/0'::pg_lsn)::bigint";
constexpr const char* REPLAY_POSITION = "SELECT (pg_last_wal_replay_lsn() - '0/0'::pg_lsn)::bigint";

// Keeps the higher of the stored and the given position, and its time to live.
constexpr const char* KEEP_HIGHER = R"(local stored = redis.call('GET', KEYS[1])
if stored and tonumber(stored) >= tonumber(ARGV[1]) then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 0
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1)";

double now() { return py::float_(G["time"].attr("monotonic"_n)()).cast<double>(); }

long long as_position(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>(); }

// ---- a replica -------------------------------------------------------------------------

// A pooled connection that the driver has seen its server close (the replica
// stopped or crashed) is replaced at checkout, as SQLAlchemy does on a
// DisconnectionError: a session then meets the replica's outage when it
// connects (connect_read_only), not at its first statement.
void replace_if_closed(py::object, py::object connection_record, py::object) {
    py::object driver = vn::getattr(connection_record, "driver_connection"_n, py::none());
    py::object is_closed = vn::getattr(driver, "is_closed"_n, py::none());
    if (!is_closed.is_none() && vn::truth(is_closed())) {
        vn::raise(G["DisconnectionError"]("the replica's server closed this pooled connection"));
    }
}

void replica_init(py::object self, py::str label, py::object engine) {
    G["event"].attr("listen"_n)(engine.attr("sync_engine"_n).attr("pool"_n), "checkout", G["_replace_if_closed"]);
    self.attr("label"_n) = label;
    self.attr("engine"_n) = engine;
    self.attr("core"_n) = engine.attr("sync_engine"_n);
    self.attr("up"_n) = py::bool_(false);  // not seen answering yet
    self.attr("replayed"_n) = py::int_(-1);
}

// ---- the set of a data source ----------------------------------------------------------

void set_init(py::object self, py::str name, py::str key_prefix, py::object primary, py::list replicas,
              py::int_ max_lag_bytes, py::float_ check_seconds, py::float_ remember_seconds) {
    self.attr("name"_n) = name;
    self.attr("key_prefix"_n) = key_prefix;
    self.attr("primary"_n) = primary;
    // the primary in a read-only transaction: a read-only session's reads that no replica can take
    self.attr("primary_read_only"_n) = vn::call(primary.attr("execution_options"_n), "postgresql_readonly"_kw = true);
    self.attr("replicas"_n) = replicas;
    self.attr("max_lag_bytes"_n) = max_lag_bytes;
    self.attr("check_seconds"_n) = check_seconds;
    self.attr("remember_seconds"_n) = remember_seconds;
    self.attr("check_timeout"_n) = py::float_(std::max(2.0, check_seconds.cast<double>() * 2));
    self.attr("known"_n) = py::bool_(false);  // positions looked at once
    self.attr("primary_up"_n) = py::bool_(true);
    self.attr("primary_position"_n) = py::int_(-1);
    self.attr("_samples"_n) = G["deque"]();  // (monotonic time, primary position) of each look
    self.attr("_checked_at"_n) = py::float_(-1e18);
    self.attr("_task"_n) = py::none();
    self.attr("_next"_n) = py::int_(0);
    self.attr("_local"_n) = py::dict();  // user -> (position, monotonic expiry): no shared Redis
    self.attr("_seen"_n) = py::dict();   // user -> (position, monotonic expiry): what this process last knew (seen())
    self.attr("_avoid"_n) = py::dict();  // user -> monotonic time until which the user reads on the primary
    self.attr("_store_down_until"_n) = py::float_(-1e18);
    self.attr("_quiet_until"_n) = py::float_(-1e18);
    py::object shared = py::none();
    try {
        shared = vn::import("varnolith_core.engine.kvpool").attr("RedisEngine"_n).attr("shared_name"_n)();
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
    }
    self.attr("shared_redis"_n) = shared;
    self.attr("_clients"_n) = G["WeakKeyDictionary"]();  // event loop -> its redis.asyncio client
}

// The acting user, as its positions are kept: "<tenant>:<name>"; None without one.
py::object user_key() {
    py::object info = G["_user_info"].attr("get"_n)(py::none());
    if (info.is_none()) return py::none();
    py::object name = info.attr("user_name"_n);
    if (name.is_none()) return py::none();
    return vn::str(info.attr("tenant_id"_n), ":", name);
}

py::str store_key(py::object self, py::object user) {
    return vn::str("varnolith:replay:", self.attr("key_prefix"_n), ":", user);
}

// The shared Redis's client of the running event loop; None without a shared Redis.
// Its commands are bounded by asyncio.timeout (position, record) rather than by
// the client's socket_timeout, which on every command wraps the send in a task
// of its own, on the way of every request.
py::object store_client(py::object self) {
    py::object shared = self.attr("shared_redis"_n);
    if (shared.is_none()) return py::none();
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    py::object clients = self.attr("_clients"_n);
    py::object client = clients.attr("get"_n)(loop);
    if (client.is_none()) {
        client = vn::import("varnolith_core.engine.kvpool").attr("RedisEngine"_n)().attr("get_async_connection"_n)(shared);
        client.attr("connection_pool"_n).attr("connection_kwargs"_n)["socket_timeout"] = py::none();
        clients[loop] = client;
    }
    return client;
}

// GET key on a connection of the client's pool, as redis-py's connection sends
// and reads it, without the client's retry and bookkeeping around a command
// (every request with a signed-in user makes this one, on its way). A
// connection that failed under it is closed before it goes back to the pool.
vn::coro<> get_stored(py::object client, py::object key) {
    py::object pool = client.attr("connection_pool"_n);
    py::object connection = co_await pool.attr("get_connection"_n)();
    py::object value;
    std::exception_ptr failure;
    try {
        co_await connection.attr("send_command"_n)("GET", key);
        value = co_await connection.attr("read_response"_n)();
    } catch (...) {
        failure = vn::caught();
    }
    if (failure) {
        try {
            co_await connection.attr("disconnect"_n)();
        } catch (...) {
        }
    }
    co_await pool.attr("release"_n)(connection);
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

// `command`'s awaitable, awaited within the set's check_timeout.
vn::coro<> bounded(py::object self, py::object command) {
    vn::async_with bound(G["asyncio"].attr("timeout"_n)(self.attr("check_timeout"_n)));
    co_await bound.enter();
    py::object value;
    std::exception_ptr failure;
    try {
        value = co_await command;
    } catch (...) {
        failure = vn::caught();
    }
    co_await bound.exit(failure);
    co_return value;
}

// A dict of user -> (position, monotonic expiry) kept within bounds: past
// 100000 users, the lapsed ones go.
void prune(py::dict kept, double at) {
    if (py::len(kept) <= 100000) return;
    for (py::handle key : py::list(kept.attr("keys"_n)())) {
        if (py::float_(py::tuple(kept[key])[1]).cast<double>() <= at) kept.attr("pop"_n)(key);
    }
}

// What this process last knew of the user's position (its own record, the last
// one read from the shared Redis): None, or an int. Only a guess that a read
// makes while the user's position is on its way (choose_for_session); the
// position itself decides.
py::object seen(py::object self, py::object user) {
    py::dict known = self.attr("_seen"_n);
    PyObject* kept = PyDict_GetItemWithError(known.ptr(), user.ptr());
    if (!kept) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::tuple entry = py::reinterpret_borrow<py::tuple>(kept);
    if (now() >= py::float_(entry[1]).cast<double>()) return py::none();
    return entry[0];
}

// `needed` (as position() gives it) noted as what this process knows of the user.
void note_seen(py::object self, py::object user, py::object needed) {
    py::dict known = self.attr("_seen"_n);
    if (needed.is_none()) {
        known.attr("pop"_n)(user, py::none());
        return;
    }
    if (needed.ptr() == Py_True) return;
    double at = now();
    prune(known, at);
    known[user] = py::make_tuple(needed, py::float_(at + self.attr("remember_seconds"_n).cast<double>()));
}

// The user reads on the primary for replica_remember_seconds: what the user
// wrote last is not known (its position could not be read or stored).
void avoid(py::object self, py::object user, py::object failure) {
    if (user.is_none()) return;
    double at = now();
    self.attr("_avoid"_n)[user] = py::float_(at + self.attr("remember_seconds"_n).cast<double>());
    // said once per 10 s: an outage of the shared Redis meets every write
    if (at < self.attr("_quiet_until"_n).cast<double>()) return;
    self.attr("_quiet_until"_n) = py::float_(at + 10);
    G["logging"].attr("warning"_n)(vn::str("数据源 ", self.attr("name"_n), " 的读副本: 用户 ", user,
                                           " 最近写入的 WAL 位置无法读写 (", vn::type_name(failure), ": ", failure,
                                           ")，其读取暂由主库应答"));
}

// The shared Redis could not be read: every user's reads go to the primary for
// replica_check_seconds.
void store_failed(py::object self, double at, py::object failure) {
    self.attr("_store_down_until"_n) = py::float_(at + self.attr("check_seconds"_n).cast<double>());
    G["logging"].attr("warning"_n)(vn::str("数据源 ", self.attr("name"_n), " 的读副本: 共用 Redis ",
                                           self.attr("shared_redis"_n), " 无法读取用户的写入位置 (",
                                           vn::type_name(failure), ": ", failure, ")，读取暂由主库应答"));
}

// The position the user's reads must find replayed: None (none recorded), an
// int, or True (not known: the primary answers). `bound`: the GET is bounded
// here by check_timeout; fetch_ahead's task is bounded where it is awaited
// (kept_position), which spares every request a timer.
vn::coro<> user_position(py::object self, py::object user, bool bound) {
    if (user.is_none()) co_return py::none();
    double at = now();
    py::dict avoided = self.attr("_avoid"_n);
    if (avoided.contains(user)) {
        if (at < py::float_(avoided[user]).cast<double>()) co_return py::bool_(true);
        avoided.attr("pop"_n)(user, py::none());
    }
    py::object client = store_client(self);
    if (client.is_none()) {
        py::dict local = self.attr("_local"_n);
        if (!local.contains(user)) co_return py::none();
        py::tuple kept = local[user];
        if (at >= py::float_(kept[1]).cast<double>()) {
            local.attr("pop"_n)(user, py::none());
            co_return py::none();
        }
        co_return kept[0];
    }
    if (at < self.attr("_store_down_until"_n).cast<double>()) co_return py::bool_(true);
    py::object stored;
    try {
        py::object get = get_stored(client, store_key(self, user)).awaitable();
        if (bound) {
            stored = co_await bounded(self, std::move(get));
        } else {
            stored = co_await std::move(get);
        }
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        store_failed(self, at, e.value());
        co_return py::bool_(true);
    }
    py::object needed = stored.is_none() ? py::object(py::none()) : py::object(py::int_(stored));
    note_seen(self, user, needed);
    co_return needed;
}

vn::coro<> position(py::object self, py::object user) { co_return co_await user_position(self, user, true); }

// Records that the user's reads must find `lsn` replayed.
vn::coro<void> record(py::object self, py::object user, py::int_ lsn) {
    double remember = self.attr("remember_seconds"_n).cast<double>();
    py::object client = store_client(self);
    if (client.is_none()) {
        py::dict local = self.attr("_local"_n);
        double at = now();
        prune(local, at);
        py::object kept = local.attr("get"_n)(user);
        long long higher = lsn.cast<long long>();
        if (!kept.is_none() && py::float_(kept[py::int_(1)]).cast<double>() > at) {
            higher = std::max(higher, as_position(kept[py::int_(0)]));
        }
        local[user] = py::make_tuple(py::int_(higher), py::float_(at + remember));
        co_return;
    }
    co_await bounded(self, client.attr("eval"_n)(KEEP_HIGHER, 1, store_key(self, user), vn::str(lsn),
                                                 vn::str(static_cast<long long>(remember * 1000))));
    py::object known = seen(self, user);
    if (known.is_none() || as_position(known) < lsn.cast<long long>()) note_seen(self, user, lsn);
}

// One position, read on a connection of `engine` (None on a server that is not
// in recovery, for the replay position).
vn::coro<> read_position(py::object engine, py::str sql) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object value;
    std::exception_ptr failure;
    try {
        py::object result = co_await connection.attr("exec_driver_sql"_n)(sql);
        value = result.attr("scalar"_n)();
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return value;
}

py::object timed(py::object self, vn::coro<> step) {
    return vn::call(G["asyncio"].attr("wait_for"_n), std::move(step).awaitable(), "timeout"_kw = self.attr("check_timeout"_n));
}

void replica_down(py::object self, py::object replica, py::object failure) {
    if (vn::truth(replica.attr("up"_n))) {
        G["logging"].attr("warning"_n)(vn::str("数据源 ", self.attr("name"_n), " 的读副本 ", replica.attr("label"_n),
                                               " 无法访问，读取改由其他副本或主库应答: ", vn::type_name(failure), ": ",
                                               failure));
    }
    replica.attr("up"_n) = py::bool_(false);
}

// Looks at the primary's and each replica's position.
vn::coro<void> refresh(py::object self) {
    py::list steps;
    steps.append(timed(self, read_position(self.attr("primary"_n), py::str(PRIMARY_POSITION))));
    py::list replicas = self.attr("replicas"_n);
    for (py::handle replica : replicas) {
        steps.append(timed(self, read_position(replica.attr("engine"_n), py::str(REPLAY_POSITION))));
    }
    py::list answers = co_await G["asyncio"].attr("gather"_n)(*steps, py::arg("return_exceptions") = true);
    double at = now();
    py::object primary = answers[0];
    bool primary_up = !py::isinstance(primary, G["BaseException"]) && !primary.is_none();
    if (primary_up != vn::truth(self.attr("primary_up"_n))) {
        G["logging"].attr(primary_up ? "info" : "warning")(
            primary_up ? vn::str("数据源 ", self.attr("name"_n), " 的主库已恢复")
                       : vn::str("数据源 ", self.attr("name"_n), " 的主库无法访问，读取由读副本应答: ",
                                 vn::type_name(primary), ": ", primary));
    }
    self.attr("primary_up"_n) = py::bool_(primary_up);
    if (primary_up) {
        self.attr("primary_position"_n) = primary;
        py::object samples = self.attr("_samples"_n);
        samples.attr("append"_n)(py::make_tuple(py::float_(at), primary));
        double keep = self.attr("remember_seconds"_n).cast<double>() + 2 * self.attr("check_seconds"_n).cast<double>();
        while (py::len(samples) > 1 && py::float_(samples[py::int_(0)][py::int_(0)]).cast<double>() < at - keep) {
            samples.attr("popleft"_n)();
        }
    }
    for (size_t i = 0; i < py::len(replicas); ++i) {
        py::object replica = replicas[i];
        py::object answer = answers[i + 1];
        if (py::isinstance(answer, G["BaseException"])) {
            replica_down(self, replica, answer);
        } else if (answer.is_none()) {
            replica_down(self, replica, py::str("不在恢复中（已不是备库）"));
        } else {
            if (!vn::truth(replica.attr("up"_n)) && vn::truth(self.attr("known"_n))) {
                G["logging"].attr("info"_n)(vn::str("数据源 ", self.attr("name"_n), " 的读副本 ",
                                                    replica.attr("label"_n), " 已恢复"));
            }
            replica.attr("up"_n) = py::bool_(true);
            replica.attr("replayed"_n) = answer;
        }
    }
    self.attr("known"_n) = py::bool_(true);
}

// A look at the positions is started when the last is check_seconds old; the
// read that starts it does not wait for it.
void maybe_refresh(py::object self) {
    double at = now();
    if (at - self.attr("_checked_at"_n).cast<double>() < self.attr("check_seconds"_n).cast<double>()) return;
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    py::object task = self.attr("_task"_n);
    if (!task.is_none() && !vn::truth(task.attr("done"_n)()) && task.attr("get_loop"_n)().is(loop)) return;
    self.attr("_checked_at"_n) = py::float_(at);
    self.attr("_task"_n) = loop.attr("create_task"_n)(self.attr("refresh"_n)());
}

// The position that a replica must have replayed to serve a user with no
// recorded write: the primary's at the first look within the last
// remember_seconds (less one look's interval), so that any write whose record
// has lapsed since is there. -1: not known.
long long floor_position(py::object self) {
    py::object samples = self.attr("_samples"_n);
    bool primary_up = vn::truth(self.attr("primary_up"_n));
    if (py::len(samples) == 0) return primary_up ? -1 : 0;
    double since = now() - self.attr("remember_seconds"_n).cast<double>() + self.attr("check_seconds"_n).cast<double>();
    for (py::handle sample : samples) {
        if (py::float_(sample[py::int_(0)]).cast<double>() >= since) return as_position(sample[py::int_(1)]);
    }
    return primary_up ? as_position(samples[py::int_(-1)][py::int_(1)]) : 0;
}

// The replica that serves the reads of `user` now, or None: the primary.
// `needed`: the user's position as position() gave it, or NOT_READ: read here.
vn::coro<> choose_with(py::object self, py::object user, py::object needed) {
    maybe_refresh(self);
    if (!vn::truth(self.attr("known"_n))) co_return py::none();
    if (needed.is(G["_NOT_READ"])) needed = co_await position(self, user);
    if (needed.ptr() == Py_True) co_return py::none();
    long long need = needed.is_none() ? floor_position(self) : as_position(needed);
    bool primary_up = vn::truth(self.attr("primary_up"_n));
    if (need < 0) co_return py::none();
    py::list replicas = self.attr("replicas"_n);
    size_t count = py::len(replicas);
    long long next = self.attr("_next"_n).cast<long long>();
    self.attr("_next"_n) = py::int_(next + 1);
    long long latest = self.attr("primary_position"_n).cast<long long>();
    long long max_lag = self.attr("max_lag_bytes"_n).cast<long long>();
    py::object behind = py::none();
    for (size_t i = 0; i < count; ++i) {
        py::object replica = replicas[(next + i) % count];
        if (!vn::truth(replica.attr("up"_n))) continue;
        long long replayed = replica.attr("replayed"_n).cast<long long>();
        if (primary_up && latest - replayed > max_lag) continue;
        if (replayed >= need) co_return replica;
        if (behind.is_none()) behind = replica;
    }
    if (needed.is_none() || behind.is_none()) co_return py::none();
    // the user's last write beyond what the replica was last seen to have replayed: a look now
    py::object replayed;
    try {
        replayed = co_await timed(self, read_position(behind.attr("engine"_n), py::str(REPLAY_POSITION)));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        replica_down(self, behind, e.value());
        co_return py::none();
    }
    if (replayed.is_none()) co_return py::none();
    if (as_position(replayed) > behind.attr("replayed"_n).cast<long long>()) behind.attr("replayed"_n) = replayed;
    if (as_position(replayed) >= need) co_return behind;
    co_return py::none();
}

vn::coro<> choose(py::object self, py::object user) { co_return co_await choose_with(self, user, G["_NOT_READ"]); }

// The running event loop's Redis client closed, and the look at the positions
// under way on it ended: the application's shut-down (DatabaseEngine.async_close).
vn::coro<void> aclose(py::object self) {
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    py::object task = self.attr("_task"_n);
    if (!task.is_none() && task.attr("get_loop"_n)().is(loop) && !vn::truth(task.attr("done"_n)())) {
        task.attr("cancel"_n)();
        try {
            co_await G["asyncio"].attr("gather"_n)(task, py::arg("return_exceptions") = true);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e) && !e.matches(G["asyncio"].attr("CancelledError"_n))) throw;
        }
    }
    self.attr("_task"_n) = py::none();
    self.attr("_checked_at"_n) = py::float_(-1e18);
    py::object client = self.attr("_clients"_n).attr("pop"_n)(loop, py::none());
    if (!client.is_none()) {
        try {
            co_await client.attr("aclose"_n)();
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
        }
    }
}

// ---- the routed session ----------------------------------------------------------------

// A statement that only reads: a SELECT without FOR UPDATE / FOR SHARE.
bool only_reads(py::handle clause) {
    if (clause.is_none() || !py::isinstance(clause, G["Select"])) return false;
    return vn::getattr(clause, "_for_update_arg"_n, py::none()).is_none();
}

// The user's position is read once per session (a request's): writes that the
// user's requests finished before this one began are recorded by then; this
// session's own commits raise it (after_commit). With the shared Redis, the
// token check starts reading it as soon as the token names the user
// (fetch_ahead), in a task whose round trip runs while the user is looked up.
constexpr const char* POSITION = "varnolith_position";  // (user, position as position() gives it, or the task fetching it)
constexpr const char* AHEAD = "varnolith_read_ahead";   // the read may run before the user's position is in
constexpr const char* GUESS = "varnolith_guess";        // (chosen or None, what it had replayed, the floor) of such a read

bool on_its_way(py::handle value) { return py::isinstance(value, G["Future"]); }

// The position that the task fetching it gives (a parameter, where the collector sees it).
vn::coro<> fetched(py::object task) { co_return co_await task; }

// fetch_ahead's task not yet done when a read needs its position: awaited
// within check_timeout, past which it is ended and the position is not known.
vn::coro<> fetched_within(py::object set, py::object task) {
    double at = now();
    try {
        co_return co_await bounded(set, G["asyncio"].attr("shield"_n)(task));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        task.attr("cancel"_n)();
        store_failed(set, at, e.value());
    }
    co_return py::bool_(true);
}

// The user's position as read for fetch_ahead's task: a failure there is a
// position not known (the primary answers), as it is for a read that asks.
vn::coro<> fetch(py::object self, py::object user) {
    try {
        co_return co_await user_position(self, user, false);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
    }
    co_return py::bool_(true);
}

// The position kept for the user in the session, awaited if it is on its way;
// NOT_READ when none is kept.
vn::coro<> kept_position(py::dict info, py::object user) {
    py::object kept = info.attr("get"_n)(POSITION);
    if (kept.is_none() || !vn::equal(kept[py::int_(0)], user)) co_return G["_NOT_READ"];
    py::object needed = kept[py::int_(1)];
    if (!on_its_way(needed)) co_return needed;
    kept = py::object();
    bool done = vn::truth(needed.attr("done"_n)());
    if (done) {
        needed = co_await fetched(std::move(needed));
    } else {
        needed = co_await fetched_within(info[SET], std::move(needed));
    }
    info[POSITION] = py::make_tuple(user, needed);
    co_return needed;
}

vn::coro<> choose_for_session(py::dict info, py::object set) {
    py::object user = user_key();
    if (user.is_none()) co_return co_await choose_with(set, user, G["_NOT_READ"]);
    bool ahead = false;
    if (info.contains(AHEAD)) {
        py::object kept = info.attr("get"_n)(POSITION);
        ahead = !kept.is_none() && vn::equal(kept[py::int_(0)], user) && on_its_way(kept[py::int_(1)]) &&
                !vn::truth(kept[py::int_(1)].attr("done"_n)());
    }
    if (ahead) {
        // the read runs now, on a server that has replayed what this process
        // last knew of the user; read_on_a_replica checks it against the
        // position once that is in, and runs the read again if it falls short
        py::object chosen = co_await choose_with(set, user, seen(set, user));
        py::object replayed = chosen.is_none() ? py::object(py::int_(-1)) : py::object(chosen.attr("replayed"_n));
        info[GUESS] = py::make_tuple(chosen, replayed, py::int_(floor_position(set)));
        co_return chosen;
    }
    py::object needed = co_await kept_position(info, user);
    if (needed.is(G["_NOT_READ"])) {
        needed = co_await position(set, user);
        info[POSITION] = py::make_tuple(user, needed);
    }
    co_return co_await choose_with(set, user, needed);
}

// Whether a read that ran before the user's position was in (GUESS) ran on a
// server that had replayed it: the primary, or a replica whose replay, seen
// before the read began, had reached the position (or, for a user with no
// recorded write, the floor of the time).
vn::coro<bool> guessed_right(py::dict info) {
    py::object guess = info.attr("pop"_n)(GUESS, py::none());
    if (guess.is_none()) co_return true;
    py::object needed = co_await kept_position(info, user_key());
    if (guess[py::int_(0)].is_none()) co_return true;
    if (needed.is(G["_NOT_READ"]) || needed.ptr() == Py_True) co_return false;
    long long need = needed.is_none() ? as_position(guess[py::int_(2)]) : as_position(needed);
    co_return need >= 0 && as_position(guess[py::int_(1)]) >= need;
}

constexpr const char* CONNECTED = "varnolith_connected";  // a read-only session's transaction holds its connection

// A read-only session's transaction takes its connection to its replica before
// its first statement runs: a replica that cannot be reached then (its server
// stopped, refusing connections) is taken out, as a framework read takes it
// out, and another replica or the primary serves the transaction, so that the
// replica's outage never reaches the host. A failure once statements have run
// is the host's: they are not run again.
py::object connect_read_only(py::object session, py::dict info, py::object chosen) {
    py::object set = info[SET];
    for (int tries = 0; vn::hasattr(chosen, "core"_n); ++tries) {
        try {
            py::dict bind;
            bind["bind"] = chosen.attr("core"_n);
            vn::call(session.attr("connection"_n), "bind_arguments"_kw = bind);
            break;
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            // anything else (a look outside the session's greenlet, a pool with
            // no free connection) is the statement's to meet
            py::object source = vn::import("varnolith_core.exception.faultwire").attr("_outage_source"_n)(e.value());
            if (source.is_none()) return chosen;
            replica_down(set, chosen, e.value());
            chosen = py::none();
            if (tries < 8) {
                try {
                    chosen = G["await_only"](choose_for_session(info, set).awaitable());
                } catch (py::error_already_set& again) {
                    if (!vn::is_ordinary(again)) throw;
                }
            }
            if (chosen.is_none()) chosen = set.attr("primary_read_only"_n);
            info[CHOSEN] = chosen;
        }
    }
    info[CONNECTED] = py::bool_(true);
    return chosen;
}

py::object get_bind(py::object self, py::object mapper, py::object clause, py::object bind, py::dict kw) {
    py::dict info = self.attr("info"_n);
    if (bind.is_none() && info.contains(ROUTE)) {
        bool read_only = info.contains(READ_ONLY);
        bool reading = read_only || (!vn::truth(self.attr("_flushing"_n)) && !info.contains(WROTE));
        py::object chosen = info.attr("get"_n)(CHOSEN);
        // a read's own look at its connection (session.connection(), as the check
        // for another tenant's row does) stays where the read went
        bool asks_connection = clause.is_none() && mapper.is_none() && !chosen.is_none() && chosen.ptr() != Py_False;
        if (reading && (read_only || only_reads(clause) || asks_connection)) {
            if (chosen.is_none()) {
                py::object set = info[SET];
                try {
                    chosen = G["await_only"](choose_for_session(info, set).awaitable());
                } catch (py::error_already_set& e) {
                    // outside an asynchronous session's greenlet (a synchronous use): the primary
                    if (!vn::is_ordinary(e)) throw;
                    chosen = py::none();
                }
                if (chosen.is_none()) chosen = read_only ? py::object(set.attr("primary_read_only"_n)) : py::object(py::bool_(false));
                info[CHOSEN] = chosen;
            }
            if (chosen.ptr() != Py_False) {
                if (read_only && !info.contains(CONNECTED)) chosen = connect_read_only(self, info, chosen);
                return vn::hasattr(chosen, "core"_n) ? chosen.attr("core"_n) : chosen.attr("sync_engine"_n);
            }
        }
    }
    py::object engine = G["Session"].attr("get_bind"_n)(self, mapper, py::arg("clause") = clause, py::arg("bind") = bind, **kw);
    if (vn::truth(self.attr("_flushing"_n)) || (!clause.is_none() && !only_reads(clause))) info[WROTE] = py::bool_(true);
    return engine;
}

// After a commit that wrote: the primary's position, recorded for the user.
void after_commit(py::object session) {
    py::dict info = session.attr("info"_n);
    if (!info.contains(WROTE)) return;
    py::object set = info[SET];
    py::object user = user_key();
    if (user.is_none()) return;
    try {
        py::object connection = set.attr("primary"_n).attr("sync_engine"_n).attr("connect"_n)();
        py::object lsn;
        try {
            lsn = connection.attr("exec_driver_sql"_n)(PRIMARY_POSITION).attr("scalar"_n)();
        } catch (...) {
            connection.attr("close"_n)();
            throw;
        }
        connection.attr("close"_n)();
        py::object kept = info.attr("get"_n)(POSITION);
        py::object before = py::none();
        if (!kept.is_none() && vn::equal(kept[py::int_(0)], user)) before = kept[py::int_(1)];
        // a position still on its way is behind this commit's
        if (on_its_way(before)) {
            bool in = vn::truth(before.attr("done"_n)()) && !vn::truth(before.attr("cancelled"_n)());
            before = in ? py::object(before.attr("result"_n)()) : py::object(py::none());
        }
        if (!before.is_none() && before.ptr() != Py_True && as_position(before) > py::int_(lsn).cast<long long>()) {
            lsn = before;
        }
        info[POSITION] = py::make_tuple(user, py::int_(lsn));
        G["await_only"](record(set, user, py::int_(lsn)).awaitable());
    } catch (py::error_already_set& e) {
        // the write is stored: a failure here only sends the user's reads to the primary for a while
        if (!vn::is_ordinary(e)) throw;
        info[POSITION] = py::make_tuple(user, py::bool_(true));
        avoid(set, user, e.value());
    }
}

// A transaction's end: the next one has not written, and chooses again.
void after_transaction_end(py::object session, py::object transaction) {
    if (!transaction.attr("parent"_n).is_none()) return;
    py::dict info = session.attr("info"_n);
    info.attr("pop"_n)(WROTE, py::none());
    info.attr("pop"_n)(CONNECTED, py::none());
    if (!info.contains(READ_ONLY)) info.attr("pop"_n)(CHOSEN, py::none());
}

// ---- what the framework calls ----------------------------------------------------------

// An AsyncSession of the data source's primary engine `engine`: a routed one
// when `set` (its ReplicaSet) is not None; with read_only, every statement reads,
// on a replica when one can serve the acting user, else on the primary, in a
// read-only transaction.
py::object open_session(py::object engine, py::object set, bool read_only) {
    if (set.is_none()) return G["AsyncSession"](engine);
    py::object session = vn::call(G["AsyncSession"], engine, "sync_session_class"_kw = G["RoutedSession"]);
    py::object info = session.attr("sync_session"_n).attr("info"_n);
    info[SET] = set;
    if (read_only) {
        info[ROUTE] = py::bool_(true);
        info[READ_ONLY] = py::bool_(true);
    }
    return session;
}

// The framework's read on `db` begins: its SELECTs go to a replica. Returns
// what end_read takes: None for a session without replicas, or one that reads
// so already.
py::object begin_read(py::object db) {
    py::object sync_session = vn::getattr(db, "sync_session"_n, py::none());
    if (sync_session.is_none() || !py::isinstance(sync_session, G["RoutedSession"])) return py::none();
    py::dict info = sync_session.attr("info"_n);
    if (info.contains(ROUTE)) return py::none();
    info[ROUTE] = py::bool_(true);
    // a replica that an earlier read of this transaction used serves this one too
    py::object chosen = info.attr("get"_n)(CHOSEN);
    if (!chosen.is_none() && !vn::hasattr(chosen, "core"_n)) info.attr("pop"_n)(CHOSEN);
    return sync_session;
}

void end_read(py::object token) {
    if (token.is_none()) return;
    py::dict info = token.attr("info"_n);
    info.attr("pop"_n)(ROUTE, py::none());
    info.attr("pop"_n)(AHEAD, py::none());
    info.attr("pop"_n)(GUESS, py::none());
    py::object chosen = info.attr("get"_n)(CHOSEN);
    if (!chosen.is_none() && !vn::hasattr(chosen, "core"_n)) info.attr("pop"_n)(CHOSEN);
}

// Whether the read begun with `token` failed because its replica went away: the
// replica is then taken out until it answers a look again, and the read is
// to be run once more (on the primary, after a rollback).
bool replica_failed(py::object token, py::object failure) {
    if (token.is_none()) return false;
    py::dict info = token.attr("info"_n);
    py::object chosen = info.attr("get"_n)(CHOSEN);
    if (chosen.is_none() || !vn::hasattr(chosen, "core"_n) || info.contains(WROTE)) return false;
    py::object source = vn::import("varnolith_core.exception.faultwire").attr("_outage_source"_n)(failure);
    if (source.is_none()) return false;
    replica_down(info[SET], chosen, failure);
    info.attr("pop"_n)(CHOSEN, py::none());
    return true;
}

// A framework read on `db` (DataService.read, query, query_columns, the token
// check's lookup of the user): read(*args), with its SELECTs on a replica that
// has replayed the acting user's last write. A replica that fails under the read
// is taken out and the read runs once more, on another replica or the primary,
// so that a replica's outage is never the caller's. A read that begins the
// session's transaction while the user's position is on its way (fetch_ahead)
// runs at once, and runs again if the server it ran on turns out not to have
// replayed that position.
vn::coro<> read_on_a_replica(py::object db, py::object read, py::tuple args) {
    py::object token = begin_read(db);
    if (!token.is_none() && !vn::truth(token.attr("in_transaction"_n)())) {
        py::dict(token.attr("info"_n))[AHEAD] = py::bool_(true);
    }
    py::object result;
    std::exception_ptr failure;
    int tries = 0;
    for (bool again = true; again;) {
        again = false;
        failure = nullptr;
        try {
            result = co_await read(*args);
            if (!token.is_none() && !co_await guessed_right(token.attr("info"_n))) {
                // behind the user's position: once more, where the position is served
                py::dict info = token.attr("info"_n);
                info.attr("pop"_n)(AHEAD, py::none());
                info.attr("pop"_n)(CHOSEN, py::none());
                result = py::object();
                again = true;
            }
        } catch (py::error_already_set& e) {
            // each failure takes a replica out: the next try goes to another, or to the primary
            again = vn::is_ordinary(e) && ++tries < 8 && replica_failed(token, e.value());
            failure = vn::caught();
        } catch (...) {
            failure = vn::caught();
        }
        if (!again) break;
        try {
            co_await db.attr("rollback"_n)();
        } catch (...) {
            failure = vn::caught();
            break;
        }
    }
    end_read(token);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// The token check has just learned the acting user of `db`'s request: with the
// shared Redis, the user's position is read from now on in a task of its own,
// so that its round trip runs while the user is looked up (read_on_a_replica)
// rather than before. The session's reads take it from there.
void fetch_ahead(py::object db) {
    py::object sync_session = vn::getattr(db, "sync_session"_n, py::none());
    if (sync_session.is_none() || !py::isinstance(sync_session, G["RoutedSession"])) return;
    py::dict info = sync_session.attr("info"_n);
    py::object set = info[SET];
    if (set.attr("shared_redis"_n).is_none()) return;  // in the process: read when a read asks, at no cost
    py::object user = user_key();
    if (user.is_none()) return;
    py::object kept = info.attr("get"_n)(POSITION);
    if (!kept.is_none() && vn::equal(kept[py::int_(0)], user)) return;
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    info[POSITION] = py::make_tuple(user, loop.attr("create_task"_n)(fetch(set, user).awaitable()));
}

// The engines of a session's transaction, each once: a routed session may hold
// a replica's connection beside the primary's.
py::list transaction_connections(py::object sync_session) {
    py::list connections;
    py::object transaction = sync_session.attr("get_transaction"_n)();
    if (transaction.is_none()) return connections;
    py::object held = vn::getattr(transaction, "_connections"_n, py::none());
    if (!py::isinstance<py::dict>(held)) return connections;
    for (auto item : py::reinterpret_borrow<py::dict>(held)) {
        py::object connection = py::reinterpret_borrow<py::object>(item.second)[py::int_(0)];
        if (!vn::contains(connections, connection)) connections.append(connection);
    }
    return connections;
}

}  // namespace

VN_MODULE(replicaroute, m) {
    G.bind(m);
    m.import("asyncio");
    m.from("asyncio", {"Future"});
    m.import("time");
    m.from("builtins", {"BaseException", "object"});
    m.from("collections", {"deque"});
    m.from("weakref", {"WeakKeyDictionary"});
    m.from("typing", {"Optional", "Union"});
    m.from("sqlalchemy", {"event", "Select"});
    m.from("sqlalchemy.exc", {"DisconnectionError"});
    m.set("_replace_if_closed", vn::function(m, "_replace_if_closed", "(dbapi_connection, connection_record, connection_proxy) -> None",
                                             replace_if_closed));
    m.from("sqlalchemy.util", {"await_only"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine"});
    m.from("sqlmodel", {"Session"});
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.app.callerscope", {"_user_info"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.set("_NOT_READ", G["object"]());

    vn::class_ replica(m, "Replica");
    replica.doc("数据源的一个读副本：label（日志中的名字）、异步引擎 engine、是否可用 up、最近一次看到的回放位置 replayed");
    replica.method("__init__", "(self, label: str, engine: AsyncEngine) -> None", replica_init);
    replica.finish();

    vn::class_ set(m, "ReplicaSet");
    set.doc(R"(一个数据源的主库与读副本

The primary engine and the replicas of one data source, with what is known of
their WAL positions and of the positions that users' reads must find replayed
(in the shared Redis when there is one, else in this process).)");
    set.method("__init__",
               "(self, name: str, key_prefix: str, primary: AsyncEngine, replicas: list, max_lag_bytes: int, "
               "check_seconds: float, remember_seconds: float) -> None",
               set_init);
    set.method("refresh", "(self) -> None", refresh);
    set.doc("refresh", "Looks at the primary's WAL insert position and each replica's replay position now.");
    set.method("choose", "(self, user: Optional[str]) -> Optional[Replica]", choose);
    set.doc("choose", "The replica that may serve the reads of user (\"<tenant>:<name>\", None: no user) now, or None: the primary.");
    set.method("position", "(self, user: Optional[str]) -> Optional[Union[int, bool]]", position);
    set.doc("position", "The WAL position the user's reads must find replayed: None when none is recorded, True when it is not known.");
    set.method("aclose", "(self) -> None", aclose);
    set.doc("aclose", "Closes the running event loop's Redis client and ends the look at the positions under way on it.");
    set.method("record", "(self, user: str, lsn: int) -> None", record);
    set.doc("record", "Records that the user's reads must find lsn replayed (the higher of it and the one recorded).");
    set.finish();

    vn::class_ session(m, "RoutedSession", py::make_tuple(G["Session"]));
    session.doc("A Session of a data source with replicas: SELECTs of the framework's reads (and every statement of a "
                "read-only session) go to a replica that has replayed the acting user's last write, the rest to the primary.");
    session.method("get_bind", "(self, mapper=None, *, clause=None, bind=None, **kw)", get_bind);
    py::object routed = session.finish();
    G["event"].attr("listen"_n)(routed, "after_commit",
                                vn::function(m, "_after_commit", "(session) -> None", after_commit));
    G["event"].attr("listen"_n)(routed, "after_transaction_end",
                                vn::function(m, "_after_transaction_end", "(session, transaction) -> None",
                                             after_transaction_end));

    vn::def(m, "user_key", "() -> Optional[str]", user_key);
    vn::def(m, "open_session", "(engine: AsyncEngine, replicas: Optional[ReplicaSet], read_only: bool = False) -> AsyncSession",
            open_session);
    vn::def(m, "begin_read", "(db: AsyncSession) -> Any", begin_read);
    vn::def(m, "end_read", "(token: Any) -> None", end_read);
    vn::def(m, "replica_failed", "(token: Any, failure: BaseException) -> bool", replica_failed);
    vn::def(m, "read_on_a_replica", "(db: AsyncSession, read, *args) -> Any", read_on_a_replica);
    vn::def(m, "fetch_ahead", "(db: AsyncSession) -> None", fetch_ahead);
    vn::def(m, "transaction_connections", "(sync_session) -> list", transaction_connections);
}
