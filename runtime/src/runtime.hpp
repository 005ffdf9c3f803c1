// Internal to the runtime library: its Python types, created once per process.
#pragma once
#include "vn/api.hpp"

#include <cstddef>

namespace vn::runtime {

void ready();  // creates the types below on first call

PyTypeObject* function_type();
PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// Py_EnterRecursiveCall and Py_LeaveRecursiveCall for a native call or step:
// enter_call gives the thread state to hand to leave_call, or null, with
// RecursionError raised, when the thread is too deep. Two limits apply.
// The interpreter's count of nested C calls, kept as those two functions keep
// it, where a native frame gives up while the interpreter still has
// `call_headroom` calls left, so that the native code that receives the error
// can handle it (pybind11's error path may call into Python there, where the
// interpreter would refuse once more, and again). And the thread's C stack: a native
// frame takes more of it than the interpreter reckons a call takes (3.13
// allows 10,000 nested calls in 8 MiB), so a call that would start in the
// last `stack_reserve` bytes is refused too.
constexpr int call_headroom = 50;
constexpr std::size_t stack_reserve = 256 * 1024;

inline int& remaining_calls(PyThreadState* ts) {
#if PY_VERSION_HEX >= 0x030C0000
    return ts->c_recursion_remaining;
#else
    return ts->recursion_remaining;
#endif
}

PyThreadState* enter_call(const char* where);
inline void leave_call(PyThreadState* ts) noexcept { ++remaining_calls(ts); }

// Python objects the runtime looks up once and keeps.
py::handle inspect_module();

}  // namespace vn::runtime
