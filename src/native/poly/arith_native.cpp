// Sum, product and square on packed terms. Keys of products are the
// concatenation of the factors' keys sorted ascending; terms are visited in
// insertion order and results are appended in the order the host algorithm
// would insert them.
#include "poly/internal.hpp"
#include "pyglue/interrupt.hpp"

#include <algorithm>

namespace tt::poly::internal {

namespace {

// A key being built: on the stack up to kInline indices.
class KeyBuf {
  public:
    static constexpr size_t kInline = 16;
    KeyBuf() = default;
    // Copying is removed because p_ may point at inline_, and a copy would keep pointing into the
    // source's array.
    KeyBuf(const KeyBuf &) = delete;
    KeyBuf &operator=(const KeyBuf &) = delete;
    // Room for n indices; the previous content is not kept.
    void resize(size_t n) {
        // heap_ keeps its capacity while a shorter key uses the inline array, so a later long key
        // can reuse it.
        if (n > kInline) {
            heap_.resize(n);
            p_ = heap_.data();
        } else {
            p_ = inline_;
        }
        n_ = n;
    }
    void assign(const int64_t *b, const int64_t *e) {
        resize((size_t)(e - b));
        std::copy(b, e, p_);
    }
    int64_t *data() { return p_; }
    size_t size() const { return n_; }
    int64_t *begin() { return p_; }
    int64_t *end() { return p_ + n_; }

