// A private module that exercises the native runtime from Python: each
// function stands for one thing the package's modules rely on, so the tests
// can check it against asyncio, inspect and FastAPI directly.
#include <vn/vn.hpp>

namespace py = pybind11;

namespace {

// Bound to this module in VN_MODULE. The functions below look up imported modules and the module's
// own registered functions through it by name, for example "asyncio", "events" or "descend".
vn::globals G;

// ---- functions and arguments ------------------------------------------------

py::object typed(py::str s, py::int_ i, py::dict d, py::bytes b, py::object o, py::object n) {
    // Returns the arguments unchanged, so a test can see what the registered signature converted
    // or defaulted. A call that leaves out o and n gets None for both.
    return py::make_tuple(s, i, d, b, o, n);
}

// The signature string places the values. For example, shapes(1, 5, 6, c=7, z=8) gives (1, 5,
// (6,), 7, {'z': 8}), and shapes(1) gives (1, 2, (), 'c', {}).
py::object shapes(py::object a, py::object b, py::tuple args, py::object c, py::dict kwargs) {
    return py::make_tuple(a, b, args, c, kwargs);
}

// ---- coroutines -------------------------------------------------------------

vn::coro<> await_value(py::object awaitable) {
    // co_await on a plain Python object suspends this coroutine until the awaitable finishes. Its
    // result, or its exception, comes back at this point.
    py::object value = co_await awaitable;
    co_return value;
}

vn::coro<> await_all(py::list awaitables) {
    py::list results;
    // The awaitables are awaited one after another in list order, not concurrently. The first
    // failure leaves the loop, and the results gathered so far are dropped.
    for (py::handle a : awaitables) results.append(co_await py::reinterpret_borrow<py::object>(a));
    co_return results;
}

vn::coro<> add_later(py::int_ x, py::int_ y) {
    // Sleeping for zero yields once to the event loop, so the sum is produced only after a real
    // suspension.
    co_await G["asyncio"].attr("sleep"_n)(0);
    // Both ints are converted to long long. Values outside that range fail in the cast, because
    // Python's unbounded integers are not used here.
    co_return py::int_(x.cast<long long>() + y.cast<long long>());
}

// The native result type is long long. For example, x=4 awaits add_later(4, 1), which gives 5, and
// the coroutine returns 50.
vn::coro<long long> nested_native(py::int_ x) {
    // awaits another native coroutine directly
    py::object sum = co_await add_later(x, py::int_(1));
    co_return sum.cast<long long>() * 10;
}

// Awaits `awaitable`; an ordinary exception is reported as ("caught", exc),
// anything else (CancelledError, KeyboardInterrupt) goes on unchanged.
vn::coro<> catch_ordinary(py::object awaitable) {
    try {
        py::object value = co_await awaitable;
        co_return py::make_tuple("value", value);
    } catch (py::error_already_set& e) {
        // Errors that is_ordinary rejects go on unchanged, so cancellation and interrupts are
        // never reported as caught values.
        if (!vn::is_ordinary(e)) throw;
        co_return py::make_tuple("caught", e.value());
    }
}

// Records in `log` what interrupted its await (cancellation, GeneratorExit).
vn::coro<> await_logged(py::object awaitable, py::list log) {
    log.append("waiting");
    try {
        // Whatever ends this await with an exception is logged by its type name and then rethrown.
        // Because of that, "done" is appended only when the await completes normally.
        co_await awaitable;
    } catch (py::error_already_set& e) {
        log.append(py::make_tuple("interrupted", e.type().attr("__name__"_n)));
        throw;
    }
    log.append("done");
    co_return py::none();
}

vn::coro<> raise_with_context(py::object exc, py::object context) {
    co_await G["asyncio"].attr("sleep"_n)(0);
    try {
        // The context exception is raised and caught first. Then exc is raised inside the handler,
        // with the caught error passed along as its linked exception.
        vn::raise(context);
    } catch (py::error_already_set& e) {
        vn::raise(exc, e);
    }
    co_return py::none();
}

vn::coro<> raise_from(py::object exc, py::object cause) {
    co_await G["asyncio"].attr("sleep"_n)(0);
    // vn::raise_from does not return, so this coroutine has no co_return.
    vn::raise_from(exc, cause);
}

vn::coro<> reraise(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!vn::is_ordinary(e)) throw;
        // Both branches rethrow. A bare throw inside the handler passes on the identical exception
        // object, whatever is_ordinary says about it.
        throw;  // the same exception object goes on
    }
    co_return py::none();
}

