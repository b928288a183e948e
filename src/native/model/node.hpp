// The expression and condition nodes as every node module sees them from C++.
//
// Every node instance, whatever module defines its class, has the layout
// NodeObject: the node base types SubstitutableExpr and SubstitutableCondition
// (module tessarin_transpiler.core.substitute.substitutable_expr.expression)
// define it, and every node class derives from one of them, in C++ through
// make_type() or in Python by subclassing. Fields are ordinary attributes in
// the instance __dict__.
//
// A node class implemented in C++ owns one static NodeVTable; its __init__
// stores the table in the instance (set_vtable). A child whose type is
// exactly the table's type is substituted by a direct C++ call; any other
// object (a Python subclass, a node without a table, a duck-typed object)
// through its Python method `substitute`, so Python overrides of `substitute`
// or `_substitute` are honoured.
//
// Defining a node type in another module:
//
//     node::NodeVTable vtable{};       // static, filled at load
//     NB_MODULE(mymod, m) {
//         nb::object base = import_attr(node::kBaseModule, "SubstitutableExpr");
//         nb::object cls = node::make_type(m, "MyNode", base);
//         vtable.type = (PyTypeObject *)cls.ptr();
//         vtable.substitute = my_native_substitute;
//         def(cls, {"__init__", ...});      // sets fields, then node::set_vtable(self, &vtable)
//         def(cls, {"_substitute", ...});   // the same work, reachable from Python
//     }
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/internals.hpp"

