"""Helpers of the binary-lowering tests: brute-force energies and small models."""

import itertools

import numpy as np

from tessarin_transpiler.core.pubo.int_encoder import BinaryModel


def energy(coeff, constant, x):
    """The value of a binary model (a dict) at the assignment x (index -> 0/1)."""
    total = constant
    for key, value in coeff.items():
        if all(x.get(i, 0) for i in key):
            total += value
    return total


def assignments(indices):
    """Every 0/1 assignment of the indices."""
    indices = sorted(indices)
    for bits in itertools.product((0, 1), repeat=len(indices)):
        yield dict(zip(indices, bits))


class FakeCondition:
    """A stand-in constraint condition: only `kind` is read."""

    def __init__(self, kind):
        self.kind = kind


def model(coeff, constant):
    return BinaryModel(dict(coeff), constant)


def pending_square(coeff, constant):
    """The squared part that the lowering leaves pending for a linear equality."""
    from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, _convert_to_penalty
    from tessarin_transpiler.core.substitute import substitutable_expr as subs_expr
    _, squared = _convert_to_penalty(model(coeff, constant), RelaxationMethod.SquaredPenalty, None,
                                     FakeCondition(subs_expr.ConstraintKind.EQUAL))
    return squared


class NoIntegers:
    """An expression tree without integer variables: the model is taken as it is."""

    def extract_type(self, cls, predicate):
        return []


def bits(a):
    """The array with its floats seen as integers of their width: arrays of
    equal bits compare equal (signed zeros told apart, NaNs equal to
    themselves), without a copy."""
    return a.view(f"i{a.dtype.itemsize}") if a.dtype.kind == "f" else a


def assert_same(a, b):
    """Equal, bit for bit: arrays by dtype, shape and bits, dicts in order
    and with the types of their numbers."""
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(bits(a), bits(b))
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for x, y in zip(a.values(), b.values()):
            assert_same(x, y)
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, float):
        assert repr(a) == repr(b)
    else:
        assert a == b
