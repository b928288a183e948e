// The value of a polynomial at solution maps (poly_eval.hpp): the native way
// over plain numbers and the generic way through the host's arithmetic.
#include "poly_eval.hpp"

#include "pyglue/interrupt.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace tt::eval {

namespace {

// numpy's scalar types that plain_value reads. numpy is never imported here:
// the types are taken from sys.modules once someone has loaded numpy (before
// that no object can be a numpy scalar). Kept for the process; nothing
// invalidates them (a module's types live as long as the process).
struct NumpyScalars {
    PyTypeObject *f64 = nullptr, *b = nullptr;
    PyTypeObject *i8 = nullptr, *i16 = nullptr, *i32 = nullptr, *i64 = nullptr, *ill = nullptr;
    PyTypeObject *u8 = nullptr, *u16 = nullptr, *u32 = nullptr, *u64 = nullptr, *ull = nullptr;
    PyObject *geterr = nullptr;  // numpy.geterr (a plain pointer: kept past finalisation)
};

NumpyScalars *numpy_scalars() {
    static NumpyScalars types;
    static bool found = false;
    if (found) return &types;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *np = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
    if (!np) return nullptr;
    struct Want {
        const char *name;
        PyTypeObject **slot;
        size_t size;  // the value's size in the scalar object
    } wants[] = {
        {"float64", &types.f64, sizeof(double)},      {"bool", &types.b, sizeof(npy_bool)},
        {"int8", &types.i8, 1},                       {"int16", &types.i16, 2},
        {"int32", &types.i32, 4},                     {"int64", &types.i64, 8},
        {"longlong", &types.ill, sizeof(npy_longlong)}, {"uint8", &types.u8, 1},
        {"uint16", &types.u16, 2},                    {"uint32", &types.u32, 4},
        {"uint64", &types.u64, 8},                    {"ulonglong", &types.ull, sizeof(npy_ulonglong)},
    };
    for (const Want &w : wants) {
        PyObject *t = PyObject_GetAttrString(np, w.name);
        if (!t || !PyType_Check(t)) {  // a partly initialised numpy: try again later
            Py_XDECREF(t);
            PyErr_Clear();
            return nullptr;
        }
        *w.slot = (PyTypeObject *)t;  // kept for the process
    }
    PyObject *geterr = PyObject_GetAttrString(np, "geterr");
    if (!geterr) {
        PyErr_Clear();
        return nullptr;
    }
    types.geterr = geterr;  // kept for the process
    // numpy.float64 derives from float and keeps its value where float does.
    if (!PyType_IsSubtype(types.f64, &PyFloat_Type)) types.f64 = nullptr;
    found = true;
    return &types;
}

template <class T>
double scalar_value(PyObject *o) {
    // every fixed-size numpy scalar: the object header, then the value
    struct Obj {
        PyObject_HEAD
        T value;
    };
    return (double)((Obj *)o)->value;
}

}  // namespace

bool plain_value(PyObject *o, Plain &out) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) {
        out = {PyFloat_AS_DOUBLE(o), false};
        return true;
    }
    if (t == &PyLong_Type || t == &PyBool_Type) {
        int64_t small;
        if (one_digit_int(o, small)) {
            out = {(double)small, false};
            return true;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        if (v == -1 && PyErr_Occurred()) throw_py();
        out = {(double)v, false};
        return true;
    }
    NumpyScalars *np = numpy_scalars();
    if (!np) return false;
    double d;
    if (t == np->f64) d = PyFloat_AS_DOUBLE(o);
    else if (t == np->i64) d = scalar_value<npy_int64>(o);
    else if (t == np->i8) d = scalar_value<npy_int8>(o);
    else if (t == np->b) d = scalar_value<npy_bool>(o);
    else if (t == np->u8) d = scalar_value<npy_uint8>(o);
    else if (t == np->i32) d = scalar_value<npy_int32>(o);
    else if (t == np->i16) d = scalar_value<npy_int16>(o);
    else if (t == np->u16) d = scalar_value<npy_uint16>(o);
    else if (t == np->u32) d = scalar_value<npy_uint32>(o);
    else if (t == np->u64) d = scalar_value<npy_uint64>(o);
    else if (t == np->ill) d = scalar_value<npy_longlong>(o);
    else if (t == np->ull) d = scalar_value<npy_ulonglong>(o);
    else return false;
    out = {d, true};
    return true;
}

