// The middleware and exception handlers that answer every failure of a request
// with the error envelope (HTTP status 200, the failure's code in the body).
//
// A failure that no handler of its own kind answers is logged once, with its
// trace, by the package logger and answered with code 500 by the middleware
// itself: the server never sees it, so it keeps the connection for the next
// request. Only a failure after the reply has begun goes on to the server,
// which must then end the connection.
//
// An error of the database is answered by what it refused: a duplicate (409),
// a reference to a missing row (422) or a row still referenced (409), a
// required value left empty (422), a check (422), a value the column cannot
// take as data (422: out of its range, too long, of the wrong form). These are
// the client's mistakes, logged at WARNING with the database's own text; a 422
// lists the field (else the table) as every validation failure does. Any other
// error of the database is a failure of the server.
//
// Three replies have an HTTP status of their own, with Retry-After: 503 for a
// request that needed a new identifier while the process holds no instance id,
// and for one that needed a data source while it is down (the connection lost
// or refused, the server restarting, too many connections; an outage is logged
// once at WARNING with its cause, not a trace per request); 429 for a sign-in
// refused for now (too many failures, or too many passwords being checked at
// once).
#include <vn/vn.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

vn::globals G;

// "<label> (<request URL>)"
py::str labelled(py::handle label, py::handle request) {
    return vn::str(label, " (", request.attr("url"_n), ")");
}

py::object error_reply(py::object code, py::object name, py::object message, py::object error) {
    return vn::call(G["ResponseUtil"].attr("error"_n), "code"_kw = code, "name"_kw = name,
                    "message"_kw = message, "error"_kw = error);
}

py::object error_reply(py::object code, py::object name, const char* message, py::object error) {
    return error_reply(std::move(code), std::move(name), py::str(message), std::move(error));
}

// FastAPI's 422 constant, under its current name where the framework has it.
py::object unprocessable() {
    py::object status = G["status"];
    py::object code = vn::getattr(status, "HTTP_422_UNPROCESSABLE_CONTENT"_n, py::none());
    return code.is_none() ? status.attr("HTTP_422_UNPROCESSABLE_ENTITY"_n) : code;
}

// ---- the failures no handler of their kind answers ---------------------------------------

vn::coro<> answer_unforeseen(py::object request, py::object exc);
bool is_infrastructure(py::handle exc);

// The reply the application's last-resort handler makes of a failure, or the
// one registered here when the application (a mounted one) has none.
vn::coro<> last_resort_reply(py::object scope, py::object exc) {
    py::object request = G["Request"](scope);
    py::object handlers = vn::getattr(scope.attr("get"_n)("app"), "exception_handlers"_n, py::dict());
    py::object handler = handlers.attr("get"_n)(py::int_(500), handlers.attr("get"_n)(G["Exception"]));
    if (handler.is_none()) co_return co_await answer_unforeseen(request, exc);
    py::object reply = handler(request, exc);
    if (vn::truth(G["isawaitable"](reply))) reply = co_await reply;
    co_return reply;
}

// send(message), noting in `started` that the reply has begun.
vn::coro<> noting_start(py::object started, py::object send, py::object message) {
    if (vn::equal(message[py::str("type")], "http.response.start")) started.attr("append"_n)(true);
    co_return co_await send(message);
}

vn::coro<> answer_failure(py::object scope, py::object receive, py::object send, py::object exc) {
    py::object reply = co_await last_resort_reply(scope, exc);
    co_await reply(scope, receive, send);
    co_return py::none();
}

// A request that the server cancelled (its stop waited the graceful-shutdown
// timeout for it): one line, and, where the reply had not begun, 503 with
// Retry-After, so that the client may ask another process. Its work was undone
// on the way out (its sessions closed, their transactions rolled back); the
// server, which would log the cancellation with a trace, sees a request that
// ended. Where the reply had begun, the server ends the connection and says so.
vn::coro<> answer_cancelled(py::object scope, py::object receive, py::object send, bool started) {
    // the cancellation taken: what the task awaits from here on runs
    py::object task = G["current_task"]();
    if (!task.is_none()) task.attr("uncancel"_n)();
    if (started) co_return py::none();
    py::object request = G["Request"](scope);
    G["logging"].attr("warning"_n)(vn::str("服务停止时取消了未完成的请求: ", request.attr("method"_n), " ", request.attr("url"_n)));
    py::object reply = error_reply(py::int_(503), labelled(py::str("CancelledError"), request), "服务正在停止，请稍后重试",
                                   py::str("the server stopped before the request was done"));
    reply.attr("status_code"_n) = 503;
    reply.attr("headers"_n)["Retry-After"] = "5";
    reply.attr("headers"_n)["Connection"] = "close";
    co_await reply(scope, receive, send);
    co_return py::none();
}

