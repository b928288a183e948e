// Native helpers shared by the binary-lowering modules (pubo_native.hpp): the
// monomial reduction on packed terms, squares and models made natively.
#include "pubo_native.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pyutil.hpp"

#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace pubo {

using namespace tt;

// Below this many items a pass runs on the calling thread alone (starting
// threads would cost more than they save).
constexpr size_t kParallelWork = size_t(1) << 18;

namespace {

// A coefficient computed in doubles: its value and whether the host would
// hold it as a numpy float64 (any numpy operand makes the result one). Only
// values whose host arithmetic with the products and sums below is exactly
// IEEE double arithmetic are taken: floats, numpy float64, and ints small
// enough that their products stay exact.
struct Fast {
    double d;
    bool np;
};

constexpr int64_t kSmallInt = int64_t(1) << 26;

inline __attribute__((always_inline)) bool fast_value(const Num &n, Fast &f) {
    switch (n.tag) {
        case poly::Tag::Float:
            f = {n.d, false};
            return true;
        case poly::Tag::NpFloat:
            f = {n.d, true};
            return true;
        case poly::Tag::Int:
            if (n.i <= -kSmallInt || n.i >= kSmallInt) return false;
            f = {(double)n.i, false};
            return true;
        case poly::Tag::NpInt:
            if (n.i <= -kSmallInt || n.i >= kSmallInt) return false;
            f = {(double)n.i, true};
            return true;
        default:
            return false;
    }
}

Num to_num(double d, bool np) {
    Num n = Num::of_float(d);
    if (np) n.tag = poly::Tag::NpFloat;
    return n;
}

}  // namespace

namespace {

// pack_pairs on the terms [a, b) of `in`, written to out[a, b): false at the
// first term that does not qualify. `top` and `big` get the largest index
// and the largest |value| (NaN once a value is NaN).
bool pack_span(const Terms &in, size_t a, size_t b, PairTerm *out, int64_t &top, double &big) {
    int64_t t = -1;
    double g = 0.0;
    // (reads only the caller's store, held by the caller: may yield)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    const bool all = tt::interrupt::for_blocks(ticks, a, b, [&](size_t i) {
        poly::KeyView k = in.key(i);
        Fast f;
        if (k.size == 0 || k.size > 2 || !fast_value(in.value(i), f)) return false;
        int64_t lo = k[0], hi = k[k.size - 1];
        if (lo > hi) std::swap(lo, hi);
        if (lo < 0 || hi >= (int64_t(1) << 31)) return false;
        t = hi > t ? hi : t;
        const double m = std::fabs(f.d);
        g = m > g || m != m ? m : g;
        PairTerm &o = out[i];
        o.lo = (uint32_t)lo;
        o.hi = (uint32_t)hi | (f.np ? PairTerm::kNp : 0u);
        o.v = f.d;
        return true;
    });
    if (!all) return false;
    top = t;
    big = g;
    return true;
}

constexpr size_t kPackShare = size_t(1) << 17;  // terms per thread at least

}  // namespace

bool pack_pairs(Held held, PairTerms &out) {
    const Terms &in = *held;
    const size_t n = in.size();
    out.terms.clear();
    out.terms.resize(n);
    // every value here is a native number: the shares touch no Python object
    const int count = worker_count(n, kPackShare);
    std::vector<int64_t> tops((size_t)count, -1);
    std::vector<double> bigs((size_t)count, 0.0);
    std::unique_ptr<bool[]> ok(new bool[(size_t)count]);
    tt::parallel_for(count, [&](int k) {
        ok[k] = pack_span(in, share_begin(n, count, k), share_begin(n, count, k + 1), out.terms.data(), tops[k],
                          bigs[k]);
    }, tt::interrupt::Yield::Yes);
    int64_t top = -1;
    double big = 0.0;
    for (int k = 0; k < count; ++k) {
        if (!ok[k]) {
            out.terms = Buffer<PairTerm>();
            return false;
        }
        top = std::max(top, tops[k]);
        big = bigs[k] > big || bigs[k] != bigs[k] ? bigs[k] : big;
    }
    out.top = top;
    out.plain = big <= 1e300 && big * (double)n <= 1e300;
    return true;
}

