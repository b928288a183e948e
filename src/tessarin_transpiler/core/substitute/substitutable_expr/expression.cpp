// The node base: SubstitutableExpr, SubstitutableCondition, the constant
// node Number, the always-true TrueCondition and Subtraction (what `a - b`
// on two expression nodes builds).
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

namespace nb = nanobind;
using namespace tt;

namespace {

// Given to `make_function` as the module of each predicate that `extract_type` builds.
constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.expression";

// Made at load. `k_substitute_hook` is the method name `base_substitute` calls when it takes the
// Python route.
PyObject *k_value, *k_left, *k_right, *k_substitute_hook;
// Set at load and used by `__sub__` to build the difference node.
PyTypeObject *subtraction_type;

// Each table is filled at load. `number_vt` also has a constant slot, `subtraction_vt` only a
// substitute slot, and `true_vt` only a test slot.
node::NodeVTable number_vt{}, subtraction_vt{}, true_vt{};

// Shared by each `_substitute` and `substitute` of expression nodes, through `substitute_spec`.
const std::vector<std::pair<const char *, const char *>> kSubstituteAnn = {
    {"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}};
// The condition variant: substitution yields a truth value.
const std::vector<std::pair<const char *, const char *>> kTestAnn = {
    {"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "bool"}};
const std::vector<std::pair<const char *, const char *>> kExtractAnn = {
    {"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list[SubstitutableExpr]"}};

// ------------------------------------------------------------ both bases

nb::object base_init(nb::handle, const Args &) { return nb::none(); }

// substitute(var_map, problem_data): the node's own `_substitute`. A node
// whose type is exactly its native implementation's runs it in C++; any
// other (a Python subclass, which may override `_substitute`) calls it
// through Python.
nb::object base_substitute(nb::handle, const Args &a) {
    PyObject *self = a[0].ptr();
    // The native route is tried only when the node has a table. It is used only if `run_native`
    // reports success, and any other case falls through to the Python method.
    if (const node::NodeVTable *vt = node::native(self)) {
        nb::object out;
        if (node::run_native(vt, self, a[1].ptr(), a[2].ptr(), out)) return out;
    }
    PyObject *args[] = {self, a[1].ptr(), a[2].ptr()};
    // `self` is the first of the three vectorcall arguments, so this calls
    // `self._substitute(var_map, problem_data)`.
    return steal(PyObject_VectorcallMethod(k_substitute_hook, args, 3, nullptr));
}

// The text of a field value: lists and tuples show their items' texts.
std::string value_text(PyObject *v) {
    // Only exact lists and tuples are expanded. Subclasses of either, and all other values, use
    // `to_string` whole.
    bool is_list = PyList_CheckExact(v), is_tuple = PyTuple_CheckExact(v);
    if (!is_list && !is_tuple) return to_string(v);
    nb::object fast = steal(PySequence_Fast(v, ""));
    std::string s = is_list ? "[" : "(";
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += to_string(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    }
    // A one-item tuple keeps its trailing comma, so a field holding `(5,)` shows as "(5,)", not
    // "(5)".
    if (is_tuple && n == 1) s += ",";
    return s + (is_list ? "]" : ")");
}

// The text of a node without a text of its own: its class name and fields,
// as in ArrayLength(array=d, axis=0).
nb::object base_str(nb::handle, const Args &a) {
    PyObject *self = a[0].ptr();
    std::string s = Py_TYPE(self)->tp_name;
    s += "(";
    // A node without a field dict, or a non-node, prints as its bare "Name()".
    PyObject *d = node::is_node(self) ? ((node::NodeObject *)self)->dict : nullptr;
    if (d) {
        bool first = true;
        for_each_item(d, [&](PyObject *k, PyObject *v) {
            if (!first) s += ", ";
            first = false;
            s += to_string(k) + "=" + value_text(v);
        });
    }
    s += ")";
    return steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size()));
}

// The state copies and pickles carry: the fields. A copy has no native
// table and takes the Python route, with the same results.
nb::object base_getstate(nb::handle, const Args &a) {
    PyObject *self = a[0].ptr();
    // `nb::borrow` hands back the node's own dict object, not a copy of it.
    PyObject *d = node::is_node(self) ? ((node::NodeObject *)self)->dict : nullptr;
    // With no dict there is no state, and `None` is returned.
    if (!d) return nb::none();
    return nb::borrow(d);
}

// ------------------------------------------------------ expression base

nb::object expr_extract(nb::handle, const Args &a) { return node::extract_self(a[0], a[1]); }

// The predicate of extract_type: an instance of `cls` for which `check`
// (when given) holds. `closure` is the tuple (cls, check).
nb::object type_predicate(nb::handle closure, const Args &a) {
    // The tuple packed by `expr_extract_type`. `check` is `None` when the caller gave none.
    PyObject *cls = PyTuple_GET_ITEM(closure.ptr(), 0);
    PyObject *check = PyTuple_GET_ITEM(closure.ptr(), 1);
    // Non-instances are rejected first, so `check` only ever sees instances of `cls`.
    if (!check_int(PyObject_IsInstance(a[0].ptr(), cls))) return nb::borrow(Py_False);
    if (check == Py_None) return nb::borrow(Py_True);
    // `check`'s own result is returned, not converted to a bool.
    return steal(PyObject_CallOneArg(check, a[0].ptr()));
}

nb::object expr_extract_type(nb::handle, const Args &a) {
    // The closure holds `cls` and `check` side by side for `type_predicate` to read back.
    nb::object closure = steal(PyTuple_Pack(2, a[1].ptr(), a[2].ptr()));
    // A fresh predicate function is made on each call and handed to `node::extract` over this
    // subtree.
    nb::object pred = make_function({"extract_type_check", nullptr, {arg("node")}, type_predicate}, kModule, closure);
    return node::extract(a[0], pred);
}

nb::object expr_sub(nb::handle, const Args &a) {
    // Returning `NotImplemented` for a right side that is not an expression node lets Python try
    // the other operand's reflected method. If there is none, Python raises `TypeError`.
    if (!PyObject_TypeCheck(a[1].ptr(), node::expr_base())) return nb::borrow(Py_NotImplemented);
    // Calling the type runs `Subtraction.__init__`, so the new node gets its fields and native
    // table.
    return steal(PyObject_CallFunctionObjArgs((PyObject *)subtraction_type, a[0].ptr(), a[1].ptr(), nullptr));
}

// ---------------------------------------------------------------- Number

nb::object number_init(nb::handle, const Args &a) {
    node::set_field(a[0], k_value, a[1]);
    node::set_vtable(a[0], &number_vt);
    return nb::none();
}

// The variable map and instance data are ignored: a constant substitutes to itself as a
// polynomial.
nb::object number_native(PyObject *self, PyObject *, PyObject *) {
    return poly::make_constant(node::field(self, k_value));
}

// The constant without the polynomial: the value itself.
bool number_constant(PyObject *self, PyObject *, PyObject *, nb::object &out) {
    // The constant slot skips building the polynomial and returns the stored value directly.
    out = node::field(self, k_value);
    return true;
}

// Shares the native body, so the Python and C++ routes give the same polynomial.
nb::object number_substitute(nb::handle, const Args &a) { return number_native(a[0].ptr(), nullptr, nullptr); }

nb::object number_str(nb::handle, const Args &a) {
    return steal(PyObject_Str(node::field(a[0], k_value).ptr()));
}

// ----------------------------------------------------------- Subtraction

nb::object subtraction_init(nb::handle, const Args &a) {
    // `left` is a[1] and `right` is a[2], as in `Subtraction(self, other)` from `expr_sub`.
    node::set_field(a[0], k_left, a[1]);
    node::set_field(a[0], k_right, a[2]);
    node::set_vtable(a[0], &subtraction_vt);
    return nb::none();
}

// left's polynomial minus right's; left is substituted first.
nb::object subtraction_native(PyObject *self, PyObject *vm, PyObject *pd) {
    // Left is substituted before right, so an error in the left subtree is the one reported.
    nb::object left = node::substitute(node::field(self, k_left), vm, pd);
    nb::object right = node::substitute(node::field(self, k_right), vm, pd);
    // After `poly::sub`, `left` holds the difference and is returned.
    poly::sub(left, right);
    return left;
}

nb::object subtraction_substitute(nb::handle, const Args &a) {
    return subtraction_native(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

nb::object subtraction_extract(nb::handle, const Args &a) {
    // The order is self first, then the left subtree, then the right subtree.
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], k_left), a[1]));
    node::extend(out, node::extract(node::field(a[0], k_right), a[1]));
    return out;
}

nb::object subtraction_str(nb::handle, const Args &a) {
    // Each side uses its own `str`, so nesting shows as nested parentheses, e.g. "((a - b) - c)".
    nb::object l = steal(PyObject_Str(node::field(a[0], k_left).ptr()));
    nb::object r = steal(PyObject_Str(node::field(a[0], k_right).ptr()));
    return steal(PyUnicode_FromFormat("(%U - %U)", l.ptr(), r.ptr()));
}

// --------------------------------------------------------- TrueCondition

nb::object true_init(nb::handle, const Args &a) {
    // `TrueCondition` has no fields: only its native table is attached.
    node::set_vtable(a[0], &true_vt);
    return nb::none();
}

// The test slot always reports that the condition holds.
int true_native(PyObject *, PyObject *, PyObject *) { return 1; }

nb::object true_substitute(nb::handle, const Args &) { return nb::borrow(Py_True); }
// It has no subexpressions, so extraction always gives an empty list.
nb::object true_extract_expr(nb::handle, const Args &) { return steal(PyList_New(0)); }
nb::object true_str(nb::handle, const Args &) { return steal(PyUnicode_FromString("True")); }

// `condition` chooses the bool-returning annotations in place of the polynomial ones.
FuncSpec substitute_spec(const char *name, Impl impl, bool condition) {
    return {name, nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, impl, nullptr,
            condition ? kTestAnn : kSubstituteAnn};
}

}  // namespace

