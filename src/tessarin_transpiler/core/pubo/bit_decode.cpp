// tessarin_transpiler.core.pubo.bit_decode: binary samples back to the values
// of the problem's decision variables, and to a sample set.
#include "pubo_native.hpp"

#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace tt;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.pubo.bit_decode";
constexpr const char *kSamplesAnn = "typ.Iterable[dict[int, int | float]]";
constexpr const char *kEncoderAnn = "dict[str, IntegerEncoder]";

constexpr const char *kDecodeDoc =
    "Decode the samples of the binary model into a tn.SampleSet.\n"
    "\n"
    "Args:\n"
    "    samples (typ.Iterable[dict[int, int | float]] | dimod.SampleSet): the\n"
    "        binary samples, each a map (or (index, value) pairs) from binary\n"
    "        index (a decision variable's index, an encoder bit or a slack bit)\n"
    "        to its value, an absent index counting as 0; or a dimod sample set\n"
    "        of the builder's model (PuboBuilder.get_bqm), read in the row order\n"
    "        of its record (a spin sample set is read as binary; one of another\n"
    "        vartype, integer say, as it is, its values 0 and 1).\n"
    "    bit_encoder (dict[str, IntegerEncoder]): integer-variable name to its\n"
    "        encoder: the builder's `bit_encoder`.\n"
    "    compiled_model (CompiledInstance): the compiled instance that was\n"
    "        lowered.\n"
    "\n"
    "Returns:\n"
    "    tn.SampleSet: one sample per binary sample, in their order: the values\n"
    "    of the decision variables (binary ones as sampled, integer ones decoded\n"
    "    from their bits alone), the objective and the constraint violations.\n"
    "    From a dimod sample set it also keeps its num_occurrences and its\n"
    "    energies (those of the weighted binary model) as evaluation.energy;\n"
    "    otherwise each sample occurs once.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `bit_encoder` is not exactly a dict; a sample set's variable\n"
    "        is not an int.\n"
    "    ValueError: a row of the sample set does not hold one value per\n"
    "        variable; a sample holds a value other than 0 and 1 (of any number\n"
    "        type) at a binary decision variable's index or an integer\n"
    "        variable's bit (other indices are not read).\n"
    "    Errors of the decoders, of dict_to_record and of evaluate pass through.\n";

// The encoders of `bit_encoder`, each once (names may share one encoder).
std::vector<nb::object> distinct_encoders(nb::handle bit_encoder) {
    std::vector<nb::object> seen;
    for_each_item(bit_encoder.ptr(), [&](PyObject *, PyObject *encoder) {
        for (const nb::object &s : seen)
            if (s.ptr() == encoder) return;
        seen.push_back(nb::borrow(encoder));
    });
    return seen;
}

// How each index of a sample is read, in one map (one lookup per entry):
// True for a binary decision variable (kept, and must be 0 or 1), False for
// an integer variable's own index (kept until its bits decide, any value),
// None for an integer variable's bit (must be 0 or 1, read by its decoder:
// the bit indices an encoder's entry starts with). Other indices are not
// read.
nb::object reading_of(const std::vector<nb::object> &encoders, nb::handle inverse) {
    nb::object reading = steal(PyDict_New());
    for_each_item(inverse.ptr(), [&](PyObject *k, PyObject *) { check_int(PyDict_SetItem(reading.ptr(), k, Py_True)); });
    for (const nb::object &encoder : encoders) {
        nb::object encoded = getattr(encoder, "encoded_int");
        pubo::for_items(encoded, [&](nb::handle index, nb::handle extra) {
            if (check_int(PyDict_Contains(reading.ptr(), index.ptr())))
                check_int(PyDict_SetItem(reading.ptr(), index.ptr(), Py_False));
            if (!PyTuple_Check(extra.ptr()) || PyTuple_GET_SIZE(extra.ptr()) == 0) return;
            PyObject *bits = PyTuple_GET_ITEM(extra.ptr(), 0);
            if (!PyTuple_Check(bits)) return;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bits); ++i) {
                PyObject *bit = PyTuple_GET_ITEM(bits, i);
                PyObject *was = PyDict_GetItemWithError(reading.ptr(), bit);
                if (!was && PyErr_Occurred()) throw_py();
                // a bit that is also a kept index stays kept, and is checked
                check_int(PyDict_SetItem(reading.ptr(), bit, was ? Py_True : Py_None));
            }
        });
    }
    return reading;
}

