// DimodBuilder.decode_from_cqm_result: a dimod sample set of the builder's
// model as a tn.SampleSet, row by row in the order of the sample set's
// record.
//
// Per row: one sparse solution per decision variable (the row's nonzero
// values, then the variable's fixed values, a numpy bool as the int it counts
// as), the value of the objective and of every custom penalty at the row
// (evaluated on the compiled instance's polynomials, not taken from the
// energy, which holds the weighted penalties), and for a row the sample set
// flags infeasible (every row of a sample set without flags) the violation of
// every constraint, from eval_constraint. The solution map a row is evaluated
// at is built from the row itself: every column whose label the variable map
// numbers, with its nonzero value.
//
// Two ways give the same result. The reference way reads the rows one by one
// as Python objects, builds each row's solution map and calls the module's
// eval_constraint for every infeasible row. The native way reads the sample
// array's buffer: a row's nonzero values are found in place (their value
// objects made once per distinct value), the polynomials are evaluated eight
// rows at a time over a dense table (poly_eval.hpp, the evaluation behind
// decode.evaluate and eval_constraint), and a violation is summed as numpy
// sums the instance values (pairwise). Both count the values evaluate counts
// (bridge/constraint_rows.hpp: a NaN value makes the violation NaN). It is
// taken only where it gives the reference result: eval_constraint is the
// module's own, the sample array is a numpy array of one plain number type,
// every polynomial's numbers are plain, and numpy ignores underflow
// (otherwise the reference evaluation would recompute with numpy's own
// arithmetic, warnings and errors).
#include "as_dimod_impl.hpp"

#include "../decode/poly_eval.hpp"
#include "bridge/constraint_rows.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pycompat.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    Py_ssize_t count = 0;           // native way: the row's entries so far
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
    int64_t slot = -1;  // native way: the index as a place in the dense table
    bool used() const { return var >= 0 || index.is_valid(); }
    void read_items() {
        if (items_read) return;
        for_each(subscripts, [&](nb::handle s) { items.push_back(nb::borrow(s)); });
        items_read = true;
    }
};

Py_ssize_t size_of(nb::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_py();
    return n;
}

void append(nb::handle list, nb::handle item) { check_int(PyList_Append(list.ptr(), item.ptr())); }

bool equals_zero(nb::handle value, nb::handle zero) {
    return check_int(PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_EQ)) != 0;
}

[[noreturn]] void raise_key_error(nb::handle key) {
    compat::set_key_error(key.ptr());
    throw_py();
}

