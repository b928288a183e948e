// Lookups in the instance data (model/instance_data.hpp): placeholder values,
// lengths and bound indices read natively, with the host's errors.
#include "model/instance_data.hpp"

#include "pyglue/function.hpp"
#include "pyglue/internals.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <cstring>
#include <string>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace tt::instance {

namespace {

PyObject *s_tensor_data() {
    static PyObject *const s = interned("tensor_data");
    return s;
}
PyObject *s_jagged_data() {
    static PyObject *const s = interned("jagged_data");
    return s;
}
PyObject *s_indices() {
    static PyObject *const s = interned("indices");
    return s;
}
PyObject *s_fixed_variables() {
    static PyObject *const s = interned("fixed_variables");
    return s;
}
PyObject *s_shape() {
    static PyObject *const s = interned("shape");
    return s;
}

nb::object getitem(nb::handle o, nb::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

// `name in tensor_data` followed by `tensor_data[name]`; a null handle when
// the name is absent.
// (the arrays found last: Internals::tensor_entries, see pyglue/internals.hpp)

nb::object tensor_entry(nb::handle tensor, nb::handle name) {
    PyObject *d = tensor.ptr();
    if (PyDict_CheckExact(d)) {
        const uint64_t version = compat::dict_version(d);
        Internals::TensorEntry &e =
            internals().tensor_entries[((uintptr_t)name.ptr() >> 4) % Internals::kTensorEntries];
        if (compat::remembering(version) && e.name == name.ptr() && e.dict == d && e.version == version)
            return nb::borrow(e.arr);
        PyObject *v = PyDict_GetItemWithError(d, name.ptr());
        if (!v && PyErr_Occurred()) throw_py();
        // (an exact str key runs no code in the lookup)
        if (v && PyUnicode_CheckExact(name.ptr()) && compat::dict_version(d) == version) {
            PyObject *old = e.name;
            e.name = nb::borrow(name).release().ptr();
            e.dict = d;
            e.version = version;
            e.arr = v;
            Py_XDECREF(old);  // a str: no code runs
        }
        return nb::borrow(v);  // strong: indexing it may run arbitrary code
    }
    if (!check_int(PySequence_Contains(tensor.ptr(), name.ptr()))) return {};
    return getitem(tensor, name);
}

// numpy's C API, imported on first use; without it every array lookup goes
// through indexing from Python.
bool have_numpy_api() {
    static const bool ok = [] {
        if (_import_array() < 0) {
            PyErr_Clear();
            return false;
        }
        return true;
    }();
    return ok;
}

// The exact ndarray `arr` when numpy's C API is at hand, else null.
PyArrayObject *exact_array(nb::handle arr) {
    if (!have_numpy_api() || Py_TYPE(arr.ptr()) != &PyArray_Type) return nullptr;
    return (PyArrayObject *)arr.ptr();
}

// Applies the leading `n` subscripts of `subs` to `a`: the address they
// select, or null unless every one is an exact int within its axis (negative
// ones count from the end). Anything else is left to numpy's own indexing,
// which then gives its own result or error.
char *item_address(PyArrayObject *a, PyObject *const *subs, int n) {
    char *p = PyArray_BYTES(a);
    const npy_intp *dims = PyArray_DIMS(a), *strides = PyArray_STRIDES(a);
    for (int k = 0; k < n; ++k) {
        PyObject *s = subs[k];
        if (!PyLong_CheckExact(s)) return nullptr;  // bool, numpy ints, slices, ...
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(s, &overflow);
        if (overflow) return nullptr;
        if (i < 0) i += dims[k];
        if (i < 0 || i >= dims[k]) return nullptr;
        p += (npy_intp)i * strides[k];
    }
    return p;
}

// arr[subs] for a full index of ints into an exact ndarray: the element as
// numpy's indexing makes it (PyArray_Scalar, as numpy itself does). Null
// when the lookup is not of that kind.
nb::object array_element_at(nb::handle arr, PyObject *const *subs, size_t n) {
    PyArrayObject *a = exact_array(arr);
    if (!a) return {};
    int nd = PyArray_NDIM(a);
    if ((size_t)nd != n) return {};
    char *p = item_address(a, subs, nd);
    if (!p) return {};
    return steal(PyArray_Scalar(p, PyArray_DESCR(a), arr.ptr()));
}

// arr[subs].shape[axis] when the subscripts are ints that leave at least one
// axis of an exact ndarray and `axis` is an int within the remaining ones.
nb::object array_extent(nb::handle arr, nb::handle subs, nb::handle axis) {
    PyArrayObject *a = exact_array(arr);
    if (!a || !PyTuple_CheckExact(subs.ptr()) || !PyLong_CheckExact(axis.ptr())) return {};
    int nd = PyArray_NDIM(a);
    Py_ssize_t n = PyTuple_GET_SIZE(subs.ptr());
    if (n >= nd || !item_address(a, &PyTuple_GET_ITEM(subs.ptr(), 0), (int)n)) return {};
    int overflow = 0;
    long long ax = PyLong_AsLongLongAndOverflow(axis.ptr(), &overflow);
    long long rest = nd - n;
    if (overflow) return {};
    if (ax < 0) ax += rest;
    if (ax < 0 || ax >= rest) return {};
    return steal(PyLong_FromSsize_t((Py_ssize_t)PyArray_DIMS(a)[n + ax]));
}

// The IndexError of a list or tuple `part` (the data of `name` after the
// first `k` subscripts) that has no item at subscript k: the host's error, its
// text followed by the placeholder, the subscripts and the length of the
// part that is too short, raised from it.
[[noreturn]] void raise_short_lists(nb::handle name, nb::handle subscripts, Py_ssize_t k, nb::handle part) {
    nb::python_error host;
    std::string where = to_string(name.ptr());
    for (Py_ssize_t i = 0; i < k; ++i) where += (i ? ", " : "[") + to_string(PyTuple_GET_ITEM(subscripts.ptr(), i));
    if (k) where += "]";
    std::string msg = to_string(host.value().ptr()) + " (placeholder `" + to_string(name.ptr()) + "` read at " +
                      to_string(subscripts.ptr());
    Py_ssize_t n = PySequence_Size(part.ptr());
    if (n >= 0) msg += ", where " + where + " has " + std::to_string(n) + (n == 1 ? " entry" : " entries");
    PyErr_Clear();
    msg += ")";
    nb::object text = steal(PyUnicode_FromString(msg.c_str()));
    raise_from(nb::handle(PyExc_IndexError), text, host.value());
}

// jagged_data[name][s0][s1]...: the stored object or one of its parts.
nb::object walk_jagged(nb::handle self, nb::handle name, nb::handle subscripts) {
    nb::object cur = getitem(getattr(self, s_jagged_data()), name);
    PyObject *subs = subscripts.ptr();
    if (PyTuple_CheckExact(subs)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(subs); ++i) {
            PyObject *next = PyObject_GetItem(cur.ptr(), PyTuple_GET_ITEM(subs, i));
            if (!next) {
                // (the host's own lists only: any other object's error is its own)
                if ((PyList_CheckExact(cur.ptr()) || PyTuple_CheckExact(cur.ptr())) &&
                    PyErr_ExceptionMatches(PyExc_IndexError))
                    raise_short_lists(name, subscripts, i, cur);
                throw_py();
            }
            cur = nb::steal(next);
        }
        return cur;
    }
    nb::object it = steal(PyObject_GetIter(subs));
    while (PyObject *s = PyIter_Next(it.ptr())) {
        nb::object hs = nb::steal(s);
        cur = getitem(cur, hs);
    }
    if (PyErr_Occurred()) throw_py();
    return cur;
}

// A lookup's IndexError (tested first) or KeyError becomes
// SubstituteError("IndexError: " / "KeyError: " + str(e)) raised from it;
// returns for any other error, which the caller re-throws unchanged.
void wrap_lookup_error(nb::handle globals, const nb::python_error &e) {
    const char *prefix;
    if (e.matches(PyExc_IndexError)) prefix = "IndexError: ";
    else if (e.matches(PyExc_KeyError)) prefix = "KeyError: ";
    else return;
    nb::object text = steal(PyObject_Str(e.value().ptr()));
    nb::object msg = steal(PyUnicode_FromFormat("%s%U", prefix, text.ptr()));
    raise_from(lookup_global(globals, "SubstituteError"), msg, e.value());
}

bool is_nonzero(nb::handle axis) {
    int64_t v;
    if (compat::small_int(axis.ptr(), v)) return v != 0;
    nb::object zero = steal(PyLong_FromLong(0));
    return check_int(PyObject_RichCompareBool(axis.ptr(), zero.ptr(), Py_NE)) != 0;
}

// InstanceData's own methods, taken from the class when first needed
// (Internals::instance_methods).
using Methods = Internals::InstanceMethods;

PyObject *own_method(nb::handle cls, const char *name, const char *qualname) {
    nb::object f = steal(PyObject_GetAttrString(cls.ptr(), name));
    // Only the package's own C++ functions are called directly; a
    // replacement made from Python is called through Python.
    if (Py_TYPE(f.ptr()) != function_type()) return nullptr;
    nb::object q = steal(PyObject_GetAttrString(f.ptr(), "__qualname__"));
    if (!PyUnicode_Check(q.ptr()) || PyUnicode_CompareWithASCIIString(q.ptr(), qualname) != 0)
        return nullptr;
    return f.release().ptr();
}

const Methods &methods() {
    Methods &r = internals().instance_methods;
    if (!r.loaded) {
        nb::object mod = import("tessarin_transpiler.core.problem_data");
        nb::object cls = steal(PyObject_GetAttrString(mod.ptr(), "InstanceData"));
        r.get_value = own_method(cls, "get_value", "InstanceData.get_value");
        r.get_length = own_method(cls, "get_length", "InstanceData.get_length");
        r.globals = nb::borrow(PyModule_GetDict(mod.ptr())).release().ptr();
        r.cls = cls.release().ptr();
        r.n_get_value = interned("get_value");
        r.n_get_length = interned("get_length");
        r.loaded = true;
    }
    return r;
}

// Calls the method `name` of `pd` with `args`; when it is `own` (found on
// the type and not shadowed), returns a null handle with `*direct` set so that
// the caller runs the body itself.
nb::object call_method(nb::handle pd, PyObject *name, PyObject *own, PyObject *const *args, size_t nargs,
                       bool args_ok, bool *direct) {
    PyObject *meth = nullptr;
    int unbound = compat::get_method(pd.ptr(), name, &meth);
    nb::object hm = steal(meth);
    if (unbound && meth == own && args_ok) {
        *direct = true;
        return {};
    }
    *direct = false;
    PyObject *buf[5];
    size_t off = 0;
    if (unbound) {
        buf[0] = pd.ptr();
        off = 1;
    }
    for (size_t i = 0; i < nargs; ++i) buf[off + i] = args[i];
    return steal(PyObject_Vectorcall(meth, buf, off + nargs, nullptr));
}

// What the lookups read from an exact InstanceData, remembered between
// calls: its attributes and whether its methods are the class's own.
// Valid while the instance's __dict__ and the class keep their versions
// (both change with every change of their content, to a version unique in
// the process), so it holds borrowed references only. Instances of other
// classes, and a class with its own attribute access, are never remembered.
using View = Internals::InstanceView;

// An instance attribute that no class attribute can shadow or replace.
PyObject *plain_attr(PyTypeObject *t, PyObject *dict, PyObject *name) {
    if (compat::type_lookup(t, name)) return nullptr;
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (!v) PyErr_Clear();
    return v;
}

// The class's own method, not shadowed by an instance attribute.
bool own_method_of(PyTypeObject *t, PyObject *dict, PyObject *name, PyObject *own) {
    if (!own || compat::type_lookup(t, name) != own) return false;
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (!v) PyErr_Clear();
    return v == nullptr;
}

// d[name], borrowed, or null (no error: exact str names run no code).
PyObject *entry(PyObject *d, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(d, name);
    if (!v) PyErr_Clear();
    return v;
}

// The parts of a view a caller reads (it reads no other).
enum Need : unsigned {
    kIndices = 1,
    kFixed = 2,
    kTensor = 4,
    kGetValue = 8,
    kGetLength = 16,
};

// Whether the remembered view still holds for `dict`, the instance's
// __dict__ now (see Internals::InstanceViewCache), for the parts `need`:
// the class keeps its version and the dict its version, or where that
// version does not cover the instance's attributes, the dict still has the
// entries the view read for those parts.
bool view_holds(const Internals::InstanceViewCache &cache, PyObject *dict, PyTypeObject *t, unsigned need) {
    if (!compat::type_version(t) || cache.type_version != compat::type_version(t)) return false;
#if TT_INSTANCE_DICT_VERSIONS
    (void)need;
    return compat::dict_version(dict) == cache.dict_version;
#else
    const View &v = cache.view;
    const Methods &m = methods();
    return (!(need & kIndices) || entry(dict, s_indices()) == v.indices) &&
           (!(need & kFixed) || entry(dict, s_fixed_variables()) == v.fixed_variables) &&
           (!(need & kTensor) || entry(dict, s_tensor_data()) == v.tensor_data) &&
           (!(need & kGetValue) || !v.own_get_value || !entry(dict, m.n_get_value)) &&
           (!(need & kGetLength) || !v.own_get_length || !entry(dict, m.n_get_length));
#endif
}

const View *view_of(nb::handle pd, unsigned need) {
    Internals::InstanceViewCache &cache = internals().instance_view;
    PyTypeObject *t = Py_TYPE(pd.ptr());
    if (pd.ptr() == cache.obj && t == cache.type && cache.dict_version) {
        // the same live instance of the same type: its dict pointer sits where it did
        PyObject *dict = *cache.dictptr;
        if (dict && view_holds(cache, dict, t, need)) return &cache.view;
    }
    const Methods &m = methods();
    if ((PyObject *)t != m.cls || t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject **dp = compat::dict_ptr(pd.ptr());
    if (!dp || !*dp || !PyDict_CheckExact(*dp)) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *dict = *dp;
    const uint64_t version = compat::dict_version(dict);
    if (compat::remembering(version) && cache.dict_version && pd.ptr() == cache.obj && t == cache.type &&
        dp == cache.dictptr && view_holds(cache, dict, t, need))
        return &cache.view;
    cache.dict_version = 0;
    View v;
    v.indices = plain_attr(t, dict, s_indices());
    v.fixed_variables = plain_attr(t, dict, s_fixed_variables());
    v.tensor_data = plain_attr(t, dict, s_tensor_data());
    v.own_get_value = own_method_of(t, dict, m.n_get_value, m.get_value);
    v.own_get_length = own_method_of(t, dict, m.n_get_length, m.get_length);
    // (the type lookups give the class a version when it has none)
    if (!compat::remembering(version) || compat::dict_version(dict) != version || !compat::type_version(t))
        return nullptr;

    cache.view = v;
    cache.type_version = compat::type_version(t);
    cache.dict_version = version;
    cache.obj = pd.ptr();
    cache.type = t;
    cache.dictptr = dp;
    return &cache.view;
}

nb::object tuple_of(PyObject *const *subs, size_t n) {
    nb::object t = steal(PyTuple_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, nb::borrow(subs[i]).release().ptr());
    return t;
}

// InstanceData.get_value's body. An element of an exact ndarray is read
// natively from `subs[:n]` (subs null: never); `subscripts` is what the
// lookups index with otherwise, made from `subs[:n]` only there when null.
nb::object value_in(nb::handle globals, nb::handle self, PyObject *tensor_data, nb::handle name,
                    nb::handle subscripts, PyObject *const *subs, size_t n) {
    try {
        nb::object tensor = tensor_data ? nb::borrow(tensor_data) : getattr(self, s_tensor_data());
        nb::object arr = tensor_entry(tensor, name);
        if (arr.is_valid() && subs) {
            nb::object element = array_element_at(arr, subs, n);
            if (element.is_valid()) return element;
        }
        nb::object key = subscripts.is_valid() ? nb::borrow(subscripts) : tuple_of(subs, n);
        return arr.is_valid() ? getitem(arr, key) : walk_jagged(self, name, key);
    } catch (const nb::python_error &e) {
        wrap_lookup_error(globals, e);
        throw;
    }
}

// The same with the subscripts as an object (the native read when it is an
// exact tuple).
nb::object value_in(nb::handle globals, nb::handle self, PyObject *tensor_data, nb::handle name,
                    nb::handle subscripts) {
    PyObject *s = subscripts.ptr();
    if (!PyTuple_CheckExact(s)) return value_in(globals, self, tensor_data, name, subscripts, nullptr, 0);
    return value_in(globals, self, tensor_data, name, subscripts, &PyTuple_GET_ITEM(s, 0), (size_t)PyTuple_GET_SIZE(s));
}

nb::object length_in(nb::handle globals, nb::handle self, PyObject *tensor_data, nb::handle name,
                     nb::handle subscripts, nb::handle axis) {
    nb::object result;
    try {
        nb::object tensor = tensor_data ? nb::borrow(tensor_data) : getattr(self, s_tensor_data());
        nb::object arr = tensor_entry(tensor, name);
        if (arr.is_valid()) {
            result = array_extent(arr, subscripts, axis);
            if (!result.is_valid()) {
                nb::object shape = getattr(getitem(arr, subscripts), s_shape());
                result = getitem(shape, axis);
            }
        } else {
            if (is_nonzero(axis)) {
                nb::object text = steal(PyObject_Str(axis.ptr()));
                nb::object msg = steal(PyUnicode_FromFormat("JaggedArray can not get length of axis %U", text.ptr()));
                raise_from(lookup_global(globals, "SubstituteError"), msg);
            }
            nb::object item = walk_jagged(self, name, subscripts);
            Py_ssize_t n = PyObject_Size(item.ptr());
            if (n < 0) throw_py();
            result = steal(PyLong_FromSsize_t(n));
        }
    } catch (const nb::python_error &e) {
        wrap_lookup_error(globals, e);
        throw;
    }
    if (!PyLong_CheckExact(result.ptr())) raise_expected("int", result.ptr());
    return result;
}

}  // namespace

nb::object value_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts) {
    return value_in(globals, self, nullptr, name, subscripts);
}