// Whether `v` equals 0 or 1 (of any number type: bool, int, float, numpy).
bool is_zero_or_one(PyObject *v, PyObject *zero, PyObject *one) {
    if (v == zero || v == one || v == Py_True || v == Py_False) return true;  // the interpreter's shared 0 and 1
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        const long x = PyLong_AsLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw_py();
        return !overflow && (x == 0 || x == 1);
    }
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        return d == 0.0 || d == 1.0;
    }
    return check_int(PyObject_RichCompareBool(v, zero, Py_EQ)) || check_int(PyObject_RichCompareBool(v, one, Py_EQ));
}

// The vartype's name ("INTEGER") of the dimod sample set whose rows this
// thread decodes, for the hint of a refused value; empty for samples given
// as maps, whose hint fits the value (raise_not_binary).
thread_local std::string t_set_vartype;

// Names the sample set's vartype for bit_decode while it lives.
class SetVartype {
public:
    explicit SetVartype(std::string name) : was_(std::move(t_set_vartype)) { t_set_vartype = std::move(name); }
    ~SetVartype() { t_set_vartype = std::move(was_); }
    SetVartype(const SetVartype &) = delete;
    SetVartype &operator=(const SetVartype &) = delete;

private:
    std::string was_;
};

// The ValueError for a value of a sample given as a map that is not 0 or 1,
// with the hint that fits the value: a spin sample's -1, another number
// (NaN among them), or no number at all.
[[noreturn]] void raise_not_binary(Py_ssize_t position, PyObject *k, PyObject *v) {
    const char *head = "sample %zd: binary index %R has the value %R, not 0 or 1 ";
    const std::string only = "the binary model's variables take only 0 and 1";
    if (!PyNumber_Check(v))
        raise(PyExc_ValueError, (std::string(head) + "(a value of type '%s' is not a number; " + only + ")").c_str(),
              position, k, v, Py_TYPE(v)->tp_name);
    nb::object minus_one = steal(PyLong_FromLong(-1));
    if (check_int(PyObject_RichCompareBool(v, minus_one.ptr(), Py_EQ)))
        raise(PyExc_ValueError,
              (std::string(head) + "(a spin sample's -1 and +1 must be converted to 0 and 1 first)").c_str(),
              position, k, v);
    nb::object unequal = steal(PyObject_RichCompare(v, v, Py_NE));  // NaN
    if (check_int(PyObject_IsTrue(unequal.ptr())))
        raise(PyExc_ValueError, (std::string(head) + "(NaN is not a number; " + only + ")").c_str(), position, k, v);
    raise(PyExc_ValueError, (std::string(head) + "(" + only + ")").c_str(), position, k, v);
}

nb::object bit_decode(nb::handle, const Args &a) {
    nb::handle results = a[0], bit_encoder = a[1], inverse = a[2];
    nb::object decoded = steal(PyList_New(0));
    nb::object zero_f = steal(PyFloat_FromDouble(0.0));
    nb::object zero_i = steal(PyLong_FromLong(0));
    nb::object one_i = steal(PyLong_FromLong(1));
    const std::vector<nb::object> encoders = distinct_encoders(bit_encoder);
    nb::object reading = reading_of(encoders, inverse);
    Py_ssize_t position = 0;
    nb::object it = steal(PyObject_GetIter(results.ptr()));
    // (a step runs Python code anyway: its looks let other threads run)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object given = nb::steal(raw);
        nb::object sample = steal(PyObject_CallOneArg((PyObject *)&PyDict_Type, given.ptr()));
        ticks.tick((size_t)PyDict_GET_SIZE(sample.ptr()) + 1);
        nb::object out = steal(PyDict_New());
        check_int(PyList_Append(decoded.ptr(), out.ptr()));
        for_each_item(sample.ptr(), [&](PyObject *k, PyObject *v) {
            PyObject *how = PyDict_GetItemWithError(reading.ptr(), k);
            if (!how) {
                if (PyErr_Occurred()) throw_py();
                return;
            }
            if (how != Py_False && !is_zero_or_one(v, zero_i.ptr(), one_i.ptr())) {
                if (t_set_vartype.empty()) raise_not_binary(position, k, v);
                raise(PyExc_ValueError,
                      "sample %zd: binary index %R has the value %R, not 0 or 1 (the sample set's vartype is %s: "
                      "the binary model's variables take only 0 and 1)",
                      position, k, v, t_set_vartype.c_str());
            }
            if (how == Py_None) return;
            if (!check_int(PyObject_RichCompareBool(v, zero_f.ptr(), Py_NE))) return;
            check_int(PyDict_SetItem(out.ptr(), k, v));
        });
        for (const nb::object &encoder : encoders) {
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
        }
        ++position;
    }
    if (PyErr_Occurred()) throw_py();
    return decoded;
}

