// Application: what a host application subclasses to get its web application.
//
// Construction logs the environment report and prints the banner; `run` builds
// the FastAPI object, calls the start-up callbacks, builds the engines, mounts
// the routers of the core package and of the configured route packages, and
// registers the error handlers. The lifespan creates missing tables and
// default administrators in development, seeds or loads the policy, starts the
// persistence services, and on the way out runs the shut-down callbacks and
// releases the Redis pools and the asynchronous database engines; a later
// lifespan in the same process takes those engines back first.
//
// Every operation reaches the others through the instance or the class, so a
// host subclass that redefines one changes every flow that uses it.
#include <vn/vn.hpp>

#include <algorithm>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* CORE_PACKAGE = "varnolith_core";
constexpr const char* SYSTEM_USER = "系统初始化";
constexpr const char* USER_MODELS = "varnolith_core.portal_auth.entity_table.auth_user";

// ---- the shared logger and the settings ---------------------------------------------------

py::object logger() { return G["logging"]; }
void debug(py::handle message) { logger().attr("debug"_n)(message); }
void debug(const char* message) { debug(py::str(message)); }
void info(py::handle message) { logger().attr("info"_n)(message); }
void warning(py::handle message) { logger().attr("warning"_n)(message); }
void error(py::handle message) { logger().attr("error"_n)(message); }
void debug_line() { logger().attr("debug_line"_n)(); }
void info_line() { logger().attr("info_line"_n)(); }

py::object settings(const char* section) { return G["AppConfig"].attr(section); }

bool is_development() { return vn::equal(settings("environment").attr("model"_n), "dev"); }

// ---- construction and the callbacks --------------------------------------------------------

void init(py::object self) {
    self.attr("_startup_handlers"_n) = py::list();
    self.attr("_shutdown_handlers"_n) = py::list();
    self.attr("fastapi"_n) = py::none();
    self.attr("_init_environment"_n)();
    self.attr("_init_print_banner"_n)();
}

void run(py::object self) {
    self.attr("fastapi"_n) = self.attr("_init_fastapi"_n)();
    self.attr("_event_startup"_n)();
    self.attr("_init_engine"_n)();
    self.attr("_init_router"_n)();
    self.attr("_init_health"_n)();
    self.attr("_init_exception"_n)();
}

py::object startup(py::object self, py::object func) {
    self.attr("_startup_handlers"_n).attr("append"_n)(func);
    return func;
}

py::object shutdown(py::object self, py::object func) {
    self.attr("_shutdown_handlers"_n).attr("append"_n)(func);
    return func;
}

// Each start-up callback gets the web application object; what it returns is dropped.
void event_startup(py::object self) {
    for (py::handle handler : self.attr("_startup_handlers"_n)) {
        handler(self.attr("fastapi"_n));
    }
}

// The shut-down callbacks, last registered first; a coroutine function is awaited.
vn::coro<void> event_shutdown(py::object self) {
    py::object handlers = G["reversed"](self.attr("_shutdown_handlers"_n));
    py::object is_coroutine_function = G["asyncio"].attr("iscoroutinefunction"_n);
    for (py::handle entry : handlers) {
        py::object handler = py::reinterpret_borrow<py::object>(entry);
        if (vn::truth(is_coroutine_function(handler))) {
            co_await handler();
        } else {
            handler();
        }
    }
}

// ---- the web application object and its lifespan -------------------------------------------

// uvicorn logs at ERROR the text that the router sends for a failed start: a
// whole traceback. A StartupError has said why in a line of its own already,
// so for it the router sends no text, and the traceback is logged at DEBUG.
vn::coro<void> send_start_failure_quietly(py::object send, py::object message) {
    if (vn::equal(message.attr("get"_n)("type"), "lifespan.startup.failed")) {
        py::object failure = G["sys"].attr("exception"_n)();
        if (py::isinstance(failure, G["StartupError"])) {
            vn::call(logger().attr("debug"_n), vn::str("启动失败: ", failure), "exc_info"_kw = failure);
            py::dict quiet = py::dict(message);
            quiet["message"] = "";
            message = quiet;
        }
    }
    co_await send(message);
}

vn::coro<void> lifespan_quietly(py::object handle, py::object scope, py::object receive, py::object send) {
    co_await handle(scope, receive, G["partial"](G["_send_start_failure_quietly"], send));
}

// The router's own lifespan handler, seen through the one above.
void quiet_start_failures(py::handle app) {
    py::object router = app.attr("router"_n);
    router.attr("lifespan"_n) = G["partial"](G["_lifespan_quietly"], router.attr("lifespan"_n));
}

py::object init_fastapi(py::object self) {
    debug_line();
    debug("FastAPI 初始化...");
    py::object name = settings("webapp").attr("name"_n);
    py::object app = vn::call(G["FastAPI"], "title"_kw = name, "description"_kw = vn::str(name, "接口文档"),
                              "version"_kw = settings("webapp").attr("version"_n),
                              "lifespan"_kw = self.attr("_lifespan"_n), "root_path"_kw = "");
    quiet_start_failures(app);
    return app;
}

// How long a start waits for a database to come back: a refusal that ends by
// itself (a server restarting, too many connections, connections not allowed
// for now), and the data source "Auth" that cannot be reached (it holds the
// instance-id leases). A worker that a supervisor starts again during a short
// outage must not end the deployment.
constexpr double PATIENCE_SECONDS = 30;

bool passing_outage(py::handle failure);
py::str reason_of(py::handle failure);

// The start-up steps of the lifespan. A database that goes away after it
// answered the first step (a restart under way) and fails a later step with a
// refusal that ends by itself, or out of reach, does not end the start: said
// once at WARNING, the steps run again from the first (which waits for it)
// every second, within the same patience as the first step's.
vn::coro<void> lifespan_start(py::object self) {
    self.attr("_reload_engine"_n)();
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    double give_up = loop.attr("time"_n)().cast<double>() + PATIENCE_SECONDS;
    bool said = false;
    for (;;) {
        try {
            co_await self.attr("_lifespan_check_sources"_n)();
            co_await self.attr("_lifespan_instance_id"_n)();
            co_await self.attr("_lifespan_check_database"_n)();
            co_await self.attr("_lifespan_check_auth_tables"_n)();
            co_await self.attr("_lifespan_check_tenant_indexes"_n)();
            co_await self.attr("_lifespan_check_row_security"_n)();
            co_await self.attr("_lifespan_check_admin_user"_n)();
            co_await self.attr("_lifespan_services"_n)();
            co_return;
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e) || !passing_outage(e.value()) || loop.attr("time"_n)().cast<double>() >= give_up) {
                throw;
            }
            if (!said) {
                warning(vn::str("启动步骤中数据库暂时无法访问，每秒从头重试启动步骤，最多等待 ", static_cast<int>(PATIENCE_SECONDS),
                                " 秒: ", reason_of(e.value())));
                said = true;
            }
        }
        co_await G["asyncio"].attr("sleep"_n)(1);
    }
}

