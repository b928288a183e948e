// Noticing Ctrl-C inside long native loops, letting the other Python threads
// run, and parking at exit (pyglue/interrupt.hpp).
#include "pyglue/interrupt.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pycompat.hpp"

#include <time.h>
#include <unistd.h>

namespace tt::interrupt {

namespace {
thread_local Group *t_group = nullptr;
thread_local bool t_group_thread = false;

uint64_t now_us() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// The threads inside calls of the package are counted by the threads
// themselves, with the GIL held (one writer at a time); the atexit handler
// reads the count without it.
void add_call(int d) noexcept {
    std::atomic<int> &n = internals().in_calls;
    n.store(n.load(std::memory_order_relaxed) + d, std::memory_order_release);
}

bool exiting() noexcept { return internals().exiting.load(std::memory_order_acquire); }

// The record's owner keeps one ThreadCalls per thread for the process.
ThreadCalls *own_thread_calls() noexcept {
    static thread_local ThreadCalls t;
    return &t;
}

// The atexit handler (see the header): lets the threads inside calls of the
// package park before the interpreter shuts down, waiting at most kExitWaitMs.
constexpr int kExitWaitMs = 1500;

PyObject *on_exit(PyObject *, PyObject *) {
    Internals &in = internals();
    in.exiting.store(true, std::memory_order_release);
    const auto waiting = [&in] {
        return in.in_calls.load(std::memory_order_acquire) > in.parked.load(std::memory_order_acquire);
    };
    if (waiting()) {
        Py_BEGIN_ALLOW_THREADS
        const uint64_t until = now_us() + (uint64_t)kExitWaitMs * 1000u;
        while (waiting() && now_us() < until) usleep(1000);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_park_native_calls", on_exit, METH_NOARGS,
                           "Parks the threads inside native calls before the interpreter exits."};
}  // namespace

void on_record_made(Internals &in) noexcept {
    in.thread_calls = &own_thread_calls;
    // (an error here leaves the threads unparked at exit, nothing else)
    ErrorSetAside set_aside;
    PyObject *fn = PyCFunction_New(&on_exit_def, nullptr);
    PyObject *atexit = fn ? PyImport_ImportModule("atexit") : nullptr;
    PyObject *r = atexit ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(atexit);
    Py_XDECREF(fn);
    PyErr_Clear();
}

ThreadCalls &this_thread() noexcept {
    static thread_local ThreadCalls *t = nullptr;
    if (__builtin_expect(t == nullptr, 0)) t = internals().thread_calls();
    return *t;
}

CallScope::CallScope() noexcept : t_(this_thread()) {
    if (t_.depth++ == 0) add_call(1);
}

CallScope::~CallScope() {
    if (--t_.depth == 0) add_call(-1);
}

void uncount() noexcept {
    ThreadCalls &t = this_thread();
    if (--t.depth == 0) add_call(-1);
}

Group *current_group() { return t_group; }
bool on_group_thread() { return t_group_thread; }

Enter::Enter(Group &g, bool group_thread) : group_(t_group), thread_(t_group_thread) {
    if (!group_thread) g.outer = t_group_thread ? t_group : nullptr;
    t_group = &g;
    t_group_thread = group_thread || t_group_thread;
}

Enter::~Enter() {
    t_group = group_;
    t_group_thread = thread_;
}

void park(bool holding) noexcept {
    for (Group *g = t_group; g; g = g->outer) g->stop.store(true, std::memory_order_relaxed);
    // (counted once: the handler waits for the threads it counts)
    if (this_thread().depth > 0) internals().parked.fetch_add(1, std::memory_order_acq_rel);
    if (holding) PyEval_SaveThread();
    for (;;) pause();
}

Released::Released(bool release) noexcept {
    if (release) state_ = PyEval_SaveThread();
}

Released::~Released() {
    if (!state_) return;
    // never ask for the GIL once the interpreter exits (see the header)
    if (exiting() || compat::finalizing()) park(false);
    PyEval_RestoreThread(state_);
    ThreadCalls &t = this_thread();
    t.last_yield = now_us();
    ++t.generation;
    if (exiting()) park(true);
}

bool may_release(Yield yield) noexcept {
    return yield == Yield::Yes && !t_group_thread;
}

namespace {
// Lets the other threads run when a little more than the switch interval
// has passed since this thread last did. A thread that waits for the GIL
// asks the holder to hand it over once it has waited a whole interval; when
// the GIL is let go and taken back before that (no one asked), the waiting
// thread only wakes and starts to wait anew. So the thread lets go at most
// once per interval and a bit: at the latest, the next time after an
// interval has passed without it, the waiting thread has asked, and
// letting go hands it the GIL.
constexpr uint64_t kYieldMarginUs = 1000;

// sys.getswitchinterval() in microseconds; `fallback` when it cannot be read.
uint64_t switch_interval(uint64_t fallback) noexcept {
    ErrorSetAside set_aside;
    uint64_t us = fallback;
    PyObject *get = PySys_GetObject("getswitchinterval");  // (borrowed)
    PyObject *r = get ? PyObject_CallNoArgs(get) : nullptr;
    const double s = r ? PyFloat_AsDouble(r) : -1.0;
    if (s >= 0.0 && s < 1e6) us = (uint64_t)(s * 1e6);
    Py_XDECREF(r);
    PyErr_Clear();
    return us;
}

void maybe_yield(ThreadCalls &t) {
    const uint64_t now = now_us();
    if (now - t.last_yield < t.interval + kYieldMarginUs) return;
    t.last_yield = now;
    {
        Released let_go(true);
    }
    t.interval = switch_interval(t.interval);
}
}  // namespace

void check(Yield yield, bool *counted) {
    Group *g = t_group;
    if (t_group_thread) {
        // (no Python here: the caller's thread looks for the group)
        if (g && g->stopped()) throw Stopped{};
        return;
    }
    ThreadCalls &t = this_thread();
    if (counted && t.depth == 0) {
        t.depth = 1;
        add_call(1);
        *counted = true;
    }
    if (exiting()) park(true);
    if (yield == Yield::Yes) maybe_yield(t);
    if (PyErr_CheckSignals() == 0) return;
    if (!g) throw Interrupted();
    g->error.reset(new nb::python_error());
    g->stop.store(true, std::memory_order_relaxed);
    throw Stopped{};
}

bool check_waiting(Group &g) noexcept {
    if (t_group_thread) {
        // a group made on a group's thread: it stops with the outer one
        if (g.outer && g.outer->stopped()) g.stop.store(true, std::memory_order_relaxed);
        return false;
    }
    if (exiting()) park(true);
    if (g.stop.load(std::memory_order_relaxed) || PyErr_CheckSignals() == 0) return false;
    try {
        g.error.reset(new nb::python_error());
    } TT_PASS_FORCED_UNWIND catch (...) {
        // (no memory for the record: the error stays set, and the caller
        // raises it from there)
    }
    g.stop.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace tt::interrupt
