// What the solver bridges (MIP, CQM) do with a constraint instance whose
// terms are all gone (every variable fixed, or every coefficient 0): it is
// its constant alone and goes into no model row; a constant that breaks the
// constraint makes the model unsatisfiable and is refused, naming it. And
// the one rule by which every evaluation of a solution (decode.evaluate, the
// MIP and CQM decoders) counts a constraint's violation.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "pyglue/common.hpp"

#include <cmath>

namespace tt::bridge {

// Whether the polynomial `poly` has a term whose coefficient is not zero
// (NaN counts as not zero): without one, the instance is its constant alone.
bool has_nonzero_term(nb::handle poly);
// Whether such a constant breaks `constant == 0` (`equality`) or
// `constant <= 0`, within 1e-9 of zero (the rounding of 0.1 + 0.2 - 0.3 is
// no violation).
bool constant_breaks(nb::handle constant, bool equality);
// The ValueError for a constant that breaks its constraint, naming the
// constraint `label` and its `forall` tuple (left out when empty): "In
// constraint `c` forall (0,): The instance has no variable left ...".
[[noreturn]] void raise_broken_constant(nb::handle label, nb::handle forall, nb::handle constant, bool equality);

// The violation of a constraint at a solution, from the values of its
// instances (g of `g == 0` or `g <= 0`): an equality counts the absolute
// value of each, a less-or-equal constraint each value that is positive or
// NaN. A NaN value keeps no bound: it makes the violation NaN, so that the
// solution is not feasible.
inline bool counts_in_violation(double value) { return !(value <= 0.0); }
inline double violation_share(double value, bool equality) {
    return equality ? std::fabs(value) : (counts_in_violation(value) ? value : 0.0);
}
// The same test on any value, with the host's comparisons: `value > 0 or
// value != value`.
bool counts_in_violation(nb::handle value);
// The violation from the instance values (any iterable) as decode.evaluate
// reports it: the counted values (their absolute values for an equality)
// added in order to the float 0.0 with the host's `+=`.
nb::object violation_sum(nb::handle values, bool equality);

}  // namespace tt::bridge
