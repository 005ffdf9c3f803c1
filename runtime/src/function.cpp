// The native function type: vectorcall dispatch with Python's argument rules
// and the exact-type checks, and the attributes inspect looks for in a function.
#include "vn/function.hpp"

#include "runtime.hpp"
#include "signature.hpp"
#include "vn/errors.hpp"

#include <structmember.h>

#include <stdexcept>

namespace vn::detail {

invoker::~invoker() = default;

namespace {

// Code flag bits with the same values as inspect.CO_*, used by make_code to describe the
// function's shape on __code__.
constexpr int CO_OPTIMIZED_ = 0x0001, CO_NEWLOCALS_ = 0x0002, CO_VARARGS_ = 0x0004, CO_VARKEYWORDS_ = 0x0008,
              CO_COROUTINE_ = 0x0080, CO_ASYNC_GENERATOR_ = 0x0200;

// Layout of each instance. The offsets of vectorcall, dict and weakreflist are published through
// function_members; the PyObject* fields hold owned references or null.
struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* annotations;  // built on first use
    PyObject* signature;    // inspect.Signature, built on first use
    PyObject* code;
    // sig and impl are owned by the object and deleted in function_dealloc.
    detail::signature* sig;
    invoker* impl;
    call_kind kind;
};

function_object* as_function(PyObject* o) { return reinterpret_cast<function_object*>(o); }

// ---- argument errors, worded as CPython words them -------------------------

std::string quoted_list(const std::vector<std::string>& names) {
    // Joins names the way CPython does: ['a','b'] gives 'a' and 'b', ['a','b','c'] gives 'a', 'b',
    // and 'c', and an empty list gives an empty string.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// The parameters left without a value: positional ones are reported first.
PyObject* missing_arguments(function_object* f, PyObject* const* slots) {
    std::vector<std::string> positional, keyword;
    const auto& params = f->sig->params;
    for (size_t i = 0; i < params.size(); ++i) {
        if (!slots[i]) (params[i].kind == param_kind::keyword_only ? keyword : positional).push_back(params[i].name);
    }
    // Only one group is reported: if any positional argument is missing, missing keyword-only ones
    // are not listed. For example, missing a and b gives "f() missing 2 required positional
    // arguments: 'a' and 'b'".
    const auto& names = positional.empty() ? keyword : positional;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname, names.size(),
                 positional.empty() ? "keyword-only" : "positional", names.size() == 1 ? "" : "s",
                 quoted_list(names).c_str());
    return nullptr;
}

PyObject* too_many_positional(function_object* f, Py_ssize_t given) {
    const signature& sig = *f->sig;
    // Counts positional parameters without a default. For def f(a, b=1) called with 3 arguments,
    // the message is "f() takes from 1 to 2 positional arguments but 3 were given".
    Py_ssize_t required = 0;
    for (Py_ssize_t i = 0; i < sig.n_positional; ++i) {
        if (!sig.params[i].default_) ++required;
    }
    std::string takes = required == sig.n_positional
                            ? std::to_string(sig.n_positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(sig.n_positional);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given", f->qualname,
                 takes.c_str(), sig.n_positional == 1 && required == 1 ? "" : "s", given,
                 given == 1 ? "was" : "were");
    return nullptr;
}

Py_ssize_t keyword_index(const signature& sig, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    // Positional-only parameters are never matched by keyword. The first pass compares by
    // identity, which finds interned names cheaply; the second compares by value and skips *args
    // and **kwargs, so a keyword such as args=... does not bind to *args.
    for (Py_ssize_t i = sig.n_posonly; i < n; ++i) {
        if (sig.params[i].pyname.ptr() == key) return i;
    }
    for (Py_ssize_t i = sig.n_posonly; i < n; ++i) {
        const param& p = sig.params[i];
        if (p.kind == param_kind::var_positional || p.kind == param_kind::var_keyword) continue;
        if (PyUnicode_Compare(p.pyname.ptr(), key) == 0) return i;
    }
    return -1;
}

// ---- the call ---------------------------------------------------------------

PyObject* function_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Vectorcall entry. It binds arguments into slots indexed like sig.params, fills
    // var-parameters and defaults, checks exact types, and then calls impl inside the
    // recursion-limit guard. Slots hold borrowed references, except those for *args and **kwargs,
    // which varargs and varkw own until the call returns.
    function_object* f = as_function(callable);
    const signature& sig = *f->sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t n = sig.params.size();

