// Numbers of polynomials: host objects <-> tagged numbers, and the host's
// arithmetic on them. The native cases reproduce exactly what CPython and
// NumPy 2 compute (result value and type); every case the native code does not
// reproduce bit for bit (Python ints that overflow int64, numpy results that
// would set a floating-point flag, float powers that overflow, unknown
// objects) is handed to the host's own arithmetic on the objects, so warnings
// and errors are the host's too. The one exception: an integer result that
// numpy would wrap around (out of the int64 range, or of a narrower numpy
// type's) is an OverflowError instead.
#include "poly/internal.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/threads.hpp"

#include <cfloat>
#include <cmath>
#include <string>

namespace tt::poly {

namespace {

// numpy scalar objects: a header followed by the value (numpy's own layout
// for its int64 and float64 scalars; checked once before it is relied on).
struct NpInt64Obj {
    PyObject_HEAD
    int64_t value;
};
struct NpFloat64Obj {
    PyObject_HEAD
    double value;
};

struct NumpyTypes {
    PyTypeObject *i64 = nullptr;
    PyTypeObject *f64 = nullptr;
    PyTypeObject *integer = nullptr;  // numpy.integer, the base of its integer types
    PyTypeObject *generic = nullptr;  // numpy.generic, the base of its scalar types
    bool layout_ok = false;
};

// numpy is never imported here: its scalar types are taken from sys.modules
// once numpy has been loaded by someone else (before that no object can be a
// numpy scalar).
NumpyTypes *numpy_types() {
    static NumpyTypes types;
    static bool found = false;
    if (found) return &types;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *np = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
    if (!np) return nullptr;
    PyObject *i64 = PyObject_GetAttrString(np, "int64");
    PyObject *f64 = PyObject_GetAttrString(np, "float64");
    if (!i64 || !f64 || !PyType_Check(i64) || !PyType_Check(f64)) {
        // a partly initialised numpy: try again later
        Py_XDECREF(i64);
        Py_XDECREF(f64);
        PyErr_Clear();
        return nullptr;
    }
    types.i64 = (PyTypeObject *)i64;  // kept for the process
    PyObject *integer = PyObject_GetAttrString(np, "integer");
    if (integer && PyType_Check(integer)) types.integer = (PyTypeObject *)integer;  // kept too
    else Py_XDECREF(integer);
    PyErr_Clear();
    PyObject *generic = PyObject_GetAttrString(np, "generic");
    if (generic && PyType_Check(generic)) types.generic = (PyTypeObject *)generic;  // kept too
    else Py_XDECREF(generic);
    PyErr_Clear();
    types.f64 = (PyTypeObject *)f64;
    // Check the scalar layout on a known value both ways.
    bool ok = types.i64->tp_basicsize >= (Py_ssize_t)sizeof(NpInt64Obj) &&
              types.f64->tp_basicsize >= (Py_ssize_t)sizeof(NpFloat64Obj) &&
              PyType_IsSubtype(types.f64, &PyFloat_Type) && types.i64->tp_alloc && types.f64->tp_alloc;
    if (ok) {
        const int64_t probe_i = 0x123456789abcdefLL;
        PyObject *v = PyLong_FromLongLong(probe_i);
        PyObject *o = v ? PyObject_CallOneArg(i64, v) : nullptr;
        ok = o && Py_TYPE(o) == types.i64 && ((NpInt64Obj *)o)->value == probe_i;
        Py_XDECREF(o);
        Py_XDECREF(v);
        PyObject *a = types.i64->tp_alloc(types.i64, 0);
        if (a) {
            ((NpInt64Obj *)a)->value = -probe_i;
            PyObject *back = PyNumber_Index(a);
            ok = ok && back && PyLong_AsLongLong(back) == -probe_i;
            Py_XDECREF(back);
            Py_DECREF(a);
        } else {
            ok = false;
        }
        PyObject *f = types.f64->tp_alloc(types.f64, 0);
        if (f) {
            ((NpFloat64Obj *)f)->value = 2.5;
            ok = ok && PyFloat_AsDouble(f) == 2.5;
            Py_DECREF(f);
        } else {
            ok = false;
        }
        PyErr_Clear();
    }
    types.layout_ok = ok;
    found = true;
    return &types;
}

// An object of an exact numpy scalar type we hold natively.
inline bool classify_numpy(PyObject *o, Num &out) {
    NumpyTypes *np = numpy_types();
    if (!np || !np->layout_ok) return false;
    PyTypeObject *t = Py_TYPE(o);
    if (t == np->f64) {
        out.tag = Tag::NpFloat;
        out.d = ((NpFloat64Obj *)o)->value;
        return true;
    }
    if (t == np->i64) {
        out.tag = Tag::NpInt;
        out.i = ((NpInt64Obj *)o)->value;
        return true;
    }
    return false;
}

inline bool classify(PyObject *o, Num &out) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) {
        out.tag = Tag::Float;
        out.d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (t == &PyLong_Type) {
        int64_t small;
        if (one_digit_int(o, small)) {
            out.tag = Tag::Int;
            out.i = small;
            return true;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        if (v == -1 && PyErr_Occurred()) throw_py();
        out.tag = Tag::Int;
        out.i = v;
        return true;
    }
    return classify_numpy(o, out);
}

// An int64 result that numpy would wrap around (with no more than a warning)
// is refused instead; Python ints alone overflow into exact big ints.
[[noreturn]] void raise_int_overflow(const std::string &what, const char *type = "int64") {
    raise(PyExc_OverflowError, "integer overflow: %s does not fit in %s", what.c_str(), type);
}

bool is_np_integer(PyObject *o) {
    NumpyTypes *np = numpy_types();
    return np && np->integer && PyObject_TypeCheck(o, np->integer);
}

bool is_integer(PyObject *o) { return PyLong_Check(o) || is_np_integer(o); }

std::string text_of(PyObject *o) {
    nb::object s = steal(PyObject_Str(o));
    return to_string(s.ptr());
}

// Before numpy computes an operation on integers (a numpy integer among the
// operands `x` and `y`, y null for one operand): OverflowError when the
// exact result, which `exact` computes on Python ints, lies outside the
// range of numpy's result type, where numpy would wrap it around. A Python
// int operand that does not fit that type is left to numpy's own error.
template <class Exact>
void refuse_wrap(PyObject *x, PyObject *y, Exact &&exact, const std::string &what) {
    if (!is_integer(x) || (y && !is_integer(y)) || !(is_np_integer(x) || (y && is_np_integer(y)))) return;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *np = PyDict_GetItemString(modules, "numpy");
    if (!np) return;
    nb::object result_type = steal(PyObject_GetAttrString(np, "result_type"));
    nb::object rt = steal(y ? PyObject_CallFunctionObjArgs(result_type.ptr(), x, y, nullptr)
                            : PyObject_CallFunctionObjArgs(result_type.ptr(), x, nullptr));
    nb::object kind = steal(PyObject_GetAttrString(rt.ptr(), "kind"));
    if (PyUnicode_CompareWithASCIIString(kind.ptr(), "i") != 0 && PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0)
        return;
    nb::object iinfo = steal(PyObject_GetAttrString(np, "iinfo"));
    nb::object info = steal(PyObject_CallOneArg(iinfo.ptr(), rt.ptr()));
    nb::object lo = steal(PyObject_GetAttrString(info.ptr(), "min")), hi = steal(PyObject_GetAttrString(info.ptr(), "max"));
    auto outside = [&](PyObject *v) {
        return check_int(PyObject_RichCompareBool(v, lo.ptr(), Py_LT)) ||
               check_int(PyObject_RichCompareBool(v, hi.ptr(), Py_GT));
    };
    for (PyObject *o : {x, y})
        if (o && PyLong_Check(o) && outside(o)) return;
    nb::object want = exact();
    if (!outside(want.ptr())) return;
    nb::object name = steal(PyObject_Str(rt.ptr()));
    raise_int_overflow(what, to_string(name.ptr()).c_str());
}

// Result of a host operation: takes over the new reference `r`.
Num take(PyObject *r) {
    if (!r) throw_py();
    Num n;
    try {
        if (classify(r, n)) {
            Py_DECREF(r);
            return n;
        }
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        Py_DECREF(r);
        throw;
    }
    n.tag = Tag::Obj;
    n.o = r;
    return n;
}

enum class Op { Add, Sub, Mul };

PyObject *apply(Op op, PyObject *x, PyObject *y) {
    switch (op) {
        case Op::Add: return PyNumber_Add(x, y);
        case Op::Sub: return PyNumber_Subtract(x, y);
        default: return PyNumber_Multiply(x, y);
    }
}

const char *op_sign(Op op) { return op == Op::Add ? " + " : op == Op::Sub ? " - " : " * "; }

Num host(Op op, const Num &a, const Num &b) {
    nb::object x = num_box(a), y = num_box(b);
    auto exact = [&] {
        nb::object ix = steal(PyNumber_Index(x.ptr())), iy = steal(PyNumber_Index(y.ptr()));
        return steal(apply(op, ix.ptr(), iy.ptr()));
    };
    if (a.tag == Tag::Obj || b.tag == Tag::Obj) {
        // a number held as a Python object runs its own Python code
        threads::python_ran();
        refuse_wrap(x.ptr(), y.ptr(), exact, text_of(x.ptr()) + op_sign(op) + text_of(y.ptr()));
    }
    return take(apply(op, x.ptr(), y.ptr()));
}

inline bool is_np(Tag t) { return t == Tag::NpInt || t == Tag::NpFloat; }
inline bool is_int(Tag t) { return t == Tag::Int || t == Tag::NpInt; }
inline double as_double(const Num &n) { return is_int(n.tag) ? (double)n.i : n.d; }

// The result without the host, or false where the host must compute it.
inline bool binop_native(Op op, const Num &a, const Num &b, Num &out) {
    if (a.tag == Tag::Obj || b.tag == Tag::Obj) return false;
    if (is_int(a.tag) && is_int(b.tag)) {
        long long r;
        bool ovf;
        switch (op) {
            case Op::Add: ovf = __builtin_add_overflow((long long)a.i, (long long)b.i, &r); break;
            case Op::Sub: ovf = __builtin_sub_overflow((long long)a.i, (long long)b.i, &r); break;
            default: ovf = __builtin_mul_overflow((long long)a.i, (long long)b.i, &r); break;
        }
        if (ovf) return false;  // big int, or numpy's wraparound and warning
        out.tag = (a.tag == Tag::NpInt || b.tag == Tag::NpInt) ? Tag::NpInt : Tag::Int;
        out.i = r;
        return true;
    }
    double x = as_double(a), y = as_double(b), r;
    switch (op) {
        case Op::Add: r = x + y; break;
        case Op::Sub: r = x - y; break;
        default: r = x * y; break;
    }
    if (!is_np(a.tag) && !is_np(b.tag)) {
        out = Num::of_float(r);
        return true;
    }
    // numpy checks the floating-point flags after each scalar operation:
    // leave every result that may have raised one to numpy itself.
    if (!std::isfinite(r)) return false;
    if (op == Op::Mul && std::fabs(r) < DBL_MIN && x != 0.0 && y != 0.0) return false;
    out.tag = Tag::NpFloat;
    out.d = r;
    return true;
}

Num binop(Op op, const Num &a, const Num &b) {
    Num n;
    if (binop_native(op, a, b, n)) return n;
    if (is_int(a.tag) && is_int(b.tag) && (a.tag == Tag::NpInt || b.tag == Tag::NpInt))
        raise_int_overflow(std::to_string(a.i) + op_sign(op) + std::to_string(b.i));
    return host(op, a, b);
}

// The platform pow with the exponent 2.0, as the host calls it (at run time:
// a constant exponent would let the compiler turn it into x * x, which can
// round differently from the library's pow).
double libm_pow2(double x) {
    static volatile double two = 2.0;
    return std::pow(x, two);
}

Num host_square(const Num &a) {
    nb::object x = num_box(a);
    nb::object two = steal(PyLong_FromLong(2));
    auto exact = [&] {
        nb::object ix = steal(PyNumber_Index(x.ptr()));
        return steal(PyNumber_Multiply(ix.ptr(), ix.ptr()));
    };
    if (a.tag == Tag::Obj) refuse_wrap(x.ptr(), nullptr, exact, text_of(x.ptr()) + " ** 2");
    return take(PyNumber_Power(x.ptr(), two.ptr(), Py_None));
}

}  // namespace

Num num_borrow(PyObject *o) {
    Num n;
    if (classify(o, n)) return n;
    n.tag = Tag::Obj;
    n.o = o;
    return n;
}

Num num_from(PyObject *o) {
    Num n = num_borrow(o);
    if (n.tag == Tag::Obj) Py_INCREF(o);
    return n;
}

nb::object num_box(const Num &n) {
    switch (n.tag) {
        case Tag::Int: return steal(PyLong_FromLongLong(n.i));
        case Tag::Float: return steal(PyFloat_FromDouble(n.d));
        case Tag::NpInt: {
            NumpyTypes *np = numpy_types();
            PyObject *o = check(np->i64->tp_alloc(np->i64, 0));
            ((NpInt64Obj *)o)->value = n.i;
            return nb::steal(o);
        }
        case Tag::NpFloat: {
            NumpyTypes *np = numpy_types();
            PyObject *o = check(np->f64->tp_alloc(np->f64, 0));
            ((NpFloat64Obj *)o)->value = n.d;
            return nb::steal(o);
        }
        default: return nb::borrow(n.o);
    }
}

nb::object wide_number(nb::handle value) {
    PyObject *o = value.ptr();
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyLong_Type || t == &PyFloat_Type) return nb::borrow(value);
    NumpyTypes *np = numpy_types();
    if (!np || t == np->i64 || t == np->f64 || !np->generic || !PyObject_TypeCheck(o, np->generic))
        return nb::borrow(value);
    nb::object dtype = steal(PyObject_GetAttrString(o, "dtype"));
    nb::object kind = steal(PyObject_GetAttrString(dtype.ptr(), "kind"));
    nb::object size = steal(PyObject_GetAttrString(dtype.ptr(), "itemsize"));
    const long itemsize = PyLong_AsLong(size.ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw_py();
    if (PyUnicode_CompareWithASCIIString(kind.ptr(), "f") == 0)
        return itemsize < 8 ? steal(PyObject_CallOneArg((PyObject *)np->f64, o)) : nb::borrow(value);
    const bool is_b = PyUnicode_CompareWithASCIIString(kind.ptr(), "b") == 0;
    if (!is_b && PyUnicode_CompareWithASCIIString(kind.ptr(), "i") != 0 &&
        PyUnicode_CompareWithASCIIString(kind.ptr(), "u") != 0)
        return nb::borrow(value);
    nb::object exact = steal(PyNumber_Long(o));  // (exact for bools and integers)
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
    if (PyErr_Occurred()) throw_py();
    if (overflow) return exact;
    return steal(PyObject_CallOneArg((PyObject *)np->i64, exact.ptr()));
}

Num num_add(const Num &a, const Num &b) { return binop(Op::Add, a, b); }
Num num_sub(const Num &a, const Num &b) { return binop(Op::Sub, a, b); }
Num num_mul(const Num &a, const Num &b) { return binop(Op::Mul, a, b); }

namespace internal {
nb::object obj_add(PyObject *a, PyObject *b) { return num_box(OwnedNum(num_add(num_borrow(a), num_borrow(b))).n); }
nb::object obj_sub(PyObject *a, PyObject *b) { return num_box(OwnedNum(num_sub(num_borrow(a), num_borrow(b))).n); }
nb::object obj_mul(PyObject *a, PyObject *b) { return num_box(OwnedNum(num_mul(num_borrow(a), num_borrow(b))).n); }
nb::object obj_neg(PyObject *a) { return num_box(OwnedNum(num_neg(num_borrow(a))).n); }
nb::object obj_square(PyObject *a) { return num_box(OwnedNum(num_square(num_borrow(a))).n); }
bool num_add_native(const Num &a, const Num &b, Num &out) { return binop_native(Op::Add, a, b, out); }
bool num_sub_native(const Num &a, const Num &b, Num &out) { return binop_native(Op::Sub, a, b, out); }
bool num_mul_native(const Num &a, const Num &b, Num &out) { return binop_native(Op::Mul, a, b, out); }
bool num_neg_native(const Num &a, Num &out) {
    switch (a.tag) {
        case Tag::Int:
        case Tag::NpInt:
            // (-INT64_MIN is no int64: a Python int, or numpy's overflow)
            if (a.i == INT64_MIN) return false;
            out = a;
            out.i = -a.i;
            return true;
        case Tag::Float:
        case Tag::NpFloat:
            out = a;
            out.d = -a.d;
            return true;
        default: return false;
    }
}
}  // namespace internal

Num num_neg(const Num &a) {
    Num n;
    if (internal::num_neg_native(a, n)) return n;
    if (a.tag == Tag::NpInt) raise_int_overflow("-(" + std::to_string(a.i) + ")");  // (INT64_MIN)
    nb::object x = num_box(a);
    auto exact = [&] {
        nb::object ix = steal(PyNumber_Index(x.ptr()));
        return steal(PyNumber_Negative(ix.ptr()));
    };
    if (a.tag == Tag::Obj) refuse_wrap(x.ptr(), nullptr, exact, "-(" + text_of(x.ptr()) + ")");
    return take(PyNumber_Negative(x.ptr()));
}

Num num_square(const Num &a) {
    switch (a.tag) {
        case Tag::Int:
        case Tag::NpInt: {
            long long r;
            if (__builtin_mul_overflow((long long)a.i, (long long)a.i, &r)) {
                if (a.tag == Tag::NpInt) raise_int_overflow(std::to_string(a.i) + " ** 2");
                return host_square(a);
            }
            Num n = a;
            n.i = r;
            return n;
        }
        case Tag::Float: {
            // float.__pow__ with the exponent 2.0: its special cases, then the
            // platform pow of the absolute value; a result out of range
            // (OverflowError) is left to the host.
            double x = a.d;
            if (x == 0.0) return Num::of_float(0.0);
            if (std::isnan(x)) return a;
            if (std::isinf(x)) return Num::of_float(HUGE_VAL);
            double r = libm_pow2(std::fabs(x));
            if (!std::isnormal(r)) return host_square(a);
            return Num::of_float(r);
        }
        case Tag::NpFloat: {
            if (a.d == 0.0) {
                Num z = a;
                z.d = 0.0;
                return z;
            }
            double r = libm_pow2(a.d);
            if (!std::isnormal(r)) return host_square(a);
            Num n = a;
            n.d = r;
            return n;
        }
        default: return host_square(a);
    }
}

namespace {

// Whether `o` is a numpy real number (not a complex one), with its value as
// a double in `d`.
bool numpy_real(PyObject *o, double &d) {
    const Num n = num_borrow(o);
    if (n.tag == Tag::NpInt || n.tag == Tag::NpFloat) {
        d = as_double(n);
        return true;
    }
    NumpyTypes *np = numpy_types();
    if (n.tag != Tag::Obj || !np || !np->generic || !PyObject_TypeCheck(o, np->generic) || is_complex(o, false))
        return false;
    d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // (no real value: numpy's own arithmetic decides)
        return false;
    }
    return true;
}

// A numpy number as the Python number of its value (o.item()); any other
// object itself.
nb::object as_python_number(PyObject *o) {
    NumpyTypes *np = numpy_types();
    if (!np || !np->generic || !PyObject_TypeCheck(o, np->generic)) return nb::borrow(o);
    return steal(PyObject_CallMethod(o, "item", nullptr));
}

}  // namespace

