// MultipleOperator: the sum, product, maximum or minimum of any number of
// operands.
#include "tt/function.hpp"
#include "tt/node.hpp"
#include "tt/ops.hpp"
#include "tt/pyutil.hpp"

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

// The operands' polynomials combined by the kind `k` (matched after they
// were substituted).
nb::object combine(nb::handle operands, std::vector<nb::object> &results, int k) {
    switch (k) {
        case ADD:
        case MUL: {
            if (results.empty()) return ops::make_constant(nb::int_(k == ADD ? 0 : 1));
            // fold into the first operand's own fresh result
            nb::object acc = results[0];
            for (size_t i = 1; i < results.size(); ++i) {
                if (k == ADD) ops::add(acc, results[i]);
                else ops::mul(acc, results[i]);
                results[i] = nb::object();
            }
            return acc;
        }
        case MAX:
        case MIN:
            return extremum(operands, results, k);
        default:
            raise_substitute_error("Unknown MultipleOpeKind");
    }
}

nb::object substitute_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    nb::object operands = node::field(self, a_operands);
    std::vector<nb::object> results;
    if (PyList_CheckExact(operands.ptr())) results.reserve((size_t)PyList_GET_SIZE(operands.ptr()));
    ops::for_each(operands, [&](nb::handle child) {
        results.push_back(node::substitute(child, vm, pd));
        return true;
    });
    return combine(operands, results, kinds.match(node::field(self, a_kind)));
}

// A sum whose operands all give their constants directly is the sum of those
// constants, added left to right as the polynomials' `add` adds them. Taken
// only for the ADD member itself (identified without running code); once
// an operand turns out to give a polynomial, the substitution is finished the
// usual way and its polynomial returned.
bool native_constant(PyObject *self, PyObject *vm, PyObject *pd, nb::object &out) {
    nb::object operands = node::field(self, a_operands);
    if (!PyList_CheckExact(operands.ptr()) || kinds.identify(node::field(self, a_kind)) != ADD) return false;
    std::vector<nb::object> values, polys;  // per operand: its constant, or else its polynomial
    values.reserve((size_t)PyList_GET_SIZE(operands.ptr()));
    polys.reserve((size_t)PyList_GET_SIZE(operands.ptr()));
    bool all_constant = true;
    ops::for_each(operands, [&](nb::handle child) {
        nb::object r;
        bool is_constant = node::constant(child, vm, pd, r);
        all_constant = all_constant && is_constant;
        values.push_back(is_constant ? r : nb::object());
        polys.push_back(is_constant ? nb::object() : r);
        return true;
    });
    int k = kinds.match(node::field(self, a_kind));
    if (all_constant && k == ADD) {
        if (values.empty()) {
            out = nb::int_(0);
            return true;
        }
        nb::object acc = values[0];
        for (size_t i = 1; i < values.size(); ++i) acc = steal(PyNumber_Add(acc.ptr(), values[i].ptr()));
        out = acc;
        return true;
    }
    // the polynomials a constant stands for: no terms, order 0
    for (size_t i = 0; i < polys.size(); ++i)
        if (!polys[i].is_valid()) polys[i] = ops::make_constant(values[i]);
    values.clear();
    out = combine(operands, polys, k);
    return false;
}

nb::object native_substitute(PyObject *self, PyObject *vm, PyObject *pd) {
    return substitute_impl(self, vm, pd);
}

// --- methods

nb::object m_init(nb::handle, const Args &a) {
    node::set_field(a[0], a_operands, a[1]);
    node::set_field(a[0], a_kind, a[2]);
    node::set_vtable(a[0], &vtable);
    return nb::none();
}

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

nb::object m_substitute(nb::handle, const Args &a) { return substitute_impl(a[0], a[1], a[2]); }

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
    auto equals = [&](int member) {
        return kinds.identify(kind) == member ||
               ops::truth(steal(PyObject_RichCompare(kind.ptr(), kinds.members[member], Py_EQ)));
    };
    if (equals(ADD)) return ops::concat({ops::str("("), ops::join(ops::str("+"), texts), ops::str(")")});
    if (equals(MUL)) return ops::concat({ops::str("("), ops::join(ops::str("*"), texts), ops::str(")")});
    nb::object kname = steal(PyObject_GetAttrString(kind.ptr(), "name"));
    return ops::concat({kname, ops::str("("), ops::join(ops::str(", "), texts), ops::str(")")});
}

}  // namespace

NB_MODULE(nary_ops, m) {
    a_operands = node::key("operands");
    a_kind = node::key("kind");
    nb::object base = import_attr(node::kBaseModule, "SubstitutableExpr");
    check_int(PyObject_SetAttrString(m.ptr(), "SubstitutableExpr", base.ptr()));
    check_int(PyObject_SetAttrString(
        m.ptr(), "SubstitutedExpression",
        import_attr("tessarin_transpiler.core.substitute.poly_form", "SubstitutedExpression").ptr()));
    check_int(PyObject_SetAttrString(m.ptr(), "SubstituteError",
                                     import_attr("tessarin_transpiler.exceptions", "SubstituteError").ptr()));

    nb::object kind_enum = kinds.create(kModule, "MultipleOpeKind", {"ADD", "MUL", "MAX", "MIN"});
    check_int(PyObject_SetAttrString(m.ptr(), "MultipleOpeKind", kind_enum.ptr()));

    nb::object cls = node::make_type(m, "MultipleOperator", base,
                                    "The sum, product, maximum or minimum of any number of operands.");
    vtable.type = (PyTypeObject *)cls.ptr();
    vtable.substitute = native_substitute;
    vtable.constant = native_constant;

    def(cls, {"__init__", nullptr, {arg("self"), arg("operands", Req::List), arg("kind")}, m_init, nullptr,
              {{"operands", "list[SubstitutableExpr]"}, {"kind", "MultipleOpeKind"}, {"return", "None"}}});
    def(cls, {"operation", nullptr, {arg("self"), arg("values", Req::List)}, m_operation, nullptr,
              {{"values", "list[float]"}, {"return", "float"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, m_substitute, nullptr,
              {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, m_extract, nullptr,
              {{"return", "list[SubstitutableExpr]"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_str, nullptr, {{"return", "str"}}});
}
