// Polynomials into dimod quadratic models: the variable table, the reference
// way (one term at a time through dimod's model arithmetic) and the native
// way (arrays). See as_dimod_impl.hpp.
#include "as_dimod_impl.hpp"

#include "model/variable_map.hpp"
#include "pyglue/internals.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace as_dimod {

using namespace tt;

namespace {

// Interned attribute names, created once and reused for the lookups made per variable or per term,
// so that those calls need not build a new string each time.
struct Names {
    PyObject *offset = interned("offset");
    PyObject *add_variable = interned("add_variable");
    PyObject *is_linear = interned("is_linear");
};
// A function-local static: the names are interned on the first call and live for the rest of the
// process.
const Names &names() {
    static Names n;
    return n;
}

nb::object pylong(long long v) { return steal(PyLong_FromLongLong(v)); }
nb::object pyfloat(double v) { return steal(PyFloat_FromDouble(v)); }

// f(*args, lower_bound=lower, upper_bound=upper)
nb::object call_bounds(nb::handle f, std::initializer_list<nb::handle> args, nb::handle lower, nb::handle upper) {
    return call_kw(f, args, {{"lower_bound", lower}, {"upper_bound", upper}});
}

// The dimod model of one variable, as the reference way makes it.
nb::object variable_model(const Var &v, const Dimod &dm) {
    // Binary variables take their label alone; integer and real ones also take their bounds. Every
    // kind that is neither Binary nor Integer becomes a Real.
    switch (v.kind) {
        case VarKind::Binary: return call(getattr(dm.module, "Binary"), {v.label});
        case VarKind::Integer: return call_bounds(getattr(dm.module, "Integer"), {v.label}, v.lower, v.upper);
        default: return call_bounds(getattr(dm.module, "Real"), {v.label}, v.lower, v.upper);
    }
}

// A new one-dimensional numpy array of `n` items of `dtype`, filled from
// `data` (n items of the same size).
nb::object make_array(nb::handle numpy, const char *dtype, const void *data, size_t n, size_t itemsize) {
    // The array is made with numpy.empty and filled through a writable C-contiguous buffer. Its
    // dtype must have `itemsize` bytes per item, or the copy overruns or falls short.
    nb::object empty = getattr(numpy, "empty");
    nb::object dt = getattr(numpy, dtype);
    nb::object arr = call(empty, {pylong((long long)n), dt});
    Py_buffer view;
    check_int(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    // Guarded because an empty vector's data() may be null, and memcpy from null is undefined even
    // for 0 bytes.
    if (n) std::memcpy(view.buf, data, n * itemsize);
    PyBuffer_Release(&view);
    return arr;
}

// Only numbers the reader holds natively count; a Python object number sends the polynomial to the
// reference way.
bool common_number(const poly::Num &n) { return n.tag != poly::Tag::Obj; }

// An array of one element is judged by its value; what has no float value is
// left to dimod.
constexpr bool kArraysByValue = true;

// "the objective", "constraint `c` (0, 1)", "penalty `p` (2,)", or "the
// polynomial" without a context.
nb::object origin_text(const Context &c) {
    // A context with no `what` is a bare polynomial; one without a label is the objective;
    // constraints and penalties add their label and forall tuple.
    if (!c.what) return steal(PyUnicode_FromString("the polynomial"));
    if (!c.label.is_valid()) return steal(PyUnicode_FromFormat("the %s", c.what));
    return steal(PyUnicode_FromFormat("%s `%S` %S", c.what, c.label.ptr(), c.forall.ptr()));
}

// "x[0, 1]" for the label ("x", (0, 1)), "y" for ("y", ()).
nb::object variable_text(const Var &v) {
    nb::object name = steal(PySequence_GetItem(v.label.ptr(), 0));
    nb::object subscripts = steal(PySequence_GetItem(v.label.ptr(), 1));
    return varmap::variable_text(name, subscripts);
}

// What `v` is, for the messages about its bounds: "integer variable `y`
// (0,)".
nb::object variable_origin(const Var &v) {
    nb::object name = steal(PySequence_GetItem(v.label.ptr(), 0));
    nb::object subscripts = steal(PySequence_GetItem(v.label.ptr(), 1));
    return steal(PyUnicode_FromFormat("%s variable `%S` %S", v.kind == VarKind::Integer ? "integer" : "continuous",
                                      name.ptr(), subscripts.ptr()));
}

// The bounds of an integer or real variable: finite, lower at most upper.
void refuse_bad_bounds(const Var &v) {
    // Each bound is checked for NaN, infinity or complex first, so a bad bound gets its own
    // message before the two bounds are compared.
    PyObject *const bounds[2] = {v.lower.ptr(), v.upper.ptr()};
    const char *which[2] = {"a lower", "an upper"};
    for (int b = 0; b < 2; ++b) {
        if (poly::not_finite(nb::handle(bounds[b]), kArraysByValue)) {
            nb::object origin = variable_origin(v);
            raise(PyExc_ValueError, "%U has %s bound that is %s: %S", origin.ptr(), which[b],
                  poly::not_finite_words(nb::handle(bounds[b])), bounds[b]);
        }
    }
    // A result below 0 means the comparison itself raised; the error is cleared and dimod decides
    // about such bounds.
    const int reversed = PyObject_RichCompareBool(v.lower.ptr(), v.upper.ptr(), Py_GT);
    if (reversed < 0) {  // bounds that do not compare: left to dimod
        PyErr_Clear();
        return;
    }
    if (reversed) {
        nb::object origin = variable_origin(v);
        raise(PyExc_ValueError, "%U has its lower bound above its upper bound: %S > %S", origin.ptr(),
              v.lower.ptr(), v.upper.ptr());
    }
}

}  // namespace

// The dimod module, its QuadraticModel class and the three vartypes are looked up once per
// instance. `vartype` is indexed by the VarKind cast to int.
Dimod::Dimod(nb::handle g) {
    module = lookup_global(g, "dimod");
    qm_class = getattr(module, "QuadraticModel");
    nb::object vt = getattr(module, "Vartype");
    vartype[(int)VarKind::Binary] = getattr(vt, "BINARY");
    vartype[(int)VarKind::Integer] = getattr(vt, "INTEGER");
    vartype[(int)VarKind::Real] = getattr(vt, "REAL");
    numpy = lookup_global(g, "np");
}

// ------------------------------------------------------------------ table

VarTable::VarTable(nb::handle var_map, const Dimod &dm, bool make_models) {
    // Every (name, subscripts) of the map becomes one Var in `vars_`, in the map's order, with its
    // index kept in `indices_` at the same position.
    nb::object labels = getattr(var_map, "var_map");
    nb::object integer_bound = getattr(var_map, "integer_bound");
    nb::object continuous_bound = getattr(var_map, "continuous_bound");
    // With make_models, each variable's model is built here; without it, `models_` stays unset and
    // models() builds them later if needed.
    if (make_models) models_ = steal(PyDict_New());
    // The bounds of integer and real variables are checked here, by dimod,
    // as making their models would: a model of every such variable, without
    // keeping it.
    nb::object check_bounds;
    // A throwaway QuadraticModel whose add_variable is called only so that dimod checks the bounds
    // of each integer and real variable, as building its model would.
    if (!make_models) check_bounds = getattr(call(dm.qm_class, {}), "add_variable");

    for_items(labels, [&](nb::handle name, nb::handle table) {
        VarKind kind = VarKind::Binary;
        nb::handle bounds;
        // The integer bounds are searched first, so a name that appears in both bound maps is
        // taken as an integer variable.
        if (check_int(PySequence_Contains(integer_bound.ptr(), name.ptr()))) {
            kind = VarKind::Integer;
            bounds = integer_bound;
        } else if (check_int(PySequence_Contains(continuous_bound.ptr(), name.ptr()))) {
            kind = VarKind::Real;
            bounds = continuous_bound;
        }
        for_items(table, [&](nb::handle subscripts, nb::handle index) {
            Var v{steal(PyTuple_Pack(2, name.ptr(), subscripts.ptr())), kind, {}, {}};
            if (kind != VarKind::Binary) {
                nb::object per_label = steal(PyObject_GetItem(bounds.ptr(), name.ptr()));
                nb::object record = steal(PyObject_GetItem(per_label.ptr(), subscripts.ptr()));
                v.lower = getattr(record, "lower");
                v.upper = getattr(record, "upper");
                refuse_bad_bounds(v);
            }
            if (make_models) {
                nb::object model = variable_model(v, dm);
                check_int(PyDict_SetItem(models_.ptr(), index.ptr(), model.ptr()));
            } else if (kind != VarKind::Binary) {
                call_bounds(check_bounds, {dm.vartype[(int)kind], v.label}, v.lower, v.upper);
            }
            // The slot table is only used for exact Python ints in [0, 2^31 - 1); any other index,
            // including a negative or overflowing one, turns the native way off for the whole
            // table.
            int overflow = 0;
            long long i = PyLong_CheckExact(index.ptr()) ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : -1;
            if (i < 0 || overflow || i >= (1LL << 31) - 1) {
                PyErr_Clear();
                native_ = false;
            } else {
                // `slot_` maps an index to its position in `vars_`, with -1 for unused indices.
                // For example, 10 variables with indices up to 2000 give 2001 slots, more than 4 *
                // 10 + 1024 = 1064, so the numbering is then judged too sparse.
                if ((size_t)i >= slot_.size()) slot_.resize((size_t)i + 1, -1);
                slot_[(size_t)i] = (int32_t)vars_.size();
            }
            vars_.push_back(std::move(v));
            indices_.push_back(nb::borrow(index));
        });
    });
    // Too sparse a numbering for a direct table: leave it to the reference way.
    if (slot_.size() > 4 * vars_.size() + 1024) native_ = false;
}

// A native table resolves the index with find; otherwise the index is boxed as a Python int and
// matched by find_object.
int32_t VarTable::position(int64_t index) const {
    if (native_) return find(index);
    nb::object i = pylong(index);
    return find_object(i);
}

// A linear scan that compares labels with Python ==, returning the first match or -1. Its cost
// grows with the number of variables on every call.
int32_t VarTable::position_of_label(nb::handle label) const {
    for (size_t k = 0; k < vars_.size(); ++k)
        if (check_int(PyObject_RichCompareBool(vars_[k].label.ptr(), label.ptr(), Py_EQ))) return (int32_t)k;
    return -1;
}

// Exact ints are tried on the slot table first. Any other index, or an int the table misses, is
// compared by equality with each stored index. Comparison errors are swallowed, so an index that
// does not compare simply does not match.
int32_t VarTable::find_object(nb::handle index) const {
    if (PyLong_CheckExact(index.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw_py();
        if (!overflow && find(i) >= 0) return find(i);
    }
    for (size_t k = 0; k < indices_.size(); ++k) {
        const int same = PyObject_RichCompareBool(indices_[k].ptr(), index.ptr(), Py_EQ);
        if (same < 0) PyErr_Clear();
        else if (same) return (int32_t)k;
    }
    return -1;
}

// The per-index models are built at most once and cached. Repeated calls return the same dict,
// keyed by the var_map index.
nb::handle VarTable::models(const Dimod &dm) {
    if (!models_.is_valid()) {
        nb::object models = steal(PyDict_New());
        for (size_t k = 0; k < vars_.size(); ++k) {
            nb::object model = variable_model(vars_[k], dm);
            check_int(PyDict_SetItem(models.ptr(), indices_[k].ptr(), model.ptr()));
        }
        models_ = std::move(models);
    }
    return models_;
}

// ----------------------------------------------------------------- errors

void raise_order(const Context &c, nb::handle key) {
    // The message prefix follows the context, as origin_text does, but shows the forall tuple as
    // "forall=...".
    constexpr const char *tail = "the term %R is of order above 2; a constrained quadratic model holds terms of order 2 at most";
    nb::object text = steal(PyUnicode_FromFormat(tail, key.ptr()));
    nb::object message;
    if (!c.what) message = text;
    else if (!c.label.is_valid()) message = steal(PyUnicode_FromFormat("In %s: %U", c.what, text.ptr()));
    else
        message = steal(PyUnicode_FromFormat("In %s `%S` forall=%S: %U", c.what, c.label.ptr(), c.forall.ptr(),
                                             text.ptr()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw_py();
}

// The first term in the reader's order whose coefficient is NaN, infinite or complex raises, and
// the constant is checked only after every term.
void check_finite(nb::handle poly, const Context &context, const VarTable &table) {
    poly::Reader reader(poly);
    for (size_t i = 0; i < reader.size(); ++i) {
        // A packed reader exposes native numbers; any other reader exposes Python objects, which
        // are judged the same way.
        if (reader.packed() ? !poly::not_finite(reader.value(i), kArraysByValue)
                            : !poly::not_finite(reader.value_object(i), kArraysByValue)) continue;
        nb::object key = reader.key_object(i), value = reader.value_object(i);
        // the term in the problem's terms: the labels of its variables
        nb::object names = steal(PyList_New(0));
        bool known = true;
        for_each(key, [&](nb::handle index) {
            const int32_t pos = table.find_object(index);
            if (pos < 0) known = false;
            else check_int(PyList_Append(names.ptr(), variable_text(table.vars()[(size_t)pos]).ptr()));
        });
        nb::object origin = origin_text(context);
        nb::object term = repr_of(key);
        // The variable labels are appended only when every index of the key is known. For example,
        // key (3, 5) for x[0] and y[1] prints as "(3, 5) (x[0] * y[1])".
        if (known && PyList_GET_SIZE(names.ptr()) > 0) {
            nb::object sep = steal(PyUnicode_FromString(" * "));
            nb::object joined = steal(PyUnicode_Join(sep.ptr(), names.ptr()));
            term = steal(PyUnicode_FromFormat("%U (%U)", term.ptr(), joined.ptr()));
        }
        raise(PyExc_ValueError, "%U has a coefficient that is %s: %S under the term %U", origin.ptr(),
              poly::not_finite_words(value), value.ptr(), term.ptr());
    }
    nb::object constant = poly::constant(poly);
    if (poly::not_finite(constant, kArraysByValue)) {
        nb::object origin = origin_text(context);
        raise(PyExc_ValueError, "%U has a constant that is %s: %S", origin.ptr(), poly::not_finite_words(constant),
              constant.ptr());
    }
}

// ------------------------------------------------------ sums that overflow

bool model_finite(nb::handle qm, const Dimod &dm) {
    // The model's energy at the all-ones sample is its offset plus every bias, so any NaN or
    // infinite bias makes it not finite. Finite biases whose sum overflows can also trip this
    // check; callers then find no culprit through find_not_finite and raise nothing.
    nb::object data = getattr(qm, "data");
    nb::object n = getattr(qm, "num_variables");
    nb::object shape = steal(PyTuple_Pack(2, pylong(1).ptr(), n.ptr()));
    nb::object ones = call(getattr(dm.numpy, "ones"), {shape, getattr(dm.numpy, "int8")});
    nb::object sample = steal(PyTuple_Pack(2, ones.ptr(), getattr(qm, "variables").ptr()));
    nb::object energies = call(getattr(data, "energies"), {sample});
    nb::object first = steal(PySequence_GetItem(energies.ptr(), 0));
    return std::isfinite(as_double(first));
}

namespace {
bool finite_value(nb::handle v) { return std::isfinite(as_double(v)); }
}  // namespace

// Linear biases are searched first, then quadratic ones, then the offset. The first number that is
// not finite sets `key` (order 1, 2, or 0 for the offset) and `value`.
bool find_not_finite(nb::handle qm, BiasKey &key, nb::object &value) {
    bool found = false;
    for_items(getattr(qm, "linear"), [&](nb::handle u, nb::handle bias) {
        if (found || finite_value(bias)) return;
        key = BiasKey{1, nb::borrow(u), {}};
        value = nb::borrow(bias);
        found = true;
    });
    if (found) return true;
    for_items(getattr(qm, "quadratic"), [&](nb::handle pair, nb::handle bias) {
        if (found || finite_value(bias)) return;
        key = BiasKey{2, steal(PySequence_GetItem(pair.ptr(), 0)), steal(PySequence_GetItem(pair.ptr(), 1))};
        value = nb::borrow(bias);
        found = true;
    });
    if (found) return true;
    nb::object offset = getattr(qm, "offset");
    if (finite_value(offset)) return false;
    key = BiasKey{};
    value = offset;
    return true;
}

// A variable that is absent from the model contributes 0. get_quadratic is given 0.0 as its
// default, so a pair without an interaction also reads as 0.
double bias_at(nb::handle qm, const BiasKey &key) {
    if (key.order == 0) return as_double(getattr(qm, "offset"));
    nb::object variables = getattr(qm, "variables");
    if (!check_int(PySequence_Contains(variables.ptr(), key.u.ptr()))) return 0.0;
    if (key.order == 1) return as_double(call(getattr(qm, "get_linear"), {key.u}));
    if (!check_int(PySequence_Contains(variables.ptr(), key.v.ptr()))) return 0.0;
    nb::object zero = pyfloat(0.0);
    return as_double(call(getattr(qm, "get_quadratic"), {key.u, key.v, zero}));
}

// Sums the coefficients of those terms of the polynomial that land on `key`. The positions of the
// key's labels are found once, before the terms are walked.
double poly_bias(nb::handle poly, const BiasKey &key, const VarTable &table) {
    const int32_t pu = key.order >= 1 ? table.position_of_label(key.u) : -1;
    const int32_t pv = key.order == 2 ? table.position_of_label(key.v) : -1;
    const auto &vars = table.vars();
    // where a term lands, as Image::add_poly reduces it: no variable, one
    // (u) or a pair (u, v); false for a term of an unknown variable or of
    // order above 2 (the conversion refuses both)
    auto lands_on_key = [&](const int64_t *k, size_t n) {
        // The same reduction as Image::add_poly: for a binary x, x*x stays on x. For an integer y,
        // y*y lands on the pair (y, y), which matches a key whose two labels are the same.
        int state = 0;
        int32_t u = -1, v = -1;
        for (size_t f = 0; f < n; ++f) {
            const int32_t pos = table.position(k[f]);
            if (pos < 0) return false;
            if (state == 0) {
                u = pos;
                state = 1;
            } else if (state == 1) {
                if (pos == u && vars[(size_t)u].kind == VarKind::Binary) continue;
                v = pos;
                state = 2;
            } else {
                return false;
            }
        }
        // A term of another order never lands on the key; for example, a linear term never adds to
        // an interaction key.
        if (state != key.order) return false;
        if (state == 1) return u == pu;
        if (state == 2) return (u == pu && v == pv) || (u == pv && v == pu);
        return true;
    };
    double sum = bridge::matching_sum(poly, lands_on_key);
    // The constant lands on no variable, so it joins only the offset's sum.
    if (key.order == 0) sum += as_double(poly::constant(poly));
    return sum;
}

namespace {
// "x[0]" for the dimod label ("x", (0,)); any other label as it is.
nb::object label_text(nb::handle label) {
    // Only 2-tuples are taken for (name, subscripts) labels; any other label is shown through str.
    if (PyTuple_Check(label.ptr()) && PyTuple_GET_SIZE(label.ptr()) == 2)
        return varmap::variable_text(PyTuple_GET_ITEM(label.ptr(), 0), PyTuple_GET_ITEM(label.ptr(), 1));
    return str_of(label);
}

// The key as the messages show it: "x[0]", "x[0] * y[1]", "the offset".
nb::object key_text(const BiasKey &key) {
    if (key.order == 0) return steal(PyUnicode_FromString("the offset"));
    nb::object u = label_text(key.u);
    if (key.order == 1) return u;
    nb::object v = label_text(key.v);
    return steal(PyUnicode_FromFormat("%U * %U", u.ptr(), v.ptr()));
}
}  // namespace

// "the bias of the objective on x[0]", "the offset of penalty `p`".
nb::object OverflowCulprit::number_text() const {
    // Names the number whose value is not finite: the model's offset, or its bias on the key's
    // variable or pair.
    if (key_.order == 0) return steal(PyUnicode_FromFormat("the offset of %U", model_.ptr()));
    nb::object key = key_text(key_);
    return steal(PyUnicode_FromFormat("the bias of %U on %U", model_.ptr(), key.ptr()));
}

void OverflowCulprit::add(const Context &part, nb::handle weight, double bias) {
    // Each part's contribution is its weight times its bias on the key. If that product alone is
    // not finite, the part is named with the product. Otherwise, when the running sum stops being
    // finite at this part, the part is named as the one whose addition overflows.
    const double c = as_double(weight) * bias;
    const bridge::OverflowWalk::Step step = walk_.add(c);
    if (step == bridge::OverflowWalk::kFinite) return;
    nb::object origin = origin_text(part), key = key_text(key_);
    nb::object total = pyfloat(step == bridge::OverflowWalk::kNotFinite ? c : walk_.sum());
    if (step == bridge::OverflowWalk::kNotFinite) {
        if (key_.order == 0)
            raise(PyExc_ValueError, "%U weighted by %R has an offset that is not finite: %R", origin.ptr(),
                  weight.ptr(), total.ptr());
        raise(PyExc_ValueError, "%U weighted by %R has a bias on %U that is not finite: %R", origin.ptr(), weight.ptr(),
              key.ptr(), total.ptr());
    }
    nb::object number = number_text();
    raise(PyExc_ValueError, "%U is not finite (%R): the sum overflows when %U weighted by %R is added", number.ptr(),
          total.ptr(), origin.ptr(), weight.ptr());
}

void OverflowCulprit::fail(nb::handle value) const {
    // Reached when no single part explains the value, so the value itself is reported. It is
    // converted through a double so that it prints as a float.
    nb::object number = number_text(), v = pyfloat(as_double(value));
    raise(PyExc_ValueError, "%U is not finite: %R", number.ptr(), v.ptr());
}

// Raises nothing when every bias and the offset are finite, which is the case when model_finite
// was tripped only by the energy sum.
void check_terms_sum(const Context &context, nb::handle qm) {
    BiasKey key;
    nb::object value;
    if (!find_not_finite(qm, key, value)) return;
    nb::object origin = origin_text(context), text = key_text(key), v = pyfloat(as_double(value));
    raise(PyExc_ValueError, "%U has terms on %U whose sum is not finite: %R", origin.ptr(), text.ptr(), v.ptr());
}

// ---------------------------------------------------------- reference way

nb::object convert_reference(nb::handle expr, nb::handle models, const Dimod &dm, const Context &context) {
    // Each term is built as its own model and added to `qm`, so the cost grows with the number of
    // terms and the number of their factors.
    count_generic(Way::CqmArrays);
    nb::object qm = call(dm.qm_class, {});
    poly::Reader reader(expr);
    nb::object one = pylong(1);
    for (size_t i = 0; i < reader.size(); ++i) {
        nb::object key = reader.key_object(i), coefficient = reader.value_object(i);
        // A term starts as the constant model 1 and is multiplied by each factor's model, then by
        // its coefficient.
        nb::object term = call_kw(dm.qm_class, {}, {{"offset", one}});
        Py_ssize_t factors = 0;
        for_each(key, [&](nb::handle index) {
            nb::object variable = steal(PyObject_GetItem(models.ptr(), index.ptr()));
            // dimod multiplies only models without interactions: a third
            // factor on a term that has one makes the term cubic.
            if (factors >= 2) {
                nb::object linear = call_method(term, names().is_linear, {});
                if (!check_int(PyObject_IsTrue(linear.ptr()))) raise_order(context, key);
            }
            term = steal(PyNumber_InPlaceMultiply(term.ptr(), variable.ptr()));
            ++factors;
        });
        nb::object scaled = steal(PyNumber_Multiply(term.ptr(), coefficient.ptr()));
        qm = steal(PyNumber_InPlaceAdd(qm.ptr(), scaled.ptr()));
    }
    // The constant is added after every term.
    nb::object constant = poly::constant(expr);
    return steal(PyNumber_InPlaceAdd(qm.ptr(), constant.ptr()));
}

// ------------------------------------------------------------- native way

bool read_packed(nb::handle expr, Packed &out) {
    // The reader is kept in `out` because the terms used later are read from it. `constant_obj`
    // holds the constant so that the borrowed number stays valid.
    out.reader = std::make_unique<poly::Reader>(expr);
    if (!out.reader->packed()) return false;
    out.constant_obj = poly::constant(expr);
    out.constant = poly::num_borrow(out.constant_obj.ptr());
    return common_number(out.constant);
}

// Gives a table position a local index, 0, 1, 2 and so on, in first-seen order, with a zero linear
// bias. `local_` must span the whole table and hold -1 for unseen positions.
int32_t Image::local(int32_t pos) {
    int32_t &l = local_[(size_t)pos];
    if (l < 0) {
        l = (int32_t)vars_.size();
        vars_.push_back(pos);
        linear_.push_back(0.0);
    }
    return l;
}

void Image::add_pair(int32_t a, int32_t b, double bias) {
    // The key puts the smaller index first, so that (a, b) and (b, a) merge into one bias. `qa_`
    // and `qb_` keep the orientation of the pair's first addition.
    const uint64_t key = a < b ? ((uint64_t)(uint32_t)a << 32 | (uint32_t)b) : ((uint64_t)(uint32_t)b << 32 | (uint32_t)a);
    auto [it, fresh] = pairs_.try_emplace(key, (uint32_t)qbias_.size());
    if (fresh) {
        qa_.push_back(a);
        qb_.push_back(b);
        qbias_.push_back(bias);
    } else {
        qbias_[it->second] += bias;
    }
}

Image::Outcome Image::add_poly(const poly::Terms &terms, const poly::Num &constant, const VarTable &table,
                               const Context &context) {
    const auto &vars = table.vars();
    for (size_t i = 0; i < terms.size(); ++i) {
        const poly::Num &value = terms.value(i);
        // A Python object coefficient returns Fallback, leaving partial state in the image;
        // callers clear the image before its next use.
        if (!common_number(value)) return Fallback;
        const double c = poly::num_to_double(value);  // (finite: check_finite has run)
        const poly::KeyView key = terms.key(i);
        // What the term's product holds: nothing (a constant), one variable
        // u, or the interaction of u and v. A binary variable times itself
        // is itself.
        int state = 0;
        int32_t u = -1, v = -1;
        for (size_t f = 0; f < key.size; ++f) {
            // An index that the slot table does not know sends the polynomial to the reference
            // way, which resolves it through the models dict.
            const int32_t pos = table.find(key[f]);
            if (pos < 0) return Fallback;
            if (state == 0) {
                u = pos;
                state = 1;
            } else if (state == 1) {
                if (pos == u && vars[(size_t)u].kind == VarKind::Binary) continue;
                v = pos;
                state = 2;
                // An interaction involving a real variable is left to the reference way.
                if (vars[(size_t)u].kind == VarKind::Real || vars[(size_t)v].kind == VarKind::Real) return Fallback;
            } else {
                // A third distinct factor, as in x*y*z, is refused. The key is rebuilt as a tuple
                // of ints so that the message shows the term.
                nb::object k = steal(PyTuple_New((Py_ssize_t)key.size));
                for (size_t j = 0; j < key.size; ++j) PyTuple_SET_ITEM(k.ptr(), (Py_ssize_t)j, pylong(key[j]).release().ptr());
                raise_order(context, k);
            }
        }
        // The term's zero biases times a finite coefficient add nothing.
        if (state == 0) {
            // An empty key is a constant term.
            offset += c;
        } else if (state == 1) {
            linear_[(size_t)local(u)] += c;
        } else if (vars[(size_t)v].kind == VarKind::Binary) {
            // A binary factor is a binary model, whose product with the
            // term lists its own variable first.
            const int32_t b = local(v), a = local(u);
            add_pair(a, b, c);
        } else {
            const int32_t a = local(u), b = local(v);
            add_pair(a, b, c);
        }
    }
    // The constant is added after every term.
    offset += poly::num_to_double(constant);
    return Done;
}

void Image::add_image(const Image &other) {
    // The other image's local indices are mapped to this image's, registering any variables that
    // are new here, before its biases are added.
    std::vector<int32_t> map(other.vars_.size());
    for (size_t k = 0; k < other.vars_.size(); ++k) map[k] = local(other.vars_[k]);
    for (size_t k = 0; k < other.vars_.size(); ++k) linear_[(size_t)map[k]] += other.linear_[k];
    for (size_t k = 0; k < other.qbias_.size(); ++k)
        add_pair(map[(size_t)other.qa_[k]], map[(size_t)other.qb_[k]], other.qbias_[k]);
    offset += other.offset;
}

bool Image::finite() const {
    // A finite b times 0.0 is 0, while an infinite or NaN b gives NaN, and NaN survives the sum.
    // For example, an offset of inf makes acc NaN, so the image is not finite.
    double acc = offset * 0.0;  // NaN unless every number is finite
    for (double b : linear_) acc += b * 0.0;
    for (double b : qbias_) acc += b * 0.0;
    return acc == 0.0;
}

void Image::clear() {
    // Only the touched slots are reset, so clearing costs as much as the variables used, not the
    // size of the table.
    for (int32_t pos : vars_) local_[(size_t)pos] = -1;
    vars_.clear();
    linear_.clear();
    qa_.clear();
    qb_.clear();
    qbias_.clear();
    pairs_.clear();
    offset = 0.0;
}

nb::object Image::build(const VarTable &table, const Dimod &dm) const {
    // Variables are added in local order, so that position k of the arrays is local variable k.
    count_native(Way::CqmArrays);
    nb::object qm = call(dm.qm_class, {});
    const size_t n = vars_.size();
    if (n) {
        // Variables labelled 0 .. n-1 first, so that dimod takes the arrays
        // by position; their own labels follow.
        nb::object data = getattr(qm, "data");
        nb::object add_variable = getattr(data, names().add_variable);
        for (int32_t pos : vars_) {
            const Var &v = table.vars()[(size_t)pos];
            if (v.kind == VarKind::Binary) call(add_variable, {dm.vartype[0]});
            else call_bounds(add_variable, {dm.vartype[(int)v.kind]}, v.lower, v.upper);
        }
        const nb::object &numpy = dm.numpy;
        nb::object linear = make_array(numpy, "float64", linear_.data(), n, sizeof(double));
        call(getattr(data, "add_linear_from_array"), {linear});
        // dimod takes at most as many interactions per call as the model has
        // variables.
        nb::object add_quadratic = getattr(data, "add_quadratic_from_arrays");
        std::vector<int64_t> rows, cols;
        // Interactions are passed in chunks of at most n. For example, 3 variables with 7
        // interactions take calls of 3, 3 and 1.
        for (size_t start = 0; start < qbias_.size(); start += n) {
            const size_t len = std::min(n, qbias_.size() - start);
            rows.assign(qa_.begin() + (std::ptrdiff_t)start, qa_.begin() + (std::ptrdiff_t)(start + len));
            cols.assign(qb_.begin() + (std::ptrdiff_t)start, qb_.begin() + (std::ptrdiff_t)(start + len));
            nb::object r = make_array(numpy, "int64", rows.data(), len, sizeof(int64_t));
            nb::object c = make_array(numpy, "int64", cols.data(), len, sizeof(int64_t));
            nb::object b = make_array(numpy, "float64", qbias_.data() + start, len, sizeof(double));
            call(add_quadratic, {r, c, b});
        }
        // Renames the positional labels 0 .. n-1 to each variable's (name, subscripts) label, in
        // place.
        nb::object mapping = steal(PyDict_New());
        for (size_t k = 0; k < n; ++k) {
            nb::object i = pylong((long long)k);
            check_int(PyDict_SetItem(mapping.ptr(), i.ptr(), table.vars()[(size_t)vars_[k]].label.ptr()));
        }
        call_kw(getattr(qm, "relabel_variables"), {mapping}, {{"inplace", Py_True}});
    }
    nb::object off = pyfloat(offset);
    // The offset is set after the relabelling, including for a model without variables.
    check_int(PyObject_SetAttr(qm.ptr(), names().offset, off.ptr()));
    return qm;
}

}  // namespace as_dimod
