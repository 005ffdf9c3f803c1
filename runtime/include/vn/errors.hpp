// Raising, re-raising and filtering Python exceptions from C++.
//
// A Python error travels through C++ as py::error_already_set. Catch it with
//     catch (py::error_already_set& e) { if (!vn::is_ordinary(e)) throw; ... }
// to get the behaviour of `except Exception`: cancellation, exit requests and
// interrupts pass through. `throw;` re-raises the same exception object.
#pragma once
#include "api.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace vn {

// True when the error is of the ordinary family: Exception or a subclass.
VN_API bool is_ordinary(const py::error_already_set& e);

// raise exc  (an exception instance, or a class to instantiate without arguments)
[[noreturn]] VN_API void raise(py::handle exc);
// raise exc, while `context` is being handled: `context` becomes exc.__context__
[[noreturn]] VN_API void raise(py::handle exc, const py::error_already_set& context);
// raise exc from cause
[[noreturn]] VN_API void raise_from(py::handle exc, py::handle cause);
// raise exc from e, inside the handler of e: e is its __cause__ and __context__
[[noreturn]] VN_API void raise_from(py::handle exc, const py::error_already_set& cause);
// raise type(message)
[[noreturn]] VN_API void raise(PyObject* type, std::string_view message);
// raise type(message), while `context` is being handled
[[noreturn]] VN_API void raise(PyObject* type, std::string_view message, const py::error_already_set& context);
// raise type(arg): the argument is any object (a str, the key of a KeyError)
[[noreturn]] VN_API void raise(PyObject* type, py::handle arg);
// raise type(arg), while `context` is being handled
[[noreturn]] VN_API void raise(PyObject* type, py::handle arg, const py::error_already_set& context);

// While it lives, `e` is the exception being handled, as inside an `except`
// block: sys.exc_info() answers it, so logging's exc_info=True attaches its trace.
class VN_API handling {
public:
    explicit handling(const py::error_already_set& e);
    ~handling() noexcept(false);  // lets a thread's forced unwind pass (see forced_unwind_reached)
    handling(const handling&) = delete;
    handling& operator=(const handling&) = delete;

private:
    PyObject* previous_;
};

// The exact-type check of a declared parameter: `value` must be of exactly
// `type` (a subclass is refused, a bool is no int); None passes when none_ok.
inline void check_exact(py::handle value, PyTypeObject* type, const char* name, bool none_ok = false);
[[noreturn]] VN_API void raise_incorrect_type(const char* name, PyTypeObject* expected, py::handle got);

inline void check_exact(py::handle value, PyTypeObject* type, const char* name, bool none_ok) {
    if (Py_TYPE(value.ptr()) == type || (none_ok && value.is_none())) return;
    raise_incorrect_type(name, type, value);
}

// Turns the C++ exception being handled into the Python error indicator
// (call from a catch block only). A thread's forced unwind is no error: it
// goes on (see forced_unwind_reached).
VN_API void set_python_error_from_current_exception();

// The exception being handled, to be thrown again later: what a catch-all
// handler keeps, in place of std::current_exception(). A thread's forced
// unwind cannot be kept: it goes on (see forced_unwind_reached).
//     catch (...) { failure = vn::caught(); }
VN_API std::exception_ptr caught();

// Where a native frame catches a forced unwind, or anything thrown through C
// code it called (call from a catch (...) block only; an exception of C++ is
// thrown on as it is). Python before 3.14 ends a thread that wants the GIL
// back once the interpreter is finalising with pthread_exit, whose unwinding
// would run the destructors of every native frame on that thread's stack: each
// a Py_DECREF without the GIL, while the main thread finalises or after it has
// finished. Such a thread stops here for good instead, as Python 3.14 stops
// it, and the process exits without it. Any other forced unwind (a thread
// cancelled) goes on, through every native frame: no frame that calls into
// Python is noexcept, and no catch-all handler keeps the unwind.
[[noreturn]] VN_API void forced_unwind_reached();

}  // namespace vn
