// tessarin_transpiler.core.mip.as_mip: a compiled instance as a linear
// mixed-integer model of python-mip, and a solved model back into a sample set.
//
// Names. A model variable is named by its label, "_", and its subscripts
// joined by "_" (x[0, 2] is x_0_2, a scalar y is y_); a constraint instance
// by its label, "_", and its forall values joined the same way. Decoding
// splits a variable name at "_" to find the label and subscripts again, so a
// decision-variable label that contains "_" is refused when the model is
// built (constraint labels are never read back and may contain it).
//
// Linearity. Every term becomes its coefficient times one model variable. A
// power of a binary variable is that variable; a product of different
// variables, or a power of an integer or continuous model variable (a relaxed
// binary one included), has no linear form and is refused with a ValueError
// that names the objective, constraint or penalty instance and the term. A
// term whose coefficient is 0 (y*y - y*y leaves one) adds nothing and makes
// nothing non-linear: it is taken by its first variable, whatever it is.
//
// Objective. The model's objective is the objective polynomial (its constant
// included) with every custom-penalty instance counted against it, each with
// weight 1: added when minimising, subtracted when maximising. The solver's
// objective value is therefore the objective plus or minus the penalties;
// decoding reports the objective and the penalties apart. A model given by
// the caller keeps its settings, its sense too: when that sense is not the
// problem's, the objective goes in negated, so that the model's sense finds
// the problem's optimum (and the solver's objective value is negated too).
//
// Numbers. A coefficient or constant that is NaN, infinite or complex, and a
// bound that is NaN or complex, are refused with a ValueError that names the
// objective, constraint or penalty instance and the term, or the variable and
// its subscripts; so are an infinite bound of an integer variable, a lower
// bound of +inf or an upper bound of -inf (a continuous variable may be
// unbounded below or above), and a lower bound above its upper bound. The
// variables are checked before the model is touched. What the build sums
// (the terms of one variable in one polynomial, the objective with the
// penalties) is checked too: a coefficient or constant of the model that is
// not finite is refused, naming the part whose term makes the sum overflow
// and its weight (see check_assembled). A constraint instance left without
// terms goes into no row (see check_constant_row).
//
// Decoding reads the first solution with `x` and the k-th after it with
// `xi(k)`. A model without integer variables (a linear programme) has one
// solution and is never asked for `xi` or the pool's objective values:
// python-mip with CBC aborts the process there.
#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"
#include "pyglue/threads.hpp"

#include "bridge/constraint_rows.hpp"
#include "bridge/overflow_walk.hpp"
#include "poly/poly.hpp"
#include "pyglue/records.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.mip.as_mip";

// ------------------------------------------------------------------ names

// The text of a name part: a str as it is, anything else through str().
std::string part_text(nb::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) {
        Py_ssize_t n;
        const char *c = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
        if (!c) throw_py();
        return std::string(c, (size_t)n);
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return std::to_string(v);
        PyErr_Clear();
    }
    return to_string(o.ptr());
}

// label + "_" + the values joined by "_".
nb::object make_name(nb::handle label, nb::handle values) {
    std::string name = part_text(label);
    name += '_';
    bool first = true;
    for_each(values, [&](nb::handle v) {
        if (!first) name += '_';
        first = false;
        name += part_text(v);
    });
    return steal(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()));
}

// A decision-variable label must not contain "_", which separates the
// subscripts in variable names: such a name would decode to another label.
void check_label(nb::handle label) {
    if (part_text(label).find('_') == std::string::npos) return;
    nb::object text = str_of(label);
    raise(PyExc_ValueError,
          "The decision variable label `%U` contains \"_\", which separates the subscripts in the "
          "names of MIP variables; such a variable could not be decoded. Use a label without \"_\".",
          text.ptr());
}

// ---------------------------------------------------------------- numbers

// A coefficient that is no number, or is an array, is left to python-mip.
constexpr bool kArraysByValue = false;
// A bound is judged by its value: the compiled instance holds arrays of one
// element (numpy's 0-d arrays) there.
constexpr bool kBoundsByValue = true;

// ------------------------------------------------------------ term iterator

// The terms of one polynomial as `coefficient * variable`, made one at a time
// while mip.xsum consumes them. An instance lives only inside one call of
// _expr_as_mip; the type is made once, when the module loads.
struct TermIter {
    PyObject_HEAD
    poly::Reader *reader;  // the terms, read once from expr.coeff
    PyObject *variable;    // index -> model variable
    PyObject *binary;      // mip.BINARY
    PyObject *integer;     // mip.INTEGER
    size_t pos;
};