// Runs the start-up steps; SIGINT or SIGTERM meanwhile cancels them at once
// (the handlers in place, the server's own, still called): whether the start
// was stopped so. A server that caught the signal serves nothing after a
// start that yields, and runs the shut-down part. Signal handlers live on the
// main thread only: elsewhere the steps just run.
vn::coro<bool> start_unless_stopped(py::object self) {
    py::object threading = G["threading"];
    if (!threading.attr("current_thread"_n)().is(threading.attr("main_thread"_n)())) {
        co_await self.attr("_lifespan_start"_n)();
        co_return false;
    }
    py::object asyncio = G["asyncio"], signal = G["signal"];
    py::object loop = asyncio.attr("get_running_loop"_n)();
    py::object stop = loop.attr("create_future"_n)();
    py::dict previous;
    for (const char* name : {"SIGINT", "SIGTERM"}) {
        py::object number = signal.attr(name);
        py::object before = signal.attr("getsignal"_n)(number);
        if (before.is(signal.attr("SIG_IGN"_n)) || before.is_none()) continue;  // ignored, or not set from Python
        previous[number] = before;
        signal.attr("signal"_n)(number, py::cpp_function([loop, stop, before, signal](py::object sig, py::object frame) {
            loop.attr("call_soon_threadsafe"_n)(py::cpp_function([stop] {
                if (!vn::truth(stop.attr("done"_n)())) stop.attr("set_result"_n)(py::none());
            }));
            if (PyCallable_Check(before.ptr())) {
                before(sig, frame);
            } else if (before.is(signal.attr("SIG_DFL"_n))) {
                signal.attr("signal"_n)(sig, before);
                signal.attr("raise_signal"_n)(sig);
            }
        }));
    }
    py::object steps = asyncio.attr("ensure_future"_n)(self.attr("_lifespan_start"_n)());
    std::exception_ptr failure;
    try {
        co_await vn::call(asyncio.attr("wait"_n), py::make_tuple(steps, stop), "return_when"_kw = asyncio.attr("FIRST_COMPLETED"_n));
    } catch (...) {
        failure = vn::caught();
    }
    for (auto item : previous) signal.attr("signal"_n)(item.first, item.second);
    bool stopped = !vn::truth(steps.attr("done"_n)());
    if (failure || stopped) {
        steps.attr("cancel"_n)();
        try {
            co_await steps;
        } catch (py::error_already_set& e) {
            if (!e.matches(asyncio.attr("CancelledError"_n)) && !failure) throw;
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (stopped) {
        warning(py::str("启动已中止: 进程收到停止信号"));
        co_return true;
    }
    steps.attr("result"_n)();
    co_return false;
}

// async with app.lifespan: the start-up steps, the served time at the yield,
// then, however it ends, the shut-down part; a failure is raised again after it.
vn::async_gen lifespan(py::object self, py::object app) {
    std::exception_ptr failure;
    try {
        if (!co_await start_unless_stopped(self)) {
            debug_line();
            debug(vn::str("启动结束: ", app.attr("__dict__"_n).attr("get"_n)("title")));
            debug_line();
            // What the start-up built lives as long as the process: the collector skips it from now on.
            G["gc"].attr("freeze"_n)();
        }
        co_yield py::none();
    } catch (...) {
        failure = vn::caught();
    }
    debug_line();
    debug("应用正在关闭...");
    debug_line();
    co_await self.attr("_event_shutdown"_n)();
    co_await self.attr("_unload_engine"_n)();
    if (failure) std::rethrow_exception(failure);
}

// ---- the data sources the start needs ---------------------------------------------------------

// A data source that the settings lack ends the start with an error that says
// what to add, instead of the registry's bare KeyError.
void require_data_source(py::handle databases, py::handle data_source) {
    try {
        databases.attr("get_engine"_n)(data_source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        vn::raise(PyExc_KeyError,
                  vn::str("数据源 '", data_source, "' 未配置或未启用: 请在 settingsload.yaml 的 storage.database 中添加 name: ",
                          data_source, " 的数据源"),
                  e);
    }
}

// ---- the data sources, each reached once before anything waits on them ---------------------

// A start that cannot go on says why in one line at ERROR, where it is found,
// and ends with a StartupError of that same line: the lifespan's failure then
// shows its traceback at DEBUG only (see quiet_start_failures).
[[noreturn]] void stop_start(py::str line) {
    error(line);
    vn::raise(G["StartupError"](line));
}

// How long one data source may take to answer the start's first connection.
constexpr int REACH_SECONDS = 10;

// The last enabled settings entry of that name, as the registries keep it.
py::object source_entry(py::handle entries, py::handle name) {
    py::object found = py::none();
    for (py::handle entry : entries) {
        if (vn::truth(entry.attr("enabled"_n)) && vn::equal(entry.attr("name"_n), name)) {
            found = py::reinterpret_borrow<py::object>(entry);
        }
    }
    return found;
}

// The settings keys to look at: the URL when the entry gives one, else the parts.
py::str keys_to_check(py::handle entry, const char* parts) {
    if (vn::truth(entry.attr("async_url"_n))) return py::str("async_url");
    if (vn::truth(entry.attr("url"_n))) return py::str("url");
    return py::str(parts);
}

// " (host:port)", or nothing for a source without a host (SQLite).
py::str address(py::handle host, py::handle port) {
    if (!vn::truth(host)) return py::str("");
    if (port.is_none()) return vn::str(" (", host, ")");
    return vn::str(" (", host, ":", port, ")");
}

// The driver's own words, without SQLAlchemy's wrapping or a closing full stop.
py::str reason_of(py::handle failure) {
    py::object text = py::str(failure);
    if (py::isinstance(failure, G["DBAPIError"])) {
        py::object original = failure.attr("orig"_n);
        py::tuple args = vn::getattr(original, "args"_n, py::tuple());
        // PyMySQL: (number, message)
        if (py::len(args) == 2 && PyLong_Check(args[0].ptr())) {
            text = py::str(args[1]);
        } else {
            text = py::str(original);
        }
    } else if (py::isinstance(failure, G["TimeoutError"])) {
        text = vn::str(REACH_SECONDS, " 秒内没有应答");
    }
    text = text.attr("strip"_n)().attr("rstrip"_n)(".。");
    return vn::truth(text) ? py::str(text) : py::str(vn::type_name(failure));
}

// A refusal that ends by itself (transient) says nothing of the settings: the
// server starting up or shutting down, too many connections, connections not
// allowed for now, the connection dropped.
enum class fault { missing, file, login, unreachable, transient, other };

// The SQLSTATEs of PostgreSQL's refusals of a new connection that end by themselves.
bool transient_state(py::handle state) {
    for (const char* known : {"57P03",    // cannot_connect_now: starting up, shutting down, in recovery
                              "57P01",    // admin_shutdown
                              "57P02",    // crash_shutdown
                              "53300",    // too_many_connections
                              "55000",    // object_not_in_prerequisite_state: ALLOW_CONNECTIONS false
                              "08003",    // connection_does_not_exist
                              "08006",    // connection_failure
                              "08007",    // transaction_resolution_unknown
                              "25006"}) { // read_only_sql_transaction: a demoted primary, a failover under way
        if (vn::equal(state, known)) return true;
    }
    return false;
}

// What a failed first connection to a database says of its settings.
fault database_fault(py::handle failure) {
    // no host of the list is read-write (or what target_session_attrs asks) while a failover goes on
    py::object driver = py::isinstance(failure, G["DBAPIError"]) ? py::object(failure.attr("orig"_n))
                                                                  : py::reinterpret_borrow<py::object>(failure);
    if (!driver.is_none() && vn::truth(G["_no_matching_host"](driver))) return fault::transient;
    for (const char* dropped : {"ConnectionResetError", "ConnectionAbortedError", "BrokenPipeError"}) {
        if (py::isinstance(failure, G[dropped])) return fault::transient;
    }
    if (py::isinstance(failure, G["OSError"])) return fault::unreachable;  // TimeoutError among them
    if (!py::isinstance(failure, G["DBAPIError"])) return fault::other;
    py::object original = failure.attr("orig"_n);
    if (vn::equal(vn::type_name(original), "OperationalError") &&
        vn::equal(py::type::of(original).attr("__module__"_n), "sqlite3")) {
        return fault::file;  // SQLite creates the file, not the folders above it
    }
    py::object code = G["_driver_code"](original);
    if (PyUnicode_Check(code.ptr())) {
        if (vn::equal(code, "3D000")) return fault::missing;  // invalid_catalog_name
        if (vn::truth(code.attr("startswith"_n)("28"))) return fault::login;  // invalid authorization
        if (transient_state(code)) return fault::transient;
        if (vn::truth(code.attr("startswith"_n)("08"))) return fault::unreachable;  // connection exception
        return fault::other;
    }
    if (!PyLong_Check(code.ptr())) return fault::other;
    switch (code.cast<long>()) {
        case 1049: return fault::missing;  // unknown database
        case 1044: case 1045: case 1698: return fault::login;  // access denied
        case 2002: case 2003: case 2005: return fault::unreachable;
        case 1040: case 1053: case 1203: case 2006: case 2013: return fault::transient;  // too many, shutting down, gone
        default: return fault::other;
    }
}

// A failure of a start step that a database going away, or refusing for a
// while, brings.
bool passing_outage(py::handle failure) {
    fault kind = database_fault(failure);
    return kind == fault::transient || kind == fault::unreachable;
}

py::str database_failure_line(py::handle name, py::handle entry, py::handle engine, py::handle failure) {
    py::str reason = reason_of(failure);
    py::str where = vn::str("。请检查 settingsload.yaml 中 storage.database 里 name: ", name, " 的 ");
    py::object url = engine.attr("url"_n);
    switch (database_fault(failure)) {
        case fault::missing:
            return vn::str("数据源 ", name, " 的数据库不存在: ", reason, where, keys_to_check(entry, "database"),
                           "，或先创建该数据库");
        case fault::file:
            return vn::str("数据源 ", name, " 的数据库文件无法打开: ", reason, where, keys_to_check(entry, "database"),
                           "，并确认其所在文件夹存在且可写");
        case fault::login:
            return vn::str("数据源 ", name, " 的数据库拒绝登录: ", reason, where,
                           keys_to_check(entry, "username 与 password"));
        case fault::transient:
            return vn::str("数据源 ", name, " 的数据库暂时拒绝连接", address(url.attr("host"_n), url.attr("port"_n)), ": ",
                           reason);
        case fault::unreachable:
            return vn::str("数据源 ", name, " 的数据库无法连接", address(url.attr("host"_n), url.attr("port"_n)), ": ",
                           reason, where, keys_to_check(entry, "host 与 port"), "，并确认数据库服务正在运行");
        default:
            return vn::str("数据源 ", name, " 的数据库连接失败: ", reason, vn::str("。请检查 settingsload.yaml 中 storage.database 里 name: ", name, " 的设置"));
    }
}

// One connection of the asynchronous engine, opened and given back within REACH_SECONDS.
vn::coro<void> reach_database(py::object engine) {
    vn::async_with limit(G["asyncio"].attr("timeout"_n)(REACH_SECONDS));
    co_await limit.enter();
    std::exception_ptr failure;
    try {
        vn::async_with connection(engine.attr("connect"_n)());
        co_await connection.enter();
        co_await connection.exit(nullptr);
    } catch (...) {
        failure = vn::caught();
    }
    co_await limit.exit(failure);
}

py::str redis_failure_line(py::handle entry, py::handle failure) {
    py::object name = entry.attr("name"_n);
    py::str reason = reason_of(failure);
    py::str where = vn::str("。请检查 settingsload.yaml 中 storage.redis 里 name: ", name, " 的 ");
    py::object exceptions = vn::import("redis.exceptions");
    if (py::isinstance(failure, exceptions.attr("AuthenticationError"_n)) ||
        py::isinstance(failure, exceptions.attr("AuthenticationWrongNumberOfArgsError"_n))) {
        return vn::str("Redis ", name, " 拒绝登录: ", reason, where, "kwargs 中的 username 与 password");
    }
    if (py::isinstance(failure, exceptions.attr("ConnectionError"_n)) ||
        py::isinstance(failure, exceptions.attr("TimeoutError"_n)) || py::isinstance(failure, G["OSError"])) {
        bool sentinel = !entry.attr("sentinels"_n).is_none();
        return vn::str("Redis ", name, " 无法连接 (", entry.attr("where"_n)(), "): ", reason, where,
                       sentinel ? "sentinels 与 service_name，并确认 Sentinel 与其主节点正在运行"
                                : "host 与 port，并确认 Redis 服务正在运行");
    }
    return vn::str("Redis ", name, " 连接失败: ", reason, "。请检查 settingsload.yaml 中 storage.redis 里 name: ", name, " 的设置");
}

vn::coro<void> reach_redis(py::object name) {
    py::object client = G["RedisEngine"]().attr("get_async_connection"_n)(name);
    std::exception_ptr failure;
    try {
        vn::async_with limit(G["asyncio"].attr("timeout"_n)(REACH_SECONDS));
        co_await limit.enter();
        std::exception_ptr unanswered;
        try {
            co_await client.attr("ping"_n)();
        } catch (...) {
            unanswered = vn::caught();
        }
        co_await limit.exit(unanswered);
    } catch (...) {
        failure = vn::caught();
    }
    co_await client.attr("aclose"_n)();
    if (failure) std::rethrow_exception(failure);
}

// One database answers once. A database that does not exist, a login refused
// or a server that cannot be reached ends the start in one line that names the
// data source and the settings to check. A refusal that ends by itself, and
// "Auth" unreachable, are waited for (said once at WARNING, tried every second)
// before that line ends the start.
vn::coro<void> reach_source(py::object name, py::object entry, py::object engine) {
    py::object loop = G["asyncio"].attr("get_running_loop"_n)();
    double give_up = loop.attr("time"_n)().cast<double>() + PATIENCE_SECONDS;
    bool waiting = false;
    for (;;) {
        py::object failure;
        try {
            co_await reach_database(engine);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e) || entry.is_none()) throw;
            failure = e.value();
        }
        if (!failure) {
            if (waiting) info(vn::str("数据源 ", name, " 已能连接，继续启动"));
            co_return;
        }
        py::str line = database_failure_line(name, entry, engine, failure);
        fault kind = database_fault(failure);
        bool lease_store = vn::equal(name, "Auth") && kind == fault::unreachable;
        bool transient = kind == fault::transient;
        if (!lease_store && !transient) stop_start(line);
        if (loop.attr("time"_n)().cast<double>() >= give_up) {
            stop_start(transient ? vn::str(line, "。", static_cast<int>(PATIENCE_SECONDS), " 秒内未恢复") : line);
        }
        if (!waiting) {
            warning(vn::str(line, transient ? "。这一拒绝会自行结束" : "。实例 ID 的租约保存在此数据源中",
                            "：每秒重试一次，最多等待 ", static_cast<int>(PATIENCE_SECONDS), " 秒"));
            waiting = true;
        }
        co_await G["asyncio"].attr("sleep"_n)(1);
    }
}

// Whether readiness and the start need a Redis entry to answer: as its
// required_for_ready says; left out, every entry but the shared one, which
// carries only notices, whose following rides out its outages.
bool redis_required(py::handle entry, py::handle shared) {
    py::object required = entry.attr("required_for_ready"_n);
    if (!required.is_none()) return vn::truth(required);
    return !vn::equal(entry.attr("name"_n), shared);
}

// Every enabled database, and every enabled Redis that readiness requires,
// answers once before any step waits on it (see reach_source). Another Redis
// but the shared one is asked too, and one that does not answer is only said
// at WARNING: the service rides out its loss.
vn::coro<void> lifespan_check_sources() {
    py::object storage = settings("storage");
    py::object databases = G["DatabaseEngine"]();
    for (auto item : py::reinterpret_borrow<py::dict>(databases.attr("_async_pools"_n))) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        co_await reach_source(name, source_entry(storage.attr("database"_n), name),
                              py::reinterpret_borrow<py::object>(item.second));
    }
    py::object shared = G["RedisEngine"].attr("shared_name"_n)();
    py::list seen;
    for (py::handle entry : storage.attr("redis"_n)) {
        py::object name = entry.attr("name"_n);
        if (!vn::truth(entry.attr("enabled"_n)) || vn::contains(seen, name)) continue;
        seen.append(name);
        bool required = redis_required(entry, shared);
        if (!required && vn::equal(name, shared)) continue;
        try {
            co_await reach_redis(name);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            if (required) stop_start(redis_failure_line(entry, e.value()));
            warning(vn::str(redis_failure_line(entry, e.value()), "。它不是就绪检查所需 (required_for_ready: false)，应用照常启动"));
        }
    }
}

