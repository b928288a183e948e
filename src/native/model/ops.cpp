// Helpers shared by the operator and condition node modules (model/ops.hpp).
#include "model/ops.hpp"

#include "engine/engine.hpp"
#include "model/node.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

namespace tt::ops {

// SubstitutableExpr is always imported; SubstitutableCondition only when `shared` has kCondition,
// so otherwise `b.condition` stays an empty object. Each name is bound into `m` as soon as it is
// imported, so if a later import fails, the names before it are already bound.
Bases import_common(nb::handle m, unsigned shared) {
    Bases b;
    b.expr = import_attr(node::kBaseModule, "SubstitutableExpr");
    bind(m, "SubstitutableExpr", b.expr);
    if (shared & kCondition) {
        b.condition = import_attr(node::kBaseModule, "SubstitutableCondition");
        bind(m, "SubstitutableCondition", b.condition);
    }
    if (shared & kPoly)
        bind(m, "SubstitutedExpression",
             import_attr("tessarin_transpiler.core.substitute.poly_form", "SubstitutedExpression"));
    if (shared & kError) bind(m, "SubstituteError", import_attr("tessarin_transpiler.exceptions", "SubstituteError"));
    return b;
}

// check_int turns the -1 from the attribute store into a raised error.
void bind(nb::handle m, const char *name, nb::handle value) {
    check_int(PyObject_SetAttrString(m.ptr(), name, value.ptr()));
}

// Field i takes its value from a[i + 1], so `a` must hold self plus one item for each field, in
// the same order.
void set_fields(const Args &a, std::initializer_list<PyObject *> fields) {
    size_t i = 1;
    for (PyObject *f : fields) node::set_field(a[0], f, a[i++]);
}

// The table is stored only after every field is set. If a set_field call throws, the node keeps no
// table, native() returns null for it, and it is substituted through Python.
nb::object init_node(const Args &a, std::initializer_list<PyObject *> fields, const node::NodeVTable *vt) {
    set_fields(a, fields);
    node::set_vtable(a[0], vt);
    return nb::none();
}

// An exact polynomial gives its constant natively. Any other object, such as a subclass or a
// duck-typed one, is asked for its `constant` attribute through Python.
nb::object constant(nb::handle p) {
    if (poly::is_exact(p)) return poly::constant(p);
    static PyObject *attr = node::key("constant");
    return steal(PyObject_GetAttr(p.ptr(), attr));
}

bool has_terms(nb::handle p) { return poly::has_terms(p); }

void add(nb::handle acc, nb::handle other) { poly::add(acc, other); }

void mul(nb::handle acc, nb::handle other) { poly::mul(acc, other); }

void power(nb::handle p, nb::handle exponent) {
    // The conversion runs before either branch, so a bad exponent raises while `p` is still
    // unchanged, even on the Python path that passes the original `exponent`.
    double e = as_double(exponent);
    if (poly::is_exact(p)) {
        poly::power(p, e);
        return;
    }
    static PyObject *meth = node::key("power");
    call_method(p, meth, {exponent});
}

nb::object make_constant(nb::handle value) { return poly::make_constant(value); }

ConstantOperand::ConstantOperand(nb::handle child, nb::handle var_map, nb::handle problem_data) {
    // node::constant leaves either the constant (true) or the polynomial (false) in `value_`. On
    // false the polynomial moves to `poly_` and `value_` is emptied, so exactly one of the two is
    // set.
    if (!node::constant(child, var_map, problem_data, value_)) {
        poly_ = std::move(value_);
        value_ = nb::object();
    }
}

nb::object ConstantOperand::value() {
    // The constant is read from the polynomial on the first call only and kept for later calls.
    if (!value_.is_valid()) value_ = constant(poly_);
    return value_;
}

// When the constant came without a polynomial, no polynomial was built, and this answers false.
bool ConstantOperand::has_terms() const { return poly_.is_valid() && ops::has_terms(poly_); }

// For example, what "the exponent must be a number" and a node whose text is "x[0]" give "the
// exponent must be a number, but x[0] depends on decision variables".
void raise_not_constant(const std::string &what, nb::handle node) {
    std::string msg = what + ", but ";
    PyObject *s = PyObject_Str(node.ptr());
    const char *c = s ? PyUnicode_AsUTF8(s) : nullptr;
    if (c) {
        msg += c;
    } else {
        // the node's text only helps the reader; failing to make it must not
        // hide the error itself
        PyErr_Clear();
        msg += "an operand";
    }
    Py_XDECREF(s);
    msg += " depends on decision variables";
    raise_substitute_error(msg);
}

nb::object Kinds::define(nb::handle m, const char *module, const char *enum_name,
                         std::initializer_list<const char *> names) {
    // The three vectors are filled in step, so index i names the same member in `members`, `lower`
    // and `upper`. The released references stay owned by the vectors for the process. For example,
    // "POW" is stored with "pow" as its lower-case name.
    nb::object e = make_enum(module, enum_name, names);
    for (const char *n : names) {
        members.push_back(steal(PyObject_GetAttrString(e.ptr(), n)).release().ptr());
        nb::object up = str(n);
        lower.push_back(steal(PyObject_CallMethod(up.ptr(), "lower", nullptr)).release().ptr());
        upper.push_back(up.release().ptr());
    }
    bind(m, enum_name, e);
    return e;
}

// Only identity is compared here, so no Python code runs.
int Kinds::identify(nb::handle kind) const {
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i] == kind.ptr()) return (int)i;
    return -1;
}

