// Lookups in the instance data (tessarin_transpiler.core.problem_data.
// InstanceData) for the expression nodes.
//
// The nodes call these on every leaf they substitute. When the object's
// `get_value` / `get_length` is InstanceData's own method (the instance is
// exactly an InstanceData, or a subclass that does not override it), the
// method's body runs directly in C++; otherwise the Python method is called,
// so overrides are honoured. Results and errors are exactly those of
// `pd.get_value(name, subscripts)` and `pd.get_length(name, subscripts, axis)`.
#pragma once

#include "tt/common.hpp"

namespace tt::instance {

// pd.get_value(name, subscripts_tuple)
nb::object get_value(nb::handle pd, nb::handle name, nb::handle subscripts_tuple);
// pd.get_value(name, tuple(subs[:n])): the tuple is made only where it is
// used (not for an element read directly from an array).
nb::object get_value(nb::handle pd, nb::handle name, PyObject *const *subs, size_t n);
// int(pd.get_value(name, tuple(subs[:n]))) for an element of an integer
// array in the instance's tensor data, read without making the numpy scalar;
// a null handle, and nothing done, when the lookup is not of that kind.
nb::object get_int_value(nb::handle pd, nb::handle name, PyObject *const *subs, size_t n);
// pd.get_length(name, subscripts_tuple, axis)
nb::object get_length(nb::handle pd, nb::handle name, nb::handle subscripts_tuple, nb::handle axis);
// pd.indices (the dict of bound element values)
nb::object indices(nb::handle pd);
// pd.fixed_variables
nb::object fixed_variables(nb::handle pd);

// The bodies of InstanceData.get_value and InstanceData.get_length, with the
// arguments already checked (`name` a str, `subscripts` a tuple, `axis` an
// int). `globals` is the namespace of the problem_data module, where
// SubstituteError is looked up at each call.
nb::object value_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts);
nb::object length_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts,
                     nb::handle axis);

}  // namespace tt::instance
