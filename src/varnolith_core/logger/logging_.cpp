// The shared logger: one object, `logging`, writing through the standard logger
// "SmartKelvor", which it configures from the settings on first use.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void logger_init(py::object self) {
    self.attr("logger") = G["_logging"].attr("getLogger")("SmartKelvor");
    self.attr("logger").attr("propagate") = false;
    self.attr("_initialized") = false;
    self.attr("_use_emoji") = false;
}

void setup_logging(py::object self) {
    if (vn::truth(self.attr("_initialized"))) return;
    py::object std_logging = G["_logging"];
    py::object level;
    try {
        py::object environment = G["AppConfig"].attr("environment");
        self.attr("_use_emoji") = py::bool_(vn::equal(environment.attr("model"), "dev"));
        py::object name = environment.attr("logging_level").attr("upper")();
        level = G["LoggingLevel"][name].attr("value");
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        self.attr("logger").attr("warning")(vn::str("Logger config error, fallback to INFO: ", e.value()));
        level = std_logging.attr("INFO");
        self.attr("_use_emoji") = false;
    }
    py::object handler = std_logging.attr("StreamHandler")();
    handler.attr("setLevel")(std_logging.attr("DEBUG"));
    handler.attr("setFormatter")(std_logging.attr("Formatter")("%(name)s:%(levelname)-7s: %(message)s"));
    py::object logger = self.attr("logger");
    logger.attr("handlers").attr("clear")();
    logger.attr("addHandler")(handler);
    logger.attr("setLevel")(level);
    self.attr("_suppress_third_party_logs")(level);
    self.attr("_initialized") = true;
}

void suppress_third_party_logs(py::int_ level_value) {
    for (const char* name : {"casbin", "chromadb"}) G["_logging"].attr("getLogger")(name).attr("setLevel")(level_value);
}

py::str format_message(py::object self, py::object message, py::object is_error) {
    py::str text(message);
    bool emoji = vn::truth(self.attr("_use_emoji"));
    if (vn::truth(is_error)) return emoji ? vn::str("❌ ", text, " ❌") : vn::str("[ERROR] ", text);
    if (is_error.is_none()) return emoji ? vn::str("❗", text, " ❗") : vn::str("[WARN] ", text);
    return text;
}

void ensure_setup(py::handle self) {
    if (!vn::truth(self.attr("_initialized"))) self.attr("_setup_logging")();
}

// debug and info hand the message object over as it is.
template <const char* Level>
void write_plain(py::object self, py::object message, py::args args, py::kwargs kwargs) {
    ensure_setup(self);
    self.attr("logger").attr(Level)(message, *args, **kwargs);
}

// warning, error and critical mark it first (is_error: None, True, True).
template <const char* Level, bool Error>
void write_marked(py::object self, py::object message, py::args args, py::kwargs kwargs) {
    ensure_setup(self);
    py::object is_error = Error ? py::object(py::bool_(true)) : py::object(py::none());
    self.attr("logger").attr(Level)(self.attr("_format_message")(message, is_error), *args, **kwargs);
}

template <const char* Level>
void write_line(py::object self) {
    ensure_setup(self);
    self.attr("logger").attr(Level)(py::str("-") * self.attr("line_length"));
}

constexpr char DEBUG[] = "debug", INFO[] = "info", WARNING[] = "warning", ERROR[] = "error", CRITICAL[] = "critical";

}  // namespace

VN_MODULE(logging_, m) {
    G.bind(m);
    m.import_as("logging", "_logging");
    m.from("enum", {"Enum"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});

    vn::class_ level(m, "LoggingLevel", py::make_tuple(G["Enum"]));
    level.doc("日志级别枚举");
    level.attr("DEBUG", py::int_(10)).attr("INFO", py::int_(20)).attr("WARNING", py::int_(30)).attr("ERROR", py::int_(40));
    level.finish();

    vn::class_ logger(m, "_Logger");
    logger.doc("自定义日志系统，不影响标准 logging 模块的其他日志");
    logger.attr("line_length", py::int_(60));
    logger.method("__init__", "(self) -> None", logger_init);
    logger.method("_setup_logging", "(self) -> None", setup_logging);
    logger.staticmethod("_suppress_third_party_logs", "(level_value: int) -> None", suppress_third_party_logs);
    logger.method("_format_message", "(self, message: 'object', is_error: 'Optional[bool]' = False) -> str",
                  format_message);
    logger.method("debug", "(self, message: 'object', *args, **kwargs) -> None", write_plain<DEBUG>);
    logger.method("info", "(self, message: 'object', *args, **kwargs) -> None", write_plain<INFO>);
    logger.method("warning", "(self, message: 'object', *args, **kwargs) -> None", write_marked<WARNING, false>);
    logger.method("error", "(self, message: 'object', *args, **kwargs) -> None", write_marked<ERROR, true>);
    logger.method("critical", "(self, message: 'object', *args, **kwargs) -> None", write_marked<CRITICAL, true>);
    logger.method("debug_line", "(self) -> None", write_line<DEBUG>);
    logger.method("info_line", "(self) -> None", write_line<INFO>);
    m.set("logging", logger.finish()());
}