nb::object length_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts,
                     nb::handle axis) {
    return length_in(globals, self, nullptr, name, subscripts, axis);
}

nb::object get_value(nb::handle pd, nb::handle name, nb::handle subscripts_tuple) {
    const Methods &m = methods();
    PyObject *args[] = {name.ptr(), subscripts_tuple.ptr()};
    bool ok = PyUnicode_CheckExact(name.ptr()) && PyTuple_CheckExact(subscripts_tuple.ptr());
    if (ok) {
        if (const View *v = view_of(pd, kTensor | kGetValue); v && v->own_get_value)
            return value_in(m.globals, pd, v->tensor_data, name, subscripts_tuple);
    }
    bool direct = false;
    nb::object r = call_method(pd, m.n_get_value, m.get_value, args, 2, ok, &direct);
    if (direct) return value_of(m.globals, pd, name, subscripts_tuple);
    return r;
}

nb::object get_int_value(nb::handle pd, nb::handle name, PyObject *const *subs, size_t n) {
    // only where nothing on the way can run code, so that a miss has done
    // nothing the caller's own lookup would then do again
    if (!PyUnicode_CheckExact(name.ptr())) return {};
    const View *v = view_of(pd, kTensor | kGetValue);
    if (!v || !v->own_get_value || !v->tensor_data || !PyDict_CheckExact(v->tensor_data)) return {};
    nb::object arr = tensor_entry(nb::handle(v->tensor_data), name);
    if (!arr.is_valid()) return {};
    PyArrayObject *a = exact_array(arr);
    if (!a || (size_t)PyArray_NDIM(a) != n || !PyArray_ISNOTSWAPPED(a)) return {};
    char *p = item_address(a, subs, (int)n);
    if (!p) return {};
    switch (PyArray_DESCR(a)->type_num) {
#define TT_INT_CASE(code, ctype, make)     \
    case code: {                           \
        ctype x;                           \
        std::memcpy(&x, p, sizeof x);      \
        return steal(make(x));             \
    }
        TT_INT_CASE(NPY_BYTE, npy_byte, PyLong_FromLong)
        TT_INT_CASE(NPY_SHORT, npy_short, PyLong_FromLong)
        TT_INT_CASE(NPY_INT, npy_int, PyLong_FromLong)
        TT_INT_CASE(NPY_LONG, npy_long, PyLong_FromLong)
        TT_INT_CASE(NPY_LONGLONG, npy_longlong, PyLong_FromLongLong)
        TT_INT_CASE(NPY_UBYTE, npy_ubyte, PyLong_FromUnsignedLong)
        TT_INT_CASE(NPY_USHORT, npy_ushort, PyLong_FromUnsignedLong)
        TT_INT_CASE(NPY_UINT, npy_uint, PyLong_FromUnsignedLong)
        TT_INT_CASE(NPY_ULONG, npy_ulong, PyLong_FromUnsignedLong)
        TT_INT_CASE(NPY_ULONGLONG, npy_ulonglong, PyLong_FromUnsignedLongLong)
#undef TT_INT_CASE
        default:
            return {};
    }
}

