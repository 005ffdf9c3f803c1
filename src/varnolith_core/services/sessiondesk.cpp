// DBEngineService: engines and asynchronous sessions of the data sources by
// name, and the same for the authorization data source "Auth".
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* AUTH = "Auth";

py::object get_async_engine(py::object, py::str database_config_name) {
    return G["DatabaseEngine"](database_config_name, true);
}

py::object get_engine(py::object, py::str database_config_name) {
    return G["DatabaseEngine"](database_config_name, false);
}

// async with AsyncSession(engine) as session: yield session
// The engine is taken from cls.<engine_getter>(*args) at the first step, not before.
vn::async_gen yield_session(py::object cls, py::str engine_getter, py::tuple args) {
    py::object engine = cls.attr(engine_getter)(*args);
    vn::async_with scope(G["AsyncSession"](engine));
    py::object session = co_await scope.enter();
    std::exception_ptr failure;
    try {
        co_yield session;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await scope.exit(failure);
}

vn::async_gen get_async_session(py::object cls, py::str database_config_name) {
    return yield_session(cls, py::str("get_async_engine"), py::make_tuple(database_config_name));
}

py::object get_auth_async_engine(py::object cls) { return cls.attr("get_async_engine")(AUTH); }

py::object get_auth_engine(py::object cls) { return cls.attr("get_engine")(AUTH); }

vn::async_gen get_auth_async_session(py::object cls) {
    return yield_session(cls, py::str("get_auth_async_engine"), py::tuple());
}

}  // namespace

VN_MODULE(sessiondesk, m) {
    G.bind(m);
    m.from("typing", {"AsyncGenerator"});
    m.from("sqlalchemy", {"Engine"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine"});
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});

    vn::class_ service(m, "DBEngineService");
    service.doc("数据库引擎与异步会话服务");
    service.classmethod("get_async_engine", "(cls, database_config_name: str) -> AsyncEngine", get_async_engine);
    service.classmethod("get_engine", "(cls, database_config_name: str) -> Engine", get_engine);
    service.classmethod("get_async_session",
                        "(cls, database_config_name: str) -> AsyncGenerator[AsyncSession, None]", get_async_session);
    service.classmethod("get_auth_async_engine", "(cls) -> AsyncEngine", get_auth_async_engine);
    service.classmethod("get_auth_engine", "(cls) -> Engine", get_auth_engine);
    service.classmethod("get_auth_async_session", "(cls) -> AsyncGenerator[AsyncSession, None]",
                        get_auth_async_session);
    service.finish();
}
