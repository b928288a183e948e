// tessarin_transpiler.core.compile.fragment_compile: compiling one
// constraint, custom penalty term or expression against a variable map that
// the caller keeps across calls.
#include "compile_helpers.hpp"

#include "model/bindings.hpp"
#include "model/node.hpp"

namespace nb = nanobind;
using namespace tt;
using namespace compile_helpers;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.compile.fragment_compile";

// The Python-visible docstring that def attaches to fragment_compile, along with the argument
// names and type annotations given there.
constexpr const char *kDoc =
    "Compile from an expression, a constraint or a penalty instead of a problem.\n"
    "\n"
    "The fragment is added to a new, unnamed problem, which is then compiled like\n"
    "a whole problem, except that no pinning constraint is resolved, the decision\n"
    "variables are numbered in the caller's variable map, and no shapes are\n"
    "evaluated.\n"
    "\n"
    "Args:\n"
    "    expr (tn.Constraint | tn.CustomPenaltyTerm | expression): the fragment.\n"
    "    problem_data (dict): placeholder name -> number, numpy array or nested lists.\n"
    "    fixed_variables (dict): decision-variable name -> {index tuple: value}.\n"
    "    var_map (VariableMap): the variable map to number decision variables in;\n"
    "        it is extended in place.\n"
    "\n"
    "Returns:\n"
    "    CompiledInstance: the compiled fragment, holding `var_map` itself and an\n"
    "    empty map of decision-variable shapes.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a fixed value of a decision variable that the fragment uses has\n"
    "        an index that does not fit the variable's shape, or lies outside the\n"
    "        variable's domain (checked as compile_model checks them; fixed values of\n"
    "        variables the fragment does not use are let through, so that one map can\n"
    "        serve every fragment of a model); a coefficient or constant comes out\n"
    "        complex or NaN, or a variable's coefficient infinite (named as\n"
    "        compile_model names it).\n"
    "    The errors of the data's arithmetic are the host's own, with a note\n"
    "    naming where they arose, as compile_model gives them.\n";

