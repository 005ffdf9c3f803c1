#include "runtime.hpp"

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
    if (function_) return;
    PyTypeObject* fn = detail::create_function_type();
    if (!fn) throw py::error_already_set();
    PyTypeObject *coro, *gen;
    detail::create_coroutine_types(&coro, &gen);
    py::object abc = py::module_::import("collections.abc");
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(coro)));
    abc.attr("AsyncGenerator").attr("register")(py::handle(reinterpret_cast<PyObject*>(gen)));
    inspect_ = py::module_::import("inspect").release().ptr();
    coroutine_ = coro;
    async_gen_ = gen;
    function_ = fn;
}

bool refuse_call(const char* where) noexcept {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

PyTypeObject* function_type() { return function_; }
PyTypeObject* coroutine_type() { return coroutine_; }
PyTypeObject* async_gen_type() { return async_gen_; }
py::handle inspect_module() { return inspect_; }

}  // namespace vn::runtime
