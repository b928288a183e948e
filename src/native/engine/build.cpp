// Building the plan of the native way from a node tree (see engine/engine.hpp).
//
// Every node must be exactly one of the package's node types with its native
// table in place (a Python subclass may override anything, so it sends the
// tree down the generic way), with fields of the exact types the generic
// way reads them as. Numbers, scalar placeholders and lengths are read here,
// once: they are what the generic way would read at each visit, since
// nothing changes the instance data during a substitution.
#include "engine/plan.hpp"

#include "pyglue/internals.hpp"
#include "model/node.hpp"
#include "model/ops.hpp"
#include "pyglue/pyutil.hpp"
#include "model/variable_map.hpp"

namespace tt::engine {

namespace {

// The node classes and kind members the plan knows (kept in the internals
// record), with the field names read.
struct Known : Internals::EngineKnown {
    // Interned field-name strings, set once by known() and used as keys into node fields.
    PyObject *k_value, *k_name, *k_start, *k_end, *k_array, *k_axis, *k_variable, *k_subscripts, *k_kind,
        *k_operands, *k_left, *k_right, *k_index, *k_condition, *k_operand, *k_get_index_values, *k_terms;
};

// The type is returned as a new reference that is never released, because the internals record
// keeps it.
PyTypeObject *type_of(const char *module, const char *name) {
    nb::object t = import_attr(module, name);
    if (!PyType_Check(t.ptr())) raise(PyExc_TypeError, "%s is not a type", name);
    return (PyTypeObject *)t.release().ptr();
}

// Raises through check() when the enum has no such member.
PyObject *member(const char *module, const char *enum_name, const char *name) {
    nb::object e = import_attr(module, enum_name);
    return check(PyObject_GetAttrString(e.ptr(), name));
}

// Imports happen only until the first success. Every entry is filled into a local record before it
// is copied in, so if one import raises the record stays unloaded and the next call retries all of
// them.
const Internals::EngineKnown &known_classes() {
    Internals::EngineKnown &r = internals().engine_known;
    if (r.loaded) return r;
    const std::string b = "tessarin_transpiler.core.substitute.substitutable_expr.";
    const std::string ex = b + "expression", va = b + "variable", na = b + "nary_ops", fo = b + "fold_ops",
                      dy = b + "dyadic_ops", co = b + "conditions";
    Internals::EngineKnown k;
    k.number = type_of(ex.c_str(), "Number");
    k.subtraction = type_of(ex.c_str(), "Subtraction");
    k.true_cond = type_of(ex.c_str(), "TrueCondition");
    k.element = type_of(va.c_str(), "Element");
    k.placeholder = type_of(va.c_str(), "Placeholder");
    k.decision = type_of(va.c_str(), "DecisionVariable");
    k.subscript = type_of(va.c_str(), "Subscript");
    k.array_length = type_of(va.c_str(), "ArrayLength");
    k.multiple = type_of(na.c_str(), "MultipleOperator");
    k.reduction = type_of(fo.c_str(), "ReductionOperator");
    k.binary = type_of(dy.c_str(), "BinaryOperator");
    k.other_cond = type_of(co.c_str(), "OtherConstraintCondition");
    k.constraint_cond = type_of(co.c_str(), "ConstraintCondition");
    k.logic_cond = type_of(co.c_str(), "ConditionOperator");
    k.binary_var = member(va.c_str(), "DecisionVarKind", "BINARY");
    k.add = member(na.c_str(), "MultipleOpeKind", "ADD");
    k.mul = member(na.c_str(), "MultipleOpeKind", "MUL");
    k.sum = member(fo.c_str(), "ReductionOpeKind", "SUM");
    k.prod = member(fo.c_str(), "ReductionOpeKind", "PROD");
    k.pow = member(dy.c_str(), "BinaryOpeKind", "POW");
    k.mod = member(dy.c_str(), "BinaryOpeKind", "MOD");
    k.ne = member(co.c_str(), "OtherConstraintKind", "NOTEQUAL");
    k.lt = member(co.c_str(), "OtherConstraintKind", "LESSTHAN");
    k.eq = member(co.c_str(), "ConstraintKind", "EQUAL");
    k.le = member(co.c_str(), "ConstraintKind", "LESSTHANEQUAL");
    k.and_ = member(co.c_str(), "ConditionOperatorKind", "AND");
    k.or_ = member(co.c_str(), "ConditionOperatorKind", "OR");
    k.loaded = true;
    r = k;
    return r;
}

// The class part is copied from the internals record on every call. The field names are interned
// only on the first call.
const Known &known() {
    static Known k;  // the field names: interned strings, kept for the process
    static bool names = false;
    static_cast<Internals::EngineKnown &>(k) = known_classes();
    if (!names) {
        k.k_value = node::key("value");
        k.k_name = node::key("name");
        k.k_start = node::key("start");
        k.k_end = node::key("end");
        k.k_array = node::key("array");
        k.k_axis = node::key("axis");
        k.k_variable = node::key("variable");
        k.k_subscripts = node::key("subscripts");
        k.k_kind = node::key("kind");
        k.k_operands = node::key("operands");
        k.k_left = node::key("left");
        k.k_right = node::key("right");
        k.k_index = node::key("index");
        k.k_condition = node::key("condition");
        k.k_operand = node::key("operand");
        k.k_get_index_values = node::key("get_index_values");
        k.k_terms = node::key("terms");
        names = true;
    }
    return k;
}

// Thrown when the tree needs the generic way.
struct Unsupported {};

// Trees deeper than this take the generic way (which guards its own depth).
constexpr int kMaxDepth = 64;

// Builds the plan depth-first, appending each node to plan.nodes after its kids, so every kid
// index is smaller than its parent's. Conditions go into plan.conds the same way. Any Unsupported
// aborts the whole plan.
class Builder {
  public:
    Builder(Plan &plan, nb::handle vm, nb::handle pd) : p_(plan), vm_(vm), pd_(pd), k_(known()) {}

