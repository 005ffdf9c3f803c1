// C++20 coroutines that Python sees as coroutines and asynchronous generators.
//
//     vn::coro<> fetch(py::object url) {           // async def fetch(url):
//         py::object page = co_await get(url);     //     page = await get(url)
//         co_return page;                          //     return page
//     }
//
//     vn::async_gen rows(py::object db) {          // async def rows(db):
//         co_yield co_await db.attr("one")();      //     yield await db.one()
//     }
//
// `co_await` takes any Python awaitable (coroutine, Future, Task, object with
// __await__) or another vn::coro. What the awaitable yields for the event loop
// is passed up unchanged; its result comes back; its exception is thrown at
// the co_await as py::error_already_set, the same exception object. A task's
// cancellation arrives the same way, as CancelledError, which is not of the
// ordinary family (see vn::is_ordinary).
//
// A function whose C++ return type is vn::coro<T> is a coroutine function to
// Python (inspect.iscoroutinefunction); one returning vn::async_gen is an
// asynchronous generator function. Parameters of such functions are owned
// values (py::object, py::str, ...), never py::handle: the body runs later.
//
// What the garbage collector sees of a suspended frame: its parameters that are
// Python objects (at most 12 of them), what it awaits, and the values on their
// way in or out. It does not see the frame's locals (nor the members of a
// `this` a member coroutine runs on): a local that lives across a co_await or
// co_yield holds a reference the collector cannot follow, so a cycle through it
// is never collected. Such a local must not lead back to the coroutine itself
// (its Task, a Future whose callbacks wake it, an object that keeps the
// coroutine); pass such a value as a parameter instead, or let the local go
// before the suspension. Calls of native functions and each step of a native
// coroutine or asynchronous generator count against the interpreter's
// recursion limit, as its own calls do.
#pragma once
#include "api.hpp"
#include "errors.hpp"

#include <coroutine>
#include <cstddef>
#include <new>
#include <exception>
#include <type_traits>
#include <utility>

namespace vn {

// State shared by every native frame, read by the drivers of the runtime.
struct VN_API frame_base {
    PyObject* awaiting = nullptr;  // iterator of the awaitable being awaited
    PyObject* upward = nullptr;    // what it yielded, on its way to the event loop
    PyObject* value = nullptr;     // the result of the finished await, or the value sent in
    PyObject* pending = nullptr;   // exception to raise where the frame resumes
    PyObject* yielded = nullptr;   // asynchronous generators: the value of co_yield
    PyObject* result = nullptr;    // the value of co_return
    std::exception_ptr failure;    // what escaped the body

    // The frame's parameters that are Python objects (py::object and its kinds):
    // the copies the frame holds, read where they are, so that the collector
    // always sees what they hold now.
    static constexpr unsigned max_params = 12;
    py::object* params[max_params];
    unsigned n_params = 0;

    frame_base() = default;
    frame_base(const frame_base&) = delete;
    frame_base& operator=(const frame_base&) = delete;
    // The frame's owner lets go of what it holds before the frame goes
    // (clear()): a Py_DECREF may run Python code (a finaliser), which has no
    // place in a destructor, where a thread's forced unwind could not pass.
    ~frame_base() { clear(); }
    void clear() {
        Py_CLEAR(awaiting);
        Py_CLEAR(upward);
        Py_CLEAR(value);
        Py_CLEAR(pending);
        Py_CLEAR(yielded);
        Py_CLEAR(result);
    }

    // First step of an await: true when the frame must suspend.
    bool start_await(PyObject* awaitable) {
        if (!PyCoro_CheckExact(awaitable)) return start_await_slow(awaitable);
        // A Python coroutine is its own iterator; most finish without suspending.
        PyObject* out = nullptr;
        PySendResult r = send(awaitable, &out);
        if (r == PYGEN_RETURN) {
            value = out;
            return false;
        }
        return await_step_taken(awaitable, r, out);
    }
    // The outcome of the await, or of a co_yield: the value, or the pending exception thrown.
    py::object resume() {
        if (pending) raise_pending();
        PyObject* v = value;
        value = nullptr;
        return v ? py::reinterpret_steal<py::object>(v) : py::none();
    }
    void store_result(py::object v) noexcept { result = v.release().ptr(); }

    bool start_await_slow(PyObject* awaitable);
    bool await_step_taken(PyObject* iterator, PySendResult r, PyObject* out);
    [[noreturn]] void raise_pending();

    // PyIter_Send(iterator, None). The thread may end in there, where its
    // forced unwind meets the first native frame (see forced_unwind_reached).
    static PySendResult send(PyObject* iterator, PyObject** out) {
        try {
            return PyIter_Send(iterator, Py_None, out);
        } catch (...) {
            forced_unwind_reached();
        }
    }

    // Frames come from small free lists, one per size class of 64 bytes up to
    // 2 KiB (the GIL serialises them): a coroutine call costs no malloc in the
    // steady state.
    static void* operator new(std::size_t size) {
        std::size_t c = size_class(size);
        if (c < size_classes && free_frames[c]) {
            free_frame* f = free_frames[c];
            free_frames[c] = f->next;
            --free_count[c];
            return f;
        }
        return ::operator new(c < size_classes ? (c + 1) * size_step : size);
    }
    static void operator delete(void* p, std::size_t size) noexcept {
        std::size_t c = size_class(size);
        if (c < size_classes && free_count[c] < kept_per_class) {
            free_frames[c] = ::new (p) free_frame{free_frames[c]};
            ++free_count[c];
            return;
        }
        ::operator delete(p);
    }

