// Native helpers shared by the binary-lowering modules (bit_encode, as_pubo,
// bit_decode, model_kernels): the monomial reduction on packed terms, the
// native storage of a BinaryModel, recognising the package's own functions,
// and pair unpacking and item walks with the lowering's messages.
//
// A BinaryModel (tessarin_transpiler.core.pubo.int_encoder) keeps its terms
// in a polynomial object in its `_poly` slot, so a model made here holds
// native terms and becomes a dict only when Python reads `coeff`.
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/threads.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>
#include <utility>

namespace pubo {

namespace nb = nanobind;
using tt::poly::Num;
using tt::poly::Terms;
using tt::poly::TermsRef;
using tt::poly::Held;

// An interned str for the literal `s`, made once where it is used (names of
// attributes and globals read on every call; tt::interned keeps it).
#define PUBO_NAME(s)                                               \
    ([]() -> PyObject * {                                          \
        static PyObject *const pubo_name_ = tt::interned(s);       \
        return pubo_name_;                                         \
    }())

constexpr const char *kIntEncoder = "tessarin_transpiler.core.pubo.int_encoder";
constexpr const char *kBitEncode = "tessarin_transpiler.core.pubo.bit_encode";
constexpr const char *kAsPubo = "tessarin_transpiler.core.pubo.as_pubo";

// The reduced map of packed terms: each key's distinct indices in ascending
// order, equal keys merged at the place of their first contribution, each
// stored value `value + existing` (or `value + 0.0` for the first).
//
// Yielding. reduce, pack_pairs, reduce_packed, radix_sort, max_abs and
// divide let the other Python threads run at their looks
// (interrupt::Yield::Yes), and so does every function that calls them
// (model_of, realize, model_poly, normalize): they hold their input for the
// whole call (a store they take as a Held; packed terms in a pending tuple
// the caller holds), and the caller must keep no borrowed reference, cached
// size or raw pointer into a Python object across the call (what it keeps of
// Python state it checks again once threads::generation() has moved).
TermsRef reduce(Held in);

// The reduced square of a linear binary model (every key one index), with
// the constant `c`: what reducing the square of (c + terms) gives, key by
// key and number by number, built without a hash. False (nothing done) when
// a key has more than one index or a value is not a float, a numpy float64,
// or an int of at most 26 bits; the caller then squares and reduces.
bool square_linear(Held a, double c, TermsRef &out);

// An allocator that leaves the elements of resize() uninitialised (for
// buffers that are filled right after, possibly by several threads: each
// page is then first written by the thread that fills it).
template <class T>
struct DefaultInit : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInit<U>;
    };
    DefaultInit() noexcept = default;
    template <class U>
    DefaultInit(const DefaultInit<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new ((void *)p) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new ((void *)p) U(std::forward<A>(a)...);
    }
};
template <class T>
using Buffer = std::vector<T, DefaultInit<T>>;

// The number of threads for a native pass over `work` items (run with
// tt::parallel_for): the internal setting when a test forces one (at most
// one per item), else 1 below a size where threads pay, else
// tt::hardware_threads(), at most one per `share` items.
int worker_count(size_t work, size_t share);

// Writes a zero byte into every page of the uninitialised memory [p, p +
// bytes), so that the pages are faulted in now, in order, by this thread.
inline void touch_pages(void *p, size_t bytes) {
    volatile char *c = (volatile char *)p;
    for (size_t off = 0; off < bytes; off += 4096) c[off] = 0;
}

// The first item of share k of `count` shares of `n` items, as even as can be.
inline size_t share_begin(size_t n, int count, int k) {
    return (size_t)((unsigned __int128)n * (unsigned)k / (unsigned)count);
}

// A key with a payload (a position, or the bits of a double), for sorting.
struct KeyEntry {
    uint64_t key;
    uint64_t payload;
};

// Stable LSD radix sort by the low `bits` bits of the keys.
void radix_sort(Buffer<KeyEntry> &a, int bits);

// The number of binary digits of n (0 for 0).
int bit_length(uint64_t n);

