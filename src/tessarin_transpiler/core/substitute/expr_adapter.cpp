// tessarin_transpiler.core.substitute.expr_adapter: converts the expression
// and condition objects of the modeling library into substitutable nodes.
//
// Two public converters, `lower_to_subs` and `convert_to_subs_condition`, call
// the generic functions `_lower_to_subs` and `_convert_to_subs_condition`
// (functools.singledispatch), which choose a handler by the class of the
// object. Handlers convert their children through the public converters
// again, so every level of a tree passes through one and a SubstituteError
// collects the text of every enclosing object on its way out:
//     "<root> -> <child> -> ... -> <failing object> -> <cause>".
// One element map (element name -> Element node) is threaded through every
// call and handed back as the same object.
#include "expr_adapter_impl.hpp"

#include <vector>

namespace adapter {

namespace {

// Calls one of the public converters, read from the module's namespace.
Converted lower_through(nb::handle g, const char *converter, nb::handle expr, nb::handle el_map) {
    nb::object fn = tt::lookup_global(g, converter);
    nb::object result = tt::call(fn, {expr, el_map});

    // node, el_map = result
    nb::object node, map;
    tt::unpack_pair(result, node, map);
    tt::expect_exact(map.ptr(), &PyDict_Type, "dict", /*none_ok=*/true);
    return {std::move(node), std::move(map)};
}

}  // namespace

Converted lower(nb::handle g, nb::handle expr, nb::handle el_map) {
    return lower_through(g, "lower_to_subs", expr, el_map);
}

Converted lower_condition(nb::handle g, nb::handle expr, nb::handle el_map) {
    return lower_through(g, "convert_to_subs_condition", expr, el_map);
}

nb::object node_class(nb::handle g, const char *name) { return tt::getattr(tt::lookup_global(g, "subs_expr"), name); }

nb::object tn_class(nb::handle g, const char *name) { return tt::getattr(tt::lookup_global(g, "tn"), name); }

nb::object node_kind(nb::handle g, const char *kind_enum, const char *member) {
    return tt::getattr(node_class(g, kind_enum), member);
}

nb::object pair(nb::handle node, nb::handle el_map) { return tt::steal(PyTuple_Pack(2, node.ptr(), el_map.ptr())); }

nb::object lower_each(nb::handle g, nb::handle iterable, nb::object &el_map, bool conditions) {
    nb::object out = tt::steal(PyList_New(0));
    nb::object iter = tt::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(iter.ptr())) {
        nb::object held = nb::steal(item);
        Converted c = conditions ? lower_condition(g, held, el_map) : lower(g, held, el_map);
        el_map = std::move(c.el_map);
        tt::check_int(PyList_Append(out.ptr(), c.node.ptr()));
    }
    if (PyErr_Occurred()) tt::throw_py();
    return out;
}

std::string type_text(nb::handle o) { return tt::to_string((PyObject *)Py_TYPE(o.ptr())); }

std::string type_bare_name(nb::handle o) {
    nb::object name = tt::getattr((PyObject *)Py_TYPE(o.ptr()), "__name__");
    return tt::to_string(name.ptr());
}

void fail(nb::handle g, const std::string &message) {
    nb::object cls = tt::lookup_global(g, "SubstituteError");
    nb::object text = tt::steal(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size()));
    tt::raise_from(cls, text);
}

void fail_unsupported(nb::handle g, nb::handle obj, bool yet) {
    fail(g, type_text(obj) + (yet ? " is not supported yet. Please ask to Norv team."
                                   : " is not supported. Please ask to Norv team."));
}

void map_store(nb::handle el_map, nb::handle key, nb::handle value) {
    if (el_map.is_none()) tt::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    tt::check_int(PyDict_SetItem(el_map.ptr(), key.ptr(), value.ptr()));
}

nb::object map_load(nb::handle el_map, nb::handle key) {
    if (el_map.is_none()) tt::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return tt::steal(PyObject_GetItem(el_map.ptr(), key.ptr()));
}

