// MIPBuilder.decode_from_mip (module tessarin_transpiler.core.mip.as_mip): a
// solved python-mip model as a sample set.
//
// Each model variable's name is parsed back into a decision-variable label
// and subscripts (see as_mip.cpp for the names) and looked up in the compiled
// instance's variable map, once per variable. Solution 0 is read with `x`,
// solution k after it with `xi(k)`; a solution the model cannot give (a value
// of None) ends the reading, so an unsolved or infeasible model decodes to an
// empty sample set.
//
// With an optimal status the evaluation is computed here from the solutions:
// every constraint instance's value (left side minus right side) and each
// constraint's violation (equality: the sum of the absolute values; less or
// equal: the sum of the positive values, a NaN value making it NaN: the rule
// of bridge/constraint_rows.hpp, evaluate's), the objective polynomial's value at
// each solution (not the solver's objective value, which counts the custom
// penalties too and, in a caller's model of the other sense, is negated), and
// each custom penalty's total. Any other status goes to `evaluate`.
//
// A compiled instance without variables (every decision variable fixed)
// gives a model without variables, which the solver does not solve (status
// OTHER, no solution) though its one answer is known: the fixed values, the
// objective's value and the violations, decoded whatever the status. A
// constraint instance whose constant breaks it makes that answer no solution:
// ValueError, as the build raises.
#include "pyglue/function.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include "bridge/constraint_rows.hpp"
#include "poly/poly.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

Py_ssize_t as_count(nb::handle o) {
    nb::object i = steal(PyNumber_Index(o.ptr()));
    Py_ssize_t n = PyLong_AsSsize_t(i.ptr());
    if (n == -1 && PyErr_Occurred()) throw_py();
    return n;
}

constexpr const char *kForeignHint = "; decode the model that transpile_as_mip built for this compiled instance.";

