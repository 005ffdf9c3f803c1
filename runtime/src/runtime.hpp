// Internal to the runtime library: its Python types, created once per process.
#pragma once
#include "vn/api.hpp"

#include <cstddef>

namespace vn::runtime {

void ready();  // creates the types below on first call

PyTypeObject* function_type();
PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// Py_EnterRecursiveCall for a native call or step: false, with RecursionError
// raised, when the thread is too deep. Two limits apply. The interpreter's
// count of nested calls, where a native frame gives up while the interpreter
// still has `call_headroom` calls left, so that the native code that receives
// the error can handle it (pybind11 may call into Python there, where the
// interpreter would refuse once more, and again). And the thread's C stack: a
// native frame takes more of it than the interpreter reckons a call takes
// (3.13 allows 10,000 nested calls in 8 MiB), so a call that would start in the
// last `stack_reserve` bytes is refused too.
constexpr int call_headroom = 50;
constexpr std::size_t stack_reserve = 256 * 1024;
bool enter_call(const char* where) noexcept;

// Python objects the runtime looks up once and keeps.
py::handle inspect_module();

}  // namespace vn::runtime
