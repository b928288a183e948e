"""Binary samples back to the problem's variables."""

import re

import dimod
import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import bit_decode as bd
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import bit_decode, decode_from_dict_binary_result

pytestmark = pytest.mark.usefixtures("substitution_way")

INVERSE = {0: ("x", (0,)), 1: ("x", (1,)), 2: ("x", (2,))}


def test_plain_values_are_kept_unconverted():
    out = bit_decode([{0: 1, 1: 0, 2: 1.0, 7: 1}, {0: 0.0, 1: -0.0, 2: False}, [(1, True), (7, float("nan"))]],
                     {}, INVERSE)
    assert out[0] == {0: 1, 2: 1.0} and type(out[0][2]) is float
    assert out[1] == {}
    assert list(out[2]) == [1] and out[2][1] is True
    assert bit_decode([], {}, INVERSE) == []


class Decoder:
    def __init__(self, values):
        self.values = values
        self.seen = []

    def decode(self, sample, *args):
        self.seen.append((dict(sample), args))
        return self.values[args[0]]


class Encoder:
    def __init__(self, decoder):
        self.encoded_int = {3: ("a", 1), 4: ("b",)}
        self.encoder_decoder = {3: decoder, 4: decoder}


def test_integers_are_decoded_once_per_shared_encoder():
    dec = Decoder({"a": 5, "b": 0})
    enc = Encoder(dec)
    sample = {0: 1, 9: 1, 3: 2}
    out = bit_decode([sample], {"y": enc, "z": enc, "w": enc}, {**INVERSE, 3: ("y", ()), 4: ("z", ())})
    assert out == [{0: 1, 3: 5}] and list(out[0]) == [0, 3]
    assert dec.seen == [({0: 1, 9: 1, 3: 2}, ("a", 1)), ({0: 1, 9: 1, 3: 2}, ("b",))]
    assert sample == {0: 1, 9: 1, 3: 2}


def test_dict_arguments_are_checked():
    class D(dict):
        pass
    with pytest.raises(TypeError, match="Argument 'bit_encoder' has incorrect type"):
        bit_decode([], D(), {})
    with pytest.raises(TypeError, match="Argument 'inverse_varmap' has incorrect type"):
        bit_decode([], {}, None)
    with pytest.raises(TypeError, match="Argument 'bit_encoder' has incorrect type"):
        decode_from_dict_binary_result([], None, None)


def test_sample_set(monkeypatch):
    x = tn.BinaryVar("x", shape=(2,))
    y = tn.IntegerVar("y", lower_bound=1, upper_bound=4)
    p = tn.Problem("p")
    p += x[0] + 2 * x[1] + y
    p += tn.Constraint(x[0] + x[1] == 1, "one")
    ci = compile_model(p, {})
    b = transpile_as_pubo(ci)
    bits = b.bit_encoder["y"].encoded_int[2][0]
    ss = decode_from_dict_binary_result([{0: 1, 1: 0, bits[0]: 1}, {}], b.bit_encoder, ci)
    assert ss.evaluation.objective == [3, 1]
    assert ss.evaluation.constraint_violations["one"][0] == 0
    assert ss.evaluation.constraint_violations["one"][1] > 0
    assert len(ss) == 2
    seen = []
    monkeypatch.setattr(bd, "bit_decode", lambda s, e, inv: seen.append(inv) or [])
    decode_from_dict_binary_result([], b.bit_encoder, ci)
    assert seen == [{0: ("x", (0,)), 1: ("x", (1,)), 2: ("y", ())}]


@pytest.mark.parametrize("sample, value, objective", [
    ({0: 1, 1: 0, 2: 0}, 0, 4.0),   # the bits say 0: the sample's own 1 is not kept
    ({0: 3, 1: 1, 2: 0}, 1, 1.0),   # the bits say 1, not 3
    ({0: 0, 1: 1, 2: 1}, 3, 1.0),
    ({1: 0, 2: 1}, 2, 0.0),
])
def test_integer_value_comes_from_its_bits(sample, value, objective):
    """A dense sample also sets the integer variable's own index; its value
    is always the one its bits decode to."""
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = tn.Problem("p")
    p += (y - 2) ** 2
    ci = compile_model(p, {})
    b = transpile_as_pubo(ci)
    assert ci.var_map.var_map == {"y": {(): 0}} and b.bit_encoder["y"].encoded_int[0][0] == (1, 2)
    decoded = bit_decode([sample], b.bit_encoder, {0: ("y", ())})
    assert decoded == [{0: value} if value else {}]
    ss = decode_from_dict_binary_result([sample], b.bit_encoder, ci)
    assert ss.evaluation.objective == [objective]