    int expr(nb::handle o) {
        // On a throw depth_ is not restored, but the builder is discarded with the plan.
        if (++depth_ > kMaxDepth) throw Unsupported{};
        int id = expr_node(o);
        --depth_;
        return id;
    }

  private:
    // An instance of exactly `t` set up by its native __init__.
    static bool is(nb::handle o, PyTypeObject *t) { return Py_TYPE(o.ptr()) == t && node::native(o.ptr()); }
    nb::object field(nb::handle o, PyObject *key) { return node::field(o, key); }
    nb::object str_field(nb::handle o, PyObject *key) {
        nb::object v = field(o, key);
        // Only an exact str is accepted, so the field reads the same as on the generic way.
        if (!PyUnicode_CheckExact(v.ptr())) throw Unsupported{};
        return v;
    }
    // A list field; its items in order.
    std::vector<nb::object> list_field(nb::handle o, PyObject *key) {
        nb::object v = field(o, key);
        if (!PyList_CheckExact(v.ptr())) throw Unsupported{};
        std::vector<nb::object> items;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) items.push_back(nb::borrow(PyList_GET_ITEM(v.ptr(), i)));
        return items;
    }

    int add(Node n) {
        p_.nodes.push_back(std::move(n));
        return (int)p_.nodes.size() - 1;
    }
    // A number that poly::num_borrow cannot hold natively (tag Obj) sends the tree down the
    // generic way.
    int constant(PyObject *v) {
        poly::Num n = poly::num_borrow(v);
        if (n.tag == poly::Tag::Obj) throw Unsupported{};
        Node c(Op::Const, n);
        return add(std::move(c));
    }
    // Names are deduplicated by string equality with a linear search. Example: two reductions over
    // an element named "i" share slot 0.
    int name_id(nb::handle name) {
        for (size_t i = 0; i < p_.names.size(); ++i)
            if (PyUnicode_Compare(p_.names[i].ptr(), name.ptr()) == 0) return (int)i;
        p_.names.push_back(nb::borrow(name));
        return (int)p_.names.size() - 1;
    }