nb::object shown_fixed_value(nb::handle value) {
    NumpyScalars *np = numpy_scalars();
    if (np && Py_TYPE(value.ptr()) == np->b) return steal(PyLong_FromLong(scalar_value<npy_bool>(value.ptr()) != 0));
    return nb::borrow(value);
}

bool plain_num(const poly::Num &n, Plain &out) {
    switch (n.tag) {
        case poly::Tag::Int: out = {(double)n.i, false}; return true;
        case poly::Tag::Float: out = {n.d, false}; return true;
        case poly::Tag::NpInt: out = {(double)n.i, true}; return true;
        case poly::Tag::NpFloat: out = {n.d, true}; return true;
        default: return false;
    }
}

bool numpy_ignores_underflow() {
    NumpyScalars *np = numpy_scalars();
    if (!np) return true;
    nb::object state = call(np->geterr, {});
    PyObject *under = PyDict_Check(state.ptr()) ? PyDict_GetItemString(state.ptr(), "under") : nullptr;
    if (!under) return false;
    return PyUnicode_Check(under) && PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
}

nb::object box(double value, bool np) {
    if (!np) return steal(PyFloat_FromDouble(value));
    poly::Num n;
    n.tag = poly::Tag::NpFloat;
    n.d = value;
    return poly::num_box(n);
}

// ------------------------------------------------------------- Prepared

Prepared::Prepared(nb::handle p, bool many) {
    constant_ = poly::constant(p);
    if (poly::has_native_fields(p) && !((poly::PolyObject *)p.ptr())->coeff) {
        // our polynomial with native terms: read them in place
        poly::Reader reader(p);
        terms_ = poly::TermsRef(reader.terms(), true);
    } else {
        coeff_ = poly::has_native_fields(p) ? poly::coeff(p) : getattr(p, "coeff");
        live_map_ = true;
        if (many && PyDict_CheckExact(coeff_.ptr())) terms_ = poly::import_coeff(p, coeff_.ptr());
    }
    if (!terms_ || !many) return;
    Plain c;
    if (!plain_value(constant_.ptr(), c)) return;
    const poly::Terms &t = *terms_;
    const size_t n = t.size();
    if (t.has_objects()) return;
    coef_.reserve(n);
    off_.reserve(n + 1);
    off_.push_back(0);
    bool np = c.np;
    int64_t bound = 0;
    interrupt::Countdown ticks;
    const bool all = interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
        Plain v;
        if (!plain_num(t.value(i), v)) return false;
        np |= v.np;
        coef_.push_back(v.d);
        for (int64_t index : t.key(i)) {
            if (index < 0 || index >= std::numeric_limits<int32_t>::max()) return false;
            if (index >= bound) bound = index + 1;
            idx_.push_back((int32_t)index);
        }
        if (idx_.size() > std::numeric_limits<uint32_t>::max()) return false;
        off_.push_back((uint32_t)idx_.size());
        return true;
    });
    if (!all) return;
    native_ = true;
    fixed_np_ = np;
    constant_d_ = c.d;
    bound_ = bound;
}

