// Every use of a CPython internal that differs between the versions the
// package builds for (3.11, 3.12, 3.13) goes through this header, and only
// this one. Each helper names the internal it reads and the generic path
// taken where that internal is missing; the generic path gives the same
// result, sometimes more slowly (bench/README.md says what each version
// loses).
#pragma once

#include <Python.h>

#include <cstdint>

namespace tt::compat {

// ---- dict versions ---------------------------------------------------------
// PyDictObject::ma_version_tag (3.11 to 3.13; deprecated since 3.12, still
// kept up to date there): every change of a dict gives it a new version,
// unique in the process, and a new dict starts with a fresh one. Caches key
// on it. 0 means "no version": where the field is missing, every dict reads
// 0 and a cache must then remember nothing (remembering() says so).
#if PY_VERSION_HEX < 0x030E0000
#define TT_HAVE_DICT_VERSION 1
inline uint64_t dict_version(PyObject *d) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ((PyDictObject *)d)->ma_version_tag;
#pragma GCC diagnostic pop
}
#else
#define TT_HAVE_DICT_VERSION 0
inline uint64_t dict_version(PyObject *) { return 0; }
#endif
// Whether a cache may remember something read under this version.
inline bool remembering(uint64_t version) { return version != 0; }

// Whether the version of an object's own __dict__ (an instance of a class
// written in Python) changes with every change of its attributes. Up to 3.12
// it does. 3.13 keeps such attributes inline in the object and shares them
// with the __dict__ once it exists; a store through the object then changes
// the dict without giving it a new version. There, a cache of what was read
// from such a dict compares the entries themselves instead.
#define TT_INSTANCE_DICT_VERSIONS (PY_VERSION_HEX < 0x030D0000)

// ---- type versions ---------------------------------------------------------
// tp_version_tag: changes whenever the type or one of its bases changes an
// attribute. 0: the type has no valid version now (a cache must not trust
// it). Up to 3.12 a version is valid while Py_TPFLAGS_VALID_VERSION_TAG is
// set; from 3.13 on that flag is no longer kept and a version is valid
// whenever it is not 0.
inline unsigned int type_version(PyTypeObject *t) {
#if PY_VERSION_HEX < 0x030D0000
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0u;
#else
    return t->tp_version_tag;
#endif
}

// ---- attribute lookup ------------------------------------------------------
// The attribute `name` found along the type's MRO, borrowed, without running
// descriptors (_PyType_Lookup, present on every supported version; it also
// gives the type a version tag when it has none). Null without an error when
// absent.
inline PyObject *type_lookup(PyTypeObject *t, PyObject *name) { return _PyType_Lookup(t, name); }

// Where the instance __dict__ pointer of `o` sits (_PyObject_GetDictPtr;
// on 3.12 and later it makes the dict of an object whose attributes live
// inline). Null, possibly with an error set, when there is none.
inline PyObject **dict_ptr(PyObject *o) { return _PyObject_GetDictPtr(o); }

// obj.name prepared as a method call, like _PyObject_GetMethod: returns 1
// with *meth a new reference to the function found on the type (call it
// with obj as first argument), 0 with *meth the attribute's value (a new
// reference; null with an error set when the lookup failed).
// 3.11 and 3.12 use the interpreter's own; elsewhere the attribute is read
// and a bound method of `obj` is taken apart, which gives the same function.
inline int get_method(PyObject *obj, PyObject *name, PyObject **meth) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyObject_GetMethod(obj, name, meth);
#else
    PyObject *attr = PyObject_GetAttr(obj, name);
    if (attr && PyMethod_Check(attr) && PyMethod_GET_SELF(attr) == obj) {
        *meth = Py_NewRef(PyMethod_GET_FUNCTION(attr));
        Py_DECREF(attr);
        return 1;
    }
    *meth = attr;
    return 0;
#endif
}

// ---- numbers ---------------------------------------------------------------
// The value of an exact int that the interpreter holds in a single digit
// (the common constants, orders and subscripts), read without a call;
// false for anything else. 3.11 reads the digit, 3.12 and later ask the
// unstable API for compact ints.
inline bool small_int(PyObject *o, int64_t &v) {
    if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX < 0x030C0000
    const Py_ssize_t size = Py_SIZE(o);  // the signed digit count
    if (size < -1 || size > 1) return false;
    v = (int64_t)size * (int64_t)((PyLongObject *)o)->ob_digit[0];
    return true;
#else
    if (!PyUnstable_Long_IsCompact((PyLongObject *)o)) return false;
    v = (int64_t)PyUnstable_Long_CompactValue((PyLongObject *)o);
    return true;
#endif
}

// The sign of an int (-1, 0, 1); -2 with an error set when `o` is not one.
// _PyLong_Sign on every supported version, after the type test it skips.
inline int long_sign(PyObject *o) {
    if (!PyLong_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -2;
    }
    return _PyLong_Sign(o);
}

// ---- dicts -----------------------------------------------------------------
// A new empty dict sized for `n` entries (_PyDict_NewPresized on every
// supported version; a plain dict elsewhere).
inline PyObject *dict_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// KeyError(key), with the key as the single argument even when it is a
// tuple (what `d[key]` raises).
inline void set_key_error(PyObject *key) {
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
}

// ---- the exception being handled -------------------------------------------
// The slot of the innermost "exception being handled" of the running thread
// (PyThreadState::exc_info->exc_value, the same on 3.11 to 3.13; the
// public PyErr_Get/SetHandledException would look through to an outer
// handler and could not put back an empty slot).
inline PyObject **handled_slot() { return &PyThreadState_Get()->exc_info->exc_value; }

// ---- threads and shutdown ----------------------------------------------------
// Whether the runtime is shutting down: a thread that asks for the GIL then
// is ended on the spot (Py_IsFinalizing from 3.13, _Py_IsFinalizing before).
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace tt::compat