// ---- development start-up checks ------------------------------------------------------------

// Brings the registry's tables into its data source; the registry takes the
// metadata that comes back, and keeps its own when the creation failed.
vn::coro<void> sync_registry(py::object registry) {
    py::object engine_name = registry.attr("engine_name"_n);
    debug(vn::str("检查 RegistryModel - ", engine_name, " 的数据库..."));
    py::object synced;
    try {
        synced = co_await G["DatabaseChecker"].attr("metadata_to_database"_n)(registry.attr("metadata"_n), engine_name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        require_data_source(G["DatabaseEngine"](), engine_name);
        throw;
    }
    if (!synced.is_none()) registry.attr("metadata"_n) = synced;
}

bool is_core_or_disabled(py::handle entry) {
    return vn::equal(entry.attr("name"_n), CORE_PACKAGE) || !vn::truth(entry.attr("enabled"_n));
}

// What run_sync runs: the full names of `tables` whose table in the database
// has no index, primary key or unique constraint that begins with tenant_id
// (a table the database lacks is not named).
py::object unindexed_lister(py::list tables, bool schemas) {
    return vn::local_function(G.owner(), "Application._lifespan_check_tenant_indexes", "unindexed",
                              "(connection) -> list", [tables, schemas](py::object connection) {
                                  py::object inspector = G["inspect"](connection);
                                  py::list lacking;
                                  for (py::handle table : tables) {
                                      py::object name = table.attr("name"_n);
                                      py::object schema = schemas ? py::object(table.attr("schema"_n)) : py::none();
                                      if (!vn::truth(inspector.attr("has_table"_n)(name, schema))) continue;
                                      py::list keyed;
                                      for (py::handle index : inspector.attr("get_indexes"_n)(name, schema)) {
                                          keyed.append(index["column_names"]);
                                      }
                                      for (py::handle unique : inspector.attr("get_unique_constraints"_n)(name, schema)) {
                                          keyed.append(unique["column_names"]);
                                      }
                                      keyed.append(inspector.attr("get_pk_constraint"_n)(name, schema)["constrained_columns"]);
                                      bool led = false;
                                      for (py::handle columns : keyed) {
                                          py::list listed(py::reinterpret_borrow<py::object>(columns));
                                          if (!listed.empty() && vn::equal(listed[0], "tenant_id")) led = true;
                                      }
                                      if (!led) lacking.append(table.attr("fullname"_n));
                                  }
                                  return lacking;
                              });
}

// The tables of `tables` (of the data source `engine_name`) that lack the index in the database.
vn::coro<> unindexed_in(py::object engine_name, py::list tables) {
    py::object databases = G["DatabaseEngine"]();
    bool schemas = vn::truth(databases.attr("support_schema"_n)(engine_name));
    vn::async_with scope(databases.attr("get_async_engine"_n)(engine_name).attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object lacking;
    std::exception_ptr failure;
    try {
        lacking = co_await connection.attr("run_sync"_n)(unindexed_lister(tables, schemas));
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return lacking;
}

// A tenant's pages are read through an index that begins with tenant_id (then
// the order columns): a start, in any environment, names once a process, in one
// line, the tenant-scoped tables that a table route serves without one. A table
// whose model declares none is looked up in its data source (that of its
// registry), where a revision may have created it (varnolith db revision adds
// it); one whose registry names no data source is named on its model alone,
// and none of a data source that cannot be asked.
vn::coro<void> lifespan_check_tenant_indexes() {
    static py::set* warned = new py::set();  // never freed: lives as long as the process
    py::object controller = vn::import("varnolith_core.controller.table_controller").attr("AuthController"_n);
    py::list named;
    py::dict by_source;  // data source -> its tables to look up
    for (py::handle model_class : controller.attr("query_routes"_n).attr("keys"_n)()) {
        py::object table = vn::getattr(model_class, "__table__", py::none());
        if (table.is_none() || !vn::contains(table.attr("c"_n), "tenant_id")) continue;
        py::object name = table.attr("fullname"_n);
        if (warned->contains(name) || vn::contains(named, name)) continue;
        if (vn::truth(G["RowSecurity"].attr("tenant_indexed"_n)(table))) continue;
        py::object source = vn::getattr(vn::getattr(model_class, "_sa_registry", py::none()), "engine_name", py::none());
        if (source.is_none()) {
            named.append(name);
            continue;
        }
        if (!vn::contains(by_source, source)) by_source[source] = py::list();
        by_source[source].cast<py::list>().append(table);
    }
    for (py::handle item : by_source.attr("items"_n)()) {
        py::tuple entry(py::reinterpret_borrow<py::object>(item));
        py::list lacking;
        try {
            lacking = co_await unindexed_in(entry[0], entry[1].cast<py::list>());
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            // a data source the settings lack, or one that failed to answer: unknown, and a warning ends no start
            lacking = py::list();
        }
        for (py::handle name : lacking) named.append(name);
    }
    if (py::len(named) == 0) co_return;
    named.attr("sort"_n)();
    for (py::handle name : named) warned->add(name);
    warning(vn::str("数据表 ", py::str(", ").attr("join"_n)(named), " 按租户隔离并由表路由提供查询，但没有以 tenant_id 开头的索引：",
                    "每个租户的分页都要读全表；请建索引 (tenant_id, 排序列…)，或由 varnolith db revision 生成"));
}

vn::coro<void> lifespan_check_database() {
    if (!is_development()) co_return;
    debug_line();
    debug("搜索 varnolith_core 的数据源....");
    py::object auth_registry = vn::import("varnolith_core.portal_auth").attr("auth_registry"_n);
    py::object enum_registry = vn::import("varnolith_core.portal_enum").attr("enum_registry"_n);
    co_await sync_registry(auth_registry);
    co_await sync_registry(enum_registry);

    for (py::handle entry : settings("routers")) {
        if (is_core_or_disabled(entry)) continue;
        py::object name = entry.attr("name"_n);
        debug_line();
        debug(vn::str("搜索 ", name, " 的数据源...."));
        py::dict registries = vn::call(G["ClassScanner"].attr("find_classes_instances"_n),
            "package_name"_kw = name, "base_class"_kw = G["registry"], "predicate"_kw = py::none());
        for (py::handle registry : registries.attr("values"_n)()) {
            co_await sync_registry(py::reinterpret_borrow<py::object>(registry));
        }
    }
}

// ---- the Auth tables outside development ---------------------------------------------------------

// The names of the tables (views aside) that `tables` lists and the database
// lacks, as run_sync asks it.
py::object missing_tables_lister(py::list tables, bool schemas) {
    return vn::local_function(G.owner(), "Application._lifespan_check_auth_tables", "missing_tables",
                              "(connection) -> list", [tables, schemas](py::object connection) {
                                  py::object inspector = G["inspect"](connection);
                                  py::list missing;
                                  for (py::handle table : tables) {
                                      py::object schema = schemas ? py::object(table.attr("schema"_n)) : py::none();
                                      if (!vn::truth(inspector.attr("has_table"_n)(table.attr("name"_n), schema))) {
                                          missing.append(table.attr("name"_n));
                                      }
                                  }
                                  return missing;
                              });
}

vn::coro<> missing_tables(py::object registry) {
    py::object engine_name = registry.attr("engine_name"_n);
    py::object databases = G["DatabaseEngine"]();
    require_data_source(databases, engine_name);
    py::list tables;
    for (py::handle table : registry.attr("metadata"_n).attr("sorted_tables"_n)) {
        if (!vn::truth(py::str(table.attr("name"_n)).attr("startswith"_n)("v_"))) tables.append(table);
    }
    bool schemas = vn::truth(databases.attr("support_schema"_n)(engine_name));
    vn::async_with scope(databases.attr("get_async_engine"_n)(engine_name).attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object missing;
    std::exception_ptr failure;
    try {
        missing = co_await connection.attr("run_sync"_n)(missing_tables_lister(tables, schemas));
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return missing;
}

// The counts of failed sign-ins (auth_login_wait) keep nothing a deployment
// could lose: the start creates their table where it is missing, in any
// environment. Processes starting together may create it at the same time:
// a creation that fails is no failure where the table is there afterwards
// (the check of the missing tables below says whether it is).
vn::coro<void> create_login_wait_table(py::object registry) {
    py::object table = vn::import(USER_MODELS).attr("AuthLoginWait"_n).attr("__table__"_n);
    py::object engine = G["DatabaseEngine"]().attr("get_async_engine"_n)(registry.attr("engine_name"_n));
    vn::async_with scope(engine.attr("begin"_n)());
    py::object connection = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_await vn::call(connection.attr("run_sync"_n), table.attr("create"_n), "checkfirst"_kw = true);
    } catch (...) {
        failure = vn::caught();
    }
    try {
        co_await scope.exit(failure);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e) || !e.matches(G["DBAPIError"])) throw;
    }
}

// Outside development nothing else creates the portals' tables: a start without
// them ends here, naming them, instead of answering every login with a server error.
vn::coro<void> lifespan_check_auth_tables() {
    if (is_development()) co_return;
    vn::import(USER_MODELS);
    vn::import("varnolith_core.portal_enum.entity_table");
    py::object registries[] = {vn::import("varnolith_core.portal_auth").attr("auth_registry"_n),
                               vn::import("varnolith_core.portal_enum").attr("enum_registry"_n)};
    require_data_source(G["DatabaseEngine"](), registries[0].attr("engine_name"_n));
    co_await create_login_wait_table(registries[0]);
    for (py::object registry : registries) {
        py::list missing = co_await missing_tables(registry);
        if (py::len(missing) == 0) continue;
        py::str reason = vn::str("数据源 ", registry.attr("engine_name"_n), " 缺少数据表: ", py::str(", ").attr("join"_n)(missing),
                                 "。非开发环境的启动不建表: 请先执行 varnolith db upgrade 建表，"
                                 "或以 environment.model: dev 启动一次");
        stop_start(reason);
    }
}

// With auth.tenant.row_security on: the roles of the data sources are bound by
// the policies, and outside development every table with tenants, and every
// table tied to one by its key (a joined subclass's), has its policy.
vn::coro<void> lifespan_check_row_security() { co_await G["RowSecurity"].attr("check_start"_n)(); }

// ---- the instance id of the identifier source ----------------------------------------------------

// Leased before anything draws an identifier (the administrators included),
// unless the settings pin one.
vn::coro<void> lifespan_instance_id() { co_await G["generate_unique_util"].attr("lease_instance"_n)(); }

// Adds the administrators that the user table lacks to the session, uncommitted.
vn::coro<void> add_missing_admins(py::object db) {
    py::object user_models = vn::import(USER_MODELS);
    py::object AuthUser = user_models.attr("AuthUser"_n), AuthRegister = user_models.attr("AuthRegister"_n);
    py::object DataService = G["DataService"];
    py::object auth = settings("auth");
    for (py::handle user_name : auth.attr("default_admin_users"_n)) {
        py::object found = co_await vn::call(DataService.attr("query_columns"_n),
            db, "model_class"_kw = AuthUser, "condition"_kw = vn::eq(AuthUser.attr("user_name"_n), user_name));
        if (!found.is_none()) {
            debug(vn::str(user_name, " 已存在"));
            continue;
        }
        py::object password = auth.attr("default_admin_password"_n);
        if (!vn::truth(password) || !vn::truth(password.attr("strip"_n)())) {
            // An account with an empty password would be open to anyone.
            warning(vn::str(user_name, " 未创建: auth.default_admin_password 为空"));
            continue;
        }
        // bcrypt in a worker thread: the loop of a server that is already up goes on serving.
        py::object hashed = co_await G["to_thread"].attr("run_sync"_n)(G["AuthService"].attr("hash_password"_n), password);
        py::object account = vn::call(AuthRegister, "user_name"_kw = user_name, "pass_word"_kw = hashed);
        co_await vn::call(DataService.attr("create"_n), db, "model_class"_kw = AuthUser, "create_model"_kw = account,
                          "response_class"_kw = AuthUser, "auto_commit"_kw = false);
    }
    co_await db.attr("commit"_n)();
}

vn::coro<void> lifespan_check_admin_user() {
    if (!is_development()) co_return;
    py::object sessions = G["DBEngineService"].attr("get_auth_async_session"_n)();
    py::object db = co_await sessions.attr("__anext__"_n)();
    // The administrators are written as the system user of the default tenant;
    // the start's own context comes back afterwards, however the check ends.
    py::object caller;
    std::exception_ptr failure;
    try {
        debug_line();
        debug("检查默认管理员账户...");
        caller = G["bind_user_info"](
            G["UserInfo"](SYSTEM_USER, G["AppConfig"].attr("get_default_tenant_id"_n)(), py::none()));
        bool created_meanwhile = false;
        try {
            co_await add_missing_admins(db);
        } catch (py::error_already_set& e) {
            // Several workers starting on a fresh database: another one has
            // created an administrator since the lookup. Not an error: look again.
            if (!vn::is_ordinary(e) || !e.matches(G["IntegrityError"])) throw;
            created_meanwhile = true;
        }
        if (created_meanwhile) {
            debug("默认管理员账户已由其他进程创建，重新检查...");
            co_await db.attr("rollback"_n)();
            co_await add_missing_admins(db);
        }
    } catch (...) {
        failure = vn::caught();
    }
    try {
        co_await sessions.attr("aclose"_n)();
    } catch (...) {
        if (!failure) failure = vn::caught();
    }
    if (caller) G["restore_user_info"](caller);
    if (failure) std::rethrow_exception(failure);
}

// ---- engines, error handlers and services ----------------------------------------------------

constexpr const char* AUTH = "Auth";

// The policy enforcer keeps its rules in the data source "Auth", which must be configured.
void init_engine() {
    G["RedisEngine"]();
    py::object databases = G["DatabaseEngine"]();
    G["DiskEngine"]();
    require_data_source(databases, py::str(AUTH));
    G["PermissionEngine"]();
}

// Other processes' policy changes are no longer followed and the instance id
// goes back before the connections are released.
vn::coro<void> unload_engine() {
    co_await G["PermissionEngine"]().attr("stop_watching"_n)();
    co_await G["generate_unique_util"].attr("release_instance"_n)();
    G["RedisEngine"]().attr("close"_n)();
    co_await G["DatabaseEngine"]().attr("async_close"_n)();
}

// What a previous lifespan's shutdown released, back for this one.
void reload_engine() { G["DatabaseEngine"]().attr("reopen_async_engines"_n)(); }

void init_exception(py::object self) {
    debug("加载: 全局异常处理 ");
    G["register_exception_handlers"](self.attr("fastapi"_n));
}

// The policy first and alone; then the persistence services, together.
vn::coro<void> lifespan_services(py::object self) {
    co_await self.attr("_service_permission"_n)();
    py::list tasks;
    tasks.append(self.attr("_service_persistence"_n)());
    py::list selected;
    for (py::handle task : tasks) {
        if (vn::truth(task)) selected.append(task);
    }
    co_await G["asyncio"].attr("gather"_n)(*selected);
}

vn::coro<void> service_persistence(py::object) { co_return; }

// The policy seeded or loaded, then kept in step with what other processes store.
vn::coro<void> service_permission(py::object) {
    debug_line();
    co_await G["PermissionService"]().attr("initialize"_n)(G["AuthRouter"].attr("permission_rules"_n));
    co_await G["PermissionEngine"]().attr("start_watching"_n)();
}

// ---- the health routes -------------------------------------------------------------------------

// How long one data source may take to answer a readiness check.
constexpr double HEALTH_SECONDS = 2;

py::object health_reply(bool ok, py::dict body) {
    return vn::call(G["JSONResponse"], "content"_kw = body, "status_code"_kw = ok ? 200 : 503);
}

// Liveness: the process serves.
vn::coro<> health_live() {
    py::dict body;
    body["status"] = "live";
    co_return health_reply(true, body);
}

// `await check` within HEALTH_SECONDS: the reason it failed, or None.
vn::coro<> failure_within(py::object check) {
    try {
        co_await G["asyncio"].attr("wait_for"_n)(check, HEALTH_SECONDS);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        co_return vn::truth(py::str(e.value())) ? vn::str(vn::type_name(e.value()), ": ", e.value())
                                                : py::str(vn::type_name(e.value()));
    }
    co_return py::none();
}

vn::coro<void> select_one(py::object engine) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_await connection.attr("execute"_n)(G["text"]("SELECT 1"));
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
}

// Readiness: every enabled database and every enabled Redis that readiness
// requires (see redis_required) answers, the instance id is held, and the
// policy is loaded; else 503 with the reasons.
vn::coro<> health_ready() {
    py::list reasons;
    py::dict checks;
    // Each database on a connection of the check's own: a pool that requests
    // hold (a load, one locked table) leaves the instance ready, said "busy".
    py::object databases = G["DatabaseEngine"]();
    for (auto item : py::reinterpret_borrow<py::dict>(databases.attr("_async_pools"_n))) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object probe = databases.attr("get_probe_engine"_n)(name);
        py::object failed = co_await failure_within(select_one(probe).awaitable());
        py::object busy = databases.attr("pool_busy"_n)(name);
        checks[vn::str("database:", name)] = !failed.is_none() ? py::str(failed) : busy.is_none() ? py::str("ok") : py::str(busy);
        if (!failed.is_none()) reasons.append(vn::str("数据源 ", name, " 无法访问: ", failed));
    }
    py::object shared = G["RedisEngine"].attr("shared_name"_n)();
    py::list seen;
    for (py::handle entry : settings("storage").attr("redis"_n)) {
        py::object name = entry.attr("name"_n);
        if (!vn::truth(entry.attr("enabled"_n)) || vn::contains(seen, name)) continue;
        seen.append(name);
        if (!redis_required(entry, shared)) continue;
        py::object failed = co_await failure_within(reach_redis(name).awaitable());
        checks[vn::str("redis:", name)] = failed.is_none() ? py::str("ok") : py::str(failed);
        if (!failed.is_none()) reasons.append(vn::str("Redis ", name, " 无法访问: ", failed));
    }
    py::object ids = G["generate_unique_util"];
    py::object deadline = ids.attr("_lease_deadline"_n);
    bool leased = !ids.attr("generator"_n).is_none() &&
                  (deadline.is_none() || G["time"].attr("monotonic"_n)().cast<double>() <= deadline.cast<double>());
    checks["instance_id"] = leased ? py::str("ok") : py::str(ids.attr("_lease_refusal"_n));
    if (!leased) reasons.append(vn::str("实例 ID 未租到: ", ids.attr("_lease_refusal"_n)));
    bool loaded = !G["PermissionEngine"]().attr("_policy_version"_n).is_none();
    checks["policy"] = loaded ? "ok" : "not loaded";
    if (!loaded) reasons.append(py::str("访问控制策略尚未载入"));
    py::dict body;
    body["status"] = py::len(reasons) == 0 ? "ready" : "not ready";
    body["checks"] = checks;
    body["reasons"] = reasons;
    co_return health_reply(py::len(reasons) == 0, body);
}

