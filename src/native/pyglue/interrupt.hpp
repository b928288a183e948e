// Noticing Ctrl-C inside long native loops.
//
// A signal sets a flag that the interpreter acts on only between bytecodes;
// native code that runs for long without returning must look itself. Every
// long loop ticks a Countdown once per step (or once per block of steps, see
// Countdown::block); every so many steps it calls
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
#pragma once

#include "pyglue/common.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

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

// Looks now: throws Interrupted (on the caller's thread outside a group) or
// Stopped (in a group, which is then stopped) when a signal handler raised,
// or on a thread of a stopped group.
void check();

// The caller's look while it waits for its group's threads: true when a
// signal handler raised (the group is then stopped and keeps the error).
// Never throws.
bool check_waiting(Group &g) noexcept;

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
    explicit Countdown(uint32_t every = kNativeSteps) : every_(every), left_(every) {}
    void tick() {
        if (__builtin_expect(--left_ == 0, 0)) {
            left_ = every_;
            check();
        }
    }
    // `n` steps at once.
    void tick(uint64_t n) {
        if (__builtin_expect(n >= left_, 0)) {
            left_ = every_;
            check();
        } else {
            left_ -= (uint32_t)n;
        }
    }
    // For loops of very cheap steps, where even a tick per step costs: the
    // end of the next block of steps of a loop that is at `i` and ends at
    // `end`, the block counted at once. The loop looks between blocks and its
    // steps stay as they were:
    //
    //     for (size_t i = a; i < b;)
    //         for (const size_t stop = ticks.block(i, b); i < stop; ++i) { ... }
    size_t block(size_t i, size_t end) {
        const size_t stop = end - i > every_ ? i + every_ : end;
        tick(stop - i);
        return stop;
    }

  private:
    uint32_t every_, left_;
};

}  // namespace tt::interrupt
