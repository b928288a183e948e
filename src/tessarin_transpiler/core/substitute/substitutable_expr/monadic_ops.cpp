// UnaryOperator: a function of one real number (ceiling, floor, rounding,
// absolute value, logarithms) applied to the constant of its operand.
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "engine/engine.hpp"
#include "model/ops.hpp"
#include "poly/num.hpp"
#include "pyglue/pyutil.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.monadic_ops";
enum Kind { CEIL, FLOOR, ROUND, ABS, LN, LOG10, LOG2 };

// Made once at load.
ops::Kinds kinds;
node::NodeVTable vtable{};
PyObject *a_operand, *a_kind, *a_operation, *a_floor_division, *a_operands;

nb::object operand_of(nb::handle self) { return node::field(self, a_operand); }
nb::object kind_of(nb::handle self) { return node::field(self, a_kind); }

// The logarithms behave like the math module's: an infinity gives an
// infinity, a NaN a NaN, zero and negative numbers a ValueError, here one
// naming the node and the value.
nb::object logarithm(double x, double (*f)(double), nb::handle self, nb::handle value) {
    if (std::isnan(x) || (std::isinf(x) && x > 0)) return steal(PyFloat_FromDouble(x));
    if (!(x > 0))
        raise(PyExc_ValueError, "`%S` is not defined: its operand is %S, and a logarithm needs a number above 0.",
              self.ptr(), value.ptr());
    return steal(PyFloat_FromDouble(f(x)));
}

// An integer result (ceil, floor, round) of `r`, made from `x`: NaN has
// none (a ValueError naming the node and the value), an infinity overflows
// as int() of it does.
nb::object whole(double r, double x, nb::handle self, nb::handle value) {
    if (std::isnan(x))
        raise(PyExc_ValueError, "`%S` is not defined: its operand is %S, which has no whole-number value.",
              self.ptr(), value.ptr());
    return steal(PyLong_FromDouble(r));
}

// Nearest integer, halves to the even neighbour, as the host's round().
double round_half_even(double x) {
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

// The kind's function on the number `x`, the double of `value`, for the node
// `self` (both named in messages); `kind` is an index into the members, or
// -1 for a kind that is none of them.
nb::object apply(int kind, double x, nb::handle self, nb::handle value) {
    switch (kind) {
        case CEIL: return whole(std::ceil(x), x, self, value);
        case FLOOR: return whole(std::floor(x), x, self, value);
        case ROUND: return whole(round_half_even(x), x, self, value);
        case ABS: return steal(PyFloat_FromDouble(std::fabs(x)));
        case LN: return logarithm(x, [](double v) { return std::log(v); }, self, value);
        case LOG10: return logarithm(x, [](double v) { return std::log10(v); }, self, value);
        case LOG2: return logarithm(x, [](double v) { return std::log2(v); }, self, value);
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            throw_py();
    }
}

// A floor division: a FLOOR node marked `floor_division` (the adapter marks
// the floor that `a // w` makes) whose operand is a product (exactly the
// package's MUL node) whose last factor, and only that one, divides (see
// ops::divisor_of). Its value is the host's `a // w` of the other factors'
// product `a` and the divisor `w` (3 // 0.1 is 29.0, where the floor of
// 3 / 0.1 is 30), the operands substituted in the product's order. False,
// having done nothing, for any other node.
bool floor_quotient(nb::handle self, nb::handle vm, nb::handle pd, nb::object &out) {
    PyObject *d = ((node::NodeObject *)self.ptr())->dict;
    if (!d) return false;
    PyObject *mark = PyDict_GetItemWithError(d, a_floor_division);
    if (!mark && PyErr_Occurred()) throw_py();
    if (mark != Py_True || kinds.identify(kind_of(self)) != FLOOR) return false;
    nb::object product = operand_of(self);
    const Internals::EngineKnown &k = engine::known_nodes();
    if (Py_TYPE(product.ptr()) != k.multiple || !node::native(product.ptr())) return false;
    nb::object kind = node::field(product, a_kind);
    if (kind.ptr() != k.mul) return false;
    nb::object list = node::field(product, a_operands);
    if (!PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) < 2) return false;
    nb::object factors = steal(PyList_AsTuple(list.ptr()));  // (its own: what follows may run code)
    const Py_ssize_t n = PyTuple_GET_SIZE(factors.ptr());
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        if (ops::divisor_of(PyTuple_GET_ITEM(factors.ptr(), i)).is_valid()) return false;
    nb::object divisor = ops::divisor_of(PyTuple_GET_ITEM(factors.ptr(), n - 1));
    if (!divisor.is_valid()) return false;
    nb::object dividend;
    if (n == 2) {
        dividend = nb::borrow(PyTuple_GET_ITEM(factors.ptr(), 0));
    } else {
        nb::object head = steal(PyList_GetSlice(list.ptr(), 0, n - 1));
        dividend = call(nb::handle((PyObject *)k.multiple), {head, kind});
    }
    ops::ConstantOperand a(dividend, vm, pd);
    ops::ConstantOperand w(divisor, vm, pd);
    nb::object av = a.value(), wv = w.value();
    if (a.has_terms() || w.has_terms()) ops::raise_not_constant("floor needs a constant operand", product);
    out = poly::floor_divide(av, wv);
    return true;
}

