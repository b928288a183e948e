// DimodBuilder.decode_from_cqm_result: a dimod sample set of the builder's
// model as a tn.SampleSet, row by row in the order of the sample set's
// record.
//
// Per row: one sparse solution per decision variable (the row's nonzero
// values, then the variable's fixed values), the value of the objective and
// of every custom penalty at the row (evaluated on the compiled instance's
// polynomials, not taken from the energy, which holds the weighted
// penalties), and for a row the sample set flags infeasible the violation of
// every constraint, from eval_constraint. The solution map a row is
// evaluated at is built from the row itself: every column whose label the
// variable map numbers, with its nonzero value.
#include "as_dimod_impl.hpp"

#include "../decode/poly_eval.hpp"


namespace as_dimod {

using namespace tt;

namespace {

// A decision variable of deci_var_shape: its name, shape and number of
// subscripts, its fixed values (nonzero ones, in the order of
// fixed_values[name]) and the per-row lists its sparse solutions are built in.
struct Variable {
    nb::object name, shape, rows;  // rows: the list of sparse solutions in `solution`
    Py_ssize_t ndim;
    std::vector<std::pair<std::vector<nb::object>, nb::object>> fixed;  // (subscripts, value)
    nb::object subs_lists, values;  // of the row being decoded
};

// A column of the sample array: the variable its label names in
// deci_var_shape (-1 for none), the label's subscripts, and the variable
// index the variable map gives the label (null when it has none; `missing`
// then holds the key it lacks, for a label of a decision variable).
struct Column {
    Py_ssize_t var = -1;
    nb::object subscripts;
    std::vector<nb::object> items;
    bool items_read = false;
    nb::object index, missing;
    bool used() const { return var >= 0 || index.is_valid(); }
};

Py_ssize_t size_of(nb::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_py();
    return n;
}

void append(nb::handle list, nb::handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }

// mapping[key], or null when the mapping raises KeyError.
nb::object item_or_null(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw_py();
        return nb::borrow(v);
    }
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_py();
        PyErr_Clear();
        return {};
    }
    return steal(v);
}

bool equals_zero(nb::handle value, nb::handle zero) {
    return check_int(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ)) != 0;
}

[[noreturn]] void raise_key_error(nb::handle key) {
    nb::object error = call(PyExc_KeyError, {key});
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw_py();
}

// The violation of one constraint from its instance values, as numpy sums
// them: the absolute values of an equality, the positive values of any other
// kind.
nb::object violation_of(nb::handle numpy, nb::handle instances, bool equality) {
    nb::object listed = steal(PySequence_List(call(getattr(instances, "values"), {}).ptr()));
    nb::object arr = call(getattr(numpy, "array"), {listed});
    if (equality) return call(getattr(numpy, "sum"), {call(getattr(numpy, "abs"), {arr})});
    nb::object zero = steal(PyLong_FromLong(0));
    nb::object mask = steal(PyObject_RichCompare(arr.ptr(), zero.ptr(), Py_GT));
    nb::object positive = steal(PyObject_GetItem(arr.ptr(), mask.ptr()));
    return call(getattr(numpy, "sum"), {positive});
}

// The polynomials a row is evaluated on: the objective and every instance
// of every custom penalty, read once.
struct Polys {
    std::unique_ptr<eval::Prepared> objective;
    std::vector<nb::object> penalty_labels;
    std::vector<std::vector<std::unique_ptr<eval::Prepared>>> penalties;  // per label, its instances
    std::vector<nb::object> penalty_rows;                                 // per label, its list of values

    explicit Polys(nb::handle compiled_model) {
        objective = std::make_unique<eval::Prepared>(getattr(compiled_model, "objective"));
        for_items(getattr(compiled_model, "penalty"), [&](nb::handle label, nb::handle instances) {
            penalty_labels.push_back(nb::borrow(label));
            penalties.emplace_back();
            for_values(instances, [&](nb::handle poly) {
                penalties.back().push_back(std::make_unique<eval::Prepared>(poly));
            });
            penalty_rows.push_back(steal(PyList_New(0)));
        });
    }
};

// A value of the objective or of a penalty as the evaluation reports it: a
// float.
nb::object as_float(nb::handle value) { return steal(PyNumber_Float(value.ptr())); }

}  // namespace