// The violation of one constraint from the list of its instance values, as
// numpy sums them: the absolute values of an equality, of any other kind the
// values that count (bridge::counts_in_violation: positive or NaN).
nb::object violation_of(nb::handle numpy, nb::handle values, bool equality) {
    nb::object arr = call(getattr(numpy, "array"), {values});
    if (equality) return call(getattr(numpy, "sum"), {call(getattr(numpy, "abs"), {arr})});
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    nb::object mask = steal(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(mask.ptr(), k,
                        Py_NewRef(bridge::counts_in_violation(PyList_GET_ITEM(values.ptr(), k)) ? Py_True : Py_False));
    nb::object flags = call_kw(getattr(numpy, "array"), {mask}, {{"dtype", nb::handle((PyObject *)&PyBool_Type)}});
    nb::object counted = steal(PyObject_GetItem(arr.ptr(), flags.ptr()));
    return call(getattr(numpy, "sum"), {counted});
}

// numpy's sum of a contiguous float64 array: the identity 0.0 plus the
// pairwise sum of its items (blocks of up to 128 items summed in eight
// interleaved partial sums, larger spans halved at a multiple of 8).
double pairwise(const double *a, size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + (size_t)j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}
double numpy_sum(const double *a, size_t n) { return 0.0 + pairwise(a, n); }

// The polynomials of the compiled instance, read once: the objective, every
// instance of every custom penalty and of every constraint.
struct Polys {
    std::unique_ptr<eval::Prepared> objective;
    std::vector<nb::object> penalty_labels;
    std::vector<std::vector<std::unique_ptr<eval::Prepared>>> penalties;  // per label, its instances
    std::vector<nb::object> penalty_rows;                                 // per label, its list of values
    std::vector<nb::object> constraint_labels;
    std::vector<std::vector<std::unique_ptr<eval::Prepared>>> constraints;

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

    // The constraint instances, for the native way.
    void read_constraints(nb::handle compiled_model) {
        for_items(getattr(compiled_model, "constraint"), [&](nb::handle label, nb::handle instances) {
            constraint_labels.push_back(nb::borrow(label));
            constraints.emplace_back();
            for_values(instances, [&](nb::handle poly) {
                constraints.back().push_back(std::make_unique<eval::Prepared>(poly));
            });
        });
    }

    // Whether every polynomial read so far can be evaluated natively; `bound`
    // becomes one more than the largest index any of them uses.
    bool native(int64_t &bound) const {
        bound = 0;
        auto take = [&](const eval::Prepared &p) {
            if (!p.native()) return false;
            if (p.has_terms()) bound = std::max(bound, p.bound());
            return true;
        };
        if (!take(*objective)) return false;
        for (const auto *group : {&penalties, &constraints})
            for (const auto &instances : *group)
                for (const auto &p : instances)
                    if (!take(*p)) return false;
        return true;
    }
};

// A value of the objective or of a penalty as the evaluation reports it: a
// float.
nb::object as_float(nb::handle value) { return steal(PyNumber_Float(value.ptr())); }

// What both ways fill: the sparse solutions of each variable, the objective
// and penalty values and the violations, one entry per row.
struct Decoded {
    std::vector<Variable> &vars;
    std::vector<Column> &columns;
    Polys &polys;
    nb::object objective_rows;
    std::vector<nb::object> violation_labels, violation_lists;  // in compiled_model.constraint's order
    nb::object violations;                    // label -> its list
    std::vector<uint8_t> feasible;            // per row: whether the sample set flags it feasible
    nb::object zero;                          // the float 0.0
};

// Starts the row's sparse solutions (lists of `sizes[k]` items for variable
// k, filled by the caller; empty lists when `sizes` is null).
void start_row(std::vector<Variable> &vars, const std::vector<Py_ssize_t> *sizes) {
    for (size_t k = 0; k < vars.size(); ++k) {
        Variable &v = vars[k];
        const Py_ssize_t n = sizes ? (*sizes)[k] : 0;
        v.subs_lists = steal(PyTuple_New(v.ndim));
        for (Py_ssize_t d = 0; d < v.ndim; ++d) PyTuple_SET_ITEM(v.subs_lists.ptr(), d, check(PyList_New(n)));
        v.values = steal(PyList_New(n));
        v.count = 0;
    }
}

// Puts `item` (a new reference) at place i of a list made by presize.
void put_item(PyObject *list, Py_ssize_t i, PyObject *item) {
    PyObject *placeholder = PyList_GET_ITEM(list, i);
    PyList_SET_ITEM(list, i, item);
    Py_XDECREF(placeholder);
}

// Ends the row's sparse solutions: the fixed values after the row's own
// entries, then one sparse solution per variable, appended to its rows or,
// for a `row` of 0 or more, put at that place (lists made at their size).
void finish_row(std::vector<Variable> &vars, Py_ssize_t row) {
    const bool presized = row >= 0;
    for (Variable &v : vars) {
        for (const auto &[items, value] : v.fixed) {
            for (size_t d = 0; d < items.size(); ++d) {
                PyObject *list = PyTuple_GET_ITEM(v.subs_lists.ptr(), (Py_ssize_t)d);
                if (presized) PyList_SET_ITEM(list, v.count, Py_NewRef(items[d].ptr()));
                else append(list, items[d]);
            }
            if (presized) PyList_SET_ITEM(v.values.ptr(), v.count, Py_NewRef(value.ptr()));
            else append(v.values, value);
            ++v.count;
        }
        PyObject *sparse = check(PyTuple_Pack(3, v.subs_lists.ptr(), v.values.ptr(), v.shape.ptr()));
        if (presized) put_item(v.rows.ptr(), row, sparse);
        else append(v.rows, steal(sparse));
    }
}

// The kinds of the constraints, looked up when the first infeasible row is
// evaluated: true for an equality.
std::vector<bool> equality_of(nb::handle g, nb::handle compiled_model, const std::vector<nb::object> &labels) {
    nb::object equal = getattr(getattr(lookup_global(g, "subs_expr"), "ConstraintKind"), "EQUAL");
    nb::object constraints = getattr(getattr(compiled_model, "problem"), "constraints");
    std::vector<bool> out;
    for (const nb::object &label : labels) {
        nb::object constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
        nb::object kind = getattr(getattr(constraint, "condition"), "kind");
        out.push_back(check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ)) != 0);
    }
    return out;
}

