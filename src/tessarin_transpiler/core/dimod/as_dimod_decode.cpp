// DimodBuilder.decode_from_cqm_result: a dimod sample set of the builder's
// model as a tn.SampleSet, row by row in the order of the sample set's
// record.
#include "as_dimod_impl.hpp"

#include <cstring>

namespace as_dimod {

using namespace tt;

namespace {

// A decision variable of deci_var_shape: its name, shape and number of
// subscripts, and the per-row lists its sparse solutions are built in.
struct Variable {
    nb::object name, shape, rows;  // rows: the list of sparse solutions in `solution`
    Py_ssize_t ndim;
    nb::object subs_lists, values;  // of the row being decoded
};

// A column of the sample array: the variable its label names (-1 for none)
// and the label's subscripts, read when first needed.
struct Column {
    Py_ssize_t var = -1;
    nb::object subscripts;
    std::vector<nb::object> items;
    bool items_read = false;
};

Py_ssize_t size_of(nb::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_py();
    return n;
}

// The item code of a buffer's struct format when it is one number read here
// (native byte order); 0 otherwise.
char item_code(const char *fmt) {
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
    if (fmt[0] == '\0' || fmt[1] != '\0') return 0;
    return std::strchr("?bBhHiIlLqQfd", fmt[0]) ? fmt[0] : 0;
}

// Whether the item at `p` with item code `code` is zero.
bool raw_is_zero(char code, const char *p) {
    switch (code) {
        case '?':
        case 'b':
        case 'B': return *(const uint8_t *)p == 0;
        case 'h':
        case 'H': { uint16_t v; std::memcpy(&v, p, 2); return v == 0; }
        case 'i':
        case 'I': { uint32_t v; std::memcpy(&v, p, 4); return v == 0; }
        case 'l':
        case 'L':
        case 'q':
        case 'Q': { uint64_t v; std::memcpy(&v, p, 8); return v == 0; }
        case 'f': { float v; std::memcpy(&v, p, 4); return v == 0.0f; }
        default: { double v; std::memcpy(&v, p, 8); return v == 0.0; }
    }
}

// The sample array of a sample set, read directly where its buffer allows.
class SampleArray {
public:
    explicit SampleArray(nb::handle arr) : arr_(nb::borrow(arr)) {
        if (PyObject_GetBuffer(arr.ptr(), &view_, PyBUF_RECORDS_RO) == 0) {
            have_ = true;
            code_ = view_.format ? item_code(view_.format) : 0;
            if (view_.ndim != 2 || !view_.strides || !code_) release();
        } else {
            PyErr_Clear();
        }
    }
    ~SampleArray() { release(); }
    SampleArray(const SampleArray &) = delete;
    SampleArray &operator=(const SampleArray &) = delete;

