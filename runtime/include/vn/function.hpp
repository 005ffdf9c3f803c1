// Native functions that Python, inspect and FastAPI treat as real functions.
//
//     vn::def(m, "get_path", "(cls, path: Optional[str] = None) -> Path", get_path);
//
// The signature text reads as Python's: positional-or-keyword parameters, `/`, `*`,
// keyword-only parameters, *args, **kwargs, annotations (kept as text; `{}`
// stands for the next of the extra objects) and defaults (None, True, False,
// numbers, quoted text, or `{}`). A parameter annotated str, int, bytes, dict,
// list or tuple (or Optional[...] of one) accepts exactly that type, and None
// only when None is its default or the annotation is Optional; anything else
// raises "Argument '...' has incorrect type (expected ..., got ...)" before the
// body runs. A quoted annotation ('Optional[bool]') is kept as text and checks
// nothing.
//
// The C++ callable takes one argument per parameter, in order (py::object and
// its kinds are borrowed as they came; other types are converted by pybind11;
// *args arrives as py::tuple, **kwargs as py::dict). Its return type decides
// what the function is: vn::coro<T> makes a coroutine function, vn::async_gen
// an asynchronous generator function, anything else a plain function.
#pragma once
#include "api.hpp"
#include "coro.hpp"
#include "module.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vn {

enum class call_kind : unsigned char { plain, coroutine, async_generator };

namespace detail {

struct VN_API invoker {
    virtual ~invoker();
    virtual PyObject* call(PyObject* function, PyObject* const* args) = 0;
};

struct function_def {
    std::string_view name;
    std::string_view qualname;
    std::string_view python_signature;
    std::vector<py::object> objects;
    size_t arity;
    call_kind kind;
    const module* owner;
};

VN_API py::object make_function(const function_def& def, std::unique_ptr<invoker> impl);

template <class F>
struct callable_traits : callable_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

template <class T>
struct is_coro : std::false_type {};
template <class T>
struct is_coro<coro<T>> : std::true_type {};

template <class T>
decltype(auto) argument(PyObject* o) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, py::handle>) {
        return py::handle(o);
    } else if constexpr (std::is_base_of_v<py::object, U>) {
        return py::reinterpret_borrow<U>(o);
    } else {
        return py::cast<U>(py::handle(o));
    }
}

template <class F>
struct invoker_for final : invoker {
    using traits = callable_traits<F>;
    using result = typename traits::result;
    using args = typename traits::args;
    static constexpr size_t arity = std::tuple_size_v<args>;
    static constexpr bool deferred = is_coro<result>::value || std::is_same_v<result, async_gen>;

    template <size_t... I>
    static constexpr bool owned_arguments(std::index_sequence<I...>) {
        return (!std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, args>>, py::handle> && ...) &&
               (!std::is_reference_v<std::tuple_element_t<I, args>> && ...);
    }
    static_assert(!deferred || owned_arguments(std::make_index_sequence<arity>{}),
                  "parameters of a native coroutine are kept by value: use py::object, not py::handle or references");

    F f;
    explicit invoker_for(F fn) : f(std::move(fn)) {}

    PyObject* call(PyObject* function, PyObject* const* a) override {
        return invoke(function, a, std::make_index_sequence<arity>{});
    }

    template <size_t... I>
    PyObject* invoke(PyObject* function, PyObject* const* a, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<result>) {
            f(argument<std::tuple_element_t<I, args>>(a[I])...);
            Py_RETURN_NONE;
        } else if constexpr (is_coro<result>::value) {
            return f(argument<std::tuple_element_t<I, args>>(a[I])...).awaitable(function).release().ptr();
        } else if constexpr (std::is_same_v<result, async_gen>) {
            return f(argument<std::tuple_element_t<I, args>>(a[I])...).iterator(function).release().ptr();
        } else {
            return to_object(f(argument<std::tuple_element_t<I, args>>(a[I])...)).release().ptr();
        }
    }
};

template <class F>
py::object make(const module& m, std::string_view name, std::string_view qualname, std::string_view python_signature, F&& f,
                std::vector<py::object> objects) {
    using impl = invoker_for<std::decay_t<F>>;
    using result = typename impl::result;
    call_kind kind = is_coro<result>::value                 ? call_kind::coroutine
                     : std::is_same_v<result, async_gen> ? call_kind::async_generator
                                                           : call_kind::plain;
    return make_function(function_def{name, qualname, python_signature, std::move(objects), impl::arity, kind, &m},
                         std::make_unique<impl>(std::forward<F>(f)));
}

}  // namespace detail

// A native function of module `m` (not yet bound to a name in it).
template <class F>
py::object function(const module& m, std::string_view name, std::string_view python_signature, F&& f,
                    std::vector<py::object> objects = {}) {
    return detail::make(m, name, name, python_signature, std::forward<F>(f), std::move(objects));
}

// A native function that a call of `outer` makes, as a nested `def` would:
// its qualified name is "outer.<locals>.name" and it is bound nowhere.
template <class F>
py::object local_function(const module& m, std::string_view outer, std::string_view name, std::string_view python_signature,
                          F&& f, std::vector<py::object> objects = {}) {
    std::string qualname = std::string(outer) + ".<locals>." + std::string(name);
    return detail::make(m, name, qualname, python_signature, std::forward<F>(f), std::move(objects));
}

// def name(...): a native function bound to `name` in module `m`.
template <class F>
py::object def(module& m, const char* name, std::string_view python_signature, F&& f, std::vector<py::object> objects = {}) {
    py::object fn = function(m, name, python_signature, std::forward<F>(f), std::move(objects));
    m.set(name, fn);
    return fn;
}

}  // namespace vn