vn::coro<> set_var(py::object var, py::object value) {
    co_await G["asyncio"].attr("sleep"_n)(0);
    // The variable is set after a suspension, so tests can see whether a value set inside the
    // native coroutine reaches the caller's context.
    var.attr("set"_n)(value);
    co_return py::none();
}

// async with manager as value: log value; raise `error` inside when given.
vn::coro<> use_manager(py::object manager, py::object error, py::list log) {
    // Enter and exit are called explicitly. Every path after enter must reach exit, so the body's
    // exception is captured here instead of leaving the coroutine.
    vn::async_with scope(manager);
    py::object value = co_await scope.enter();
    std::exception_ptr failure;
    try {
        log.append(py::make_tuple("inside", value));
        if (!error.is_none()) vn::raise(error);
    } catch (...) {
        // failure stays null when the body finishes normally, so exit is then called as for a
        // clean exit.
        failure = vn::caught();
    }
    // As with Python's async with, "after" is logged only if the body succeeded or the manager
    // suppressed the failure.
    co_await scope.exit(failure);
    log.append("after");
    co_return py::none();
}

// ---- asynchronous generators -------------------------------------------------

// Yields 0..n-1, awaiting the event loop before each; returns what was sent in.
vn::async_gen count(py::int_ n, py::list log) {
    // n is read once as long long, so zero or a negative n yields nothing.
    long long total = n.cast<long long>();
    for (long long i = 0; i < total; ++i) {
        co_await G["asyncio"].attr("sleep"_n)(0);
        // co_yield hands i to the consumer and resumes with the value passed to asend, or None for
        // a plain __anext__. Only values other than None are logged.
        py::object sent = co_yield py::int_(i);
        if (!sent.is_none()) log.append(py::make_tuple("sent", sent));
    }
}

// Yields `resource` once; records how the consumer let it go.
vn::async_gen hold(py::object resource, py::list log) {
    log.append("open");
    try {
        // An exception thrown in at this yield, such as one from athrow or aclose, is logged by
        // its type name and re-raised. The sleep below therefore runs only when the consumer
        // resumes normally.
        co_yield resource;
        log.append("resumed");
    } catch (py::error_already_set& e) {
        log.append(py::make_tuple("thrown", e.type().attr("__name__"_n)));
        log.append("closed");
        throw;
    }
    co_await G["asyncio"].attr("sleep"_n)(0);
    log.append("closed");
}

// Keeps yielding after GeneratorExit: a misbehaving generator.
vn::async_gen stubborn() {
    for (;;) {
        try {
            // Every exception thrown in at the yield is swallowed and the loop yields again. Tests
            // use this to check how a yield after GeneratorExit is handled.
            co_yield py::str("again");
        } catch (py::error_already_set&) {
        }
    }
}

// ---- depth ------------------------------------------------------------------

// n, counted down through n nested native calls (no Python frame between them).
py::object descend(py::int_ n) {
    long long k = n.cast<long long>();
    if (k == 0) return py::int_(0);
    // The recursion goes through the registered module function instead of a direct C++ call. For
    // example, descend(2) = (descend(0) + 1) + 1 = 2.
    return G["descend"](py::int_(k - 1)) + py::int_(1);
}

// n, counted down through a chain of n native coroutines, each awaiting the next.
vn::coro<> descend_async(py::int_ n) {
    long long k = n.cast<long long>();
    if (k == 0) co_return py::int_(0);
    // Each level awaits the coroutine that the module function returns, which builds a chain of n
    // suspended native coroutines. For n=3, the bottom level gives 0 and the top level gives 3.
    py::object below = co_await G["descend_async"](py::int_(k - 1));
    co_return below + py::int_(1);
}

// Yields n once, taken from a chain of n native asynchronous generators.
vn::async_gen descend_gen(py::int_ n) {
    long long k = n.cast<long long>();
    if (k == 0) {
        co_yield py::int_(0);
        co_return;
    }
    // Only the first item of the inner generator is taken. descend_gen(2) yields 2: 0 from the
    // bottom level, plus one at each of the two levels above it.
    py::object below = co_await G["descend_gen"](py::int_(k - 1)).attr("__anext__"_n)();
    co_yield below + py::int_(1);
}

// ---- classes ----------------------------------------------------------------

void probe_error_init(py::object self, py::int_ code, py::str message) {
    self.attr("code"_n) = code;
    // code is stored as an attribute and only message goes to Exception.__init__. For example,
    // ProbeError(7, 'x') has args ('x',) and code 7.
    G["Exception"].attr("__init__"_n)(self, message);
}

