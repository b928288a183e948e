// tessarin_transpiler.core.pubo.as_pubo: a compiled instance to the parts of
// a polynomial unconstrained binary model. Integer variables are encoded into
// bits, every constraint instance becomes a linear and a squared penalty part
// (squared penalty with slack bits for inequalities, or augmented
// Lagrangian), models are normalised, and everything goes to a PuboBuilder.
#include "pubo_native.hpp"

#include "tt/function.hpp"
#include "tt/pyutil.hpp"
#include "tt/statements.hpp"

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

// `label in flags and not flags[label]` for an exact dict of flags.
bool switched_off(nb::handle flags, nb::handle label) {
    PyObject *v = PyDict_GetItemWithError(flags.ptr(), label.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw_py();
        return false;
    }
    nb::object hold = nb::borrow(v);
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

// The native road of _convert_to_penalty: the module's names are this
// package's own and the model holds its terms in a polynomial whose keys are
// tuples of ints. Squares and reductions then run on packed terms.
struct NativeModel {
    nb::object cls;   // BinaryModel
    nb::object poly;  // the model's polynomial
};

bool native_model(const Closure &cl, nb::handle model, NativeModel &out) {
    if (!pubo::is_own_function(cl.name(PUBO_NAME("_square_coeff")), kModule, "_square_coeff")) return false;
    if (!pubo::is_own_function(cl.name(PUBO_NAME("binary_multiply_reduction")), pubo::kBitEncode, "binary_multiply_reduction"))
        return false;
    out.cls = cl.name(PUBO_NAME("BinaryModel"));
    if (out.cls.ptr() != pubo::binary_model_class().ptr()) return false;
    out.poly = pubo::model_poly(model);
    if (!out.poly.is_valid()) return false;
    poly::Reader r(out.poly);
    return r.packed();
}

// BinaryModel(binary_multiply_reduction(square of terms with constant c)), natively.
nb::object square_model(const NativeModel &nm, double c) {
    poly::Reader r(nm.poly);
    // a linear model's square is left pending: the builder reads it from the
    // linear terms, and nothing else makes it unless someone reads it
    if (pubo::linear_native(*r.terms())) return pubo::make_square_model(nm.cls, pubo::TermsRef(r.terms(), true), c);
    nb::object one = steal(PyLong_FromLong(1));
    nb::object p = poly::make(pubo::TermsRef(r.terms(), true), pyfloat(c), one);
    poly::power(p, 2.0);
    poly::Reader sq(p);
    return pubo::make_model(nm.cls, pubo::reduce(*sq.terms()), poly::constant(p));
}

// The same through the module's names.
nb::object square_model_generic(const Closure &cl, nb::handle coeff, nb::handle constant) {
    nb::object pair = call(cl.name(PUBO_NAME("_square_coeff")), {coeff, constant});
    nb::object pc, pk;
    pubo::unpack2(pair, pc, pk);
    nb::object reduced = call(cl.name(PUBO_NAME("binary_multiply_reduction")), {pc});
    return call(cl.name(PUBO_NAME("BinaryModel")), {reduced, pk});
}

nb::object empty_model(const Closure &cl) {
    nb::object d = new_dict();
    nb::object zero = pyfloat(0.0);
    return call(cl.name(PUBO_NAME("BinaryModel")), {d, zero});
}

// Squared penalty of A + m <= 0: with L the sum of the negative coefficients
// of A and U = -m, the slack S = delta * sum 2^i s_i spans [0, U - L] and the
// penalty is (A - S - L)^2, zero exactly where A - L is one of the slack
// values. When U < L no point is feasible; the penalty is then (A + m)^2,
// positive everywhere.
nb::object inequality(const Closure &cl, nb::handle model, nb::handle encoder) {
    NativeModel nm;
    const bool native = native_model(cl, model, nm);
    double lower = 0.0;
    size_t n = 0;
    nb::object coeff;
    if (native) {
        poly::Reader r(nm.poly);
        n = r.size();
        for (size_t i = 0; i < n; ++i) {
            const double v = poly::num_to_double(r.value(i));
            if (v < 0) lower += v;
        }
    } else {
        coeff = getattr(model, PUBO_NAME("coeff"));
        nb::object values = steal(PyObject_CallMethodNoArgs(coeff.ptr(), PUBO_NAME("values")));
        nb::object it = steal(PyObject_GetIter(values.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object v = nb::steal(raw);
            const double d = as_double(v);
            if (d < 0) lower += d;
            ++n;
        }
        if (PyErr_Occurred()) throw_py();
    }
    nb::object constant = getattr(model, PUBO_NAME("constant"));
    const double m = as_double(constant);
    const double upper = -m;
    double square_constant = 0.0 - lower;
    if (n > 0 && upper >= lower) {
        const int b = pubo::bit_length(n);
        nb::object v = getattr(encoder, PUBO_NAME("var_num"));
        const long long first = PyLong_AsLongLong(v.ptr());
        if (first == -1 && PyErr_Occurred()) throw_py();
        const double step = (upper - lower) / (double)((int64_t(1) << b) - 1);
        nb::object bits = steal(PyLong_FromLong(b));
        nb::object next = steal(PyNumber_Add(v.ptr(), bits.ptr()));
        check_int(PyObject_SetAttr(encoder.ptr(), PUBO_NAME("var_num"), next.ptr()));
        auto *po = native ? (poly::PolyObject *)nm.poly.ptr() : nullptr;
        if (po && !po->coeff && po->terms) {
            if (po->terms->shared()) poly::detail::set_terms(po, pubo::copy(*po->terms));
            for (int i = 0; i < b; ++i) {
                const int64_t key = first + i;
                poly::Num val = poly::Num::of_float(-step * (double)(int64_t(1) << i));
                const size_t at = po->terms->find(&key, 1);
                if (at == poly::Terms::npos) po->terms->append(&key, 1, val);
                else po->terms->set_value(at, val);
            }
        } else {
            nb::object slack = new_dict();
            for (int i = 0; i < b; ++i) {
                nb::object key = nb::make_tuple(steal(PyLong_FromLongLong(first + i)));
                set_item(slack, key, pyfloat(-step * (double)(int64_t(1) << i)));
            }
            nb::object target = native ? poly::coeff(nm.poly) : coeff;
            nb::object r = steal(PyObject_CallMethodOneArg(target.ptr(), PUBO_NAME("update"), slack.ptr()));
        }
    } else if (!(upper >= lower)) {
        square_constant = m;
    }
    nb::object squared;
    if (native) {
        squared = square_model(nm, square_constant);
    } else {
        nb::object now = getattr(model, PUBO_NAME("coeff"));
        squared = square_model_generic(cl, now, pyfloat(square_constant));
    }
    nb::object linear = empty_model(cl);
    return nb::make_tuple(linear, squared);
}

nb::object equality(const Closure &cl, nb::handle model) {
    NativeModel nm;
    nb::object squared;
    if (native_model(cl, model, nm)) {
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

nb::object augmented(const Closure &cl, nb::handle model) {
    NativeModel nm;
    if (native_model(cl, model, nm)) {
        nb::object constant = getattr(model, PUBO_NAME("constant"));
        pubo::TermsRef terms;
        {
            poly::Reader r(nm.poly);
            terms = pubo::copy(*r.terms());
        }
        nb::object original = pubo::make_model(nm.cls, std::move(terms), constant);
        nb::object squared = square_model(nm, as_double(constant));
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

// ------------------------------------------------------------ the driver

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

nb::object norm_of(nb::handle model, bool normalize) {
    if (!normalize) return pyfloat(1.0);
    return steal(PyObject_CallMethodNoArgs(model.ptr(), PUBO_NAME("normalize")));
}

nb::object transpile_as_pubo(nb::handle c, const Args &a) {
    Closure cl(c);
    nb::handle compiled = a[0], normalize_arg = a[1], integer_encoders = a[2], relax_method = a[3];
    nb::object convert = a[4].is_none() ? new_dict() : nb::borrow(a[4]);
    nb::object square = a[5].is_none() ? new_dict() : nb::borrow(a[5]);

    nb::object none_type = nb::borrow((PyObject *)Py_TYPE(Py_None));
    nb::object dict_or_none = nb::make_tuple(nb::borrow((PyObject *)&PyDict_Type), none_type);
    call(cl.name(PUBO_NAME("type_check_vars")),
         {nb::make_tuple(nb::str("compiled_model"), compiled, cl.name(PUBO_NAME("CompiledInstance"))),
          nb::make_tuple(nb::str("normalize"), normalize_arg, nb::borrow((PyObject *)&PyBool_Type)),
          nb::make_tuple(nb::str("integer_encoders"), integer_encoders, dict_or_none),
          nb::make_tuple(nb::str("relax_method"), relax_method, cl.name(PUBO_NAME("RelaxationMethod")))});
    const bool normalize = truth(normalize_arg);

    // Encoders: the caller's map itself, completed with a LogEncoder per
    // integer variable that has none.
    nb::object encoders = integer_encoders.is_none() ? new_dict() : nb::borrow(integer_encoders);
    nb::object var_map = getattr(compiled, PUBO_NAME("var_map"));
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
    nb::object encoder = call(cl.name(PUBO_NAME("IntegerEncoder")), {var_map, encoders});

    nb::object integer_list = new_dict();
    auto note_integers = [&](nb::handle tree) {
        nb::object found = integer_nodes(cl, tree);
        nb::object it = steal(PyObject_GetIter(found.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object node = nb::steal(raw);
            set_item(integer_list, getattr(node, PUBO_NAME("name")), node);
        }
        if (PyErr_Occurred()) throw_py();
    };

    nb::object problem = getattr(compiled, PUBO_NAME("problem"));
    nb::object obj_tree = getattr(problem, PUBO_NAME("objective"));
    note_integers(obj_tree);
    nb::object objective = call(cl.name(PUBO_NAME("_encode_to_binary")), {getattr(compiled, PUBO_NAME("objective")), encoder, obj_tree});
    nb::object sense = getattr(compiled, PUBO_NAME("sense"));
    if (equal(sense, getattr(cl.name(PUBO_NAME("ProblemSense")), PUBO_NAME("MAXIMIZE")))) negate(objective);
    nb::object obj_norm = norm_of(objective, normalize);

    nb::object const_linear_penalty = new_dict(), const_penalty = new_dict(), const_norm = new_dict();
    pubo::for_items(getattr(compiled, PUBO_NAME("constraint")), [&](nb::handle label, nb::handle instances) {
        if (switched_off(convert, label)) return;
        nb::object pen = new_dict(), lin = new_dict(), norms = new_dict();
        set_item(const_penalty, label, pen);
        set_item(const_linear_penalty, label, lin);
        set_item(const_norm, label, norms);
        pubo::for_items(instances, [&](nb::handle forall, nb::handle polynomial) {
            nb::object constraints = getattr(problem, PUBO_NAME("constraints"));
            nb::object constraint = steal(PyObject_GetItem(constraints.ptr(), label.ptr()));
            nb::object condition = getattr(constraint, PUBO_NAME("condition"));
            nb::object left = getattr(condition, PUBO_NAME("left")), right = getattr(condition, PUBO_NAME("right"));
            nb::object const_expr = steal(PyNumber_Subtract(left.ptr(), right.ptr()));
            note_integers(const_expr);
            nb::object model = call(cl.name(PUBO_NAME("_encode_to_binary")), {polynomial, encoder, const_expr});
            set_item(norms, forall, norm_of(model, normalize));
            nb::object linear, squared;
            if (switched_off(square, label)) {
                linear = model;
                squared = empty_model(cl);
            } else {
                nb::object pair = call(cl.name(PUBO_NAME("_convert_to_penalty")), {model, relax_method, encoder, condition});
                pubo::unpack2(pair, linear, squared);
            }
            set_item(pen, forall, squared);
            set_item(lin, forall, linear);
        });
    });

    nb::object custom = new_dict(), pena_norm = new_dict();
    pubo::for_items(getattr(compiled, PUBO_NAME("penalty")), [&](nb::handle label, nb::handle instances) {
        nb::object models = new_dict(), norms = new_dict();
        set_item(custom, label, models);
        set_item(pena_norm, label, norms);
        pubo::for_items(instances, [&](nb::handle forall, nb::handle polynomial) {
            nb::object penalties = getattr(problem, PUBO_NAME("penalties"));
            nb::object entry = steal(PyObject_GetItem(penalties.ptr(), label.ptr()));
            nb::object term = getattr(entry, PUBO_NAME("expression"));
            note_integers(term);
            nb::object model = call(cl.name(PUBO_NAME("_encode_to_binary")), {polynomial, encoder, term});
            set_item(norms, forall, norm_of(model, normalize));
            set_item(models, forall, model);
        });
    });

    nb::object bit_encoder = new_dict();
    for_each_item(integer_list.ptr(), [&](PyObject *name, PyObject *) { set_item(bit_encoder, name, encoder); });

    nb::object constraint_expr = getattr(problem, PUBO_NAME("constraints"));
    return call_kw(cl.name(PUBO_NAME("PuboBuilder")), {},
                {{"objective", objective},
                 {"linear_penalty", const_linear_penalty},
                 {"penalty", const_penalty},
                 {"custom_penalty", custom},
                 {"bit_encoder", bit_encoder},
                 {"constraint_expr", constraint_expr},
                 {"obj_norm", obj_norm},
                 {"const_norm", const_norm},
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
    "  of slack bits spanning [0, -m - L] (new bit indices after every variable).\n"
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
    m.attr("typ") = import("typing");
    m.attr("copy") = import("copy");
    m.attr("enum") = import("enum");
    m.attr("np") = import("numpy");
    m.attr("type_check_vars") = import_attr("tessarin_transpiler.core.utils", "type_check_vars");
    m.attr("CompiledInstance") = import_attr("tessarin_transpiler.core.compile", "CompiledInstance");
    m.attr("ProblemSense") = import_attr("tessarin_transpiler.core.compile.lower_to_subs", "ProblemSense");
    m.attr("SubstitutedExpression") = import_attr("tessarin_transpiler.core.substitute", "SubstitutedExpression");
    m.attr("subs_expr") = import_attr("tessarin_transpiler.core.substitute", "substitutable_expr");
    for (const char *name : {"BinaryModel", "IntegerEncoder", "LogEncoder", "Int2BinaryEncoderDecoder"})
        m.attr(name) = import_attr(pubo::kIntEncoder, name);
    m.attr("PuboBuilder") = import_attr("tessarin_transpiler.core.pubo.pubo_builder", "PuboBuilder");
    for (const char *name : {"subs_ir_to_binary", "binary_multiply_reduction"})
        m.attr(name) = import_attr(pubo::kBitEncode, name);

    nb::object members = nb::make_tuple(nb::make_tuple(nb::str("SquaredPenalty"), nb::str("SquaredPenalty")),
                                        nb::make_tuple(nb::str("AugmentedLagrangian"), nb::str("AugmentedLagrangian")));
    nb::object methods = call_kw(getattr(import("enum"), PUBO_NAME("Enum")), {nb::str("RelaxationMethod"), members},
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
