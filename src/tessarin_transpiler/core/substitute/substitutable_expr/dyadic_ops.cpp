// BinaryOperator: the power of a polynomial and the remainder of two
// constants.
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "model/ops.hpp"
#include "poly/num.hpp"
#include "pyglue/pyutil.hpp"

#include <cmath>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.dyadic_ops";
enum Kind { POW, MOD };

// Made once at load.
ops::Kinds kinds;
node::NodeVTable vtable{};
PyObject *a_left, *a_right, *a_kind;

// The remainder of two constants, each operand substituted for its constant.
nb::object remainder(nb::handle left_node, ops::ConstantOperand &left, nb::handle right_node,
                     ops::ConstantOperand &right) {
    nb::object lc = left.value();
    nb::object rc = right.value();
    if (left.has_terms()) ops::raise_not_constant("MOD needs constant operands", left_node);
    if (right.has_terms()) ops::raise_not_constant("MOD needs constant operands", right_node);
    return poly::remainder(lc, rc);
}

// MOD, the operands substituted left first (with the left node read before the kind).
nb::object remainder_of(nb::handle self, nb::object left_node, nb::handle vm, nb::handle pd) {
    ops::ConstantOperand left(left_node, vm, pd);
    nb::object right_node = node::field(self, a_right);
    ops::ConstantOperand right(right_node, vm, pd);
    return remainder(left_node, left, right_node, right);
}

nb::object substitute_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    nb::object left_node = node::field(self, a_left);
    // The kind decides what is needed of the operands, but both are
    // substituted, left first, before it is looked at.
    int k = kinds.match(node::field(self, a_kind));
    if (k == MOD) return ops::make_constant(remainder_of(self, left_node, vm, pd));
    nb::object left = node::substitute(left_node, vm, pd);
    nb::object right_node = node::field(self, a_right);
    ops::ConstantOperand right(right_node, vm, pd);
    if (k != POW) raise_substitute_error("Unknown BinaryOpeKind");
    nb::object exponent = right.value();
    if (right.has_terms()) ops::raise_not_constant("POW needs a constant exponent", right_node);
    try {
        ops::power(left, exponent);
    } catch (nb::python_error &e) {
        // a power without polynomial result (x ** 0.5) is the model's
        // mistake: it travels as a substitution error, so that it is told
        // where in the model it arose
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object where = ops::text(self);
        nb::object why = steal(PyObject_Str(e.value().ptr()));
        nb::object msg = steal(PyUnicode_FromFormat("%U: %U", where.ptr(), why.ptr()));
        raise_substitute_error(msg, e.value());
    }
    return left;
}

// A remainder never has terms: its value serves as the constant. The kind
// must be the MOD member itself (a look that runs no Python code); any
// other kind is left to the substitution.
bool native_constant(PyObject *self, PyObject *vm, PyObject *pd, nb::object &out) {
    nb::object left_node = node::field(self, a_left);
    if (kinds.identify(node::field(self, a_kind)) != MOD) return false;
    out = remainder_of(self, left_node, vm, pd);
    return true;
}

// --- methods

nb::object m_init(nb::handle, const Args &a) { return ops::init_node(a, {a_left, a_right, a_kind}, &vtable); }

// The operator on two numbers, taken as doubles. The power of a negative
// base with a fractional exponent is the host's own: a complex number.
nb::object m_operation(nb::handle, const Args &a) {
    double left = as_double(a[1]);
    double right = as_double(a[2]);
    switch (kinds.match(node::field(a[0], a_kind))) {
        case POW: {
            left += 0.0;  // no negative zero as the base
            if (left < 0 && std::isfinite(right) && std::floor(right) != right) {
                nb::object l = steal(PyFloat_FromDouble(left)), r = steal(PyFloat_FromDouble(right));
                return steal(PyNumber_Power(l.ptr(), r.ptr(), Py_None));
            }
            return steal(PyFloat_FromDouble(std::pow(left, right)));
        }
        case MOD:
            return steal(PyFloat_FromDouble(std::fmod(left, right)));
        default:
            PyErr_SetNone(PyExc_NotImplementedError);
            throw_py();
    }
}

nb::object m_extract(nb::handle, const Args &a) {
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], a_left), a[1]));
    node::extend(out, node::extract(node::field(a[0], a_right), a[1]));
    return out;
}

nb::object m_str(nb::handle, const Args &a) {
    nb::object word = kinds.name_of(node::field(a[0], a_kind), false);
    nb::object left = ops::text(node::field(a[0], a_left));
    nb::object right = ops::text(node::field(a[0], a_right));
    return ops::concat({ops::str("("), left, ops::str(" "), word, ops::str(" "), right, ops::str(")")});
}

}  // namespace

NB_MODULE(dyadic_ops, m) {
    a_left = node::key("left");
    a_right = node::key("right");
    a_kind = node::key("kind");
    nb::object base = ops::import_common(m, ops::kPoly | ops::kError).expr;

    kinds.define(m, kModule, "BinaryOpeKind", {"POW", "MOD"});

    nb::object cls = node::make_type(
        m, "BinaryOperator", base, "The power of a polynomial (POW) or the remainder of two constants (MOD).");
    vtable.type = (PyTypeObject *)cls.ptr();
    vtable.substitute = ops::native_substitute<substitute_impl>;
    vtable.constant = native_constant;

    def(cls, {"__init__", nullptr, {arg("self"), arg("left"), arg("right"), arg("kind")}, m_init, nullptr,
              {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"kind", "BinaryOpeKind"},
               {"return", "None"}}});
    def(cls, {"operation", nullptr, {arg("self"), arg("left"), arg("right")}, m_operation, nullptr,
              {{"left", "float"}, {"right", "float"}, {"return", "float"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<substitute_impl>, nullptr,
              {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, m_extract, nullptr, {{"return", "list"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_str, nullptr, {{"return", "str"}}});
}
