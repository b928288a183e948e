// Python statements written in C++ with the interpreter's own behaviour
// (pyglue/statements.hpp).
#include "pyglue/statements.hpp"

#include <vector>

namespace tt {

nb::object getattr(nb::handle o, const char *name) { return steal(PyObject_GetAttrString(o.ptr(), name)); }

// An exact dict's lookup returns a borrowed value, and a missing key gives null without raising
// KeyError. Any other mapping goes through its own __getitem__: KeyError or a subclass of it
// becomes a null result, and any other error propagates.
nb::object item_or_null(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_py();
        return nb::borrow(v);
    }
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_py();
        PyErr_Clear();
        return {};
    }
    return steal(v);
}

// Up to eight arguments are passed from a buffer on the stack; more go through a vector sized to
// fit.
nb::object call(nb::handle f, std::initializer_list<nb::handle> args) {
    PyObject *small[8];
    std::vector<PyObject *> big;
    PyObject **buf = small;
    if (args.size() > 8) {
        big.resize(args.size());
        buf = big.data();
    }
    size_t n = 0;
    for (nb::handle h : args) buf[n++] = h.ptr();
    return steal(PyObject_Vectorcall(f.ptr(), buf, n, nullptr));
}

// Follows the vectorcall layout: positional values first, then keyword values in the same array,
// with their names in a tuple. For f(a, k=v) the array is {a, v}, the names are ("k",) and nargs
// is 1. With no keywords, null is passed instead of an empty tuple.
nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    std::vector<PyObject *> buf;
    buf.reserve(args.size() + kwargs.size());
    for (nb::handle h : args) buf.push_back(h.ptr());
    nb::object names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t k = 0;
    for (const auto &kv : kwargs) {
        // SET_ITEM takes over the new interned name, so the tuple owns it.
        PyTuple_SET_ITEM(names.ptr(), k++, check(PyUnicode_InternFromString(kv.first)));
        buf.push_back(kv.second.ptr());
    }
    return steal(PyObject_Vectorcall(f.ptr(), buf.data(), args.size(), kwargs.size() ? names.ptr() : nullptr));
}

nb::object call_method(nb::handle self, PyObject *name, std::initializer_list<nb::handle> args) {
    // Slot 0 holds self, so nine slots cover eight arguments; with more, the vector gets one extra
    // slot.
    PyObject *small[9];
    std::vector<PyObject *> big;
    PyObject **buf = small;
    if (args.size() > 8) {
        big.resize(args.size() + 1);
        buf = big.data();
    }
    size_t n = 0;
    buf[n++] = self.ptr();
    for (nb::handle h : args) buf[n++] = h.ptr();
    return steal(PyObject_VectorcallMethod(name, buf, n, nullptr));
}

void unpack(nb::handle seq, std::initializer_list<nb::object *> out) {
    PyObject *s = seq.ptr();
    const Py_ssize_t want = (Py_ssize_t)out.size();
    if ((PyTuple_CheckExact(s) || PyList_CheckExact(s)) && Py_SIZE(s) == want) {
        PyObject **items = PyTuple_CheckExact(s) ? &PyTuple_GET_ITEM(s, 0) : &PyList_GET_ITEM(s, 0);
        // (taken before any assignment: dropping an old value may run code)
        std::vector<nb::object> got;
        got.reserve(out.size());
        for (Py_ssize_t i = 0; i < want; ++i) got.push_back(nb::borrow(items[i]));
        Py_ssize_t i = 0;
        for (nb::object *o : out) *o = std::move(got[(size_t)i++]);
        return;
    }
    // The path for any other iterable, or for a tuple or list of the wrong length.
    PyObject *it = PyObject_GetIter(s);
    if (!it) {
        // The unpacking message replaces the error only when the type has no iteration or sequence
        // protocol at all. A TypeError raised by an __iter__ itself passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(s)->tp_iter && !PySequence_Check(s)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(s)->tp_name);
        }
        throw_py();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> got;
    got.reserve(out.size());
    // If want is 3 and the iterator stops after 2 items, the message is "expected 3, got 2".
    for (Py_ssize_t i = 0; i < want; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw_py();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", want, i);
        }
        got.push_back(nb::steal(x));
    }
    // Reads one item past the last wanted to detect extras. The outputs are assigned only after
    // every check passes, so on any error they keep their old values.
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", want);
    }
    // An error raised by that extra read.
    if (PyErr_Occurred()) throw_py();
    size_t i = 0;
    for (nb::object *o : out) *o = std::move(got[i++]);
}

void unpack_pair(nb::handle pair, nb::object &first, nb::object &second) { unpack(pair, {&first, &second}); }

}  // namespace tt
