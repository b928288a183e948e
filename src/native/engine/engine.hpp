// The native way through substitution: an expression tree compiled once into
// a plan (node fields read once, placeholders resolved to typed array views
// or native numbers, element values in native slots) and run as native
// loops that build the polynomial in native term storage.
//
// A plan is made only for trees whose every node it knows (exact node types
// of this package, binary decision variables that are not fixed, arrays of
// int64 or float64, the instance data's and variable map's own classes), and
// a run gives exactly what node::substitute gives: the same terms in the same
// order with the same number types, the same constant and order, variables
// registered in the same order, the same bound element values left in the
// instance data. Whatever a run meets that it cannot promise that for (an
// error, an index outside an array, a number it does not hold natively) ends
// it early; then the caller takes the generic way, which repeats whatever
// registrations the run made, in the same order, and goes on from there.
// Silently for the caller, but counted: every run that served and every plan
// or run that fell back adds to the internals record's counts
// (Way::Engine), which the tests read.
//
// A large sum of sums is built by several threads (engine/threaded_sum.cpp,
// Runner::sum_parallel) with the same result as one: the threads take only
// the steps that need neither Python nor anything new of the variable map or
// the bindings, and leave the others to the caller's thread, in their place.
#pragma once

#include "pyglue/common.hpp"
#include "pyglue/internals.hpp"

#include <memory>

namespace tt::engine {

struct Plan;
struct PlanDeleter {
    void operator()(Plan *p) const;
};
using PlanPtr = std::unique_ptr<Plan, PlanDeleter>;

// The plan of `tree` for this variable map and instance data (the data's
// arrays and scalars are read now); null when the generic way must be taken.
// Raises only what a native way never drops (Ctrl-C's KeyboardInterrupt):
// any other failure on the way gives null with no error set.
PlanPtr compile(nb::handle tree, nb::handle var_map, nb::handle problem_data);

// Runs a plan: true with `out` the polynomial, or false (no error set) when
// the generic way must be taken.
bool run(Plan &plan, nb::handle var_map, nb::handle problem_data, nb::object &out);

// tree.substitute(var_map, problem_data): the native way when it can be
// taken, the generic way otherwise.
nb::object substitute(nb::handle tree, nb::handle var_map, nb::handle problem_data);

// The node classes and kind members the native way knows (imported on first
// use, kept in the internals record). Raises when one cannot be imported.
const Internals::EngineKnown &known_nodes();

// Whether compile() makes plans at all (on by default); the differential
// tests turn it off to get the generic way's results.
bool enabled();
void set_enabled(bool on);

// The threads of large sums of sums (see Internals::engine_threads): 0 for
// the automatic choice, n > 0 to force n threads (the tests compare the
// results with one thread's). Returns the previous setting.
int set_threads(int n);

}  // namespace tt::engine