    int expr_node(nb::handle o) {
        const Known &k = k_;
        if (is(o, k.number)) return constant(field(o, k.k_value).ptr());
        if (is(o, k.element)) {
            Node n(Op::Elem);
            n.ref = name_id(str_field(o, k.k_name));
            return add(std::move(n));
        }
        // A scalar placeholder is resolved once now with an empty subscript tuple, and its value
        // becomes a constant node.
        if (is(o, k.placeholder)) {
            nb::object name = str_field(o, k.k_name);
            nb::object empty = steal(PyTuple_New(0));
            return constant(instance::get_value(pd_, name, empty).ptr());
        }
        if (is(o, k.array_length)) {
            nb::object array = field(o, k.k_array);
            nb::object axis = field(o, k.k_axis);
            // Only the length of a placeholder array along an exact int axis is supported, and the
            // length itself must be an exact int.
            if (!is(array, k.placeholder) || !PyLong_CheckExact(axis.ptr())) throw Unsupported{};
            nb::object name = str_field(array, k.k_name);
            nb::object empty = steal(PyTuple_New(0));
            nb::object length = instance::get_length(pd_, name, empty, axis);
            if (!PyLong_CheckExact(length.ptr())) throw Unsupported{};
            return constant(length.ptr());
        }
        if (is(o, k.subscript)) return subscript(o);
        if (is(o, k.multiple)) {
            nb::object kind = field(o, k.k_kind);
            // Kinds other than ADD and MUL map to Const as a marker and are rejected on the next
            // line.
            Node n(kind.ptr() == k.add ? Op::Add : kind.ptr() == k.mul ? Op::Mul : Op::Const);
            if (n.op == Op::Const) throw Unsupported{};
            for (auto &child : list_field(o, k.k_operands)) {
                // In a product, when ops::divisor_of gives an object for an operand, a Div node
                // whose only kid is that object's expression stands in the operand's place.
                nb::object divisor = n.op == Op::Mul ? ops::divisor_of(child) : nb::object();
                if (!divisor.is_valid()) {
                    n.kids.push_back(expr(child));
                    continue;
                }
                Node d(Op::Div);
                d.kids.push_back(expr(divisor));
                n.kids.push_back(add(std::move(d)));
            }
            return add(std::move(n));
        }
        if (is(o, k.subtraction)) {
            Node n(Op::Sub);
            n.kids.push_back(expr(field(o, k.k_left)));
            n.kids.push_back(expr(field(o, k.k_right)));
            return add(std::move(n));
        }
        if (is(o, k.binary)) {
            nb::object kind = field(o, k.k_kind);
            // Only POW and MOD are planned; other binary kinds are rejected.
            Node n(kind.ptr() == k.pow ? Op::Pow : kind.ptr() == k.mod ? Op::Mod : Op::Const);
            if (n.op == Op::Const) throw Unsupported{};
            n.kids.push_back(expr(field(o, k.k_left)));
            n.kids.push_back(expr(field(o, k.k_right)));
            return add(std::move(n));
        }
        if (is(o, k.reduction)) return reduction(o);
        throw Unsupported{};
    }

