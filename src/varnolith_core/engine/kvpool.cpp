// RedisEngine: the process-wide registry of the configured Redis connection
// pools, handing out clients by entry name.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// Whether the entry's server is the master of a Sentinel service rather than a host and port.
bool is_sentinel(py::handle entry) { return !vn::getattr(entry, "sentinels"_n, py::none()).is_none(); }

// The pool keywords: a copy of the entry's kwargs, its own host, port and db
// over them (a Sentinel entry's pool asks the sentinels for host and port).
py::dict pool_keywords(py::handle entry) {
    py::dict keywords = vn::unpack(entry.attr("kwargs"_n), G["redis"].attr("ConnectionPool"_n));
    if (!is_sentinel(entry)) {
        keywords["host"] = entry.attr("host"_n);
        keywords["port"] = entry.attr("port"_n);
    }
    keywords["db"] = entry.attr("db"_n);
    return keywords;
}

// A client of the master of the entry's Sentinel service, from `sentinel_module`
// (redis.sentinel or redis.asyncio.sentinel): Sentinel(sentinels,
// sentinel_kwargs=..., **keywords).master_for(service_name, **options). Its
// pool asks the sentinels for the master before each new connection, and drops
// the connections to an address that is no longer the master.
py::object sentinel_master(py::object sentinel_module, py::handle entry, py::dict keywords, py::dict options) {
    py::list addresses;
    for (py::handle sentinel : entry.attr("sentinels"_n)) {
        addresses.append(py::make_tuple(sentinel.attr("host"_n), sentinel.attr("port"_n)));
    }
    py::dict arguments = keywords.attr("copy"_n)();
    arguments["sentinel_kwargs"] = entry.attr("sentinel_kwargs"_n);
    py::object sentinel = sentinel_module.attr("Sentinel"_n)(addresses, **arguments);
    return sentinel.attr("master_for"_n)(entry.attr("service_name"_n), **options);
}

void load(py::object self) {
    py::dict pools;
    self.attr("_pools"_n) = pools;
    py::dict keywords_by_name;
    self.attr("_keywords"_n) = keywords_by_name;
    py::dict entries;
    self.attr("_entries"_n) = entries;
    py::object logging = G["logging"];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - redis");
    logging.attr("debug_line"_n)();
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("redis"_n)) {
        py::object name = entry.attr("name"_n);
        if (!vn::truth(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(vn::str("redis 禁用 name: ", name, " 如需启用，请设置 enabled: true"));
            continue;
        }
        py::dict keywords = pool_keywords(entry);
        // The first enabled entry of a name wins.
        if (pools.contains(name)) continue;
        // Only where the server is: kwargs may hold a password.
        if (is_sentinel(entry)) {
            logging.attr("debug"_n)(vn::str("redis 载入 name: ", name, " -> ", entry.attr("where"_n)(), ", db=",
                                          entry.attr("db"_n)));
            pools[name] = sentinel_master(vn::import("redis.sentinel"), entry, keywords, py::dict()).attr("connection_pool"_n);
        } else {
            logging.attr("debug"_n)(vn::str("redis 载入 name: ", name, " -> host=", entry.attr("host"_n), ", port=",
                                          entry.attr("port"_n), ", db=", entry.attr("db"_n)));
            pools[name] = G["redis"].attr("ConnectionPool"_n)(**keywords);
        }
        keywords_by_name[name] = keywords;
        entries[name] = entry;
    }
}

py::object get_connection(py::object self, py::str pool_name) {
    py::object pool;
    try {
        pool = self.attr("_pools"_n)[pool_name];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        vn::raise(PyExc_KeyError,
                  vn::str("Redis 配置 '", pool_name, "' 未启用或不存在，请检查 settingsload.yaml 中 storage.redis 配置"), e);
    }
    return vn::call(G["redis"].attr("Redis"_n), "connection_pool"_kw = pool);
}

// The entry that every process of the deployment shares (storage.shared_redis):
// the one named, by default the first enabled one; None when "" or none is
// enabled. Read from the settings: asking builds no pool.
py::object shared_name() {
    py::object storage = G["AppConfig"].attr("storage"_n);
    py::object named = storage.attr("shared_redis"_n);
    if (!named.is_none() && !vn::truth(named)) return py::none();
    for (py::handle entry : storage.attr("redis"_n)) {
        if (!vn::truth(entry.attr("enabled"_n))) continue;
        if (named.is_none() || vn::equal(entry.attr("name"_n), named)) return entry.attr("name"_n);
    }
    if (named.is_none()) return py::none();
    vn::raise(PyExc_KeyError, vn::str("storage.shared_redis: Redis 配置 '", named,
                                      "' 未启用或不存在，请检查 settingsload.yaml 中 storage.redis 配置"));
}