namespace tt::node {

constexpr const char *kBaseModule = "tessarin_transpiler.core.substitute.substitutable_expr.expression";

struct NodeVTable {
    // The exact type this native implementation belongs to.
    PyTypeObject *type;
    // Expression nodes: the node's polynomial. Condition nodes may set it to
    // give their result object unconverted (as `substitute` returns it).
    nb::object (*substitute)(PyObject *self, PyObject *var_map, PyObject *problem_data);
    // Condition nodes: the truth of the result; 1, 0, or -1 with an error set.
    int (*test)(PyObject *self, PyObject *var_map, PyObject *problem_data);
    // Optional, expression nodes whose polynomial may have no terms (a number,
    // an element, placeholder data, sums of those): stores in `out` the
    // constant that `substitute` would give, with the same effects, without
    // building the polynomial, and returns true. Returns false when it cannot
    // tell that way: having done nothing (`out` left empty; the caller then
    // substitutes the node), or having found out only on the way, with `out`
    // the polynomial that `substitute` would give.
    bool (*constant)(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out) = nullptr;
};

// Fields read by the native code are remembered per node (see field()).
constexpr int kFieldCache = 4;

struct NodeObject {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weaklist;
    const NodeVTable *vt;
    // The field cache: the last fields read, borrowed from `dict`. Keyed on
    // the dict's version `cache_version` and the name's address (names from
    // key(), kept for the process). Invalidated by any change of the dict
    // (every change gives it a new version, unique in the process, so a
    // changed or replaced dict never matches). The class cannot change what
    // a field read gives: native node classes are immutable, and only
    // instances of exactly a native class use the cache.
    uint64_t cache_version;
    int cache_count;
    PyObject *cache_keys[kFieldCache];
    PyObject *cache_values[kFieldCache];
};

// The two base types (imported from the node base module on first use).
PyTypeObject *expr_base();
PyTypeObject *cond_base();
// The node base module registers the types it creates, before anything uses them.
void set_bases(PyTypeObject *expr, PyTypeObject *cond);

// An instance of either base (so it has the NodeObject layout).
inline bool is_node(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return PyType_IsSubtype(t, expr_base()) || PyType_IsSubtype(t, cond_base());
}

// Whether `t` is known as a native node type (the type of some table); the
// types met are remembered (and kept alive) in the native type table of the
// internals record, one for the process.
namespace detail {
inline size_t type_slot(PyTypeObject *t) { return ((uintptr_t)t >> 4) % Internals::kTypeSlots; }
}  // namespace detail
inline bool known_native_type(PyTypeObject *t) { return internals().type_slots[detail::type_slot(t)] == t; }
void remember_native_type(PyTypeObject *t);

// The table of a node whose type is exactly the one its table belongs to;
// null for every other object.
inline const NodeVTable *native(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (!known_native_type(t)) {
        if (!is_node(o)) return nullptr;
        const NodeVTable *vt = ((NodeObject *)o)->vt;
        if (!vt || vt->type != t) return nullptr;
        remember_native_type(t);
        return vt;
    }
    const NodeVTable *vt = ((NodeObject *)o)->vt;
    return (vt && vt->type == t) ? vt : nullptr;
}

// Stores the table in a node (called by each native __init__); any object
// that is not a node is left alone.
inline void set_vtable(nb::handle self, const NodeVTable *vt) {
    if (is_node(self.ptr())) ((NodeObject *)self.ptr())->vt = vt;
}

// Creates a node class `name` in `module` (its __module__ is the module's
// name) deriving from `base` (a node base or any class derived from one):
// a heap type with the NodeObject layout, per-instance __dict__, weak
// references, garbage collection, and Python subclassing allowed. Attach
// methods with tt::def. The class is also stored as a module attribute.
nb::object make_type(nb::handle module, const char *name, nb::handle base, const char *doc = nullptr);
// Same for a module name given as text (the class is not stored anywhere).
nb::object make_type(const char *module_name, const char *name, nb::handle base, const char *doc = nullptr);

// Runs the native substitution of table `vt` (from native()): true with the
// result in `out` (a condition's truth as a bool object), false when the
// table has neither a substitution nor a test.
bool run_native(const NodeVTable *vt, PyObject *node, PyObject *var_map, PyObject *problem_data,
                nb::object &out);
// node.substitute(var_map, problem_data): C++ for an exact native node,
// the Python method otherwise. For a condition node the result is what its
// substitution returns (a truth value).
nb::object substitute(nb::handle node, nb::handle var_map, nb::handle problem_data);
// node.substitute(var_map, problem_data), for parents that use only the
// constant of a child: true with `out` the constant when the node's table
// gives it without building the polynomial (NodeVTable::constant); otherwise
// false with `out` the polynomial.
bool constant(nb::handle node, nb::handle var_map, nb::handle problem_data, nb::object &out);
// The truth of cond.substitute(var_map, problem_data).
bool test(nb::handle cond, nb::handle var_map, nb::handle problem_data);

// An interned attribute name; the reference is kept for the process, so
// call it once per name (at load, or into a function-local static).
PyObject *key(const char *s);

// self.<attr>: the instance __dict__ of an exact native node is read
// directly (the last few fields read are remembered while the dict is
// unchanged), anything else goes through getattr. `attr` must live as long
// as the process, as the names from key() do.
nb::object field_lookup(nb::handle self, PyObject *attr);
inline nb::object field(nb::handle self, PyObject *attr) {
    // A field remembered by the node is handed out here, without a call.
    PyObject *o = self.ptr();
    if (known_native_type(Py_TYPE(o))) {
        auto *n = (NodeObject *)o;
        PyObject *d = n->dict;
        if (d && n->vt && n->vt->type == Py_TYPE(o) && n->cache_version == compat::dict_version(d)) {
            for (int i = 0; i < n->cache_count; ++i)
                if (n->cache_keys[i] == attr) return nb::borrow(n->cache_values[i]);
        }
    }
    return field_lookup(self, attr);
}
// self.<attr> = value (setattr).
void set_field(nb::handle self, PyObject *attr, nb::handle value);

// A new list holding `self` when check(self) is truthy, else empty.
nb::object extract_self(nb::handle self, nb::handle check);
// child.extract(check), through Python.
nb::object extract(nb::handle child, nb::handle check);
// out.extend(iterable) for a list `out`.
void extend(nb::handle out, nb::handle iterable);

}  // namespace tt::node
