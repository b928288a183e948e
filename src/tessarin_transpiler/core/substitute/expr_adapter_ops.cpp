// Expression adapter: arithmetic operators and conditions. The structure of
// the modeling-library tree carries over unchanged; only `a >= b` and `a > b`
// are stored the other way round, as `b <= a` and `b < a`.
#include "expr_adapter_impl.hpp"

#include <cstring>

namespace adapter {

namespace {

// One row of a dispatch table: the tn class to test and the member of the node's kind enum that a
// match gives.
struct KindTest {
    const char *tn_name;
    const char *member;
};

// The member of the first class that `obj` is an instance of, or null.
template <size_t N>
const char *first_kind(nb::handle g, nb::handle obj, const KindTest (&tests)[N]) {
    // Rows are tried in table order and the first match wins. Every caller turns a null return
    // into fail_unsupported.
    for (const KindTest &t : tests)
        if (is_instance(obj, g, t.tn_name)) return t.member;
    return nullptr;
}

// These kinds go to MultipleOpeKind, UnaryOpeKind and ConditionOperatorKind, in nary, unary and
// logical.
constexpr KindTest kNary[] = {{"AddOp", "ADD"}, {"MulOp", "MUL"}, {"MaxOp", "MAX"}, {"MinOp", "MIN"}};
constexpr KindTest kUnary[] = {{"LnOp", "LN"},       {"Log2Op", "LOG2"},   {"Log10Op", "LOG10"},
                               {"CeilOp", "CEIL"},   {"FloorOp", "FLOOR"}, {"AbsOp", "ABS"}};
constexpr KindTest kLogical[] = {{"AndOp", "AND"}, {"OrOp", "OR"}, {"XorOp", "XOR"}};

// Both sides are converted, left first; a "greater" comparison then swaps
// the finished nodes.
nb::object compare(nb::handle g, const tt::Args &a, const char *node_name, const char *kind_enum,
                   const KindTest &equal, const KindTest &less, const KindTest &greater) {
    nb::handle condition = a[0];
    Converted left = lower(g, tt::getattr(condition, "left"), a[1]);
    // The right side starts from the left side's map, so the map returned is the one left after
    // both conversions.
    Converted right = lower(g, tt::getattr(condition, "right"), left.el_map);
    nb::object lhs = left.node, rhs = right.node;
    const char *kind;
    if (is_instance(condition, g, equal.tn_name)) {
        kind = equal.member;
    } else if (is_instance(condition, g, less.tn_name)) {
        kind = less.member;
    } else if (is_instance(condition, g, greater.tn_name)) {
        kind = greater.member;
        // Conversion order is still left, then right; only the finished nodes trade places. For
        // GreaterThanEqualOp(x, 3) the result is ConstraintCondition(3, x, kind=LESSTHANEQUAL).
        std::swap(lhs, rhs);
    } else {
        fail_unsupported(g, condition);
    }
    nb::object node = tt::call_kw(node_class(g, node_name), {lhs, rhs}, {{"kind", node_kind(g, kind_enum, kind)}});
    return pair(node, right.el_map);
}

}  // namespace

nb::object nary(nb::handle g, const tt::Args &a) {
    nb::object el_map = nb::borrow(a[1]);
    // All terms are converted before the class is checked, so an error inside a term is raised
    // ahead of an unsupported-class error.
    nb::object operands = lower_each(g, tt::getattr(a[0], "terms"), el_map, false);
    const char *kind = first_kind(g, a[0], kNary);
    if (!kind) fail_unsupported(g, a[0]);
    nb::object node = tt::call_kw(node_class(g, "MultipleOperator"), {operands}, {{"kind", node_kind(g, "MultipleOpeKind", kind)}});
    return pair(node, el_map);
}

nb::object unary(nb::handle g, const tt::Args &a) {
    Converted operand = lower(g, tt::getattr(a[0], "operand"), a[1]);
    const char *kind = first_kind(g, a[0], kUnary);
    if (!kind) fail_unsupported(g, a[0]);
    nb::object node = tt::call(node_class(g, "UnaryOperator"), {operand.node, node_kind(g, "UnaryOpeKind", kind)});
    // `a // b` (a floor of the quotient a / b that says so) keeps saying so:
    // its node takes Python's floor division of the two
    if (std::strcmp(kind, "FLOOR") == 0) {
        PyObject *mark = PyObject_GetAttrString(a[0].ptr(), "floor_division");
        if (!mark) {
            // A missing attribute counts as no mark and its AttributeError is cleared. Any other
            // error from the lookup propagates.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tt::throw_py();
            PyErr_Clear();
        } else {
            // Only the True object itself sets the mark. A value of 1, or any other truthy object,
            // leaves the node unmarked.
            const bool floor_division = mark == Py_True;
            Py_DECREF(mark);
            if (floor_division) tt::check_int(PyObject_SetAttrString(node.ptr(), "floor_division", Py_True));
        }
    }
    return pair(node, operand.el_map);
}

nb::object binary(nb::handle g, const tt::Args &a) {
    nb::handle expr = a[0];
    const char *left_attr, *right_attr, *kind;
    // Here the class is checked before either child is converted, because it decides which two
    // attributes are read: left and right for ModOp, base and exponent for PowOp.
    if (is_instance(expr, g, "ModOp")) {
        left_attr = "left", right_attr = "right", kind = "MOD";
    } else if (is_instance(expr, g, "PowOp")) {
        left_attr = "base", right_attr = "exponent", kind = "POW";
    } else {
        fail_unsupported(g, expr);
    }
    Converted left = lower(g, tt::getattr(expr, left_attr), a[1]);
    Converted right = lower(g, tt::getattr(expr, right_attr), left.el_map);
    nb::object node = tt::call_kw(node_class(g, "BinaryOperator"), {left.node, right.node}, {{"kind", node_kind(g, "BinaryOpeKind", kind)}});
    return pair(node, right.el_map);
}

nb::object no_condition(nb::handle g, const tt::Args &a) {
    // A TrueCondition takes no argument and converts nothing, so the map passes through unchanged.
    return pair(tt::call(node_class(g, "TrueCondition"), {}), a[1]);
}

nb::object comparison(nb::handle g, const tt::Args &a) {
    // The greater test also maps to LESSTHANEQUAL. compare swaps the sides, so a >= b needs the
    // same kind as b <= a.
    return compare(g, a, "ConstraintCondition", "ConstraintKind", {"EqualOp", "EQUAL"},
                   {"LessThanEqualOp", "LESSTHANEQUAL"}, {"GreaterThanEqualOp", "LESSTHANEQUAL"});
}

nb::object other_comparison(nb::handle g, const tt::Args &a) {
    // The same scheme applies to strict and not-equal comparisons, with GreaterThanOp swapped into
    // LESSTHAN.
    return compare(g, a, "OtherConstraintCondition", "OtherConstraintKind", {"NotEqualOp", "NOTEQUAL"},
                   {"LessThanOp", "LESSTHAN"}, {"GreaterThanOp", "LESSTHAN"});
}

nb::object logical(nb::handle g, const tt::Args &a) {
    nb::object el_map = nb::borrow(a[1]);
    // With conditions set, lower_each sends each term through the condition converter rather than
    // the expression converter.
    nb::object terms = lower_each(g, tt::getattr(a[0], "terms"), el_map, true);
    const char *kind = first_kind(g, a[0], kLogical);
    if (!kind) fail_unsupported(g, a[0]);
    nb::object node = tt::call_kw(node_class(g, "ConditionOperator"), {terms}, {{"kind", node_kind(g, "ConditionOperatorKind", kind)}});
    return pair(node, el_map);
}

}  // namespace adapter
