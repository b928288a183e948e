// tessarin_transpiler.core.dimod.as_dimod: a compiled instance as a dimod
// constrained quadratic model, held in a DimodBuilder that sets the model's
// objective (with weighted custom penalties) on request and decodes the
// sample sets of dimod samplers.
//
// Every decision variable becomes one dimod variable labelled (name,
// subscripts): binary, integer with its bounds, or real with its bounds for
// a continuous variable. Every constraint instance becomes the constraint
// "label_(forall tuple)" comparing its left side minus right side with 0,
// but for an instance left without variables (fixed, or with coefficients of
// 0): it is its constant alone, refused when that breaks it (ValueError, as
// on the MIP road) and left out of the model when it holds.
//
// Numbers: a coefficient, constant or bound that is NaN, infinite or
// complex, and a lower bound above its upper bound, are refused; so is a
// bias or offset of a model that the build sums (the terms of one variable,
// the instances of a penalty, the weighted penalties of get_model) when it
// is not finite, naming the part whose addition overflows and its weight.
#include "as_dimod_impl.hpp"

#include "bridge/constraint_rows.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pycompat.hpp"
#include "pyglue/records.hpp"

#include <cmath>

namespace nb = nanobind;
using namespace tt;
using namespace as_dimod;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.dimod.as_dimod";

constexpr const char *kTranspileDoc =
    "Transpile compiled model to dimod CQM.\n"
    "\n"
    "Every decision variable of the variable map becomes a dimod variable\n"
    "labelled (name, subscripts): integer variables with their bounds,\n"
    "continuous ones as real variables with their bounds, the others binary.\n"
    "Every constraint instance is added as the constraint `label_(forall)` of\n"
    "its left side minus right side compared with 0. The objective (negated\n"
    "for a maximisation) and the custom penalties are converted but not set:\n"
    "DimodBuilder.get_model sets the objective.\n"
    "\n"
    "Args:\n"
    "    compiled_model (CompiledInstance): the compiled instance.\n"
    "\n"
    "Returns:\n"
    "    DimodBuilder: the builder holding the model.\n"
    "\n"
    "Raises:\n"
    "    ValueError: if a term is of order above 2; if a coefficient, a\n"
    "        constant or a bound is NaN, infinite or complex, or a lower bound\n"
    "        lies above its upper bound, or the terms of a model sum to a bias\n"
    "        that is not finite (the message names the objective, constraint,\n"
    "        penalty or variable, its forall tuple or subscripts, and the term);\n"
    "        if a constraint instance without variables breaks its constraint.\n";

constexpr const char *kGetModelDoc =
    "Get dimod model.\n"
    "\n"
    "Sets the model's objective to the stored objective plus, for every label\n"
    "of `penalty_weight`, its weight times that custom penalty, and returns\n"
    "the model itself. Each call replaces the objective of the previous one.\n"
    "\n"
    "Args:\n"
    "    penalty_weight (dict | None): custom-penalty label -> weight.\n"
    "\n"
    "Returns:\n"
    "    dimod.ConstrainedQuadraticModel: the builder's model.\n"
    "\n"
    "Raises:\n"
    "    KeyError: for a label that names no custom penalty (while there are\n"
    "        custom penalties); the model keeps its objective.\n"
    "    TypeError: for a weight that is not a real number (a map per forall\n"
    "        tuple, say), naming the label.\n"
    "    ValueError: for a NaN or infinite weight, naming the label; for an\n"
    "        objective whose bias or offset the weighted sum makes infinite,\n"
    "        naming the penalty instance, its weight and the variables.\n";

constexpr const char *kDecodeDoc =
    "Decode a dimod sample set of the model into a tn.SampleSet.\n"
    "\n"
    "Rows are read in the order of the sample set's record. Each decision\n"
    "variable gets one sparse solution (subscript lists, values, shape) per\n"
    "row, holding its nonzero values and then its fixed values (those of\n"
    "compiled_model.fixed_values, which the model does not hold). The energy\n"
    "is the sample set's; the objective is the objective's value at each row\n"
    "and `penalty` holds each custom penalty's value (the sum of its\n"
    "instances, unweighted) apart. Constraint violations are evaluated for\n"
    "the rows the sample set flags infeasible and are 0.0 for the others;\n"
    "a sample set without the `is_feasible` column has every row evaluated.\n"
    "\n"
    "Args:\n"
    "    sampleset (dimod.SampleSet): the samples of the model.\n"
    "\n"
    "Returns:\n"
    "    tn.SampleSet: the decoded sample set.\n";