// By sorting packed keys: the terms of one reduced key form a run (in map
// order, the sort being stable), summed in that order and placed where the
// first of them stood.
TermsRef reduce_packed(const PairTerms &in) {
    const Buffer<PairTerm> &t = in.terms;
    const size_t n = t.size();
    const int hb = std::max(1, bit_length((uint64_t)(in.top + 1)));
    Buffer<KeyEntry> entries;
    entries.resize(n);  // (uninitialised: a large buffer is first written between looks for Ctrl-C)
    // (the packed terms and every buffer are the call's own: may yield)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    tt::interrupt::for_blocks(ticks, (size_t)0, n,
                              [&](size_t i) { entries[i] = {(uint64_t)t[i].lo << hb | t[i].index_hi(), i}; });
    radix_sort(entries, 2 * hb);
    // Most runs hold one term: such a term keeps its value (+ 0.0) and is
    // read again, in order, when the output is written. Only the first
    // position of each run is marked (a bit each); runs of several terms
    // have their sums kept aside under their first position.
    std::vector<uint64_t> first((n + 63) / 64, 0), several((n + 63) / 64, 0);
    std::unordered_map<size_t, Fast> sums;
    size_t runs = 0;
    tt::interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t s) {
        // (a run of equal keys at a time)
        const uint64_t key = entries[s].key;
        const size_t head = entries[s].payload;
        size_t e = s + 1;
        while (e < n && entries[e].key == key) ++e;
        first[head >> 6] |= uint64_t(1) << (head & 63);
        if (e - s > 1) {
            several[head >> 6] |= uint64_t(1) << (head & 63);
            Fast acc = {t[head].v + 0.0, t[head].np()};
            for (size_t j = s + 1; j < e; ++j) {
                const PairTerm &v = t[entries[j].payload];
                acc = {v.v + acc.d, v.np() || acc.np};
            }
            sums.emplace(head, acc);
        }
        ++runs;
        return e;
    });
    entries = Buffer<KeyEntry>();
    FreshTerms out(runs);
    tt::interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
        if (!(first[i >> 6] >> (i & 63) & 1)) return;
        const int64_t pair[2] = {(int64_t)t[i].lo, (int64_t)t[i].index_hi()};
        Fast v;
        if (several[i >> 6] >> (i & 63) & 1) {
            v = sums[i];
        } else {
            v = {t[i].v + 0.0, t[i].np()};
        }
        out.add(pair, pair[0] == pair[1] ? 1 : 2, to_num(v.d, v.np));
    });
    return out.take();
}

namespace {

bool reduce_pairs(Held in, TermsRef &result) {
    PairTerms packed;
    if (!pack_pairs(std::move(in), packed)) return false;
    result = reduce_packed(packed);
    return true;
}

}  // namespace

int worker_count(size_t work, size_t share) {
    const size_t forced = (size_t)std::max(0, tt::internals().pubo_threads);
    if (forced > 0) return (int)std::min(forced, std::max<size_t>(work, 1));
    if (work < kParallelWork) return 1;
    return (int)std::min((size_t)tt::hardware_threads(), std::max<size_t>(work / std::max<size_t>(share, 1), 1));
}

int bit_length(uint64_t n) {
    int b = 0;
    while (n) {
        ++b;
        n >>= 1;
    }
    return b;
}

void radix_sort(Buffer<KeyEntry> &a, int bits) {
    if (a.size() < 2 || bits <= 0) return;
    if (a.size() < 2048) {  // the bucket counts would cost more than the sort
        std::stable_sort(a.begin(), a.end(), [](const KeyEntry &x, const KeyEntry &y) { return x.key < y.key; });
        return;
    }
    // as few passes as digits of at most kMaxDigit bits allow, the bits
    // spread evenly over them
    constexpr int kMaxDigit = 14;
    const int passes = (bits + kMaxDigit - 1) / kMaxDigit;
    const int digit = (bits + passes - 1) / passes;
    const size_t buckets = size_t(1) << digit;
    const uint64_t mask = buckets - 1;
    Buffer<KeyEntry> tmp;
    tmp.resize(a.size());  // (uninitialised, as above: every entry is written by the first pass)
    std::vector<size_t> count(buckets + 1);
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);  // (the caller's own buffers)
    for (int shift = 0; shift < bits; shift += digit) {
        std::fill(count.begin(), count.end(), 0);
        const size_t n = a.size();
        tt::interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) { ++count[((a[i].key >> shift) & mask) + 1]; });
        for (size_t b = 0; b < buckets; ++b) count[b + 1] += count[b];
        tt::interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) { tmp[count[(a[i].key >> shift) & mask]++] = a[i]; });
        a.swap(tmp);
    }
}