bool map_has(nb::handle el_map, nb::handle key) {
    if (el_map.is_none()) tt::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return tt::check_int(PyDict_Contains(el_map.ptr(), key.ptr())) != 0;
}

namespace {

// The two generic functions this module made, and their `dispatch`: while
// the module's namespace still holds one of them, it is run here the way its
// Python wrapper runs it, `dispatch(expr.__class__)(expr, el_map)`, so that a
// level of a tree costs no interpreter frame (deep trees convert at the
// default recursion limit; the C stack is guarded by the function calls).
// Set once at load, kept for the process.
struct Generic {
    PyObject *wrapper = nullptr;
    PyObject *dispatch = nullptr;
};
Generic g_lower, g_condition;

nb::object run_generic(nb::handle fn, nb::handle expr, nb::handle el_map) {
    for (const Generic *own : {&g_lower, &g_condition}) {
        if (fn.ptr() != own->wrapper) continue;
        nb::object cls = tt::getattr(expr, "__class__");
        nb::object impl = tt::call(own->dispatch, {cls});
        return tt::call(impl, {expr, el_map});
    }
    return tt::call(fn, {expr, el_map});
}

// lower_to_subs / convert_to_subs_condition: run the generic function; a
// SubstituteError gets the text of `expr` in front and is raised anew, with
// no cause, while the caught one is being handled (so it is the new error's
// context). Every other error passes unchanged.
nb::object convert_with(nb::handle g, const tt::Args &a, const char *generic) {
    nb::handle expr = a[0], el_map = a[1];
    try {
        nb::object fn = tt::lookup_global(g, generic);
        return run_generic(fn, expr, el_map);
    } catch (nb::python_error &e) {
        nb::object caught = nb::borrow(e.value());
        tt::Handling handling(caught);
        nb::object cls = tt::lookup_global(g, "SubstituteError");
        if (!e.matches(cls)) throw;
        fail(g, tt::to_string(expr.ptr()) + " -> " + tt::to_string(caught.ptr()));
    }
}

nb::object lower_to_subs(nb::handle g, const tt::Args &a) { return convert_with(g, a, "_lower_to_subs"); }

nb::object convert_to_subs_condition(nb::handle g, const tt::Args &a) {
    return convert_with(g, a, "_convert_to_subs_condition");
}

// The generic functions' own bodies: no handler for the class.
nb::object cannot_lower(nb::handle g, const tt::Args &a) {
    fail(g, "Cannot convert " + type_text(a[0]) + " to substitutable expression.");
}

nb::object cannot_convert_condition(nb::handle g, const tt::Args &a) {
    fail(g, "Cannot convert " + type_text(a[0]) + " to substitutable condition.");
}

constexpr const char *kElMap = "dict[str, subs_expr.Element]";

constexpr const char *kLowerDoc =
    "Converts a modeling-library expression into a substitutable expression.\n"
    "\n"
    "Args:\n"
    "    expr: the expression to convert.\n"
    "    el_map (dict[str, Element]): the elements converted so far, by name;\n"
    "        extended in place and returned.\n"
    "\n"
    "Returns:\n"
    "    tuple: the converted node and `el_map`.\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if a part of the expression cannot be converted; the\n"
    "        message names every enclosing expression, outermost first.\n";

constexpr const char *kConditionDoc =
    "Converts a modeling-library condition (or None) into a substitutable condition.\n"
    "\n"
    "Args:\n"
    "    expr: the condition to convert; None gives the always-true condition.\n"
    "    el_map (dict[str, Element]): the elements converted so far, by name;\n"
    "        extended in place and returned.\n"
    "\n"
    "Returns:\n"
    "    tuple: the converted node and `el_map`.\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if a part of the condition cannot be converted; the\n"
    "        message names every enclosing object, outermost first.\n";

constexpr const char *kIsScalarDoc =
    "Tells whether the domain `expr` of an element counts as a scalar.\n"
    "\n"
    "Anything but an element, a binary or integer variable, a subscript or a\n"
    "placeholder is a scalar; those are when their `ndim` equals 0.\n";

using Impl = tt::Impl;

nb::object function(nb::handle g, const char *name, Impl impl, const char *first, const char *first_ann,
                    const char *ret_ann, const char *doc = nullptr) {
    using tt::Req;
    tt::FuncSpec spec{name, nullptr, {tt::arg(first), tt::arg("el_map", Req::Dict)}, impl, doc,
                      {{first, first_ann}, {"el_map", kElMap}, {"return", ret_ann}}};
    return tt::make_function(std::move(spec), kModule, g);
}

// The handlers registered through the type of their first parameter: the
// annotation texts are resolved in the module's namespace by `register`.
nb::object register_by_annotation(nb::handle g, nb::handle generic, Impl impl, const char *expr_ann,
                                  const char *ret_ann) {
    nb::object f = function(g, "_", impl, "expr", expr_ann, ret_ann);
    tt::check_int(PyObject_SetAttrString(f.ptr(), "__globals__", g.ptr()));
    nb::object reg = tt::getattr(generic, "register");
    return tt::call(reg, {f});
}

// The handlers registered for named classes; like stacked decorators, the
// last class of the list takes effect first.
nb::object register_for(nb::handle g, nb::handle generic, Impl impl, const char *first,
                        std::initializer_list<const char *> classes, const char *first_ann, const char *ret_ann) {
    nb::object f = function(g, "_", impl, first, first_ann, ret_ann);
    nb::object reg = tt::getattr(generic, "register");
    nb::object tn = tt::lookup_global(g, "tn");
    std::vector<nb::object> types;
    for (const char *n : classes) types.push_back(n ? tt::getattr(tn, n) : nb::borrow((PyObject *)Py_TYPE(Py_None)));
    for (size_t k = types.size(); k-- > 0;) f = tt::call(reg, {types[k], f});
    return f;
}

}  // namespace

}  // namespace adapter