// The ASGI layer of the middleware over the rest of the application: a failure
// that comes out of it before the reply began is logged and answered here.
vn::coro<> answer_failures(py::object app, py::object scope, py::object receive, py::object send) {
    if (!vn::equal(scope[py::str("type")], "http")) co_return co_await app(scope, receive, send);
    py::list started;
    py::object failure;
    bool cancelled = false;
    try {
        co_await app(scope, receive, G["partial"](G["_noting_start"], started, send));
        co_return py::none();
    } catch (py::error_already_set& e) {
        cancelled = e.matches(G["CancelledError"]);  // the request's task cancelled by the server
        if (!cancelled) {
            if (!vn::is_ordinary(e) || py::len(started) > 0) throw;
            vn::handling handled(e);
            // a failure of the infrastructure is no fault of the code: its reply logs it, without a trace
            if (!is_infrastructure(e.value())) {
                vn::call(G["logging"].attr("error"_n), vn::str("Exception (", G["Request"](scope).attr("url"_n), "): ",
                                                           vn::type_name(e.value()), ": ", e.value()),
                         "exc_info"_kw = true);
            }
            failure = e.value();
        }
    }
    if (cancelled) co_return co_await answer_cancelled(scope, receive, send, py::len(started) > 0);
    // The failure (its trace reaches the server's objects, and through them this
    // coroutine) travels on as a parameter, which the collector sees.
    co_return co_await answer_failure(scope, receive, send, std::move(failure));
}

// The HTTP middleware: every request goes on to the rest of the application;
// the failures that its handlers answer are answered there, the others here.
py::object log_exceptions_middleware(py::object app) { return G["partial"](G["_answer_failures"], app); }

// A refusal of the framework; one that names an HTTP status of its own (an
// Idempotency-Key refused) is answered with it, and its Retry-After where it has one.
vn::coro<> exception_login_handler(py::object request, py::object exc) {
    py::object reply = error_reply(exc.attr("code"_n), labelled(exc.attr("name"_n), request), exc.attr("message"_n),
                                   exc.attr("errors"_n));
    py::object status = vn::getattr(exc, "http_status"_n, py::none());
    if (!status.is_none()) {
        reply.attr("status_code"_n) = status;
        py::object retry_after = vn::getattr(exc, "retry_after"_n, py::none());
        if (!retry_after.is_none()) reply.attr("headers"_n)["Retry-After"] = py::str(retry_after);
    }
    co_return reply;
}

vn::coro<> exception_request_validation_error_handler(py::object request, py::object exc) {
    co_return error_reply(unprocessable(), labelled(py::str("RequestValidationError"), request), "验证失败",
                          G["format_request_validation_error"](exc));
}

vn::coro<> exception_validation_error_handler(py::object request, py::object exc) {
    co_return error_reply(unprocessable(), labelled(py::str("ValidationError"), request), "验证失败",
                          G["format_pydantic_validation_error"](exc));
}

vn::coro<> exception_http_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"_n), labelled(py::str("HTTPException"), request), "请求异常",
                          exc.attr("detail"_n));
}

// FastAPI reports a body it cannot parse (bytes that are no text) by raising
// Starlette's HTTP error of code 400 itself: that one is answered with the
// envelope. Any other HTTP error of Starlette's own kind keeps Starlette's answer.
vn::coro<> exception_body_handler(py::object request, py::object exc) {
    bool unparsed = vn::equal(exc.attr("status_code"_n), py::int_(400)) &&
                    vn::equal(exc.attr("detail"_n), "There was an error parsing the body") &&
                    !vn::getattr(exc, "__cause__"_n, py::none()).is_none();
    if (unparsed) co_return co_await exception_http_handler(request, exc);
    py::object reply = G["http_exception_handler"](request, exc);
    if (vn::truth(G["isawaitable"](reply))) reply = co_await reply;
    co_return reply;
}

// ---- what the database refuses ------------------------------------------------------------

// The refusals caused by the values a client sent: integrity rules the row
// breaks, and values the database cannot take as data (out of the column's
// range, too long, of the wrong form).
enum class refusal {
    duplicate, missing_reference, still_referenced, required, check,
    out_of_range, too_long, malformed, invalid_value, unknown,
    other_tenant  // a row that a row-level security policy refuses to write
};

// What the database refused, and the field it names when it names one.
struct db_failure {
    refusal kind = refusal::unknown;
    py::object field = py::none();
};

// The first group of `pattern` in `text` that matched, or None.
py::object first_group(py::handle pattern, py::handle text) {
    py::object match = G["re"].attr("search"_n)(pattern, py::str(text));
    if (match.is_none()) return match;
    for (py::handle group : match.attr("groups"_n)()) {
        if (!group.is_none()) return py::reinterpret_borrow<py::object>(group);
    }
    return py::none();
}

py::object first_group(const char* pattern, py::handle text) { return first_group(py::str(pattern), text); }

// "t.a, t.b" -> "a, b": the columns a SQLite message names after its colon.
py::object sqlite_columns(py::handle message) {
    py::object listed = first_group(R"(constraint failed: (.*)$)", message);
    if (listed.is_none()) return listed;
    return G["re"].attr("sub"_n)(R"([^\s,]*\.)", "", listed);
}

py::str statement_of(py::handle exc) {
    py::object statement = vn::getattr(exc, "statement"_n, py::none());
    return statement.is_none() ? py::str("") : py::str(statement);
}

bool is_delete(py::handle exc) {
    return vn::truth(statement_of(exc).attr("lstrip"_n)().attr("upper"_n)().attr("startswith"_n)("DELETE"));
}

refusal foreign_key(py::handle exc) { return is_delete(exc) ? refusal::still_referenced : refusal::missing_reference; }

