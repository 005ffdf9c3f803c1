// ClassScanner: imports every module of a package and collects the strict
// subclasses of a type, or the module-level instances of a type. Importing a
// module runs its top-level code, so scanning a route package is also what
// declares its routes. A module that fails to import is logged and skipped; a
// caller that passes a list as `failures` also gets the names of those modules.
#include <vn/vn.hpp>

#include <optional>
#include <utility>

namespace py = pybind11;

namespace {

vn::globals G;

void log_error(py::str text) { G["logging"].attr("error"_n)(text); }

py::object import_module(py::handle name) { return G["importlib"].attr("import_module"_n)(name); }

// `name, value = member`, for a member that inspect.getmembers lists.
std::pair<py::object, py::object> name_and_value(py::handle member) {
    py::tuple pair(py::reinterpret_borrow<py::object>(member));
    return {pair[0], pair[1]};
}

void note_failure(py::handle failures, py::handle module_name) {
    if (!failures.is_none()) failures.attr("append"_n)(module_name);
}

// The package (or plain module) itself; nothing when it cannot be found, which is logged.
std::optional<py::object> import_package(py::str package_name, py::object failures) {
    try {
        return import_module(package_name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        log_error(vn::str("无法导入包 ", package_name, ": ", e.value()));
        note_failure(failures, package_name);
        return std::nullopt;
    }
}

// Every module and subpackage below `package`, depth first; a subpackage the
// walk cannot descend into is logged by the error callback.
py::object walk_packages(py::object package, const char* finder) {
    py::object on_error = vn::local_function(G.owner(), finder, "onerror", "(name) -> None",
                                             [](py::object name) { log_error(vn::str("导入错误: ", name)); });
    return vn::call(G["pkgutil"].attr("walk_packages"_n), "path"_kw = package.attr("__path__"_n),
                    "prefix"_kw = vn::str(package.attr("__name__"_n), "."),
                    "onerror"_kw = on_error);
}

// Imports and scans each module the walk yields; one that fails is logged with
// its traceback and the walk goes on, keeping what its scan had already added.
void scan_walk(py::object package, const char* finder, py::object scan, py::object base_class, py::object predicate,
               py::dict result, py::object failures) {
    for (py::handle entry : walk_packages(package, finder)) {
        py::tuple info(py::reinterpret_borrow<py::object>(entry));
        py::object module_name = info[1];
        try {
            scan(import_module(module_name), base_class, predicate, result);
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            vn::call(G["logging"].attr("error"_n), vn::str("导入模块 ", module_name, " 失败: ", e.value()),
                     "exc_info"_kw = e.value());
            note_failure(failures, module_name);
        }
    }
}

bool is_package(py::handle module) { return vn::hasattr(module, "__path__"_n); }

bool accepted(py::handle predicate, py::handle value) { return predicate.is_none() || vn::truth(predicate(value)); }

void store_first(py::dict result, py::str key, py::handle value) {
    if (!result.contains(key)) result[key] = value;
}

py::dict find_classes(py::object cls, py::str package_name, py::object base_class, py::object predicate,
                      py::object failures) {
    py::dict result;
    std::optional<py::object> package = import_package(package_name, failures);
    if (!package) return result;
    py::object scan = cls.attr("_scan_module"_n);
    if (!is_package(*package)) {
        scan(*package, base_class, predicate, result);
        return result;
    }
    scan_walk(*package, "ClassScanner.find_classes", scan, base_class, predicate, result, failures);
    return result;
}

py::dict find_classes_instances(py::object cls, py::str package_name, py::object base_class, py::object predicate,
                                py::object failures) {
    py::dict result;
    std::optional<py::object> package = import_package(package_name, failures);
    if (!package) return result;
    py::object scan = cls.attr("_scan_module_for_instances"_n);
    if (is_package(*package)) {
        scan_walk(*package, "ClassScanner.find_classes_instances", scan, base_class, predicate, result, failures);
    }
    // The package's own init module comes last.
    scan(*package, base_class, predicate, result);
    return result;
}

// The strict subclasses of base_class among the module's classes, keyed by
// their defining module and name.
void scan_module(py::object, py::object module, py::object base_class, py::object predicate, py::dict result) {
    py::object inspect = G["inspect"];
    for (py::handle member : inspect.attr("getmembers"_n)(module, inspect.attr("isclass"_n))) {
        auto [name, found] = name_and_value(member);
        if (!vn::is_subclass(found, base_class) || found.is(base_class)) continue;
        if (!accepted(predicate, found)) continue;
        store_first(result, vn::str(found.attr("__module__"_n), ".", found.attr("__name__"_n)), found);
    }
}

// The module's attributes that are instances of base_class (classes never
// are), keyed by the scanned module and the attribute name.
void scan_module_for_instances(py::object, py::object module, py::object base_class, py::object predicate,
                               py::dict result) {
    py::object inspect = G["inspect"];
    for (py::handle member : inspect.attr("getmembers"_n)(module)) {
        auto [name, value] = name_and_value(member);
        if (!py::isinstance(value, base_class) || vn::truth(inspect.attr("isclass"_n)(value))) continue;
        if (!accepted(predicate, value)) continue;
        store_first(result, vn::str(module.attr("__name__"_n), ".", name), value);
    }
}

}  // namespace

VN_MODULE(typeprobe, m) {
    G.bind(m);
    m.import("importlib");
    m.import("inspect");
    m.import("pkgutil");
    m.from("varnolith_core.logger.logging_", {"logging"});

    py::object object_class = vn::import("builtins").attr("object"_n);
    const char* finder_signature =
        "(cls, package_name: str, base_class: 'Type[T]' = {}, predicate: 'Optional[Callable[[Type[T]], bool]]' = None,"
        " *, failures: Optional[list] = None) -> Dict[str, Type[T]]";
    const char* instance_finder_signature =
        "(cls, package_name: str, base_class: 'Type[T]' = {}, predicate: 'Optional[Callable[[T], bool]]' = None,"
        " *, failures: Optional[list] = None) -> Dict[str, T]";

    vn::class_ scanner(m, "ClassScanner");
    scanner.doc("包扫描器：导入包内的每个模块，收集某个类型的子类或模块级实例");
    scanner.classmethod("find_classes", finder_signature, find_classes, {object_class});
    scanner.doc("find_classes", "导入包及其子包的全部模块，返回 base_class 的严格子类：键为「定义模块.类名」，先找到者为准；"
                                "导入失败的模块记入 failures 列表（若给出）");
    scanner.classmethod("find_classes_instances", instance_finder_signature, find_classes_instances, {object_class});
    scanner.doc("find_classes_instances",
                "导入包及其子包的全部模块，返回 base_class 的模块级实例：键为「模块名.变量名」，包自身的 __init__ 最后扫描；"
                "导入失败的模块记入 failures 列表（若给出）");
    scanner.classmethod("_scan_module",
                        "(cls, module: 'ModuleType', base_class: 'Type[T]', predicate: 'Optional[Callable[[Type[T]], bool]]',"
                        " result: dict) -> None",
                        scan_module);
    scanner.classmethod("_scan_module_for_instances",
                        "(cls, module: 'ModuleType', base_class: 'Type[T]', predicate: 'Optional[Callable[[T], bool]]',"
                        " result: dict) -> None",
                        scan_module_for_instances);
    scanner.finish();
}
