// tessarin_transpiler.core.pubo.as_pubo: a compiled instance to the parts of
// a polynomial unconstrained binary model. Integer variables are encoded into
// bits, every constraint instance becomes a linear and a squared penalty part
// (squared penalty with slack bits for inequalities, or augmented
// Lagrangian), models are normalised, and everything goes to a PuboBuilder.
#include "pubo_native.hpp"

#include "engine/engine.hpp"
#include "pyglue/function.hpp"
#include "model/node.hpp"
#include "model/variable_map.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"
#include "pyglue/threads.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = pubo::kAsPubo;

// Every function of the module gets the closure (module namespace, identity
// encoder, integer predicate).
struct Closure {
    nb::handle g, identity, is_integer;
    explicit Closure(nb::handle c)
        : g(PyTuple_GET_ITEM(c.ptr(), 0)), identity(PyTuple_GET_ITEM(c.ptr(), 1)),
          is_integer(PyTuple_GET_ITEM(c.ptr(), 2)) {}
    nb::object name(PyObject *n) const { return lookup_global(g, n); }
};

bool equal(nb::handle a, nb::handle b) { return check_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)); }
bool truth(nb::handle o) { return check_int(PyObject_IsTrue(o.ptr())); }
nb::object pyfloat(double d) { return steal(PyFloat_FromDouble(d)); }
nb::object new_dict() { return steal(PyDict_New()); }

// `not flag` for a flag given (borrowed; null: none given).
bool switched_off(PyObject *flag) {
    if (!flag) return false;
    nb::object hold = nb::borrow(flag);
    return !truth(hold);
}

void set_item(nb::handle map, nb::handle key, nb::handle value) {
    check_int(PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()));
}

// -------------------------------------------------------- small functions

nb::object identity(nb::handle, const Args &a) { return nb::make_tuple(a[0], a[1]); }

nb::object is_integer(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::object kind = getattr(a[0], PUBO_NAME("kind"));
    nb::object integer = getattr(getattr(cl.name(PUBO_NAME("subs_expr")), PUBO_NAME("DecisionVarKind")), "INTEGER");
    return steal(PyObject_RichCompare(kind.ptr(), integer.ptr(), Py_EQ));
}

nb::object integer_nodes(const Closure &cl, nb::handle expr) {
    nb::object cls = getattr(cl.name(PUBO_NAME("subs_expr")), PUBO_NAME("DecisionVariable"));
    nb::object meth = getattr(expr, PUBO_NAME("extract_type"));
    return call(meth, {cls, cl.is_integer});
}

nb::object expr_has_integer(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::object found = integer_nodes(cl, a[0]);
    const Py_ssize_t n = PyObject_Size(found.ptr());
    if (n < 0) throw_py();
    return nb::borrow(n > 0 ? Py_True : Py_False);
}

nb::object encode_to_binary(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::handle expr = a[0], encoder = a[1], tree = a[2];
    nb::object has = call(cl.name(PUBO_NAME("_expr_has_integer")), {tree});
    nb::object to_binary = cl.name(PUBO_NAME("subs_ir_to_binary"));
    if (truth(has)) {
        nb::object encode = getattr(encoder, PUBO_NAME("encode"));
        return call(to_binary, {expr, encode});
    }
    return call(to_binary, {expr, cl.identity});
}

nb::object square_coeff(nb::handle, const Args &a) {
    nb::handle coeff = a[0];
    const double c = as_double(a[1]);
    if (!PyDict_CheckExact(coeff.ptr())) {
        set_arg_type_error("coeff", "dict", coeff.ptr());
        throw_py();
    }
    nb::object one = steal(PyLong_FromLong(1));
    nb::object p = poly::make_from_coeff(coeff, pyfloat(c), one);
    poly::power(p, 2.0);
    return nb::make_tuple(poly::coeff(p), poly::constant(p));
}

// ------------------------------------------------------- penalty parts

// The native way of _convert_to_penalty: the module's names are this
// package's own and the model holds its terms in a polynomial whose keys are
// tuples of ints. Squares and reductions then run on packed terms.
struct NativeModel {
    nb::object cls;   // BinaryModel
    nb::object poly;  // the model's polynomial
};

// Whether the names the penalty parts are made with are this package's own.
bool own_penalty_names(const Closure &cl) {
    if (!pubo::is_own_function(cl.name(PUBO_NAME("_square_coeff")), kModule, "_square_coeff")) return false;
    if (!pubo::is_own_function(cl.name(PUBO_NAME("binary_multiply_reduction")), pubo::kBitEncode, "binary_multiply_reduction"))
        return false;
    nb::object cls = cl.name(PUBO_NAME("BinaryModel"));
    return cls.ptr() == pubo::binary_model_class().ptr();
}

// `names`: 1 when own_penalty_names is known to hold, -1 when not known.
bool native_model(const Closure &cl, nb::handle model, NativeModel &out, int names = -1) {
    if (names < 0 && !own_penalty_names(cl)) return false;
    out.cls = cl.name(PUBO_NAME("BinaryModel"));  // int_encoder's, as found above
    out.poly = pubo::model_poly(model, out.cls);
    if (!out.poly.is_valid()) return false;
    poly::Reader r(out.poly);
    return r.packed();
}

// cls(binary_multiply_reduction(square of the terms `t` with constant c)), natively.
// `own`: as for pubo::new_model.
nb::object square_of(nb::handle cls, pubo::TermsRef t, double c, int own = -1) {
    // a linear model's square is left pending: the builder reads it from the
    // linear terms, and nothing else makes it unless someone reads it
    if (pubo::linear_native(*t)) return pubo::make_square_model(cls, std::move(t), c, own);
    nb::object one = steal(PyLong_FromLong(1));
    nb::object p = poly::make(std::move(t), pyfloat(c), one);
    poly::power(p, 2.0);
    poly::Reader sq(p);
    return pubo::make_model(cls, pubo::reduce(sq.share()), poly::constant(p), own);
}

nb::object square_model(const NativeModel &nm, double c) {
    poly::Reader r(nm.poly);
    return square_of(nm.cls, pubo::TermsRef(r.terms(), true), c);
}

// The same through the module's names.
nb::object square_model_generic(const Closure &cl, nb::handle coeff, nb::handle constant) {
    nb::object pair = call(cl.name(PUBO_NAME("_square_coeff")), {coeff, constant});
    nb::object pc, pk;
    pubo::unpack2(pair, pc, pk);
    nb::object reduced = call(cl.name(PUBO_NAME("binary_multiply_reduction")), {pc});
    return call(cl.name(PUBO_NAME("BinaryModel")), {reduced, pk});
}

// BinaryModel({}, 0.0)
nb::object empty_model(const Closure &cl) {
    nb::object zero = pyfloat(0.0);
    return pubo::new_model(cl.name(PUBO_NAME("BinaryModel")), pubo::TermsRef(), zero);
}

// The same with `cls` the module's BinaryModel, `own` as for pubo::new_model.
// `zero` the float 0.0 (one object for the call, as a literal of a function is).
nb::object empty_model(nb::handle cls, int own, nb::handle zero) {
    return pubo::new_model(cls, pubo::TermsRef(), zero, nb::handle(), own);
}

// Squared penalty of A + m <= 0: with L the sum of the negative coefficients
// of A and U = -m, A - L lies in [0, sum |coefficients|] and the point is
// feasible exactly where A - L <= U - L. A slack S on bits s_i spans
// [0, U - L] and the penalty is (A - S - L)^2, zero exactly where A - L is one
// of the values S takes:
// - a constraint whose coefficients and constant are all integers (integral
//   values, whatever their number type) has A - L integral, so S counts in
//   steps of 1: weights 1, 2, 4, ..., 2^(b-2) and a last weight trimmed to
//   U - L - (2^(b-1) - 1), b the binary digits of U - L; the penalty is then
//   zero at every feasible point;
// - any other keeps b the binary digits of the number of terms and the step
//   (U - L) / (2^b - 1) (S then spans [0, U - L] in 2^b even steps, and a
//   feasible point between two steps keeps a small penalty).
// When U < L no point is feasible; the penalty is then (A + m)^2, positive
// everywhere; without terms there is no slack either.
//
// A normalised model is the constraint divided by its norm (the model's
// `_scale`): integrality is judged on the values times the scale, up to the
// rounding the division left (a few units in the last place), and the slack
// weights are divided by the scale as the model's values were.
struct SlackScan {
    static constexpr double kExact = 9007199254740992.0;  // 2^53: integers a double holds exactly
    double scale = 1.0;
    double lower = 0.0;      // L, the sum of the negative values
    size_t n = 0;            // the number of terms
    bool integral = true;    // every value so far an integer (times scale)
    __int128 lower_int = 0;  // L times scale, while integral

