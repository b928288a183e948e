// Small Python-call helpers shared by the extension modules of this folder
// (compile, lower_to_subs, fragment_compile, pinning_constraint,
// expand_forall): each behaves like the Python statement it names.
#pragma once

#include "tt/function.hpp"
#include "tt/pyutil.hpp"

#include <initializer_list>
#include <utility>

namespace compile_helpers {

namespace nb = nanobind;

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
inline nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> args,
                          std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    PyObject *buf[16];
    size_t n = 0;
    for (nb::handle h : args) buf[n++] = h.ptr();
    nb::object names = tt::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const auto &kv : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), k++, tt::check(PyUnicode_InternFromString(kv.first)));
        buf[n++] = kv.second.ptr();
    }
    return tt::steal(PyObject_Vectorcall(f.ptr(), buf, args.size(), names.ptr()));
}

// `a, b = pair`, like the interpreter's unpacking.
inline void unpack_pair(nb::handle pair, nb::object &first, nb::object &second) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        first = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        second = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        return;
    }
    nb::object it = tt::steal(PyObject_GetIter(pair.ptr()));
    nb::object items[2];
    Py_ssize_t n = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        if (n == 2) {
            Py_DECREF(raw);
            tt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        items[n++] = nb::steal(raw);
    }
    if (PyErr_Occurred()) tt::throw_py();
    if (n < 2) tt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    first = items[0];
    second = items[1];
}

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

// VariableMap({}, 0, {}, {}) from the module namespace `g`: a throw-away map.
inline nb::object throwaway_var_map(nb::handle g) {
    nb::object d0 = tt::steal(PyDict_New()), d1 = tt::steal(PyDict_New()), d2 = tt::steal(PyDict_New());
    nb::object zero = tt::steal(PyLong_FromLong(0));
    return call(tt::lookup_global(g, "VariableMap"), {d0, zero, d1, d2});
}

// subs_expr.<name>, `subs_expr` read from the module namespace `g`.
inline nb::object subs_expr_attr(nb::handle g, const char *name) {
    return getattr(tt::lookup_global(g, "subs_expr"), name);
}

// int(x), an int taken unchanged.
inline nb::object to_int(nb::handle x) {
    if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
    return tt::steal(PyNumber_Long(x.ptr()));
}

}  // namespace compile_helpers
