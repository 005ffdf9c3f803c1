// The shared logger: one object, `logging`, writing through the standard logger
// "SmartKelvor", which it configures from the settings on first use.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

// getLogger returns the same logger object for the same name, so every _Logger instance shares one
// "SmartKelvor" logger. With propagate off, its records are not passed on to the root logger's
// handlers. Setup waits for the first write, which finds _initialized false.
void logger_init(py::object self) {
    self.attr("logger"_n) = G["_logging"].attr("getLogger"_n)("SmartKelvor");
    self.attr("logger"_n).attr("propagate"_n) = false;
    self.attr("_initialized"_n) = false;
    self.attr("_use_emoji"_n) = false;
}

void setup_logging(py::object self) {
    // Setup runs once. Later calls return here until something resets _initialized.
    if (vn::truth(self.attr("_initialized"_n))) return;
    py::object std_logging = G["_logging"];
    py::object level;
    try {
        // The level name is upper-cased and looked up by name on LoggingLevel. For example, "info"
        // becomes "INFO", and LoggingLevel["INFO"].value gives 20. Emoji marks are used only when
        // environment.model equals "dev".
        py::object environment = G["AppConfig"].attr("environment"_n);
        self.attr("_use_emoji"_n) = py::bool_(vn::equal(environment.attr("model"_n), "dev"));
        py::object name = environment.attr("logging_level"_n).attr("upper"_n)();
        level = G["LoggingLevel"][name].attr("value"_n);
    } catch (py::error_already_set& e) {
        // Only errors that vn::is_ordinary accepts fall back to INFO without emoji; any other
        // error propagates out of setup with _initialized still false.
        if (!vn::is_ordinary(e)) throw;
        self.attr("logger"_n).attr("warning"_n)(vn::str("Logger config error, fallback to INFO: ", e.value()));
        level = std_logging.attr("INFO"_n);
        self.attr("_use_emoji"_n) = false;
    }
    py::object handler = std_logging.attr("StreamHandler"_n)();
    // The handler passes everything from DEBUG up, so filtering is left to the logger's level.
    // With the format, a record prints as "SmartKelvor:INFO   : text", because the level name is
    // padded to 7 characters.
    handler.attr("setLevel"_n)(std_logging.attr("DEBUG"_n));
    handler.attr("setFormatter"_n)(std_logging.attr("Formatter"_n)("%(name)s:%(levelname)-7s: %(message)s"));
    py::object logger = self.attr("logger"_n);
    // Clearing before adding keeps a repeated setup from attaching a second handler and printing
    // each line twice.
    logger.attr("handlers"_n).attr("clear"_n)();
    logger.attr("addHandler"_n)(handler);
    logger.attr("setLevel"_n)(level);
    self.attr("_suppress_third_party_logs"_n)(level);
    // This is set only after every step above succeeds, so a failed setup is retried on the next
    // write.
    self.attr("_initialized"_n) = true;
}

void suppress_third_party_logs(py::int_ level_value) {
    // This sets only the two loggers' levels, to the same numeric level as this logger.
    for (const char* name : {"casbin", "chromadb"}) G["_logging"].attr("getLogger"_n)(name).attr("setLevel"_n)(level_value);
}

py::str format_message(py::object self, py::object message, py::object is_error) {
    py::str text(message);
    bool emoji = vn::truth(self.attr("_use_emoji"_n));
    // is_error has three states: True marks an error, None marks a warning, and False (the
    // default) returns the text unchanged. For example, without emoji, error "x" becomes "[ERROR]
    // x".
    if (vn::truth(is_error)) return emoji ? vn::str("❌ ", text, " ❌") : vn::str("[ERROR] ", text);
    if (is_error.is_none()) return emoji ? vn::str("❗", text, " ❗") : vn::str("[WARN] ", text);
    return text;
}

void ensure_setup(py::handle self) {
    // The check goes through attributes, so a subclass's _setup_logging is the one called.
    if (!vn::truth(self.attr("_initialized"_n))) self.attr("_setup_logging"_n)();
}

// debug and info hand the message object over as it is.
template <const char* Level>
void write_plain(py::object self, py::object message, py::args args, py::kwargs kwargs) {
    ensure_setup(self);
    self.attr("logger"_n).attr(Level)(message, *args, **kwargs);
}

// warning, error and critical mark it first (is_error: None, True, True).
template <const char* Level, bool Error>
void write_marked(py::object self, py::object message, py::args args, py::kwargs kwargs) {
    ensure_setup(self);
    py::object is_error = Error ? py::object(py::bool_(true)) : py::object(py::none());
    // Only the message text is wrapped, so %-style args are still interpolated by the standard
    // logger later. For example, "[WARN] %s" with one arg works.
    self.attr("logger"_n).attr(Level)(self.attr("_format_message"_n)(message, is_error), *args, **kwargs);
}

template <const char* Level>
void write_line(py::object self) {
    ensure_setup(self);
    // This writes 60 dashes unless line_length is changed on the instance or the class.
    self.attr("logger"_n).attr(Level)(py::str("-") * self.attr("line_length"_n));
}

// Named arrays with static storage are used because a string literal cannot be a template
// argument.
constexpr char DEBUG[] = "debug", INFO[] = "info", WARNING[] = "warning", ERROR[] = "error", CRITICAL[] = "critical";

}  // namespace

VN_MODULE(logging_, m) {
    G.bind(m);
    m.import_as("logging", "_logging");
    m.from("enum", {"Enum"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});

    vn::class_ level(m, "LoggingLevel", py::make_tuple(G["Enum"]));
    level.doc("日志级别枚举");
    // The values equal the standard logging levels. There is no CRITICAL member, so a configured
    // "critical" fails the lookup in setup.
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
    // One instance is created at import and exposed as `logging`, so settings are read only at its
    // first write.
    m.set("logging", logger.finish()());
}
