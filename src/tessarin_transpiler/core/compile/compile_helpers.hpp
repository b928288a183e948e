// Helpers shared by the extension modules of this folder (compile,
// lower_to_subs, fragment_compile, pinning_constraint, expand_forall); the
// Python statements themselves come from pyglue/statements.hpp.
#pragma once

#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <initializer_list>
#include <utility>

namespace compile_helpers {

namespace nb = nanobind;

// The statement helpers of the native core, by their short names.
using tt::call;
using tt::call_kw;
using tt::for_each;
using tt::for_items;
using tt::getattr;
using tt::unpack_pair;

// numpy's floating-point error handling switched off while it lives, as
// np.errstate(all="ignore") does: a compile's arithmetic follows Python's
// numbers, whose float operations neither warn nor raise where numpy would
// (overflow, inf - inf); what numpy would warn of is refused by name where it
// matters (a division by zero, a NaN that reaches a polynomial) or kept as
// Python keeps it (an infinity). The setting is the calling thread's own, so
// other threads keep theirs. Nothing to do while numpy is not loaded, or
// inside another such scope of the thread (the instances of a compile's
// constraints, each a call of its own).
class QuietFloats {
public:
    QuietFloats() {
        if (depth_ > 0) {
            ++depth_;
            return;
        }
        PyObject *np = PyImport_GetModule(tt::interned("numpy"));
        if (!np) {
            if (PyErr_Occurred()) tt::throw_py();
            return;
        }
        nb::object numpy = nb::steal(np);
        nb::object ignore = tt::steal(PyUnicode_FromString("ignore"));
        nb::object state = call_kw(getattr(numpy, "errstate"), {}, {{"all", ignore}});
        tt::steal(PyObject_CallMethodNoArgs(state.ptr(), tt::interned("__enter__")));
        state_ = std::move(state);
        depth_ = 1;
    }
    ~QuietFloats() {
        if (depth_ > 1) {
            --depth_;
            return;
        }
        if (!state_.is_valid()) return;
        depth_ = 0;
        tt::ErrorSetAside aside;
        PyObject *r = PyObject_CallMethod(state_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(state_.ptr());
    }
    QuietFloats(const QuietFloats &) = delete;
    QuietFloats &operator=(const QuietFloats &) = delete;

private:
    nb::object state_;
    // the scopes open on this thread (counted from the outermost that set numpy's state)
    static inline thread_local int depth_ = 0;
};

// VariableMap({}, 0, {}, {}) from the module namespace `g`: a throw-away map.
inline nb::object throwaway_var_map(nb::handle g) {
    nb::object d0 = tt::steal(PyDict_New()), d1 = tt::steal(PyDict_New()), d2 = tt::steal(PyDict_New());
    nb::object zero = tt::steal(PyLong_FromLong(0));
    return call(tt::lookup_global(g, "VariableMap"), {d0, zero, d1, d2});
}

// subs_expr.<name>, `subs_expr` read from the module namespace `g`.
inline nb::object subs_expr_attr(nb::handle g, const char *name) {
    return getattr(tt::lookup_global(g, "subs_expr"), name);
}

// int(x), an int taken unchanged.
inline nb::object to_int(nb::handle x) {
    if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
    return tt::steal(PyNumber_Long(x.ptr()));
}

// The shape of a decision-variable node as a tuple: each entry's node
// substituted against `var_map` and `data`, its constant made an int; a None
// entry (a length left open) stays None. An entry that is negative, not a
// whole number or not finite is refused (ValueError naming the variable, the
// axis and the value); 2.0 and numpy integers count as the ints they are.
inline nb::object evaluated_shape(nb::handle variable, nb::handle var_map, nb::handle data) {
    nb::object shape_value = tt::steal(PyList_New(0));
    Py_ssize_t axis = 0;
    nb::object zero = tt::steal(PyLong_FromLong(0));
    for_each(getattr(variable, "shape"), [&](nb::handle s) {
        const Py_ssize_t at = axis++;
        if (s.is_none()) {
            tt::check_int(PyList_Append(shape_value.ptr(), Py_None));
            return;
        }
        nb::object value = tt::poly::constant(tt::node::substitute(s, var_map, data));
        auto refuse = [&] {
            nb::object name = tt::steal(PyObject_Str(getattr(variable, "name").ptr()));
            nb::object text = tt::steal(PyObject_Str(value.ptr()));
            tt::raise(PyExc_ValueError,
                      "The shape of decision variable `%U` has %U at axis %zd: a length must be a whole number, "
                      "not below zero.",
                      name.ptr(), text.ptr(), at);
        };
        if (tt::poly::not_finite(value, true)) refuse();
        nb::object dim = to_int(value);
        if (tt::poly::has_fraction(value, dim) || tt::check_int(PyObject_RichCompareBool(dim.ptr(), zero.ptr(), Py_LT)))
            refuse();
        tt::check_int(PyList_Append(shape_value.ptr(), dim.ptr()));
    });
    return tt::steal(PyList_AsTuple(shape_value.ptr()));
}

}  // namespace compile_helpers
