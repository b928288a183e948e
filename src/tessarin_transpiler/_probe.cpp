// tessarin_transpiler._probe: entry points into the shared C++ support layer,
// so that tests can reach code that the modules otherwise only call from
// C++. Not part of the package's interface.
#include "tt/function.hpp"
#include "tt/engine.hpp"
#include "tt/instance_data.hpp"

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

}  // namespace

NB_MODULE(_probe, m) {
    using tt::arg;
    tt::def(m, {"instance_get_value", nullptr, {arg("pd"), arg("name"), arg("subscripts")}, instance_get_value});
    tt::def(m, {"instance_get_length", nullptr, {arg("pd"), arg("name"), arg("subscripts"), arg("axis")},
                instance_get_length});
    tt::def(m, {"instance_indices", nullptr, {arg("pd")}, instance_indices});
    tt::def(m, {"instance_fixed_variables", nullptr, {arg("pd")}, instance_fixed_variables});
    tt::def(m, {"native_substitution", nullptr, {}, native_substitution});
}
