// tessarin_transpiler.core.compile.pinning_constraint: constraints that pin
// one decision variable.
//
// A pinning constraint is an equality whose left side is one decision
// variable, bare or subscripted, and whose right side holds no decision
// variable: for every forall combination it fixes the variable, at the index
// its subscripts give, to the value of its right side. Such constraints
// become fixed variables instead of constraint polynomials.
//
// A pinned value must lie in the variable's domain (0 or 1 for a binary
// variable, a whole number within the bounds for an integer one, a number
// within the bounds for a continuous one) at an index inside the variable's
// shape, and one constraint may not pin the same index to two different
// values. check_fixed_values holds the caller's own fixed values to the same
// rules.
#include "compile_helpers.hpp"

#include "model/bindings.hpp"
#include "model/node.hpp"
#include "poly/poly.hpp"
#include "pyglue/release.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace tt;
using namespace compile_helpers;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.compile.pinning_constraint";

// ------------------------------------------------------------ has_deci_var

// check(x): is_instance(x, subs_expr.DecisionVariable)
nb::object is_decision_variable(nb::handle g, const Args &a) {
    return nb::borrow(is_instance(a[0], subs_expr_attr(g, "DecisionVariable")) ? Py_True : Py_False);
}

nb::object has_deci_var(nb::handle g, const Args &a) {
    nb::object check = make_function({"check", "has_deci_var.<locals>.check", {arg("x")}, is_decision_variable,
                                      nullptr, {{"x", "typ.Any"}, {"return", "bool"}}},
                                     kModule, g);
    nb::object found = steal(PyObject_CallMethod(a[0].ptr(), "extract", "O", check.ptr()));
    Py_ssize_t n = PyObject_Length(found.ptr());
    if (n < 0) throw_py();
    return nb::borrow(n > 0 ? Py_True : Py_False);
}

// ------------------------------------------------- check_pinning_constraint

// (DecisionVariable node, list of subscript nodes), or None for a subscript
// of a placeholder.
nb::object seperate_var_subs(nb::handle g, const Args &a) {
    nb::handle variable = a[0];
    nb::object dv = subs_expr_attr(g, "DecisionVariable");
    if (is_instance(variable, dv)) {
        nb::object empty = steal(PyList_New(0));
        return steal(PyTuple_Pack(2, variable.ptr(), empty.ptr()));
    }
    nb::object inner = getattr(variable, "variable");
    if (is_instance(inner, dv)) {
        nb::object subs = getattr(variable, "subscripts");
        return steal(PyTuple_Pack(2, inner.ptr(), subs.ptr()));
    }
    return nb::none();
}

nb::object check_pinning_constraint(nb::handle g, const Args &a) {
    nb::handle condition = a[0];
    nb::object equal = getattr(subs_expr_attr(g, "ConstraintKind"), "EQUAL");
    nb::object kind = getattr(condition, "kind");
    if (check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_NE))) return nb::none();
    nb::object lhs = getattr(condition, "left");
    nb::object rhs = getattr(condition, "right");
    if (!is_instance(lhs, subs_expr_attr(g, "DecisionVariable")) && !is_instance(lhs, subs_expr_attr(g, "Subscript")))
        return nb::none();
    nb::object sep = make_function({"seperate_var_subs", "check_pinning_constraint.<locals>.seperate_var_subs",
                                    {arg("variable")}, seperate_var_subs, nullptr,
                                    {{"variable", "typ.Union[subs_expr.DecisionVariable, subs_expr.Subscript]"},
                                     {"return", "typ.Optional[tuple[subs_expr.DecisionVariable, list]]"}}},
                                   kModule, g);
    nb::object var_subs = call(sep, {lhs});
    if (var_subs.is_none()) return nb::none();
    if (check_int(PyObject_IsTrue(call(lookup_global(g, "has_deci_var"), {rhs}).ptr()))) return nb::none();
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    nb::object var = steal(PyObject_GetItem(var_subs.ptr(), zero.ptr()));
    nb::object subs = steal(PyObject_GetItem(var_subs.ptr(), one.ptr()));
    return steal(PyTuple_Pack(3, var.ptr(), subs.ptr(), rhs.ptr()));
}

// ------------------------------------------------------ convert_to_fixed_vars

