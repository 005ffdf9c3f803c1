// AuthService: bcrypt password hashes, HS256 bearer tokens, the current-user
// dependency of protected routes, login and password change. The signing key
// and the token lifetime are read from the settings once, when the module loads.
// A token holds while its account keeps the password it was issued under: it
// carries a keyed fingerprint of the stored hash, checked against the user row
// that every request reads anyway.
//
// The user models belong to the portal package; every operation that needs
// them imports them when it runs.
//
// bcrypt costs about a quarter of a second per hash or check: login, password
// change and the creation of administrators run it in a worker thread, so the
// event loop goes on serving other requests meanwhile, and at most
// auth.login_throttle.max_concurrent_hashes checks run at once in a process.
//
// Failed sign-ins are counted per account and per client address in the table
// auth_login_wait of "Auth", which every process of the deployment shares:
// past the failures allowed, each further failure doubles a wait during which
// the sign-ins of that account (or from that address) are refused with code
// 429 before any password is checked. An unknown name is counted like a known
// one. Waits end by themselves; a success clears its account's count.
//
// A failure of the
// database is not a problem of the token or of the user: it goes on to the
// error handlers as the server error it is, with a note of what was being done.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* USER_MODELS = "varnolith_core.portal_auth.entity_table.auth_user";
constexpr const char* TOKEN_EXPIRED = "用户token已失效，请重新登录";
constexpr const char* TOKEN_INVALID = "用户token不合法";
constexpr const char* ACCOUNT_INACTIVE = "账户未激活或被锁定";
// The claim that ties a token to the account's password (see password_fingerprint).
constexpr const char* FINGERPRINT = "pwd_fp";

// The bcrypt hash (library default cost) of a password no one has: a login for
// a name without a user row checks against it, so that it costs what a wrong
// password costs and the time of the reply does not tell which names exist.
constexpr const char* NO_USER_HASH = "$2b$12$55OHo4cgDzDI5GnRI40UbOeyyF0EFywRPjvXRhEHrpwA0measbnnq";

py::object user_model(py::handle name) { return vn::import(USER_MODELS).attr(name); }

// The current UTC time, without a zone.
py::object utc_now() {
    return vn::call(G["datetime"].attr("now"_n)(G["timezone"].attr("utc"_n)).attr("replace"_n), "tzinfo"_kw = py::none());
}

[[noreturn]] void refuse(const char* kind, const char* message) {
    vn::raise(vn::call(G[kind], "message"_kw = message));
}

// raise <kind>(message=..., errors=str(e)) while handling e
[[noreturn]] void replace_failure(const char* kind, const char* message, const py::error_already_set& e) {
    vn::raise(vn::call(G[kind], "message"_kw = message, "errors"_kw = vn::str(e.value())), e);
}

// Only the boolean false switches an account off (a null does not).
bool is_switched_off(py::handle row) { return py::object(row.attr("is_active"_n)).is(py::bool_(false)); }

// A failure of the database itself, not of the token or the user: the driver's
// errors as SQLAlchemy wraps them, the pool running dry, timeouts, and refused
// or broken connections (OSError, TimeoutError among them).
bool is_database_failure(const py::error_already_set& e) {
    return e.matches(G["DBAPIError"]) || e.matches(G["PoolTimeoutError"]) || e.matches(PyExc_OSError);
}

// The failure goes on as it is, with a note of what the service was doing: the
// error middleware logs it once, its trace and this note with it.
void note_database_failure(const char* operation, const py::error_already_set& e) {
    e.value().attr("add_note"_n)(vn::str(operation, "时数据库访问失败"));
}

// `function(*args)` in a worker thread, awaited.
template <class... A>
vn::coro<> in_worker_thread(py::object function, A... args) {
    co_return co_await G["to_thread"].attr("run_sync"_n)(function, args...);
}

// Lookup statements kept at most before they are built again.
constexpr Py_ssize_t MAX_LOOKUPS = 4096;