// ------------------------------------------------- dimod sample sets

// A dimod SampleSet given as the samples: its rows as binary samples (label
// -> value), in the order of its record (iterating a sample set goes by
// energy instead), with its occurrence counts and energies.
struct SampleSetRows {
    nb::object rows, num_occurrences, energy;
    std::string vartype;  // the name of the vartype its rows are read in
};

// dimod itself when `samples` is one of its SampleSets (dimod is not loaded
// here: a sample set exists only once it is), else a null object.
nb::object dimod_of_sample_set(nb::handle samples) {
    PyObject *dimod = PyImport_GetModule(PUBO_NAME("dimod"));
    if (!dimod) {
        if (PyErr_Occurred()) throw_py();
        return nb::object();
    }
    nb::object mod = nb::steal(dimod);
    nb::object cls = steal(PyObject_GetAttr(dimod, PUBO_NAME("SampleSet")));
    return check_int(PyObject_IsInstance(samples.ptr(), cls.ptr())) ? mod : nb::object();
}

// The rows of the sample matrix, through its tolist() (Python numbers, as
// the samples a caller writes hold them).
void listed_rows(nb::handle matrix, const std::vector<nb::object> &labels, nb::handle out) {
    nb::object listed = steal(PyObject_CallMethodNoArgs(matrix.ptr(), PUBO_NAME("tolist")));
    nb::object it = steal(PyObject_GetIter(listed.ptr()));
    // (between two rows only own objects are held: the looks let other
    // threads run)
    tt::interrupt::Countdown ticks(tt::interrupt::Yield::Yes);
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object given = nb::steal(raw);
        ticks.tick(labels.size() + 1);
        nb::object values = steal(PySequence_Fast(given.ptr(), "a row of the sample set is not a sequence"));
        if ((size_t)PySequence_Fast_GET_SIZE(values.ptr()) != labels.size())
            raise(PyExc_ValueError, "a row of the sample set has %zd values for %zd variables",
                  PySequence_Fast_GET_SIZE(values.ptr()), (Py_ssize_t)labels.size());
        nb::object row = steal(PyDict_New());
        for (size_t c = 0; c < labels.size(); ++c)
            check_int(PyDict_SetItem(row.ptr(), labels[c].ptr(), PySequence_Fast_GET_ITEM(values.ptr(), (Py_ssize_t)c)));
        check_int(PyList_Append(out.ptr(), row.ptr()));
    }
    if (PyErr_Occurred()) throw_py();
}

