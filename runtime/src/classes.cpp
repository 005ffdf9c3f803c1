/*
 * Builds Python classes from native code the way a class statement does. The constructor picks the
 * metaclass, asks its __prepare__ for the namespace, and seeds __module__ and __qualname__. The
 * builder methods then fill that namespace, and finish() calls the metaclass, applies the queued
 * class decorators in order and stores the class in its module. doc(member, ...) and
 * decorate(member, ...) read the member from the namespace, so they must come after it is added.
 * singleton() pairs the class attributes _instance and _lock with the free function singleton().
 */
#include "vn/classes.hpp"

#include "vn/errors.hpp"
#include "vn/ops.hpp"

namespace vn {

namespace {

// The metaclass Python would pick for `bases`: the most derived of their types.
py::object calculate_metaclass(py::tuple bases) {
    py::object winner = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (py::handle base : bases) {
        py::object t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
        // The current winner already derives from this base's metaclass, so it stays. Example:
        // bases whose types are type and M, a subclass of type, end with M in either order.
        if (PyObject_IsSubclass(winner.ptr(), t.ptr()) == 1) continue;
        if (PyObject_IsSubclass(t.ptr(), winner.ptr()) == 1) {
            winner = t;
            continue;
        }
        vn::raise(PyExc_TypeError,
                  "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                  "metaclasses of all its bases");
    }
    return winner;
}

}  // namespace

class_::class_(module& m, const char* name, py::tuple bases, py::object metaclass)
    : module_(&m), qualname_(name), bases_(std::move(bases)), metaclass_(std::move(metaclass)) {
    // A null metaclass means none was given; one that is given is used as is, without being
    // checked against the bases.
    if (!metaclass_) metaclass_ = calculate_metaclass(bases_);
    py::object prepare = vn::getattr(metaclass_, "__prepare__", py::none());
    // A metaclass without __prepare__ gets a plain dict; otherwise __prepare__(name, bases)
    // supplies the namespace, called without keyword arguments.
    namespace_ = prepare.is_none() ? py::dict() : prepare(py::str(name), bases_);
    namespace_[py::str("__module__")] = m.name();
    namespace_[py::str("__qualname__")] = py::str(name);
}

class_& class_::doc(const char* text) {
    namespace_[py::str("__doc__")] = py::str(text);
    return *this;
}

class_& class_::doc(const char* member, const char* text) {
    py::str name(member), value(text);
    py::object op = namespace_[name];
    // Staticmethods and classmethods expose the wrapped function as __func__, and properties
    // expose it as fget, so the doc is set on that function as well as on the member.
    py::object fn = vn::getattr(op, "__func__", py::none());
    if (fn.is_none()) fn = vn::getattr(op, "fget", py::none());
    if (!fn.is_none()) fn.attr("__doc__") = value;
    op.attr("__doc__") = value;
    return *this;
}

class_& class_::decorate(const char* member, py::object decorator) {
    py::str name(member);
    namespace_[name] = decorator(namespace_[name]);
    return *this;
}

class_& class_::attr(const char* name, py::object value) {
    namespace_[py::str(name)] = std::move(value);
    return *this;
}

class_& class_::add_method(const char* name, py::object fn) {
    std::string_view n(name);
    // Only these three names are wrapped, in the descriptor Python uses for them; every other name
    // is stored unchanged.
    if (n == "__new__") return add_wrapped(name, "staticmethod", std::move(fn));
    if (n == "__init_subclass__" || n == "__class_getitem__") return add_wrapped(name, "classmethod", std::move(fn));
    return attr(name, std::move(fn));
}

class_& class_::add_wrapped(const char* name, const char* wrapper, py::object fn) {
    py::object builtins = vn::import("builtins");
    return attr(name, builtins.attr(wrapper)(fn));
}

class_& class_::singleton_state() {
    attr("_instance", py::none());
    return attr("_lock", vn::import("threading").attr("Lock")());
}

class_& class_::singleton(const char* load) {
    singleton_state();
    std::string loader(load);
    return method("__new__", "(cls)", [loader](py::handle cls) { return vn::singleton(cls, loader.c_str()); });
}

class_& class_::decorate(py::object decorator) {
    decorators_.push_back(std::move(decorator));
    return *this;
}

py::object class_::finish() {
    py::object cls = metaclass_(py::str(qualname_), bases_, namespace_);
    for (const py::object& decorator : decorators_) cls = decorator(cls);
    module_->set(qualname_.c_str(), cls);
    return cls;
}

py::object singleton(py::handle cls, const char* load) {
    py::object instance = cls.attr("_instance"_n);
    if (!instance.is_none()) return instance;
    py::object lock = cls.attr("_lock"_n);
    lock.attr("acquire"_n)();
    try {
        // Checked again under the lock, because another thread may have created the instance
        // between the first check and acquire().
        if (cls.attr("_instance"_n).is_none()) {
            // object.__new__(cls) skips the class's own __new__, which is what calls this
            // function, so creation does not recurse.
            py::object fresh = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
                                   .attr("__new__"_n)(cls);
            // Published before the loader runs, so a loader that constructs the class again gets
            // this instance through the fast path.
            py::setattr(cls, "_instance"_n, fresh);
            fresh.attr(load)();
        }
    } catch (...) {
        // The exception is held while the lock is released, then rethrown, so the lock is freed on
        // every exit path.
        std::exception_ptr failure = caught();
        lock.attr("release"_n)();
        std::rethrow_exception(failure);
    }
    lock.attr("release"_n)();
    return cls.attr("_instance"_n);
}

py::object super(py::handle cls, py::handle obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, obj);
}

}  // namespace vn
