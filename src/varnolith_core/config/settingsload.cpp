// The configuration, read once per process while this module is imported and
// offered as AppConfig.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// Module-level handle through which this file reaches the names imported in the module body:
// ConfigLoader, AppConfigSetting, unknown_keys and logging.
vn::globals G;

// Once _config_instance holds a value, later calls return it without reading anything. The first
// call opens the file, takes the SmartKelvor mapping, builds AppConfigSetting from it, stores the
// instance and the unknown keys on the class, and then runs _validate_config. The instance is
// stored before validation runs.
py::object load_config(py::object cls) {
    if (!cls.attr("_config_instance"_n).is_none()) return cls.attr("_config_instance"_n);
    try {
        py::object config = G["ConfigLoader"].attr("open"_n)();
        if (!vn::contains(config, "SmartKelvor")) {
            vn::raise(PyExc_ValueError, "Config file missing 'SmartKelvor' section");
        }
        py::object AppConfigSetting = G["AppConfigSetting"];
        py::setattr(cls, "_config_instance", AppConfigSetting(**vn::unpack(config["SmartKelvor"], AppConfigSetting)));
        // the model drops what it does not know: kept here, named by the start-up report
        py::setattr(cls, "_unknown_keys", G["unknown_keys"](config["SmartKelvor"]));
        cls.attr("_validate_config"_n)(cls.attr("_config_instance"_n));
    } catch (py::error_already_set& e) {
        // Ordinary errors are logged and then re-raised, and other errors are re-raised unlogged,
        // so a failed load always propagates to the caller.
        if (!vn::is_ordinary(e)) throw;
        G["logging"].attr("error"_n)(vn::str("Failed to load config: ", e.value()));
        throw;
    }
    return cls.attr("_config_instance"_n);
}

void validate_config(py::object, py::object config) {
    if (vn::truth(config.attr("environment"_n).attr("is_prod"_n)) && vn::equal(config.attr("webapp"_n).attr("host"_n), "0.0.0.0")) {
        G["logging"].attr("warning"_n)("Production environment is using default host 0.0.0.0");
    }
}

}  // namespace

VN_MODULE(settingsload, m) {
    G.bind(m);
    m.import("logging");
    m.from("varnolith_core.config.loader", {"ConfigLoader"});
    m.from("varnolith_core.config.schemas.settingsload", {"AppConfigSetting", "unknown_keys"});

    vn::class_ loader(m, "AppConfigLoader");
    loader.doc(R"(The settings: config/settingsload.yaml of the project root (the first folder,
from the working directory upwards, with pyproject.toml, README.md,
requirements.txt, setup.py or .git), the mapping under its root key
SmartKelvor. They are read once per process, when the package first needs
them, and offered as varnolith_core.config.settingsload.AppConfig, what
AppConfigLoader.load_config() answers. The keys of the section that no setting
has are kept in AppConfigLoader._unknown_keys, as (dotted path, the known key
most likely meant or None); the application's start-up report names them.)");
    // None marks the settings as not yet loaded, and load_config tests exactly this.
    loader.attr("_config_instance", py::none());
    loader.attr("_unknown_keys", py::list());
    loader.classmethod("load_config", "(cls) -> AppConfigSetting", load_config);
    loader.doc("load_config", "The settings, read on the first call and kept: an AppConfigSetting. Raises ValueError when the file has no SmartKelvor section, and pydantic's ValidationError when a setting is invalid.");
    loader.classmethod("_validate_config", "(cls, config: AppConfigSetting) -> None", validate_config);
    py::object AppConfigLoader = loader.finish();

    // AppConfig is built while this module is imported, so a missing section or an invalid setting
    // makes the import itself fail.
    m.set("AppConfig", AppConfigLoader.attr("load_config"_n)());
}
