// The callable type of every public function and method, with the package's
// argument convention (pyglue/function.hpp).
#include "pyglue/function.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/threads.hpp"
#include "pyglue/stack.hpp"

#include <structmember.h>

#include <cstring>
#include <memory>

namespace tt {

namespace {

// Built once by make_function. n_positional counts the parameters before *args that are not
// keyword-only. n_required_pos counts those without a default up to the first one that has one.
// varargs_index is the slot that receives the *args tuple.
struct Signature {
    std::string name;
    std::vector<Param> params;
    std::vector<nb::object> pnames;  // interned parameter names
    size_t n_positional = 0;         // parameters that can be given by position
    size_t n_required_pos = 0;       // positional parameters without default
    bool has_varargs = false;
    size_t varargs_index = 0;
    Impl impl = nullptr;
};

// vectorcall, dict and weaklist sit at the offsets that the type's __vectorcalloffset__,
// __dictoffset__ and __weaklistoffset__ members publish. sig is owned here and deleted in
// func_dealloc.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *closure;
    PyObject *weaklist;
    Signature *sig;
};

// The short names shown in argument type errors. Req::Any gives "object", but parse never checks
// an Any parameter.
const char *req_name(Req r) {
    switch (r) {
        case Req::Dict: return "dict";
        case Req::List: return "list";
        case Req::Str: return "str";
        case Req::Tuple: return "tuple";
        case Req::Int: return "int";
        default: return "object";
    }
}

// Null for Req::Any; parse skips those parameters before it compares types.
PyTypeObject *req_type(Req r) {
    switch (r) {
        case Req::Dict: return &PyDict_Type;
        case Req::List: return &PyList_Type;
        case Req::Str: return &PyUnicode_Type;
        case Req::Tuple: return &PyTuple_Type;
        case Req::Int: return &PyLong_Type;
        default: return nullptr;
    }
}

// Picks "at least" when too few were given and "at most" otherwise, and "exactly" when both bounds
// agree. For example, lo=1, hi=3 and found=4 gives "takes at most 3 positional arguments (4
// given)". It only sets the error; the caller returns failure.
void raise_count(const Signature &s, Py_ssize_t found) {
    Py_ssize_t lo = (Py_ssize_t)s.n_required_pos, hi = (Py_ssize_t)s.n_positional;
    const char *more_or_less;
    Py_ssize_t expected;
    if (found < lo) {
        expected = lo;
        more_or_less = "at least";
    } else {
        expected = hi;
        more_or_less = "at most";
    }
    if (lo == hi) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s.name.c_str(), more_or_less, expected, (expected == 1) ? "" : "s", found);
}

// The identity test covers interned names; otherwise a str key is compared by value.
bool same_name(PyObject *a, PyObject *b) {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0;
}

