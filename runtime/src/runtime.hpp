// Internal to the runtime library: its Python types, created once per process.
#pragma once
#include "vn/api.hpp"

namespace vn::runtime {

void ready();  // creates the types below on first call

PyTypeObject* function_type();
PyTypeObject* coroutine_type();
PyTypeObject* async_gen_type();

// Python objects the runtime looks up once and keeps.
py::handle inspect_module();

}  // namespace vn::runtime
