// Python operators that pybind11 spells differently or not at all.
#pragma once
#include "api.hpp"

#include <cstddef>
#include <initializer_list>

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

// A keyword argument of vn::call: "by_alias"_kw = true.
struct keyword {
    py::handle name;  // interned, lives as long as the process
    py::object value;
};
struct keyword_name {
    py::handle name;
    template <class T>
    keyword operator=(T&& value) const {
        return {name, to_object(std::forward<T>(value))};
    }
};

inline namespace literals {
template <detail::name_text S>
keyword_name operator""_kw() {
    return {operator""_n<S>()};
}
}  // namespace literals

namespace detail {
// callable(*args[:count - len(names)], **dict(zip(names, args[count - len(names):])))
VN_API py::object vectorcall(py::handle callable, PyObject** args, std::size_t count, PyObject* const* names,
                             std::size_t keywords);
template <class T>
constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<T>, keyword>;
template <class... A>
consteval bool keywords_last() {
    bool seen = false;
    for (bool k : {is_keyword<A>..., true}) {
        if (seen && !k) return false;
        seen = seen || k;
    }
    return true;
}
template <class T>
py::object argument(T&& v) {
    if constexpr (is_keyword<T>) {
        return std::forward<T>(v).value;
    } else {
        return to_object(std::forward<T>(v));
    }
}
}  // namespace detail

// callable(positional..., name=value...), the keywords written "name"_kw = value
// after the positional arguments. pybind11's f(py::arg("name") = value) makes a
// new str of each name and looks it up in a list of the names so far; here the
// names are interned strs, which the callee also matches by identity.
template <class... A>
py::object call(py::handle callable, A&&... args) {
    static_assert(detail::keywords_last<A...>(), "vn::call: keyword arguments come after the positional ones");
    constexpr std::size_t count = sizeof...(A);
    constexpr std::size_t keywords = (std::size_t{0} + ... + detail::is_keyword<A>);
    PyObject* names[keywords + 1] = {};
    std::size_t k = 0;
    (
        [&](auto& a) {
            if constexpr (detail::is_keyword<decltype(a)>) names[k++] = a.name.ptr();
        }(args),
        ...);
    py::object held[count + 1] = {detail::argument(std::forward<A>(args))...};
    PyObject* stack[count + 1];  // stack[0] is free for the callee's self (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (std::size_t i = 0; i < count; ++i) stack[i + 1] = held[i].ptr();
    return detail::vectorcall(callable, stack, count, names, keywords);
}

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