    explicit SlackScan(double s) : scale(s > 0.0 && std::isfinite(s) ? s : 1.0) {}

    // The integer that v stands for (times scale), or false.
    bool integer_of(double v, double &r) const {
        const double o = v * scale;
        if (!std::isfinite(o)) return false;
        r = std::nearbyint(o);
        if (std::fabs(r) > kExact) return false;
        if (scale == 1.0) return o == r;
        return std::fabs(o - r) <= 4.0 * DBL_EPSILON * std::fabs(r);
    }
    void add(double v) {
        ++n;
        if (v < 0) lower += v;
        if (!integral) return;
        double r;
        if (!integer_of(v, r)) integral = false;
        else if (r < 0) lower_int += (__int128)r;
    }
};

// The model's `_scale` (1.0 for a model without one, or with one that is no
// positive finite number).
double scale_of(nb::handle model) {
    PyObject *s = PyObject_GetAttr(model.ptr(), PUBO_NAME("_scale"));
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
        PyErr_Clear();
        return 1.0;
    }
    nb::object hold = nb::steal(s);
    return as_double(hold);
}

// The slack of A + m <= 0 for the terms `scan` saw: the encoder's var_num is
// advanced past the slack bits and put(key, value) is called for each bit, in
// order; returns the constant the terms are then squared with.
template <class Put>
double add_slack(const SlackScan &scan, double m, nb::handle encoder, Put &&put) {
    const double upper = -m, lower = scan.lower;
    int b = 0;
    bool feasible = upper >= lower;
    __int128 span = -1;  // U - L in steps of 1, for an integer constraint
    double u;
    if (scan.n > 0 && scan.integral && scan.integer_of(upper, u)) {
        span = (__int128)u - scan.lower_int;
        feasible = span >= 0;
        if (span > (__int128)SlackScan::kExact) span = -1;  // too wide to count exactly: the other rule
    }
    if (scan.n == 0 || !feasible) return feasible ? 0.0 - lower : m;
    b = span >= 0 ? pubo::bit_length((uint64_t)span) : pubo::bit_length(scan.n);
    if (b > 0) {
        nb::object v = getattr(encoder, PUBO_NAME("var_num"));
        const long long first = PyLong_AsLongLong(v.ptr());
        if (first == -1 && PyErr_Occurred()) throw_py();
        nb::object bits = steal(PyLong_FromLong(b));
        nb::object next = steal(PyNumber_Add(v.ptr(), bits.ptr()));
        check_int(PyObject_SetAttr(encoder.ptr(), PUBO_NAME("var_num"), next.ptr()));
        // (an encoder whose class has its own attribute access, or a
        // descriptor for the name, ran Python code)
        PyTypeObject *t = Py_TYPE(encoder.ptr());
        if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr ||
            compat::type_lookup(t, PUBO_NAME("var_num")))
            threads::python_ran();
        if (span >= 0) {
            const double scale = scan.scale;
            auto weight = [&](int64_t w) { return -((double)w / scale); };
            for (int i = 0; i + 1 < b; ++i) put(first + i, weight(int64_t(1) << i));
            put(first + b - 1, weight((int64_t)span - ((int64_t(1) << (b - 1)) - 1)));
        } else {
            const double step = (upper - lower) / (double)((int64_t(1) << b) - 1);
            for (int i = 0; i < b; ++i) put(first + i, -step * (double)(int64_t(1) << i));
        }
    }
    return 0.0 - lower;
}

// The same, for terms held in a map: the slack bits go in as one dict by the
// map's update() (the map from target(), asked for only when there are bits).
template <class Target>
double add_slack_by_update(const SlackScan &scan, double m, nb::handle encoder, Target &&target) {
    nb::object slack = new_dict();
    const double square_constant = add_slack(scan, m, encoder, [&](int64_t key, double value) {
        nb::object k = nb::make_tuple(steal(PyLong_FromLongLong(key)));
        set_item(slack, k, pyfloat(value));
    });
    if (PyDict_GET_SIZE(slack.ptr()) > 0) {
        nb::object map = target();
        nb::object r = steal(PyObject_CallMethodOneArg(map.ptr(), PUBO_NAME("update"), slack.ptr()));
    }
    return square_constant;
}

SlackScan scan_terms(const poly::Terms &t, double scale) {
    SlackScan scan(scale);
    for (size_t i = 0; i < t.size(); ++i) scan.add(poly::num_to_double(t.value(i)));
    return scan;
}

// add_slack on native terms `t` that the call made for itself (reachable by
// no one else).
double add_slack_own(poly::Terms &t, double m, double scale, nb::handle encoder) {
    return add_slack(scan_terms(t, scale), m, encoder, [&](int64_t key, double value) {
        poly::Num val = poly::Num::of_float(value);
        const size_t at = t.find(&key, 1);
        if (at == poly::Terms::npos) t.append(&key, 1, val);
        else t.set_value(at, val);
    });
}

// add_slack on the native terms of the polynomial `po` (a model's), which
// get the slack bits as the model's dict would by update(); returns the
// terms with the slack, to be squared. The encoder (Python code) runs
// first, on the terms as they are now (held here: what other threads do
// meanwhile frees nothing read below). The slack goes into those very terms
// when no one else holds them, else into a copy (which lets the other
// threads run); either is installed only where the polynomial still holds
// the terms the slack was worked out from: a write that came meanwhile (a
// new `coeff`) comes after the call's own then, and stays.
pubo::TermsRef add_slack(poly::PolyObject *po, double m, double scale, nb::handle encoder, double &square_constant) {
    pubo::TermsRef held(po->terms, true);
    std::vector<std::pair<int64_t, double>> bits;
    square_constant = add_slack(scan_terms(*held, scale), m, encoder,
                                [&](int64_t key, double value) { bits.emplace_back(key, value); });
    if (bits.empty()) return held;
    // (held by the polynomial and here alone: no one else reads them; the
    // room is made first, which may run a signal handler, and the owners
    // counted again after it)
    const auto own = [&] { return !po->coeff && po->terms == held.get() && !held->shared_beyond(2); };
    pubo::TermsRef out;
    if (own()) {
        held.get()->make_room_for(bits.size(), bits.size());
        if (own()) out = held;
    }
    if (!out) {
        out = pubo::copy(held);
        out->make_room_for(bits.size(), bits.size());
    }
    for (const auto &[key, value] : bits) {
        poly::Num val = poly::Num::of_float(value);
        const size_t at = out->find(&key, 1);
        if (at == poly::Terms::npos) out->append(&key, 1, val);
        else out->set_value(at, val);
    }
    if (out.get() != held.get() && !po->coeff && po->terms == held.get()) poly::detail::set_terms(po, out);
    return out;
}

