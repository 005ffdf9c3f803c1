// CoreUtil: the project root and its folders, paths from settings, file
// removal, and JSON conversions of mappings.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// Module-wide lookup bound in VN_MODULE; the functions below read json, shutil, Path, print and
// _root_cache through it, so they work only after G.bind(m) and those imports have run.
vn::globals G;

// ---- JSON -------------------------------------------------------------------

py::object dict_to_bytes(py::dict source) {
    try {
        return G["json"].attr("dumps"_n)(source).attr("encode"_n)("utf-8");
    } catch (py::error_already_set& e) {
        // Errors that vn::is_ordinary rejects pass through unchanged; the rest, such as json.dumps
        // refusing a set value, become a TypeError chained to the original.
        if (!vn::is_ordinary(e)) throw;
        vn::raise(PyExc_TypeError, vn::str("无法将 dict：", source, " 转为 bytes"), e);
    }
}

py::object dict_to_str(py::dict source) {
    try {
        return G["json"].attr("dumps"_n)(source);
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        vn::raise(PyExc_TypeError, vn::str("无法将 dict：", source, " 转为 str"), e);
    }
}

py::object str_to_dict(py::str source) {
    py::object result;
    try {
        result = G["json"].attr("loads"_n)(source);
    } catch (py::error_already_set& e) {
        // json.loads signals bad text with JSONDecodeError, a ValueError subclass, so only that
        // family is rewrapped.
        if (!e.matches(PyExc_ValueError)) throw;
        vn::raise(PyExc_ValueError, vn::str("无法将 str '", source, "' 转换为 dict"), e);
    }
    // JSON null yields None and passes; any other non-dict, e.g. "[1]", raises TypeError "Expected
    // dict, got list".
    if (result.is_none() || PyDict_CheckExact(result.ptr())) return result;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(result.ptr())->tp_name);
    throw py::error_already_set();
}

py::object bytes_to_dict(py::object cls, py::bytes source) {
    // Dispatching through cls lets a subclass's str_to_dict apply; a UTF-8 decode error is raised
    // here, outside str_to_dict's handling.
    return cls.attr("str_to_dict"_n)(source.attr("decode"_n)("utf-8"));
}

// ---- paths ------------------------------------------------------------------

bool holds_marker(py::handle folder, py::handle markers) {
    // One existing marker is enough; markers is a set, so the order they are tried in is
    // unspecified.
    for (py::handle marker : markers) {
        if (vn::truth((folder / marker).attr("exists"_n)())) return true;
    }
    return false;
}

py::object get_root_path(py::object cls) {
    // Cached per class for the process, so a later change of working directory does not move the
    // root.
    py::dict cache = G["_root_cache"];
    if (cache.contains(cls)) return cache[cls];
    py::object Path = G["Path"];
    py::object markers = cls.attr("root_markers"_n);
    py::object current = Path.attr("cwd"_n)().attr("resolve"_n)();
    py::object root;
    for (;;) {
        if (holds_marker(current, markers)) {
            root = current;
            break;
        }
        py::object parent = current.attr("parent"_n);
        // Only the filesystem root is its own parent, e.g. Path('/').parent == Path('/'), which
        // ends the climb with no marker found.
        if (vn::equal(parent, current)) {
            G["print"]("没找到项目目录，设置项目目录为当前目录");
            root = Path.attr("cwd"_n)().attr("resolve"_n)();
            break;
        }
        current = parent;
    }
    cache[cls] = root;
    return root;
}

py::object get_path(py::object cls, py::object path) {
    py::object Path = G["Path"];
    // None or "" becomes Path(""), which prints as ".", so it takes the startswith branch and
    // resolves to the working directory, not the project root.
    if (!vn::truth(path)) path = py::str("");
    if (PyUnicode_Check(path.ptr())) path = Path(path);
    py::tuple parts = path.attr("parts"_n);
    // Only a bare "~" first part expands, e.g. "~/logs"; "~user/x" falls through to the root join.
    if (parts.size() > 0 && vn::equal(parts[0], "~")) return path.attr("expanduser"_n)();
    if (vn::truth(path.attr("is_absolute"_n)())) return path;
    // Path turns "./a" into "a", so that joins the root; "../x" and ".env" resolve against the
    // working directory.
    if (py::str(path).attr("startswith"_n)(".").cast<bool>()) return path.attr("resolve"_n)();
    return (cls.attr("get_root_path"_n)() / path).attr("resolve"_n)();
}

py::object project_folder(py::object cls, const char* name) {
    return (cls.attr("get_root_path"_n)() / py::str(name)).attr("resolve"_n)();
}

void remove_path(py::object file_or_path) {
    // None and missing paths are ignored; anything that is neither file nor directory is left in
    // place.
    if (file_or_path.is_none()) return;
    py::object path = PyUnicode_Check(file_or_path.ptr()) ? G["Path"](file_or_path) : file_or_path;
    if (!vn::truth(path.attr("exists"_n)())) return;
    if (vn::truth(path.attr("is_file"_n)())) {
        vn::call(path.attr("unlink"_n), "missing_ok"_kw = true);
    } else if (vn::truth(path.attr("is_dir"_n)())) {
        G["shutil"].attr("rmtree"_n)(path);
    }
}

}  // namespace

VN_MODULE(pathkit, m) {
    G.bind(m);
    m.import("json");
    m.import("shutil");
    m.from("pathlib", {"Path"});
    m.from("builtins", {"print"});
    // Shared by every get_root_path call, keyed by class.
    m.set("_root_cache", py::dict());

    vn::class_ util(m, "CoreUtil");
    util.doc("项目路径与 JSON 转换工具");
    py::set markers;
    for (const char* marker : {"README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml"}) {
        markers.add(py::str(marker));
    }
    util.attr("root_markers", markers);
    util.staticmethod("dict_to_bytes", "(source: dict) -> bytes", dict_to_bytes);
    util.staticmethod("dict_to_str", "(source: dict) -> str", dict_to_str);
    util.classmethod("bytes_to_dict", "(cls, source: bytes) -> dict", bytes_to_dict);
    util.staticmethod("str_to_dict", "(source: str) -> dict", str_to_dict);
    util.classmethod("get_root_path", "(cls) -> Path", get_root_path);
    util.classmethod("get_path", "(cls, path: 'Union[str, Path, None]') -> Path", get_path);
    // The folder is joined to the root without checking that it exists.
    util.classmethod("get_config_path", "(cls) -> Path", [](py::object cls) { return project_folder(cls, "config"); });
    util.classmethod("get_web_path", "(cls) -> Path", [](py::object cls) { return project_folder(cls, "web"); });
    util.classmethod("get_admin_path", "(cls) -> Path", [](py::object cls) { return project_folder(cls, "admin"); });
    util.staticmethod("remove_path", "(file_or_path: 'Union[str, Path, None]') -> None", remove_path);
    util.finish();
}