def small_road():
    """Binary x[0..2] and an integer y in [0, 3]: variable indices 0 to 3,
    y's bits 4 and 5, slack bits after them."""
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=3)
    p = tn.Problem("p")
    p += x[0] + 2 * x[1] - x[2] + (y - 2) ** 2
    p += tn.Constraint(x[0] + x[1] + x[2] >= 1, "one")
    ci = compile_model(p, {})
    return ci, transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty)


def as_dicts(sample_set):
    """The rows of a dimod sample set as binary samples, in record order."""
    labels = list(sample_set.variables)
    return [dict(zip(labels, row)) for row in sample_set.record.sample.tolist()]


@pytest.mark.parametrize("dtype", [np.int8, np.int64, np.float64])
def test_dimod_sample_set_is_decoded_in_record_order(dtype):
    """A sample set goes in as it is: its rows in the order of its record
    (not the energy order its iteration takes), its occurrence counts and its
    energies kept; the same samples as dicts give the same decoding, for
    rows of any number type."""
    ci, b = small_road()
    bqm = b.get_bqm(penalty_weight=5.0)
    labels = list(bqm.variables)
    rng = np.random.default_rng(3)
    rows = rng.integers(0, 2, (12, len(labels))).astype(dtype)
    energies = bqm.energies((rows, labels))
    occurrences = rng.integers(1, 9, 12).tolist()
    ss = dimod.SampleSet.from_samples((rows, labels), dimod.BINARY, energy=energies,
                                      num_occurrences=occurrences)
    assert [s for s in ss.samples()] != [dict(zip(labels, r)) for r in rows.tolist()]  # iteration sorts
    got = decode_from_dict_binary_result(ss, b.bit_encoder, ci)
    plain = decode_from_dict_binary_result(as_dicts(ss), b.bit_encoder, ci)
    assert got.record.solution == plain.record.solution
    assert got.evaluation.objective == plain.evaluation.objective
    assert got.evaluation.constraint_violations == plain.evaluation.constraint_violations
    assert got.record.num_occurrences == occurrences and plain.record.num_occurrences == [1] * 12
    assert got.evaluation.energy == pytest.approx(energies.tolist()) and type(got.evaluation.energy[0]) is float
    expected_y = [2 * r[labels.index(5)] + r[labels.index(4)] for r in rows.tolist()]
    assert [(vals[0] if vals else 0) for _, vals, _ in got.record.solution["y"]] == expected_y


def test_spin_sample_set_is_read_as_binary():
    ci, b = small_road()
    bqm = b.get_bqm()
    binary = dimod.ExactSolver().sample(bqm)
    spin = dimod.ExactSolver().sample(bqm.change_vartype(dimod.SPIN, inplace=False))
    assert spin.vartype is dimod.SPIN
    a = decode_from_dict_binary_result(binary, b.bit_encoder, ci)
    s = decode_from_dict_binary_result(spin, b.bit_encoder, ci)
    assert s.record.solution == a.record.solution and s.evaluation.objective == a.evaluation.objective


@pytest.mark.parametrize("vartype", [dimod.INTEGER, dimod.REAL])
def test_sample_set_of_another_vartype_is_read_as_it_is(vartype):
    """A sampler of integer (or real) variables may give the binary model's
    sample set with its own vartype: its rows of 0 and 1 decode as the
    binary ones do."""
    ci, b = small_road()
    binary = dimod.ExactSolver().sample(b.get_bqm())
    other = dimod.SampleSet.from_samples((binary.record.sample, list(binary.variables)), vartype,
                                         energy=binary.record.energy)
    assert other.vartype is vartype
    a = decode_from_dict_binary_result(binary, b.bit_encoder, ci)
    o = decode_from_dict_binary_result(other, b.bit_encoder, ci)
    assert o.record.solution == a.record.solution and o.evaluation.objective == a.evaluation.objective
    assert o.evaluation.constraint_violations == a.evaluation.constraint_violations
    assert o.evaluation.energy == a.evaluation.energy


@pytest.mark.parametrize("labels, message", [
    (["a", "b"], "'a' is not one"),
    ([True, 2], "True is not one"),
    ([1.0, 2], "1.0 is not one"),
])
def test_sample_set_labels_must_be_indices(labels, message):
    ci, b = small_road()
    ss = dimod.SampleSet.from_samples(([[1, 0]], labels), dimod.BINARY, energy=[0.0])
    with pytest.raises(TypeError, match="variables must be the binary model's variable indices.*" + message):
        decode_from_dict_binary_result(ss, b.bit_encoder, ci)


def test_sample_set_labels_of_numpy_ints_become_ints():
    ci, b = small_road()
    ss = dimod.SampleSet.from_samples(([[1, 1, 0]], [np.int64(0), np.int64(4), np.int64(5)]), dimod.BINARY,
                                      energy=[0.0])
    got = decode_from_dict_binary_result(ss, b.bit_encoder, ci)
    assert got.record.solution["x"][0] == (([0],), [1], (3,)) and got.record.solution["y"][0] == ((), [1], ())