    // A Data node points to a typed view of a placeholder array, whose dimension count must equal
    // the number of subscripts. A Var node points to a shared entry for a binary decision
    // variable, which needs an exact variable map and an exact dict of fixed variables.
    int subscript(nb::handle o) {
        const Known &k = k_;
        nb::object variable = field(o, k.k_variable);
        std::vector<nb::object> subs = list_field(o, k.k_subscripts);
        Node n(Op::Data);
        if (is(variable, k.placeholder)) {
            instance::ArrayView view;
            if (!instance::array_view(pd_, str_field(variable, k.k_name), view) || !view.kind ||
                (size_t)view.ndim != subs.size())
                throw Unsupported{};
            // Each array access appends its own view, so views are not shared.
            p_.arrays.push_back(std::move(view));
            n.ref = (int)p_.arrays.size() - 1;
        } else if (is(variable, k.decision)) {
            nb::object label = str_field(variable, k.k_name);
            if (field(variable, k.k_kind).ptr() != k.binary_var || !varmap::is_exact(vm_)) throw Unsupported{};
            nb::object fixed = instance::fixed_variables(pd_);
            if (!PyDict_CheckExact(fixed.ptr())) throw Unsupported{};
            n.op = Op::Var;
            // one entry per variable (label and subscript count), shared by
            // its accesses: they share the cache of its indices
            for (size_t v = 0; v < p_.vars.size() && n.ref < 0; ++v) {
                const DVar &seen = p_.vars[v];
                if (seen.ndim == (int)subs.size() &&
                    (seen.label.ptr() == label.ptr() || PyUnicode_Compare(seen.label.ptr(), label.ptr()) == 0))
                    n.ref = (int)v;
            }
            if (n.ref < 0) {
                DVar dv{label, (int)subs.size(), {}, {}};
                // A null result means either a missing label or a host error, so the error is
                // checked next.
                if (PyObject *inner = PyDict_GetItemWithError(fixed.ptr(), label.ptr())) fixed_entries(inner, dv);
                if (PyErr_Occurred()) throw_py();
                p_.vars.push_back(std::move(dv));
                n.ref = (int)p_.vars.size() - 1;
            }
        } else {
            throw Unsupported{};
        }
        // One kid per subscript, in order, each built after the reference is set.
        for (auto &s : subs) n.kids.push_back(expr(s));
        return add(std::move(n));
    }