py::object template_run(py::object self) {
    // step and describe are looked up through self, so a subclass that overrides either one
    // changes what run returns.
    return py::make_tuple(self.attr("step"_n)(), self.attr("describe"_n)());
}
py::object template_step(py::object) { return py::str("native step"); }
// Registered as a classmethod, so cls is the class even when describe is called on an instance,
// and a subclass returns its own name.
py::object template_describe(py::object cls) { return cls.attr("__name__"_n); }
py::object template_twice(py::object x) { return x * py::int_(2); }
py::object template_area(py::object self) {
    py::object side = self.attr("side"_n);
    // side is the class attribute 3 unless an instance sets its own, so area gives 9 by default.
    return side * side;
}

py::object router_init(py::object self, py::args, py::kwargs kwargs) {
    // super(ProbeRouter, self) reaches the base class initialiser. Positional arguments are
    // dropped and only keywords are forwarded to it.
    vn::super(G["ProbeRouter"], self).attr("__init__"_n)(**kwargs);
    self.attr("probe_routes"_n) = py::list();
    return py::none();
}

void singleton_load(py::object self) {
    py::object cls = py::type::of(self);
    // loads is counted on the class before the possible failure, so a failed load still counts. In
    // that case loaded stays False and RuntimeError is raised.
    cls.attr("loads"_n) = py::object(cls.attr("loads"_n)) + py::int_(1);
    self.attr("loaded"_n) = py::bool_(false);
    if (py::bool_(cls.attr("fail"_n))) vn::raise(PyExc_RuntimeError, "load failed");
    self.attr("loaded"_n) = py::bool_(true);
}

// ---- FastAPI ------------------------------------------------------------------

vn::coro<> current_user(py::object request) {
    co_await G["asyncio"].attr("sleep"_n)(0);
    // The shared events list records the order in which FastAPI resolves the dependencies.
    py::list(G["events"]).append("user");
    co_return request.attr("headers"_n).attr("get"_n)("x-user", "anonymous");
}

py::object counted() {
    // endpoint lists this dependency twice. FastAPI's per-request dependency cache normally runs
    // it once, and the events list shows how many times it ran.
    py::list(G["events"]).append("counted");
    return py::str("counted");
}

// A yield dependency: the value goes to the route; the cleanup runs after the
// reply, and sees the route's exception.
vn::async_gen resource() {
    py::list events = G["events"];
    events.append("open");
    py::dict value;
    value["name"] = "resource";
    std::exception_ptr failure;
    try {
        co_yield value;
    } catch (py::error_already_set& e) {
        events.append(py::make_tuple("thrown", e.type().attr("__name__"_n)));
        // The route's exception arrives at the yield. It is stored instead of being rethrown at
        // once, so the sleep and the "closed" event still run.
        failure = vn::caught();
    }
    co_await G["asyncio"].attr("sleep"_n)(0);
    events.append("closed");
    // Rethrowing hands the route's original exception back to FastAPI once the cleanup is done.
    if (failure) std::rethrow_exception(failure);
}

py::object endpoint(py::object request, py::object user, py::object res, py::object a, py::object b) {
    py::dict out;
    out["path"] = request.attr("url"_n).attr("path"_n);
    out["user"] = user;
    out["resource"] = res;
    out["counted"] = py::make_tuple(a, b);
    return out;
}

vn::coro<> async_endpoint(py::object user, py::object res) {
    co_await G["asyncio"].attr("sleep"_n)(0);
    py::dict out;
    out["user"] = user;
    out["resource"] = res;
    co_return out;
}

// Raises after resource has yielded, so resource's cleanup receives this ValueError at its yield.
py::object failing_endpoint(py::object) { vn::raise(PyExc_ValueError, "route failed"); }

}  // namespace

