// Other threads: letting them run, parking at exit, the per-thread record,
// groups (pyglue/threads.hpp).
#include "pyglue/threads.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pycompat.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/release.hpp"

#include <time.h>
#include <unistd.h>

namespace tt::threads {

namespace {
thread_local Group *t_group = nullptr;
thread_local bool t_group_thread = false;

// The threads inside calls of the package are counted by the threads
// themselves (the package's own threads without the GIL); the atexit
// handler reads the count. Sequentially consistent, with `exiting`: a thread
// that counts itself and then finds `exiting` unset is seen by the handler,
// which sets `exiting` and then reads the count, and waits for it.
void add_call(int d) noexcept { internals().in_calls.fetch_add(d, std::memory_order_seq_cst); }

bool exiting() noexcept { return internals().exiting.load(std::memory_order_seq_cst); }

// The record's owner keeps one ThreadCalls per thread for the process.
ThreadCalls *own_thread_calls() noexcept {
    static thread_local ThreadCalls t;
    return &t;
}

// Stops the thread's groups, lets go of the GIL (held when `holding`) and
// sleeps until the process ends.
[[noreturn]] void park(bool holding) noexcept {
    for (Group *g = t_group; g; g = g->outer) g->stop.store(true, std::memory_order_relaxed);
    // (counted once: the handler waits for the threads it counts)
    if (this_thread().depth > 0) internals().parked.fetch_add(1, std::memory_order_seq_cst);
    if (holding) PyEval_SaveThread();
    for (;;) pause();
}

// The atexit handler (see the header): marks its thread as the one that runs
// the exit, and lets the other threads inside calls of the package park
// before the interpreter shuts down, waiting at most kExitWaitMs.
constexpr int kExitWaitMs = 1500;

PyObject *on_exit(PyObject *, PyObject *) {
    ThreadCalls &t = this_thread();
    t.runs_exit = true;
    Internals &in = internals();
    in.exiting.store(true, std::memory_order_seq_cst);
    // (this thread itself may be inside a call: it is not waited for)
    const int own = t.depth > 0 ? 1 : 0;
    const auto waiting = [&in, own] {
        return in.in_calls.load(std::memory_order_seq_cst) - own > in.parked.load(std::memory_order_seq_cst);
    };
    if (waiting()) {
        Released let_go;
        const uint64_t until = now_us() + (uint64_t)kExitWaitMs * 1000u;
        while (waiting() && now_us() < until) usleep(1000);
    }
    Py_RETURN_NONE;
}

// The collector's callback: a collection runs finalisers (Python code), which
// may let other threads run.
PyObject *on_collection(PyObject *, PyObject *const *, Py_ssize_t) {
    python_ran();
    Py_RETURN_NONE;
}

// In the child of a fork: the other threads of the parent, inside calls or
// not, are gone.
PyObject *after_fork(PyObject *, PyObject *) {
    Internals &in = internals();
    in.in_calls.store(this_thread().depth > 0 ? 1 : 0, std::memory_order_seq_cst);
    in.parked.store(0, std::memory_order_seq_cst);
    release::after_fork();
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_park_native_calls", on_exit, METH_NOARGS,
                           "Parks the threads inside native calls before the interpreter exits."};
PyMethodDef on_collection_def = {"_note_collection", (PyCFunction)(void (*)())on_collection, METH_FASTCALL,
                                 "Notes that the cyclic collector ran on this thread."};

PyMethodDef after_fork_def = {"_after_fork", after_fork, METH_NOARGS,
                              "Forgets the threads of the parent in the child of a fork."};

// Calls `module.attr.method(fn)` (`module.method(fn)` without `attr`; by the
// keyword `keyword` when given) for a new function made from `def`; false
// with an error set when it fails.
bool register_with(const char *module, const char *attr, const char *method, PyMethodDef *def,
                   const char *keyword = nullptr) {
    PyObject *fn = PyCFunction_New(def, nullptr);
    PyObject *owner = fn ? PyImport_ImportModule(module) : nullptr;
    PyObject *target = owner ? (attr ? PyObject_GetAttrString(owner, attr) : Py_NewRef(owner)) : nullptr;
    PyObject *call = target ? PyObject_GetAttrString(target, method) : nullptr;
    PyObject *args = call ? PyTuple_New(0) : nullptr;
    PyObject *kwargs = args && keyword ? Py_BuildValue("{sO}", keyword, fn) : nullptr;
    PyObject *r = !args ? nullptr
                  : keyword ? (kwargs ? PyObject_Call(call, args, kwargs) : nullptr)
                            : PyObject_CallOneArg(call, fn);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(call);
    Py_XDECREF(r);
    Py_XDECREF(target);
    Py_XDECREF(owner);
    Py_XDECREF(fn);
    return r != nullptr;
}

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
}  // namespace

uint64_t now_us() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void on_record_made(Internals &in) noexcept { in.thread_calls = &own_thread_calls; }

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

bool count() noexcept {
    ThreadCalls &t = this_thread();
    if (t.depth > 0) return false;
    t.depth = 1;
    add_call(1);
    return true;
}

void uncount() noexcept {
    ThreadCalls &t = this_thread();
    if (--t.depth == 0) add_call(-1);
}

void park_if_exiting(bool holding) noexcept {
    // (a thread that does not hold the GIL never asks for it once the
    // interpreter finalises, even when the handler did not run; one that
    // holds it then is the thread that finalises)
    if (!exiting() && (holding || !compat::finalizing())) return;
    if (this_thread().runs_exit) return;
    park(holding);
}

namespace {
// The thread's pause that turned the collector off, with the collector
// turned on again; null when none did.
GcPause *suspend_gc_pause() noexcept {
    for (GcPause *p = this_thread().gc_pause; p; p = p->outer)
        if (p->was_enabled) {
            PyGC_Enable();
            p->was_enabled = 0;
            return p;
        }
    return nullptr;
}

// The pause starts anew: it turns the collector off, and on again at its
// end, only when it finds the collector on now.
void resume_gc_pause(GcPause *p) noexcept {
    if (p) p->was_enabled = PyGC_Disable();
}
}  // namespace

GcSuspend::GcSuspend() noexcept : pause_(suspend_gc_pause()) {}

GcSuspend::~GcSuspend() { resume_gc_pause(pause_); }

Released::Released(bool release) noexcept {
    if (!release) return;
    pause_ = suspend_gc_pause();
    state_ = PyEval_SaveThread();
}

Released::~Released() {
    if (!state_) return;
    // never ask for the GIL once the interpreter exits (see the header)
    park_if_exiting(false);
    PyEval_RestoreThread(state_);
    ThreadCalls &t = this_thread();
    t.last_yield = now_us();
    ++t.generation;
    park_if_exiting(true);
    resume_gc_pause(pause_);
}

void yield_if_due() {
    ThreadCalls &t = this_thread();
    const uint64_t now = now_us();
    if (now - t.last_yield < t.interval + kYieldMarginUs) return;
    t.last_yield = now;
    {
        Released let_go;
    }
    t.interval = switch_interval(t.interval);
}

Attached::Attached(PyInterpreterState *interp) noexcept {
    count();  // (a new thread: it counts itself before it looks at exiting)
    park_if_exiting(false);
    PyThreadState *state = PyThreadState_New(interp);
    if (!state) {
        // (no memory: the thread counts as parked, and sleeps)
        park(false);
    }
    PyEval_RestoreThread(state);
    this_thread().last_yield = now_us();
    park_if_exiting(true);
}

Attached::~Attached() {
    PyThreadState_Clear(PyThreadState_Get());
    PyThreadState_DeleteCurrent();
    uncount();
}

void install_hooks() noexcept {
    Internals &in = internals();
    if (in.hooks_installed) return;
    in.hooks_installed = true;
    // (an error here leaves the threads unparked at exit, or the generation
    // unmoved by a collection, nothing else)
    ErrorSetAside set_aside;
    if (!register_with("atexit", nullptr, "register", &on_exit_def)) PyErr_Clear();
    if (!register_with("gc", "callbacks", "append", &on_collection_def)) PyErr_Clear();
    if (!register_with("os", nullptr, "register_at_fork", &after_fork_def, "after_in_child")) PyErr_Clear();
}

Group *current_group() noexcept { return t_group; }
bool on_group_thread() noexcept { return t_group_thread; }

Enter::Enter(Group &g, bool group_thread) : group_(t_group), thread_(t_group_thread) {
    if (!group_thread) g.outer = t_group_thread ? t_group : nullptr;
    t_group = &g;
    t_group_thread = group_thread || t_group_thread;
}

Enter::~Enter() {
    t_group = group_;
    t_group_thread = thread_;
}

bool may_release(interrupt::Yield yield) noexcept {
    return yield == interrupt::Yield::Yes && !t_group_thread;
}

}  // namespace tt::threads
