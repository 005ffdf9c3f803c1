// RowSecurity: PostgreSQL's row-level security under the session-level tenant
// isolation (auth.tenant.row_security).
//
// The session-level isolation keeps ORM statements to the tenant; text SQL, a
// Connection taken from a session and a raw driver cursor are not looked into.
// With row_security on, every tenant-scoped table (one with a tenant_id column)
// gets a policy that admits a row only when its tenant_id is the tenant that the
// transaction carries, and every table whose rows belong to such a table's by
// their key (a joined subclass's table; a table whose whole primary key is a
// foreign key to its primary key) one that admits a row while its parent row
// is visible:
//
//   - each transaction of a session carries the context's tenant, set once when
//     its outermost transaction begins (set_config(..., true): it ends with the
//     transaction); a savepoint takes nothing and changes nothing; a
//     transaction with no context bound carries none and sees no tenant rows;
//   - under TenantManager.disable() the transaction runs as the bypass role
//     instead (the login role's name with "_bypass": NOLOGIN BYPASSRLS, the
//     login role a member of it, granted what the login role may do on the
//     tables), the framework's own look across tenants; the policy holds no
//     bypass of its own, so that PostgreSQL joins it to the statement's own
//     tenant condition and tests it once per statement, not on every row;
//   - a statement in a transaction whose context has changed since it began is
//     refused before it runs: the database would keep to the tenant the
//     transaction carries while the ORM filters by the context's, and neither
//     would say so. The framework's sign-in and token check, which bind a user
//     in a transaction that may be open already, move it along (follow_context);
//   - a connection goes back to the pool without the framework's settings
//     (reset when it is returned), whatever a request set on it for its session;
//   - ENABLE and FORCE ROW LEVEL SECURITY on each table (FORCE binds its owner
//     too); a superuser or a BYPASSRLS role is bound by nothing, so a start
//     connecting as one is refused, naming the role and what to run, and so
//     is one whose bypass role is missing, lacks BYPASSRLS or the tables'
//     privileges, or is out of the login role's reach;
//   - development starts create the policies with the tables; other starts
//     check them and refuse, naming every table whose policy is missing;
//     `python -m varnolith_core.tools.rowfence_ddl` prints the SQL for a migration.
#include <vn/vn.hpp>

#include <utility>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* POLICY = "varnolith_tenant";
constexpr const char* CORE_PACKAGE = "varnolith_core";
constexpr const char* USER_MODELS = "varnolith_core.portal_auth.entity_table.auth_user";
constexpr const char* SETTING = "auth.tenant.row_security";
// The role of the framework's own work across tenants, as SQL: the login role's
// name with "_bypass" (roles belong to the whole server, so each login role has
// its own, and one application's bypass reaches no other's tables).
constexpr const char* BYPASS_ROLE = "session_user || '_bypass'";

// ---- the setting --------------------------------------------------------------------------

bool enabled() {
    py::object auth = G["AppConfig"].attr("auth"_n);
    if (auth.is_none()) return false;
    return vn::truth(vn::getattr(auth.attr("tenant"_n), "row_security"_n, py::bool_(false)));
}

// The start's own refusal (StartupError, a RuntimeError): one line, no traceback
// when uvicorn serves it, an `Error:` line of the command line.
[[noreturn]] void refuse_start(py::str reason) {
    G["logging"].attr("error"_n)(reason);
    vn::raise(vn::import("varnolith_core.app.lifehost").attr("StartupError"_n)(reason));
}

py::object backend_of(py::handle entry) { return G["make_url"](entry.attr("get_url"_n)()).attr("get_backend_name"_n)(); }

// Row security is PostgreSQL's, and it separates tenants: a data source of
// another database, or tenancy switched off, ends the start with one line.
void check_data_sources() {
    if (!enabled()) return;
    if (!vn::truth(G["AppConfig"].attr("auth"_n).attr("tenant"_n).attr("enabled"_n))) {
        refuse_start(py::str(vn::str(SETTING, ": 行级安全需要多租户 (auth.tenant.enabled: true)")));
    }
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("database"_n)) {
        if (!vn::truth(entry.attr("enabled"_n))) continue;
        py::object backend = backend_of(entry);
        if (!vn::equal(backend, "postgresql")) {
            refuse_start(vn::str(SETTING, ": 行级安全只支持 PostgreSQL，数据源 ", entry.attr("name"_n), " 是 ", backend,
                                 "；请关闭该设置，或把数据源换成 PostgreSQL"));
        }
    }
}

// ---- each transaction carries its tenant -----------------------------------------------------

// The statement that sets a transaction's tenant and role (the login role, or
// the bypass role where the bypass is 'on'), in the driver's own parameter
// style, with its parameters; null where the style is another (the statement
// then goes through SQLAlchemy). The role is set either way: a transaction
// runs as the role its context asks for, whatever the connection's session
// was switched to before it.
std::pair<py::object, py::object> carry_statement(py::handle paramstyle, py::str tenant, py::str bypass) {
    auto statement = [](const char* first, const char* second) -> py::object {
        return vn::str("SELECT set_config('varnolith.tenant_id', ", first, ", true), set_config('role', CASE WHEN ", second,
                       "::text = 'on' THEN ", BYPASS_ROLE, " ELSE 'none' END, true)");
    };
    if (vn::equal(paramstyle, "numeric_dollar")) return {statement("$1", "$2"), py::make_tuple(tenant, bypass)};
    if (vn::equal(paramstyle, "pyformat") || vn::equal(paramstyle, "format")) {
        return {statement("%s", "%s"), py::make_tuple(tenant, bypass)};
    }
    return {py::object(), py::object()};
}

// What the bound context carries into a transaction: (its tenant, '' for none;
// the bypass, 'on' under TenantManager.disable()).
std::pair<py::str, py::str> context_settings() {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    py::str tenant(""), bypass("off");
    if (!user.is_none()) {
        if (!vn::truth(user.attr("tenant_enabled"_n))) {
            bypass = py::str("on");
        } else if (!user.attr("tenant_id"_n).is_none()) {
            tenant = py::str(user.attr("tenant_id"_n));
        }
    }
    return {tenant, bypass};
}

// What a connection's transaction carries is noted on the connection, with the
// transaction it holds for and the context it was taken from: (tenant, bypass,
// transaction, the bound UserInfo, its tenant_id and tenant_enabled).
constexpr const char* CARRIED = "_varnolith_carried";

// The attributes of a bound UserInfo that decide what it carries, as objects:
// while the same UserInfo holds the same objects, it carries what it carried.
py::object context_marks(py::handle user) {
    if (user.is_none()) return py::none();
    return py::make_tuple(user.attr("tenant_id"_n), user.attr("tenant_enabled"_n));
}

// Whether the bound context is, object for object, the one noted: the common
// case, decided without building what it carries.
bool same_context(py::handle note) {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    if (!user.is(note[py::int_(3)])) return false;
    if (user.is_none()) return true;
    py::tuple marks = py::reinterpret_borrow<py::tuple>(note[py::int_(4)]);
    return py::object(user.attr("tenant_id"_n)).is(py::object(marks[0])) &&
           py::object(user.attr("tenant_enabled"_n)).is(py::object(marks[1]));
}

// The note of the transaction the connection is in now, or None.
py::object carried_now(py::handle connection) {
    py::object note = vn::getattr(connection, CARRIED, py::none());
    if (note.is_none() || !py::object(note[py::int_(2)]).is(connection.attr("get_transaction"_n)())) return py::none();
    return note;
}

