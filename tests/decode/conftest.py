"""A small compiled model for the decode helpers.

    x: binary vector of length 3 (indices 0, 1, 2), y: integer scalar (index 3)
    objective  2 x0 + 2 x1 + 2 x2 + y
    "one"      x0 + x1 + x2 == 1                 (value: x0 + x1 + x2 - 1)
    "cap"      x[i] + y <= 3, forall i           (value: x_i + y - 3)
    "pair"     x0 * x1 (custom penalty)
    "ge"       y >= 2, i.e. 2 <= y               (value: 2 - y)
"""

import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model


def small_problem():
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=0, upper_bound=5)
    i = tn.Element("i", 3)
    p = tn.Problem("small")
    p += 2 * tn.sum(i, x[i]) + y
    p += tn.Constraint(tn.sum(i, x[i]) == 1, "one")
    p += tn.Constraint(x[i] + y <= 3, "cap", forall=[i])
    p += tn.Constraint(y >= 2, "ge")
    p += tn.CustomPenaltyTerm(x[0] * x[1], "pair")
    return p


@pytest.fixture(scope="module")
def small(substitution_way):
    compiled = compile_model(small_problem(), {})
    assert compiled.var_map.var_map == {
        "x": {(0,): 0, (1,): 1, (2,): 2}, "y": {(): 3}}
    return compiled