SampleSetRows sample_set_rows(nb::handle given, nb::handle dimod) {
    nb::object ss = nb::borrow(given);
    // a spin sample set is read as binary; any other (binary, or integer or
    // real holding 0 and 1) as it is: its values are checked row by row
    nb::object spin = getattr(dimod, "SPIN");
    nb::object vartype = getattr(ss, "vartype");
    if (check_int(PyObject_RichCompareBool(vartype.ptr(), spin.ptr(), Py_EQ)))
        ss = call_kw(getattr(ss, "change_vartype"), {getattr(dimod, "BINARY")}, {{"inplace", nb::bool_(false)}});
    // the labels: the binary model's variable indices
    nb::object listed = steal(PySequence_List(getattr(ss, "variables").ptr()));
    std::vector<nb::object> labels;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.ptr()); ++i) {
        PyObject *label = PyList_GET_ITEM(listed.ptr(), i);
        if (PyBool_Check(label) || !PyIndex_Check(label))
            raise(PyExc_TypeError,
                  "the sample set's variables must be the binary model's variable indices (ints), as "
                  "PuboBuilder.get_bqm labels them; %R is not one",
                  label);
        labels.push_back(steal(PyNumber_Index(label)));
    }
    nb::object record = getattr(ss, "record");
    nb::object matrix = getattr(record, "sample");
    SampleSetRows out;
    nb::object vartype_name = steal(PyObject_Str(getattr(getattr(ss, "vartype"), "name").ptr()));
    out.vartype = to_string(vartype_name.ptr());
    out.rows = steal(PyList_New(0));
    listed_rows(matrix, labels, out.rows);
    out.num_occurrences = steal(PyObject_CallMethodNoArgs(getattr(record, "num_occurrences").ptr(), PUBO_NAME("tolist")));
    out.energy = steal(PyObject_CallMethodNoArgs(getattr(record, "energy").ptr(), PUBO_NAME("tolist")));
    return out;
}

nb::object decode_from_dict_binary_result(nb::handle g, const Args &a) {
    nb::handle samples = a[0], bit_encoder = a[1], compiled = a[2];
    SampleSetRows from_set;
    if (nb::object dimod = dimod_of_sample_set(samples); dimod.is_valid()) {
        from_set = sample_set_rows(samples, dimod);
        samples = from_set.rows;
    }
    nb::object inverse = steal(PyDict_New());
    nb::object var_map = getattr(getattr(compiled, "var_map"), "var_map");
    pubo::for_items(var_map, [&](nb::handle label, nb::handle values) {
        pubo::for_items(values, [&](nb::handle forall, nb::handle index) {
            nb::object pair = nb::make_tuple(label, forall);
            check_int(PyObject_SetItem(inverse.ptr(), index.ptr(), pair.ptr()));
        });
    });
    nb::object decoded;
    {
        SetVartype named(from_set.vartype);
        decoded = call(lookup_global(g, "bit_decode"), {samples, bit_encoder, inverse});
    }
    nb::object record = call(lookup_global(g, "dict_to_record"), {decoded, compiled});
    nb::object evaluation = call(lookup_global(g, "evaluate"), {decoded, compiled});
    if (from_set.rows.is_valid()) {
        check_int(PyObject_SetAttr(record.ptr(), PUBO_NAME("num_occurrences"), from_set.num_occurrences.ptr()));
        check_int(PyObject_SetAttr(evaluation.ptr(), PUBO_NAME("energy"), from_set.energy.ptr()));
    }
    nb::object tn = lookup_global(g, "tn");
    nb::object sample_set = getattr(tn, "SampleSet");
    nb::object timing = call(getattr(tn, "MeasuringTime"), {});
    return call_kw(sample_set, {}, {{"record", record}, {"evaluation", evaluation}, {"measuring_time", timing}});
}

}  // namespace

NB_MODULE(bit_decode, m) {
    bind_imports(m, {
        import_as("typ", "typing"),
        import_as("tn", "tessarin"),
        from(pubo::kAsPubo, "IntegerEncoder"),
        from("tessarin_transpiler.core.compile", "CompiledInstance"),
        from("tessarin_transpiler.core.decode", "evaluate"),
        from("tessarin_transpiler.core.decode", "dict_to_record"),
    });
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m,
        {"decode_from_dict_binary_result",
         nullptr,
         {arg("samples"), arg("bit_encoder", Req::Dict), arg("compiled_model")},
         decode_from_dict_binary_result,
         kDecodeDoc,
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
         "    list[dict[int, int | float]]: decoded results\n"
         "\n"
         "Raises:\n"
         "    ValueError: a result holds a value other than 0 and 1 at a binary\n"
         "        variable's index or an integer variable's bit.\n",
         {{"results", kSamplesAnn},
          {"bit_encoder", kEncoderAnn},
          {"inverse_varmap", "dict[int, tuple[str, tuple[int, ...]]]"},
          {"return", "list[dict[int, int | float]]"}}},
        g);
}