// The liveness and readiness routes at the paths of the settings (an empty
// path leaves its route out): no token, and not in the OpenAPI document.
void init_health(py::object self) {
    py::object webapp = settings("webapp");
    py::object app = self.attr("fastapi"_n);
    const std::pair<const char*, const char*> routes[] = {{"health_live_path", "_health_live"},
                                                          {"health_ready_path", "_health_ready"}};
    for (auto [setting, handler] : routes) {
        py::object path = webapp.attr(setting);
        if (!vn::truth(path)) continue;
        debug(vn::str("加载: 健康检查 ", path));
        vn::call(app.attr("add_api_route"_n), path, G[handler], "methods"_kw = py::make_tuple("GET", "HEAD"),
                 "include_in_schema"_kw = false);
    }
}

// ---- router discovery and registration ------------------------------------------------------

// The route packages to scan: the core package first, then the enabled configured ones.
py::list route_packages() {
    py::list packages;
    packages.append(vn::call(G["RouterConfigSetting"], "name"_kw = CORE_PACKAGE));
    for (py::handle entry : settings("routers")) {
        py::object name = entry.attr("name"_n);
        if (vn::equal(name, CORE_PACKAGE)) {
            warning(vn::str("name -> ", name, " - 默认加载项，无需配置 "));
        } else if (!vn::truth(entry.attr("enabled"_n))) {
            warning(vn::str("router 禁用 name: ", name, " 如需启用，请设置 enabled: true "));
        } else {
            packages.append(entry);
        }
    }
    return packages;
}

