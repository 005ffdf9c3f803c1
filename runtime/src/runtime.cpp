/*
 * Creates the runtime's Python types once per process and guards native calls against nesting too
 * deep. ready builds the function, coroutine and async generator types, registers the last two
 * with collections.abc so abstract Coroutine and AsyncGenerator checks accept them, and keeps the
 * inspect module. enter_call checks both this thread's C stack and the interpreter's remaining
 * call count, then takes one call from the count; leave_call gives it back.
 */
#include "runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace vn::detail {
PyTypeObject* create_function_type();
void create_coroutine_types(PyTypeObject** coroutine, PyTypeObject** async_generator);
}  // namespace vn::detail

namespace vn::runtime {

namespace {
PyTypeObject* function_ = nullptr;
PyTypeObject* coroutine_ = nullptr;
PyTypeObject* async_gen_ = nullptr;
PyObject* inspect_ = nullptr;
}  // namespace

void ready() {
    // function_ is assigned last, so once it is set, every other pointer has been set too.
    if (function_) return;
    PyTypeObject* fn = detail::create_function_type();
    if (!fn) throw py::error_already_set();
    PyTypeObject *coro, *gen;
    detail::create_coroutine_types(&coro, &gen);
    py::object abc = py::module_::import("collections.abc");
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(coro)));
    abc.attr("AsyncGenerator").attr("register")(py::handle(reinterpret_cast<PyObject*>(gen)));
    // release keeps the module's reference for the life of the process.
    inspect_ = py::module_::import("inspect").release().ptr();
    coroutine_ = coro;
    async_gen_ = gen;
    function_ = fn;
}

namespace {

// This thread's C stack: its lowest address and the part at that end where no
// native call starts (0 and 0 until looked up; 1 and 0 when it cannot be).
#define VN_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
VN_THREAD_LOCAL std::uintptr_t stack_low = 0;
VN_THREAD_LOCAL std::uintptr_t stack_guard = 0;

// stack_low becomes 1 first, so a failed lookup is not tried again; stack_guard then stays 0, and
// the stack check never refuses.
void learn_stack() {
    stack_low = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        stack_low = reinterpret_cast<std::uintptr_t>(addr);
        // The reserve is capped at a quarter of the stack: an 8 MiB stack keeps 256 KiB, a 512 KiB
        // stack keeps 128 KiB.
        stack_guard = std::min(stack_reserve, size / 4);
    }
    pthread_attr_destroy(&attr);
}

PyThreadState* refuse_call(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return nullptr;
}

}  // namespace

PyThreadState* enter_call(const char* where) {
    if (!stack_low) [[unlikely]] learn_stack();
    // outside this thread's stack (another C stack), the difference is huge
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Distance of this frame above the stack's lowest address; a call that would start within the
    // reserved bytes at that end is refused.
    if (here - stack_low < stack_guard) [[unlikely]] return refuse_call(where);
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    int& remaining = remaining_calls(ts);
    // With call_headroom 50, a remaining count of 50 refuses, while 51 is decremented to 50.
    if (remaining <= call_headroom) [[unlikely]] return refuse_call(where);
    --remaining;
    return ts;
}

PyTypeObject* function_type() { return function_; }
PyTypeObject* coroutine_type() { return coroutine_; }
PyTypeObject* async_gen_type() { return async_gen_; }
py::handle inspect_module() { return inspect_; }

}  // namespace vn::runtime
