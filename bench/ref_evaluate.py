"""The value of a polynomial at a solution map, in plain Python: the
yardstick of evaluation (bench_evaluate.py) and of the plain MIP decoding
(ref_mip.py)."""

from __future__ import annotations


def value(solution, poly):
    """constant, then per term: coefficient * (1.0 times each factor's value),
    an index absent from the solution counting as 0."""
    result = poly.constant
    for key, coefficient in poly.coeff.items():
        term_value = 1.0
        for index in key:
            term_value *= solution.get(index, 0)
        result += coefficient * term_value
    return result
