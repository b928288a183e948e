// The variable map (tessarin_transpiler.core.variable_map.VariableMap) as the
// nodes and later stages see it from C++.
//
// A VariableMap numbers decision variables: one int index per (label,
// subscripts tuple), handed out from `var_num` upwards in order of first
// registration, one index space for every kind. Integer and continuous
// variables also get a bound record (`lower`, `upper`) in `integer_bound` /
// `continuous_bound` under the same label and subscripts.
//
// The functions below run in C++ on an object that is exactly a VariableMap
// and call the object's Python methods / attributes otherwise, so that a
// subclass or a duck-typed map is honoured. Results and errors are those of
// the Python methods of the same names.
#pragma once

#include "pyglue/common.hpp"

namespace tt::varmap {

struct Index;  // (variable_map.cpp)

// Instance layout of VariableMap (and of its Python subclasses). The three
// maps are always exact dicts.
struct VarMapObject {
    PyObject_HEAD
    PyObject *var_map;           // label -> {subscripts -> index}
    PyObject *integer_bound;     // label -> {subscripts -> bound record}
    PyObject *continuous_bound;  // label -> {subscripts -> bound record}
    Py_ssize_t var_num;          // the next index to hand out
    PyObject *dict;
    PyObject *weaklist;
    // A native index of the binary registrations (label, int subscripts) ->
    // index, a mirror of `var_map` kept while the dicts keep their versions;
    // null until first used. Owned by the object (release_index).
    Index *index;
};

enum class Kind { Binary, Integer, Continuous };

// The VariableMap type (imported from its module on first use).
PyTypeObject *type();
// The variable_map module registers the type it creates (and the bound
// record class) before anything uses them.
void set_types(PyTypeObject *varmap_type, PyObject *bound_type);
// The bound record class (`lower`, `upper`).
PyObject *bound_type();
inline bool is_exact(nb::handle vm) { return Py_TYPE(vm.ptr()) == type(); }

// vm.add_variable(label=label, subscripts=subs)
Py_ssize_t add_variable(nb::handle vm, nb::handle label, nb::handle subs);
// vm.add_int_variable(label=, subscripts=, lower=, upper=)
Py_ssize_t add_int_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper);
// vm.add_cont_variable(label=, subscripts=, lower=, upper=)
Py_ssize_t add_cont_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper);

// The index vm.add_variable(label=label, subscripts=tuple(subs[:n])) would
// hand back when the call would only find an existing binary registration
// and the answer is known natively (exact VariableMap, exact str label,
// exact int subscripts); -1 otherwise, and then nothing has been done: the
// caller makes the call itself.
Py_ssize_t find_variable(nb::handle vm, nb::handle label, PyObject *const *subs, Py_ssize_t n);
// The same with the subscripts given as ints.
Py_ssize_t find_variable(nb::handle vm, nb::handle label, const int64_t *subs, size_t n);

// For an integer (continuous) variable already registered with its bounds:
// `label in vm.integer_bound and subs in vm.integer_bound[label]` (resp.
// continuous_bound) gives vm.var_map[label][subs]; otherwise -1.
Py_ssize_t lookup_bound_registered(nb::handle vm, Kind kind, nb::handle label, nb::handle subs);

// The registration itself, on an exact VariableMap (the body of the Python
// methods). `label` and `subs` must be a str and a tuple; lower/upper are
// ignored for Kind::Binary.
Py_ssize_t register_variable(VarMapObject *vm, Kind kind, PyObject *label, PyObject *subs, PyObject *lower,
                             PyObject *upper);

// Frees the native index of `vm` (its dealloc and clear).
void release_index(VarMapObject *vm);

// A decision variable as messages show it: "x[0, 1]" for the label x and the
// subscripts (0, 1), "x" for no subscripts. Subscripts are a tuple, as the
// maps hold them; anything else is shown whole inside the brackets.
nb::object variable_text(nb::handle label, nb::handle subs);

}  // namespace tt::varmap