namespace {

// solution.get(index, 0) for the reference algorithm (borrowed; the int 0
// for an absent index).
PyObject *lookup(PyObject *solution, PyObject *index) {
    PyObject *v = PyDict_GetItemWithError(solution, index);
    if (v) return v;
    if (PyErr_Occurred()) throw_py();
    static PyObject *zero = PyLong_FromLong(0);  // immortal small int
    return zero;
}

// One term of the reference algorithm: result += coefficient * (1.0 * v...).
// While `result` is still the polynomial's constant object (`fresh`), the
// sum is a new object rather than an in-place change, so that a mutable
// constant (a numpy array, say) is never changed by evaluating it.
void add_term(nb::object &result, bool &fresh, PyObject *solution, nb::handle key, nb::handle coefficient) {
    nb::object tv = steal(PyFloat_FromDouble(1.0));
    if (PyTuple_CheckExact(key.ptr())) {
        for (Py_ssize_t j = 0, n = PyTuple_GET_SIZE(key.ptr()); j < n; ++j)
            tv = steal(PyNumber_InPlaceMultiply(tv.ptr(), lookup(solution, PyTuple_GET_ITEM(key.ptr(), j))));
    } else {
        for_each(key, [&](nb::handle index) {
            tv = steal(PyNumber_InPlaceMultiply(tv.ptr(), lookup(solution, index.ptr())));
        });
    }
    nb::object product = steal(PyNumber_Multiply(coefficient.ptr(), tv.ptr()));
    result = steal(fresh ? PyNumber_Add(result.ptr(), product.ptr()) : PyNumber_InPlaceAdd(result.ptr(), product.ptr()));
    fresh = false;
}

}  // namespace

nb::object Prepared::eval_generic(PyObject *solution) const {
    nb::object result = constant_;
    bool fresh = true;
    interrupt::Countdown ticks;
    if (!live_map_) {
        const poly::Terms &t = *terms_;
        for (size_t i = 0; i < t.size(); ++i) {
            ticks.tick();
            const poly::KeyView k = t.key(i);
            nb::object key = steal(PyTuple_New((Py_ssize_t)k.size));
            for (size_t j = 0; j < k.size; ++j)
                PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)j, check(PyLong_FromLongLong(k[j])));
            nb::object coefficient = poly::num_box(t.value(i));
            add_term(result, fresh, solution, key, coefficient);
        }
        return result;
    }
    for_items(coeff_, [&](nb::handle k, nb::handle v) {
        ticks.tick();
        add_term(result, fresh, solution, k, v);
    });
    return result;
}

namespace {

template <int W, bool Flags>
void block_kernel(const double *coef, const int32_t *idx, const uint32_t *off, size_t n, double constant,
                  const double *values, const uint8_t *flags, double *result, uint8_t *np) {
    double r[W];
    uint8_t f[W];
    for (int s = 0; s < W; ++s) {
        r[s] = constant;
        f[s] = 0;
    }
    interrupt::Countdown ticks;
    interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t t) {
        double tv[W];
        for (int s = 0; s < W; ++s) tv[s] = 1.0;
        for (uint32_t j = off[t]; j < off[t + 1]; ++j) {
            const size_t row = (size_t)idx[j] * W;
            for (int s = 0; s < W; ++s) tv[s] *= values[row + s];
            if constexpr (Flags)
                for (int s = 0; s < W; ++s) f[s] |= flags[row + s];
        }
        const double c = coef[t];
        for (int s = 0; s < W; ++s) r[s] = r[s] + c * tv[s];
    });
    for (int s = 0; s < W; ++s) {
        result[s] = r[s];
        np[s] = f[s];
    }
}

}  // namespace

void Prepared::eval_block(const double *values, const uint8_t *flags, int width, double *result,
                          uint8_t *np) const {
    const size_t n = size();
    auto run = [&](auto w) {
        constexpr int W = decltype(w)::value;
        if (flags)
            block_kernel<W, true>(coef_.data(), idx_.data(), off_.data(), n, constant_d_, values, flags, result, np);
        else
            block_kernel<W, false>(coef_.data(), idx_.data(), off_.data(), n, constant_d_, values, flags, result,
                                   np);
    };
    switch (width) {
        case 8: run(std::integral_constant<int, 8>()); break;
        default: raise(PyExc_SystemError, "eval_block: unsupported width %d", width);
    }
    for (int s = 0; s < width; ++s) np[s] |= (uint8_t)fixed_np_;
}