// A name as the statement writes it, without its quotes and its schema.
py::object bare_name(py::object name) {
    if (name.is_none()) return name;
    py::list parts = py::str(name).attr("split"_n)(".");
    return parts[py::int_(-1)].attr("strip"_n)(" \"`[]");
}

// The table that an INSERT, UPDATE or DELETE statement writes.
py::object statement_table(py::handle exc) {
    return bare_name(first_group(R"((?i)^\s*(?:INSERT\s+INTO|UPDATE|DELETE\s+FROM)\s+([^\s(]+))", statement_of(exc)));
}

// The items of a parenthesised list, split at its own commas (not at those of
// the calls inside it).
std::vector<std::string> top_level_items(const std::string& text) {
    std::vector<std::string> items(1);
    int depth = 0;
    for (char c : text) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            items.emplace_back();
            continue;
        }
        items.back() += c;
    }
    return items;
}

// The column that placeholder $<number> of a PostgreSQL statement is written to.
py::object column_of_argument(py::handle exc, py::handle number) {
    py::str statement = statement_of(exc);
    py::str placeholder = vn::str(R"(\$)", number, R"((?!\d))");
    py::object assigned = first_group(vn::str(R"(([\w"]+)\s*=\s*[^,=]*?)", placeholder), statement);
    if (!assigned.is_none()) return bare_name(assigned);
    py::object insert = G["re"].attr("search"_n)(R"((?is)INSERT\s+INTO\s+\S+\s*\(([^)]*)\)\s*VALUES\s*\((.*)\))", statement);
    if (insert.is_none()) return py::none();
    py::list columns = py::str(insert.attr("group"_n)(1)).attr("split"_n)(",");
    std::vector<std::string> values = top_level_items(py::str(insert.attr("group"_n)(2)).cast<std::string>());
    for (size_t i = 0; i < values.size() && i < py::len(columns); ++i) {
        if (vn::truth(G["re"].attr("search"_n)(placeholder, py::str(values[i])))) return bare_name(columns[i]);
    }
    return py::none();
}

// SQLite: the extended result code's name, and the columns of its message.
bool read_sqlite(py::handle driver, py::handle exc, db_failure& out) {
    py::object name = vn::getattr(driver, "sqlite_errorname"_n, py::none());
    if (name.is_none()) return false;
    py::object message = py::str(driver);
    if (vn::equal(name, "SQLITE_CONSTRAINT_UNIQUE") || vn::equal(name, "SQLITE_CONSTRAINT_PRIMARYKEY")) {
        out = {refusal::duplicate, sqlite_columns(message)};
    } else if (vn::equal(name, "SQLITE_CONSTRAINT_NOTNULL")) {
        out = {refusal::required, sqlite_columns(message)};
    } else if (vn::equal(name, "SQLITE_CONSTRAINT_FOREIGNKEY")) {
        out.kind = foreign_key(exc);
    } else if (vn::equal(name, "SQLITE_CONSTRAINT_CHECK")) {
        out.kind = refusal::check;
    } else if (vn::equal(name, "SQLITE_TOOBIG")) {
        out.kind = refusal::too_long;
    } else if (vn::equal(name, "SQLITE_MISMATCH")) {
        out.kind = refusal::malformed;
    }
    return true;
}

// A value of SQLSTATE class 22 ("data exception"), by its subclass.
refusal data_exception(py::handle state) {
    std::string code = py::str(state).cast<std::string>();
    if (code == "22003" || code == "22008" || code == "22015") return refusal::out_of_range;
    if (code == "22001") return refusal::too_long;
    if (code == "22P02" || code == "22007" || code == "22021" || code == "22P05" || code == "22023" ||
        code == "22025" || code == "22030" || code == "22032") {
        return refusal::malformed;
    }
    return refusal::invalid_value;
}

// The database's own code of a failure, `exc` SQLAlchemy's wrapper or the
// driver's exception: MySQL's and MariaDB's error number (PyMySQL's first
// argument), PostgreSQL's SQLSTATE as text (asyncpg's sqlstate, psycopg's
// pgcode), or None.
py::object driver_code(py::handle exc) {
    py::object driver = py::isinstance(exc, G["DBAPIError"]) ? py::object(exc.attr("orig"_n))
                                                             : py::reinterpret_borrow<py::object>(exc);
    if (driver.is_none()) return py::none();
    py::object args = vn::getattr(driver, "args"_n, py::tuple());
    if (py::len(args) > 0 && PyLong_Check(py::object(args[py::int_(0)]).ptr())) return args[py::int_(0)];
    py::object state = vn::getattr(driver, "sqlstate"_n, py::none());
    if (state.is_none()) state = vn::getattr(driver, "pgcode"_n, py::none());
    return PyUnicode_Check(state.ptr()) ? state : py::none();
}