// for key, value in mapping.items(): out[key] = fn(value)
template <class F>
nb::object map_items(nb::handle mapping, F &&fn) {
    // The result is a new dict: keys come in the order items() yields them, and a key that repeats
    // overwrites the earlier result under it.
    nb::object out = steal(PyDict_New());
    nb::object items = steal(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
    nb::object it = steal(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both when the items run out and when iteration fails; the
    // PyErr_Occurred check after the loop tells these apart.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        // Any sequence counts as a pair if it has exactly two members; a 3-tuple item, for
        // example, raises ValueError with the same message.
        nb::object seq = steal(PySequence_Fast(item.ptr(), "items() must give pairs"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) raise(PyExc_ValueError, "items() must give pairs");
        // (held: fn may run Python code, which could change the pair)
        nb::object key = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        nb::object value = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        nb::object r = fn(value);
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), r.ptr()));
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// The fragment is wrapped in an unnamed problem, which then goes through a fixed sequence:
// lowering, collecting placeholder names, building instance data, checking that data, and
// substituting the objective, constraints and penalties into the caller's variable map.
nb::object fragment_compile(nb::handle g, const Args &a) {
    QuietFloats quiet;
    nb::handle expr = a[0], problem_data = a[1], fixed_variables = a[2], var_map = a[3];

    nb::object tn_problem = getattr(lookup_global(g, "tn"), "Problem");
    nb::object empty_name = steal(PyUnicode_FromString(""));
    nb::object problem = call(tn_problem, {empty_name});
    // The in-place add may hand back a different object, so `problem` is reassigned; the problem's
    // own += decides what the fragment becomes.
    problem = steal(PyNumber_InPlaceAdd(problem.ptr(), expr.ptr()));

    // The name keeps this spelling because it must match the name bound from lower_to_subs at
    // module init.
    nb::object subs_problem = call(lookup_global(g, "convert_problem_to_substutitable"), {problem});
    // ph_names lists the placeholders' names in the order _get_ph_vars gives them, and is passed
    // to InstanceData as its third argument.
    nb::object ph_vars = call(lookup_global(g, "_get_ph_vars"), {subs_problem});
    nb::object ph_names = steal(PyList_New(0));
    for_each(ph_vars, [&](nb::handle p) {
        nb::object name = getattr(p, "name");
        check_int(PyList_Append(ph_names.ptr(), name.ptr()));
    });
    nb::object data = call(lookup_global(g, "InstanceData"), {problem_data, fixed_variables, ph_names});
    nb::object value_names = call(lookup_global(g, "_value_read_ph_names"), {subs_problem, ph_vars});
    // Neither check receives var_map, so a failure here raises before any substitution can extend
    // the caller's map.
    call(lookup_global(g, "_check_real_data"), {value_names, problem_data, data});
    // the fixed values of the fragment's decision variables must fit them
    call(lookup_global(g, "_check_fixed_values"), {subs_problem, data, fixed_variables});

    nb::object objective;
    {
        // reset() runs only when the objective's substitution returns; if it throws, the scope's
        // destructor is left to end it.
        BindingScope scope(data);
        nb::object tree = getattr(subs_problem, "objective");
        objective = call(lookup_global(g, "_substitute_objective"), {tree, var_map, data});
        scope.reset();
    }
    nb::object constraint_substitute = lookup_global(g, "constraint_substitute");
    // The caller's var_map is used for every substitution, so numbering continues from the
    // objective to the constraints to the penalties, and on across calls that reuse the map.
    nb::object constraints = map_items(getattr(subs_problem, "constraints"), [&](nb::handle c) {
        return call(constraint_substitute, {c, data, var_map});
    });
    nb::object penalty_substitute = lookup_global(g, "penalty_substitute");
    nb::object penalties = map_items(getattr(subs_problem, "penalties"), [&](nb::handle p) {
        return call(penalty_substitute, {p, data, var_map});
    });

    // The map of shapes stays empty because no shapes are evaluated for a fragment.
    nb::object shapes = steal(PyDict_New());
    nb::object sense = getattr(subs_problem, "sense");
    // The returned instance holds the caller's var_map object itself, and its fixed values are
    // read back from the instance data rather than taken from the fixed_variables argument.
    return call_kw(lookup_global(g, "CompiledInstance"), {},
                   {{"sense", sense},
                    {"objective", objective},
                    {"constraint", constraints},
                    {"penalty", penalties},
                    {"var_map", var_map},
                    {"data", data},
                    {"problem", subs_problem},
                    {"deci_var_shape", shapes},
                    {"fixed_values", getattr(data, "fixed_variables")}});
}

}  // namespace

NB_MODULE(fragment_compile, m) {
    // Each name bound here is looked up through lookup_global when fragment_compile runs, so these
    // names must match the strings used in that function.
    bind_imports(m, {
        import_as("typ", "typing"),
        import_as("tn", "tessarin"),
        from("tessarin_transpiler.core", "VariableMap"),
        from("tessarin_transpiler.core", "InstanceData"),
    });
    constexpr const char *lower = "tessarin_transpiler.core.compile.lower_to_subs";
    for (const char *name : {"convert_problem_to_substutitable", "Constraint", "CustomPenalty"})
        m.attr(name) = import_attr(lower, name);
    m.attr("CompiledInstance") = import_attr("tessarin_transpiler.core.compile.compiled_model", "CompiledInstance");
    constexpr const char *compile = "tessarin_transpiler.core.compile.compile";
    for (const char *name :
         {"constraint_substitute", "penalty_substitute", "_get_ph_vars", "_value_read_ph_names", "_check_real_data",
          "_check_fixed_values", "_substitute_objective"})
        m.attr(name) = import_attr(compile, name);
    // The module dict is handed to def as g, so fragment_compile resolves its collaborators among
    // the names bound above.
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"fragment_compile",
         nullptr,
         {arg("expr"), arg("problem_data", Req::Dict), arg("fixed_variables", Req::Dict), arg("var_map")},
         fragment_compile,
         kDoc,
         {{"expr", "tn.Constraint | tn.CustomPenaltyTerm | typ.Any"},
          {"problem_data", "dict"},
          {"fixed_variables", "dict"},
          {"var_map", "VariableMap"},
          {"return", "CompiledInstance"}}},
        g);
}