  private:
    int64_t inline_[kInline];
    std::vector<int64_t> heap_;
    int64_t *p_ = inline_;
    size_t n_ = 0;
};

// buf = sorted(k1 + k2)
inline void product_key(KeyView k1, KeyView k2, KeyBuf &buf) {
    const size_t n = k1.size + k2.size;
    buf.resize(n);
    int64_t *b = buf.data();
    // Two single-index keys are ordered with one comparison: 3 and 1 give (1, 3). Otherwise the
    // keys are concatenated and sorted, by insertion up to 16 indices and by std::sort beyond, so
    // (1, 4) and (2) give (1, 2, 4).
    if (k1.size == 1 && k2.size == 1) {
        int64_t x = k1[0], y = k2[0];
        b[0] = x < y ? x : y;
        b[1] = x < y ? y : x;
        return;
    }
    std::copy(k1.begin(), k1.end(), b);
    std::copy(k2.begin(), k2.end(), b + k1.size);
    if (n <= 16) {
        for (size_t i = 1; i < n; ++i) {
            int64_t v = b[i];
            size_t j = i;
            for (; j > 0 && b[j - 1] > v; --j) b[j] = b[j - 1];
            b[j] = v;
        }
    } else {
        std::sort(b, b + n);
    }
}

// Keys of a run of products with their hashes, prefetched in the index.
struct KeyBlock {
    // Used in two passes. add builds each key, stores it from start[q] in elems with its hash and
    // prefetches its slot in the result; accumulate then adds the values in the same order.
    static constexpr size_t kSize = 16;
    std::vector<int64_t> elems;
    std::vector<size_t> start;
    std::vector<uint64_t> hashes;
    void clear() {
        elems.clear();
        start.clear();
        hashes.clear();
    }
    void add(const Terms &t, KeyView k1, KeyView k2, KeyBuf &buf) {
        product_key(k1, k2, buf);
        start.push_back(elems.size());
        elems.insert(elems.end(), buf.begin(), buf.end());
        uint64_t h = Terms::hash(buf.data(), buf.size());
        hashes.push_back(h);
        t.prefetch(h);
    }
    void accumulate(Terms &t, size_t q, Num v) {
        // The key of entry q runs to the next start or to the end of elems. With three keys of two
        // indices each, start is 0, 2, 4 and entry 2 covers elems[4, 6).
        size_t b = start[q], e = q + 1 < start.size() ? start[q + 1] : elems.size();
        t.accumulate(elems.data() + b, e - b, hashes[q], v);
    }
};

// Caps the up-front reserve at 1 << 22 terms, however large the product of the sizes.
inline size_t capped(size_t n) { return std::min<size_t>(n, (size_t)1 << 22); }

}  // namespace

bool host_nonzero(PyObject *c) { return host_nonzero(num_borrow(c)); }

bool host_nonzero_object(const Num &n) {
    // Compares with the host's != against 0.0, so 0, 0.0 and False count as zero, and an error
    // raised by the comparison propagates.
    nb::object zero = steal(PyFloat_FromDouble(0.0));
    return check_int(PyObject_RichCompareBool(n.o, zero.ptr(), Py_NE)) != 0;
}

void add_terms(Terms &dst, const Terms &src, bool subtract) {
    const size_t n = src.size();
    KeyBuf buf;
    interrupt::Countdown ticks;
    // The loop bound is checked against src.size() on every step as well as against n, since host
    // arithmetic run for a value may change src.
    for (size_t i = 0; i < n && i < src.size(); ++i) {
        ticks.tick();
        KeyView k = src.key(i);
        buf.assign(k.begin(), k.end());  // the host may run code that moves src
        if (!subtract) {
            // existing + value, or the value appended: one probe
            dst.accumulate(buf.data(), buf.size(), num_dup(src.value(i)));
            continue;
        }
        // existing - value, or -value appended
        size_t at = dst.find(buf.data(), buf.size());
        if (at != Terms::npos) {
            Num r = num_sub(dst.value(at), src.value(i));
            // If dst shrank while num_sub ran host code, the position is gone, and the result is
            // released instead of written.
            if (at < dst.size()) dst.set_value(at, r);
            else num_release(r);
        } else {
            dst.append(buf.data(), buf.size(), num_neg(src.value(i)));
        }
    }
}

// Releases every planned value and every Obj value that apply_add replaced.
AddPlan::~AddPlan() {
    for (Write &w : writes) num_release(w.value);
    for (Num &v : replaced) num_release(v);
}

bool plan_add(AddPlan &plan, const Terms &dst, const Terms &src, bool subtract, bool native_only,
              interrupt::Countdown &ticks) {
    const size_t n = src.size();
    plan.writes.reserve(n);
    plan.planned_on = &dst;
    // Starts after the writes already planned, so a native_only pass that returned false can be
    // continued by a call without it.
    for (size_t i = plan.writes.size(); i < n; ++i) {
        ticks.tick();
        const KeyView k = src.key(i);
        const uint64_t h = Terms::hash(k.data, k.size);
        size_t slot;
        // The hash, the slot found and the index version are kept so that apply_add can append
        // without a second probe.
        const size_t at = dst.find(k.data, k.size, h, slot, plan.index_version);
        const Num &v = src.value(i);
        Num r;
        // native_only permits native number operations only and returns false at the first value
        // that needs the host; a new key being added keeps v as it is, which is permitted unless v
        // is an Obj.
        if (native_only) {
            const bool ok = at == Terms::npos ? (subtract ? num_neg_native(v, r) : (r = v, v.tag != Tag::Obj))
                                              : subtract ? num_sub_native(dst.value(at), v, r)
                                                         : num_add_native(dst.value(at), v, r);
            if (!ok) return false;
        } else if (at == Terms::npos) {
            r = subtract ? num_neg(v) : num_dup(v);
        } else {
            // (existing - value, existing + value: the host's order)
            r = subtract ? num_sub(dst.value(at), v) : num_add(dst.value(at), v);
        }
        plan.writes.push_back({i, at, h, slot, r});
        // These counts give the terms and indices that apply_add will append.
        if (at == Terms::npos) {
            ++plan.new_terms;
            plan.new_elems += k.size;
        }
    }
    return true;
}

void apply_add(Terms &dst, AddPlan &plan, const Terms &src, interrupt::Countdown *ticks) {
    for (const AddPlan::Write &w : plan.writes) {
        if (ticks) ticks->tick();
        if (w.at != Terms::npos) {
            // Each write stores a duplicate, so the plan keeps its own value. An old Obj value
            // goes to replaced and is released only when the plan is destroyed.
            Num old = dst.exchange_value(w.at, num_dup(w.value));
            if (old.tag == Tag::Obj) plan.replaced.push_back(old);
        } else {
            const KeyView k = src.key(w.src);
            // (a key not there: appended, where the plan found room for it
            // when dst is the store it was planned on)
            if (&dst == plan.planned_on)
                dst.append_found(k.data, k.size, w.hash, w.slot, plan.index_version, num_dup(w.value));
            else
                dst.accumulate(k.data, k.size, w.hash, num_dup(w.value));
        }
    }
}

TermsRef mul_terms(Held a, PyObject *a_const, Held b, PyObject *b_const, interrupt::Yield yield) {
    return mul_terms(std::move(a), num_borrow(a_const), std::move(b), num_borrow(b_const), yield);
}

// Performs the same three steps as mul_generic, on packed terms. The reserve counts each pair plus
// each term of either side, so 3 and 4 terms give 19; key room assumes every key is as long as the
// first keys of a and b together.
TermsRef mul_terms(Held held_a, const Num &sc, Held held_b, const Num &oc, interrupt::Yield yield) {
    const Terms &a = *held_a, &b = *held_b;
    const size_t na = a.size(), nb_ = b.size();
    TermsRef r(Terms::create());
    Building building(*r, yield);
    const size_t bound = capped(na * nb_ + na + nb_);
    size_t len_a = 0, len_b = 0;
    if (na) len_a = a.key(0).size;
    if (nb_) len_b = b.key(0).size;
    r->reserve(bound, bound * (len_a + len_b));
    KeyBuf buf;
    interrupt::Countdown ticks(yield);

    // 1. other's terms times self's constant
    if (host_nonzero(sc)) {
        for (size_t j = 0; j < nb_ && j < b.size(); ++j) {
            ticks.tick();
            KeyView k = b.key(j);
            buf.assign(k.begin(), k.end());
            Num v = num_mul(b.value(j), sc);
            r->append(buf.data(), buf.size(), v);
        }
    }
    // 2. self's terms times other's constant, added to what is there (or 0.0)
    if (host_nonzero(oc)) {
        for (size_t i = 0; i < na && i < a.size(); ++i) {
            ticks.tick();
            KeyView k = a.key(i);
            buf.assign(k.begin(), k.end());
            // OwnedNum releases the product after num_add, which takes the product first as the
            // host path does; a missing key adds 0.0 in the same way.
            OwnedNum prod(num_mul(a.value(i), oc));
            size_t at = r->find(buf.data(), buf.size());
            if (at != Terms::npos) {
                r->set_value(at, num_add(prod.n, r->value(at)));
            } else {
                r->append(buf.data(), buf.size(), num_add(prod.n, Num::of_float(0.0)));
            }
        }
    }
    // 3. every pair of terms, in blocks whose index slots are fetched ahead
    // (a few products go straight in; a block's pairs are counted at once)
    if (na * nb_ <= 4) {
        // With four pairs or fewer, the terms go straight to accumulate without blocks, and the
        // function returns here.
        for (size_t i = 0; i < na && i < a.size(); ++i) {
            for (size_t j = 0; j < nb_ && j < b.size(); ++j) {
                product_key(a.key(i), b.key(j), buf);
                r->accumulate(buf.data(), buf.size(), num_mul(a.value(i), b.value(j)));
            }
        }
        return r;
    }
    KeyBlock blk;
    for (size_t i = 0; i < na && i < a.size(); ++i) {
        for (size_t j0 = 0; j0 < nb_; j0 += KeyBlock::kSize) {
            // Each i runs over b in blocks of kSize: nb_ 40 gives [0, 16), [16, 32) and [32, 40),
            // each ticked by its length.
            const size_t j1 = std::min(nb_, j0 + KeyBlock::kSize);
            ticks.tick(j1 - j0);
            blk.clear();
            // All keys of the block are hashed and prefetched before any is accumulated.
            for (size_t j = j0; j < j1 && j < b.size(); ++j) blk.add(*r, a.key(i), b.key(j), buf);
            for (size_t j = j0, q = 0; j < j1 && j < b.size(); ++j, ++q)
                blk.accumulate(*r, q, num_mul(a.value(i), b.value(j)));
        }
    }
    return r;
}

TermsRef square_terms(Held a, PyObject *c, interrupt::Yield yield) {
    return square_terms(std::move(a), num_borrow(c), yield);
}

TermsRef square_terms(Held held_a, const Num &cn, interrupt::Yield yield) {
    const Terms &a = *held_a;
    const size_t m = a.size();
    TermsRef r(Terms::create());
    Building building(*r, yield);
    // m linear terms, m (m - 1) / 2 cross terms and m squares: m 4 gives 14. Keys are taken as
    // twice the first key's length.
    const size_t bound = capped(m * (m + 3) / 2);
    r->reserve(bound, bound * 2 * (m ? a.key(0).size : 0));
    KeyBuf buf;
    const Num two = Num::of_int(2);
    KeyBlock blk;
    interrupt::Countdown ticks(yield);
    for (size_t i = 0; i < m && i < a.size(); ++i) {
        ticks.tick();
        // the linear term: 2 * value * constant
        {
            KeyView k = a.key(i);
            buf.assign(k.begin(), k.end());
            OwnedNum tv(num_mul(two, a.value(i)));
            r->accumulate(buf.data(), buf.size(), num_mul(tv.n, cn));
        }
        // the cross terms with every later term: 2 * value * value_j
        for (size_t j0 = i + 1; j0 < m; j0 += KeyBlock::kSize) {
            const size_t j1 = std::min(m, j0 + KeyBlock::kSize);
            ticks.tick(j1 - j0);
            blk.clear();
            for (size_t j = j0; j < j1 && j < a.size(); ++j) blk.add(*r, a.key(i), a.key(j), buf);
            for (size_t j = j0, q = 0; j < j1 && j < a.size(); ++j, ++q) {
                // 2 * value is recomputed for each j and multiplied first, keeping the host's
                // order (2 * v_i) * v_j.
                OwnedNum tv(num_mul(two, a.value(i)));
                blk.accumulate(*r, q, num_mul(tv.n, a.value(j)));
            }
        }
        // the square: value ** 2
        product_key(a.key(i), a.key(i), buf);
        r->accumulate(buf.data(), buf.size(), num_square(a.value(i)));
    }
    return r;
}

}  // namespace tt::poly::internal