nb::object inequality(const Closure &cl, nb::handle model, nb::handle encoder, int names = -1) {
    NativeModel nm;
    if (native_model(cl, model, nm, names)) {
        auto *po = (poly::PolyObject *)nm.poly.ptr();
        nb::object constant = getattr(model, PUBO_NAME("constant"));
        const double m = as_double(constant);
        const double scale = scale_of(model);
        double square_constant;
        if (!po->coeff && po->terms) {
            pubo::TermsRef terms = add_slack(po, m, scale, encoder, square_constant);
            nb::object squared = square_of(nm.cls, std::move(terms), square_constant);
            nb::object linear = empty_model(cl);
            return nb::make_tuple(linear, squared);
        } else {
            // terms in the model's dict: the slack goes in by update()
            SlackScan scan(scale);
            {
                poly::Reader r(nm.poly);
                scan = scan_terms(*r.terms(), scale);
            }
            square_constant = add_slack_by_update(scan, m, encoder, [&] { return poly::coeff(nm.poly); });
        }
        nb::object squared = square_model(nm, square_constant);
        nb::object linear = empty_model(cl);
        return nb::make_tuple(linear, squared);
    }
    nb::object coeff = getattr(model, PUBO_NAME("coeff"));
    SlackScan scan(scale_of(model));
    {
        nb::object values = steal(PyObject_CallMethodNoArgs(coeff.ptr(), PUBO_NAME("values")));
        nb::object it = steal(PyObject_GetIter(values.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object v = nb::steal(raw);
            scan.add(as_double(v));
        }
        if (PyErr_Occurred()) throw_py();
    }
    nb::object constant = getattr(model, PUBO_NAME("constant"));
    const double square_constant =
        add_slack_by_update(scan, as_double(constant), encoder, [&] { return nb::object(coeff); });
    nb::object now = getattr(model, PUBO_NAME("coeff"));
    nb::object squared = square_model_generic(cl, now, pyfloat(square_constant));
    nb::object linear = empty_model(cl);
    return nb::make_tuple(linear, squared);
}

nb::object equality(const Closure &cl, nb::handle model, int names = -1) {
    NativeModel nm;
    nb::object squared;
    if (native_model(cl, model, nm, names)) {
        nb::object constant = getattr(model, PUBO_NAME("constant"));
        squared = square_model(nm, as_double(constant));
    } else {
        nb::object coeff = getattr(model, PUBO_NAME("coeff"));
        nb::object constant = getattr(model, PUBO_NAME("constant"));
        squared = square_model_generic(cl, coeff, constant);
    }
    nb::object linear = empty_model(cl);
    return nb::make_tuple(linear, squared);
}

nb::object augmented(const Closure &cl, nb::handle model, int names = -1) {
    NativeModel nm;
    if (native_model(cl, model, nm, names)) {
        nb::object constant = getattr(model, PUBO_NAME("constant"));
        // (both parts from the terms as read here: the copy lets other
        // threads run, which may give the model other terms meanwhile)
        pubo::TermsRef held;
        {
            poly::Reader r(nm.poly);
            held = r.share();
        }
        nb::object original = pubo::make_model(nm.cls, pubo::copy(held), constant);
        nb::object squared = square_of(nm.cls, std::move(held), as_double(constant));
        return nb::make_tuple(original, squared);
    }
    nb::object coeff = getattr(model, PUBO_NAME("coeff"));
    nb::object shallow = new_dict();
    check_int(PyDict_Merge(shallow.ptr(), coeff.ptr(), 1));
    nb::object constant = getattr(model, PUBO_NAME("constant"));
    nb::object original = call(cl.name(PUBO_NAME("BinaryModel")), {shallow, constant});
    nb::object again = getattr(model, PUBO_NAME("coeff"));
    nb::object constant2 = getattr(model, PUBO_NAME("constant"));
    nb::object squared = square_model_generic(cl, again, constant2);
    return nb::make_tuple(original, squared);
}

nb::object convert_to_penalty(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::handle model = a[0], method = a[1], encoder = a[2], condition = a[3];
    nb::object methods = cl.name(PUBO_NAME("RelaxationMethod"));
    if (equal(method, getattr(methods, PUBO_NAME("SquaredPenalty")))) {
        nb::object kind = getattr(condition, PUBO_NAME("kind"));
        nb::object eq = getattr(getattr(cl.name(PUBO_NAME("subs_expr")), PUBO_NAME("ConstraintKind")), "EQUAL");
        if (equal(kind, eq)) return equality(cl, model);
        return inequality(cl, model, encoder);
    }
    if (equal(method, getattr(methods, PUBO_NAME("AugmentedLagrangian")))) return augmented(cl, model);
    nb::object text = steal(PyObject_Str(method.ptr()));
    raise(PyExc_TypeError, "method %U is not supported.", text.ptr());
}


// -------------------------------------------------------- the native way
//
// The per-instance work without the Python calls between its steps. Taken
// while every name the steps would call is this package's own (module
// globals of this module and of bit_encode, the shared encoder exactly an
// IntegerEncoder with its own `encode`, the node package's classes) and
// every node searched is exactly one of the package's node classes: then no
// Python code runs between the steps, and each step gives what the call
// through the name would give, with the same effects, in the same order.
// Anything else takes the generic way: the calls through the names. Python
// code that runs meanwhile (the generic way, a model's `normalize`, a number
// held as a Python object, or another thread while a step lets go) could
// rebind a name, so the names are checked again before the next native step
// once the thread's generation (threads::generation) has moved; a step holds
// what the check found by strong reference (a NativeWay of its own), so that
// it works with the names as they were when it began.

// What tree.extract_type(DecisionVariable, _is_integer) gives, found by a
// native walk in the order of the nodes' own `extract`: only for trees
// whose every node is exactly one of the package's node classes with its
// native table (so that its `extract` is the package's own and runs no
// Python code) and whose decision variables have kinds of DecisionVarKind;
// false for any other tree, with `found` then unusable.
class IntegerSearch {
public:
    IntegerSearch(const Internals::EngineKnown &k, PyObject *integer) : k_(k), integer_(integer) {}

    bool run(nb::handle tree, std::vector<nb::object> &found) {
        found_ = &found;
        depth_ = 0;
        return expr(tree.ptr());
    }
    // Within a difference node left - right (which is no decision variable).
    bool run_difference(nb::handle left, nb::handle right, std::vector<nb::object> &found) {
        found_ = &found;
        depth_ = 0;
        return expr(left.ptr()) && expr(right.ptr());
    }

private:
    static constexpr int kMaxDepth = 64;

    struct Depth {
        int &d;
        explicit Depth(int &x) : d(++x) {}
        ~Depth() { --d; }
    };

    static PyObject *key(const char *name) { return node::key(name); }
    // A child held by the field (kept alive by the node's dict while nothing runs).
    static PyObject *field(PyObject *o, PyObject *k) { return node::field(o, k).ptr(); }

    bool items(PyObject *seq, bool conditions) {
        if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
        nb::object hold = nb::borrow(seq);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
            if (!(conditions ? cond(item) : expr(item))) return false;
        }
        return true;
    }

    bool expr(PyObject *o) {
        static PyObject *k_start = key("start"), *k_end = key("end"), *k_kind = key("kind"), *k_lower = key("lower"),
                        *k_upper = key("upper"), *k_variable = key("variable"), *k_subscripts = key("subscripts"),
                        *k_array = key("array"), *k_operands = key("operands"), *k_index = key("index"),
                        *k_condition = key("condition"), *k_operand = key("operand"), *k_left = key("left"),
                        *k_right = key("right");
        Depth d(depth_);
        if (depth_ > kMaxDepth || !node::native(o)) return false;
        PyTypeObject *t = Py_TYPE(o);
        const Internals::EngineKnown &k = k_;
        if (t == k.number || t == k.placeholder) return true;
        if (t == k.element) return expr(field(o, k_start)) && expr(field(o, k_end));
        if (t == k.decision) {
            nb::object kind = node::field(o, k_kind);
            if (kind.ptr() == integer_) found_->push_back(nb::borrow(o));
            else if (Py_TYPE(kind.ptr()) != Py_TYPE(integer_)) return false;
            return expr(field(o, k_lower)) && expr(field(o, k_upper));
        }
        if (t == k.subscript) {
            nb::object subs = node::field(o, k_subscripts);
            return expr(field(o, k_variable)) && items(subs.ptr(), false);
        }
        if (t == k.array_length) return expr(field(o, k_array));
        if (t == k.multiple) {
            nb::object ops = node::field(o, k_operands);
            return items(ops.ptr(), false);
        }
        if (t == k.reduction)
            return expr(field(o, k_index)) && cond(field(o, k_condition)) && expr(field(o, k_operand));
        if (t == k.binary || t == k.subtraction) return expr(field(o, k_left)) && expr(field(o, k_right));
        return false;
    }

    bool cond(PyObject *o) {
        static PyObject *k_left = key("left"), *k_right = key("right"), *k_terms = key("terms");
        Depth d(depth_);
        if (depth_ > kMaxDepth || !node::native(o)) return false;
        PyTypeObject *t = Py_TYPE(o);
        const Internals::EngineKnown &k = k_;
        if (t == k.true_cond) return true;
        if (t == k.constraint_cond || t == k.other_cond) return expr(field(o, k_left)) && expr(field(o, k_right));
        if (t == k.logic_cond) {
            nb::object terms = node::field(o, k_terms);
            return items(terms.ptr(), true);
        }
        return false;
    }

    const Internals::EngineKnown &k_;
    PyObject *integer_;
    std::vector<nb::object> *found_ = nullptr;
    int depth_ = 0;
};

