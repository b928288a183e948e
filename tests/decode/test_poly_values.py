"""The many-solution evaluation behind evaluate: every value exactly what the
plain algorithm gives (value and type), whichever way each polynomial and
solution goes, and the solution checks."""

import fractions
import warnings

import numpy as np
import pytest

from tessarin_transpiler.core.decode import _poly_values
from tessarin_transpiler.core.decode.evaluate import evaluate
from tessarin_transpiler.core.substitute import SubstitutedExpression

from test_eval_poly import ProxyCoeff, reference, same

PLAIN = [0, 1, -2, 0.5, -1.25, 3.0, 2 ** 40 + 1]
NUMPY = [np.int64(3), np.float64(-0.75), np.int8(1), np.uint8(2), np.bool_(True), np.int32(-4)]
ODD = [fractions.Fraction(1, 3), np.float32(0.5), True, 2 ** 70]


def random_poly(rnd, numbers, n_vars, n_terms, storage):
    coeff = {}
    for _ in range(n_terms):
        key = tuple(sorted(int(i) for i in rnd.integers(0, n_vars, size=rnd.integers(0, 4))))
        coeff[key] = numbers[rnd.integers(len(numbers))]
    constant = numbers[rnd.integers(len(numbers))]
    if storage == "native":
        p = SubstitutedExpression({}, 1, order=0)
        p.mul(SubstitutedExpression(coeff, constant, order=3))
        return p
    if storage == "proxy":
        return ProxyCoeff(coeff, constant)
    return SubstitutedExpression(coeff, constant, order=3)


def random_solution(rnd, numbers, n_vars):
    return {int(i): numbers[rnd.integers(len(numbers))]
            for i in rnd.integers(0, n_vars + 2, size=rnd.integers(0, n_vars))}


@pytest.mark.parametrize("seed", range(6))
def test_values_match_the_plain_algorithm(seed):
    rnd = np.random.default_rng(seed)
    n_vars = 12
    polys = []
    for k in range(14):
        numbers = PLAIN if k % 3 else PLAIN + NUMPY
        storage = ("dict", "native", "proxy")[k % 3] if k % 5 else "dict"
        polys.append(random_poly(rnd, numbers, n_vars, int(rnd.integers(0, 30)), storage))
    polys.append(SubstitutedExpression({}, 7, order=0))
    polys.append(random_poly(rnd, PLAIN + ODD, n_vars, 5, "dict"))
    solutions = []
    for k in range(21):  # two full groups of eight and a part
        numbers = (PLAIN, PLAIN + NUMPY, PLAIN + ODD)[k % 3] if k % 4 else PLAIN
        solutions.append(random_solution(rnd, numbers, n_vars))
    solutions.append({1.0: 2.0})  # a key that is no int: the reference way

    expected = [[reference(s, p) for p in polys] for s in solutions]
    got = _poly_values.values_at(polys, solutions)
    for s, (row, want) in enumerate(zip(got, expected)):
        for p, (a, b) in enumerate(zip(row, want)):
            assert same(a, b), (s, p, a, b)
    # a polynomial without terms gives its constant object
    assert all(row[-2] is polys[-2].constant for row in got)


def test_numpy_results_that_warn_go_the_reference_way():
    p = SubstitutedExpression({(0,): np.float64(1e300)}, 0, order=1)
    q = SubstitutedExpression({(0,): 2.0}, 0, order=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = _poly_values.values_at([p, q], [{0: 1e10}, {0: 1.0}])
    assert [str(w.message) for w in caught] == ["overflow encountered in scalar multiply"]
    assert got == [[np.inf, 2e10], [np.float64(1e300), 2.0]]
    assert type(got[0][1]) is float and type(got[1][0]) is np.float64


def test_sparse_large_indices_still_exact():
    p = SubstitutedExpression({(10 ** 9,): 2.0, (3,): 1.0}, 0, order=1)
    assert _poly_values.values_at([p], [{10 ** 9: 1.5, 3: 1}]) == [[4.0]]


@pytest.mark.parametrize("solution, message", [
    ({0: "x"}, r"solution 0: the value of variable index 0 is not a number: 'x'"),
    ({True: 1}, r"solution 0: variable index True is not an int"),
    ({0.5: 1}, r"solution 0: variable index 0.5 is not an int"),
    (None, r"solution 0 must be a dict"),
])
def test_solution_checks(solution, message):
    with pytest.raises(TypeError, match=message):
        _poly_values.check_solutions([solution])
    _poly_values.check_solutions([{np.int64(1): np.float32(2), 2: fractions.Fraction(1, 2)}])


def test_evaluate_uses_the_same_values(small):
    rnd = np.random.default_rng(11)
    solutions = [{i: NUMPY[rnd.integers(len(NUMPY))] for i in range(4)} for _ in range(10)]
    ev = evaluate(solutions, small)
    for s, solution in enumerate(solutions):
        objective = reference(solution, small.objective)
        assert same(ev.objective[s], objective)
        for label, instances in small.constraint.items():
            values = [reference(solution, p) for p in instances.values()]
            np.testing.assert_array_equal(ev.constraint_values[s][label], np.array(values, dtype=float))


def _violation_as_python_counts(values, equality):
    total = 0.0
    for value in values:
        if equality:
            total += abs(value)
        elif value > 0 or value != value:
            total += value
    return total


@pytest.mark.parametrize("values", [
    [0.5, -1.0, 2.25, -0.0, 1e-300],          # floats alone: summed natively
    [0.5, float("nan"), -3.0],
    [1.5, 2, -7, 2 ** 70],                     # an int after floats: the host's float + int
    [0.25, np.float64(-0.5), np.float64(0.75), 1.0],
    [fractions.Fraction(1, 3), 0.5, fractions.Fraction(-1, 2)],
    [np.float64("nan"), 1.0], [np.int64(3), np.int8(-2)], [],
])
@pytest.mark.parametrize("equality", [False, True])
def test_a_violation_is_the_hosts_sum_of_the_values_that_count(values, equality):
    got = _poly_values.violation(values, equality)
    want = _violation_as_python_counts(values, equality)
    assert type(got) is type(want)
    assert got == want or (got != got and want != want)
