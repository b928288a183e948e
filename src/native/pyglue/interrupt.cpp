// Noticing Ctrl-C inside long native loops (pyglue/interrupt.hpp).
#include "pyglue/interrupt.hpp"

namespace tt::interrupt {

namespace {
thread_local Group *t_group = nullptr;
thread_local bool t_group_thread = false;
}  // namespace

Group *current_group() { return t_group; }
bool on_group_thread() { return t_group_thread; }

Enter::Enter(Group &g, bool group_thread) : group_(t_group), thread_(t_group_thread) {
    if (!group_thread) g.outer = t_group_thread ? t_group : nullptr;
    t_group = &g;
    t_group_thread = group_thread || t_group_thread;
}

Enter::~Enter() {
    t_group = group_;
    t_group_thread = thread_;
}

void check() {
    Group *g = t_group;
    if (t_group_thread) {
        // (no Python here: the caller's thread looks for the group)
        if (g && g->stopped()) throw Stopped{};
        return;
    }
    if (PyErr_CheckSignals() == 0) return;
    if (!g) throw Interrupted();
    g->error.reset(new nb::python_error());
    g->stop.store(true, std::memory_order_relaxed);
    throw Stopped{};
}

bool check_waiting(Group &g) noexcept {
    if (t_group_thread) {
        // a group made on a group's thread: it stops with the outer one
        if (g.outer && g.outer->stopped()) g.stop.store(true, std::memory_order_relaxed);
        return false;
    }
    if (g.stop.load(std::memory_order_relaxed) || PyErr_CheckSignals() == 0) return false;
    try {
        g.error.reset(new nb::python_error());
    } catch (...) {
        // (no memory for the record: the error stays set, and the caller
        // raises it from there)
    }
    g.stop.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace tt::interrupt