VN_MODULE(_probe, m) {
    // Binding comes before every G lookup, here and in the functions above.
    G.bind(m);
    m.import("asyncio");
    m.from("builtins", {"Exception"});

    // Imports made on first use: by a function of the module, or by a reader of its attribute.
    m.import_on_use("tabnanny");
    m.import_on_use("netrc");
    vn::def(m, "deferred_tabnanny", "() -> str", [] { return G["tabnanny"].attr("__name__"_n); });

    // `import <name>` as the modules' functions do it when they run.
    vn::def(m, "import_module", "(name: str) -> Any", [](py::str name) { return vn::import(std::string(name).c_str()); });

    // Names known at compile time, as the modules ask for attributes by them.
    vn::def(m, "interned_names", "() -> tuple", [] {
        // The same literal appears twice, so tests can check that both results are one interned
        // object. The non-ASCII name is included too.
        return py::make_tuple("probe_name"_n, "probe_name"_n, "名前"_n);
    });

    // Calls with keyword arguments, as the modules make them.
    vn::def(m, "call_with_keywords", "(fn, a, b)",
            [](py::object fn, py::object a, py::object b) { return vn::call(fn, a, "key"_kw = b, "名前"_kw = 3); });
    // Plain arguments are passed positionally, so this call is fn(a, 2).
    vn::def(m, "call_positional", "(fn, a)", [](py::object fn, py::object a) { return vn::call(fn, a, 2); });
    // A keyword literal alone makes the call fn(a=a).
    vn::def(m, "call_keyword_only", "(fn, a)", [](py::object fn, py::object a) { return vn::call(fn, "a"_kw = a); });
    vn::def(m, "get_or_none", "(obj, name: str)",
            [](py::object obj, py::str name) { return vn::getattr(obj, name, py::none()); });
    vn::def(m, "has", "(obj, name: str) -> bool", [](py::object obj, py::str name) { return vn::hasattr(obj, name); });

    // A module that fails while it initialises, on request: the importer must see
    // that very exception.
    py::object sys = m.import("sys");
    // The check runs after some functions are already defined. The attribute's value is raised as
    // it is, so the importer receives that very object.
    if (vn::hasattr(sys, "_vn_probe_init_error"_n)) vn::raise(sys.attr("_vn_probe_init_error"_n));

    // n is annotated str, but its default is None. The signature is used exactly as written.
    vn::def(m, "typed",
            "(s: str, i: int, d: dict, b: bytes, o: Optional[str] = None, n: str = None) -> tuple", typed);
    // The annotation of c is the string 'x' and its default is the string 'c'.
    vn::def(m, "shapes", "(a, /, b: Any = 2, *args, c: 'x' = 'c', **kwargs)", shapes);
    // Each {} is filled in order from the list: request is annotated with dict, count defaults to
    // 3, and the return annotation is None.
    py::object annotated = vn::function(m, "annotated", "(request: {}, count: int = {}) -> {}",
                                        [](py::object request, py::object count) { return py::make_tuple(request, count); },
                                        {vn::import("builtins").attr("dict"_n), py::int_(3), py::none()});
    // vn::function only builds the callable, so m.set places it in the module under the same name.
    m.set("annotated", annotated);

    vn::def(m, "await_value", "(awaitable)", await_value);
    vn::def(m, "await_all", "(awaitables: list)", await_all);
    vn::def(m, "add_later", "(x: int, y: int) -> int", add_later);
    vn::def(m, "nested_native", "(x: int) -> int", nested_native);
    vn::def(m, "catch_ordinary", "(awaitable)", catch_ordinary);
    vn::def(m, "await_logged", "(awaitable, log: list)", await_logged);
    vn::def(m, "raise_with_context", "(exc, context)", raise_with_context);
    vn::def(m, "raise_from", "(exc, cause)", raise_from);
    vn::def(m, "reraise", "(awaitable)", reraise);
    vn::def(m, "set_var", "(var, value)", set_var);
    vn::def(m, "use_manager", "(manager, error, log: list)", use_manager);

    vn::def(m, "count", "(n: int, log: list)", count);
    vn::def(m, "hold", "(resource, log: list)", hold);
    vn::def(m, "stubborn", "()", stubborn);

    // The recursive functions look themselves up through G by these exact names, so each
    // registered name must match its lookup.
    vn::def(m, "descend", "(n: int) -> int", descend);
    vn::def(m, "descend_async", "(n: int) -> int", descend_async);
    vn::def(m, "descend_gen", "(n: int)", descend_gen);

    // Raises the given exception object itself, so tests can compare identities.
    vn::def(m, "raise_same", "(exc)", [](py::object exc) { vn::raise(exc); });
    // The synchronous counterpart of catch_ordinary: ordinary errors become ("caught", exc) and
    // any other error goes on.
    vn::def(m, "call_catching_ordinary", "(fn)", [](py::object fn) -> py::object {
        try {
            return py::make_tuple("value", fn());
        } catch (py::error_already_set& e) {
            if (!vn::is_ordinary(e)) throw;
            return py::make_tuple("caught", e.value());
        }
    });

    m.from("fastapi", {"Request", "Depends", "Security"});
    // Whether pybind11 checks, at each reference count it changes, that the GIL is held (builds without NDEBUG)
#ifdef PYBIND11_ASSERT_GIL_HELD_INCREF_DECREF
    m.set("checks_gil_at_refcounts", py::bool_(true));
#else
    m.set("checks_gil_at_refcounts", py::bool_(false));
#endif
    // This one list is shared by the FastAPI dependencies above, which reach it through
    // G["events"].
    m.set("events", py::list());
    vn::def(m, "current_user", "(request: Request) -> str", current_user);
    vn::def(m, "counted", "() -> str", counted);
    vn::def(m, "resource", "()", resource);
    py::object Depends = G["Depends"];
    // The {} placeholders take these defaults in order. user comes from current_user, res from
    // resource, and both a and b from counted.
    vn::def(m, "endpoint", "(request: Request, user: str = {}, res: dict = {}, a: str = {}, b: str = {})", endpoint,
            {Depends(G["current_user"]), Depends(G["resource"]), Depends(G["counted"]), Depends(G["counted"])});
    vn::def(m, "async_endpoint", "(user: str = {}, res: dict = {})", async_endpoint,
            {vn::call(G["Security"], G["current_user"], "scopes"_kw = py::make_tuple("read")), Depends(G["resource"])});
    // The route fails only after resource has yielded its value.
    vn::def(m, "failing_endpoint", "(res: dict = {})", failing_endpoint, {Depends(G["resource"])});

    // Exception as the base makes instances raisable. Every member is declared before finish(), as
    // in each class below.
    vn::class_ error(m, "ProbeError", py::make_tuple(G["Exception"]));
    error.doc("a native exception class");
    error.method("__init__", "(self, code: int, message: str)", probe_error_init);
    error.finish();

    vn::class_ color(m, "Color", py::make_tuple(vn::import("enum").attr("IntEnum"_n)));
    // With IntEnum as the base, these integers become members, so Color.GREEN.describe() gives
    // 'GREEN=2'.
    color.attr("RED", py::int_(1)).attr("GREEN", py::int_(2)).attr("BLUE", py::int_(3));
    color.method("describe", "(self) -> str", [](py::object self) { return vn::str(self.attr("name"_n), "=", self.attr("value"_n)); });
    color.finish();

    vn::class_ shape(m, "Shape", py::make_tuple(vn::import("abc").attr("ABC"_n)));
    shape.doc("an abstract base");
    // Calling area without an override raises NotImplementedError.
    shape.method("area", "(self)", [](py::object) -> py::object { vn::raise(PyExc_NotImplementedError); });
    shape.finish();

    vn::class_ tpl(m, "Template");
    tpl.doc("operations that call each other through self and cls");
    tpl.method("run", "(self) -> tuple", template_run);
    tpl.method("step", "(self) -> str", template_step);
    tpl.classmethod("describe", "(cls) -> str", template_describe);
    tpl.staticmethod("twice", "(x)", template_twice);
    tpl.attr("side", py::int_(3));
    tpl.property("area", "(self) -> int", template_area);
    // The two-argument doc form sets the docstring of the named member, and the calls chain.
    tpl.doc("step", "one step").doc("describe", "the class name").doc("twice", "x doubled").doc("area", "side squared");
    tpl.finish();

    vn::class_ router(m, "ProbeRouter", py::make_tuple(vn::import("fastapi").attr("APIRouter"_n)));
    // The signature accepts positional arguments, but router_init forwards only keywords to
    // APIRouter.
    router.method("__init__", "(self, *args, **kwargs)", router_init);
    router.finish();

    vn::class_ record(m, "ProbeRecord");
    py::dict fields;
    fields["name"] = "str";
    fields["size"] = "int";
    // The annotations declare name and then size, with size defaulting to 0. Keeping the field
    // without a default first is what dataclass requires.
    record.attr("__annotations__", fields).attr("size", py::int_(0));
    record.method("label", "(self) -> str", [](py::object self) { return vn::str(self.attr("name"_n), ":", self.attr("size"_n)); });
    record.method("shown", "(self) -> str", [](py::object self) { return vn::str("<", self.attr("name"_n), ">"); });
    // shown becomes a property. The dataclass decorator is then applied to the whole class.
    record.decorate("shown", vn::import("builtins").attr("property"_n));
    record.decorate(vn::import("dataclasses").attr("dataclass"_n));
    record.finish();

    vn::class_ single(m, "ProbeSingleton");
    single.singleton("_load");
    // loads and fail are class attributes. singleton_load increments loads on each call and raises
    // when fail is true.
    single.attr("loads", py::int_(0)).attr("fail", py::bool_(false));
    single.method("_load", "(self)", singleton_load);
    single.finish();
}