// PostgreSQL (asyncpg through SQLAlchemy's adapter, psycopg): the SQLSTATE, the
// column of a missing value, the key columns of the detail. A value that asyncpg
// itself cannot send names the placeholder it was bound to.
bool read_postgresql(py::handle driver, py::handle exc, db_failure& out) {
    py::object argument = first_group(R"(invalid input for query argument \$(\d+))", py::str(driver));
    if (!argument.is_none()) {
        bool range = vn::truth(G["re"].attr("search"_n)(R"(out of .*range)", py::str(driver)));
        out = {range ? refusal::out_of_range : refusal::malformed, column_of_argument(exc, argument)};
        return true;
    }
    py::object state = driver_code(driver);
    if (!PyUnicode_Check(state.ptr())) return false;
    py::object native = vn::getattr(driver, "orig"_n, py::none());
    if (native.is_none()) native = vn::getattr(driver, "__cause__"_n, py::none());
    py::object diag = vn::getattr(driver, "diag"_n, py::none());
    auto field_of = [&](const char* native_name, const char* diag_name) {
        py::object value = native.is_none() ? py::object(py::none()) : vn::getattr(native, native_name, py::none());
        if (value.is_none() && !diag.is_none()) value = vn::getattr(diag, diag_name, py::none());
        return value;
    };
    py::object detail = field_of("detail", "message_detail");
    py::object key = detail.is_none() ? py::object(py::none()) : first_group(R"(Key \((.*?)\)=)", detail);
    if (vn::equal(state, "23505")) {
        out = {refusal::duplicate, key};
    } else if (vn::equal(state, "23502")) {
        out = {refusal::required, field_of("column_name", "column_name")};
    } else if (vn::equal(state, "23503")) {
        out.kind = foreign_key(exc);
        if (out.kind == refusal::missing_reference) out.field = key;
    } else if (vn::equal(state, "23514")) {
        out.kind = refusal::check;
    } else if (vn::equal(state, "42501")) {
        // "new row violates row-level security policy for table "t"": a write into another tenant
        py::object table = first_group(R"re(row-level security policy (?:\(USING expression\) )?for table "([^"]*)")re",
                                       py::str(driver));
        if (!table.is_none()) out = {refusal::other_tenant, table};
    } else if (vn::truth(py::str(state).attr("startswith"_n)("22"))) {
        out = {data_exception(state), field_of("column_name", "column_name")};
    }
    return true;
}

// The column a MySQL message names: 'c', or `schema`.`table`.`c`.
py::object mysql_column(py::handle message) {
    return first_group(R"(column (?:'([^']*)'|(?:`[^`]*`\.)*`([^`]*)`))", message);
}

// MySQL and MariaDB: the error number, and the column its message names.
bool read_mysql(py::handle driver, db_failure& out) {
    py::object args = vn::getattr(driver, "args"_n, py::tuple());
    if (py::len(args) < 2 || !PyLong_Check(args[py::int_(0)].ptr())) return false;
    int number = args[py::int_(0)].cast<int>();
    py::object message = args[py::int_(1)];
    switch (number) {
        case 1062: out = {refusal::duplicate, first_group(R"(for key '(?:.*\.)?([^'.]*)')", message)}; break;
        case 1048: case 1364: out = {refusal::required, first_group(R"('([^']*)')", message)}; break;
        case 1216: case 1452: out = {refusal::missing_reference, first_group(R"(FOREIGN KEY \(`([^`]*)`)", message)}; break;
        case 1217: case 1451: out.kind = refusal::still_referenced; break;
        case 3819: case 4025: out.kind = refusal::check; break;
        case 1264: case 1690: out = {refusal::out_of_range, mysql_column(message)}; break;
        case 1406: out = {refusal::too_long, mysql_column(message)}; break;
        case 1265: case 1292: case 1366: case 1367: case 1411: case 1416: case 3037: case 3064:
            out = {refusal::malformed, mysql_column(message)};
            break;
        default: return false;
    }
    return true;
}

db_failure classify(py::handle exc) {
    db_failure failure;
    py::object driver = vn::getattr(exc, "orig"_n, py::none());
    if (driver.is_none()) return failure;
    // MySQL's errors carry a SQLSTATE too: its error number is read first.
    if (!read_sqlite(driver, exc, failure) && !read_mysql(driver, failure)) read_postgresql(driver, exc, failure);
    return failure;
}

struct refusal_reply {
    int code;
    const char* message;
    const char* item;  // the message of the field's entry in a 422 reply's error list
};

refusal_reply reply_for(refusal kind) {
    switch (kind) {
        case refusal::duplicate: return {409, "不允许重复数据", nullptr};
        case refusal::missing_reference: return {422, "引用的数据不存在", "引用的数据不存在"};
        case refusal::still_referenced: return {409, "数据仍被其他数据引用，不能删除或修改", nullptr};
        case refusal::required: return {422, "缺少必填字段", "该字段为必填项"};
        case refusal::check: return {422, "数据不满足约束条件", "数据不满足约束条件"};
        case refusal::out_of_range: return {422, "值超出字段的范围", "值超出字段的范围"};
        case refusal::too_long: return {422, "值超出字段的长度", "值超出字段的长度"};
        case refusal::malformed: return {422, "值的格式不正确", "值的格式不正确"};
        case refusal::invalid_value: return {422, "值无效", "值无效"};
        default: return {500, "数据库内部错误,违反数据完整性约束", nullptr};
    }
}

// The text of the database's error: its first argument, else the error itself.
py::str driver_text(py::handle exc) {
    py::object args = exc.attr("args"_n);
    py::object first = py::len(args) > 0 ? py::object(args[py::int_(0)]) : py::object(py::none());
    return vn::truth(first) ? py::str(first) : py::str(exc);
}

// A refusal caused by the client's values: a warning with the statement's
// error, and the reply of its kind; a 422 names the field (else the table) in
// the list that every validation failure has.
py::object answer_refusal(py::object request, py::object exc, const db_failure& failure) {
    bool data = failure.kind >= refusal::out_of_range && failure.kind != refusal::unknown;
    const char* label = data ? "DataError" : "IntegrityError";
    py::str detail = driver_text(exc);
    refusal_reply reply = reply_for(failure.kind);
    py::str message = failure.field.is_none() ? py::str(reply.message) : vn::str(reply.message, ": ", failure.field);
    py::str name = labelled(py::str(label), request);
    py::object error = detail;
    if (reply.item) {
        py::object field = failure.field.is_none() ? statement_table(exc) : failure.field;
        G["logging"].attr("warning"_n)(vn::str(name, ": ", message, " - ", detail));
        py::dict entry;
        entry["field"] = field.is_none() ? py::object(py::str("unknown")) : field;
        entry["message"] = reply.item;
        py::list items;
        items.append(entry);
        error = items;
    } else if (reply.code < 500) {
        G["logging"].attr("warning"_n)(vn::str(name, ": ", message, " - ", detail));
    } else {
        G["logging"].attr("error"_n)(vn::str(name, ": ", message, " - ", detail));
    }
    return error_reply(py::int_(reply.code), name, message, error);
}

// A write that a row-level security policy refused: another tenant's row, as
// the session-level isolation refuses it (403), logged with the table.
py::object answer_other_tenant(py::object request, py::object exc, py::handle table) {
    py::str name = labelled(py::str("PermissionError"), request);
    py::str detail = driver_text(exc);
    G["logging"].attr("warning"_n)(vn::str(name, ": 无权操作其他租户数据 - 表 ", table, ": ", detail));
    return error_reply(py::int_(403), name, "无权操作其他租户数据", detail);
}

vn::coro<> exception_integrity_error_handler(py::object request, py::object exc) {
    co_return answer_refusal(request, exc, classify(exc));
}

// ---- a data source that is down ----------------------------------------------------------

// The Retry-After of a request that met a data source down.
constexpr int OUTAGE_RETRY_AFTER_SECONDS = 5;

// No server of a connection's host list is what target_session_attrs asks for
// (read-write while the primary is gone, a failover under way): asyncpg's own
// error, or libpq's text (psycopg) when every host was refused so.
bool no_matching_host(py::handle driver) {
    if (vn::equal(py::type::of(driver).attr("__name__"_n), "TargetServerAttributeNotMatched")) return true;
    py::str text = py::str(driver);
    for (const char* known : {"None of the hosts match the target attribute requirement", "session is read-only",
                              "server is in hot standby mode", "could not make a writable connection",
                              "does not accept connections in read-write mode"}) {
        if (vn::truth(text.attr("__contains__"_n)(known))) return true;
    }
    return false;
}

// Whether the driver's failure shows the database down or refusing for a while,
// rather than a fault of the statement: the connection lost or refused, the
// server starting up or shutting down, too many connections, connections not
// allowed for now (at connect: a statement never met that refusal), a SQLite
// file that cannot be opened.
bool shows_outage(py::handle exc, py::handle driver) {
    if (py::isinstance(driver, G["ConnectionError"]) || py::isinstance(driver, G["TimeoutError"])) return true;
    if (py::isinstance(exc, G["DBAPIError"]) && vn::truth(exc.attr("connection_invalidated"_n))) return true;
    if (no_matching_host(driver)) return true;
    py::object sqlite_name = vn::getattr(driver, "sqlite_errorname"_n, py::none());
    if (PyUnicode_Check(sqlite_name.ptr())) return vn::truth(sqlite_name.attr("startswith"_n)("SQLITE_CANTOPEN"));
    py::object code = driver_code(driver);
    if (PyUnicode_Check(code.ptr())) {
        if (vn::truth(code.attr("startswith"_n)("08"))) return true;  // connection exception
        // 25006: a read-only transaction, as a primary demoted to a standby (or
        // default_transaction_read_only) answers every write until a failover ends
        for (const char* known : {"57P01", "57P02", "57P03", "53300", "25006"}) {
            if (vn::equal(code, known)) return true;
        }
        return vn::equal(code, "55000") && vn::getattr(exc, "statement"_n, py::none()).is_none();
    }
    if (!PyLong_Check(code.ptr())) return false;
    switch (code.cast<long>()) {
        case 1040: case 1053: case 1203: case 2002: case 2003: case 2005: case 2006: case 2013: return true;
        default: return false;
    }
}

// The data source whose outage `exc` shows, or None: a failure that an engine
// of the data sources met (each carries its source's name) and that shows it down.
py::object outage_source(py::handle exc) {
    bool wrapped = py::isinstance(exc, G["DBAPIError"]);
    py::object driver = wrapped ? py::object(exc.attr("orig"_n)) : py::reinterpret_borrow<py::object>(exc);
    py::object source = vn::getattr(exc, "data_source"_n, py::none());
    if (source.is_none() && !driver.is_none()) source = vn::getattr(driver, "data_source"_n, py::none());
    if (source.is_none() || driver.is_none() || !shows_outage(exc, driver)) return py::none();
    return source;
}

// Where a data source's server is, as a cause may name it: host:port, or the
// database (a SQLite file).
py::str source_address(py::handle source) {
    try {
        py::object engine = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)().attr("get_engine"_n)(source);
        py::object url = engine.attr("url"_n);
        if (!url.attr("host"_n).is_none()) {
            py::object port = url.attr("port"_n);
            return port.is_none() ? py::str(url.attr("host"_n)) : vn::str(url.attr("host"_n), ":", port);
        }
        return py::str(url.attr("database"_n));
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        return py::str("?");
    }
}

