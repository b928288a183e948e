// The guard of every native recursion against running out of C stack
// (pyglue/stack.hpp).
#include "pyglue/stack.hpp"

#include "pyglue/common.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace tt {

namespace detail {

char *find_stack_floor() noexcept {
    char *here = (char *)__builtin_frame_address(0);
    void *addr = nullptr;
    size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &addr, &size) != 0) addr = nullptr;
        pthread_attr_destroy(&attr);
    }
    char *low = (char *)addr;
    // What is left below this frame; unknown: assume a small thread stack.
    size_t left = (low && here > low && here <= low + size) ? (size_t)(here - low) : (size_t)256 << 10;
    if (!low) size = left;
    // The reserve: an eighth of the stack, at least 64 KiB, at most 1 MiB
    // (the interpreter's frames and the error's handling on the way out).
    size_t reserve = std::clamp(size / 8, (size_t)64 << 10, (size_t)1 << 20);
    if (left <= reserve) return here;  // already deep: every further level refuses
    return here - (left - reserve);
}

}  // namespace detail

int enter_native(const char *where) noexcept {
    if (!stack_exhausted()) return 0;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
}

void check_stack(const char *where) {
    if (enter_native(where) < 0) throw_py();
}

}  // namespace tt
