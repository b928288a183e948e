// Constraint instances without terms, for the solver bridges (see
// constraint_rows.hpp).
#include "bridge/constraint_rows.hpp"

#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

#include <cmath>

namespace tt::bridge {

bool has_nonzero_term(nb::handle poly) {
    using poly::Tag;
    if (!poly::has_terms(poly)) return false;
    poly::Reader r(poly);
    for (size_t i = 0; i < r.size(); ++i) {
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

bool constant_breaks(nb::handle constant, bool equality) {
    const double c = tt::as_double(constant);
    return !(equality ? std::fabs(c) <= kZeroTolerance : c <= kZeroTolerance);
}

void raise_broken_constant(nb::handle label, nb::handle forall, nb::handle constant, bool equality) {
    nb::object text = steal(PyObject_Str(label.ptr()));
    const Py_ssize_t n = PyObject_Length(forall.ptr());
    if (n < 0) throw_py();
    nb::object origin = n > 0 ? steal(PyUnicode_FromFormat("In constraint `%U` forall %R: ", text.ptr(), forall.ptr()))
                              : steal(PyUnicode_FromFormat("In constraint `%U`: ", text.ptr()));
    raise(PyExc_ValueError,
          "%UThe instance has no variable left (each is fixed or cancels out) and its value %R breaks `%s 0`; "
          "no assignment can satisfy the model.",
          origin.ptr(), constant.ptr(), equality ? "==" : "<=");
}

}  // namespace tt::bridge