// The cause of an outage as the log says it: the driver's error and its text,
// or, for an error that has none (a timeout), what did not answer.
py::str outage_cause(py::handle driver, py::handle source) {
    py::str text = driver_text(driver);
    if (!vn::truth(text.attr("strip"_n)())) {
        bool timeout = py::isinstance(driver, G["TimeoutError"]);
        text = vn::str(timeout ? "数据库在超时时间内没有应答" : "数据库连接失败，驱动未给出原因", " (数据源 ", source, ", ",
                       source_address(source), ")");
    }
    return vn::str(vn::type_name(driver), ": ", text);
}

// The 503 of a data source that cannot serve the request now.
py::object unavailable_reply(py::object request, const char* name, const char* message, py::object error) {
    py::object reply = error_reply(py::int_(503), labelled(py::str(name), request), message, error);
    reply.attr("status_code"_n) = 503;
    reply.attr("headers"_n)["Retry-After"] = py::str(py::int_(OUTAGE_RETRY_AFTER_SECONDS));
    return reply;
}

// A request that needed a data source while it is down: HTTP 503 with
// Retry-After, the envelope's code 503; the outage is logged once, with its
// cause, and its end once when the source answers again (DatabaseEngine).
py::object answer_outage(py::object request, py::object exc, py::object source) {
    bool wrapped = py::isinstance(exc, G["DBAPIError"]);
    py::object driver = wrapped ? py::object(exc.attr("orig"_n)) : exc;
    py::object databases = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)();
    if (vn::truth(databases.attr("note_outage"_n)(source))) {
        G["logging"].attr("warning"_n)(vn::str("数据源 ", source, " 暂时无法访问，需要它的请求回复 503 (Retry-After: ",
                                               OUTAGE_RETRY_AFTER_SECONDS, "): ", outage_cause(driver, source)));
    }
    return unavailable_reply(request, "DataSourceUnavailable", "数据源暂时无法访问，请稍后重试",
                             vn::str("数据源 ", source, " 暂时无法访问"));
}

