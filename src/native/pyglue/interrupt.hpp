// Noticing Ctrl-C inside long native loops.
//
// A signal sets a flag that the interpreter acts on only between bytecodes;
// native code that runs for long without returning must look itself. Every
// long loop ticks a Countdown once per step (or once per block of steps, see
// for_blocks); every so many steps it calls check(), which on the thread that
// holds the GIL runs the pending signal handlers (PyErr_CheckSignals) and
// throws what they raise (KeyboardInterrupt for Ctrl-C) as an Interrupted.
// The threads of a parallel_for (pyglue/threads.hpp) cannot run Python: each
// belongs to a Group whose stop flag their check() reads, and the caller's
// thread, which does its own part and then waits for the others, looks at
// the signals for all of them (check_waiting, at least every kWaitMs while
// it waits). When a handler raises there, the caller keeps the error in the
// group and sets the flag; every thread of the group then leaves its part (by
// a Stopped), and parallel_for, once all are joined, throws the kept error on
// the caller's thread.
//
// A look made with Yield::Yes also lets the other Python threads run (and
// parks the thread instead of taking the GIL back once the interpreter
// finalises): the thread room's (pyglue/threads.hpp), which says where a
// loop may yield.
#pragma once

#include "pyglue/common.hpp"

#include <cstdint>
#include <type_traits>

namespace tt::threads {
struct Group;
void uncount() noexcept;
}  // namespace tt::threads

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

// Whether a loop's looks may let the other Python threads run (see above).
enum class Yield : bool { No = false, Yes = true };

// Looks now: throws Interrupted (on the caller's thread outside a group) or
// Stopped (in a group, which is then stopped) when a signal handler raised,
// or on a thread of a stopped group. With Yield::Yes, lets the other Python
// threads run first when the switch interval has passed
// (threads::yield_if_due), which parks the thread (never returns) instead of
// taking the GIL back once the interpreter finalises. The handlers are Python
// code: the thread's generation moves after them (threads::python_ran), and a
// GcPause of the thread is suspended while they run. `counted`, when given,
// is set once the look has counted the thread as inside a call (its owner
// then calls threads::uncount()).
void check(Yield yield = Yield::No, bool *counted = nullptr);

// The caller's look while it waits for its group's threads: true when a
// signal handler raised (the group is then stopped and keeps the error).
// Throws nothing.
bool check_waiting(threads::Group &g) noexcept;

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
        if (__builtin_expect(counted_, 0)) threads::uncount();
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
