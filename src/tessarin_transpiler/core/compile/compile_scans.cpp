// Read-only scans of a lowered problem (its placeholders, decision variables
// and their shapes) and the pass that turns pinning constraints into fixed
// variables.
//
// The scans walk the objective, then `left - right` of every constraint,
// then every penalty expression; forall lists are not walked.
#include "compile_passes.hpp"

#include "model/node.hpp"

namespace compile_passes {

using namespace tt;

namespace {

// Calls fn(tree) for the objective, each constraint's `left - right` and each
// penalty's expression, in this order.
template <class F>
void walk_trees(nb::handle problem, F &&fn) {
    fn(getattr(problem, "objective"));
    nb::object constraints = steal(PyObject_CallMethod(getattr(problem, "constraints").ptr(), "values", nullptr));
    for_each(constraints, [&](nb::handle constraint) {
        nb::object condition = getattr(constraint, "condition");
        nb::object left = getattr(condition, "left"), right = getattr(condition, "right");
        // The subtraction builds one new tree per constraint, so both sides are scanned as a
        // single expression; `fn` receives a fresh object that the constraint itself does not
        // hold.
        fn(steal(PyNumber_Subtract(left.ptr(), right.ptr())));
    });
    // The objective is always passed first, so callers that collect per-tree results can count on
    // having one before any constraint or penalty adds to them.
    nb::object penalties = steal(PyObject_CallMethod(getattr(problem, "penalties").ptr(), "values", nullptr));
    for_each(penalties, [&](nb::handle penalty) { fn(getattr(penalty, "expression")); });
}


// check(x): isinstance(x, subs_expr.DecisionVariable)
nb::object is_decision_variable(nb::handle g, const Args &a) {
    nb::object cls = subs_expr_attr(g, "DecisionVariable");
    // Returns the shared True or False singletons as new references; an error raised inside
    // isinstance propagates through check_int.
    return nb::borrow(check_int(PyObject_IsInstance(a[0].ptr(), cls.ptr())) ? Py_True : Py_False);
}

// extract_deci_var(expr): expr.extract(check), which must give a list.
nb::object extract_deci_var(nb::handle g, const Args &a) {
    // A fresh Python function object is built on every call, with a qualified name that makes it
    // read as a nested local function.
    nb::object check = make_function({"check", "_decision_variables.<locals>.extract_deci_var.<locals>.check",
                                      {arg("x")}, is_decision_variable, nullptr, {{"return", "bool"}}},
                                     kModule, g);
    nb::object found = steal(PyObject_CallMethod(a[0].ptr(), "extract", "O", check.ptr()));
    // The node's extract may return any object, so anything that is not exactly a list is refused
    // here, before callers extend it.
    expect_exact(found.ptr(), &PyList_Type, "list", true);
    return found;
}

}  // namespace

nb::object get_ph_vars(nb::handle g, const Args &a) {
    nb::object placeholder = subs_expr_attr(g, "Placeholder");
    nb::object ph_vars;
    walk_trees(a[0], [&](nb::handle tree) {
        nb::object found = steal(PyObject_CallMethod(tree.ptr(), "extract_type", "O", placeholder.ptr()));
        // walk_trees always calls back for the objective first, so the first found list becomes
        // the accumulator and is never extended before it is checked. One entry is kept per
        // occurrence, duplicates included.
        if (!ph_vars.is_valid()) {
            expect_exact(found.ptr(), &PyList_Type, "list", true);
            ph_vars = found;
        } else {
            node::extend(ph_vars, found);
        }
    });
    return ph_vars;
}

nb::object value_read_ph_names(nb::handle g, const Args &a) {
    nb::handle problem = a[0], ph_vars = a[1];
    nb::object placeholder = subs_expr_attr(g, "Placeholder");
    nb::object subscript = subs_expr_attr(g, "Subscript");
    nb::object array_length = subs_expr_attr(g, "ArrayLength");
    // name -> how many of its occurrences are the array of a length: `p` in
    // p.len_at(k), or in p[i].len_at(k) (whose subscripts are occurrences of
    // their own, walked like any other)
    nb::object lengths = steal(PyDict_New());
    walk_trees(problem, [&](nb::handle tree) {
        nb::object found = steal(PyObject_CallMethod(tree.ptr(), "extract_type", "O", array_length.ptr()));
        for_each(found, [&](nb::handle length) {
            nb::object array = getattr(length, "array");
            // For p[i].len_at(k) the counted occurrence is `p` inside the Subscript. The index `i`
            // is left to be found as an occurrence of its own.
            if (is_instance(array, subscript)) array = getattr(array, "variable");
            // Lengths of arrays that are not placeholders, or of subscripted non-placeholders, are
            // not counted and take nothing off below.
            if (!is_instance(array, placeholder)) return;
            nb::object name = getattr(array, "name");
            PyObject *count = PyDict_GetItemWithError(lengths.ptr(), name.ptr());
            if (!count && PyErr_Occurred()) throw_py();
            // The stored counts are always ints made here, so reading them back cannot fail on
            // type.
            nb::object next = steal(PyLong_FromSsize_t((count ? PyLong_AsSsize_t(count) : 0) + 1));
            check_int(PyDict_SetItem(lengths.ptr(), name.ptr(), next.ptr()));
        });
    });
    // every occurrence of `ph_vars` that is no such array reads values
    nb::object names = steal(PyList_New(0));
    // Occurrences are matched to length uses by name and count only, not by node. For example, `p`
    // used twice in len_at and once as p[i] gives lengths {p: 2}. Its three entries in ph_vars use
    // up 2 and then 1, and only the third adds "p".
    for_each(ph_vars, [&](nb::handle ph) {
        nb::object name = getattr(ph, "name");
        PyObject *count = PyDict_GetItemWithError(lengths.ptr(), name.ptr());
        if (!count && PyErr_Occurred()) throw_py();
        const Py_ssize_t left = count ? PyLong_AsSsize_t(count) : 0;
        if (left > 0) {
            nb::object less = steal(PyLong_FromSsize_t(left - 1));
            check_int(PyDict_SetItem(lengths.ptr(), name.ptr(), less.ptr()));
        } else if (!check_int(PySequence_Contains(names.ptr(), name.ptr()))) {
            check_int(PyList_Append(names.ptr(), name.ptr()));
        }
    });
    return names;
}

nb::object decision_variables(nb::handle g, const Args &a) {
    // Built once per call and reused for every tree.
    nb::object extract = make_function({"extract_deci_var", "_decision_variables.<locals>.extract_deci_var",
                                        {arg("expr")}, extract_deci_var, nullptr,
                                        {{"expr", "subs_expr.SubstitutableExpr"},
                                         {"return", "list[subs_expr.DecisionVariable]"}}},
                                       kModule, g);
    nb::object variables;
    walk_trees(a[0], [&](nb::handle tree) {
        nb::object found = call(extract, {tree});
        // The first tree's list, already checked by extract_deci_var, becomes the accumulator and
        // is extended in walk order.
        if (!variables.is_valid()) variables = found;
        else node::extend(variables, found);
    });
    nb::object result = steal(PyDict_New());
    for_each(variables, [&](nb::handle v) {
        nb::object name = getattr(v, "name");
        // Several occurrences of one variable share a name. The dict keeps the position of the
        // first occurrence and the node of the last one set.
        check_int(PyDict_SetItem(result.ptr(), name.ptr(), v.ptr()));
    });
    return result;
}

nb::object eval_deci_var_shape(nb::handle g, const Args &a) {
    nb::handle problem = a[0], data = a[1];
    // Looked up in `g` at call time, so whatever `_decision_variables` the module holds then is
    // used.
    nb::object deci_vars = call(lookup_global(g, "_decision_variables"), {problem});
    nb::object deci_shape = steal(PyDict_New());
    // One empty map serves every variable: shapes are substituted against the data alone, with no
    // decision variable bound.
    nb::object empty_var_map = throwaway_var_map(g);
    for_items(deci_vars, [&](nb::handle label, nb::handle variable) {
        nb::object t = evaluated_shape(variable, empty_var_map, data);
        check_int(PyDict_SetItem(deci_shape.ptr(), label.ptr(), t.ptr()));
    });
    return deci_shape;
}

nb::object fixed_vars_from_pinning_constraint(nb::handle g, const Args &a) {
    nb::handle problem = a[0], problem_data = a[1];
    // The instance data's own mapping is changed in place and is also the first item returned.
    nb::object fixed = getattr(problem_data, "fixed_variables");
    nb::object non_pinning = steal(PyDict_New());
    nb::object convert = lookup_global(g, "convert_to_fixed_vars");
    for_items(getattr(problem, "constraints"), [&](nb::handle label, nb::handle constraint) {
        nb::object pinned = call(convert, {constraint, problem_data});
        // A None result marks a constraint that is not pinning. It is kept under its label, in
        // constraint order.
        if (pinned.is_none()) {
            check_int(PyDict_SetItem(non_pinning.ptr(), label.ptr(), constraint.ptr()));
            return;
        }
        for_items(pinned, [&](nb::handle var_label, nb::handle values) {
            if (!check_int(PySequence_Contains(fixed.ptr(), var_label.ptr()))) {
                // A variable not yet fixed takes the pinned mapping object itself.
                check_int(PyObject_SetItem(fixed.ptr(), var_label.ptr(), values.ptr()));
                return;
            }
            // A value already fixed (by the caller or an earlier pinning
            // constraint) stays; a different pinned value for it is an error,
            // not something to drop silently.
            nb::object present = steal(PyObject_GetItem(fixed.ptr(), var_label.ptr()));
            for_items(values, [&](nb::handle index, nb::handle value) {
                // Only indices fixed on both sides are compared. An index fixed by one side alone,
                // or the same value on both sides, passes.
                if (!check_int(PySequence_Contains(present.ptr(), index.ptr()))) return;
                nb::object old = steal(PyObject_GetItem(present.ptr(), index.ptr()));
                if (check_int(PyObject_RichCompareBool(old.ptr(), value.ptr(), Py_EQ))) return;
                nb::object l = steal(PyObject_Str(label.ptr())), n = steal(PyObject_Str(var_label.ptr()));
                nb::object i = steal(PyObject_Repr(index.ptr()));
                nb::object v = steal(PyObject_Str(value.ptr())), o = steal(PyObject_Str(old.ptr()));
                raise(PyExc_ValueError,
                      "Pinning constraint `%U` fixes `%U` at index %U to %U, but it is already fixed to %U.",
                      l.ptr(), n.ptr(), i.ptr(), v.ptr(), o.ptr());
            });
            // Existing values are written over the pinned ones. After the checks above these are
            // equal at shared indices, so the merged pinned mapping replaces the entry.
            nb::object r = steal(PyObject_CallMethod(values.ptr(), "update", "O", present.ptr()));
            check_int(PyObject_SetItem(fixed.ptr(), var_label.ptr(), values.ptr()));
        });
    });
    // Returns (fixed variables, non-pinning constraints by label).
    return steal(PyTuple_Pack(2, fixed.ptr(), non_pinning.ptr()));
}

}  // namespace compile_passes