NB_MODULE(expression, m) {
    k_value = node::key("value");
    k_left = node::key("left");
    k_right = node::key("right");
    k_substitute_hook = node::key("_substitute");

    // --- the two bases
    nb::object expr = node::make_type(m, "SubstitutableExpr", nb::handle(),
                                      "Base of every expression node: substitution gives a polynomial.");
    nb::object cond = node::make_type(m, "SubstitutableCondition", nb::handle(),
                                      "Base of every condition node: substitution gives a truth value.");
    node::set_bases((PyTypeObject *)expr.ptr(), (PyTypeObject *)cond.ptr());

    def(expr, {"__init__", nullptr, {arg("self")}, base_init, nullptr, {{"return", "None"}}});
    // The public `substitute` on the base dispatches to each node's `_substitute`, natively where
    // possible.
    def(expr, substitute_spec("substitute", base_substitute, false));
    def(expr, {"extract", nullptr, {arg("self"), arg("check")}, expr_extract, nullptr, kExtractAnn});
    def(expr, {"extract_type", nullptr, {arg("self"), arg("cls"), opt_none("check")}, expr_extract_type,
               "The nodes of this subtree that are instances of `cls` (and satisfy `check`), in the order of extract.",
               {{"cls", "type"}, {"check", "typ.Optional[typ.Callable[[SubstitutableExpr], bool]]"},
                {"return", "list[SubstitutableExpr]"}}});
    def(expr, {"__sub__", nullptr, {arg("self"), arg("other")}, expr_sub, nullptr,
               {{"other", "SubstitutableExpr"}, {"return", "SubstitutableExpr"}}});
    def(expr, {"__str__", nullptr, {arg("self")}, base_str, nullptr, {{"return", "str"}}});
    def(expr, {"__getstate__", nullptr, {arg("self")}, base_getstate, nullptr, {}});

    def(cond, {"__init__", nullptr, {arg("self")}, base_init, nullptr, {{"return", "None"}}});
    def(cond, substitute_spec("substitute", base_substitute, true));
    def(cond, {"__str__", nullptr, {arg("self")}, base_str, nullptr, {{"return", "str"}}});
    def(cond, {"__getstate__", nullptr, {arg("self")}, base_getstate, nullptr, {}});

    // --- Number
    nb::object number = node::make_type(m, "Number", expr, "A constant.");
    // The aggregate fills type, substitute, test (`nullptr`: numbers are not conditions) and
    // constant, in that order.
    number_vt = {(PyTypeObject *)number.ptr(), number_native, nullptr, number_constant};
    def(number, {"__init__", nullptr, {arg("self"), arg("value")}, number_init, nullptr, {{"return", "None"}}});
    def(number, substitute_spec("_substitute", number_substitute, false));
    def(number, {"extract", nullptr, {arg("self"), arg("check")}, expr_extract, nullptr, kExtractAnn});
    def(number, {"__str__", nullptr, {arg("self")}, number_str, nullptr, {{"return", "str"}}});

    // --- Subtraction
    nb::object sub = node::make_type(m, "Subtraction", expr, "The difference of two expression nodes, `left - right`.");
    subtraction_type = (PyTypeObject *)sub.ptr();
    // No test slot, and the constant slot is left empty.
    subtraction_vt = {subtraction_type, subtraction_native, nullptr};
    def(sub, {"__init__", nullptr, {arg("self"), arg("left"), arg("right")}, subtraction_init, nullptr,
              {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"return", "None"}}});
    def(sub, substitute_spec("_substitute", subtraction_substitute, false));
    def(sub, {"extract", nullptr, {arg("self"), arg("check")}, subtraction_extract, nullptr, kExtractAnn});
    def(sub, {"__str__", nullptr, {arg("self")}, subtraction_str, nullptr, {{"return", "str"}}});

    // --- TrueCondition
    nb::object truec = node::make_type(m, "TrueCondition", cond, "The condition that always holds.");
    // Only a test slot: native substitution of a `TrueCondition` is left empty, while its
    // `_substitute` method still returns True.
    true_vt = {(PyTypeObject *)truec.ptr(), nullptr, true_native};
    def(truec, {"__init__", nullptr, {arg("self")}, true_init, nullptr, {{"return", "None"}}});
    def(truec, substitute_spec("_substitute", true_substitute, true));
    def(truec, {"extract_expr", nullptr, {arg("self"), arg("check")}, true_extract_expr, nullptr, kExtractAnn});
    def(truec, {"__str__", nullptr, {arg("self")}, true_str, nullptr, {{"return", "str"}}});

    // The types live as long as the process (the tables point at them).
    for (PyObject *t : {number.ptr(), sub.ptr(), truec.ptr()}) Py_INCREF(t);
}