bool square_linear(Held held, double c, TermsRef &out) {
    const Terms &a = *held;
    const size_t n = a.size();
    std::vector<Fast> vals(n);
    std::vector<int64_t> idx(n);
    for (size_t i = 0; i < n; ++i) {
        poly::KeyView k = a.key(i);
        if (k.size != 1 || !fast_value(a.value(i), vals[i])) return false;
        idx[i] = k[0];
    }
    FreshTerms r(n * (n + 1) / 2);
    // (reads the caller's store, held by the caller, and its own: may yield)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    for (size_t i = 0; i < n; ++i) {
        ticks.tick(n - i);
        const Fast vi = vals[i];
        // (i,): 2 v c first, the square v ** 2 added to it later
        const double linear = (2.0 * vi.d) * c + 0.0;
        r.add(&idx[i], 1, to_num(vi.d * vi.d + linear, vi.np));
        const double twice = 2.0 * vi.d;
        for (size_t j = i + 1; j < n; ++j) {
            const int64_t pair[2] = {std::min(idx[i], idx[j]), std::max(idx[i], idx[j])};
            r.add(pair, 2, to_num(twice * vals[j].d + 0.0, vi.np || vals[j].np));
        }
    }
    out = r.take();
    return true;
}

namespace {

// What reduce_pairs gives for a few terms (constraint instances are mostly
// small), without its buffers: each distinct reduced key at the place of its
// first term, its terms summed in map order from the first value + 0.0.
constexpr size_t kFewTerms = 16;

bool reduce_few(const Terms &in, TermsRef &result) {
    const size_t n = in.size();
    uint32_t lo[kFewTerms], hi[kFewTerms];
    Fast val[kFewTerms];
    for (size_t i = 0; i < n; ++i) {
        poly::KeyView k = in.key(i);
        if (k.size == 0 || k.size > 2 || !fast_value(in.value(i), val[i])) return false;
        int64_t a = k[0], b = k[k.size - 1];
        if (a > b) std::swap(a, b);
        if (a < 0 || b >= (int64_t(1) << 31)) return false;
        lo[i] = (uint32_t)a;
        hi[i] = (uint32_t)b;
    }
    size_t runs = 0, elems = 0;
    for (size_t i = 0; i < n; ++i) {
        bool head = true;
        for (size_t j = 0; j < i && head; ++j) head = !(lo[j] == lo[i] && hi[j] == hi[i]);
        runs += head;
        elems += head ? (lo[i] == hi[i] ? 1 : 2) : 0;
    }
    FreshTerms out(runs, elems);
    for (size_t i = 0; i < n; ++i) {
        bool head = true;
        for (size_t j = 0; j < i && head; ++j) head = !(lo[j] == lo[i] && hi[j] == hi[i]);
        if (!head) continue;
        Fast acc = {val[i].d + 0.0, val[i].np};
        for (size_t j = i + 1; j < n; ++j)
            if (lo[j] == lo[i] && hi[j] == hi[i]) acc = {val[j].d + acc.d, val[j].np || acc.np};
        const int64_t pair[2] = {(int64_t)lo[i], (int64_t)hi[i]};
        out.add(pair, pair[0] == pair[1] ? 1 : 2, to_num(acc.d, acc.np));
    }
    result = out.take();
    return true;
}

}  // namespace

TermsRef reduce(Held held) {
    const Terms &in = *held;
    {
        TermsRef fast;
        if (in.size() <= kFewTerms ? reduce_few(in, fast) : reduce_pairs(held, fast)) return fast;
    }
    TermsRef out(Terms::create());
    // (reads the caller's store, held by the caller, and writes its own: may
    // yield; a number held as a Python object runs Python code in its sums)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    out->reserve(in.size(), in.elem_count());
    std::vector<int64_t> buf;
    const Num zero = Num::of_float(0.0);
    tt::interrupt::for_blocks(ticks, (size_t)0, in.size(), [&](size_t i) {
        poly::KeyView k = in.key(i);
        buf.assign(k.begin(), k.end());
        if (buf.size() > 1) {
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
        }
        const size_t at = out->find(buf.data(), buf.size());
        if (at == Terms::npos) {
            out->append(buf.data(), buf.size(), poly::num_add(in.value(i), zero));
        } else {
            out->set_value(at, poly::num_add(in.value(i), out->value(at)));
        }
    });
    return out;
}

TermsRef copy(Held held) {
    const Terms &in = *held;
    FreshTerms out(in.size());
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);  // (the caller's store and its own)
    tt::interrupt::for_blocks(ticks, (size_t)0, in.size(), [&](size_t i) {
        poly::KeyView k = in.key(i);
        out.add(k.data, k.size, poly::num_dup(in.value(i)));
    });
    return out.take();
}

namespace {
// `name` of int_encoder: from the loaded module in sys.modules when it is
// there (every caller has imported it at load), else through the import
// system.
nb::object int_encoder_attr(const char *name, PyObject *interned_name) {
    PyObject *mod = PyImport_GetModule(PUBO_NAME(kIntEncoder));
    if (!mod) {
        if (PyErr_Occurred()) throw_py();
        return import_attr(kIntEncoder, name);
    }
    nb::object m = nb::steal(mod);
    return steal(PyObject_GetAttr(m.ptr(), interned_name));
}
}  // namespace