namespace {

// Walks a solution map's entries with their keys read as variable indices:
// fn(index, fits, value), `fits` false for an int past long long. false as
// soon as a key is not an exact int (the native way does not read such a
// map) or fn returns false.
template <class F>
bool walk_indices(PyObject *solution, F &&fn) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(solution, &pos, &k, &v)) {
        if (!PyLong_CheckExact(k)) return false;
        int overflow = 0;
        long long index = PyLong_AsLongLongAndOverflow(k, &overflow);
        if (index == -1 && PyErr_Occurred()) throw_py();
        if (!fn(index, !overflow, v)) return false;
    }
    return true;
}

}  // namespace

bool read_dense(PyObject *solution, int64_t bound, Dense &out) {
    out.values.assign((size_t)bound, 0.0);
    out.flags.clear();
    return walk_indices(solution, [&](long long index, bool fits, PyObject *v) {
        if (!fits || index < 0 || index >= bound) return true;  // no term reads it
        Plain p;
        if (!plain_value(v, p)) return false;
        out.values[(size_t)index] = p.d;
        if (p.np) {
            if (out.flags.empty()) out.flags.assign((size_t)bound, 0);
            out.flags[(size_t)index] = 1;
        }
        return true;
    });
}

namespace {

// An index of a key in a dict of terms: an exact int within int64.
inline bool key_index(PyObject *e, int64_t &index) {
    if (one_digit_int(e, index)) return true;
    if (!PyLong_CheckExact(e)) return false;
    int overflow = 0;
    index = PyLong_AsLongLongAndOverflow(e, &overflow);
    if (index == -1 && PyErr_Occurred()) throw_py();
    return !overflow;
}

}  // namespace

