// The guard of every native recursion (the adapter's conversions, node
// substitution, extraction, printing): before going one level deeper, the
// code checks the C stack itself, so that any depth, at any recursion limit,
// ends in RecursionError instead of overflowing the stack. The interpreter's
// own counter (sys.getrecursionlimit) is not consumed by these levels: a
// model a few thousand levels deep compiles at the default limit, as far as
// the thread's stack reaches.
#pragma once

#include <Python.h>

namespace tt {

namespace detail {
// The lowest stack address the native code goes down to on this thread:
// the thread's stack end plus a reserve for the interpreter code and the
// error handling that run below the last check.
char *find_stack_floor() noexcept;
inline char *stack_floor() noexcept {
    static thread_local char *floor = nullptr;
    if (!floor) floor = find_stack_floor();
    return floor;
}
}  // namespace detail

// Whether the C stack has reached the reserve.
inline bool stack_exhausted() noexcept {
    return (char *)__builtin_frame_address(0) < detail::stack_floor();
}

// Sets RecursionError "maximum recursion depth exceeded<where>" (where
// starts with a space, like the interpreter's " while calling a Python
// object") and returns -1 when the stack has reached the reserve; 0
// otherwise.
int enter_native(const char *where) noexcept;

// The same, throwing the error as a C++ exception.
void check_stack(const char *where);

}  // namespace tt