nb::object binary_model_class() { return int_encoder_attr("BinaryModel", PUBO_NAME("BinaryModel")); }

nb::object model_poly(nb::handle model) { return model_poly(model, binary_model_class()); }

nb::object model_poly(nb::handle model, nb::handle cls) {
    if ((PyObject *)Py_TYPE(model.ptr()) != cls.ptr()) return {};
    realize(model);
    nb::object p = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_poly")));
    if (!poly::has_native_fields(p)) return {};
    return p;
}

namespace {

// Whether cls(coeff, constant) runs int_encoder's own BinaryModel.__init__
// (object's __new__, then self._poly = SubstitutedExpression(coeff, 0, 1),
// self.constant = constant, self._pending = None, self._scale = 1.0, with int_encoder's own
// SubstitutedExpression) and nothing else: then a model can be made here,
// with the same attributes set in the same order, without the call.
// obj.name = value, for the __slots__ attributes of a model: stored in the
// slot directly when the class sets attributes the ordinary way and the
// name is its own writable slot, through setattr otherwise.
void set_slot(nb::handle obj, PyObject *name, nb::handle value) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    PyObject *d = t->tp_setattro == PyObject_GenericSetAttr ? compat::type_lookup(t, name) : nullptr;
    if (d && Py_TYPE(d) == &PyMemberDescr_Type) {
        PyMemberDef *m = ((PyMemberDescrObject *)d)->d_member;
        if (m->type == T_OBJECT_EX && !(m->flags & READONLY)) {
            PyObject **slot = (PyObject **)((char *)obj.ptr() + m->offset);
            Py_XSETREF(*slot, Py_NewRef(value.ptr()));
            return;
        }
    }
    check_int(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

bool own_init(nb::handle cls) {
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    auto *t = (PyTypeObject *)cls.ptr();
    if (t->tp_new != PyBaseObject_Type.tp_new) return false;
    PyObject *init = compat::type_lookup(t, PUBO_NAME("__init__"));
    if (!init || !PyFunction_Check(init)) return false;
    auto *f = (PyFunctionObject *)init;
    if (!f->func_qualname || !PyUnicode_Check(f->func_qualname) ||
        PyUnicode_CompareWithASCIIString(f->func_qualname, "BinaryModel.__init__") != 0)
        return false;
    if (!f->func_module || !PyUnicode_Check(f->func_module) ||
        PyUnicode_CompareWithASCIIString(f->func_module, kIntEncoder) != 0)
        return false;
    PyObject *se = PyDict_GetItemWithError(f->func_globals, PUBO_NAME("SubstitutedExpression"));
    if (!se && PyErr_Occurred()) throw_py();
    return se == (PyObject *)poly::type();
}

}  // namespace

bool own_model_init(nb::handle cls) { return own_init(cls); }

nb::object new_model(nb::handle cls, TermsRef terms, nb::handle constant, nb::handle pending, int own) {
    nb::object model;
    if (own < 0 ? own_init(cls) : own != 0) {
        auto *t = (PyTypeObject *)cls.ptr();
        nb::object no_args = steal(PyTuple_New(0));
        model = steal(t->tp_new(t, no_args.ptr(), nullptr));
        // A model whose terms are pending, or that has none, gets its
        // polynomial when it is worked out (see realize): fewer objects.
        nb::object p = nb::none(), no_terms;
        if (terms && !pending.is_valid()) {
            nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
            p = poly::make(std::move(terms), zero, one);
        } else if (!pending.is_valid()) {
            no_terms = steal(PyTuple_New(0));
            pending = no_terms;
        }
        set_slot(model, PUBO_NAME("_poly"), p);
        set_slot(model, PUBO_NAME("constant"), constant);
        set_slot(model, PUBO_NAME("_pending"), pending.is_valid() ? pending : nb::handle(Py_None));
        static PyObject *const one = PyFloat_FromDouble(1.0);  // immortal for the process
        set_slot(model, PUBO_NAME("_scale"), one);
        return model;
    } else {
        nb::object empty = steal(PyDict_New());
        PyObject *args[2] = {empty.ptr(), constant.ptr()};
        model = steal(PyObject_Vectorcall(cls.ptr(), args, 2, nullptr));
        if (terms) {
            nb::object p = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_poly")));
            if (!poly::has_native_fields(p)) raise(PyExc_TypeError, "BinaryModel holds no polynomial");
            poly::detail::set_terms((poly::PolyObject *)p.ptr(), std::move(terms));
        }
    }
    if (pending.is_valid()) check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("_pending"), pending.ptr()));
    return model;
}