    // Whether item (i, j) compares equal to 0.0; `row` is arr[i], `value`
    // receives the item object when it had to be made.
    bool is_zero(Py_ssize_t i, Py_ssize_t j, nb::handle row, nb::object &value, nb::handle zero) const {
        if (have_) {
            const char *p = (const char *)view_.buf + i * view_.strides[0] + j * view_.strides[1];
            return raw_is_zero(code_, p);
        }
        value = steal(PySequence_GetItem(row.ptr(), j));
        return check_int(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ));
    }

private:
    void release() {
        if (have_) PyBuffer_Release(&view_);
        have_ = false;
    }
    nb::object arr_;
    Py_buffer view_{};
    bool have_ = false;
    char code_ = 0;
};

void append(nb::handle list, nb::handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }

// The violations of one infeasible row: the solution map rebuilt from the
// record's sparse solutions at `row`, evaluated by eval_constraint.
void add_violations(nb::handle g, nb::handle compiled_model, nb::handle record, Py_ssize_t row, nb::handle violations,
                    nb::handle equal) {
    nb::object numpy = lookup_global(g, "np");
    nb::object var_map = getattr(getattr(compiled_model, "var_map"), "var_map");
    nb::object solution = steal(PyDict_New());
    nb::object empty = steal(PyTuple_New(0));
    for_items(getattr(record, "solution"), [&](nb::handle name, nb::handle sparse_rows) {
        nb::object sparse = steal(PySequence_GetItem(sparse_rows.ptr(), row));
        nb::object fast = steal(PySequence_Fast(sparse.ptr(), "a sparse solution must be a sequence"));
        if (PySequence_Fast_GET_SIZE(fast.ptr()) != 3)
            raise(PyExc_ValueError, "a sparse solution must hold 3 items, not %zd", PySequence_Fast_GET_SIZE(fast.ptr()));
        nb::handle subs_lists = PySequence_Fast_GET_ITEM(fast.ptr(), 0);
        nb::handle values = PySequence_Fast_GET_ITEM(fast.ptr(), 1);
        nb::object by_subscripts = steal(PyObject_GetItem(var_map.ptr(), name.ptr()));
        const Py_ssize_t ndim = size_of(subs_lists);
        const Py_ssize_t count = size_of(values);
        // Row k of the stacked subscript lists, as a tuple of ints; numpy
        // stacks them where they are not all plain ints.
        nb::object rows;
        std::vector<nb::object> lists;
        bool plain = true;
        for (Py_ssize_t d = 0; d < ndim && plain; ++d) {
            nb::object list = steal(PySequence_GetItem(subs_lists.ptr(), d));
            if (!PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) != count) plain = false;
            for (Py_ssize_t k = 0; plain && k < count; ++k)
                if (!PyLong_CheckExact(PyList_GET_ITEM(list.ptr(), k))) plain = false;
            lists.push_back(std::move(list));
        }
        if (!plain && ndim > 0) {
            nb::object stacked = call(getattr(numpy, "array"), {subs_lists});
            rows = call(getattr(getattr(stacked, "T"), "tolist"), {});
        }
        for (Py_ssize_t k = 0; k < count; ++k) {
            nb::object subscripts;
            if (ndim == 0) {
                subscripts = empty;
            } else if (plain) {
                subscripts = steal(PyTuple_New(ndim));
                for (Py_ssize_t d = 0; d < ndim; ++d) {
                    PyObject *s = PyList_GET_ITEM(lists[(size_t)d].ptr(), k);
                    Py_INCREF(s);
                    PyTuple_SET_ITEM(subscripts.ptr(), d, s);
                }
            } else {
                nb::object r = steal(PySequence_GetItem(rows.ptr(), k));
                subscripts = steal(PySequence_Tuple(r.ptr()));
            }
            nb::object index = steal(PyObject_GetItem(by_subscripts.ptr(), subscripts.ptr()));
            nb::object value = steal(PySequence_GetItem(values.ptr(), k));
            check_int(PyObject_SetItem(solution.ptr(), index.ptr(), value.ptr()));
        }
    });

    nb::object values = call(lookup_global(g, "eval_constraint"), {solution, compiled_model});
    nb::object constraints = getattr(getattr(compiled_model, "problem"), "constraints");
    nb::object array = getattr(numpy, "array"), sum = getattr(numpy, "sum"), absolute = getattr(numpy, "abs");
    nb::object zero = steal(PyLong_FromLong(0));
    for_items(values, [&](nb::handle label, nb::handle instances) {
        nb::object constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
        nb::object kind = getattr(getattr(constraint, "condition"), "kind");
        nb::object listed = steal(PySequence_List(call(getattr(instances, "values"), {}).ptr()));
        nb::object arr = call(array, {listed});
        nb::object violation;
        if (check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ))) {
            violation = call(sum, {call(absolute, {arr})});
        } else {
            nb::object mask = steal(PyObject_RichCompare(arr.ptr(), zero.ptr(), Py_GT));
            nb::object positive = steal(PyObject_GetItem(arr.ptr(), mask.ptr()));
            violation = call(sum, {positive});
        }
        nb::object list = steal(PyObject_GetItem(violations.ptr(), label.ptr()));
        append(list, violation);
    });
}

}  // namespace