// SentinelMaster.aclose: the client closed as redis.asyncio.Redis closes it;
// with its pool, the connections to the sentinels that the pool asked go too.
vn::coro<void> close_with_sentinels(py::object self, py::object close_connection_pool) {
    std::exception_ptr failure;
    try {
        co_await vn::import("redis.asyncio").attr("Redis"_n).attr("aclose"_n)(self, close_connection_pool);
    } catch (...) {
        failure = vn::caught();
    }
    bool pool_closed = close_connection_pool.is_none() ? vn::truth(self.attr("auto_close_connection_pool"_n))
                                                       : vn::truth(close_connection_pool);
    if (pool_closed) co_await self.attr("connection_pool"_n).attr("sentinel_manager"_n).attr("aclose"_n)();
    if (failure) std::rethrow_exception(failure);
}

// The redis.asyncio client class of a Sentinel entry, made on first use (a
// configuration without Redis never imports redis).
py::object sentinel_master_class() {
    py::dict namespace_ = G.dict();
    if (namespace_.contains("_SentinelMaster")) return namespace_["_SentinelMaster"];
    py::dict members;
    members["__module__"] = G.owner().name();
    members["__qualname__"] = "_SentinelMaster";
    members["__doc__"] = "redis.asyncio 的 Sentinel 主节点客户端：aclose() 连同询问过的 Sentinel 连接一起关闭";
    members["aclose"] = vn::local_function(G.owner(), "_SentinelMaster", "aclose",
                                           "(self, close_connection_pool: Optional[bool] = None) -> None",
                                           close_with_sentinels);
    py::object cls = vn::import("builtins").attr("type"_n)(
        "_SentinelMaster", py::make_tuple(vn::import("redis.asyncio").attr("Redis"_n)), members);
    namespace_["_SentinelMaster"] = cls;
    return cls;
}

// A client of redis.asyncio on a pool of its own, for the event loop that uses
// it; `await client.aclose()` closes both (and, for a Sentinel entry, the
// connections to its sentinels).
py::object get_async_connection(py::object self, py::str pool_name) {
    py::object keywords = self.attr("_keywords"_n)[pool_name];
    py::object entry = self.attr("_entries"_n)[pool_name];
    if (is_sentinel(entry)) {
        py::dict options;
        options["redis_class"] = sentinel_master_class();
        return sentinel_master(vn::import("redis.asyncio.sentinel"), entry, py::reinterpret_borrow<py::dict>(keywords),
                               options);
    }
    py::object asyncio_redis = vn::import("redis.asyncio");
    py::object pool = asyncio_redis.attr("ConnectionPool"_n)(**py::reinterpret_borrow<py::dict>(keywords));
    return asyncio_redis.attr("Redis"_n).attr("from_pool"_n)(pool);
}

void close_pools(py::object self) {
    for (py::handle pool : self.attr("_pools"_n).attr("values"_n)()) {
        try {
            pool.attr("disconnect"_n)();
            // A Sentinel entry's pool: the connections to its sentinels too.
            py::object sentinels = vn::getattr(pool, "sentinel_manager"_n, py::none());
            if (!sentinels.is_none()) sentinels.attr("close"_n)();
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            G["logging"].attr("warning"_n)(vn::str("关闭 Redis 连接池时发生异常: ", e.value()));
        }
    }
}

void finalize(py::object self) {
    try {
        self.attr("close"_n)();
    } catch (py::error_already_set& e) {
        self.attr("_pools"_n) = py::none();
        if (!vn::is_ordinary(e)) throw;
        G["logging"].attr("warning"_n)(vn::str("RedisEngine.__del__ 清理异常: ", e.value()));
        return;
    }
    self.attr("_pools"_n) = py::none();
}

}  // namespace

VN_MODULE(kvpool, m) {
    G.bind(m);
    m.import("threading");
    // A configuration without Redis never imports it.
    m.import_on_use("redis");
    m.from("typing", {"Optional"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});

    vn::class_ engine(m, "RedisEngine");
    engine.doc("Redis 连接池注册表：每个启用的配置项一个连接池");
    engine.singleton("_load");
    engine.method("_load", "(self) -> None", load);
    engine.method("get_connection", "(self, pool_name: str) -> redis.Redis", get_connection);
    engine.staticmethod("shared_name", "() -> Optional[str]", shared_name);
    engine.doc("shared_name", "各进程共用的 Redis 配置名（storage.shared_redis，默认第一个启用的配置），没有时为 None");
    engine.method("get_async_connection", "(self, pool_name: str) -> redis.asyncio.Redis", get_async_connection);
    engine.doc("get_async_connection", "该配置的 redis.asyncio 客户端（自带连接池，用完 await aclose()）");
    engine.method("close", "(self) -> None", close_pools);
    engine.method("__del__", "(self) -> None", finalize);
    engine.finish();
}