PyTypeObject *g_term_iter_type = nullptr;  // set by the module's load, kept for the process

nb::object var_name_or_index(const TermIter &it, nb::handle index) {
    PyObject *var = PyDict_GetItemWithError(it.variable, index.ptr());
    if (!var) {
        if (PyErr_Occurred()) throw_py();
        return steal(PyUnicode_FromFormat("index %S", index.ptr()));
    }
    return getattr(var, "name");
}

[[noreturn]] void raise_product(const TermIter &it, nb::handle key, nb::handle coefficient,
                                const std::vector<nb::object> &indices) {
    nb::object names = steal(PyList_New(0));
    for (const nb::object &i : indices) {
        nb::object n = var_name_or_index(it, i);
        check_int(PyList_Append(names.ptr(), n.ptr()));
    }
    nb::object sep = steal(PyUnicode_FromString(" * "));
    nb::object joined = steal(PyUnicode_Join(sep.ptr(), names.ptr()));
    raise(PyExc_ValueError,
          "The term %R with coefficient %R is a product of different variables (%S); a MIP model is linear.",
          key.ptr(), coefficient.ptr(), joined.ptr());
}

// A repeated index: the power of one variable, which is the variable itself
// only when the model variable is binary.
void check_power(const TermIter &it, nb::handle key, nb::handle coefficient, nb::handle var) {
    nb::object var_type = getattr(var, "var_type");
    if (check_int(PyObject_RichCompareBool(var_type.ptr(), it.binary, Py_EQ))) return;
    bool integer = check_int(PyObject_RichCompareBool(var_type.ptr(), it.integer, Py_EQ));
    nb::object name = getattr(var, "name");
    raise(PyExc_ValueError,
          "The term %R with coefficient %R is a power of the %s variable %S; a MIP model is linear.", key.ptr(),
          coefficient.ptr(), integer ? "integer" : "continuous", name.ptr());
}

// variable[index]; KeyError carrying the index when it has no model variable.
nb::object model_var(const TermIter &it, nb::handle index) {
    PyObject *var = PyDict_GetItemWithError(it.variable, index.ptr());
    if (!var) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, index.ptr());
        throw_py();
    }
    return nb::borrow(var);
}

// A coefficient as the left operand of its product. A numpy int64 or float64
// becomes the Python int or float of the same value: python-mip takes every
// coefficient as a double, and its product with a numpy scalar costs twice
// as much.
nb::object coefficient_at(const poly::Reader &r, size_t i) {
    if (!r.packed()) return r.value_object(i);
    const poly::Num &n = r.value(i);
    switch (n.tag) {
        case poly::Tag::NpInt: return steal(PyLong_FromLongLong(n.i));
        case poly::Tag::NpFloat: return steal(PyFloat_FromDouble(n.d));
        default: return poly::num_box(n);
    }
}

[[noreturn]] void raise_not_finite(const TermIter &it, nb::handle key, nb::handle coefficient) {
    nb::object seq = steal(PySequence_Tuple(key.ptr()));
    nb::object name;
    if (PyTuple_GET_SIZE(seq.ptr()) > 0) name = var_name_or_index(it, PyTuple_GET_ITEM(seq.ptr(), 0));
    nb::object value = poly::not_finite_text(coefficient);
    const char *words = poly::not_finite_words(coefficient);
    if (name.is_valid())
        raise(PyExc_ValueError, "The term %R (variable %S) has a coefficient that is %s: %S", key.ptr(), name.ptr(),
              words, value.ptr());
    raise(PyExc_ValueError, "The term %R has a coefficient that is %s: %S", key.ptr(), words, value.ptr());
}