// What a fixed value fixes, and where it comes from: a pinning constraint
// (its name) or, with no label, the caller's fixed_variables.
struct FixSite {
    nb::handle label;  // the constraint's name; null for the caller's map
    nb::handle name;   // the variable's name
    nb::handle index;  // the index tuple
};

[[noreturn]] void raise_fix(const FixSite &at, const char *kind_word, nb::handle value, const std::string &why) {
    nb::object name = str_of(at.name), idx = repr_of(at.index), val = str_of(value);
    nb::object source = at.label.is_valid()
                            ? steal(PyUnicode_FromFormat("Pinning constraint `%U`", str_of(at.label).ptr()))
                            : steal(PyUnicode_FromString("fixed_variables"));
    raise(PyExc_ValueError, "%U fixes the %svariable `%U` at index %U to %U%s", source.ptr(), kind_word,
          name.ptr(), idx.ptr(), val.ptr(), why.c_str());
}

// The kind of a decision-variable node, as the checks name it.
struct Domain {
    enum { BINARY, INTEGER, CONTINUOUS, OTHER } kind;
    const char *word;  // "binary ", ...; "" for a kind of no known domain
};

Domain domain_of(nb::handle g, nb::handle deci_var) {
    nb::object kinds = subs_expr_attr(g, "DecisionVarKind");
    nb::object kind = getattr(deci_var, "kind");
    auto is = [&](const char *member) {
        nb::object m = getattr(kinds, member);
        return check_int(PyObject_RichCompareBool(kind.ptr(), m.ptr(), Py_EQ)) != 0;
    };
    if (is("BINARY")) return {Domain::BINARY, "binary "};
    if (is("INTEGER")) return {Domain::INTEGER, "integer "};
    if (is("CONTINUOUS")) return {Domain::CONTINUOUS, "continuous "};
    return {Domain::OTHER, ""};
}

// Refuses an index that does not fit the variable's evaluated shape: a
// different number of subscripts, or a subscript below 0 or not below its
// axis's length (an axis of length None bounds it below only).
void check_index(const FixSite &at, const Domain &dom, nb::handle value, nb::handle shape) {
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    nb::object shp = repr_of(shape);
    if (!PyTuple_Check(at.index.ptr()) || PyTuple_GET_SIZE(at.index.ptr()) != ndim)
        raise_fix(at, dom.word, value, ", which does not fit its shape " + to_string(shp.ptr()) + ".");
    nb::object zero = steal(PyLong_FromLong(0));
    for (Py_ssize_t k = 0; k < ndim; ++k) {
        PyObject *dim = PyTuple_GET_ITEM(shape.ptr(), k), *i = PyTuple_GET_ITEM(at.index.ptr(), k);
        bool outside = check_int(PyObject_RichCompareBool(i, zero.ptr(), Py_LT)) ||
                       (dim != Py_None && check_int(PyObject_RichCompareBool(i, dim, Py_GE)));
        if (outside) raise_fix(at, dom.word, value, ", outside its shape " + to_string(shp.ptr()) + ".");
    }
}

// The bounds of a variable as arrays of their constants, evaluated once per
// check (against the bindings of that moment), as the variable's own
// substitution evaluates them.
struct Bounds {
    nb::object lower, upper;  // null until first needed
};

nb::object bound_array(nb::handle bound_node, nb::handle var_map, nb::handle data) {
    nb::object c = poly::constant(node::substitute(bound_node, var_map, data));
    return call(import_attr("numpy", "array"), {c});
}

// The bound of one element: the array indexed by the element's subscripts
// when it has axes (one bound per element). Null when it selects no single
// value.
nb::object bound_at(nb::handle arr, nb::handle index) {
    auto ndim_of = [](nb::handle a) {
        nb::object nd = getattr(a, "ndim");
        long n = PyLong_AsLong(nd.ptr());
        if (n == -1 && PyErr_Occurred()) throw_py();
        return n;
    };
    if (ndim_of(arr) == 0) return nb::borrow(arr);
    if (PyTuple_GET_SIZE(index.ptr()) == 0) return nb::object();
    // subscripts as plain ints, so that numpy indexes (True is 1, not a mask)
    nb::object subs = steal(PyTuple_New(PyTuple_GET_SIZE(index.ptr())));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(index.ptr()); ++k)
        PyTuple_SET_ITEM(subs.ptr(), k, check(PyNumber_Index(PyTuple_GET_ITEM(index.ptr(), k))));
    nb::object item = steal(PyObject_GetItem(arr.ptr(), subs.ptr()));
    if (ndim_of(item) != 0) return nb::object();
    return item;
}