    // Up to eight parameters use this stack buffer; larger signatures use the heap vector.
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (n > 8) {
        large.resize(n);
        slots = large.data();
    }
    std::fill_n(slots, n, nullptr);
    py::object varargs, varkw;

    // The first n_positional parameters are the positional ones, so positional arguments go
    // straight into slots 0 to take - 1.
    Py_ssize_t take = nargs < sig.n_positional ? nargs : sig.n_positional;
    for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
    // Surplus positional arguments go into a new tuple for *args, each with a new reference;
    // without *args they are an error.
    if (nargs > sig.n_positional) {
        if (sig.var_positional < 0) return too_many_positional(f, nargs);
        PyObject* rest = PyTuple_New(nargs - sig.n_positional);
        if (!rest) return nullptr;
        for (Py_ssize_t i = sig.n_positional; i < nargs; ++i) {
            PyTuple_SET_ITEM(rest, i - sig.n_positional, Py_NewRef(args[i]));
        }
        varargs = py::reinterpret_steal<py::object>(rest);
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional values in args, in the same order as kwnames.
            PyObject* value = args[nargs + k];
            Py_ssize_t idx = keyword_index(sig, key);
            if (idx < 0) {
                // An unknown keyword goes to the **kwargs dict when there is one. Otherwise the
                // error says whether it names a positional-only parameter or nothing at all.
                if (sig.var_keyword >= 0) {
                    if (!varkw) varkw = py::dict();
                    if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                    continue;
                }
                for (Py_ssize_t i = 0; i < sig.n_posonly; ++i) {
                    if (PyUnicode_Compare(sig.params[i].pyname.ptr(), key) == 0) {
                        PyErr_Format(PyExc_TypeError,
                                     "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                                     f->qualname, key);
                        return nullptr;
                    }
                }
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
                return nullptr;
            }
            // A slot that is already filled means the same parameter got both a positional and a
            // keyword value.
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
                return nullptr;
            }
            slots[idx] = value;
        }
    }

    bool missing = false;
    for (size_t i = 0; i < n; ++i) {
        const param& p = sig.params[i];
        // Var-parameters always get an object, an empty tuple or dict when nothing was collected,
        // so missing_arguments never lists them.
        if (p.kind == param_kind::var_positional) {
            if (!varargs) varargs = py::tuple();
            slots[i] = varargs.ptr();
        } else if (p.kind == param_kind::var_keyword) {
            if (!varkw) varkw = py::dict();
            slots[i] = varkw.ptr();
        } else if (!slots[i]) {
            // The loop goes on after a missing value so that every slot is settled before
            // missing_arguments reads them.
            if (p.default_) slots[i] = p.default_.ptr();
            else missing = true;
        }
    }
    if (missing) return missing_arguments(f, slots);

    for (size_t i = 0; i < n; ++i) {
        const param& p = sig.params[i];
        // An exact type rejects subclasses; None passes only when the parameter allows it.
        if (p.exact && Py_TYPE(slots[i]) != p.exact && !(p.none_ok && slots[i] == Py_None)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         p.name.c_str(), p.exact->tp_name, Py_TYPE(slots[i])->tp_name);
            return nullptr;
        }
    }

    // Counted against the interpreter's recursion limit as its own calls are:
    // native code recursing through native calls ends in RecursionError, not
    // in an overflow of the C stack.
    PyThreadState* ts = runtime::enter_call(" while calling a native function");
    // A null thread state means the limit was hit and an error is already set.
    if (!ts) return nullptr;
    PyObject* result;
    try {
        // Any C++ exception from the body becomes a Python error, and leave_call runs on both
        // paths, so the depth counted by enter_call is always given back.
        result = f->impl->call(callable, slots);
    } catch (...) {
        set_python_error_from_current_exception();
        result = nullptr;
    }
    runtime::leave_call(ts);
    return result;
}

// ---- attributes -------------------------------------------------------------

