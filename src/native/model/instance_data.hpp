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

#include "pyglue/common.hpp"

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

// The layout of an array of the instance's tensor data whose elements
// pd.get_value(name, ints) reads natively (InstanceData's own lookup, an exact
// ndarray in native byte order): its address, shape and strides in bytes, and
// its element type when the elements come out as numpy int64 ('i') or
// float64 ('f') scalars (0 for any other type). `array` keeps it alive.
struct ArrayView {
    static constexpr int kMaxDims = 8;
    nb::object array;
    const char *data = nullptr;
    int ndim = 0;
    int64_t dims[kMaxDims] = {};
    int64_t strides[kMaxDims] = {};
    char kind = 0;
};
// Fills `out` for the array `name`; false (nothing filled) when the lookups
// of `name` do not read such an array, or it has more than kMaxDims axes.
bool array_view(nb::handle pd, nb::handle name, ArrayView &out);
// Whether pd.get_value and pd.get_length run InstanceData's own bodies.
bool own_lookups(nb::handle pd);

// The bodies of InstanceData.get_value and InstanceData.get_length, with the
// arguments already checked (`name` a str, `subscripts` a tuple, `axis` an
// int). `globals` is the namespace of the problem_data module, where
// SubstituteError is looked up at each call.
nb::object value_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts);
nb::object length_of(nb::handle globals, nb::handle self, nb::handle name, nb::handle subscripts,
                     nb::handle axis);

}  // namespace tt::instance
