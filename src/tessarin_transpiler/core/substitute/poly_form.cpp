// placeholder: replaced by the polynomial implementation
#include "tt/function.hpp"
#include "tt/pyutil.hpp"

namespace nb = nanobind;

static nb::object demo(nb::handle, const tt::Args &a) {
    return nb::make_tuple(a[0], a[1], a[2]);
}

NB_MODULE(poly_form, m) {
    tt::def(m, {"demo", nullptr, {tt::arg("a", tt::Req::Dict), tt::arg("b"), tt::opt_none("c", tt::Req::Int)}, demo,
                "doc", {{"a", "dict"}, {"return", "tuple"}}});
}
