// The threaded sum of a run (see engine/run.cpp).
//
// A large sum of sums is built by several threads, each taking a share
// of the outermost loop's steps into a buffer of its own, the buffers
// then put in the accumulator in the order of the steps. What a worker
// does is exactly what the caller's thread does for the same steps, with
// the same bindings; the first step is taken by the caller's thread
// alone, to make the registrations and bindings the other steps mostly
// only read. A worker leaves to the caller's thread, from the step where
// it meets it on, everything that only that thread may do or that could
// differ from a serial run: a variable not yet registered, an element
// binding not yet made, any arithmetic of the host's, any value other
// than a product of leaves, any error. Then, after the workers, the
// caller's thread takes the steps each left, in their place. From the
// first step on every element bound inside the loops keeps its value
// between steps (a binding that was there is put back on leaving a
// loop), so a worker's steps see the same bindings as the serial run.
#include "engine/runner.hpp"

#include "pyglue/threads.hpp"

namespace tt::engine::detail {

int Runner::threads_for(const Node &n) const {
    const int set = internals().engine_threads;
    if (set > 0) return set;
    if (loop_total(n, (uint64_t)1 << 40) < kParallelFrom) return 1;
    return hardware_threads();
}

inline void Runner::run_share(const Node &n) noexcept {
    const Node &operand = p_.nodes[n.kids[2]];
    Val acc;
    stop_ = to_;
    for (int64_t x = from_; x < to_; ++x) {
        const size_t elems = buf_.elems, terms = buf_.terms;
        const Room room = room_;
        const Num c = acc.c;
        const int64_t order = acc.order;
        const Flat flat = flat_;
        try {
            ticks_.tick();
            bind(n.ref, x);
            if (n.cond >= 0 && !test(n.cond)) continue;
            sum_into(operand, acc);
        } catch (...) {
            TT_STOP_IF_FORCED_UNWIND();
            buf_.truncate(terms, elems);
            room_ = room;
            acc.c = c;
            acc.order = order;
            flat_ = flat;
            stop_ = x;
            break;
        }
    }
    share_c_ = acc.c;
    share_order_ = acc.order;
}

inline void Runner::put_block(Terms &dst, const int64_t *keys, size_t elems, const uint64_t *offs, uint64_t first,
                              const uint8_t *sizes, const Num *vals, size_t count) {
    const Terms::Unfilled to = dst.extend_unfilled(count, elems);
    if (elems) std::memcpy(to.elems, keys, elems * sizeof(int64_t));
    if (count) std::memcpy((void *)to.vals, (const void *)vals, count * sizeof(Num));
    uint64_t e = to.first_elem;
    for (size_t i = 0; i < count; ++i) {
        to.offs[i] = sizes ? e : to.first_elem + (offs[i] - first);
        if (sizes) e += sizes[i];
    }
}

void Runner::put_share(Terms &dst, const Runner &w, interrupt::Countdown &ticks) {
    const Room &r = w.room_;
    for (size_t a = 0; a < r.used_terms;) {
        const size_t b = std::min(r.used_terms, a + TermBuf::kBlockTerms);
        const uint64_t from = r.at.offs[a], to = b < r.used_terms ? r.at.offs[b] : r.at.first_elem + r.used_elems;
        put_block(dst, r.at.elems + (from - r.at.first_elem), (size_t)(to - from), r.at.offs + a, from, nullptr,
                  r.at.vals + a, b - a);
        ticks.tick(b - a);
        a = b;
    }
    for (const TermBuf::Block &b : w.buf_.blocks) {
        put_block(dst, b.elems.data(), b.elems.size(), nullptr, 0, b.sizes.data(), b.vals.data(), b.vals.size());
        ticks.tick(b.vals.size());
    }
}

void Runner::sum_parallel(const Node &n, Val &acc, int threads, std::unique_ptr<uint64_t[]> &hashes) {
    const Node &operand = p_.nodes[n.kids[2]];
    const int64_t lo = index(n.kids[0]), hi = index(n.kids[1]);
    int64_t steps;
    if (__builtin_sub_overflow(hi, lo, &steps) || steps < 3) {
        sum_into(n, acc);
        return;
    }
    const Slot saved = slots_[n.ref];
    // one step as loop() takes it; true when it put terms in
    size_t step_terms = 0, step_elems = 0;  // (of the last step taken)
    const auto step = [&](int64_t x) {
        bind(n.ref, x);
        if (n.cond >= 0 && !test(n.cond)) return false;
        const size_t terms = acc.t->size(), elems = acc.t->elem_count();
        sum_into(operand, acc);
        step_terms = acc.t->size() - terms;
        step_elems = acc.t->elem_count() - elems;
        return step_terms > 0;
    };
    int64_t next = lo;
    while (next < hi && !step(next)) ++next;
    if (next < hi) ++next;
    const int64_t rest = hi - next;
    const int parts = (int)std::min<int64_t>(threads, rest);
    if (parts <= 1) {
        for (int64_t x = next; x < hi; ++x) step(x);
    } else {
        // room in the accumulator for each share: what the first step
        // made, per step
        if ((unsigned __int128)step_elems * (uint64_t)rest > ((unsigned __int128)1 << 32)) step_terms = step_elems = 0;
        const size_t kept = acc.t->size(), kept_elems = acc.t->elem_count();
        hashes.reset(new uint64_t[kept + step_terms * (size_t)rest]);
        for (size_t i = 0; i < kept; ++i) {
            const poly::KeyView k = acc.t->key(i);
            hashes[i] = Terms::hash(k.data, k.size);
        }
        const Terms::Unfilled room = acc.t->extend_unfilled(step_terms * (size_t)rest, step_elems * (size_t)rest);
        std::vector<std::unique_ptr<Runner>> shares;
        for (int k = 0; k < parts; ++k) {
            Runner *w = new Runner(*this, WorkerOf{});
            shares.emplace_back(w);
            w->from_ = next + (int64_t)((__int128)rest * k / parts);
            w->to_ = next + (int64_t)((__int128)rest * (k + 1) / parts);
            w->stop_ = w->from_;  // (until it runs)
            const size_t before = (size_t)(w->from_ - next), mine = (size_t)(w->to_ - w->from_);
            w->room_.at = {room.elems + step_elems * before, room.offs + step_terms * before,
                           room.vals + step_terms * before, room.first_elem + step_elems * before};
            w->room_.hashes = hashes.get() + kept + step_terms * before;
            w->room_.terms = step_terms * mine;
            w->room_.elems = step_elems * mine;
        }
        try {
            // (the shares read only the plan, the arrays it holds and their
            // rooms: the caller lets the other Python threads run meanwhile)
            parallel_for(parts, [&](int k) { shares[(size_t)k]->run_share(n); }, interrupt::Yield::Yes);
        } catch (...) {
            TT_STOP_IF_FORCED_UNWIND();
            acc.t->truncate(kept, kept_elems);  // (Ctrl-C: the rooms are not all filled)
            throw;
        }
        bool exact = true;
        for (const std::unique_ptr<Runner> &w : shares)
            exact = exact && w->stop_ == w->to_ && !w->room_.spilled && w->room_.used_terms == w->room_.terms &&
                    w->room_.used_elems == w->room_.elems;
        TermsRef made;  // (the store the rooms are in, while they are copied)
        // (the copies are the run's own, as the rooms were: they look, and
        // let the other Python threads run, between blocks of terms)
        interrupt::Countdown ticks(interrupt::Yield::Yes);
        if (!exact) {
            poly::let_go_array(hashes, kept + step_terms * (size_t)rest);
            // each share's terms (in its room, then in its buffer) and the
            // steps it left, in order, into a new store
            made = acc.t;
            made->truncate(kept, kept_elems);  // (the rooms stay where they are until `made` goes)
            acc.t = TermsRef(Terms::create());
            acc.t->set_building(true);
            acc.t->reserve(made->size() + step_terms * (size_t)rest, kept_elems + step_elems * (size_t)rest, false);
            for (size_t i = 0; i < kept; ++i) {
                const poly::KeyView k = made->key(i);
                acc.t->append_unindexed(k.data, k.size, made->value(i));
            }
        }
        for (const std::unique_ptr<Runner> &w : shares) {
            if (!exact) put_share(*acc.t, *w, ticks);
            acc.c = plus_num(acc.c, w->share_c_);
            if (w->share_order_ > acc.order) acc.order = w->share_order_;
            flat_.count += w->flat_.count;
            flat_.largest = std::max(flat_.largest, w->flat_.largest);
            if ((unsigned __int128)flat_.count * flat_.largest >= ((unsigned __int128)1 << 53)) abort_run();
            for (int64_t x = w->stop_; x < w->to_; ++x) step(x);
        }
    }
    slots_[n.ref] = Slot{true, hi - 1};
    if (saved.present) slots_[n.ref] = saved;
}

}  // namespace tt::engine::detail