// Fills `out` (one slot per parameter) from a vectorcall. Returns false with
// a Python error set on failure. Slots hold borrowed references, except the
// *args tuple, which `holder` keeps alive.
bool parse(const Signature &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **out, nb::object &holder) {
    // A null slot marks a parameter that is still unfilled for the keyword and default pass below.
    const size_t np = s.params.size();
    for (size_t i = 0; i < np; ++i) out[i] = nullptr;

    Py_ssize_t npos = nargs;
    if (s.has_varargs) {
        // Extra positionals go into the *args tuple. For example, n_positional=2 with nargs=5
        // gives a 3-tuple and npos=2. PyTuple_SET_ITEM steals a reference, hence the INCREF on
        // each borrowed argument.
        if (nargs > (Py_ssize_t)s.n_positional) {
            holder = nb::steal(PyTuple_New(nargs - (Py_ssize_t)s.n_positional));
            if (!holder.is_valid()) return false;
            for (Py_ssize_t i = (Py_ssize_t)s.n_positional; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(holder.ptr(), i - (Py_ssize_t)s.n_positional, args[i]);
            }
            npos = (Py_ssize_t)s.n_positional;
        } else {
            // An empty tuple, so the *args slot is never null.
            holder = nb::steal(PyTuple_New(0));
            if (!holder.is_valid()) return false;
        }
        out[s.varargs_index] = holder.ptr();
    } else if (nargs > (Py_ssize_t)s.n_positional) {
        raise_count(s, nargs);
        return false;
    }
    // Positional slots, skipping the *args slot.
    {
        size_t slot = 0;
        // Maps the i-th positional argument onto the i-th parameter slot, stepping over the *args
        // slot if it is met.
        for (Py_ssize_t i = 0; i < npos; ++i, ++slot) {
            if (s.params[slot].var_positional) ++slot;
            out[slot] = args[i];
        }
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // In a vectorcall the keyword values follow the positional ones in the same array, in kwnames
    // order.
    PyObject *const *kwvalues = args + nargs;
    // used keeps each keyword from being taken twice. kw_left lets the loop skip the search once
    // every keyword has been matched.
    std::vector<bool> used((size_t)nkw, false);
    Py_ssize_t kw_left = nkw;

    // Two passes: the first one by identity, which is cheap for the interned names that callers
    // usually pass, and the second by string value, so that equal but non-interned keys still
    // match.
    auto find_kw = [&](size_t pi) -> PyObject * {
        PyObject *pname = s.pnames[pi].ptr();
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!used[(size_t)k] && PyTuple_GET_ITEM(kwnames, k) == pname) {
                used[(size_t)k] = true;
                --kw_left;
                return kwvalues[k];
            }
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!used[(size_t)k] && PyUnicode_Check(key) && same_name(key, pname)) {
                used[(size_t)k] = true;
                --kw_left;
                return kwvalues[k];
            }
        }
        return nullptr;
    };

    // Parameters not given by position, in declaration order: take the
    // keyword, else the default; a required one missing is reported with the
    // count of the arguments before it.
    size_t positional_index = 0;
    // positional_index counts the non-keyword-only parameters up to and including this one. For
    // f(a, b, c) called as f(1), b is missing at positional_index 2, which reports "takes exactly
    // 3 positional arguments (1 given)".
    for (size_t pi = 0; pi < np; ++pi) {
        const Param &p = s.params[pi];
        if (p.var_positional) continue;
        if (!p.kw_only) ++positional_index;
        // Already filled by position. A keyword for the same name stays unused and is reported
        // below as a multiple value.
        if (out[pi]) continue;
        if (kw_left > 0) out[pi] = find_kw(pi);
        if (!out[pi]) {
            if (p.has_default) {
                out[pi] = p.default_value();
            } else if (p.kw_only) {
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s",
                             s.name.c_str(), p.name);
                return false;
            } else {
                raise_count(s, (Py_ssize_t)(positional_index - 1));
                return false;
            }
        }
    }
    // Every keyword still unused here is an error: a non-str key, a name already filled (given by
    // position, or twice), or a name that is not declared.
    if (kw_left > 0) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (used[(size_t)k]) continue;
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name.c_str());
                return false;
            }
            bool known = false;
            // The *args parameter's name is excluded, so passing it as a keyword counts as
            // unexpected.
            for (size_t pi = 0; pi < np; ++pi)
                if (!s.params[pi].var_positional && same_name(key, s.pnames[pi].ptr())) known = true;
            if (known)
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             s.name.c_str(), key);
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             s.name.c_str(), key);
            return false;
        }
    }
    // Exact-type checks, in parameter order.
    for (size_t pi = 0; pi < np; ++pi) {
        const Param &p = s.params[pi];
        if (p.req == Req::Any || p.var_positional) continue;
        PyObject *v = out[pi];
        if (Py_TYPE(v) == req_type(p.req)) continue;
        // None is accepted for a typed parameter only when its default is None or it has a default
        // without a stored object.
        bool none_ok = p.has_default && (!p.def.is_valid() || p.def.is_none());
        if (none_ok && v == Py_None) continue;
        set_arg_type_error(p.name, req_name(p.req), v);
        return false;
    }
    return true;
}

