"""Integer encodings and the binary model's storage."""

import itertools

import numpy as np

import pytest

from tessarin_transpiler.core.pubo.int_encoder import BinaryModel, IntegerEncoder, LogEncoder
from tessarin_transpiler.core.variable_map import VariableMap


@pytest.mark.parametrize("lower, upper", [(0, 0), (0, 1), (2, 4), (-3, 3), (0, 7), (5, 13), (-1, 16)])
def test_log_encoding_is_bounded_and_complete(lower, upper):
    enc = LogEncoder()
    offset, weights = enc.weights(lower, upper)
    bits = tuple(range(len(weights)))
    values = set()
    for pattern in itertools.product((0, 1), repeat=len(bits)):
        v = enc.decode(dict(zip(bits, pattern)), bits, weights, offset)
        assert lower <= v <= upper and type(v) is int
        values.add(v)
    assert values == set(range(lower, upper + 1))
    assert len(weights) == (upper - lower).bit_length()


def test_encode_expands_integer_factors():
    vm = VariableMap({}, 0, {}, {})
    x = vm.add_variable(label="x", subscripts=())
    y = vm.add_int_variable(label="y", subscripts=(), lower=1, upper=3)
    enc = IntegerEncoder(vm, {"y": LogEncoder()})
    bits, weights, offset = enc.encoded_int[y]
    assert bits == (2, 3) and weights == (1, 1) and offset == 1 and enc.var_num == 4
    coeff = {(x, y): 2, (y, y): 1}
    out, constant = enc.encode(coeff, 5)
    assert coeff == {(x, y): 2, (y, y): 1}
    # 2 x (1 + b2 + b3) + (1 + b2 + b3)^2 + 5
    for b0, b2, b3 in itertools.product((0, 1), repeat=3):
        yv = 1 + b2 + b3
        s = {0: b0, 2: b2, 3: b3}
        got = constant + sum(v for k, v in out.items() if all(s[i] for i in k))
        assert got == 2 * b0 * yv + yv * yv + 5
    assert all(i != y for k in out for i in k)


def test_binary_model_keeps_the_given_dict_and_normalizes_in_place():
    d = {(0,): -4.0, (1,): 2.0}
    m = BinaryModel(d, 8.0)
    assert m.coeff is d
    assert m.normalize() == 4.0
    assert m.coeff is d and d == {(0,): -1.0, (1,): 0.5} and m.constant == 2.0
    empty = BinaryModel({}, 3.0)
    assert empty.normalize() == 1.0 and empty.constant == 3.0


@pytest.mark.parametrize("coeff, constant", [
    ({(0, 1): 2, (1, 1): 1, (2,): 0.5}, 5),
    ({(1,): np.int64(3), (0, 2): np.float64(-1.5), (2, 2, 1): 1.0}, np.float64(2.0)),
    ({(2, 0, 2): -1, (1, 0): 7}, 0.0),
    ({}, 3),
])
def test_native_encoding_matches_the_method(coeff, constant):
    from tessarin_transpiler.core.pubo.bit_encode import subs_ir_to_binary
    from tessarin_transpiler.core.substitute import SubstitutedExpression

    vm = VariableMap({}, 0, {}, {})
    vm.add_variable(label="x", subscripts=())
    vm.add_int_variable(label="y", subscripts=(), lower=-2, upper=3)
    vm.add_int_variable(label="z", subscripts=(), lower=0, upper=4)
    enc = IntegerEncoder(vm, {"y": LogEncoder(), "z": LogEncoder()})
    native = subs_ir_to_binary(SubstitutedExpression(dict(coeff), constant, 2), enc.encode)
    by_method = subs_ir_to_binary(SubstitutedExpression(dict(coeff), constant, 2),
                                  lambda c, k: enc.encode(c, k))
    assert list(native.coeff.items()) == list(by_method.coeff.items())
    assert [type(v) for v in native.coeff.values()] == [type(v) for v in by_method.coeff.values()]
    assert native.constant == by_method.constant and type(native.constant) is type(by_method.constant)


class Table(dict):
    """A dict subclass: the first free index is then found in Python."""


@pytest.mark.parametrize("tables, var_num, expected", [
    ({}, 0, 0),
    ({"x": {(0,): 4, (1,): 9, (2,): 2}, "y": {(): 7}}, 3, 10),
    ({"x": {(0,): 4}}, 12, 12),
    ({"x": {}, "y": {(): -5}}, 0, 0),
    ({"x": {(0,): 2 ** 70}}, 0, 2 ** 70 + 1),
    ({"x": Table({(0,): 4, (1,): 9})}, 0, 10),
])
def test_first_free_index_follows_every_variable(tables, var_num, expected):
    enc = IntegerEncoder(VariableMap(tables, var_num, {}, {}), {})
    assert enc.var_num == expected and type(enc.var_num) is int