// The data source whose pool gave no connection within its timeout (SQLAlchemy's
// TimeoutError, raised by the pool itself, which no engine event meets): the
// pool is found among the frames that raised it, and its engine among the data
// sources'. None when it is none of theirs.
py::object busy_source(py::handle exc) {
    if (!py::isinstance(exc, G["PoolTimeout"])) return py::none();
    py::object databases = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)();
    py::dict pools;
    for (const char* kind : {"_pools", "_async_pools"}) {
        py::object engines = vn::getattr(databases, kind, py::dict());
        for (auto item : py::reinterpret_borrow<py::dict>(engines)) {
            py::object engine = vn::getattr(item.second, "sync_engine"_n, item.second);
            pools[py::int_(reinterpret_cast<uintptr_t>(engine.attr("pool"_n).ptr()))] = item.first;
        }
    }
    for (py::object tb = exc.attr("__traceback__"_n); !tb.is_none(); tb = tb.attr("tb_next"_n)) {
        py::object holder = tb.attr("tb_frame"_n).attr("f_locals"_n).attr("get"_n)("self");
        py::int_ id(reinterpret_cast<uintptr_t>(holder.ptr()));
        if (pools.contains(id)) return pools[id];
    }
    return py::str("?");
}

// A request that found no pooled connection of a data source within the pool's
// timeout: an overload, not a fault of the code. HTTP 503 with Retry-After; the
// episode is logged once at WARNING, without a trace.
py::object answer_busy(py::object request, py::object exc, py::object source) {
    py::object databases = vn::import("varnolith_core.engine.sqlpool").attr("DatabaseEngine"_n)();
    if (vn::truth(databases.attr("note_outage"_n)(source, "busy"))) {
        G["logging"].attr("warning"_n)(vn::str("数据源 ", source, " 的连接池在 pool_timeout 内没有空闲连接 (负载过重或连接被长时间占用)，"
                                               "需要它的请求回复 503 (Retry-After: ", OUTAGE_RETRY_AFTER_SECONDS, "): ",
                                               vn::type_name(exc), ": ", driver_text(exc)));
    }
    return unavailable_reply(request, "DataSourceBusy", "数据源繁忙，请稍后重试", vn::str("数据源 ", source, " 繁忙"));
}

// Whether a failure is one of the infrastructure: a data source down, or a pool
// of one with no free connection.
bool is_infrastructure(py::handle exc) { return !busy_source(exc).is_none() || !outage_source(exc).is_none(); }

// The 503 of a failure of the infrastructure (a data source down, a pool with no
// free connection), or None for any other failure.
py::object infrastructure_reply(py::object request, py::object exc) {
    py::object source = busy_source(exc);
    if (!source.is_none()) return answer_busy(request, exc, source);
    source = outage_source(exc);
    if (!source.is_none()) return answer_outage(request, exc, source);
    return py::none();
}

