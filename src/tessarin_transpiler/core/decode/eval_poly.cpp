// tessarin_transpiler.core.decode.eval_poly: the value of one polynomial at
// a solution map (variable index -> value; an absent index counts as 0).
//
// The polynomial's native terms are read in place; any other storage goes
// through its `coeff` map. Number types follow the host's arithmetic (see
// poly_eval.hpp): a polynomial without terms gives back its constant object.
#include "poly_eval.hpp"

#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.decode.eval_poly";

nb::object eval_poly(nb::handle g, const Args &a) {
    nb::object impl = lookup_global(g, "_eval_poly");
    return call(impl, {a[0], a[1]});
}

nb::object eval_poly_impl(nb::handle, const Args &a) {
    eval::Prepared p(a[1], false);
    return eval::eval_one(p, a[0].ptr());
}

}  // namespace

NB_MODULE(eval_poly, m) {
    m.attr("SubstitutedExpression") = import_attr("tessarin_transpiler.core.substitute", "SubstitutedExpression");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    const std::vector<std::pair<const char *, const char *>> annotations = {
        {"deci_var", "dict[int, int | float]"}, {"subs_expr", "SubstitutedExpression"}, {"return", "float"}};
    def(m,
        {"eval_poly", nullptr, {arg("deci_var", Req::Dict), arg("subs_expr")}, eval_poly,
         "The value of a polynomial at a solution.\n"
         "\n"
         "Args:\n"
         "    deci_var (dict[int, int | float]): variable index to value; an index\n"
         "        that is absent counts as 0.\n"
         "    subs_expr (SubstitutedExpression): the polynomial.\n"
         "\n"
         "Returns:\n"
         "    float: the constant plus, for each term in order, its coefficient\n"
         "    times its variables' values; the constant itself when there is no\n"
         "    term.",
         annotations},
        g);
    def(m,
        {"_eval_poly", nullptr, {arg("deci_var", Req::Dict), arg("subs_expr")}, eval_poly_impl,
         "Computes eval_poly.", annotations},
        g);
}
