// Python coroutines and asynchronous generators around native frames.
//
// A native frame suspends in two ways: at a co_await whose awaitable yielded
// something for the event loop (frame.upward), and, in an asynchronous
// generator, at a co_yield (frame.yielded). `step` drives the frame one
// Python-visible step: it delegates send/throw to the awaitable being awaited
// (as `yield from` does), resumes the frame when that awaitable finishes, and
// reports what the frame did next.
#include "vn/coro.hpp"

#include "runtime.hpp"
#include "vn/errors.hpp"
#include "vn/ops.hpp"

#include <structmember.h>

namespace vn {

// ---- frame_base -------------------------------------------------------------

frame_base::free_frame* frame_base::free_frames[frame_base::size_classes] = {};
// Counts the entries on each free list in free_frames, indexed alike; both arrays start zeroed, so
// every list starts empty.
std::size_t frame_base::free_count[frame_base::size_classes] = {};

namespace {

// The exception being raised, as an instance (new reference); clears the indicator.
PyObject* fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising turns a lazily set type/value pair into an instance, so the caller always gets
    // an exception object.
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback is attached to the instance, so it survives being stored and is raised again
    // by restore_exception.
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Raises the exception instance `exc` (steals it), keeping its traceback.
void restore_exception(PyObject* exc) {
    // Raising needs the type separately, so it is derived from the instance.
    // PyException_GetTraceback returns a new reference, which PyErr_Restore takes along with the
    // type and exc.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}

// getattr(obj, name, None) as 0 (with *out set or null) or -1 on an error.
int optional_attr(PyObject* obj, const char* name, PyObject** out) {
    *out = PyObject_GetAttrString(obj, name);
    if (*out) return 0;
    // Only AttributeError counts as the attribute being absent; any other failure of the lookup
    // returns -1 with the error still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// The iterator behind `await obj`, as the interpreter finds it.
PyObject* awaitable_iterator(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    // The interpreter's coroutines and this runtime's coroutines are their own iterators, so they
    // are sent to directly.
    if (PyCoro_CheckExact(obj)) return Py_NewRef(obj);
    if (t == runtime::coroutine_type()) return Py_NewRef(obj);
    // Other objects go through the am_await slot, and its result is checked as await checks it: it
    // must not be a coroutine and must be an iterator.
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(obj);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
}

}  // namespace

// Slow path of a co_await on a Python object. It finds the awaitable's iterator and makes the
// first send through send(). It then either suspends with the yielded value or completes at once
// with a result or an exception.
bool frame_base::start_await_slow(PyObject* awaitable) {
    PyObject* it;
    try {
        it = awaitable_iterator(awaitable);
    } catch (...) {
        forced_unwind_reached();
    }
    if (!it) {
        // A failure to get an iterator is stored in pending and the co_await does not suspend.
        pending = fetch_exception();
        return false;
    }
    PyObject* out = nullptr;
    PySendResult r = send(it, &out);
    bool suspend = await_step_taken(it, r, out);
    // When the frame suspends, it keeps its own reference in awaiting, so the local reference is
    // always dropped.
    Py_DECREF(it);
    return suspend;
}

// After the first send to `iterator` (borrowed) gave r: keep awaiting it, or
// take its result or its exception.
bool frame_base::await_step_taken(PyObject* iterator, PySendResult r, PyObject* out) {
    // PYGEN_NEXT: the iterator yielded out for the event loop. The frame keeps the iterator in
    // awaiting and hands out through upward, and the caller suspends.
    if (r == PYGEN_NEXT) {
        awaiting = Py_NewRef(iterator);
        upward = out;
        return true;
    }
    // PYGEN_RETURN leaves the result in value, and an error is fetched into pending, clearing the
    // thread's indicator. In both cases the co_await completes without suspending.
    if (r == PYGEN_RETURN) value = out;
    else pending = fetch_exception();
    return false;
}

void frame_base::raise_pending() {
    // pending is nulled before raising, so the frame holds no stale exception once the C++
    // exception unwinds.
    restore_exception(std::exchange(pending, nullptr));
    throw py::error_already_set();
}

namespace {

// ---- the Python objects -----------------------------------------------------

struct native_coro {
    PyObject_HEAD
    std::coroutine_handle<> handle;  // null once the frame is gone
    // The frame state that the steps read and write; release_frame nulls it together with handle.
    frame_base* frame;
    PyObject* function;              // names and code come from here (may be null)
    // Exposed through __weaklistoffset__ in coro_members, so instances accept weak references.
    PyObject* weakreflist;
    PyObject* finalizer;             // asynchronous generators: the event loop's finaliser
    // started: resumed at least once. running: inside a resume or a delegated send/throw, used to
    // refuse reentry. finished: the frame is released and cannot be stepped again.
    bool started;
    bool running;
    bool finished;
    // Set on the first init_hooks call even when the hooks fail, so the hooks are read at most
    // once per generator.
    bool hooks_inited;
    bool closed;          // aclose() has begun
    bool running_async;   // an asend/athrow awaitable is in progress
};

native_coro* as_coro(PyObject* o) { return reinterpret_cast<native_coro*>(o); }

// Both object types share this struct, and only the type tells a coroutine from an async
// generator.
bool is_async_gen(native_coro* c) { return Py_TYPE(c) == runtime::async_gen_type(); }

// handle is exchanged out before destroy(), so anything that runs during destruction sees the
// object as frameless. finished is set even when the frame was already gone, which makes a second
// call harmless.
void release_frame(native_coro* c) {
    if (c->handle) {
        c->frame->clear();
        auto h = std::exchange(c->handle, {});
        c->frame = nullptr;
        h.destroy();
    }
    c->finished = true;
}

// awaiting: suspended on an awaitable, and out holds what it yielded for the event loop. yielded:
// an async generator's co_yield value. returned: finished with out as the result. failed: a Python
// error is set.
enum class outcome { awaiting, yielded, returned, failed };

// Turns an exception that escaped the body into the Python error, applying
// PEP 479: StopIteration (and StopAsyncIteration in a generator) becomes RuntimeError.
void raise_failure(native_coro* c, std::exception_ptr failure) {
    // Rethrown and caught only so that the C++ exception is translated into the thread's Python
    // error indicator.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    bool gen = is_async_gen(c);
    const char* what = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        what = gen ? "async generator raised StopIteration" : "coroutine raised StopIteration";
    } else if (gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        what = "async generator raised StopAsyncIteration";
    }
    // Example: a coroutine body that lets StopIteration escape ends with RuntimeError("coroutine
    // raised StopIteration"), whose __cause__ and __context__ are the original exception.
    if (what) {
        PyObject* cause = fetch_exception();
        PyObject* replacement = PyObject_CallFunction(PyExc_RuntimeError, "s", what);
        // If building the RuntimeError fails, its own error stays set and the original exception
        // is dropped.
        if (!replacement) {
            Py_DECREF(cause);
            return;
        }
        // SetCause and SetContext each steal a reference, so cause gets an extra reference for the
        // first call.
        PyException_SetCause(replacement, Py_NewRef(cause));
        PyException_SetContext(replacement, cause);
        restore_exception(replacement);
    }
}

// One step of the frame: `send` (borrowed) or `exc` (stolen), not both.
outcome step_frame(native_coro* c, PyObject* send, PyObject* exc, PyObject** out) {
    // A step requested while one is already under way is refused, for example a body sending to
    // its own coroutine; the stolen exc is released.
    if (c->running) {
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError,
                        is_async_gen(c) ? "async generator already executing" : "coroutine already executing");
        return outcome::failed;
    }
    // An exception thrown into a finished frame is re-raised as it is, while a send gets the reuse
    // error.
    if (c->finished) {
        if (exc) restore_exception(exc);
        else PyErr_SetString(PyExc_RuntimeError, is_async_gen(c) ? "cannot reuse already finished async generator"
                                                                : "cannot reuse already awaited coroutine");
        return outcome::failed;
    }
    frame_base& f = *c->frame;

    // The frame waits on an awaitable. As with yield from, send and throw go to that awaitable
    // first, and the frame resumes only once the awaitable finishes.
    if (f.awaiting) {
        PyObject* it = f.awaiting;
        // GeneratorExit is not forwarded with throw. The awaitable is closed instead, and an error
        // from looking up or calling close() replaces GeneratorExit as what the frame receives.
        if (exc && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            // close the awaitable first, then raise GeneratorExit in the frame
            f.awaiting = nullptr;
            PyObject* close = nullptr;
            if (optional_attr(it, "close", &close) < 0) {
                Py_DECREF(exc);
                exc = fetch_exception();
            } else if (close) {
                PyObject* r = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (!r) {
                    Py_DECREF(exc);
                    exc = fetch_exception();
                }
                Py_XDECREF(r);
            }
            Py_DECREF(it);
            // The frame then resumes below with this exception in pending.
            f.pending = exc;
        } else if (exc) {
            PyObject* throw_ = nullptr;
            if (optional_attr(it, "throw", &throw_) < 0) {
                Py_DECREF(exc);
                exc = fetch_exception();
            }
            // With no throw method, or a failed lookup, the awaitable is abandoned and the
            // exception goes straight into the frame.
            if (!throw_) {
                f.awaiting = nullptr;
                Py_DECREF(it);
                f.pending = exc;
            } else {
                // running is set around the delegated call, so a reentrant step from inside
                // throw() is refused.
                c->running = true;
                PyObject* r = PyObject_CallOneArg(throw_, exc);
                c->running = false;
                Py_DECREF(throw_);
                Py_DECREF(exc);
                // The awaitable handled the exception and yielded again, so the frame stays
                // suspended on it.
                if (r) {
                    *out = r;
                    return outcome::awaiting;
                }
                f.awaiting = nullptr;
                Py_DECREF(it);
                // StopIteration from throw() means the awaitable returned. Its value becomes the
                // result of the co_await, as with yield from.
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyObject* stop = fetch_exception();
                    f.value = PyObject_GetAttrString(stop, "value");
                    Py_DECREF(stop);
                    if (!f.value) f.pending = fetch_exception();
                } else {
                    f.pending = fetch_exception();
                }
            }
        } else {
            c->running = true;
            PyObject* r = nullptr;
            // The same running guard applies here. PyIter_Send puts either the yielded value or
            // the return value in r.
            PySendResult s = PyIter_Send(it, send, &r);
            c->running = false;
            if (s == PYGEN_NEXT) {
                *out = r;
                return outcome::awaiting;
            }
            // The awaitable is done in either case, so it is dropped and the frame resumes with
            // its value or with the pending exception.
            f.awaiting = nullptr;
            Py_DECREF(it);
            if (s == PYGEN_RETURN) f.value = r;
            else f.pending = fetch_exception();
        }
    } else if (!c->started) {
        if (exc) {
            // thrown into a frame that never ran: it ends with that exception
            release_frame(c);
            restore_exception(exc);
            return outcome::failed;
        }
        // Example: coro.send(1) before any step raises TypeError and leaves started false, so a
        // later send(None) still starts it.
        if (send != Py_None) {
            PyErr_SetString(PyExc_TypeError, is_async_gen(c)
                                                 ? "can't send non-None value to a just-started async generator"
                                                 : "can't send non-None value to a just-started coroutine");
            return outcome::failed;
        }
    } else if (exc) {
        // Resumed from a suspension without an awaitable, an async generator's co_yield. The
        // thrown exception or the sent value is what that suspension point receives.
        f.pending = exc;
    } else {
        f.value = Py_NewRef(send);
    }

