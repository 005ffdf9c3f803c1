// DatabaseEngine: the process-wide registry of the configured relational data
// sources, one synchronous and one asynchronous SQLAlchemy engine each.
//
// A SQLite file given by a relative path lies under the project root, as the
// configuration file does, whatever folder the process was started from.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// A URL as the log may show it: its password, if any, as "***".
py::str shown_url(py::object url) {
    return vn::call(G["make_url"](url).attr("render_as_string"_n), "hide_password"_kw = true);
}

// The names of the driver connect arguments, never their values.
py::str argument_names(py::handle connect_args) {
    py::list names;
    for (py::handle key : connect_args) names.append(py::str(key));
    return py::str(", ").attr("join"_n)(names);
}

// The file of a SQLite URL, or None: in memory, or a URI that SQLite reads itself.
py::object sqlite_file(py::handle url) {
    py::object database = url.attr("database"_n);
    if (!vn::equal(url.attr("get_backend_name"_n)(), "sqlite") || !vn::truth(database)) return py::none();
    if (vn::equal(database, ":memory:") || vn::truth(database.attr("startswith"_n)("file:"))) return py::none();
    return database;
}

// The URL to open: a relative SQLite file taken under the project root.
py::object project_url(py::object configured) {
    py::object url = G["make_url"](configured);
    py::object file = sqlite_file(url);
    if (file.is_none() || vn::truth(G["Path"](file).attr("is_absolute"_n)())) return configured;
    py::object under_root = G["CoreUtil"].attr("get_root_path"_n)() / file;
    return vn::call(url.attr("set"_n), "database"_kw = py::str(under_root));
}

// SQLite says "unable to open database file" and names no file: an error while
// connecting to a SQLite file gets the file's path.
void name_the_file_on_connect(py::handle engine, py::handle url) {
    py::object file = sqlite_file(G["make_url"](url));
    if (file.is_none()) return;
    py::object on_error = vn::local_function(
        G.owner(), "DatabaseEngine._load", "name_the_file", "(context)", [file](py::object context) -> py::object {
            py::object failure = context.attr("sqlalchemy_exception"_n);
            if (!context.attr("connection"_n).is_none() || !py::isinstance(failure, G["DBAPIError"])) return py::none();
            py::object original = context.attr("original_exception"_n);
            original.attr("args"_n) = py::make_tuple(vn::str(original, ": ", file));
            return py::type::of(failure)(context.attr("statement"_n), context.attr("parameters"_n), original);
        });
    vn::call(G["event"].attr("listen"_n), engine, "handle_error", on_error, "retval"_kw = true);
}

// SQLite checks foreign keys only when a connection asks it to: every connection
// of a SQLite engine does, so that a row still referred to cannot be deleted and
// a reference to a missing row cannot be stored, as on the other databases.
void enforce_foreign_keys(py::handle engine) {
    if (!vn::equal(engine.attr("dialect"_n).attr("name"_n), "sqlite")) return;
    py::object on_connect = vn::local_function(G.owner(), "DatabaseEngine._load", "foreign_keys_on",
                                               "(dbapi_connection, connection_record)",
                                               [](py::object dbapi_connection, py::object) {
                                                   py::object cursor = dbapi_connection.attr("cursor"_n)();
                                                   cursor.attr("execute"_n)("PRAGMA foreign_keys=ON");
                                                   cursor.attr("close"_n)();
                                               });
    G["event"].attr("listen"_n)(engine, "connect", on_connect);
}

// A data source's outage: the first request that meets it says so at WARNING
// (note_outage), and its end is said once at INFO, by the first statement that
// the source answers when no failure has been noted for outage_settle_seconds:
// a source that answers once and fails again (a restart, a failover) is one
// outage, not one per answer. An overload (no pooled connection within the
// pool's timeout) is an episode of its own kind, followed the same way. Every
// failure of an engine, its connecting included, carries the name of its data source.

// The episodes of one kind: {data source: the monotonic time of its last failure}.
constexpr const char* DOWN = "_outages";
constexpr const char* BUSY = "_overloads";

void end_settled(py::object self, py::object name) {
    double settle = py::float_(self.attr("outage_settle_seconds"_n));
    double now = py::float_(G["time"].attr("monotonic"_n)());
    for (const char* kind : {DOWN, BUSY}) {
        py::dict episodes = self.attr(kind);
        if (!episodes.contains(name)) continue;
        if (now - py::float_(episodes[name]).cast<double>() < settle) continue;
        episodes.attr("pop"_n)(name, py::none());
        G["logging"].attr("info"_n)(kind == DOWN ? vn::str("数据源 ", name, " 已恢复，请求照常应答")
                                                 : vn::str("数据源 ", name, " 的连接池已有空闲连接，请求照常应答"));
    }
}