bool Prepared::eval_walk(PyObject *solution, nb::object &out) const {
    const bool dict = live_map_ && !terms_;
    if (dict ? !PyDict_CheckExact(coeff_.ptr()) : !terms_) return false;
    Plain c;
    if (!plain_value(constant_.ptr(), c)) return false;
    const Py_ssize_t size = dict ? PyDict_GET_SIZE(coeff_.ptr()) : (Py_ssize_t)terms_->size();
    if (size == 0) {
        out = constant_;
        return true;
    }
    if (!dict && terms_->has_objects()) return false;
    double result = c.d;
    bool np = c.np;

    // Walks every term: term_value = 1.0 times each factor's value (`factor`
    // multiplies one in, or says no), then result += coefficient * term_value.
    interrupt::Countdown ticks;
    auto walk = [&](auto &&factor) -> bool {
        if (dict) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(coeff_.ptr(), &pos, &k, &v)) {
                ticks.tick();
                Plain coefficient;
                if (!PyTuple_CheckExact(k) || !plain_value(v, coefficient)) return false;
                double tv = 1.0;
                for (Py_ssize_t j = 0, n = PyTuple_GET_SIZE(k); j < n; ++j) {
                    PyObject *e = PyTuple_GET_ITEM(k, j);
                    int64_t index;
                    if (!key_index(e, index) || index < 0 || !factor(index, e, tv)) return false;
                }
                np |= coefficient.np;
                result = result + coefficient.d * tv;
            }
            return true;
        }
        const poly::Terms &t = *terms_;
        return interrupt::for_blocks(ticks, (size_t)0, t.size(), [&](size_t i) {
            Plain coefficient;
            if (!plain_num(t.value(i), coefficient)) return false;
            double tv = 1.0;
            for (int64_t index : t.key(i))
                if (index < 0 || !factor(index, nullptr, tv)) return false;
            np |= coefficient.np;
            result = result + coefficient.d * tv;
            return true;
        });
    };
    // The value of one index: looked up in the solution map.
    auto value_of = [&](PyObject *index, Plain &value) -> bool {
        PyObject *v = PyDict_GetItemWithError(solution, index);
        if (!v) {
            if (PyErr_Occurred()) throw_py();
            value = {0.0, false};  // absent: the int 0
            return true;
        }
        return plain_value(v, value);
    };

    bool done;
    if (PyDict_GET_SIZE(solution) > 2 * size + 16) {
        // A solution far larger than the polynomial: look each index up.
        // A dict of terms gives the index objects themselves; native terms
        // get one int object per distinct index.
        if (dict) {
            done = walk([&](int64_t, PyObject *e, double &tv) {
                Plain value;
                if (!value_of(e, value)) return false;
                tv *= value.d;
                np |= value.np;
                return true;
            });
        } else {
            std::unordered_map<int64_t, Plain> seen;
            done = walk([&](int64_t index, PyObject *, double &tv) {
                auto it = seen.find(index);
                if (it == seen.end()) {
                    nb::object key = steal(PyLong_FromLongLong(index));
                    Plain value;
                    if (!value_of(key.ptr(), value)) return false;
                    it = seen.emplace(index, value).first;
                }
                tv *= it->second.d;
                np |= it->second.np;
                return true;
            });
        }
    } else {
        // The solution as a dense table over its own indices: a term index
        // past them is absent (0).
        int64_t bound = 0;
        const bool ints = walk_indices(solution, [&](long long index, bool fits, PyObject *) {
            if (fits && index >= bound) bound = index + 1;
            return true;
        });
        if (!ints) return false;
        if (bound > 16 * (size + PyDict_GET_SIZE(solution)) + 65536) return false;
        Dense dense;
        if (!read_dense(solution, bound, dense)) return false;
        const double *values = dense.values.data();
        const uint8_t *flags = dense.flags.empty() ? nullptr : dense.flags.data();
        done = walk([&](int64_t index, PyObject *, double &tv) {
            if (index < bound) {
                tv *= values[index];
                if (flags) np |= flags[index] != 0;
            } else {
                tv *= 0.0;  // absent: the int 0
            }
            return true;
        });
    }
    if (!done) return false;
    if (np && (!std::isfinite(result) || !numpy_ignores_underflow())) return false;
    out = box(result, np);
    return true;
}

nb::object eval_one(const Prepared &p, PyObject *solution) {
    nb::object out;
    if (p.eval_walk(solution, out)) return out;
    return p.eval_generic(solution);
}

namespace {

// numbers.Number, imported once and kept for the process.
PyObject *number_abc() {
    static PyObject *cls = nullptr;
    if (!cls) cls = import_attr("numbers", "Number").release().ptr();
    return cls;
}

}  // namespace

void check_solution(PyObject *sol, Py_ssize_t position) {
    nb::object where = steal(position < 0 ? PyUnicode_FromString("solution")
                                          : PyUnicode_FromFormat("solution %zd", position));
    if (!PyDict_Check(sol))
        raise(PyExc_TypeError, "%U must be a dict from variable index to value, not '%.200s'", where.ptr(),
              type_name(sol));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(sol, &pos, &k, &v)) {
        if (!PyLong_CheckExact(k) && (PyBool_Check(k) || !PyIndex_Check(k)))
            raise(PyExc_TypeError, "%U: variable index %R is not an int (it is of type '%.200s')", where.ptr(), k,
                  type_name(k));
        Plain plain;
        if (plain_value(v, plain)) continue;  // numpy's bool too, which is no numbers.Number
        if (!check_int(PyObject_IsInstance(v, number_abc())))
            raise(PyExc_TypeError, "%U: the value of variable index %R is not a number: %R (of type '%.200s')",
                  where.ptr(), k, v, type_name(v));
    }
}

}  // namespace tt::eval
