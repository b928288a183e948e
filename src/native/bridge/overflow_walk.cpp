// Sums that overflow (see overflow_walk.hpp).
#include "bridge/overflow_walk.hpp"

#include "pyglue/interrupt.hpp"

namespace tt::bridge {

namespace {
// A coefficient that is complex, or that the host cannot turn into a float, becomes NaN with the
// error cleared. The bound then comes out not finite instead of raising.
double number_or_nan(nb::handle v) {
    if (poly::is_complex(v, false)) return NAN;
    const double d = PyFloat_AsDouble(v.ptr());
    // A real -1.0 is told apart from a failure only by checking whether an error is set.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return NAN;
    }
    return d;
}
}  // namespace

namespace detail {
double coefficient_at(const poly::Reader &r, size_t i) {
    // Packed values that are not objects convert natively; object tags and unpacked terms go
    // through the host object.
    if (r.packed() && r.value(i).tag != poly::Tag::Obj) return poly::num_to_double(r.value(i));
    nb::object v = r.value_object(i);
    return number_or_nan(v);
}
}  // namespace detail

double abs_sum(nb::handle poly) {
    double sum = 0.0;
    nb::object c = poly::constant(poly);
    // a dict of terms (Python read or gave them) walked as it is, values only
    PyObject *map = poly::has_native_fields(poly) ? ((poly::PolyObject *)poly.ptr())->coeff : nullptr;
    if (map && PyDict_CheckExact(map)) {
        interrupt::Countdown ticks;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // Keeps the dict referenced for the length of the walk.
        nb::object hold = nb::borrow(map);
        while (PyDict_Next(map, &pos, &k, &v)) {
            ticks.tick();
            if (PyFloat_CheckExact(v)) {
                sum += std::fabs(PyFloat_AS_DOUBLE(v));
                continue;
            }
            nb::object value = nb::borrow(v);
            sum += std::fabs(number_or_nan(value));
        }
        // The constant is added last. Any NaN or infinite part leaves the whole bound not finite.
        return sum + std::fabs(number_or_nan(c));
    }
    poly::Reader r(poly);
    const size_t n = r.size();
    interrupt::Countdown ticks;
    if (r.packed()) {
        const poly::Terms &t = *r.terms();
        interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
            const poly::Num &v = t.value(i);
            switch (v.tag) {
                case poly::Tag::Float:
                case poly::Tag::NpFloat: sum += std::fabs(v.d); break;
                case poly::Tag::Int:
                case poly::Tag::NpInt: sum += std::fabs((double)v.i); break;
                // Object-tagged packed values go through the same conversion as unpacked ones.
                default: sum += std::fabs(detail::coefficient_at(r, i)); break;
            }
        });
    } else {
        for (size_t i = 0; i < n; ++i) {
            ticks.tick();
            sum += std::fabs(detail::coefficient_at(r, i));
        }
    }
    return sum + std::fabs(number_or_nan(c));
}

}  // namespace tt::bridge
