#include "vn/module.hpp"

#include "runtime.hpp"
#include "vn/errors.hpp"
#include "vn/function.hpp"
#include "vn/ops.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace vn {

namespace {

// Whether the builtins' __import__ is the interpreter's own: a program may put
// a function of its own there to watch or redirect imports, and the import
// statement then calls that function for every import.
bool own_import_function() {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* function = builtins ? PyDict_GetItemWithError(builtins, "__import__"_n.ptr()) : nullptr;
    if (!function) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyCFunction_Check(function)) return false;
    PyObject* owner = PyCFunction_GET_SELF(function);
    if (!owner || !PyModule_Check(owner)) return false;
    const char* owner_name = PyModule_GetName(owner);
    if (!owner_name) throw py::error_already_set();
    return std::strcmp(owner_name, "builtins") == 0 &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name, "__import__") == 0;
}

}  // namespace

// A module that sys.modules holds and that is done initializing is taken from
// there, as the import statement's own fast path does; anything else, or any
// import while the builtins' __import__ is another function, goes through the
// import machinery (which waits for a module another thread is still
// initializing, and refuses a name that sys.modules maps to None).
py::object import(const char* dotted) {
    static std::unordered_map<std::string, PyObject*> names;  // interned, kept for the life of the process
    auto [it, fresh] = names.try_emplace(dotted, nullptr);
    if (fresh) {
        it->second = PyUnicode_InternFromString(dotted);
        if (!it->second) {
            names.erase(it);
            throw py::error_already_set();
        }
    }
    PyObject* found = own_import_function() ? PyImport_GetModule(it->second) : nullptr;
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(found);
    if (found && !module.is_none()) {
        py::object spec = vn::getattr(module, "__spec__"_n, py::none());
        if (spec.is_none() || !vn::truth(vn::getattr(spec, "_initializing"_n, py::bool_(false)))) return module;
    }
    PyObject* m = PyImport_ImportModule(dotted);
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

module::module(py::object m)
    : m_(std::move(m)),
      name_(m_.attr("__name__")),
      globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m_.ptr()))) {}

py::object module::import(const char* dotted) {
    py::object target = vn::import(dotted);
    std::string top(dotted);
    top = top.substr(0, top.find('.'));
    py::object bound = top == dotted ? target : vn::import(top.c_str());
    set(top.c_str(), bound);
    return target;
}

py::object module::import_as(const char* dotted, const char* as) {
    py::object target = vn::import(dotted);
    set(as, target);
    return target;
}

namespace {
py::object import_name(const char* dotted, const char* name) {
    py::object source = vn::import(dotted);
    if (vn::hasattr(source, name)) return source.attr(name);
    // `from package import submodule`
    std::string sub = std::string(dotted) + "." + name;
    PyObject* m = PyImport_ImportModule(sub.c_str());
    if (!m) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(m);
}
}  // namespace

void module::from(const char* dotted, std::initializer_list<const char*> names) {
    for (const char* name : names) set(name, import_name(dotted, name));
}

py::object module::from_as(const char* dotted, const char* name, const char* as) {
    py::object value = import_name(dotted, name);
    set(as, value);
    return value;
}

namespace {
// The imports each module namespace makes on first use (top-level names).
std::unordered_map<PyObject*, std::vector<std::string>>& deferred_imports() {
    static auto* imports = new std::unordered_map<PyObject*, std::vector<std::string>>();
    return *imports;
}

// When `name` is an import that the namespace `dict` defers: imported and bound
// there now, and returned (borrowed from `dict`); otherwise null.
PyObject* import_deferred(PyObject* dict, PyObject* name) {
    auto found = deferred_imports().find(dict);
    if (found == deferred_imports().end()) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) throw py::error_already_set();
    for (const std::string& deferred : found->second) {
        if (deferred != std::string_view(text, static_cast<size_t>(size))) continue;
        py::object imported = vn::import(deferred.c_str());
        if (PyDict_SetItem(dict, name, imported.ptr()) < 0) throw py::error_already_set();
        return imported.ptr();
    }
    return nullptr;
}
}  // namespace

void module::import_on_use(const char* name) {
    std::vector<std::string>& names = deferred_imports()[globals_.ptr()];
    names.emplace_back(name);
    if (names.size() > 1) return;
    // PEP 562: the module's attribute read before the first use imports it then.
    PyObject* dict = globals_.ptr();
    std::string module_name = name_;
    // `getattr` hands over any str, its subclasses too (as introspection tools pass them), so the
    // name is not held to the exact type.
    set("__getattr__", vn::function(*this, "__getattr__", "(name: 'str') -> Any", [dict, module_name](py::str attribute) {
            PyObject* value = import_deferred(dict, attribute.ptr());
            if (!value) {
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module_name.c_str(),
                             attribute.ptr());
                throw py::error_already_set();
            }
            return py::reinterpret_borrow<py::object>(value);
        }));
}

void module::set(const char* name, py::handle value) {
    if (PyDict_SetItemString(globals_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object module::get(const char* name) const {
    PyObject* v = PyDict_GetItemString(globals_.ptr(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

void globals::bind(const module& m) {
    dict_ = m.globals().ptr();
    module_ = m.object().inc_ref().ptr();
}

module globals::owner() const {
    return module(py::reinterpret_borrow<py::object>(module_));
}

py::object globals::operator[](const char* name) const {
    // Interned keys, one per call site's literal.
    static std::unordered_map<const char*, PyObject*> keys;
    auto [it, fresh] = keys.try_emplace(name, nullptr);
    if (fresh) it->second = PyUnicode_InternFromString(name);
    PyObject* v = PyDict_GetItemWithError(dict_, it->second);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        v = import_deferred(dict_, it->second);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

namespace detail {

namespace {

// The module definition, with the body that fills the module.
struct module_definition {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    void (*body)(module&);
};

// Runs once the importer has placed the module in sys.modules, as it does for
// a Python module; an exception goes to the importer as it is.
int execute(PyObject* m) {
    auto* definition = reinterpret_cast<module_definition*>(PyModule_GetDef(m));
    try {
        runtime::ready();
        module mod(py::reinterpret_borrow<py::object>(m));
        definition->body(mod);
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
    return 0;
}

}  // namespace

PyObject* init_module(const char* name, void (*body)(module&)) noexcept {
    auto* d = new module_definition{};
    d->body = body;
    int n = 0;
    d->slots[n++] = {Py_mod_exec, reinterpret_cast<void*>(execute)};
#if PY_VERSION_HEX >= 0x030C0000
    d->slots[n++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
    d->slots[n] = {0, nullptr};
    d->def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, d->slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&d->def);
}

}  // namespace detail
}  // namespace vn
