"""The whole road on small models: lowering, a brute-force minimum of the
binary model for a large weight, decoding -> the problem's known optimum."""

import itertools
import sys
from pathlib import Path

import numpy as np
import pytest

import tessarin as tn
from tessarin_transpiler.core.compile.compile import compile_model
from tessarin_transpiler.core.decode import evaluate
from tessarin_transpiler.core.pubo.as_pubo import RelaxationMethod, transpile_as_pubo
from tessarin_transpiler.core.pubo.bit_decode import decode_from_dict_binary_result

from pubo_helpers import assignments, energy

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import models  # noqa: E402

pytestmark = pytest.mark.usefixtures("substitution_way")


def with_integers():
    """x binary (3), y integer in [2, 3]: x0 + 2 x1 + y <= 5, x0 + x2 == 1."""
    x = tn.BinaryVar("x", shape=(3,))
    y = tn.IntegerVar("y", lower_bound=2, upper_bound=3)
    p = tn.Problem("small")
    p += 2 * x[0] - 3 * x[1] - y + x[2]
    p += tn.Constraint(x[0] + 2 * x[1] + y <= 5, "cap")
    p += tn.Constraint(x[0] + x[2] == 1, "one")
    return p, {}


def knapsack():
    """maximise values under a capacity (step of the slack divides the weights)."""
    v, w = tn.Placeholder("v", ndim=1), tn.Placeholder("w", ndim=1)
    i = tn.Element("i", v.len_at(0))
    x = tn.BinaryVar("x", shape=(v.len_at(0),))
    p = tn.Problem("knapsack", sense=tn.ProblemSense.MAXIMIZE)
    p += tn.sum(i, v[i] * x[i])
    p += tn.Constraint(tn.sum(i, w[i] * x[i]) <= 3, "capacity")
    return p, {"v": [3, 4, 2], "w": [1, 2, 1]}


def one_hot_with_penalty():
    """min sum c x over rows that pick one column each, with a custom penalty."""
    c = tn.Placeholder("c", ndim=2)
    i, j = tn.Element("i", 2), tn.Element("j", 2)
    x = tn.BinaryVar("x", shape=(2, 2))
    p = tn.Problem("assign")
    p += tn.sum(i, tn.sum(j, c[i, j] * x[i, j]))
    p += tn.Constraint(tn.sum(j, x[i, j]) == 1, "row", forall=[i])
    p += tn.CustomPenaltyTerm(x[0, 1] * x[1, 1], "clash")
    return p, {"c": [[1, 3], [2, 5]]}


def integer_equality():
    """y + z == 5 over integers y in [1, 4], z in [0, 3]; min 2 y - z."""
    y = tn.IntegerVar("y", lower_bound=1, upper_bound=4)
    z = tn.IntegerVar("z", lower_bound=0, upper_bound=3)
    p = tn.Problem("ints")
    p += 2 * y - z
    p += tn.Constraint(y + z == 5, "sum")
    return p, {}


def brute_optimum(ci):
    """The best objective over every assignment of the problem's variables
    that satisfies every constraint (integers over their bounds)."""
    domains = []
    for name, table in ci.var_map.var_map.items():
        for subs, index in table.items():
            bound = ci.var_map.integer_bound.get(name, {}).get(subs)
            values = range(int(bound.lower), int(bound.upper) + 1) if bound else (0, 1)
            domains.append((index, values))
    best = None
    for combo in itertools.product(*(v for _, v in domains)):
        solution = {i: val for (i, _), val in zip(domains, combo) if val}
        ev = evaluate([solution], ci)
        if any(abs(v[0]) > 1e-9 for v in ev.constraint_violations.values()):
            continue
        if best is None or (ev.objective[0] < best if ci.sense.name == "MINIMIZE" else ev.objective[0] > best):
            best = ev.objective[0]
    return best


@pytest.mark.parametrize("build", [with_integers, knapsack, one_hot_with_penalty, integer_equality])
@pytest.mark.parametrize("method", list(RelaxationMethod))
@pytest.mark.parametrize("normalize", [True, False])
def test_road_reaches_the_known_optimum(build, method, normalize):
    problem, data = build()
    ci = compile_model(problem, data)
    builder = transpile_as_pubo(ci, relax_method=method, normalize=normalize)
    # a custom penalty is part of the problem here: weight it like the objective
    argbest = _best_sample(builder, custom_penalty_weight=1.0)
    samples = decode_from_dict_binary_result([argbest], builder.bit_encoder, ci)
    assert all(abs(v[0]) <= 1e-9 for v in samples.evaluation.constraint_violations.values())
    expected = brute_optimum(ci)
    assert samples.evaluation.objective[0] == pytest.approx(expected)


