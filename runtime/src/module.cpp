#include "vn/module.hpp"

#include "runtime.hpp"
#include "vn/errors.hpp"

#include <unordered_map>

namespace vn {

py::object import(const char* dotted) {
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
    if (py::hasattr(source, name)) return source.attr(name);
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
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

namespace detail {

PyObject* init_module(const char* name, void (*body)(module&)) noexcept {
    auto* def = new PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    PyObject* m = PyModule_Create(def);
    if (!m) return nullptr;
    try {
        runtime::ready();
        module mod(py::reinterpret_borrow<py::object>(m));
        body(mod);
    } catch (...) {
        set_python_error_from_current_exception();
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace detail
}  // namespace vn