// A connection refused, reset, dropped or timed out that reached the request
// unwrapped (a driver's own, on connecting): a data source down when one of its
// engines met it; any other OSError goes on as any other failure.
vn::coro<> exception_os_error_handler(py::object request, py::object exc) {
    py::object source = outage_source(exc);
    if (source.is_none()) vn::raise(exc);
    co_return answer_outage(request, exc, source);
}

// Any other error of the database: a value it cannot take (or a rule it reports
// outside its integrity errors) is the client's mistake; the rest is a failure
// of the server, which goes on to the middleware that logs and answers it.
vn::coro<> exception_database_error_handler(py::object request, py::object exc) {
    py::object source = outage_source(exc);
    if (!source.is_none()) co_return answer_outage(request, exc, source);
    db_failure failure = classify(exc);
    if (failure.kind == refusal::unknown) vn::raise(exc);
    if (failure.kind == refusal::other_tenant) co_return answer_other_tenant(request, exc, failure.field);
    co_return answer_refusal(request, exc, failure);
}

vn::coro<> answer_unforeseen(py::object request, py::object exc) {
    py::object outage = infrastructure_reply(request, exc);
    if (!outage.is_none()) co_return outage;
    co_return error_reply(py::int_(500), labelled(py::str("Exception"), request), "服务器内部错误", py::str(exc));
}

// The last resort takes exception objects only, and says so when it is called.
vn::coro<> exception_handler(py::object request, py::object exc) {
    if (!py::isinstance(exc, G["Exception"])) {
        vn::raise_incorrect_type("exc", reinterpret_cast<PyTypeObject*>(PyExc_Exception), exc);
    }
    return answer_unforeseen(request, exc);
}

// A request that needed a new identifier while the process holds no instance
// id: HTTP 503 with Retry-After, so that a client or a balancer asks again
// (here, or of another process); the generator said so once when it began.
vn::coro<> exception_instance_unavailable_handler(py::object request, py::object exc) {
    py::object reply = error_reply(py::int_(503), labelled(py::str("InstanceUnavailable"), request),
                                   "暂时无法生成 ID，请稍后重试", py::str(exc));
    reply.attr("status_code"_n) = 503;
    reply.attr("headers"_n)["Retry-After"] = py::str(vn::getattr(exc, "retry_after"_n, py::int_(5)));
    co_return reply;
}

// A sign-in refused for now: HTTP 429 with Retry-After, the envelope's code 429.
vn::coro<> exception_login_throttled_handler(py::object request, py::object exc) {
    py::object reply = error_reply(exc.attr("code"_n), labelled(exc.attr("name"_n), request), exc.attr("message"_n),
                                   exc.attr("errors"_n));
    reply.attr("status_code"_n) = 429;
    reply.attr("headers"_n)["Retry-After"] = py::str(vn::getattr(exc, "retry_after"_n, py::int_(1)));
    co_return reply;
}

vn::coro<> exception_http_404_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"_n), labelled(py::str("HTTPException"), request), "未找到", py::str(exc));
}

vn::coro<> exception_http_405_handler(py::object request, py::object exc) {
    co_return error_reply(exc.attr("status_code"_n), labelled(py::str("HTTPException"), request), "方法不允许",
                          py::str(exc));
}

// ---- the document of the replies ----------------------------------------------------------

// {"content": {"application/json": {"schema": {"$ref": ".../HTTPValidationError"}}}}
bool is_framework_validation_reply(py::handle reply) {
    py::object schema = reply.attr("get"_n)("content", py::dict()).attr("get"_n)("application/json", py::dict());
    py::object ref = schema.attr("get"_n)("schema", py::dict()).attr("get"_n)("$ref", "");
    return vn::truth(py::str(ref).attr("endswith"_n)("/HTTPValidationError"));
}

// Dates and times of day travel as ISO 8601 text with a zone only where the
// database keeps one; the formats "date-time" and "time" would promise the zone.
constexpr const char* DATE_TIME = R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?$)";
constexpr const char* TIME_OF_DAY = R"(^\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?$)";

// Every schema below `node`: "date-time" and "time" formats become their patterns.
void zone_optional(py::handle node) {
    if (PyList_Check(node.ptr())) {
        for (py::handle item : node) zone_optional(item);
        return;
    }
    if (!PyDict_Check(node.ptr())) return;
    py::dict schema = py::reinterpret_borrow<py::dict>(node);
    py::object format = schema.attr("get"_n)("format");
    if (vn::equal(format, "date-time") || vn::equal(format, "time")) {
        schema.attr("pop"_n)("format");
        schema["pattern"] = vn::equal(format, "time") ? TIME_OF_DAY : DATE_TIME;
    }
    for (py::handle value : schema.attr("values"_n)()) zone_optional(value);
}

// The web framework documents a failed validation as an HTTP 422 reply with a
// body of its own; here every failure is answered in HTTP 200 with the error
// envelope, which the routes document themselves. Those replies go.
py::object documented(py::object app) {
    py::dict schema = py::type::of(app).attr("openapi"_n)(app);
    py::object paths = schema.attr("get"_n)("paths", py::dict());
    for (py::handle path_item : paths.attr("values"_n)()) {
        for (py::handle operation : path_item.attr("values"_n)()) {
            if (!PyDict_Check(operation.ptr())) continue;
            py::object responses = operation.attr("get"_n)("responses", py::dict());
            if (is_framework_validation_reply(responses.attr("get"_n)("422", py::dict()))) responses.attr("pop"_n)("422");
        }
    }
    py::object schemas = schema.attr("get"_n)("components", py::dict()).attr("get"_n)("schemas", py::dict());
    schemas.attr("pop"_n)("HTTPValidationError", py::none());
    schemas.attr("pop"_n)("ValidationError", py::none());
    zone_optional(schemas);
    zone_optional(paths);
    return schema;
}