def test_arrays_and_dict_agree():
    problem, data = with_integers()
    builder = transpile_as_pubo(compile_model(problem, data), relax_method=RelaxationMethod.SquaredPenalty)
    coeff, constant = builder.get_model(penalty_weight=3.0)
    rows, cols, values, c2 = builder.get_quadratic_arrays(penalty_weight=3.0)
    assert c2 == constant
    rebuilt = {(r,) if r == c else (r, c): v for r, c, v in zip(rows.tolist(), cols.tolist(), values.tolist())}
    assert rebuilt == pytest.approx(coeff)
    by_order, c3 = builder.get_arrays(penalty_weight=3.0)
    assert c3 == constant
    again = {tuple(k): v for order, (idx, vals) in by_order.items()
             for k, v in zip(idx.tolist(), vals.tolist())}
    assert again == pytest.approx(coeff)


def _best_sample(builder, **weights):
    """The lowest-energy binary sample of the builder's model (brute force)."""
    coeff, constant = builder.get_model(penalty_weight=50.0, **weights)
    indices = {i for key in coeff for i in key}
    best, argbest = None, None
    for x in assignments(indices):
        e = energy(coeff, constant, x)
        if best is None or e < best - 1e-9:
            best, argbest = e, x
    return argbest


def test_fixed_values_show_in_the_decoded_answer():
    """Binary x[2] and integer z[1] fixed by the caller, x[0] pinned: each
    shows in the answer, after the sampled entries of its variable."""
    x = tn.BinaryVar("x", shape=(4,))
    z = tn.IntegerVar("z", shape=(2,), lower_bound=0, upper_bound=3)
    i = tn.Element("i", 4)
    p = tn.Problem("fixed")
    p += x[1] + 2 * x[3] + 3 * x[2] - z[0] + z[1]
    p += tn.Constraint(x[0] == 1, "start")
    p += tn.Constraint(tn.sum(i, x[i]) == 3, "three")
    ci = compile_model(p, {}, {"x": {(2,): 1}, "z": {(1,): 2}})
    builder = transpile_as_pubo(ci, relax_method=RelaxationMethod.SquaredPenalty)
    samples = decode_from_dict_binary_result([_best_sample(builder)], builder.bit_encoder, ci)
    assert {name: sols[0] for name, sols in samples.record.solution.items()} == {
        "x": (([1, 0, 2],), [1, 1, 1], (4,)),
        "z": (([0, 1],), [3, 2], (2,)),
    }
    assert samples.evaluation.objective == [1 + 3 - 3 + 2]
    assert samples.evaluation.constraint_violations == {"three": [0]}


def test_the_examples_tour_shows_every_city():
    """The examples' travelling salesman, which pins city 0 to step 0: an
    optimal tour decodes with all five cities, one per step."""
    d = np.array([[0, 3, 4, 2, 7], [3, 0, 4, 6, 3], [4, 4, 0, 5, 8], [2, 6, 5, 0, 6], [7, 3, 8, 6, 0]])
    ci = compile_model(models.tsp(start_at_city_0=True), {"d": d})
    assert ci.fixed_values == {"x": {(0, 0): 1}}
    length = lambda order: sum(d[order[t], order[(t + 1) % 5]] for t in range(5))
    tour = min(([0, *rest] for rest in itertools.permutations(range(1, 5))), key=length)
    index = ci.var_map.var_map["x"]
    sample = {index[(city, step)]: 1 for step, city in enumerate(tour) if (city, step) != (0, 0)}
    builder = transpile_as_pubo(ci)
    samples = decode_from_dict_binary_result([sample], builder.bit_encoder, ci)

    (cities, steps), values, shape = samples.record.solution["x"][0]
    assert sorted(zip(steps, cities)) == list(enumerate(tour)) and values == [1] * 5
    assert samples.evaluation.objective == [length(tour)]
    assert all(v == [0] for v in samples.evaluation.constraint_violations.values())
