// Noticing Ctrl-C inside long native loops (pyglue/interrupt.hpp).
#include "pyglue/interrupt.hpp"

#include "pyglue/threads.hpp"

namespace tt::interrupt {

namespace {
// PyErr_CheckSignals(): runs the pending signal handlers (Python code, on
// the main thread; and, on some versions, a collection the interpreter has
// due), which may hand the GIL on. So the generation moves, and the
// thread's GcPause is suspended meanwhile.
int check_signals() noexcept {
    int r;
    {
        threads::GcSuspend suspend;
        r = PyErr_CheckSignals();
    }
    threads::python_ran();
    return r;
}
}  // namespace

void check(Yield yield, bool *counted) {
    threads::Group *g = threads::current_group();
    if (threads::on_group_thread()) {
        // (no Python here: the caller's thread looks for the group)
        if (g && g->stopped()) throw Stopped{};
        return;
    }
    if (counted && threads::count()) *counted = true;
    if (yield == Yield::Yes) threads::yield_if_due();
    if (check_signals() == 0) return;
    if (!g) throw Interrupted();
    g->error.reset(new nb::python_error());
    g->stop.store(true, std::memory_order_relaxed);
    throw Stopped{};
}

bool check_waiting(threads::Group &g) noexcept {
    if (threads::on_group_thread()) {
        // a group made on a group's thread: it stops with the outer one
        if (g.outer && g.outer->stopped()) g.stop.store(true, std::memory_order_relaxed);
        return false;
    }
    if (g.stop.load(std::memory_order_relaxed) || check_signals() == 0) return false;
    try {
        g.error.reset(new nb::python_error());
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        // (no memory for the record: the error stays set, and the caller
        // raises it from there)
    }
    g.stop.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace tt::interrupt
