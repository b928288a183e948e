// tessarin_transpiler._probe: entry points into the shared C++ support layer,
// so that tests can reach code that the modules otherwise only call from
// C++. Not part of the package's interface.
#include "pyglue/function.hpp"
#include "model/instance_data.hpp"

namespace nb = nanobind;

namespace {

nb::object instance_get_value(nb::handle, const tt::Args &a) { return tt::instance::get_value(a[0], a[1], a[2]); }
nb::object instance_get_length(nb::handle, const tt::Args &a) {
    return tt::instance::get_length(a[0], a[1], a[2], a[3]);
}
nb::object instance_indices(nb::handle, const tt::Args &a) { return tt::instance::indices(a[0]); }
nb::object instance_fixed_variables(nb::handle, const tt::Args &a) { return tt::instance::fixed_variables(a[0]); }

}  // namespace

NB_MODULE(_probe, m) {
    using tt::arg;
    tt::def(m, {"instance_get_value", nullptr, {arg("pd"), arg("name"), arg("subscripts")}, instance_get_value});
    tt::def(m, {"instance_get_length", nullptr, {arg("pd"), arg("name"), arg("subscripts"), arg("axis")},
                instance_get_length});
    tt::def(m, {"instance_indices", nullptr, {arg("pd")}, instance_indices});
    tt::def(m, {"instance_fixed_variables", nullptr, {arg("pd")}, instance_fixed_variables});
}
