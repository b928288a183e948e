// Letting go of partial results a slice at a time (pyglue/release.hpp).
#include "pyglue/release.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/threads.hpp"
#include "poly/poly.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <new>
#include <vector>

namespace tt::release {

namespace {

// Containers with fewer items are let go at once.
constexpr Py_ssize_t kLarge = (Py_ssize_t)1 << 16;
// Items taken out of a container at a time, and the time the thread works
// between two looks (microseconds).
constexpr Py_ssize_t kSlice = (Py_ssize_t)1 << 10;
constexpr uint64_t kWorkUs = 1000;

bool large(PyObject *o) {
    if (Py_REFCNT(o) != 1) return false;
    if (PyList_CheckExact(o)) return PyList_GET_SIZE(o) >= kLarge;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) >= kLarge;
    return false;
}

Py_ssize_t size_of(PyObject *c) { return PyList_CheckExact(c) ? PyList_GET_SIZE(c) : PyDict_GET_SIZE(c); }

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

// Lets go of a slice of the queue's last container (or drops the container
// once it is empty). False once the queue is empty.
bool drain_slice(PyObject *q) {
    if (PyList_GET_SIZE(q) == 0) return false;
    const Py_ssize_t last = PyList_GET_SIZE(q) - 1;
    PyObject *c = PyList_GET_ITEM(q, last);
    const Py_ssize_t taken = size_of(c) > 0 ? take_slice(q, c, kSlice) : 0;
    if (taken < 0) PyErr_Clear();
    // empty (or refusing): the container itself goes
    if (taken <= 0 && PyList_SetSlice(q, last, last + 1, nullptr) < 0) {
        PyErr_Clear();
        return false;
    }
    return PyList_GET_SIZE(q) > 0;
}

// The thread that drains the queue: a slice of about a millisecond of work
// at a time, and between two slices the other threads let in as a loop's
// look lets them (threads::yield_if_due: once a switch interval has passed,
// so that a thread waiting for the GIL has asked for it and gets it; a GIL
// let go and taken back each millisecond would only wake that thread, which
// then starts its wait anew, and starve it), until the queue is empty. (The
// finalisers of what it frees may run any Python code, on this thread.)
void drain(PyInterpreterState *interp) {
    {
        threads::Attached attached(interp);
        Internals &in = internals();
        if (!attached.attached()) {
            // (no thread state to be had: the next container to come starts
            // a thread anew, which takes the whole queue)
            in.release_running = false;
            return;
        }
        ErrorSetAside set_aside;
        for (;;) {
            bool more = true;
            for (const uint64_t until = threads::now_us() + kWorkUs; more && threads::now_us() < until;)
                more = drain_slice(in.release_queue);
            if (!more) break;
            threads::yield_if_due();
        }
        in.release_running = false;
    }
#if defined(__GLIBC__)
    // The objects freed were made in many small blocks of the C heap, which
    // the allocator keeps for reuse: hand its free pages back to the system
    // (without the GIL).
    malloc_trim(0);
#endif
}

// The native term stores of the polynomials a container held alone holds
// alone (exactly SubstitutedExpression, held by no one else, their store
// shared with no one and holding no Python object) are taken out of them
// before the container is queued, each polynomial left with one empty store
// that they all share (or, beside a coeff, with no snapshot), and freed by
// the thread that frees buffers (poly/terms.hpp) without the GIL: they come
// back even while the program keeps the GIL in a long call of its own
// (a sort, say), which the thread draining the queue waits for. Pointer
// moves only, for at most kTakeUs, and in containers one level down (the
// instances of a constraint in the dict of constraints); a container whose
// first kIdle items have nothing to take (a list of tuples) is left at once.
constexpr uint64_t kTakeUs = 20000;
constexpr size_t kIdle = 4096;

struct Taking {
    PyTypeObject *poly_type;
    poly::Terms *empty;                // (one reference)
    std::vector<poly::Terms *> *taken;
    uint64_t until;
    size_t bytes = 0;  // (of the stores taken)
    size_t seen = 0;
    bool stop = false;
};

// Takes the store out of the polynomial `v`; false when there is none to take.
bool take_store(Taking &t, PyObject *v) {
    if (Py_TYPE(v) != t.poly_type || Py_REFCNT(v) != 1) return false;
    auto *p = reinterpret_cast<poly::PolyObject *>(v);
    poly::Terms *s = p->terms;
    if (!s || s == t.empty || s->shared() || s->has_objects()) return false;
    t.taken->push_back(s);  // (may throw: nothing changed then)
    t.bytes += s->buffer_bytes();
    if (p->coeff) {
        p->terms = nullptr;  // (the snapshot of the coeff dict, made anew when read)
    } else {
        t.empty->incref();
        p->terms = t.empty;
    }
    return true;
}

void take_stores(Taking &t, PyObject *c, int depth) {
    size_t idle = 0;
    const auto visit = [&](PyObject *v) {
        if (take_store(t, v)) {
            idle = 0;
        } else if (depth > 0 && Py_REFCNT(v) == 1 && (PyList_CheckExact(v) || PyDict_CheckExact(v))) {
            take_stores(t, v, depth - 1);
            idle = 0;
        } else if (++idle >= kIdle) {
            return false;
        }
        if ((++t.seen & 255) == 0 && threads::now_us() >= t.until) t.stop = true;
        return !t.stop;
    };
    if (PyList_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i)
            if (!visit(PyList_GET_ITEM(c, i))) return;
    } else if (PyDict_CheckExact(c)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(c, &pos, &k, &v))
            if (!visit(v)) return;
    }
}

