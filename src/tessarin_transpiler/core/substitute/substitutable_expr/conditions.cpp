// Condition nodes: comparisons of two expressions' constants and the
// logical and / or / exclusive or of conditions.
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "model/ops.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

// The module path handed to each `kinds.define` call at load, next to the enum's own name.
constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.conditions";

// Made once at load.
PyObject *a_left, *a_right, *a_kind, *a_terms, *a_extract_expr;
// Filled at load through `release()`, so the module keeps its reference for the process's lifetime
// and every later init can call it.
nb::handle condition_init;  // SubstitutableCondition.__init__

// The base `__init__` is called with `self` alone. Each init here calls it after its own fields
// are set.
void run_base_init(nb::handle self) { ops::call(condition_init, {self}); }

// --- comparisons

// What tells the two comparison classes apart.
struct Comparison {
    // Looked up against the node's `kind`. A match gives index 0 or 1, and that index picks the
    // entry in `ops` and `signs` below.
    ops::Kinds kinds;
    int ops[2];              // Py_EQ / Py_LE, or Py_NE / Py_LT
    const char *signs[2];
    // Passed to `raise_substitute_error` when the node's kind matches no member of `kinds`.
    const char *unknown;     // message for a kind that is no member
    // Filled by `define_comparison` at load and attached to each instance by `m_cmp_init`.
    node::NodeVTable vtable{};
};
// Index 0 pairs with `EQUAL` and index 1 with `LESSTHANEQUAL`, following the name order given to
// `kinds.define` at load. So `EQUAL` compares with `Py_EQ` and prints "==".
Comparison constraint{{}, {Py_EQ, Py_LE}, {"==", "<="}, "Unknown ConstraintKind"};
Comparison other{{}, {Py_NE, Py_LT}, {"!=", "<"}, "Unknown OtherConstraintKind"};

// `Py_LT`, and any op besides the three named cases, falls to the `default` branch and compares
// with `<`.
template <class T>
bool compare_values(T l, T r, int op) {
    switch (op) {
        case Py_EQ: return l == r;
        case Py_NE: return l != r;
        case Py_LE: return l <= r;
        default: return l < r;
    }
}

// Substitutes both sides and compares their constants; the result is what the
// comparison gives (a truth value for numbers).
nb::object compare(const Comparison &c, nb::handle self, nb::handle vm, nb::handle pd) {
    // Both sides are substituted before the kind is matched. A failing substitution is therefore
    // reported ahead of an unknown kind or a non-constant side.
    nb::object left_node = node::field(self, a_left);
    ops::ConstantOperand left(left_node, vm, pd);
    nb::object right_node = node::field(self, a_right);
    ops::ConstantOperand right(right_node, vm, pd);
    nb::object lc = left.value();
    nb::object rc = right.value();
    // A negative index means no member matched.
    int k = c.kinds.match(node::field(self, a_kind));
    if (k < 0) raise_substitute_error(c.unknown);
    // If both sides have terms, only the left node is named in the error.
    if (left.has_terms() || right.has_terms()) {
        std::string what = std::string("Comparison ") + c.signs[k] + " needs constant sides";
        ops::raise_not_constant(what, left.has_terms() ? left_node : right_node);
    }
    PyObject *l = lc.ptr(), *r = rc.ptr();
    // Two exact floats are compared as C doubles, skipping Python's rich comparison.
    if (PyFloat_CheckExact(l) && PyFloat_CheckExact(r))
        return nb::borrow(compare_values(PyFloat_AS_DOUBLE(l), PyFloat_AS_DOUBLE(r), c.ops[k]) ? Py_True : Py_False);
    // Two exact ints take the C++ path only when both borrowed numbers carry `Tag::Int`. Any other
    // tag falls through to the general comparison below.
    if (PyLong_CheckExact(l) && PyLong_CheckExact(r)) {
        const poly::Num a = poly::num_borrow(l), b = poly::num_borrow(r);
        if (a.tag == poly::Tag::Int && b.tag == poly::Tag::Int)
            return nb::borrow(compare_values(a.i, b.i, c.ops[k]) ? Py_True : Py_False);
    }
    // The general path returns whatever the operands' own comparison gives, which need not be a
    // bool.
    return steal(PyObject_RichCompare(l, r, c.ops[k]));
}

// The template binds the `Comparison` at compile time, so one plain function per class can sit in
// a vtable slot.
template <Comparison &C>
nb::object cmp_substitute(nb::handle self, nb::handle vm, nb::handle pd) {
    return compare(C, self, vm, pd);
}
template <Comparison &C>
int cmp_native_test(PyObject *self, PyObject *vm, PyObject *pd) {
    // `guard_test` wraps the comparison, and `ops::truth` turns its result into the int the
    // vtable's test slot returns.
    return ops::guard_test([&] { return ops::truth(compare(C, self, vm, pd)); });
}

// Sets only `left` and `right` and attaches no vtable, so a bare `CompareCondition` has no native
// table.
nb::object m_compare_init(nb::handle, const Args &a) {
    ops::set_fields(a, {a_left, a_right});
    run_base_init(a[0]);
    return nb::none();
}

