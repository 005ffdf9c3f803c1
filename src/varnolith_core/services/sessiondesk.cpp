// DBEngineService: engines and asynchronous sessions of the data sources by
// name, and the same for the authorization data source "Auth".
//
// A request has one session of "Auth": FastAPI solves a dependency once per
// request, so the token check, a router on "Auth" (whose session dependency is
// get_auth_async_session itself) and any other dependency on
// get_auth_async_session share the session it opened.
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

// ---- giving a connection back -------------------------------------------------------------
//
// Closing a session rolls back its transaction, then closes the connection, and
// the pool rolls the connection back once more as it takes it: a second round
// trip (on SQLite a second hop to the driver's thread) for a connection that is
// already clean. Closing the connection first rolls back once, and the pool takes
// it without a reset of its own; a rollback that fails still leaves the pool to
// reset or discard the connection.

// The session's connection closed (run in the driver's greenlet); a session of
// a data source with replicas may hold a replica's beside the primary's, or
// only that one: each is closed, and none opened to be closed.
void close_connection(py::object sync_session) {
    if (py::isinstance(sync_session, G["RoutedSession"])) {
        for (py::handle connection : G["transaction_connections"](sync_session)) connection.attr("close"_n)();
        return;
    }
    sync_session.attr("connection"_n)().attr("close"_n)();
}

// Gives an AsyncSession's connection back to the pool, when it holds one; the
// session is closed next.
vn::coro<void> give_back_connection(py::object session) {
    if (!vn::truth(session.attr("in_transaction"_n)())) co_return;
    co_await G["greenlet_spawn"](G["_close_connection"], session.attr("sync_session"_n));
}

// Whether ending a session failed because its data source went away (the
// rollback of a connection that a restart or a termination took): the request's
// work is done, and often its reply sent, so that is said at DEBUG, without a
// trace, and the pool drops the connection. The outage itself is said by the
// next request that meets it.
bool connection_gone(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) return false;
        py::object source = vn::import("varnolith_core.exception.faultwire").attr("_outage_source"_n)(e.value());
        if (source.is_none()) return false;
        G["logging"].attr("debug"_n)(vn::str("数据源 ", source, " 的会话结束时连接已断开 (请求已完成): ",
                                             vn::type_name(e.value()), ": ", e.value()));
        return true;
    } catch (...) {
        return false;
    }
}

// Where a session of "Auth" opened for a request keeps that request (in its
// `info`): the sign-in reads the client's address there.
constexpr const char* REQUEST_CONNECTION = "varnolith_connection";

// A session of the data source `name` on `engine`: of the primary alone, or,
// where the data source has replicas, one whose framework reads (every
// statement, with read_only) go to a replica (replicaroute).
py::object open_session(py::object engine, py::object name, bool read_only) {
    py::object replicas = G["DatabaseEngine"]().attr("get_replica_set"_n)(name);
    if (replicas.is_none()) return G["AsyncSession"](engine);
    return G["replicaroute"].attr("open_session"_n)(engine, replicas, py::bool_(read_only));
}

// async with AsyncSession(engine) as session: yield session
// The engine is taken from cls.<engine_getter>(*args) at the first step, not before.
vn::async_gen yield_session(py::object cls, py::str engine_getter, py::tuple args, py::object connection,
                            py::str name, py::bool_ read_only) {
    py::object engine = cls.attr(engine_getter)(*args);
    vn::async_with scope(open_session(engine, name, read_only.cast<bool>()));
    py::object session = co_await scope.enter();
    if (!connection.is_none()) session.attr("info"_n)[REQUEST_CONNECTION] = connection;
    std::exception_ptr failure;
    try {
        co_yield session;
    } catch (...) {
        failure = vn::caught();
    }
    try {
        co_await give_back_connection(session);
    } catch (...) {
        std::exception_ptr e = vn::caught();
        if (!failure && !connection_gone(e)) failure = e;
    }
    if (failure) {
        co_await scope.exit(failure);
        co_return;
    }
    try {
        co_await scope.exit(failure);
    } catch (...) {
        std::exception_ptr e = vn::caught();
        if (!connection_gone(e)) std::rethrow_exception(e);
    }
}