nb::object make_model(nb::handle cls, TermsRef terms, nb::handle constant, int own) {
    if (!terms) terms = TermsRef(Terms::create());
    return new_model(cls, std::move(terms), constant, nb::handle(), own);
}

namespace {
constexpr const char *kPairCapsule = "tessarin_transpiler.pubo.PairTerms";
}

nb::object make_unreduced_model(nb::handle cls, PairTerms &&terms, nb::handle constant) {
    auto *heap = new PairTerms(std::move(terms));
    PyObject *cap = PyCapsule_New(heap, kPairCapsule, [](PyObject *c) {
        delete (PairTerms *)PyCapsule_GetPointer(c, kPairCapsule);
    });
    if (!cap) {
        delete heap;
        throw_py();
    }
    nb::object pending = nb::make_tuple(nb::steal(cap));
    return new_model(cls, TermsRef(), constant, pending);
}

namespace {
// The packed terms in a pending 1-tuple, or null.
const PairTerms *pair_terms_in(PyObject *pending) {
    if (!PyTuple_CheckExact(pending) || PyTuple_GET_SIZE(pending) != 1) return nullptr;
    PyObject *cap = PyTuple_GET_ITEM(pending, 0);
    if (!PyCapsule_CheckExact(cap) || !PyCapsule_IsValid(cap, kPairCapsule)) return nullptr;
    return (const PairTerms *)PyCapsule_GetPointer(cap, kPairCapsule);
}
}  // namespace

nb::object pending_unreduced(nb::handle model, const PairTerms *&terms) {
    return pending_unreduced(model, terms, binary_model_class());
}

nb::object pending_unreduced(nb::handle model, const PairTerms *&terms, nb::handle cls) {
    if ((PyObject *)Py_TYPE(model.ptr()) != cls.ptr()) return {};
    nb::object pending = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
    terms = pair_terms_in(pending.ptr());
    if (!terms) return {};
    return pending;
}

bool linear_native(const Terms &a) {
    for (size_t i = 0; i < a.size(); ++i) {
        Fast f;
        if (a.key(i).size != 1 || !fast_value(a.value(i), f)) return false;
    }
    return true;
}

nb::object pending_linear(nb::handle model) { return pending_linear(model, binary_model_class()); }

nb::object pending_linear(nb::handle model, nb::handle cls) {
    if ((PyObject *)Py_TYPE(model.ptr()) != cls.ptr()) return {};
    nb::object pending = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
    if (pending.is_none() || !poly::is_exact(pending)) return {};
    auto *po = (poly::PolyObject *)pending.ptr();
    if (po->coeff || !po->terms || !linear_native(*po->terms)) return {};
    return pending;
}

void realize(nb::handle model) {
    nb::object pending = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
    if (pending.is_none()) return;
    TermsRef terms;
    if (PyTuple_CheckExact(pending.ptr()) && PyTuple_GET_SIZE(pending.ptr()) == 0) {  // no terms
        terms = TermsRef(Terms::create());
    } else if (PyTuple_CheckExact(pending.ptr())) {  // unreduced terms
        const PairTerms *packed = pair_terms_in(pending.ptr());
        if (!packed) raise(PyExc_TypeError, "BinaryModel holds a malformed pending part");
        terms = reduce_packed(*packed);
    } else {  // a square
        const double c = as_double(poly::constant(pending));
        poly::Reader r(pending);
        if (!r.packed() || !square_linear(r.share(), c, terms)) {
            nb::object one = steal(PyLong_FromLong(1));
            nb::object p = poly::make(TermsRef(r.terms(), true), poly::constant(pending), one);
            poly::power(p, 2.0);
            poly::Reader sq(p);
            terms = reduce(sq.share());
        }
    }
    // The work above may have let other threads run: one that worked out
    // (and maybe then changed) the same model's terms meanwhile, or gave it
    // others, keeps what it made.
    nb::object now = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
    if (now.ptr() != pending.ptr()) return;
    nb::object p = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_poly")));
    if (p.is_none()) {
        nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
        p = poly::make(std::move(terms), zero, one);
        check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("_poly"), p.ptr()));
    } else {
        if (!poly::has_native_fields(p)) raise(PyExc_TypeError, "BinaryModel holds no polynomial");
        poly::detail::set_terms((poly::PolyObject *)p.ptr(), std::move(terms));
    }
    check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("_pending"), Py_None));
}

bool no_terms_pending(nb::handle model, nb::handle cls) {
    if ((PyObject *)Py_TYPE(model.ptr()) != cls.ptr()) return false;
    nb::object pending = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
    return PyTuple_CheckExact(pending.ptr()) && PyTuple_GET_SIZE(pending.ptr()) == 0;
}

