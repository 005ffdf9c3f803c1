// Python classes whose operations are native, with any Python bases and metaclass.
//
//     vn::class_ util(m, "CoreUtil");
//     util.doc("...");
//     util.attr("root_markers", markers);
//     util.staticmethod("dict_to_str", "(source: dict) -> str", dict_to_str);
//     util.classmethod("get_root_path", "(cls) -> Path", get_root_path);
//     util.doc("get_root_path", "...");    // an operation's documentation text
//     util.finish();                       // creates the class, binds it in m
//
// The namespace comes from the metaclass's __prepare__ and is filled in the
// order of the calls, so an Enum sees its members in that order. Methods bind
// like Python functions; `__new__` is made a staticmethod and
// `__init_subclass__` / `__class_getitem__` classmethods, as `class` does.
#pragma once
#include "api.hpp"
#include "function.hpp"
#include "module.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn {

class VN_API class_ {
public:
    class_(module& m, const char* name, py::tuple bases = py::tuple(), py::object metaclass = py::object());

    class_& doc(const char* text);
    // The documentation text of the operation `member` added before: set on its
    // function and on the classmethod, staticmethod or property around it.
    class_& doc(const char* member, const char* text);
    // Wraps the operation `member` added before in `decorator`, as a
    // `@decorator` line right above its `def` would (contextlib.asynccontextmanager, ...).
    class_& decorate(const char* member, py::object decorator);
    class_& attr(const char* name, py::object value);

    template <class F>
    class_& method(const char* name, std::string_view python_signature, F&& f, std::vector<py::object> objects = {}) {
        return add_method(name, native(name, python_signature, std::forward<F>(f), std::move(objects)));
    }
    template <class F>
    class_& classmethod(const char* name, std::string_view python_signature, F&& f, std::vector<py::object> objects = {}) {
        return add_wrapped(name, "classmethod", native(name, python_signature, std::forward<F>(f), std::move(objects)));
    }
    template <class F>
    class_& staticmethod(const char* name, std::string_view python_signature, F&& f, std::vector<py::object> objects = {}) {
        return add_wrapped(name, "staticmethod", native(name, python_signature, std::forward<F>(f), std::move(objects)));
    }
    template <class F>
    class_& property(const char* name, std::string_view python_signature, F&& f) {
        return add_wrapped(name, "property", native(name, python_signature, std::forward<F>(f), {}));
    }

    // The singleton pattern: class attributes `_instance` (None) and `_lock`
    // (a threading.Lock), and a `__new__(cls)` that returns vn::singleton(cls, load).
    class_& singleton(const char* load = "_load");
    // The class attributes alone, for a singleton whose `__new__` takes arguments
    // or does more, and calls vn::singleton itself.
    class_& singleton_state();

    // A class decorator (dataclasses.dataclass, ...), applied by finish() in
    // the order added, as `@decorator` lines would be from the bottom up.
    class_& decorate(py::object decorator);

    // Creates the class, applies the decorators, binds it in the module and returns it.
    py::object finish();

    const std::string& qualname() const { return qualname_; }

private:
    template <class F>
    py::object native(const char* name, std::string_view python_signature, F&& f, std::vector<py::object> objects) {
        return detail::make(*module_, name, qualname_ + "." + name, python_signature, std::forward<F>(f), std::move(objects));
    }
    class_& add_method(const char* name, py::object fn);
    class_& add_wrapped(const char* name, const char* wrapper, py::object fn);

    module* module_;
    std::string qualname_;
    py::tuple bases_;
    py::object metaclass_;
    py::object namespace_;
    std::vector<py::object> decorators_;
};

// The instance of a singleton class: `cls._instance` when set; otherwise, under
// `cls._lock` (taken only then, and tested again inside), a bare instance made
// by object.__new__ is stored in `cls._instance` and then loaded by calling its
// method `load`. A failing load leaves that instance stored; its error goes on.
VN_API py::object singleton(py::handle cls, const char* load = "_load");

// super(cls, obj)
VN_API py::object super(py::handle cls, py::handle obj);

}  // namespace vn