// The buffer of an array of `ndim` dimensions whose items are numbers of
// one type in the machine's own layout: bools, signed or unsigned integers
// of 1 to 8 bytes, float64 or float32. ok() is false for anything else (no
// buffer, other dimensions, other item types), which the callers read
// another way.
class NumericBuffer {
public:
    enum Kind { None, Bool, Signed, Unsigned, Float64, Float32 };

    NumericBuffer(nb::handle obj, int ndim) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        have_ = true;
        const char *fmt = view_.format ? view_.format : "B";
        if (*fmt == '@' || *fmt == '=' || (*fmt == '<' && PY_LITTLE_ENDIAN)) ++fmt;
        const Py_ssize_t size = view_.itemsize;
        const bool int_size = size == 1 || size == 2 || size == 4 || size == 8;
        if (fmt[0] && !fmt[1] && view_.ndim == ndim && view_.strides) {
            if (fmt[0] == '?' && size == 1) kind_ = Bool;
            else if (std::strchr("bhilq", fmt[0]) && int_size) kind_ = Signed;
            else if (std::strchr("BHILQ", fmt[0]) && int_size) kind_ = Unsigned;
            else if (fmt[0] == 'd' && size == 8) kind_ = Float64;
            else if (fmt[0] == 'f' && size == 4) kind_ = Float32;
        }
    }
    ~NumericBuffer() {
        if (have_) PyBuffer_Release(&view_);
    }
    NumericBuffer(const NumericBuffer &) = delete;
    NumericBuffer &operator=(const NumericBuffer &) = delete;

    bool ok() const { return kind_ != None; }
    Kind kind() const { return kind_; }
    const Py_buffer &view() const { return view_; }

    // The item at `p`: its bytes, and its value as a float (as the host
    // converts the number).
    uint64_t bits(const char *p) const {
        uint64_t b = 0;
        std::memcpy(&b, p, (size_t)view_.itemsize);
        return b;
    }
    double value(const char *p) const {
        switch (kind_) {
            case Bool: return *p ? 1.0 : 0.0;
            case Signed:
                switch (view_.itemsize) {
                    case 1: return (double)load<int8_t>(p);
                    case 2: return (double)load<int16_t>(p);
                    case 4: return (double)load<int32_t>(p);
                    default: return (double)load<int64_t>(p);
                }
            case Unsigned:
                switch (view_.itemsize) {
                    case 1: return (double)load<uint8_t>(p);
                    case 2: return (double)load<uint16_t>(p);
                    case 4: return (double)load<uint32_t>(p);
                    default: return (double)load<uint64_t>(p);
                }
            case Float32: return (double)load<float>(p);
            default: return load<double>(p);
        }
    }
    // Item i of a one-dimensional buffer.
    const char *item(Py_ssize_t i) const { return (const char *)view_.buf + i * view_.strides[0]; }

private:
    template <class T>
    static T load(const char *p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    Py_buffer view_{};
    bool have_ = false;
    Kind kind_ = None;
};