template <Comparison &C>
nb::object m_cmp_init(nb::handle, const Args &a) {
    // `kind` is a[3], after `left` and `right`, matching the argument order declared in
    // `define_comparison`.
    node::set_field(a[0], a_kind, a[3]);
    node::set_field(a[0], a_left, a[1]);
    node::set_field(a[0], a_right, a[2]);
    run_base_init(a[0]);
    // The vtable is attached last, after the base `__init__` has run.
    node::set_vtable(a[0], &C.vtable);
    return nb::none();
}

nb::object m_cmp_extract_expr(nb::handle, const Args &a) {
    // Each side goes through `node::extract` with the same `check` (a[1]). The left side's results
    // come first in the list.
    nb::object left = node::extract(node::field(a[0], a_left), a[1]);
    nb::object right = node::extract(node::field(a[0], a_right), a[1]);
    return ops::concat_list(left, right);
}

template <Comparison &C>
nb::object m_cmp_str(nb::handle, const Args &a) {
    nb::object kind = node::field(a[0], a_kind);
    // Unlike substitution, an unknown kind does not raise here: it prints as its own `str`. For
    // example, kind `EQUAL`, left `x` and right `3` give "(x == 3)".
    int k = C.kinds.find(kind, 2);
    nb::object sign = k >= 0 ? ops::str(C.signs[k]) : ops::str_of(kind);
    nb::object left = ops::str_of(node::field(a[0], a_left));
    nb::object right = ops::str_of(node::field(a[0], a_right));
    return ops::concat({ops::str("("), left, ops::str(" "), sign, ops::str(" "), right, ops::str(")")});
}

