// The expression and condition nodes as C++ sees them (model/node.hpp): the
// node base types, field access and dispatch of substitution.
#include "model/node.hpp"

#include "pyglue/pyutil.hpp"
#include "pyglue/stack.hpp"

#include <structmember.h>

#include <cstring>
#include <string>

namespace tt::node {

namespace {

// Imports both base classes and checks that each is a type before storing either, so a failed
// check leaves the internals slots as they were. Ownership of each reference passes to the
// internals, and expr_base and cond_base call this lazily while their slot is still null.
void load_bases() {
    nb::object e = import_attr(kBaseModule, "SubstitutableExpr");
    nb::object c = import_attr(kBaseModule, "SubstitutableCondition");
    if (!PyType_Check(e.ptr()) || !PyType_Check(c.ptr()))
        raise(PyExc_TypeError, "the node base classes must be types");
    // kept for the life of the process
    Internals &in = internals();
    in.node_cond = (PyTypeObject *)c.release().ptr();
    in.node_expr = (PyTypeObject *)e.release().ptr();
}

// Untracking comes before the trashcan so the collector never visits a half-freed node. The type
// is read first because `self` is gone after tp_free.
void node_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // deep trees free their children iteratively, not by C recursion
    Py_TRASHCAN_BEGIN(self, node_dealloc)
    auto *n = (NodeObject *)self;
    if (n->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(n->dict);
    tp->tp_free(self);
    // A heap type is held by each of its instances, so that reference is dropped only after the
    // memory is freed.
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

// Only the type and the dict hold strong references; the field cache's values are borrowed from
// the dict and are not visited.
int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((NodeObject *)self)->dict);
    return 0;
}

// Once the dict is null, field_lookup skips the cache and falls back to generic attribute access.
int node_clear(PyObject *self) {
    Py_CLEAR(((NodeObject *)self)->dict);
    return 0;
}

// For a type built from a spec, these two member names set the type's dict and weak-list offsets.
// make_type checks that the base's dict offset matches them.
PyMemberDef node_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(NodeObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NodeObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Truth of a condition's native result, as a bool object.
nb::object truth_object(int r) {
    // A negative result means the native test failed with a Python error already set.
    if (r < 0) throw_py();
    return nb::borrow(r ? Py_True : Py_False);
}

PyGetSetDef node_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Every native level of a substitution checks the C stack (pyglue/stack.hpp).
struct RecursionGuard {
    // The check runs only on construction; leaving the scope undoes nothing.
    RecursionGuard() { check_stack(" while substituting an expression"); }
};

}  // namespace

// A type is registered once; the list grows only up to kKnownTypes. When the list is full, a new
// type gets no slot either. A type already known has its slot written again, taking it back from
// any type that took that slot since.
void remember_native_type(PyTypeObject *t) {
    Internals &in = internals();
    bool kept = false;
    for (int i = 0; i < in.known_count && !kept; ++i) kept = in.known[i] == t;
    if (!kept) {
        if (in.known_count == Internals::kKnownTypes) return;
        Py_INCREF(t);  // kept for the process: the address stays this type's
        in.known[in.known_count++] = t;
    }
    in.type_slots[detail::type_slot(t)] = t;
}

PyTypeObject *expr_base() {
    if (!internals().node_expr) load_bases();
    return internals().node_expr;
}

PyTypeObject *cond_base() {
    if (!internals().node_cond) load_bases();
    return internals().node_cond;
}

// Each type gets a new reference, replacing what load_bases or an earlier call stored.
void set_bases(PyTypeObject *expr, PyTypeObject *cond) {
    Py_INCREF(expr);
    Py_INCREF(cond);
    Internals &in = internals();
    in.node_expr = expr;
    in.node_cond = cond;
}

// When doc is null, the doc slot's id is 0, which ends the slot array there, so the later {0,
// nullptr} terminator is not reached.
nb::object make_type(const char *module_name, const char *name, nb::handle base, const char *doc) {
    std::string full = std::string(module_name) + "." + name;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)node_dealloc},
        {Py_tp_traverse, (void *)node_traverse},
        {Py_tp_clear, (void *)node_clear},
        {Py_tp_members, (void *)node_members},
        {Py_tp_getset, (void *)node_getset},
        {Py_tp_new, (void *)PyType_GenericNew},
        {doc ? Py_tp_doc : 0, (void *)doc},
        {0, nullptr},
    };
    PyType_Spec spec = {full.c_str(), (int)sizeof(NodeObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    // The base must have NodeObject's size and dict offset, so every node class shares
    // NodeObject's layout and the casts in field_lookup hold.
    nb::object bases = base.is_valid() ? steal(PyTuple_Pack(1, base.ptr())) : nb::object();
    if (bases.is_valid()) {
        PyObject *b = base.ptr();
        if (!PyType_Check(b)) raise(PyExc_TypeError, "the base of a node class must be a type");
        if (((PyTypeObject *)b)->tp_basicsize != (Py_ssize_t)sizeof(NodeObject) ||
            ((PyTypeObject *)b)->tp_dictoffset != (Py_ssize_t)offsetof(NodeObject, dict))
            raise(PyExc_TypeError, "the base of a node class must be a node class");
    }
    nb::object cls = steal(PyType_FromSpecWithBases(&spec, bases.is_valid() ? bases.ptr() : nullptr));
    // Messages name the class as Python classes do: by its bare name.
    auto *tp = (PyTypeObject *)cls.ptr();
    // For example, "pkg.mod.Sum" is reported as "Sum".
    if (const char *dot = strrchr(tp->tp_name, '.')) tp->tp_name = dot + 1;
    return cls;
}

// Creates the class under the module's own name and also sets it as an attribute of that module.
nb::object make_type(nb::handle module, const char *name, nb::handle base, const char *doc) {
    const char *mname = PyModule_GetName(module.ptr());
    if (!mname) throw_py();
    nb::object cls = make_type(mname, name, base, doc);
    check_int(PyObject_SetAttrString(module.ptr(), name, cls.ptr()));
    return cls;
}

// The substitute hook takes precedence. A condition with only a test hook yields True or False. A
// false return means neither hook exists, and the caller goes through Python.
bool run_native(const NodeVTable *vt, PyObject *node, PyObject *var_map, PyObject *problem_data,
                nb::object &out) {
    if (vt->substitute) {
        out = vt->substitute(node, var_map, problem_data);
        return true;
    }
    if (vt->test) {
        out = truth_object(vt->test(node, var_map, problem_data));
        return true;
    }
    return false;
}

// A native node without either hook, and every other object, falls back to
// `node.substitute(var_map, problem_data)`.
nb::object substitute(nb::handle node, nb::handle var_map, nb::handle problem_data) {
    PyObject *o = node.ptr();
    if (const NodeVTable *vt = native(o)) {
        RecursionGuard guard;
        nb::object out;
        if (run_native(vt, o, var_map.ptr(), problem_data.ptr(), out)) return out;
    }
    PyObject *args[] = {o, var_map.ptr(), problem_data.ptr()};
    static PyObject *name = key("substitute");
    return steal(PyObject_VectorcallMethod(name, args, 3, nullptr));
}

// A true return means `out` holds a constant. A false return means `out` holds the substituted
// value, either one the constant hook produced on the way or a fresh substitute call, so the
// subtree is never substituted twice.
bool constant(nb::handle node, nb::handle var_map, nb::handle problem_data, nb::object &out) {
    PyObject *o = node.ptr();
    const NodeVTable *vt = native(o);
    if (vt && vt->constant) {
        // a constant may come from a whole subtree: guarded like substitute
        RecursionGuard guard;
        if (vt->constant(o, var_map.ptr(), problem_data.ptr(), out)) return true;
        if (out.is_valid()) return false;  // substituted on the way
    }
    out = substitute(node, var_map, problem_data);
    return false;
}

// Without a native test, the result of substitution is judged by Python truthiness.
bool test(nb::handle cond, nb::handle var_map, nb::handle problem_data) {
    PyObject *o = cond.ptr();
    if (const NodeVTable *vt = native(o)) {
        if (vt->test) {
            RecursionGuard guard;
            int r = vt->test(o, var_map.ptr(), problem_data.ptr());
            if (r < 0) throw_py();
            return r != 0;
        }
    }
    nb::object r = substitute(cond, var_map, problem_data);
    return check_int(PyObject_IsTrue(r.ptr())) != 0;
}

PyObject *key(const char *s) { return interned(s); }

// Each native node remembers up to kFieldCache borrowed values, keyed by the attribute object's
// identity, while its dict's version is unchanged. A second lookup with the same interned key
// returns without touching the dict.
nb::object field_lookup(nb::handle self, PyObject *attr) {
    PyObject *o = self.ptr();
    if (native(o)) {
        auto *n = (NodeObject *)o;
        if (PyObject *d = n->dict) {
            // The dict's version stands for its whole content: while it is
            // unchanged, a remembered value is what the lookup would give.
            const uint64_t version = compat::dict_version(d);
            if (compat::remembering(version) && n->cache_version == version) {
                for (int i = 0; i < n->cache_count; ++i)
                    if (n->cache_keys[i] == attr) return nb::borrow(n->cache_values[i]);
            } else {
                // Any change to the dict discards every remembered entry.
                n->cache_version = version;
                n->cache_count = 0;
            }
            // The cache is filled only if the lookup left the version unchanged. A key missing
            // from the dict is not cached and goes on to PyObject_GetAttr, so class attributes and
            // descriptors are still found.
            if (PyObject *v = PyDict_GetItemWithError(d, attr)) {
                // (a lookup runs no code for the exact str keys stored by
                // the native classes; any other key leaves the cache alone)
                if (compat::dict_version(d) == version && n->cache_count < kFieldCache &&
                    PyUnicode_CheckExact(attr)) {
                    n->cache_keys[n->cache_count] = attr;
                    n->cache_values[n->cache_count] = v;
                    ++n->cache_count;
                }
                return nb::borrow(v);
            }
            if (PyErr_Occurred()) throw_py();
        }
    }
    return steal(PyObject_GetAttr(o, attr));
}

void set_field(nb::handle self, PyObject *attr, nb::handle value) {
    check_int(PyObject_SetAttr(self.ptr(), attr, value.ptr()));
}

// Returns `[self]` when `check(self)` is truthy, else an empty list.
nb::object extract_self(nb::handle self, nb::handle check) {
    nb::object out = steal(PyList_New(0));
    nb::object r = steal(PyObject_CallOneArg(check.ptr(), self.ptr()));
    if (check_int(PyObject_IsTrue(r.ptr()))) check_int(PyList_Append(out.ptr(), self.ptr()));
    return out;
}

nb::object extract(nb::handle child, nb::handle check) {
    static PyObject *name = key("extract");
    PyObject *args[] = {child.ptr(), check.ptr()};
    return steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
}

// An exact list extended by a list or tuple is spliced at its end. Any other pair calls
// `out.extend(iterable)` and discards its result.
void extend(nb::handle out, nb::handle iterable) {
    PyObject *l = out.ptr();
    PyObject *it = iterable.ptr();
    if (PyList_CheckExact(l) && (PyList_CheckExact(it) || PyTuple_CheckExact(it))) {
        Py_ssize_t size = PyList_GET_SIZE(l);
        check_int(PyList_SetSlice(l, size, size, it));  // copes with it == l
        return;
    }
    static PyObject *name = key("extend");
    PyObject *args[] = {l, it};
    steal(PyObject_VectorcallMethod(name, args, 2, nullptr));
}

}  // namespace tt::node
