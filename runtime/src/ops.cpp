/*
 * Wrappers over the CPython C API that turn its failure returns (a negative int or a null pointer)
 * into a thrown py::error_already_set, so callers get a plain bool or an owned py::object. The
 * detail helpers intern names and make vectorcalls. getattr and hasattr share one lookup that
 * reports a missing attribute as null without setting an error. unpack builds the keyword dict for
 * a ** argument, and names the callee in its error the way Python's own call errors do.
 */
#include "vn/ops.hpp"

#include "vn/errors.hpp"

namespace vn {

namespace detail {
PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;  // never released: one per literal
}
// args must have a spare slot before the first argument: the call passes args + 1 with
// PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee borrow args[0]. count includes the keyword
// values, which sit at the end of args, and names[i] is the keyword of each one. For example,
// count 3 and keywords 1 give two positional arguments and one keyword argument.
py::object vectorcall(py::handle callable, PyObject** args, std::size_t count, PyObject* const* names,
                      std::size_t keywords) {
    py::tuple kwnames;
    if (keywords) {
        kwnames = py::tuple(keywords);
        // PyTuple_SET_ITEM steals a reference, so each name gets a new one that the tuple then
        // owns.
        for (std::size_t i = 0; i < keywords; ++i) PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(names[i]));
    }
    PyObject* r = PyObject_Vectorcall(callable.ptr(), args + 1, (count - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      keywords ? kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace detail

// PySequence_Contains is Python's `in`: -1 on error, otherwise 0 or 1.
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_subclass(py::handle cls, py::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Unlike equal, this returns the comparison's own result object, which need not be a bool.
py::object compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace {
// obj.name, or null with no error set when obj has no such attribute: the
// lookup of the built-ins getattr and hasattr, which for most types never makes
// the AttributeError it would then drop.
PyObject* lookup(py::handle obj, py::handle name) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &found);
#else
    int r = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &found);
#endif
    if (r < 0) throw py::error_already_set();
    return found;
}
}  // namespace

py::object getattr(py::handle obj, py::handle name, py::handle default_) {
    // The lookup's reference is new and is stolen; the borrowed default gets a reference of its
    // own.
    if (PyObject* r = lookup(obj, name)) return py::reinterpret_steal<py::object>(r);
    return py::reinterpret_borrow<py::object>(default_);
}

bool hasattr(py::handle obj, py::handle name) {
    PyObject* r = lookup(obj, name);
    // Only presence matters, so the found reference is released at once.
    Py_XDECREF(r);
    return r != nullptr;
}

namespace {

// How Python names a callee in its call errors: "module.Qualname()", or
// "qualname()" for built-ins.
py::str callee_text(py::handle callee) {
    // A callee without a str __qualname__ is named by its str() instead.
    py::object name = py::getattr(callee, "__qualname__", py::none());
    if (!PyUnicode_Check(name.ptr())) return py::str(callee);
    py::object module = py::getattr(callee, "__module__", py::none());
    // Functions of the builtins module drop the module part: len gives "len()", while a function f
    // in module m gives "m.f()".
    if (PyUnicode_Check(module.ptr()) && !equal(module, "builtins")) {
        return py::str("{}.{}()").format(module, name);
    }
    return py::str("{}()").format(name);
}

}  // namespace

// Any object with a keys attribute counts as a mapping. Its items are copied into a fresh dict, so
// the caller's mapping is never changed. Every key must then be a str, so {1: 2} raises "keywords
// must be strings".
py::dict unpack(py::handle mapping, py::handle callee) {
    py::dict kwargs;
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "keys")) {
        PyErr_Format(PyExc_TypeError, "%S argument after ** must be a mapping, not %.200s", callee_text(callee).ptr(),
                     Py_TYPE(mapping.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) vn::raise(PyExc_TypeError, "keywords must be strings");
    }
    return kwargs;
}

// The __name__ of the value's type, for example "int" for 5.
py::str type_name(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"_n);
}

}  // namespace vn
