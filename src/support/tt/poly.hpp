// The polynomial SubstitutedExpression as every module sees it from C++.
//
// The Python type is created once, by the module
// tessarin_transpiler.core.substitute.poly_form; every other module reaches it
// through type() (imported on first use) and works on its instances directly
// through the layout and the functions declared here, without going through
// Python.
//
// Storage. The terms of a polynomial live in one of two places:
//   - native: a Terms object (packed int64 keys, tagged numbers) owned by the
//     instance; `coeff` is null. This is how polynomials made in C++ and the
//     results of mul/power are held.
//   - Python: `coeff` holds the object Python gave (constructor, setattr) or
//     was given (the first read of `coeff` turns the native terms into a new
//     dict, which from then on is the storage, so `add` changes that very
//     dict). `coeff` may then be any object; anything but a dict whose keys
//     are tuples of ints goes through the generic path, which uses the
//     object's own protocol (items(), `in`, item get/set, len) and lets its
//     errors through.
// Numbers keep their host types: a value is a Python int that fits int64, a
// Python float, a numpy int64, a numpy float64, or any other object; their
// arithmetic follows the host's promotion rules exactly (int64 overflow,
// numpy warnings and anything unusual are handed to the host's own
// arithmetic on the objects), so a materialised dict holds exactly what the
// host would have computed.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "tt/common.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tt::poly {

// ---------------------------------------------------------------- numbers

enum class Tag : uint8_t {
    Int,      // Python int within int64
    Float,    // Python float
    NpInt,    // numpy.int64
    NpFloat,  // numpy.float64
    Obj,      // any other object (owned reference where a Terms holds it)
};

struct Num {
    Tag tag = Tag::Int;
    union {
        int64_t i;
        double d;
        PyObject *o;
    };
    Num() : i(0) {}
    static Num of_int(int64_t v) { Num n; n.tag = Tag::Int; n.i = v; return n; }
    static Num of_float(double v) { Num n; n.tag = Tag::Float; n.d = v; return n; }
};

// The number held by a host object; an Obj result holds a new reference.
Num num_from(PyObject *o);
// Same, but an Obj result borrows `o` (valid while `o` is alive).
Num num_borrow(PyObject *o);
// The host object for a number (new reference).
nb::object num_box(const Num &n);
// Drops the reference an Obj number holds.
inline void num_release(Num &n) {
    if (n.tag == Tag::Obj) Py_CLEAR(n.o);
}
// Copy that holds its own reference.
inline Num num_dup(const Num &n) {
    if (n.tag == Tag::Obj) Py_INCREF(n.o);
    return n;
}
// Host arithmetic: a + b, a - b, a * b, -a, a ** 2 (integer exponent 2).
// Results own their reference.
Num num_add(const Num &a, const Num &b);
Num num_sub(const Num &a, const Num &b);
Num num_mul(const Num &a, const Num &b);
Num num_neg(const Num &a);
Num num_square(const Num &a);
// The value as a double (float(o) for objects).
double num_to_double(const Num &n);

// ------------------------------------------------------------------ terms

namespace detail {
// Asks for huge pages for the untouched memory [p, p + bytes) (a hint: its
// failure changes nothing). For large buffers filled once: far fewer page
// faults on their first touch.
void huge_pages(const void *p, size_t bytes);
// Buffers (and the hash index) from this size on get huge_pages.
constexpr size_t kHugeBufferBytes = (size_t)4 << 20;

// The allocator of the term store's buffers: like std::allocator, but an
// element added without a value (resize) is left uninitialised, so that a
// store can be extended and then filled from several threads (the pages
// are first touched by the threads that fill them); a large buffer is put
// on huge pages where the system allows.
template <class T>
struct FillLater : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = FillLater<U>;
    };
    FillLater() = default;
    template <class U>
    FillLater(const FillLater<U> &) noexcept {}
    T *allocate(size_t n) {
        T *p = std::allocator<T>::allocate(n);
        if (n >= kHugeBufferBytes / sizeof(T)) huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U *) noexcept {}
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new ((void *)p) U(std::forward<A>(a)...);
    }
};
}  // namespace detail

// A key: `size` variable indices.
struct KeyView {
    const int64_t *data;
    size_t size;
    const int64_t *begin() const { return data; }
    const int64_t *end() const { return data + size; }
    int64_t operator[](size_t i) const { return data[i]; }
};

