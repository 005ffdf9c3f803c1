// vn::str(a, b, ...): the parts joined into one Python str, each part turned into
// text as Python's str() would (C++ strings are UTF-8, numbers in decimal).
#pragma once
#include "api.hpp"

#include <string>
#include <string_view>
#include <type_traits>

namespace vn {

namespace detail {
VN_API py::str join_parts(PyObject* const* parts, size_t n);  // steals the parts

template <class P>
PyObject* text_part(const P& part) {
    if constexpr (std::is_base_of_v<py::handle, P>) {
        return PyObject_Str(part.ptr());
    } else if constexpr (std::is_convertible_v<const P&, py::object>) {
        return PyObject_Str(py::object(part).ptr());
    } else if constexpr (std::is_same_v<P, bool>) {
        return PyUnicode_FromString(part ? "True" : "False");
    } else if constexpr (std::is_arithmetic_v<P>) {
        auto s = std::to_string(part);
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    } else {
        std::string_view s(part);
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
}
}  // namespace detail

template <class... P>
py::str str(const P&... parts) {
    PyObject* pieces[] = {detail::text_part(parts)...};
    return detail::join_parts(pieces, sizeof...(P));
}

}  // namespace vn