// The number the substitution wraps in a polynomial.
nb::object value_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    if (Py_TYPE(self.ptr()) == vtable.type) {
        nb::object quotient;
        if (floor_quotient(self, vm, pd, quotient)) return quotient;
    }
    nb::object operand = operand_of(self);
    ops::ConstantOperand result(operand, vm, pd);
    nb::object value = result.value();
    nb::object kind = kind_of(self);
    int k = kinds.match(kind);
    if (result.has_terms()) {
        std::string what = k >= 0 ? std::string(PyUnicode_AsUTF8(kinds.lower[k])) : std::string("UnaryOperator");
        ops::raise_not_constant(what + " needs a constant operand", operand);
    }
    if (Py_TYPE(self.ptr()) == vtable.type) return apply(k, as_double(value), self, value);
    return ops::call_method(self, a_operation, {value});  // a subclass may override it
}

nb::object substitute_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    return ops::make_constant(value_impl(self, vm, pd));
}

// The result never has terms, so the value serves as the constant.
bool native_constant(PyObject *self, PyObject *vm, PyObject *pd, nb::object &out) {
    out = value_impl(self, vm, pd);
    return true;
}

// --- methods

nb::object m_init(nb::handle, const Args &a) { return ops::init_node(a, {a_operand, a_kind}, &vtable); }

nb::object m_operation(nb::handle, const Args &a) {
    double x = as_double(a[1]);  // converted before the kind is read
    return apply(kinds.match(kind_of(a[0])), x, a[0], a[1]);
}

nb::object m_extract(nb::handle, const Args &a) {
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(operand_of(a[0]), a[1]));
    return out;
}

nb::object m_str(nb::handle, const Args &a) {
    nb::object word = kinds.name_of(kind_of(a[0]), true);
    return ops::concat({word, ops::str("("), ops::text(operand_of(a[0])), ops::str(")")});
}

}  // namespace

NB_MODULE(monadic_ops, m) {
    a_operand = node::key("operand");
    a_kind = node::key("kind");
    a_operation = node::key("operation");
    a_floor_division = node::key("floor_division");
    a_operands = node::key("operands");
    nb::object base = ops::import_common(m, ops::kPoly).expr;

    kinds.define(m, kModule, "UnaryOpeKind", {"CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"});

    nb::object cls = node::make_type(
        m, "UnaryOperator", base, "A function of one real number applied to the constant of its operand.");
    vtable.type = (PyTypeObject *)cls.ptr();
    vtable.substitute = ops::native_substitute<substitute_impl>;
    vtable.constant = native_constant;

    def(cls, {"__init__", nullptr, {arg("self"), arg("operand"), arg("kind")}, m_init, nullptr,
              {{"operand", "SubstitutableExpr"}, {"kind", "UnaryOpeKind"}, {"return", "None"}}});
    def(cls, {"operation", nullptr, {arg("self"), arg("value")}, m_operation, nullptr,
              {{"value", "float"}, {"return", "float"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, m_extract, nullptr, {{"return", "list"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<substitute_impl>, nullptr,
              {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_str, nullptr, {{"return", "str"}}});
}