// Objects made from 8-byte keys, kept in a direct-mapped table of recent
// ones so that rows that repeat a value share one object (values repeat:
// the items of a sample array, objectives and violations of a few distinct
// sizes). Sharing is invisible: the objects are immutable numbers.
class RecentObjects {
public:
    // A new reference to the object for `key`, made by `make()` (a new
    // reference) when the table does not hold it.
    template <class Make>
    PyObject *get(uint64_t key, Make &&make) {
        Slot &slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
        if (slot.object.is_valid() && slot.key == key) return Py_NewRef(slot.object.ptr());
        nb::object made = make();
        slot.key = key;
        slot.object = made;
        return made.release().ptr();
    }

private:
    static constexpr int kBits = 10;
    struct Slot {
        uint64_t key = 0;
        nb::object object;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(size_t(1) << kBits);
};

// Number objects (float or numpy.float64) for doubles, shared by equal
// values (RecentObjects).
class Numbers {
public:
    explicit Numbers(bool np) : np_(np) {}
    PyObject *get(double v) {
        uint64_t key;
        std::memcpy(&key, &v, sizeof key);
        return recent_.get(key, [&] { return eval::box(v, np_); });
    }

private:
    bool np_;
    RecentObjects recent_;
};

// record[name].tolist() for a column of the record: a one-dimensional
// array of float64 (floats, made through `floats`) or of 8-byte signed
// integers (ints) read in place; any other through tolist().
nb::object column_list(nb::handle record, const char *name, Numbers &floats) {
    nb::object column = steal(PyObject_GetItem(record.ptr(), steal(PyUnicode_FromString(name)).ptr()));
    NumericBuffer buf(column, 1);
    const bool floating = buf.kind() == NumericBuffer::Float64;
    const bool integral = buf.kind() == NumericBuffer::Signed && buf.view().itemsize == 8;
    if (!floating && !integral) return call(getattr(column, "tolist"), {});
    const Py_ssize_t n = buf.view().shape[0];
    nb::object list = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char *p = buf.item(i);
        PyObject *item;
        if (floating) {
            item = floats.get(buf.value(p));
        } else {
            int64_t v;
            std::memcpy(&v, p, sizeof v);
            item = check(PyLong_FromLongLong(v));
        }
        PyList_SET_ITEM(list.ptr(), i, item);
    }
    return list;
}

// The truth of each of the record's feasibility flags: read in place from a
// one-dimensional array of bools, else one by one. A record without the
// column (a sample set of SampleSet.from_samples, of a binary sampler, of a
// model without constraints) flags no row feasible: every row is evaluated.
std::vector<uint8_t> feasibility(nb::handle record, Py_ssize_t nrows) {
    nb::object column = steal(PyUnicode_FromString("is_feasible"));
    nb::object fields = getattr(getattr(record, "dtype"), "names");
    if (fields.is_none() || !check_int(PySequence_Contains(fields.ptr(), column.ptr())))
        return std::vector<uint8_t>((size_t)nrows, 0);
    nb::object flags = steal(PyObject_GetItem(record.ptr(), column.ptr()));
    std::vector<uint8_t> out;
    {
        NumericBuffer buf(flags, 1);
        if (buf.kind() == NumericBuffer::Bool) {
            out.resize((size_t)buf.view().shape[0]);
            for (size_t i = 0; i < out.size(); ++i) out[i] = *buf.item((Py_ssize_t)i) != 0;
        } else {
            for_each(flags, [&](nb::handle flag) { out.push_back(check_int(PyObject_IsTrue(flag.ptr())) != 0); });
        }
    }
    if ((Py_ssize_t)out.size() != nrows)
        raise(PyExc_ValueError, "the sample set has %zd rows but %zd feasibility flags", nrows, (Py_ssize_t)out.size());
    return out;
}

// ----------------------------------------------------------- reference way