// Refuses a value outside the domain of the variable's kind: 0 or 1 for a
// binary variable, a whole number within the bounds for an integer one, a
// number within the bounds for a continuous one.
void check_domain(const FixSite &at, const Domain &dom, nb::handle deci_var, nb::handle value, nb::handle var_map,
                  nb::handle data, Bounds &bounds) {
    if (dom.kind == Domain::OTHER) return;  // a kind of no known domain: substitution refuses it where it matters
    const char *word = dom.word;

    // A single real number: no array with axes, convertible to float, not NaN.
    bool number = true;
    if (PyObject_HasAttrString(value.ptr(), "ndim")) {
        nb::object nd = getattr(value, "ndim");
        number = PyLong_Check(nd.ptr()) && PyLong_AsLong(nd.ptr()) == 0;
    }
    double d = 0;
    if (number) {
        d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            number = false;
        } else if (std::isnan(d)) {
            number = false;
        }
    }
    if (!number) raise_fix(at, word, value, ", which is not a number.");

    if (dom.kind == Domain::BINARY) {
        if (d != 0.0 && d != 1.0) raise_fix(at, word, value, "; a binary variable takes only 0 or 1.");
        return;
    }
    if (dom.kind == Domain::INTEGER) {
        bool whole = PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                     (std::isfinite(d) && std::floor(d) == d);
        if (!whole) raise_fix(at, word, value, ", which is not an integer.");
    }
    if (!bounds.lower.is_valid()) {
        bounds.lower = bound_array(getattr(deci_var, "lower"), var_map, data);
        bounds.upper = bound_array(getattr(deci_var, "upper"), var_map, data);
    }
    nb::object lower = bound_at(bounds.lower, at.index);
    nb::object upper = bound_at(bounds.upper, at.index);
    bool below = lower.is_valid() && check_int(PyObject_IsTrue(
                                         steal(PyObject_RichCompare(value.ptr(), lower.ptr(), Py_LT)).ptr()));
    bool above = upper.is_valid() && check_int(PyObject_IsTrue(
                                         steal(PyObject_RichCompare(value.ptr(), upper.ptr(), Py_GT)).ptr()));
    if (below || above) {
        nb::object lo = lower.is_valid() ? str_of(lower) : steal(PyUnicode_FromString("..."));
        nb::object hi = upper.is_valid() ? str_of(upper) : steal(PyUnicode_FromString("..."));
        std::string why = ", outside its bounds [" + to_string(lo.ptr()) + ", " + to_string(hi.ptr()) + "].";
        raise_fix(at, word, value, why);
    }
}