nb::object make_square_model(nb::handle cls, TermsRef terms, double c, int own) {
    nb::object square = steal(PyFloat_FromDouble(c * c));
    nb::object one = steal(PyLong_FromLong(1));
    nb::object cobj = steal(PyFloat_FromDouble(c));
    nb::object pending = poly::make(std::move(terms), cobj, one);
    return new_model(cls, TermsRef(), square, pending, own);
}

nb::object own_encoder_of(nb::handle method) {
    if (!PyMethod_Check(method.ptr())) return {};
    PyObject *self = PyMethod_GET_SELF(method.ptr());
    nb::object cls = int_encoder_attr("IntegerEncoder", PUBO_NAME("IntegerEncoder"));
    if ((PyObject *)Py_TYPE(self) != cls.ptr()) return {};
    PyObject *own = PyDict_GetItemWithError(((PyTypeObject *)cls.ptr())->tp_dict, PUBO_NAME("encode"));
    if (!own && PyErr_Occurred()) throw_py();
    if (!own || PyMethod_GET_FUNCTION(method.ptr()) != own) return {};
    return nb::borrow(self);
}

namespace {

struct IntEntry {
    nb::object hold;  // the entry itself, which owns the numbers below
    std::vector<int64_t> bits;
    std::vector<Num> weights;  // borrowed from the entry (kept alive by encoded_int)
    Num offset;
    bool has_offset;
};

// Reads one (bits, weights, offset) entry; false when it is not of that form.
bool read_entry(PyObject *e, IntEntry &out) {
    if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) != 3) return false;
    PyObject *bits = PyTuple_GET_ITEM(e, 0), *weights = PyTuple_GET_ITEM(e, 1), *offset = PyTuple_GET_ITEM(e, 2);
    if (!PyTuple_CheckExact(bits) || !PyTuple_CheckExact(weights)) return false;
    const Py_ssize_t n = std::min(PyTuple_GET_SIZE(bits), PyTuple_GET_SIZE(weights));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *b = PyTuple_GET_ITEM(bits, i);
        if (!PyLong_CheckExact(b)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(b, &overflow);
        if (overflow) return false;
        out.bits.push_back(v);
        out.weights.push_back(poly::num_borrow(PyTuple_GET_ITEM(weights, i)));
    }
    out.offset = poly::num_borrow(offset);
    nb::object zero = steal(PyLong_FromLong(0));
    out.has_offset = check_int(PyObject_RichCompareBool(offset, zero.ptr(), Py_NE)) != 0;
    return true;
}

// A number that owns its reference while it lives here.
struct OwnNum {
    Num n;
    explicit OwnNum(Num v) : n(v) {}
    OwnNum(const OwnNum &o) : n(poly::num_dup(o.n)) {}
    OwnNum &operator=(const OwnNum &) = delete;
    ~OwnNum() { poly::num_release(n); }
};

}  // namespace

namespace {

// The number of terms from which encode_terms works on a copy of the table
// and lets other threads run.
constexpr size_t kEncodeCopy = 256;

// An integer overflow met while encoding the term `key`: the same error
// with the term after its text, raised from it.
[[noreturn]] void raise_overflow_under(const nb::python_error &e, poly::KeyView key) {
    nb::object k = steal(PyTuple_New((Py_ssize_t)key.size));
    for (size_t j = 0; j < key.size; ++j)
        PyTuple_SET_ITEM(k.ptr(), (Py_ssize_t)j, steal(PyLong_FromLongLong(key.data[j])).release().ptr());
    nb::object msg = steal(PyUnicode_FromFormat("%S under the term %R", e.value().ptr(), k.ptr()));
    raise_from(nb::handle(PyExc_OverflowError), msg, e.value());
}

}  // namespace