// What the native way works with, filled by check_native_way.
struct NativeWay {
    bool ok = false;
    nb::object cls;          // int_encoder's BinaryModel
    int own_init = -1;       // pubo::own_model_init(cls)
    bool own_normalize = false;  // pubo::own_normalize(cls), when normalising
    nb::object zero;         // the float 0.0 of the call
    nb::object integer;      // DecisionVarKind.INTEGER
    nb::object equal_kind;   // ConstraintKind.EQUAL
    nb::object encoded_int;  // not held across Python code
    const Internals::EngineKnown *known = nullptr;
    bool squared_penalty = false;  // else the augmented Lagrangian
};

// The penalty a constraint's condition gets: the augmented Lagrangian (0)
// unless the squared penalty is chosen, and then an equality (1), an
// inequality (2), or -1 for a kind that is no ConstraintKind.
enum PenaltyKind { kOtherKind = -1, kAugmented = 0, kEquality = 1, kInequality = 2 };
PenaltyKind penalty_kind(const NativeWay &way, nb::handle condition) {
    if (!way.squared_penalty) return kAugmented;
    nb::object kind = getattr(condition, PUBO_NAME("kind"));
    if (kind.ptr() == way.equal_kind.ptr()) return kEquality;
    if (Py_TYPE(kind.ptr()) == Py_TYPE(way.equal_kind.ptr())) return kInequality;
    return kOtherKind;
}

// Whether the native way can be taken now (see above); fills `way`.
bool check_native_way(const Closure &cl, nb::handle encoder, nb::handle method, bool normalize, NativeWay &way) {
    way.ok = false;
    if (!pubo::is_own_function(cl.name(PUBO_NAME("_encode_to_binary")), kModule, "_encode_to_binary") ||
        !pubo::is_own_function(cl.name(PUBO_NAME("_expr_has_integer")), kModule, "_expr_has_integer") ||
        !pubo::is_own_function(cl.name(PUBO_NAME("_convert_to_penalty")), kModule, "_convert_to_penalty") ||
        !pubo::is_own_function(cl.name(PUBO_NAME("subs_ir_to_binary")), pubo::kBitEncode, "subs_ir_to_binary") ||
        !own_penalty_names(cl))
        return false;
    {
        PyObject *be = PyImport_GetModule(PUBO_NAME(pubo::kBitEncode));
        if (!be) {
            if (PyErr_Occurred()) throw_py();
            return false;
        }
        nb::object mod = nb::steal(be);
        nb::object cls;
        if (!pubo::own_reduction_names(nb::handle(PyModule_GetDict(be)), cls)) return false;
        way.cls = cl.name(PUBO_NAME("BinaryModel"));
        if (cls.ptr() != way.cls.ptr()) return false;
    }
    nb::object encode = getattr(encoder, PUBO_NAME("encode"));
    if (pubo::own_encoder_of(encode).ptr() != encoder.ptr()) return false;
    const Internals::EngineKnown &k = engine::known_nodes();
    nb::object subs = cl.name(PUBO_NAME("subs_expr"));
    nb::object dv = getattr(subs, PUBO_NAME("DecisionVariable"));
    nb::object dv_kind = getattr(subs, PUBO_NAME("DecisionVarKind"));
    nb::object c_kind = getattr(subs, PUBO_NAME("ConstraintKind"));
    if (dv.ptr() != (PyObject *)k.decision || dv_kind.ptr() != (PyObject *)Py_TYPE(k.binary_var) ||
        c_kind.ptr() != (PyObject *)Py_TYPE(k.eq))
        return false;
    way.integer = getattr(dv_kind, "INTEGER");
    way.equal_kind = nb::borrow(k.eq);
    nb::object methods = cl.name(PUBO_NAME("RelaxationMethod"));
    nb::object sp = getattr(methods, PUBO_NAME("SquaredPenalty"));
    nb::object al = getattr(methods, PUBO_NAME("AugmentedLagrangian"));
    if (Py_TYPE(sp.ptr()) != Py_TYPE(al.ptr()) || sp.ptr() == al.ptr()) return false;
    if (method.ptr() == sp.ptr()) way.squared_penalty = true;
    else if (method.ptr() == al.ptr()) way.squared_penalty = false;
    else return false;
    // models made without a call into Python code (see pubo::new_model)
    if (!pubo::own_model_init(way.cls)) return false;
    way.own_init = 1;
    way.own_normalize = normalize && pubo::own_normalize(way.cls);
    way.known = &k;
    way.ok = true;
    return true;
}


// getattr(o, name) reads only the instance's own __dict__ (no descriptor and
// no attribute hook on its type), so it runs no Python code.
bool plain_attr(nb::handle o, PyObject *name) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    return t->tp_getattro == PyObject_GenericGetAttr && !compat::type_lookup(t, name);
}

// The integer nodes of a tree found natively, remembered for the objects the
// tree was found from (the same objects give the same nodes while no Python
// code runs: nodes of the package's own classes do not change by themselves).
struct Found {
    PyObject *a = nullptr, *b = nullptr;  // compared by identity only (held by hold_a, hold_b)
    uint64_t generation = 0;              // threads::generation() when found
    nb::object hold_a, hold_b;
    bool native = false;
    std::vector<nb::object> nodes;
};

// _encode_to_binary(polynomial, encoder, tree) on the native way, for a tree
// whose integer nodes are known: what subs_ir_to_binary makes natively, or
// a null object when it would take its own way through Python.
nb::object encode_native(const NativeWay &way, nb::handle polynomial, bool has_integer, nb::handle encoder) {
    if (!poly::has_native_fields(polynomial)) return {};
    poly::Reader r(polynomial);
    if (!r.packed()) return {};
    nb::object constant = poly::constant(polynomial);
    if (!has_integer) return pubo::model_of(way.cls, r.share(), constant);
    nb::object encoded = getattr(encoder, PUBO_NAME("encoded_int"));
    pubo::TermsRef terms;
    if (!pubo::encode_terms(r.share(), encoded, terms, constant)) return {};
    return pubo::model_of(way.cls, terms, constant);
}


// The penalty parts of a constraint instance straight from its polynomial,
// for an instance whose own model nothing else needs (not normalised, not
// kept unsquared): what encode_native and then _convert_to_penalty give,
// without the model in between. False (nothing done) where the native way would
// go through a name. `way` is the caller's snapshot (held by strong
// reference): the steps below may let other threads run.
bool parts_direct(const NativeWay way, nb::handle polynomial, bool has_integer, nb::handle encoder,
                  nb::handle condition, nb::object &linear, nb::object &squared) {
    if (!poly::has_native_fields(polynomial)) return false;
    poly::Reader r(polynomial);
    if (!r.packed()) return false;
    nb::object constant = poly::constant(polynomial);
    pubo::TermsRef encoded;
    if (has_integer) {
        nb::object table = getattr(encoder, PUBO_NAME("encoded_int"));
        if (!pubo::encode_terms(r.share(), table, encoded, constant)) return false;
    }
    const PenaltyKind kind = penalty_kind(way, condition);
    if (kind == kOtherKind) return false;
    pubo::TermsRef t = pubo::reduce(has_integer ? encoded : r.share());
    encoded = pubo::TermsRef();
    if (kind == kAugmented) {
        linear = pubo::make_model(way.cls, pubo::copy(t), constant, way.own_init);
        squared = square_of(way.cls, std::move(t), as_double(constant), way.own_init);
        return true;
    }
    const double m = as_double(constant);
    const double c = kind == kEquality ? m : add_slack_own(*t, m, 1.0, encoder);
    squared = square_of(way.cls, std::move(t), c, way.own_init);
    linear = empty_model(way.cls, way.own_init, way.zero);
    return true;
}