nb::object get_value(nb::handle pd, nb::handle name, PyObject *const *subs, size_t n) {
    const Methods &m = methods();
    if (PyUnicode_CheckExact(name.ptr())) {
        // InstanceData.get_value, the tuple made only where it is used
        if (const View *v = view_of(pd, kTensor | kGetValue); v && v->own_get_value)
            return value_in(m.globals, pd, v->tensor_data, name, nb::handle(), subs, n);
    }
    return get_value(pd, name, tuple_of(subs, n));
}

nb::object get_length(nb::handle pd, nb::handle name, nb::handle subscripts_tuple, nb::handle axis) {
    const Methods &m = methods();
    PyObject *args[] = {name.ptr(), subscripts_tuple.ptr(), axis.ptr()};
    bool ok = PyUnicode_CheckExact(name.ptr()) && PyTuple_CheckExact(subscripts_tuple.ptr()) &&
              PyLong_CheckExact(axis.ptr());
    if (ok) {
        if (const View *v = view_of(pd, kTensor | kGetLength); v && v->own_get_length)
            return length_in(m.globals, pd, v->tensor_data, name, subscripts_tuple, axis);
    }
    bool direct = false;
    nb::object r = call_method(pd, m.n_get_length, m.get_length, args, 3, ok, &direct);
    if (direct) return length_of(m.globals, pd, name, subscripts_tuple, axis);
    return r;
}

