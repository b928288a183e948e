"""The constants and orders of `add`, `mul` and the subtraction of nodes are
computed natively for the number types held natively; every result must be
what the host's own `+`, `-` and `*` give: the same type, value and
warnings (or the same error), except that integer arithmetic never wraps:
where numpy would wrap a result around, it is an OverflowError."""

import math
from fractions import Fraction

import numpy as np
import pytest

from tessarin_transpiler.core import InstanceData, VariableMap
from tessarin_transpiler.core.substitute import SubstitutedExpression as S
from tessarin_transpiler.core.substitute import substitutable_expr as se

from outcomes import outcome

NUMBERS = [0, 3, -7, 2**62, 2**63 - 1, -(2**63), 2**64, True, 0.0, -0.0, 2.5, 1e308, math.inf, math.nan,
           np.int64(5), np.int64(2**62), np.int64(-(2**63)), np.float64(1.5), np.float64(1e308), np.float64(1e-308),
           np.float32(2.5), np.int32(7), Fraction(1, 3)]


SIGNS = {"add": "+", "sub": "-", "mul": "*"}


def host(op, a, b):
    """The host's a op b, except that an integer result numpy would wrap
    around (outside the range of its result type) is an OverflowError."""
    exact = {"add": lambda x, y: x + y, "sub": lambda x, y: x - y, "mul": lambda x, y: x * y}[op]
    integers = all(isinstance(v, (int, np.integer)) for v in (a, b))
    if integers and any(isinstance(v, np.integer) for v in (a, b)):
        rt = np.result_type(a, b)
        if rt.kind in "iu":
            info = np.iinfo(rt)
            fits = all(info.min <= v <= info.max for v in (a, b) if isinstance(v, int))
            if fits and not info.min <= exact(int(a), int(b)) <= info.max:
                raise OverflowError(f"integer overflow: {a} {SIGNS[op]} {b} does not fit in {rt}")
    return exact(a, b)


def typed(r):
    return type(r), repr(r)


def ours(op, a, b):
    p = S({}, a, 0)
    q = S({}, b, 0)
    if op == "add":
        p.add(q)
    elif op == "mul":
        p.mul(q)
    else:
        pd = InstanceData({}, {}, [], {})
        return (se.Number(a) - se.Number(b)).substitute(VariableMap({}, 0, {}, {}), pd).constant
    return p.constant


@pytest.mark.parametrize("op", ["add", "sub", "mul"])
@pytest.mark.parametrize("b", NUMBERS, ids=repr)
@pytest.mark.parametrize("a", NUMBERS, ids=repr)
def test_constants_follow_the_host(op, a, b):
    assert (outcome(ours, op, a, b, result=typed, warnings=True)
            == outcome(host, op, a, b, result=typed, warnings=True))


@pytest.mark.parametrize("a, b", [(1, 2), (2**63 - 1, 1), (np.int64(1), 1), (1.5, 2), (True, True)], ids=repr)
def test_orders_of_products_follow_the_host(a, b):
    p = S({(0,): 1}, 0, a)
    p.mul(S({(1,): 1}, 0, b))
    assert (outcome(lambda: p.order, result=typed, warnings=True)
            == outcome(lambda: a + b, result=typed, warnings=True))
