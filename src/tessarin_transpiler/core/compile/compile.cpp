// tessarin_transpiler.core.compile.compile: the compile driver and its passes.
//
// compile_model lowers a modeling-library problem, builds the instance data
// and an empty variable map, turns pinning constraints into fixed variables,
// substitutes the objective, every instance of every remaining constraint
// and of every penalty (numbering decision variables in that order), and
// returns the compiled instance with the decision variables' shapes.
#include "compile_passes.hpp"

#include "model/bindings.hpp"
#include "engine/engine.hpp"
#include "model/node.hpp"
#include "pyglue/release.hpp"

#include <algorithm>
#include <string>

namespace nb = nanobind;
using namespace tt;
using namespace compile_passes;

namespace compile_passes {

void raise_in_handler(nb::handle cls, nb::handle message, nb::handle handled) {
    nb::object exc = steal(PyObject_CallOneArg(cls.ptr(), message.ptr()));
    if (!PyExceptionInstance_Check(exc.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    if (handled.is_valid()) PyException_SetContext(exc.ptr(), handled.inc_ref().ptr());
    throw_py();
}

nb::object in_expression(nb::handle message, nb::handle expr) {
    return steal(PyUnicode_FromFormat("%S (in `%U`)", message.ptr(), expression_text(expr).ptr()));
}

}  // namespace compile_passes

namespace {

constexpr const char *kCompileDoc =
    "Compile a problem and an instance into a compiled model.\n"
    "\n"
    "Args:\n"
    "    problem (tn.Problem): the model.\n"
    "    instance (dict): placeholder name -> number, numpy array or nested\n"
    "        (possibly jagged) lists.\n"
    "    fixed_variables (dict, optional): decision-variable name -> {index tuple:\n"
    "        value}. Pinning constraints of the model are merged into this map.\n"
    "        Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    CompiledInstance: the objective, the instances of every constraint that\n"
    "    pins no variable and of every penalty as polynomials over numbered decision\n"
    "    variables, with the variable map, the instance data, the lowered problem\n"
    "    and the shapes of the decision variables.\n"
    "\n"
    "Raises:\n"
    "    ValueError: for a missing placeholder, placeholder data that the model\n"
    "        reads for its values (not only for its lengths) and that is not\n"
    "        real numbers (complex numbers, strings, other objects), a decision\n"
    "        variable's shape entry that is negative or not a whole number, a\n"
    "        fixed value (given or pinned)\n"
    "        that names no decision variable of the problem, lies outside its\n"
    "        variable's shape or domain, or contradicts another fixed value, a\n"
    "        coefficient or constant that comes out complex (a negative number to\n"
    "        a fractional power) or NaN (NaN data, inf - inf), a variable's\n"
    "        coefficient that comes out infinite (infinite data, or finite data\n"
    "        whose arithmetic overflowed the float range, as the message says;\n"
    "        an infinite constant stays; the message names the objective,\n"
    "        constraint or penalty instance, the term and the expression), a\n"
    "        function of a\n"
    "        number outside its domain (a logarithm of 0, ceil of NaN) or a\n"
    "        subscript that is NaN (named like the arithmetic's errors below),\n"
    "        and the errors of the lowering.\n"
    "    SubstituteError: when an expression cannot be substituted; the message\n"
    "        names the objective, constraint or penalty it comes from.\n"
    "    OverflowError: when integer arithmetic on the data leaves the int64\n"
    "        range, or an infinity serves as a subscript or a range's end.\n"
    "    ZeroDivisionError: for a division or remainder by zero, of numpy\n"
    "        numbers too (as for Python's numbers).\n"
    "    The errors of the arithmetic (OverflowError, ZeroDivisionError and the\n"
    "    ValueErrors of a function's domain or of int()) are the host's own\n"
    "    exceptions, passed on unchanged with a note (add_note) that names where\n"
    "    they arose: the objective, the constraint, penalty or pinning constraint\n"
    "    and its forall instance, a forall condition or a decision variable's\n"
    "    shape, with the expression: \"In constraint `c` forall={'i': 0}, in\n"
    "    `...`\". The data's arithmetic raises no numpy warning.\n";

// ValueError when the objective `poly`, substituted from `expr`, holds a
// complex number or NaN: "In objective: the coefficient of x[1] is complex:
// 2j (in `...`)".
void refuse_complex_or_nan(nb::handle poly, nb::handle var_map, nb::handle expr, nb::handle data) {
    nb::object what = complex_or_nan(poly, var_map, expr, data);
    if (!what.is_valid()) return;
    nb::object message = in_expression(what, expr);
    raise(PyExc_ValueError, "In objective: %U", message.ptr());
}

// The objective `expr` substituted, by the native way when `whole` (a whole
// model's compile; else the generic way, as fragment_compile takes it), and
// checked: an error of the host's arithmetic (see arithmetic_error) passes
// on with the note "In objective, in `<expr>`"; for
// a whole model a substitution error gets the "In objective: " prefix too and
// every number is checked to be one; a complex or NaN number is refused.
nb::object substitute_objective(nb::handle g, nb::handle expr, nb::handle var_map, nb::handle data, bool whole) {
    nb::object error_cls = lookup_global(g, "SubstituteError");
    nb::object objective;
    try {
        objective = whole ? engine::substitute(expr, var_map, data) : node::substitute(expr, var_map, data);
        if (whole) check_numbers(g, objective, var_map);
    } catch (nb::python_error &e) {
        if (arithmetic_error(e)) {
            note_where(e, steal(PyUnicode_FromString("In objective")), expr);
            throw;
        }
        if (!whole || !e.matches(error_cls)) throw;
        nb::object message = steal(PyUnicode_FromFormat("In objective: %S", e.value().ptr()));
        raise_in_handler(error_cls, message, e.value());
    }
    refuse_complex_or_nan(objective, var_map, expr, data);
    return objective;
}

// _substitute_objective(expr, var_map, data): substitute_objective for
// fragment_compile's objective.
nb::object substitute_objective_fn(nb::handle g, const Args &a) {
    return substitute_objective(g, a[0], a[1], a[2], false);
}

// Refuses a variable registered at an index that its shape does not hold.
void check_indices_in_shape(nb::handle var_map, nb::handle shapes) {
    nb::object registered = getattr(var_map, "var_map");
    for_items(registered, [&](nb::handle label, nb::handle indices) {
        PyObject *shape = PyDict_GetItemWithError(shapes.ptr(), label.ptr());
        if (!shape) {
            if (PyErr_Occurred()) throw_py();
            return;
        }
        nb::object hshape = nb::borrow(shape);
        if (!PyTuple_Check(shape)) return;
        Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
        nb::object zero = steal(PyLong_FromLong(0));
        nb::object keys = steal(PyObject_CallMethod(indices.ptr(), "keys", nullptr));
        for_each(keys, [&](nb::handle index) {
            if (!PyTuple_Check(index.ptr())) return;
            Py_ssize_t n = std::min(ndim, PyTuple_GET_SIZE(index.ptr()));
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject *dim = PyTuple_GET_ITEM(shape, k), *i = PyTuple_GET_ITEM(index.ptr(), k);
                if (dim == Py_None) continue;
                bool outside = check_int(PyObject_RichCompareBool(i, zero.ptr(), Py_LT)) ||
                               check_int(PyObject_RichCompareBool(i, dim, Py_GE));
                if (outside) {
                    nb::object name = steal(PyObject_Str(label.ptr()));
                    nb::object idx = steal(PyObject_Repr(index.ptr())), shp = steal(PyObject_Repr(shape));
                    std::string msg = "Decision variable `" + to_string(name.ptr()) + "` is used at index " +
                                      to_string(idx.ptr()) + ", outside its shape " + to_string(shp.ptr()) + ".";
                    raise_substitute_error(msg);
                }
            }
        });
    });
}

// Refuses a caller's fixed value that names no decision variable of the
// problem, or whose index or value does not fit its variable, before any of
// them is substituted.
void check_callers_fixed_values(nb::handle g, nb::handle problem, nb::handle problem_data, nb::handle fixed) {
    Py_ssize_t n = PyObject_Length(fixed.ptr());
    if (n < 0) throw_py();
    if (n == 0) return;
    nb::object deci_vars = call(lookup_global(g, "_decision_variables"), {problem});
    call(lookup_global(g, "check_fixed_values"), {fixed, deci_vars, problem_data});
}

// _check_fixed_values(problem, problem_data, fixed_variables): the same
// check, for whoever compiles a lowered problem of its own (fragment_compile),
// of the values of the decision variables that problem uses. The values of
// other variables are let through: a fragment is compiled against the
// fixed-variable map of a whole model, most of whose variables it may not use.
nb::object check_fixed_values_of(nb::handle g, const Args &a) {
    nb::handle problem = a[0], problem_data = a[1], fixed = a[2];
    Py_ssize_t n = PyObject_Length(fixed.ptr());
    if (n < 0) throw_py();
    if (n == 0) return nb::none();
    nb::object deci_vars = call(lookup_global(g, "_decision_variables"), {problem});
    nb::object used = steal(PyDict_New());
    for_items(fixed, [&](nb::handle name, nb::handle values) {
        if (check_int(PyDict_Contains(deci_vars.ptr(), name.ptr())))
            check_int(PyDict_SetItem(used.ptr(), name.ptr(), values.ptr()));
    });
    call(lookup_global(g, "check_fixed_values"), {used, deci_vars, problem_data});
    return nb::none();
}

// The containers of a placeholder's value copied (lists and tuples, at any
// depth, and the numpy arrays inside them, of any subclass of ndarray): the
// compile, which lets other threads run, reads jagged data throughout; its
// own copy keeps it as it was when the compile began. Numbers and other
// leaves are shared; so is a value that is not a list or a tuple (a
// top-level array is copied by the instance data itself).
nb::object own_containers(nb::handle v, nb::handle ndarray, int depth = 0) {
    const bool list = PyList_CheckExact(v.ptr()), tuple = PyTuple_CheckExact(v.ptr());
    if (depth > 0 && !list && !tuple) {
        if (is_instance(v, ndarray)) return steal(PyObject_CallMethod(v.ptr(), "copy", nullptr));
        return nb::borrow(v);
    }
    if ((!list && !tuple) || depth > 64) return nb::borrow(v);
    // (the items as they are now, held: copying an array runs a call)
    nb::object items = steal(list ? PyList_GetSlice(v.ptr(), 0, PY_SSIZE_T_MAX) : PySequence_Tuple(v.ptr()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    nb::object out = steal(list ? PyList_New(n) : PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = own_containers(PySequence_Fast_GET_ITEM(items.ptr(), i), ndarray, depth + 1);
        if (list) PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
        else PyTuple_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
}

// The instance as the compile reads it (`own`: a new dict of the same
// placeholder values, their containers its own, see own_containers) and as
// it was given (`given`: the caller's value objects themselves, as the
// caller's dict held them when the compile began). For an instance that is
// not an exact dict both are the instance itself (refused later as it would
// be).
struct OwnInstance {
    nb::object own, given;
    OwnInstance(nb::handle g, nb::handle instance) {
        if (!PyDict_CheckExact(instance.ptr())) {
            own = given = nb::borrow(instance);
            return;
        }
        given = steal(PyDict_Copy(instance.ptr()));
        nb::object ndarray = getattr(lookup_global(g, "np"), "ndarray");
        own = copy_with_values(given, [&](nb::handle v) {
            return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()) ? own_containers(v, ndarray)
                                                                             : nb::object();
        });
    }

    // The instance data's jagged values made from the compile's copies
    // become the caller's objects again (as the instance data of the
    // caller's own dict holds them: a later change by the caller is seen
    // through the compiled instance). A value the instance data widened is
    // its own already and stays.
    void give_back(nb::handle problem_data) const {
        if (own.is(given)) return;
        nb::object jagged = getattr(problem_data, "jagged_data");
        if (!PyDict_CheckExact(jagged.ptr())) return;
        nb::object items = steal(PyDict_Items(jagged.ptr()));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.ptr()); ++k) {
            PyObject *item = PyList_GET_ITEM(items.ptr(), k);
            PyObject *name = PyTuple_GET_ITEM(item, 0), *stored = PyTuple_GET_ITEM(item, 1);
            PyObject *copy = PyDict_GetItemWithError(own.ptr(), name);
            if (!copy && PyErr_Occurred()) throw_py();
            if (copy != stored) continue;
            PyObject *original = PyDict_GetItemWithError(given.ptr(), name);
            if (!original && PyErr_Occurred()) throw_py();
            if (original) check_int(PyDict_SetItem(jagged.ptr(), name, original));
        }
    }
};

nb::object compile_model(nb::handle g, const Args &a) {
    QuietFloats quiet;
    nb::handle problem = a[0];
    const OwnInstance own(g, a[1]);
    const nb::object &instance = own.own;
    nb::object fixed_variables = a[2].is_none() ? steal(PyDict_New()) : nb::borrow(a[2]);

    nb::object substitutable_problem = call(lookup_global(g, "convert_problem_to_substutitable"), {problem});
    nb::object ph_vars = call(lookup_global(g, "_get_ph_vars"), {substitutable_problem});
    nb::object ph_names = steal(PyList_New(0));
    for_each(ph_vars, [&](nb::handle p) {
        nb::object name = getattr(p, "name");
        check_int(PyList_Append(ph_names.ptr(), name.ptr()));
    });
    nb::object indices = steal(PyDict_New());
    nb::object problem_data =
        call_kw(lookup_global(g, "InstanceData"), {instance, fixed_variables, ph_names}, {{"indices", indices}});
    check_placeholder_data(g, ph_vars, instance, problem_data);
    // (data read only for its lengths may hold anything: names, None)
    check_real_data(g, call(lookup_global(g, "_value_read_ph_names"), {substitutable_problem, ph_vars}), instance,
                    problem_data);
    nb::object empty = steal(PyDict_New()), ib = steal(PyDict_New()), cb = steal(PyDict_New());
    nb::object zero = steal(PyLong_FromLong(0));
    nb::object var_map = call_kw(lookup_global(g, "VariableMap"), {empty},
                                 {{"var_num", zero}, {"integer_bound", ib}, {"continuous_bound", cb}});

    check_callers_fixed_values(g, substitutable_problem, problem_data, fixed_variables);

    nb::object fixed_vars, non_pinning_constraint;
    unpack_pair(call(lookup_global(g, "fixed_vars_from_pinning_constraint"), {substitutable_problem, problem_data}),
                fixed_vars, non_pinning_constraint);
    // The substitutions read the fixed values from a copy of the merged map
    // (two levels: names, then index tuples), made once here: the compile
    // lets other threads run, and whatever they write into the caller's map
    // meanwhile, every part of the instance (and its fixed values) is made
    // from the map as it was now. The instance data holds the caller's map
    // itself again at the end.
    const nb::object fixed_now = snapshot_of_maps(fixed_vars);
    check_int(PyObject_SetAttrString(problem_data.ptr(), "fixed_variables", fixed_now.ptr()));

    nb::object objective;
    {
        BindingScope scope(problem_data);
        objective = substitute_objective(g, getattr(substitutable_problem, "objective"), var_map, problem_data, true);
        scope.reset();
    }

    // (the instances made when a call stops part way are let go later)
    nb::object constraint_expr = steal(PyDict_New());
    release::OnThrow partial_constraints(constraint_expr);
    nb::object constraint_substitute = lookup_global(g, "constraint_substitute");
    for_items(non_pinning_constraint, [&](nb::handle label, nb::handle constraint) {
        nb::object instances = call(constraint_substitute, {constraint, problem_data, var_map});
        check_int(PyDict_SetItem(constraint_expr.ptr(), label.ptr(), instances.ptr()));
    });
    nb::object penalty_expr = steal(PyDict_New());
    release::OnThrow partial_penalties(penalty_expr);
    nb::object penalty_substitute = lookup_global(g, "penalty_substitute");
    for_items(getattr(substitutable_problem, "penalties"), [&](nb::handle label, nb::handle penalty) {
        nb::object instances = call(penalty_substitute, {penalty, problem_data, var_map});
        check_int(PyDict_SetItem(penalty_expr.ptr(), label.ptr(), instances.ptr()));
    });

    nb::object sense = getattr(substitutable_problem, "sense");
    nb::object shapes = call(lookup_global(g, "eval_deci_var_shape"), {substitutable_problem, problem_data});
    if (PyDict_Check(shapes.ptr())) check_indices_in_shape(var_map, shapes);
    check_int(PyObject_SetAttrString(problem_data.ptr(), "fixed_variables", fixed_vars.ptr()));
    own.give_back(problem_data);
    return call_kw(lookup_global(g, "CompiledInstance"), {},
                   {{"sense", sense},
                    {"objective", objective},
                    {"constraint", constraint_expr},
                    {"penalty", penalty_expr},
                    {"var_map", var_map},
                    {"data", problem_data},
                    {"problem", substitutable_problem},
                    {"deci_var_shape", shapes},
                    {"fixed_values", fixed_now}});
}

// _check_real_data(names, instance, data): check_real_data for fragment_compile.
nb::object check_real_data_fn(nb::handle g, const Args &a) {
    check_real_data(g, a[0], a[1], a[2]);
    return nb::none();
}

// _native_substitution(on): turns the native way of substitution on or off
// (for tests that compare it with the generic way); returns the previous
// setting.
nb::object native_substitution(nb::handle, const Args &a) {
    bool was = engine::enabled();
    engine::set_enabled(check_int(PyObject_IsTrue(a[0].ptr())) != 0);
    return nb::borrow(was ? Py_True : Py_False);
}

// _native_threads(n): the threads of the native way's large sums (0: the
// automatic choice; n > 0: n threads on every sum of sums, for tests that
// compare with one thread); returns the previous setting.
nb::object native_threads(nb::handle, const Args &a) {
    const long n = PyLong_AsLong(a[0].ptr());
    if (n == -1 && PyErr_Occurred()) throw_py();
    if (n < 0 || n > 64) raise(PyExc_ValueError, "the number of threads must be from 0 to 64");
    return steal(PyLong_FromLong(engine::set_threads((int)n)));
}

const char *kInstancesReturn = "dict[tuple[int, ...], SubstitutedExpression]";

}  // namespace

NB_MODULE(compile, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        import_as("np", "numpy"),
        import_as("tn", "tessarin"),
        from("tessarin_transpiler.core", "VariableMap"),
        from("tessarin_transpiler.core", "InstanceData"),
        from("tessarin_transpiler.exceptions", "SubstituteError"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
        from("tessarin_transpiler.core.substitute", "SubstitutedExpression"),
        from("tessarin_transpiler.core.compile.compiled_model", "CompiledInstance"),
    });
    constexpr const char *lower = "tessarin_transpiler.core.compile.lower_to_subs";
    for (const char *name : {"convert_problem_to_substutitable", "Problem", "Constraint", "CustomPenalty"})
        m.attr(name) = import_attr(lower, name);
    bind_imports(m, {
        from("tessarin_transpiler.core.compile.pinning_constraint", "convert_to_fixed_vars"),
        from("tessarin_transpiler.core.compile.pinning_constraint", "check_fixed_values"),
        from("tessarin_transpiler.core.compile.expand_forall", "expand_forall"),
    });
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));

    def(m,
        {"compile_model",
         nullptr,
         {arg("problem"), arg("instance", Req::Dict), opt_none("fixed_variables", Req::Dict)},
         compile_model,
         kCompileDoc,
         {{"problem", "tn.Problem"},
          {"instance", "dict[str, typ.Union[np.ndarray, list, int, float]]"},
          {"fixed_variables", "typ.Optional[dict[str, dict[tuple[int, ...], float]]]"},
          {"return", "CompiledInstance"}}},
        g);
    def(m,
        {"constraint_substitute",
         nullptr,
         {arg("constraint"), arg("data"), arg("var_map")},
         constraint_substitute,
         "Substitutes every forall instance of a constraint (left side minus right side).",
         {{"constraint", "Constraint"}, {"data", "InstanceData"}, {"var_map", "VariableMap"},
          {"return", kInstancesReturn}}},
        g);
    def(m,
        {"penalty_substitute",
         nullptr,
         {arg("penalty"), arg("data"), arg("var_map")},
         penalty_substitute,
         "Substitutes every forall instance of a custom penalty term.",
         {{"penalty", "CustomPenalty"}, {"data", "InstanceData"}, {"var_map", "VariableMap"},
          {"return", kInstancesReturn}}},
        g);
    def(m,
        {"_check_real_data", nullptr, {arg("names"), arg("instance"), arg("data")}, check_real_data_fn,
         "Refuses placeholder data that is not real numbers (ValueError naming the placeholder and the value).",
         {{"names", "list[str]"}, {"instance", "dict"}, {"data", "InstanceData"}, {"return", "None"}}},
        g);
    def(m,
        {"_substitute_objective", nullptr, {arg("expr"), arg("var_map"), arg("data")}, substitute_objective_fn,
         "Substitutes the objective `expr` on the generic way, naming an error of the arithmetic\n"
         "and refusing a complex or NaN number as compile_model does.",
         {{"expr", "subs_expr.SubstitutableExpr"}, {"var_map", "VariableMap"}, {"data", "InstanceData"},
          {"return", "SubstitutedExpression"}}},
        g);
    def(m,
        {"_native_substitution", nullptr, {arg("on")}, native_substitution,
         "Turns the native way of substitution on or off; returns the previous setting.",
         {{"on", "bool"}, {"return", "bool"}}},
        g);
    def(m,
        {"_native_threads", nullptr, {arg("n")}, native_threads,
         "Sets the threads of the native way's large sums (0: automatic); returns the previous setting.",
         {{"n", "int"}, {"return", "int"}}},
        g);
    def(m,
        {"_get_ph_vars", nullptr, {arg("problem")}, get_ph_vars,
         "Lists the placeholder nodes of the problem's trees, one per occurrence.",
         {{"problem", "Problem"}, {"return", "list[subs_expr.Placeholder]"}}},
        g);
    def(m,
        {"_value_read_ph_names", nullptr, {arg("problem"), arg("ph_vars")}, value_read_ph_names,
         "Names the placeholders whose values the problem's trees read (each once): those\n"
         "with an occurrence that is not the array of a length.",
         {{"problem", "Problem"}, {"ph_vars", "list[subs_expr.Placeholder]"}, {"return", "list[str]"}}},
        g);
    def(m,
        {"_decision_variables", nullptr, {arg("problem")}, decision_variables,
         "Collects the decision-variable nodes of the problem's trees, one per name.",
         {{"problem", "Problem"}, {"return", "dict[str, subs_expr.DecisionVariable]"}}},
        g);
    def(m,
        {"_check_fixed_values", nullptr, {arg("problem"), arg("problem_data"), arg("fixed_variables")},
         check_fixed_values_of,
         "Refuses a caller's fixed value of a decision variable that the lowered problem\n"
         "uses, whose index does not fit the variable's shape or that lies outside its\n"
         "domain, as compile_model does; values of other variables are let through.\n"
         "\n"
         "Raises:\n"
         "    ValueError: naming the first such value, its variable and its index.",
         {{"problem", "Problem"}, {"problem_data", "InstanceData"},
          {"fixed_variables", "dict[str, dict[tuple[int, ...], float]]"}, {"return", "None"}}},
        g);
    def(m,
        {"eval_deci_var_shape", nullptr, {arg("problem"), arg("data")}, eval_deci_var_shape,
         "Evaluates the shape of every decision variable of the problem.",
         {{"problem", "Problem"}, {"data", "InstanceData"},
          {"return", "dict[str, tuple[typ.Union[int, None], ...]]"}}},
        g);
    def(m,
        {"fixed_vars_from_pinning_constraint", nullptr, {arg("problem"), arg("problem_data")},
         fixed_vars_from_pinning_constraint,
         "Merges the values of the pinning constraints into the fixed variables.\n"
         "\n"
         "Returns:\n"
         "    (fixed variables, the constraints that pin no variable)\n"
         "\n"
         "Raises:\n"
         "    ValueError: if a pinned value differs from one already fixed.",
         {{"problem", "Problem"}, {"problem_data", "InstanceData"},
          {"return", "tuple[dict[str, dict[tuple[int, ...], float]], dict[str, Constraint]]"}}},
        g);
}
