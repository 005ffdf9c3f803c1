// Extension modules: their entry point, their imports and their namespace.
//
//     VN_MODULE(pathkit, m) {
//         m.import("json");
//         m.from("pathlib", {"Path"});
//         ...
//     }
//
// An exception raised while the body runs reaches the importer as it is (a
// ValueError stays a ValueError), not wrapped in ImportError.
#pragma once
#include "api.hpp"

#include <initializer_list>
#include <string>

namespace vn {

class VN_API module {
public:
    explicit module(py::object m);

    const py::object& object() const { return m_; }
    const py::str& name() const { return name_; }
    const py::dict& globals() const { return globals_; }

    // import a.b      (binds `a`, as Python does)
    py::object import(const char* dotted);
    // import a.b as c
    py::object import_as(const char* dotted, const char* as);
    // from a.b import x, y
    void from(const char* dotted, std::initializer_list<const char*> names);
    // from a.b import x as y
    py::object from_as(const char* dotted, const char* name, const char* as);
    // import a, done when it is first used: when the module's functions first
    // read G["a"], or a caller first reads the module's attribute `a`. A package
    // that a configuration may never use costs nothing when the module loads.
    void import_on_use(const char* name);

    // name = value, in the module namespace
    void set(const char* name, py::handle value);
    py::object get(const char* name) const;

private:
    py::object m_;
    py::str name_;
    py::dict globals_;
};

// import a.b, returning the module a.b itself
VN_API py::object import(const char* dotted);

// A module's namespace as its functions see it: collaborators are looked up
// at call time (G["AppConfig"]), so a test can replace them on the module.
class VN_API globals {
public:
    void bind(const module& m);
    py::object operator[](const char* name) const;  // NameError when unbound
    py::dict dict() const { return py::reinterpret_borrow<py::dict>(dict_); }
    // The module itself, for functions that a call makes (vn::local_function).
    module owner() const;

private:
    PyObject* dict_ = nullptr;
    PyObject* module_ = nullptr;  // kept for the life of the process, as the module is
};

namespace detail {
VN_API PyObject* init_module(const char* name, void (*body)(module&)) noexcept;
}

}  // namespace vn

#define VN_MODULE(name, m)                                                     \
    static void vn_module_body_##name(::vn::module&);                          \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() { \
        return ::vn::detail::init_module(#name, &vn_module_body_##name);       \
    }                                                                          \
    static void vn_module_body_##name(::vn::module& m)
