// Sums that overflow, for the solver bridges.
//
// Finite numbers can still sum to one that is not: a bridge that adds up
// weighted parts (the MIP objective and its penalty instances, the instances
// of a CQM penalty, get_model's weighted penalties, the parts of the binary
// builder) and finds a number of its model that is not finite walks the
// contributions to that number again, in the order of its sum, to name the
// part to blame: the first whose weighted contribution is not finite
// itself, or whose addition makes the running sum overflow. The walk is
// shared; each bridge words its own messages.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "poly/poly.hpp"
#include "pyglue/common.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tt::bridge {

class OverflowWalk {
public:
    enum Step {
        kFinite,     // the contribution and the sum are finite
        kNotFinite,  // the contribution itself is not
        kOverflows,  // the contribution is, the sum with it is not
    };
    // Adds one weighted contribution (the first one is the sum).
    Step add(double contribution) {
        sum_ = started_ ? sum_ + contribution : contribution;
        started_ = true;
        if (!std::isfinite(contribution)) return kNotFinite;
        return std::isfinite(sum_) ? kFinite : kOverflows;
    }
    // The sum of the contributions added so far (the last one included).
    double sum() const { return sum_; }

private:
    double sum_ = 0.0;
    bool started_ = false;
};

// A term of a polynomial as a walk meets it: its key, its coefficient and
// its weighted contribution.
struct Term {
    nb::object key, coefficient;
    double contribution = 0.0;
};

namespace detail {
// f(index list, its length, i) for every term i of `r` whose key is a tuple
// of ints (every term of packed terms).
template <class F>
void for_each_key(const poly::Reader &r, F &&f) {
    std::vector<int64_t> buf;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r.packed()) {
            const poly::KeyView k = r.key(i);
            f(k.data, k.size, i);
            continue;
        }
        nb::object key = r.key_object(i);
        if (!PyTuple_Check(key.ptr())) continue;
        buf.clear();
        bool ints = true;
        for (Py_ssize_t j = 0; ints && j < PyTuple_GET_SIZE(key.ptr()); ++j) {
            // an int, or anything that stands for one (a numpy integer)
            PyObject *index = PyTuple_GET_ITEM(key.ptr(), j);
            PyObject *as_int = PyIndex_Check(index) ? PyNumber_Index(index) : nullptr;
            int overflow = 0;
            const long long v = as_int ? PyLong_AsLongLongAndOverflow(as_int, &overflow) : -1;
            Py_XDECREF(as_int);
            if (!as_int || overflow || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                ints = false;
            }
            buf.push_back(v);
        }
        if (ints) f(buf.data(), buf.size(), i);
    }
}
// Term i's coefficient as a double; NaN for one that is complex or has no
// float value.
double coefficient_at(const poly::Reader &r, size_t i);
}  // namespace detail

// Walks the terms of the polynomial `poly`, in its order, whose key
// `match(indices, count)` accepts: each coefficient times `weight` added to
// `walk`. The first step that is not kFinite is returned, with `at` set to
// its term; kFinite when there is none.
template <class Match>
OverflowWalk::Step walk_terms(OverflowWalk &walk, nb::handle poly, double weight, Match &&match, Term &at) {
    poly::Reader r(poly);
    OverflowWalk::Step step = OverflowWalk::kFinite;
    detail::for_each_key(r, [&](const int64_t *k, size_t n, size_t i) {
        if (step != OverflowWalk::kFinite || !match(k, n)) return;
        const double c = detail::coefficient_at(r, i) * weight;
        step = walk.add(c);
        if (step != OverflowWalk::kFinite) at = Term{r.key_object(i), r.value_object(i), c};
    });
    return step;
}

// The sum, in order from 0.0, of the coefficients of the terms of `poly`
// whose key `match` accepts: what a model built term by term from the
// polynomial holds as the number those terms add to.
template <class Match>
double matching_sum(nb::handle poly, Match &&match) {
    poly::Reader r(poly);
    double sum = 0.0;
    detail::for_each_key(r, [&](const int64_t *k, size_t n, size_t i) {
        if (match(k, n)) sum += detail::coefficient_at(r, i);
    });
    return sum;
}

// A bound on the absolute value of every number of a model made from the
// polynomial `poly` (a bias adds up coefficients, the offset adds the
// constant): the sum of the absolute values of its coefficients and of its
// constant. Not finite when one of them is not a finite real number. Sums
// of weighted models whose weighted bounds add up to less than kSafeBound
// cannot overflow (whatever the order and the rounding of their sums).
double abs_sum(nb::handle poly);
constexpr double kSafeBound = DBL_MAX / 4;

}  // namespace tt::bridge