constexpr const char *kConversionDoc =
    "A polynomial as a new dimod.QuadraticModel over the single-variable\n"
    "models of `var_map` (variable index -> model), built one term at a time.\n";

// Reads item `i` of a (module dict, original _expr_conversion) closure.
nb::handle closure_item(nb::handle closure, Py_ssize_t i) { return PyTuple_GET_ITEM(closure.ptr(), i); }

// ------------------------------------------------------ _expr_conversion

nb::object expr_conversion(nb::handle g, const Args &a) {
    Dimod dm(g);
    return convert_reference(a[0], a[1], dm, Context{});
}

// ------------------------------------------------- transpile_as_dimod_cqm

// One conversion context of a transpile call.
struct Converter {
    Dimod &dm;
    VarTable &table;
    nb::object replaced;  // a replacement of _expr_conversion, called instead
    Image image, part;

    Converter(Dimod &d, VarTable &t, nb::object r)
        : dm(d), table(t), replaced(std::move(r)), image(t.vars().size()), part(t.vars().size()) {}

    // The model of one polynomial; its terms must not sum beyond what a
    // float holds (check_terms_sum).
    nb::object convert(nb::handle poly, const Context &context) {
        check_finite(poly, context, table);
        if (!replaced.is_valid() && table.native()) {
            Packed p;
            if (read_packed(poly, p)) {
                image.clear();
                if (image.add_poly(*p.reader->terms(), p.constant, table, context) == Image::Done) {
                    nb::object qm = image.build(table, dm);
                    if (!image.finite()) check_terms_sum(context, qm);
                    return qm;
                }
            }
        }
        nb::object qm = replaced.is_valid() ? call(replaced, {poly, table.models(dm)})
                                            : convert_reference(poly, table.models(dm), dm, context);
        if (!model_finite(qm, dm)) check_terms_sum(context, qm);
        return qm;
    }

    // The sum of the models of all instances, from QuadraticModel(offset=0.0).
    nb::object penalty(nb::handle label, nb::handle instances) {
        if (!replaced.is_valid() && table.native() && PyDict_CheckExact(instances.ptr())) {
            image.clear();
            bool native = true;
            for_each_item(instances.ptr(), [&](PyObject *forall, PyObject *poly) {
                if (!native) return;
                const Context context{"penalty", label, forall};
                check_finite(poly, context, table);
                Packed p;
                part.clear();
                if (!read_packed(poly, p) || part.add_poly(*p.reader->terms(), p.constant, table, context) != Image::Done) {
                    native = false;
                    return;
                }
                if (!part.finite()) check_terms_sum(context, part.build(table, dm));
                image.add_image(part);
            });
            if (native) {
                nb::object total = image.build(table, dm);
                if (!image.finite()) check_instances_sum(label, instances, total);
                return total;
            }
        }
        nb::object zero = steal(PyFloat_FromDouble(0.0));
        nb::object total = call_kw(dm.qm_class, {}, {{"offset", zero}});
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            nb::object qm = convert(poly, Context{"penalty", label, forall});
            total = steal(PyNumber_InPlaceAdd(total.ptr(), qm.ptr()));
        });
        if (!model_finite(total, dm)) check_instances_sum(label, instances, total);
        return total;
    }

    // The sum of a penalty's instances, `total`, holds a number that is not
    // finite: the instance whose addition overflows is named.
    void check_instances_sum(nb::handle label, nb::handle instances, nb::handle total) {
        BiasKey key;
        nb::object value;
        if (!find_not_finite(total, key, value)) return;
        OverflowCulprit culprit(steal(PyUnicode_FromFormat("penalty `%S`", label.ptr())), key);
        nb::object one = steal(PyLong_FromLong(1));
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            culprit.add(Context{"penalty", label, forall}, one, poly_bias(poly, key, table));
        });
        culprit.fail(value);
    }
};

