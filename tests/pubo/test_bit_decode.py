"""Binary samples back to the problem's variables."""

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.pubo import bit_decode as bd
from tessarin_transpiler.core.pubo.as_pubo import transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import bit_decode, decode_from_dict_binary_result

pytestmark = pytest.mark.usefixtures("substitution_way")

INVERSE = {0: ("x", (0,)), 1: ("x", (1,)), 2: ("x", (2,))}


def test_plain_values_are_kept_unconverted():
    out = bit_decode([{0: 1, 1: 0, 2: 1.0, 7: 1}, {0: 0.0, 1: -0.0, 2: False}, [(1, float("nan"))]], {}, INVERSE)
    assert out[0] == {0: 1, 2: 1.0} and type(out[0][2]) is float
    assert out[1] == {}
    assert list(out[2]) == [1]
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