void decode_reference(nb::handle g, nb::handle compiled_model, nb::handle samples, Py_ssize_t nrows, Decoded &out) {
    nb::object numpy = lookup_global(g, "np");
    nb::object equal = getattr(getattr(lookup_global(g, "subs_expr"), "ConstraintKind"), "EQUAL");
    const Py_ssize_t ncols = (Py_ssize_t)out.columns.size();
    // (a step runs Python code anyway: its looks let other threads run)
    interrupt::Countdown ticks(interrupt::kPythonSteps, interrupt::Yield::Yes);
    for (Py_ssize_t i = 0; i < nrows; ++i) {
        ticks.tick();
        nb::object row = steal(PySequence_GetItem(samples.ptr(), i));
        start_row(out.vars, nullptr);
        nb::object point = steal(PyDict_New());  // the row's solution map
        nb::handle missing;                      // a key the variable map lacks
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            Column &c = out.columns[(size_t)j];
            if (!c.used()) continue;
            nb::object value = steal(PySequence_GetItem(row.ptr(), j));
            if (equals_zero(value, out.zero)) continue;
            if (c.var >= 0) {
                Variable &v = out.vars[(size_t)c.var];
                c.read_items();
                for (size_t d = 0; d < c.items.size(); ++d) {
                    if ((Py_ssize_t)d >= v.ndim) raise(PyExc_IndexError, "tuple index out of range");
                    append(PyTuple_GET_ITEM(v.subs_lists.ptr(), (Py_ssize_t)d), c.items[d]);
                }
                append(v.values, value);
            }
            if (c.index.is_valid()) check_int(PyDict_SetItem(point.ptr(), c.index.ptr(), value.ptr()));
            else if (!missing.is_valid()) missing = c.missing;
        }
        finish_row(out.vars, -1);

        // the objective and the penalties at the row
        append(out.objective_rows, as_float(eval::eval_one(*out.polys.objective, point.ptr())));
        for (size_t p = 0; p < out.polys.penalties.size(); ++p) {
            nb::object total = out.zero;
            for (const auto &instance : out.polys.penalties[p]) {
                nb::object value = eval::eval_one(*instance, point.ptr());
                total = steal(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
            }
            append(out.polys.penalty_rows[p], as_float(total));
        }

        // the violations of an infeasible row
        if (out.feasible[(size_t)i]) {
            for (const nb::object &list : out.violation_lists) append(list, out.zero);
            continue;
        }
        if (missing.is_valid()) raise_key_error(missing);
        nb::object values = call(lookup_global(g, "eval_constraint"), {point, compiled_model});
        nb::object constraints = getattr(getattr(compiled_model, "problem"), "constraints");
        for_items(values, [&](nb::handle label, nb::handle instances) {
            nb::object constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
            nb::object kind = getattr(getattr(constraint, "condition"), "kind");
            const bool equality = check_int(PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ)) != 0;
            nb::object list = steal(PyObject_GetItem(out.violations.ptr(), label.ptr()));
            nb::object listed = steal(PySequence_List(call(getattr(instances, "values"), {}).ptr()));
            append(list, violation_of(numpy, listed, equality));
        });
    }
}

// -------------------------------------------------------------- native way

// The sample array: two dimensions of one plain number type (not float32:
// the host's arithmetic keeps such values in single precision, which the
// dense table does not).
class SampleArray {
public:
    explicit SampleArray(nb::handle arr) : buf_(arr, 2) {}
    bool usable() const { return buf_.ok() && buf_.kind() != NumericBuffer::Float32; }
    Py_ssize_t rows() const { return buf_.view().shape[0]; }
    Py_ssize_t cols() const { return buf_.view().shape[1]; }
    // Item (i, j): its bytes as a key, and its value as a float.
    uint64_t bits(Py_ssize_t i, Py_ssize_t j) const { return buf_.bits(at(i, j)); }
    double value(Py_ssize_t i, Py_ssize_t j) const { return buf_.value(at(i, j)); }

private:
    const char *at(Py_ssize_t i, Py_ssize_t j) const {
        const Py_buffer &v = buf_.view();
        return (const char *)v.buf + i * v.strides[0] + j * v.strides[1];
    }
    NumericBuffer buf_;
};

// The value objects of the sample array's items, made as indexing the
// array makes them (a numpy scalar of its type) and shared by the rows that
// hold the same item (RecentObjects).
class ValueObjects {
public:
    explicit ValueObjects(nb::handle samples) : samples_(samples) {}
    // A new reference to the object of item (i, j), whose bytes are `key`.
    PyObject *get(uint64_t key, Py_ssize_t i, Py_ssize_t j) {
        return recent_.get(key, [&] {
            nb::object index = steal(Py_BuildValue("(nn)", i, j));
            return steal(PyObject_GetItem(samples_.ptr(), index.ptr()));
        });
    }

private:
    nb::handle samples_;
    RecentObjects recent_;
};

constexpr int kWidth = 8;

// Replaces the empty list `list` (held in `owner` under `key`, when given)
// by a list of `n` items, filled by the caller with put_item. Until then
// the items are None: the decoding lets other threads run, and a list is
// never seen with an empty place (gc.get_objects() would show it).
void presize(nb::object &list, Py_ssize_t n, nb::handle owner = {}, nb::handle key = {}) {
    list = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, Py_NewRef(Py_None));
    if (owner.is_valid()) check_int(PyDict_SetItem(owner.ptr(), key.ptr(), list.ptr()));
}

// Every per-row list of the native way made at its length, before the
// sample set that holds them is made.
void presize_rows(Py_ssize_t nrows, nb::handle solution, Decoded &out) {
    for (Variable &v : out.vars) presize(v.rows, nrows, solution, v.name);
    presize(out.objective_rows, nrows);
    for (nb::object &list : out.polys.penalty_rows) presize(list, nrows);
    for (size_t l = 0; l < out.violation_lists.size(); ++l)
        presize(out.violation_lists[l], nrows, out.violations, out.violation_labels[l]);
}