// compiled_model.problem.sense != ProblemSense.MINIMIZE, with ProblemSense
// read from the module namespace `g`: the objective's sign is turned.
bool not_minimising(nb::handle g, nb::handle compiled_model) {
    nb::object sense = getattr(getattr(compiled_model, "problem"), "sense");
    nb::object minimize = getattr(lookup_global(g, "ProblemSense"), "MINIMIZE");
    return !check_int(PyObject_RichCompareBool(sense.ptr(), minimize.ptr(), Py_EQ));
}

nb::object transpile_as_dimod_cqm(nb::handle closure, const Args &a) {
    nb::handle g = closure_item(closure, 0);
    nb::handle compiled_model = a[0];
    Dimod dm(g);
    // A replaced _expr_conversion is honoured: every polynomial goes through it.
    nb::object conversion = lookup_global(g, "_expr_conversion");
    nb::object replaced;
    if (!conversion.is(closure_item(closure, 1))) replaced = conversion;

    nb::object var_map = getattr(compiled_model, "var_map");
    VarTable table(var_map, dm, replaced.is_valid());
    Converter cv(dm, table, replaced);

    nb::object cqm = call(getattr(dm.module, "ConstrainedQuadraticModel"), {});
    nb::object add_constraint_from_model = getattr(cqm, "add_constraint_from_model");
    nb::object kinds = getattr(lookup_global(g, "subs_expr"), "ConstraintKind");
    nb::object equal = getattr(kinds, "EQUAL"), less_equal = getattr(kinds, "LESSTHANEQUAL");
    nb::object eq_sense = steal(PyUnicode_FromString("==")), le_sense = steal(PyUnicode_FromString("<="));
    nb::object underscore = steal(PyUnicode_FromString("_"));
    nb::object zero = steal(PyLong_FromLong(0));

    nb::object constraints = getattr(compiled_model, "constraint");
    for_items(constraints, [&](nb::handle label, nb::handle instances) {
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            const Context context{"constraint", label, forall};
            nb::object problem_constraints = getattr(getattr(compiled_model, "problem"), "constraints");
            nb::object constraint = steal(PyObject_GetItem(problem_constraints.ptr(), label.ptr()));
            nb::object kind = getattr(getattr(constraint, "condition"), "kind");
            nb::handle sense;
            if (check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ))) sense = eq_sense;
            else if (check_int(PyObject_RichCompareBool(kind.ptr(), less_equal.ptr(), Py_EQ))) sense = le_sense;
            else raise(PyExc_ValueError, "unknown condition");
            // An instance left without variables is its constant alone: dimod
            // would count it as met whatever the constant. One that breaks it
            // is refused; one that holds adds nothing.
            if (!bridge::has_nonzero_term(poly)) {
                check_finite(poly, context, table);
                nb::object c = poly::constant(poly);
                const bool equality = sense.is(eq_sense);
                if (bridge::constant_breaks(c, equality)) bridge::raise_broken_constant(label, forall, c, equality);
                return;
            }
            nb::object qm = cv.convert(poly, context);
            nb::object prefix = steal(PyNumber_Add(label.ptr(), underscore.ptr()));
            nb::object forall_text = str_of(forall);
            nb::object name = steal(PyNumber_Add(prefix.ptr(), forall_text.ptr()));
            if (replaced.is_valid()) {
                // as written: cqm.add_constraint(qm == 0, label=name) / (qm <= 0, ...)
                nb::object comparison =
                    steal(PyObject_RichCompare(qm.ptr(), zero.ptr(), sense.is(eq_sense) ? Py_EQ : Py_LE));
                call_kw(getattr(cqm, "add_constraint"), {comparison}, {{"label", name}});
            } else {
                // the same constraint, without copying the fresh model
                call_kw(add_constraint_from_model, {qm, sense}, {{"rhs", zero}, {"label", name}, {"copy", Py_False}});
            }
        });
    });

    nb::object penalties = steal(PyDict_New());
    for_items(getattr(compiled_model, "penalty"), [&](nb::handle label, nb::handle instances) {
        nb::object qm = cv.penalty(label, instances);
        check_int(PyDict_SetItem(penalties.ptr(), label.ptr(), qm.ptr()));
    });

    nb::object objective = cv.convert(getattr(compiled_model, "objective"), Context{"objective", {}, {}});
    if (not_minimising(g, compiled_model)) {
        nb::object minus_one = steal(PyLong_FromLong(-1));
        objective = steal(PyNumber_InPlaceMultiply(objective.ptr(), minus_one.ptr()));
    }
    return call(lookup_global(g, "DimodBuilder"), {compiled_model, cqm, objective, penalties});
}