nb::object next_term(TermIter &it, size_t i) {
    const poly::Reader &r = *it.reader;
    nb::object coefficient = coefficient_at(r, i);
    if (r.packed() ? poly::not_finite(r.value(i), kArraysByValue) : poly::not_finite(coefficient, kArraysByValue))
        raise_not_finite(it, r.key_object(i), coefficient);
    // The distinct indices of the key, in order of first appearance.
    std::vector<nb::object> distinct;
    size_t factors = 0;
    if (r.packed()) {
        poly::KeyView k = r.key(i);
        factors = k.size;
        if (factors > 0) distinct.push_back(steal(PyLong_FromLongLong(k[0])));
        for (size_t j = 1; j < factors; ++j) {
            if (k[j] == k[0]) continue;
            bool seen = false;
            for (size_t m = 1; m < j; ++m) seen = seen || k[m] == k[j];
            if (!seen) distinct.push_back(steal(PyLong_FromLongLong(k[j])));
        }
    } else {
        nb::object key = r.key_object(i);
        nb::object seq = steal(PySequence_Fast(key.ptr(), "a term key must be a sequence of variable indices"));
        factors = (size_t)PySequence_Fast_GET_SIZE(seq.ptr());
        for (size_t j = 0; j < factors; ++j) {
            PyObject *idx = PySequence_Fast_GET_ITEM(seq.ptr(), (Py_ssize_t)j);
            bool seen = false;
            for (const nb::object &d : distinct)
                if (!seen) seen = check_int(PyObject_RichCompareBool(d.ptr(), idx, Py_EQ)) != 0;
            if (!seen) distinct.push_back(nb::borrow(idx));
        }
    }
    // A key without index is a constant term.
    if (factors == 0) return coefficient;
    // A term of coefficient 0 is linear whatever its key.
    const bool zero = !check_int(PyObject_IsTrue(coefficient.ptr()));
    if (distinct.size() > 1 && !zero) raise_product(it, r.key_object(i), coefficient, distinct);
    nb::object var = model_var(it, distinct[0]);
    if (factors > 1 && !zero) check_power(it, r.key_object(i), coefficient, var);
    return steal(PyNumber_Multiply(coefficient.ptr(), var.ptr()));
}

PyObject *term_iter_next(PyObject *self) {
    auto *it = (TermIter *)self;
    if (!it->reader || it->pos >= it->reader->size()) return nullptr;
    tt::threads::CallScope in_call;  // (a coefficient's product is Python code)
    try {
        return next_term(*it, it->pos++).release().ptr();
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        translate_current_exception();
        return nullptr;
    }
}