// Fills the lists made by presize_rows, row by row. Its callers pause the
// collector over it: the rows make their lists and tuples (none can form a
// cycle) in C alone, and where they run Python code (the constraints'
// kinds, a numpy sum) or let other threads run (their looks) the pause is
// suspended.
void decode_native(nb::handle g, nb::handle compiled_model, nb::handle samples, const SampleArray &arr,
                   int64_t bound, Decoded &out) {
    const Py_ssize_t nrows = arr.rows(), ncols = arr.cols();
    Polys &polys = out.polys;
    ValueObjects objects(samples);

    // the columns a row reads, with their places in the dense table
    struct Used {
        Py_ssize_t j;
        const Column *c;
    };
    std::vector<Used> used;
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        Column &c = out.columns[(size_t)j];
        if (!c.used()) continue;
        used.push_back({j, &c});
        if (c.index.is_valid()) {
            int overflow = 0;
            const long long index = PyLong_CheckExact(c.index.ptr())
                                        ? PyLong_AsLongLongAndOverflow(c.index.ptr(), &overflow) : -1;
            if (index == -1 && PyErr_Occurred()) throw_py();
            if (!overflow && index >= 0 && index < bound) c.slot = index;
        }
    }

    // the objective, penalty and constraint values of a group of rows
    const size_t npen = polys.penalties.size(), ncon = polys.constraints.size();
    std::vector<double> table((size_t)std::max<int64_t>(bound, 1) * kWidth, 0.0);
    std::vector<double> objective(kWidth);
    std::vector<std::vector<double>> constraint(ncon);  // per label: row-major, its instances per row
    for (size_t l = 0; l < ncon; ++l) constraint[l].resize(polys.constraints[l].size() * kWidth);
    std::vector<bool> equality;
    bool kinds_read = false;
    std::vector<nb::object> fixed_violation(ncon);  // of a label whose instances have no terms
    // The kinds are read before the rows when some row is to be evaluated:
    // Python code, which runs with the collector on, while none of the rows'
    // containers are made yet (a pass then finds none of them).
    if (std::find(out.feasible.begin(), out.feasible.end(), 0) != out.feasible.end()) {
        threads::GcSuspend python_code;
        equality = equality_of(g, compiled_model, polys.constraint_labels);
        kinds_read = true;
    }
    std::vector<double> scratch;
    double result[kWidth];
    uint8_t np_out[kWidth];

    // (its looks let the other threads run: it reads its own copy of the
    // sample array, its own references and its own lists, which no other
    // thread can reach, and every row's lists are whole before the next look)
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    auto eval_into = [&](const eval::Prepared &p, double *into, size_t stride) {
        ticks.tick(p.size() + 1);
        if (p.has_terms()) {
            p.eval_block(table.data(), nullptr, kWidth, result, np_out);
            for (int s = 0; s < kWidth; ++s) into[(size_t)s * stride] = result[s];
        } else {
            eval::Plain c;
            eval::plain_value(p.constant().ptr(), c);
            for (int s = 0; s < kWidth; ++s) into[(size_t)s * stride] = c.d;
        }
    };

    Numbers floats(false), np_floats(true);
    std::vector<Py_ssize_t> sizes(out.vars.size());
    std::vector<double> row_values(used.size());
    std::vector<uint8_t> infeasible(kWidth);
    for (Py_ssize_t start = 0; start < nrows; start += kWidth) {
        const int width = (int)std::min<Py_ssize_t>(kWidth, nrows - start);
        std::fill(table.begin(), table.end(), 0.0);
        bool any_infeasible = false;
        for (int s = 0; s < width; ++s) {
            const Py_ssize_t i = start + s;
            ticks.tick(used.size() + 1);
            infeasible[(size_t)s] = !out.feasible[(size_t)i];
            any_infeasible |= infeasible[(size_t)s] != 0;

            // the row's values; its sparse solutions, their lists made at their size
            for (size_t k = 0; k < out.vars.size(); ++k) sizes[k] = (Py_ssize_t)out.vars[k].fixed.size();
            for (size_t u = 0; u < used.size(); ++u) {
                const double v = row_values[u] = arr.value(i, used[u].j);
                const Column &c = *used[u].c;
                if (v == 0.0) continue;
                if (c.var >= 0) ++sizes[(size_t)c.var];
                if (c.slot >= 0) table[(size_t)c.slot * kWidth + (size_t)s] = v;
            }
            start_row(out.vars, &sizes);
            nb::handle missing;
            for (size_t u = 0; u < used.size(); ++u) {
                if (row_values[u] == 0.0) continue;
                const Column &c = *used[u].c;
                if (c.var >= 0) {
                    Variable &var = out.vars[(size_t)c.var];
                    const Py_ssize_t j = used[u].j;
                    for (size_t d = 0; d < c.items.size(); ++d)
                        PyList_SET_ITEM(PyTuple_GET_ITEM(var.subs_lists.ptr(), (Py_ssize_t)d), var.count,
                                        Py_NewRef(c.items[d].ptr()));
                    PyList_SET_ITEM(var.values.ptr(), var.count, objects.get(arr.bits(i, j), i, j));
                    ++var.count;
                }
                if (!c.index.is_valid() && !missing.is_valid()) missing = c.missing;
            }
            finish_row(out.vars, i);
            if (infeasible[(size_t)s] && missing.is_valid()) raise_key_error(missing);
        }

        // the objective and the penalties of the group's rows
        eval_into(*polys.objective, objective.data(), 1);
        for (int s = 0; s < width; ++s)
            put_item(out.objective_rows.ptr(), start + s, floats.get(objective[(size_t)s]));
        for (size_t p = 0; p < npen; ++p) {
            double totals[kWidth] = {};
            for (const auto &instance : polys.penalties[p]) {
                double values[kWidth];
                eval_into(*instance, values, 1);
                for (int s = 0; s < kWidth; ++s) totals[s] += values[s];
            }
            for (int s = 0; s < width; ++s)
                put_item(polys.penalty_rows[p].ptr(), start + s, floats.get(totals[s]));
        }

        // the violations: 0.0 for a feasible row, summed for the others
        if (any_infeasible) {
            if (!kinds_read) {
                threads::GcSuspend python_code;
                equality = equality_of(g, compiled_model, polys.constraint_labels);
                kinds_read = true;
            }
            for (size_t l = 0; l < ncon; ++l) {
                if (fixed_violation[l].is_valid()) continue;  // (no terms: known already)
                const auto &instances = polys.constraints[l];
                bool terms = false;
                for (size_t k = 0; k < instances.size(); ++k) {
                    eval_into(*instances[k], constraint[l].data() + k, instances.size());
                    terms |= instances[k]->has_terms();
                }
                if (!terms && !fixed_violation[l].is_valid()) {
                    // the same at every row: the instances' constants, summed by numpy
                    nb::object listed = steal(PyList_New(0));
                    for (const auto &p : instances) append(listed, p->constant());
                    threads::GcSuspend python_code;
                    fixed_violation[l] = violation_of(lookup_global(g, "np"), listed, equality[l]);
                }
            }
        }
        for (size_t l = 0; l < ncon; ++l) {
            PyObject *list = out.violation_lists[l].ptr();
            for (int s = 0; s < width; ++s) {
                PyObject *violation;
                if (!infeasible[(size_t)s]) {
                    violation = Py_NewRef(out.zero.ptr());
                } else if (fixed_violation[l].is_valid()) {
                    violation = Py_NewRef(fixed_violation[l].ptr());
                } else {
                    const size_t n = polys.constraints[l].size();
                    const double *values = constraint[l].data() + (size_t)s * n;
                    scratch.clear();
                    for (size_t k = 0; k < n; ++k) {
                        if (equality[l]) scratch.push_back(std::fabs(values[k]));
                        else if (bridge::counts_in_violation(values[k])) scratch.push_back(values[k]);
                    }
                    violation = np_floats.get(numpy_sum(scratch.data(), scratch.size()));
                }
                put_item(list, start + s, violation);
            }
        }
    }
}