NB_MODULE(expr_adapter, m) {
    using namespace adapter;
    using tt::Req;
    m.attr("typ") = tt::import("typing");
    m.attr("singledispatch") = tt::import_attr("functools", "singledispatch");
    m.attr("tn") = tt::import("tessarin");
    m.attr("SubstituteError") = tt::import_attr("tessarin_transpiler.exceptions", "SubstituteError");
    m.attr("subs_expr") = tt::import("tessarin_transpiler.core.substitute.substitutable_expr");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));

    tt::def(m, {"is_scalar", nullptr, {tt::arg("expr")}, is_scalar, kIsScalarDoc,
                {{"expr", "tn.Expr"}, {"return", "bool"}}}, g);
    tt::def(m, {"lower_to_subs", nullptr, {tt::arg("expr"), tt::arg("el_map", Req::Dict)}, lower_to_subs, kLowerDoc,
                {{"expr", "tn.Expr"}, {"el_map", kElMap},
                 {"return", "tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]"}}}, g);
    nb::object singledispatch = tt::lookup_global(g, "singledispatch");
    nb::object lower_base = function(g, "_lower_to_subs", cannot_lower, "expr", "tn.Expr",
                                     "tuple[subs_expr.SubstitutableExpr, dict[str, subs_expr.Element]]");
    nb::object lower_generic = tt::call(singledispatch, {lower_base});
    m.attr("_lower_to_subs") = lower_generic;
    g_lower = {lower_generic.inc_ref().ptr(), tt::getattr(lower_generic, "dispatch").release().ptr()};
    tt::def(m, {"convert_to_subs_condition", nullptr, {tt::arg("expr"), tt::arg("el_map", Req::Dict)},
                convert_to_subs_condition, kConditionDoc,
                {{"expr", "typ.Optional[tn.Condition]"}, {"el_map", kElMap},
                 {"return", "tuple[subs_expr.SubstitutableCondition, dict[str, subs_expr.Element]]"}}}, g);
    nb::object condition_base = function(g, "_convert_to_subs_condition", cannot_convert_condition, "expr",
                                         "typ.Optional[tn.Condition]",
                                         "tuple[subs_expr.SubstitutableCondition, dict[str, subs_expr.Element]]");
    nb::object condition_generic = tt::call(singledispatch, {condition_base});
    m.attr("_convert_to_subs_condition") = condition_generic;
    g_condition = {condition_generic.inc_ref().ptr(), tt::getattr(condition_generic, "dispatch").release().ptr()};

    // The dispatch table, in order.
    register_by_annotation(g, lower_generic, number_lit, "tn.NumberLit",
                           "tuple[subs_expr.Number, dict[str, subs_expr.Element]]");
    register_by_annotation(g, lower_generic, element, "tn.Element",
                           "tuple[typ.Union[subs_expr.Element, subs_expr.Subscript], dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, nary, "expr", {"AddOp", "MulOp", "MaxOp", "MinOp"},
                 "typ.Union[tn.AddOp, tn.MulOp, tn.MaxOp, tn.MinOp]",
                 "tuple[subs_expr.MultipleOperator, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, unary, "expr", {"LnOp", "Log2Op", "Log10Op", "CeilOp", "FloorOp", "AbsOp"},
                 "typ.Union[tn.LnOp, tn.Log2Op, tn.Log10Op, tn.CeilOp, tn.FloorOp, tn.AbsOp]",
                 "tuple[subs_expr.UnaryOperator, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, binary, "expr", {"ModOp", "PowOp"}, "typ.Union[tn.ModOp, tn.PowOp]",
                 "tuple[subs_expr.BinaryOperator, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, reduction, "expr", {"SumOp", "ProdOp"}, "typ.Union[tn.SumOp, tn.ProdOp]",
                 "tuple[subs_expr.ReductionOperator, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, subscript, "expr", {"Subscript"}, "tn.Subscript",
                 "tuple[subs_expr.Subscript, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, placeholder, "expr", {"Placeholder"}, "tn.Placeholder",
                 "tuple[subs_expr.Placeholder, dict[str, subs_expr.Element]]");
    register_by_annotation(g, lower_generic, array_length, "tn.ArrayLength",
                           "tuple[subs_expr.ArrayLength, dict[str, subs_expr.Element]]");
    register_for(g, lower_generic, decision_var, "expr", {"BinaryVar", "IntegerVar", "ContinuousVar"},
                 "typ.Union[tn.BinaryVar, tn.IntegerVar, tn.ContinuousVar]",
                 "tuple[subs_expr.DecisionVariable, dict[str, subs_expr.Element]]");
    register_for(g, condition_generic, no_condition, "condition", {nullptr}, "None",
                 "tuple[subs_expr.TrueCondition, dict[str, subs_expr.Element]]");
    register_for(g, condition_generic, comparison, "condition", {"EqualOp", "LessThanEqualOp", "GreaterThanEqualOp"},
                 "typ.Union[tn.EqualOp, tn.LessThanEqualOp, tn.GreaterThanEqualOp]",
                 "tuple[subs_expr.ConstraintCondition, dict[str, subs_expr.Element]]");
    register_for(g, condition_generic, other_comparison, "condition", {"NotEqualOp", "LessThanOp", "GreaterThanOp"},
                 "typ.Union[tn.NotEqualOp, tn.LessThanOp, tn.GreaterThanOp]",
                 "tuple[subs_expr.OtherConstraintCondition, dict[str, subs_expr.Element]]");
    // Like a module of `def _` handlers, the name `_` ends up bound to the last one.
    m.attr("_") = register_for(g, condition_generic, logical, "condition", {"AndOp", "OrOp", "XorOp"},
                               "typ.Union[tn.AndOp, tn.OrOp, tn.XorOp]",
                               "tuple[subs_expr.ConditionOperator, dict[str, subs_expr.Element]]");
}