    struct free_frame {
        free_frame* next;
    };
    static constexpr std::size_t size_step = 64, size_classes = 32, kept_per_class = 64;
    static std::size_t size_class(std::size_t size) { return (size + size_step - 1) / size_step - 1; }
    static free_frame* free_frames[size_classes];
    static std::size_t free_count[size_classes];
};

template <class T = py::object>
class coro;
class async_gen;

namespace detail {
// Python coroutine / async generator objects built around a native frame.
VN_API py::object wrap_coroutine(py::handle function, std::coroutine_handle<> h, frame_base* f);
VN_API py::object wrap_async_gen(py::handle function, std::coroutine_handle<> h, frame_base* f);

template <class T>
T result_as(py::object v) {
    if constexpr (std::is_void_v<T>) {
        return;
    } else if constexpr (std::is_base_of_v<py::object, T>) {
        return py::reinterpret_steal<T>(v.release());
    } else {
        return py::cast<T>(v);
    }
}

template <class T>
struct await_py {
    frame_base& frame;
    py::object awaitable;
    bool await_ready() const noexcept { return false; }
    // Once awaiting, the frame holds the awaitable's iterator where the collector
    // sees it, and this copy goes.
    bool await_suspend(std::coroutine_handle<>) {
        bool suspend = frame.start_await(awaitable.ptr());
        awaitable = py::object();
        return suspend;
    }
    T await_resume() { return result_as<T>(frame.resume()); }
};

struct yield_py {
    frame_base& frame;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() { return frame.resume(); }
};

template <class T, class Promise>
struct coro_result {
    template <class U>
    void return_value(U&& v) {
        static_cast<Promise*>(this)->store_result(to_object(std::forward<U>(v)));
    }
};
template <class Promise>
struct coro_result<void, Promise> {
    void return_void() noexcept {}
};

template <class... A>
constexpr unsigned python_parameters = (0u + ... + unsigned(std::is_base_of_v<py::object, A>));

struct frame_promise : frame_base {
    frame_promise() = default;
    // The compiler hands the promise the frame's copies of the parameters.
    template <class... A>
    explicit frame_promise(A&... args) noexcept {
        static_assert(python_parameters<A...> <= max_params, "too many Python parameters for a native coroutine");
        (see(args), ...);
    }
    template <class A>
    void see(A& a) noexcept {
        if constexpr (std::is_base_of_v<py::object, A>) params[n_params++] = &a;
    }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() { failure = caught(); }

    template <class A>
    auto await_transform(A&& a) {
        using U = std::remove_cvref_t<A>;
        if constexpr (std::is_base_of_v<py::handle, U>) {
            return await_py<py::object>{*this, py::reinterpret_borrow<py::object>(a)};
        } else {
            return await_py<typename U::value_type>{*this, std::forward<A>(a).awaitable()};
        }
    }
};
}  // namespace detail

template <class T>
class coro {
public:
    using value_type = T;
    struct promise_type : detail::frame_promise, detail::coro_result<T, promise_type> {
        using detail::frame_promise::frame_promise;
        coro get_return_object() { return coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    coro(coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    coro& operator=(coro&&) = delete;
    ~coro() {
        if (h_) h_.destroy();
    }

    // The Python coroutine object that runs this frame (named after `function`).
    py::object awaitable(py::handle function = {}) && {
        auto h = std::exchange(h_, {});
        return detail::wrap_coroutine(function, h, &h.promise());
    }

private:
    explicit coro(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

class async_gen {
public:
    struct promise_type : detail::frame_promise {
        using detail::frame_promise::frame_promise;
        async_gen get_return_object() {
            return async_gen(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() noexcept {}
        // co_yield v: hands v to the consumer; evaluates to what asend() sent,
        // or raises what athrow() threw in.
        template <class V>
        detail::yield_py yield_value(V&& v) {
            yielded = to_object(std::forward<V>(v)).release().ptr();
            return {*this};
        }
    };

    async_gen(async_gen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    async_gen& operator=(async_gen&&) = delete;
    ~async_gen() {
        if (h_) h_.destroy();
    }

    py::object iterator(py::handle function = {}) && {
        auto h = std::exchange(h_, {});
        return detail::wrap_async_gen(function, h, &h.promise());
    }

private:
    explicit async_gen(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// `async with manager as value:` written out, since C++ cannot co_await in a handler:
//
//     vn::async_with scope(manager);
//     py::object value = co_await scope.enter();
//     std::exception_ptr failure;
//     try { ... } catch (...) { failure = vn::caught(); }
//     co_await scope.exit(failure);   // rethrows `failure` unless __aexit__ suppressed it
class VN_API async_with {
public:
    explicit async_with(py::object manager);
    py::object enter();
    coro<void> exit(std::exception_ptr failure);

private:
    py::object manager_;
    py::object aexit_;
};

}  // namespace vn
