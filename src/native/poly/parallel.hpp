// Running parts of a native computation on several threads.
//
// Whatever runs on the extra threads must not touch Python: no object, no
// reference count, no error indicator (the caller keeps the GIL, unless the
// parts allow it to let go while it waits; see parallel_for). The parts' long loops
// tick an interrupt::Countdown, and Ctrl-C stops them all (see
// pyglue/interrupt.hpp).
#pragma once

#include "pyglue/interrupt.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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
// part, when no thread can be had); returns when all are done. An exception
// of a part is thrown on the caller's thread once every part is done (the
// first part's that failed, in order of parts). A signal handler that raises
// meanwhile (Ctrl-C) stops every part at its next look; its error is thrown
// once all are joined. With Yield::Yes the caller lets go of the GIL while
// it waits for the other parts (see pyglue/interrupt.hpp): only for parts
// that read nothing another thread's Python code could change or free.
template <class F>
void parallel_for(int parts, F &&fn, interrupt::Yield yield = interrupt::Yield::No) {
    if (parts <= 1) {
        if (parts == 1) fn(0);
        return;
    }
    interrupt::Group group;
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
        } TT_PASS_FORCED_UNWIND catch (...) {
            errors[(size_t)k] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve((size_t)parts - 1);
    {
        interrupt::Enter caller(group, false);
        for (int k = 1; k < parts; ++k) {
            try {
                pool.emplace_back([&, k] {
                    {
                        interrupt::Enter own(group, true);
                        part(k);
                    }
                    std::lock_guard<std::mutex> lock(m);
                    ++finished;
                    cv.notify_one();
                });
                started[(size_t)k] = 1;
            } TT_PASS_FORCED_UNWIND catch (...) {
                // (no thread: the caller runs the part below)
            }
        }
        part(0);
        for (int k = 1; k < parts; ++k)
            if (!started[(size_t)k] && !group.stopped()) part(k);
        // the caller looks at the signals while it waits, and lets the
        // other Python threads run meanwhile where the parts allow it
        const bool release = interrupt::may_release(yield);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (finished == (int)pool.size()) break;
            }
            bool done;
            {
                interrupt::Released let_go(release);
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
        if (interrupt::on_group_thread()) throw interrupt::Stopped{};
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native threads stopped without an error");
        throw interrupt::Interrupted();
    }
    for (const std::exception_ptr &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace tt