bool encode_terms(Held held, nb::handle encoded_int, TermsRef &result, nb::object &constant) {
    const Terms &in = *held;
    if (!PyDict_CheckExact(encoded_int.ptr())) return false;
    // Many terms are encoded letting other threads run: the entries are then
    // read from a copy of the table (the encoder's own dict, which their
    // Python code may change), so that every term is encoded by the table as
    // it was when the call began. A few terms never reach a look that yields.
    const bool large = in.size() >= kEncodeCopy;
    const nb::object table = large ? steal(PyDict_Copy(encoded_int.ptr())) : nb::borrow(encoded_int);
    std::unordered_map<int64_t, int> slot;  // index -> entry number, -1: not encoded
    std::vector<IntEntry> entries;
    tt::interrupt::Countdown ticks(large ? tt::interrupt::Yield::Yes : tt::interrupt::Yield::No);
    for (size_t i = 0; i < in.size(); ++i)
        for (int64_t index : in.key(i)) {
            ticks.tick();
            if (slot.count(index)) continue;
            nb::object key = steal(PyLong_FromLongLong(index));
            PyObject *e = PyDict_GetItemWithError(table.ptr(), key.ptr());
            if (!e) {
                if (PyErr_Occurred()) throw_py();
                slot[index] = -1;
                continue;
            }
            IntEntry entry;
            entry.hold = nb::borrow(e);
            if (!read_entry(e, entry)) return false;
            slot[index] = (int)entries.size();
            entries.push_back(std::move(entry));
        }
    TermsRef out(Terms::create());
    struct Partial {
        std::vector<int64_t> key;
        OwnNum value;
    };
    std::vector<Partial> partial, grown;
    for (size_t i = 0; i < in.size(); ++i) try {
        ticks.tick();
        partial.clear();
        partial.push_back({{}, OwnNum(poly::num_dup(in.value(i)))});
        for (int64_t index : in.key(i)) {
            const int at = slot[index];
            if (at < 0) {
                for (Partial &p : partial) p.key.push_back(index);
                continue;
            }
            const IntEntry &e = entries[(size_t)at];
            grown.clear();
            for (const Partial &p : partial) {
                if (e.has_offset) grown.push_back({p.key, OwnNum(poly::num_mul(p.value.n, e.offset))});
                for (size_t b = 0; b < e.bits.size(); ++b) {
                    std::vector<int64_t> k = p.key;
                    k.push_back(e.bits[b]);
                    grown.push_back({std::move(k), OwnNum(poly::num_mul(p.value.n, e.weights[b]))});
                }
            }
            partial.swap(grown);
        }
        for (const Partial &p : partial) {
            if (p.key.empty()) {
                nb::object v = poly::num_box(p.value.n);
                constant = poly::add_constants(constant, v);
            } else {
                out->accumulate(p.key.data(), p.key.size(), poly::num_dup(p.value.n));
            }
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        raise_overflow_under(e, in.key(i));
    }
    result = std::move(out);
    return true;
}

bool is_own_function(nb::handle f, const char *module, const char *qualname) {
    if (std::strcmp(Py_TYPE(f.ptr())->tp_name, "tessarin_transpiler.function") != 0) return false;
    PyObject *m = PyObject_GetAttr(f.ptr(), PUBO_NAME("__module__"));
    if (!m) {
        PyErr_Clear();
        return false;
    }
    nb::object hm = nb::steal(m);
    PyObject *q = PyObject_GetAttr(f.ptr(), PUBO_NAME("__qualname__"));
    if (!q) {
        PyErr_Clear();
        return false;
    }
    nb::object hq = nb::steal(q);
    return PyUnicode_Check(m) && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(m, module) == 0 &&
           PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

double max_abs(nb::handle p) {
    poly::Reader r(p);
    double norm = 0.0;
    bool nan = false;
    const size_t n = r.size();
    // (the reader holds the store: may yield)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    tt::interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
        double v;
        if (r.packed() && r.value(i).tag != poly::Tag::Obj) {
            v = poly::num_to_double(r.value(i));
        } else {
            // A complex coefficient has no norm here: like NaN, it leaves the
            // model unscaled, for the builder to refuse it with its term.
            nb::object o = r.value_object(i);
            v = poly::is_complex(o, false) ? NAN : as_double(o);
        }
        v = std::fabs(v);
        if (std::isnan(v)) nan = true;
        else if (v > norm) norm = v;
    });
    return nan ? NAN : norm;
}

namespace {
// value / norm with the host's arithmetic (plain floats and ints natively).
Num divide_num(const Num &v, double norm, PyObject *norm_obj) {
    if (v.tag == poly::Tag::Float) return Num::of_float(v.d / norm);
    if (v.tag == poly::Tag::Int && v.i > -(int64_t(1) << 53) && v.i < (int64_t(1) << 53))
        return Num::of_float((double)v.i / norm);
    nb::object boxed = poly::num_box(v);
    nb::object q = steal(PyNumber_TrueDivide(boxed.ptr(), norm_obj));
    return poly::num_from(q.ptr());
}
}  // namespace