    // The fixed values of a variable: a dict whose keys are all tuples of
    // ints (so that finding the subscripts in it is comparing ints) and
    // whose values are numbers held natively.
    static void fixed_entries(PyObject *inner, DVar &dv) {
        if (!PyDict_CheckExact(inner)) throw Unsupported{};
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(inner, &pos, &k, &v)) {
            if (!PyTuple_CheckExact(k)) throw Unsupported{};
            std::vector<int64_t> key;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i) {
                PyObject *x = PyTuple_GET_ITEM(k, i);
                int overflow = 0;
                long long s = PyLong_CheckExact(x) ? PyLong_AsLongLongAndOverflow(x, &overflow) : -1;
                if (!PyLong_CheckExact(x) || overflow || (s == -1 && PyErr_Occurred())) throw Unsupported{};
                key.push_back(s);
            }
            // (read as the generic way reads it: a narrow numpy number wide)
            nb::object wide = poly::wide_number(v);
            poly::Num value = poly::num_borrow(wide.ptr());
            if (value.tag == poly::Tag::Obj) throw Unsupported{};
            dv.fixed_keys.push_back(std::move(key));
            dv.fixed_values.push_back(value);
        }
    }

    // The kids are start, end and operand in that order. ref is the slot of the index element's
    // name, and cond is the condition's index, or -1 when there is none.
    int reduction(nb::handle o) {
        const Known &k = k_;
        nb::object kind = field(o, k.k_kind);
        Node n(kind.ptr() == k.sum ? Op::Sum : kind.ptr() == k.prod ? Op::Prod : Op::Const);
        if (n.op == Op::Const) throw Unsupported{};
        nb::object index = field(o, k.k_index);
        if (!is(index, k.element)) throw Unsupported{};
        // its values come from the class's get_index_values (unless the
        // instance holds one of its own)
        PyObject *d = ((node::NodeObject *)index.ptr())->dict;
        // An index element with no instance dict is rejected as well.
        if (!d || PyDict_GetItemWithError(d, k.k_get_index_values)) throw Unsupported{};
        if (PyErr_Occurred()) throw_py();
        n.ref = name_id(str_field(index, k.k_name));
        n.kids.push_back(expr(field(index, k.k_start)));
        n.kids.push_back(expr(field(index, k.k_end)));
        n.cond = condition(field(o, k.k_condition));
        n.kids.push_back(expr(field(o, k.k_operand)));
        return add(std::move(n));
    }

    int condition(nb::handle o) {
        // Shares the depth counter with expr, so nested conditions and expressions count together
        // against kMaxDepth.
        if (++depth_ > kMaxDepth) throw Unsupported{};
        int id = condition_node(o);
        --depth_;
        return id;
    }

    int condition_node(nb::handle o) {
        const Known &k = k_;
        // A TrueCondition adds no entry, and -1 stands for "no condition".
        if (is(o, k.true_cond)) return -1;
        // Ne is only an initial value; every branch below sets op or throws.
        Cond c(CondOp::Ne);
        if (is(o, k.logic_cond)) {
            nb::object kind = field(o, k.k_kind);
            if (kind.ptr() != k.and_ && kind.ptr() != k.or_) throw Unsupported{};
            c.op = kind.ptr() == k.and_ ? CondOp::And : CondOp::Or;
            // Sub-conditions are appended before their parent, as nodes are.
            for (auto &term : list_field(o, k.k_terms)) c.terms.push_back(condition(term));
        } else {
            nb::object kind = field(o, k.k_kind);
            if (is(o, k.other_cond) && (kind.ptr() == k.ne || kind.ptr() == k.lt))
                c.op = kind.ptr() == k.ne ? CondOp::Ne : CondOp::Lt;
            else if (is(o, k.constraint_cond) && (kind.ptr() == k.eq || kind.ptr() == k.le))
                c.op = kind.ptr() == k.eq ? CondOp::Eq : CondOp::Le;
            else
                throw Unsupported{};
            c.left = expr(field(o, k.k_left));
            c.right = expr(field(o, k.k_right));
        }
        p_.conds.push_back(std::move(c));
        return (int)p_.conds.size() - 1;
    }

    Plan &p_;
    nb::handle vm_, pd_;
    const Known &k_;
    int depth_ = 0;
};

}  // namespace

// Defined here, where Plan is a complete type, so PlanPtr can be used where Plan is only declared.
void PlanDeleter::operator()(Plan *p) const { delete p; }

const Internals::EngineKnown &known_nodes() { return known_classes(); }

bool enabled() { return internals().native_substitution; }
void set_enabled(bool on) { internals().native_substitution = on; }
int set_threads(int n) {
    const int was = internals().engine_threads;
    // A negative count is stored as 0, the automatic choice.
    internals().engine_threads = n < 0 ? 0 : n;
    return was;
}

namespace {
PlanPtr make_plan(nb::handle tree, nb::handle var_map, nb::handle problem_data) {
    PlanPtr plan(new Plan());
    const bool made = attempt<Unsupported>([&] {
        // Both checks come before any node is read. If either fails, the lambda returns false and
        // the plan is null.
        if (!instance::own_lookups(problem_data)) return false;
        nb::object indices = instance::indices(problem_data);
        if (!PyDict_CheckExact(indices.ptr())) return false;
        Builder b(*plan, var_map, problem_data);
        plan->root = b.expr(tree);
        return true;
    });
    return made ? std::move(plan) : nullptr;
}
}  // namespace

PlanPtr compile(nb::handle tree, nb::handle var_map, nb::handle problem_data) {
    // While disabled, no plan is made and nothing is counted as a fallback.
    if (!internals().native_substitution) return nullptr;
    PlanPtr plan = make_plan(tree, var_map, problem_data);
    // Every tree that could not be planned adds to the Engine count of generic runs.
    if (!plan) count_generic(Way::Engine);
    return plan;
}

}  // namespace tt::engine