// IntegerEncoder.encode on packed terms: every index with an entry in
// `encoded_int` (variable index -> (bit indices, bit weights, offset)) is
// replaced by offset + sum weight * bit and the products are expanded; terms
// that lose every factor are added to `constant`. The same keys, order and
// numbers as the Python method. False (nothing done) when an entry is not a
// tuple (bits tuple of ints, weights tuple, offset); the caller then calls
// the method.
bool encode_terms(Held in, nb::handle encoded_int, TermsRef &out, nb::object &constant);

// The bound method `encode` of an object of exactly int_encoder's
// IntegerEncoder, not replaced anywhere: its object, else a null object.
nb::object own_encoder_of(nb::handle method);

// A new store filled in order with keys known to be distinct, without
// building its hash index: room for `expect` terms (of `elems` key elements
// in all, 2 per term unless given) is made at once, without an index (it is
// searched by scan until something appends with indexing, which then
// builds the index).
class FreshTerms {
public:
    explicit FreshTerms(size_t expect, size_t elems = 0) : t_(Terms::create()) {
        t_->reserve(expect, elems ? elems : 2 * expect, false);
    }
    void add(const int64_t *k, size_t n, Num v) { t_->append_unindexed(k, n, v); }
    TermsRef take() { return std::move(t_); }

private:
    TermsRef t_;
};

// A copy of packed terms (same keys, same number objects); lets the other
// threads run, the store held for the call.
TermsRef copy(Held in);

// int_encoder.BinaryModel as the module holds it now.
nb::object binary_model_class();

// The polynomial that holds the terms of `model` when it is exactly
// int_encoder's BinaryModel (a pending square is worked out first); a null
// object otherwise.
nb::object model_poly(nb::handle model);
// The same with `cls` int_encoder's BinaryModel, read by the caller.
nb::object model_poly(nb::handle model, nb::handle cls);

// A BinaryModel may hold its terms as a pending square: `_pending` is then a
// polynomial L (linear terms, constant c) and the model's terms are those of
// the reduced square of L, worked out when first needed (reading `coeff`,
// normalising, model_poly); the builder reads them straight from L. The
// model's constant (c ** 2) is set from the start.
//
// The pending polynomial of a model that holds one with linear terms of
// native values (see square_linear), or a null object.
nb::object pending_linear(nb::handle model);
nb::object pending_linear(nb::handle model, nb::handle cls);
// A model made here may also have no polynomial yet (`_poly` None) while its
// terms are pending, and `_pending` the empty tuple when it has no terms at
// all; realize then makes its polynomial (constant 0, order 1, as
// BinaryModel.__init__ makes it).
//
// Works out the terms of a pending model, if it is one.
void realize(nb::handle model);
// Whether the model (exactly `cls`) has no terms, still pending.
bool no_terms_pending(nb::handle model, nb::handle cls);
// cls(new empty dict, c ** 2) whose terms are the pending square of the
// linear terms `terms` with constant c; `cls` must be int_encoder's
// BinaryModel.
nb::object make_square_model(nb::handle cls, TermsRef terms, double c, int own = -1);

// Terms whose keys hold one or two indices in [0, 2^31) and whose values
// are floats, numpy float64 or ints of at most 26 bits, packed for the
// reduction: per term in map order its reduced key (lo <= hi; lo == hi for
// one index), its value as a double and whether the host holds that value
// as a numpy float64.
struct PairTerm {
    static constexpr uint32_t kNp = uint32_t(1) << 31;
    uint32_t lo, hi;  // hi's top bit: numpy float64
    double v;
    uint32_t index_hi() const { return hi & ~kNp; }
    bool np() const { return hi & kNp; }
};
struct PairTerms {
    Buffer<PairTerm> terms;
    int64_t top = -1;    // the largest index
    bool plain = false;  // every |value| <= 1e300 and no sum of them overflows
};
// False (nothing packed) when a term does not qualify. Many terms are packed
// in shares on several threads (worker_count), each writing its own range.
bool pack_pairs(Held in, PairTerms &out);
// What `reduce` gives for the terms that were packed.
TermsRef reduce_packed(const PairTerms &in);

