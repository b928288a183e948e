// The values of a plan's run (see engine/run.cpp) and their arithmetic.
//
// A value is a polynomial held natively: native terms, the constant as a
// tagged number and the order as an int, combined by the same algorithms on
// packed terms that the polynomial's own add, mul, sub and power use, so the
// terms come out in the same order with the same number types. Private to
// the engine's sources.
#pragma once

#include "engine/plan.hpp"
#include "poly/internal.hpp"

#include <algorithm>
#include <cstring>

namespace tt::engine::detail {

using poly::Num;
using poly::Tag;
using poly::Terms;
using poly::TermsRef;

// Thrown when the run must leave the tree to the generic way.
struct Abort {};

[[noreturn]] inline void abort_run() { throw Abort{}; }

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
inline TermsRef store_of(const Val &v) {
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

// --- numbers

inline bool is_int(const Num &v) { return v.tag == Tag::Int || v.tag == Tag::NpInt; }
inline bool is_float(const Num &v) { return v.tag == Tag::Float || v.tag == Tag::NpFloat; }

// c * 0: a zero of the same type for an int, the host's product otherwise.
inline Num times_zero(const Num &c) {
    if (c.tag == Tag::Int || c.tag == Tag::NpInt) {
        Num z = c;
        z.i = 0;
        return z;
    }
    return held(poly::num_mul(c, Num::of_int(0)));
}

// a + b for two ints (Python int or numpy int64) whose sum fits int64:
// the sum with numpy's type when either is numpy's. False otherwise.
inline bool add_ints(const Num &a, const Num &b, Num &out) {
    int64_t r;
    if (!is_int(a) || !is_int(b) || __builtin_add_overflow(a.i, b.i, &r)) return false;
    out.tag = (a.tag == Tag::NpInt || b.tag == Tag::NpInt) ? Tag::NpInt : Tag::Int;
    out.i = r;
    return true;
}

// a + b: add_ints where it applies, the host's sum otherwise.
inline Num plus(const Num &a, const Num &b) {
    Num n;
    if (add_ints(a, b, n)) return n;
    return held(poly::num_add(a, b));
}

template <class T>
inline bool compare_values(T l, T r, CondOp op) {
    switch (op) {
        case CondOp::Ne: return l != r;
        case CondOp::Lt: return l < r;
        case CondOp::Eq: return l == r;
        default: return l <= r;
    }
}

// l op r for two constants, both ints or both floats.
inline bool compare(const Num &l, const Num &r, CondOp op) {
    const bool li = l.tag == Tag::Int || l.tag == Tag::NpInt, ri = r.tag == Tag::Int || r.tag == Tag::NpInt;
    const bool lf = l.tag == Tag::Float || l.tag == Tag::NpFloat, rf = r.tag == Tag::Float || r.tag == Tag::NpFloat;
    if (li && ri) return compare_values(l.i, r.i, op);
    if (lf && rf) return compare_values(l.d, r.d, op);
    abort_run();
}

// --- arithmetic, as the polynomial's methods do it

// acc + b (acc - b): the terms as add_terms adds them (existing + value,
// or the value appended; existing - value, or -value appended).
void add(Val &acc, const Val &b, bool subtract);

// acc * b: the terms as mul_terms makes them (b's terms times acc's
// constant; acc's terms times b's constant, added to what is there or to
// 0.0; every pair of terms, accumulated), inline while they fit.
void mul(Val &acc, const Val &b);

// The two below take a product's factors one at a time in the inner loops,
// so they are defined here, inline.

// acc * k for a constant k: what mul gives for a factor without terms
// (acc's terms times k, each added to 0.0, all kept when k is not zero).
inline void mul_constant(Val &acc, const Num &k) {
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
inline void mul_variable(Val &acc, int64_t index) {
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

// a / d as the host's true division gives it, for the numbers held here:
// a float of numpy's type when either is numpy's, else a Python float. An
// int beyond 2**53 (which the host divides exactly, not through doubles) or
// a zero divisor (the host's ZeroDivisionError) leaves it to the generic way.
inline Num quotient(const Num &a, const Num &d) {
    constexpr int64_t kExact = int64_t(1) << 53;
    const auto as_exact = [](const Num &n, double &x) {
        if (is_float(n)) {
            x = n.d;
            return true;
        }
        if (is_int(n) && n.i >= -kExact && n.i <= kExact) {
            x = (double)n.i;
            return true;
        }
        return false;
    };
    double x, y;
    if (!as_exact(a, x) || !as_exact(d, y) || y == 0.0) abort_run();
    const bool numpy = a.tag == Tag::NpInt || a.tag == Tag::NpFloat || d.tag == Tag::NpInt || d.tag == Tag::NpFloat;
    Num r;
    r.tag = numpy ? Tag::NpFloat : Tag::Float;
    r.d = x / y;
    return r;
}

// acc / d for a constant d: every coefficient and the constant divided, in
// their order (what the generic way's division of a product gives).
void divide(Val &acc, const Num &d);

// base ** exponent for a base with terms.
Val power(Val base, const Num &e);

}  // namespace tt::engine::detail
