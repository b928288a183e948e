// Helpers shared by the extension modules of this folder (compile,
// lower_to_subs, fragment_compile, pinning_constraint, expand_forall); the
// Python statements themselves come from pyglue/statements.hpp.
#pragma once

#include <vector>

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

// The text of an expression or condition node for messages, cut short.
inline nb::object expression_text(nb::handle expr) {
    constexpr Py_ssize_t kLongest = 120;
    nb::object text = tt::steal(PyObject_Str(expr.ptr()));
    if (PyUnicode_GET_LENGTH(text.ptr()) > kLongest) {
        nb::object head = tt::steal(PyUnicode_Substring(text.ptr(), 0, kLongest - 3));
        text = tt::steal(PyUnicode_FromFormat("%U...", head.ptr()));
    }
    return text;
}

// Whether `e` is an error of the host's arithmetic on the data (or of
// int() of a number): OverflowError, ZeroDivisionError, ValueError (a
// logarithm of 0, a floor of NaN, int() of NaN). The compile passes such an
// error on as it is, the same object, with a note saying where it arose
// (note_where).
inline bool arithmetic_error(const nb::python_error &e) {
    return e.matches(PyExc_OverflowError) || e.matches(PyExc_ZeroDivisionError) || e.matches(PyExc_ValueError);
}

// Adds the note "<where>, in `<expr>`" (only "<where>" without `expr`) to
// the exception `e` holds, through its add_note; nothing else of it changes.
// `where` names the part: "In objective", "In constraint `c` forall={'i': 0}".
inline void note_where(const nb::python_error &e, nb::handle where, nb::handle expr = nb::handle()) {
    nb::object note = expr.is_valid()
                          ? tt::steal(PyUnicode_FromFormat("%U, in `%U`", where.ptr(), expression_text(expr).ptr()))
                          : nb::borrow(where);
    PyObject *r = PyObject_CallMethod(e.value().ptr(), "add_note", "O", note.ptr());
    if (!r) tt::throw_py();
    Py_DECREF(r);
}

// "forall={'i': 0}" for the forall names and the first `n` values, or ""
// when there are none.
inline nb::object forall_text(const std::vector<nb::object> &names, PyObject *const *values, size_t n) {
    nb::object d = tt::steal(PyDict_New());
    for (size_t i = 0; i < n; ++i) tt::check_int(PyDict_SetItem(d.ptr(), names[i].ptr(), values[i]));
    return PyDict_GET_SIZE(d.ptr()) > 0 ? tt::steal(PyUnicode_FromFormat("forall=%R", d.ptr()))
                                        : tt::steal(PyUnicode_FromString(""));
}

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
        nb::object value, dim;
        try {
            value = tt::poly::constant(tt::node::substitute(s, var_map, data));
            if (!tt::poly::not_finite(value, true)) dim = to_int(value);
        } catch (nb::python_error &e) {
            if (!arithmetic_error(e)) throw;
            nb::object name = tt::steal(PyObject_Str(getattr(variable, "name").ptr()));
            nb::object where =
                tt::steal(PyUnicode_FromFormat("In the shape of decision variable `%U` at axis %zd", name.ptr(), at));
            note_where(e, where, s);
            throw;
        }
        auto refuse = [&] {
            nb::object name = tt::steal(PyObject_Str(getattr(variable, "name").ptr()));
            nb::object text = tt::steal(PyObject_Str(value.ptr()));
            tt::raise(PyExc_ValueError,
                      "The shape of decision variable `%U` has %U at axis %zd: a length must be a whole number, "
                      "not below zero.",
                      name.ptr(), text.ptr(), at);
        };
        if (tt::poly::not_finite(value, true)) refuse();
        if (tt::poly::has_fraction(value, dim) || tt::check_int(PyObject_RichCompareBool(dim.ptr(), zero.ptr(), Py_LT)))
            refuse();
        tt::check_int(PyList_Append(shape_value.ptr(), dim.ptr()));
    });
    return tt::steal(PyList_AsTuple(shape_value.ptr()));
}

}  // namespace compile_helpers
