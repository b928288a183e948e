// Noticing Ctrl-C inside long native loops, letting the other Python threads
// run meanwhile, and leaving them when the interpreter exits.
//
// A signal sets a flag that the interpreter acts on only between bytecodes;
// native code that runs for long without returning must look itself. Every
// long loop ticks a Countdown once per step (or once per block of steps, see
// for_blocks); every so many steps it calls
// check(), which on the thread that holds the GIL runs the pending signal
// handlers (PyErr_CheckSignals) and throws what they raise (KeyboardInterrupt
// for Ctrl-C) as an Interrupted. The threads of a parallel_for
// (poly/parallel.hpp) cannot run Python: each belongs to a Group whose stop
// flag their check() reads, and the caller's thread, which does its own part
// and then waits for the others, looks at the signals for all of them (at
// least every kWaitMs while it waits). When a handler raises there, the
// caller keeps the error in the group and sets the flag; every thread of the
// group then leaves its part (by a Stopped), and parallel_for, once all are
// joined, throws the kept error on the caller's thread.
//
// Other threads. The eval loop hands the GIL to a thread that waits for it
// every switch interval (sys.getswitchinterval()); a native loop does the
// same at its looks when it was made with Yield::Yes: once the interval has
// passed since the thread last let go, check() releases the GIL and takes it
// back (the interpreter hands it to a waiting thread first). Any Python code
// may run in between, on other threads: it may change or free every list,
// dict, polynomial or variable map it can reach. So a loop yields only where
// it holds nothing another thread could change or free under it (no borrowed
// reference, no cached size, no raw pointer into an object Python code can
// reach), and where the code that called it holds nothing of the sort
// either (every caller of a loop made with Yield::Yes is such a place).
// Loops whose steps call Python code anyway are such places already (that
// code lets the eval loop switch threads); the others keep the GIL. A
// parallel_for made with Yield::Yes lets go of the GIL while its caller
// waits for its threads.
//
// Exit. As the interpreter shuts down it ends every thread that asks for
// the GIL from then on (pthread_exit, a forced unwind through the native
// frames), while the objects those frames would release are torn down. So
// a thread inside a call of the package must never ask for the GIL then.
// The internals record registers an atexit handler (atexit handlers run
// before the shutdown, while the other threads still run): it sets
// Internals::exiting, lets go of the GIL and waits, for a bounded time,
// until every thread inside a call of the package (counted by CallScope at
// the function wrappers, and by a Countdown that looks) has parked. A
// thread parks at its next look, at a yield, or while it waits for its
// group: it stops its group, lets go of the GIL and sleeps until the
// process ends, never touching Python again. A forced unwind that happens
// all the same (a thread the handler did not wait for) passes through every
// catch (...) (TT_PASS_FORCED_UNWIND, pyglue/common.hpp).
#pragma once

#include "pyglue/common.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tt::interrupt {

// The error a signal handler raised, on the caller's thread. A Python error
// like any other, so that every handler that passes on the errors it does
// not know passes it on; the native ways' fallbacks, which drop the errors
// of an attempt, let this one through.
class Interrupted : public nb::python_error {
  public:
    Interrupted() = default;  // (takes the error that is set)
    explicit Interrupted(nb::python_error &&e) noexcept : nb::python_error(std::move(e)) {}
};

// Thrown on a thread of a stopped group: the thread leaves its part.
struct Stopped {};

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
Group *current_group();
bool on_group_thread();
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

// Whether a loop's looks may let the other Python threads run (see above).
enum class Yield : bool { No = false, Yes = true };

// What the package knows of each thread, once per process (every module
// reaches the same one through the internals record).
struct ThreadCalls {
    int depth = 0;             // CallScopes and looking Countdowns open (0: not counted)
    uint64_t last_yield = 0;   // when the thread last let go of the GIL (microseconds, monotonic)
    uint64_t interval = 5000;  // sys.getswitchinterval() (microseconds), read again at each yield
    // the thread's generation (see threads::generation)
    uint64_t generation = 0;
};
ThreadCalls &this_thread() noexcept;

// The thread counts as inside a call of the package while one is open (the
// atexit handler waits for such threads to park). Only with the GIL held.
class CallScope {
  public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    ThreadCalls &t_;
};