void follow_outages(py::object self, py::handle engine, py::object name) {
    py::object on_error = vn::local_function(
        G.owner(), "DatabaseEngine._load", "name_the_source", "(context)", [name](py::object context) {
            for (py::object failure : {py::object(context.attr("original_exception"_n)),
                                       py::object(context.attr("sqlalchemy_exception"_n))}) {
                if (failure.is_none()) continue;
                try {
                    failure.attr("data_source"_n) = name;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                }
            }
        });
    G["event"].attr("listen"_n)(engine, "handle_error", on_error);
    // A driver's own failure to connect (a refused or dropped connection, a
    // timeout, no host of the list that target_session_attrs accepts) is no
    // DBAPI error and meets no handle_error: it is named here.
    py::object connecting = vn::local_function(
        G.owner(), "DatabaseEngine._load", "connect_naming_the_source", "(dialect, connection_record, cargs, cparams)",
        [name](py::object dialect, py::object, py::tuple cargs, py::dict cparams) -> py::object {
            try {
                return dialect.attr("connect"_n)(*cargs, **cparams);
            } catch (py::error_already_set& e) {
                if (vn::is_ordinary(e)) {
                    try {
                        e.value().attr("data_source"_n) = name;
                    } catch (py::error_already_set& named) {
                        if (!named.matches(PyExc_AttributeError)) throw;
                    }
                }
                throw;
            }
        });
    G["event"].attr("listen"_n)(engine, "do_connect", connecting);
    py::object outages = self.attr(DOWN);
    py::object overloads = self.attr(BUSY);
    py::object answered = vn::local_function(
        G.owner(), "DatabaseEngine._load", "outage_over",
        "(conn, cursor, statement, parameters, context, executemany)",
        [self, outages, overloads, name](py::object, py::object, py::object, py::object, py::object, py::object) {
            if (!vn::truth(outages) && !vn::truth(overloads)) return;
            end_settled(self, name);
        });
    G["event"].attr("listen"_n)(engine, "after_cursor_execute", answered);
}

// A request met the outage (kind "down") or the overload ("busy") of a data
// source: whether it is the first of that episode.
bool note_outage(py::object self, py::object name, py::str kind) {
    py::dict episodes = self.attr(vn::equal(kind, "busy") ? BUSY : DOWN);
    bool first = !episodes.contains(name);
    episodes[name] = G["time"].attr("monotonic"_n)();
    return first;
}

// The extra of this package that installs a database driver, by the name of a
// module of the driver's package.
const char* driver_extra(py::handle module_name) {
    if (!PyUnicode_Check(module_name.ptr())) return nullptr;
    py::object package = module_name.attr("partition"_n)(".")[py::int_(0)];
    if (vn::equal(package, "asyncpg") || vn::equal(package, "psycopg2")) return "postgresql";
    if (vn::equal(package, "pymysql") || vn::equal(package, "aiomysql")) return "mysql";
    return nullptr;
}

// create(): an engine. A driver that is not installed ends the start with an
// error that says which extra of the package brings it.
template <class Create>
py::object with_driver(py::handle name, Create create) {
    try {
        return create();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object module_name = vn::getattr(e.value(), "name"_n, py::none());
        const char* extra = driver_extra(module_name);
        if (!extra) throw;
        py::str message = vn::str(e.value(), " - 数据源 ", name, " 的数据库驱动未安装，请安装: pip install \"varnolith_core[",
                                  extra, "]\"");
        py::handle not_found = PyExc_ModuleNotFoundError;
        vn::raise_from(vn::call(not_found, message, "name"_kw = module_name), e);
    }
}

// PgBouncer in transaction pooling hands each transaction whatever server
// connection is free: asyncpg keeps no prepared statement across them (its own
// cache and SQLAlchemy's off) and names each one afresh, so that a name that
// another client's statement left on the server connection is never met.
py::object behind_pgbouncer(py::handle url, py::object connect_args) {
    if (!vn::equal(G["make_url"](url).attr("get_dialect"_n)().attr("driver"_n), "asyncpg")) return connect_args;
    py::dict arguments;  // a copy: the synchronous engine's own arguments stay as they are
    for (auto item : py::reinterpret_borrow<py::dict>(connect_args)) arguments[item.first] = item.second;
    arguments["statement_cache_size"] = 0;
    arguments["prepared_statement_cache_size"] = 0;
    arguments["prepared_statement_name_func"] = vn::local_function(
        G.owner(), "DatabaseEngine._load", "statement_name", "() -> str",
        [] { return vn::str("__asyncpg_", G["uuid"].attr("uuid4"_n)().attr("hex"_n), "__"); });
    return arguments;
}