// A BinaryModel may also hold its terms unreduced: `_pending` is then a
// 1-tuple holding a capsule of PairTerms, and the model's terms are
// reduce_packed of them, worked out when first needed, like a pending
// square. The builder reads them directly where that gives the same sums.
//
// cls(new empty dict, constant) with `terms` left unreduced.
nb::object make_unreduced_model(nb::handle cls, PairTerms &&terms, nb::handle constant);
// The pending tuple of a model that holds unreduced terms (and its terms),
// or a null object.
nb::object pending_unreduced(nb::handle model, const PairTerms *&terms);
nb::object pending_unreduced(nb::handle model, const PairTerms *&terms, nb::handle cls);

// Every key one index and every value one that square_linear takes.
bool linear_native(const Terms &a);

// cls(new empty dict, constant) with `terms` installed as its terms; `cls`
// must be int_encoder's BinaryModel.
nb::object make_model(nb::handle cls, TermsRef terms, nb::handle constant, int own = -1);

// cls(new empty dict, constant), made without the call when its __init__ is
// int_encoder's own; then `terms` (when given) installed as its terms and
// `pending` (when given) as its pending part. Any other `cls` is called.
// `own`: whether own_model_init(cls) holds (1 or 0, when the caller has
// found out), or -1 (found out here).
nb::object new_model(nb::handle cls, TermsRef terms, nb::handle constant, nb::handle pending = nb::handle(),
                     int own = -1);
// Whether cls(coeff, constant) runs int_encoder's own BinaryModel.__init__,
// so that new_model can make the model without the call.
bool own_model_init(nb::handle cls);

// `f` is the package's own native function `qualname` of module `module`
// (not a replacement bound under the same name).
bool is_own_function(nb::handle f, const char *module, const char *qualname);

// The largest absolute coefficient of a polynomial's terms (0.0 without
// terms, NaN if one is NaN).
double max_abs(nb::handle p);
// Divides every coefficient of the polynomial `p` by `norm`, in its own
// storage: native terms are replaced by the quotients, a dict is updated
// key by key (the same dict object stays).
void divide(nb::handle p, double norm);
// Whether `cls.normalize` is int_encoder's own BinaryModel.normalize, with
// the modules and kernels it calls the package's own: then normalize()
// below gives what the method gives.
bool own_normalize(nb::handle cls);
// model.normalize() for a model of such a class, natively.
nb::object normalize(nb::handle model);

// Whether bit_encode's names, read from its module namespace `g`, are still
// this package's own (its binary_multiply_reduction, int_encoder's
// BinaryModel): then its reduction and model are made natively, with `cls`
// set to that BinaryModel.
bool own_reduction_names(nb::handle g, nb::object &cls);

// The BinaryModel of `terms` (reduced) with `constant`, as subs_ir_to_binary
// makes it: reduced now, or, for many terms that the reduction by sorting
// takes, packed and left unreduced until first needed (the builder reads
// them as they are). The model never holds `terms` itself.
nb::object model_of(nb::handle cls, Held terms, nb::handle constant);

// `a, b = value` with the messages the lowering's callers rely on: ValueError
// "too many values to unpack (expected 2)" and "need more than N value(s) to
// unpack" (tt::unpack_pair gives the interpreter's own texts instead).
void unpack2(nb::handle value, nb::object &first, nb::object &second);

// `for key, value in mapping.items()`: an exact dict walked directly, any
// other mapping through its items(), each item unpacked by unpack2 (so with
// this package's unpacking messages). The walk holds each key and value
// while `fn` runs and finds a change of the dict's size as Python's loop
// does; with Yield::Yes it lets the other threads run between items (for a
// caller that keeps nothing borrowed across the walk).
template <class F>
void for_items(nb::handle mapping, F &&fn, tt::interrupt::Yield yield = tt::interrupt::Yield::No) {
    tt::interrupt::Countdown ticks(tt::interrupt::kPythonSteps, yield);
    if (PyDict_CheckExact(mapping.ptr())) {
        tt::for_each_item(mapping.ptr(), [&](PyObject *k, PyObject *v) {
            ticks.tick();
            fn(nb::handle(k), nb::handle(v));
        });
        return;
    }
    nb::object items = tt::steal(PyObject_CallMethodNoArgs(mapping.ptr(), PUBO_NAME("items")));
    nb::object it = tt::steal(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        ticks.tick();
        nb::object item = nb::steal(raw), k, v;
        unpack2(item, k, v);
        fn(k, v);
    }
    if (PyErr_Occurred()) tt::throw_py();
}

}  // namespace pubo