void term_iter_dealloc(PyObject *self) {
    auto *it = (TermIter *)self;
    PyTypeObject *tp = Py_TYPE(self);
    delete it->reader;
    Py_XDECREF(it->variable);
    Py_XDECREF(it->binary);
    Py_XDECREF(it->integer);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *make_term_iter_type() {
    static PyType_Slot slots[] = {
        {Py_tp_iter, (void *)PyObject_SelfIter},
        {Py_tp_iternext, (void *)term_iter_next},
        {Py_tp_dealloc, (void *)term_iter_dealloc},
        {0, nullptr},
    };
    static PyType_Spec spec = {"tessarin_transpiler.core.mip.as_mip._terms", sizeof(TermIter), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return (PyTypeObject *)check(PyType_FromSpec(&spec));
}

nb::object make_term_iter(nb::handle expr, nb::handle variable, nb::handle binary, nb::handle integer) {
    auto *it = PyObject_New(TermIter, g_term_iter_type);
    if (!it) throw_py();
    it->reader = nullptr;
    it->variable = variable.inc_ref().ptr();
    it->binary = binary.inc_ref().ptr();
    it->integer = integer.inc_ref().ptr();
    it->pos = 0;
    nb::object holder = nb::steal((PyObject *)it);
    it->reader = new poly::Reader(expr);
    return holder;
}

// ---------------------------------------------------------- _expr_as_mip

nb::object expr_as_mip(nb::handle g, const Args &a) {
    nb::object mip = lookup_global(g, "mip");
    nb::object binary = getattr(mip, "BINARY"), integer = getattr(mip, "INTEGER");
    nb::object terms = make_term_iter(a[0], a[1], binary, integer);
    return call(getattr(mip, "xsum"), {terms});
}

// Where a polynomial of the compiled instance comes from, for the messages
// about it: the objective, or an instance of a constraint or a custom penalty.
struct Origin {
    const char *what = nullptr;  // "constraint" or "penalty"; null for the objective
    nb::handle label, forall;

    // "In objective: ", or "In constraint `label`: " with " forall (values)"
    // when there are any, followed by the message.
    nb::object with(nb::handle message) const {
        if (!what) return steal(PyUnicode_FromFormat("In objective: %S", message.ptr()));
        nb::object text = str_of(label);
        const Py_ssize_t n = PyObject_Length(forall.ptr());
        if (n < 0) throw_py();
        return n > 0 ? steal(PyUnicode_FromFormat("In %s `%U` forall %R: %S", what, text.ptr(), forall.ptr(),
                                                  message.ptr()))
                     : steal(PyUnicode_FromFormat("In %s `%U`: %S", what, text.ptr(), message.ptr()));
    }
};

// _expr_as_mip(poly, variables), looked up at every use. A ValueError gets
// the origin in front of its message.
nb::object convert_in(nb::handle g, nb::handle poly, nb::handle variables, const Origin &origin) {
    try {
        return call(lookup_global(g, "_expr_as_mip"), {poly, variables});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_from(PyExc_ValueError, origin.with(e.value()), e.value());
    }
}

// -------------------------------------------------------- transpile_as_mip

// A constraint instance left without terms (its variables fixed, or their
// terms cancelled) is its constant alone. It goes into no model: a row
// without coefficients makes CBC's clique strengthening crash. When the
// constant breaks it, no assignment satisfies the model: ValueError.
void check_constant_row(const Origin &origin, nb::handle constant, bool equality) {
    if (bridge::constant_breaks(constant, equality))
        bridge::raise_broken_constant(origin.label, origin.forall, constant, equality);
}

bool equals(nb::handle a, nb::handle b) { return check_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0; }
bool contains(nb::handle container, nb::handle item) {
    return check_int(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// A bound of an integer variable must be a finite number; one of a
// continuous variable may also be -inf (lower) or +inf (upper): the variable
// is then unbounded on that side, which python-mip passes on to the solver as
// its infinity. The lower bound must be at most the upper one.
void check_bounds(const char *kind, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper) {
    nb::object text = str_of(label);
    const bool continuous = kind[0] == 'c';
    for (int k = 0; k < 2; ++k) {
        nb::handle bound = k == 0 ? lower : upper;
        if (!poly::not_finite(bound, kBoundsByValue)) continue;
        nb::object value = poly::not_finite_text(bound);
        if (continuous && PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr())) &&
            (PyFloat_AS_DOUBLE(value.ptr()) < 0) == (k == 0))
            continue;  // unbounded on this side
        raise(PyExc_ValueError, "The %s variable `%U` with subscripts %R has a%s bound that is %s: %S.", kind,
              text.ptr(), subs.ptr(), k == 0 ? " lower" : "n upper", poly::not_finite_words(bound), value.ptr());
    }
    if (check_int(PyObject_RichCompareBool(lower.ptr(), upper.ptr(), Py_GT)))
        raise(PyExc_ValueError, "The %s variable `%U` with subscripts %R has the lower bound %S above its upper bound %S.",
              kind, text.ptr(), subs.ptr(), lower.ptr(), upper.ptr());
}

// The constant of a polynomial must be finite. Checked after its terms: a
// term's NaN or infinite coefficient times 0 leaves a NaN constant, and the
// term is the cause to name.
void check_constant(const Origin &origin, nb::handle constant) {
    if (!poly::not_finite(constant, kArraysByValue)) return;
    nb::object value = poly::not_finite_text(constant);
    nb::object message =
        steal(PyUnicode_FromFormat("The constant is %s: %S", poly::not_finite_words(constant), value.ptr()));
    raise(PyExc_ValueError, "%U", origin.with(message).ptr());
}

// One polynomial summed into an expression of the model, with its weight (1,
// or -1 for a penalty against a maximised objective).
struct Summand {
    const char *what;  // as in Origin
    nb::object label, forall, poly;
    long weight;
    Origin origin() const { return Origin{what, label, forall}; }
};

bool finite_number(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
    return !poly::not_finite(v, kArraysByValue);
}

// The coefficients of `expr`, a python-mip linear expression that the build
// summed from `parts`, and with `constant` its constant, must be finite:
// finite terms can sum to infinity (1e308 x in the objective and in a
// penalty). The message names the part whose term (or constant), weighted,
// makes the sum overflow, walking the parts in the order of the sum (see
// bridge/overflow_walk.hpp). `where` is "objective" or "constraint row".
void check_assembled(nb::handle expr, const std::vector<Summand> &parts, nb::handle variables, const char *where,
                     bool constant) {
    nb::object bad, found;
    for_items(getattr(expr, "expr"), [&](nb::handle var, nb::handle value) {
        if (bad.is_valid() || finite_number(value)) return;
        bad = nb::borrow(var);
        found = nb::borrow(value);
    });
    if (!bad.is_valid()) {
        if (!constant) return;
        found = getattr(expr, "const");
        if (finite_number(found)) return;
    }
    // a term counts towards the model variable of its first index
    auto on_bad = [&](const int64_t *k, size_t n) {
        if (n == 0) return false;  // (a constant term)
        nb::object first = steal(PyLong_FromLongLong(k[0]));
        PyObject *var = PyDict_GetItemWithError(variables.ptr(), first.ptr());
        if (!var && PyErr_Occurred()) throw_py();
        return var == bad.ptr();
    };
    bridge::OverflowWalk walk;
    for (const Summand &part : parts) {
        const Origin origin = part.origin();
        if (!bad.is_valid()) {
            nb::object c = getattr(part.poly, "constant");
            if (walk.add(as_double(c) * (double)part.weight) == bridge::OverflowWalk::kFinite) continue;
            nb::object total = steal(PyFloat_FromDouble(walk.sum()));
            nb::object message = steal(PyUnicode_FromFormat(
                "The constant %R weighted by %ld makes the constant of the model's %s not finite: %R", c.ptr(),
                part.weight, where, total.ptr()));
            raise(PyExc_ValueError, "%U", origin.with(message).ptr());
        }
        bridge::Term at;
        if (bridge::walk_terms(walk, part.poly, (double)part.weight, on_bad, at) == bridge::OverflowWalk::kFinite)
            continue;
        nb::object name = getattr(bad, "name");
        nb::object total = steal(PyFloat_FromDouble(walk.sum()));
        nb::object message = steal(PyUnicode_FromFormat(
            "The term %R (variable %S) with coefficient %R weighted by %ld makes the coefficient of %S in the "
            "model's %s not finite: %R",
            at.key.ptr(), name.ptr(), at.coefficient.ptr(), part.weight, name.ptr(), where, total.ptr()));
        raise(PyExc_ValueError, "%U", origin.with(message).ptr());
    }
    // (the sum in another order: no part to name)
    if (!bad.is_valid())
        raise(PyExc_ValueError, "The constant of the model's %s is not finite: %R", where, found.ptr());
    nb::object name = getattr(bad, "name");
    raise(PyExc_ValueError, "The coefficient of %S in the model's %s is not finite: %R", name.ptr(), where,
          found.ptr());
}

nb::object transpile_as_mip(nb::handle g, const Args &a) {
    nb::handle compiled_model = a[0], solver_name = a[2], mip_model = a[3];
    nb::object mip = lookup_global(g, "mip");
    nb::object var_map = getattr(compiled_model, "var_map");
    nb::object labels = getattr(var_map, "var_map");
    nb::object relax_list = a[1].is_none() ? steal(PyList_New(0)) : nb::borrow(a[1]);

    // The model variables, label by label, gathered and checked (labels,
    // bounds) before the model is touched.
    struct NewVar {
        nb::object index, name, lb, ub, type;
    };
    std::vector<NewVar> new_vars;
    nb::object integer_bound = getattr(var_map, "integer_bound");
    nb::object continuous_bound = getattr(var_map, "continuous_bound");
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    for_items(labels, [&](nb::handle label, nb::handle) { check_label(label); });
    for_items(labels, [&](nb::handle label, nb::handle subs_map) {
        nb::object var_type;
        if (contains(relax_list, label)) var_type = getattr(mip, "CONTINUOUS");
        nb::handle bounds;
        const char *own_type = "BINARY";
        if (contains(integer_bound, label)) {
            bounds = integer_bound;
            own_type = "INTEGER";
        } else if (contains(continuous_bound, label)) {
            bounds = continuous_bound;
            own_type = "CONTINUOUS";
        }
        if (!var_type.is_valid()) var_type = getattr(mip, own_type);
        if (bounds.is_valid()) {
            const char *kind = bounds.is(integer_bound) ? "integer" : "continuous";
            nb::object table = steal(PyObject_GetItem(bounds.ptr(), label.ptr()));
            for_items(table, [&](nb::handle subs, nb::handle bound) {
                nb::object index = steal(PyObject_GetItem(subs_map.ptr(), subs.ptr()));
                nb::object name = make_name(label, subs);
                nb::object lb = getattr(bound, "lower"), ub = getattr(bound, "upper");
                check_bounds(kind, label, subs, lb, ub);
                new_vars.push_back({index, name, lb, ub, var_type});
            });
        } else {
            for_items(subs_map, [&](nb::handle subs, nb::handle index) {
                new_vars.push_back({nb::borrow(index), make_name(label, subs), zero, one, var_type});
            });
        }
    });

    nb::object problem = getattr(compiled_model, "problem");
    const bool minimise = equals(getattr(problem, "sense"), getattr(lookup_global(g, "ProblemSense"), "MINIMIZE"));
    nb::object model;
    if (mip_model.is_none()) {
        nb::object sense = getattr(mip, minimise ? "MINIMIZE" : "MAXIMIZE");
        // A problem may be nameless (None); python-mip takes only a text, "" by default.
        nb::object name = getattr(problem, "name");
        if (name.is_none()) name = steal(PyUnicode_FromString(""));
        model = call_kw(getattr(mip, "Model"), {}, {{"name", name}, {"sense", sense}, {"solver_name", solver_name}});
    } else {
        model = nb::borrow(mip_model);
    }

    nb::object variables = steal(PyDict_New());
    nb::object add_var = getattr(model, "add_var");
    for (const NewVar &v : new_vars) {
        nb::object var = call_kw(add_var, {v.name}, {{"lb", v.lb}, {"ub", v.ub}, {"var_type", v.type}});
        check_int(PyObject_SetItem(variables.ptr(), v.index.ptr(), var.ptr()));
    }
    new_vars.clear();

    // The objective, its constant included, and every custom-penalty instance
    // against it: added when minimising, subtracted when maximising.
    nb::object objective = getattr(compiled_model, "objective");
    nb::object linear = convert_in(g, objective, variables, Origin{});
    nb::object constant = getattr(objective, "constant");
    check_constant(Origin{}, constant);
    linear = steal(PyNumber_InPlaceAdd(linear.ptr(), constant.ptr()));
    nb::object sign = steal(PyLong_FromLong(minimise ? 1 : -1));
    PyObject *add_expr = interned("add_expr"), *add_const = interned("add_const");
    std::vector<Summand> summands{{nullptr, {}, {}, objective, 1}};
    for_items(getattr(compiled_model, "penalty"), [&](nb::handle label, nb::handle instances) {
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            const Origin origin{"penalty", label, forall};
            nb::object part = convert_in(g, poly, variables, origin);
            nb::object c = getattr(poly, "constant");
            check_constant(origin, c);
            call_method(linear, add_expr, {part, sign});
            if (!minimise) c = steal(PyNumber_Negative(c.ptr()));
            call_method(linear, add_const, {c});
            summands.push_back({"penalty", nb::borrow(label), nb::borrow(forall), nb::borrow(poly), minimise ? 1 : -1});
        });
    });
    check_assembled(linear, summands, variables, "objective", true);
    // A caller's model keeps its sense: where it differs from the problem's,
    // the negated objective makes that sense find the problem's optimum.
    if (!mip_model.is_none() && !equals(getattr(model, "sense"), getattr(mip, minimise ? "MINIMIZE" : "MAXIMIZE")))
        linear = steal(PyNumber_Negative(linear.ptr()));
    check_int(PyObject_SetAttrString(model.ptr(), "objective", linear.ptr()));

    // Constraints: the linear part compared with the negated constant.
    nb::object constraints = getattr(compiled_model, "constraint");
    nb::object problem_constraints = getattr(problem, "constraints");
    nb::object equal = getattr(getattr(lookup_global(g, "subs_expr"), "ConstraintKind"), "EQUAL");
    for_items(constraints, [&](nb::handle label, nb::handle instances) {
        nb::object record = steal(PyObject_GetItem(problem_constraints.ptr(), label.ptr()));
        nb::object kind = getattr(getattr(record, "condition"), "kind");
        const int op = equals(kind, equal) ? Py_EQ : Py_LE;
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            const Origin origin{"constraint", label, forall};
            nb::object c = getattr(poly, "constant");
            if (!bridge::has_nonzero_term(poly)) {
                check_constant(origin, c);
                check_constant_row(origin, c, op == Py_EQ);
                return;
            }
            nb::object name = make_name(label, forall);
            nb::object lhs = convert_in(g, poly, variables, origin);
            check_constant(origin, c);  // after the terms: a term's NaN spreads to the constant
            check_assembled(lhs, {{"constraint", nb::borrow(label), nb::borrow(forall), nb::borrow(poly), 1}},
                            variables, "constraint row", false);
            nb::object rhs = steal(PyNumber_Negative(c.ptr()));
            nb::object comparison = steal(PyObject_RichCompare(lhs.ptr(), rhs.ptr(), op));
            nb::object pair = steal(PyTuple_Pack(2, comparison.ptr(), name.ptr()));
            model = steal(PyNumber_InPlaceAdd(model.ptr(), pair.ptr()));
        });
    });

    return call_kw(lookup_global(g, "MIPBuilder"), {}, {{"compiled_model", compiled_model}, {"model", model}});
}