nb::object decode_from_cqm_result(nb::handle g, const Args &a) {
    nb::handle self = a[0], sampleset = a[1];
    nb::object compiled_model = getattr(self, "compiled_model");
    nb::object zero = steal(PyFloat_FromDouble(0.0));
    nb::object numpy = lookup_global(g, "np");

    // the solution map: one list of sparse solutions per decision variable,
    // and the fixed values each variable reports in every row
    std::vector<Variable> vars;
    nb::object solution = steal(PyDict_New());
    nb::object var_pos = steal(PyDict_New());  // name -> position in vars
    nb::object fixed_values;
    if (PyObject_HasAttrString(compiled_model.ptr(), "fixed_values"))
        fixed_values = getattr(compiled_model, "fixed_values");
    for_items(getattr(compiled_model, "deci_var_shape"), [&](nb::handle name, nb::handle shape) {
        const Py_ssize_t ndim = size_of(shape);
        nb::object rows = steal(PyList_New(0));
        check_int(PyDict_SetItem(solution.ptr(), name.ptr(), rows.ptr()));
        nb::object pos = steal(PyLong_FromSsize_t((Py_ssize_t)vars.size()));
        check_int(PyDict_SetItem(var_pos.ptr(), name.ptr(), pos.ptr()));
        Variable v{nb::borrow(name), nb::borrow(shape), rows, ndim, {}, {}, {}};
        nb::object fixed = fixed_values.is_valid() ? item_or_null(fixed_values, name) : nb::object();
        if (fixed.is_valid() && !fixed.is_none()) {
            for_items(fixed, [&](nb::handle subscripts, nb::handle value) {
                if (equals_zero(value, zero)) return;
                std::vector<nb::object> items;
                for_each(subscripts, [&](nb::handle s) { items.push_back(nb::borrow(s)); });
                if ((Py_ssize_t)items.size() > ndim) raise(PyExc_IndexError, "tuple index out of range");
                v.fixed.emplace_back(std::move(items), nb::borrow(value));
            });
        }
        vars.push_back(std::move(v));
    });

    // the columns: each label taken apart into its name and subscripts
    nb::object record = getattr(sampleset, "record");
    nb::object samples = getattr(record, "sample");
    nb::object labels = steal(PySequence_List(getattr(sampleset, "variables").ptr()));
    nb::object var_map = getattr(getattr(compiled_model, "var_map"), "var_map");
    const Py_ssize_t nrows = size_of(samples);
    const Py_ssize_t ncols = PyList_GET_SIZE(labels.ptr());
    std::vector<Column> columns((size_t)ncols);
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        nb::handle label = PyList_GET_ITEM(labels.ptr(), j);
        nb::object name = steal(PySequence_GetItem(label.ptr(), 0));
        Column &c = columns[(size_t)j];
        c.subscripts = steal(PySequence_GetItem(label.ptr(), 1));
        PyObject *pos = PyDict_GetItemWithError(var_pos.ptr(), name.ptr());
        if (!pos && PyErr_Occurred()) throw_py();
        if (pos) c.var = PyLong_AsSsize_t(pos);
        nb::object by_subscripts = item_or_null(var_map, name);
        if (by_subscripts.is_valid()) c.index = item_or_null(by_subscripts, c.subscripts);
        if (c.index.is_valid() || c.var < 0) continue;
        // A fixed variable has no index: its value is the fixed one, which
        // its sparse solutions report, so the column is left out.
        nb::object fixed = fixed_values.is_valid() ? item_or_null(fixed_values, name) : nb::object();
        if (fixed.is_valid() && !fixed.is_none() && item_or_null(fixed, c.subscripts).is_valid()) {
            c.var = -1;
            continue;
        }
        c.missing = by_subscripts.is_valid() ? c.subscripts : name;
    }

    Polys polys(compiled_model);
    nb::object objective_rows = steal(PyList_New(0));

    // the violations: 0.0 for a feasible row, evaluated for the others
    nb::object violations = steal(PyDict_New());
    std::vector<nb::object> lists;
    for_each(getattr(compiled_model, "constraint"), [&](nb::handle label) {
        nb::object list = steal(PyList_New(0));
        check_int(PyDict_SetItem(violations.ptr(), label.ptr(), list.ptr()));
        lists.push_back(list);
    });
    nb::object equal = getattr(getattr(lookup_global(g, "subs_expr"), "ConstraintKind"), "EQUAL");
    nb::object feasible = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString("is_feasible")).ptr()));
    nb::object flags = steal(PySequence_List(feasible.ptr()));
    if (PyList_GET_SIZE(flags.ptr()) != nrows)
        raise(PyExc_ValueError, "the sample set has %zd rows but %zd feasibility flags", nrows,
              PyList_GET_SIZE(flags.ptr()));

    for (Py_ssize_t i = 0; i < nrows; ++i) {
        nb::object row = steal(PySequence_GetItem(samples.ptr(), i));
        for (Variable &v : vars) {
            v.subs_lists = steal(PyTuple_New(v.ndim));
            for (Py_ssize_t d = 0; d < v.ndim; ++d) PyTuple_SET_ITEM(v.subs_lists.ptr(), d, check(PyList_New(0)));
            v.values = steal(PyList_New(0));
        }
        nb::object point = steal(PyDict_New());  // the row's solution map
        nb::handle missing;                      // a key the variable map lacks
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            Column &c = columns[(size_t)j];
            if (!c.used()) continue;
            nb::object value = steal(PySequence_GetItem(row.ptr(), j));
            if (equals_zero(value, zero)) continue;
            if (c.var >= 0) {
                Variable &v = vars[(size_t)c.var];
                if (!c.items_read) {
                    for_each(c.subscripts, [&](nb::handle s) { c.items.push_back(nb::borrow(s)); });
                    c.items_read = true;
                }
                for (size_t d = 0; d < c.items.size(); ++d) {
                    if ((Py_ssize_t)d >= v.ndim) raise(PyExc_IndexError, "tuple index out of range");
                    append(PyTuple_GET_ITEM(v.subs_lists.ptr(), (Py_ssize_t)d), c.items[d]);
                }
                append(v.values, value);
            }
            if (c.index.is_valid()) check_int(PyDict_SetItem(point.ptr(), c.index.ptr(), value.ptr()));
            else if (!missing.is_valid()) missing = c.missing;
        }
        for (Variable &v : vars) {
            for (const auto &[items, value] : v.fixed) {
                for (size_t d = 0; d < items.size(); ++d)
                    append(PyTuple_GET_ITEM(v.subs_lists.ptr(), (Py_ssize_t)d), items[d]);
                append(v.values, value);
            }
            nb::object sparse = steal(PyTuple_Pack(3, v.subs_lists.ptr(), v.values.ptr(), v.shape.ptr()));
            append(v.rows, sparse);
        }

        // the objective and the penalties at the row
        append(objective_rows, as_float(eval::eval_one(*polys.objective, point.ptr())));
        for (size_t p = 0; p < polys.penalties.size(); ++p) {
            nb::object total = zero;
            for (const auto &instance : polys.penalties[p]) {
                nb::object value = eval::eval_one(*instance, point.ptr());
                total = steal(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
            }
            append(polys.penalty_rows[p], as_float(total));
        }

        // the violations of an infeasible row
        if (check_int(PyObject_IsTrue(PyList_GET_ITEM(flags.ptr(), i)))) {
            for (const nb::object &list : lists) append(list, zero);
            continue;
        }
        if (missing.is_valid()) raise_key_error(missing);
        nb::object values = call(lookup_global(g, "eval_constraint"), {point, compiled_model});
        nb::object constraints = getattr(getattr(compiled_model, "problem"), "constraints");
        for_items(values, [&](nb::handle label, nb::handle instances) {
            nb::object constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
            nb::object kind = getattr(getattr(constraint, "condition"), "kind");
            const bool equality = check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ)) != 0;
            nb::object list = steal(PyObject_GetItem(violations.ptr(), label.ptr()));
            append(list, violation_of(numpy, instances, equality));
        });
    }

    nb::object tn = lookup_global(g, "tn");
    nb::object occurrences = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString("num_occurrences")).ptr()));
    nb::object tn_record = call_kw(getattr(tn, "Record"), {},
                                   {{"solution", solution}, {"num_occurrences", call(getattr(occurrences, "tolist"), {})}});

    nb::object penalty = steal(PyDict_New());
    for (size_t p = 0; p < polys.penalty_labels.size(); ++p)
        check_int(PyDict_SetItem(penalty.ptr(), polys.penalty_labels[p].ptr(), polys.penalty_rows[p].ptr()));
    nb::object energies = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString("energy")).ptr()));
    nb::object evaluation = call_kw(getattr(tn, "Evaluation"), {},
                                    {{"energy", call(getattr(energies, "tolist"), {})},
                                     {"objective", objective_rows},
                                     {"constraint_violations", violations},
                                     {"penalty", penalty}});
    nb::object measuring_time = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(getattr(tn, "SampleSet"), {},
                   {{"record", tn_record}, {"evaluation", evaluation}, {"measuring_time", measuring_time}});
}

}  // namespace as_dimod
