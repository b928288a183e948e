// The passes of the compile module, shared by its translation units.
// Every function takes the module namespace `g` (names looked up at call
// time) and the parsed arguments, like any tt function body.
#pragma once

#include "tt/function.hpp"
#include "tt/pyutil.hpp"

#include <initializer_list>
#include <utility>

namespace compile_passes {

namespace nb = nanobind;

constexpr const char *kModule = "tessarin_transpiler.core.compile.compile";

// Instance substitution (compile_instances.cpp).
nb::object constraint_substitute(nb::handle g, const tt::Args &a);
nb::object penalty_substitute(nb::handle g, const tt::Args &a);

// Problem scans and the pinning pass (compile_scans.cpp).
nb::object get_ph_vars(nb::handle g, const tt::Args &a);
nb::object decision_variables(nb::handle g, const tt::Args &a);
nb::object eval_deci_var_shape(nb::handle g, const tt::Args &a);
nb::object fixed_vars_from_pinning_constraint(nb::handle g, const tt::Args &a);

// ---------------------------------------------------------------- helpers

inline nb::object getattr(nb::handle o, const char *name) {
    return tt::steal(PyObject_GetAttrString(o.ptr(), name));
}

inline nb::object call(nb::handle f, std::initializer_list<nb::handle> args) {
    PyObject *buf[8];
    size_t n = 0;
    for (nb::handle h : args) buf[n++] = h.ptr();
    return tt::steal(PyObject_Vectorcall(f.ptr(), buf, n, nullptr));
}

// f(*args, **kwargs) with keyword names and values given in order.
nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kwargs);

// `a, b = pair`, like the interpreter's unpacking.
void unpack_pair(nb::handle pair, nb::object &first, nb::object &second);

// `for key, value in mapping.items()`.
template <class F>
void for_items(nb::handle mapping, F &&fn) {
    nb::object items = tt::steal(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
    nb::object it = tt::steal(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw), key, value;
        unpack_pair(item, key, value);
        fn(key, value);
    }
    if (PyErr_Occurred()) tt::throw_py();
}

// `for value in iterable`.
template <class F>
void for_each(nb::handle iterable, F &&fn) {
    nb::object it = tt::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        fn(value);
    }
    if (PyErr_Occurred()) tt::throw_py();
}

// Raises cls(message) as `raise cls(message)` inside the handler of
// `handled`: no cause, `handled` as the context.
[[noreturn]] void raise_in_handler(nb::handle cls, nb::handle message, nb::handle handled);

// VariableMap({}, 0, {}, {}): a throw-away map.
nb::object throwaway_var_map(nb::handle g);

}  // namespace compile_passes
