// Export marker of the runtime library and the namespace alias every module uses.
#pragma once
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

#define VN_API __attribute__((visibility("default")))

namespace vn {
namespace py = pybind11;

// Any C++ value as a Python object: Python objects (and attribute or item
// accessors) as they are, other values converted by pybind11.
template <class T>
py::object to_object(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, py::handle>) {
        return py::reinterpret_borrow<py::object>(v);
    } else if constexpr (std::is_convertible_v<T, py::object>) {
        return py::object(std::forward<T>(v));
    } else {
        return py::cast(std::forward<T>(v));
    }
}
}