// ------------------------------------------------------------ the driver

// An integer overflow met while lowering the objective, or the instance
// `forall` of the constraint or penalty `label`: the same error with where it
// arose in front ("In constraint `c` (1,): "), raised from it.
[[noreturn]] void raise_overflow_in(const nb::python_error &e, const char *what, nb::handle label, nb::handle forall) {
    nb::object msg;
    if (!label.is_valid()) {
        msg = steal(PyUnicode_FromFormat("In %s: %S", what, e.value().ptr()));
    } else {
        nb::object empty = steal(PyUnicode_FromString(""));
        nb::object l = steal(PyObject_Format(label.ptr(), empty.ptr()));
        nb::object f = steal(PyObject_Format(forall.ptr(), empty.ptr()));
        msg = steal(PyUnicode_FromFormat("In %s `%U` %U: %S", what, l.ptr(), f.ptr(), e.value().ptr()));
    }
    raise_from(nb::handle(PyExc_OverflowError), msg, e.value());
}

// A constraint instance's polynomial that holds a complex number (given by
// hand: the compile refuses one) is refused like one with a NaN, naming the
// constraint, the forall tuple and the term: its penalty parts (slack bits,
// squares) are made of real numbers.
void refuse_complex(nb::handle label, nb::handle forall, nb::handle polynomial) {
    nb::object key, value;
    if (!poly::find_complex(polynomial, key, value)) return;
    nb::object empty = steal(PyUnicode_FromString(""));
    nb::object l = steal(PyObject_Format(label.ptr(), empty.ptr()));
    nb::object f = steal(PyObject_Format(forall.ptr(), empty.ptr()));
    if (!key.is_valid())
        raise(PyExc_ValueError, "constraint `%U` %U has a constant that is complex: %R", l.ptr(), f.ptr(), value.ptr());
    raise(PyExc_ValueError, "constraint `%U` %U has a coefficient that is complex: %R under the term %R", l.ptr(),
          f.ptr(), value.ptr(), key.ptr());
}

// The objective of a maximisation: every coefficient v becomes -1 * v in a
// new map; the constant keeps its sign.
void negate(nb::handle model) {
    nb::object p = pubo::model_poly(model);
    if (p.is_valid()) {
        auto *po = (poly::PolyObject *)p.ptr();
        if (!po->coeff && po->terms) {
            const poly::Terms &t = *po->terms;
            pubo::FreshTerms out(t.size());
            const poly::Num minus = poly::Num::of_int(-1);
            for (size_t i = 0; i < t.size(); ++i) {
                poly::KeyView k = t.key(i);
                out.add(k.data, k.size, poly::num_mul(minus, t.value(i)));
            }
            poly::detail::set_terms(po, out.take());
            return;
        }
    }
    nb::object coeff = getattr(model, PUBO_NAME("coeff"));
    nb::object out = new_dict();
    nb::object minus = steal(PyLong_FromLong(-1));
    pubo::for_items(coeff, [&](nb::handle k, nb::handle v) {
        nb::object nv = steal(PyNumber_Multiply(minus.ptr(), v.ptr()));
        set_item(out, k, nv);
    });
    check_int(PyObject_SetAttr(model.ptr(), PUBO_NAME("coeff"), out.ptr()));
}

// The norm of a model: its normalize(), or the float 1.0 `one` (one object
// for the call, as a literal of a function is).
nb::object norm_of(nb::handle model, bool normalize, nb::handle one) {
    if (!normalize) return nb::borrow(one);
    return steal(PyObject_CallMethodNoArgs(model.ptr(), PUBO_NAME("normalize")));
}

// A continuous variable has no binary form (one bit would stand for it as
// if it were binary): the first one the variable map registered is refused
// by name, `f[1]` for the variable f at the subscripts (1,).
void refuse_continuous(nb::handle var_map) {
    nb::object bounds = getattr(var_map, PUBO_NAME("continuous_bound"));
    pubo::for_items(bounds, [&](nb::handle name, nb::handle table) {
        pubo::for_items(table, [&](nb::handle subscripts, nb::handle) {
            nb::object label = varmap::variable_text(name, subscripts);
            raise(PyExc_ValueError,
                  "the binary lowering cannot encode the continuous variable `%U`: a binary model "
                  "has binary and integer variables only (fix its value with fixed_variables, or "
                  "take the MIP or CQM bridge)",
                  label.ptr());
        });
    });
}

// type_check_vars over the arguments, with the types of the signature.
void check_arguments(const Closure &cl, nb::handle compiled, nb::handle normalize, nb::handle integer_encoders,
                     nb::handle relax_method) {
    nb::object none_type = nb::borrow((PyObject *)Py_TYPE(Py_None));
    nb::object dict_or_none = nb::make_tuple(nb::borrow((PyObject *)&PyDict_Type), none_type);
    call(cl.name(PUBO_NAME("type_check_vars")),
         {nb::make_tuple(nb::str("compiled_model"), compiled, cl.name(PUBO_NAME("CompiledInstance"))),
          nb::make_tuple(nb::str("normalize"), normalize, nb::borrow((PyObject *)&PyBool_Type)),
          nb::make_tuple(nb::str("integer_encoders"), integer_encoders, dict_or_none),
          nb::make_tuple(nb::str("relax_method"), relax_method, cl.name(PUBO_NAME("RelaxationMethod")))});
}

