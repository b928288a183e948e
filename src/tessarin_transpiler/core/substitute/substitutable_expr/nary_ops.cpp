// MultipleOperator: the sum, product, maximum or minimum of any number of
// operands.
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "model/ops.hpp"
#include "poly/num.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.nary_ops";
enum Kind { ADD, MUL, MAX, MIN };

// Made once at load.
ops::Kinds kinds;
node::NodeVTable vtable{};
PyObject *a_operands, *a_kind;

// MAX and MIN look at the constants only; an operand with terms is refused.
nb::object extremum(nb::handle operands, const std::vector<nb::object> &results, int kind) {
    std::vector<nb::object> values;
    values.reserve(results.size());
    for (auto &r : results) values.push_back(ops::constant(r));
    for (size_t i = 0; i < results.size(); ++i) {
        if (!ops::has_terms(results[i])) continue;
        nb::object operand = nb::none();
        if (PyObject *o = PySequence_GetItem(operands.ptr(), (Py_ssize_t)i)) operand = nb::steal(o);
        else PyErr_Clear();
        ops::raise_not_constant(kind == MAX ? "MAX needs constant operands" : "MIN needs constant operands",
                                operand);
    }
    if (values.empty()) return ops::make_constant(nb::int_(0));
    // a later value replaces the current one only when strictly better, so
    // of equal values the first is kept
    int op = kind == MAX ? Py_GT : Py_LT;
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (ops::truth(steal(PyObject_RichCompare(values[i].ptr(), values[best].ptr(), op)))) best = i;
    return ops::make_constant(values[best]);
}

// One operand's result: its constant where the node gave it directly
// (`value`), else its polynomial. A divisor (see ops::divisor_of) holds what
// it divides by, and `node` is the power it stands for.
struct Operand {
    nb::object value, poly, node;
    bool divides = false;
    bool is_constant() const { return value.is_valid(); }
};

// The operands' results: most operators have a few operands, kept on the
// stack.
class Operands {
  public:
    static constexpr size_t kInline = 8;
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    Operand &operator[](size_t i) { return n_ <= kInline ? inline_[i] : heap_[i]; }
    void push_back(Operand &&r) {
        if (n_ < kInline) {
            inline_[n_++] = std::move(r);
            return;
        }
        if (n_ == kInline) {
            heap_.reserve(2 * kInline);
            for (Operand &x : inline_) heap_.push_back(std::move(x));
        }
        heap_.push_back(std::move(r));
        ++n_;
    }

  private:
    Operand inline_[kInline];
    std::vector<Operand> heap_;
    size_t n_ = 0;
};

// Substitutes the operands in order, each for its constant where it gives
// one directly (the same effects as substituting it). With `divisions` (the
// operands of a product), a factor that divides (see ops::divisor_of) is
// substituted for its divisor, the base of its power: the product divides
// by it.
void gather(nb::handle operands, nb::handle vm, nb::handle pd, Operands &rs, bool divisions) {
    ops::for_each(operands, [&](nb::handle child) {
        Operand r;
        nb::object divisor = divisions ? ops::divisor_of(child) : nb::object();
        if (divisor.is_valid()) {
            r.divides = true;
            r.node = nb::borrow(child);
        }
        nb::handle target = divisor.is_valid() ? nb::handle(divisor) : child;
        if (!node::constant(target, vm, pd, r.value)) r.poly = std::move(r.value);
        rs.push_back(std::move(r));
        return true;
    });
}

// The polynomial of an operand (a constant's: no terms, order 0), taken out.
nb::object take_poly(Operand &r) {
    if (r.poly.is_valid()) return std::move(r.poly);
    return ops::make_constant(r.value);
}

// ADD, folded into the first operand's result; constants alone add up
// without polynomials.
Operand sum(Operands &rs) {
    bool all_constant = true;
    for (size_t i = 0; i < rs.size(); ++i) all_constant = all_constant && rs[i].is_constant();
    Operand acc;
    if (all_constant) {
        acc.value = rs[0].value;
        for (size_t i = 1; i < rs.size(); ++i) acc.value = poly::add_constants(acc.value, rs[i].value);
        return acc;
    }
    acc.poly = take_poly(rs[0]);
    for (size_t i = 1; i < rs.size(); ++i) {
        nb::object other = take_poly(rs[i]);
        ops::add(acc.poly, other);
    }
    return acc;
}