// Looks now: throws Interrupted (on the caller's thread outside a group) or
// Stopped (in a group, which is then stopped) when a signal handler raised,
// or on a thread of a stopped group. With Yield::Yes, lets the other Python
// threads run first when the switch interval has passed (see above). Parks
// the thread (never returns) when the interpreter is exiting. `counted`, when
// given, is set once the look has counted the thread as inside a call (its
// owner then calls uncount()).
void check(Yield yield = Yield::No, bool *counted = nullptr);
void uncount() noexcept;

// Releases the GIL for the scope when `release` (another thread may run
// any Python code meanwhile); takes it back at the end, or parks the thread
// if the interpreter is exiting by then.
class Released {
  public:
    explicit Released(bool release) noexcept;
    ~Released();
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

  private:
    PyThreadState *state_ = nullptr;
};

// Whether a parallel_for made with `yield` may let go of the GIL while it
// waits on this thread (not on a group's thread).
bool may_release(Yield yield) noexcept;

// The caller's look while it waits for its group's threads: true when a
// signal handler raised (the group is then stopped and keeps the error).
// Parks the thread when the interpreter is exiting. Throws nothing else.
bool check_waiting(Group &g) noexcept;

// Stops the thread's groups, lets go of the GIL (held when `holding`) and
// sleeps until the process ends.
[[noreturn]] void park(bool holding) noexcept;

// How often the caller's thread looks while it waits (milliseconds).
constexpr int kWaitMs = 50;

// Steps between two looks: for loops of native steps (each well under a
// microsecond: a look every few milliseconds at most), and for loops whose
// steps call into Python.
constexpr uint32_t kNativeSteps = 1u << 14;
constexpr uint32_t kPythonSteps = 16;

// A loop's countdown to its next look: tick() once per step.
class Countdown {
  public:
    explicit Countdown(uint32_t every = kNativeSteps, Yield yield = Yield::No)
        : every_(every), left_(every), yield_(yield) {}
    explicit Countdown(Yield yield) : Countdown(kNativeSteps, yield) {}
    ~Countdown() {
        if (__builtin_expect(counted_, 0)) uncount();
    }
    Countdown(const Countdown &) = delete;
    Countdown &operator=(const Countdown &) = delete;

    void tick() {
        if (__builtin_expect(--left_ == 0, 0)) {
            left_ = every_;
            look();
        }
    }
    // `n` steps at once.
    void tick(uint64_t n) {
        if (__builtin_expect(n >= left_, 0)) {
            left_ = every_;
            look();
        } else {
            left_ -= (uint32_t)n;
        }
    }
    // The end of the next block of steps of a loop that is at `i` and ends at
    // `end`, the block counted at once (see for_blocks).
    template <class I>
    I block(I i, I end) {
        const uint64_t left = (uint64_t)end - (uint64_t)i;
        const I stop = left > every_ ? (I)(i + (I)every_) : end;
        tick((uint64_t)stop - (uint64_t)i);
        return stop;
    }

  private:
    void look() { check(yield_, counted_ ? nullptr : &counted_); }

    uint32_t every_, left_;
    Yield yield_;
    bool counted_ = false;
};

// For loops of very cheap steps, where even a tick per step costs:
// step(i) for i = a .. b - 1, counted a block at a time, so that the loop
// looks between blocks and its steps stay as they were. A step that returns
// a bool ends the loop when it returns false; for_blocks then returns false
// (true when every step ran). A step that returns an index takes the steps
// up to it at once: the loop goes on from there (for loops over runs of
// steps).
template <class I, class F>
__attribute__((always_inline)) inline bool for_blocks(Countdown &ticks, I a, I b, F &&step) {
    using R = decltype(step(a));
    for (I i = a; i < b;)
        for (const I stop = ticks.block(i, b); i < stop;) {
            if constexpr (std::is_same_v<R, bool>) {
                if (!step(i)) return false;
                ++i;
            } else if constexpr (std::is_same_v<R, I>) {
                i = step(i);
            } else {
                step(i);
                ++i;
            }
        }
    return true;
}

}  // namespace tt::interrupt