// The order of steps is the recursion guard, the call scope, the slot array, then parsing and the
// impl call. The CallScope is kept for the whole call.
PyObject *func_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = (FuncObject *)self_;
    // a recursion through the package's functions (printing, extraction,
    // the adapter's conversions) stops before the C stack runs out
    if (enter_native(" while calling a Python object") < 0) return nullptr;
    // (the atexit handler waits for the threads inside calls to park)
    threads::CallScope in_call;
    const Signature &s = *self->sig;
    const size_t np = s.params.size();
    // Up to 8 parameters the slots live on the stack; beyond that a heap array is used.
    PyObject *small[8];
    std::unique_ptr<PyObject *[]> big;
    PyObject **slots = small;
    if (np > 8) {
        big.reset(new (std::nothrow) PyObject *[np]);
        // The nothrow new turns an allocation failure into MemoryError without a C++ exception
        // outside the try block.
        if (!big) return PyErr_NoMemory();
        slots = big.get();
    }
    try {
        nb::object holder;
        // A failed parse leaves its Python error set.
        if (!parse(s, args, PyVectorcall_NARGS(nargsf), kwnames, slots, holder)) return nullptr;
        static_assert(sizeof(nb::handle) == sizeof(PyObject *), "handle layout");
        // The slots are viewed in place as nanobind handles; the static_assert guards that
        // reinterpretation.
        Args a{reinterpret_cast<const nb::handle *>(slots), np};
        nb::object r = s.impl(nb::handle(self->closure), a);
        // An empty result propagates the error when one is set; otherwise the call returns None.
        if (!r.is_valid()) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        return r.release().ptr();
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        translate_current_exception();
        return nullptr;
    }
}

// The object is untracked first, so the collector never visits it half-cleared, and weak
// references are cleared while the fields still hold. Deleting sig releases the parameter defaults
// it holds.
void func_dealloc(PyObject *self_) {
    auto *self = (FuncObject *)self_;
    PyObject_GC_UnTrack(self_);
    if (self->weaklist) PyObject_ClearWeakRefs(self_);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->closure);
    delete self->sig;
    self->sig = nullptr;
    PyObject_GC_Del(self_);
}

// Also visits the default objects kept inside sig, since a default can reference the function
// itself. The name and qualname strings cannot form cycles and are not visited.
int func_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (FuncObject *)self_;
    Py_VISIT(self->dict);
    Py_VISIT(self->annotations);
    Py_VISIT(self->closure);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    if (self->sig)
        for (auto &p : self->sig->params)
            if (p.def.is_valid()) Py_VISIT(p.def.ptr());
    return 0;
}

// Breaks cycles through the instance dict, annotations and closure; the remaining fields are
// released by func_dealloc.
int func_clear(PyObject *self_) {
    auto *self = (FuncObject *)self_;
    Py_CLEAR(self->dict);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->closure);
    return 0;
}

// Read on the class (obj null or None), it gives the function itself; on an instance, a bound
// method. With Py_TPFLAGS_METHOD_DESCRIPTOR the interpreter's method call path may skip the bound
// method and pass obj as the first positional.
PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self_) {
    auto *self = (FuncObject *)self_;
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, self_);
}

// Computed on each read from the declared positional defaults, in order. It is None when there are
// none, and has no setter.
PyObject *get_defaults(PyObject *self_, void *) {
    auto *self = (FuncObject *)self_;
    std::vector<PyObject *> vals;
    for (auto &p : self->sig->params)
        if (p.has_default && !p.kw_only) vals.push_back(p.default_value());
    if (vals.empty()) Py_RETURN_NONE;
    PyObject *t = PyTuple_New((Py_ssize_t)vals.size());
    if (!t) return nullptr;
    for (size_t i = 0; i < vals.size(); ++i) {
        Py_INCREF(vals[i]);
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, vals[i]);
    }
    return t;
}

