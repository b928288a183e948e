// The leaf nodes: Variable, Element, DecisionVarKind, DecisionVariable,
// Placeholder, Subscript and ArrayLength.
#include "variable_internal.hpp"

#include "pyglue/pyutil.hpp"

namespace leaves {

// Shared state for the leaf translation units. The module init below fills the field keys and the
// two held objects. Each define_* call fills the class pointers it makes and, for DecisionVarKind,
// the three enum members.
State S{};
// The define_* calls fill these vtables, and each node's __init__ points its instance at one of
// them, so C++ callers reach that node's substitute and constant functions directly.
tt::node::NodeVTable element_vt{}, placeholder_vt{}, decision_vt{}, subscript_vt{}, array_length_vt{};

// Annotations shared by every `_substitute` definition, and below by every `extract` definition.
const Annotations kSubstituteAnn = {
    {"var_map", "VariableMap"}, {"problem_data", "InstanceData"}, {"return", "SubstitutedExpression"}};
const Annotations kExtractAnn = {{"check", "typ.Callable[[SubstitutableExpr], bool]"}, {"return", "list"}};

}  // namespace leaves

NB_MODULE(variable, m) {
    using namespace leaves;
    using tt::check_int;
    using tt::import;
    using tt::import_attr;

    // Puts `value` on the module under `name`; check_int turns a failed set into a raised
    // exception.
    auto bind = [&](const char *name, nb::handle value) {
        check_int(PyObject_SetAttrString(m.ptr(), name, value.ptr()));
    };
    // What the module holds besides its classes, in the order it imports them.
    bind("typ", import("typing"));
    bind("enum", import("enum"));
    // numpy is kept as an object because it is both bound here and read again for `array` below.
    nb::object np = import("numpy");
    bind("np", np);
    nb::object expr_base = import_attr(tt::node::kBaseModule, "SubstitutableExpr");
    bind("SubstitutableExpr", expr_base);
    nb::object number = import_attr(tt::node::kBaseModule, "Number");
    bind("Number", number);
    bind("SubstitutedExpression", import_attr("tessarin_transpiler.core.substitute.poly_form", "SubstitutedExpression"));
    bind("SubstituteError", import_attr("tessarin_transpiler.exceptions", "SubstituteError"));
    bind("VariableMap", import_attr("tessarin_transpiler.core.variable_map", "VariableMap"));
    bind("InstanceData", import_attr("tessarin_transpiler.core.problem_data", "InstanceData"));

    // Released so the reference stays in S for the life of the process; the module keeps its own
    // reference through bind.
    S.number = number.release().ptr();
    // numpy.array, which decision_element uses to turn a bound constant into an array before it
    // indexes it per element.
    S.np_array = tt::steal(PyObject_GetAttrString(np.ptr(), "array")).release().ptr();
    // Field keys are made once here, so the node field accessors in every translation unit take a
    // ready key.
    S.name = tt::node::key("name");
    S.ndim = tt::node::key("ndim");
    S.start = tt::node::key("start");
    S.end = tt::node::key("end");
    S.shape = tt::node::key("shape");
    S.kind = tt::node::key("kind");
    S.lower = tt::node::key("lower");
    S.upper = tt::node::key("upper");
    S.variable_ = tt::node::key("variable");
    S.subscripts = tt::node::key("subscripts");
    S.array = tt::node::key("array");
    S.axis = tt::node::key("axis");
    S.extract = tt::node::key("extract");

    // The order matters: define_decision makes DecisionVariable with S.variable as its base, so
    // the class Variable has to exist first.
    define_named(m);        // Variable, Element
    define_decision(m);     // DecisionVarKind, DecisionVariable
    define_placeholder(m);  // Placeholder
    define_access(m);       // Subscript, ArrayLength
}