bool has_elements(py::handle tags) { return vn::truth(tags) && py::len(tags) > 0; }

// The package entry's tags win over the router's own, and those over none.
py::object tags_for(py::handle router, py::handle entry) {
    py::object tags = py::list();
    if (has_elements(router.attr("tags"_n))) tags = router.attr("tags"_n);
    if (has_elements(entry.attr("tags"_n))) tags = entry.attr("tags"_n);
    return tags;
}

// Every router of the packages is collected: an AuthRouter gets its tags and is
// mounted; any other APIRouter is handed on untouched, for _router_load to warn
// about. A module that failed to import is counted in one error line at the end.
void init_router(py::object self) {
    debug("加载: .yaml - routers ");
    py::list controllers;
    py::list failed_modules;
    for (py::handle entry : route_packages()) {
        py::object prefix = entry.attr("prefix"_n);
        debug(vn::str("name -> ", entry.attr("name"_n), " - prefix: ", prefix, " - tags: ", entry.attr("tags"_n)));
        py::dict routers = vn::call(G["ClassScanner"].attr("find_classes_instances"_n),
            "package_name"_kw = entry.attr("name"_n), "base_class"_kw = G["APIRouter"],
            "predicate"_kw = py::none(), "failures"_kw = failed_modules);
        for (py::handle router : routers.attr("values"_n)()) {
            if (py::isinstance(router, G["AuthRouter"])) self.attr("_router_override_tags"_n)(router, tags_for(router, entry));
            py::dict controller;
            controller["router"] = router;
            controller["prefix"] = vn::truth(prefix) ? prefix : py::str("");
            controllers.append(controller);
        }
        debug(vn::str("发现 ", py::len(routers), " 个 router "));
    }
    if (py::len(failed_modules) > 0) {
        error(vn::str("路由加载: ", py::len(failed_modules), " 个模块导入失败，其路由未注册: ",
                      py::str(", ").attr("join"_n)(failed_modules)));
    }
    debug("注册 -> include_router ...");
    self.attr("_router_load"_n)(controllers);
}