// The divisor's constant, for a divisor without terms; a divisor with terms
// is refused as its power is (a polynomial has no power -1).
nb::object divisor_value(const Operand &r) {
    if (r.is_constant()) return r.value;
    if (ops::has_terms(r.poly)) {
        try {
            ops::power(r.poly, steal(PyLong_FromLong(-1)));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            nb::object where = ops::text(r.node);
            nb::object why = steal(PyObject_Str(e.value().ptr()));
            nb::object msg = steal(PyUnicode_FromFormat("%U: %U", where.ptr(), why.ptr()));
            raise_substitute_error(msg, e.value());
        }
    }
    return ops::constant(r.poly);
}

// p / d for the polynomial `p` and the divisor `r` (see ops::divisor_of): every
// coefficient and the constant divided by the divisor's constant (the
// host's true division), the order grown by the divisor's as a product
// grows it. A new polynomial of exactly our type.
nb::object divide_poly(nb::handle p, const Operand &r) {
    nb::object d = divisor_value(r);
    nb::object coeff = steal(PyDict_New());
    poly::Reader terms(p);
    for (size_t i = 0; i < terms.size(); ++i) {
        nb::object q = poly::true_divide(terms.value_object(i), d);
        check_int(PyDict_SetItem(coeff.ptr(), terms.key_object(i).ptr(), q.ptr()));
    }
    nb::object c = poly::true_divide(ops::constant(p), d);
    nb::object order = poly::order(p);
    if (!r.is_constant()) order = steal(PyNumber_Add(order.ptr(), poly::order(r.poly).ptr()));
    return poly::make_from_coeff(coeff, c, order);
}

// Whether the divisor's order adds nothing (a constant, or a polynomial of
// order 0).
bool plain_divisor(const Operand &r) {
    if (r.is_constant()) return true;
    nb::object order = poly::order(r.poly);
    return PyLong_CheckExact(order.ptr()) && PyLong_AsLong(order.ptr()) == 0;
}

// MUL, folded into the first operand's result as the polynomials' mul
// folds them; a constant operand multiplies without being wrapped in a
// polynomial where that gives the same (see poly::mul_constant_left).
Operand product(Operands &rs) {
    Operand acc;
    size_t first = 0;
    if (rs[0].divides) acc.value = nb::int_(1);  // (1 / w)
    else acc = std::move(rs[first++]);
    for (size_t i = first; i < rs.size(); ++i) {
        Operand r = std::move(rs[i]);
        if (r.divides) {
            if (acc.is_constant() && plain_divisor(r)) {
                acc.value = poly::true_divide(acc.value, divisor_value(r));
                continue;
            }
            nb::object p = acc.is_constant() ? ops::make_constant(acc.value) : std::move(acc.poly);
            acc.value = nb::object();
            acc.poly = divide_poly(p, r);
            continue;
        }
        if (acc.is_constant()) {
            if (r.is_constant()) {
                acc.value = poly::mul_constants(acc.value, r.value);
                continue;
            }
            if (poly::mul_constant_left(acc.value, r.poly)) {
                acc.value = nb::object();
                acc.poly = std::move(r.poly);
                continue;
            }
            acc.poly = take_poly(acc);
            acc.value = nb::object();
            ops::mul(acc.poly, r.poly);
            continue;
        }
        if (r.is_constant() && poly::mul_constant_right(acc.poly, r.value)) continue;
        nb::object other = take_poly(r);
        ops::mul(acc.poly, other);
    }
    return acc;
}

// The operands combined by the kind `k` (matched after they were
// substituted). With `constant` given, a sum or product of constants only is
// stored there, and null returned, instead of its polynomial.
nb::object combine(nb::handle operands, Operands &rs, int k, nb::object *constant) {
    switch (k) {
        case ADD:
        case MUL: {
            Operand acc;
            if (rs.empty()) acc.value = nb::int_(k == ADD ? 0 : 1);
            else acc = k == ADD ? sum(rs) : product(rs);
            if (!acc.is_constant()) return std::move(acc.poly);
            if (constant) {
                *constant = std::move(acc.value);
                return nb::object();
            }
            return ops::make_constant(acc.value);
        }
        case MAX:
        case MIN: {
            std::vector<nb::object> results;
            results.reserve(rs.size());
            for (size_t i = 0; i < rs.size(); ++i) results.push_back(take_poly(rs[i]));
            return extremum(operands, results, k);
        }
        default:
            raise_substitute_error("Unknown MultipleOpeKind");
    }
}