// The statement of the user lookup in the bound context, the login name bound
// when it runs: SELECT of the user class WHERE user_name = :user_name, with the
// loader criteria of the context's tenant (none where isolation is off). Built
// once per class and set of criteria (those of a tenant are themselves made
// once): every request looks its user up, and building the statement would cost
// more than running it.
py::object lookup_statement(py::object AuthUser) {
    py::tuple options = G["tenant_options"]();
    py::dict kept = G["_lookups"];
    py::tuple key = py::make_tuple(AuthUser, py::int_(reinterpret_cast<std::uintptr_t>(options.ptr())));
    PyObject* entry = PyDict_GetItemWithError(kept.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (entry && PyTuple_GET_ITEM(entry, 0) == options.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
    }
    py::object named = vn::eq(AuthUser.attr("user_name"_n), G["bindparam"]("user_name"));
    py::object statement = G["select"](AuthUser).attr("where"_n)(named);
    if (options.size()) statement = statement.attr("options"_n)(*options);
    if (py::len(kept) >= MAX_LOOKUPS) kept.clear();
    kept[key] = py::make_tuple(options, statement);
    return statement;
}

// Under row-level security, the session's transaction carries the context just
// bound: the host may have begun it before (a statement of a dependency that
// runs before the token check, or of a sign-in route before the sign-in).
vn::coro<void> carry_bound_context(py::object db) {
    if (db.is_none() || !vn::truth(db.attr("in_transaction"_n)()) || !vn::truth(G["RowSecurity"].attr("enabled"_n)())) {
        co_return;
    }
    if (vn::truth(G["RowSecurity"].attr("carries_context"_n)(db.attr("sync_session"_n)))) co_return;
    co_await db.attr("run_sync"_n)(G["RowSecurity"].attr("follow_context"_n));
}

// After a step that bound another context has failed: the caller's context back
// (`caller`, the token bind_user_info gave), and the session's transaction, if
// one is open, carries it again. A transaction that failed with the step is
// left as it is: the caller's next statement hears of its failure.
vn::coro<void> give_back_context(py::object db, py::object caller) {
    G["restore_user_info"](caller);
    try {
        co_await carry_bound_context(db);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
    }
}

// The first user row whose login name is `user_name`, under the current tenant context.
vn::coro<> find_user(py::object db, py::object AuthUser, py::object user_name) {
    G["DataService"].attr("_reset_schema"_n)(db, AuthUser);
    py::dict params;
    params["user_name"] = user_name;
    py::object result = co_await vn::call(db.attr("exec"_n), lookup_statement(AuthUser), "params"_kw = params);
    co_return result.attr("first"_n)();
}

// The token check's lookup: on a data source with replicas, on a replica that
// has replayed the user's last write; a replica that fails under it leaves it to
// another or to the primary (replicaroute.read_on_a_replica).
vn::coro<> find_current_user(py::object db, py::object AuthUser, py::object user_name) {
    co_return co_await G["read_on_a_replica"](db, G["_find_user"], db, AuthUser, user_name);
}

// The password checked against the row's hash, or against NO_USER_HASH when
// there is no row (never a match then), in a worker thread.
vn::coro<bool> password_matches(py::object plain_password, py::object row) {
    py::object hashed = row.is_none() ? py::str(NO_USER_HASH) : py::object(row.attr("pass_word"_n));
    py::object matched = co_await in_worker_thread(G["AuthService"].attr("verify_password"_n), plain_password, hashed);
    co_return !row.is_none() && vn::truth(matched);
}

// ---- throttling of failed sign-ins ---------------------------------------------------------

constexpr const char* THROTTLED = "登录尝试过于频繁，请 {} 秒后再试。";
constexpr const char* HASHING_BUSY = "登录请求繁忙，请 1 秒后再试。";
// Where a session of "Auth" opened for a request keeps that request.
constexpr const char* REQUEST_CONNECTION = "varnolith_connection";

py::object throttle_settings() { return G["AppConfig"].attr("auth"_n).attr("login_throttle"_n); }
long long throttle_setting(const char* name) { return throttle_settings().attr(name).cast<long long>(); }

py::object wait_table() { return user_model("AuthLoginWait"_n).attr("__table__"_n); }
py::object wait_column(const char* name) { return wait_table().attr("c"_n).attr(name); }

[[noreturn]] void refuse_for_now(py::str message, long long seconds) {
    vn::raise(vn::call(G["LoginThrottledException"], "message"_kw = message, "retry_after"_kw = seconds));
}

// The key of a count: a digest of "<kind>:<value>", of one length whatever the value.
py::str subject_of(const char* kind, py::handle value) {
    py::object text = vn::str(kind, ":", value).attr("encode"_n)("utf-8", "surrogatepass");
    return G["hashlib"].attr("sha256"_n)(text).attr("hexdigest"_n)();
}

// An account is counted under its name without case or trailing spaces: where
// the database compares names so (MariaDB's collations), all of them sign in
// to one account.
py::str account_subject(py::handle user_name) {
    return subject_of("account", py::str(user_name).attr("casefold"_n)().attr("rstrip"_n)(" "));
}

py::object parsed_address(py::handle text) {
    try {
        return G["ip_address"](py::str(text).attr("strip"_n)());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

bool in_networks(py::handle address, py::handle networks) {
    if (address.is_none()) return false;
    for (py::handle network : networks) {
        if (vn::contains(network, address)) return true;
    }
    return false;
}

// An address as the counts know it: an IPv6 address by its /64 network (what one
// host is given), an IPv4 address mapped into IPv6 as itself; text that is no
// address as it is.
py::str address_key(py::handle text) {
    py::object address = parsed_address(text);
    if (address.is_none()) return py::str(text);
    if (vn::equal(address.attr("version"_n), py::int_(6))) {
        py::object mapped = address.attr("ipv4_mapped"_n);
        if (!mapped.is_none()) return py::str(mapped);
        return py::str(vn::call(G["ip_network"], vn::str(address, "/64"), "strict"_kw = false));
    }
    return py::str(address);
}

// The client's address, or None where the sign-in has no request: the peer of
// the connection, or, where the peer is one of auth.login_throttle.trusted_proxies,
// the nearest address of X-Forwarded-For that is not one of them.
py::object client_address(py::object connection) {
    if (connection.is_none()) return py::none();
    py::object client = vn::getattr(connection, "client"_n, py::none());
    if (client.is_none() || client.attr("host"_n).is_none()) return py::none();
    py::object peer = client.attr("host"_n);
    py::list networks;
    for (py::handle entry : throttle_settings().attr("trusted_proxies"_n)) {
        networks.append(vn::call(G["ip_network"], entry, "strict"_kw = false));
    }
    if (py::len(networks) && in_networks(parsed_address(peer), networks)) {
        py::list values = connection.attr("headers"_n).attr("getlist"_n)("x-forwarded-for");
        py::list hops = py::str(",").attr("join"_n)(values).attr("split"_n)(",");
        for (Py_ssize_t at = py::len(hops) - 1; at >= 0; --at) {
            py::str hop = hops[at].attr("strip"_n)();
            if (!py::len(hop)) continue;
            peer = hop;
            if (!in_networks(parsed_address(hop), networks)) break;
        }
    }
    return address_key(peer);
}

// The counts of a sign-in, as (subject, failures allowed): its account's, and
// its client address's where that is known.
py::list counts_of(py::handle user_name, py::handle address) {
    py::list counts;
    counts.append(py::make_tuple(account_subject(user_name), throttle_setting("account_failures")));
    if (!address.is_none()) {
        counts.append(py::make_tuple(subject_of("address", address), throttle_setting("address_failures")));
    }
    return counts;
}

py::list subjects(py::list counts) {
    py::list names;
    for (py::handle count : counts) names.append(count[py::int_(0)]);
    return names;
}

// Where the counts are read and written: the sign-in's session (the statements
// go with its transaction), or a connection of the engine of "Auth".
std::string dialect_name(py::handle executor) {
    py::object bind = vn::hasattr(executor, "dialect"_n) ? py::reinterpret_borrow<py::object>(executor)
                                                           : py::object(executor.attr("bind"_n));
    return bind.attr("dialect"_n).attr("name"_n).cast<std::string>();
}

// executor.execute(statement); on a session, SQLAlchemy's own execute (SQLModel's
// only adds a warning that points to exec, which takes no Core statement of columns).
vn::coro<> executed(py::object executor, py::object statement) {
    if (py::isinstance(executor, G["SAAsyncSession"])) {
        co_return co_await G["SAAsyncSession"].attr("execute"_n)(executor, statement);
    }
    co_return co_await executor.attr("execute"_n)(statement);
}

// The database server's clock in milliseconds since the epoch: every process
// times the waits by the same clock.
vn::coro<> server_ms(py::object executor) {
    std::string dialect = dialect_name(executor);
    const char* query = nullptr;
    if (dialect == "postgresql") {
        query = "SELECT CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
    } else if (dialect == "mysql" || dialect == "mariadb") {
        query = "SELECT TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', UTC_TIMESTAMP(6)) DIV 1000";
    } else if (dialect == "sqlite") {
        query = "SELECT CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";
    }
    if (query == nullptr) co_return py::int_(static_cast<long long>(G["time"].attr("time"_n)().cast<double>() * 1000));
    py::object result = co_await executed(executor, G["text"](query));
    co_return py::int_(result.attr("scalar_one"_n)().cast<long long>());
}


// What the client sent, as a log line shows it: quoted, escaped, at most 64 characters.
py::str as_logged(py::handle text) {
    return py::repr(py::str(text)[py::slice(0, 64, 1)]);
}

// Refuses the sign-in (429) while one of its counts imposes a wait; the first
// refusal of a wait, in whichever process, logs it (the wait's row is marked in
// the same statement that finds it unmarked). Answers whether the account has
// a stored count.
vn::coro<bool> refuse_while_waiting(py::object db, bool own, py::list counts, py::handle user_name, py::handle address) {
    py::list names = subjects(counts);
    long long now = (co_await server_ms(db)).cast<long long>(), until = 0;
    py::object query = G["select"](wait_column("subject"), wait_column("wait_until"), wait_column("warned_until"))
                           .attr("where"_n)(wait_column("subject").attr("in_"_n)(names));
    py::object rows = (co_await executed(db, query)).attr("all"_n)();
    bool account_stored = false;
    long long marked = 0;
    for (py::handle row : rows) {
        if (vn::equal(row.attr("subject"_n), names[0])) account_stored = true;
        long long wait_until = row.attr("wait_until"_n).cast<long long>();
        if (wait_until <= now) continue;
        until = std::max(until, wait_until);
        if (row.attr("warned_until"_n).cast<long long>() >= wait_until) continue;
        py::int_ wait(wait_until);
        py::object where = G["and_"](vn::eq(wait_column("subject"), row.attr("subject"_n)),
                                     vn::compare(wait_column("warned_until"), wait, Py_LT));
        py::object mark = vn::call(G["update"](wait_table()).attr("where"_n)(where).attr("values"_n), "warned_until"_kw = wait);
        marked += (co_await executed(db, mark)).attr("rowcount"_n).cast<long long>();
    }
    if (until <= now) co_return account_stored;
    if (marked && own) co_await db.attr("commit"_n)();
    long long seconds = (until - now + 999) / 1000;
    if (marked) {
        G["logging"].attr("warning"_n)(vn::str("登录尝试过于频繁，", seconds, " 秒内不再校验密码: 账户 ", as_logged(user_name),
                                             "，地址 ", address.is_none() ? py::str("未知") : as_logged(address)));
    }
    refuse_for_now(py::str(THROTTLED).attr("format"_n)(seconds), seconds);
}

// The wait after `beyond` failures past those allowed: the first wait, doubled
// each time, up to the longest; in milliseconds.
long long wait_ms(long long beyond, long long first, long long longest) {
    long long wait = first;
    for (long long i = 0; i < beyond && wait < longest; ++i) wait *= 2;
    return std::min(wait, longest) * 1000;
}

// INSERT of a row that another process may have written first: nothing then.
py::object insert_if_missing(py::handle db, py::dict values) {
    std::string dialect = dialect_name(db);
    if (dialect == "postgresql") {
        return G["pg_insert"](wait_table()).attr("values"_n)(**values).attr("on_conflict_do_nothing"_n)();
    }
    if (dialect == "sqlite") {
        return G["sqlite_insert"](wait_table()).attr("values"_n)(**values).attr("on_conflict_do_nothing"_n)();
    }
    py::object statement = G["insert"](wait_table()).attr("values"_n)(**values);
    if (dialect == "mysql" || dialect == "mariadb") statement = statement.attr("prefix_with"_n)("IGNORE");
    return statement;
}

// When this process next removes the counts that are forgotten (monotonic seconds).
double next_purge = 0;
constexpr double PURGE_SECONDS = 60;

// One failure more on each count: a count whose last failure is older than
// forget_after_seconds starts again; past the failures allowed, the wait grows.
// The counts are taken in one order (the account's, then the address's), so
// that sign-ins counting at once take turns instead of deadlocking.
vn::coro<void> count_failure(py::object db, py::list counts) {
    long long first = throttle_setting("first_wait_seconds"), longest = throttle_setting("max_wait_seconds");
    long long forget_ms = throttle_setting("forget_after_seconds") * 1000;
    py::object table = wait_table();
    long long now = (co_await server_ms(db)).cast<long long>();
    for (py::handle count : counts) {
        py::object subject = count[py::int_(0)];
        long long allowed = count[py::int_(1)].cast<long long>();
        py::object this_one = vn::eq(wait_column("subject"), subject);
        py::object stale = vn::compare(wait_column("last_failure"), py::int_(now - forget_ms), Py_LT);
        py::object failures = vn::call(G["case"], py::make_tuple(stale, 1), "else_"_kw = wait_column("failures") + py::int_(1));
        py::object counted = vn::call(G["update"](table).attr("where"_n)(this_one).attr("values"_n),
                                      "failures"_kw = failures, "last_failure"_kw = now);
        if ((co_await executed(db, counted)).attr("rowcount"_n).cast<long long>() == 0) {
            py::dict row;
            row["subject"] = subject;
            row["failures"] = 0;
            row["last_failure"] = 0;
            row["wait_until"] = 0;
            row["warned_until"] = 0;
            co_await executed(db, insert_if_missing(db, row));
            co_await executed(db, counted);
        }
        py::object query = G["select"](wait_column("failures")).attr("where"_n)(this_one);
        long long so_far = (co_await executed(db, query)).attr("scalar_one"_n)().cast<long long>();
        if (so_far < allowed) continue;
        py::int_ until(now + wait_ms(so_far - allowed, first, longest));
        py::object later = G["and_"](this_one, vn::compare(wait_column("wait_until"), until, Py_LT));
        co_await executed(db, vn::call(G["update"](table).attr("where"_n)(later).attr("values"_n), "wait_until"_kw = until));
    }
    double clock = G["time"].attr("monotonic"_n)().cast<double>();
    if (clock >= next_purge) {
        next_purge = clock + PURGE_SECONDS;
        py::object forgotten = G["and_"](vn::compare(wait_column("last_failure"), py::int_(now - forget_ms), Py_LT),
                                         vn::compare(wait_column("wait_until"), py::int_(now), Py_LT));
        co_await executed(db, G["delete"](table).attr("where"_n)(forgotten));
    }
}

// Whether the database ended the transaction to break a deadlock (or, under
// serializable isolation, a conflict): it was rolled back whole, and may be run
// again. MySQL and MariaDB lock the index gaps around the rows that sign-ins
// counting at once insert and update, and choose one of them.
bool rolled_back_for_conflict(const py::error_already_set& e) {
    if (!e.matches(G["DBAPIError"])) return false;
    py::object code = G["_driver_code"](e.value());
    if (PyUnicode_Check(code.ptr())) return vn::equal(code, "40P01") || vn::equal(code, "40001");
    return PyLong_Check(code.ptr()) && code.cast<long>() == 1213;  // ER_LOCK_DEADLOCK
}

// A failed sign-in counted. In a transaction the sign-in began itself, the count
// is committed, and counted again (five times at most) where the database
// rolled the transaction back to break a deadlock: the count is all that
// transaction held. In the caller's transaction the failure goes to the caller,
// whose transaction it ended.
vn::coro<void> count_failure_once(py::object db, py::list counts, bool own) {
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1;; ++attempt) {
        try {
            co_await count_failure(db, counts);
            if (own) co_await db.attr("commit"_n)();
            co_return;
        } catch (py::error_already_set& e) {
            if (!own || attempt == ATTEMPTS || !rolled_back_for_conflict(e)) throw;
        }
        co_await db.attr("rollback"_n)();
    }
}

// DELETE FROM auth_login_wait WHERE subject IN (...): the number of rows removed.
vn::coro<> forget_counts(py::object executor, py::list names) {
    py::object statement = G["delete"](wait_table()).attr("where"_n)(wait_column("subject").attr("in_"_n)(names));
    co_return (co_await executed(executor, statement)).attr("rowcount"_n);
}

// The same in a transaction of its own on the engine of "Auth".
vn::coro<> forget_counts_now(py::list names) {
    vn::async_with scope(G["DBEngineService"].attr("get_auth_async_engine"_n)().attr("begin"_n)());
    py::object connection = co_await scope.enter();
    py::object removed;
    std::exception_ptr failure;
    try {
        removed = co_await forget_counts(connection, names);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return removed;
}



// ---- bcrypt checks, a few at once --------------------------------------------------------------

// The checks this process runs at once: auth.login_throttle.max_concurrent_hashes,
// else half the cores (at least one).
py::int_ hash_slot_count() {
    py::object count = throttle_settings().attr("max_concurrent_hashes"_n);
    if (!count.is_none()) return count;
    py::object cores = G["os"].attr("cpu_count"_n)();
    return py::int_(std::max<long long>(1, cores.is_none() ? 1 : cores.cast<long long>() / 2));
}

// The semaphore of the checks, one per event loop (a semaphore serves the loop it
// first waited on), made again when the setting changed.
py::object hash_slots() {
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    py::int_ count = hash_slot_count();
    py::object kept = G["_hash_slots"];
    py::object entry = kept.attr("get"_n)(loop);
    if (entry.is_none() || !vn::equal(entry[py::int_(0)], count)) {
        entry = py::make_tuple(count, G["asyncio"].attr("Semaphore"_n)(count));
        kept[loop] = entry;
    }
    return entry[py::int_(1)];
}

// A turn to check a password: the semaphore of the checks, taken. A sign-in that
// gets none within auth.login_throttle.hash_wait_seconds is refused (429), and
// the client asks again a second later. A sign-in takes its turn before it
// reads the user row and keeps it until its failure is counted, so that only
// the sign-ins that have a turn hold a connection while they wait for another.
vn::coro<> take_hash_turn() {
    py::object slots = hash_slots();
    bool waited_out = false;
    if (vn::truth(slots.attr("locked"_n)())) {
        try {
            co_await G["asyncio"].attr("wait_for"_n)(slots.attr("acquire"_n)(), throttle_settings().attr("hash_wait_seconds"_n));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            waited_out = true;
        }
    } else {
        co_await slots.attr("acquire"_n)();
    }
    if (waited_out) refuse_for_now(py::str(HASHING_BUSY), 1);
    co_return slots;
}

vn::coro<> hashed_in_worker_thread(py::object password) {
    co_return co_await in_worker_thread(G["AuthService"].attr("hash_password"_n), password);
}

// ---- passwords ---------------------------------------------------------------------

bool verify_password(py::object, py::str plain_password, py::str hashed_password) {
    try {
        py::object plain = plain_password.attr("encode"_n)("utf-8");
        py::object hashed = hashed_password.attr("encode"_n)("utf-8");
        return vn::truth(G["bcrypt"].attr("checkpw"_n)(plain, hashed));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            G["logging"].attr("warning"_n)(vn::str("密码验证参数错误: ", e.value()));
        } else {
            vn::handling handled(e);
            vn::call(G["logging"].attr("error"_n), vn::str("密码验证系统错误: ", e.value()), "exc_info"_kw = true);
        }
        return false;
    }
}

py::object hash_password(py::object, py::str password) {
    py::object bcrypt = G["bcrypt"];
    py::object hashed = bcrypt.attr("hashpw"_n)(password.attr("encode"_n)("utf-8"), bcrypt.attr("gensalt"_n)());
    return hashed.attr("decode"_n)("utf-8");
}

// ---- tokens --------------------------------------------------------------------------

py::object token_encode(py::object cls, py::dict data, py::object expires_delta) {
    py::dict claims = data.attr("copy"_n)();
    py::object lifetime = vn::truth(expires_delta)
                              ? expires_delta
                              : vn::call(G["timedelta"], "minutes"_kw = cls.attr("TOKEN_EXPIRE_MINUTES"_n));
    claims["exp"] = utc_now() + lifetime;
    return vn::call(G["jwt"].attr("encode"_n), claims, cls.attr("TOKEN_SECRET_KEY"_n), "algorithm"_kw = cls.attr("TOKEN_ALGORITHM"_n));
}

py::object token_decode(py::object cls, py::object token) {
    try {
        py::list algorithms;
        algorithms.append(cls.attr("TOKEN_ALGORITHM"_n));
        return vn::call(G["jwt"].attr("decode"_n), token, cls.attr("TOKEN_SECRET_KEY"_n), "algorithms"_kw = algorithms);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        vn::raise(vn::call(G["AuthException"], "message"_kw = TOKEN_EXPIRED), e);
    }
}

// ---- what a token stands for ---------------------------------------------------------------

// A short keyed digest of the account's id and stored password hash: it changes
// when the password changes or the account is replaced by another of the same
// name, and tells nothing of the hash.
py::str password_fingerprint(py::object cls, py::object user) {
    py::str account = vn::str(user.attr("user_id"_n), ":", user.attr("pass_word"_n));
    py::object digest = G["hmac"].attr("new"_n)(py::str(cls.attr("TOKEN_SECRET_KEY"_n)).attr("encode"_n)("utf-8"),
                                              account.attr("encode"_n)("utf-8"), "sha256");
    return digest.attr("hexdigest"_n)()[py::slice(0, 16, 1)];
}

// The token of a user row, with the claims login writes.
py::object user_token(py::object cls, py::object user) {
    py::dict claims;
    claims["sub"] = vn::str(user.attr("user_name"_n));
    claims["tenant"] = G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n);
    claims["tenant_id"] = user.attr("tenant_id"_n);
    claims[FINGERPRINT] = cls.attr("password_fingerprint"_n)(user);
    return cls.attr("token_encode"_n)(claims);
}

// Whether the token was issued to the account of the row under its present password.
bool stands_for(py::object cls, py::object claims, py::object row) {
    py::object fingerprint = claims.attr("get"_n)(FINGERPRINT);
    return PyUnicode_CheckExact(fingerprint.ptr()) &&
           vn::truth(G["hmac"].attr("compare_digest"_n)(fingerprint, cls.attr("password_fingerprint"_n)(row)));
}

// ---- the current user ------------------------------------------------------------------

vn::coro<> load_current_user(py::object cls, py::object token, py::object db) {
    py::object claims = cls.attr("token_decode"_n)(token);
    py::object subject = claims.attr("get"_n)("sub");
    if (subject.is_none()) refuse("AuthException", TOKEN_INVALID);
    py::str user_name = vn::str(subject);
    // Tenancy is switched on or off by the settings in force, not by the token.
    // The request acts as the token's user from here; the caller's context comes
    // back when the token is refused.
    py::object caller = G["bind_user_info"](G["UserInfo"](user_name, claims.attr("get"_n)("tenant_id"), py::none()));
    std::exception_ptr failure;
    try {
        // on a data source with replicas, the user's last write position is on its way meanwhile
        G["fetch_ahead"](db);
        co_await carry_bound_context(db);
        py::object AuthUser = user_model("AuthUser"_n), AuthUserResponse = user_model("AuthUserResponse"_n);
        py::object row = co_await find_current_user(db, AuthUser, user_name);
        if (row.is_none()) refuse("AuthException", TOKEN_INVALID);
        if (!stands_for(cls, claims, row)) refuse("AuthException", TOKEN_EXPIRED);
        if (is_switched_off(row)) refuse("AuthException", ACCOUNT_INACTIVE);
        co_return AuthUserResponse.attr("model_validate"_n)(row);
    } catch (...) {
        failure = vn::caught();
    }
    co_await give_back_context(db, caller);
    std::rethrow_exception(failure);
}

// FastAPI passes the request as `connection`: with it, a session that nothing
// else of the request's route takes is the lookup's own and goes back to the
// pool as soon as the user row is read.
vn::coro<> get_current_user(py::object cls, py::object token, py::object db, py::object connection) {
    if (!connection.is_none()) G["mark_lookup_session"](connection, db, cls.attr("get_current_user"_n));
    try {
        py::object user = co_await load_current_user(cls, token, db);
        co_await G["release_lookup_session"](db);
        co_return user;
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) || e.matches(G["AuthException"])) throw;
        if (is_database_failure(e)) {
            note_database_failure("读取当前用户", e);
            throw;
        }
        replace_failure("AuthException", TOKEN_INVALID, e);
    }
}

