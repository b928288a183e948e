// tessarin_transpiler.core.compile.lower_to_subs: the compiler's own form of
// an optimisation problem (records whose expressions are substitutable node
// trees) and the lowering of a modeling-library problem into it.
//
// All conversions of one problem go through the expression adapter with one
// element map, threaded through the objective, then constraint by constraint
// (forall entries, then the expression), then penalty by penalty.
#include "compile_helpers.hpp"

#include "pyglue/records.hpp"

namespace nb = nanobind;
using namespace tt;
using namespace compile_helpers;

namespace {

// Passed to make_record and make_enum as the module of the record and enum types made at init.
constexpr const char *kModule = "tessarin_transpiler.core.compile.lower_to_subs";

constexpr const char *kConvertDoc =
    "Lowers a modeling-library problem into the compiler's own Problem record.\n"
    "\n"
    "Every expression and condition is converted into a substitutable node tree;\n"
    "all conversions share one element map, so an element met anywhere resolves\n"
    "to the node the map holds under its name at that point.\n"
    "\n"
    "Args:\n"
    "    problem (tn.Problem): the problem to lower.\n"
    "\n"
    "Returns:\n"
    "    Problem: the lowered problem.\n"
    "\n"
    "Raises:\n"
    "    ValueError: if `problem` is no tn.Problem, a constraint's condition is\n"
    "        not an equality or a non-strict inequality, or the sense is neither\n"
    "        MINIMIZE nor MAXIMIZE.\n"
    "    SubstituteError: if an expression cannot be converted.\n";

// The converter for expressions and elements, and the one for conditions; both take (source,
// el_map) and return (node, new map).
struct Converters {
    nb::object expr, cond;
};

// `node, el_map = converter(source, el_map)`: returns the converted node;
// `el_map` becomes the map the converter returns.
nb::object convert(nb::handle converter, nb::handle source, nb::object &el_map) {
    // Each call replaces the caller's el_map with the converter's returned map, so every later
    // conversion sees the entries earlier ones added; for example, an element first met in the
    // objective resolves to the same map entry when a constraint's forall names it.
    nb::object node, map;
    unpack_pair(call(converter, {source, el_map}), node, map);
    el_map = std::move(map);
    return node;
}

// The forall list of a constraint or penalty: one (Element node, condition
// node) tuple per entry, in entry order. `el_map` is the current map.
nb::object lower_forall(const Converters &cv, nb::handle owner, nb::object &el_map) {
    // For each entry, the element is converted first, and only for its effect on the map; the
    // element node is then read from the map under the element's name, and the condition is
    // converted last so that it sees the element.
    nb::object forall = steal(PyList_New(0));
    nb::object entries = getattr(owner, "forall");
    nb::object it = steal(PyObject_GetIter(entries.ptr()));
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object tn_element = steal(PyObject_GetItem(entry.ptr(), zero.ptr()));
        // The returned node is discarded; the pair's element comes from the map lookup below.
        convert(cv.expr, tn_element, el_map);
        nb::object tn_element_again = steal(PyObject_GetItem(entry.ptr(), zero.ptr()));
        nb::object name = getattr(tn_element_again, "name");
        // The node taken is whatever the map holds under the name after conversion, and a name
        // missing from the map raises the map's lookup error.
        nb::object element = steal(PyObject_GetItem(el_map.ptr(), name.ptr()));
        nb::object tn_condition = steal(PyObject_GetItem(entry.ptr(), one.ptr()));
        nb::object condition = convert(cv.cond, tn_condition, el_map);
        nb::object pair = steal(PyTuple_Pack(2, element.ptr(), condition.ptr()));
        check_int(PyList_Append(forall.ptr(), pair.ptr()));
    }
    // This check separates an iteration error from the end of the entries.
    if (PyErr_Occurred()) throw_py();
    return forall;
}

// The str of the object's type, e.g. "<class 'int'>" for 3, used in the ValueError messages.
nb::object type_text(nb::handle o) { return steal(PyObject_Str((PyObject *)Py_TYPE(o.ptr()))); }