nb::object decode_from_cqm_result(nb::handle g, const Args &a) {
    nb::handle self = a[0], sampleset = a[1];
    nb::object compiled_model = getattr(self, "compiled_model");

    // the solution map: one list of sparse solutions per decision variable
    std::vector<Variable> vars;
    nb::object solution = steal(PyDict_New());
    nb::object var_pos = steal(PyDict_New());  // name -> position in vars
    for_items(getattr(compiled_model, "deci_var_shape"), [&](nb::handle name, nb::handle shape) {
        const Py_ssize_t ndim = size_of(shape);
        nb::object rows = steal(PyList_New(0));
        check_int(PyDict_SetItem(solution.ptr(), name.ptr(), rows.ptr()));
        nb::object pos = steal(PyLong_FromSsize_t((Py_ssize_t)vars.size()));
        check_int(PyDict_SetItem(var_pos.ptr(), name.ptr(), pos.ptr()));
        vars.push_back(Variable{nb::borrow(name), nb::borrow(shape), rows, ndim, {}, {}});
    });

    // the samples, in record row order
    nb::object record = getattr(sampleset, "record");
    nb::object samples = getattr(record, "sample");
    nb::object labels = steal(PySequence_List(getattr(sampleset, "variables").ptr()));
    const Py_ssize_t nrows = size_of(samples);
    const Py_ssize_t ncols = PyList_GET_SIZE(labels.ptr());
    std::vector<Column> columns;
    nb::object zero = steal(PyFloat_FromDouble(0.0));
    SampleArray raw(samples);
    for (Py_ssize_t i = 0; i < nrows; ++i) {
        nb::object row = steal(PySequence_GetItem(samples.ptr(), i));
        for (Variable &v : vars) {
            v.subs_lists = steal(PyTuple_New(v.ndim));
            for (Py_ssize_t d = 0; d < v.ndim; ++d) PyTuple_SET_ITEM(v.subs_lists.ptr(), d, check(PyList_New(0)));
            v.values = steal(PyList_New(0));
        }
        if (i == 0) {
            // each label taken apart into its name and subscripts
            for (Py_ssize_t j = 0; j < ncols; ++j) {
                nb::handle label = PyList_GET_ITEM(labels.ptr(), j);
                nb::object name = steal(PySequence_GetItem(label.ptr(), 0));
                Column c;
                c.subscripts = steal(PySequence_GetItem(label.ptr(), 1));
                PyObject *pos = PyDict_GetItemWithError(var_pos.ptr(), name.ptr());
                if (!pos && PyErr_Occurred()) throw_py();
                if (pos) c.var = PyLong_AsSsize_t(pos);
                columns.push_back(std::move(c));
            }
        }
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            nb::object value;
            if (raw.is_zero(i, j, row, value, zero)) continue;
            Column &c = columns[(size_t)j];
            if (c.var < 0) continue;
            if (!value.is_valid()) value = steal(PySequence_GetItem(row.ptr(), j));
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
        for (Variable &v : vars) {
            nb::object sparse = steal(PyTuple_Pack(3, v.subs_lists.ptr(), v.values.ptr(), v.shape.ptr()));
            append(v.rows, sparse);
        }
    }

    nb::object tn = lookup_global(g, "tn");
    nb::object occurrences = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString("num_occurrences")).ptr()));
    nb::object tn_record = call_kw(getattr(tn, "Record"), {},
                                   {{"solution", solution}, {"num_occurrences", call(getattr(occurrences, "tolist"), {})}});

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
    Py_ssize_t row = 0;
    for_each(feasible, [&](nb::handle flag) {
        if (check_int(PyObject_IsTrue(flag.ptr()))) {
            for (const nb::object &list : lists) append(list, zero);
        } else {
            add_violations(g, compiled_model, tn_record, row, violations, equal);
        }
        ++row;
    });

    nb::object energies = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString("energy")).ptr()));
    nb::object objective = energies;
    if (not_minimising(g, compiled_model)) {
        nb::object minus_one = steal(PyLong_FromLong(-1));
        objective = steal(PyNumber_Multiply(energies.ptr(), minus_one.ptr()));
    }
    nb::object evaluation = call_kw(getattr(tn, "Evaluation"), {},
                                    {{"energy", call(getattr(energies, "tolist"), {})},
                                     {"objective", call(getattr(objective, "tolist"), {})},
                                     {"constraint_violations", violations}});
    nb::object measuring_time = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(getattr(tn, "SampleSet"), {},
                   {{"record", tn_record}, {"evaluation", evaluation}, {"measuring_time", measuring_time}});
}

}  // namespace as_dimod
