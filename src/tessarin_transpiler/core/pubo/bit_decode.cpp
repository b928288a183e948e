// tessarin_transpiler.core.pubo.bit_decode: binary samples back to the values
// of the problem's decision variables, and to a sample set.
#include "pubo_native.hpp"

#include "tt/function.hpp"
#include "tt/pyutil.hpp"
#include "tt/statements.hpp"

#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.pubo.bit_decode";
constexpr const char *kSamplesAnn = "typ.Iterable[dict[int, int | float]]";
constexpr const char *kEncoderAnn = "dict[str, IntegerEncoder]";

nb::object bit_decode(nb::handle, const Args &a) {
    nb::handle results = a[0], bit_encoder = a[1], inverse = a[2];
    nb::object decoded = steal(PyList_New(0));
    nb::object zero_f = steal(PyFloat_FromDouble(0.0));
    nb::object zero_i = steal(PyLong_FromLong(0));
    nb::object it = steal(PyObject_GetIter(results.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object given = nb::steal(raw);
        nb::object sample = steal(PyObject_CallOneArg((PyObject *)&PyDict_Type, given.ptr()));
        nb::object out = steal(PyDict_New());
        check_int(PyList_Append(decoded.ptr(), out.ptr()));
        for_each_item(sample.ptr(), [&](PyObject *k, PyObject *v) {
            if (!check_int(PyDict_Contains(inverse.ptr(), k))) return;
            if (!check_int(PyObject_RichCompareBool(v, zero_f.ptr(), Py_NE))) return;
            check_int(PyDict_SetItem(out.ptr(), k, v));
        });
        std::vector<PyObject *> seen;
        for_each_item(bit_encoder.ptr(), [&](PyObject *, PyObject *encoder) {
            for (PyObject *s : seen)
                if (s == encoder) return;
            seen.push_back(encoder);
            nb::object encoded = getattr(encoder, "encoded_int");
            nb::object decoders = getattr(encoder, "encoder_decoder");
            pubo::for_items(encoded, [&](nb::handle index, nb::handle extra) {
                nb::object decoder = steal(PyObject_GetItem(decoders.ptr(), index.ptr()));
                nb::object rest = steal(PySequence_Tuple(extra.ptr()));
                const Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
                std::vector<PyObject *> args((size_t)n + 2);
                args[1] = sample.ptr();
                for (Py_ssize_t i = 0; i < n; ++i) args[(size_t)i + 2] = PyTuple_GET_ITEM(rest.ptr(), i);
                nb::object decode = getattr(decoder, "decode");
                nb::object value = steal(PyObject_Vectorcall(decode.ptr(), args.data() + 1,
                                                             (size_t)(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                             nullptr));
                // the value comes from the bits alone: an entry that the
                // sample gave under the variable's own index goes when they
                // decode to 0
                if (check_int(PyObject_RichCompareBool(value.ptr(), zero_i.ptr(), Py_NE)))
                    check_int(PyDict_SetItem(out.ptr(), index.ptr(), value.ptr()));
                else if (check_int(PyDict_Contains(out.ptr(), index.ptr())))
                    check_int(PyDict_DelItem(out.ptr(), index.ptr()));
            });
        });
    }
    if (PyErr_Occurred()) throw_py();
    return decoded;
}

nb::object decode_from_dict_binary_result(nb::handle g, const Args &a) {
    nb::handle samples = a[0], bit_encoder = a[1], compiled = a[2];
    nb::object inverse = steal(PyDict_New());
    nb::object var_map = getattr(getattr(compiled, "var_map"), "var_map");
    pubo::for_items(var_map, [&](nb::handle label, nb::handle values) {
        pubo::for_items(values, [&](nb::handle forall, nb::handle index) {
            nb::object pair = nb::make_tuple(label, forall);
            check_int(PyObject_SetItem(inverse.ptr(), index.ptr(), pair.ptr()));
        });
    });
    nb::object decoded = call(lookup_global(g, "bit_decode"), {samples, bit_encoder, inverse});
    nb::object record = call(lookup_global(g, "dict_to_record"), {decoded, compiled});
    nb::object evaluation = call(lookup_global(g, "evaluate"), {decoded, compiled});
    nb::object tn = lookup_global(g, "tn");
    nb::object sample_set = getattr(tn, "SampleSet");
    nb::object timing = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(sample_set, {}, {{"record", record}, {"evaluation", evaluation}, {"measuring_time", timing}});
}

}  // namespace

NB_MODULE(bit_decode, m) {
    m.attr("typ") = import("typing");
    m.attr("tn") = import("tessarin");
    m.attr("IntegerEncoder") = import_attr(pubo::kAsPubo, "IntegerEncoder");
    m.attr("CompiledInstance") = import_attr("tessarin_transpiler.core.compile", "CompiledInstance");
    m.attr("evaluate") = import_attr("tessarin_transpiler.core.decode", "evaluate");
    m.attr("dict_to_record") = import_attr("tessarin_transpiler.core.decode", "dict_to_record");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"decode_from_dict_binary_result",
         nullptr,
         {arg("samples"), arg("bit_encoder", Req::Dict), arg("compiled_model")},
         decode_from_dict_binary_result,
         nullptr,
         {{"samples", kSamplesAnn}, {"bit_encoder", kEncoderAnn}, {"compiled_model", "CompiledInstance"}}},
        g);
    def(m,
        {"bit_decode",
         nullptr,
         {arg("results"), arg("bit_encoder", Req::Dict), arg("inverse_varmap", Req::Dict)},
         bit_decode,
         "Decode binary samples with `bit_encoder`.\n"
         "\n"
         "Args:\n"
         "    results (typ.Iterable[dict[int, int | float]]): binary results\n"
         "    bit_encoder (dict[str, IntegerEncoder]): encoder provide decode method.\n"
         "    inverse_varmap (dict[int, tuple[str, tuple[int, ...]]]): variable map\n"
         "\n"
         "Returns:\n"
         "    list[dict[int, int | float]]: decoded results\n",
         {{"results", kSamplesAnn},
          {"bit_encoder", kEncoderAnn},
          {"inverse_varmap", "dict[int, tuple[str, tuple[int, ...]]]"},
          {"return", "list[dict[int, int | float]]"}}},
        g);
}