nb::object constant_power(nb::handle c, nb::handle e) {
    double base;
    if (numpy_real(c.ptr(), base)) {
        const double x = PyFloat_AsDouble(e.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw_py();
        if ((base == 0.0 && x < 0.0) || (base < 0.0 && std::isfinite(x) && x != std::floor(x))) {
            nb::object f = steal(PyFloat_FromDouble(base));
            return steal(PyNumber_Power(f.ptr(), e.ptr(), Py_None));
        }
    }
    PyObject *r = PyNumber_Power(c.ptr(), e.ptr(), Py_None);
    if (!r && PyErr_ExceptionMatches(PyExc_OverflowError) && (PyFloat_Check(c.ptr()) || PyLong_Check(c.ptr()))) {
        // A float power beyond the float range is inf (-inf), as numpy's
        // power and every product of floats give it, not Python's
        // OverflowError: one answer for data in lists and in arrays.
        PyErr_Clear();
        const double x = PyFloat_AsDouble(e.ptr()), b = PyFloat_AsDouble(c.ptr());
        const double p = (x == -1.0 || b == -1.0) && PyErr_Occurred() ? 0.0 : std::pow(b, x);
        if (std::isinf(p)) return steal(PyFloat_FromDouble(p));
        PyErr_Clear();
        return steal(PyNumber_Power(c.ptr(), e.ptr(), Py_None));  // (the host's own error again)
    }
    return steal(r);
}

namespace {

// a op b for a quotient or remainder `op`, as remainder() describes.
nb::object quotient(binaryfunc op, nb::handle a, nb::handle b) {
    double divisor = 1.0, dividend;
    const bool numpy_divisor = numpy_real(b.ptr(), divisor);
    if (!numpy_divisor) {
        const Num n = num_borrow(b.ptr());
        if (n.tag != Tag::Obj) divisor = as_double(n);
    }
    if (divisor == 0.0 && (numpy_divisor || numpy_real(a.ptr(), dividend))) {
        nb::object x = as_python_number(a.ptr()), y = as_python_number(b.ptr());
        return steal(op(x.ptr(), y.ptr()));
    }
    return steal(op(a.ptr(), b.ptr()));
}

}  // namespace

nb::object remainder(nb::handle a, nb::handle b) { return quotient(PyNumber_Remainder, a, b); }
nb::object true_divide(nb::handle a, nb::handle b) { return quotient(PyNumber_TrueDivide, a, b); }
nb::object floor_divide(nb::handle a, nb::handle b) { return quotient(PyNumber_FloorDivide, a, b); }

bool has_fraction(nb::handle value, nb::handle as_int) {
    PyObject *c = value.ptr();
    if (PyLong_Check(c) || num_borrow(c).tag == Tag::NpInt) return false;
    if (PyFloat_Check(c)) {
        const double d = PyFloat_AS_DOUBLE(c);
        return std::isfinite(d) && d != std::floor(d);
    }
    int ne = PyObject_RichCompareBool(c, as_int.ptr(), Py_NE);
    if (ne < 0) PyErr_Clear();  // no verdict: the int stands
    return ne > 0;
}

double num_to_double(const Num &n) {
    switch (n.tag) {
        case Tag::Int:
        case Tag::NpInt: return (double)n.i;
        case Tag::Float:
        case Tag::NpFloat: return n.d;
        default: {
            double d = PyFloat_AsDouble(n.o);
            if (d == -1.0 && PyErr_Occurred()) throw_py();
            return d;
        }
    }
}

bool not_finite(nb::handle value, bool arrays) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) return !std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) return false;
    if (is_complex(value, arrays)) return true;
    if (!arrays && PySequence_Check(o)) return false;
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !std::isfinite(d);
}

