// DiskEngine: the process-wide registry of the configured storage folders,
// created at load and handed out, or their sub-folders, by entry name.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

vn::globals G;

void make_folder(py::handle folder) { vn::call(folder.attr("mkdir"_n), "parents"_kw = true, "exist_ok"_kw = true); }

// Rebuilds _pools as a mapping from entry name to folder. Disabled entries are skipped with a
// warning. Each enabled entry's folder is created at load, and a later enabled entry with the same
// name replaces an earlier one.
void load(py::object self) {
    py::dict pools;
    self.attr("_pools"_n) = pools;
    py::object root = G["CoreUtil"].attr("get_root_path"_n)();
    py::object logging = G["logging"];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - disk");
    logging.attr("debug_line"_n)();
    for (py::handle entry : G["AppConfig"].attr("storage"_n).attr("disk"_n)) {
        if (!vn::truth(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(vn::str("disk 禁用 name: ", entry.attr("name"_n), " 如需启用，请设置 enabled: true"));
            continue;
        }
        py::object folder = root / entry.attr("path"_n);
        make_folder(folder);
        logging.attr("debug"_n)(vn::str("disk 载入 name: ", entry.attr("name"_n), " -> ", folder));
        pools[entry.attr("name"_n)] = folder;
    }
}

// A child path may only name the registered folder or a path below it, once
// `..` steps and symbolic links are followed.
void refuse_escape(py::object folder, py::str name, py::str child_path) {
    py::object child = G["Path"](child_path);
    // Absolute child paths are refused outright. Relative ones are resolved against the resolved
    // folder: with folder /data/up, "a/../b" gives /data/up/b and is allowed, "." equals the base
    // and is allowed, and "../x" gives /data/x and raises ValueError.
    bool outside = vn::truth(child.attr("is_absolute"_n)());
    if (!outside) {
        py::object base = folder.attr("resolve"_n)();
        py::object target = (folder / child).attr("resolve"_n)();
        outside = !vn::equal(target, base) && !vn::contains(target.attr("parents"_n), base);
    }
    if (outside) {
        vn::raise(PyExc_ValueError, vn::str("子路径 '", child_path, "' 不在磁盘存储 '", name, "' 的目录之内"));
    }
}

// An unknown or disabled name raises a KeyError chained to the lookup's. An empty child_path
// returns the registered folder unchecked. Any other child is checked, created, and returned
// unresolved as folder / child_path.
py::object get_path(py::object self, py::str name, py::str child_path) {
    py::object folder;
    try {
        folder = self.attr("_pools"_n)[name];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        vn::raise(PyExc_KeyError, vn::str("磁盘存储配置 '", name, "' 未启用或不存在，请检查 settingsload.yaml"), e);
    }
    if (py::len(child_path) == 0) return folder;
    refuse_escape(folder, name, child_path);
    py::object path = folder / child_path;
    make_folder(path);
    return path;
}

// _pools is set to None whether close succeeds or fails. A failure of an ordinary kind is only
// logged, because raising from __del__ would not reach any caller.
void finalize(py::object self) {
    try {
        self.attr("close"_n)();
    } catch (py::error_already_set& e) {
        self.attr("_pools"_n) = py::none();
        if (!vn::is_ordinary(e)) throw;
        G["logging"].attr("warning"_n)(vn::str("DiskEngine.__del__ 清理异常: ", e.value()));
        return;
    }
    self.attr("_pools"_n) = py::none();
}

}  // namespace

VN_MODULE(folderpool, m) {
    G.bind(m);
    m.import("threading");
    m.from("pathlib", {"Path"});
    m.from("varnolith_core.config.settingsload", {"AppConfig"});
    m.from("varnolith_core.logger.logging_", {"logging"});
    m.from("varnolith_core.utils.pathkit", {"CoreUtil"});

    vn::class_ engine(m, "DiskEngine");
    engine.doc("磁盘存储注册表：每个启用的配置项一个项目目录下的存储目录");
    engine.singleton("_load");
    engine.method("_load", "(self) -> None", load);
    engine.method("get_path", "(self, name: str, child_path: str = '') -> Path", get_path);
    // close does nothing, so the registered folders stay on disk and in _pools until __del__ runs.
    engine.method("close", "(self) -> None", [](py::object) {});
    engine.method("__del__", "(self) -> None", finalize);
    engine.finish();
}
