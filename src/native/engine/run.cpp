// Running a plan of the native way (see engine/engine.hpp).
//
// Values are polynomials held natively: native terms, the constant as a
// tagged number and the order as an int, combined by the same algorithms on
// packed terms that the polynomial's own add, mul, sub and power use, so the
// terms come out in the same order with the same number types. Element
// bindings live in native slots that follow the instance data's bound-index
// map exactly as the reductions of the generic way change it (a binding put
// back on leaving only where an enclosing value was there, else the last
// value left), and are written to the map at the end of a run that
// succeeded.
#include "engine/plan.hpp"
#include "poly/internal.hpp"

#include "model/node.hpp"
#include "poly/parallel.hpp"
#include "model/variable_map.hpp"

#include <algorithm>
#include <cstring>

namespace tt::engine {

namespace {

using poly::Num;
using poly::Tag;
using poly::Terms;
using poly::TermsRef;

// Thrown when the run must leave the tree to the generic way.
struct Abort {};
// Thrown in a worker thread at what only the caller's thread may do (see
// Runner::sum_parallel).
struct Stop {};

[[noreturn]] void abort_run() { throw Abort{}; }

// A number the plan's values may hold (never an object: those go the generic way).
inline Num held(Num n) {
    if (n.tag == Tag::Obj) {
        poly::num_release(n);
        abort_run();
    }
    return n;
}

// a = b, member by member: a number just written by parts is then read back
// by parts (a copy of all of it at once would wait for those stores).
inline void set_num(Num &a, const Num &b) {
    a.tag = b.tag;
    a.i = b.i;  // (the union's bits, whichever member they are)
}

// A value: a polynomial with its terms either inline (a few short keys, the
// common case of a product of a coefficient and a few variables) or in a
// native term store.
constexpr int kSmallTerms = 4, kSmallKey = 4;
// A number kept without initialising it first (values are made by the
// thousand in the inner loops).
struct NumCell {
    alignas(Num) unsigned char raw[sizeof(Num)];
    NumCell &operator=(const Num &n) {
        std::memcpy(raw, &n, sizeof n);
        return *this;
    }
    operator Num() const {
        Num n;
        std::memcpy(&n, raw, sizeof n);
        return n;
    }
};
struct SmallTerm {
    int n;
    int64_t k[kSmallKey];
    NumCell v;  // never an object
};

struct Val {
    Num c = Num::of_int(0);
    int64_t order = 0;
    int ns = 0;        // inline terms (when `t` is null)
    TermsRef t;        // the term store, once the terms are there
    SmallTerm s[kSmallTerms];
    bool has_terms() const { return t ? !t->empty() : ns > 0; }
    bool small() const { return !t; }
    size_t count() const { return t ? t->size() : (size_t)ns; }
    int find(const int64_t *k, int n) const {
        for (int i = 0; i < ns; ++i)
            if (s[i].n == n && std::equal(k, k + n, s[i].k)) return i;
        return -1;
    }
    void append(const int64_t *k, int n, Num v) {
        SmallTerm &x = s[ns++];
        x.n = n;
        std::copy(k, k + n, x.k);
        x.v = v;
    }
    // Moves the inline terms into a term store.
    void to_store() {
        if (t) return;
        t = TermsRef(Terms::create());
        for (int i = 0; i < ns; ++i) t->append(s[i].k, (size_t)s[i].n, s[i].v);
        ns = 0;
    }
    int max_key() const {
        int m = 0;
        for (int i = 0; i < ns; ++i) m = std::max(m, s[i].n);
        return m;
    }
};

// A term store holding a copy of the value's terms (its own, when it has one).
TermsRef store_of(const Val &v) {
    if (v.t) return v.t;
    TermsRef t(Terms::create());
    for (int i = 0; i < v.ns; ++i) t->append(v.s[i].k, (size_t)v.s[i].n, v.s[i].v);
    return t;
}

// sorted(a + b) into out.
inline int product_key(const SmallTerm &a, const SmallTerm &b, int64_t *out) {
    int n = a.n + b.n;
    std::copy(a.k, a.k + a.n, out);
    std::copy(b.k, b.k + b.n, out + a.n);
    for (int i = 1; i < n; ++i) {
        int64_t v = out[i];
        int j = i;
        for (; j > 0 && out[j - 1] > v; --j) out[j] = out[j - 1];
        out[j] = v;
    }
    return n;
}

// a % b of Python ints (b not zero): the remainder with the sign of b. An
// index stepped past the end by less than b wraps without a division.
inline int64_t floor_mod(int64_t a, int64_t b) {
    if (b > 0 && a >= 0) {
        if (a < b) return a;
        if (a - b < b) return a - b;
    }
    int64_t m = (b == -1) ? 0 : a % b;
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

// int(c) of an index that the generic way takes as an int without a call.
inline int64_t as_index(const Num &c) {
    if (c.tag == Tag::Int || c.tag == Tag::NpInt) return c.i;
    abort_run();
}

// The Quick form of node `id` (see Quick).
Quick quick_form(const std::vector<Node> &nodes, int id) {
    Quick q;
    const Node &n = nodes[(size_t)id];
    const auto is_int = [&](int k) { return nodes[(size_t)k].op == Op::Const && nodes[(size_t)k].value.tag == Tag::Int; };
    switch (n.op) {
        case Op::Const:
            if (n.value.tag == Tag::Int || n.value.tag == Tag::NpInt) {
                q.form = Quick::Const;
                q.add = n.value.i;
            }
            return q;
        case Op::Elem:
            q.form = Quick::Elem;
            q.ref = n.ref;
            return q;
        case Op::Add:
            if (n.kids.size() != 2) return q;
            for (int side = 0; side < 2; ++side) {
                const Node &e = nodes[(size_t)n.kids[(size_t)side]];
                if (e.op == Op::Elem && is_int(n.kids[(size_t)(1 - side)])) {
                    q.form = Quick::Affine;
                    q.ref = e.ref;
                    q.add = nodes[(size_t)n.kids[(size_t)(1 - side)]].value.i;
                }
            }
            return q;
        case Op::Mod: {
            if (!is_int(n.kids[1]) || nodes[(size_t)n.kids[1]].value.i == 0) return q;
            const Node &l = nodes[(size_t)n.kids[0]];
            Quick inner = l.op == Op::Elem ? Quick{Quick::Affine, l.ref, 0, 0} : quick_form(nodes, n.kids[0]);
            if (inner.form != Quick::Affine || inner.mod) return q;
            inner.mod = nodes[(size_t)n.kids[1]].value.i;
            return inner;
        }
        default: return q;
    }
}

class Runner {
  public:
    Runner(Plan &p, nb::handle vm, nb::handle pd) : p_(p), vm_(vm), pd_(pd), caches_(p.caches) {
        if (p.cache_owner.ptr() != vm.ptr()) {
            p.caches.assign(p.vars.size(), VarCache());
            p.cache_owner = nb::borrow(vm);
        }
        if (p.quick.size() != p.nodes.size()) describe(p);
    }
    // A worker of sum_parallel: the caller's bindings, nothing of Python's
    // (made and dropped on the caller's thread).
    struct WorkerOf {};
    Runner(const Runner &caller, WorkerOf)
        : p_(caller.p_), vm_(caller.vm_), pd_(caller.pd_), slots_(caller.slots_), initial_(caller.initial_),
          caches_(caller.caches_), worker_(true) {}

    // The per-node forms of the plan that the runs read (made by its first run).
    static void describe(Plan &p) {
        p.leaf_product.assign(p.nodes.size(), 0);
        for (size_t id = 0; id < p.nodes.size(); ++id) {
            const Node &m = p.nodes[id];
            if (m.op != Op::Mul || m.kids.empty()) continue;
            int vars = 0;
            bool leaves = true;
            for (int k : m.kids) {
                const Op o = p.nodes[(size_t)k].op;
                vars += o == Op::Var;
                leaves = leaves && (o == Op::Const || o == Op::Elem || o == Op::Data || o == Op::Var);
            }
            p.leaf_product[id] = leaves && vars <= kSmallKey;
        }
        std::vector<Quick> quick(p.nodes.size());
        for (size_t id = 0; id < p.nodes.size(); ++id) quick[id] = quick_form(p.nodes, (int)id);
        p.quick.swap(quick);
    }

    nb::object run() {
        indices_ = instance::indices(pd_);
        PyObject *d = indices_.ptr();
        if (!PyDict_CheckExact(d)) abort_run();
        slots_.resize(p_.names.size());
        for (size_t i = 0; i < p_.names.size(); ++i) {
            PyObject *v = PyDict_GetItemWithError(d, p_.names[i].ptr());
            if (!v) {
                if (PyErr_Occurred()) throw_py();
                continue;
            }
            int64_t x;
            if (!PyLong_CheckExact(v) || !long_value(v, x)) abort_run();
            slots_[i] = {true, x};
        }
        initial_ = slots_;
        Val r = eval(p_.root);
        r.to_store();
        nb::object out = poly::make(std::move(r.t), poly::num_box(r.c),
                                    steal(PyLong_FromLongLong(r.order)));
        write_back();
        return out;
    }

  private:
    struct Slot {
        bool present = false;
        int64_t v = 0;
    };

    static bool long_value(PyObject *v, int64_t &x) {
        int overflow = 0;
        long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (r == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        x = r;
        return true;
    }

    // The bindings that changed, into the bound-index map: names that were
    // not there in the order the run first bound them (as the generic way
    // inserts them), then the values of the others.
    void write_back() {
        PyObject *d = indices_.ptr();
        for (int id : first_bound_) {
            nb::object v = steal(PyLong_FromLongLong(slots_[id].v));
            check_int(PyDict_SetItem(d, p_.names[id].ptr(), v.ptr()));
        }
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (!initial_[i].present || slots_[i].v == initial_[i].v) continue;
            nb::object v = steal(PyLong_FromLongLong(slots_[i].v));
            check_int(PyDict_SetItem(d, p_.names[i].ptr(), v.ptr()));
        }
    }

    void bind(int id, int64_t v) {
        Slot &s = slots_[id];
        if (!s.present && worker_) throw Stop{};
        if (!s.present && !initial_[id].present) {
            bool seen = false;
            for (int f : first_bound_) seen = seen || f == id;
            if (!seen) first_bound_.push_back(id);
        }
        s.present = true;
        s.v = v;
    }

    // --- arithmetic, as the polynomial's methods do it

    // acc + b (acc - b): the terms as add_terms adds them (existing + value,
    // or the value appended; existing - value, or -value appended).
    static void add(Val &acc, const Val &b, bool subtract) {
        if (b.has_terms()) {
            if (acc.small() && b.small() && acc.ns + b.ns <= kSmallTerms) {
                for (int i = 0; i < b.ns; ++i) {
                    const SmallTerm &x = b.s[i];
                    int at = acc.find(x.k, x.n);
                    if (at >= 0) acc.s[at].v = held(subtract ? poly::num_sub(acc.s[at].v, x.v) : poly::num_add(acc.s[at].v, x.v));
                    else acc.append(x.k, x.n, subtract ? held(poly::num_neg(x.v)) : x.v);
                }
            } else {
                acc.to_store();
                if (b.t) {
                    poly::internal::add_terms(*acc.t, *b.t, subtract);
                } else {
                    Terms &dst = *acc.t;
                    for (int i = 0; i < b.ns; ++i) {
                        const SmallTerm &x = b.s[i];
                        if (!subtract) {
                            dst.accumulate(x.k, (size_t)x.n, x.v);
                            continue;
                        }
                        size_t at = dst.find(x.k, (size_t)x.n);
                        if (at != Terms::npos) dst.set_value(at, poly::num_sub(dst.value(at), x.v));
                        else dst.append(x.k, (size_t)x.n, poly::num_neg(x.v));
                    }
                }
            }
        }
        acc.c = held(subtract ? poly::num_sub(acc.c, b.c) : poly::num_add(acc.c, b.c));
        if (b.order > acc.order) acc.order = b.order;
    }

    // acc * k for a constant k: what mul gives for a factor without terms
    // (acc's terms times k, each added to 0.0, all kept when k is not zero).
    static void mul_constant(Val &acc, const Num &k) {
        if (!acc.small()) {
            Val b;
            b.c = k;
            mul(acc, b);
            return;
        }
        if (poly::internal::host_nonzero(k)) {
            for (int i = 0; i < acc.ns; ++i)
                acc.s[i].v = held(poly::num_add(held(poly::num_mul(acc.s[i].v, k)), Num::of_float(0.0)));
        } else {
            acc.ns = 0;
        }
        acc.c = held(poly::num_mul(acc.c, k));
    }

    // acc * the variable `index` (terms {(index,): 1}, constant 0, order 1):
    // what mul gives (the variable times acc's constant when that is not
    // zero, then each of acc's terms with the variable in its key).
    static void mul_variable(Val &acc, int64_t index) {
        if (!acc.small() || acc.ns + 1 > kSmallTerms || acc.max_key() + 1 > kSmallKey) {
            Val b;
            b.append(&index, 1, Num::of_int(1));
            b.order = 1;
            mul(acc, b);
            return;
        }
        // (the numbers held here keep their type and value when multiplied
        // by 1, either side, so those products are not computed)
        const int lead = poly::internal::host_nonzero(acc.c) ? 1 : 0;
        if (lead && acc.ns) std::memmove((void *)(acc.s + 1), (const void *)acc.s, sizeof(SmallTerm) * (size_t)acc.ns);
        for (int i = lead; i < acc.ns + lead; ++i) {
            // the variable into the sorted key, in place
            SmallTerm &x = acc.s[i];
            int p = x.n;
            while (p > 0 && x.k[p - 1] > index) {
                x.k[p] = x.k[p - 1];
                --p;
            }
            x.k[p] = index;
            ++x.n;
        }
        if (lead) {
            acc.s[0].n = 1;
            acc.s[0].k[0] = index;
            acc.s[0].v = acc.c;
        }
        acc.ns += lead;
        acc.c = times_zero(acc.c);
        acc.order += 1;
    }

    // c * 0: a zero of the same type for an int, the host's product otherwise.
    static Num times_zero(const Num &c) {
        if (c.tag == Tag::Int || c.tag == Tag::NpInt) {
            Num z = c;
            z.i = 0;
            return z;
        }
        return held(poly::num_mul(c, Num::of_int(0)));
    }

    // a + b for two ints (Python int or numpy int64) whose sum fits int64:
    // the sum with numpy's type when either is numpy's. False otherwise.
    static bool add_ints(const Num &a, const Num &b, Num &out) {
        int64_t r;
        if (!is_int(a) || !is_int(b) || __builtin_add_overflow(a.i, b.i, &r)) return false;
        out.tag = (a.tag == Tag::NpInt || b.tag == Tag::NpInt) ? Tag::NpInt : Tag::Int;
        out.i = r;
        return true;
    }

    // a + b: add_ints where it applies, the host's sum otherwise.
    static Num plus(const Num &a, const Num &b) {
        Num n;
        if (add_ints(a, b, n)) return n;
        return held(poly::num_add(a, b));
    }

    // The host's a + b and a * b (see held); a worker computes only what
    // needs no host.
    Num add_num(const Num &a, const Num &b) const {
        if (!worker_) return held(poly::num_add(a, b));
        Num r;
        if (!poly::internal::num_add_native(a, b, r)) throw Stop{};
        return r;
    }
    Num mul_num(const Num &a, const Num &b) const {
        if (!worker_) return held(poly::num_mul(a, b));
        Num r;
        if (!poly::internal::num_mul_native(a, b, r)) throw Stop{};
        return r;
    }
    // plus, with add_num for what is not two ints.
    Num plus_num(const Num &a, const Num &b) const {
        Num n;
        if (add_ints(a, b, n)) return n;
        return add_num(a, b);
    }

    // acc * b: the terms as mul_terms makes them (b's terms times acc's
    // constant; acc's terms times b's constant, added to what is there or to
    // 0.0; every pair of terms, accumulated), inline while they fit.
    static void mul(Val &acc, const Val &b) {
        const size_t na = acc.count(), nb_ = b.count();
        if (acc.small() && b.small() && na * nb_ + na + nb_ <= (size_t)kSmallTerms &&
            acc.max_key() + b.max_key() <= kSmallKey) {
            Val r;
            if (poly::internal::host_nonzero(acc.c))
                for (int j = 0; j < b.ns; ++j) r.append(b.s[j].k, b.s[j].n, held(poly::num_mul(b.s[j].v, acc.c)));
            if (poly::internal::host_nonzero(b.c)) {
                for (int i = 0; i < acc.ns; ++i) {
                    const SmallTerm &x = acc.s[i];
                    Num prod = held(poly::num_mul(x.v, b.c));
                    int at = r.find(x.k, x.n);
                    if (at >= 0) r.s[at].v = held(poly::num_add(prod, r.s[at].v));
                    else r.append(x.k, x.n, held(poly::num_add(prod, Num::of_float(0.0))));
                }
            }
            int64_t key[2 * kSmallKey];
            for (int i = 0; i < acc.ns; ++i) {
                for (int j = 0; j < b.ns; ++j) {
                    int n = product_key(acc.s[i], b.s[j], key);
                    Num v = held(poly::num_mul(acc.s[i].v, b.s[j].v));
                    int at = r.find(key, n);
                    if (at >= 0) r.s[at].v = held(poly::num_add(r.s[at].v, v));
                    else r.append(key, n, v);
                }
            }
            acc.ns = r.ns;
            std::copy(r.s, r.s + r.ns, acc.s);
        } else {
            TermsRef ta = store_of(acc), tb = store_of(b);
            acc.t = poly::internal::mul_terms(*ta, acc.c, *tb, b.c);
            acc.ns = 0;
        }
        acc.c = held(poly::num_mul(acc.c, b.c));
        acc.order += b.order;
        if (acc.order > (int64_t(1) << 40)) abort_run();
    }

    // base ** exponent for a base with terms.
    static Val power(Val base, const Num &e) {
        double x;
        switch (e.tag) {
            case Tag::Int:
            case Tag::NpInt: x = (double)e.i; break;
            case Tag::Float:
            case Tag::NpFloat: x = e.d; break;
            default: abort_run();
        }
        if (!base.has_terms() || !(x >= 0 && x <= 64) || x != (double)(int)x) abort_run();
        const int n = (int)x;
        if (n == 1) return base;
        Val r;
        if (n == 0) {
            r.c = Num::of_int(1);
            return r;
        }
        r.c = held(poly::num_square(base.c));
        r.t = poly::internal::square_terms(*store_of(base), base.c);
        r.order = base.order * 2;
        for (int i = 2; i < n; ++i) mul(r, base);
        return r;
    }

    template <class T>
    static bool compare_values(T l, T r, CondOp op) {
        switch (op) {
            case CondOp::Ne: return l != r;
            case CondOp::Lt: return l < r;
            case CondOp::Eq: return l == r;
            default: return l <= r;
        }
    }

    static bool compare(const Num &l, const Num &r, CondOp op) {
        const bool li = l.tag == Tag::Int || l.tag == Tag::NpInt, ri = r.tag == Tag::Int || r.tag == Tag::NpInt;
        const bool lf = l.tag == Tag::Float || l.tag == Tag::NpFloat, rf = r.tag == Tag::Float || r.tag == Tag::NpFloat;
        if (li && ri) return compare_values(l.i, r.i, op);
        if (lf && rf) return compare_values(l.d, r.d, op);
        abort_run();
    }

    // --- evaluation

    // The constant of a node that must have no terms.
    Num constant(int id) {
        if (worker_) throw Stop{};
        Val v = eval(id);
        if (v.has_terms()) abort_run();
        return v.c;
    }
    // (the quick forms inline: every term of a loop reads several indices)
    __attribute__((always_inline)) int64_t index(int id) {
        const Quick &q = p_.quick[(size_t)id];
        if (q.form != Quick::General) {
            if (q.form == Quick::Const) return q.add;
            const Slot &s = slots_[q.ref];
            if (q.form == Quick::Elem) {
                if (!s.present) abort_run();
                return s.v;
            }
            int64_t x;
            if (s.present && !__builtin_add_overflow(s.v, q.add, &x)) return q.mod ? floor_mod(x, q.mod) : x;
        }
        return index_general(id);
    }
    __attribute__((noinline)) int64_t index_general(int id) {
        const Node &n = p_.nodes[id];
        if (n.op == Op::Elem) {
            const Slot &s = slots_[n.ref];
            if (!s.present) abort_run();
            return s.v;
        }
        if (n.op == Op::Const) return as_index(n.value);
        int64_t x;
        if (int_value(id, x)) return x;
        return as_index(constant(id));
    }

    // The value of index arithmetic on Python ints (numbers, elements, sums,
    // differences, products, remainders), when every step stays an int
    // within int64: what the generic way computes with ints. False, having
    // done nothing observable, otherwise.
    bool int_value(int id, int64_t &out) {
        const Node &n = p_.nodes[id];
        switch (n.op) {
            case Op::Const:
                if (n.value.tag != Tag::Int) return false;
                out = n.value.i;
                return true;
            case Op::Elem: {
                const Slot &s = slots_[n.ref];
                if (!s.present) return false;
                out = s.v;
                return true;
            }
            case Op::Add:
            case Op::Mul: {
                int64_t acc = n.op == Op::Add ? 0 : 1, x;
                for (size_t i = 0; i < n.kids.size(); ++i) {
                    if (!int_value(n.kids[i], x)) return false;
                    if (i == 0) acc = x;
                    else if (n.op == Op::Add ? __builtin_add_overflow(acc, x, &acc) : __builtin_mul_overflow(acc, x, &acc))
                        return false;
                }
                out = acc;
                return true;
            }
            case Op::Sub: {
                int64_t a, b;
                if (!int_value(n.kids[0], a) || !int_value(n.kids[1], b) || __builtin_sub_overflow(a, b, &out))
                    return false;
                return true;
            }
            case Op::Mod: {
                int64_t a, b;
                if (!int_value(n.kids[0], a) || !int_value(n.kids[1], b) || b == 0) return false;
                out = floor_mod(a, b);
                return true;
            }
            default: return false;
        }
    }

    bool test(int cond) {
        if (cond < 0) return true;
        const Cond &c = p_.conds[cond];
        if (c.op == CondOp::And || c.op == CondOp::Or) {
            // AND stops at the first term that fails, OR at the first that holds
            const bool stop_on = c.op == CondOp::Or;
            for (int t : c.terms)
                if (test(t) == stop_on) return stop_on;
            return !stop_on;
        }
        int64_t a, b;
        if (int_value(c.left, a) && int_value(c.right, b)) return compare_values(a, b, c.op);
        if (worker_) throw Stop{};
        Val l = eval(c.left);
        Val r = eval(c.right);
        if (l.has_terms() || r.has_terms()) abort_run();
        return compare(l.c, r.c, c.op);
    }

    Val eval(int id) {
        Val v;
        eval(id, v);
        return v;
    }

    // Evaluates node `id` into `v` (a fresh value).
    void eval(int id, Val &v) {
        const Node &n = p_.nodes[id];
        switch (n.op) {
            case Op::Const: v.c = n.value; return;
            case Op::Elem: {
                const Slot &s = slots_[n.ref];
                if (!s.present) abort_run();
                v.c = Num::of_int(s.v);
                return;
            }
            case Op::Data: data(n, v); return;
            case Op::Var: variable(n, v); return;
            case Op::Add:
            case Op::Mul: {
                if (n.kids.empty()) {
                    v.c = Num::of_int(n.op == Op::Add ? 0 : 1);
                    return;
                }
                if (p_.leaf_product[(size_t)id]) {
                    One o;
                    if (leaf_product(n, o, v)) {
                        v.c = o.c;
                        v.order = o.order;
                        if (o.n >= 0) v.append(o.key, o.n, o.t);
                    }
                    return;
                }
                eval(n.kids[0], v);
                for (size_t i = 1; i < n.kids.size(); ++i) {
                    if (n.op == Op::Mul) {
                        mul_by(v, n.kids[i]);
                        continue;
                    }
                    Val b;
                    eval(n.kids[i], b);
                    add(v, b, false);
                }
                return;
            }
            case Op::Sub: {
                eval(n.kids[0], v);
                Val b;
                eval(n.kids[1], b);
                add(v, b, true);
                return;
            }
            case Op::Mod: {
                Val l = eval(n.kids[0]);
                Val r = eval(n.kids[1]);
                if (l.has_terms() || r.has_terms() || l.c.tag != Tag::Int || r.c.tag != Tag::Int || r.c.i == 0)
                    abort_run();
                v.c = Num::of_int(floor_mod(l.c.i, r.c.i));
                return;
            }
            case Op::Pow: {
                Val base = eval(n.kids[0]);
                Val e = eval(n.kids[1]);
                if (e.has_terms()) abort_run();
                v = power(std::move(base), e.c);
                return;
            }
            case Op::Sum:
            case Op::Prod: v = reduce(n); return;
        }
        abort_run();
    }

    // v * the factor `id` (a kid of a product).
    void mul_by(Val &v, int id) {
        const Node &k = p_.nodes[(size_t)id];
        if (k.op == Op::Var) {
            const int64_t index = variable_index(k);
            if (index >= 0) mul_variable(v, index);
            else mul_constant(v, p_.vars[k.ref].fixed_values[(size_t)(-2 - index)]);
            return;
        }
        Val b;
        eval(id, b);
        if (b.small() && b.ns == 0 && b.order == 0) mul_constant(v, b.c);
        else mul(v, b);
    }

    // The value of a product of leaves while it has at most one term.
    struct One {
        Num c, t;           // the constant; the term's value
        int64_t order = 0;
        int n = -1;         // the term's key size; -1: no term
        int64_t key[kSmallKey];
    };

    // A product of leaves (see Plan::leaf_product) into `o`: the factors taken in
    // turn exactly as eval takes them (the first as eval gives it, then
    // mul_variable and mul_constant), with the one term kept in `o`. A
    // second term (only from a constant that stays nonzero times zero, such
    // as inf or nan) hands the rest to the general steps: false, with the
    // whole value in `v` (fresh).
    bool leaf_product(const Node &m, One &o, Val &v) {
        o.c = Num::of_int(1);
        const size_t count = m.kids.size();
        for (size_t i = 0; i < count; ++i) {
            const Node &k = p_.nodes[(size_t)m.kids[i]];
            Num f;
            if (k.op == Op::Var) {
                const int64_t index = variable_index(k);
                if (index >= 0) {
                    if (i == 0) {  // (as variable() makes it)
                        o.n = 1;
                        o.key[0] = index;
                        o.t = Num::of_int(1);
                        o.c = Num::of_int(0);
                        o.order = 1;
                        continue;
                    }
                    const bool lead = poly::internal::host_nonzero(o.c);
                    if (o.n >= 0 && lead) {
                        if (worker_) throw Stop{};
                        v.c = o.c;
                        v.order = o.order;
                        v.append(o.key, o.n, o.t);
                        mul_variable(v, index);
                        for (++i; i < count; ++i) mul_by(v, m.kids[i]);
                        return false;
                    }
                    if (o.n >= 0) {  // (at most kSmallKey variables: it fits)
                        int p = o.n;
                        for (; p > 0 && o.key[p - 1] > index; --p) o.key[p] = o.key[p - 1];
                        o.key[p] = index;
                        ++o.n;
                    } else if (lead) {
                        o.n = 1;
                        o.key[0] = index;
                        set_num(o.t, o.c);
                    }
                    o.c = is_int(o.c) ? times_zero(o.c) : mul_num(o.c, Num::of_int(0));
                    o.order += 1;
                    continue;
                }
                set_num(f, p_.vars[k.ref].fixed_values[(size_t)(-2 - index)]);
            } else if (k.op == Op::Data) {
                data_value(k, f);
            } else if (k.op == Op::Elem) {
                const Slot &s = slots_[k.ref];
                if (!s.present) abort_run();
                f = Num::of_int(s.v);
            } else {
                set_num(f, k.value);
            }
            if (i == 0) {
                set_num(o.c, f);
                continue;
            }
            if (o.n >= 0) {  // (mul_constant)
                if (poly::internal::host_nonzero(f))
                    o.t = add_num(mul_num(o.t, f), Num::of_float(0.0));
                else
                    o.n = -1;
            }
            o.c = mul_num(o.c, f);
        }
        return true;
    }

    void data(const Node &n, Val &v) { data_value(n, v.c); }

    // The element of an array that a Data node reads, into v.
    void data_value(const Node &n, Num &v) {
        const instance::ArrayView &a = p_.arrays[n.ref];
        const char *ptr = a.data;
        for (int k = 0; k < a.ndim; ++k) {
            int64_t i = index(n.kids[k]);
            if (i < 0) i += a.dims[k];
            if (i < 0 || i >= a.dims[k]) abort_run();
            ptr += i * a.strides[k];
        }
        if (a.kind == 'i') {
            std::memcpy(&v.i, ptr, sizeof v.i);
            v.tag = Tag::NpInt;
        } else {
            std::memcpy(&v.d, ptr, sizeof v.d);
            v.tag = Tag::NpFloat;
        }
    }

    void variable(const Node &n, Val &v) {
        int64_t index = variable_index(n);
        if (index < 0) {  // a fixed value: a constant
            v.c = p_.vars[n.ref].fixed_values[(size_t)(-2 - index)];
            return;
        }
        v.append(&index, 1, Num::of_int(1));
        v.order = 1;
    }

    // The index of the variable a Var node reads, registered when new; for
    // an element with a fixed value, -2 - (its entry in DVar::fixed_values).
    int64_t variable_index(const Node &n) {
        int64_t subs[16];
        const int count = (int)n.kids.size();
        if (count > 16) abort_run();
        bool negative = false;
        for (int k = 0; k < count; ++k) {
            subs[k] = index(n.kids[k]);
            negative = negative || subs[k] < 0;
        }
        if (negative) abort_run();  // (the generic way's error)
        const int64_t index = caches_[n.ref].find(subs, count);
        return index != -1 ? index : variable_index_uncached(n, subs, count);
    }

    // variable_index for subscripts not in the plan's cache (kept out of the
    // inner loops' code).
    __attribute__((noinline)) int64_t variable_index_uncached(const Node &n, const int64_t *subs, int count) {
        if (worker_) throw Stop{};
        const DVar &dv = p_.vars[n.ref];
        for (size_t e = 0; e < dv.fixed_keys.size(); ++e) {
            const std::vector<int64_t> &k = dv.fixed_keys[e];
            if (k.size() == (size_t)count && std::equal(k.begin(), k.end(), subs)) {
                const int64_t index = -2 - (int64_t)e;
                caches_[n.ref].put(subs, count, index);
                return index;
            }
        }
        int64_t index = varmap::find_variable(vm_, dv.label, subs, (size_t)count);
        if (index < 0) {
            nb::object t = steal(PyTuple_New(count));
            for (int k = 0; k < count; ++k) PyTuple_SET_ITEM(t.ptr(), k, check(PyLong_FromLongLong(subs[k])));
            index = varmap::add_variable(vm_, dv.label, t);
        }
        caches_[n.ref].put(subs, count, index);
        return index;
    }

    // The loop of a reduction: `body` runs for each value of the element that
    // passes the condition, with the binding kept as the generic way keeps it.
    template <class F>
    void loop(const Node &n, F &&body) {
        const int64_t lo = index(n.kids[0]);
        const int64_t hi = index(n.kids[1]);
        const Slot saved = slots_[n.ref];
        bool bound = false;
        for (int64_t x = lo; x < hi; ++x) {
            bind(n.ref, x);
            bound = true;
            if (n.cond >= 0 && !test(n.cond)) continue;
            body();
        }
        if (bound && saved.present) slots_[n.ref] = saved;
    }

    Val reduce(const Node &n) {
        const bool sum = n.op == Op::Sum;
        Val acc;
        acc.c = Num::of_int(sum ? 0 : 1);
        if (sum && p_.nodes[n.kids[2]].op == Op::Sum) {
            const Flat outer = flat_;  // (a sum of sums inside another one's operand)
            flat_ = Flat{};
            acc.to_store();
            reserve_for(n, acc);
            const int threads = threads_for(n);
            std::unique_ptr<uint64_t[]> hashes;  // (of the keys, when the threads made them)
            if (threads > 1) sum_parallel(n, acc, threads, hashes);
            else sum_into(n, acc);
            acc.t->merge_repeats(merge_ints, nullptr, threads, hashes.get());
            flat_ = outer;
            return acc;
        }
        loop(n, [&] {
            Val r = eval(n.kids[2]);
            if (sum) add(acc, r, false);
            else mul(acc, r);
        });
        return acc;
    }

    // A sum of sums adds the innermost operands straight into the outermost
    // sum, without the inner sums' own polynomials: their terms are appended
    // as they come and the repeats of a key are added up at the end, in the
    // order they came (merge_repeats). Only the grouping of the additions
    // differs from the generic way, so it is taken only where no grouping
    // can change a result: ints (Python int or numpy int64) small enough
    // that every grouping of them stays exact, even as a double ((values
    // added) * (largest magnitude) below 2**53); floats only as terms under
    // keys that get no other value, and as constants only when zero.
    // Anything else ends the run.
    struct Flat {
        uint64_t count = 0, largest = 0;
    };

    static bool is_int(const Num &v) { return v.tag == Tag::Int || v.tag == Tag::NpInt; }
    static bool is_float(const Num &v) { return v.tag == Tag::Float || v.tag == Tag::NpFloat; }

    void note_int(const Num &v) {
        const uint64_t m = v.i < 0 ? 0 - (uint64_t)v.i : (uint64_t)v.i;
        if (m > flat_.largest) flat_.largest = m;
        ++flat_.count;
        if ((unsigned __int128)flat_.count * flat_.largest >= ((unsigned __int128)1 << 53)) abort_run();
    }
    void note_value(const Num &v) {
        if (is_int(v)) note_int(v);
        else if (!is_float(v)) abort_run();
    }
    void note_constant(const Num &v) {
        if (is_int(v)) note_int(v);
        else if (!is_float(v) || v.d != 0.0) abort_run();
    }

    // A repeated key of the outermost sum: its values so far plus the next
    // (ints only; see Flat). Run on any thread (see merge_repeats): the sums
    // stay within the bound of Flat, far from an overflow.
    static Num merge_ints(void *, const Num &first, const Num &later) {
        Num n;
        if (!add_ints(first, later, n)) abort_run();
        return n;
    }

    // The terms of the loops `n` into acc (a worker's into its buffer).
    void sum_into(const Node &n, Val &acc) {
        const Node &operand = p_.nodes[n.kids[2]];
        Terms *dst = acc.t.get();
        loop(n, [&] {
            if (operand.op == Op::Sum) {
                sum_into(operand, acc);
                return;
            }
            Val r;
            if (p_.leaf_product[(size_t)n.kids[2]]) {
                One o;
                if (leaf_product(operand, o, r)) {
                    note_constant(o.c);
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
                if (worker_) throw Stop{};
                eval(n.kids[2], r);
            }
            note_constant(r.c);
            if (r.t) {
                const Terms &t = *r.t;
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

    // The number of iterations of the nested loops `n` (their bounds all
    // fixed numbers), at most `cap`; 0 when unknown or beyond it.
    uint64_t loop_total(const Node &n, uint64_t cap) const {
        uint64_t total = 1;
        for (const Node *s = &n; s->op == Op::Sum; s = &p_.nodes[s->kids[2]]) {
            const Node &lo = p_.nodes[s->kids[0]], &hi = p_.nodes[s->kids[1]];
            if (lo.op != Op::Const || hi.op != Op::Const || !is_int(lo.value) || !is_int(hi.value)) return 0;
            if (hi.value.i <= lo.value.i) return 0;
            const uint64_t steps = (uint64_t)hi.value.i - (uint64_t)lo.value.i;
            if (steps > cap || total * steps > cap) return 0;
            total *= steps;
        }
        return total;
    }

    // Room in the accumulator for as many terms as the nested loops have
    // iterations, when their bounds are fixed numbers (beyond 2**21 the
    // store grows as it fills).
    void reserve_for(const Node &n, Val &acc) {
        const uint64_t total = loop_total(n, (uint64_t)1 << 21);
        if (!total) return;
        acc.to_store();
        acc.t->reserve((size_t)total, (size_t)total * 2, false);
    }

    // --- threads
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

    // The threads for the sum of sums `n` (1: none).
    int threads_for(const Node &n) const {
        const int set = internals().engine_threads;
        if (set > 0) return set;
        if (loop_total(n, (uint64_t)1 << 40) < kParallelFrom) return 1;
        return hardware_threads();
    }
    // Iterations from which threads pay for themselves.
    static constexpr uint64_t kParallelFrom = (uint64_t)1 << 16;

    // A worker's terms: keys one after another, their sizes, their values.
    struct TermBuf {
        std::vector<int64_t> elems;
        std::vector<uint8_t> sizes;
        std::vector<Num> vals;
        void push(const int64_t *k, int n, const Num &v) {
            elems.insert(elems.end(), k, k + n);
            sizes.push_back((uint8_t)n);
            vals.push_back(v);
        }
    };

    // Where a worker puts its terms: straight into the accumulator, in the
    // room kept there for its share (as many terms and key elements as the
    // first step made, per step), and, once that is full, into its buffer.
    struct Room {
        Terms::Unfilled at{};
        uint64_t *hashes = nullptr;           // the hashes of the keys, beside them
        size_t terms = 0, elems = 0;         // the room
        size_t used_terms = 0, used_elems = 0;
        bool spilled = false;                 // the rest went to the buffer
    };

    void emit(const int64_t *k, int n, const Num &v) {
        Room &r = room_;
        if (!r.spilled && r.used_terms < r.terms && r.used_elems + (size_t)n <= r.elems) {
            int64_t *const to = r.at.elems + r.used_elems;
            for (int j = 0; j < n; ++j) to[j] = k[j];  // (keys are short: no call)
            r.at.offs[r.used_terms] = r.at.first_elem + r.used_elems;
            r.hashes[r.used_terms] = Terms::hash(k, (size_t)n);
            set_num(r.at.vals[r.used_terms], v);
            ++r.used_terms;
            r.used_elems += (size_t)n;
            return;
        }
        r.spilled = true;
        buf_.push(k, n, v);
    }

    // The steps [from_, to_) of the outermost loop `n` in a worker, until
    // one it must leave (stop_: the first step left, to_ when none).
    void run_share(const Node &n) noexcept {
        const Node &operand = p_.nodes[n.kids[2]];
        Val acc;
        stop_ = to_;
        for (int64_t x = from_; x < to_; ++x) {
            const size_t elems = buf_.elems.size(), terms = buf_.vals.size();
            const Room room = room_;
            const Num c = acc.c;
            const int64_t order = acc.order;
            const Flat flat = flat_;
            try {
                bind(n.ref, x);
                if (n.cond >= 0 && !test(n.cond)) continue;
                sum_into(operand, acc);
            } catch (...) {
                buf_.elems.resize(elems);
                buf_.sizes.resize(terms);
                buf_.vals.resize(terms);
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

    // Terms into the accumulator: `count` terms whose keys are the `elems`
    // elements at `keys`, key i starting at offs[i] - first (or with
    // sizes[i] elements, when `sizes` is given), with their values.
    static void put_block(Terms &dst, const int64_t *keys, size_t elems, const uint64_t *offs, uint64_t first,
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

    // sum_into(n, acc) for the outermost loop `n` with `threads` threads;
    // `hashes` the hashes of the keys of the accumulator when the threads
    // made them in place.
    void sum_parallel(const Node &n, Val &acc, int threads, std::unique_ptr<uint64_t[]> &hashes) {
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
            parallel_for(parts, [&](int k) { shares[(size_t)k]->run_share(n); });
            bool exact = true;
            for (const std::unique_ptr<Runner> &w : shares)
                exact = exact && w->stop_ == w->to_ && !w->room_.spilled && w->room_.used_terms == w->room_.terms &&
                        w->room_.used_elems == w->room_.elems;
            TermsRef made;  // (the store the rooms are in, while they are copied)
            if (!exact) {
                hashes.reset();
                // each share's terms (in its room, then in its buffer) and the
                // steps it left, in order, into a new store
                made = acc.t;
                made->truncate(kept, kept_elems);  // (the rooms stay where they are until `made` goes)
                acc.t = TermsRef(Terms::create());
                acc.t->reserve(made->size() + step_terms * (size_t)rest, kept_elems + step_elems * (size_t)rest, false);
                for (size_t i = 0; i < kept; ++i) {
                    const poly::KeyView k = made->key(i);
                    acc.t->append_unindexed(k.data, k.size, made->value(i));
                }
            }
            for (const std::unique_ptr<Runner> &w : shares) {
                if (!exact) {
                    const Room &r = w->room_;
                    put_block(*acc.t, r.at.elems, r.used_elems, r.at.offs, r.at.first_elem, nullptr, r.at.vals,
                              r.used_terms);
                    const TermBuf &b = w->buf_;
                    put_block(*acc.t, b.elems.data(), b.elems.size(), nullptr, 0, b.sizes.data(), b.vals.data(),
                              b.vals.size());
                }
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

    Plan &p_;
    nb::handle vm_, pd_;
    nb::object indices_;
    std::vector<Slot> slots_, initial_;
    std::vector<int> first_bound_;
    std::vector<VarCache> &caches_;
    Flat flat_;
    // A worker's (see sum_parallel).
    bool worker_ = false;
    TermBuf buf_;
    Room room_;
    int64_t from_ = 0, to_ = 0, stop_ = 0;
    Num share_c_;
    int64_t share_order_ = 0;
};

}  // namespace

bool run(Plan &plan, nb::handle var_map, nb::handle problem_data, nb::object &out) {
    try {
        Runner r(plan, var_map, problem_data);
        out = r.run();
        return true;
    } catch (const Abort &) {
    } catch (nb::python_error &) {
        // (the error it holds is dropped with it)
    } catch (...) {
    }
    PyErr_Clear();
    return false;
}

nb::object substitute(nb::handle tree, nb::handle var_map, nb::handle problem_data) {
    if (PlanPtr plan = compile(tree, var_map, problem_data)) {
        nb::object out;
        if (run(*plan, var_map, problem_data, out)) return out;
    }
    return node::substitute(tree, var_map, problem_data);
}

}  // namespace tt::engine
