// The arithmetic of a run's values (see engine/values.hpp).
#include "engine/values.hpp"

namespace tt::engine::detail {

void add(Val &acc, const Val &b, bool subtract) {
    if (b.has_terms()) {
        // Inline terms stay inline only when both sides are inline and their counts together fit
        // kSmallTerms. Otherwise acc moves to a store and b's terms are added there, in add_terms'
        // order. With 3 and 2 terms, 5 > 4 takes the store even if keys coincide.
        if (acc.small() && b.small() && acc.ns + b.ns <= kSmallTerms) {
            for (int i = 0; i < b.ns; ++i) {
                const SmallTerm &x = b.s[i];
                int at = acc.find(x.k, x.n);
                // A matching key is updated in place, so a term whose value becomes zero stays in
                // the value.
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
                    // accumulate does the plain sum. Subtraction looks the key up itself so a
                    // missing term is appended as -value.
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
    // The constant and order are combined whether or not b had terms. held aborts the run if the
    // host's result is an object.
    acc.c = held(subtract ? poly::num_sub(acc.c, b.c) : poly::num_add(acc.c, b.c));
    if (b.order > acc.order) acc.order = b.order;
}

void mul(Val &acc, const Val &b) {
    const size_t na = acc.count(), nb_ = b.count();
    // The bound counts every cross term plus acc's and b's terms times the other's constant. One
    // and two terms give 2 + 1 + 2 = 5 > 4, so the store path is taken.
    if (acc.small() && b.small() && na * nb_ + na + nb_ <= (size_t)kSmallTerms &&
        acc.max_key() + b.max_key() <= kSmallKey) {
        Val r;
        // b's terms times acc's constant come first, skipped when that constant is zero, matching
        // mul_terms' order.
        if (poly::internal::host_nonzero(acc.c))
            for (int j = 0; j < b.ns; ++j) r.append(b.s[j].k, b.s[j].n, held(poly::num_mul(b.s[j].v, acc.c)));
        if (poly::internal::host_nonzero(b.c)) {
            for (int i = 0; i < acc.ns; ++i) {
                const SmallTerm &x = acc.s[i];
                // A term new to r is added to 0.0, so its number type is what that sum gives.
                Num prod = held(poly::num_mul(x.v, b.c));
                int at = r.find(x.k, x.n);
                if (at >= 0) r.s[at].v = held(poly::num_add(prod, r.s[at].v));
                else r.append(x.k, x.n, held(poly::num_add(prod, Num::of_float(0.0))));
            }
        }
        int64_t key[2 * kSmallKey];
        for (int i = 0; i < acc.ns; ++i) {
            for (int j = 0; j < b.ns; ++j) {
                // The key is the two keys joined and sorted, of length a.n + b.n.
                int n = product_key(acc.s[i], b.s[j], key);
                Num v = held(poly::num_mul(acc.s[i].v, b.s[j].v));
                int at = r.find(key, n);
                if (at >= 0) r.s[at].v = held(poly::num_add(r.s[at].v, v));
                else r.append(key, n, v);
            }
        }
        // r is built apart because its entries are read from acc's original terms. It is copied
        // back only when finished.
        acc.ns = r.ns;
        std::copy(r.s, r.s + r.ns, acc.s);
    } else {
        TermsRef ta = store_of(acc), tb = store_of(b);
        acc.t = poly::internal::mul_terms(std::move(ta), acc.c, std::move(tb), b.c, interrupt::Yield::Yes);
        acc.ns = 0;
    }
    acc.c = held(poly::num_mul(acc.c, b.c));
    acc.order += b.order;
    // An order past 2**40 leaves the run to the generic way.
    if (acc.order > (int64_t(1) << 40)) abort_run();
}

void divide(Val &acc, const Num &d) {
    // The constant is divided before the terms.
    acc.c = quotient(acc.c, d);
    if (acc.small()) {
        for (int i = 0; i < acc.ns; ++i) acc.s[i].v = quotient(acc.s[i].v, d);
        return;
    }
    const Terms &t = *acc.t;
    TermsRef out(Terms::create());
    out->reserve(t.size(), t.size() * 2, false);
    for (size_t i = 0; i < t.size(); ++i) {
        const poly::KeyView k = t.key(i);
        out->append_unindexed(k.data, k.size, quotient(t.value(i), d));
    }
    acc.t = std::move(out);
}

Val power(Val base, const Num &e) {
    double x;
    switch (e.tag) {
        case Tag::Int:
        case Tag::NpInt: x = (double)e.i; break;
        case Tag::Float:
        case Tag::NpFloat: x = e.d; break;
        default: abort_run();
    }
    // Only whole exponents from 0 to 64 on a base with terms are taken. An exponent of 2.5, 65 or
    // NaN, or a base without terms, aborts.
    if (!base.has_terms() || !(x >= 0 && x <= 64) || x != (double)(int)x) abort_run();
    const int n = (int)x;
    if (n == 1) return base;
    Val r;
    if (n == 0) {
        r.c = Num::of_int(1);
        return r;
    }
    // The square is made directly, then each further power multiplies by base: n = 3 is one square
    // and one mul.
    r.c = held(poly::num_square(base.c));
    r.t = poly::internal::square_terms(store_of(base), base.c, interrupt::Yield::Yes);
    r.order = base.order * 2;
    for (int i = 2; i < n; ++i) mul(r, base);
    return r;
}

}  // namespace tt::engine::detail