// Every route that has tags gets a list of its own.
void router_override_tags(py::object router, py::object new_tags) {
    for (py::handle route : router.attr("routes"_n)) {
        if (!vn::hasattr(route, "tags"_n)) continue;
        py::list tags;
        if (py::isinstance<py::list>(new_tags)) {
            for (py::handle tag : new_tags) tags.append(tag);
        } else {
            tags.append(new_tags);
        }
        route.attr("tags"_n) = tags;
    }
}

// A record whose router is not an AuthRouter is left unmounted, with a warning.
void warn_not_auth_router(py::handle controller, py::handle router) {
    py::object get = controller.attr("get"_n);
    vn::call(logger().attr("warning"_n), "message"_kw = vn::str("忽略 基于「APIRouter」路由 ", get("tags"), " - ", get("prefix"),
                                                          router.attr("prefix"_n), " - 请修改为「AuthRouter」路由。"));
}

void router_load(py::object self, py::object controllers) {
    for (py::handle controller : controllers) {
        py::object router = controller.attr("get"_n)("router");
        if (!py::isinstance(router, G["AuthRouter"])) {
            warn_not_auth_router(controller, router);
            continue;
        }
        vn::call(self.attr("fastapi"_n).attr("include_router"_n), "router"_kw = controller.attr("get"_n)("router"),
                 "prefix"_kw = controller.attr("get"_n)("prefix"),
                 "tags"_kw = controller.attr("get"_n)("tags"));
    }
}