bool not_finite(const Num &n, bool arrays) {
    switch (n.tag) {
        case Tag::Int:
        case Tag::NpInt: return false;
        case Tag::Float:
        case Tag::NpFloat: return !std::isfinite(n.d);
        default: return not_finite(nb::handle(n.o), arrays);
    }
}

bool is_complex(nb::handle value, bool arrays) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o)) return false;
    if (PyComplex_Check(o)) return true;  // numpy's complex128 too
    if (arrays && PySequence_Check(o)) {
        // an array by the kind of its items
        PyObject *dtype = PyObject_GetAttrString(o, "dtype");
        PyObject *kind = dtype ? PyObject_GetAttrString(dtype, "kind") : nullptr;
        Py_XDECREF(dtype);
        if (!kind) {
            PyErr_Clear();
            return false;
        }
        const int c = PyUnicode_Check(kind) ? PyUnicode_CompareWithASCIIString(kind, "c") == 0 : 0;
        Py_DECREF(kind);
        return c;
    }
    // numpy's other complex types, and any other complex number
    static PyObject *const complex_abc = import_attr("numbers", "Complex").release().ptr();  // kept for the process
    static PyObject *const real_abc = import_attr("numbers", "Real").release().ptr();
    const int c = PyObject_IsInstance(o, complex_abc);
    const int r = c > 0 ? PyObject_IsInstance(o, real_abc) : 1;
    if (c < 0 || r < 0) {
        PyErr_Clear();  // no verdict: left to the library it is handed to
        return false;
    }
    return c > 0 && r == 0;
}

const char *not_finite_words(nb::handle value) { return is_complex(value, true) ? "complex" : "not finite"; }

nb::object not_finite_text(nb::handle value) {
    if (is_complex(value, true)) return steal(PyObject_Repr(value.ptr()));
    nb::handle number = value;
    nb::object item;
    if (!PyFloat_Check(value.ptr()) && PySequence_Check(value.ptr()) && PyObject_HasAttrString(value.ptr(), "item")) {
        item = steal(PyObject_CallMethod(value.ptr(), "item", nullptr));  // the element of an array of one
        number = item;
    }
    PyObject *f = PyNumber_Float(number.ptr());
    if (f) return steal(f);
    PyErr_Clear();
    return steal(PyObject_Repr(value.ptr()));
}

}  // namespace tt::poly