// The permission service holds nothing of a request: one serves the process for
// as long as the policy engine keeps the enforcer it was made on (a new start
// loads a new one).
constexpr const char* PERMISSION = "_permission_service";

py::object get_permission(py::object) {
    py::dict names = G.dict();
    PyObject* kept = PyDict_GetItemString(names.ptr(), PERMISSION);
    if (kept && kept != Py_None) {
        py::handle service(kept);
        py::object engine = G["PermissionEngine"].attr("_instance"_n);
        if (!engine.is_none() && py::type::of(service).is(G["PermissionService"]) &&
            py::object(service.attr("engine"_n)).is(engine) &&
            py::object(service.attr("_enforcer"_n)).is(py::object(engine.attr("_enforcer"_n)))) {
            return py::reinterpret_borrow<py::object>(service);
        }
    }
    py::object service = G["PermissionService"]();
    names[PERMISSION] = service;
    return service;
}

// ---- login and password change ------------------------------------------------------------

// The lookup by name looks across tenants (the bypass, under row-level
// security, in the session's transaction, whoever began it); the account found,
// the request acts as its user, and the last sign-in is stamped in its tenant.
// A refused or failed sign-in gives the caller's context back, and the
// session's transaction carries it again. An unknown name and a wrong password
// take the same steps, the counting of failures included; a sign-in refused for
// a wait takes none of them.
vn::coro<> log_in(py::object db, py::object auth_login, py::object connection) {
    py::object AuthUser = user_model("AuthUser"_n);
    py::object user_name = auth_login.attr("user_name"_n);
    py::object address = client_address(connection);
    py::list counts = counts_of(user_name, address);
    // The counts go with the session's transaction: one the sign-in began itself
    // it commits (and the connection goes back to the pool while the sign-in
    // waits for its turn); one the caller began, the caller's commit.
    bool own = !vn::truth(db.attr("in_transaction"_n)());
    py::object caller = G["bind_user_info"](G["UserInfo"](py::none(), py::none(), py::bool_(false)));
    std::exception_ptr failure;
    try {
        co_await carry_bound_context(db);
        bool account_counted = co_await refuse_while_waiting(db, own, counts, user_name, address);
        if (own) co_await db.attr("commit"_n)();
        py::object turn = co_await take_hash_turn();
        py::object row;
        bool matched = false;
        try {
            co_await carry_bound_context(db);
            row = co_await find_user(db, AuthUser, user_name);
            matched = co_await password_matches(auth_login.attr("pass_word"_n), row);
            if (!matched) {
                co_await count_failure_once(db, counts, own);
            } else if (account_counted) {
                // committed with the stamp of the sign-in
                py::list account;
                account.append(counts[0][py::int_(0)]);
                co_await forget_counts(db, account);
            }
        } catch (...) {
            turn.attr("release"_n)();
            throw;
        }
        turn.attr("release"_n)();
        if (!matched) refuse("LoginException", "登录失败，错误的用户名或密码。");
        if (is_switched_off(row)) refuse("LoginException", "登录失败，账户未激活或被锁定。");

        vn::call(G["TenantManager"].attr("set"_n), "user_name"_kw = row.attr("user_name"_n),
                 "tenant_id"_kw = row.attr("tenant_id"_n));
        co_await carry_bound_context(db);
        row.attr("last_login"_n) = utc_now();
        row = co_await vn::call(G["DataService"].attr("update"_n), db, row.attr("user_id"_n), "model_class"_kw = AuthUser,
                                "update_model"_kw = row);
        co_return G["AuthService"].attr("user_token"_n)(row);
    } catch (...) {
        failure = vn::caught();
    }
    co_await give_back_context(db, caller);
    std::rethrow_exception(failure);
}

