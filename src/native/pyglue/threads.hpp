// Other threads: what a call that lets them run may rely on.
#pragma once

#include "pyglue/interrupt.hpp"

#include <cstdint>

namespace tt::threads {

// The thread's generation: moves whenever Python code may have run on this
// thread or beside it (the thread let go of the GIL, or called into code
// that may run Python code). What a call keeps across such a point and does
// not own (a lookup, a check of a name) is read again when the generation
// has moved since it was kept.
inline uint64_t generation() noexcept { return interrupt::this_thread().generation; }
// Called after a call into code that may have run Python code.
inline void python_ran() noexcept { ++interrupt::this_thread().generation; }

}  // namespace tt::threads