void register_exception_handlers(py::object app) {
    vn::module here = G.owner();
    auto local = [&here](const char* name, const char* python_signature, auto body) {
        return vn::local_function(here, "register_exception_handlers", name, python_signature, body);
    };
    auto handle = [&](py::object key, const char* name, const char* python_signature, auto body) {
        app.attr("exception_handler"_n)(key)(local(name, python_signature, body));
    };

    app.attr("add_middleware"_n)(local("log_exceptions_middleware", "(app: ASGIApp) -> ASGIApp", log_exceptions_middleware));
    app.attr("openapi"_n) = G["partial"](G["_documented"], app);

    handle(G["VarnolithException"], "exception_login_handler", "(request: Request, exc: VarnolithException)",
           exception_login_handler);
    handle(G["LoginThrottledException"], "exception_login_throttled_handler",
           "(request: Request, exc: LoginThrottledException)", exception_login_throttled_handler);
    handle(G["AuthException"], "exception_login_handler", "(request: Request, exc: AuthException)",
           exception_login_handler);
    handle(G["RequestValidationError"], "exception_request_validation_error_handler",
           "(request: Request, exc: RequestValidationError)", exception_request_validation_error_handler);
    handle(G["ValidationError"], "exception_validation_error_handler", "(request: Request, exc: ValidationError)",
           exception_validation_error_handler);
    handle(G["HTTPException"], "exception_http_handler", "(request: Request, exc: HTTPException)",
           exception_http_handler);
    handle(G["IntegrityError"], "exception_integrity_error_handler", "(request: Request, exc: IntegrityError)",
           exception_integrity_error_handler);
    handle(G["DBAPIError"], "exception_database_error_handler", "(request: Request, exc: DBAPIError)",
           exception_database_error_handler);
    handle(G["OSError"], "exception_os_error_handler", "(request: Request, exc: OSError)",
           exception_os_error_handler);
    handle(G["_starlette_exceptions"].attr("HTTPException"_n), "exception_body_handler",
           "(request: Request, exc: HTTPException)", exception_body_handler);
    handle(G["InstanceUnavailable"], "exception_instance_unavailable_handler",
           "(request: Request, exc: InstanceUnavailable)", exception_instance_unavailable_handler);
    handle(G["Exception"], "exception_handler", "(request: Request, exc: Exception)", exception_handler);
    handle(py::int_(404), "exception_http_404_handler", "(request: Request, exc: HTTPException)",
           exception_http_404_handler);
    handle(py::int_(405), "exception_http_405_handler", "(request: Request, exc: HTTPException)",
           exception_http_405_handler);
}

}  // namespace

VN_MODULE(faultwire, m) {
    G.bind(m);
    m.import("re");
    m.from("asyncio", {"CancelledError", "current_task"});
    m.from("builtins", {"ConnectionError", "Exception", "OSError", "TimeoutError"});
    m.from("functools", {"partial"});
    m.from("inspect", {"isawaitable"});
    m.from("fastapi", {"FastAPI", "HTTPException", "Request", "status"});
    m.from("fastapi.exceptions", {"RequestValidationError"});
    m.import_as("starlette.exceptions", "_starlette_exceptions");
    m.from("fastapi.exception_handlers", {"http_exception_handler"});
    m.from("pydantic", {"ValidationError"});
    m.from("starlette.types", {"ASGIApp"});
    m.from("sqlalchemy.exc", {"DBAPIError", "IntegrityError"});
    m.from_as("sqlalchemy.exc", "TimeoutError", "PoolTimeout");
    m.from("varnolith_core.exception.faultkinds", {"VarnolithException", "AuthException", "LoginThrottledException"});
    m.from("varnolith_core.exception.complaintext",
           {"format_request_validation_error", "format_pydantic_validation_error"});
    m.from("varnolith_core.utils.replykit", {"ResponseUtil"});
    m.from("varnolith_core.utils.serialmint", {"InstanceUnavailable"});
    m.from("varnolith_core.logger.logging_", {"logging"});

    vn::def(m, "_answer_failures", "(app: ASGIApp, scope, receive, send) -> None", answer_failures);
    vn::def(m, "_noting_start", "(started: list, send, message) -> None", noting_start);
    vn::def(m, "_documented", "(app: FastAPI) -> Dict[str, Any]", documented);
    vn::def(m, "_driver_code", "(exc: Exception) -> Union[int, str, None]", driver_code);
    vn::def(m, "_no_matching_host", "(driver: BaseException) -> bool", [](py::object driver) { return no_matching_host(driver); });
    vn::def(m, "_outage_source", "(exc: BaseException) -> Optional[str]", [](py::object exc) { return outage_source(exc); });

    vn::def(m, "register_exception_handlers", "(app: FastAPI) -> None", register_exception_handlers);
}
