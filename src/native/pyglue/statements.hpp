// Python statements written in C++, with the interpreter's own behaviour and
// error texts: every module uses these instead of a copy of its own.
//
//     obj.name                     getattr(obj, "name") / getattr(obj, key)
//     f(a, b)                      call(f, {a, b})
//     f(a, k=v)                    call_kw(f, {a}, {{"k", v}})
//     obj.name(a, b)               call_method(obj, key, {a, b})
//     a, b = pair                  unpack_pair(pair, a, b)
//     a, b, c = seq                unpack(seq, {&a, &b, &c})
//     for x in it: ...             for_each(it, [&](nb::handle x) { ... })
//     for k, v in m.items(): ...   for_items(m, [&](nb::handle k, nb::handle v) { ... })
//     for v in m.values(): ...     for_values(m, [&](nb::handle v) { ... })
//     isinstance(obj, cls)         is_instance(obj, cls)
//     str(obj), repr(obj)          str_of(obj), repr_of(obj)
//     try: v = m[k]                v = item_or_null(m, k)  (null on KeyError)
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/pyutil.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace tt {

nb::object getattr(nb::handle o, const char *name);
inline nb::object getattr(nb::handle o, PyObject *name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

nb::object call(nb::handle f, std::initializer_list<nb::handle> args);
nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kwargs);
// `name` an interned str (key() / interned()).
nb::object call_method(nb::handle self, PyObject *name, std::initializer_list<nb::handle> args);

// a1, ..., an = seq: the interpreter's unpacking (exact tuples and lists of
// the right length read directly; any other iterable read one item past the
// last wanted; "cannot unpack non-iterable T object", "not enough values to
// unpack (expected n, got k)", "too many values to unpack (expected n)").
void unpack(nb::handle seq, std::initializer_list<nb::object *> out);
void unpack_pair(nb::handle pair, nb::object &first, nb::object &second);

// mapping[key], or null where the mapping raises KeyError (an exact dict
// looked up directly).
nb::object item_or_null(nb::handle mapping, nb::handle key);

inline bool is_instance(nb::handle o, nb::handle cls) {
    return check_int(PyObject_IsInstance(o.ptr(), cls.ptr())) != 0;
}

inline nb::object str_of(nb::handle o) { return steal(PyObject_Str(o.ptr())); }
inline nb::object repr_of(nb::handle o) { return steal(PyObject_Repr(o.ptr())); }

// for value in iterable: fn(value). A callback that returns a bool stops
// the loop by returning false (a `break`). An exact list is read by index,
// as its own iterator reads it, so a list changed on the way is walked the
// way Python walks it.
template <class F>
void for_each(nb::handle iterable, F &&fn) {
    auto step = [&](nb::handle value) -> bool {
        if constexpr (std::is_same_v<decltype(fn(value)), bool>) return fn(value);
        else {
            fn(value);
            return true;
        }
    };
    PyObject *s = iterable.ptr();
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            nb::object value = nb::borrow(PyList_GET_ITEM(s, i));
            if (!step(value)) return;
        }
        return;
    }
    nb::object it = steal(PyObject_GetIter(s));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        if (!step(value)) return;
    }
    if (PyErr_Occurred()) throw_py();
}

// for key, value in mapping.items(): fn(key, value). An exact dict is walked
// directly, as its items() view walks it (for_each_item of pyglue/pyutil.hpp);
// anything else through its items(), each item unpacked into two.
template <class F>
void for_items(nb::handle mapping, F &&fn) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object hold = nb::borrow(mapping);  // alive while the callbacks run
        for_each_item(hold.ptr(), [&](PyObject *k, PyObject *v) { fn(nb::handle(k), nb::handle(v)); });
        return;
    }
    static PyObject *items_name = interned("items");
    nb::object items = call_method(mapping, items_name, {});
    for_each(items, [&](nb::handle item) {
        nb::object key, value;
        unpack_pair(item, key, value);
        fn(nb::handle(key), nb::handle(value));
    });
}

// for value in mapping.values(): fn(value). An exact dict is walked
// directly, as its values() view walks it; anything else through its values().
template <class F>
void for_values(nb::handle mapping, F &&fn) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object hold = nb::borrow(mapping);  // alive while the callbacks run
        for_each_item(hold.ptr(), [&](PyObject *, PyObject *v) { fn(nb::handle(v)); });
        return;
    }
    static PyObject *values_name = interned("values");
    for_each(call_method(mapping, values_name, {}), [&](nb::handle value) { fn(value); });
}

}  // namespace tt
