// tessarin_transpiler.core.decode.eval_energy: the energy of one solution of
// a compiled instance, the solution given by variable name and subscripts.
//
// energy = objective + sum of the squares of the constraint values + sum of
// the penalty values, as calc_expr (module decode.evaluate) reports them, added
// in that order with the host's arithmetic.
#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

namespace nb = nanobind;
using namespace tt;

namespace {

nb::object eval_energy(nb::handle g, const Args &a) {
    nb::handle var_value = a[0], compiled = a[1];
    nb::object solution = steal(PyDict_New());
    for_items(var_value, [&](nb::handle name, nb::handle entries) {
        for_items(entries, [&](nb::handle subscripts, nb::handle value) {
            nb::object var_map = getattr(getattr(compiled, "var_map"), "var_map");
            nb::object by_name = steal(PyObject_GetItem(var_map.ptr(), name.ptr()));
            nb::object index = steal(PyObject_GetItem(by_name.ptr(), subscripts.ptr()));
            check_int(PyDict_SetItem(solution.ptr(), index.ptr(), value.ptr()));
        });
    });
    nb::object calc_expr = lookup_global(g, "calc_expr");
    nb::object result = call(calc_expr, {solution, compiled});
    nb::object energy = getattr(result, "objective");
    // The first sum makes a new object: the objective object itself (which
    // may be a polynomial's constant) is never changed in place.
    bool fresh = true;
    auto add = [&](nb::handle value) {
        energy = steal(fresh ? PyNumber_Add(energy.ptr(), value.ptr()) : PyNumber_InPlaceAdd(energy.ptr(), value.ptr()));
        fresh = false;
    };
    nb::object two = steal(PyLong_FromLong(2));
    for_items(getattr(result, "constraint"), [&](nb::handle, nb::handle instances) {
        for_values(instances, [&](nb::handle value) {
            nb::object square = steal(PyNumber_Power(value.ptr(), two.ptr(), Py_None));
            add(square);
        });
    });
    for_items(getattr(result, "penalty"), [&](nb::handle, nb::handle instances) {
        for_values(instances, [&](nb::handle value) { add(value); });
    });
    return energy;
}

}  // namespace

NB_MODULE(eval_energy, m) {
    m.attr("CompiledInstance") = import_attr("tessarin_transpiler.core", "CompiledInstance");
    m.attr("calc_expr") = import_attr("tessarin_transpiler.core.decode.evaluate", "calc_expr");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"eval_energy", nullptr, {arg("var_value", Req::Dict), arg("compiled_instance")}, eval_energy,
         "The energy of a solution: the objective value, plus the square of every\n"
         "constraint value, plus every penalty value.\n"
         "\n"
         "Args:\n"
         "    var_value (dict[str, dict[tuple[int, ...], float]]): decision-variable\n"
         "        name to subscript tuple to value.\n"
         "    compiled_instance (CompiledInstance): the compiled instance.\n"
         "\n"
         "Returns:\n"
         "    float: the energy.",
         {{"var_value", "dict[str, dict[tuple[int, ...], float]]"},
          {"compiled_instance", "CompiledInstance"},
          {"return", "float"}}},
        g);
}