// The variable index named by a model variable: the name split at "_" gives
// the label (the first part) and, when the second part is not empty, the
// subscripts (every later part as an int); otherwise the subscripts are ().
nb::object index_of(nb::handle var_table, nb::handle name) {
    nb::object text_obj = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : str_of(name);
    Py_ssize_t size;
    const char *c = PyUnicode_AsUTF8AndSize(text_obj.ptr(), &size);
    if (!c) throw_py();
    const std::string text(c, (size_t)size);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t cut = text.find('_', start);
        parts.push_back(text.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    nb::object label = steal(PyUnicode_FromStringAndSize(parts[0].data(), (Py_ssize_t)parts[0].size()));
    const bool has_subs = parts.size() >= 2 && !parts[1].empty();
    nb::object subs = steal(PyTuple_New(has_subs ? (Py_ssize_t)parts.size() - 1 : 0));
    if (has_subs) {
        for (size_t i = 1; i < parts.size(); ++i) {
            nb::object part = steal(PyUnicode_FromStringAndSize(parts[i].data(), (Py_ssize_t)parts[i].size()));
            PyTuple_SET_ITEM(subs.ptr(), (Py_ssize_t)i - 1, check(PyNumber_Long(part.ptr())));
        }
    }
    // A name the variable map lacks: its KeyError (carrying the label or the
    // subscripts) goes on with a note that says which model variable it is.
    nb::object table;
    try {
        table = steal(PyObject_GetItem(var_table.ptr(), label.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object note = steal(PyUnicode_FromFormat(
            "The MIP variable `%U` is no variable of the compiled instance (no decision variable `%U`)%s",
            text_obj.ptr(), label.ptr(), kForeignHint));
        call_method(e.value(), interned("add_note"), {note});
        throw;
    }
    try {
        return steal(PyObject_GetItem(table.ptr(), subs.ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object note = steal(PyUnicode_FromFormat(
            "The MIP variable `%U` is no variable of the compiled instance (the decision variable `%U` has no "
            "subscripts %R)%s",
            text_obj.ptr(), label.ptr(), subs.ptr(), kForeignHint));
        call_method(e.value(), interned("add_note"), {note});
        throw;
    }
}

// The solution maps: one per solution the model gives, from variable index to
// the value the model reports, in the model's variable order.
nb::object read_solutions(nb::handle model, nb::handle compiled_model, Py_ssize_t count) {
    nb::object vars = getattr(model, "vars");
    nb::object results = steal(PyList_New(0));
    if (count <= 0) return results;
    nb::object var_table = getattr(getattr(compiled_model, "var_map"), "var_map");
    std::vector<std::pair<nb::object, nb::object>> columns;  // (model variable, index)
    for_each(vars, [&](nb::handle v) { columns.emplace_back(nb::borrow(v), index_of(var_table, getattr(v, "name"))); });
    PyObject *xi = interned("xi");
    // (a step runs Python code anyway: its looks let other threads run)
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    for (Py_ssize_t k = 0; k < count; ++k) {
        nb::object solution = steal(PyDict_New());
        nb::object which = steal(PyLong_FromSsize_t(k));
        for (const auto &[var, index] : columns) {
            ticks.tick();
            nb::object value =
                k == 0 ? getattr(var, "x") : call_method(var, xi, {which});
            if (value.is_none()) return results;  // the model has no such solution
            check_int(PyDict_SetItem(solution.ptr(), index.ptr(), value.ptr()));
        }
        check_int(PyList_Append(results.ptr(), solution.ptr()));
    }
    return results;
}

// The kind of each constraint of a compiled instance, by its label.
class ConstraintKinds {
  public:
    ConstraintKinds(nb::handle g, nb::handle compiled_model)
        : constraints_(getattr(getattr(compiled_model, "problem"), "constraints")),
          equal_(getattr(getattr(lookup_global(g, "subs_expr"), "ConstraintKind"), "EQUAL")) {}
    // Whether the constraint `label` is an equality (else `<=`).
    bool equality(nb::handle label) const {
        nb::object record = steal(PyObject_GetItem(constraints_.ptr(), label.ptr()));
        nb::object kind = getattr(getattr(record, "condition"), "kind");
        return check_int(PyObject_RichCompareBool(kind.ptr(), equal_.ptr(), Py_EQ)) != 0;
    }

  private:
    nb::object constraints_, equal_;
};

// The evaluation of an optimal outcome (see the top of this file).
nb::object local_evaluation(nb::handle g, nb::handle compiled_model, nb::handle results, nb::object objective) {
    const Py_ssize_t count = PyList_GET_SIZE(results.ptr());
    // Per solution: {label: {forall: value}} of the constraints and of the
    // penalties, and the objective's value.
    std::vector<nb::object> values, penalties;
    nb::object calc = lookup_global(g, "calc_expr");
    // (a step runs Python code anyway: its looks let other threads run)
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    if (count >= 1) objective = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object r = call(calc, {PyList_GET_ITEM(results.ptr(), i), compiled_model});
        check_int(PyList_Append(objective.ptr(), getattr(r, "objective").ptr()));
        values.push_back(getattr(r, "constraint"));
        penalties.push_back(getattr(r, "penalty"));
    }

    // {label: [sum of its instances per solution]}, in the penalties' order.
    nb::object penalty = steal(PyDict_New());
    for_items(getattr(compiled_model, "penalty"), [&](nb::handle label, nb::handle) {
        nb::object totals = steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object total = steal(PyFloat_FromDouble(0.0));
            nb::object table = steal(PyObject_GetItem(penalties[(size_t)i].ptr(), label.ptr()));
            for_items(table, [&](nb::handle, nb::handle value) {
                ticks.tick();
                total = steal(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
            });
            check_int(PyList_Append(totals.ptr(), total.ptr()));
        }
        check_int(PyDict_SetItem(penalty.ptr(), label.ptr(), totals.ptr()));
    });

    nb::object np_array = getattr(lookup_global(g, "np"), "array");
    nb::object violations = steal(PyDict_New()), forall = steal(PyDict_New());
    nb::object constraint_values = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(constraint_values.ptr(), i, check(PyDict_New()));

    PyObject *keys = interned("keys");
    const ConstraintKinds kinds(g, compiled_model);
    for_items(getattr(compiled_model, "constraint"), [&](nb::handle label, nb::handle instances) {
        const bool is_equal = kinds.equality(label);

        nb::object rows = steal(PyList_New(0));
        for_each(call_method(instances, keys, {}), [&](nb::handle key) {
            nb::object row = steal(PySequence_List(key.ptr()));
            check_int(PyList_Append(rows.ptr(), row.ptr()));
        });
        check_int(PyDict_SetItem(forall.ptr(), label.ptr(), call(np_array, {rows}).ptr()));

        nb::object label_violations = steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object table = steal(PyObject_GetItem(values[(size_t)i].ptr(), label.ptr()));
            nb::object floats = steal(PyList_New(0));
            double total = 0.0;
            for_items(table, [&](nb::handle, nb::handle value) {
                ticks.tick();
                const double v = as_double(value);
                total += bridge::violation_share(v, is_equal);
                nb::object f = steal(PyFloat_FromDouble(v));
                check_int(PyList_Append(floats.ptr(), f.ptr()));
            });
            nb::object array = call(np_array, {floats});
            check_int(PyDict_SetItem(PyList_GET_ITEM(constraint_values.ptr(), i), label.ptr(), array.ptr()));
            nb::object t = steal(PyFloat_FromDouble(total));
            check_int(PyList_Append(label_violations.ptr(), t.ptr()));
        }
        check_int(PyDict_SetItem(violations.ptr(), label.ptr(), label_violations.ptr()));
    });

    nb::object evaluation_cls = getattr(lookup_global(g, "tn"), "Evaluation");
    return call_kw(evaluation_cls, {},
                   {{"objective", objective},
                    {"constraint_violations", violations},
                    {"constraint_forall", forall},
                    {"constraint_values", constraint_values},
                    {"penalty", penalty}});
}

// Whether the model holds no variable and the compiled instance numbers
// none: the one answer is the empty solution map.
bool nothing_to_solve(nb::handle model, nb::handle compiled_model) {
    if (PyObject_Size(getattr(model, "vars").ptr()) != 0) {
        PyErr_Clear();  // (a size that cannot be read: not known to be empty)
        return false;
    }
    bool empty = true;
    for_values(getattr(getattr(compiled_model, "var_map"), "var_map"), [&](nb::handle subs_map) {
        if (empty && PyObject_Size(subs_map.ptr()) != 0) {
            PyErr_Clear();
            empty = false;
        }
    });
    return empty;
}

// Every constraint instance of such an answer is its constant alone: one
// that breaks its constraint is refused, naming it.
void check_constant_rows(nb::handle g, nb::handle compiled_model) {
    const ConstraintKinds kinds(g, compiled_model);
    for_items(getattr(compiled_model, "constraint"), [&](nb::handle label, nb::handle instances) {
        const bool equality = kinds.equality(label);
        for_items(instances, [&](nb::handle forall, nb::handle poly) {
            nb::object c = poly::constant(poly);
            if (bridge::constant_breaks(c, equality)) bridge::raise_broken_constant(label, forall, c, equality);
        });
    });
}

}  // namespace

namespace as_mip {

nb::object decode_from_mip(nb::handle g, const Args &a) {
    nb::handle self = a[0], status = a[1], model = a[2];
    nb::object compiled_model = getattr(self, "compiled_model");

    if (nothing_to_solve(model, compiled_model)) {
        check_constant_rows(g, compiled_model);
        nb::object results = steal(PyList_New(0));
        nb::object empty = steal(PyDict_New());
        check_int(PyList_Append(results.ptr(), empty.ptr()));
        nb::object record = call(lookup_global(g, "dict_to_record"), {results, compiled_model});
        nb::object evaluation = local_evaluation(g, compiled_model, results, nb::object());
        nb::object tn = lookup_global(g, "tn");
        nb::object measuring_time = call(getattr(tn, "MeasuringTime"), {});
        return call_kw(getattr(tn, "SampleSet"), {},
                       {{"record", record}, {"evaluation", evaluation}, {"measuring_time", measuring_time}});
    }

    // A model without integer variables has at most one solution; its pool
    // (xi, objective_values) is never read.
    const Py_ssize_t reported = as_count(getattr(model, "num_solutions"));
    Py_ssize_t count = reported;
    if (count > 1 && as_count(getattr(model, "num_int")) == 0) count = 1;
    nb::object results = read_solutions(model, compiled_model, count);
    nb::object record = call(lookup_global(g, "dict_to_record"), {results, compiled_model});

    const Py_ssize_t decoded = PyList_GET_SIZE(results.ptr());
    nb::object objective;  // with solutions: computed with the evaluation
    if (decoded == 0) {
        if (reported == 0 && as_count(getattr(model, "num_int")) > 0) {
            objective = getattr(model, "objective_values");
            if (!objective.is_none() && !PyList_CheckExact(objective.ptr())) raise_expected("list", objective.ptr());
        } else {
            objective = steal(PyList_New(0));
        }
    }

    nb::object mip = lookup_global(g, "mip");
    nb::object optimal = getattr(getattr(mip, "OptimizationStatus"), "OPTIMAL");
    nb::object is_optimal = steal(PyObject_RichCompare(status.ptr(), optimal.ptr(), Py_EQ));
    nb::object evaluation = check_int(PyObject_IsTrue(is_optimal.ptr()))
                                ? local_evaluation(g, compiled_model, results, objective)
                                : call(lookup_global(g, "evaluate"), {results, compiled_model});

    nb::object tn = lookup_global(g, "tn");
    nb::object sample_set_cls = getattr(tn, "SampleSet");
    nb::object measuring_time = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(sample_set_cls, {},
                   {{"record", record}, {"evaluation", evaluation}, {"measuring_time", measuring_time}});
}

}  // namespace as_mip