py::object construct(py::object cls, py::object name, py::object async_engine) {
    py::object registry = vn::singleton(cls, "_load");
    if (name.is_none()) return registry;
    return vn::truth(async_engine) ? registry.attr("get_async_engine"_n)(name) : registry.attr("get_engine"_n)(name);
}

// The replicas of a data source (PostgreSQL only, as the settings check): an
// asynchronous engine each, made as the primary's is (the same driver
// arguments, row security's among them, the same engine options, the same
// outage hooks under a name of its own), in read-only transactions. The
// framework's reads go there (replicaroute); no readiness check waits for them.
void load_replicas(py::object self, py::object entry, py::object primary, py::dict engine_args) {
    py::list urls = entry.attr("replica_urls"_n)();
    if (py::len(urls) == 0) return;
    py::object name = entry.attr("name"_n);
    py::object routing = vn::import("varnolith_core.engine.replicaroute");
    py::object row_security = vn::import("varnolith_core.tools.rowfence").attr("RowSecurity"_n);
    py::list replicas;
    for (py::handle pair : urls) {
        py::object async_url = py::reinterpret_borrow<py::tuple>(pair)[1];
        py::object parsed = G["make_url"](async_url);
        py::object async_connect_args = entry.attr("async_connect_args"_n);
        if (async_connect_args.is_none()) async_connect_args = entry.attr("connect_args"_n);
        if (vn::truth(entry.attr("pgbouncer"_n))) async_connect_args = behind_pgbouncer(async_url, async_connect_args);
        async_connect_args = row_security.attr("connect_args"_n)(async_url, async_connect_args);
        py::str label = vn::str(name, " 副本 ", parsed.attr("host"_n), ":", parsed.attr("port"_n));
        G["logging"].attr("debug"_n)(vn::str("读副本 url: ", shown_url(async_url), " "));
        py::object engine = with_driver(name, [&] {
            return G["create_async_engine"](async_url, py::arg("connect_args") = async_connect_args,
                                            py::arg("echo") = entry.attr("echo"_n), **engine_args);
        });
        follow_outages(self, engine.attr("sync_engine"_n), label);
        row_security.attr("clean_on_return"_n)(engine);
        py::object read_only = vn::call(engine.attr("execution_options"_n), "postgresql_readonly"_kw = true);
        replicas.append(routing.attr("Replica"_n)(label, read_only));
        self.attr("_replica_engines"_n).attr("append"_n)(engine);
    }
    py::object where = G["make_url"](project_url(entry.attr("get_async_url"_n)()));
    py::str key_prefix = vn::str(name, "@", where.attr("host"_n), ":", where.attr("port"_n), "/", where.attr("database"_n));
    self.attr("_replica_sets"_n)[name] =
        routing.attr("ReplicaSet"_n)(name, key_prefix, primary, replicas, entry.attr("replica_max_lag_bytes"_n),
                                     entry.attr("replica_check_seconds"_n), entry.attr("replica_remember_seconds"_n));
}

