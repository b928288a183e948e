// Other threads: letting them run, leaving them at exit, what the package
// knows of each thread, and running parts of a native computation on
// threads of its own.
//
// Letting go. The eval loop hands the GIL to a thread that waits for it
// every switch interval (sys.getswitchinterval()). Native code hands it on
// only through Released, the one scope that lets go of the GIL and takes it
// back: a loop's look made with interrupt::Yield::Yes (yield_if_due, once
// the interval has passed since the thread last let go), the caller of a
// parallel_for while it waits for its threads, the helper that frees what
// stopped calls left (pyglue/release.hpp). Any Python code may run meanwhile, on
// other threads: it may change or free every list, dict, polynomial or
// variable map it can reach. So a call lets go only where it holds nothing
// another thread could change or free under it (no borrowed reference, no
// cached size, no raw pointer into an object Python code can reach). What it
// keeps across such a point and does not own is read again when the thread's
// generation (generation() below) has moved. The types say it: a function
// that may let go takes the term stores it reads as a poly::Held (a share
// it holds for its whole run; a plain reference to a store gives none),
// and its Python objects as its own references. No process-wide setting
// stays changed across a let-go: a GcPause is suspended meanwhile
// (GcSuspend below).
//
// Exit. A program's exit handlers run while every thread still runs: they
// may wait for threads inside calls of the package, and start new ones.
// Once the interpreter finalises (after the last exit handler), it ends every
// other thread that asks for the GIL (pthread_exit, a forced unwind through
// the native frames), while the objects those frames would release are torn
// down. So a thread inside a call of the package stops only there, where it
// would otherwise touch an interpreter that finalises, and for good: it
// never asks for the GIL once the interpreter finalises (park_if_exiting, at
// the end of a Released, at a look, before an Attached takes the GIL; it
// stops its groups and sleeps until the process ends), and one that the
// interpreter ends all the same (inside Python code a call of the package
// runs, a coefficient's arithmetic, or as it asks for the GIL) sleeps there
// before any of its frames is unwound (CallScope; elsewhere
// TT_STOP_IF_FORCED_UNWIND in every catch (...), pyglue/common.hpp). The
// thread that runs the exit handlers runs the finalisation too, and never
// parks (the package's atexit handler marks it: its calls run to their end).
//
// Groups. The threads of a parallel_for cannot run Python: each belongs to a
// Group whose stop flag their interrupt::check() reads, and the caller's
// thread, which does its own part and then waits for the others, looks at
// the signals for all of them (interrupt::check_waiting, at least every
// interrupt::kWaitMs while it waits).
#pragma once

#include "pyglue/interrupt.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tt {
struct GcPause;
}