void divide(nb::handle p, double norm) {
    nb::object norm_obj = steal(PyFloat_FromDouble(norm));
    if (poly::has_native_fields(p)) {
        auto *po = (poly::PolyObject *)p.ptr();
        if (!po->coeff && po->terms) {
            // the store held for the walk, which may yield: the quotients
            // replace the terms read, as `p.coeff` read, divided and stored
            // back by Python code would
            const TermsRef held(po->terms, true);
            const Terms &t = *held;
            FreshTerms out(t.size());
            tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
            tt::interrupt::for_blocks(ticks, (size_t)0, t.size(), [&](size_t i) {
                poly::KeyView k = t.key(i);
                out.add(k.data, k.size, divide_num(t.value(i), norm, norm_obj.ptr()));
            });
            poly::detail::set_terms(po, out.take());
            return;
        }
    }
    nb::object coeff = poly::coeff(p);
    nb::object keys = steal(PySequence_List(coeff.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *k = PyList_GET_ITEM(keys.ptr(), i);
        nb::object v = steal(PyObject_GetItem(coeff.ptr(), k));
        nb::object q = steal(PyNumber_TrueDivide(v.ptr(), norm_obj.ptr()));
        check_int(PyObject_SetItem(coeff.ptr(), k, q.ptr()));
    }
}

namespace {
// `f` is a Python function `qualname` defined in module `module`.
bool python_function(PyObject *f, const char *module, const char *qualname) {
    if (!f || !PyFunction_Check(f)) return false;
    auto *fn = (PyFunctionObject *)f;
    return fn->func_qualname && PyUnicode_Check(fn->func_qualname) &&
           PyUnicode_CompareWithASCIIString(fn->func_qualname, qualname) == 0 && fn->func_module &&
           PyUnicode_Check(fn->func_module) && PyUnicode_CompareWithASCIIString(fn->func_module, module) == 0;
}

// The global `name` of a function's module is exactly the module `module`
// as sys.modules holds it.
bool global_is_module(PyObject *f, const char *name, const char *module) {
    PyObject *g = PyDict_GetItemString(((PyFunctionObject *)f)->func_globals, name);
    if (!g) return false;
    PyObject *m = PyImport_GetModule(nb::str(module).ptr());
    if (!m) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(m);
    return g == m;
}
}  // namespace

bool own_normalize(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    PyObject *f = compat::type_lookup((PyTypeObject *)cls.ptr(), PUBO_NAME("normalize"));
    if (!python_function(f, kIntEncoder, "BinaryModel.normalize")) return false;
    if (!global_is_module(f, "math", "math") ||
        !global_is_module(f, "model_kernels", "tessarin_transpiler.core.pubo.model_kernels"))
        return false;
    // the kernels it calls are the package's own
    PyObject *kernels = PyDict_GetItemString(((PyFunctionObject *)f)->func_globals, "model_kernels");
    const char *const names[] = {"realize", "max_abs", "divide"};
    for (const char *name : names) {
        PyObject *k = PyObject_GetAttrString(kernels, name);
        if (!k) {
            PyErr_Clear();
            return false;
        }
        nb::object hold = nb::steal(k);
        if (!is_own_function(hold, "tessarin_transpiler.core.pubo.model_kernels", name)) return false;
    }
    return true;
}

nb::object normalize(nb::handle model) {
    realize(model);
    nb::object p = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_poly")));
    const double norm = max_abs(p);
    nb::object norm_obj = steal(PyFloat_FromDouble(norm));
    if (!(norm > 0.0 && std::isfinite(norm))) return steal(PyFloat_FromDouble(1.0));
    divide(p, norm);
    nb::object constant = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("constant")));
    nb::object scaled = steal(PyNumber_TrueDivide(constant.ptr(), norm_obj.ptr()));
    check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("constant"), scaled.ptr()));
    nb::object scale = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_scale")));
    nb::object grown = steal(PyNumber_Multiply(scale.ptr(), norm_obj.ptr()));
    check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("_scale"), grown.ptr()));
    return norm_obj;
}

bool own_reduction_names(nb::handle g, nb::object &cls) {
    nb::object reduction = lookup_global(g, PUBO_NAME("binary_multiply_reduction"));
    if (!is_own_function(reduction, kBitEncode, "binary_multiply_reduction")) return false;
    cls = lookup_global(g, PUBO_NAME("BinaryModel"));
    return cls.ptr() == binary_model_class().ptr();
}

namespace {
// From this many terms on a model's reduction waits until it is needed.
constexpr size_t kLazyReduce = 4096;
}  // namespace

nb::object model_of(nb::handle cls, Held terms, nb::handle constant) {
    PairTerms packed;
    if (terms->size() >= kLazyReduce && pack_pairs(terms, packed))
        return make_unreduced_model(cls, std::move(packed), constant);
    return make_model(cls, reduce(terms), constant);
}

void unpack2(nb::handle value, nb::object &first, nb::object &second) {
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        if (n < 2) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        first = nb::borrow(PySequence_Fast_GET_ITEM(v, 0));
        second = nb::borrow(PySequence_Fast_GET_ITEM(v, 1));
        return;
    }
    nb::object it = steal(PyObject_GetIter(v));
    nb::object items[2];
    Py_ssize_t n = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (n == 2) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        items[n++] = std::move(item);
    }
    if (PyErr_Occurred()) throw_py();
    if (n < 2) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    first = std::move(items[0]);
    second = std::move(items[1]);
}

}  // namespace pubo