// The same tenant and bypass, now in the bound UserInfo: noted, so that the
// transaction's statements are let through at once.
void note_context(py::handle connection, py::handle note) {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    py::setattr(connection, CARRIED,
                py::make_tuple(note[py::int_(0)], note[py::int_(1)], note[py::int_(2)], user, context_marks(user)));
}

// ---- asyncpg: the settings go with BEGIN --------------------------------------------------------

// SQLAlchemy's asyncpg adapter begins a transaction with its first statement,
// by a BEGIN of its own (asyncpg's Transaction.start, a simple query). With the
// setting on, an asyncpg engine's connections are CarryingConnection: carry()
// has the adapter begin the transaction at once, with the settings waiting on
// the driver's connection, which sends them in the same simple query as the
// BEGIN. The transaction carries its tenant at no round trip of its own, and is
// open from then on for the driver's connection too (a raw driver cursor).
constexpr const char* PENDING = "_varnolith_pending";

// A tenant that goes into the statement as it is, between quotes: letters,
// digits and _.:- only (ids, codes); any other goes as a parameter, in a
// statement of its own.
bool plain_setting(py::handle value) {
    std::string text = py::str(value);
    if (text.size() > 128) return false;
    for (char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
                     c == ':' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// asyncpg's Connection.execute: a BEGIN takes the settings waiting for it.
vn::coro<> carrying_execute(py::object self, py::object query, py::tuple args, py::object timeout) {
    py::object pending = vn::getattr(self, PENDING, py::none());
    if (!pending.is_none() && py::len(args) == 0 && PyUnicode_Check(query.ptr()) &&
        vn::truth(query.attr("startswith"_n)("BEGIN"))) {
        py::setattr(self, PENDING, py::none());
        py::str begin(query);
        if (!vn::truth(begin.attr("rstrip"_n)().attr("endswith"_n)(";"))) begin = vn::str(begin, ";");
        query = vn::str(begin, " ", pending);
    }
    co_return co_await vn::super(G["CarryingConnection"], self).attr("execute"_n)(query, *args, py::arg("timeout") = timeout);
}

// The class, made the first time an engine asks for it (asyncpg is an extra).
py::object carrying_connection() {
    py::object made = G.dict().attr("get"_n)("CarryingConnection");
    if (!made.is_none()) return made;
    vn::module m = G.owner();
    vn::class_ connection(m, "CarryingConnection", py::make_tuple(vn::import("asyncpg").attr("Connection"_n)));
    connection.doc("asyncpg 连接：事务的租户与 BEGIN 同一次发送（auth.tenant.row_security）\n\n"
                   "The settings waiting for the transaction's BEGIN go in BEGIN's own simple query.");
    connection.method("execute", "(self, query: 'str', *args, timeout: 'Optional[float]' = None) -> 'str'",
                      carrying_execute);
    return connection.finish();
}

// The arguments an asyncpg engine connects with: with the setting on, its
// connections are CarryingConnection, unless the host names a class of its own
// (its transactions then take their settings by a statement of their own).
py::object connect_args(py::object url, py::object arguments) {
    if (!enabled() || !vn::equal(G["make_url"](url).attr("get_dialect"_n)().attr("driver"_n), "asyncpg")) {
        return arguments;
    }
    if (vn::contains(arguments, "connection_class")) return arguments;
    py::dict copied;  // the caller's own arguments stay as they are
    for (auto item : py::reinterpret_borrow<py::dict>(arguments)) copied[item.first] = item.second;
    copied["connection_class"] = carrying_connection();
    return copied;
}

// The adapter begins the connection's transaction now, its BEGIN taking the
// tenant and bypass. False where they were not taken (another connection
// class, a transaction begun already or none to begin, a tenant that is not
// plain, a BEGIN that failed or did not come this way): they then go by a
// statement of their own, which also meets a failure as any statement does.
bool with_begin(py::handle connection, py::str tenant, py::str bypass) {
    py::object made = G.dict().attr("get"_n)("CarryingConnection");
    if (made.is_none() || !plain_setting(tenant)) return false;
    py::object pooled = connection.attr("connection"_n);
    py::object driver = pooled.attr("driver_connection"_n);
    if (!py::isinstance(driver, made)) return false;
    py::object adapter = pooled.attr("dbapi_connection"_n);
    if (!vn::getattr(adapter, "_transaction"_n, py::bool_(true)).is_none()) return false;  // begun already
    if (vn::truth(vn::getattr(adapter, "autocommit"_n, py::bool_(true)))) return false;     // none to begin
    py::object start = vn::getattr(adapter, "_start_transaction"_n, py::none());
    if (start.is_none()) return false;
    // SET LOCAL, a utility statement, costs the server a few microseconds where a
    // SELECT of set_config() is parsed, planned and answered with a row; the
    // bypass role's name is the server's to build, in a SELECT.
    py::setattr(driver, PENDING,
                vn::equal(bypass, "on")
                    ? vn::str("SET LOCAL varnolith.tenant_id = '", tenant, "'; SELECT set_config('role', ", BYPASS_ROLE, ", true);")
                    : vn::str("SET LOCAL varnolith.tenant_id = '", tenant, "'; SET LOCAL ROLE NONE;"));
    bool taken = false;
    try {
        G["await_"](start());
        taken = vn::getattr(driver, PENDING, py::none()).is_none();
    } catch (py::error_already_set& e) {
        py::setattr(driver, PENDING, py::none());
        if (!vn::is_ordinary(e)) throw;
        return false;
    }
    py::setattr(driver, PENDING, py::none());
    return taken;
}

// Sets the tenant and bypass of the connection's transaction, noted first: the
// statement itself is one of the transaction's. With asyncpg, where the
// transaction is still to begin, they go with its BEGIN (above). Otherwise one
// statement, in the driver's own form, on the driver's own cursor: it runs for
// every transaction, and SQLAlchemy's execution (compiling, events, a result)
// would cost more than the statement. Where the driver fails it, it runs again
// through the connection, whose failures are SQLAlchemy's as any statement's
// are (a connection found dead is invalidated).
void carry(py::handle connection, py::str tenant, py::str bypass) {
    py::object user = G["_user_info"].attr("get"_n)(py::none());
    py::setattr(connection, CARRIED, py::make_tuple(tenant, bypass, connection.attr("get_transaction"_n)(), user,
                                                    context_marks(user)));
    if (with_begin(connection, tenant, bypass)) return;
    auto [statement, parameters] = carry_statement(connection.attr("dialect"_n).attr("paramstyle"_n), tenant, bypass);
    if (!statement) {
        py::dict values;
        values["tenant"] = tenant;
        values["bypass"] = bypass;
        connection.attr("execute"_n)(G["_CARRY"], values);
        return;
    }
    try {
        py::object cursor = connection.attr("connection"_n).attr("dbapi_connection"_n).attr("cursor"_n)();
        cursor.attr("execute"_n)(statement, parameters);
        cursor.attr("close"_n)();
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        connection.attr("exec_driver_sql"_n)(statement, parameters);
    }
}

// The after_begin listener of every session: the tenant of the bound context,
// or the bypass under TenantManager.disable(), for the outermost transaction
// that begins. SQLAlchemy tells of a savepoint's beginning too: it takes
// nothing (a setting made in a savepoint would outlast its release).
void carry_tenant(py::object, py::object transaction, py::object connection) {
    if (vn::truth(transaction.attr("nested"_n))) return;
    if (!vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return;
    auto [tenant, bypass] = context_settings();
    carry(connection, tenant, bypass);
}

// The session's transaction carries the bound context's tenant from now on: for
// the framework's steps that bind a user in a transaction the host may have
// begun already (the token check, the sign-in). Nothing where it carries it
// already, or where the setting is off.
void follow_context(py::object session) {
    if (!enabled()) return;
    py::object connection = session.attr("connection"_n)();  // begun with the context's tenant where none was open
    if (!vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return;
    auto [tenant, bypass] = context_settings();
    py::object note = carried_now(connection);
    if (!note.is_none() && vn::equal(note[py::int_(0)], tenant) && vn::equal(note[py::int_(1)], bypass)) {
        note_context(connection, note);
        return;
    }
    carry(connection, tenant, bypass);
}

// Whether follow_context(session) has nothing to do, decided without I/O (so
// without a greenlet): the setting is off, or the session's transaction holds a
// connection for its bind already and carries the bound context's tenant. False
// where that takes a look that may need the database.
bool carries_context(py::object session) {
    if (!enabled()) return true;
    py::object transaction = session.attr("get_transaction"_n)();
    if (transaction.is_none()) return false;
    py::object held = vn::getattr(transaction, "_connections"_n, py::none());
    if (!py::isinstance<py::dict>(held)) return false;
    py::object entry = held.attr("get"_n)(session.attr("get_bind"_n)(), py::none());
    if (entry.is_none()) return false;
    py::object connection = entry[py::int_(0)];
    if (!vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return true;
    py::object note = carried_now(connection);
    if (note.is_none()) return false;
    if (same_context(note)) return true;
    auto [tenant, bypass] = context_settings();
    if (!vn::equal(note[py::int_(0)], tenant) || !vn::equal(note[py::int_(1)], bypass)) return false;
    note_context(connection, note);
    return true;
}

// ---- a connection goes back to the pool clean ----------------------------------------------

// The mark of a pooled connection that was returned since the framework's
// settings were last reset on it, in its record's info.
constexpr const char* RETURNED = "_varnolith_returned";

// The framework's settings as a new connection has them, on the driver's own
// connection, outside any transaction (so that a rollback cannot bring them back).
void reset_now(py::handle driver_name, py::handle dbapi_connection) {
    if (vn::equal(driver_name, "asyncpg")) {
        // the driver's own connection, outside the adapter's transaction: its simple protocol takes both
        G["await_"](dbapi_connection.attr("driver_connection"_n).attr("execute"_n)(G["_RESET"]));
        return;
    }
    py::object autocommit = vn::getattr(dbapi_connection, "autocommit"_n, py::none());
    if (!autocommit.is_none()) dbapi_connection.attr("autocommit"_n) = py::bool_(true);
    py::object cursor = dbapi_connection.attr("cursor"_n)();
    try {
        cursor.attr("execute"_n)(G["_RESET"]);
    } catch (...) {
        cursor.attr("close"_n)();
        throw;
    }
    cursor.attr("close"_n)();
    if (autocommit.is_none()) {
        dbapi_connection.attr("commit"_n)();
    } else {
        dbapi_connection.attr("autocommit"_n) = autocommit;
    }
}

// A connection used outside a session's transaction (engine.connect(), an
// AUTOCOMMIT connection, start-up code) after it went back to the pool gets the
// framework's settings reset before its first statement: whatever a request set
// at the session level (SET, set_config(..., false)) does not reach the next
// user. A session's transaction needs nothing: it carries its own tenant and
// bypass, which stand over the session's settings for as long as it lasts.
void clean_if_returned(py::handle connection) {
    py::object pooled = connection.attr("connection"_n);
    py::object info;
    try {
        info = pooled.attr("info"_n);
    } catch (py::error_already_set& e) {
        // a connection being set up (the dialect's first look at the server) has no record in the pool yet
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return;
    }
    if (!vn::truth(info.attr("pop"_n)(RETURNED, py::bool_(false)))) return;
    reset_now(connection.attr("dialect"_n).attr("driver"_n), pooled.attr("dbapi_connection"_n));
}

// Every statement that PostgreSQL's dialects send through a cursor passes here
// first (SQLAlchemy's do_execute events, listened on the dialect: a listener on
// the engines' connection events would cost every connection SQLAlchemy's event
// dispatch at each step of each statement). A statement in a transaction whose
// context is no longer the one it carries is refused before it runs; savepoints
// are begun, released and rolled back whatever the context, and ending the
// transaction (no cursor) is always open. A statement outside a transaction
// that carries a tenant runs on a connection whose settings were reset.
void keep_to_carried(py::handle context) {
    if (context.is_none()) return;  // a default's pre-execution, inside its statement
    py::object connection = context.attr("root_connection"_n);
    py::object note = carried_now(connection);
    if (note.is_none()) {
        clean_if_returned(connection);
        return;
    }
    if (same_context(note)) return;
    auto [tenant, bypass] = context_settings();
    if (vn::equal(note[py::int_(0)], tenant) && vn::equal(note[py::int_(1)], bypass)) return;
    py::object compiled = vn::getattr(context, "compiled"_n, py::none());
    if (!compiled.is_none() && py::isinstance(compiled.attr("statement"_n), G["_SAVEPOINTS"])) return;
    auto said = [](py::handle tenant, py::handle bypass) -> py::str {
        if (vn::equal(bypass, "on")) return py::str("TenantManager.disable()");
        if (!vn::truth(tenant)) return py::str("未绑定用户");
        return vn::str("租户 ", tenant);
    };
    vn::raise(vn::call(G["ServiceErrorException"],
        "message"_kw = vn::str("事务开始后当前用户或租户已改变（事务: ", said(note[py::int_(0)], note[py::int_(1)]),
                               "，当前: ", said(tenant, bypass), "），语句未执行"),
        "errors"_kw = py::str("行级安全下，事务在开始时取得当前上下文的租户，保存点不改变它；"
                              "请在会话的第一条语句之前绑定用户（TenantManager.set / disable），"
                              "或先结束事务（commit / rollback），或改用新的会话")));
}

// The dialect's do_execute and do_executemany (cursor, statement, parameters,
// context) and do_execute_no_params (cursor, statement, context): None, so that
// the dialect executes the statement.
void keep_to_carried_with(py::object, py::object, py::object, py::object context) { keep_to_carried(context); }
void keep_to_carried_bare(py::object, py::object, py::object context) { keep_to_carried(context); }

// The reset listener of a PostgreSQL engine's pool: the connection is marked as
// returned, and its settings are reset when it is next used outside a session's
// transaction (above), not on every return: a session, which most requests use,
// pays no round trip for it. A connection that is being discarded is left alone.
void reset_settings(py::object dbapi_connection, py::object record, py::object state) {
    if (vn::truth(state.attr("terminate_only"_n)) || !vn::truth(state.attr("asyncio_safe"_n))) return;
    if (!vn::truth(state.attr("transaction_was_reset"_n))) dbapi_connection.attr("rollback"_n)();
    record.attr("info"_n)[py::str(RETURNED)] = py::bool_(true);
}

// The pool of a PostgreSQL engine (or of an AsyncEngine's core) marks every
// connection returned to it, when the setting is on.
void clean_on_return(py::object engine) {
    if (!enabled()) return;
    py::object core = vn::getattr(engine, "sync_engine"_n, engine);
    if (!vn::equal(core.attr("dialect"_n).attr("name"_n), "postgresql")) return;
    G["event"].attr("listen"_n)(core, "reset", G["_mark_returned"]);
}

// Listens on every session once, when the setting is on.
void install() {
    if (!enabled() || vn::truth(G["_installed"].attr("get"_n)("done", py::bool_(false)))) return;
    G["event"].attr("listen"_n)(G["Session"], "after_begin", G["_carry_tenant"]);
    for (const char* name : {"do_execute", "do_executemany"}) {
        G["event"].attr("listen"_n)(G["PGDialect"], name, G["_keep_to_carried"]);
    }
    G["event"].attr("listen"_n)(G["PGDialect"], "do_execute_no_params", G["_keep_to_carried_bare"]);
    G["_installed"]["done"] = py::bool_(true);
}

// Lifts the policies for the statements that follow in the transaction of
// `connection` (the framework's own look at other tenants' rows), by switching
// it to the bypass role; the role it ran as before, for restore(). None where
// row security does not apply.
py::object lift(py::object connection) {
    if (!enabled() || !vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return py::none();
    return connection.attr("execute"_n)(G["_LIFT"]).attr("scalar"_n)();
}

void restore(py::object connection, py::object previous) {
    if (previous.is_none()) return;
    py::dict values;
    values["role"] = previous;
    connection.attr("execute"_n)(G["_RESTORE"], values);
}

// function(*args) with the policies lifted for the transaction of `connection`,
// restored after it, also when it fails (a restore that fails with the
// transaction is left: the transaction is rolled back, bypass and all).
py::object run_lifted(py::object connection, py::object function, py::args args) {
    py::object previous = lift(connection);
    py::object answer;
    try {
        answer = function(*args);
    } catch (...) {
        std::exception_ptr failure = vn::caught();
        try {
            restore(connection, previous);
        } catch (py::error_already_set&) {
        }
        std::rethrow_exception(failure);
    }
    restore(connection, previous);
    return answer;
}

// ---- the policies ---------------------------------------------------------------------------

py::object pg_dialect() { return G["postgresql"].attr("dialect"_n)(); }

// "schema"."table" as PostgreSQL names it (the table alone without a schema).
py::str qualified(py::handle schema, py::handle name) {
    py::object preparer = pg_dialect().attr("identifier_preparer"_n);
    py::str table = preparer.attr("quote"_n)(name);
    if (schema.is_none() || !vn::truth(schema)) return table;
    return vn::str(preparer.attr("quote_schema"_n)(schema), ".", table);
}

// Whether a table holds tenants itself: a tenant_id column (views, "v_" tables, aside).
bool holds_tenants(py::handle table) {
    if (vn::truth(py::str(table.attr("name"_n)).attr("startswith"_n)("v_"))) return false;
    return vn::contains(table.attr("c"_n), "tenant_id");
}

// The tables of a metadata that hold tenants.
py::list tenant_tables(py::object metadata) {
    py::list tables;
    for (py::handle table : metadata.attr("sorted_tables"_n)) {
        if (holds_tenants(table)) tables.append(table);
    }
    return tables;
}

// ---- tables whose rows belong to a tenant through their key --------------------------------------
//
// A joined subclass's table has no tenant_id: its rows are its base's, key for
// key. The same goes for any table whose whole primary key is a foreign key to
// the whole primary key of a table with tenants. Such a table's policy admits a
// row while its parent's row is there to see: the subquery on the parent runs
// under the parent's own policy, which keeps it to the transaction's tenant.

// The mappers of every registry there is (SQLAlchemy keeps no public list of
// its registries; without this one the foreign keys alone decide).
py::list all_mappers() {
    py::list found;
    py::object every = vn::getattr(vn::import("sqlalchemy.orm").attr("mapperlib"_n), "_all_registries"_n, py::none());
    if (every.is_none()) return found;
    for (py::handle registry : every()) {
        for (py::handle mapper : registry.attr("mappers"_n)) found.append(mapper);
    }
    return found;
}

// (parent table, [(column, the parent's column)]) that ties `table` to its
// parent, or None: a joined subclass's table to its base's by the inheritance's
// join condition, else the table's whole primary key as a foreign key to the
// whole primary key of another table.
py::object direct_tie(py::handle table, py::handle mappers) {
    py::object table_class = G["Table"];
    for (py::handle mapper : mappers) {
        if (!py::object(mapper.attr("local_table"_n)).is(table)) continue;
        py::object inherits = mapper.attr("inherits"_n);
        if (inherits.is_none()) continue;
        py::object parent = inherits.attr("local_table"_n);
        if (parent.is(table) || !py::isinstance(parent, table_class)) continue;
        py::object condition = mapper.attr("inherit_condition"_n);
        if (condition.is_none()) continue;
        py::set own;
        for (py::handle column : table.attr("c"_n)) own.add(column);
        py::list pairs = vn::call(G["criterion_as_pairs"], condition, "consider_as_foreign_keys"_kw = own);
        py::list named;
        for (py::handle pair : pairs) {
            py::object theirs = pair[py::int_(0)], mine = pair[py::int_(1)];
            if (!py::object(theirs.attr("table"_n)).is(parent) || !py::object(mine.attr("table"_n)).is(table)) {
                named = py::list();
                break;
            }
            named.append(py::make_tuple(mine.attr("name"_n), theirs.attr("name"_n)));
        }
        if (py::len(named) > 0) return py::make_tuple(parent, named);
    }
    py::set key;
    for (py::handle column : table.attr("primary_key"_n).attr("columns"_n)) key.add(column);
    if (py::len(key) == 0) return py::none();
    for (py::handle constraint : table.attr("foreign_key_constraints"_n)) {
        py::object parent;
        try {
            parent = constraint.attr("referred_table"_n);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            continue;  // a foreign key to a table the metadata does not hold
        }
        if (parent.is(table)) continue;
        py::set local, referred, parent_key;
        py::list named;
        for (py::handle element : constraint.attr("elements"_n)) {
            py::object column = element.attr("parent"_n), target = element.attr("column"_n);
            local.add(column);
            referred.add(target);
            named.append(py::make_tuple(column.attr("name"_n), target.attr("name"_n)));
        }
        for (py::handle column : parent.attr("primary_key"_n).attr("columns"_n)) parent_key.add(column);
        if (vn::equal(local, key) && vn::equal(referred, parent_key)) return py::make_tuple(parent, named);
    }
    return py::none();
}

// The tie of a table whose parent holds tenants, directly or through its own
// tie; None for any other.
py::object tie_among(py::handle table, py::handle mappers, int depth) {
    if (holds_tenants(table) || depth > 32) return py::none();
    if (vn::truth(py::str(table.attr("name"_n)).attr("startswith"_n)("v_"))) return py::none();
    py::object tie = direct_tie(table, mappers);
    if (tie.is_none()) return tie;
    py::object parent = tie[py::int_(0)];
    if (holds_tenants(parent) || !tie_among(parent, mappers, depth + 1).is_none()) return tie;
    return py::none();
}

// (parent table, [its columns], [the parent's columns]) of a table whose rows
// belong to a tenant through its key, else None.
py::object key_tie(py::object table) {
    py::object tie = tie_among(table, all_mappers(), 0);
    if (tie.is_none()) return tie;
    py::list columns, parent_columns;
    for (py::handle pair : tie[py::int_(1)]) {
        columns.append(pair[py::int_(0)]);
        parent_columns.append(pair[py::int_(1)]);
    }
    return py::make_tuple(tie[py::int_(0)], columns, parent_columns);
}

// Every table of a metadata that gets a policy: those with tenants, and those
// tied to one by their key, in the metadata's order.
py::list policy_tables(py::object metadata) {
    py::list mappers = all_mappers(), tables;
    for (py::handle table : metadata.attr("sorted_tables"_n)) {
        if (holds_tenants(table) || !tie_among(table, mappers, 0).is_none()) tables.append(table);
    }
    return tables;
}

// Whether an index, the primary key or a unique constraint of `table` begins
// with its tenant_id column: what a tenant's pages are read through.
bool tenant_indexed(py::object table) {
    py::list keyed;
    for (py::handle index : table.attr("indexes"_n)) keyed.append(index.attr("columns"_n));
    py::object unique = vn::import("sqlalchemy").attr("UniqueConstraint"_n);
    for (py::handle constraint : table.attr("constraints"_n)) {
        if (py::isinstance(constraint, unique)) keyed.append(constraint.attr("columns"_n));
    }
    keyed.append(table.attr("primary_key"_n).attr("columns"_n));
    for (py::handle columns : keyed) {
        py::list listed(py::reinterpret_borrow<py::object>(columns));
        if (!listed.empty() && vn::equal(listed[0].attr("name"_n), "tenant_id")) return true;
    }
    return false;
}

// What the policy admits: rows of the transaction's tenant. The setting is read
// in a subquery, which PostgreSQL evaluates once per statement rather than for
// every row; with nothing else in the policy, PostgreSQL joins the comparison
// to the statement's own tenant condition and tests the two once (a one-time
// filter), or serves it from an index on tenant_id. The bypass is a role.
py::str admitted(py::handle table) {
    py::object type = vn::call(table.attr("c"_n).attr("tenant_id"_n).attr("type"_n).attr("compile"_n), "dialect"_kw = pg_dialect());
    return vn::str("tenant_id = (SELECT NULLIF(current_setting('varnolith.tenant_id', true), '')::", type, ")");
}

// What the policy of a table tied to its parent admits: rows whose parent row
// the transaction may see. The parent goes by an alias other than the table's
// own name, and the table's columns are named with its table, so that neither
// is taken for the other's.
py::str tied_condition(py::handle table_name, py::handle parent, py::handle columns, py::handle parent_columns) {
    py::object preparer = pg_dialect().attr("identifier_preparer"_n);
    py::str own = preparer.attr("quote"_n)(table_name);
    py::str alias(vn::equal(table_name, "b") ? "p" : "b");
    py::list matched;
    py::list mine(py::reinterpret_borrow<py::object>(columns)), theirs(py::reinterpret_borrow<py::object>(parent_columns));
    if (py::len(mine) == 0 || py::len(mine) != py::len(theirs)) {
        vn::raise(PyExc_ValueError, vn::str("行级安全: ", table_name, " 与其父表的键列不对应"));
    }
    for (size_t i = 0; i < py::len(mine); ++i) {
        matched.append(vn::str(alias, ".", preparer.attr("quote"_n)(theirs[i]), " = ", own, ".", preparer.attr("quote"_n)(mine[i])));
    }
    return vn::str("EXISTS (SELECT 1 FROM ", parent, " ", alias, " WHERE ", py::str(" AND ").attr("join"_n)(matched), ")");
}

// ENABLE, FORCE, and the policy (dropped first, so that a migration may run
// them again) of a table named as PostgreSQL names it.
py::list policy_statements(py::str name, py::str condition) {
    py::list statements;
    statements.append(vn::str("ALTER TABLE ", name, " ENABLE ROW LEVEL SECURITY"));
    statements.append(vn::str("ALTER TABLE ", name, " FORCE ROW LEVEL SECURITY"));
    statements.append(vn::str("DROP POLICY IF EXISTS ", POLICY, " ON ", name));
    statements.append(vn::str("CREATE POLICY ", POLICY, " ON ", name, " USING (", condition, ") WITH CHECK (", condition, ")"));
    return statements;
}

// The policy's condition of a table (its parent under `schema` too where given).
py::str condition_of(py::object table, py::object schema) {
    if (holds_tenants(table)) return admitted(table);
    py::object tie = key_tie(table);
    if (tie.is_none()) {
        vn::raise(PyExc_ValueError,
                  vn::str("行级安全: ", table.attr("name"_n), " 既没有 tenant_id 列，也没有以主键连到有租户的表"));
    }
    py::object parent = tie[py::int_(0)];
    py::str parent_name = qualified(schema.is_none() ? py::object(parent.attr("schema"_n)) : schema, parent.attr("name"_n));
    return tied_condition(table.attr("name"_n), parent_name, tie[py::int_(1)], tie[py::int_(2)]);
}

// The statements of one table: ENABLE, FORCE, and its policy.
py::list table_ddl(py::object table, py::object schema) {
    py::str name = qualified(schema.is_none() ? py::object(table.attr("schema"_n)) : schema, table.attr("name"_n));
    return policy_statements(name, condition_of(table, schema));
}

// The statements of a table tied to `parent` by its key, by their names (the
// migrations' step): both under `schema`.
py::list tied_ddl(py::object table_name, py::object parent, py::object columns, py::object parent_columns,
                  py::object schema) {
    py::str name = qualified(schema, table_name), parent_name = qualified(schema, parent);
    return policy_statements(name, tied_condition(table_name, parent_name, columns, parent_columns));
}

// (enabled, forced, has the policy in its present form) of a table, or None
// when there is no such table. A policy of the earlier form, which held the
// bypass, counts as missing: it still admits its tenant's rows, but reads a
// setting that a transaction no longer sets, and tests each row.
py::object status_of(py::handle connection, py::handle name) {
    py::dict values;
    values["name"] = name;
    return connection.attr("execute"_n)(G["_STATUS"], values).attr("first"_n)();
}

// The names of the tables among `tables` (under `schema`, or their own) whose
// policy is missing or incomplete.
py::list missing_policies(py::object connection, py::list tables, py::object schema) {
    py::list missing;
    for (py::handle table : tables) {
        py::str name = qualified(schema.is_none() ? py::object(table.attr("schema"_n)) : schema, table.attr("name"_n));
        py::object status = status_of(connection, name);
        if (status.is_none() || !vn::truth(status[py::int_(0)]) || !vn::truth(status[py::int_(1)]) ||
            !vn::truth(status[py::int_(2)])) {
            missing.append(name);
        }
    }
    return missing;
}

// Development: the policies of a metadata's policy tables, where they are
// missing, created in the connection's transaction (the caller commits).
// Processes starting together take turns. Where `metadata` holds copies of the
// models' tables (the schema sync's, under the data source's schema), `source`
// is the models' own metadata: a joined subclass is known by its mapper, which
// maps the model's table, not the copy; the copies are found by name.
void create_policies(py::object connection, py::object metadata, py::object source) {
    if (!enabled() || !vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) return;
    py::list tables = policy_tables(source.is_none() ? metadata : source);
    if (py::len(tables) == 0) return;
    py::dict copies;  // name -> the table of `metadata` that stands for it
    for (py::handle table : metadata.attr("tables"_n).attr("values"_n)()) copies[table.attr("name"_n)] = table;
    connection.attr("exec_driver_sql"_n)("SELECT pg_advisory_xact_lock(hashtext('varnolith.row_security'))");
    for (py::handle table : tables) {
        py::object copy = source.is_none() ? py::reinterpret_borrow<py::object>(table)
                                           : copies.attr("get"_n)(table.attr("name"_n), py::none());
        if (copy.is_none()) continue;
        py::object schema = copy.attr("schema"_n);
        py::str name = qualified(schema, table.attr("name"_n));
        py::object status = status_of(connection, name);
        if (status.is_none()) continue;
        if (!vn::truth(status[py::int_(0)])) connection.attr("exec_driver_sql"_n)(vn::str("ALTER TABLE ", name, " ENABLE ROW LEVEL SECURITY"));
        if (!vn::truth(status[py::int_(1)])) connection.attr("exec_driver_sql"_n)(vn::str("ALTER TABLE ", name, " FORCE ROW LEVEL SECURITY"));
        if (!vn::truth(status[py::int_(2)])) {
            py::str condition = condition_of(py::reinterpret_borrow<py::object>(table), vn::truth(schema) ? schema : py::none());
            connection.attr("exec_driver_sql"_n)(vn::str("DROP POLICY IF EXISTS ", POLICY, " ON ", name));  // an older form
            connection.attr("exec_driver_sql"_n)(
                vn::str("CREATE POLICY ", POLICY, " ON ", name, " USING (", condition, ") WITH CHECK (", condition, ")"));
            G["logging"].attr("debug"_n)(vn::str("行级安全策略已创建: ", name));
        }
    }
}

// ---- the registries of the deployment ---------------------------------------------------------

// The schema that the registry's tables live in on its data source: that of the
// first table in creation order, as the schema sync places them.
py::object registry_schema(py::object registry) {
    py::list tables = registry.attr("metadata"_n).attr("sorted_tables"_n);
    if (py::len(tables) == 0) return py::none();
    py::object schema = tables[0].attr("schema"_n);
    return vn::truth(schema) ? schema : py::none();
}

// The schema registries: the core's ("Auth"), then those of the enabled route packages.
py::list registries() {
    vn::import(USER_MODELS);
    vn::import("varnolith_core.portal_enum.entity_table");
    py::list found;
    found.append(vn::import("varnolith_core.portal_auth").attr("auth_registry"_n));
    found.append(vn::import("varnolith_core.portal_enum").attr("enum_registry"_n));
    py::object scanner = vn::import("varnolith_core.tools.typeprobe").attr("ClassScanner"_n);
    for (py::handle entry : G["AppConfig"].attr("routers"_n)) {
        if (vn::equal(entry.attr("name"_n), CORE_PACKAGE) || !vn::truth(entry.attr("enabled"_n))) continue;
        py::dict instances = vn::call(scanner.attr("find_classes_instances"_n),
            "package_name"_kw = entry.attr("name"_n), "base_class"_kw = G["registry"], "predicate"_kw = py::none());
        for (py::handle registry : instances.attr("values"_n)()) found.append(registry);
    }
    return found;
}

// The data source settings entry of a name, or None.
py::object data_source(py::handle name) {
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("database"_n)) {
        if (vn::equal(entry.attr("name"_n), name)) return py::reinterpret_borrow<py::object>(entry);
    }
    return py::none();
}

// The SQL that turns row security on for every tenant-scoped table of the
// deployment's PostgreSQL data sources, for a migration.
py::str ddl() {
    py::list lines;
    lines.append(py::str("-- Row-level security of the tenant-scoped tables (auth.tenant.row_security)."));
    lines.append(py::str("BEGIN;"));
    for (py::handle item : registries()) {
        py::object registry = py::reinterpret_borrow<py::object>(item);
        py::list tables = policy_tables(registry.attr("metadata"_n));
        if (py::len(tables) == 0) continue;
        py::object name = vn::getattr(registry, "engine_name"_n, py::none());
        py::object entry = name.is_none() ? py::none() : data_source(name);
        if (!entry.is_none() && !vn::equal(backend_of(entry), "postgresql")) {
            lines.append(vn::str("-- data source ", name, ": not PostgreSQL, left out"));
            continue;
        }
        lines.append(vn::str("-- data source ", name));
        py::object schema = registry_schema(registry);
        for (py::handle table : tables) {
            for (py::handle statement : table_ddl(py::reinterpret_borrow<py::object>(table), schema)) {
                lines.append(vn::str(statement, ";"));
            }
        }
    }
    lines.append(py::str("COMMIT;"));
    return py::str("\n").attr("join"_n)(lines);
}

// ---- the start ---------------------------------------------------------------------------------

// The connecting role of a data source must be bound by the policies, and its
// bypass role must be there for the framework's own work: BYPASSRLS, and within
// the login role's reach (SET ROLE: membership, and from PostgreSQL 16 on the
// membership's SET option).
vn::coro<void> check_role(py::object name, py::object engine) {
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object row;
    std::exception_ptr failure;
    try {
        py::object result = co_await connection.attr("exec_driver_sql"_n)(vn::str(
            "SELECT r.rolname, r.rolsuper, r.rolbypassrls, b.name, o.rolname IS NOT NULL, "
            "coalesce(o.rolbypassrls, false), o.rolname IS NOT NULL AND CASE WHEN "
            "current_setting('server_version_num')::int >= 160000 THEN pg_has_role(r.oid, o.oid, 'SET') "
            "ELSE pg_has_role(r.oid, o.oid, 'MEMBER') END "
            "FROM pg_roles r CROSS JOIN (SELECT (", BYPASS_ROLE, ")::name AS name) b "
            "LEFT JOIN pg_roles o ON o.rolname = b.name WHERE r.rolname = session_user"));
        row = result.attr("first"_n)();
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    if (row.is_none()) co_return;
    py::str role = qualified(py::none(), row[py::int_(0)]);
    bool super = vn::truth(row[py::int_(1)]), bypasses = vn::truth(row[py::int_(2)]);
    if (super || bypasses) {
        refuse_start(vn::str(SETTING, ": 数据源 ", name, " 以角色 ", role, " 连接，该角色", super ? "是超级用户" : "有 BYPASSRLS",
                             "，不受行级安全策略约束；请改用普通角色连接，或执行 ALTER ROLE ", role, " NOSUPERUSER NOBYPASSRLS;"));
    }
    py::str bypass = qualified(py::none(), row[py::int_(3)]);
    py::str head = vn::str(SETTING, ": 数据源 ", name, " 的旁路角色 ", bypass);
    if (!vn::truth(row[py::int_(4)])) {
        refuse_start(vn::str(head, " 不存在（框架跨租户的操作以它执行）；请以超级用户执行 CREATE ROLE ", bypass,
                             " NOLOGIN BYPASSRLS; GRANT ", bypass, " TO ", role, ";"));
    }
    if (!vn::truth(row[py::int_(5)])) {
        refuse_start(vn::str(head, " 没有 BYPASSRLS；请以超级用户执行 ALTER ROLE ", bypass, " BYPASSRLS;"));
    }
    if (!vn::truth(row[py::int_(6)])) {
        refuse_start(vn::str(head, " 不能由角色 ", role, " 切换；请以超级用户执行 GRANT ", bypass, " TO ", role, ";"));
    }
}

// The names of the tables among `tables` (under `schema`, or their own) that
// the bypass role may not work on (see _PRIVILEGED), each with the role's name;
// tables not there yet aside.
py::list unprivileged_tables(py::object connection, py::list tables, py::object schema) {
    py::list lacking;
    for (py::handle table : tables) {
        py::str name = qualified(schema.is_none() ? py::object(table.attr("schema"_n)) : schema, table.attr("name"_n));
        py::dict values;
        values["name"] = name;
        py::object row = connection.attr("execute"_n)(G["_PRIVILEGED"], values).attr("first"_n)();
        if (!row.is_none() && !vn::truth(row[py::int_(0)])) lacking.append(py::make_tuple(name, row[py::int_(1)]));
    }
    return lacking;
}

// (tables whose policy is missing, looked for outside development only;
// tables the bypass role may not work on) of a metadata on its data source.
vn::coro<std::pair<py::object, py::object>> looked_at(py::object metadata, py::object engine_name, py::object schema,
                                                      bool policies) {
    py::list tenant = policy_tables(metadata);
    py::list all = metadata.attr("sorted_tables"_n);
    if (py::len(all) == 0) co_return std::pair<py::object, py::object>{py::list(), py::list()};
    py::object engine = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)().attr("get_async_engine"_n)(
        engine_name);
    vn::async_with scope(engine.attr("connect"_n)());
    py::object connection = co_await scope.enter();
    py::object missing = py::list(), lacking;
    std::exception_ptr failure;
    try {
        if (policies && py::len(tenant) > 0) {
            missing = co_await connection.attr("run_sync"_n)(G["_missing_policies"], tenant, schema);
        }
        lacking = co_await connection.attr("run_sync"_n)(G["_unprivileged_tables"], all, schema);
    } catch (...) {
        failure = vn::caught();
    }
    co_await scope.exit(failure);
    co_return std::pair<py::object, py::object>{missing, lacking};
}

// At start, with the setting on: every data source's role is bound by the
// policies and has its bypass role, which may work on every table of the
// registries and of the policy; outside development every tenant-scoped table
// has its policy.
vn::coro<void> check_start() {
    if (!enabled()) co_return;
    py::object databases = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)();
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("database"_n)) {
        if (!vn::truth(entry.attr("enabled"_n))) continue;
        py::object name = entry.attr("name"_n);
        co_await check_role(name, databases.attr("get_async_engine"_n)(name));
    }
    bool policies = !vn::equal(G["AppConfig"].attr("environment"_n).attr("model"_n), "dev");
    py::list missing;
    py::dict lacking;  // bypass role -> the tables it may not work on; data sources may log in as different roles
    py::list places;  // (metadata, data source, schema)
    for (py::handle registry : registries()) {
        places.append(py::make_tuple(registry.attr("metadata"_n), registry.attr("engine_name"_n),
                                     registry_schema(py::reinterpret_borrow<py::object>(registry))));
    }
    places.append(py::make_tuple(vn::import("varnolith_core.portal_auth.entity_table.auth_rule").attr("AuthRuleBase"_n).attr(
                                     "metadata"_n),
                                 "Auth", py::none()));
    for (py::handle place : places) {
        auto [without_policy, without_privileges] = co_await looked_at(place[py::int_(0)], place[py::int_(1)], place[py::int_(2)],
                                                                       policies);
        for (py::handle name : without_policy) missing.append(name);
        for (py::handle item : without_privileges) {
            py::object role = qualified(py::none(), item[py::int_(1)]);
            lacking.attr("setdefault"_n)(role, py::list()).attr("append"_n)(item[py::int_(0)]);
        }
    }
    if (py::len(missing) > 0) {
        refuse_start(vn::str(SETTING, ": 以下数据表缺少行级安全策略: ", py::str(", ").attr("join"_n)(missing),
                             "；请以表的所有者执行 varnolith row-security sql 打印的 SQL 恢复 (例如 varnolith row-security sql | psql -d <数据库>)；"
                             "尚未迁移的数据库由 varnolith db upgrade 建立策略，已迁移的数据库再次 upgrade 不会恢复被删除的策略"));
    }
    if (py::len(lacking) > 0) {
        py::list parts;
        for (auto [role, tables] : lacking) {
            parts.append(vn::str("旁路角色 ", role, " 缺少以下数据表的权限: ", py::str(", ").attr("join"_n)(tables)));
        }
        py::object grantee = py::len(lacking) == 1 ? py::reinterpret_borrow<py::object>((*lacking.begin()).first)
                                                   : py::str("<旁路角色>");
        refuse_start(vn::str(SETTING, ": ", py::str("；").attr("join"_n)(parts),
                             "；请以表的所有者对这些表执行 GRANT SELECT, INSERT, UPDATE, DELETE ON <表> TO ", grantee,
                             "; 对其序列执行 GRANT USAGE ON SEQUENCE <序列> TO ", grantee,
                             "; 以后新建的表由 ALTER DEFAULT PRIVILEGES 授权（见 README 的 Deploy）"));
    }
}

}  // namespace

VN_MODULE(rowfence, m) {
    G.bind(m);
    m.from("typing", {"Any", "Optional"});
    m.from("sqlalchemy", {"MetaData", "Table", "event", "text"});
    m.from("sqlalchemy.engine", {"Connection", "Engine"});
    m.from("sqlalchemy.ext.asyncio", {"AsyncEngine"});
    {
        // SQLAlchemy 2.1 names it await_; 2.0, await_only
        py::object util = vn::import("sqlalchemy.util");
        m.set("await_", vn::getattr(util, "await_"_n, util.attr("await_only"_n)));
    }
    m.from("sqlalchemy.sql.elements", {"SavepointClause", "RollbackToSavepointClause", "ReleaseSavepointClause"});
    m.from("varnolith_core.exception.faultkinds", {"ServiceErrorException"});
    m.from("sqlalchemy.dialects", {"postgresql"});
    m.from("sqlalchemy.dialects.postgresql.base", {"PGDialect"});
    m.from("sqlalchemy.engine", {"make_url"});
    m.from("sqlalchemy.orm", {"Session", "registry"});
    m.from("sqlalchemy.sql.util", {"criterion_as_pairs"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.app.callerscope", {"_user_info"});

    m.set("POLICY", py::str(POLICY));
    // One statement per transaction: its tenant ('' for none) and its role.
    m.set("_CARRY", G["text"](vn::str("SELECT set_config('varnolith.tenant_id', :tenant, true), set_config('role', "
                                      "CASE WHEN CAST(:bypass AS text) = 'on' THEN ", BYPASS_ROLE, " ELSE 'none' END, true)")));
    m.set("_LIFT", G["text"](vn::str("SELECT current_setting('role'), set_config('role', ", BYPASS_ROLE, ", true)")));
    m.set("_RESTORE", G["text"]("SELECT set_config('role', :role, true)"));
    m.set("_STATUS", G["text"]("SELECT c.relrowsecurity, c.relforcerowsecurity, EXISTS (SELECT 1 FROM pg_policy p "
                               "WHERE p.polrelid = c.oid AND p.polname = 'varnolith_tenant' "
                               "AND pg_get_expr(p.polqual, p.polrelid) NOT LIKE '%varnolith.bypass%') "
                               "FROM pg_class c WHERE c.oid = to_regclass(:name)"));
    // Whether the bypass role may do on a table what the framework's own work
    // does: its schema, the four statements, the sequences of its serial columns.
    m.set("_PRIVILEGED", G["text"](vn::str(
        "SELECT has_schema_privilege(b.role, c.relnamespace, 'USAGE') "
        "AND has_table_privilege(b.role, c.oid, 'SELECT') AND has_table_privilege(b.role, c.oid, 'INSERT') "
        "AND has_table_privilege(b.role, c.oid, 'UPDATE') AND has_table_privilege(b.role, c.oid, 'DELETE') "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend d JOIN pg_class s ON s.oid = d.objid AND s.relkind = 'S' "
        "WHERE d.classid = 'pg_class'::regclass AND d.refobjid = c.oid AND d.deptype = 'a' "
        "AND NOT has_sequence_privilege(b.role, s.oid, 'USAGE')), b.role "
        "FROM pg_class c, (SELECT (", BYPASS_ROLE, ")::name AS role) b "
        "WHERE c.oid = to_regclass(:name) AND c.relkind IN ('r', 'p')")));
    m.set("_installed", py::dict());
    m.set("_SAVEPOINTS", py::make_tuple(G["SavepointClause"], G["RollbackToSavepointClause"], G["ReleaseSavepointClause"]));
    // What a connection returned to the pool is reset by.
    m.set("_RESET", py::str("RESET varnolith.tenant_id; RESET ROLE"));

    vn::class_ security(m, "RowSecurity");
    security.doc(R"(PostgreSQL 行级安全：租户隔离的第二道防线（auth.tenant.row_security）

With auth.tenant.row_security on, every tenant-scoped table carries a policy
that admits a row only when its tenant_id is the tenant of the transaction (a
table tied to one by its key, a joined subclass's, one that admits a row while
its parent row is visible),
which each session sets when its outermost transaction begins (under
TenantManager.disable() the transaction runs as the login role's bypass role,
"<role>_bypass", NOLOGIN BYPASSRLS); a savepoint takes nothing, a statement in a
transaction whose context has changed since is refused, and a connection
returned to the pool is reset. Text SQL, Core statements, a session's
Connection and a raw driver cursor are then kept to the tenant by the
database itself.

    print(RowSecurity.ddl())   # python -m varnolith_core.tools.rowfence_ddl)");
    security.staticmethod("enabled", "() -> bool", enabled);
    security.doc("enabled", "Whether auth.tenant.row_security is on.");
    security.staticmethod("check_data_sources", "() -> None", check_data_sources);
    security.doc("check_data_sources", "With the setting on: refuses (RuntimeError) a data source that is not PostgreSQL, "
                                       "or tenancy switched off.");
    security.staticmethod("install", "() -> None", install);
    security.doc("install", "With the setting on: every session's transaction carries the context's tenant from now on.");
    security.staticmethod("carries_context", "(session: Session) -> bool", carries_context);
    security.doc("carries_context", "Whether follow_context(session) has nothing to do, told without a statement "
                                    "(False where telling takes one).");
    security.staticmethod("follow_context", "(session: Session) -> None", follow_context);
    security.doc("follow_context", "With the setting on: the session's transaction carries the bound context's tenant "
                                   "from now on (begun with it where none is open).");
    security.staticmethod("connect_args", "(url: Any, connect_args: dict) -> dict", connect_args);
    security.doc("connect_args", "The arguments an asyncpg engine connects with: with the setting on, its transactions "
                                 "send their tenant with their BEGIN.");
    security.staticmethod("clean_on_return", "(engine: 'Engine | AsyncEngine') -> None", clean_on_return);
    security.doc("clean_on_return", "With the setting on, for a PostgreSQL engine: every connection returned to its "
                                    "pool is reset to no tenant and no bypass before it is next used outside a "
                                    "session's transaction.");
    security.staticmethod("lift", "(connection: Connection) -> Optional[str]", lift);
    security.doc("lift", "Lifts the policies for the rest of the connection's transaction; what restore() takes back.");
    security.staticmethod("restore", "(connection: Connection, previous: Optional[str]) -> None", restore);
    security.staticmethod("run_lifted", "(connection: Connection, function: Callable, *args: Any) -> Any", run_lifted);
    security.doc("run_lifted", "function(*args) with the policies lifted for the connection's transaction, restored after.");
    security.staticmethod("tenant_tables", "(metadata: MetaData) -> list", tenant_tables);
    security.doc("tenant_tables", "The tables of the metadata that have a tenant_id column (views aside).");
    security.staticmethod("key_tie", "(table: Table) -> Optional[tuple]", key_tie);
    security.doc("key_tie", "(parent table, [the table's key columns], [the parent's]) of a table whose rows belong to a "
                            "tenant through its key (a joined subclass's table, or one whose whole primary key is a "
                            "foreign key to such a table's or a tenant-scoped table's primary key); else None.");
    security.staticmethod("policy_tables", "(metadata: MetaData) -> list", policy_tables);
    security.doc("policy_tables", "The tables of the metadata that get a policy: the tenant-scoped ones and those tied "
                                  "to one by their key.");
    security.staticmethod("tenant_indexed", "(table: Table) -> bool", tenant_indexed);
    security.doc("tenant_indexed", "Whether an index, the primary key or a unique constraint of the table begins with tenant_id.");
    security.staticmethod("table_ddl", "(table: Table, schema: 'Optional[str]' = None) -> list", table_ddl);
    security.doc("table_ddl", "The statements that put the policy on one table (under `schema`, else its own; a table "
                              "tied by its key, its parent under the same).");
    security.staticmethod("tied_ddl",
                          "(table_name: str, parent: str, key: list, parent_key: list, schema: 'Optional[str]' = None) -> list",
                          tied_ddl);
    security.doc("tied_ddl", "The statements that put the policy on a table tied by `key` to `parent`'s `parent_key` "
                             "(both under `schema`).");
    security.staticmethod("create_policies",
                          "(connection: Connection, metadata: MetaData, source: 'Optional[MetaData]' = None) -> None",
                          create_policies);
    security.doc("create_policies", "Creates the missing policies of the metadata's policy tables (uncommitted); where "
                                       "the metadata holds copies of the models' tables, `source` is the models' own.");
    security.staticmethod("missing_policies", "(connection: Connection, tables: list, schema: 'Optional[str]' = None) -> list",
                          missing_policies);
    security.doc("missing_policies", "The names of the tables whose policy is missing or incomplete.");
    security.staticmethod("ddl", "() -> str", ddl);
    security.doc("ddl", "The SQL that turns row security on for every tenant-scoped table of the deployment, and every table "
                        "tied to one by its key, for a migration.");
    security.staticmethod("check_start", "() -> None", check_start);
    security.doc("check_start", "At start: refuses a role that policies do not bind, and outside development tables "
                                "(tenant-scoped, or tied to one by their key) whose policy is missing.");
    security.finish();

    m.set("_carry_tenant", vn::function(m, "_carry_tenant", "(session, transaction, connection) -> None", carry_tenant));
    m.set("_keep_to_carried", vn::function(m, "_keep_to_carried", "(cursor, statement, parameters, context) -> None",
                                           keep_to_carried_with));
    m.set("_keep_to_carried_bare", vn::function(m, "_keep_to_carried_bare", "(cursor, statement, context) -> None",
                                                keep_to_carried_bare));
    m.set("_mark_returned", vn::function(m, "_mark_returned", "(dbapi_connection, connection_record, reset_state) -> None",
                                         reset_settings));
    m.set("_missing_policies", G["RowSecurity"].attr("missing_policies"_n));
    m.set("_unprivileged_tables", vn::function(m, "_unprivileged_tables", "(connection, tables, schema) -> list",
                                               unprivileged_tables));
}