    // Every branch that did not return falls through to here and resumes the frame exactly once.
    c->started = true;
    c->running = true;
    c->handle.resume();
    c->running = false;

    // done() means the body ran to its end. Its exception or result is taken out before
    // release_frame destroys the frame that holds them.
    if (c->handle.done()) {
        std::exception_ptr failure = std::exchange(f.failure, nullptr);
        PyObject* result = std::exchange(f.result, nullptr);
        release_frame(c);
        if (failure) {
            Py_XDECREF(result);
            raise_failure(c, failure);
            return outcome::failed;
        }
        *out = result ? result : Py_NewRef(Py_None);
        return outcome::returned;
    }
    // Suspended at a co_await whose awaitable yielded, so that value is passed up to the event
    // loop.
    if (f.upward) {
        *out = std::exchange(f.upward, nullptr);
        return outcome::awaiting;
    }
    *out = std::exchange(f.yielded, nullptr);
    if (!*out) *out = Py_NewRef(Py_None);
    return outcome::yielded;
}

// step_frame under the recursion limit, as the interpreter resumes its own
// coroutines: a chain of awaits too deep for the C stack ends in RecursionError,
// raised where the step was asked for, with the frame left as it was.
outcome step(native_coro* c, PyObject* send, PyObject* exc, PyObject** out) {
    *out = nullptr;
    PyThreadState* ts = runtime::enter_call(is_async_gen(c) ? " in a native async generator" : " in a native coroutine");
    // A null thread state means the check failed and left an error set. exc is still owned here
    // because step_frame never got it.
    if (!ts) {
        Py_XDECREF(exc);
        return outcome::failed;
    }
    outcome o = step_frame(c, send, exc, out);
    runtime::leave_call(ts);
    return o;
}

// `throw(type[, value[, traceback]])` arguments as one exception instance.
PyObject* exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    // Example: throw(ValueError) gives a new ValueError(), throw(ValueError, "x") gives
    // ValueError("x"), and throw(err) with an instance uses that same instance.
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument and at most 3");
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        // The class and value get their own references because normalisation may replace them in
        // place.
        Py_INCREF(type);
        Py_INCREF(value);
        PyObject* t = tb == Py_None ? nullptr : Py_NewRef(tb);
        PyErr_NormalizeException(&type, &value, &t);
        Py_DECREF(type);
        // Normalisation can fail, for example when the exception's constructor raises, which
        // leaves value null or set to another error.
        if (!value || PyErr_Occurred()) {
            Py_XDECREF(value);
            Py_XDECREF(t);
            return nullptr;
        }
        if (t) {
            PyException_SetTraceback(value, t);
            Py_DECREF(t);
        }
        return value;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        // An explicit traceback replaces the one the instance already had.
        if (tb != Py_None) PyException_SetTraceback(type, tb);
        return Py_NewRef(type);
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
}

