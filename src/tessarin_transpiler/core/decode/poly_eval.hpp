// The value of a polynomial at solution maps (variable index -> value, an
// absent index counting as the int 0), for eval_poly and for evaluate.
//
// The reference is the host's own arithmetic on the stored objects, strictly
// in this order: result = constant; per term, term_value = 1.0, then
// term_value *= value for each index of its key, then
// result += coefficient * term_value. eval_generic does exactly that.
//
// The native way gives the same result without a Python object per term:
// when the constant and every coefficient are plain numbers (see Plain) and
// so is every value that the solution gives an index of the polynomial,
// every step above is one IEEE double operation, and the only thing left to
// work out is the result's type: the constant itself when there is no term,
// numpy.float64 when the constant, a coefficient or a value used is a numpy
// scalar, float otherwise. A numpy result that is not finite, or any numpy
// result while numpy is set to act on underflow, is recomputed the generic
// way, so that numpy's own warnings and errors happen as the host's would.
#pragma once

#include "poly/poly.hpp"

#include <cstdint>
#include <vector>

namespace tt::eval {

// A number whose products and sums with a float the host computes as IEEE
// double operations: an int within int64 or a bool (converted to double
// exactly as the host converts it), a float, or a numpy scalar of type
// float64, a fixed-size integer type or bool (`np`: the result becomes
// numpy.float64).
struct Plain {
    double d = 0.0;
    bool np = false;
};
bool plain_value(PyObject *o, Plain &out);
bool plain_num(const poly::Num &n, Plain &out);

// Whether numpy currently ignores underflow (numpy.geterr()["under"]); true
// when numpy has not been imported.
bool numpy_ignores_underflow();

// A polynomial read once (constant, then terms) for evaluation at any number
// of solutions. Nothing of the polynomial is changed or materialised.
class Prepared {
public:
    // `many`: made for evaluation at many solutions, so the terms are read
    // once into compact native arrays (a Python dict of terms included). For
    // one solution eval_one walks the terms where they are instead.
    explicit Prepared(nb::handle poly, bool many = true);

    // The reference algorithm at one solution map (any dict), reading the
    // terms as stored: the native terms of our polynomial, or its Python map
    // walked live (a dict directly, anything else through items()).
    nb::object eval_generic(PyObject *solution) const;

    const nb::object &constant() const { return constant_; }
    // The native way applies (plain constant and coefficients, indices in
    // [0, 2^31)); `bound` is one more than the largest index.
    bool native() const { return native_; }
    bool has_terms() const { return !off_.empty() && off_.size() > 1; }
    int64_t bound() const { return bound_; }
    size_t size() const { return off_.empty() ? 0 : off_.size() - 1; }
    size_t elements() const { return idx_.size(); }
    // The reference result computed natively in one walk over the terms
    // where they are stored (native terms, or an exact dict whose keys are
    // tuples of ints), when every number is plain and the result is the
    // host's (see above); false, with nothing done, otherwise.
    bool eval_walk(PyObject *solution, nb::object &out) const;

    // Native evaluation (made with `many`, native()) at `width` (8)
    // solutions at once: values[i * width + s] is index i's value in
    // solution s (numpy flags likewise in `flags`, or null when no value is
    // numpy). Writes each solution's double result and whether it is a numpy
    // result (the constant's and coefficients' flag included).
    void eval_block(const double *values, const uint8_t *flags, int width, double *result, uint8_t *np) const;

private:
    nb::object constant_;
    poly::TermsRef terms_;  // native storage of our polynomial, or an imported dict
    nb::object coeff_;      // the Python map, when the polynomial stores one
    bool live_map_ = false; // terms live in coeff_ (walked as is by eval_generic)
    bool native_ = false;
    bool fixed_np_ = false;
    double constant_d_ = 0.0;
    int64_t bound_ = 0;
    std::vector<double> coef_;
    std::vector<int32_t> idx_;
    std::vector<uint32_t> off_;
};

// A fixed value as the decoded answers show it: a numpy bool as the int 0 or
// 1 it counts as (two numpy bools add up to a bool, not to 2); any other
// value itself (a Python bool already adds up as 0 and 1).
nb::object shown_fixed_value(nb::handle value);

// Box a native result: float or numpy.float64.
nb::object box(double value, bool np);

// A solution map read into dense native values for indices [0, bound): false
// (nothing usable) when some key is not an exact int or some value of an
// index below `bound` is not plain. Absent indices are 0.0.
struct Dense {
    std::vector<double> values;
    std::vector<uint8_t> flags;  // empty when no value is numpy
};
bool read_dense(PyObject *solution, int64_t bound, Dense &out);

// The value of one polynomial at one solution: eval_walk where it gives the
// host's result, else the reference.
nb::object eval_one(const Prepared &p, PyObject *solution);

// A solution map is a dict from variable index (an int, not a bool) to a
// number (a numbers.Number, or a bool of Python's or numpy's): TypeError
// naming the solution (its `position` in a list, when not negative), the
// index and the value at fault.
void check_solution(PyObject *solution, Py_ssize_t position);

}  // namespace tt::eval
