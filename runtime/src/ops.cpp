#include "vn/ops.hpp"

namespace vn {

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

py::dict unpack(py::handle mapping, py::handle callee) {
    py::dict kwargs;
    if (PyDict_Check(mapping.ptr())) {
        if (PyDict_Update(kwargs.ptr(), mapping.ptr()) < 0) throw py::error_already_set();
        return kwargs;
    }
    if (!py::hasattr(mapping, "keys")) {
        PyObject* name = PyObject_GetAttrString(callee.ptr(), "__qualname__");
        if (!name) {
            PyErr_Clear();
            name = PyObject_Str(callee.ptr());
        }
        PyErr_Format(PyExc_TypeError, "%S() argument after ** must be a mapping, not %.200s", name,
                     Py_TYPE(mapping.ptr())->tp_name);
        Py_XDECREF(name);
        throw py::error_already_set();
    }
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    return kwargs;
}

py::str type_name(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__");
}

}  // namespace vn