vn::async_gen get_async_session(py::object cls, py::str database_config_name, py::bool_ read_only) {
    return yield_session(cls, py::str("get_async_engine"), py::make_tuple(database_config_name), py::none(),
                         database_config_name, read_only);
}

py::object get_auth_async_engine(py::object cls) { return cls.attr("get_async_engine"_n)(AUTH); }

py::object get_auth_engine(py::object cls) { return cls.attr("get_engine"_n)(AUTH); }

vn::async_gen get_auth_async_session(py::object cls, py::object connection) {
    return yield_session(cls, py::str("get_auth_async_engine"), py::tuple(), connection, py::str(AUTH),
                         py::bool_(false));
}

// ---- the session of the user lookup ------------------------------------------------------

// Marks, in a session's `info`, that the user lookup is the only one of its request to use
// it; the mark holds the engine the session was opened on.
constexpr const char* LOOKUP_ONLY = "varnolith_lookup_only";

// Whether a dependency in FastAPI's tree of a route's dependencies, other than
// the user lookup (`lookup`) and what it depends on, takes the session of "Auth".
bool takes_auth_session(py::handle dependant, py::handle auth_session, py::handle lookup) {
    for (py::handle dependency : dependant.attr("dependencies"_n)) {
        py::object call = dependency.attr("call"_n);
        if (vn::equal(call, lookup)) continue;
        if (vn::equal(call, auth_session) || takes_auth_session(dependency, auth_session, lookup)) return true;
    }
    return false;
}

// The same, worked out at a route's first request and kept on the route.
// Unknown routes count as taking it.
constexpr const char* ROUTE_TAKES = "_varnolith_takes_auth_session";

bool route_takes_auth_session(py::handle route, py::handle lookup) {
    if (route.is_none() || !vn::hasattr(route, "dependant"_n)) return true;
    py::object answer = vn::getattr(route, ROUTE_TAKES, py::none());
    if (answer.is_none()) {
        answer = py::bool_(takes_auth_session(route.attr("dependant"_n),
                                              G["DBEngineService"].attr("get_auth_async_session"_n), lookup));
        route.attr(ROUTE_TAKES) = answer;
    }
    return answer.ptr() == Py_True;
}

// PostgreSQL begins a transaction before a SELECT, and ending it is one more
// round trip; its asynchronous drivers switch to autocommit without one. A
// lookup that has its session alone reads there without a transaction: its
// SELECT is the only round trip, and the connection goes back as it came.
// (SQLite begins none for a SELECT; elsewhere the switch itself costs a trip.)
// Not with row-level security on: the lookup's tenant is carried by its
// transaction, which autocommit would end before the SELECT.
// The autocommit engine is made once per engine and kept on its synchronous
// core; it shares the engine's pool.
constexpr const char* AUTOCOMMIT_ENGINE = "_varnolith_autocommit";

py::object autocommit_engine(py::object async_engine) {
    py::object core = async_engine.attr("sync_engine"_n);
    py::object engine = vn::getattr(core, AUTOCOMMIT_ENGINE, py::none());
    if (engine.is_none()) {
        engine = vn::call(async_engine.attr("execution_options"_n), "isolation_level"_kw = "AUTOCOMMIT");
        core.attr(AUTOCOMMIT_ENGINE) = engine;
    }
    return engine;
}

// Before the user lookup `lookup` (the dependency FastAPI solved for the request
// on `connection`) reads on the request's session of "Auth": the session is
// marked as the lookup's own when nothing else of the request's route takes it
// and nothing has begun a transaction on it yet.
void mark_lookup_session(py::object connection, py::object session, py::object lookup) {
    if (!vn::truth(session.attr("in_transaction"_n)()) &&
        !route_takes_auth_session(connection.attr("scope"_n).attr("get"_n)("route"), lookup)) {
        py::object engine = session.attr("bind"_n);
        session.attr("info"_n)[LOOKUP_ONLY] = engine;
        if (py::isinstance(engine, G["AsyncEngine"]) && vn::equal(engine.attr("dialect"_n).attr("name"_n), "postgresql") &&
            !vn::truth(G["RowSecurity"].attr("enabled"_n)())) {
            session.attr("bind"_n) = autocommit_engine(engine);
        }
    }
}