// ---- the start-up report and the banner -----------------------------------------------------

// "「description」" after a setting, when the setting has a description.
py::str described(py::handle description) {
    if (description.is_none() || !vn::truth(py::str(description))) return py::str("");
    return vn::str("「", description, "」");
}

// The number of processes that serve the application. uvicorn hands `--workers` (or, without it,
// $WEB_CONCURRENCY) to its supervising process only, and starts each worker process with the
// supervisor's own command line: a worker of uvicorn reads the number there. Anywhere else (one
// process, another server) it is `webapp.workers`.
py::object worker_count() {
    py::object configured = settings("webapp").attr("workers"_n);
    py::list argv = G["sys"].attr("argv"_n);
    if (G["multiprocessing"].attr("parent_process"_n)().is_none() || argv.empty()) return configured;
    py::object program = G["Path"](argv[0]);
    bool uvicorn = vn::equal(program.attr("name"_n), "uvicorn") ||
                   (vn::equal(program.attr("name"_n), "__main__.py") && vn::equal(program.attr("parent"_n).attr("name"_n), "uvicorn"));
    if (!uvicorn) return configured;
    for (size_t i = 1; i < argv.size(); ++i) {
        py::str argument = py::str(argv[i]);
        if (vn::equal(argument, "--workers") && i + 1 < argv.size()) return py::int_(argv[i + 1]);
        if (vn::truth(argument.attr("startswith"_n)("--workers="))) {
            return py::int_(argument.attr("split"_n)("=", 1)[py::int_(1)]);
        }
    }
    py::object concurrency = G["os"].attr("environ"_n).attr("get"_n)("WEB_CONCURRENCY");
    return concurrency.is_none() ? configured : py::object(py::int_(concurrency));
}

// A key of the settings that no setting has is dropped by the model: each is
// named, with the key most likely meant, so that a typo does not pass unseen.
void warn_unknown_keys() {
    for (py::handle found : G["AppConfigLoader"].attr("_unknown_keys"_n)) {
        py::object path = found[py::int_(0)], nearest = found[py::int_(1)];
        if (nearest.is_none()) {
            warning(vn::str("settingsload.yaml 中的设置 ", path, " 不是已知的设置，已忽略"));
        } else {
            warning(vn::str("settingsload.yaml 中的设置 ", path, " 不是已知的设置，已忽略；是否应为 ", nearest, "？"));
        }
    }
}

void init_environment(py::object) {
    py::object environment = settings("environment");
    info_line();
    info(vn::str("启动应用: ", settings("webapp").attr("name"_n), " ").attr("center"_n)(45));
    info_line();
    info(vn::str("工作目录: ", G["CoreUtil"].attr("get_root_path"_n)()));
    info(vn::str("环境配置: ", environment.attr("model"_n), described(environment.attr("model_desc"_n))));
    info(vn::str("日志级别: ", environment.attr("logging_level"_n), described(environment.attr("logging_level_desc"_n))));
    info(vn::str("软件版本: ", settings("webapp").attr("version"_n)));
    bool reload = vn::truth(settings("webapp").attr("reload"_n));
    py::object workers = reload ? py::object(py::int_(1)) : worker_count();
    info(vn::str("工作进程: ", workers, " 个 ", reload ? "- 自动重启" : ""));
    warn_unknown_keys();
}

constexpr const char* CREDIT = "Varnolith core by Orvanta - database-backed web services";

// The columns a text takes on a terminal: wide and full-width characters (CJK) take two.
Py_ssize_t display_width(py::str text) {
    Py_ssize_t width = 0;
    for (py::handle character : text) {
        py::object kind = G["east_asian_width"](character);
        width += vn::equal(kind, "W") || vn::equal(kind, "F") ? 2 : 1;
    }
    return width;
}

void init_print_banner(py::object) {
    const int align_length = 80;
    py::str border = py::str("─") * py::int_(align_length);
    // The credit centred in the box's inner columns, so that its right edge stands under the corners.
    Py_ssize_t padding = std::max<Py_ssize_t>(0, align_length - display_width(py::str(CREDIT)));
    py::str left = py::str(" ") * py::int_(padding / 2), right = py::str(" ") * py::int_(padding - padding / 2);
    G["print"](vn::str("┌", border, "┐\n│", left, CREDIT, right, "│\n└", border, "┘ "));
}

}  // namespace