template <Comparison &C>
nb::object define_comparison(nb::handle m, const char *name, nb::handle base, const char *kind_type,
                             const char *doc) {
    nb::object cls = node::make_type(m, name, base, doc);
    // The class object becomes the table's `type`, so only instances of exactly this class take
    // the native path.
    C.vtable.type = (PyTypeObject *)cls.ptr();
    C.vtable.substitute = ops::native_substitute<cmp_substitute<C>>;
    C.vtable.test = cmp_native_test<C>;
    def(cls, {"__init__", nullptr, {arg("self"), arg("left"), arg("right"), arg("kind")}, m_cmp_init<C>, nullptr,
              {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"kind", kind_type},
               {"return", "None"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<cmp_substitute<C>>,
              nullptr, {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "bool"}}});
    def(cls, {"extract_expr", nullptr, {arg("self"), arg("check")}, m_cmp_extract_expr, nullptr,
              {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list[SubstitutableExpr]"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_cmp_str<C>, nullptr, {{"return", "str"}}});
    return cls;
}

// --- logical operator

enum Logic { AND, OR, XOR };
// Indices follow the `Logic` enum through the name order at load: `AND` is 0, `OR` is 1, `XOR` is
// 2.
ops::Kinds logic_kinds;
node::NodeVTable logic_vtable{};

nb::object terms_of(nb::handle self) { return node::field(self, a_terms); }

int logic_kind(nb::handle self) {
    int k = logic_kinds.match(node::field(self, a_kind));
    if (k < 0) raise_substitute_error("Unknown ConditionOperatorKind");
    return k;
}

// AND stops at the first term that fails, OR at the first that holds.
bool short_circuit(int k, nb::handle self, nb::handle vm, nb::handle pd) {
    // `stop_on` is the test result that ends the scan: false for AND, true for OR.
    bool stop_on = (k == OR);
    bool found = false;
    ops::for_each(terms_of(self), [&](nb::handle term) {
        // Each term is tested through `node::test`, not substituted. The lambda's `false` return
        // stops the loop.
        if (node::test(term, vm, pd) == stop_on) {
            found = true;
            return false;
        }
        return true;
    });
    // For OR over [false, true, false], the second term stops the scan and the result is true.
    // With no terms nothing is found, so AND gives true and OR gives false.
    return found ? stop_on : !stop_on;
}

// Every term substituted, then their results combined left to right with ^.
nb::object exclusive_or(nb::handle self, nb::handle vm, nb::handle pd) {
    // XOR never short-circuits: every term is substituted, in order, before any result is
    // combined.
    std::vector<nb::object> results;
    ops::for_each(terms_of(self), [&](nb::handle term) {
        results.push_back(node::substitute(term, vm, pd));
        return true;
    });
    // no terms: no term holds, an even count
    if (results.empty()) return nb::borrow(Py_False);
    // A single term's result is returned as is. Since `^` on Python bools gives a bool, [True,
    // True, True] yields True.
    nb::object acc = results[0];
    for (size_t i = 1; i < results.size(); ++i) acc = steal(PyNumber_Xor(acc.ptr(), results[i].ptr()));
    return acc;
}

nb::object logic_substitute(nb::handle self, nb::handle vm, nb::handle pd) {
    int k = logic_kind(self);
    // The kind is matched before any term is touched, so an unknown kind raises without evaluating
    // a term.
    if (k == XOR) return exclusive_or(self, vm, pd);
    return nb::borrow(short_circuit(k, self, vm, pd) ? Py_True : Py_False);
}

// Mirrors `logic_substitute`, but XOR's combined result is reduced to a truth value with
// `ops::truth`.
int logic_native_test(PyObject *self, PyObject *vm, PyObject *pd) {
    return ops::guard_test([&] {
        int k = logic_kind(self);
        if (k == XOR) return ops::truth(exclusive_or(self, vm, pd));
        return short_circuit(k, self, vm, pd);
    });
}

nb::object m_logic_init(nb::handle, const Args &a) {
    // `terms` comes before `kind`, following the argument order declared at load.
    ops::set_fields(a, {a_terms, a_kind});
    run_base_init(a[0]);
    node::set_vtable(a[0], &logic_vtable);
    return nb::none();
}

nb::object m_logic_extract_expr(nb::handle, const Args &a) {
    // Each term's Python `extract_expr` method is called, so an override on a term's class is
    // used. The results are appended in term order.
    nb::object out = steal(PyList_New(0));
    ops::for_each(terms_of(a[0]), [&](nb::handle term) {
        node::extend(out, ops::call_method(term, a_extract_expr, {a[1]}));
        return true;
    });
    return out;
}

nb::object m_logic_str(nb::handle, const Args &a) {
    static const char *words[] = {"AND", "OR", "XOR"};
    nb::object kind = node::field(a[0], a_kind);
    // As with comparisons, an unknown kind prints as its own `str`. For example, terms `a` and `b`
    // under `OR` give "(a OR b)".
    int k = logic_kinds.find(kind, 3);
    nb::object word = k >= 0 ? ops::str(words[k]) : ops::str_of(kind);
    nb::object sep = ops::concat({ops::str(" "), word, ops::str(" ")});
    std::vector<nb::object> texts;
    ops::for_each(terms_of(a[0]), [&](nb::handle term) {
        texts.push_back(ops::str_of(term));
        return true;
    });
    return ops::concat({ops::str("("), ops::join(sep, texts), ops::str(")")});
}

}  // namespace

NB_MODULE(conditions, m) {
    a_left = node::key("left");
    a_right = node::key("right");
    a_kind = node::key("kind");
    a_terms = node::key("terms");
    a_extract_expr = node::key("extract_expr");
    // `base` is the condition base from the shared imports. All three classes below derive from
    // it.
    nb::object base = ops::import_common(m, ops::kCondition | ops::kError).condition;
    ops::bind(m, "InstanceData", import_attr("tessarin_transpiler.core.problem_data", "InstanceData"));
    // Read from `base` itself, not from each instance's class, so `run_base_init` always calls the
    // base's `__init__`.
    condition_init = steal(PyObject_GetAttrString(base.ptr(), "__init__")).release();

    nb::object compare_cls = node::make_type(m, "CompareCondition", base,
                                                 "Base of the comparisons of two expressions.");
    def(compare_cls, {"__init__", nullptr, {arg("self"), arg("left"), arg("right")}, m_compare_init, nullptr,
                      {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"return", "None"}}});

    // The order of the names fixes each member's index, and so which `ops` and `signs` entry it
    // selects.
    constraint.kinds.define(m, kModule, "ConstraintKind", {"EQUAL", "LESSTHANEQUAL"});
    other.kinds.define(m, kModule, "OtherConstraintKind", {"NOTEQUAL", "LESSTHAN"});
    define_comparison<constraint>(m, "ConstraintCondition", compare_cls, "ConstraintKind",
                                  "Equality or less-or-equal of the constants of two expressions.");
    define_comparison<other>(m, "OtherConstraintCondition", compare_cls, "OtherConstraintKind",
                             "Not-equal or strictly-less of the constants of two expressions.");

    logic_kinds.define(m, kModule, "ConditionOperatorKind", {"AND", "OR", "XOR"});
    nb::object cls = node::make_type(m, "ConditionOperator", base,
                                    "The logical and, or or exclusive or of conditions.");
    // The vtable is complete before any instance can exist, because `m_logic_init` attaches it to
    // each new node.
    logic_vtable.type = (PyTypeObject *)cls.ptr();
    logic_vtable.substitute = ops::native_substitute<logic_substitute>;
    logic_vtable.test = logic_native_test;
    def(cls, {"__init__", nullptr, {arg("self"), arg("terms", Req::List), arg("kind")}, m_logic_init, nullptr,
              {{"terms", "list[SubstitutableCondition]"}, {"kind", "ConditionOperatorKind"}, {"return", "None"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<logic_substitute>,
              nullptr, {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "bool"}}});
    def(cls, {"extract_expr", nullptr, {arg("self"), arg("check")}, m_logic_extract_expr, nullptr,
              {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list[SubstitutableExpr]"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_logic_str, nullptr, {{"return", "str"}}});
}
