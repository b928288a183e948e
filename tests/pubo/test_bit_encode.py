"""The monomial reduction and a polynomial to a binary model."""

import numpy as np
import pytest

from tessarin_transpiler.core.pubo import bit_encode
from tessarin_transpiler.core.pubo.bit_encode import binary_multiply_reduction, subs_ir_to_binary
from tessarin_transpiler.core.pubo.int_encoder import BinaryModel
from tessarin_transpiler.core.substitute import SubstitutedExpression


class Key(tuple):
    """A tuple subclass as key: the reduction takes the generic path."""


@pytest.mark.parametrize("given, expected", [
    ({(3, 1, 3): 2.0, (1, 3): 0.5}, {(1, 3): 2.5}),
    ({(2, 2): 4}, {(2,): 4.0}),
    ({(): 1.5}, {(): 1.5}),
    ({}, {}),
    ({(1,): 1.0, (1, 1): -1.0}, {(1,): 0.0}),
    ({(2,): 1.0, (1,): 1.0, (1, 2): 1.0, (2, 1, 2): 1.0}, {(2,): 1.0, (1,): 1.0, (1, 2): 2.0}),
    ({(2, 1): 1.0, (5,): -0.0, (1, 2): 2, (3,): 1, (3, 3): 2.5}, {(1, 2): 3.0, (5,): 0.0, (3,): 3.5}),
])
@pytest.mark.parametrize("generic", [False, True])
def test_reduction(given, expected, generic):
    if generic:
        given = {Key(k): v for k, v in given.items()}
    before = dict(given)
    out = binary_multiply_reduction(given)
    assert out == expected and list(out) == list(expected)
    assert all(type(v) is float for v in out.values())
    assert given == before


@pytest.mark.parametrize("size", [3, 16, 17, 60])
def test_reductions_of_every_size_agree_with_the_generic_one(size):
    """Keys of one or two indices that meet after reduction, values of the
    three native kinds: the same keys, order, sums and number types."""
    rng = np.random.default_rng(size)
    given = {}
    for _ in range(size):
        key = tuple(int(i) for i in rng.integers(0, 6, size=int(rng.integers(1, 3))))
        given[key] = [float(rng.normal()), np.float64(rng.normal()), int(rng.integers(-5, 5))][int(rng.integers(0, 3))]
    fast = binary_multiply_reduction(given)
    generic = binary_multiply_reduction({Key(k): v for k, v in given.items()})
    assert list(fast.items()) == list(generic.items())
    assert [type(v) for v in fast.values()] == [type(v) for v in generic.values()]


def test_reduction_keeps_numpy_floats():
    out = binary_multiply_reduction({(1,): np.float64(1.0), (1, 1): 2, (0, 4): 3})
    assert out == {(1,): 3.0, (0, 4): 3.0}
    assert type(out[(1,)]) is np.float64 and type(out[(0, 4)]) is float


def test_reduction_refuses_a_dict_subclass():
    class D(dict):
        pass
    with pytest.raises(TypeError, match=r"Argument 'coeff' has incorrect type \(expected dict, got D\)"):
        binary_multiply_reduction(D())
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        binary_multiply_reduction({}, {})


def identity(coeff, cons):
    return coeff, cons


def test_identity_encoder_reduces_without_changing_the_polynomial():
    p = SubstitutedExpression({(0, 0): 3.0}, 1.5, 2)
    m = subs_ir_to_binary(p, identity)
    assert type(m) is BinaryModel
    assert m.coeff == {(0,): 3.0} and m.constant == 1.5
    assert p.coeff == {(0, 0): 3.0}
    assert m.coeff is not p.coeff


@pytest.mark.parametrize("result, message", [
    (({}, 0, 1), r"too many values to unpack \(expected 2\)"),
    (({},), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (iter([{}, 0, 1]), r"too many values to unpack \(expected 2\)"),
])
def test_encoder_result_must_unpack_into_two(result, message):
    p = SubstitutedExpression({(1,): 1.0}, 0, 1)
    with pytest.raises(ValueError, match=message):
        subs_ir_to_binary(p, lambda c, k: result)


def test_encoder_map_must_be_a_dict():
    p = SubstitutedExpression({(1,): 1.0}, 0, 1)
    with pytest.raises(TypeError, match="Argument 'coeff' has incorrect type"):
        subs_ir_to_binary(p, lambda c, k: (list(c.items()), k))


def test_replaced_names_are_used(monkeypatch):
    seen = []

    def reduction(coeff):
        seen.append(dict(coeff))
        return {"r": 1}

    class Model:
        def __init__(self, coeff, constant):
            self.args = (coeff, constant)

    monkeypatch.setattr(bit_encode, "binary_multiply_reduction", reduction)
    monkeypatch.setattr(bit_encode, "BinaryModel", Model)
    out = subs_ir_to_binary(SubstitutedExpression({(2, 1): 1}, 7, 2), identity)
    assert seen == [{(2, 1): 1}]
    assert type(out) is Model and out.args == ({"r": 1}, 7)


def test_large_reduction_matches_the_generic_one():
    # enough terms for the sorted way of the native reduction
    rng = np.random.default_rng(3)
    coeff = {}
    for a, b, v in zip(rng.integers(0, 300, 6000).tolist(), rng.integers(0, 300, 6000).tolist(),
                       rng.normal(size=6000).tolist()):
        coeff[(a, b)] = v
    native = binary_multiply_reduction(coeff)
    generic = binary_multiply_reduction({Key(k): v for k, v in coeff.items()})
    assert list(native.items()) == list(generic.items())
