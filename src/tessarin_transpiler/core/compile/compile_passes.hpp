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
// _value_read_ph_names(problem, ph_vars): the names of the placeholders whose
// values the problem's trees read, each once, in the order of `ph_vars` (the
// placeholder nodes of the trees, one per occurrence, as _get_ph_vars lists
// them): every name with an occurrence that is not the array of a length
// (`p.len_at(k)`, `p[i].len_at(k)`). A placeholder read only for its lengths
// is left out.
nb::object value_read_ph_names(nb::handle g, const tt::Args &a);
nb::object decision_variables(nb::handle g, const tt::Args &a);
nb::object eval_deci_var_shape(nb::handle g, const tt::Args &a);
nb::object fixed_vars_from_pinning_constraint(nb::handle g, const tt::Args &a);

// Checks (compile_checks.cpp).
// ValueError unless the data of every placeholder node of `ph_vars` has the
// node's number of axes (`instance` the caller's map, `problem_data` the
// InstanceData made from it): None, an array of another ndim, or nested
// lists nested less or more deeply than ndim somewhere.
void check_placeholder_data(nb::handle g, nb::handle ph_vars, nb::handle instance, nb::handle problem_data);
// ValueError unless the data of every placeholder named in `names` (an
// iterable of str; names without data are skipped) holds real numbers only:
// no complex numbers, strings or other objects, in arrays or nested lists
// (`instance` the caller's map, `problem_data` the InstanceData made from it),
// and no integer beyond the int64 range (a Python int, a uint64, also one
// that numpy turned into a float while it made an array of the caller's
// lists). The message names the placeholder, where the first such value sits
// and what it is.
void check_real_data(nb::handle g, nb::handle names, nb::handle instance, nb::handle problem_data);
// SubstituteError unless the constant and every coefficient of the
// polynomial `poly` are numbers (the message names the term by the
// variables of `var_map`).
void check_numbers(nb::handle g, nb::handle poly, nb::handle var_map);
// What is complex or NaN in the polynomial `poly`, whose data are real
// numbers: a power of a negative number with a fractional exponent makes a
// complex number ((-4.0) ** 0.5 is 2j), NaN data or inf - inf a NaN. The
// first such coefficient, named by its term ("the coefficient of x[1] is
// complex: 2j", "the coefficient of x[1] is NaN"), else such a constant ("the
// constant is NaN"); a null object when there is none. A solver model holds
// real numbers: the compile refuses such a polynomial (ValueError naming
// where it arose, see in_expression).
//
// An infinite coefficient is refused the same way, whatever the order of
// the factors that made it (an infinite coefficient no longer turns into a
// NaN constant first): "the coefficient of x[0] is inf, from infinite data;
// ..." when the expression `expr` reads an infinity (a number node or the
// data of a placeholder it reads, substituted with `data`), else "the
// coefficient of x[0] is inf: the arithmetic of finite data overflowed the
// float range; ...". An infinite constant stays: a capacity without limit.
// A NaN that no data read by `expr` holds is said to be made by arithmetic
// on infinite data ("the constant is NaN, made by arithmetic on infinite
// data (inf - inf, 0 * inf)").
nb::object complex_or_nan(nb::handle poly, nb::handle var_map, nb::handle expr, nb::handle data);

// Raises cls(message) as `raise cls(message)` inside the handler of
// `handled`: no cause, `handled` as the context.
[[noreturn]] void raise_in_handler(nb::handle cls, nb::handle message, nb::handle handled);

// A message about the substitution of `expr`, with the expression it arose
// in: "<message> (in `<expr>`)", the expression cut short.
nb::object in_expression(nb::handle message, nb::handle expr);

}  // namespace compile_passes
