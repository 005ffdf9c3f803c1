// Python operators that pybind11 spells differently or not at all.
#pragma once
#include "api.hpp"

#include <cstddef>

namespace vn {

namespace detail {
template <std::size_t N>
struct name_text {
    char text[N]{};
    consteval name_text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
// `text` as an interned str that lives as long as the process (borrowed).
VN_API PyObject* interned(const char* text);
}  // namespace detail

inline namespace literals {
// "user_name"_n: a name as one interned str, made on first use. CPython finds a
// class attribute through a cache keyed by the name object itself: a name made
// afresh for every call, as obj.attr("user_name") makes it, misses that cache
// and has every base of the type searched again (and pushes out the entries of
// the Python code around it). obj.attr("user_name"_n) hits it.
template <detail::name_text S>
py::handle operator""_n() {
    static PyObject* const name = detail::interned(S.text);
    return name;
}
}  // namespace literals

// item in container
VN_API bool contains(py::handle container, py::handle item);
inline bool contains(py::handle container, const char* item) { return contains(container, py::str(item)); }

// bool(value)
VN_API bool truth(py::handle value);

// a == b, b != a
VN_API bool equal(py::handle a, py::handle b);
inline bool equal(py::handle a, const char* b) { return equal(a, py::str(b)); }

// a == b, a != b, a < b ... as Python evaluates them: the result object, which
// for SQL column attributes is a condition expression, not a bool.
VN_API py::object compare(py::handle a, py::handle b, int op);
inline py::object eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline py::object ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

// getattr(obj, name, default) and hasattr(obj, name) as the built-ins do them:
// only an AttributeError means "no such attribute"; any other error goes on.
VN_API py::object getattr(py::handle obj, py::handle name, py::handle default_);
VN_API bool hasattr(py::handle obj, py::handle name);
inline py::object getattr(py::handle obj, const char* name, py::handle default_) {
    return vn::getattr(obj, py::str(name), default_);
}
inline bool hasattr(py::handle obj, const char* name) { return vn::hasattr(obj, py::str(name)); }

// The keyword arguments of `f(**mapping)`: a new dict, or TypeError as Python
// raises it: naming `callee` when `mapping` is not a mapping, or for a key that
// is not a str.
VN_API py::dict unpack(py::handle mapping, py::handle callee);

// issubclass(cls, base): TypeError when either is not a class
VN_API bool is_subclass(py::handle cls, py::handle base);

// type(value).__name__
VN_API py::str type_name(py::handle value);

}  // namespace vn