// After the user lookup: a session that is the lookup's own gives its connection
// back to the pool now, not when the request ends; any other is left as it is.
vn::coro<void> release_lookup_session(py::object session) {
    py::object info = vn::getattr(session, "info"_n, py::none());
    py::object engine = info.is_none() ? py::none() : info.attr("pop"_n)(LOOKUP_ONLY, py::none());
    if (engine.is_none()) co_return;
    co_await give_back_connection(session);
    co_await session.attr("close"_n)();
    session.attr("bind"_n) = engine;  // the session's own engine again
}

}  // namespace

VN_MODULE(sessiondesk, m) {
    G.bind(m);
    m.from("typing", {"AsyncGenerator"});
    m.from("sqlalchemy", {"Engine"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine"});
    m.from("sqlalchemy.util", {"greenlet_spawn"});
    m.from("sqlmodel.ext.asyncio.session", {"AsyncSession"});
    m.from("starlette.requests", {"HTTPConnection"});
    m.from("varnolith_core.engine.sqlpool", {"DatabaseEngine"});
    m.import_as("varnolith_core.engine.replicaroute", "replicaroute");
    m.from("varnolith_core.engine.replicaroute", {"RoutedSession", "transaction_connections"});
    m.from("varnolith_core.tools.rowfence", {"RowSecurity"});
    m.from("varnolith_core.logger.logging_", {"logging"});

    vn::class_ service(m, "DBEngineService");
    service.doc(R"(数据库引擎与异步会话服务

The engines and sessions of the data sources under storage.database, by name:

    db: AsyncSession = Depends(DBEngineService.get_auth_async_session)   # a route's session of "Auth"
    engine = DBEngineService.get_engine("Library")                        # the synchronous engine

get_async_session(name) and get_auth_async_session() are async generators
(FastAPI dependencies) of one AsyncSession, closed when the request ends and
its work rolled back unless committed. A name that no enabled data source has
raises KeyError.)");
    service.classmethod("get_async_engine", "(cls, database_config_name: str) -> AsyncEngine", get_async_engine);
    service.classmethod("get_engine", "(cls, database_config_name: str) -> Engine", get_engine);
    service.classmethod("get_async_session",
                        "(cls, database_config_name: str, read_only: bool = False) -> AsyncGenerator[AsyncSession, None]",
                        get_async_session);
    service.doc("get_async_session", "One AsyncSession of the data source database_config_name (an async generator). "
                                     "On a data source with replicas, the framework's reads on it go to a replica that "
                                     "has replayed the acting user's last write; with read_only=True every statement "
                                     "does, in a read-only transaction (on the primary when no replica can serve).");
    service.classmethod("get_auth_async_engine", "(cls) -> AsyncEngine", get_auth_async_engine);
    service.classmethod("get_auth_engine", "(cls) -> Engine", get_auth_engine);
    service.classmethod("get_auth_async_session",
                        "(cls, connection: HTTPConnection = None) -> AsyncGenerator[AsyncSession, None]",
                        get_auth_async_session);
    service.doc("get_auth_async_session",
                "A dependency: the request's one AsyncSession of \"Auth\", the one the token check reads the user "
                "row on. FastAPI passes the request as connection: the session keeps it, and the sign-in on it "
                "counts failures by the request's client address too.");
    service.finish();

    vn::def(m, "mark_lookup_session", "(connection: HTTPConnection, session: AsyncSession, lookup) -> None",
            mark_lookup_session);
    vn::def(m, "release_lookup_session", "(session: AsyncSession) -> None", release_lookup_session);
    vn::def(m, "open_session", "(engine: AsyncEngine, name: str, read_only: bool = False) -> AsyncSession",
            [](py::object engine, py::object name, py::bool_ read_only) {
                return open_session(engine, name, read_only.cast<bool>());
            });
    vn::def(m, "_close_connection", "(sync_session) -> None", close_connection);
    vn::def(m, "give_back_connection", "(session: AsyncSession) -> None", give_back_connection);
}