bool array_view(nb::handle pd, nb::handle name, ArrayView &out) {
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    const View *v = view_of(pd, kTensor | kGetValue);
    if (!v || !v->own_get_value || !v->tensor_data || !PyDict_CheckExact(v->tensor_data)) return false;
    nb::object arr = tensor_entry(nb::handle(v->tensor_data), name);
    if (!arr.is_valid()) return false;
    PyArrayObject *a = exact_array(arr);
    if (!a || !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) > ArrayView::kMaxDims) return false;
    out.ndim = PyArray_NDIM(a);
    for (int k = 0; k < out.ndim; ++k) {
        out.dims[k] = (int64_t)PyArray_DIMS(a)[k];
        out.strides[k] = (int64_t)PyArray_STRIDES(a)[k];
    }
    const int type_num = PyArray_DESCR(a)->type_num;
    // (numpy.int64 is the scalar type of C long on this platform)
    out.kind = type_num == NPY_DOUBLE ? 'f' : (type_num == NPY_LONG && sizeof(long) == 8) ? 'i' : 0;
    out.data = PyArray_BYTES(a);
    out.array = std::move(arr);
    return true;
}

bool own_lookups(nb::handle pd) {
    const View *v = view_of(pd, kGetValue | kGetLength);
    return v && v->own_get_value && v->own_get_length;
}

nb::object indices(nb::handle pd) {
    if (const View *v = view_of(pd, kIndices); v && v->indices) return nb::borrow(v->indices);
    return getattr(pd, s_indices());
}

nb::object fixed_variables(nb::handle pd) {
    if (const View *v = view_of(pd, kFixed); v && v->fixed_variables) return nb::borrow(v->fixed_variables);
    return getattr(pd, s_fixed_variables());
}

}  // namespace tt::instance