namespace tt::threads {

// What the package knows of each thread, once per process (every module
// reaches the same one through the internals record).
struct ThreadCalls {
    int depth = 0;             // CallScopes and looking Countdowns open (0: not counted)
    uint64_t last_yield = 0;   // when the thread last let go of the GIL (microseconds, monotonic)
    uint64_t interval = 5000;  // sys.getswitchinterval() (microseconds), read again at each yield
    // the thread's generation (see generation())
    uint64_t generation = 0;
    // the thread that runs the exit handlers and the finalisation (the main
    // thread, and the one the atexit handler runs on): never parked
    bool runs_exit = false;
    // the handler that stops the thread when the interpreter ends it, while
    // registered (from the outermost call of the thread on; see threads.cpp)
    void *stop_buffer = nullptr;
    // the innermost GcPause open on the thread (pyglue/pyutil.hpp), or null
    GcPause *gc_pause = nullptr;
};
ThreadCalls &this_thread() noexcept;

// The thread's generation: moves whenever Python code may have run on this
// thread or beside it (the thread let go of the GIL, called into code that
// may run Python code, or ran a collection of the cyclic collector, whose
// finalisers are Python code). What a call keeps across such a point and
// does not own (a lookup, a check of a name) is read again when the
// generation has moved since it was kept.
inline uint64_t generation() noexcept { return this_thread().generation; }
// Called after a call into code that may have run Python code.
inline void python_ran() noexcept { ++this_thread().generation; }

// The thread counts as inside a call of the package while one is open: it
// stops for good, before any frame is unwound, when the interpreter ends it
// as it finalises (see the header).
class CallScope {
  public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    ThreadCalls &t_;
};
// Counts the thread as inside a call unless it is already (true when it
// counted it: the caller then calls uncount()).
bool count() noexcept;
void uncount() noexcept;

// Parks the thread (never returns) when it does not hold the GIL
// (`holding` false), the interpreter finalises and the thread is not the one
// that runs the exit: it would be ended as it asks for the GIL. A thread that
// holds the GIL is never parked (then it is the one that finalises).
void park_if_exiting(bool holding) noexcept;

// The collector's setting is the process's: a GcPause of the thread (which
// turned the collector off) is suspended for the scope, the collector on
// again, wherever other threads may run Python code (they would see it off,
// and a gc.disable() of theirs would be undone when the pause ends). At the
// end the pause starts anew from the setting as it is then: a disable made
// meanwhile by another thread stays. Released and the looks at the signals
// suspend it; nothing else lets go of the GIL.
class GcSuspend {
  public:
    GcSuspend() noexcept;
    ~GcSuspend();
    GcSuspend(const GcSuspend &) = delete;
    GcSuspend &operator=(const GcSuspend &) = delete;

  private:
    GcPause *pause_ = nullptr;  // the pause that had turned the collector off
};

// Releases the GIL for the scope when `release` (another thread may run any
// Python code meanwhile); takes it back at the end (parking the thread
// instead when the interpreter finalises), moves the generation. The
// thread's GcPause is suspended meanwhile (see GcSuspend).
class Released {
  public:
    explicit Released(bool release = true) noexcept;
    ~Released();
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

  private:
    PyThreadState *state_ = nullptr;
    GcPause *pause_ = nullptr;  // suspended (see GcSuspend)
};

// Lets the other Python threads run (a Released) when a little more than the
// switch interval has passed since this thread last did. With the GIL held.
void yield_if_due();

// Microseconds on the monotonic clock.
uint64_t now_us() noexcept;

// A native thread of the package that takes the GIL, for the scope, with a
// thread state of its own: counted as inside a call, and parked instead of
// taking the GIL once the interpreter finalises. attached() is false when no
// thread state could be had (the scope then holds nothing: no GIL).
class Attached {
  public:
    explicit Attached(PyInterpreterState *interp) noexcept;
    ~Attached();
    Attached(const Attached &) = delete;
    Attached &operator=(const Attached &) = delete;
    bool attached() const noexcept { return attached_; }

  private:
    bool counted_ = false, attached_ = false;
};

// Runs fn() on a native thread of its own, detached (it never touches
// Python unless it attaches: see Attached); false, fn not run, when no
// thread can be had.
template <class F>
bool detached(F &&fn) noexcept {
    try {
        std::thread(std::forward<F>(fn)).detach();
        return true;
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        return false;
    }
}

// Registers the atexit handler (which marks the thread that runs the exit),
// the collector's callback (see above) and
// what the child of a fork forgets (the parent's other threads).
// Called once the package is being imported (not from a deallocator); does
// it once per process. Never raises.
void install_hooks() noexcept;

// ---- groups ----------------------------------------------------------------

// The threads of one parallel_for. `outer` is the group of the thread that
// made it, when that thread is itself one of a group's.
struct Group {
    std::atomic<bool> stop{false};
    Group *outer = nullptr;
    // the error that stopped the group (made and dropped on the caller's
    // thread, which holds the GIL)
    std::unique_ptr<nb::python_error> error;

