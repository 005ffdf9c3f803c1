// Internal to the runtime library: its Python types, created once per process.
#pragma once
#include "vn/api.hpp"

namespace vn::runtime {

void ready();  // creates the types below on first call

PyTypeObject* function_type();
PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// Py_EnterRecursiveCall for a native call or step: false, with RecursionError
// raised, when the thread is too deep. A native frame gives up while the
// interpreter still has `call_headroom` calls left, so that the native code
// that receives the error can handle it (pybind11 may still call into Python
// there, where the interpreter itself would refuse once more, and again).
constexpr int call_headroom = 50;
bool refuse_call(const char* where) noexcept;
inline bool enter_call(const char* where) noexcept {
    PyThreadState* ts = _PyThreadState_UncheckedGet();
#if PY_VERSION_HEX >= 0x030C0000
    const int remaining = ts->c_recursion_remaining;
#else
    const int remaining = ts->recursion_remaining;
#endif
    if (remaining <= call_headroom) [[unlikely]] return refuse_call(where);
    return Py_EnterRecursiveCall(where) == 0;
}

// Python objects the runtime looks up once and keeps.
py::handle inspect_module();

}  // namespace vn::runtime