void load_entry(py::object self, py::object entry) {
    py::object logging = G["logging"];
    py::object name = entry.attr("name"_n);
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)(vn::str("数据源 载入 name: ", name, "  - 日志", vn::truth(entry.attr("echo"_n)) ? "启用" : "抑制"));

    py::object connect_args = entry.attr("connect_args"_n);
    py::object async_connect_args = entry.attr("async_connect_args"_n);
    if (async_connect_args.is_none()) async_connect_args = connect_args;
    py::dict engine_args = entry.attr("engine_args"_n);
    py::object async_url = project_url(entry.attr("get_async_url"_n)());
    if (vn::truth(entry.attr("pgbouncer"_n))) async_connect_args = behind_pgbouncer(async_url, async_connect_args);
    py::object row_security = vn::import("varnolith_core.tools.rowfence").attr("RowSecurity"_n);
    async_connect_args = row_security.attr("connect_args"_n)(async_url, async_connect_args);
    logging.attr("debug"_n)(vn::str("异步请求 url: ", shown_url(async_url), " "));
    py::object async_engine = with_driver(name, [&] {
        return G["create_async_engine"](async_url, py::arg("connect_args") = async_connect_args,
                                        py::arg("echo") = entry.attr("echo"_n), **engine_args);
    });
    name_the_file_on_connect(async_engine.attr("sync_engine"_n), async_url);
    follow_outages(self, async_engine.attr("sync_engine"_n), name);
    enforce_foreign_keys(async_engine.attr("sync_engine"_n));
    row_security.attr("clean_on_return"_n)(async_engine);
    self.attr("_async_pools"_n)[name] = async_engine;
    // The readiness check's engine: a connection of its own each time, never one
    // of the pool, so that a pool that requests hold (a load, a locked table)
    // does not make a reachable database look down.
    self.attr("_probe_engines"_n)[name] = with_driver(name, [&] {
        return G["create_async_engine"](async_url, py::arg("connect_args") = async_connect_args,
                                        py::arg("poolclass") = G["NullPool"]);
    });

    py::object url = project_url(entry.attr("get_url"_n)());
    logging.attr("debug"_n)(vn::str("同步请求 url: ", shown_url(url), " "));
    logging.attr("debug"_n)(vn::str("请求参数 args: ", argument_names(connect_args), " "));
    py::object engine = with_driver(name, [&] {
        return G["create_engine"](url, py::arg("connect_args") = connect_args, py::arg("echo") = entry.attr("echo"_n),
                                  **engine_args);
    });
    name_the_file_on_connect(engine, url);
    follow_outages(self, engine, name);
    enforce_foreign_keys(engine);
    row_security.attr("clean_on_return"_n)(engine);
    self.attr("_pools"_n)[name] = engine;
    load_replicas(self, entry, async_engine, engine_args);
}

void load(py::object self) {
    // With auth.tenant.row_security on: PostgreSQL data sources only, every
    // session's transaction carries its tenant, and every connection goes back
    // to its pool without one (load_entry).
    py::object row_security = vn::import("varnolith_core.tools.rowfence").attr("RowSecurity"_n);
    row_security.attr("check_data_sources"_n)();
    row_security.attr("install"_n)();
    self.attr("_async_pools"_n) = py::dict();
    self.attr("_pools"_n) = py::dict();
    self.attr("_released_async_pools"_n) = py::dict();
    self.attr("_probe_engines"_n) = py::dict();
    self.attr("_replica_sets"_n) = py::dict();
    self.attr("_replica_engines"_n) = py::list();
    self.attr(DOWN) = py::dict();
    self.attr(BUSY) = py::dict();
    py::object logging = G["logging"];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - database");
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("database"_n)) {
        if (!vn::truth(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(vn::str("database 禁用 name: ", entry.attr("name"_n), " 如需启用，请设置 enabled: true "));
            continue;
        }
        load_entry(self, py::reinterpret_borrow<py::object>(entry));
    }
}

py::object get_async_engine(py::object self, py::str name) { return self.attr("_async_pools"_n)[name]; }

py::object get_engine(py::object self, py::str name) { return self.attr("_pools"_n)[name]; }

py::object get_probe_engine(py::object self, py::str name) { return self.attr("_probe_engines"_n)[name]; }

py::object get_replica_set(py::object self, py::str name) {
    py::object sets = vn::getattr(self, "_replica_sets"_n, py::none());
    return sets.is_none() ? sets : sets.attr("get"_n)(name);
}

// What the pool of a data source's asynchronous engine has free: "busy" when
// every connection it may hold is in use, else None.
py::object pool_busy(py::object self, py::str name) {
    py::object pool = self.attr("_async_pools"_n)[name].attr("sync_engine"_n).attr("pool"_n);
    if (!py::isinstance(pool, G["QueuePool"])) return py::none();
    long size = pool.attr("size"_n)().cast<long>();
    long overflow_limit = pool.attr("_max_overflow"_n).cast<long>();
    long out = pool.attr("checkedout"_n)().cast<long>();
    if (overflow_limit < 0 || out < size + overflow_limit || pool.attr("checkedin"_n)().cast<long>() > 0) return py::none();
    return vn::str("busy: 连接池的 ", out, " 个连接都在使用中");
}

bool support_schema(py::object self, py::str name) {
    py::object engine = self.attr("_pools"_n)[name];
    return !vn::equal(engine.attr("dialect"_n).attr("name"_n), "sqlite");
}

void close_engines(py::object self) {
    py::object pools = self.attr("_pools"_n);
    for (py::handle engine : pools.attr("values"_n)()) engine.attr("dispose"_n)();
    pools.attr("clear"_n)();
}