// ----------------------------------------------------------- MIPBuilder

nb::object get_model(nb::handle, const Args &a) { return getattr(a[0], "model"); }

}  // namespace

namespace as_mip {
nb::object decode_from_mip(nb::handle g, const Args &a);  // as_mip_decode.cpp
}

namespace {

constexpr const char *kBuilderDoc =
    "MIP Builder\n"
    "\n"
    "    Attributes:\n"
    "        compiled_model (CompiledInstance): compiled model.\n"
    "        model (mip.Model): mip model.\n"
    "    ";

constexpr const char *kTranspileDoc =
    "Transpile a compiled model into a MIP model.\n"
    "\n"
    "    Args:\n"
    "        compiled_model (CompiledInstance): a compiled model\n"
    "        relax_list (list[str], optional): a list of labels to be relaxed. Defaults to None.\n"
    "        solver_name (str, optional): the name of the solver. Defaults to \"CBC\".\n"
    "        mip_model (mip.Model, optional): a MIP model to be used. Defaults to None.\n"
    "\n"
    "    Returns:\n"
    "        MIPBuilder: a MIP model builder\n"
    "    ";

constexpr const char *kGetModelDoc =
    "Get mip model.\n"
    "\n"
    "        Returns:\n"
    "            mip.Model: mip model.\n"
    "        ";

constexpr const char *kDecodeDoc =
    "Decode from mip model.\n"
    "\n"
    "        Args:\n"
    "            status (mip.OptimizationStatus): status of optimization.\n"
    "            model (mip.Model): mip model.\n"
    "\n"
    "        Returns:\n"
    "            tn.SampleSet: sample set.\n"
    "        ";

}  // namespace

