// tessarin_transpiler._probe: entry points into the shared native core (src/native),
// so that tests can reach code that the modules otherwise only call from
// C++. Not part of the package's interface.
#include "engine/engine.hpp"
#include "pyglue/function.hpp"
#include "model/instance_data.hpp"
#include "poly/poly.hpp"
#include "pyglue/release.hpp"
#include "pyglue/threads.hpp"

namespace nb = nanobind;

namespace {

nb::object instance_get_value(nb::handle, const tt::Args &a) { return tt::instance::get_value(a[0], a[1], a[2]); }
nb::object instance_get_length(nb::handle, const tt::Args &a) {
    return tt::instance::get_length(a[0], a[1], a[2], a[3]);
}
nb::object instance_indices(nb::handle, const tt::Args &a) { return tt::instance::indices(a[0]); }
nb::object instance_fixed_variables(nb::handle, const tt::Args &a) { return tt::instance::fixed_variables(a[0]); }

// Whether the native way through substitution is on now (read only; the
// compile module's _native_substitution sets it).
nb::object native_substitution(nb::handle, const tt::Args &) {
    return nb::borrow(tt::engine::enabled() ? Py_True : Py_False);
}

// The native ways' counts in the internals record: {name: (native runs,
// fallbacks to the generic way)}.
nb::object native_way_counts(nb::handle, const tt::Args &) {
    nb::dict out;
    for (int p = 0; p < tt::Internals::kNativeWays; ++p) {
        const tt::Internals::WayCount &c = tt::internals().native_ways[p];
        out[tt::kNativeWayNames[p]] = nb::make_tuple(c.runs, c.fallbacks);
    }
    return std::move(out);
}

nb::object reset_native_way_counts(nb::handle, const tt::Args &) {
    for (tt::Internals::WayCount &c : tt::internals().native_ways) c = {};
    return nb::none();
}

// strict_fallbacks(on): turns strict fallbacks on or off (see the record);
// returns the previous setting.
nb::object strict_fallbacks(nb::handle, const tt::Args &a) {
    tt::Internals &in = tt::internals();
    const bool was = in.strict_fallbacks;
    const int on = PyObject_IsTrue(a[0].ptr());
    if (on < 0) throw nb::python_error();
    in.strict_fallbacks = on != 0;
    return nb::borrow(was ? Py_True : Py_False);
}

// The texts of the unexpected exceptions kept under strict fallbacks since
// the last call, oldest first; the record's list is emptied.
nb::object unexpected_fallbacks(nb::handle, const tt::Args &) {
    tt::Internals &in = tt::internals();
    nb::object kept = nb::steal(in.unexpected_fallbacks);
    in.unexpected_fallbacks = nullptr;
    if (!kept.is_valid()) return nb::steal(PyList_New(0));
    return kept;
}

// Whether the polynomial keeps a snapshot of its dict `coeff` that its
// readers use now (poly/poly.hpp).
nb::object coeff_snapshot(nb::handle, const tt::Args &a) {
    const bool kept =
        tt::poly::has_native_fields(a[0]) && tt::poly::detail::snapshot((tt::poly::PolyObject *)a[0].ptr());
    return nb::borrow(kept ? Py_True : Py_False);
}

// let_go_later(box): takes the last item out of the list `box` and hands it
// to release::later (a caller's own argument is always held by the caller
// as well; taken out of a list, it is held by nothing else).
nb::object let_go_later(nb::handle, const tt::Args &a) {
    if (!PyList_CheckExact(a[0].ptr()) || PyList_GET_SIZE(a[0].ptr()) == 0)
        tt::raise(PyExc_TypeError, "let_go_later needs a list with an item");
    nb::object item = tt::steal(PyObject_CallMethod(a[0].ptr(), "pop", nullptr));
    tt::release::later(std::move(item));
    return nb::none();
}

// The calling thread's generation (pyglue/threads.hpp).
nb::object thread_generation(nb::handle, const tt::Args &) {
    return tt::steal(PyLong_FromUnsignedLongLong(tt::threads::generation()));
}

// refuse_thread_states(n): the next n threads of the package that take the
// GIL find no thread state (pyglue/threads.hpp, Attached).
nb::object refuse_thread_states(nb::handle, const tt::Args &a) {
    const long n = PyLong_AsLong(a[0].ptr());
    if (n == -1 && PyErr_Occurred()) tt::throw_py();
    tt::internals().refuse_thread_states.store((int)n);
    return nb::none();
}

// Whether the thread that lets go of the release queue runs
// (pyglue/release.hpp).
nb::object release_running(nb::handle, const tt::Args &) {
    return nb::borrow(tt::internals().release_running.load() ? Py_True : Py_False);
}

// (started, running, most at once): the threads that free native buffers
// without the GIL (poly/terms.cpp).
nb::object freeing_threads(nb::handle, const tt::Args &) {
    tt::Internals &in = tt::internals();
    return tt::steal(Py_BuildValue("(iii)", in.free_threads_started.load(), in.free_threads_running.load(),
                                   in.free_threads_most.load()));
}

}  // namespace

NB_MODULE(_probe, m) {
    using tt::arg;
    tt::def(m, {"instance_get_value", nullptr, {arg("pd"), arg("name"), arg("subscripts")}, instance_get_value});
    tt::def(m, {"instance_get_length", nullptr, {arg("pd"), arg("name"), arg("subscripts"), arg("axis")},
                instance_get_length});
    tt::def(m, {"instance_indices", nullptr, {arg("pd")}, instance_indices});
    tt::def(m, {"instance_fixed_variables", nullptr, {arg("pd")}, instance_fixed_variables});
    tt::def(m, {"native_substitution", nullptr, {}, native_substitution});
    tt::def(m, {"native_way_counts", nullptr, {}, native_way_counts});
    tt::def(m, {"reset_native_way_counts", nullptr, {}, reset_native_way_counts});
    tt::def(m, {"strict_fallbacks", nullptr, {arg("on")}, strict_fallbacks});
    tt::def(m, {"unexpected_fallbacks", nullptr, {}, unexpected_fallbacks});
    tt::def(m, {"coeff_snapshot", nullptr, {arg("p")}, coeff_snapshot});
    tt::def(m, {"let_go_later", nullptr, {arg("box")}, let_go_later});
    tt::def(m, {"thread_generation", nullptr, {}, thread_generation});
    tt::def(m, {"refuse_thread_states", nullptr, {arg("n")}, refuse_thread_states});
    tt::def(m, {"freeing_threads", nullptr, {}, freeing_threads});
    tt::def(m, {"release_running", nullptr, {}, release_running});
}
