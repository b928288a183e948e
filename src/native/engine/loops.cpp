// The bindings of a run's elements and the loops of its reductions (see
// engine/run.cpp): sums and products over an element, and a sum of sums
// added up flat, straight into the outermost sum.
#include "engine/runner.hpp"

namespace tt::engine::detail {

// --- bindings

void Runner::read_bindings() {
    // The map object is kept in indices_ so that write_back later writes into the same dict this
    // run read from.
    indices_ = instance::indices(pd_);
    PyObject *d = indices_.ptr();
    // Any mapping that is not exactly a dict ends the run.
    if (!PyDict_CheckExact(d)) abort_run();
    slots_.resize(p_.names.size());
    for (size_t i = 0; i < p_.names.size(); ++i) {
        // A null result with no Python error set means the name is unbound. Its slot stays absent,
        // and the first bind of it is recorded in first_bound_.
        PyObject *v = PyDict_GetItemWithError(d, p_.names[i].ptr());
        if (!v) {
            if (PyErr_Occurred()) throw_py();
            continue;
        }
        int64_t x;
        // A bound value that is not exactly an int, or that lies outside int64, ends the run.
        if (!PyLong_CheckExact(v) || !long_value(v, x)) abort_run();
        slots_[i] = {true, x};
    }
    // A snapshot of the start state. write_back compares against it, and bind checks it to see
    // whether a name was in the map before the run.
    initial_ = slots_;
}

// PyLong_AsLongLongAndOverflow reports an out-of-range int through `overflow`. Any failed
// conversion clears the Python error and returns false, so the caller aborts with no error left
// pending.
inline bool Runner::long_value(PyObject *v, int64_t &x) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (r == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    x = r;
    return true;
}

void Runner::write_back() {
    PyObject *d = indices_.ptr();
    // Names absent at the start go first, in the order the run first bound them, so the dict's
    // insertion order matches the generic way. Each gets the last value left in its slot.
    for (int id : first_bound_) {
        nb::object v = steal(PyLong_FromLongLong(slots_[id].v));
        check_int(PyDict_SetItem(d, p_.names[id].ptr(), v.ptr()));
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Names absent at the start were already written by the first loop and are skipped here.
        // Names present at the start are rewritten only when their value differs.
        if (!initial_[i].present || slots_[i].v == initial_[i].v) continue;
        nb::object v = steal(PyLong_FromLongLong(slots_[i].v));
        check_int(PyDict_SetItem(d, p_.names[i].ptr(), v.ptr()));
    }
}

// --- loops

template <class F>
void Runner::loop(const Node &n, F &&body) {
    // Both bounds are read once, with the bindings in place before this loop binds anything.
    const int64_t lo = index(n.kids[0]);
    const int64_t hi = index(n.kids[1]);
    // The enclosing binding of the loop's element, put back after the loop.
    const Slot saved = slots_[n.ref];
    bool bound = false;
    interrupt::for_blocks(ticks_, lo, hi, [&](int64_t x) {
        // The binding comes before the condition because the condition may read the element.
        bind(n.ref, x);
        bound = true;
        if (n.cond >= 0 && !test(n.cond)) return;
        body();
    });
    // When the range was empty, nothing was bound and the slot is untouched. When no enclosing
    // value existed, the last bound value stays, as in the generic way.
    if (bound && saved.present) slots_[n.ref] = saved;
}

Val Runner::reduce(const Node &n) {
    const bool sum = n.op == Op::Sum;
    Val acc;
    // A sum starts from 0 and a product from 1.
    acc.c = Num::of_int(sum ? 0 : 1);
    if (sum && p_.nodes[n.kids[2]].op == Op::Sum) {
        // A flat sum nested inside another's operand keeps its own Flat counters. The outer
        // counters are restored at the end, so the two bounds are checked separately.
        const Flat outer = flat_;  // (a sum of sums inside another one's operand)
        flat_ = Flat{};
        acc.to_store();
        // (the run's own store until it is returned: it grows, and makes
        // its index, with looks that let the other Python threads run, as
        // the loops do between their steps)
        acc.t->set_building(true);
        reserve_for(n, acc);
        const int threads = threads_for(n);
        std::unique_ptr<uint64_t[]> hashes;  // (of the keys, when the threads made them)
        if (threads > 1) sum_parallel(n, acc, threads, hashes);
        else sum_into(n, acc);
        // The count handed to let_go_array with the hashes: the store's size when the threads made
        // hashes, else 0.
        const size_t hashed = hashes ? acc.t->size() : 0;
        // Repeats of a key are combined with merge_ints in the order they were appended.
        acc.t->merge_repeats(merge_ints, nullptr, threads, hashes.get(), interrupt::Yield::Yes);
        poly::let_go_array(hashes, hashed);
        acc.t->set_building(false);
        flat_ = outer;
        return acc;
    }
    // The general path: each operand is evaluated and added or multiplied into acc in loop order.
    loop(n, [&] {
        Val r = eval(n.kids[2]);
        if (sum) add(acc, r, false);
        else mul(acc, r);
    });
    return acc;
}

inline Num Runner::merge_ints(void *, const Num &first, const Num &later) {
    Num n;
    // A failed int addition ends the run rather than yielding an inexact value.
    if (!add_ints(first, later, n)) abort_run();
    return n;
}

void Runner::sum_into(const Node &n, Val &acc) {
    const Node &operand = p_.nodes[n.kids[2]];
    // When acc has no store, leaf terms go through emit, into the room or buffer.
    Terms *dst = acc.t.get();
    loop(n, [&] {
        if (operand.op == Op::Sum) {
            // Nested sums append straight into the same acc, with no polynomial of their own.
            sum_into(operand, acc);
            return;
        }
        Val r;
        if (p_.leaf_product[(size_t)n.kids[2]]) {
            One o;
            // On false, leaf_product has put the whole value into r. Control then falls through to
            // the general accumulation below.
            if (leaf_product(operand, o, r)) {
                note_constant(o.c);
                // o.n < 0 means the product has no term; only its constant counts.
                if (o.n >= 0) {
                    note_value(o.t);
                    if (dst) dst->append_unindexed(o.key, (size_t)o.n, o.t);
                    else emit(o.key, o.n, o.t);
                }
                acc.c = plus_num(acc.c, o.c);
                if (o.order > acc.order) acc.order = o.order;
                return;
            }
        } else {
            // A worker cannot evaluate a general node, so it stops and leaves the work to the
            // caller's thread.
            if (worker_) throw Stop{};
            eval(n.kids[2], r);
        }
        note_constant(r.c);
        if (r.t) {
            const Terms &t = *r.t;
            // Every value is checked before any is appended. A value that ends the run does so
            // before any of r's terms reach the store.
            for (size_t i = 0; i < t.size(); ++i) note_value(t.value(i));
            for (size_t i = 0; i < t.size(); ++i) {
                poly::KeyView k = t.key(i);
                dst->append_unindexed(k.data, k.size, t.value(i));
            }
        } else {
            for (int i = 0; i < r.ns; ++i) {
                const SmallTerm &x = r.s[i];
                note_value(x.v);
                dst->append_unindexed(x.k, (size_t)x.n, x.v);
            }
        }
        acc.c = plus(acc.c, r.c);
        if (r.order > acc.order) acc.order = r.order;
    });
}

uint64_t Runner::loop_total(const Node &n, uint64_t cap) const {
    uint64_t total = 1;
    // Walks down the chain of Sums through each operand kids[2]. For example, a sum over i from 0
    // to 10 of a sum over j from 0 to 5 gives 10 * 5 = 50.
    for (const Node *s = &n; s->op == Op::Sum; s = &p_.nodes[s->kids[2]]) {
        const Node &lo = p_.nodes[s->kids[0]], &hi = p_.nodes[s->kids[1]];
        if (lo.op != Op::Const || hi.op != Op::Const || !is_int(lo.value) || !is_int(hi.value)) return 0;
        // An empty or reversed range gives 0 (unknown), and nothing is reserved.
        if (hi.value.i <= lo.value.i) return 0;
        const uint64_t steps = (uint64_t)hi.value.i - (uint64_t)lo.value.i;
        // total and steps are each at most cap before they are multiplied. With the cap of 2**21
        // used here, the product stays below 2**42 and cannot overflow.
        if (steps > cap || total * steps > cap) return 0;
        total *= steps;
    }
    return total;
}

inline void Runner::reserve_for(const Node &n, Val &acc) {
    const uint64_t total = loop_total(n, (uint64_t)1 << 21);
    if (!total) return;
    acc.to_store();
    // Room for `total` terms and two key elements per term.
    acc.t->reserve((size_t)total, (size_t)total * 2, false);
}

}  // namespace tt::engine::detail