nb::object substitute_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    nb::object operands = node::field(self, a_operands);
    Operands rs;
    // (the MUL member itself, identified without running code, divides)
    gather(operands, vm, pd, rs, kinds.identify(node::field(self, a_kind)) == MUL);
    return combine(operands, rs, kinds.match(node::field(self, a_kind)), nullptr);
}

// A sum or product whose operands all give their constants directly gives
// the combined constant. Taken only for the ADD and MUL members themselves
// (identified without running code); once an operand turns out to give a
// polynomial, the substitution is finished the usual way and its
// polynomial returned.
bool native_constant(PyObject *self, PyObject *vm, PyObject *pd, nb::object &out) {
    nb::object operands = node::field(self, a_operands);
    if (!PyList_CheckExact(operands.ptr())) return false;
    int kind = kinds.identify(node::field(self, a_kind));
    if (kind != ADD && kind != MUL) return false;
    Operands rs;
    gather(operands, vm, pd, rs, kind == MUL);
    nb::object constant;
    nb::object p = combine(operands, rs, kinds.match(node::field(self, a_kind)), &constant);
    if (constant.is_valid()) {
        out = std::move(constant);
        return true;
    }
    out = std::move(p);
    return false;
}

// --- methods

nb::object m_init(nb::handle, const Args &a) { return ops::init_node(a, {a_operands, a_kind}, &vtable); }

nb::object m_operation(nb::handle, const Args &a) {
    int k = kinds.match(node::field(a[0], a_kind));
    if (k != ADD && k != MUL) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw_py();
    }
    nb::object acc = nb::int_(k == ADD ? 0 : 1);
    ops::for_each(a[1], [&](nb::handle v) {
        acc = steal(k == ADD ? PyNumber_Add(acc.ptr(), v.ptr()) : PyNumber_Multiply(acc.ptr(), v.ptr()));
        return true;
    });
    return acc;
}

nb::object m_extract(nb::handle, const Args &a) {
    nb::object out = node::extract_self(a[0], a[1]);
    ops::for_each(node::field(a[0], a_operands), [&](nb::handle child) {
        node::extend(out, node::extract(child, a[1]));
        return true;
    });
    return out;
}

nb::object m_str(nb::handle, const Args &a) {
    nb::object operands = node::field(a[0], a_operands);
    nb::object kind = node::field(a[0], a_kind);
    std::vector<nb::object> texts;
    ops::for_each(operands, [&](nb::handle child) {
        texts.push_back(ops::str_of(child));
        return true;
    });
    int k = kinds.find(kind, MUL + 1);  // ADD or MUL have a sign
    if (k >= 0) return ops::concat({ops::str("("), ops::join(ops::str(k == ADD ? "+" : "*"), texts), ops::str(")")});
    nb::object kname = steal(PyObject_GetAttrString(kind.ptr(), "name"));
    return ops::concat({kname, ops::str("("), ops::join(ops::str(", "), texts), ops::str(")")});
}

}  // namespace

NB_MODULE(nary_ops, m) {
    a_operands = node::key("operands");
    a_kind = node::key("kind");
    nb::object base = ops::import_common(m, ops::kPoly | ops::kError).expr;

    kinds.define(m, kModule, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"});

    nb::object cls = node::make_type(m, "MultipleOperator", base,
                                    "The sum, product, maximum or minimum of any number of operands.");
    vtable.type = (PyTypeObject *)cls.ptr();
    vtable.substitute = ops::native_substitute<substitute_impl>;
    vtable.constant = native_constant;

    def(cls, {"__init__", nullptr, {arg("self"), arg("operands", Req::List), arg("kind")}, m_init, nullptr,
              {{"operands", "list[SubstitutableExpr]"}, {"kind", "MultipleOpeKind"}, {"return", "None"}}});
    def(cls, {"operation", nullptr, {arg("self"), arg("values", Req::List)}, m_operation, nullptr,
              {{"values", "list[float]"}, {"return", "float"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<substitute_impl>, nullptr,
              {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, m_extract, nullptr,
              {{"return", "list[SubstitutableExpr]"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_str, nullptr, {{"return", "str"}}});
}