int Kinds::match(nb::handle kind) const {
    // A member equals only itself, so being a member decides at once.
    int i = identify(kind);
    if (i >= 0) return i;
    // This fallback calls `==`, which may run the kind's own __eq__; the first equal member in
    // declaration order wins.
    for (size_t j = 0; j < members.size(); ++j)
        if (truth(steal(PyObject_RichCompare(kind.ptr(), members[j], Py_EQ)))) return (int)j;
    return -1;
}

int Kinds::find(nb::handle kind, size_t count) const {
    // The limit is the smaller of `count` and the number of members; for example, `count` 2 checks
    // members 0 and 1 only.
    for (size_t i = 0; i < count && i < members.size(); ++i)
        if (members[i] == kind.ptr() || truth(steal(PyObject_RichCompare(kind.ptr(), members[i], Py_EQ))))
            return (int)i;
    return -1;
}

nb::object Kinds::name_of(nb::handle kind, bool lower_case) const {
    int i = identify(kind);
    if (i >= 0) return nb::borrow(lower_case ? lower[i] : upper[i]);
    // A kind that is not a member must have a `name` attribute; its lower() is called only when
    // `lower_case` is set.
    nb::object name = steal(PyObject_GetAttrString(kind.ptr(), "name"));
    if (!lower_case) return name;
    return steal(PyObject_CallMethod(name.ptr(), "lower", nullptr));
}

nb::object concat_list(nb::handle a, nb::handle b) {
    nb::object r = steal(PyNumber_Add(a.ptr(), b.ptr()));
    // `+` on two non-lists can still succeed, for example two tuples, so the result's type is
    // checked.
    if (!PyList_CheckExact(r.ptr())) raise_expected("list", r.ptr());
    return r;
}

nb::object text(nb::handle o) {
    static PyObject *empty = node::key("");
    return steal(PyObject_Format(o.ptr(), empty));
}


nb::object str(const char *s) { return steal(PyUnicode_FromString(s)); }

nb::object join(nb::handle sep, const std::vector<nb::object> &texts) {
    nb::object list = steal(PyList_New((Py_ssize_t)texts.size()));
    for (size_t i = 0; i < texts.size(); ++i)
        PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, texts[i].inc_ref().ptr());
    return steal(PyUnicode_Join(sep.ptr(), list.ptr()));
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object list = steal(PyList_New((Py_ssize_t)parts.size()));
    Py_ssize_t i = 0;
    for (nb::handle p : parts) PyList_SET_ITEM(list.ptr(), i++, p.inc_ref().ptr());
    static PyObject *empty = node::key("");
    return steal(PyUnicode_Join(empty, list.ptr()));
}

bool truth(nb::handle o) {
    PyObject *p = o.ptr();
    // True, False and None are answered without a call; check_int raises when PyObject_IsTrue
    // fails.
    if (p == Py_True) return true;
    if (p == Py_False || p == Py_None) return false;
    return check_int(PyObject_IsTrue(p)) != 0;
}


nb::object divisor_of(nb::handle child) {
    static PyObject *a_kind = node::key("kind"), *a_left = node::key("left"), *a_right = node::key("right"),
                    *a_value = node::key("value");
    const Internals::EngineKnown &k = engine::known_nodes();
    // For example, `a / w` arrives as binary(POW, w, number(-1)), and w is returned. The node must
    // be exactly the engine's binary type with a native table; its kind is compared by identity
    // with POW.
    if (Py_TYPE(child.ptr()) != k.binary || !node::native(child.ptr())) return nb::object();
    if (node::field(child, a_kind).ptr() != k.pow) return nb::object();
    nb::object right = node::field(child, a_right);
    if (Py_TYPE(right.ptr()) != k.number || !node::native(right.ptr())) return nb::object();
    nb::object e = node::field(right, a_value);
    int overflow = 0;
    // For an exact int, -1 with no overflow means the value is -1 (bool is excluded by the exact
    // check); a float must equal -1.0 exactly. An exponent of -2 gives null.
    const bool minus_one = (PyLong_CheckExact(e.ptr()) && PyLong_AsLongAndOverflow(e.ptr(), &overflow) == -1 &&
                            !overflow) ||
                           (PyFloat_CheckExact(e.ptr()) && PyFloat_AS_DOUBLE(e.ptr()) == -1.0);
    return minus_one ? node::field(child, a_left) : nb::object();
}

}  // namespace tt::ops
