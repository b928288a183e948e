// Expression adapter: the data leaves (number literals, placeholders, array
// lengths, subscripts) and the decision variables.
#include "expr_adapter_impl.hpp"

namespace adapter {

namespace {

// A placeholder, a decision variable or a subscript: what can be indexed or
// measured.
bool is_array_node(nb::handle g, nb::handle node) {
    // The tests use subs_expr node classes because the argument is a node that has already been
    // converted. A DecisionVariable counts too, so a decision variable may be subscripted or
    // measured.
    return is_instance(node, node_class(g, "Placeholder")) || is_instance(node, node_class(g, "DecisionVariable")) ||
           is_instance(node, node_class(g, "Subscript"));
}

}  // namespace

// No child is converted, so the element map from a[1] goes back untouched beside a Number holding
// the literal's value.
nb::object number_lit(nb::handle g, const tt::Args &a) {
    nb::object value = tt::getattr(a[0], "value");
    return pair(tt::call(node_class(g, "Number"), {value}), a[1]);
}

nb::object placeholder(nb::handle g, const tt::Args &a) {
    nb::object name = tt::getattr(a[0], "name");
    // The name here, and ndim below, are checked with expect_exact against str and int before the
    // Placeholder node is built from them.
    tt::expect_exact(name.ptr(), &PyUnicode_Type, "unicode", true);
    nb::object ndim = tt::getattr(a[0], "ndim");
    tt::expect_exact(ndim.ptr(), &PyLong_Type, "int", true);
    return pair(tt::call(node_class(g, "Placeholder"), {name, ndim}), a[1]);
}

nb::object array_length(nb::handle g, const tt::Args &a) {
    // The array is converted first and only its converted node is checked, so a placeholder, a
    // decision variable or a subscript is accepted. The axis is checked only after that.
    Converted array = lower(g, tt::getattr(a[0], "array"), a[1]);
    if (!is_array_node(g, array.node))
        fail(g, "Error: " + type_text(array.node) + " is not supported as array. Please ask to Norv team.");
    nb::object axis = tt::getattr(a[0], "axis");
    tt::expect_exact(axis.ptr(), &PyLong_Type, "int", true);
    nb::object node = tt::call_kw(node_class(g, "ArrayLength"), {array.node}, {{"axis", axis}});
    return pair(node, array.el_map);
}

nb::object subscript(nb::handle g, const tt::Args &a) {
    nb::object el_map = nb::borrow(a[1]);
    // Subscripts are converted before the variable, left to right, and lower_each threads el_map
    // in place. The variable then starts from the map those conversions left, so the map returned
    // below carries entries from both.
    nb::object subscripts = lower_each(g, tt::getattr(a[0], "subscripts"), el_map, false);
    Converted variable = lower(g, tt::getattr(a[0], "variable"), el_map);
    if (!is_array_node(g, variable.node))
        fail(g, "Error: `" + type_bare_name(variable.node) +
                    "` is not supported as variable of `Subscript`. Please ask to Norv team.");
    nb::object Subscript = node_class(g, "Subscript");
    nb::object node;
    if (is_instance(variable.node, Subscript)) {
        // x[i][j] is one subscript of x by [i, j]; the inner node is kept as it is.
        nb::object inner = tt::getattr(variable.node, "subscripts");
        nb::object joined = tt::steal(PyNumber_Add(inner.ptr(), subscripts.ptr()));
        node = tt::call(Subscript, {tt::getattr(variable.node, "variable"), joined});
    } else {
        node = tt::call(Subscript, {variable.node, subscripts});
    }
    return pair(node, variable.el_map);
}

nb::object decision_var(nb::handle g, const tt::Args &a) {
    nb::handle expr = a[0];
    nb::object name = tt::getattr(expr, "name");
    tt::expect_exact(name.ptr(), &PyUnicode_Type, "unicode", true);
    nb::object el_map = nb::borrow(a[1]);
    // lower_each gives a list, which is turned into a tuple here for the shape. el_map now holds
    // the map left after the shape's last entry.
    nb::object shape = tt::steal(PyList_AsTuple(lower_each(g, tt::getattr(expr, "shape"), el_map, false).ptr()));

    nb::object node;
    // A binary variable takes no bounds, so its map is the one left after the shape. The other
    // classes convert lower_bound, then upper_bound, and thread the map through both.
    if (is_instance(expr, g, "BinaryVar")) {
        node = tt::call(tt::getattr(node_class(g, "DecisionVariable"), "create_binaryvar"), {name, shape});
    } else {
        const char *create;
        if (is_instance(expr, g, "IntegerVar")) create = "create_intvar";
        else if (is_instance(expr, g, "ContinuousVar")) create = "create_contvar";
        else fail_unsupported(g, expr, /*yet=*/true);
        Converted lower_bound = lower(g, tt::getattr(expr, "lower_bound"), el_map);
        Converted upper_bound = lower(g, tt::getattr(expr, "upper_bound"), lower_bound.el_map);
        el_map = std::move(upper_bound.el_map);
        node = tt::call_kw(tt::getattr(node_class(g, "DecisionVariable"), create), {name, shape}, {{"lower", lower_bound.node}, {"upper", upper_bound.node}});
    }
    return pair(node, el_map);
}

}  // namespace adapter
