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

// a + b and a * b as num_add and num_mul give them, computed without the
// host (callable without the GIL): false, nothing computed, where those
// would ask the host (objects, int64 overflow, a numpy float result that may
// raise a floating-point flag).
bool num_add_native(const Num &a, const Num &b, Num &out);
bool num_mul_native(const Num &a, const Num &b, Num &out);

// Native algorithms on packed terms.
// dst[k] = dst[k] + v (or - v), appending v (or -v) for new keys.
void add_terms(Terms &dst, const Terms &src, bool subtract);
// The term map of self * other (the constants are only read).
TermsRef mul_terms(const Terms &a, PyObject *a_const, const Terms &b, PyObject *b_const);
TermsRef mul_terms(const Terms &a, const Num &a_const, const Terms &b, const Num &b_const);
// The term map of the square of a polynomial (constant c).
TermsRef square_terms(const Terms &a, PyObject *c);
TermsRef square_terms(const Terms &a, const Num &c);

// a + b, a - b, a * b, -a and a ** 2 on host objects, by num_add and the
// others (so integers never wrap): new references.
nb::object obj_add(PyObject *a, PyObject *b);
nb::object obj_sub(PyObject *a, PyObject *b);
nb::object obj_mul(PyObject *a, PyObject *b);
nb::object obj_neg(PyObject *a);
nb::object obj_square(PyObject *a);

// The same on host objects, for keys that are not tuples of ints.
void add_generic(PyObject *map, const Reader &src, bool subtract);
nb::object mul_generic(const Reader &a, PyObject *a_const, const Reader &b, PyObject *b_const);
nb::object square_generic(const Reader &a, PyObject *c);

}  // namespace tt::poly::internal