PyObject* build_annotations(function_object* f) {
    // Only annotated parameters get an entry; the return annotation goes under "return". On
    // failure the partial dict is released and null is returned with an error set.
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const param& p : f->sig->params) {
        if (p.annotation && PyDict_SetItem(d, p.pyname.ptr(), p.annotation.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (f->sig->return_annotation && PyDict_SetItemString(d, "return", f->sig->return_annotation.ptr()) < 0) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject* get_annotations(PyObject* self, void*) {
    function_object* f = as_function(self);
    // Built once and cached; if building fails the cache stays null, the error propagates, and the
    // next read tries again.
    if (!f->annotations) f->annotations = build_annotations(f);
    return Py_XNewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    // Deleting (value null) clears the cache so the next read rebuilds it from the signature; None
    // stores a fresh empty dict.
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    function_object* f = as_function(self);
    Py_XSETREF(f->annotations, value == Py_None ? PyDict_New() : Py_XNewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    const signature& sig = *as_function(self)->sig;
    py::list defaults;
    // Collects positional defaults in parameter order; None is returned when there are none, as
    // for Python functions.
    for (Py_ssize_t i = 0; i < sig.n_positional; ++i) {
        if (sig.params[i].default_) defaults.append(sig.params[i].default_);
    }
    if (defaults.empty()) Py_RETURN_NONE;
    return PyList_AsTuple(defaults.ptr());
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    const signature& sig = *as_function(self)->sig;
    PyObject* d = nullptr;
    for (const param& p : sig.params) {
        if (p.kind != param_kind::keyword_only || !p.default_) continue;
        // The dict is only created when the first keyword-only default is found, so a function
        // without any returns None.
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItem(d, p.pyname.ptr(), p.default_.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

PyObject* build_signature(function_object* f) {
    try {
        // Built from __annotations__ rather than straight from the signature, so annotations
        // assigned by users show up in the signature.
        py::handle inspect = runtime::inspect_module();
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        // Indexed by param_kind, so the enumerators of param_kind must stay in this order.
        static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                      "VAR_KEYWORD"};
        py::dict annotations;
        if (PyObject* a = get_annotations(reinterpret_cast<PyObject*>(f), nullptr)) {
            annotations = py::reinterpret_steal<py::dict>(a);
        } else {
            throw py::error_already_set();
        }
        py::list params;
        for (const param& p : f->sig->params) {
            py::object annotation = annotations.contains(p.pyname) ? annotations[p.pyname] : empty;
            params.append(Parameter(p.pyname, Parameter.attr(kinds[static_cast<int>(p.kind)]),
                                    py::arg("default") = p.default_ ? p.default_ : empty,
                                    py::arg("annotation") = annotation));
        }
        py::object ret = annotations.contains("return") ? annotations["return"] : empty;
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* get_signature(PyObject* self, void*) {
    function_object* f = as_function(self);
    // Cached like annotations; a failed build leaves the cache null, so the next read retries.
    if (!f->signature) f->signature = build_signature(f);
    return Py_XNewRef(f->signature);
}

int set_signature(PyObject* self, PyObject* value, void*) {
    // Deleting clears the cache, so the next read rebuilds the signature.
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

template <size_t Offset>
PyObject* get_field(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(v ? v : Py_None);
}

template <size_t Offset, bool TextOnly>
int set_field(PyObject* self, PyObject* value, void*) {
    if (!value || (TextOnly && !PyUnicode_Check(value))) {
        PyErr_SetString(PyExc_TypeError, "the attribute must be set to a string object");
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

#define VN_FIELD(member) offsetof(function_object, member)

// __globals__, __code__, __defaults__ and __kwdefaults__ are read-only. __dict__ uses the generic
// accessors, which find the dict through __dictoffset__.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<VN_FIELD(name)>, set_field<VN_FIELD(name), true>, nullptr, nullptr},
    {"__qualname__", get_field<VN_FIELD(qualname)>, set_field<VN_FIELD(qualname), true>, nullptr, nullptr},
    {"__module__", get_field<VN_FIELD(module)>, set_field<VN_FIELD(module), false>, nullptr, nullptr},
    {"__doc__", get_field<VN_FIELD(doc)>, set_field<VN_FIELD(doc), false>, nullptr, nullptr},
    {"__globals__", get_field<VN_FIELD(globals)>, nullptr, nullptr, nullptr},
    {"__code__", get_field<VN_FIELD(code)>, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With PyType_FromSpec these members tell the type where the vectorcall pointer, the instance dict
// and the weak reference list live in each instance.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, VN_FIELD(vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, VN_FIELD(dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, VN_FIELD(weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* f = as_function(self);
    // Each instance holds a reference to its heap type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

int function_clear(PyObject* self) {
    // name, qualname and code are not cleared here, so repr still works on an object that the
    // collector has cleared; dealloc releases them.
    function_object* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    function_object* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so the collector never sees a half-torn object; weak references are cleared
    // before any field goes.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    delete f->impl;
    delete f->sig;
    type->tp_free(self);
    // Released last, because tp_free still needs the type and the instance owns a reference to it.
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // On the class, or with None, the function itself is returned; on an instance it becomes a
    // bound method. Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call it unbound with self
    // first.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Instances cannot be created from Python because of DISALLOW_INSTANTIATION; make_function is the
// way to build one here.
PyType_Spec function_spec = {
    "varnolith_core.native_function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

py::object make_code(const function_def& def, const signature& sig, py::handle name, py::handle qualname) {
    // The filename is the owner's name in angle brackets, for example "<mymod>".
    std::string file = "<" + std::string(py::str(def.owner->name())) + ">";
    PyCodeObject* empty = PyCode_NewEmpty(file.c_str(), std::string(def.name).c_str(), 1);
    if (!empty) throw py::error_already_set();
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    int flags = CO_OPTIMIZED_ | CO_NEWLOCALS_;
    if (sig.var_positional >= 0) flags |= CO_VARARGS_;
    if (sig.var_keyword >= 0) flags |= CO_VARKEYWORDS_;
    if (def.kind == call_kind::coroutine) flags |= CO_COROUTINE_;
    if (def.kind == call_kind::async_generator) flags |= CO_ASYNC_GENERATOR_;
    Py_ssize_t kwonly = 0;
    py::list varnames;
    for (const param& p : sig.params) {
        if (p.kind == param_kind::keyword_only) ++kwonly;
    }
    // co_varnames lists positional, keyword-only, then *args and **kwargs.
    for (const param& p : sig.params) {
        if (p.kind != param_kind::var_positional && p.kind != param_kind::var_keyword) varnames.append(p.pyname);
    }
    if (sig.var_positional >= 0) varnames.append(sig.params[sig.var_positional].pyname);
    if (sig.var_keyword >= 0) varnames.append(sig.params[sig.var_keyword].pyname);
    // The empty code object is rewritten so that inspect sees the real shape. For def f(a, /, b,
    // *args, c, **kw) this gives argcount 2, posonlyargcount 1, kwonlyargcount 1, varnames (a, b,
    // c, args, kw) and flags 0x0F.
    return code.attr("replace")(py::arg("co_flags") = flags, py::arg("co_qualname") = qualname,
                                py::arg("co_name") = name, py::arg("co_argcount") = sig.n_positional,
                                py::arg("co_posonlyargcount") = sig.n_posonly,
                                py::arg("co_kwonlyargcount") = kwonly,
                                py::arg("co_varnames") = py::tuple(varnames),
                                py::arg("co_nlocals") = py::len(varnames));
}

}  // namespace

py::object make_function(const function_def& def, std::unique_ptr<invoker> impl) {
    runtime::ready();
    auto sig = std::make_unique<signature>(signature::parse(def.python_signature, def.objects));
    size_t declared = sig->params.size();
    // The parsed signature must have exactly as many parameters as the C++ body takes, since
    // function_call passes one slot per parameter.
    if (declared != def.arity) {
        throw std::invalid_argument("native function '" + std::string(def.qualname) + "': its signature has " +
                                    std::to_string(declared) + " parameters, the C++ body takes " +
                                    std::to_string(def.arity));
    }
    py::str name(std::string(def.name));
    // An empty qualname falls back to the plain name.
    py::str qualname(std::string(def.qualname.empty() ? def.name : def.qualname));
    // The code object is built before allocation, so a failure here leaves no half-made function
    // object.
    py::object code = make_code(def, *sig, name, qualname);

    PyTypeObject* type = runtime::function_type();
    // Allocating an instance of a heap type adds a reference to the type, which function_dealloc
    // releases.
    auto* f = PyObject_GC_New(function_object, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_call;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = def.owner->name().inc_ref().ptr();
    f->doc = Py_NewRef(Py_None);
    f->globals = def.owner->globals().inc_ref().ptr();
    f->annotations = nullptr;
    f->signature = nullptr;
    f->code = code.release().ptr();
    f->sig = sig.release();
    f->impl = impl.release();
    f->kind = def.kind;
    // Tracked only after every field is set, since function_traverse reads them.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

PyTypeObject* create_function_type() {
    // Returns null with an error set if the type cannot be created.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
}

}  // namespace vn::detail
