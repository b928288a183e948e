// ReductionOperator: the sum or product of an operand over the values of an
// element, filtered by a condition.
#include "pyglue/function.hpp"
#include "model/instance_data.hpp"
#include "model/node.hpp"
#include "model/ops.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.fold_ops";
enum Kind { SUM, PROD };

// Made once at load.
ops::Kinds kinds;
node::NodeVTable vtable{};
PyObject *a_index, *a_condition, *a_operand, *a_kind, *a_name, *a_get_index_values;

// The binding of one element name in the bound-index map: set for every
// value, and on leaving put back to the value an enclosing binding of the
// same name had; without one the last value stays bound.
class Binding {
  public:
    // Records whether the map is an exact dict, which selects the dict calls here and in bind and
    // restore, and keeps any value already bound under the name so restore can put it back.
    Binding(nb::object indices, nb::object name) : indices_(std::move(indices)), name_(std::move(name)) {
        PyObject *d = indices_.ptr();
        if (PyDict_CheckExact(d)) {
            dict_ = true;
            PyObject *v = PyDict_GetItemWithError(d, name_.ptr());
            if (v) saved_ = nb::borrow(v);
            else if (PyErr_Occurred()) throw_py();
        } else if (check_int(PySequence_Contains(d, name_.ptr()))) {
            saved_ = steal(PyObject_GetItem(d, name_.ptr()));
        }
    }

    // Marks the binding as used so that restore knows the map was changed.
    void bind(PyObject *value) {
        bound_ = true;
        if (dict_) check_int(PyDict_SetItem(indices_.ptr(), name_.ptr(), value));
        else check_int(PyObject_SetItem(indices_.ptr(), name_.ptr(), value));
    }

    // Puts the enclosing value back; returns false with a Python error set
    // when that fails.
    bool restore() noexcept {
        // Nothing was bound, or no enclosing value existed: nothing is written, so after a loop
        // without an enclosing binding the last value stays.
        if (!bound_ || !saved_.is_valid()) return true;
        return (dict_ ? PyDict_SetItem(indices_.ptr(), name_.ptr(), saved_.ptr())
                      : PyObject_SetItem(indices_.ptr(), name_.ptr(), saved_.ptr())) == 0;
    }

  private:
    // Owned references: the bound-index map, the element name and the saved enclosing value, which
    // is invalid when there was none.
    nb::object indices_, name_, saved_;
    bool dict_ = false, bound_ = false;
};

// Folds the operand over the index's values into a constant that starts at 0 for SUM and 1 for
// PROD, so no values gives 0 or 1; for example, SUM over 1, 2, 3 where the condition holds for 2
// and 3 and the operand is the element gives 0 + 2 + 3 = 5.
nb::object substitute_impl(nb::handle self, nb::handle vm, nb::handle pd) {
    nb::object index = node::field(self, a_index);
    nb::object values = ops::call_method(index, a_get_index_values, {vm, pd});
    // The kind is matched before the binding is touched, so an unknown kind leaves the map
    // unchanged.
    int k = kinds.match(node::field(self, a_kind));
    if (k < 0) raise_substitute_error("Unknown ReductionOpeKind");
    nb::object acc = ops::make_constant(nb::int_(k == PROD ? 1 : 0));
    nb::object condition = node::field(self, a_condition);
    nb::object operand = node::field(self, a_operand);

    // Made before the try so that the handler can restore it; the name is the index's `name`
    // attribute.
    Binding binding(instance::indices(pd), steal(PyObject_GetAttr(index.ptr(), a_name)));
    try {
        nb::object it = steal(PyObject_GetIter(values.ptr()));
        // (a step may run Python code anyway: its looks let other threads run)
        interrupt::Countdown ticks(interrupt::kPythonSteps, interrupt::Yield::Yes);
        // A null from PyIter_Next means either the end or an error; the check after the loop tells
        // them apart.
        while (PyObject *v = PyIter_Next(it.ptr())) {
            // Owns the iterator's reference, which keeps `v` alive through bind and the condition.
            nb::object value = nb::steal(v);
            ticks.tick();
            binding.bind(v);
            // A value that fails the condition stays bound but adds nothing.
            if (!node::test(condition, vm, pd)) continue;
            nb::object r = node::substitute(operand, vm, pd);
            if (k == SUM) ops::add(acc, r);
            else ops::mul(acc, r);
        }
        if (PyErr_Occurred()) throw_py();
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        // the error in flight wins over any failure to put the binding back
        if (!binding.restore()) PyErr_Clear();
        // Rethrows the original exception after the map is restored.
        throw;
    }
    // On a normal end a failed restore is raised rather than ignored.
    if (!binding.restore()) throw_py();
    return acc;
}

// --- methods

nb::object m_init(nb::handle, const Args &a) {
    // Stores the four fields in the same order as the `__init__` arguments and attaches this
    // module's vtable.
    return ops::init_node(a, {a_index, a_condition, a_operand, a_kind}, &vtable);
}

nb::object m_extract(nb::handle, const Args &a) {
    // Static, so the key is made once, on the first call.
    static PyObject *extract_expr = node::key("extract_expr");
    // Collects from self first, then from the index, then from the condition through its own
    // extract_expr, then from the operand.
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], a_index), a[1]));
    node::extend(out, ops::call_method(node::field(a[0], a_condition), extract_expr, {a[1]}));
    node::extend(out, node::extract(node::field(a[0], a_operand), a[1]));
    return out;
}

nb::object m_str(nb::handle, const Args &a) {
    nb::object word = kinds.name_of(node::field(a[0], a_kind), true);
    nb::object index = ops::str_of(node::field(a[0], a_index));
    nb::object operand = ops::text(node::field(a[0], a_operand));
    // Builds text of the form word_{index}(operand).
    return ops::concat({word, ops::str("_{"), index, ops::str("}("), operand, ops::str(")")});
}

}  // namespace

NB_MODULE(fold_ops, m) {
    // The keys are set at load, before any method or substitution reads a field through them.
    a_index = node::key("index");
    a_condition = node::key("condition");
    a_operand = node::key("operand");
    a_kind = node::key("kind");
    a_name = node::key("name");
    a_get_index_values = node::key("get_index_values");
    ops::bind(m, "Element", import_attr("tessarin_transpiler.core.substitute.substitutable_expr.variable", "Element"));
    nb::object base = ops::import_common(m, ops::kCondition | ops::kPoly).expr;

    // The member order here must match the Kind enum, because kinds.match returns an index that is
    // compared with SUM and PROD.
    kinds.define(m, kModule, "ReductionOpeKind", {"SUM", "PROD"});

    nb::object cls = node::make_type(m, "ReductionOperator", base,
                                    "The sum or product of an operand over the values of an element, "
                                    "filtered by a condition.");
    // The native substitution is tied to exactly this type through the vtable.
    vtable.type = (PyTypeObject *)cls.ptr();
    vtable.substitute = ops::native_substitute<substitute_impl>;

    def(cls, {"__init__", nullptr, {arg("self"), arg("index"), arg("condition"), arg("operand"), arg("kind")},
              m_init, nullptr,
              {{"index", "Element"}, {"condition", "SubstitutableCondition"}, {"operand", "SubstitutableExpr"},
               {"kind", "ReductionOpeKind"}, {"return", "None"}}});
    // _substitute runs the same substitute_impl that the vtable uses.
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, ops::substitute_method<substitute_impl>, nullptr,
              {{"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, m_extract, nullptr,
              {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list[SubstitutableExpr]"}}});
    def(cls, {"__str__", nullptr, {arg("self")}, m_str, nullptr, {{"return", "str"}}});
}