// The request of the sign-in: the one given, else the one the session of "Auth"
// was opened for (get_auth_async_session keeps it), else none.
py::object request_of(py::object db, py::object request) {
    if (!request.is_none()) return request;
    py::object info = vn::getattr(db, "info"_n, py::none());
    return info.is_none() ? py::none() : py::object(info.attr("get"_n)(REQUEST_CONNECTION));
}

vn::coro<> login(py::object, py::object db, py::object auth_login, py::object request) {
    try {
        co_return co_await log_in(db, auth_login, request_of(db, request));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) || e.matches(G["LoginException"])) throw;
        if (is_database_failure(e)) {
            note_database_failure("登录", e);
            throw;
        }
        replace_failure("LoginException", "登录失败", e);
    }
}

vn::coro<void> modify_password(py::object, py::object db, py::object password_model, py::object current_user) {
    py::object AuthUser = user_model("AuthUser"_n);
    py::object row = co_await find_user(db, AuthUser, current_user.attr("user_name"_n));
    py::object turn = co_await take_hash_turn();
    bool matched = false;
    try {
        matched = co_await password_matches(password_model.attr("old_password"_n), row);
    } catch (...) {
        turn.attr("release"_n)();
        throw;
    }
    turn.attr("release"_n)();
    if (!matched) refuse("AuthException", "原始密码不正确");
    py::dict new_password;
    new_password["pass_word"] = co_await hashed_in_worker_thread(password_model.attr("new_password"_n));
    py::object updated = co_await vn::call(G["DataService"].attr("db_update"_n),
        db, row.attr("user_id"_n), "model_class"_kw = AuthUser, "update_model"_kw = new_password);
    if (updated.is_none()) refuse("AuthException", "修改密码失败");
    co_await db.attr("commit"_n)();
}

