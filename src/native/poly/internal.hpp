// Pieces shared by the polynomial sources of the native core (not part of
// the interface the modules use).
#pragma once

#include "poly/poly.hpp"

namespace tt::poly::internal {

// A number that owns its reference.
struct OwnedNum {
    Num n;
    OwnedNum() = default;
    explicit OwnedNum(Num v) : n(v) {}
    OwnedNum(const OwnedNum &) = delete;
    OwnedNum &operator=(const OwnedNum &) = delete;
    ~OwnedNum() { num_release(n); }
    Num release() {
        Num r = n;
        n = Num();
        return r;
    }
};

// `c != 0.0` by the host's comparison (NaN counts as non-zero).
bool host_nonzero(PyObject *c);
bool host_nonzero_object(const Num &c);  // an object number
inline bool host_nonzero(const Num &n) {
    switch (n.tag) {
        case Tag::Int:
        case Tag::NpInt: return n.i != 0;
        case Tag::Float:
        case Tag::NpFloat: return n.d != 0.0;  // NaN != 0.0
        default: return host_nonzero_object(n);
    }
}

// a + b, a - b, a * b and -a as num_add and the others give them, computed
// without the host (callable without the GIL): false, nothing computed,
// where those would ask the host (objects, int64 overflow, a numpy float
// result that may raise a floating-point flag). num_neg itself starts with
// num_neg_native.
bool num_add_native(const Num &a, const Num &b, Num &out);
bool num_sub_native(const Num &a, const Num &b, Num &out);
bool num_mul_native(const Num &a, const Num &b, Num &out);
bool num_neg_native(const Num &a, Num &out);

// A vector whose first N elements live in the object itself (on the stack
// of the call that owns it): the plans of the many small sums of a
// substitution then allocate nothing.
template <class T, size_t N>
class SmallVec {
public:
    SmallVec() = default;
    SmallVec(const SmallVec &) = delete;
    SmallVec &operator=(const SmallVec &) = delete;

