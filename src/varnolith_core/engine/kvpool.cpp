// RedisEngine: the process-wide registry of the configured Redis connection
// pools, handing out clients by entry name.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// The pool keywords: a copy of the entry's kwargs, its own host, port and db over them.
py::dict pool_keywords(py::handle entry) {
    py::dict keywords = vn::unpack(entry.attr("kwargs"_n), G["redis"].attr("ConnectionPool"_n));
    keywords["host"] = entry.attr("host"_n);
    keywords["port"] = entry.attr("port"_n);
    keywords["db"] = entry.attr("db"_n);
    return keywords;
}

void load(py::object self) {
    py::dict pools;
    self.attr("_pools"_n) = pools;
    py::dict keywords_by_name;
    self.attr("_keywords"_n) = keywords_by_name;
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
        logging.attr("debug"_n)(vn::str("redis 载入 name: ", name, " -> host=", entry.attr("host"_n), ", port=",
                                      entry.attr("port"_n), ", db=", entry.attr("db"_n)));
        pools[name] = G["redis"].attr("ConnectionPool"_n)(**keywords);
        keywords_by_name[name] = keywords;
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

// A client of redis.asyncio on a pool of its own, for the event loop that uses
// it; `await client.aclose()` closes both.
py::object get_async_connection(py::object self, py::str pool_name) {
    py::object keywords = self.attr("_keywords"_n)[pool_name];
    py::object asyncio_redis = vn::import("redis.asyncio");
    py::object pool = asyncio_redis.attr("ConnectionPool"_n)(**py::reinterpret_borrow<py::dict>(keywords));
    return asyncio_redis.attr("Redis"_n).attr("from_pool"_n)(pool);
}

void close_pools(py::object self) {
    for (py::handle pool : self.attr("_pools"_n).attr("values"_n)()) {
        try {
            pool.attr("disconnect"_n)();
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
