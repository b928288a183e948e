// Expression adapter: elements and the sums and products over them. The
// element conversion is the only code that writes into the element map.
#include "expr_adapter_impl.hpp"

namespace adapter {

nb::object is_scalar(nb::handle g, const tt::Args &a) {
    nb::handle expr = a[0];
    nb::object kinds = nb::make_tuple(tn_class(g, "Element"), tn_class(g, "BinaryVar"), tn_class(g, "IntegerVar"),
                                      tn_class(g, "Subscript"), tn_class(g, "Placeholder"));
    if (!is_instance(expr, kinds)) return nb::borrow(Py_True);
    // Whatever the comparison gives, unchanged.
    nb::object ndim = tt::getattr(expr, "ndim");
    nb::object zero = tt::steal(PyLong_FromLong(0));
    return tt::steal(PyObject_RichCompare(ndim.ptr(), zero.ptr(), Py_EQ));
}

// An element becomes, by its domain:
//   a range [start, end)      -> Element(name, start, end), stored under its name;
//   a scalar n                -> Element(name, 0, n), stored under its name;
//   an array A (first axis)   -> A[e], where e is the map's entry under the
//                                name or else a new Element(name, 0, len(A, axis=0)).
nb::object element(nb::handle g, const tt::Args &a) {
    nb::handle expr = a[0];
    nb::object name = tt::getattr(expr, "name");
    nb::object belong_to = tt::getattr(expr, "belong_to");

    if (is_instance(belong_to, g, "Range")) {
        Converted start = lower(g, tt::getattr(belong_to, "start"), a[1]);
        Converted end = lower(g, tt::getattr(belong_to, "end"), start.el_map);
        nb::object el = tt::call_kw(node_class(g, "Element"), {name}, {{"start", start.node}, {"end", end.node}});
        map_store(end.el_map, name, el);
        return pair(el, end.el_map);
    }

    nb::object scalar = tt::call(tt::lookup_global(g, "is_scalar"), {belong_to});
    if (tt::check_int(PyObject_IsTrue(scalar.ptr()))) {
        nb::object start = tt::call(node_class(g, "Number"), {nb::int_(0)});
        Converted end = lower(g, belong_to, a[1]);
        nb::object el = tt::call_kw(node_class(g, "Element"), {name}, {{"start", start}, {"end", end.node}});
        map_store(end.el_map, name, el);
        return pair(el, end.el_map);
    }

    Converted array = lower(g, belong_to, a[1]);
    if (!is_instance(array.node, node_class(g, "Placeholder")) && !is_instance(array.node, node_class(g, "Subscript")))
        fail(g, "Error in Algebric expression conversion. Please check expression or ask to Norv team.");
    nb::object el;
    if (map_has(array.el_map, name)) {
        el = map_load(array.el_map, name);
    } else {
        nb::object length = tt::call_kw(node_class(g, "ArrayLength"), {array.node}, {{"axis", nb::int_(0)}});
        nb::object start = tt::call(node_class(g, "Number"), {nb::int_(0)});
        el = tt::call_kw(node_class(g, "Element"), {name}, {{"start", start}, {"end", length}});
        map_store(array.el_map, name, el);
    }
    nb::object node = tt::steal(PyObject_GetItem(array.node.ptr(), el.ptr()));
    return pair(node, array.el_map);
}

nb::object reduction(nb::handle g, const tt::Args &a) {
    nb::handle expr = a[0];
    // The index goes through the element conversion, which leaves its
    // Element in the map; the node it returns is not used.
    Converted converted_index = lower(g, tt::getattr(expr, "index"), a[1]);
    nb::object index_name = tt::getattr(tt::getattr(expr, "index"), "name");
    nb::object index = map_load(converted_index.el_map, index_name);
    if (!is_instance(index, node_class(g, "Element"))) {
        nb::object cls_name = tt::getattr(tt::getattr(index, "__class__"), "__name__");
        fail(g, "Error: " + tt::to_string(cls_name.ptr()) + " is not supported as index. Please ask to Norv team.");
    }
    Converted operand = lower(g, tt::getattr(expr, "operand"), converted_index.el_map);
    Converted condition = lower_condition(g, tt::getattr(expr, "condition"), operand.el_map);

    const char *kind;
    if (is_instance(expr, g, "SumOp")) kind = "SUM";
    else if (is_instance(expr, g, "ProdOp")) kind = "PROD";
    else fail_unsupported(g, expr);

    nb::object node = tt::call_kw(node_class(g, "ReductionOperator"), {}, {{"index", index}, {"condition", condition.node}, {"operand", operand.node}, {"kind", node_kind(g, "ReductionOpeKind", kind)}});
    return pair(node, condition.el_map);
}

}  // namespace adapter