// The encoder every integer variable shares: an IntegerEncoder over the
// caller's map itself (a new map for None), completed with a LogEncoder per
// integer variable that has none.
nb::object shared_encoder(const Closure &cl, nb::handle var_map, nb::handle integer_encoders) {
    nb::object encoders = integer_encoders.is_none() ? new_dict() : nb::borrow(integer_encoders);
    nb::object bounds = getattr(var_map, PUBO_NAME("integer_bound"));
    {
        nb::object it = steal(PyObject_GetIter(bounds.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object label = nb::steal(raw);
            if (check_int(PyDict_Contains(encoders.ptr(), label.ptr()))) continue;
            nb::object enc = call(cl.name(PUBO_NAME("LogEncoder")), {});
            set_item(encoders, label, enc);
        }
        if (PyErr_Occurred()) throw_py();
    }
    return call(cl.name(PUBO_NAME("IntegerEncoder")), {var_map, encoders});
}

// The flag of `label` in a dict of flags (borrowed; null when there is none).
PyObject *flag_of(nb::handle flags, nb::handle label) {
    PyObject *v = PyDict_GetItemWithError(flags.ptr(), label.ptr());
    if (!v && PyErr_Occurred()) throw_py();
    return v;
}

// Whether the truth of a flag (null: none given) runs no Python code.
bool inert_flag(PyObject *v) { return !v || PyBool_Check(v) || PyLong_CheckExact(v) || v == Py_None; }

// What the constraint loop reads for an instance: the constraint record, its
// condition and the condition's two sides.
struct ConstraintNodes {
    nb::object constraint, condition, left, right;
    bool plain = false;  // every read a plain one (see plain_attr), of an exact dict by an inert label
};

// The constraint's lookups, read once per label and held (by strong
// reference) for all its instances where every read is a plain one: the
// instances of a label are lowered with its record as it was at the first,
// whatever Python code (a number held as an object, another thread) writes
// meanwhile. Reads that run Python code (attribute hooks, a map of another
// class) are made again for every instance, as the generic way makes them.
class ConstraintLookup {
public:
    ConstraintNodes read(nb::handle problem, nb::handle label) {
        if (seen_.plain) return seen_;
        ConstraintNodes c;
        nb::object constraints = getattr(problem, PUBO_NAME("constraints"));
        c.constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
        c.condition = getattr(c.constraint, PUBO_NAME("condition"));
        c.left = getattr(c.condition, PUBO_NAME("left"));
        c.right = getattr(c.condition, PUBO_NAME("right"));
        c.plain = plain_attr(problem, PUBO_NAME("constraints")) && PyDict_CheckExact(constraints.ptr()) &&
                  inert_key(label.ptr()) && plain_attr(c.constraint, PUBO_NAME("condition"));
        seen_ = c;
        return c;
    }

private:
    ConstraintNodes seen_;
};

// A custom penalty's expression, held for its instances (see penalty_model).
struct PenaltyTerm {
    nb::object term;
    bool plain = false;  // every read a plain one, of an exact dict by an inert label
};

// The maps a constraint's instances go into, by forall tuple.
struct ConstraintMaps {
    nb::object linear, squared, norms;
};

// One lowering of a compiled instance: the objective, every constraint
// instance and every custom-penalty instance in turn, with the shared encoder,
// the integer variables met so far and the state of the native way (see
// above), which is checked when first needed and again after Python code may
// have run.
class Lowering {
public:
    Lowering(const Closure &cl, nb::handle encoder, nb::handle relax_method, bool normalize)
        : cl_(cl), encoder_(nb::borrow(encoder)), relax_method_(relax_method), normalize_(normalize),
          integer_list_(new_dict()), one_(pyfloat(1.0)) {
        way_.zero = pyfloat(0.0);
    }

    // The binary model of the objective (negated for a maximisation) and its norm.
    nb::object objective(nb::handle compiled, nb::handle problem, nb::object &norm_out) {
        nb::object tree = getattr(problem, PUBO_NAME("objective"));
        nb::object model;
        try {
            Found f;
            model = encode_tree(true, f, tree, [&] { return getattr(compiled, PUBO_NAME("objective")); });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            raise_overflow_in(e, "objective", {}, {});
        }
        nb::object sense = getattr(compiled, PUBO_NAME("sense"));
        if (equal(sense, getattr(cl_.name(PUBO_NAME("ProblemSense")), PUBO_NAME("MAXIMIZE")))) negate(model);
        norm_out = norm(model);
        return model;
    }

    // The penalty parts and norms of every constraint instance, by label (a
    // label that `convert` switches off left out), then by forall tuple.
    ConstraintMaps constraints(nb::handle compiled, nb::handle problem, nb::handle convert, nb::handle square) {
        ConstraintMaps out{new_dict(), new_dict(), new_dict()};
        nb::object constraint_map = snapshot_of_maps(getattr(compiled, PUBO_NAME("constraint")));
        const bool labels_exact = PyDict_CheckExact(constraint_map.ptr());
        pubo::for_items(constraint_map, [&](nb::handle label, nb::handle instances) {
            if (!labels_exact) python_may_have_run();
            if (switched_off_here(convert, label)) return;
            ConstraintMaps maps{new_dict(), new_dict(), new_dict()};
            set_item(out.squared, label, maps.squared);
            set_item(out.linear, label, maps.linear);
            set_item(out.norms, label, maps.norms);
            const bool instances_exact = PyDict_CheckExact(instances.ptr());
            Found f;
            ConstraintLookup lookup;
            pubo::for_items(instances, [&](nb::handle forall, nb::handle polynomial) {
                if (!instances_exact) python_may_have_run();
                try {
                    constraint_instance(problem, label, forall, polynomial, square, f, lookup, maps);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_OverflowError)) throw;
                    raise_overflow_in(e, "constraint", label, forall);
                }
            }, interrupt::Yield::Yes);
        }, interrupt::Yield::Yes);
        return out;
    }

    // The binary model and norm of every custom-penalty instance, by label,
    // then by forall tuple.
    void penalties(nb::handle compiled, nb::handle problem, nb::object &models_out, nb::object &norms_out) {
        models_out = new_dict();
        norms_out = new_dict();
        nb::object penalty_map = snapshot_of_maps(getattr(compiled, PUBO_NAME("penalty")));
        const bool penalties_exact = PyDict_CheckExact(penalty_map.ptr());
        pubo::for_items(penalty_map, [&](nb::handle label, nb::handle instances) {
            if (!penalties_exact) python_may_have_run();
            nb::object models = new_dict(), norms = new_dict();
            set_item(models_out, label, models);
            set_item(norms_out, label, norms);
            const bool instances_exact = PyDict_CheckExact(instances.ptr());
            Found f;
            PenaltyTerm held;
            pubo::for_items(instances, [&](nb::handle forall, nb::handle polynomial) {
                if (!instances_exact) python_may_have_run();
                nb::object model;
                try {
                    model = penalty_model(problem, label, polynomial, forall, f, held);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_OverflowError)) throw;
                    raise_overflow_in(e, "penalty", label, forall);
                }
                set_item(norms, forall, norm(model));
                set_item(models, forall, model);
            }, interrupt::Yield::Yes);
        }, interrupt::Yield::Yes);
    }

    // Whether no step took the generic way (nor called into Python code).
    bool all_native() const { return !generic_; }

    // The shared encoder under the name of every integer variable met.
    nb::object bit_encoder() const {
        nb::object out = new_dict();
        for_each_item(integer_list_.ptr(), [&](PyObject *name, PyObject *) { set_item(out, name, encoder_); });
        return out;
    }

