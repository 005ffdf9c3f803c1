// Creates that a client may retry: the request header Idempotency-Key.
//
// A create that carries the header stores the key, a digest of its request and
// its reply in the table varnolith_idempotency of the create's own data source,
// in the same transaction as the row: either both are stored or neither. A key
// belongs to the acting user and tenant and to the table written; it is kept
// for webapp.idempotency_key_hours (24 by default). Within that time a create
// with the same key
// - and the same body answers the first reply again and writes nothing;
// - and another body is refused (code 422, HTTP 422): a key names one request;
// - while the first is still running is refused (code 409, HTTP 409,
//   Retry-After: 1): the retry asks again once the first has answered.
//
// On PostgreSQL a transaction-scoped advisory lock on the key tells a create
// still running in any process; elsewhere a create still running in this
// process is told at once, and one in another process by the table's key when
// the second one commits (its transaction, the row included, is then undone
// and refused with 409). Expired keys are removed now and then by later creates.
//
// The table is created by the framework's revision in "Auth", and where it is
// missing by the first create with a key in a data source (the data source's
// role must then be allowed to create a table in its default schema).
#include <vn/vn.hpp>

#include <random>
#include <set>
#include <string>

namespace py = pybind11;

namespace {

vn::globals G;

constexpr const char* HEADER = "Idempotency-Key";
// The longest key taken; the IETF draft's keys are UUIDs or similar random text.
constexpr size_t MAX_KEY_LENGTH = 255;

// ---- the request's key ----------------------------------------------------------------

// The key lives in the context variable _request_key until a create takes it.

void use_idempotency_key(py::object key) { G["_request_key"].attr("set"_n)(key); }

py::object take_key() {
    py::object key = G["_request_key"].attr("get"_n)();
    if (!key.is_none()) G["_request_key"].attr("set"_n)(py::none());
    return key;
}

vn::coro<> idempotency_key(py::object key) {
    use_idempotency_key(key);
    co_return key;
}

// ---- the state of this process --------------------------------------------------------

// The keys whose create runs in this process now.
std::set<std::string> running;
// The engines (their synchronous cores) whose database has the table; a core
// lives as long as its data source's engine, which the process keeps.
std::set<PyObject*> tables_made;

// ---- refusals -------------------------------------------------------------------------

// A create refused for its Idempotency-Key; answered with its code as HTTP status too.
void key_error_init(py::object self, py::int_ code, py::str message, py::object errors, py::object retry_after) {
    vn::super(G["IdempotencyKeyError"], self).attr("__init__"_n)(code, "IdempotencyKeyError", message, errors);
    self.attr("http_status"_n) = code;
    self.attr("retry_after"_n) = retry_after;
}

py::object key_error(int code, const char* message, const std::string& detail, py::object retry_after = py::none()) {
    py::dict error;
    error["field"] = HEADER;
    error["message"] = py::str(detail);
    py::list errors;
    errors.append(error);
    return vn::call(G["IdempotencyKeyError"], "code"_kw = code, "message"_kw = message, "errors"_kw = errors,
                    "retry_after"_kw = retry_after);
}

py::object in_use() {
    return key_error(409, "相同 Idempotency-Key 的请求仍在处理中，请稍后重试", "相同 Idempotency-Key 的请求仍在处理中",
                     py::int_(1));
}

// ---- digests and times ----------------------------------------------------------------

py::str sha256(py::handle text) { return G["hashlib"].attr("sha256"_n)(text.attr("encode"_n)("utf-8")).attr("hexdigest"_n)(); }

// A reply as stored: JSON, its text as it is, not escaped to ASCII.
py::str reply_json(py::handle reply) {
    return vn::call(G["json"].attr("dumps"_n), G["jsonable_encoder"](reply), "ensure_ascii"_kw = false);
}

// The digest of a request's values, whatever the order of their keys.
py::str request_digest(py::object values) {
    return sha256(vn::call(G["json"].attr("dumps"_n), G["jsonable_encoder"](values), "sort_keys"_kw = true,
                           "ensure_ascii"_kw = false, "separators"_kw = py::make_tuple(",", ":")));
}

long long now_ms() { return static_cast<long long>(G["time"].attr("time"_n)().cast<double>() * 1000); }

long long lifetime_ms() {
    py::object webapp = G["AppConfig"].attr("webapp"_n);
    double hours = webapp.is_none() ? 24.0 : py::float_(webapp.attr("idempotency_key_hours"_n)).cast<double>();
    return static_cast<long long>(hours * 3'600'000);
}

// Now and then (one create in fifty), a create removes the keys whose time is over.
bool sweep_now() {
    thread_local std::minstd_rand draw{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 49)(draw) == 0;
}

// ---- the claim of a key ---------------------------------------------------------------

void claim_init(py::object self, py::str key_id, py::str digest, py::object replay) {
    self.attr("key_id"_n) = key_id;
    self.attr("digest"_n) = digest;
    self.attr("replay"_n) = replay;
    self.attr("replayed"_n) = py::bool_(!replay.is_none());
}

// Stores the key, the digest and the reply in the session's transaction (before its commit).
vn::coro<void> claim_record(py::object self, py::object db, py::object reply) {
    py::object table = G["idempotency_table"];
    py::object connection = co_await db.attr("connection"_n)();
    long long now = now_ms();
    if (sweep_now()) {
        co_await connection.attr("execute"_n)(
            G["delete"](table).attr("where"_n)(vn::compare(table.attr("c"_n).attr("expires_at"_n), py::int_(now), Py_LT)));
    }
    try {
        co_await connection.attr("execute"_n)(vn::call(
            G["insert"](table).attr("values"_n), "key_id"_kw = self.attr("key_id"_n),
            "request_digest"_kw = self.attr("digest"_n), "reply"_kw = reply_json(reply),
            "expires_at"_kw = py::int_(now + lifetime_ms())));
    } catch (py::error_already_set& e) {
        // the same key stored by a create of another process meanwhile
        if (!e.matches(G["IntegrityError"])) throw;
        vn::raise_from(in_use(), e);
    }
}

void claim_release(py::object self) { running.erase(self.attr("key_id"_n).cast<std::string>()); }

// The key table in a data source's database where it is missing (processes
// starting together may both try: a creation that fails where the table is
// there afterwards is none).
vn::coro<void> create_table(py::object engine) {
    py::object table = G["idempotency_table"];
    std::exception_ptr refused;
    try {
        vn::async_with begun(engine.attr("begin"_n)());
        py::object connection = co_await begun.enter();
        std::exception_ptr failure;
        try {
            co_await vn::call(connection.attr("run_sync"_n), table.attr("create"_n), "checkfirst"_kw = true);
        } catch (...) {
            failure = vn::caught();
        }
        co_await begun.exit(failure);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        refused = vn::caught();
    }
    if (!refused) co_return;
    vn::async_with connected(engine.attr("connect"_n)());
    py::object connection = co_await connected.enter();
    py::object there;
    std::exception_ptr failure;
    try {
        there = co_await connection.attr("run_sync"_n)(G["_has_table"]);
    } catch (...) {
        failure = vn::caught();
    }
    co_await connected.exit(failure);
    if (!vn::truth(there)) std::rethrow_exception(refused);
}

bool has_table(py::object connection) {
    return vn::truth(connection.attr("dialect"_n).attr("has_table"_n)(connection, G["idempotency_table"].attr("name"_n)));
}

// Whether a key is one a header can carry: 1 to MAX_KEY_LENGTH printable characters.
bool well_formed(py::str key) {
    size_t length = py::len(key);
    return length > 0 && length <= MAX_KEY_LENGTH && vn::truth(key.attr("isprintable"_n)());
}

// The claim of a create's key (None without a key): a Claim whose `replay` is
// the first reply's data when the key was stored with the same request, else
// one to record(); IdempotencyKeyError for another request under the key (422)
// or the same key still running (409).
vn::coro<> claim(py::object db, py::object key, py::object model_class, py::object values) {
    if (key.is_none()) co_return py::none();
    if (!py::isinstance<py::str>(key) || !well_formed(key)) {
        vn::raise(key_error(422, "Idempotency-Key 无效",
                            "应为 1 到 " + std::to_string(MAX_KEY_LENGTH) + " 个可打印字符"));
    }
    py::object user = G["get_current_user_info"]();
    py::object table = model_class.attr("__table__"_n);
    py::list parts;
    parts.append(py::str(vn::getattr(user, "tenant_id", py::none())));
    parts.append(py::str(vn::getattr(user, "user_name", py::none())));
    parts.append(py::str(table.attr("fullname"_n)));
    parts.append(key);
    std::string key_id = sha256(py::str("\0", 1).attr("join"_n)(parts)).cast<std::string>();
    py::str digest = request_digest(values);
    if (running.contains(key_id)) vn::raise(in_use());

    py::object engine = db.attr("bind"_n);
    if (engine.is_none()) engine = (co_await db.attr("connection"_n)()).attr("engine"_n);
    PyObject* core = engine.attr("sync_engine"_n).ptr();
    if (!tables_made.contains(core)) {
        co_await create_table(engine);
        tables_made.insert(core);
    }
    py::object connection = co_await db.attr("connection"_n)();
    if (vn::equal(connection.attr("dialect"_n).attr("name"_n), "postgresql")) {
        // a signed 64-bit number of the key: its first 16 hex digits, less 2**63
        auto lock = static_cast<long long>(std::stoull(key_id.substr(0, 16), nullptr, 16) - (1ULL << 63));
        py::object taken = co_await connection.attr("scalar"_n)(
            G["select"](G["func"].attr("pg_try_advisory_xact_lock"_n)(py::int_(lock))));
        if (!vn::truth(taken)) vn::raise(in_use());
    }
    py::object columns = G["idempotency_table"].attr("c"_n);
    py::object key_is = vn::eq(columns.attr("key_id"_n), py::str(key_id));
    py::object stored = (co_await connection.attr("execute"_n)(
        G["select"](columns.attr("request_digest"_n), columns.attr("reply"_n), columns.attr("expires_at"_n))
            .attr("where"_n)(key_is))).attr("first"_n)();
    if (!stored.is_none() && stored.attr("expires_at"_n).cast<long long>() > now_ms()) {
        if (!vn::equal(stored.attr("request_digest"_n), digest)) {
            vn::raise(key_error(422, "Idempotency-Key 已用于另一个请求", "该 Idempotency-Key 已用于内容不同的请求"));
        }
        co_return G["Claim"](py::str(key_id), digest, G["json"].attr("loads"_n)(stored.attr("reply"_n)));
    }
    if (!stored.is_none()) {
        co_await connection.attr("execute"_n)(G["delete"](G["idempotency_table"]).attr("where"_n)(key_is));
    }
    running.insert(key_id);
    co_return G["Claim"](py::str(key_id), digest, py::none());
}

}  // namespace