// ------------------------------------------------------------- get_model

// A weight is a real number (numbers.Real), finite: TypeError or ValueError
// naming the penalty's label.
void check_weight(PyObject *label, PyObject *weight) {
    double value;
    if (PyFloat_Check(weight)) {
        value = PyFloat_AS_DOUBLE(weight);
    } else if (PyLong_Check(weight)) {
        return;
    } else {
        static PyObject *real = import_attr("numbers", "Real").release().ptr();  // kept for the process
        if (!check_int(PyObject_IsInstance(weight, real)))
            raise(PyExc_TypeError, "the penalty weight of `%S` must be a real number, not %s", label,
                  type_name(weight));
        value = PyFloat_AsDouble(weight);
        if (value == -1.0 && PyErr_Occurred()) throw_py();
    }
    if (!std::isfinite(value))
        raise(PyExc_ValueError, "the penalty weight of `%S` must be a finite number, got %S", label, weight);
}

// The objective that get_model made, `objective`, holds a number that is not
// finite: the part whose weighted addition overflows is named, walking the
// stored objective and then each weighted penalty instance by instance.
void check_weighted_sum(nb::handle g, nb::handle self, nb::handle weights, nb::handle objective) {
    BiasKey key;
    nb::object value;
    if (!find_not_finite(objective, key, value)) return;
    OverflowCulprit culprit(steal(PyUnicode_FromString("the objective")), key);
    nb::object one = steal(PyLong_FromLong(1));
    culprit.add(Context{"objective", {}, {}}, one, bias_at(getattr(self, "_objective"), key));
    nb::object compiled_model = getattr(self, "compiled_model");
    Dimod dm(g);
    VarTable table(getattr(compiled_model, "var_map"), dm, false);
    nb::object penalties = getattr(compiled_model, "penalty");
    for_each_item(weights.ptr(), [&](PyObject *label, PyObject *weight) {
        nb::object instances = steal(PyObject_GetItem(penalties.ptr(), label));
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            culprit.add(Context{"penalty", label, forall}, weight, poly_bias(poly, key, table));
        });
    });
    culprit.fail(value);
}

// Whether the objective that get_model makes from the stored objective and
// the weighted penalties may hold a number that is not finite. Not when a
// bound of its every number stays below bridge::kSafeBound: the bound of the
// objective's polynomial plus, per weighted label, |weight| times the bounds
// of its instances' polynomials (bridge::abs_sum), read from the compiled
// instance that the stored models were made from, natively (a pass over a
// dimod model, such as its energy, costs a good part of get_model itself).
// Only a sum this bound does not rule out is checked in the model.
bool may_overflow(nb::handle self, nb::handle weights) {
    nb::object compiled_model = getattr(self, "compiled_model");
    double bound = bridge::abs_sum(getattr(compiled_model, "objective"));
    nb::object penalties = getattr(compiled_model, "penalty");
    for_each_item(weights.ptr(), [&](PyObject *label, PyObject *weight) {
        if (!(bound < bridge::kSafeBound)) return;
        PyObject *instances = PyObject_GetItem(penalties.ptr(), label);
        if (!instances) {  // (not this bound's to judge)
            PyErr_Clear();
            bound = INFINITY;
            return;
        }
        nb::object held = nb::steal(instances);
        double sum = 0.0;
        for_items(held, [&](nb::handle, nb::handle poly) { sum += bridge::abs_sum(poly); });
        const double w = PyFloat_AsDouble(weight);
        if (w == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            bound = INFINITY;
            return;
        }
        bound += std::fabs(w) * sum;
    });
    return !(bound < bridge::kSafeBound);
}

