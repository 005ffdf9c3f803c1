/*
 * Joins an array of new Python string references into one str, and the list it builds takes
 * ownership of every non-null part. A null part makes the join fail with the Python error that is
 * currently set.
 */
#include "vn/text.hpp"

namespace vn::detail {

py::str join_parts(PyObject* const* parts, size_t n) {
    py::list pieces(n);
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
        if (parts[i] == nullptr) {
            failed = true;
            continue;
        }
        PyList_SET_ITEM(pieces.ptr(), static_cast<Py_ssize_t>(i), parts[i]);
    }
    // Each null slot is set to None before throwing, so the list can release every stolen part
    // when it is destroyed.
    if (failed) {
        for (size_t i = 0; i < n; ++i) {
            if (parts[i] == nullptr) PyList_SET_ITEM(pieces.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
        }
        throw py::error_already_set();
    }
    static PyObject* empty = PyUnicode_FromString("");
    PyObject* joined = PyUnicode_Join(empty, pieces.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

}  // namespace vn::detail
