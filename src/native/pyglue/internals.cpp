// Finding or creating the one internals record of the process
// (pyglue/internals.hpp).
#include "pyglue/internals.hpp"

#include "pyglue/common.hpp"

#include <new>

namespace tt::threads {
// Sets up the record's part of pyglue/threads.hpp (threads.cpp); calls no
// Python code.
void on_record_made(Internals &in) noexcept;
}  // namespace tt::threads

namespace tt {

namespace detail {

Internals *g_internals = nullptr;

Internals *find_internals() noexcept {
    // (may be first called while an error is set, e.g. from a deallocator)
    ErrorSetAside set_aside;
    Internals *found = nullptr;
    bool made = false;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state) {
        PyObject *cap = PyDict_GetItemString(state, kInternalsKey);
        if (cap && PyCapsule_IsValid(cap, kInternalsKey))
            found = (Internals *)PyCapsule_GetPointer(cap, kInternalsKey);
    }
    if (!found) {
        found = new (std::nothrow) Internals();
        if (!found) Py_FatalError("tessarin_transpiler: no memory for the internals record");
        made = true;
        // kept for the process: no destructor on the capsule
        PyObject *cap = state ? PyCapsule_New(found, kInternalsKey, nullptr) : nullptr;
        if (!cap || PyDict_SetItemString(state, kInternalsKey, cap) < 0) {
            // a record of this module alone: still correct, only not shared
        }
        Py_XDECREF(cap);
    }
    PyErr_Clear();
    g_internals = found;
    // (once the record is found by the next module to ask)
    if (made) threads::on_record_made(*found);
    return found;
}

}  // namespace detail

void unexpected_fallback(Way p, PyObject *error, const char *what) noexcept {
    Internals &in = internals();
    if (!in.strict_fallbacks) return;
    // (the error set, if any, is read and then set again as it was)
    ErrorSetAside set_aside;
    if (!error) error = set_aside.value();
    const char *name = kNativeWayNames[(int)p];
    PyObject *text = error ? PyUnicode_FromFormat("%s: %R", name, error)
                           : PyUnicode_FromFormat("%s: a C++ exception (%s)", name, what ? what : "unknown");
    if (!in.unexpected_fallbacks) in.unexpected_fallbacks = PyList_New(0);
    if (!text || !in.unexpected_fallbacks || PyList_Append(in.unexpected_fallbacks, text) < 0) PyErr_Clear();
    Py_XDECREF(text);
}

}  // namespace tt
