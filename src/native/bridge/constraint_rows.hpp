// What the solver bridges (MIP, CQM) do with a constraint instance whose
// terms are all gone (every variable fixed, or every coefficient 0): it is
// its constant alone and goes into no model row; a constant that breaks the
// constraint makes the model unsatisfiable and is refused, naming it.
//
// Every function throws nb::python_error (with the Python error set) on
// failure; call them inside a tt function or translate the exception.
#pragma once

#include "pyglue/common.hpp"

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

}  // namespace tt::bridge
