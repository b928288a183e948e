// Letting go of the partial results of a call that stopped part way.
//
// A long call that Ctrl-C stops, or that fails, holds what it made so far:
// the combinations of a forall, say, a list of tens of millions of tuples.
// Freeing that at once takes about a quarter of the time it took to make,
// all before the exception reaches the caller. later() takes such a
// container over instead and a thread of the package's own frees it, a
// slice of about a millisecond at a time, letting go of the GIL between two
// slices (pyglue/threads.hpp): the exception reaches the caller at once, and
// the memory comes back within moments whatever the program does next
// (Python code, a sleep, a wait, the next call, on any thread). The thread
// starts when the queue gets its first container and ends once it is empty.
// A container that is small, or that someone else also holds, is let go at
// once, as before.
#pragma once

#include "pyglue/common.hpp"

#include <exception>

namespace tt::release {

// Takes `o` over and lets it go: a large exact list or dict held by no one
// else a slice at a time later, anything else now. Never throws; keeps the
// error indicator as it finds it.
void later(nb::object o) noexcept;

// In the child of a fork (with the GIL): the parent's thread that drained the
// queue is gone; a new one takes over what is left.
void after_fork() noexcept;

// Hands `o` to later() when the scope is left by an exception (the partial
// results of a call that stopped), else leaves it alone.
class OnThrow {
  public:
    explicit OnThrow(nb::object &o) : o_(o), uncaught_(std::uncaught_exceptions()) {}
    ~OnThrow() {
        if (std::uncaught_exceptions() > uncaught_) later(std::move(o_));
    }
    OnThrow(const OnThrow &) = delete;
    OnThrow &operator=(const OnThrow &) = delete;

  private:
    nb::object &o_;
    int uncaught_;
};

}  // namespace tt::release