PyObject* new_exception(PyObject* type) { return PyObject_CallNoArgs(type); }

// StopIteration carrying `value` (stolen), for the iterator protocol.
void set_stop_iteration(PyObject* value) {
    // None gives a bare StopIteration, whose value attribute reads as None.
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // Set directly, a tuple would be spread into several arguments and an exception instance could
    // be taken as the exception itself. So those are wrapped in a StopIteration built first.
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);  // normalised when someone looks
        Py_DECREF(value);
        return;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

// ---- coroutine --------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    switch (step(as_coro(self), arg, nullptr, result)) {
        case outcome::awaiting: return PYGEN_NEXT;
        case outcome::returned: return PYGEN_RETURN;
        // A plain coroutine never expects a co_yield, so a yielded value is dropped and
        // RuntimeError is raised.
        case outcome::yielded:
            Py_CLEAR(*result);
            PyErr_SetString(PyExc_RuntimeError, "a native coroutine yielded a value");
            return PYGEN_ERROR;
        case outcome::failed: break;
    }
    return PYGEN_ERROR;
}

// The result of a send/throw method. Callers take `r` in a statement of its
// own: an argument list does not order the step before the read of `out`.
PyObject* from_send_result(PySendResult r, PyObject* out) {
    // NEXT passes the yielded value through. RETURN becomes StopIteration(value) and ERROR leaves
    // its error set; both return null.
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) set_stop_iteration(out);
    return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coro_am_send(self, arg, &out);
    return from_send_result(r, out);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = coro_am_send(self, Py_None, &out);
    // A return of None ends iteration with a bare StopIteration that carries no value object.
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // plain StopIteration
    }
    return from_send_result(r, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = exception_from_throw_args(args, nargs);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    // step takes ownership of exc in every outcome, including failure.
    switch (step(as_coro(self), nullptr, exc, &out)) {
        case outcome::awaiting: return out;
        case outcome::returned: set_stop_iteration(out); return nullptr;
        case outcome::yielded:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "a native coroutine yielded a value");
            return nullptr;
        case outcome::failed: return nullptr;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    native_coro* c = as_coro(self);
    // Closing a finished coroutine does nothing. Closing one that never started destroys its frame
    // without running any of the body.
    if (c->finished) Py_RETURN_NONE;
    if (!c->started) {
        release_frame(c);
        Py_RETURN_NONE;
    }
    // Otherwise GeneratorExit is thrown in at the suspension point, and step_frame first calls
    // close() on any awaitable that has one.
    PyObject* exc = new_exception(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    outcome o = step(c, nullptr, exc, &out);
    // Suspending again means the body caught GeneratorExit and kept going. That is reported as
    // RuntimeError and the frame stays alive.
    if (o == outcome::awaiting || o == outcome::yielded) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, is_async_gen(c) ? "async generator ignored GeneratorExit"
                                                            : "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (o == outcome::returned) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // GeneratorExit or StopIteration reaching here counts as a successful close and is cleared;
    // any other error propagates.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Coroutine objects and the asend/athrow awaitables are their own await iterators.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

void coro_finalize(PyObject* self) {
    native_coro* c = as_coro(self);
    if (c->finished) return;
    PyObject *type, *value, *tb;
    // The current error is saved here and restored at the end, so finalisation leaves an exception
    // in flight as it was.
    PyErr_Fetch(&type, &value, &tb);
    if (!c->started) {
        // A never-started coroutine with a known function warns, naming its __qualname__. The
        // frame is left for dealloc to destroy.
        if (!is_async_gen(c) && c->function) {
            PyObject* qualname = PyObject_GetAttrString(c->function, "__qualname__");
            if (qualname &&
                PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", qualname) < 0) {
                PyErr_WriteUnraisable(self);
            }
            Py_XDECREF(qualname);
            PyErr_Clear();
        }
    } else if (is_async_gen(c) && c->finalizer && !c->closed) {
        // hand the generator to the event loop, which schedules its aclose()
        PyObject* finalizer = Py_NewRef(c->finalizer);
        // A started generator that has a finaliser hook and has not begun aclose() goes to that
        // hook rather than being closed here.
        PyObject* r = PyObject_CallOneArg(finalizer, self);
        Py_DECREF(finalizer);
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    } else {
        // Everything else is closed synchronously. Errors cannot propagate out of a finaliser, so
        // they are reported as unraisable.
        PyObject* r = coro_close(self, nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    }
    PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    native_coro* c = as_coro(self);
    // Instances of a heap type hold a reference to it, so the type is visited as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->function);
    Py_VISIT(c->finalizer);
    if (c->frame) {
        frame_base& f = *c->frame;
        Py_VISIT(f.awaiting);
        Py_VISIT(f.upward);
        Py_VISIT(f.value);
        Py_VISIT(f.pending);
        Py_VISIT(f.yielded);
        Py_VISIT(f.result);
        // Each parameter object the frame keeps is visited, so cycles through the frame's
        // arguments are found.
        for (unsigned i = 0; i < f.n_params; ++i) Py_VISIT(f.params[i]->ptr());
    }
    return 0;
}

// Breaks a cycle through the frame: the frame goes, with all it holds, as if
// the object were deallocated. A running frame is on the C stack and stays.
int coro_clear(PyObject* self) {
    native_coro* c = as_coro(self);
    if (!c->running) release_frame(c);
    Py_CLEAR(c->function);
    Py_CLEAR(c->finalizer);
    return 0;
}

// As the interpreter deallocates its generators: tracked while the finaliser
// runs, which may revive the object (the event loop's async generator hook
// does, to schedule aclose()); a revived object stays tracked.
void coro_dealloc(PyObject* self) {
    native_coro* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Weak references are cleared first, before the finaliser can run.
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    if (!c->finished) {  // a finished frame needs no finaliser
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // revived
        PyObject_GC_UnTrack(self);
    }
    // release_frame also copes with an object whose frame is already gone, such as one closed or
    // finished earlier.
    release_frame(c);
    Py_CLEAR(c->function);
    Py_CLEAR(c->finalizer);
    type->tp_free(self);
    // The type reference that every instance holds is dropped last, after the memory is freed.
    Py_DECREF(type);
}

PyObject* name_of(PyObject* self, const char* attr) {
    native_coro* c = as_coro(self);
    // The names come from the wrapped function when there is one; otherwise a generic name is
    // returned.
    if (c->function) return PyObject_GetAttrString(c->function, attr);
    return PyUnicode_FromString(is_async_gen(c) ? "async_generator" : "coroutine");
}

PyObject* get_name(PyObject* self, void*) { return name_of(self, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return name_of(self, "__qualname__"); }
PyObject* get_code(PyObject* self, void*) {
    native_coro* c = as_coro(self);
    if (c->function) return PyObject_GetAttrString(c->function, "__code__");
    Py_RETURN_NONE;
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }
PyObject* get_running_async(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running_async); }
PyObject* get_await(PyObject* self, void*) {
    native_coro* c = as_coro(self);
    return Py_NewRef(c->frame && c->frame->awaiting ? c->frame->awaiting : Py_None);
}
// cr_frame and ag_frame always read as None, because a native frame has no Python frame object.
PyObject* get_frame(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_suspended(PyObject* self, void*) {
    native_coro* c = as_coro(self);
    // Suspended means started, not finished and not currently inside a step.
    return PyBool_FromLong(c->started && !c->finished && !c->running);
}

PyObject* coro_repr(PyObject* self) {
    PyObject* qualname = get_qualname(self, nullptr);
    if (!qualname) return nullptr;
    // Example: the object for a function f reads "<coroutine object f at 0x...>".
    PyObject* r = PyUnicode_FromFormat("<%s object %U at %p>",
                                       is_async_gen(as_coro(self)) ? "async_generator" : "coroutine", qualname, self);
    Py_DECREF(qualname);
    return r;
}

// throw uses the fastcall signature, hence the double cast through a generic function pointer.
PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Types built from a spec declare where their weak reference list lives through this member.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(native_coro, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

// Instances are made only through wrap(); Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from
// calling the type.
PyType_Spec coro_spec = {
    "varnolith_core.native_coroutine",
    sizeof(native_coro),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    coro_slots,
};

// ---- asynchronous generator -------------------------------------------------

// sys.get_asyncgen_hooks(), taken at the generator's first iteration.
bool init_hooks(native_coro* g) {
    // hooks_inited is set before the hooks are read, so a failing hook is not retried on a later
    // step.
    if (g->hooks_inited) return true;
    g->hooks_inited = true;
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) return false;
    PyObject* hooks = PyObject_CallMethod(sys, "get_asyncgen_hooks", nullptr);
    Py_DECREF(sys);
    if (!hooks) return false;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = PySequence_GetItem(hooks, 1);
    Py_DECREF(hooks);
    if (!firstiter || !finalizer) {
        Py_XDECREF(firstiter);
        Py_XDECREF(finalizer);
        return false;
    }
    // Only the finaliser is kept, and coro_finalize hands the generator to it.
    if (finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
    Py_DECREF(finalizer);
    bool ok = true;
    if (firstiter != Py_None) {
        // firstiter is called with the generator, which lets the event loop track it.
        PyObject* r = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(g));
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    Py_DECREF(firstiter);
    return ok;
}

// The awaitables of __anext__/asend (args null, sendval set) and of athrow/aclose.
struct gen_step {
    PyObject_HEAD
    native_coro* gen;
    PyObject* sendval;   // asend
    PyObject* args;      // athrow: the throw arguments; null for aclose
    bool is_throw;
    int state;           // 0 not started, 1 iterating, 2 done
};

// Filled in by create_coroutine_types, which must run before new_step can build any awaitable.
PyTypeObject* asend_type = nullptr;
PyTypeObject* athrow_type = nullptr;

gen_step* as_step(PyObject* o) { return reinterpret_cast<gen_step*>(o); }

PyObject* new_step(native_coro* g, PyTypeObject* type, PyObject* sendval, PyObject* args, bool is_throw) {
    // Hooks are read when an awaitable is created, that is on the first __anext__, asend, athrow
    // or aclose, not when it is awaited.
    if (!init_hooks(g)) return nullptr;
    gen_step* s = PyObject_GC_New(gen_step, type);
    if (!s) return nullptr;
    s->gen = reinterpret_cast<native_coro*>(Py_NewRef(reinterpret_cast<PyObject*>(g)));
    s->sendval = Py_XNewRef(sendval);
    s->args = Py_XNewRef(args);
    s->is_throw = is_throw;
    s->state = 0;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

// What one step of the generator means to an asend awaitable.
PySendResult asend_outcome(gen_step* s, outcome o, PyObject** result) {
    native_coro* g = s->gen;
    // While the generator awaits, the awaitable forwards the yielded value to the event loop and
    // stays in state 1. Any other outcome ends both the awaitable and the generator's
    // running_async.
    if (o == outcome::awaiting) return PYGEN_NEXT;
    g->running_async = false;
    s->state = 2;
    switch (o) {
        case outcome::yielded: return PYGEN_RETURN;  // the awaitable's result is the value
        case outcome::returned:
            Py_CLEAR(*result);
            // The generator returning ends async iteration, signalled with StopAsyncIteration.
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default: return PYGEN_ERROR;
    }
}

PySendResult asend_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    gen_step* s = as_step(self);
    native_coro* g = s->gen;
    *result = nullptr;
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (s->state == 0) {
        // The first step claims the generator. Example: with two __anext__() awaitables driven at
        // once, the second sees running_async and fails.
        if (g->running_async) {
            PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        // A send of None, as in plain iteration, uses the value given to asend(); for __anext__
        // that value is None.
        if (arg == nullptr || arg == Py_None) arg = s->sendval;
        s->state = 1;
        // A finished generator ends iteration without claiming running_async.
        if (g->finished) {
            s->state = 2;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        g->running_async = true;
    }
    return asend_outcome(s, step(g, arg, nullptr, result), result);
}

PyObject* asend_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = asend_am_send(self, arg, &out);
    return from_send_result(r, out);
}

PyObject* asend_iternext(PyObject* self) { return asend_send(self, Py_None); }

PyObject* asend_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    gen_step* s = as_step(self);
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    PyObject* exc = exception_from_throw_args(args, nargs);
    if (!exc) return nullptr;
    // A throw at state 0 claims the generator in the same way before stepping it with the
    // exception.
    if (s->state == 0) {
        s->state = 1;
        s->gen->running_async = true;
    }
    PyObject* out = nullptr;
    outcome o = step(s->gen, nullptr, exc, &out);
    PySendResult r = asend_outcome(s, o, &out);
    return from_send_result(r, out);
}

PyObject* step_close(PyObject* self, PyObject*) {
    gen_step* s = as_step(self);
    // Closing the awaitable only releases its claim on the generator, and the generator itself is
    // left untouched.
    if (s->state == 1) s->gen->running_async = false;
    s->state = 2;
    Py_RETURN_NONE;
}

// What one step of the generator means to an athrow/aclose awaitable.
PySendResult athrow_outcome(gen_step* s, outcome o, PyObject** result) {
    native_coro* g = s->gen;
    if (o == outcome::awaiting) return PYGEN_NEXT;
    g->running_async = false;
    s->state = 2;
    // For aclose(), yielding again means GeneratorExit was ignored. A return, StopAsyncIteration
    // or GeneratorExit counts as closed and gives None. For athrow(), a yield becomes the result
    // and a return becomes StopAsyncIteration.
    const bool aclose = !s->is_throw;
    switch (o) {
        case outcome::yielded:
            if (aclose) {
                Py_CLEAR(*result);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return PYGEN_ERROR;
            }
            return PYGEN_RETURN;
        case outcome::returned:
            Py_CLEAR(*result);
            if (aclose) {
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default:
            if (aclose && (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
                           PyErr_ExceptionMatches(PyExc_GeneratorExit))) {
                PyErr_Clear();
                *result = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            return PYGEN_ERROR;
    }
}

PySendResult athrow_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    gen_step* s = as_step(self);
    native_coro* g = s->gen;
    *result = nullptr;
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    if (s->state == 0) {
        if (g->running_async) {
            PyErr_SetString(PyExc_RuntimeError, s->is_throw ? "athrow(): asynchronous generator is already running"
                                                            : "aclose(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        // A finished generator, or athrow() after aclose() has begun, does not run. athrow then
        // ends with StopAsyncIteration and aclose returns None.
        if (g->finished || (g->closed && s->is_throw)) {
            s->state = 2;
            if (s->is_throw) {
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // The first send must be None; this is checked before the exception is built.
        if (arg != nullptr && arg != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        PyObject* exc;
        if (s->is_throw) {
            // args is the tuple given to athrow(), already checked by gen_athrow to hold 1 to 3
            // items.
            exc = exception_from_throw_args(PySequence_Fast_ITEMS(s->args), PyTuple_GET_SIZE(s->args));
        } else {
            // closed is set as soon as aclose() starts, which keeps coro_finalize from handing the
            // generator to the event loop's finaliser.
            g->closed = true;
            exc = new_exception(PyExc_GeneratorExit);
        }
        if (!exc) return PYGEN_ERROR;
        s->state = 1;
        g->running_async = true;
        // aclose() on a generator that never ran destroys its frame without running the body.
        if (!g->started && !s->is_throw) {
            Py_DECREF(exc);
            release_frame(g);
            g->running_async = false;
            s->state = 2;
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        return athrow_outcome(s, step(g, nullptr, exc, result), result);
    }
    // Later steps of athrow/aclose are plain sends, forwarded to whatever the generator is
    // awaiting.
    return athrow_outcome(s, step(g, arg == nullptr ? Py_None : arg, nullptr, result), result);
}

PyObject* athrow_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = athrow_am_send(self, arg, &out);
    return from_send_result(r, out);
}

PyObject* athrow_iternext(PyObject* self) { return athrow_send(self, Py_None); }

PyObject* athrow_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    gen_step* s = as_step(self);
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return nullptr;
    }
    PyObject* exc = exception_from_throw_args(args, nargs);
    if (!exc) return nullptr;
    if (s->state == 0) {
        // Thrown into before its first step (a task cancelled before it ran, as
        // at loop shutdown): as CPython does, the exception goes into the generator.
        if (s->gen->running_async) {
            Py_DECREF(exc);
            s->state = 2;
            PyErr_SetString(PyExc_RuntimeError, s->is_throw ? "athrow(): asynchronous generator is already running"
                                                            : "aclose(): asynchronous generator is already running");
            return nullptr;
        }
        s->state = 1;
        s->gen->running_async = true;
    }
    PyObject* out = nullptr;
    outcome o = step(s->gen, nullptr, exc, &out);
    PySendResult r = athrow_outcome(s, o, &out);
    return from_send_result(r, out);
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    gen_step* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    // The awaitable keeps its generator alive, so the collector has to see that edge.
    Py_VISIT(reinterpret_cast<PyObject*>(s->gen));
    Py_VISIT(s->sendval);
    Py_VISIT(s->args);
    return 0;
}

void step_dealloc(PyObject* self) {
    gen_step* s = as_step(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // An awaitable dropped mid-step gives up its claim, so the generator can be driven again.
    if (s->state == 1) s->gen->running_async = false;
    Py_CLEAR(s->gen);
    Py_CLEAR(s->sendval);
    Py_CLEAR(s->args);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef asend_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(asend_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asend_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(step_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef athrow_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(athrow_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(athrow_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(step_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot asend_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(asend_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(asend_am_send)},
    {Py_tp_methods, asend_methods},
    {0, nullptr},
};
PyType_Slot athrow_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(athrow_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(athrow_am_send)},
    {Py_tp_methods, athrow_methods},
    {0, nullptr},
};
constexpr unsigned step_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
PyType_Spec asend_spec = {"varnolith_core.native_async_generator_asend", sizeof(gen_step), 0, step_flags,
                          asend_slots};
PyType_Spec athrow_spec = {"varnolith_core.native_async_generator_athrow", sizeof(gen_step), 0, step_flags,
                           athrow_slots};

PyObject* gen_anext(PyObject* self) {
    // __anext__ is asend(None).
    return new_step(as_coro(self), asend_type, Py_None, nullptr, false);
}
PyObject* gen_asend(PyObject* self, PyObject* arg) { return new_step(as_coro(self), asend_type, arg, nullptr, false); }
PyObject* gen_athrow(PyObject* self, PyObject* args) {
    // Checked here too, so a bad argument count fails at the athrow() call rather than when the
    // result is awaited.
    if (PyTuple_GET_SIZE(args) < 1 || PyTuple_GET_SIZE(args) > 3) {
        PyErr_SetString(PyExc_TypeError, "athrow expected at least 1 argument and at most 3");
        return nullptr;
    }
    return new_step(as_coro(self), athrow_type, nullptr, args, true);
}
PyObject* gen_aclose(PyObject* self, PyObject*) { return new_step(as_coro(self), athrow_type, nullptr, nullptr, false); }

PyMethodDef gen_methods[] = {
    {"asend", reinterpret_cast<PyCFunction>(gen_asend), METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(gen_athrow), METH_VARARGS, nullptr},
    {"aclose", reinterpret_cast<PyCFunction>(gen_aclose), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"ag_code", get_code, nullptr, nullptr, nullptr},
    {"ag_running", get_running_async, nullptr, nullptr, nullptr},
    {"ag_await", get_await, nullptr, nullptr, nullptr},
    {"ag_frame", get_frame, nullptr, nullptr, nullptr},
    {"ag_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This type has no tp_iter and no am_send; it is driven only through the asend/athrow awaitables
// it hands out.
PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "varnolith_core.native_async_generator",
    sizeof(native_coro),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    gen_slots,
};

py::object wrap(PyTypeObject* type, py::handle function, std::coroutine_handle<> h, frame_base* f) {
    native_coro* c = PyObject_GC_New(native_coro, type);
    // wrap takes ownership of the handle. If allocation fails, the frame is destroyed before the
    // error is raised.
    if (!c) {
        h.destroy();
        throw py::error_already_set();
    }
    c->handle = h;
    c->frame = f;
    // function may be empty, in which case names and code fall back to generic values.
    c->function = function ? Py_NewRef(function.ptr()) : nullptr;
    c->weakreflist = nullptr;
    c->finalizer = nullptr;
    c->started = c->running = c->finished = c->hooks_inited = c->closed = c->running_async = false;
    PyObject_GC_Track(c);
    // The reference from PyObject_GC_New becomes the returned object's reference.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace

namespace detail {

py::object wrap_coroutine(py::handle function, std::coroutine_handle<> h, frame_base* f) {
    return wrap(runtime::coroutine_type(), function, h, f);
}

py::object wrap_async_gen(py::handle function, std::coroutine_handle<> h, frame_base* f) {
    return wrap(runtime::async_gen_type(), function, h, f);
}

// Must run before any wrap or awaitable creation. The four types are created in order, and the
// first failure raises.
void create_coroutine_types(PyTypeObject** coroutine, PyTypeObject** async_generator) {
    *coroutine = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&coro_spec));
    if (!*coroutine) throw py::error_already_set();
    *async_generator = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&gen_spec));
    if (!*async_generator) throw py::error_already_set();
    asend_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&asend_spec));
    if (!asend_type) throw py::error_already_set();
    athrow_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&athrow_spec));
    if (!athrow_type) throw py::error_already_set();
}

}  // namespace detail

// ---- async with -------------------------------------------------------------

async_with::async_with(py::object manager) : manager_(std::move(manager)) {
    // __aenter__ and __aexit__ are looked up on the type, not on the instance.
    py::handle type = py::type::handle_of(manager_);
    if (!vn::hasattr(type, "__aenter__"_n) || !vn::hasattr(type, "__aexit__"_n)) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager_.ptr())->tp_name);
        throw py::error_already_set();
    }
    // __aexit__ is bound to the manager now through its __get__, so exit() can call it without
    // looking it up again.
    aexit_ = type.attr("__aexit__"_n).attr("__get__"_n)(manager_, type);
}

py::object async_with::enter() {
    py::handle type = py::type::handle_of(manager_);
    return type.attr("__aenter__"_n)(manager_);
}

coro<void> async_with::exit(std::exception_ptr failure) {
    // Without a failure, __aexit__ receives three Nones.
    if (!failure) {
        co_await aexit_(py::none(), py::none(), py::none());
        co_return;
    }
    py::object type, value, tb;
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        type = e.type();
        value = e.value();
        tb = e.trace();
    } catch (...) {
        set_python_error_from_current_exception();
        py::error_already_set translated;
        type = translated.type();
        value = translated.value();
        tb = translated.trace();
        failure = std::make_exception_ptr(translated);
    }
    // A missing traceback is passed as None.
    if (!tb) tb = py::none();
    py::object suppress = co_await aexit_(type, value, tb);
    // A true result from __aexit__ swallows the exception; otherwise the exception is rethrown.
    if (!PyObject_IsTrue(suppress.ptr())) std::rethrow_exception(failure);
}

}  // namespace vn
