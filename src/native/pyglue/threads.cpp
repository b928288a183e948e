// Other threads: letting them run, parking at exit, the per-thread record,
// groups (pyglue/threads.hpp).
#include "pyglue/threads.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pycompat.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/release.hpp"

#include <time.h>
#include <unistd.h>

#if PY_VERSION_HEX >= 0x030D0000
// (exported, declared among the internal headers from 3.13 on)
extern "C" int _PyOS_IsMainThread(void);
#endif

namespace tt::threads {

namespace {
thread_local Group *t_group = nullptr;
thread_local bool t_group_thread = false;

// Where the interpreter ends a thread as it shuts down: inside take_gil,
// by pthread_exit, whose forced unwind runs the cleanups of every frame on
// its way out, the frames of a call of the package among them (objects
// released without the GIL, beside the finalisation). glibc runs the
// cleanup handlers registered the old way (_pthread_cleanup_push) from the
// unwinder's stop function, before each frame is unwound, as soon as the
// frame being unwound lies above the handler's buffer. A buffer off the
// stack lies below every frame for that test, so its handler runs first,
// before any frame is unwound: the thread stops there for good
// (stop_unwound_thread). A thread inside a call of the package has such a
// handler registered from its outermost call on (push_stop, pop_stop).
#if defined(__GLIBC__)
}  // namespace
}  // namespace tt::threads

#include <pthread.h>
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *), void *arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
}
namespace tt::threads {
namespace {
void stop_here(void *) { stop_unwound_thread(); }

// The thread's buffer, on the heap (never in its stack or its TLS, which
// lies in the same block), made at its first call, freed when it ends.
struct StopBuffer {
    _pthread_cleanup_buffer *b = nullptr;
    ~StopBuffer() { delete b; }
};

void push_stop(ThreadCalls &t) noexcept {
    static thread_local StopBuffer own;
    if (!own.b) own.b = new (std::nothrow) _pthread_cleanup_buffer();
    t.stop_buffer = own.b;
    if (own.b) _pthread_cleanup_push(own.b, stop_here, nullptr);
}

void pop_stop(ThreadCalls &t) noexcept {
    if (t.stop_buffer) _pthread_cleanup_pop(static_cast<_pthread_cleanup_buffer *>(t.stop_buffer), 0);
    t.stop_buffer = nullptr;
}
#else
// (elsewhere no unwind passes through the frames of an ended thread)
void push_stop(ThreadCalls &) noexcept {}
void pop_stop(ThreadCalls &) noexcept {}
#endif

// The record's owner keeps one ThreadCalls per thread for the process.
ThreadCalls *own_thread_calls() noexcept {
    static thread_local ThreadCalls t;
    return &t;
}


// The atexit handler (see the header): marks its thread as the one that runs
// the exit (the one the finalisation then runs on), which never parks.
PyObject *on_exit(PyObject *, PyObject *) {
    this_thread().runs_exit = true;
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
    release::after_fork();
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_note_exit_thread", on_exit, METH_NOARGS,
                           "Notes the thread that runs the exit, which native calls never park."};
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
    if (t_.depth++ == 0) push_stop(t_);
}

CallScope::~CallScope() {
    if (--t_.depth == 0) pop_stop(t_);
}

bool count() noexcept {
    ThreadCalls &t = this_thread();
    if (t.depth > 0) return false;
    t.depth = 1;
    push_stop(t);
    return true;
}

void uncount() noexcept {
    ThreadCalls &t = this_thread();
    if (--t.depth == 0) pop_stop(t);
}

void park_if_exiting(bool holding) noexcept {
    // (a thread that holds the GIL while the interpreter finalises is the
    // one that finalises)
    if (holding || !compat::finalizing() || this_thread().runs_exit) return;
    stop_unwound_thread();
}

// Takes the GIL back for `state`.
static void take_back(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // (a forced unwind that no registered handler stopped first)
        stop_unwound_thread();
    }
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
    // never ask for the GIL once the interpreter finalises (see the header)
    park_if_exiting(false);
    take_back(state_);
    ThreadCalls &t = this_thread();
    t.last_yield = now_us();
    ++t.generation;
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
    counted_ = count();  // (a new thread: 1)
    park_if_exiting(false);
    Internals &in = internals();
    PyThreadState *state = nullptr;
    if (in.refuse_thread_states.load() > 0) in.refuse_thread_states.fetch_sub(1);  // (a test's)
    else state = PyThreadState_New(interp);
    if (!state) {
        // (no memory: the scope holds nothing)
        if (counted_) uncount();
        counted_ = false;
        return;
    }
    attached_ = true;
    take_back(state);
    this_thread().last_yield = now_us();
}

Attached::~Attached() {
    if (attached_) {
        PyThreadState_Clear(PyThreadState_Get());
        PyThreadState_DeleteCurrent();
    }
    if (counted_) uncount();
}

void install_hooks() noexcept {
    Internals &in = internals();
    if (in.hooks_installed) return;
    in.hooks_installed = true;
    // (the main thread runs the exit, also when the package is first
    // imported by an exit handler, too late for its own handler to run)
    if (_PyOS_IsMainThread()) this_thread().runs_exit = true;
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

namespace tt {

// Stops the thread's groups, and sleeps until the process ends.
void stop_unwound_thread() noexcept {
    for (threads::Group *g = threads::current_group(); g; g = g->outer) g->stop.store(true, std::memory_order_relaxed);
    for (;;) pause();
}

}  // namespace tt