// The sample set of the decoding, around the lists `out` holds (filled by
// then, or filled after it by the native way): Python-level calls.
nb::object sample_set(nb::handle g, nb::handle record, nb::handle solution, const Decoded &out) {
    const Polys &polys = out.polys;
    nb::object tn = lookup_global(g, "tn");
    Numbers floats(false);
    nb::object tn_record = call_kw(getattr(tn, "Record"), {},
                                   {{"solution", solution}, {"num_occurrences", column_list(record, "num_occurrences", floats)}});

    nb::object penalty = steal(PyDict_New());
    for (size_t p = 0; p < polys.penalty_labels.size(); ++p)
        check_int(PyDict_SetItem(penalty.ptr(), polys.penalty_labels[p].ptr(), polys.penalty_rows[p].ptr()));
    nb::object evaluation = call_kw(getattr(tn, "Evaluation"), {},
                                    {{"energy", column_list(record, "energy", floats)},
                                     {"objective", out.objective_rows},
                                     {"constraint_violations", out.violations},
                                     {"penalty", penalty}});
    nb::object measuring_time = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(getattr(tn, "SampleSet"), {},
                   {{"record", tn_record}, {"evaluation", evaluation}, {"measuring_time", measuring_time}});
}


}  // namespace

nb::object decode_from_cqm_result(nb::handle closure, const Args &a) {
    // (module namespace, the eval_constraint it imported)
    nb::handle g = PyTuple_GET_ITEM(closure.ptr(), 0), own_eval_constraint = PyTuple_GET_ITEM(closure.ptr(), 1);
    nb::handle self = a[0], sampleset = a[1];
    nb::object compiled_model = getattr(self, "compiled_model");
    nb::object zero = steal(PyFloat_FromDouble(0.0));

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
                v.fixed.emplace_back(std::move(items), eval::shown_fixed_value(value));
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
    Decoded out{vars, columns, polys, steal(PyList_New(0)), {}, {}, steal(PyDict_New()), feasibility(record, nrows), zero};

    // the violations: 0.0 for a feasible row, evaluated for the others
    for_each(getattr(compiled_model, "constraint"), [&](nb::handle label) {
        nb::object list = steal(PyList_New(0));
        check_int(PyDict_SetItem(out.violations.ptr(), label.ptr(), list.ptr()));
        out.violation_labels.push_back(nb::borrow(label));
        out.violation_lists.push_back(list);
    });

    // the native way where it gives the reference result
    bool native = lookup_global(g, "eval_constraint").is(own_eval_constraint) &&
                  Py_TYPE(samples.ptr()) == (PyTypeObject *)getattr(lookup_global(g, "np"), "ndarray").ptr();
    std::unique_ptr<SampleArray> arr;
    int64_t bound = 0;
    if (native) {
        // (a copy of its own: another thread may write to the caller's array
        // while the decoding lets it run)
        samples = call(getattr(samples, "copy"), {});
        arr = std::make_unique<SampleArray>(samples);
        native = arr->usable() && arr->rows() == nrows && arr->cols() == ncols;
    }
    // every entry of a sparse solution has one subscript per axis (the
    // native way fills lists made at their size; the reference way gives the
    // IndexError of a label with too many)
    for (size_t j = 0; native && j < columns.size(); ++j) {
        Column &c = columns[j];
        if (c.var < 0) continue;
        if (!PyTuple_CheckExact(c.subscripts.ptr()) || PyTuple_GET_SIZE(c.subscripts.ptr()) != vars[(size_t)c.var].ndim)
            native = false;
        else
            c.read_items();
    }
    for (const Variable &v : vars)
        for (const auto &entry : v.fixed)
            if ((Py_ssize_t)entry.first.size() != v.ndim) native = false;
    if (native) {
        polys.read_constraints(compiled_model);
        native = polys.native(bound) && eval::numpy_ignores_underflow();
    }
    if (!native) {
        decode_reference(g, compiled_model, samples, nrows, out);
        return sample_set(g, record, solution, out);
    }
    // The native way makes the sample set around its lists first: every
    // Python-level call of the decoding is made by then, and the rows are
    // filled with the collector paused up to the return. Its first pass over
    // the rows' containers comes after the call, in whatever allocates next,
    // and no Python code runs with the collector off (the rows' own Python
    // code and looks suspend the pause).
    presize_rows(nrows, solution, out);
    nb::object result = sample_set(g, record, solution, out);
    GcPause no_collection;
    decode_native(g, compiled_model, samples, *arr, bound, out);
    return result;
}

}  // namespace as_dimod