    size_t size() const { return spilled_ ? heap_.size() : n_; }
    T *begin() { return spilled_ ? heap_.data() : inline_; }
    T *end() { return begin() + size(); }
    const T *begin() const { return spilled_ ? heap_.data() : inline_; }
    const T *end() const { return begin() + size(); }
    void reserve(size_t n) {
        if (n > N || spilled_) spill(n);
    }
    void push_back(T &&v) {
        if (!spilled_) {
            if (n_ < N) {
                inline_[n_++] = std::move(v);
                return;
            }
            spill(2 * N);
        }
        heap_.push_back(std::move(v));
    }
    void push_back(const T &v) { push_back(T(v)); }
    T &operator[](size_t i) { return begin()[i]; }
    const T &operator[](size_t i) const { return begin()[i]; }

private:
    void spill(size_t cap) {
        heap_.reserve(cap);
        if (spilled_) return;
        for (size_t i = 0; i < n_; ++i) heap_.push_back(std::move(inline_[i]));
        n_ = 0;
        spilled_ = true;
    }
    T inline_[N];
    size_t n_ = 0;
    bool spilled_ = false;
    std::vector<T> heap_;
};

// Native algorithms on packed terms.
// dst[k] = dst[k] + v (or - v), appending v (or -v) for new keys.
void add_terms(Terms &dst, const Terms &src, bool subtract);

// The writes of dst + src (dst - src) planned aside, for a call that
// installs them at its end: per term of src, in its order, its new value
// and where it goes (the term of dst it replaces, or appended).
struct AddPlan {
    struct Write {
        size_t src;     // the term of src
        size_t at;      // the term of dst, or Terms::npos: appended
        uint64_t hash;  // of the key
        size_t slot;    // where an appended key goes in dst's index (see Terms::find)
        Num value;      // owned
    };
    SmallVec<Write, 8> writes;
    std::vector<Num> replaced;  // owned: the objects the writes replaced
    size_t new_terms = 0, new_elems = 0;  // appended, and their key elements
    const Terms *planned_on = nullptr;  // dst, whose index the slots are of
    uint64_t index_version = 0;         // its index's version then
    AddPlan() = default;
    AddPlan(const AddPlan &) = delete;
    AddPlan &operator=(const AddPlan &) = delete;
    ~AddPlan();
};
// Plans the terms of src from the first one not planned yet: with the
// native arithmetic alone when `native_only` (false, the plan as far as it
// went, at the first term that needs the host's), else the host's (which may
// run Python code; an error it raises leaves the plan as far as it went).
// dst and src are only read: the caller holds both (no writer changes
// them). `ticks` looks once per term.
bool plan_add(AddPlan &plan, const Terms &dst, const Terms &src, bool subtract, bool native_only,
              interrupt::Countdown &ticks);
// Applies a plan to `dst`, the store it was planned on or a copy of it,
// looking once per write when given `ticks`. Without them it neither throws
// nor runs Python code when dst has room for the new terms
// (Terms::room_for, after a reserve). The plan keeps its values (a copy
// holds references of its own), and the values replaced, to be let go with
// it.
void apply_add(Terms &dst, AddPlan &plan, const Terms &src, interrupt::Countdown *ticks);

// The term map of self * other (the constants are only read). With
// Yield::Yes the loops let the other threads run: the stores are held
// (Held) for the call, and the caller holds its own references to the
// constants.
TermsRef mul_terms(Held a, PyObject *a_const, Held b, PyObject *b_const,
                   interrupt::Yield yield = interrupt::Yield::No);
TermsRef mul_terms(Held a, const Num &a_const, Held b, const Num &b_const,
                   interrupt::Yield yield = interrupt::Yield::No);
// The term map of the square of a polynomial (constant c); `yield` as above.
TermsRef square_terms(Held a, PyObject *c, interrupt::Yield yield = interrupt::Yield::No);
TermsRef square_terms(Held a, const Num &c, interrupt::Yield yield = interrupt::Yield::No);

// a + b, a - b, a * b, -a and a ** 2 on host objects, by num_add and the
// others (so integers never wrap): new references.
nb::object obj_add(PyObject *a, PyObject *b);
nb::object obj_sub(PyObject *a, PyObject *b);
nb::object obj_mul(PyObject *a, PyObject *b);
nb::object obj_neg(PyObject *a);
nb::object obj_square(PyObject *a);

// The new value of a key in a sum: cur + value (cur - value), or value
// (-value) for a key not there yet (cur null). The one rule of the sums on
// host objects below.
nb::object summed(PyObject *cur, PyObject *value, bool subtract);

// The same on host objects, for keys that are not tuples of ints. Their
// looks let the other threads run (the callers hold their own references).
// add_generic writes into `map`, any map, through its own protocol.
void add_generic(PyObject *map, const Reader &src, bool subtract);
nb::object mul_generic(const Reader &a, PyObject *a_const, const Reader &b, PyObject *b_const);
nb::object square_generic(const Reader &a, PyObject *c);

// The writes of dict + src (dict - src) for an exact dict, planned aside:
// (key, new value, the value it replaces or null) in src's order, read from
// the dict as it is meanwhile (the caller tells by the dict's version
// whether it changed). An error leaves the plan as far as it went.
struct DictWrite {
    nb::object key, value, old;
};
using DictPlan = SmallVec<DictWrite, 4>;
void plan_add_dict(DictPlan &plan, PyObject *dict, const Reader &src, bool subtract);
// The items of an operand's exact dict as they are, held (Python code that a
// sum runs may change the dict meanwhile): what a sum into another dict
// reads, without making packed terms of them first.
struct DictItems {
    SmallVec<nb::object, 4> keys, values;
    explicit DictItems(PyObject *dict);
    size_t size() const { return keys.size(); }
    const nb::object &key_object(size_t i) const { return keys[i]; }
    const nb::object &value_object(size_t i) const { return values[i]; }
};
void plan_add_dict(DictPlan &plan, PyObject *dict, const DictItems &src, bool subtract);
// Writes a plan into the dict; the values replaced are let go only after
// the last write, with the plan (so no finaliser runs part way). `olds_read`:
// the plan holds the values it replaces (planned on the dict as it still
// is); otherwise they are looked up. Runs no Python code when the keys are
// tuples of ints.
void apply_add_dict(PyObject *dict, DictPlan &plan, bool olds_read);

}  // namespace tt::poly::internal