// An administrator's clearing: the counts (and so the waits) of the account
// named and of the client address given are removed. True when there were any.
vn::coro<bool> clear_login_wait(py::object, py::object user_name, py::object address) {
    py::list names;
    if (!user_name.is_none()) names.append(account_subject(user_name));
    if (!address.is_none()) names.append(subject_of("address", address_key(address)));
    if (!py::len(names)) co_return false;
    py::object removed = co_await forget_counts_now(names);
    co_return removed.cast<long long>() > 0;
}

// Places of signing out and of renewing a token: tokens are stateless.
vn::coro<void> logout(py::object) { co_return; }
vn::coro<void> refresh(py::object) { co_return; }

}  // namespace

VN_MODULE(loginward, m) {
    G.bind(m);
    m.import("bcrypt");
    m.import("hmac");
    m.import("jwt");
    m.import("asyncio");
    m.import("hashlib");
    m.import("os");
    m.import("time");
    m.from("ipaddress", {"ip_address", "ip_network"});
    m.from("weakref", {"WeakKeyDictionary"});
    m.from("sqlalchemy", {"and_", "case", "delete", "insert", "text", "update"});
    m.from_as("sqlalchemy.ext.asyncio", "AsyncSession", "SAAsyncSession");
    m.from_as("sqlalchemy.dialects.postgresql", "insert", "pg_insert");
    m.from_as("sqlalchemy.dialects.sqlite", "insert", "sqlite_insert");
    m.set("_hash_slots", G["WeakKeyDictionary"]());
    m.from("datetime", {"datetime", "timedelta", "timezone"});
    m.from("anyio", {"to_thread"});
    m.from("sqlalchemy.exc", {"DBAPIError"});
    m.from_as("sqlalchemy.exc", "TimeoutError", "PoolTimeoutError");
    m.from("typing", {"Optional"});
    m.from("fastapi", {"Depends", "Security"});
    m.from("fastapi.security", {"OAuth2PasswordBearer"});
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.exception.faultkinds", {"LoginException", "AuthException", "LoginThrottledException"});
    m.from("varnolith_core.exception.faultwire", {"_driver_code"});
    m.from("varnolith_core.engine.replicaroute", {"fetch_ahead", "read_on_a_replica"});
    // the token check's lookup, as read_on_a_replica runs it
    m.set("_find_user", vn::function(m, "_find_user", "(db, AuthUser, user_name)", find_user));
    m.from("varnolith_core.services.sessiondesk",
           {"DBEngineService", "mark_lookup_session", "release_lookup_session"});
    m.from("starlette.requests", {"HTTPConnection"});
    m.from("varnolith_core.tools.realmguard", {"TenantManager", "tenant_options"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity"});
    m.from("varnolith_core.app.callerscope", {"UserInfo", "bind_user_info", "restore_user_info"});
    m.from("sqlmodel", {"bindparam", "select"});
    m.set("_lookups", py::dict());
    m.from("varnolith_core.services.crudhub", {"DataService"});
    m.from("varnolith_core.services.policydesk", {"PermissionService"});
    m.from("varnolith_core.engine.policycore", {"PermissionEngine"});
    m.set(PERMISSION, py::none());

    py::object auth = G["AppConfig"].attr("auth"_n);
    py::object oauth2_scheme = vn::call(G["OAuth2PasswordBearer"], "tokenUrl"_kw = "/auth/token");

    vn::class_ service(m, "AuthService");
    service.doc(R"(认证服务：密码哈希与校验，令牌签发与校验，当前用户，登录与修改密码

Passwords (bcrypt), HS256 bearer tokens, the signed-in user, login and
password change; every operation is a class method:

    access_token = await AuthService.login(db=db, auth_login=AuthLogin(user_name=..., pass_word=...))
    user: AuthUserResponse = Depends(AuthService.get_current_user)   # in a route
    AuthRegister(user_name=..., pass_word=AuthService.hash_password(password), tenant_id=...)

hash_password and verify_password hash and check with bcrypt, token_encode
and token_decode write and read tokens, modify_password changes a password.
login raises LoginException (code 401) for a wrong name or password or an
inactive account; get_current_user raises AuthException (code 401) for no,
a wrong or an expired token, and a token stops working when its account's
password changes. The secret and the lifetime of tokens are
auth.token_jwt_secret_key and auth.token_jwt_expire_minutes.)");
    service.attr("TOKEN_SECRET_KEY", auth.attr("token_jwt_secret_key"_n));
    service.attr("TOKEN_ALGORITHM", py::str("HS256"));
    service.attr("TOKEN_EXPIRE_MINUTES", auth.attr("token_jwt_expire_minutes"_n));
    service.attr("oauth2_scheme", oauth2_scheme);
    service.classmethod("verify_password", "(cls, plain_password: str, hashed_password: str) -> bool", verify_password);
    service.doc("verify_password", "True when plain_password matches the bcrypt hash hashed_password.");
    service.classmethod("hash_password", "(cls, password: str) -> str", hash_password);
    service.doc("hash_password", "The bcrypt hash of password, as the user row's pass_word keeps it.");
    service.classmethod("token_encode", "(cls, data: dict, expires_delta: 'Optional[timedelta]' = None) -> str",
                        token_encode);
    service.doc("token_encode", "An HS256 token of the claims in data, expiring after expires_delta (else after auth.token_jwt_expire_minutes).");
    service.classmethod("token_decode", "(cls, token) -> dict", token_decode);
    service.doc("token_decode", "The claims of a token; raises AuthException (code 401) for an expired or a wrong one.");
    service.classmethod("password_fingerprint", "(cls, user) -> str", password_fingerprint);
    service.doc("password_fingerprint", "用户 ID 与密码哈希的短摘要（以令牌密钥计算）：密码修改或账户被替换后即改变");
    service.classmethod("user_token", "(cls, user) -> str", user_token);
    service.doc("user_token", "用户行的令牌，声明与登录签发的相同（sub、tenant、tenant_id、pwd_fp、exp）");
    service.classmethod("get_permission", "(cls) -> PermissionService", get_permission);
    service.doc("get_permission", "The PermissionService of the process's policy: the same one while the policy engine keeps its enforcer.");
    service.classmethod("get_current_user",
                        "(cls, token: 'str' = {}, db: AsyncSession = {}, connection: HTTPConnection = None) -> "
                        "AuthUserResponse",
                        get_current_user,
                        {G["Security"](oauth2_scheme), G["Depends"](G["DBEngineService"].attr("get_auth_async_session"_n))});
    service.doc("get_current_user", "A dependency: the user of the request's bearer token (user_id, user_name, tenant_id, ...), read from the user row; binds the user and tenant to the request. Raises AuthException (code 401) for no, a wrong or an expired token or an inactive account. FastAPI passes the request as connection: a session of \"Auth\" that nothing else of the route takes then goes back to the pool once the row is read.");
    service.classmethod("login",
                        "(cls, *, db: AsyncSession, auth_login: AuthLogin, request: Optional[HTTPConnection] = None) -> str",
                        login);
    service.doc("login", "Checks the name and password against the user table of the data source Auth and returns a bearer token. Raises LoginException (code 401) when they do not match or the account is inactive. Failures are counted per account and per client address (of request, else of the request the session of get_auth_async_session was opened for): during the wait they impose, LoginThrottledException (code 429, retry_after seconds) before any password is checked. Too many checks running at once in the process: LoginThrottledException after auth.login_throttle.hash_wait_seconds.");
    service.classmethod("clear_login_wait", "(cls, user_name: Optional[str] = None, *, address: Optional[str] = None) -> bool",
                        clear_login_wait);
    service.doc("clear_login_wait", "Clears the failed sign-ins counted for the account user_name and for the client address, and so their waits, in every process; True when there were any.");
    service.classmethod("modify_password",
                        "(cls, db: AsyncSession, *, password_model: AuthModifyPassword, "
                        "current_user: AuthUserResponse) -> None",
                        modify_password);
    service.doc("modify_password", "Changes current_user's password after checking old_password (AuthException, code 401, when it is wrong); the user's earlier tokens stop working.");
    service.classmethod("logout", "(cls) -> None", logout);
    service.classmethod("refresh", "(cls) -> None", refresh);
    service.finish();
}