private:
    // ---- the native way's guard

    // The names are checked when first needed and again whenever the
    // thread's generation has moved since (Python code may have run: a
    // generic step, a number held as an object, or other threads while a
    // native step let go); a native step that made many terms keeps the
    // lowering on the native way (no generic step is counted).
    bool on_native_way() {
        const uint64_t now = threads::generation();
        if (!checked_ || checked_at_ != now) {
            check_native_way(cl_, encoder_, relax_method_, normalize_, way_);
            checked_ = true;
            checked_at_ = now;
        }
        return way_.ok;
    }
    // After a generic step (a call into Python code): the generation moves,
    // so the names are checked again before the next native step and the
    // searches kept are made again.
    void python_may_have_run() {
        threads::python_ran();
        generic_ = true;
        count_generic(Way::Lowering);
    }

    // ---- integer variables

    void note_integers(nb::handle tree) {
        nb::object found = integer_nodes(cl_, tree);
        nb::object it = steal(PyObject_GetIter(found.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object node = nb::steal(raw);
            set_item(integer_list_, getattr(node, PUBO_NAME("name")), node);
        }
        if (PyErr_Occurred()) throw_py();
    }
    void note_found(const Found &f) {
        for (const nb::object &node : f.nodes) set_item(integer_list_, getattr(node, PUBO_NAME("name")), node);
    }

    // The integer nodes of the tree (a) or of the difference (a) - (b), found
    // natively if they can be; `f` remembers them for the same objects.
    // Only on the native way.
    bool search(Found &f, nb::handle a, nb::handle b) {
        const uint64_t now = threads::generation();
        if (f.a == a.ptr() && f.b == b.ptr() && f.hold_a.is_valid() && f.generation == now) return f.native;
        f.generation = now;
        f.hold_a = nb::borrow(a);
        f.hold_b = b.is_valid() ? nb::borrow(b) : nb::object();
        f.a = a.ptr();
        f.b = b.ptr();
        f.nodes.clear();
        IntegerSearch s(*way_.known, way_.integer.ptr());
        f.native = b.is_valid() ? s.run_difference(a, b, f.nodes) : s.run(a, f.nodes);
        if (!f.native) f.nodes.clear();
        return f.native;
    }

    // ---- binary models

    // _encode_to_binary(polynomial, encoder, tree) for a tree whose integer
    // nodes `f` holds, natively where subs_ir_to_binary would be; `tree`
    // makes the tree for the call through the name otherwise.
    template <class Tree>
    nb::object encode_found(const Found &f, nb::handle polynomial, Tree &&tree) {
        nb::object model = encode_native(way_, polynomial, !f.nodes.empty(), encoder_);
        if (model.is_valid()) return model;
        nb::object t = tree();
        model = call(cl_.name(PUBO_NAME("_encode_to_binary")), {polynomial, encoder_, t});
        python_may_have_run();
        return model;
    }

    // The generic way: the tree's integer nodes by its own extract_type, then
    // _encode_to_binary(polynomial(), encoder, tree) through the name.
    template <class Polynomial>
    nb::object encode_generic(nb::handle tree, Polynomial &&polynomial) {
        note_integers(tree);
        nb::object model = call(cl_.name(PUBO_NAME("_encode_to_binary")), {polynomial(), encoder_, tree});
        python_may_have_run();
        return model;
    }

    nb::object norm(nb::handle model) {
        if (normalize_ && on_native_way() && way_.own_normalize && Py_TYPE(model.ptr()) == (PyTypeObject *)way_.cls.ptr())
            return pubo::normalize(model);
        nb::object n = norm_of(model, normalize_, one_);
        if (normalize_) python_may_have_run();
        return n;
    }

    // `label in flags and not flags[label]` for an exact dict of flags,
    // noting that the flag's truth may run Python code.
    bool switched_off_here(nb::handle flags, nb::handle label) {
        PyObject *flag = flag_of(flags, label);
        if (!inert_flag(flag)) python_may_have_run();
        return switched_off(flag);
    }

    // ---- one instance

    // The linear part, the squared part and the norm of one constraint
    // instance, stored under its forall tuple in `maps`.
    void constraint_instance(nb::handle problem, nb::handle label, nb::handle forall, nb::handle polynomial,
                             nb::handle square, Found &f, ConstraintLookup &lookup, const ConstraintMaps &maps) {
        refuse_complex(label, forall, polynomial);
        const ConstraintNodes c = lookup.read(problem, label);
        const bool native = c.plain && inert_key(forall.ptr()) && on_native_way() &&
                            Py_TYPE(c.condition.ptr()) == way_.known->constraint_cond &&
                            node::native(c.condition.ptr()) && search(f, c.left, c.right);
        nb::object model, linear, squared;
        if (native) {
            // the difference node left - right (a Subtraction, for nodes
            // of the package's own classes) serves only the searches
            note_found(f);
        } else {
            nb::object const_expr = steal(PyNumber_Subtract(c.left.ptr(), c.right.ptr()));
            model = encode_generic(const_expr, [&] { return nb::borrow(polynomial); });
        }
        // On the native way, an instance that is neither normalised nor kept
        // unsquared (a flag that runs no code) needs no model of its own: its
        // parts are made straight from its polynomial.
        const bool direct = native && !normalize_ && inert_flag(flag_of(square, label));
        auto make_model = [&] {
            return encode_found(f, polynomial, [&] { return steal(PyNumber_Subtract(c.left.ptr(), c.right.ptr())); });
        };
        if (native && !direct) model = make_model();
        set_item(maps.norms, forall, direct ? one_ : norm(model));
        const bool off = switched_off_here(square, label);
        if (direct && !off && on_native_way() &&
            parts_direct(way_, polynomial, !f.nodes.empty(), encoder_, c.condition, linear, squared)) {
            // made
        } else {
            if (direct) model = make_model();
            penalty_parts(model, c.condition, native, off, linear, squared);
        }
        set_item(maps.squared, forall, squared);
        set_item(maps.linear, forall, linear);
    }

    // The (linear, squared) parts of a constraint model: the model itself and
    // an empty model when its square is switched off; else by the native way
    // where the instance took it and it can be taken now, through
    // _convert_to_penalty otherwise.
    void penalty_parts(nb::handle model, nb::handle condition, bool native, bool off, nb::object &linear,
                       nb::object &squared) {
        if (off) {
            linear = nb::borrow(model);
            squared = empty_model(cl_);
            return;
        }
        nb::object pair;
        if (native && on_native_way()) pair = native_penalty_pair(model, condition);
        if (!pair.is_valid()) {
            pair = call(cl_.name(PUBO_NAME("_convert_to_penalty")), {model, relax_method_, encoder_, condition});
            python_may_have_run();
        }
        pubo::unpack2(pair, linear, squared);
    }

    // What _convert_to_penalty gives, natively; null for a condition kind
    // that is no ConstraintKind.
    nb::object native_penalty_pair(nb::handle model, nb::handle condition) {
        switch (penalty_kind(way_, condition)) {
            case kAugmented: return augmented(cl_, model, 1);
            case kEquality: return equality(cl_, model, 1);
            case kInequality: return inequality(cl_, model, encoder_, 1);
            default: return nb::object();
        }
    }

    // The binary model of one custom-penalty instance. The penalty's
    // expression is read once per label and held (`held`, as the constraint
    // lookups are) where every read is a plain one; else again for every
    // instance.
    nb::object penalty_model(nb::handle problem, nb::handle label, nb::handle polynomial, nb::handle forall,
                             Found &f, PenaltyTerm &held) {
        if (!held.plain) {
            nb::object penalties = getattr(problem, PUBO_NAME("penalties"));
            nb::object entry = steal(PyObject_GetItem(penalties.ptr(), label.ptr()));
            held.term = getattr(entry, PUBO_NAME("expression"));
            held.plain = plain_attr(problem, PUBO_NAME("penalties")) && PyDict_CheckExact(penalties.ptr()) &&
                         inert_key(label.ptr()) && plain_attr(entry, PUBO_NAME("expression"));
        }
        return encode_tree(held.plain && inert_key(forall.ptr()), f, held.term, [&] { return nb::borrow(polynomial); });
    }

    // The binary model of the expression `tree`, whose polynomial
    // `polynomial()` gives: on the native way where `plain` (its nodes
    // reached without Python code) holds and the search knows every node of
    // the tree, the generic way otherwise.
    template <class Poly>
    nb::object encode_tree(bool plain, Found &f, nb::handle tree, Poly &&polynomial) {
        if (plain && on_native_way() && search(f, tree, nb::handle())) {
            note_found(f);
            return encode_found(f, polynomial(), [&] { return nb::borrow(tree); });
        }
        return encode_generic(tree, polynomial);
    }

    Closure cl_;
    nb::object encoder_;
    nb::handle relax_method_;
    bool normalize_;
    nb::object integer_list_;  // integer variable name -> its node, in order met
    const nb::object one_;     // the float 1.0 of the call (one object, as a literal of a function is)
    NativeWay way_;
    bool checked_ = false;
    uint64_t checked_at_ = 0;  // threads::generation() when way_ was checked
    bool generic_ = false;     // a generic step ran
};

nb::object transpile_as_pubo(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::handle compiled = a[0], normalize_arg = a[1], integer_encoders = a[2], relax_method = a[3];
    nb::object convert = a[4].is_none() ? new_dict() : nb::borrow(a[4]);
    nb::object square = a[5].is_none() ? new_dict() : nb::borrow(a[5]);
    check_arguments(cl, compiled, normalize_arg, integer_encoders, relax_method);
    const bool normalize = truth(normalize_arg);
    nb::object var_map = getattr(compiled, PUBO_NAME("var_map"));
    refuse_continuous(var_map);
    nb::object encoder = shared_encoder(cl, var_map, integer_encoders);

    Lowering lowering(cl, encoder, relax_method, normalize);
    nb::object problem = getattr(compiled, PUBO_NAME("problem"));
    nb::object obj_norm;
    nb::object objective = lowering.objective(compiled, problem, obj_norm);
    const ConstraintMaps constraints = lowering.constraints(compiled, problem, convert, square);
    nb::object custom, pena_norm;
    lowering.penalties(compiled, problem, custom, pena_norm);
    nb::object bit_encoder = lowering.bit_encoder();

    nb::object constraint_expr = getattr(problem, PUBO_NAME("constraints"));
    if (lowering.all_native()) count_native(Way::Lowering);
    return call_kw(cl.name(PUBO_NAME("PuboBuilder")), {},
                {{"objective", objective},
                 {"linear_penalty", constraints.linear},
                 {"penalty", constraints.squared},
                 {"custom_penalty", custom},
                 {"bit_encoder", bit_encoder},
                 {"constraint_expr", constraint_expr},
                 {"obj_norm", obj_norm},
                 {"const_norm", constraints.norms},
                 {"pena_norm", pena_norm}});
}