nb::object convert_problem(nb::handle g, const Args &a) {
    nb::handle problem = a[0];
    nb::object tn = lookup_global(g, "tn");
    nb::object tn_problem = getattr(tn, "Problem");
    if (!check_int(PyObject_IsInstance(problem.ptr(), tn_problem.ptr()))) {
        nb::object t = type_text(problem);
        raise(PyExc_ValueError, "The input must be a Problem object, not %U", t.ptr());
    }

    Converters cv{lookup_global(g, "lower_to_subs"), lookup_global(g, "convert_to_subs_condition")};
    // The element map starts empty on each call and is threaded through the objective, then each
    // constraint, then each penalty.
    nb::object el_map = steal(PyDict_New());
    nb::object objective = convert(cv.expr, getattr(problem, "objective"), el_map);

    nb::object subs_expr = lookup_global(g, "subs_expr");
    nb::object constraint_cls = lookup_global(g, "Constraint");
    nb::object constraints = steal(PyDict_New());
    for_items(getattr(problem, "constraints"), [&](nb::handle label, nb::handle constraint) {
        // The forall list is lowered before the expression, so the expression resolves the
        // forall's elements through the map.
        nb::object forall = lower_forall(cv, constraint, el_map);
        nb::object condition = convert(cv.cond, getattr(constraint, "expression"), el_map);
        nb::object cc = getattr(subs_expr, "ConstraintCondition");
        // Only the type of the converted condition is checked here; any other node type is refused
        // with its type named.
        if (!check_int(PyObject_IsInstance(condition.ptr(), cc.ptr()))) {
            nb::object t = type_text(condition);
            raise(PyExc_ValueError, "The condition must be ConstraintCondition, not %U", t.ptr());
        }
        nb::object record =
            call_kw(constraint_cls, {}, {{"name", label}, {"condition", condition}, {"forall", forall}});
        check_int(PyDict_SetItem(constraints.ptr(), label.ptr(), record.ptr()));
    });

    nb::object penalty_cls = lookup_global(g, "CustomPenalty");
    nb::object penalties = steal(PyDict_New());
    // Penalties are read from custom_penalty_terms and lowered like constraints (forall first,
    // then expression), sharing the same el_map.
    for_items(getattr(problem, "custom_penalty_terms"), [&](nb::handle label, nb::handle penalty) {
        nb::object forall = lower_forall(cv, penalty, el_map);
        nb::object expression = convert(cv.expr, getattr(penalty, "expression"), el_map);
        // The positional order (label, expression, forall) matches the field order of the
        // CustomPenalty record made at module init.
        nb::object record = call(penalty_cls, {label, expression, forall});
        check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), record.ptr()));
    });

    nb::object name = getattr(problem, "name");
    // The name is checked against the exact str type before the record is built.
    expect_exact(name.ptr(), &PyUnicode_Type, "unicode", true);

    // The sense: the modeling library's MINIMIZE or MAXIMIZE; anything else
    // is refused rather than read as one of them.
    nb::object sense_enum = lookup_global(g, "ProblemSense");
    nb::object tn_sense = getattr(tn, "ProblemSense");
    nb::object given = getattr(problem, "sense");
    nb::object sense;
    nb::object tn_min = getattr(tn_sense, "MINIMIZE");
    // MINIMIZE is tested first; the value is compared for equality to the modeling library's
    // members rather than checked for identity.
    if (check_int(PyObject_RichCompareBool(given.ptr(), tn_min.ptr(), Py_EQ))) {
        sense = getattr(sense_enum, "MINIMIZE");
    } else {
        nb::object tn_max = getattr(tn_sense, "MAXIMIZE");
        if (!check_int(PyObject_RichCompareBool(given.ptr(), tn_max.ptr(), Py_EQ))) {
            // The message shows the refused sense through repr, e.g. a plain string would appear
            // with its quotes.
            nb::object text = steal(PyObject_Repr(given.ptr()));
            raise(PyExc_ValueError,
                  "The problem sense must be tn.ProblemSense.MINIMIZE or tn.ProblemSense.MAXIMIZE, not %U",
                  text.ptr());
        }
        sense = getattr(sense_enum, "MAXIMIZE");
    }

    nb::object problem_cls = lookup_global(g, "Problem");
    // The keyword names must match the fields of the Problem record made at module init.
    return call_kw(problem_cls, {},
                   {{"name", name},
                    {"sense", sense},
                    {"objective", objective},
                    {"constraints", constraints},
                    {"penalties", penalties}});
}

}  // namespace

// bind_imports puts these names into the module dict, where convert_problem reaches them through
// lookup_global.
NB_MODULE(lower_to_subs, m) {
    bind_imports(m, {
        import_as("dataclasses", "dataclasses"),
        import_as("enum", "enum"),
        import_as("tn", "tessarin"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
        from("tessarin_transpiler.core.substitute", "convert_to_subs_condition"),
        from("tessarin_transpiler.core.substitute", "lower_to_subs"),
    });

    // Field order here fixes the positional order of the constructor; convert_problem builds
    // Constraint by keyword, but CustomPenalty positionally.
    m.attr("Constraint") = make_record(
        kModule, "Constraint",
        {{"name", "str"},
         {"condition", "subs_expr.ConstraintCondition"},
         {"forall", "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]"}},
        "One constraint of a lowered problem: its label, its comparison and its forall list.");
    m.attr("CustomPenalty") = make_record(
        kModule, "CustomPenalty",
        {{"name", "str"},
         {"expression", "subs_expr.SubstitutableExpr"},
         {"forall", "list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]"}},
        "One custom penalty term of a lowered problem: its label, its expression and its forall list.");
    // convert_problem reads the MINIMIZE and MAXIMIZE members of this enum through
    // lookup_global(g, "ProblemSense").
    m.attr("ProblemSense") = make_enum(kModule, "ProblemSense", {"MINIMIZE", "MAXIMIZE"});
    m.attr("Problem") = make_record(
        kModule, "Problem",
        {{"name", "str"},
         {"sense", "ProblemSense"},
         {"objective", "subs_expr.SubstitutableExpr"},
         {"constraints", "dict[str, Constraint]"},
         {"penalties", "dict[str, CustomPenalty]"}},
        "A lowered problem: name, sense, objective node, and constraints and penalties by label.");

    // g is the module dict, so the records and enum bound above are found by name when
    // convert_problem runs.
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    // The Python name keeps this spelling; fragment_compile imports it under the same spelling.
    def(m,
        {"convert_problem_to_substutitable",
         nullptr,
         {arg("problem")},
         convert_problem,
         kConvertDoc,
         {{"problem", "tn.Problem"}, {"return", "Problem"}}},
        g);
}