VN_MODULE(keyledger, m) {
    G.bind(m);
    m.import("hashlib");
    m.import("json");
    m.import("time");
    m.from("contextvars", {"ContextVar"});
    m.from("typing", {"Annotated", "Any", "Optional"});
    m.from("fastapi", {"Header"});
    m.from("fastapi.encoders", {"jsonable_encoder"});
    m.from("sqlalchemy", {"BigInteger", "Column", "Index", "MetaData", "String", "Table", "Text", "delete", "func",
                          "insert", "select"});
    m.from("sqlalchemy.exc", {"IntegrityError"});
    m.from("varnolith_core.app.callerscope", {"get_current_user_info"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.exception.faultkinds", {"VarnolithException"});

    m.set("HEADER", py::str(HEADER));
    m.set("MAX_KEY_LENGTH", py::int_(MAX_KEY_LENGTH));

    py::object metadata = G["MetaData"]();
    m.set("metadata", metadata);
    m.set("idempotency_table",
          G["Table"]("varnolith_idempotency", metadata,
                     // SHA-256 of tenant, user, table and key: one key per user, tenant and table
                     vn::call(G["Column"], "key_id", G["String"](64), "primary_key"_kw = true),
                     // SHA-256 of the request's values
                     vn::call(G["Column"], "request_digest", G["String"](64), "nullable"_kw = false),
                     // the reply's data, as JSON
                     vn::call(G["Column"], "reply", G["Text"], "nullable"_kw = false),
                     // milliseconds since the epoch, by this process's clock
                     vn::call(G["Column"], "expires_at", G["BigInteger"], "nullable"_kw = false),
                     G["Index"]("ix_varnolith_idempotency_expires_at", "expires_at")));
    m.set("_request_key", vn::call(G["ContextVar"], "varnolith_idempotency_key", "default"_kw = py::none()));

    // What the document promises of a key: visible ASCII, spaces inside only (a
    // header's value loses those around it on the way), at most MAX_KEY_LENGTH
    // characters. The document only says so: claim() checks the key and answers
    // a bad one with its own 422.
    py::dict key_schema;
    key_schema["pattern"] = py::str("^[!-~](?:[ -~]{0," + std::to_string(MAX_KEY_LENGTH - 2) + "}[!-~])?$");
    key_schema["maxLength"] = py::int_(MAX_KEY_LENGTH);
    m.set("KEY_SCHEMA", key_schema);
    py::object header = G["Annotated"][py::make_tuple(
        G["Optional"][vn::import("builtins").attr("str"_n)],
        vn::call(G["Header"], "alias"_kw = HEADER, "json_schema_extra"_kw = key_schema))];

    vn::def(m, "use_idempotency_key", "(key: Optional[str]) -> None", use_idempotency_key).attr("__doc__"_n) =
        "The request's Idempotency-Key (None: none) for the next DataService.create of this context, which takes "
        "it: a second create of the same request writes as any create does.";
    vn::def(m, "take_key", "() -> Optional[str]", take_key).attr("__doc__"_n) = "The key of the request, taken (the next create of the context has none).";
    vn::def(m, "idempotency_key", "(key: {} = None) -> Optional[str]", idempotency_key, {header}).attr("__doc__"_n) =
        "A FastAPI dependency: the request's Idempotency-Key header, for the route's DataService.create.";
    vn::def(m, "request_digest", "(values: Any) -> str", request_digest).attr("__doc__"_n) = "The digest of a request's values, whatever the order of their keys.";

    vn::class_ error(m, "IdempotencyKeyError", py::make_tuple(G["VarnolithException"]));
    error.doc("A create refused for its Idempotency-Key; answered with its code as HTTP status too.");
    error.method("__init__", "(self, *, code: int, message: str, errors: Any = None, retry_after: 'Optional[int]' = None)",
                 key_error_init);
    error.finish();

    vn::class_ claim_class(m, "Claim");
    claim_class.doc("A key taken by a create that runs: record() stores the reply with the row, release() ends the claim.");
    claim_class.method("__init__", "(self, key_id: str, digest: str, replay: Any = None)", claim_init);
    claim_class.method("record", "(self, db, reply: Any) -> None", claim_record);
    claim_class.doc("record", "Stores the key, the digest and `reply` in the session's transaction (before its commit).");
    claim_class.method("release", "(self) -> None", claim_release);
    claim_class.finish();

    vn::def(m, "claim", "(db, key: 'Optional[str]', model_class: Any, values: Any) -> Optional[Claim]", claim).attr("__doc__"_n) =
        "The claim of a create's key (None without a key): a Claim whose `replay` is the first reply's data when the "
        "key was stored with the same request, else one to record(); IdempotencyKeyError for another request under "
        "the key (422) or the same key still running (409).";
    vn::def(m, "create_table", "(engine) -> None", create_table).attr("__doc__"_n) =
        "The key table in a data source's database where it is missing (processes starting together may both try: "
        "a creation that fails where the table is there afterwards is none).";
    vn::def(m, "_has_table", "(connection) -> bool", has_table);
}
