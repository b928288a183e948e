// Constraint instances without terms, for the solver bridges (see
// constraint_rows.hpp).
#include "bridge/constraint_rows.hpp"

#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <cmath>

namespace tt::bridge {

bool has_nonzero_term(nb::handle poly) {
    using poly::Tag;
    // With no terms there is nothing to test, so the instance is its constant alone.
    if (!poly::has_terms(poly)) return false;
    poly::Reader r(poly);
    for (size_t i = 0; i < r.size(); ++i) {
        // For packed terms every case of the switch ends in continue, so the object path below
        // serves only unpacked terms.
        if (r.packed()) {
            const poly::Num &n = r.value(i);
            switch (n.tag) {
                case Tag::Int:
                case Tag::NpInt:
                    if (n.i != 0) return true;
                    continue;
                case Tag::Float:
                case Tag::NpFloat:
                    if (n.d != 0.0) return true;  // NaN too
                    continue;
                default:
                    // Any other tag falls back to the host's truthiness of the held object.
                    if (check_int(PyObject_IsTrue(n.o))) return true;
                    continue;
            }
        }
        nb::object v = r.value_object(i);
        if (check_int(PyObject_IsTrue(v.ptr()))) return true;
    }
    return false;
}

// Within this of zero a constant counts as zero: the same tolerance as the
// sample set's feasibility test.
constexpr double kZeroTolerance = 1e-9;

// Breaks `== 0` when |c| > 1e-9 and breaks `<= 0` when c > 1e-9. Example: c = 5e-10 breaks
// neither, while c = -3 breaks only the equality. A NaN fails both comparisons, so the negation
// reports it as breaking.
bool constant_breaks(nb::handle constant, bool equality) {
    const double c = tt::as_double(constant);
    return !(equality ? std::fabs(c) <= kZeroTolerance : c <= kZeroTolerance);
}

void raise_broken_constant(nb::handle label, nb::handle forall, nb::handle constant, bool equality) {
    nb::object text = steal(PyObject_Str(label.ptr()));
    // A negative length means the host raised, so the error is passed on. A non-empty forall adds
    // its repr to the message prefix.
    const Py_ssize_t n = PyObject_Length(forall.ptr());
    if (n < 0) throw_py();
    nb::object origin = n > 0 ? steal(PyUnicode_FromFormat("In constraint `%U` forall %R: ", text.ptr(), forall.ptr()))
                              : steal(PyUnicode_FromFormat("In constraint `%U`: ", text.ptr()));
    raise(PyExc_ValueError,
          "%UThe instance has no variable left (each is fixed or cancels out) and its value %R breaks `%s 0`; "
          "no assignment can satisfy the model.",
          origin.ptr(), constant.ptr(), equality ? "==" : "<=");
}

bool counts_in_violation(nb::handle value) {
    PyObject *v = value.ptr();
    // An exact float takes the double test. Anything else is compared to the int 0 with the host's
    // `>`.
    if (PyFloat_CheckExact(v)) return counts_in_violation(PyFloat_AS_DOUBLE(v));
    nb::object zero = steal(PyLong_FromLong(0));
    if (check_int(PyObject_RichCompareBool(v, zero.ptr(), Py_GT))) return true;
    // (not PyObject_RichCompareBool, which takes an object as equal to itself)
    nb::object unequal = steal(PyObject_RichCompare(v, v, Py_NE));
    // `v != v` is true for NaN and false for ordinary numbers.
    return check_int(PyObject_IsTrue(unequal.ptr())) != 0;
}

nb::object violation_sum(nb::handle values, bool equality) {
    // (a double while every value added is a float: the host's float + float)
    double sum = 0.0;
    nb::object total;
    for_each(values, [&](nb::handle value) {
        nb::object part;
        if (equality) part = steal(PyNumber_Absolute(value.ptr()));
        else if (counts_in_violation(value)) part = nb::borrow(value);
        else return;
        // While every counted part is an exact float, the parts are added as doubles. At the first
        // other part, the running double becomes a host float and every later part is added with
        // the host's `+=`. Example: [0.5, 2, 0.25] gives 0.5 as a double, then 0.5 + 2 = 2.5 and
        // 2.5 + 0.25 = 2.75 by the host.
        if (!total.is_valid() && PyFloat_CheckExact(part.ptr())) {
            sum += PyFloat_AS_DOUBLE(part.ptr());
            return;
        }
        if (!total.is_valid()) total = steal(PyFloat_FromDouble(sum));
        total = steal(PyNumber_InPlaceAdd(total.ptr(), part.ptr()));
    });
    // When no part was counted, or every part was a float, the result is the double sum as a
    // float; empty input gives 0.0.
    return total.is_valid() ? total : steal(PyFloat_FromDouble(sum));
}

}  // namespace tt::bridge
