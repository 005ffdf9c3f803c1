// DatabaseEngine: the process-wide registry of the configured relational data
// sources, one synchronous and one asynchronous SQLAlchemy engine each.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// A URL as the log may show it: its password, if any, as "***".
py::str shown_url(py::object url) {
    return G["make_url"](url).attr("render_as_string")(py::arg("hide_password") = true);
}

// The names of the driver connect arguments, never their values.
py::str argument_names(py::handle connect_args) {
    py::list names;
    for (py::handle key : connect_args) names.append(py::str(key));
    return py::str(", ").attr("join")(names);
}

py::object construct(py::object cls, py::object name, py::object async_engine) {
    py::object registry = vn::singleton(cls, "_load");
    if (name.is_none()) return registry;
    return vn::truth(async_engine) ? registry.attr("get_async_engine")(name) : registry.attr("get_engine")(name);
}

void load_entry(py::object self, py::object entry) {
    py::object logging = G["logging"];
    py::object name = entry.attr("name");
    logging.attr("debug_line")();
    logging.attr("debug")(vn::str("数据源 载入 name: ", name, "  - 日志", vn::truth(entry.attr("echo")) ? "启用" : "抑制"));

    py::object connect_args = entry.attr("connect_args");
    py::object async_connect_args = entry.attr("async_connect_args");
    if (async_connect_args.is_none()) async_connect_args = connect_args;
    py::dict engine_args = entry.attr("engine_args");
    py::object async_url = entry.attr("get_async_url")();
    logging.attr("debug")(vn::str("异步请求 url: ", shown_url(async_url), " "));
    self.attr("_async_pools")[name] = G["create_async_engine"](
        async_url, py::arg("connect_args") = async_connect_args, py::arg("echo") = entry.attr("echo"), **engine_args);

    py::object url = entry.attr("get_url")();
    logging.attr("debug")(vn::str("同步请求 url: ", shown_url(url), " "));
    logging.attr("debug")(vn::str("请求参数 args: ", argument_names(connect_args), " "));
    self.attr("_pools")[name] = G["create_engine"](url, py::arg("connect_args") = connect_args,
                                                   py::arg("echo") = entry.attr("echo"), **engine_args);
}

void load(py::object self) {
    self.attr("_async_pools") = py::dict();
    self.attr("_pools") = py::dict();
    py::object logging = G["logging"];
    logging.attr("debug_line")();
    logging.attr("debug")("加载: .yaml - storage - database");
    for (py::handle entry : G["AppConfig"].attr("storage").attr("database")) {
        if (!vn::truth(entry.attr("enabled"))) {
            logging.attr("warning")(vn::str("database 禁用 name: ", entry.attr("name"), " 如需启用，请设置 enabled: true "));
            continue;
        }
        load_entry(self, py::reinterpret_borrow<py::object>(entry));
    }
}

py::object get_async_engine(py::object self, py::str name) { return self.attr("_async_pools")[name]; }

py::object get_engine(py::object self, py::str name) { return self.attr("_pools")[name]; }

bool support_schema(py::object self, py::str name) {
    py::object engine = self.attr("_pools")[name];
    return !vn::equal(engine.attr("dialect").attr("name"), "sqlite");
}

void close_engines(py::object self) {
    py::object pools = self.attr("_pools");
    for (py::handle engine : pools.attr("values")()) engine.attr("dispose")();
    pools.attr("clear")();
}

vn::coro<void> async_close(py::object self) {
    py::object pools = self.attr("_async_pools");
    py::list disposals;
    for (py::handle engine : pools.attr("values")()) disposals.append(engine.attr("dispose")());
    if (py::len(disposals) > 0) co_await G["asyncio"].attr("gather")(*disposals);
    pools.attr("clear")();
}

void finalize(py::object self) {
    try {
        self.attr("close")();
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        G["logging"].attr("warning")(vn::str("DatabaseEngine.__del__ 同步资源关闭异常: ", e.value()));
    }
}

}  // namespace

VN_MODULE(sqlpool, m) {
    G.bind(m);
    m.import("asyncio");
    m.import("threading");
    m.from("typing", {"Optional"});
    m.from("sqlalchemy.engine", {"Engine", "make_url"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine", "create_async_engine"});
    m.from("sqlmodel", {"create_engine"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});

    vn::class_ engine(m, "DatabaseEngine");
    engine.doc("数据库引擎注册表：每个启用的数据源各一个同步引擎和一个异步引擎");
    engine.singleton_state();
    engine.method("__new__", "(cls, name: Optional[str] = None, async_engine: 'bool' = True)", construct);
    engine.method("_load", "(self) -> None", load);
    engine.method("get_async_engine", "(self, name: str) -> AsyncEngine", get_async_engine);
    engine.method("get_engine", "(self, name: str) -> Engine", get_engine);
    engine.method("support_schema", "(self, name: str) -> bool", support_schema);
    engine.method("close", "(self) -> None", close_engines);
    engine.method("async_close", "(self) -> None", async_close);
    engine.method("__del__", "(self) -> None", finalize);
    engine.finish();
}