// Takes the stores out of what the container `c` (held alone) holds, and
// hands them to the thread that frees buffers.
void free_stores_aside(PyObject *c) noexcept {
    Internals &in = internals();
    if (!in.poly_type) return;  // (no polynomial made yet)
    Taking t{in.poly_type, nullptr, nullptr, threads::now_us() + kTakeUs};
    try {
        t.taken = new std::vector<poly::Terms *>();
        t.empty = poly::Terms::create();
        take_stores(t, c, 1);
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        // (no memory for the list: what was taken goes, the rest stays)
    }
    if (t.empty) t.empty->decref();
    if (t.taken && t.taken->empty()) {
        delete t.taken;
        return;
    }
    poly::free_stores_aside(t.taken, t.bytes);
}

// Drops the queue now (what it holds is let go here and now).
void drop_queue(Internals &in) {
    PyObject *q = in.release_queue;
    in.release_queue = nullptr;
    Py_XDECREF(q);
}

// Starts the thread that drains the queue unless it runs.
void start(Internals &in) {
    if (in.release_running) return;
    PyInterpreterState *interp = PyInterpreterState_Get();
    in.release_running = true;  // (before the thread starts: it may clear it at once)
    if (!threads::detached([interp] { drain(interp); })) {
        in.release_running = false;
        drop_queue(in);  // (no thread to be had: the queue goes now)
    }
}

}  // namespace

void later(nb::object o) noexcept {
    if (!o.is_valid() || !large(o.ptr())) return;  // (let go here, at once)
    ErrorSetAside set_aside;
    Internals &in = internals();
    free_stores_aside(o.ptr());
    if (!in.release_queue) in.release_queue = PyList_New(0);
    if (!in.release_queue || PyList_Append(in.release_queue, o.ptr()) < 0) {
        PyErr_Clear();
        o = nb::object();
        return;
    }
    o = nb::object();  // (the queue holds it alone)
    start(in);
}

void after_fork() noexcept {
    Internals &in = internals();
    in.release_running = false;
    if (in.release_queue && PyList_GET_SIZE(in.release_queue) > 0) start(in);
}

}  // namespace tt::release