// Insertion-ordered map from packed key to number, with a hash index built
// once it holds more than a few terms and is searched (a store filled with
// append_unindexed gets its index on its first search). Values own their Obj
// references.
// Shared by reference count (intrusive), so that a reader keeps the terms
// alive even if their polynomial lets them go while Python code runs.
class Terms {
public:
    static constexpr size_t npos = (size_t)-1;
    // Up to this many terms a lookup is a scan; beyond it a hash index is kept.
    static constexpr size_t kScanLimit = 8;

    Terms() = default;
    ~Terms();
    Terms(const Terms &) = delete;
    Terms &operator=(const Terms &) = delete;

    size_t size() const { return vals_.size(); }
    bool empty() const { return vals_.empty(); }
    // The key elements of all terms.
    size_t elem_count() const { return elems_.size(); }
    KeyView key(size_t i) const {
        const uint64_t a = offs_[i], b = i + 1 < offs_.size() ? offs_[i + 1] : elems_.size();
        return {elems_.data() + a, (size_t)(b - a)};
    }
    const Num &value(size_t i) const { return vals_[i]; }
    // Replaces the value at i (takes over the reference of `v`).
    void set_value(size_t i, Num v);

    // Index of the key, or npos.
    size_t find(const int64_t *k, size_t n) const;
    size_t find(KeyView k) const { return find(k.data, k.size); }
    // Appends a key that is not present (takes over the reference of `v`).
    void append(const int64_t *k, size_t n, Num v);
    void append(KeyView k, Num v) { append(k.data, k.size, v); }
    // Appends a key without indexing it: for a key known to be absent (maps
    // that are mostly only read, such as an imported dict), or for a key that
    // may repeat when merge_repeats is called before any other use. The
    // index is made again on the next search.
    void append_unindexed(const int64_t *k, size_t n, Num v);
    // Room at the end for `count` more terms, unindexed, whose keys have
    // `elems` elements in all, for the caller to fill (from any thread)
    // before the store is used again: every key element, every key's start
    // (counted from the start of the store's elements: `first_elem` for the
    // first new key) and every value, which must not be an object.
    struct Unfilled {
        int64_t *elems;
        uint64_t *offs;
        Num *vals;
        uint64_t first_elem;
    };
    Unfilled extend_unfilled(size_t count, size_t elems);
    // Keeps the first `terms` terms, whose keys have `elems` elements in all
    // (their values, never objects, are dropped without a release; the
    // memory stays as it is until the store grows or goes).
    void truncate(size_t terms, size_t elems);
    // Makes the keys unique: each later occurrence of a key is folded into
    // the first, in the order they stand (value = merge(ctx, value, later):
    // a new number that owns its reference; the operands are only read),
    // and dropped; the first occurrences keep their order. Returns the
    // number of terms dropped. `merge` may throw: the store then holds
    // partial sums (the caller drops it).
    using MergeFn = Num (*)(void *ctx, const Num &first, const Num &later);
    size_t merge_repeats(MergeFn merge, void *ctx);
    // The same with up to `threads` threads (when the store holds no
    // objects; one per 1024 terms at most): `merge` then runs on any of them
    // (it must not touch Python, and never returns an object); an exception
    // it throws comes out here after all threads are done.
    // `hashes`, when given, holds hash(key(i)) for every term i.
    size_t merge_repeats(MergeFn merge, void *ctx, int threads, const uint64_t *hashes = nullptr);
    // Adds `v` to the value under the key (existing + v) or appends it; takes
    // over the reference of `v`.
    void accumulate(const int64_t *k, size_t n, Num v) { accumulate(k, n, hash(k, n), v); }
    // Same with the key's hash already computed (see hash/prefetch).
    void accumulate(const int64_t *k, size_t n, uint64_t h, Num v);
    // The hash of a key, and a hint to bring its index slot into the cache
    // ahead of an accumulate (for loops that insert many keys).
    static uint64_t hash(const int64_t *k, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ (uint64_t)n;
        for (size_t i = 0; i < n; ++i) {
            h ^= (uint64_t)k[i];
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 29;
        return h;
    }
    void prefetch(uint64_t h) const {
        if (!index_.empty()) __builtin_prefetch(index_.data() + (h & (index_.size() - 1)));
    }
    // Room for `terms` terms with `elems` key elements in all, and an index
    // of that size unless `index` is false or the store is being filled
    // unindexed (append_unindexed since the last search).
    void reserve(size_t terms, size_t elems, bool index = true);

    // Owned pointer with intrusive reference count. Small stores that are
    // let go are kept for reuse (emptied, their buffers kept), so the many
    // short-lived polynomials of a substitution rarely allocate.
    static Terms *create();
    void incref() { ++refcnt_; }
    void decref() {
        if (--refcnt_ == 0) recycle(this);
    }
    bool has_objects() const { return n_objects_ > 0; }
    // Held by more than one owner.
    bool shared() const { return refcnt_ > 1; }
    // Visits the Obj values (for the garbage collector).
    int traverse(visitproc visit, void *arg) const;

private:
    static void recycle(Terms *t);
    void rebuild_index(size_t capacity) const;
    // The index of a store filled unindexed, before its first search.
    void ensure_index() const {
        if (index_.empty() && vals_.size() > kScanLimit) rebuild_index(vals_.size() * 2);
    }
    size_t probe(const int64_t *k, size_t n, uint64_t h, bool &found) const;
    bool equal_at(size_t i, const int64_t *k, size_t n) const;
    void push(const int64_t *k, size_t n, Num v) {
        offs_.push_back(elems_.size());
        for (size_t j = 0; j < n; ++j) elems_.push_back(k[j]);  // (keys are short)
        vals_.push_back(v);
        if (v.tag == Tag::Obj) ++n_objects_;
    }

    std::vector<int64_t, detail::FillLater<int64_t>> elems_;
    std::vector<uint64_t, detail::FillLater<uint64_t>> offs_;  // start of each key in elems_
    std::vector<Num, detail::FillLater<Num>> vals_;
    // (hash high bits | term + 1), 0 = empty; made on demand by searches
    mutable std::vector<uint64_t> index_;
    size_t n_objects_ = 0;
    size_t refcnt_ = 1;
    mutable bool unindexed_ = false;  // append_unindexed since the index was last made
};

// Owning handle for a Terms.
class TermsRef {
public:
    TermsRef() = default;
    explicit TermsRef(Terms *t, bool borrow = false) : t_(t) {
        if (t_ && borrow) t_->incref();
    }
    TermsRef(const TermsRef &o) : t_(o.t_) {
        if (t_) t_->incref();
    }
    TermsRef(TermsRef &&o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    TermsRef &operator=(TermsRef o) noexcept {
        std::swap(t_, o.t_);
        return *this;
    }
    ~TermsRef() {
        if (t_) t_->decref();
    }
    Terms *get() const { return t_; }
    Terms *operator->() const { return t_; }
    Terms &operator*() const { return *t_; }
    explicit operator bool() const { return t_ != nullptr; }
    Terms *release() {
        Terms *t = t_;
        t_ = nullptr;
        return t;
    }

private:
    Terms *t_ = nullptr;
};

// ---------------------------------------------------------------- objects

// Instance layout of SubstitutedExpression (and of its Python subclasses).
struct PolyObject {
    PyObject_HEAD
    PyObject *coeff;     // the term map Python sees; null while the terms are native
    PyObject *constant;  // null: unset (AttributeError on read)
    PyObject *order;     // null: unset
    Terms *terms;        // native terms (one reference); null unless coeff is null
    PyObject *dict;      // instance __dict__
    PyObject *weaklist;
};

// The SubstitutedExpression type (imported from poly_form on first use).
PyTypeObject *type();
// poly_form registers the type it creates, before anything else uses it.
void set_type(PyTypeObject *t);
bool is_exact(nb::handle o);
// Exactly our type, or a subclass that does not replace `coeff`, `constant`
// or `order`: its fields can be read and written in C++.
bool has_native_fields(nb::handle o);

// New polynomials of exactly our type.
nb::object make_constant(nb::handle value);   // coeff={}, constant=value, order=0
nb::object make_variable(Py_ssize_t index);   // coeff={(index,): 1}, constant=0, order=1
// coeff=terms (taken over; null means empty), constant, order.
nb::object make(TermsRef terms, nb::handle constant, nb::handle order);
// From a Python map (kept as the storage, like the constructor).
nb::object make_from_coeff(nb::handle coeff, nb::handle constant, nb::handle order);

// In-place arithmetic with the semantics of the methods of the same name.
// An object that is not exactly our type has its own Python method called.
void add(nb::handle self, nb::handle other);
void mul(nb::handle self, nb::handle other);
// Raises ValueError for an exponent that is not a whole number from 0 to 64
// when the polynomial has terms (the constant-only case takes any exponent).
void power(nb::handle self, double exponent);
// self - other: like add, with other's values subtracted from existing
// coefficients (existing - value) and negated (-value) for appended keys;
// constant self.constant - other.constant; order the larger of the two.
// Works for our type (either side may also be any object with `coeff`,
// `constant`, `order`; a receiver that is not ours is updated through
// getattr/setattr).
void sub(nb::handle self, nb::handle other);

// Products with a constant, for a caller that would otherwise wrap the
// constant `c` as SubstitutedExpression(coeff={}, constant=c, order=0):
//   mul_constant_left(c, p):  that wrapper .mul(p); p becomes the product.
//   mul_constant_right(p, c): p.mul(that wrapper).
// Same values, number types, host calls and errors as mul, computed in p's
// own storage. Only for a polynomial of exactly our type with native terms
// that nothing but the caller's one reference holds (else false, nothing
// done); after an error p may hold partial results (the caller drops it).
bool mul_constant_left(nb::handle c, nb::handle p);
bool mul_constant_right(nb::handle p, nb::handle c);
// The product of two constants as the wrappers' mul gives it (with the
// same tests of the constants against zero first).
nb::object mul_constants(nb::handle a, nb::handle b);

// Fields (new references). `coeff` materialises native terms into the
// polynomial's dict (use Reader to avoid that).
nb::object coeff(nb::handle p);
nb::object constant(nb::handle p);
nb::object order(nb::handle p);
// coeff is non-empty; works for native and Python storage and duck-typed
// objects (len(p.coeff) > 0).
bool has_terms(nb::handle p);
// Number of terms (len(p.coeff)).
Py_ssize_t term_count(nb::handle p);

// Read access to the terms of any polynomial-like object, in its order,
// without materialising native terms. Keys are packed when every key is a
// tuple of ints within int64 (always so for native terms); otherwise only the
// object forms are available.
class Reader {
public:
    explicit Reader(nb::handle p);
    size_t size() const { return packed_ ? terms_->size() : keys_.size(); }
    bool packed() const { return packed_; }
    KeyView key(size_t i) const { return terms_->key(i); }            // packed only
    const Num &value(size_t i) const { return terms_->value(i); }     // packed only
    nb::object key_object(size_t i) const;    // the key (a tuple for packed terms)
    nb::object value_object(size_t i) const;  // the coefficient as a host object
    // The packed terms (null when not packed).
    Terms *terms() const { return terms_.get(); }

private:
    bool packed_ = false;
    TermsRef terms_;
    std::vector<nb::object> keys_, vals_;
};

// Packs the items of a dict whose keys are all tuples of ints within int64
// into a new unindexed Terms (values by host type); null when some key is
// not such a tuple.
TermsRef import_dict(PyObject *dict);
// A new dict with the terms (tuple keys, host values), in order.
nb::object to_dict(const Terms &t);

namespace detail {
// Installs native terms as the storage (drops a Python map).
void set_terms(PolyObject *p, TermsRef t);
// The `coeff` attribute of an instance: the Python map, made from the native
// terms on first read. New reference, or null with AttributeError set.
PyObject *get_coeff(PolyObject *p);
// Sets (value) or deletes (null) the `coeff` attribute; -1 with an error set.
int set_coeff(PolyObject *p, PyObject *value);
// The methods' bodies, for any receiver (the public functions above send a
// receiver that is not exactly our type to its own Python method instead).
void add_impl(nb::handle self, nb::handle other, bool subtract);
void mul_impl(nb::handle self, nb::handle other);
void power_impl(nb::handle self, double exponent);
bool is_constant_impl(nb::handle self);
// The ValueError of power for an exponent without polynomial result.
[[noreturn]] void raise_bad_exponent(double exponent);
}  // namespace detail

}  // namespace tt::poly
