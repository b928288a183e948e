// tessarin_transpiler.core.pubo.bit_encode: a substituted polynomial to a
// binary model. An encoder function rewrites the terms (integer variables
// to bits, or nothing), then the monomial reduction applies x * x = x to
// every term and merges the terms that become equal.
#include "pubo_native.hpp"

#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = pubo::kBitEncode;
constexpr const char *kCoeffAnn = "dict[tuple[int, ...], float]";
constexpr const char *kEncoderAnn =
    "typ.Callable[[dict[tuple[int, ...], float], float], tuple[dict[tuple[int, ...], float], float]]";

// The reduction through Python objects, for maps whose keys are not all
// tuples of ints: tuple(sorted(set(key))) per key.
nb::object reduce_generic(PyObject *coeff) {
    // Builds a new dict: each key is reduced to the sorted tuple of its distinct items, so (3, 1,
    // 3) becomes (1, 3). Terms whose keys reduce alike are summed in the order the input dict
    // yields them.
    nb::object out = steal(PyDict_New());
    nb::object zero = steal(PyFloat_FromDouble(0.0));
    for_each_item(coeff, [&](PyObject *key, PyObject *value) {
        // The key must be iterable and its items hashable; PyList_Sort below also needs them
        // mutually comparable, or the error passes through.
        nb::object uniq = steal(PySet_New(key));
        nb::object ordered = steal(PySequence_List(uniq.ptr()));
        check_int(PyList_Sort(ordered.ptr()));
        nb::object k = steal(PyList_AsTuple(ordered.ptr()));
        PyObject *have = PyDict_GetItemWithError(out.ptr(), k.ptr());
        if (!have && PyErr_Occurred()) throw_py();
        // The first value for a reduced key is added to a float zero; each later one is added to
        // the sum so far, so zero terms stay as entries.
        nb::object sum = poly::add_constants(value, have ? have : zero.ptr());
        check_int(PyDict_SetItem(out.ptr(), k.ptr(), sum.ptr()));
    });
    return out;
}

nb::object binary_multiply_reduction(nb::handle, const Args &a) {
    PyObject *coeff = a[0].ptr();
    // Fast path: import_dict yields terms only when every key is a tuple of ints; any other key
    // shape goes through the generic reduction.
    if (pubo::TermsRef t = poly::import_dict(coeff)) return poly::to_dict(pubo::reduce(t));
    return reduce_generic(coeff);
}

// The reduction and the model, natively, when the module's names are still
// this package's own: the terms never become a Python dict.
bool native_names(nb::handle g, nb::object &cls) { return pubo::own_reduction_names(g, cls); }

using pubo::model_of;