    bool stopped() const {
        for (const Group *g = this; g; g = g->outer)
            if (g->stop.load(std::memory_order_relaxed)) return true;
        return false;
    }
};

// The group of the current thread and whether the thread is one of the
// group's own (true) or its caller (false); null outside a parallel_for.
Group *current_group() noexcept;
bool on_group_thread() noexcept;
// Enters `g` on this thread (as one of its threads, or as its caller) until
// the scope ends.
class Enter {
  public:
    Enter(Group &g, bool group_thread);
    ~Enter();
    Enter(const Enter &) = delete;
    Enter &operator=(const Enter &) = delete;

  private:
    Group *group_;
    bool thread_;
};

// Whether a parallel_for made with `yield` may let go of the GIL while it
// waits on this thread (not on a group's thread).
bool may_release(interrupt::Yield yield) noexcept;

}  // namespace tt::threads

namespace tt {

// The threads a large native computation may use: as many as the process
// may run on (its CPU affinity, where the system tells it; the machine's
// threads otherwise), at most 4.
inline int hardware_threads() {
    size_t hw = std::thread::hardware_concurrency();
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) hw = (size_t)CPU_COUNT(&allowed);
#endif
    return (int)std::min<size_t>(hw ? hw : 1, 4);
}

// Runs fn(k) for k = 0 .. parts - 1, part 0 on the caller's thread and each
// other on a thread of its own (on the caller's thread too, after its own
// part, when no thread can be had); returns when all are done. Whatever
// runs on the extra threads must not touch Python: no object, no reference
// count, no error indicator; their long loops tick an interrupt::Countdown.
// An exception of a part is thrown on the caller's thread once every part
// is done (the first part's that failed, in order of parts). A signal
// handler that raises meanwhile (Ctrl-C) stops every part at its next look;
// its error is thrown once all are joined. With Yield::Yes the caller lets
// go of the GIL while it waits for the other parts: only for parts that
// read nothing another thread's Python code could change or free.
template <class F>
void parallel_for(int parts, F &&fn, interrupt::Yield yield = interrupt::Yield::No) {
    if (parts <= 1) {
        if (parts == 1) fn(0);
        return;
    }
    threads::Group group;
    std::vector<std::exception_ptr> errors((size_t)parts);
    std::vector<char> started((size_t)parts, 0);
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    const auto part = [&](int k) {
        try {
            fn(k);
        } catch (const interrupt::Stopped &) {
            group.stop.store(true, std::memory_order_relaxed);
        } catch (...) {
            TT_STOP_IF_FORCED_UNWIND();
            errors[(size_t)k] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve((size_t)parts - 1);
    {
        threads::Enter caller(group, false);
        for (int k = 1; k < parts; ++k) {
            try {
                pool.emplace_back([&, k] {
                    {
                        threads::Enter own(group, true);
                        part(k);
                    }
                    std::lock_guard<std::mutex> lock(m);
                    ++finished;
                    cv.notify_one();
                });
                started[(size_t)k] = 1;
            } catch (...) {
                TT_STOP_IF_FORCED_UNWIND();
                // (no thread: the caller runs the part below)
            }
        }
        part(0);
        for (int k = 1; k < parts; ++k)
            if (!started[(size_t)k] && !group.stopped()) part(k);
        // the caller looks at the signals while it waits, and lets the
        // other Python threads run meanwhile where the parts allow it
        const bool release = threads::may_release(yield);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (finished == (int)pool.size()) break;
            }
            bool done;
            {
                threads::Released let_go(release);
                std::unique_lock<std::mutex> lock(m);
                done = cv.wait_for(lock, std::chrono::milliseconds(interrupt::kWaitMs),
                                   [&] { return finished == (int)pool.size(); });
            }
            if (done) break;
            interrupt::check_waiting(group);
        }
    }
    for (std::thread &t : pool) t.join();
    if (group.error) throw interrupt::Interrupted(std::move(*group.error));
    if (group.stop.load(std::memory_order_relaxed)) {
        // (stopped with an outer group, or the error could not be kept)
        if (threads::on_group_thread()) throw interrupt::Stopped{};
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native threads stopped without an error");
        throw interrupt::Interrupted();
    }
    for (const std::exception_ptr &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace tt
