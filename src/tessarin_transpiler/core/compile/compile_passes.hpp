// The passes of the compile module, shared by its translation units.
// Every function takes the module namespace `g` (names looked up at call
// time) and the parsed arguments, like any tt function body.
#pragma once

#include "compile_helpers.hpp"

namespace compile_passes {

namespace nb = nanobind;
using namespace compile_helpers;

constexpr const char *kModule = "tessarin_transpiler.core.compile.compile";

// Instance substitution (compile_instances.cpp).
nb::object constraint_substitute(nb::handle g, const tt::Args &a);
nb::object penalty_substitute(nb::handle g, const tt::Args &a);

// Problem scans and the pinning pass (compile_scans.cpp).
nb::object get_ph_vars(nb::handle g, const tt::Args &a);
nb::object decision_variables(nb::handle g, const tt::Args &a);
nb::object eval_deci_var_shape(nb::handle g, const tt::Args &a);
nb::object fixed_vars_from_pinning_constraint(nb::handle g, const tt::Args &a);

// Raises cls(message) as `raise cls(message)` inside the handler of
// `handled`: no cause, `handled` as the context.
[[noreturn]] void raise_in_handler(nb::handle cls, nb::handle message, nb::handle handled);

}  // namespace compile_passes