constexpr const char *kTranspileDoc =
    "Lower a compiled instance to the parts of a polynomial unconstrained binary model.\n"
    "\n"
    "Every integer variable is written with bits by its encoder (a LogEncoder where\n"
    "`integer_encoders` gives none; the defaults are stored into that map). The\n"
    "objective (negated for a maximisation problem), every constraint instance and\n"
    "every custom-penalty instance become binary models (x * x = x applied). Each\n"
    "constraint instance then becomes a linear part and a squared part:\n"
    "\n"
    "- RelaxationMethod.AugmentedLagrangian (default): the linear part is the\n"
    "  constraint model g itself, the squared part g^2; no slack.\n"
    "- RelaxationMethod.SquaredPenalty: the linear part is empty; an equality\n"
    "  g = A + m = 0 gives (A + m)^2, an inequality A + m <= 0 gives\n"
    "  (A - S - L)^2 with L the sum of the negative coefficients of A and S a sum\n"
    "  of slack bits spanning [0, -m - L] (new bit indices after every variable):\n"
    "  in steps of 1 when every coefficient and m are integers (so the penalty is\n"
    "  zero at every feasible point), else in even steps, one bit per binary digit\n"
    "  of the number of terms.\n"
    "\n"
    "No penalty weight is applied here: the builder combines the parts.\n"
    "\n"
    "Args:\n"
    "    compiled_model (CompiledInstance): the instance; not changed.\n"
    "    normalize (bool): scale every model to a largest absolute coefficient of 1\n"
    "        (before squaring) and record its norm; otherwise every norm is 1.0.\n"
    "    integer_encoders (dict[str, Int2BinaryEncoderDecoder] | None): encoder per\n"
    "        integer-variable label.\n"
    "    relax_method (RelaxationMethod): how constraints become penalties.\n"
    "    convert_to_penalty (dict[str, bool] | None): a label mapped to a false value\n"
    "        is left out of the model.\n"
    "    square_penalty (dict[str, bool] | None): a label mapped to a false value keeps\n"
    "        its model unsquared, as the linear part.\n"
    "\n"
    "Returns:\n"
    "    PuboBuilder: the parts, the encoders and the norms.\n";

}  // namespace

NB_MODULE(as_pubo, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        import_as("copy", "copy"),
        import_as("enum", "enum"),
        import_as("np", "numpy"),
        from("tessarin_transpiler.core.utils", "type_check_vars"),
        from("tessarin_transpiler.core.compile", "CompiledInstance"),
        from("tessarin_transpiler.core.compile.lower_to_subs", "ProblemSense"),
        from("tessarin_transpiler.core.substitute", "SubstitutedExpression"),
        Binding{"subs_expr", "tessarin_transpiler.core.substitute", "substitutable_expr"},
        from(pubo::kIntEncoder, "BinaryModel"),
        from(pubo::kIntEncoder, "IntegerEncoder"),
        from(pubo::kIntEncoder, "LogEncoder"),
        from(pubo::kIntEncoder, "Int2BinaryEncoderDecoder"),
        from("tessarin_transpiler.core.pubo.pubo_builder", "PuboBuilder"),
        from(pubo::kBitEncode, "subs_ir_to_binary"),
        from(pubo::kBitEncode, "binary_multiply_reduction"),
    });

    nb::object members = nb::make_tuple(nb::make_tuple(nb::str("SquaredPenalty"), nb::str("SquaredPenalty")),
                                        nb::make_tuple(nb::str("AugmentedLagrangian"), nb::str("AugmentedLagrangian")));
    nb::object methods = call_kw(getattr(m.attr("enum"), PUBO_NAME("Enum")), {nb::str("RelaxationMethod"), members},
                              {{"module", nb::str(kModule)}, {"qualname", nb::str("RelaxationMethod")}});
    check_int(PyObject_SetAttrString(
        methods.ptr(), "__doc__",
        nb::str("Relaxation method.\n"
                "\n"
                "    - SquaredPenalty: Squared penalty method\n"
                "    - AugmentedLagirangian: Augmented Lagrangian method (default)\n"
                "    ")
            .ptr()));
    m.attr("RelaxationMethod") = methods;

    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    nb::object ident = make_function({"_identity", nullptr, {arg("coeff"), arg("cons")}, identity,
                                      "The encoder that changes nothing: (coeff, cons) as given.", {}},
                                     kModule);
    // the closure refers to the predicate and the predicate to the closure's
    // namespace only, so no cycle through the closure tuple
    nb::object pred_closure = nb::make_tuple(g, nb::none(), nb::none());
    nb::object pred = make_function({"_is_integer", nullptr, {arg("x")}, is_integer,
                                     "x.kind == DecisionVarKind.INTEGER", {}},
                                    kModule, pred_closure);
    nb::object closure = nb::make_tuple(g, ident, pred);

    nb::object default_method = getattr(methods, PUBO_NAME("AugmentedLagrangian"));
    def(m,
        {"transpile_as_pubo",
         nullptr,
         {arg("compiled_model"), kwonly(opt("normalize", Py_True)), kwonly(opt_none("integer_encoders", Req::Dict)),
          kwonly(opt("relax_method", default_method)), kwonly(opt_none("convert_to_penalty", Req::Dict)),
          kwonly(opt_none("square_penalty", Req::Dict))},
         transpile_as_pubo,
         kTranspileDoc,
         {{"compiled_model", "CompiledInstance"},
          {"normalize", "bool"},
          {"integer_encoders", "typ.Optional[dict[str, Int2BinaryEncoderDecoder]]"},
          {"relax_method", "RelaxationMethod"},
          {"convert_to_penalty", "typ.Optional[dict[str, bool]]"},
          {"square_penalty", "typ.Optional[dict[str, bool]]"},
          {"return", "PuboBuilder"}}},
        closure);
    def(m,
        {"_expr_has_integer",
         nullptr,
         {arg("expr")},
         expr_has_integer,
         "Whether the expression tree holds an integer decision variable.",
         {{"expr", "subs_expr.SubstitutableExpr"}, {"return", "bool"}}},
        closure);
    def(m,
        {"_encode_to_binary",
         nullptr,
         {arg("expr"), arg("encoder"), arg("syntax_tree")},
         encode_to_binary,
         "The binary model of a polynomial: encoded with `encoder.encode` when its tree\n"
         "holds an integer variable, else taken as it is; then reduced.",
         {{"expr", "SubstitutedExpression"},
          {"encoder", "IntegerEncoder"},
          {"syntax_tree", "subs_expr.SubstitutableExpr"},
          {"return", "BinaryModel"}}},
        closure);
    def(m,
        {"_square_coeff",
         nullptr,
         {arg("coeff"), arg("constant")},
         square_coeff,
         "The square of constant + terms, unreduced: (coeff, constant).",
         {{"coeff", "dict[tuple[int, ...], float]"},
          {"constant", "float"},
          {"return", "tuple[dict[tuple[int, ...], float], float]"}}},
        closure);
    def(m,
        {"_convert_to_penalty",
         nullptr,
         {arg("binary_model"), arg("method"), arg("bit_encoder"), arg("condition_expr")},
         convert_to_penalty,
         "The (linear part, squared part) of the penalty of one constraint model.",
         {{"binary_model", "BinaryModel"},
          {"method", "RelaxationMethod"},
          {"bit_encoder", "IntegerEncoder"},
          {"condition_expr", "subs_expr.ConstraintCondition"},
          {"return", "tuple[BinaryModel, BinaryModel]"}}},
        closure);
}