// check_fixed_values(fixed_variables, deci_vars, data): refuses a value of
// the caller's fixed-variable map that names no decision variable of
// `deci_vars` (name -> node), whose index does not fit the variable's shape,
// or that lies outside the variable's domain. The first such value, in the
// map's order, is named.
nb::object check_fixed_values(nb::handle g, const Args &a) {
    nb::handle fixed = a[0], deci_vars = a[1], data = a[2];
    nb::object empty_var_map = throwaway_var_map(g);
    for_items(fixed, [&](nb::handle name, nb::handle values) {
        PyObject *found = PyDict_GetItemWithError(deci_vars.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw_py();
        nb::object deci_var = nb::borrow(found);
        Domain dom{Domain::OTHER, ""};
        nb::object shape;
        Bounds bounds;
        for_items(values, [&](nb::handle index, nb::handle value) {
            FixSite at{nb::handle(), name, index};
            if (!deci_var.is_valid()) {
                nb::object n = str_of(name);
                raise_fix(at, "", value,
                          ", but the problem has no decision variable `" + to_string(n.ptr()) + "`.");
            }
            if (!shape.is_valid()) {
                dom = domain_of(g, deci_var);
                shape = evaluated_shape(deci_var, empty_var_map, data);
            }
            check_index(at, dom, value, shape);
            check_domain(at, dom, deci_var, value, empty_var_map, data, bounds);
        });
    });
    return nb::none();
}

nb::object convert_to_fixed_vars(nb::handle g, const Args &a) {
    nb::handle constraint = a[0], data = a[1];
    nb::object checked = call(lookup_global(g, "check_pinning_constraint"), {getattr(constraint, "condition")});
    if (checked.is_none()) return nb::none();

    nb::object deci_var, subscripts, value_expr;
    unpack(checked, {&deci_var, &subscripts, &value_expr});

    nb::object empty_var_map = throwaway_var_map(g);

    nb::object name = getattr(deci_var, "name");
    nb::object inner = steal(PyDict_New());
    nb::object fixed_vars = steal(PyDict_New());
    check_int(PyDict_SetItem(fixed_vars.ptr(), name.ptr(), inner.ptr()));

    nb::object forall = getattr(constraint, "forall");
    nb::object label_text = steal(PyObject_Format(getattr(constraint, "name").ptr(), nullptr));
    nb::object combos;
    try {
        combos = call(lookup_global(g, "expand_forall"), {forall, data});
    } catch (nb::python_error &e) {
        if (!arithmetic_error(e)) throw;
        note_where(e, steal(PyUnicode_FromFormat("In pinning constraint `%U`", label_text.ptr())));
        throw;
    }
    release::OnThrow all_combos(combos);  // (let go later when a call stops part way)

    // The names the combination's values are bound to, in forall order.
    std::vector<nb::object> names;
    {
        nb::object seq = steal(PySequence_Fast(forall.ptr(), "forall must be a list"));
        nb::object zero = steal(PyLong_FromLong(0));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            nb::object el = steal(PyObject_GetItem(PySequence_Fast_GET_ITEM(seq.ptr(), i), zero.ptr()));
            names.push_back(getattr(el, "name"));
        }
    }

    const Domain dom = domain_of(g, deci_var);
    // The variable's shape and bounds, evaluated at the first combination
    // that needs them: they name no element, so every combination gives the
    // same.
    nb::object shape;
    Bounds bounds;

    BindingScope scope(data);
    nb::object it = steal(PyObject_GetIter(combos.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object combo = nb::steal(raw);
        nb::object values = steal(PySequence_Fast(combo.ptr(), "a forall combination must be a sequence"));
        Py_ssize_t n = std::min((Py_ssize_t)names.size(), PySequence_Fast_GET_SIZE(values.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i) scope.bind(names[i].ptr(), PySequence_Fast_GET_ITEM(values.ptr(), i));

        // (a tuple of its own: the substitutions below may run Python code,
        // which could change the list under the loop)
        nb::object subs_seq = steal(PySequence_Fast(subscripts.ptr(), "subscripts must be a list"));
        if (!PyTuple_CheckExact(subs_seq.ptr())) subs_seq = steal(PySequence_Tuple(subs_seq.ptr()));
        Py_ssize_t ns = PySequence_Fast_GET_SIZE(subs_seq.ptr());
        nb::object index = steal(PyTuple_New(ns));
        // an error of the host's arithmetic in `expr` passes on with a note
        // naming the constraint, its forall instance and the expression
        auto noted = [&](nb::handle expr, auto &&step) {
            try {
                return step();
            } catch (nb::python_error &e) {
                if (!arithmetic_error(e)) throw;
                nb::object fa = forall_text(names, PySequence_Fast_ITEMS(values.ptr()), (size_t)n);
                nb::object where =
                    PyUnicode_GET_LENGTH(fa.ptr()) > 0
                        ? steal(PyUnicode_FromFormat("In pinning constraint `%U` %U", label_text.ptr(), fa.ptr()))
                        : steal(PyUnicode_FromFormat("In pinning constraint `%U`", label_text.ptr()));
                note_where(e, where, expr);
                throw;
            }
        };
        for (Py_ssize_t i = 0; i < ns; ++i) {
            PyObject *sub = PySequence_Fast_GET_ITEM(subs_seq.ptr(), i);
            nb::object c, k;
            noted(sub, [&] {
                c = poly::constant(node::substitute(sub, empty_var_map, data));
                k = to_int(c);
                return 0;
            });
            // int() truncates: a value with a fractional part pins nothing
            if (poly::has_fraction(c, k))
                raise(PyExc_ValueError, "Pinning constraint `%U` subscripts `%U` with %S, a value with a fractional part; subscripts must be whole numbers.",
                      getattr(constraint, "name").ptr(), name.ptr(), c.ptr());
            PyTuple_SET_ITEM(index.ptr(), i, k.release().ptr());
        }
        nb::object value =
            noted(value_expr, [&] { return poly::constant(node::substitute(value_expr, empty_var_map, data)); });

        nb::object label = getattr(constraint, "name");
        FixSite at{label, name, index};
        if (!shape.is_valid()) shape = evaluated_shape(deci_var, empty_var_map, data);
        check_index(at, dom, value, shape);
        check_domain(at, dom, deci_var, value, empty_var_map, data, bounds);
        PyObject *before = PyDict_GetItemWithError(inner.ptr(), index.ptr());
        if (!before && PyErr_Occurred()) throw_py();
        if (before) {
            nb::object old = nb::borrow(before);
            if (!check_int(PyObject_RichCompareBool(old.ptr(), value.ptr(), Py_EQ))) {
                nb::object l = str_of(label), nm = str_of(name), idx = repr_of(index), v = str_of(value),
                           o = str_of(old);
                raise(PyExc_ValueError,
                      "Pinning constraint `%U` fixes `%U` at index %U to %U, but it also fixes it there to %U.",
                      l.ptr(), nm.ptr(), idx.ptr(), v.ptr(), o.ptr());
            }
        }
        check_int(PyDict_SetItem(inner.ptr(), index.ptr(), value.ptr()));
        scope.reset();
    }
    if (PyErr_Occurred()) throw_py();
    scope.reset();
    return fixed_vars;
}

}  // namespace

NB_MODULE(pinning_constraint, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        from("tessarin_transpiler.core", "InstanceData"),
        from("tessarin_transpiler.core", "VariableMap"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
        from("tessarin_transpiler.core.compile.lower_to_subs", "Constraint"),
        from("tessarin_transpiler.core.compile.expand_forall", "expand_forall"),
    });
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));

    def(m,
        {"has_deci_var", nullptr, {arg("expr")}, has_deci_var,
         "Tells whether the expression holds a decision variable anywhere in its tree.",
         {{"expr", "subs_expr.SubstitutableExpr"}, {"return", "bool"}}},
        g);
    def(m,
        {"check_pinning_constraint", nullptr, {arg("condition")}, check_pinning_constraint,
         "Returns (decision variable, subscript nodes, right side) when the condition is an\n"
         "equality of one decision variable, bare or subscripted, on the left and an\n"
         "expression without decision variables on the right; otherwise None.",
         {{"condition", "subs_expr.ConstraintCondition"},
          {"return", "typ.Optional[tuple[subs_expr.DecisionVariable, list, subs_expr.SubstitutableExpr]]"}}},
        g);
    def(m,
        {"check_fixed_values", nullptr, {arg("fixed_variables"), arg("deci_vars"), arg("data")}, check_fixed_values,
         "Refuses a fixed value that names no decision variable of `deci_vars`, whose\n"
         "index does not fit the variable's shape, or that lies outside its domain.\n"
         "\n"
         "Raises:\n"
         "    ValueError: naming the first such value, its variable and its index.",
         {{"fixed_variables", "dict[str, dict[tuple[int, ...], float]]"},
          {"deci_vars", "dict[str, subs_expr.DecisionVariable]"},
          {"data", "InstanceData"},
          {"return", "None"}}},
        g);
    def(m,
        {"convert_to_fixed_vars", nullptr, {arg("constraint"), arg("data")}, convert_to_fixed_vars,
         "Evaluates a pinning constraint for every forall combination.\n"
         "\n"
         "Returns:\n"
         "    {variable name: {index tuple: value}} for a pinning constraint, None for\n"
         "    any other.\n"
         "\n"
         "Raises:\n"
         "    ValueError: if a value lies outside the variable's domain, an index outside\n"
         "        its shape, or one index is pinned to two different values.",
         {{"constraint", "Constraint"},
          {"data", "InstanceData"},
          {"return", "typ.Optional[dict[str, dict[tuple[int, ...], float]]]"}}},
        g);
}