VN_MODULE(lifehost, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("gc");
    m.import("os");
    m.import("signal");
    m.import("sys");
    m.import("threading");
    m.import("multiprocessing");
    m.from("pathlib", {"Path"});
    m.from("unicodedata", {"east_asian_width"});
    m.from("builtins", {"print", "reversed", "OSError", "TimeoutError", "ConnectionResetError", "ConnectionAbortedError",
                        "BrokenPipeError"});
    m.from("functools", {"partial"});
    m.from("anyio", {"to_thread"});
    m.from("sqlalchemy.exc", {"DBAPIError", "IntegrityError"});
    m.from("abc", {"ABC"});
    m.from("contextlib", {"asynccontextmanager"});
    m.from("typing", {"AsyncGenerator", "Callable"});
    m.from("fastapi", {"APIRouter", "FastAPI"});
    m.from("sqlalchemy", {"inspect", "text"});
    m.from("fastapi.responses", {"JSONResponse"});
    m.import("time");
    m.from("sqlalchemy.orm", {"registry"});
    m.from("varnolith_core.config.settingsload", {"AppConfig", "AppConfigLoader"});
    m.from("varnolith_core.config.schemas.routers", {"RouterConfigSetting"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});
    m.from("varnolith_core.utils.serialmint", {"generate_unique_util"});
    m.from("varnolith_core.exception.faultwire", {"register_exception_handlers", "_driver_code", "_no_matching_host"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.from("varnolith_core.services.sessiondesk", {"DBEngineService"});
    m.from("varnolith_core.engine.policycore", {"PermissionEngine"});
    m.from("varnolith_core.engine.kvpool", {"RedisEngine"});
    m.from("varnolith_core.engine.folderpool", {"DiskEngine"});
    m.from("varnolith_core.tools.realmguard", {"TenantManager"});
    m.from("varnolith_core.app.callerscope", {"UserInfo", "bind_user_info", "restore_user_info"});
    m.from("varnolith_core.services.crudhub", {"DataService"});
    m.from("varnolith_core.services.policydesk", {"PermissionService"});
    m.from("varnolith_core.services.loginward", {"AuthService"});
    m.from("varnolith_core.auth.guardpath", {"AuthRouter"});
    m.from("varnolith_core.tools.typeprobe", {"ClassScanner"});
    m.from("varnolith_core.tools.schemasync", {"DatabaseChecker"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity"});

    vn::class_ startup_error(m, "StartupError", py::make_tuple(vn::import("builtins").attr("RuntimeError"_n)));
    startup_error.doc("启动无法继续：原因已在一行 ERROR 日志中说明\n\n"
                      "A start that cannot go on: a data source that does not exist, refuses the login or cannot be "
                      "reached, or Auth tables missing outside development. Its text is the ERROR line that said why.");
    startup_error.finish();
    vn::def(m, "_send_start_failure_quietly", "(send, message) -> None", send_start_failure_quietly);
    // the one line of a data source's failed first connection, for the command line's steps too
    vn::def(m, "reach_database", "(engine: Any) -> None", reach_database).attr("__doc__"_n) =
        "Opens one connection of the engine and gives it back, within the start's limit.";
    vn::def(m, "database_failure_line", "(name: str, entry: Any, engine: Any, failure: BaseException) -> str",
            database_failure_line);
    vn::def(m, "_lifespan_quietly", "(handle, scope, receive, send) -> None", lifespan_quietly);

    vn::def(m, "_health_live", "() -> JSONResponse", health_live);
    vn::def(m, "_health_ready", "() -> JSONResponse", health_ready);

    vn::class_ app(m, "Application", py::make_tuple(G["ABC"]));
    app.doc(R"(应用核心类：初始化并管理 Web 应用的整个生命周期，包括环境初始化、数据库检查、路由加载、中间件配置、异常处理以及服务的启动与停止

The application host. Subclass it, build one instance per process and serve
its FastAPI application:

    class LibraryApplication(Application):
        async def _service_persistence(self):   # optional: runs at every start, after the policy
            ...

    application = LibraryApplication()
    application.run()          # the engines, the routes of the packages under routers:, the error handlers
    api = application.fastapi  # uvicorn app:api, or TestClient(api)

run() builds `fastapi`, imports every module of each enabled package under the
settings' `routers:` (and of varnolith_core) and mounts every AuthRouter at
their module level, and registers the error handlers. Each start of its
lifespan (`with TestClient(api)` too) leases the instance id, creates missing
tables and the default administrators when `environment.model` is `dev`,
seeds or loads the access policy, then calls `_service_persistence`.
startup(func) and shutdown(func) register callbacks, also as decorators.

run(), or a start of the lifespan, ends with an error that says why when the settings name no data
source "Auth", a data source's driver is not installed (naming the extra to
install), the host ships no config/casbin/model.conf, or, outside
development, the Auth tables are missing. Before anything else the lifespan
connects once to every enabled database and to every enabled Redis but the
shared one: a database that does not exist, a login refused or a server that
cannot be reached ends the start with a StartupError, after one ERROR line
that names the data source and the settings to check; its traceback is logged
at DEBUG only. A refusal that ends by itself (a server starting up or shutting
down, too many connections, connections not allowed for now) and "Auth" that
cannot be reached are waited for, up to 30 s, said once at WARNING.

The routes at webapp.health_live_path and webapp.health_ready_path answer
liveness and readiness (200 or 503, the reasons in the body), without a token
and outside the OpenAPI document.)");
    app.method("__init__", "(self)", init);
    app.method("run", "(self) -> None", run);
    app.doc("run", "创建 FastAPI 应用，执行启动回调，加载引擎、路由与全局异常处理\n\n"
                   "Builds self.fastapi: calls the start-up callbacks, mounts the AuthRouters of the route packages "
                   "under routers: and registers the error handlers. Call it once, before serving.");
    app.method("startup", "(self, func: Callable) -> Callable", startup);
    app.doc("startup", "注册启动回调（可作装饰器），回调接收 FastAPI 应用\n\n"
                       "Registers func(app), called by run() with the FastAPI application; returns func.");
    app.method("shutdown", "(self, func: Callable) -> Callable", shutdown);
    app.doc("shutdown", "注册关闭回调（可作装饰器），按注册的逆序调用\n\n"
                        "Registers func(app), called when the lifespan ends, the last registered first; returns func.");
    app.method("_event_startup", "(self) -> None", event_startup);
    app.method("_event_shutdown", "(self) -> None", event_shutdown);
    app.method("_init_fastapi", "(self) -> FastAPI", init_fastapi);
    app.method("_lifespan", "(self, app: FastAPI) -> AsyncGenerator[None, None]", lifespan);
    app.decorate("_lifespan", G["asynccontextmanager"]);
    app.method("_lifespan_start", "(self) -> None", lifespan_start);
    app.doc("_lifespan_start", "lifespan 的启动步骤（启动期间收到 SIGINT/SIGTERM 时取消，不再继续启动）");
    app.staticmethod("_lifespan_check_admin_user", "() -> None", lifespan_check_admin_user);
    app.doc("_lifespan_check_admin_user", "开发环境：创建缺少的默认管理员账户");
    app.staticmethod("_lifespan_check_database", "() -> None", lifespan_check_database);
    app.doc("_lifespan_check_database", "开发环境：为全部注册表创建缺少的数据表");
    app.staticmethod("_lifespan_check_sources", "() -> None", lifespan_check_sources);
    app.doc("_lifespan_check_sources", "每个启用的数据库与（共用的除外）Redis 各连接一次：数据库不存在、拒绝登录或无法连接时，"
                                       "以一行 ERROR 说明数据源与要检查的设置，并结束启动");
    app.staticmethod("_lifespan_instance_id", "() -> None", lifespan_instance_id);
    app.doc("_lifespan_instance_id", "租用本进程的实例 ID（未在 generate_snowflake.instance_id 中固定时）");
    app.staticmethod("_lifespan_check_auth_tables", "() -> None", lifespan_check_auth_tables);
    app.staticmethod("_lifespan_check_tenant_indexes", "() -> None", lifespan_check_tenant_indexes);
    app.doc("_lifespan_check_tenant_indexes", "警告一次：由表路由提供查询、按租户隔离却没有以 tenant_id 开头的索引的数据表");
    app.doc("_lifespan_check_auth_tables", "非开发环境：确认 Auth 数据源的数据表都已存在，否则结束启动并列出缺少的表");
    app.staticmethod("_lifespan_check_row_security", "() -> None", lifespan_check_row_security);
    app.doc("_lifespan_check_row_security",
            "行级安全 (auth.tenant.row_security)：确认数据源的角色受策略约束；非开发环境确认每张租户表（及以主键连到租户表的表）都有策略");
    app.staticmethod("_init_engine", "() -> None", init_engine);
    app.staticmethod("_unload_engine", "() -> None", unload_engine);
    app.staticmethod("_reload_engine", "() -> None", reload_engine);
    app.doc("_reload_engine", "取回上一个 lifespan 关闭时释放的异步数据库引擎，使同一进程可再次启动");
    app.method("_router_load", "(self, controllers) -> None", router_load);
    app.method("_init_exception", "(self) -> None", init_exception);
    app.method("_init_router", "(self) -> None", init_router);
    app.method("_init_health", "(self) -> None", init_health);
    app.doc("_init_health", "挂载健康检查路由 (webapp.health_live_path 与 webapp.health_ready_path)：无需令牌，不在 OpenAPI 文档中");
    app.staticmethod("_router_override_tags", "(router, new_tags) -> None", router_override_tags);
    app.classmethod("_init_print_banner", "(cls) -> None", init_print_banner);
    app.classmethod("_init_environment", "(cls) -> None", init_environment);
    app.method("_lifespan_services", "(self) -> None", lifespan_services);
    app.classmethod("_service_persistence", "(cls) -> None", service_persistence);
    app.doc("_service_persistence", "持久化服务的扩展点，子类可重写");
    app.classmethod("_service_permission", "(cls) -> None", service_permission);
    app.finish();
}