nb::object subs_ir_to_binary(nb::handle g, const Args &a) {
    nb::handle subs_ir = a[0], encoder = a[1];
    nb::object cls;
    // as_pubo's identity encoder on one of our polynomials: read the terms
    // where they are, without making the polynomial's dict.
    if (pubo::is_own_function(encoder, pubo::kAsPubo, "_identity") && poly::has_native_fields(subs_ir) &&
        native_names(g, cls)) {
        // Reads the polynomial's native storage; when the terms are not packed, control falls
        // through to the encoder paths below instead of returning.
        poly::Reader r(subs_ir);
        nb::object constant = poly::constant(subs_ir);
        // The identity encoder changes no term, so the packed terms are shared into the model as
        // they are, with the polynomial's constant.
        if (r.packed()) return model_of(cls, r.share(), constant);
    }
    // the package's own IntegerEncoder.encode, likewise
    nb::object own = pubo::own_encoder_of(encoder);
    if (own.is_valid() && poly::has_native_fields(subs_ir) && native_names(g, cls)) {
        poly::Reader r(subs_ir);
        if (r.packed()) {
            nb::object constant = poly::constant(subs_ir);
            nb::object encoded = steal(PyObject_GetAttr(own.ptr(), PUBO_NAME("encoded_int")));
            // encode_terms may also update `constant`; when it returns false, the call goes on to
            // the generic path and calls `encoder` itself.
            pubo::TermsRef terms;
            if (pubo::encode_terms(r.share(), encoded, terms, constant))
                return model_of(cls, terms, constant);
        }
    }
    // Generic path: the encoder is called as encoder(coeff, constant) and must return a pair,
    // which unpack2 splits.
    nb::object coeff = steal(PyObject_GetAttr(subs_ir.ptr(), PUBO_NAME("coeff")));
    nb::object constant = steal(PyObject_GetAttr(subs_ir.ptr(), PUBO_NAME("constant")));
    PyObject *args[2] = {coeff.ptr(), constant.ptr()};
    nb::object result = steal(PyObject_Vectorcall(encoder.ptr(), args, 2, nullptr));
    nb::object enc_coeff, enc_constant;
    pubo::unpack2(result, enc_coeff, enc_constant);
    // A native reduction needs an exact dict and this module's own names; a subclass of dict, or
    // names rebound on the module, go through the Python-level lookup below.
    if (PyDict_CheckExact(enc_coeff.ptr()) && native_names(g, cls)) {
        if (pubo::TermsRef t = poly::import_dict(enc_coeff.ptr()))
            return pubo::make_model(cls, pubo::reduce(t), enc_constant);
    }
    // binary_multiply_reduction and BinaryModel are looked up in the module dict at each call, so
    // values rebound on the module are the ones used here.
    nb::object reduction = lookup_global(g, PUBO_NAME("binary_multiply_reduction"));
    PyObject *rargs[1] = {enc_coeff.ptr()};
    nb::object reduced = steal(PyObject_Vectorcall(reduction.ptr(), rargs, 1, nullptr));
    cls = lookup_global(g, PUBO_NAME("BinaryModel"));
    PyObject *margs[2] = {reduced.ptr(), enc_constant.ptr()};
    return steal(PyObject_Vectorcall(cls.ptr(), margs, 2, nullptr));
}

}  // namespace

NB_MODULE(bit_encode, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        from("tessarin_transpiler.core.substitute", "SubstitutedExpression"),
        from(pubo::kIntEncoder, "BinaryModel"),
    });
    // The module dict is passed to every def so that lookup_global and native_names read the names
    // bound here, including those that bind_imports added.
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"subs_ir_to_binary",
         nullptr,
         {arg("subs_ir"), arg("encoder")},
         subs_ir_to_binary,
         "Encode a polynomial with `encoder` and reduce it to a binary model.\n"
         "\n"
         "Args:\n"
         "    subs_ir (SubstitutedExpression): the polynomial; it is not changed.\n"
         "    encoder (callable): (coeff, constant) -> (coeff, constant), e.g. the\n"
         "        `encode` method of an IntegerEncoder.\n"
         "\n"
         "Returns:\n"
         "    BinaryModel: the reduced terms of the encoded polynomial and its constant.\n",
         {{"subs_ir", "SubstitutedExpression"}, {"encoder", kEncoderAnn}, {"return", "BinaryModel"}}},
        g);
    // Req::Dict requires `coeff` to be a dict before binary_multiply_reduction runs; keys that are
    // not tuples of ints still work, through reduce_generic.
    def(m,
        {"binary_multiply_reduction",
         nullptr,
         {arg("coeff", Req::Dict)},
         binary_multiply_reduction,
         "Reduce the terms of a binary polynomial with x * x = x.\n"
         "\n"
         "Each key becomes its distinct indices in ascending order; terms whose keys\n"
         "become equal are added up, at the place of the first. Zero terms stay.\n"
         "\n"
         "Args:\n"
         "    coeff (dict[tuple[int, ...], float]): the terms; not changed.\n"
         "\n"
         "Returns:\n"
         "    dict[tuple[int, ...], float]: a new map of the reduced terms.\n",
         {{"coeff", kCoeffAnn}, {"return", kCoeffAnn}}},
        g);
}
