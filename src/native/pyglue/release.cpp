// Letting go of partial results a slice at a time (pyglue/release.hpp).
#include "pyglue/release.hpp"
#include "pyglue/internals.hpp"

#include <algorithm>

namespace tt::release {

namespace {

// Containers with fewer items are let go at once.
constexpr Py_ssize_t kLarge = (Py_ssize_t)1 << 16;
// Items let go per pending call. The interpreter runs up to 32 pending
// calls (this one asking again each time) between two bytecodes: a
// millisecond or two of work there.
constexpr Py_ssize_t kSlice = (Py_ssize_t)1 << 10;

bool large(PyObject *o) {
    if (Py_REFCNT(o) != 1) return false;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) >= kLarge;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) >= kLarge;
    return false;
}

Py_ssize_t size_of(PyObject *c) { return PyList_CheckExact(c) ? PyList_GET_SIZE(c) : PyDict_GET_SIZE(c); }

int drain(void *);

// Makes sure a pending call will drain the queue; false when the
// interpreter takes no more pending calls now.
bool schedule(Internals &in) {
    if (in.release_scheduled) return true;
    if (Py_AddPendingCall(drain, nullptr) != 0) return false;
    in.release_scheduled = true;
    return true;
}

// Takes up to `budget` items out of the container `c` (from its end); the
// large ones among them (values, for a dict) join the queue `q`, the others
// are let go. Returns the number of items taken, -1 with an error set.
Py_ssize_t take_slice(PyObject *q, PyObject *c, Py_ssize_t budget) {
    PyObject *items[kSlice];  // (strong)
    Py_ssize_t taken = 0;
    budget = std::min(budget, kSlice);
    if (PyList_CheckExact(c)) {
        const Py_ssize_t n = PyList_GET_SIZE(c), k = std::min(n, budget);
        for (Py_ssize_t i = n - k; i < n; ++i) items[taken++] = Py_NewRef(PyList_GET_ITEM(c, i));
        if (PyList_SetSlice(c, n - k, n, nullptr) < 0) {
            for (Py_ssize_t i = 0; i < taken; ++i) Py_DECREF(items[i]);
            return -1;
        }
    } else {
        // popitem() from the end (a walk from the start would pass over the
        // entries let go before, slice after slice)
        PyObject *pop = PyObject_GetAttrString(c, "popitem");
        if (!pop) return -1;
        const Py_ssize_t k = std::min(PyDict_GET_SIZE(c), budget);
        for (Py_ssize_t i = 0; i < k; ++i) {
            PyObject *pair = PyObject_CallNoArgs(pop);
            if (!pair) {
                Py_DECREF(pop);
                for (Py_ssize_t j = 0; j < taken; ++j) Py_DECREF(items[j]);
                return -1;
            }
            items[taken++] = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
            Py_DECREF(pair);  // (and with it the key)
        }
        Py_DECREF(pop);
    }
    for (Py_ssize_t i = 0; i < taken; ++i) {
        if (large(items[i]) && PyList_Append(q, items[i]) < 0) PyErr_Clear();  // (then let go here)
        Py_DECREF(items[i]);
    }
    return taken;
}

// The pending call: lets go of a slice of the queue's last container (or
// drops the container once it is empty), and asks to be called again while
// the queue holds any.
int drain(void *) {
    Internals &in = internals();
    in.release_scheduled = false;
    ErrorSetAside set_aside;
    PyObject *q = in.release_queue;
    Py_ssize_t budget = kSlice;
    while (q && budget > 0 && PyList_GET_SIZE(q) > 0) {
        const Py_ssize_t last = PyList_GET_SIZE(q) - 1;
        PyObject *c = PyList_GET_ITEM(q, last);
        Py_ssize_t taken = size_of(c) > 0 ? take_slice(q, c, budget) : 0;
        if (taken < 0) PyErr_Clear();
        if (taken <= 0) {
            // empty (or refusing): the container itself goes
            if (PyList_SetSlice(q, last, last + 1, nullptr) < 0) {
                PyErr_Clear();
                break;
            }
            --budget;
            continue;
        }
        budget -= taken;
    }
    if (q && PyList_GET_SIZE(q) > 0 && !schedule(in)) {
        // no pending call to be had: the rest goes now
        in.release_queue = nullptr;
        Py_DECREF(q);
    }
    return 0;
}

}  // namespace

void later(nb::object o) noexcept {
    if (!o.is_valid() || !large(o.ptr())) return;  // (let go here, at once)
    ErrorSetAside set_aside;
    Internals &in = internals();
    if (!in.release_queue) in.release_queue = PyList_New(0);
    if (in.release_queue && PyList_Append(in.release_queue, o.ptr()) == 0) {
        o = nb::object();  // (the queue holds it alone)
        if (!schedule(in)) {
            // no pending call to be had: the queue goes now
            PyObject *q = in.release_queue;
            in.release_queue = nullptr;
            Py_DECREF(q);
        }
    } else {
        PyErr_Clear();
        o = nb::object();
    }
}

}  // namespace tt::release