nb::object get_model(nb::handle g, const Args &a) {
    nb::handle self = a[0];
    nb::object weights = a[1].is_none() ? steal(PyDict_New()) : nb::borrow(a[1]);
    nb::object penalties = getattr(self, "custome_penalties");
    nb::object model = getattr(self, "_model");
    if (check_int((int)PyObject_Size(penalties.ptr())) == 0) {
        call(getattr(model, "set_objective"), {getattr(self, "_objective")});
        return model;
    }
    nb::object objective = call(getattr(getattr(self, "_objective"), "copy"), {});
    for_each_item(weights.ptr(), [&](PyObject *label, PyObject *weight) {
        if (!check_int(PySequence_Contains(penalties.ptr(), label))) {
            compat::set_key_error(label);
            throw_py();
        }
        check_weight(label, weight);
        nb::object penalty = steal(PyObject_GetItem(penalties.ptr(), label));
        nb::object weighted = steal(PyNumber_Multiply(weight, penalty.ptr()));
        objective = steal(PyNumber_InPlaceAdd(objective.ptr(), weighted.ptr()));
    });
    if (!may_overflow(self, weights)) {
        count_native(Way::CqmBound);
    } else {
        count_generic(Way::CqmBound);
        if (!model_finite(objective, Dimod(g))) check_weighted_sum(g, self, weights, objective);
    }
    call(getattr(model, "set_objective"), {objective});
    return model;
}

}  // namespace

NB_MODULE(as_dimod, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        from("dataclasses", "dataclass"),
        import_as("dimod", "dimod"),
        import_as("np", "numpy"),
        import_as("tn", "tessarin"),
        from("tessarin_transpiler.core", "CompiledInstance"),
        from("tessarin_transpiler.core.substitute", "SubstitutedExpression"),
        from("tessarin_transpiler.core.decode.evaluate", "eval_constraint"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
        from("tessarin_transpiler.core.compile.lower_to_subs", "ProblemSense"),
    });

    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    nb::object builder = make_record(kModule, "DimodBuilder",
                                     {{"compiled_model", "CompiledInstance"},
                                      {"_model", "dimod.ConstrainedQuadraticModel"},
                                      {"_objective", "dimod.QuadraticModel"},
                                      {"custome_penalties", "dict[str, dimod.QuadraticModel]"}},
                                     "Dimod model builder.");
    m.attr("DimodBuilder") = builder;
    def(builder,
        {"get_model",
         nullptr,
         {arg("self"), opt_none("penalty_weight", Req::Dict)},
         get_model,
         kGetModelDoc,
         {{"penalty_weight", "typ.Optional[dict[str, float]]"}, {"return", "dimod.ConstrainedQuadraticModel"}}},
        g);
    // decode_from_cqm_result takes its native way only while the module's
    // eval_constraint is the one imported here, which its closure holds.
    nb::object decode_closure = steal(PyTuple_Pack(2, g.ptr(), m.attr("eval_constraint").ptr()));
    def(builder,
        {"decode_from_cqm_result",
         nullptr,
         {arg("self"), arg("sampleset")},
         decode_from_cqm_result,
         kDecodeDoc,
         {{"sampleset", "dimod.SampleSet"}, {"return", "tn.SampleSet"}}},
        decode_closure);

    // transpile_as_dimod_cqm compares the module's current _expr_conversion
    // with the original, which its closure holds.
    nb::object conversion = make_function({"_expr_conversion",
                                           nullptr,
                                           {arg("expr"), arg("var_map", Req::Dict)},
                                           expr_conversion,
                                           kConversionDoc,
                                           {{"expr", "SubstitutedExpression"},
                                            {"var_map", "dict[int, dimod.BinaryQuadraticModel | dimod.QuadraticModel]"},
                                            {"return", "dimod.QuadraticModel"}}},
                                          kModule, g);
    nb::object closure = steal(PyTuple_Pack(2, g.ptr(), conversion.ptr()));
    def(m,
        {"transpile_as_dimod_cqm",
         nullptr,
         {arg("compiled_model")},
         transpile_as_dimod_cqm,
         kTranspileDoc,
         {{"compiled_model", "CompiledInstance"}, {"return", "DimodBuilder"}}},
        closure);
    m.attr("_expr_conversion") = conversion;
}
