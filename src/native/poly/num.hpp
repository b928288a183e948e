// The numbers of polynomials: a small tagged value that keeps its host type
// (Python int within int64, Python float, numpy int64, numpy float64, or any
// other object) and the host's arithmetic on it, so that a materialised dict
// holds exactly what the host would have computed (Python int overflow, numpy
// warnings and anything unusual are handed to the host's own arithmetic on
// the objects). Integer arithmetic never wraps: a result of numpy int64s out
// of the int64 range raises OverflowError ("integer overflow: a + b does not
// fit in int64") where numpy would wrap it around.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/threads.hpp"

#include <cstdint>

namespace tt::poly {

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
// Drops the reference an Obj number holds. The last reference to an object
// that is no int or float may run a finaliser (Python code): the thread's
// generation moves then.
inline void num_release(Num &n) {
    if (n.tag != Tag::Obj || !n.o) return;
    PyObject *o = n.o;
    n.o = nullptr;
    const bool last = Py_REFCNT(o) == 1 && !PyFloat_CheckExact(o) && !PyLong_CheckExact(o);
    Py_DECREF(o);
    if (last) threads::python_ran();
}
// Copy that holds its own reference.
inline Num num_dup(const Num &n) {
    if (n.tag == Tag::Obj) Py_INCREF(n.o);
    return n;
}
// A number read as wide as its arithmetic needs: a numpy bool or integer of
// another type than int64 as a numpy int64 (a uint64 above the int64 range as
// the exact Python int), a numpy float narrower than float64 (float16,
// float32) as a numpy float64; anything else is returned itself. So bools
// count as 0 and 1 (numpy adds two of them as a logical or), and sums of
// narrow numbers neither wrap nor round in their own type.
nb::object wide_number(nb::handle value);
// Host arithmetic: a + b, a - b, a * b, -a, a ** 2 (integer exponent 2).
// Results own their reference. OverflowError where an int64 result of numpy
// ints would wrap.
Num num_add(const Num &a, const Num &b);
Num num_sub(const Num &a, const Num &b);
Num num_mul(const Num &a, const Num &b);
Num num_neg(const Num &a);
Num num_square(const Num &a);
// c ** e (e a Python float) as the host computes it, except for a numpy
// real number `c` where numpy's result departs from a Python number's: zero
// to a negative power is the host's ZeroDivisionError and a negative number
// to a fractional power is complex (numpy gives inf or nan, with a warning).
// Such a power is computed on float(c); any other keeps numpy's result.
nb::object constant_power(nb::handle c, nb::handle e);
// a % b as the host computes it, except that a zero divisor raises the
// host's ZeroDivisionError when a numpy number takes part (numpy gives 0 or
// nan, with a warning): the remainder is then taken of the operands as
// Python numbers.
nb::object remainder(nb::handle a, nb::handle b);
// a / b and a // b likewise: the host's quotients, a zero divisor the host's
// ZeroDivisionError with its own text when a numpy number takes part.
nb::object true_divide(nb::handle a, nb::handle b);
nb::object floor_divide(nb::handle a, nb::handle b);
// The value as a double (float(o) for objects).
double num_to_double(const Num &n);

// Whether the number `value`, whose int() is `as_int`, has a fractional part
// (so that int() would truncate it): a finite float that is not whole, or any
// other object that compares unequal to its int. An int, a numpy integer and
// an object that cannot be compared have none.
bool has_fraction(nb::handle value, nb::handle as_int);

// Whether a number is NaN or infinite: a float's value (a numpy float's too),
// never an int's; any other object by its float() value. What has none, or is
// an int too large for a float, counts as finite: the library it is handed to
// judges it. So does a sequence (a numpy array of one element has a float
// value) unless `arrays` is set. A complex number counts as not finite
// whatever its parts (see is_complex): a solver model holds real numbers, and
// float() would keep the real part only.
bool not_finite(nb::handle value, bool arrays);
// The same for a number held natively.
bool not_finite(const Num &n, bool arrays);

// Whether a number is complex: a Python or numpy complex, or any other
// numbers.Complex that is not a numbers.Real (an array of one such element
// too when `arrays` is set). Its imaginary part may be 0.
bool is_complex(nb::handle value, bool arrays);
// What is wrong with a number that not_finite refuses, for messages:
// "complex" or "not finite".
const char *not_finite_words(nb::handle value);
// The number as messages show it: float(value) for a real number (nan, inf,
// -inf; the element of an array of one), repr(value) for a complex one.
nb::object not_finite_text(nb::handle value);

}  // namespace tt::poly