NB_MODULE(as_mip, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        from("dataclasses", "dataclass"),
        import_as("mip", "mip"),
        import_as("np", "numpy"),
        import_as("tn", "tessarin"),
        from("tessarin_transpiler.core", "CompiledInstance"),
        from("tessarin_transpiler.core.substitute", "SubstitutedExpression"),
        from("tessarin_transpiler.core.decode.decode", "dict_to_record"),
        from("tessarin_transpiler.core.decode.evaluate", "evaluate"),
        from("tessarin_transpiler.core.decode.evaluate", "calc_expr"),
        from("tessarin_transpiler.core.compile.lower_to_subs", "ProblemSense"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
    });
    if (!g_term_iter_type) g_term_iter_type = make_term_iter_type();

    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));

    nb::object cls = make_record(kModule, "MIPBuilder", {{"compiled_model", "CompiledInstance"}, {"model", "mip.Model"}},
                                 kBuilderDoc);
    def(cls, {"get_model", "MIPBuilder.get_model", {arg("self")}, get_model, kGetModelDoc, {{"return", "mip.Model"}}},
        g);
    def(cls,
        {"decode_from_mip",
         "MIPBuilder.decode_from_mip",
         {arg("self"), arg("status"), arg("model")},
         as_mip::decode_from_mip,
         kDecodeDoc,
         {{"model", "mip.Model"}, {"return", "tn.SampleSet"}}},
        g);
    m.attr("MIPBuilder") = cls;

    def(m,
        {"transpile_as_mip",
         nullptr,
         {arg("compiled_model"), opt_none("relax_list", Req::List), opt("solver_name", nb::str("CBC")),
          opt_none("mip_model")},
         transpile_as_mip,
         kTranspileDoc,
         {{"compiled_model", "CompiledInstance"},
          {"relax_list", "typ.Optional[list[str]]"},
          {"mip_model", "typ.Optional[mip.Model]"},
          {"return", "MIPBuilder"}}},
        g);
    def(m,
        {"_expr_as_mip",
         nullptr,
         {arg("expr"), arg("variable", Req::Dict)},
         expr_as_mip,
         nullptr,
         {{"expr", "SubstitutedExpression"}, {"variable", "dict[int, mip.Var]"}}},
        g);
}