// The released engines are kept: reopen_async_engines puts them back for a
// later lifespan of this process.
vn::coro<void> async_close(py::object self) {
    py::object pools = self.attr("_async_pools"_n);
    py::list disposals;
    for (py::handle engine : pools.attr("values"_n)()) disposals.append(engine.attr("dispose"_n)());
    // the replicas' engines stay where they are, emptied of this event loop's connections
    for (py::handle engine : vn::getattr(self, "_replica_engines"_n, py::list())) {
        disposals.append(engine.attr("dispose"_n)());
    }
    py::object sets = vn::getattr(self, "_replica_sets"_n, py::dict());
    for (py::handle replicas : sets.attr("values"_n)()) disposals.append(replicas.attr("aclose"_n)());
    if (py::len(disposals) > 0) co_await G["asyncio"].attr("gather"_n)(*disposals);
    self.attr("_released_async_pools"_n).attr("update"_n)(pools);
    pools.attr("clear"_n)();
}

// The engines that async_close released, back under their names. Disposed,
// they hold no connection of the event loop that used them, and open new ones
// when next used. The policy enforcer keeps using the very engine it was given.
void reopen_async_engines(py::object self) {
    py::object released = self.attr("_released_async_pools"_n);
    py::object pools = self.attr("_async_pools"_n);
    for (auto item : py::reinterpret_borrow<py::dict>(released)) {
        if (!vn::contains(pools, item.first)) pools[item.first] = item.second;
    }
    released.attr("clear"_n)();
}

void finalize(py::object self) {
    try {
        self.attr("close"_n)();
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        G["logging"].attr("warning"_n)(vn::str("DatabaseEngine.__del__ 同步资源关闭异常: ", e.value()));
    }
}

}  // namespace

VN_MODULE(sqlpool, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("threading");
    m.import("time");
    m.import("uuid");
    m.from("typing", {"Optional"});
    m.from("pathlib", {"Path"});
    m.from("varnolith_core.engine.replicaroute", {"ReplicaSet"});
    m.from("sqlalchemy", {"event"});
    m.from("sqlalchemy.pool", {"NullPool", "QueuePool"});
    m.from("sqlalchemy.engine", {"Engine", "make_url"});
    m.from("sqlalchemy.exc", {"DBAPIError"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine", "create_async_engine"});
    m.from("sqlmodel", {"create_engine"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});

    vn::class_ engine(m, "DatabaseEngine");
    engine.doc("数据库引擎注册表：每个启用的数据源各一个同步引擎和一个异步引擎");
    engine.singleton_state();
    engine.method("__new__", "(cls, name: Optional[str] = None, async_engine: 'bool' = True)", construct);
    engine.method("_load", "(self) -> None", load);
    engine.method("get_async_engine", "(self, name: str) -> AsyncEngine", get_async_engine);
    engine.method("get_engine", "(self, name: str) -> Engine", get_engine);
    engine.method("get_probe_engine", "(self, name: str) -> AsyncEngine", get_probe_engine);
    engine.doc("get_probe_engine", "数据源 name 的探测引擎：每次检查新开一个连接（NullPool），不占用也不等待连接池");
    engine.method("get_replica_set", "(self, name: str) -> Optional[ReplicaSet]", get_replica_set);
    engine.doc("get_replica_set", "数据源 name 的读副本（replicaroute.ReplicaSet），没有配置 replicas 时为 None");
    engine.method("pool_busy", "(self, name: str) -> Optional[str]", pool_busy);
    engine.doc("pool_busy", "数据源 name 的连接池的连接是否都在使用中：是则为说明文字，否则为 None");
    engine.method("support_schema", "(self, name: str) -> bool", support_schema);
    engine.method("close", "(self) -> None", close_engines);
    engine.method("async_close", "(self) -> None", async_close);
    engine.method("reopen_async_engines", "(self) -> None", reopen_async_engines);
    engine.doc("reopen_async_engines", "取回 async_close 释放的异步引擎（已 dispose，下次使用时新建连接）");
    engine.method("note_outage", "(self, name: str, kind: str = 'down') -> bool", note_outage);
    engine.doc("note_outage", "请求遇到数据源 name 无法访问 (kind 'down') 或连接池无空闲连接 ('busy')：是否为这一次的第一次"
                              "（其后 outage_settle_seconds 秒内再无失败时，第一条得到应答的语句结束这一次）");
    engine.attr("outage_settle_seconds", py::float_(3.0));
    engine.method("__del__", "(self) -> None", finalize);
    engine.finish();
}