def test_decode_has_help():
    doc = decode_from_dict_binary_result.__doc__
    for part in ("Args:", "samples", "bit_encoder", "compiled_model", "Returns:", "tn.SampleSet", "Raises:",
                 "TypeError", "dimod sample set"):
        assert part in doc


def bits_road():
    """Binary x[0..2] (indices 0 to 2) and an integer y in [0, 3] (index 3,
    bits 4 and 5), with the compiled instance and the builder."""
    ci, b = small_road()
    assert ci.var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}, "y": {(): 3}}
    assert b.bit_encoder["y"].encoded_int[3][0] == (4, 5)
    return ci, b


@pytest.mark.parametrize("value", [2, -1, 0.5, float("nan"), np.int64(2), np.float64(-1.0), "1", None])
@pytest.mark.parametrize("index", [0, 2, 4, 5])  # binary variables, and y's bits
def test_sample_values_other_than_zero_or_one_are_refused(value, index):
    """A value that is not 0 or 1 at an index the decoding reads (a spin
    sample's -1, a count, a relaxed fraction) would decode silently wrong."""
    ci, b = bits_road()
    samples = [{0: 1, 1: 1}, {1: 1, index: value}]
    message = re.escape(f"sample 1: binary index {index} has the value {value!r}, not 0 or 1")
    with pytest.raises(ValueError, match=message):
        decode_from_dict_binary_result(samples, b.bit_encoder, ci)
    with pytest.raises(ValueError, match="sample 1: binary index"):
        bit_decode(samples, b.bit_encoder, {0: ("x", (0,)), 1: ("x", (1,)), 2: ("x", (2,)), 3: ("y", ())})


@pytest.mark.parametrize("vartype", [dimod.BINARY, dimod.INTEGER, dimod.REAL])
@pytest.mark.parametrize("rows", [[[1, 0, 2, 0]], [[1, 0, 0, -1]], [[0.5, 0, 0, 0]]])
def test_sample_set_values_other_than_zero_or_one_are_refused(rows, vartype):
    """The hint fits the sample set's vartype (spin sets are converted, so
    the one for spin samples never applies)."""
    ci, b = bits_road()
    ss = dimod.SampleSet.from_samples(([[0, 0, 0, 0]] + rows, [0, 1, 2, 5]), vartype, energy=[0.0, 0.0])
    with pytest.raises(ValueError, match="sample 1: binary index [025] has the value") as info:
        decode_from_dict_binary_result(ss, b.bit_encoder, ci)
    assert str(info.value).endswith(
        f", not 0 or 1 (the sample set's vartype is {vartype.name}: the binary model's variables take only 0 and 1)")


ONLY = "the binary model's variables take only 0 and 1"


@pytest.mark.parametrize("value, hint", [
    (-1, "a spin sample's -1 and +1 must be converted to 0 and 1 first"),
    (np.float64(-1.0), "a spin sample's -1 and +1 must be converted to 0 and 1 first"),
    (2, ONLY), (0.5, ONLY), (np.int8(-2), ONLY), (float("inf"), ONLY),
    (float("nan"), "NaN is not a number; " + ONLY),
    ("1", "a value of type 'str' is not a number; " + ONLY),
    (None, "a value of type 'NoneType' is not a number; " + ONLY),
])
def test_the_hint_for_a_sample_map_fits_the_value(value, hint):
    """Samples given as maps name no vartype: the hint speaks of spin samples
    only for -1."""
    ci, b = bits_road()
    with pytest.raises(ValueError) as info:
        decode_from_dict_binary_result([{0: 1, 2: value}], b.bit_encoder, ci)
    assert str(info.value) == f"sample 0: binary index 2 has the value {value!r}, not 0 or 1 ({hint})"


@pytest.mark.parametrize("one, zero", [
    (1, 0), (True, False), (1.0, 0.0), (1.0, -0.0), (np.int8(1), np.int8(0)), (np.uint64(1), np.int64(0)),
    (np.float32(1.0), np.float64(0.0)), (np.bool_(True), np.bool_(False)),
])
def test_zero_and_one_of_every_number_type_decode_alike(one, zero):
    """0 and 1 of any number type decode as 0 and 1; the integer variable's
    own index, a slack bit and indices that name nothing are not read."""
    ci, b = bits_road()
    plain = decode_from_dict_binary_result([{0: 1, 1: 0, 2: 1, 4: 0, 5: 1}], b.bit_encoder, ci)
    sample = {0: one, 1: zero, 2: one, 3: 7, 4: zero, 5: one, 6: -1, 99: 0.5, "z": float("nan")}
    got = decode_from_dict_binary_result([sample], b.bit_encoder, ci)
    assert got.record.solution == plain.record.solution
    assert got.evaluation.objective == plain.evaluation.objective
    assert got.evaluation.constraint_violations == plain.evaluation.constraint_violations