// The dict is made only when the first keyword-only default is met, so the result is None when
// there is none.
PyObject *get_kwdefaults(PyObject *self_, void *) {
    auto *self = (FuncObject *)self_;
    PyObject *d = nullptr;
    for (size_t i = 0; i < self->sig->params.size(); ++i) {
        auto &p = self->sig->params[i];
        if (!(p.has_default && p.kw_only)) continue;
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItem(d, self->sig->pnames[i].ptr(), p.default_value()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

// Made lazily on the first read and kept. The result is a new reference.
PyObject *get_annotations(PyObject *self_, void *) {
    auto *self = (FuncObject *)self_;
    if (!self->annotations && !(self->annotations = PyDict_New())) return nullptr;
    Py_INCREF(self->annotations);
    return self->annotations;
}

// Only a dict or a deletion (value null) is accepted. After a deletion the next read makes a fresh
// empty dict.
int set_annotations(PyObject *self_, PyObject *value, void *) {
    auto *self = (FuncObject *)self_;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(self->annotations, value);
    return 0;
}

// __signature__: an inspect.Signature built from the declared parameters
// (names, kinds, defaults) and the function's current __annotations__, so
// that inspect.signature() and help() show the real parameters. Built anew
// at each read (no copy to keep in step with __annotations__). A value
// assigned to __signature__ is kept in the instance dict and wins, as on a
// Python function.
PyObject *get_signature(PyObject *self_, void *) {
    auto *self = (FuncObject *)self_;
    try {
        // An assigned __signature__ lives in the instance dict and takes precedence over the built
        // one.
        if (self->dict) {
            nb::object key = steal(PyUnicode_InternFromString("__signature__"));
            PyObject *own = PyDict_GetItemWithError(self->dict, key.ptr());
            if (own) return Py_NewRef(own);
            if (PyErr_Occurred()) return nullptr;
        }
        nb::object inspect = steal(PyImport_ImportModule("inspect"));
        nb::object parameter = steal(PyObject_GetAttrString(inspect.ptr(), "Parameter"));
        nb::object empty = steal(PyObject_GetAttrString(parameter.ptr(), "empty"));
        // Indexed as 0 positional-or-keyword, 1 var-positional and 2 keyword-only, as chosen per
        // parameter below.
        nb::object by_kind[3] = {
            steal(PyObject_GetAttrString(parameter.ptr(), "POSITIONAL_OR_KEYWORD")),
            steal(PyObject_GetAttrString(parameter.ptr(), "VAR_POSITIONAL")),
            steal(PyObject_GetAttrString(parameter.ptr(), "KEYWORD_ONLY")),
        };
        PyObject *annotations = self->annotations;  // (a dict, or null)
        // Gives Parameter.empty when there is no annotations dict or no entry for the key; a
        // lookup error is thrown.
        auto annotation_of = [&](PyObject *key) -> nb::object {
            if (!annotations) return empty;
            PyObject *a = PyDict_GetItemWithError(annotations, key);
            if (!a) {
                if (PyErr_Occurred()) throw_py();
                return empty;
            }
            return borrow(a);
        };
        const Signature &s = *self->sig;
        nb::object params = steal(PyList_New(0));
        for (size_t i = 0; i < s.params.size(); ++i) {
            const Param &p = s.params[i];
            nb::object kind = p.var_positional ? by_kind[1] : p.kw_only ? by_kind[2] : by_kind[0];
            nb::object args = steal(PyTuple_Pack(2, s.pnames[i].ptr(), kind.ptr()));
            nb::object kwargs = steal(PyDict_New());
            if (p.has_default)
                check_int(PyDict_SetItemString(kwargs.ptr(), "default", p.default_value()));
            nb::object ann = annotation_of(s.pnames[i].ptr());
            check_int(PyDict_SetItemString(kwargs.ptr(), "annotation", ann.ptr()));
            nb::object param = steal(PyObject_Call(parameter.ptr(), args.ptr(), kwargs.ptr()));
            check_int(PyList_Append(params.ptr(), param.ptr()));
        }
        nb::object signature = steal(PyObject_GetAttrString(inspect.ptr(), "Signature"));
        nb::object args = steal(PyTuple_Pack(1, params.ptr()));
        nb::object kwargs = steal(PyDict_New());
        // The return annotation is the entry under the key "return", as on a Python function.
        nb::object return_key = steal(PyUnicode_InternFromString("return"));
        nb::object ret = annotation_of(return_key.ptr());
        check_int(PyDict_SetItemString(kwargs.ptr(), "return_annotation", ret.ptr()));
        return check(PyObject_Call(signature.ptr(), args.ptr(), kwargs.ptr()));
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        translate_current_exception();
        return nullptr;
    }
}

// Stores into the instance dict, which PyObject_GenericGetDict creates when absent. Deleting a
// missing entry raises AttributeError rather than KeyError, as for any attribute.
int set_signature(PyObject *self_, PyObject *value, void *) {
    nb::object dict = nb::steal(PyObject_GenericGetDict(self_, nullptr));
    if (!dict.is_valid()) return -1;
    PyObject *key = PyUnicode_InternFromString("__signature__");
    if (!key) return -1;
    nb::object key_ref = nb::steal(key);
    if (value) return PyDict_SetItem(dict.ptr(), key, value);
    if (PyDict_DelItem(dict.ptr(), key) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

// A generic getter for the PyObject * field at byte offset Off; a null field reads as None.
template <size_t Off>
PyObject *get_field(PyObject *self, void *) {
    PyObject *v = *(PyObject **)((char *)self + Off);
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

// A deletion stores None rather than null, so the field stays set after a deletion.
template <size_t Off>
int set_field(PyObject *self, PyObject *value, void *) {
    PyObject **slot = (PyObject **)((char *)self + Off);
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__name__", get_field<offsetof(FuncObject, name)>, set_field<offsetof(FuncObject, name)>, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(FuncObject, qualname)>, set_field<offsetof(FuncObject, qualname)>, nullptr, nullptr},
    {"__module__", get_field<offsetof(FuncObject, module)>, set_field<offsetof(FuncObject, module)>, nullptr, nullptr},
    {"__doc__", get_field<offsetof(FuncObject, doc)>, set_field<offsetof(FuncObject, doc)>, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *make_function_type() {
    {
        // Static storage, since spec and slot arrays are referenced by the type creation call.
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *)func_dealloc},
            {Py_tp_traverse, (void *)func_traverse},
            {Py_tp_clear, (void *)func_clear},
            {Py_tp_descr_get, (void *)func_descr_get},
            {Py_tp_repr, (void *)func_repr},
            {Py_tp_call, (void *)PyVectorcall_Call},
            {Py_tp_getset, (void *)func_getset},
            {0, nullptr},
        };
        static PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
            {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weaklist), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        // One entry larger than slots, to hold the Py_tp_members entry appended below before the
        // terminator.
        static PyType_Slot all_slots[sizeof(slots) / sizeof(slots[0]) + 1];
        size_t n = 0;
        for (; slots[n].slot; ++n) all_slots[n] = slots[n];
        all_slots[n++] = {Py_tp_members, (void *)members};
        all_slots[n] = {0, nullptr};
        // HAVE_VECTORCALL with the __vectorcalloffset__ member sends calls through
        // func_vectorcall; tp_call (PyVectorcall_Call) serves callers that pass a tuple and a
        // dict.
        static PyType_Spec spec = {
            "tessarin_transpiler.function", sizeof(FuncObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
            all_slots};
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) throw_py();
        return (PyTypeObject *)t;  // kept for the life of the process
    }
}

nb::object intern(const char *s) { return steal(PyUnicode_InternFromString(s)); }

}  // namespace

// The type is made once per Internals; that first request also installs the thread hooks.
PyTypeObject *function_type() {
    Internals &in = internals();
    if (!in.function_type) {
        in.function_type = make_function_type();
        // (the first module of the package being imported: the package's
        // hooks go in before any of its functions can be called)
        threads::install_hooks();
    }
    return in.function_type;
}

void set_arg_type_error(const char *pname, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 pname, expected, type_name(got));
}

// Classifies the parameters: *args records its slot, every parameter after *args becomes
// keyword-only, and the rest count as positional. For (x, y=0, *rest, z): n_positional=2,
// n_required_pos=1, varargs_index=2, and z is forced keyword-only.
nb::object make_function(FuncSpec spec, const char *module_name, nb::handle closure) {
    auto sig = std::make_unique<Signature>();
    sig->name = spec.name;
    sig->impl = spec.impl;
    bool seen_default = false;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        Param &p = spec.params[i];
        sig->pnames.push_back(intern(p.name));
        if (p.var_positional) {
            sig->has_varargs = true;
            sig->varargs_index = i;
            continue;
        }
        // Marks spec.params in place, before it is moved into sig, so that parse sees these
        // parameters as keyword-only.
        if (p.kw_only || sig->has_varargs) {
            p.kw_only = true;
            continue;
        }
        ++sig->n_positional;
        if (p.has_default) seen_default = true;
        else if (!seen_default) ++sig->n_required_pos;
    }
    sig->params = std::move(spec.params);

    PyTypeObject *type = function_type();
    auto *f = PyObject_GC_New(FuncObject, type);
    if (!f) throw_py();
    f->vectorcall = func_vectorcall;
    // All fields are nulled and sig installed before result takes ownership, so a throw below
    // releases the object through func_dealloc without touching garbage.
    f->dict = f->name = f->qualname = f->module = f->doc = f->annotations = f->closure = f->weaklist = nullptr;
    f->sig = sig.release();
    nb::object result = nb::steal((PyObject *)f);
    f->name = intern(spec.name).release().ptr();
    f->qualname = intern(spec.qualname ? spec.qualname : spec.name).release().ptr();
    f->module = steal(PyUnicode_FromString(module_name)).release().ptr();
    if (spec.doc) f->doc = steal(PyUnicode_FromString(spec.doc)).release().ptr();
    else { Py_INCREF(Py_None); f->doc = Py_None; }
    f->annotations = check(PyDict_New());
    for (auto &kv : spec.annotations) {
        nb::object v = steal(PyUnicode_FromString(kv.second));
        check_int(PyDict_SetItemString(f->annotations, kv.first, v.ptr()));
    }
    if (closure.is_valid()) f->closure = closure.inc_ref().ptr();
    // The object is tracked only once every field is set, so the collector never traverses a
    // partly built function.
    PyObject_GC_Track((PyObject *)f);
    return result;
}

// For a module its name; for a class its __module__, as text.
static std::string scope_module(nb::handle scope) {
    if (PyModule_Check(scope.ptr())) return PyModule_GetName(scope.ptr()) ? PyModule_GetName(scope.ptr()) : "";
    nb::object m = steal(PyObject_GetAttrString(scope.ptr(), "__module__"));
    return to_string(m.ptr());
}

// A module scope gives the bare name; a class gives "<class qualname>.<name>".
static std::string scope_qualname(nb::handle scope, const char *name) {
    if (PyModule_Check(scope.ptr())) return name;
    nb::object q = steal(PyObject_GetAttrString(scope.ptr(), "__qualname__"));
    return to_string(q.ptr()) + "." + name;
}

// The function of `spec`, its module and qualified name those of `scope`.
static nb::object make_in_scope(nb::handle scope, FuncSpec spec, nb::handle closure) {
    std::string mod = scope_module(scope);
    std::string qual = scope_qualname(scope, spec.name);
    // An explicit qualname in the spec wins. Otherwise the pointer refers into qual, which lives
    // until make_function has copied it into an interned str.
    if (!spec.qualname) spec.qualname = qual.c_str();
    return make_function(std::move(spec), mod.c_str(), closure);
}

nb::object def(nb::handle scope, FuncSpec spec, nb::handle closure) {
    // The name pointer is taken before spec is moved away.
    const char *name = spec.name;
    nb::object f = make_in_scope(scope, std::move(spec), closure);
    // Goes through set_class_attr, so it also works on the package's immutable classes.
    set_class_attr(scope, name, f);
    return f;
}

nb::object def_classmethod(nb::handle cls, FuncSpec spec, nb::handle closure) {
    const char *name = spec.name;
    nb::object f = make_in_scope(cls, std::move(spec), closure);
    nb::object cm = steal(PyClassMethod_New(f.ptr()));
    set_class_attr(cls, name, cm);
    // Returns the plain function, while the class holds the classmethod wrapper around it.
    return f;
}


}  // namespace tt
