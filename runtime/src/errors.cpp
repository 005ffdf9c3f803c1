/*
 * Raises Python exceptions from C++ and converts C++ exceptions back into Python errors. Each
 * raise path builds an exception instance, optionally sets its __context__ or __cause__, and
 * places it in the error indicator before throwing py::error_already_set, so the Python error and
 * the C++ exception travel together. handling marks a caught exception as the one being handled
 * for as long as it lives. set_python_error_from_current_exception and caught must run inside a
 * catch handler; both pass a forced thread unwind on to forced_unwind_reached instead of treating
 * it as an error.
 */
#include "vn/errors.hpp"

#include <pybind11/detail/exception_translation.h>

#include <unistd.h>

namespace vn {

// True for subclasses of Exception; false for BaseException-only types such as KeyboardInterrupt,
// SystemExit and GeneratorExit.
bool is_ordinary(const py::error_already_set& e) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}

namespace {

// Sets the error indicator to `exc` exactly as given, without the implicit
// chaining PyErr_SetObject would do, and throws it into C++.
[[noreturn]] void throw_exception_object(py::object exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        // A class is instantiated with no arguments.
        exc = exc();
    }
    if (!PyExceptionInstance_Check(exc.ptr())) {
        throw py::type_error("exceptions must derive from BaseException");
    }
    // PyException_GetTraceback returns a new reference, and PyErr_Restore takes ownership of all
    // three arguments; that is why the type is increfed and the instance released.
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, exc.release().ptr(), tb);
    throw py::error_already_set();
}

py::object new_exception(PyObject* type, std::string_view message) {
    // Built with an explicit length, so the view need not be null-terminated.
    py::str text(message.data(), message.size());
    return py::reinterpret_borrow<py::object>(type)(text);
}

}  // namespace

void raise(py::handle exc) {
    throw_exception_object(py::reinterpret_borrow<py::object>(exc));
}

void raise(py::handle exc, const py::error_already_set& context) {
    py::object instance = py::reinterpret_borrow<py::object>(exc);
    if (PyExceptionClass_Check(instance.ptr())) instance = instance();
    // PyException_SetContext takes ownership of its argument, so a reference is added first; this
    // is the same link an implicit raise inside an except block would make.
    PyException_SetContext(instance.ptr(), context.value().inc_ref().ptr());
    throw_exception_object(std::move(instance));
}

void raise_from(py::handle exc, py::handle cause) {
    py::object instance = py::reinterpret_borrow<py::object>(exc);
    if (PyExceptionClass_Check(instance.ptr())) instance = instance();
    // Passing None clears __cause__. Setting a cause also sets __suppress_context__, as `raise X
    // from Y` does.
    PyException_SetCause(instance.ptr(), cause.is_none() ? nullptr : cause.inc_ref().ptr());
    throw_exception_object(std::move(instance));
}

void raise_from(py::handle exc, const py::error_already_set& cause) {
    py::object instance = py::reinterpret_borrow<py::object>(exc);
    if (PyExceptionClass_Check(instance.ptr())) instance = instance();
    // Both links are set, matching `raise X from e` written inside the handler for e; each setter
    // takes its own reference.
    PyException_SetContext(instance.ptr(), cause.value().inc_ref().ptr());
    PyException_SetCause(instance.ptr(), cause.value().inc_ref().ptr());
    throw_exception_object(std::move(instance));
}

void raise(PyObject* type, std::string_view message) {
    throw_exception_object(new_exception(type, message));
}

void raise(PyObject* type, std::string_view message, const py::error_already_set& context) {
    raise(new_exception(type, message), context);
}

void raise(PyObject* type, py::handle arg) {
    throw_exception_object(py::reinterpret_borrow<py::object>(type)(arg));
}

void raise(PyObject* type, py::handle arg, const py::error_already_set& context) {
    raise(py::reinterpret_borrow<py::object>(type)(arg), context);
}

void raise_incorrect_type(const char* name, PyTypeObject* expected, py::handle got) {
    // Each name is cut to at most 200 bytes by %.200s.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

// PyErr_GetHandledException returns a new reference, which the destructor gives back after
// restoring it.
handling::handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    PyObject* value = e.value().ptr();
    // the trace may travel beside the exception rather than on it: attach it
    PyObject* attached = PyException_GetTraceback(value);
    if (!attached && e.trace()) PyException_SetTraceback(value, e.trace().ptr());
    Py_XDECREF(attached);
    // While this object lives, exceptions raised from this thread get this one as their implicit
    // __context__.
    PyErr_SetHandledException(value);
}

handling::~handling() noexcept(false) {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// Must be called from inside a catch handler, because it rethrows the exception being handled.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        // A forced unwind is caught by catch (...) yet leaves current_exception empty; it is
        // rethrown, not reported as a Python error.
        if (!std::current_exception()) forced_unwind_reached();
        try {
            // Runs pybind11's registered exception translators on the current exception; if
            // translation itself throws, a generic SystemError is set instead.
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a native function");
        }
    }
}

// Must be called inside a catch handler; an empty result means a forced unwind, which is rethrown
// and never returned.
std::exception_ptr caught() {
    std::exception_ptr e = std::current_exception();
    if (!e) [[unlikely]] forced_unwind_reached();
    return e;
}

// A forced unwind is told from the exceptions of C++ by std::current_exception(),
// which holds none of it, rather than by a handler of abi::__forced_unwind: its
// reference would bind to no object.
void forced_unwind_reached() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    // During interpreter finalization a thread that is being forcibly unwound is parked forever in
    // pause() instead of unwinding further.
    if (finalizing && !std::current_exception()) {
        for (;;) pause();
    }
    // Rethrows the exception being handled, so this too must be reached from inside a catch
    // handler.
    throw;
}

}  // namespace vn
